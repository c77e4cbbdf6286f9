// Fault mixes held against the simulated card's account (oracle.h).
#include "oracle.h"

#include "frames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <tuple>

using nlohmann::json;

namespace {

// Generates random fault cases for the simulated card and checks that the tool's printed lines,
// JSON report and exit status agree with the card's own record. A seed fixes the case; mix_run
// turns it into arguments and environment, runs the tool in this process and passes the result
// with the card's account to mix_diff. There both sides are brought into the same form, a map from
// receiver, sender and kind of fault to a count and a first example, and compared entry by entry.
// The outcome is a list of texts, empty when the two accounts agree.
struct Draw {
    std::mt19937_64 g;
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
    bool one_in(int n) { return in(1, n) == 1; }
};

// Groups of the chosen channels as a wiring text: "0+1,2+3"; "" for one
// group holding them all when one_bus_empty.
std::string wiring_text(const std::vector<std::vector<int>> &groups) {
    std::string text;
    for (const std::vector<int> &g : groups) {
        if (!text.empty())
            text += ',';
        // Channels of a bus are joined by '+', buses by ',': {0,2},{1,3} becomes "0+2,1+3".
        for (size_t k = 0; k < g.size(); ++k)
            text += (k ? "+" : "") + std::to_string(g[k]);
    }
    return text;
}

// A random split of the chosen channels into buses, each with at least two
// of them unless lone ones are allowed.
std::vector<std::vector<int>> random_groups(Draw &d, const std::vector<int> &chosen,
                                            bool lone_ok) {
    int n = static_cast<int>(chosen.size());
    // Each try throws every channel into one of n slots and drops the empty slots. A try that
    // leaves a lone channel is thrown away unless lone_ok; with three channels and lone_ok false,
    // one bus of all three is the sole split that passes.
    for (int tries = 0; tries < 50; ++tries) {
        std::vector<std::vector<int>> groups(n);
        for (int ch : chosen)
            groups[d.in(0, n - 1)].push_back(ch);
        std::erase_if(groups, [](const std::vector<int> &g) { return g.empty(); });
        bool ok = std::all_of(groups.begin(), groups.end(),
                              [&](const std::vector<int> &g) { return lone_ok || g.size() >= 2; });
        if (ok) {
            // Sorting gives each split one form: {3,1},{2,0} becomes {0,2},{1,3}. mix_case relies
            // on it twice, when it compares two splits with != and when it takes a group's front
            // as its lowest channel.
            for (auto &g : groups)
                std::sort(g.begin(), g.end());
            std::sort(groups.begin(), groups.end());
            return groups;
        }
    }
    // After 50 failed tries all channels share one bus, which meets the two-channel rule for the
    // callers here, since without lone_ok they choose at least two.
    return {chosen};
}

// In these types a channel hears its own frames, so a single channel, or one alone on its bus,
// still has a sender to hear.
bool self_test(int type) {
    return type == 2 || type == 3;
}

} // namespace

