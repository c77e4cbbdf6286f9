// The far side's sequence of pings (peer.h): streams of one-byte counters,
// across the wrap at 256, with frames missed, repeated or late, each placed
// back at its index and counted once.
#include "peer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Indices from..to-1, in order.
void range(std::vector<uint64_t> *v, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i)
        v->push_back(i);
}

struct SequenceCase {
    const char *intent;
    std::vector<std::pair<uint64_t, uint64_t>> runs; // [from, to) in the order they come
    uint64_t end;                                    // ping_sequence_finish's, 0: the highest
    uint64_t base, next;
    uint64_t lost, first_lost;
    uint64_t duplicated, first_duplicated;
    uint64_t out_of_order, first_out_of_order;
};

TEST(PeerSequence, EveryPingIsPlacedAndEveryFaultCountedOnce) {
    const SequenceCase cases[] = {
        {"in order over several rounds", {{0, 600}}, 0, 0, 600, 0, 0, 0, 0, 0, 0},
        {"100 missed from 300, over the wrap", {{0, 300}, {400, 1000}}, 0, 0, 1000, 100, 300, 0,
         0, 0, 0},
        {"the longest gap that is still ahead: 127", {{0, 251}, {378, 600}}, 0, 0, 600, 127, 251,
         0, 0, 0, 0},
        {"ten repeated", {{0, 60}, {50, 60}, {60, 300}}, 0, 0, 300, 0, 0, 10, 50, 0, 0},
        {"neighbours swapped across the wrap", {{0, 255}, {256, 257}, {255, 256}, {257, 400}}, 0,
         0, 400, 0, 0, 0, 0, 1, 255},
        {"one 100 frames late", {{0, 100}, {101, 201}, {100, 101}, {201, 300}}, 0, 0, 300, 0, 0,
         0, 0, 1, 100},
        {"the last two missed, the end known", {{0, 98}}, 100, 0, 100, 2, 98, 0, 0, 0, 0},
        {"the last two missed, the end not known", {{0, 98}}, 0, 0, 98, 0, 0, 0, 0, 0, 0},
        {"none came, the end known", {}, 50, 0, 50, 50, 0, 0, 0, 0, 0},
        {"a stream heard from its 38th frame on", {{37, 137}}, 0, 37, 137, 0, 0, 0, 0, 0, 0},
        {"a run of 100 missed twice, 300 apart", {{0, 100}, {200, 400}, {500, 700}}, 0, 0, 700,
         200, 100, 0, 0, 0, 0},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.intent);
        std::vector<uint64_t> order;
        for (const auto &r : c.runs)
            range(&order, r.first, r.second);
        static PingSequence s;
        s = PingSequence{};
        for (uint64_t i : order) {
            uint64_t at = ping_sequence_index(&s, static_cast<uint8_t>(i));
            ASSERT_EQ(at, i);
            ping_sequence_place(&s, at);
        }
        ping_sequence_finish(&s, c.end);
        ping_sequence_finish(&s, c.end + 1000); // once only
        EXPECT_EQ(s.Base, c.base);
        EXPECT_EQ(s.Next, c.next);
        EXPECT_EQ(s.Lost, c.lost);
        if (c.lost != 0) {
            EXPECT_EQ(s.FirstLost, c.first_lost);
        }
        EXPECT_EQ(s.Duplicated, c.duplicated);
        if (c.duplicated != 0) {
            EXPECT_EQ(s.FirstDuplicated, c.first_duplicated);
        }
        EXPECT_EQ(s.OutOfOrder, c.out_of_order);
        if (c.out_of_order != 0) {
            EXPECT_EQ(s.FirstOutOfOrder, c.first_out_of_order);
        }
    }
}

// Frames offered as they come, each by the counter its bytes carry; the
// frame after one that could be in two places says which.
constexpr int64_t UNTOLD = -1; // a frame whose bytes do not tell its place
constexpr int64_t ONE_BYTE = 1LL << 40; // + index: a single byte, which cannot show itself wrong

struct OfferCase {
    const char *intent;
    std::vector<int64_t> frames; // indices as they come (UNTOLD, ONE_BYTE + i)
    uint64_t limit;              // frames sent: UINT64_MAX not known
    uint64_t end;                // ping_sequence_finish's
    uint64_t lost, duplicated, out_of_order;
    uint64_t first_lost;
    std::vector<uint64_t> placed_by_place; // where each frame placed by its place went
};

