// The verdict held against the truth: seeded random fault mixes on the
// simulated card, each run through the whole tool, its lines and report
// compared with the card's own account of what it did to every frame.
//
// Each case runs in a child process of its own (forked, the tool in the
// child's process, no exec): the tool's process-wide state starts clean, a
// crash is one failed case with its seed, and the cases run side by side.
// CANTEST_MIXES sets how many (default 240, fewer in sanitizer builds),
// CANTEST_MIX_SEED the first seed, CANTEST_MIX_JOBS how many at once.
#include "oracle.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#ifndef CANTEST_MIXES_DEFAULT
#define CANTEST_MIXES_DEFAULT 240
#endif
#ifndef CANTEST_PEER_MIXES_DEFAULT
#define CANTEST_PEER_MIXES_DEFAULT 60
#endif

namespace {

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

std::string join(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines)
        text += "    " + l + "\n";
    return text;
}

std::string case_summary(const MixCase &c) {
    char t[480];
    snprintf(t, sizeof t, "seed %llu: type %d mask 0x%x dev %d frames %dx%d %s faults '%s' sim wiring '%s' wiring '%s'%s%s%s%s%s",
             static_cast<unsigned long long>(c.seed), c.tx_type, c.mask, c.dev_type, c.tx_frames,
             c.tx_count, c.paced ? "paced" : "unpaced", c.faults.c_str(), c.sim_wiring.c_str(),
             c.wiring.c_str(), c.wiring_wrong ? " (wrong)" : "",
             c.restart_ms.empty() ? "" : " restart ", c.restart_ms.c_str(),
             c.gone.empty() ? "" : " gone ", c.gone.c_str());
    std::string text = t;
    if (c.peer_len)
        text += " peer canfdtest,len=" + std::to_string(c.peer_len) + (c.peer_ext ? ",ext=1" : "");
    return text;
}

// Runs the cases in forked children, jobs at a time; returns each case's
// differences (a child that died: one text saying how).
std::map<uint64_t, std::vector<std::string>> run_cases(const std::vector<MixCase> &cases,
                                                       unsigned jobs) {
    char dir_template[] = "/tmp/cantest-mix-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::map<uint64_t, std::vector<std::string>> out;
    std::map<pid_t, size_t> running;
    size_t next = 0;
    auto result_path = [&](size_t i) { return dir + "/" + std::to_string(i); };
    fflush(stdout);
    fflush(stderr);
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < jobs) {
            pid_t pid = fork();
            if (pid == 0) {
                std::vector<std::string> diffs = mix_run(cases[next]);
                std::ofstream f(result_path(next));
                for (const std::string &d : diffs)
                    f << d << "\n";
                f.close();
                _exit(diffs.empty() ? 0 : 1);
            }
            running[pid] = next++;
        }
        int status = 0;
        pid_t done = wait(&status);
        if (done < 0)
            break;
        size_t i = running[done];
        running.erase(done);
        std::vector<std::string> diffs;
        std::ifstream f(result_path(i));
        for (std::string line; std::getline(f, line);)
            diffs.push_back(line);
        if (WIFSIGNALED(status))
            diffs.push_back("the run died of signal " + std::to_string(WTERMSIG(status)));
        else if (WEXITSTATUS(status) > 1)
            diffs.push_back("the run exited with status " + std::to_string(WEXITSTATUS(status)));
        unlink(result_path(i).c_str());
        out[cases[i].seed] = diffs;
    }
    rmdir(dir.c_str());
    return out;
}

unsigned default_jobs() {
    unsigned n = std::thread::hardware_concurrency();
    n = n / 2;
    return n < 1 ? 1 : n > 8 ? 8 : n;
}

std::vector<std::string> one_case(const MixCase &c) {
    return run_cases({c}, 1)[c.seed];
}

MixCase fixed_case(int tx_type, int mask, int frames, int count, bool paced,
                   const std::string &faults) {
    MixCase c;
    c.seed = 0;
    c.dev_type = mask > 3 ? 14 : 16;
    c.mask = mask;
    c.tx_type = tx_type;
    c.tx_frames = frames;
    c.tx_count = count;
    c.paced = paced;
    c.faults = faults;
    return c;
}

// The same on given buses: sim_wiring the card's (CANTEST_SIM_WIRING, ""
// one bus), wiring the stated one (CANTEST_WIRING, "" none).
MixCase wired_case(int tx_type, int mask, int frames, int count, const std::string &faults,
                   const std::string &sim_wiring, const std::string &wiring) {
    MixCase c = fixed_case(tx_type, mask, frames, count, false, faults);
    c.sim_wiring = sim_wiring;
    c.wiring = wiring;
    // Each channel's bus by its lowest channel, as the card names it.
    for (int ch = 0; ch < 4; ++ch)
        c.bus[ch] = sim_wiring.empty() ? 0 : ch;
    size_t at = 0;
    while (at < sim_wiring.size()) {
        size_t end = sim_wiring.find(',', at);
        std::string group = sim_wiring.substr(at, end == std::string::npos ? end : end - at);
        int low = group[0] - '0';
        for (char ch : group)
            if (ch >= '0' && ch <= '3')
                c.bus[ch - '0'] = low;
        at = end == std::string::npos ? sim_wiring.size() : end + 1;
    }
    return c;
}

} // namespace