MixCase mix_case(uint64_t seed) {
    MixCase c;
    c.seed = seed;
    // The case depends on the seed and on the order of the draws below. Adding, removing or moving
    // a draw changes what existing seeds produce, and so can another standard library, whose
    // distributions and shuffle may differ.
    Draw d{std::mt19937_64(seed * 0x9E3779B97F4A7C15ull + 1)};
    c.tx_type = d.in(0, 4);
    bool self = self_test(c.tx_type);
    int n = self ? d.in(1, 4) : d.in(2, 4);
    static const int two[] = {4, 5, 16};
    // Types 4, 5 and 16 are used with two channels and 14 with four. One or two chosen channels
    // get a two-channel type three times in four; three or four need type 14, so n does not exceed
    // card below.
    c.dev_type = n <= 2 && !d.one_in(4) ? two[d.in(0, 2)] : 14;
    int card = c.dev_type == 14 ? 4 : 2;
    std::vector<int> all(card);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), d.g);
    std::vector<int> chosen(all.begin(), all.begin() + n);
    std::sort(chosen.begin(), chosen.end());
    c.mask = 0;
    // One bit per channel: channels 0 and 2 give 1 + 4 = 5, which mix_args writes as 0x5.
    for (int ch : chosen)
        c.mask |= 1 << ch;

    std::vector<std::vector<int>> buses = {chosen};
    // Otherwise sim_wiring stays empty and buses keeps its single group of all chosen channels.
    if (n >= 2 && d.one_in(2)) {
        buses = random_groups(d, chosen, self);
        c.sim_wiring = wiring_text(buses);
    }
    for (const auto &g : buses)
        for (int ch : g)
            c.bus[ch] = g.front();
    // What the tool is told about the buses is drawn apart from the card's real wiring: nothing,
    // the truth, or a second random split.
    switch (d.in(0, 2)) {
    case 0:
        break;
    case 1:
        c.wiring = wiring_text(buses);
        break;
    default: {
        std::vector<std::vector<int>> stated = random_groups(d, chosen, true);
        c.wiring = wiring_text(stated);
        // The second split can match the real one by chance, so the flag comes from a comparison
        // and not from the branch taken.
        c.wiring_wrong = stated != buses;
        break;
    }
    }

    // Either many small batches, at most 3 frames 20 times, or one or two large ones of 100 to
    // 1000 frames.
    if (d.one_in(2)) {
        c.tx_frames = d.in(1, 3);
        c.tx_count = d.in(1, 20);
    } else {
        c.tx_frames = d.in(100, 1000);
        c.tx_count = d.in(1, 2);
    }
    c.paced = d.one_in(2);
    if (c.paced && c.tx_frames >= 100) {
        // The wire's time: some 0.11 ms a frame at 1 Mbit/s, senders one
        // after another on a bus.
        c.tx_count = 1;
        // The limit is shared among the senders: four channels send at most 300 frames each and
        // two at most 600, so about 1200 frames, or some 130 ms, on one shared bus.
        c.tx_frames = std::min(c.tx_frames, 1200 / n);
    }
    if (c.paced && c.tx_type == 4)
        c.tx_frames = std::min(c.tx_frames, 250); // the transmit queue's 256

    std::vector<std::string> faults;
    if (!d.one_in(8)) {
        std::vector<std::string> kinds = {"drop", "dup", "reorder", "overrun", "deaf", "buserr"};
        std::shuffle(kinds.begin(), kinds.end(), d.g);
        // Up to three different kinds are taken from the front of the shuffled list. A kind
        // skipped below is not replaced, so the case may end up with fewer faults than k, or with
        // none.
        int k = d.in(1, 3);
        for (int i = 0; i < k; ++i) {
            const std::string &kind = kinds[i];
            if (kind == "overrun" && !d.one_in(3))
                continue; // it ends a receiver: mostly leave it out
            if (kind == "buserr" && (c.tx_type == 1 || c.tx_type == 3) && !d.one_in(4))
                continue; // a single-shot frame destroyed ends the traffic
            int every;
            // For deaf the number names a channel, and it must be a chosen one; the other kinds
            // take a number from the ranges below.
            if (kind == "deaf")
                every = chosen[d.in(0, n - 1)];
            else if (kind == "buserr")
                every = d.one_in(3) ? d.in(10, 12) : d.in(13, 400);
            else
                every = d.one_in(3) ? d.in(2, 5) : d.in(6, 400);
            faults.push_back(kind + "=" + std::to_string(every));
        }
    }
    // Drawn apart from the list above, so it can join other faults or stand alone. It makes
    // mix_diff drop the comparison of counts, since the run may stop at any point.
    if (d.one_in(25)) {
        static const char *early[] = {"corrupt", "rxfail", "txshort"};
        faults.push_back(std::string(early[d.in(0, 2)]) + "=" + std::to_string(d.in(2, 50)));
        c.ends_early = true;
    }
    for (const std::string &f : faults)
        c.faults += (c.faults.empty() ? "" : ",") + f;
    return c;
}

MixCase mix_outage_case(uint64_t seed) {
    MixCase c = mix_case(seed);
    Draw d{std::mt19937_64(seed * 0xD1B54A32D192ED03ull + 7)};
    c.leaves_bus = true;
    std::vector<int> chosen, partners;
    for (int ch = 0; ch < 4; ++ch)
        if (c.mask & (1 << ch))
            chosen.push_back(ch);
    // The first transmit call is the lowest chosen channel's: a channel on
    // its bus that is gone from then on misses its frames.
    for (int ch : chosen)
        if (ch != chosen.front() && c.bus[ch] == c.bus[chosen.front()])
            partners.push_back(ch);
    bool gone = !partners.empty() && d.one_in(2);
    // The mix's faults, its bus errors left out for a bus-off of its own. A
    // fault on every second to fifth frame can tell a story split otherwise
    // than the card's (docs/simulated-card.md): one in six at most here,
    // where the outage's losses are the point. Duplicates are left out: a
    // batch lost whole at a receiver lets copies of frames alike in every
    // byte (a frame of no data has one ID) stand in for frames of the
    // lost batch, a story as short as the card's but another.
    std::string faults;
    for (size_t at = 0; at < c.faults.size();) {
        size_t end = c.faults.find(',', at);
        if (end == std::string::npos)
            end = c.faults.size();
        std::string item = c.faults.substr(at, end - at);
        at = end + 1;
        size_t eq = item.find('=');
        std::string kind = item.substr(0, eq);
        if ((kind == "buserr" && !gone) || kind == "dup")
            continue;
        if ((kind == "drop" || kind == "dup" || kind == "reorder") &&
            std::stoi(item.substr(eq + 1)) < 6)
            item = kind + "=6";
        faults += (faults.empty() ? "" : ",") + item;
    }
    c.faults = faults;
    if (gone) {
        int ch = partners[d.in(0, static_cast<int>(partners.size()) - 1)];
        c.gone = std::to_string(ch) + "@0";
        if (!d.one_in(4))
            c.gone += "+" + std::to_string(d.in(1, 300));
        return c;
    }
    // Bus-off on a sender's frame of the table in docs/simulated-card.md:
    // the batch holds it.
    static const int bus_off_frame[] = {0, 37, 86, 153, 252, 420, 750, 1743};
    int n = d.in(1, 7);
    c.tx_count = 1;
    if (c.paced && c.tx_type == 4) {
        n = d.in(1, 3); // bus-off by frame 153: the transmit queue holds 256
        c.tx_frames = 250;
    } else {
        c.tx_frames = std::max(c.tx_frames, bus_off_frame[n] + d.in(0, 50));
    }
    c.faults += (c.faults.empty() ? "" : ",") + std::string("buserr=") + std::to_string(n);
    if (d.one_in(2))
        c.restart_ms = std::to_string(d.in(1, 50));
    return c;
}

