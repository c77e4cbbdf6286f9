// Parsing of the simulated card's settings.
#include "sim_settings.h"

#include "backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace canlib {

namespace {

// "0" or "1" only.
bool sim_parse_flag(const char *text, bool &value) {
    // Whole-string comparison, so an empty value, "01" or " 1" is refused, and value is then left
    // as it was.
    if (strcmp(text, "0") == 0 || strcmp(text, "1") == 0) {
        value = text[0] == '1';
        return true;
    }
    return false;
}

// A decimal count 1 to 4294967295, digits only, [begin, end); leading zeros
// are fine ("007" is 7).
bool sim_parse_count(const char *begin, const char *end, uint32_t &value) {
    if (begin == end)
        return false;
    // 64 bits wide and checked after each digit: v is at most 4294967295 before the next step, so
    // v * 10 + 9 cannot wrap however long the text is. "4294967296" fails on its last digit.
    uint64_t v = 0;
    for (const char *p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    // Zero is refused because a field of 0 already means never; a fault is turned off by leaving
    // it out.
    if (v == 0)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// "corrupt=1000,drop=50" => corrupt 1000, drop 50.
bool sim_parse_faults(const char *text, SimSettings &settings, char *error, uint32_t error_size) {
    static const struct {
        const char *name;
        uint32_t SimSettings::*field;
    } kinds[] = {{"corrupt", &SimSettings::corrupt}, {"drop", &SimSettings::drop},
                 {"txshort", &SimSettings::txshort}, {"rxfail", &SimSettings::rxfail},
                 {"dup", &SimSettings::dup},         {"buserr", &SimSettings::buserr},
                 {"overrun", &SimSettings::overrun}};
    const char *p = text;
    // An empty text skips the loop and is valid: no faults. An empty item, as in "drop=5,,dup=2",
    // has no '=' and is refused.
    while (*p != '\0') {
        const char *item_end = strchr(p, ',');
        if (item_end == nullptr)
            item_end = p + strlen(p);
        // The search stops at the item's end, so in "drop,dup=5" the first item cannot borrow the
        // '=' of the second.
        const char *eq = static_cast<const char *>(memchr(p, '=', item_end - p));
        bool known = false;
        if (eq != nullptr) {
            for (const auto &kind : kinds) {
                // The lengths must match too, else "d" would pass as a prefix of "drop".
                if (strlen(kind.name) == static_cast<size_t>(eq - p) &&
                    strncmp(p, kind.name, eq - p) == 0) {
                    // A bad number leaves known false and so gets the same message as an unknown
                    // kind. A kind given twice keeps the last count: "drop=5,drop=9" gives 9.
                    known = sim_parse_count(eq + 1, item_end, settings.*kind.field);
                    break;
                }
            }
        }
        if (!known) {
            // The quoted text is cut to 64 characters, which keeps the whole message within the
            // 256 bytes the header asks for.
            snprintf(
                error, error_size,
                "CANTEST_SIM_FAULTS=\"%.64s\": expected a comma list of kind=N with kind "
                "corrupt, drop, txshort, rxfail, dup, buserr or overrun and N from 1 to 4294967295",
                text);
            return false;
        }
        if (*item_end == '\0')
            break;
        p = item_end + 1;
        // Without this check the loop would end at the terminator and accept "drop=5,".
        if (*p == '\0') {
            snprintf(error, error_size, "CANTEST_SIM_FAULTS=\"%.64s\": trailing comma", text);
            return false;
        }
    }
    return true;
}

} // namespace

bool sim_parse_settings(const char *pacing, const char *faults, const char *stats,
                        SimSettings &settings, char *error, uint32_t error_size) {
    // Parsed into a local copy that starts from the defaults: a failure leaves the caller's
    // settings untouched, and a success resets whatever a null argument did not set.
    SimSettings s;
    if (pacing != nullptr && !sim_parse_flag(pacing, s.paced)) {
        snprintf(error, error_size, "CANTEST_SIM_PACING=\"%.64s\": expected 0 or 1", pacing);
        return false;
    }
    if (stats != nullptr && !sim_parse_flag(stats, s.stats)) {
        snprintf(error, error_size, "CANTEST_SIM_STATS=\"%.64s\": expected 0 or 1", stats);
        return false;
    }
    if (faults != nullptr && !sim_parse_faults(faults, s, error, error_size))
        return false;
    settings = s;
    return true;
}

bool sim_read_settings(SimSettings &settings) {
    char error[512];
    if (!sim_parse_settings(getenv("CANTEST_SIM_PACING"), getenv("CANTEST_SIM_FAULTS"),
                            getenv("CANTEST_SIM_STATS"), settings, error, sizeof error)) {
        // The message quotes the environment's text, so it goes through "%s"; passed as the format
        // itself, a '%' in the value would be read as a conversion.
        lib_error("VCI_OpenDevice", -1, "%s", error);
        return false;
    }
    return true;
}

} // namespace canlib