std::vector<int64_t> run_of(uint64_t from, uint64_t to) {
    std::vector<int64_t> v;
    for (uint64_t i = from; i < to; ++i)
        v.push_back(static_cast<int64_t>(i));
    return v;
}

std::vector<int64_t> join(std::initializer_list<std::vector<int64_t>> parts) {
    std::vector<int64_t> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(PeerSequence, EveryFrameOfferedFindsThePlaceTheFramesAroundItTell) {
    const uint64_t none = UINT64_MAX;
    const OfferCase cases[] = {
        {"200 lost from 300, sent known: a gap, never a step back", join({run_of(0, 300), run_of(500, 1000)}),
         1000, 1000, 200, 0, 0, 300, {}},
        {"254 lost: the longest gap told from the last frame repeated",
         join({run_of(0, 300), run_of(554, 1000)}), 1000, 1000, 254, 0, 0, 300, {}},
        {"300 lost: beyond a round, the count still exact", join({run_of(0, 300), run_of(600, 1000)}),
         1000, 1000, 300, 0, 0, 300, {}},
        {"50 repeated, sent not known: the nearer story", join({run_of(0, 100), run_of(50, 100), run_of(100, 300)}),
         none, 0, 0, 50, 0, 0, {}},
        {"neighbours swapped", join({run_of(0, 10), {11, 10}, run_of(12, 20)}), 20, 20, 0, 0, 1, 0, {}},
        {"one repeated", join({run_of(0, 10), {9}, run_of(10, 20)}), 20, 20, 0, 1, 0, 0, {}},
        {"one 5 late", join({run_of(0, 10), run_of(11, 16), {10}, run_of(16, 20)}), 20, 20, 0, 0, 1, 0, {}},
        {"an echo no ping was sent for: nowhere", join({run_of(0, 10), {300}}), 10, 10, 0, 0, 0, 0, {}},
        {"without bytes, in its place", join({run_of(0, 10), {UNTOLD}, run_of(11, 20)}), 20, 20, 0, 0,
         0, 0, {10}},
        {"without bytes, one just behind missing: that one, late", join({run_of(0, 10), {11, UNTOLD}, run_of(12, 20)}),
         20, 20, 0, 0, 1, 0, {10}},
        {"without bytes, swapped with the one due", join({run_of(0, 10), {UNTOLD, 10}, run_of(12, 20)}),
         20, 20, 0, 0, 1, 0, {11}},
        {"without bytes, then the one due again: the one due, repeated", join({run_of(0, 10), {UNTOLD, 10}, run_of(11, 20)}),
         20, 20, 0, 1, 0, 0, {10}},
        {"a single byte changed: the one due", join({run_of(0, 10), {ONE_BYTE + 74}, run_of(11, 100)}),
         100, 100, 0, 0, 0, 0, {10}},
        {"a single byte changed to no counter sent: the one due",
         join({run_of(0, 10), {ONE_BYTE + 74}, run_of(11, 20)}), 20, 20, 0, 0, 0, 0, {10}},
        {"a single byte, repeated", join({run_of(0, 10), {ONE_BYTE + 9}, run_of(10, 20)}),
         20, 20, 0, 1, 0, 0, {}},
    };
    for (const OfferCase &c : cases) {
        SCOPED_TRACE(c.intent);
        static PingSequence s;
        s = PingSequence{};
        s.Started = 1;
        std::vector<uint64_t> by_place;
        auto take = [&](const SeqFrame *out, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i)
                if (out[i].ByPlace)
                    by_place.push_back(out[i].Index);
        };
        SeqFrame out[3];
        for (int64_t i : c.frames) {
            SeqFrame f = {};
            f.Limit = c.limit;
            f.Told = i != UNTOLD;
            f.Unsure = i >= ONE_BYTE;
            f.Low = static_cast<uint8_t>(i >= ONE_BYTE ? i - ONE_BYTE : i);
            take(out, ping_sequence_offer(&s, f, out));
        }
        take(out, ping_sequence_flush(&s, out));
        ping_sequence_finish(&s, c.end);
        EXPECT_EQ(s.Lost, c.lost);
        if (c.lost != 0) {
            EXPECT_EQ(s.FirstLost, c.first_lost);
        }
        EXPECT_EQ(s.Duplicated, c.duplicated);
        EXPECT_EQ(s.OutOfOrder, c.out_of_order);
        EXPECT_EQ(by_place, c.placed_by_place);
    }
}

} // namespace