MixCase mix_peer_case(uint64_t seed) {
    MixCase c;
    c.seed = seed;
    Draw d{std::mt19937_64(seed * 0xA24BAED4963EE407ull + 3)};
    c.dev_type = 16;
    c.mask = 1; // channel 1 is the far side's
    c.paced = false;
    c.tx_type = d.one_in(2) ? 0 : 2;
    c.peer_len = d.in(1, 8);
    c.peer_ext = d.one_in(4);
    // Mostly batches past 256, where the one-byte counter wraps inside one;
    // short ones over more cycles. Every cycle that loses an echo waits for
    // the far side to go quiet (200 ms): few cycles.
    if (d.one_in(3)) {
        c.tx_frames = d.in(1, 20);
        c.tx_count = d.in(1, 6);
    } else {
        c.tx_frames = d.in(21, 1000);
        c.tx_count = d.in(1, 2);
    }
    if (!d.one_in(8)) {
        std::vector<std::string> kinds = {"drop", "dup", "reorder", "corrupt"};
        std::shuffle(kinds.begin(), kinds.end(), d.g);
        int k = d.in(1, 4);
        for (int i = 0; i < k; ++i) {
            int every = d.one_in(3) ? d.in(2, 5) : d.in(6, 400);
            c.faults += (c.faults.empty() ? "" : ",") + kinds[i] + "=" + std::to_string(every);
        }
    }
    return c;
}

// The numbers are positional, so their order matters. mix_command prints this same list, which
// keeps a run by hand on the same case.
std::vector<std::string> mix_args(const MixCase &c) {
    char mask[16];
    snprintf(mask, sizeof mask, "0x%x", c.mask);
    return {"-e",
            std::to_string(c.dev_type),
            "0",
            mask,
            "0x1400",
            std::to_string(c.tx_type),
            "0",
            std::to_string(c.tx_frames),
            std::to_string(c.tx_count)};
}

std::vector<std::string> mix_env(const MixCase &c) {
    return {std::string("CANTEST_SIM_PACING=") + (c.paced ? "1" : "0"),
            "CANTEST_SIM_FAULTS=" + c.faults,
            "CANTEST_SIM_WIRING=" + c.sim_wiring,
            "CANTEST_SIM_RESTART_MS=" + c.restart_ms,
            "CANTEST_SIM_GONE=" + c.gone,
            "CANTEST_WIRING=" + c.wiring,
            std::string("CANTEST_SIM_STATS=") + (c.peer_len ? "1" : ""),
            "CANTEST_SIM_PEER=" + std::string(c.peer_len ? "echo@1" : ""),
            "CANTEST_PEER=" + (c.peer_len ? "canfdtest,len=" + std::to_string(c.peer_len) +
                                                (c.peer_ext ? ",ext=1" : "")
                                          : std::string()),
            "CANTEST_FD=",
            "CANTEST_EXIT_STATUS=",
            "CANTEST_SOCKETCAN="};
}

int mix_drain_ms(const MixCase &c) {
    // Long enough for a receiver to take its first burst (the card hands
    // frames over 2 ms after the first arrived), so the wait for frames in
    // flight sees one; paced type 4: the queued frames' wire time as well.
    return c.paced && c.tx_type == 4 ? 60 : 20;
}

std::string mix_command(const MixCase &c, const std::string &binary) {
    std::string unset, set;
    for (const std::string &e : mix_env(c)) {
        size_t eq = e.find('=');
        // Nothing after '=' means unset: "CANTEST_FD=" becomes -u CANTEST_FD, while
        // "CANTEST_SIM_PACING=1" becomes CANTEST_SIM_PACING='1'.
        if (eq + 1 == e.size())
            unset += " -u " + e.substr(0, eq);
        else
            set += " " + e.substr(0, eq) + "='" + e.substr(eq + 1) + "'";
    }
    // The two kinds are collected apart because env takes its -u options before the assignments.
    std::string cmd = "env" + unset + set;
    cmd += " " + binary;
    for (const std::string &a : mix_args(c))
        cmd += " " + a;
    return cmd + " </dev/null";
}

