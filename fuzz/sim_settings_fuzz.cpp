// Fuzz target: the simulated card's settings (canlib/sim/settings.cpp)
// against a reference grammar written here:
//   CANTEST_SIM_PACING, CANTEST_SIM_STATS: exactly "0" or "1"
//   CANTEST_SIM_FAULTS: empty, or kind=N[,kind=N...] with kind one of
//     corrupt, drop, txshort, rxfail, dup, buserr, overrun, reorder and N
//     decimal digits, or "0x"/"0X" and 1 to 8 hex digits, with a value of 1
//     to 4294967295, or deaf=CH with
//     CH one digit 0 to 3; no empty item, no trailing comma, no kind (deaf
//     too) named twice.
//   CANTEST_SIM_WIRING: groups separated by ',', each one or more channels
//     joined by '+', a channel one digit 0 to 3, no channel twice in the
//     whole value; each channel's bus is the lowest channel of its group, a
//     channel not named is its own.
// Input: byte 0 says which settings are present (bit 0 pacing, 1 faults,
// 2 stats, 3 wiring), byte 1 chooses the error buffer size (256..511); the
// rest is split at NULs into the pacing, faults, stats and wiring texts.
#include "backend.h"
#include "sim/settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace canlib {
// sim_read_settings reports through the library's error line; it is not
// called here.
void lib_error(const char *, int, const char *, ...) {
    abort();
}
} // namespace canlib