// The oracle and the harness on their own: runs where the answer is plain.
// The card's account of a run it did nothing to, and of a drop every 7th
// frame at one receiver, agree with the tool's lines and report.
TEST(Oracle, PlainRunsAgreeWithTheCard) {
    struct {
        const char *what;
        MixCase c;
    } cases[] = {
        {"no faults, paced", fixed_case(0, 3, 50, 2, true, "")},
        {"no faults, unpaced, self-test", fixed_case(2, 3, 200, 2, false, "")},
        {"one receiver, drop", fixed_case(2, 1, 100, 2, false, "drop=7")},
    };
    for (auto &[what, c] : cases)
        EXPECT_EQ(join(one_case(c)), "") << what << "\n" << mix_command(c, "cantest");
}

// The account itself, against counts worked out by hand: one receiver
// hearing its own frames (self-test), a drop every 4th frame of 12 and a
// dup every 5th copy stored.
TEST(Oracle, CardAccountCountsByHand) {
    MixCase c = fixed_case(2, 1, 12, 1, false, "drop=4,dup=5");
    canlib::sim_truth_record(true);
    pid_t pid = fork();
    if (pid == 0) {
        run_in_process(mix_args(c), mix_env(c), mix_drain_ms(c));
        canlib::SimTruthReport t = canlib::sim_truth_last();
        const canlib::SimTruthPair &p = t.pair[0][0];
        // Frames 4, 8 and 12 dropped (the drop counter runs over every
        // arrival); the dup counter runs over the frames stored (1 2 3 5 6
        // 7 9 10 11), so its 5th, frame 6, goes in twice.
        bool ok = t.valid && t.stream[0] == 12 && p.expected && p.frames == 12 && p.lost == 3 &&
                  p.first_lost.number == 4 && p.duplicated == 1 &&
                  p.first_duplicated.number == 6 && p.out_of_order == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    canlib::sim_truth_record(false);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The faults a run's differences from the card count, in the tool's lines:
// the card's and the tool's sums over the (receiver, sender, kind) that
// differ; other: the differences that are no count (a pass or a fail, a
// foreign frame, a line across the stated wiring).
struct Tally {
    uint64_t card = 0, tool = 0;
    std::vector<std::string> other;
};
Tally tally(const std::vector<std::string> &diffs) {
    Tally t;
    auto count = [](const std::string &text) -> uint64_t {
        return text.rfind("did nothing", 0) == 0 || text.rfind("nothing", 0) == 0
                   ? 0
                   : std::strtoull(text.c_str(), nullptr, 10);
    };
    for (const std::string &d : diffs) {
        size_t card = d.find(": card "), tool = d.find(", tool says ");
        if (d.rfind("report: ", 0) == 0 && card != std::string::npos)
            continue; // the same counts as the lines'
        if (d.rfind("lines: ", 0) != 0 || card == std::string::npos || tool == std::string::npos) {
            t.other.push_back(d);
            continue;
        }
        t.card += count(d.substr(card + 7));
        t.tool += count(d.substr(tool + 12));
    }
    return t;
}

// Unpaced runs in which short frames moved by a fault equal frames of
// streams the receiver never heard, or of a stream further on. Each once
// named a whole stream lost, frames heard across a stated wiring, or swaps
// the card did not make; now the tool's story is the card's (exact), or at
// least has no more faults than the card's and fails the run as the card's
// does (where a frame lost and a frame out of order are told apart by
// frames of one content only).
TEST(Oracle, ShortFramesMovedByAFaultNeverTellADearerStory) {
    struct {
        const char *what;
        MixCase c;
        bool exact;
    } cases[] = {
        {"swaps, self-test, stated buses 0+3,1,2",
         wired_case(2, 0xf, 903, 2, "reorder=2", "0+3,1,2", "0+3,1,2"), true},
        {"duplicates, self-test, four lone buses",
         wired_case(3, 0xf, 822, 2, "dup=36", "0,1,2,3", ""), true},
        {"sparse swaps, buses 0+1,2,3", wired_case(3, 0xf, 977, 2, "reorder=119", "0+1,2,3", ""),
         true},
        {"losses and swaps, three lone buses",
         wired_case(2, 0xd, 581, 2, "drop=385,reorder=2", "0,2,3", ""), true},
        {"bus errors, swaps and losses, one stated bus",
         wired_case(2, 0xb, 887, 2, "buserr=259,reorder=2,drop=280", "", "0+1+3"), false},
    };
    for (auto &[what, c, exact] : cases) {
        std::vector<std::string> diffs = one_case(c);
        std::string command = mix_command(c, "cantest");
        if (exact) {
            EXPECT_EQ(join(diffs), "") << what << "\n" << command;
            continue;
        }
        Tally t = tally(diffs);
        EXPECT_EQ(join(t.other), "") << what << "\n" << command;
        EXPECT_LE(t.tool, t.card) << what << "\n" << command << "\n" << join(diffs);
    }
}

// A receiver that hears nothing: its losses agree with the card wherever the
// tool can know its bus (stated, learned from those who heard it, its own
// self-test frames); where it cannot (a self-test channel no one heard may
// be alone on its bus), the tool names no loss the card did not make and
// fails the run, its report saying the bus is not known.
TEST(Oracle, DeafReceiverNamesNoLossItCannotKnow) {
    struct {
        const char *what;
        MixCase c;
        bool exact;
    } cases[] = {
        {"one bus, learned", wired_case(0, 0xf, 10, 1, "deaf=3", "", ""), true},
        {"pairs, stated", wired_case(1, 0xf, 10, 2, "deaf=2", "0+2,1+3", "0+2,1+3"), true},
        {"alone on its bus, self-test", wired_case(2, 0xf, 10, 1, "deaf=3", "0+1+2,3", ""), true},
        {"alone on its bus, self-test, stated",
         wired_case(3, 0xf, 10, 1, "deaf=3", "0+1+2,3", "0+1+2,3"), true},
        {"one bus, self-test, its one frame lost at the others",
         wired_case(3, 0xf, 1, 1, "drop=2,deaf=3", "", ""), false},
    };
    for (auto &[what, c, exact] : cases) {
        std::vector<std::string> diffs = one_case(c);
        std::string command = mix_command(c, "cantest");
        if (exact) {
            EXPECT_EQ(join(diffs), "") << what << "\n" << command;
            continue;
        }
        Tally t = tally(diffs);
        EXPECT_EQ(join(t.other), "") << what << "\n" << command;
        EXPECT_LT(t.tool, t.card) << what << "\n" << command << "\n" << join(diffs);
    }
}

// Runs count mixes from CANTEST_MIX_SEED (default 1), each drawn by make
// from its seed, and expects every one to agree with the card; what
// disagreed is named with the command that gives it.
void check_mixes(uint64_t count, MixCase (*make)(uint64_t), const char *what) {
    uint64_t first = env_number("CANTEST_MIX_SEED", 1);
    unsigned jobs = static_cast<unsigned>(env_number("CANTEST_MIX_JOBS", default_jobs()));
    std::vector<MixCase> cases;
    for (uint64_t s = first; s < first + count; ++s)
        cases.push_back(make(s));
    std::map<uint64_t, std::vector<std::string>> results = run_cases(cases, jobs);
    size_t agreed = 0;
    // The others: a story with fewer faults than the card's, more, as many
    // split otherwise; a run passed or failed against the card's account;
    // any other difference.
    size_t cheaper = 0, dearer = 0, split = 0, false_pass = 0, false_alarm = 0, other = 0;
    std::string failures;
    for (const MixCase &c : cases) {
        const std::vector<std::string> &d = results[c.seed];
        if (d.empty()) {
            ++agreed;
            continue;
        }
        std::string text = join(d);
        Tally t = tally(d);
        if (text.find("passed although") != std::string::npos)
            ++false_pass;
        else if (text.find("failed although the card did nothing") != std::string::npos)
            ++false_alarm;
        else if (!t.other.empty() || t.card + t.tool == 0)
            ++other;
        else
            ++(t.tool > t.card ? dearer : t.tool < t.card ? cheaper : split);
        failures += case_summary(c) + "\n  " + mix_command(c, "build/plain/driver/cantest") +
                    "\n" + text;
    }
    printf("%s: %zu of %zu agree with the card; the others: %zu cheaper, %zu dearer, %zu same "
           "total split otherwise, %zu false passes, %zu false alarms, %zu other\n",
           what, agreed, cases.size(), cheaper, dearer, split, false_pass, false_alarm, other);
    EXPECT_EQ(agreed, cases.size()) << failures;
}

TEST(FaultMix, VerdictAgreesWithTheCard) {
    check_mixes(env_number("CANTEST_MIXES", CANTEST_MIXES_DEFAULT), mix_case, "fault mixes");
}

// A controller that leaves the bus on top of a random mix: a sender bus-off
// (restarted or not) or a channel gone (back or not) while frames it should
// hear are on the wire. The verdict never passes such a run, and its lines
// and report agree with the card's account (the frames lost with a bus-off
// or while a channel was gone among its losses). CANTEST_OUTAGE_MIXES sets
// how many (default a sixth of CANTEST_MIXES' default).
TEST(FaultMix, ControllerLeavingTheBusNeverPasses) {
    check_mixes(env_number("CANTEST_OUTAGE_MIXES", CANTEST_MIXES_DEFAULT / 6), mix_outage_case,
                "mixes with a controller off the bus");
}

// The far side's echoes, and under a self-test type the host's own pings,
// held against the card's account of each stream it delivered to the host
// (mix_peer_case): the run fails iff the card did anything to one of them,
// and each count is the card's (or within what the bytes cannot tell).
// CANTEST_PEER_MIXES sets how many (default 60, fewer in sanitizer builds).
TEST(FaultMix, FarSideAgreesWithTheCard) {
    check_mixes(env_number("CANTEST_PEER_MIXES", CANTEST_PEER_MIXES_DEFAULT), mix_peer_case,
                "mixes on the echo path");
}