namespace {

enum Kind { LOST = 0, DUPLICATED, OUT_OF_ORDER };
const char *kind_name(int k) {
    return k == LOST ? "lost" : k == DUPLICATED ? "duplicated" : "out of order";
}

// What one receiver's lines or report say of one sender, or what the card did.
struct Fault {
    // One form for both sides. The card's entries give an id, and for losses the number sent; the
    // tool's may leave either at -1.
    uint64_t count = 0;
    uint64_t first = 0;
    int64_t id = -1;     // -1: not given
    int64_t of = -1;     // lost: the frames sent, -1: not given
};
using Key = std::tuple<int, int, int>; // receiver, sender, kind
using Faults = std::map<Key, Fault>;

std::string key_text(const Key &k) {
    char t[64];
    snprintf(t, sizeof t, "CAN%d from CAN%d %s", std::get<0>(k), std::get<1>(k),
             kind_name(std::get<2>(k)));
    return t;
}

std::string fault_text(const Fault &f) {
    char t[96];
    int n = snprintf(t, sizeof t, "%" PRIu64 " (first: frame %" PRIu64, f.count, f.first);
    if (f.id >= 0)
        n += snprintf(t + n, sizeof t - n, ", ID=0x%llx", static_cast<unsigned long long>(f.id));
    n += snprintf(t + n, sizeof t - n, ")");
    if (f.of >= 0)
        snprintf(t + n, sizeof t - n, " of %lld sent", static_cast<long long>(f.of));
    return t;
}

// Compares what the tool says (seen) with the card's truth.
void compare(const char *where, const Faults &truth, const Faults &seen,
             std::vector<std::string> &diffs) {
    // The keys of both maps together, so a fault the tool missed and one it made up are both
    // found.
    std::set<Key> keys;
    for (auto &[k, f] : truth)
        keys.insert(k);
    for (auto &[k, f] : seen)
        keys.insert(k);
    for (const Key &k : keys) {
        auto t = truth.find(k), s = seen.find(k);
        std::string line = std::string(where) + ": " + key_text(k) + ": card ";
        if (s == seen.end()) {
            diffs.push_back(line + fault_text(t->second) + ", tool says nothing");
            continue;
        }
        if (t == truth.end()) {
            diffs.push_back(line + "did nothing, tool says " + fault_text(s->second));
            continue;
        }
        const Fault &a = t->second, &b = s->second;
        // Count and first frame must match exactly, while an id or a number sent is checked just
        // where the tool gave one. If the card lost 3 of 100, first frame 8, a line with 3, 8 and
        // no ID passes; one saying 2 does not.
        bool same = a.count == b.count && a.first == b.first && (b.id < 0 || a.id == b.id) &&
                    (b.of < 0 || a.of == b.of);
        if (!same)
            diffs.push_back(line + fault_text(a) + ", tool says " + fault_text(b));
    }
}

uint64_t num(const std::string &s) {
    return std::stoull(s);
}

} // namespace