namespace {

using canlib::SimSettings;

std::optional<bool> ref_flag(const std::string &text) {
    if (text == "0")
        return false;
    if (text == "1")
        return true;
    return std::nullopt;
}

std::optional<uint32_t> ref_count(const std::string &text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string hex = text.substr(2);
        if (hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        uint32_t value = static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16));
        if (value == 0)
            return std::nullopt;
        return value;
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool ref_faults(const std::string &text, SimSettings &s) {
    if (text.empty())
        return true;
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    std::vector<std::string> named;
    for (const std::string &item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        std::string kind = item.substr(0, eq);
        for (const std::string &k : named)
            if (k == kind)
                return false;
        named.push_back(kind);
        if (kind == "deaf") {
            std::string ch = item.substr(eq + 1);
            if (ch.size() != 1 || ch[0] < '0' || ch[0] > '3')
                return false;
            s.deaf = ch[0] - '0';
            continue;
        }
        std::optional<uint32_t> n = ref_count(item.substr(eq + 1));
        if (!n)
            return false;
        if (kind == "corrupt")
            s.corrupt = *n;
        else if (kind == "drop")
            s.drop = *n;
        else if (kind == "txshort")
            s.txshort = *n;
        else if (kind == "rxfail")
            s.rxfail = *n;
        else if (kind == "dup")
            s.dup = *n;
        else if (kind == "buserr")
            s.buserr = *n;
        else if (kind == "overrun")
            s.overrun = *n;
        else if (kind == "reorder")
            s.reorder = *n;
        else
            return false;
    }
    return true;
}

// Splits at every sep; "" gives one empty piece.
std::vector<std::string> ref_split(const std::string &text, char sep) {
    std::vector<std::string> pieces(1);
    for (char c : text)
        if (c == sep)
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    return pieces;
}

bool ref_wiring(const std::string &text, SimSettings &s) {
    int group_of[4] = {-1, -1, -1, -1};
    std::vector<std::string> groups = ref_split(text, ',');
    for (size_t g = 0; g < groups.size(); ++g) {
        for (const std::string &ch : ref_split(groups[g], '+')) {
            if (ch.size() != 1 || ch[0] < '0' || ch[0] > '3' || group_of[ch[0] - '0'] >= 0)
                return false;
            group_of[ch[0] - '0'] = static_cast<int>(g);
        }
    }
    for (int ch = 0; ch < 4; ++ch) {
        int low = ch;
        if (group_of[ch] >= 0)
            for (int other = 3; other >= 0; --other)
                if (group_of[other] == group_of[ch])
                    low = other;
        s.bus[ch] = static_cast<uint8_t>(low);
    }
    return true;
}

bool same(const SimSettings &a, const SimSettings &b) {
    return a.paced == b.paced && a.stats == b.stats && a.corrupt == b.corrupt && a.drop == b.drop &&
           a.txshort == b.txshort && a.rxfail == b.rxfail && a.dup == b.dup &&
           a.buserr == b.buserr && a.overrun == b.overrun && a.reorder == b.reorder &&
           a.deaf == b.deaf && memcmp(a.bus, b.bus, sizeof a.bus) == 0;
}

[[noreturn]] void fail(const char *what, const std::optional<std::string> texts[4]) {
    fprintf(stderr, "%s:", what);
    for (int i = 0; i < 4; ++i)
        fprintf(stderr, texts[i] ? " \"%s\"" : " null", texts[i] ? texts[i]->c_str() : "");
    fprintf(stderr, "\n");
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    uint8_t present = data[0];
    uint32_t error_size = 256 + data[1];
    std::string parts[4];
    int part = 0;
    for (size_t i = 2; i < size && part < 4; ++i) {
        if (data[i] == 0)
            ++part;
        else
            parts[part].push_back(static_cast<char>(data[i]));
    }
    std::optional<std::string> texts[4]; // pacing, faults, stats, wiring
    for (int i = 0; i < 4; ++i)
        if (present & (1u << i))
            texts[i] = parts[i];

    // Reference: the defaults, then each setting that is present.
    SimSettings want;
    bool bad[4] = {false, false, false, false};
    if (texts[0]) {
        std::optional<bool> v = ref_flag(*texts[0]);
        bad[0] = !v;
        want.paced = v.value_or(want.paced);
    }
    if (texts[1])
        bad[1] = !ref_faults(*texts[1], want);
    if (texts[2]) {
        std::optional<bool> v = ref_flag(*texts[2]);
        bad[2] = !v;
        want.stats = v.value_or(want.stats);
    }
    if (texts[3])
        bad[3] = !ref_wiring(*texts[3], want);
    bool want_ok = !bad[0] && !bad[1] && !bad[2] && !bad[3];

    // A sentinel that a failed parse must leave alone.
    SimSettings got;
    got.paced = false;
    got.stats = true;
    got.corrupt = got.drop = got.txshort = got.rxfail = got.dup = got.buserr = got.overrun =
        got.reorder = 7;
    got.deaf = 2;
    got.bus[0] = got.bus[1] = got.bus[2] = got.bus[3] = 3;
    const SimSettings before = got;
    // Exactly error_size bytes on the heap: a write past it is an ASan report.
    char *error = static_cast<char *>(malloc(error_size));
    memset(error, 'E', error_size);
    bool ok = canlib::sim_parse_settings(
        texts[0] ? texts[0]->c_str() : nullptr, texts[1] ? texts[1]->c_str() : nullptr,
        texts[2] ? texts[2]->c_str() : nullptr, texts[3] ? texts[3]->c_str() : nullptr, got, error,
        error_size);
    if (ok != want_ok)
        fail(ok ? "accepted, reference refuses" : "refused, reference accepts", texts);
    if (ok && !same(got, want))
        fail("accepted with other values than the reference", texts);
    if (!ok) {
        if (!same(got, before))
            fail("a refused parse changed the settings", texts);
        if (memchr(error, '\0', error_size) == nullptr)
            fail("error text not terminated", texts);
        // The error names a setting that is bad.
        static const char *const names[4] = {"CANTEST_SIM_PACING=", "CANTEST_SIM_FAULTS=",
                                             "CANTEST_SIM_STATS=", "CANTEST_SIM_WIRING="};
        bool named = false;
        for (int i = 0; i < 4; ++i)
            if (bad[i] && strncmp(error, names[i], strlen(names[i])) == 0)
                named = true;
        if (!named)
            fail("error text names no bad setting", texts);
    }
    free(error);
    return 0;
}
