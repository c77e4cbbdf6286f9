// The simulated card's account of what it did to every frame (sim/truth.h).
#include "sim/truth.h"

#include <atomic>
#include <mutex>

namespace canlib {

namespace {

std::atomic<bool> recording{false};
// The last account, handed from the closing thread to the test's reader.
std::mutex last_lock;
SimTruthReport last;

} // namespace

// Clearing the last account on either setting means a test reads valid false until a recorded card
// closes.
void sim_truth_record(bool on) {
    recording.store(on);
    std::lock_guard<std::mutex> hold(last_lock);
    last = SimTruthReport{};
}

bool sim_truth_recording() {
    return recording.load();
}

SimTruthReport sim_truth_last() {
    std::lock_guard<std::mutex> hold(last_lock);
    return last;
}

void SimTruth::accepted(int sender, uint32_t id, const bool *to, bool self_test,
                        unsigned missed) {
    ids_[sender].push_back(id);
    uint64_t number = ids_[sender].size();
    // The vectors grow for all four receivers, even those not addressed, so that number - 1
    // indexes every pair of this sender.
    for (int r = 0; r < 4; ++r) {
        bool should = to[r] || (r == sender && self_test);
        Pair &p = pair_[r][sender];
        p.should.resize(number, 0);
        p.copies.resize(number, 0);
        p.late.resize(number, 0);
        if (!should)
            continue;
        p.expected = true;
        p.should[number - 1] = 1;
        // A missed frame stays in should but never joins on_way, so its copies remain 0 and close
        // counts it lost.
        if (!(missed >> r & 1))
            p.on_way.push_back(number);
    }
}

void SimTruth::arrive(int receiver, int sender) {
    Pair &p = pair_[receiver][sender];
    Ref ref;
    // Arrivals carry no number, so they are matched in sending order; with nothing on its way,
    // sender stays -1 and entered ignores the copy.
    if (!p.on_way.empty()) {
        ref.sender = sender;
        ref.number = p.on_way.front();
        p.on_way.pop_front();
    }
    current_[receiver] = ref;
}

void SimTruth::hold(int receiver) {
    // A copy, because the next arrive overwrites current_ while this frame is still held.
    held_[receiver] = current_[receiver];
}

void SimTruth::entered(int receiver, bool held) {
    Ref ref = held ? held_[receiver] : current_[receiver];
    if (ref.sender < 0)
        return;
    Pair &p = pair_[receiver][ref.sender];
    uint64_t k = ref.number - 1;
    // Only the first copy decides lateness: for entries 1, 3, 2, 3, frame 2 is late (2 < 3) and
    // the second 3 only raises its count.
    if (p.copies[k]++ == 0) {
        if (ref.number < p.highest)
            p.late[k] = 1;
        if (ref.number > p.highest)
            p.highest = ref.number;
    }
}

// unread must have four entries, whatever channels says.
void SimTruth::close(int channels, const uint32_t *unread) {
    SimTruthReport out;
    out.valid = true;
    out.channels = channels;
    for (int s = 0; s < 4; ++s)
        out.stream[s] = ids_[s].size();
    for (int r = 0; r < 4; ++r) {
        out.unread[r] = unread[r];
        for (int s = 0; s < 4; ++s) {
            const Pair &p = pair_[r][s];
            SimTruthPair &t = out.pair[r][s];
            t.expected = p.expected;
            for (uint64_t k = 0; k < p.should.size(); ++k) {
                SimTruthFrame f{k + 1, ids_[s][k]};
                if (p.should[k]) {
                    ++t.frames;
                    // k rises, so the first hit is the lowest number.
                    if (p.copies[k] == 0 && t.lost++ == 0)
                        t.first_lost = f;
                }
                // Tested before the sum below changes duplicated; three copies add 2.
                if (p.copies[k] > 1 && t.duplicated == 0)
                    t.first_duplicated = f;
                if (p.copies[k] > 1)
                    t.duplicated += p.copies[k] - 1;
                if (p.late[k] && t.out_of_order++ == 0)
                    t.first_out_of_order = f;
            }
        }
    }
    std::lock_guard<std::mutex> hold(last_lock);
    last = out;
}

} // namespace canlib