std::vector<std::string> mix_diff(const MixCase &c, const InProcessRun &run,
                                  const canlib::SimTruthReport &truth) {
    std::vector<std::string> diffs;
    if (!truth.valid) {
        diffs.push_back("the card kept no account (was it opened and closed?)");
        return diffs;
    }
    auto chosen = [&](int ch) { return ch >= 0 && ch < 4 && (c.mask & (1 << ch)); };
    bool failed = run.status == 1;
    bool passed = run.status == 0;
    if (!failed && !passed)
        diffs.push_back("exit status " + std::to_string(run.status) + ", expected 0 or 1");

    static const std::regex lost_re(R"(^CAN(\d): (\d+) of (\d+) frames from CAN(\d) received, (\d+) lost(?: to its bus-off| while it was gone|, \d+ of them (?:to its bus-off|while it was gone))? \(first: frame (\d+) of CAN(\d)(?:, ID=0x([0-9a-f]+), [0-9A-F]+#[0-9A-F]*)?\)$)");
    static const std::regex dup_re(R"(^CAN(\d): (\d+) frames from CAN(\d) (duplicated|out of order) \(first: frame (\d+) of CAN(\d), ID=0x([0-9a-f]+), [0-9A-F]+#[0-9A-F]*\)$)");
    static const std::regex none_re(R"(^CAN(\d): no frame received from any sender \((.*)\)$)");
    static const std::regex sent_on_re(R"((\d+) sent on CAN(\d))");
    static const std::regex own_re(R"(^CAN(\d): none of its own (\d+) self-test frames came back$)");
    static const std::regex shares_re(R"(^CAN(\d): no frame received from CAN(\d), which shares its bus by CANTEST_WIRING \((\d+) sent\)$)");
    static const std::regex other_bus_re(R"(^CAN(\d): (\d+) frames received from CAN(\d), which CANTEST_WIRING puts on another bus$)");
    static const std::regex no_sender_re(R"(^CAN(\d): nothing tested: CANTEST_WIRING leaves it no sender to hear$)");
    static const std::regex none_verified_re(R"(^nothing tested: no frame was verified \((\d+) sent\)$)");
    static const std::regex rx_failed_re(R"(^CAN(\d): (VCI_Receive\(\)|verify_frame\(\)|VCI_Receive\(\) returned))");
    static const std::regex tx_failed_re(R"(^CAN(\d) TX failed)");
    static const std::regex foreign_re(R"(^CAN(\d): (\d+) frames received that this test did not send$)");

    Faults seen;
    std::set<std::pair<int, int>> other_bus;
    std::set<int> rx_failed, no_sender;
    bool tx_failed = false, none_verified = false;
    for (const std::string &l : run.lines) {
        std::smatch m;
        if (std::regex_match(l, m, lost_re)) {
            Fault f{num(m[5]), num(m[6]), m[8].matched ? static_cast<int64_t>(std::stoull(m[8], nullptr, 16)) : -1,
                    static_cast<int64_t>(num(m[3]))};
            if (num(m[2]) + num(m[5]) != num(m[3]))
                diffs.push_back("line does not add up: " + l);
            seen[{std::stoi(m[1]), std::stoi(m[4]), LOST}] = f;
        } else if (std::regex_match(l, m, dup_re)) {
            Fault f{num(m[2]), num(m[5]), static_cast<int64_t>(std::stoull(m[7], nullptr, 16)), -1};
            seen[{std::stoi(m[1]), std::stoi(m[3]), m[4] == "duplicated" ? DUPLICATED : OUT_OF_ORDER}] = f;
        } else if (std::regex_match(l, m, none_re)) {
            int r = std::stoi(m[1]);
            std::string list = m[2];
            for (std::sregex_iterator it(list.begin(), list.end(), sent_on_re), end; it != end; ++it) {
                int s = std::stoi((*it)[2]);
                uint64_t n = num((*it)[1]);
                // Unstated wiring: the tool cannot tell a sender on another bus.
                if (c.wiring.empty() && chosen(r) && !truth.pair[r][s].expected)
                    continue;
                seen[{r, s, LOST}] = Fault{n, 1, -1, static_cast<int64_t>(n)};
            }
        } else if (std::regex_match(l, m, own_re)) {
            int r = std::stoi(m[1]);
            uint64_t n = num(m[2]);
            seen[{r, r, LOST}] = Fault{n, 1, -1, static_cast<int64_t>(n)};
        } else if (std::regex_match(l, m, shares_re)) {
            uint64_t n = num(m[3]);
            seen[{std::stoi(m[1]), std::stoi(m[2]), LOST}] = Fault{n, 1, -1, static_cast<int64_t>(n)};
        } else if (std::regex_match(l, m, other_bus_re)) {
            other_bus.insert({std::stoi(m[1]), std::stoi(m[3])});
        } else if (std::regex_match(l, m, no_sender_re)) {
            no_sender.insert(std::stoi(m[1]));
        } else if (std::regex_match(l, m, none_verified_re)) {
            none_verified = true;
        } else if (std::regex_search(l, m, rx_failed_re)) {
            rx_failed.insert(std::stoi(m[1]));
        } else if (std::regex_search(l, m, tx_failed_re)) {
            tx_failed = true;
        } else if (std::regex_match(l, m, foreign_re)) {
            diffs.push_back("the card sends no foreign frame: " + l);
        }
    }

    json report;
    try {
        report = json::parse(run.report);
    } catch (const std::exception &e) {
        diffs.push_back(std::string("report: not JSON: ") + e.what());
        return diffs;
    }
    if (report.value("passed", !passed) != passed)
        diffs.push_back("report: passed is " + report["passed"].dump() + ", exit status " +
                        std::to_string(run.status));

    // Runs that end a receiver or the traffic early (a fault of that kind
    // may also not fire in a short run): a failed batch or reception fails
    // the run, that is all.
    if (c.ends_early || tx_failed) {
        if ((tx_failed || !rx_failed.empty()) && !failed)
            diffs.push_back("the run passed although a batch or a reception failed");
        return diffs;
    }
    for (int s = 0; s < 4; ++s)
        if (chosen(s)) {
            uint64_t sent = 0;
            for (const json &ch : report["channels"])
                if (ch["channel"] == s)
                    sent = ch["sent"].get<uint64_t>();
            if (sent != truth.stream[s])
                diffs.push_back("report: CAN" + std::to_string(s) + " sent " + std::to_string(sent) +
                                ", the card accepted " + std::to_string(truth.stream[s]));
        }

    // The receivers the verdict judges: those that did not end on a failed
    // reception (an overrun ends one; the run has failed then).
    std::vector<int> judged;
    for (int r = 0; r < 4; ++r)
        if (chosen(r) && !rx_failed.count(r))
            judged.push_back(r);
    if (!rx_failed.empty() && !failed)
        diffs.push_back("the run passed although a receiver failed");
    for (int r : judged)
        if (truth.unread[r] != 0)
            diffs.push_back("harness: CAN" + std::to_string(r) + " left " +
                            std::to_string(truth.unread[r]) + " frames unread at the close");

    if (c.wiring_wrong) {
        // Only that the run fails, and names the traffic the statement denies.
        if (!failed)
            diffs.push_back("the run passed although CANTEST_WIRING is wrong");
        std::vector<int> stated(4, -1);
        {
            int bus = 0;
            for (size_t i = 0; i < c.wiring.size(); ++i) {
                char ch = c.wiring[i];
                if (ch == ',')
                    ++bus;
                else if (ch >= '0' && ch <= '3')
                    stated[ch - '0'] = bus;
            }
        }
        for (int r : judged)
            for (int s = 0; s < 4; ++s) {
                const canlib::SimTruthPair &p = truth.pair[r][s];
                if (s == r || !chosen(s) || stated[r] == stated[s] || !p.expected ||
                    p.frames == p.lost)
                    continue;
                if (!other_bus.count({r, s}))
                    diffs.push_back("no line that CAN" + std::to_string(r) + " heard CAN" +
                                    std::to_string(s) + ", which CANTEST_WIRING puts on another bus");
            }
        return diffs;
    }
    for (auto [r, s] : other_bus)
        diffs.push_back("line says CAN" + std::to_string(r) + " heard CAN" + std::to_string(s) +
                        " on another bus, but the stated wiring is the card's");
    for (int r : no_sender)
        diffs.push_back("line says CAN" + std::to_string(r) +
                        " has no sender to hear, but it has one on its bus");

    // The card's truth for the judged receivers.
    Faults truth_faults;
    uint64_t entered = 0, sent_all = 0;
    bool any_fault = !rx_failed.empty();
    for (int s = 0; s < 4; ++s)
        if (chosen(s))
            sent_all += truth.stream[s];
    for (int r : judged)
        for (int s = 0; s < 4; ++s) {
            const canlib::SimTruthPair &p = truth.pair[r][s];
            if (!chosen(s) || !p.expected)
                continue;
            entered += p.frames - p.lost;
            if (p.lost)
                truth_faults[{r, s, LOST}] = Fault{p.lost, p.first_lost.number, p.first_lost.id,
                                                   static_cast<int64_t>(p.frames)};
            if (p.duplicated)
                truth_faults[{r, s, DUPLICATED}] =
                    Fault{p.duplicated, p.first_duplicated.number, p.first_duplicated.id, -1};
            if (p.out_of_order)
                truth_faults[{r, s, OUT_OF_ORDER}] =
                    Fault{p.out_of_order, p.first_out_of_order.number, p.first_out_of_order.id, -1};
        }
    any_fault = any_fault || !truth_faults.empty();
    // Nothing tested: no judged receiver was to get any sender's frame (a
    // receiver to which frames were due but never came names the loss).
    bool due = false;
    for (int r : judged)
        for (int s = 0; s < 4; ++s)
            due = due || (chosen(s) && truth.pair[r][s].expected && truth.pair[r][s].frames != 0);
    bool expect_none_verified = !due && entered == 0 && sent_all != 0 && rx_failed.empty();
    if (expect_none_verified != none_verified)
        diffs.push_back(std::string("line 'nothing tested: no frame was verified': ") +
                        (none_verified ? "printed, but the receivers got frames"
                                       : "missing, but no receiver got a frame"));
    if (any_fault && !failed)
        diffs.push_back("the run passed although the card lost, duplicated or swapped frames");
    if (c.leaves_bus && !failed)
        diffs.push_back("the run passed although a controller left the bus");
    if (!any_fault && !expect_none_verified && failed)
        diffs.push_back("the run failed although the card did nothing to it");
    if (expect_none_verified)
        return diffs;

    // Lines: only the judged receivers' count.
    Faults seen_judged;
    for (auto &[k, f] : seen)
        if (std::find(judged.begin(), judged.end(), std::get<0>(k)) != judged.end())
            seen_judged[k] = f;
    compare("lines", truth_faults, seen_judged, diffs);

    // The report.
    Faults in_report;
    for (const json &ch : report["channels"]) {
        int r = ch["channel"].get<int>();
        if (std::find(judged.begin(), judged.end(), r) == judged.end())
            continue;
        if (!ch["senders"].is_array()) {
            diffs.push_back("report: CAN" + std::to_string(r) + " senders is " + ch["senders"].dump());
            continue;
        }
        for (const json &one : ch["senders"]) {
            int s = one["sender"].get<int>();
            const canlib::SimTruthPair &p = truth.pair[r][s];
            auto add = [&](int kind, const char *count, const char *first) {
                const json &n = one[count];
                std::string held = one.value("held", "");
                bool not_held = held == "own_frames" || held == "other_bus" || held == "bus_unknown";
                if (kind == LOST && n.is_null() != not_held)
                    diffs.push_back("report: CAN" + std::to_string(r) + " from CAN" +
                                    std::to_string(s) + " lost is " + n.dump() + ", held " +
                                    one["held"].dump());
                // Not held (its own frames, a sender on another bus or on a
                // bus the tool could not tell): no count, a loss the card
                // made there one the tool does not name.
                if (n.is_null())
                    return;
                uint64_t v = n.get<uint64_t>();
                if (v == 0)
                    return;
                // Unstated wiring and a receiver that heard nothing: the tool
                // cannot tell a sender on another bus, as in its line.
                if (kind == LOST && c.wiring.empty() && !p.expected && ch["verified"] == 0)
                    return;
                Fault f{v, 0, -1, kind == LOST ? one["sent"].get<int64_t>() : -1};
                const json &fr = one[first];
                if (fr.is_object()) {
                    f.first = fr.value("frame", uint64_t{0});
                    if (fr.contains("ID") && fr["ID"].is_number())
                        f.id = fr["ID"].get<int64_t>();
                }
                in_report[{r, s, kind}] = f;
            };
            add(LOST, "lost", "first_lost");
            add(DUPLICATED, "duplicated", "first_duplicated");
            add(OUT_OF_ORDER, "out_of_order", "first_out_of_order");
        }
    }
    compare("report", truth_faults, in_report, diffs);
    return diffs;
}

namespace {

// The card's account of one stream it delivered to the host's channel 0:
// its line "canlib: card 16/0 CAN0 from CANs: ..." (CANTEST_SIM_STATS=1
// with a far side); all 0 when the card printed none (no faults).
struct StreamAccount {
    bool found = false;
    uint64_t arrived = 0, lost = 0, duplicated = 0, dup_corrupted = 0, swapped = 0,
             swap_corrupted = 0, corrupted = 0, received_corrupted = 0, data_bit = 0, no_data = 0;
    uint64_t faults() const { return lost + duplicated + swapped + corrupted; }
};

StreamAccount stream_account(const std::string &err, int sender) {
    static const std::regex line_re(
        R"(canlib: card 16/0 CAN0 from CAN(\d): (\d+) arrived; injected: (\d+) lost, (\d+) duplicated \((\d+) with a copy corrupted\), (\d+) swapped out of order \((\d+) with a copy corrupted\), (\d+) corrupted \((\d+) of them received, (\d+) in a data bit, (\d+) left with no data\))");
    StreamAccount a;
    for (std::sregex_iterator it(err.begin(), err.end(), line_re), end; it != end; ++it) {
        const std::smatch &m = *it;
        if (std::stoi(m[1]) != sender)
            continue;
        a = {true,         num(m[2]), num(m[3]), num(m[4]), num(m[5]),
             num(m[6]),    num(m[7]), num(m[8]), num(m[9]), num(m[10]), num(m[11])};
    }
    return a;
}

// What the host's lines say of one stream (echoes or own pings).
struct StreamSaid {
    uint64_t wrong = 0, lost = 0, duplicated = 0, out_of_order = 0;
    int64_t received = -1, of = -1; // "N of M ... received": -1 when no such line
    uint64_t first_lost = 0, first_duplicated = 0, first_out_of_order = 0; // frame, from 1
};

// A count the tool gives against the card's: within [lo, hi]; where it is
// exact, the first frame it names is the card's first of that kind.
void check_count(const char *what, uint64_t said, uint64_t card, uint64_t lo, uint64_t hi,
                 std::vector<std::string> &diffs, uint64_t said_first = 0,
                 uint64_t card_first = 0) {
    if (said >= lo && said <= hi) {
        if (lo == hi && said != 0 && card_first != 0 && said_first != card_first)
            diffs.push_back(std::string(what) + ": card's first frame " +
                            std::to_string(card_first) + ", tool names frame " +
                            std::to_string(said_first));
        return;
    }
    char t[200];
    if (lo == hi)
        snprintf(t, sizeof t, "%s: card %" PRIu64 ", tool says %" PRIu64, what, card, said);
    else
        snprintf(t, sizeof t, "%s: card %" PRIu64 " (the tool may say %" PRIu64 " to %" PRIu64
                              "), tool says %" PRIu64,
                 what, card, lo, hi, said);
    diffs.push_back(t);
}

// The counts a stream's account allows, kind by kind, and the tool's held
// against them: never more than the card made of a kind, and the card's
// count exactly, but where the bytes cannot tell.
// - A corrupted copy that keeps its frame's counter (an ID bit, a Length bit
//   that leaves data, a data bit among three bytes or more) says which frame
//   it is: counted wrong, never lost, and its frame duplicated or late as
//   the card made it. Exact.
// - One that hides it (no data left, or a data bit of a frame of one or two
//   bytes) is wrong, but of which frame? When the card also repeated a frame
//   with a corrupted copy, such a copy may be taken for the only copy of a
//   frame the card lost: one fewer lost and duplicated (or late, in a swap
//   it took part in) each.
//   Where such a copy sat among a swap or a repeat, the frames around it
//   may place it at either frame: one more or fewer lost, duplicated or
//   late each.
// - A one-byte frame with its data bit flipped is another frame's intact one
//   (counter c ^ bit): it may be taken for that frame (repeated, late) and
//   its own frame for lost, one fewer wrong. Among dense repeats and swaps
//   nothing in the bytes bounds how the stream is then read: of such a run
//   only the verdict is held to the card (peer_diff).
void check_stream(const char *name, const StreamAccount &a, const StreamSaid &said, int len,
                  const canlib::SimTruthPair &truth, std::vector<std::string> &diffs) {
    // The card's two accounts of the stream agree.
    if (truth.lost != a.lost || truth.duplicated != a.duplicated ||
        truth.out_of_order != a.swapped || (a.found && truth.frames != a.arrived))
        diffs.push_back(std::string("harness: the card's record of the ") + name +
                        " (" + std::to_string(truth.frames) + " frames, " +
                        std::to_string(truth.lost) + " lost, " +
                        std::to_string(truth.duplicated) + " duplicated, " +
                        std::to_string(truth.out_of_order) + " out of order) differs from its line");
    uint64_t looks_intact = len == 1 ? a.data_bit : 0;
    uint64_t hides = a.no_data + (len <= 2 ? a.data_bit : 0);
    auto named = [&](const char *kind) { return std::string(name) + " " + kind; };
    auto down = [](uint64_t v, uint64_t by) { return v - std::min(v, by); };
    if (looks_intact != 0)
        return;
    uint64_t w = a.received_corrupted;
    check_count(named("wrong").c_str(), said.wrong, w, w, w, diffs);
    uint64_t moved = std::min(hides, a.dup_corrupted + a.swap_corrupted);
    check_count(named("lost").c_str(), said.lost, a.lost, down(a.lost, moved), a.lost + moved,
                diffs, said.first_lost, truth.first_lost.number);
    check_count(named("duplicated").c_str(), said.duplicated, a.duplicated,
                down(a.duplicated, moved), a.duplicated + moved, diffs, said.first_duplicated,
                truth.first_duplicated.number);
    check_count(named("out of order").c_str(), said.out_of_order, a.swapped,
                down(a.swapped, moved), a.swapped + moved, diffs, said.first_out_of_order,
                truth.first_out_of_order.number);
}

std::vector<std::string> peer_diff(const MixCase &c, const InProcessRun &run,
                                   const canlib::SimTruthReport &truth) {
    std::vector<std::string> diffs;
    if (truth.valid && truth.unread[0] != 0)
        diffs.push_back("harness: CAN0 left " + std::to_string(truth.unread[0]) +
                        " frames unread at the close");
    bool self = self_test(c.tx_type);
    StreamAccount echoes = stream_account(run.err, 1), pings = stream_account(run.err, 0);
    if (!c.faults.empty() && !echoes.found)
        diffs.push_back("the card printed no account of the far side's frames");
    if (!self && pings.found)
        diffs.push_back("the card delivered own pings to the host under TxType " +
                        std::to_string(c.tx_type));
    if (echoes.corrupted != echoes.received_corrupted || pings.corrupted != pings.received_corrupted)
        diffs.push_back("harness: corrupted frames left unread");

    static const std::regex count_re(
        R"(^CAN0: (\d+) (echo|echoes|ping|pings) (wrong|duplicated|out of order) \(first: frame (\d+): .*\)$)");
    static const std::regex lost_re(
        R"(^CAN0: (\d+) of (\d+) (echoes|pings) received, (\d+) lost \(first: frame (\d+): .*\)$)");
    static const std::regex foreign_re(
        R"(^CAN0: (\d+) foreign frames? received, neither a ping nor an echo of this run \(first: .*\)$)");
    static const std::regex closed_re(
        R"(^CAN0 RX thread terminated, \d+ frames received & verified: (no error|error\(s\) detected)$)");
    static const std::regex quiet_re(
        R"(^(error\(s\) detected, test failed|VCI_CloseDevice| \*{5} \d+ frames/channel transferred, \d+ seconds elapsed \*{5}|        performance: \d+ frames/channel/second|        bus load: .*|        round trip: .*|)$)");
    uint64_t foreign = 0;
    std::string closed;
    StreamSaid said[2]; // 0: echoes, 1: pings
    bool after = false;
    for (const std::string &l : run.lines) {
        if (!after) {
            after = l == "TX stopped, <ENTER> to terminate RX-threads...";
            continue;
        }
        std::smatch m;
        if (std::regex_match(l, m, count_re)) {
            StreamSaid &s = said[m[2].str()[0] == 'p'];
            uint64_t n = num(m[1]), first = num(m[4]);
            if (m[3] == "wrong")
                s.wrong = n;
            else if (m[3] == "duplicated")
                s.duplicated = n, s.first_duplicated = first;
            else
                s.out_of_order = n, s.first_out_of_order = first;
        } else if (std::regex_match(l, m, lost_re)) {
            StreamSaid &s = said[m[3].str()[0] == 'p'];
            s.received = static_cast<int64_t>(num(m[1]));
            s.of = static_cast<int64_t>(num(m[2]));
            s.lost = num(m[4]);
            s.first_lost = num(m[5]);
        } else if (std::regex_match(l, m, foreign_re)) {
            foreign = num(m[1]);
        } else if (std::regex_match(l, m, closed_re)) {
            closed = m[1];
        } else if (!std::regex_match(l, quiet_re)) {
            diffs.push_back("a line the card's account does not explain: " + l);
        }
    }
    for (const StreamSaid &s : said)
        if (s.of >= 0 && (static_cast<uint64_t>(s.of) != truth.stream[0] ||
                          static_cast<uint64_t>(s.received) + s.lost > truth.stream[0]))
            diffs.push_back("a lost line does not add up: " + std::to_string(s.received) + " of " +
                            std::to_string(s.of) + " received, " + std::to_string(s.lost) +
                            " lost, " + std::to_string(truth.stream[0]) + " sent");
    // The account's pairs: the far side's echoes to CAN0, CAN0's own pings.
    check_stream("echoes", echoes, said[0], c.peer_len, truth.pair[0][1], diffs);
    if (self)
        check_stream("pings", pings, said[1], c.peer_len, truth.pair[0][0], diffs);
    else if (said[1].wrong + said[1].lost + said[1].duplicated + said[1].out_of_order != 0)
        diffs.push_back("pings judged under TxType " + std::to_string(c.tx_type));
    // The run fails iff the card did something to a frame that reached the
    // host's receiver.
    // The card sends no foreign frame here: a frame named so is one of its
    // frames the tool could not place, which only a one-byte frame whose
    // flipped data bit makes it another (not yet sent) frame's may be.
    uint64_t looks_intact = c.peer_len == 1 ? echoes.data_bit + (self ? pings.data_bit : 0) : 0;
    if (foreign > looks_intact)
        diffs.push_back("foreign frames: the card sent none, tool names " +
                        std::to_string(foreign) + " (of the card's, " +
                        std::to_string(looks_intact) + " may look like no frame of the run)");
    bool faulted = echoes.faults() + (self ? pings.faults() : 0) != 0;
    if (run.status != (faulted ? 1 : 0))
        diffs.push_back("exit status " + std::to_string(run.status) + ", but the card " +
                        (faulted ? "did faults" : "did nothing") + " on the host's frames");
    // The receiver's close says whether it saw faults.
    if (closed != (faulted ? "error(s) detected" : "no error"))
        diffs.push_back("the receiver closes with '" + closed + "', but the card " +
                        (faulted ? "did faults" : "did nothing") + " on the host's frames");
    return diffs;
}

} // namespace

std::vector<std::string> mix_run(const MixCase &c) {
    canlib::sim_truth_record(true);
    InProcessRun run = run_in_process(mix_args(c), mix_env(c), mix_drain_ms(c));
    canlib::SimTruthReport truth = canlib::sim_truth_last();
    canlib::sim_truth_record(false);
    if (getenv("CANTEST_MIX_DEBUG") != nullptr) {
        for (const std::string &l : run.lines)
            fprintf(stderr, "| %s\n", l.c_str());
        fprintf(stderr, "%s", run.err.c_str());
    }
    std::vector<std::string> diffs = c.peer_len ? peer_diff(c, run, truth) : mix_diff(c, run, truth);
    // A sanitizer's report goes to the run's standard error, kept here.
    for (const char *mark : {"Sanitizer", "runtime error:"}) {
        size_t at = run.err.find(mark);
        if (at != std::string::npos) {
            size_t from = run.err.rfind('\n', at);
            from = from == std::string::npos ? 0 : from + 1;
            diffs.push_back("sanitizer: " + run.err.substr(from, 300));
            break;
        }
    }
    return diffs;
}
