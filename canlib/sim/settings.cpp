// Parsing of the simulated card's settings.
#include "sim/settings.h"
#include "sim/peer.h"

#include "backend.h"
#include "can_wiring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace canlib {

namespace {

// "0" or "1" only.
bool sim_parse_flag(const char *text, bool &value) {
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
    uint64_t v = 0;
    for (const char *p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    if (v == 0)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// "corrupt=1000,drop=50,deaf=1" => corrupt 1000, drop 50, channel 1 deaf.
bool sim_parse_faults(const char *text, SimSettings &settings, char *error, uint32_t error_size) {
    static const struct {
        const char *name;
        uint32_t SimSettings::*field;
    } kinds[] = {{"corrupt", &SimSettings::corrupt}, {"drop", &SimSettings::drop},
                 {"txshort", &SimSettings::txshort}, {"rxfail", &SimSettings::rxfail},
                 {"dup", &SimSettings::dup},         {"buserr", &SimSettings::buserr},
                 {"overrun", &SimSettings::overrun}, {"reorder", &SimSettings::reorder}};
    auto is = [](const char *begin, const char *end, const char *name) {
        return strlen(name) == static_cast<size_t>(end - begin) &&
               strncmp(begin, name, end - begin) == 0;
    };
    const char *p = text;
    uint32_t given = 0; // bit k: kinds[k] given; bit 8: deaf
    while (*p != '\0') {
        const char *item_end = strchr(p, ',');
        if (item_end == nullptr)
            item_end = p + strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', item_end - p));
        bool known = false;
        uint32_t bit = 0;
        for (uint32_t k = 0; eq != nullptr && k < sizeof kinds / sizeof kinds[0]; ++k)
            if (is(p, eq, kinds[k].name))
                bit = 1u << k;
        if (eq != nullptr && is(p, eq, "deaf"))
            bit = 1u << 8;
        // A kind given twice is refused, as in every name=value setting: the
        // second would silently win.
        if (given & bit) {
            snprintf(error, error_size, "CANTEST_SIM_FAULTS=\"%.64s\": %.*s is given twice", text,
                     static_cast<int>(eq - p), p);
            return false;
        }
        given |= bit;
        if (eq != nullptr && is(p, eq, "deaf")) {
            // One channel, one digit.
            known = item_end - eq == 2 && eq[1] >= '0' && eq[1] <= '3';
            if (known)
                settings.deaf = eq[1] - '0';
        } else if (eq != nullptr) {
            for (const auto &kind : kinds) {
                if (is(p, eq, kind.name)) {
                    known = sim_parse_count(eq + 1, item_end, settings.*kind.field);
                    break;
                }
            }
        }
        if (!known) {
            snprintf(error, error_size,
                     "CANTEST_SIM_FAULTS=\"%.64s\": expected a comma list of kind=N with kind "
                     "corrupt, drop, txshort, rxfail, dup, buserr, overrun or reorder and N from 1 "
                     "to 4294967295, or deaf=CH with CH a channel 0 to 3",
                     text);
            return false;
        }
        if (*item_end == '\0')
            break;
        p = item_end + 1;
        if (*p == '\0') {
            snprintf(error, error_size, "CANTEST_SIM_FAULTS=\"%.64s\": trailing comma", text);
            return false;
        }
    }
    return true;
}

// "0+1,2+3" => bus {0, 0, 2, 2}; "1+3" => {0, 1, 2, 1}: the grammar of
// can_wiring.h, each bus named by its lowest channel.
bool sim_parse_wiring(const char *text, SimSettings &settings, char *error, uint32_t error_size) {
    int32_t bus[4];
    const char *at = text;
    int twice = 0;
    int fault = can_parse_wiring(text, bus, &at, &twice);
    if (fault == CAN_WIRING_TWICE) {
        snprintf(error, error_size, "CANTEST_SIM_WIRING=\"%.64s\": channel %d named twice", text,
                 twice);
        return false;
    }
    if (fault != CAN_WIRING_OK) {
        snprintf(error, error_size,
                 "CANTEST_SIM_WIRING=\"%.64s\": expected buses separated by ',', each one "
                 "channel 0 to 3 or several joined by '+' (\"0+1,2+3\": two pairs)",
                 text);
        return false;
    }
    for (int ch = 0; ch < 4; ++ch)
        settings.bus[ch] = static_cast<uint8_t>(__builtin_ctz(static_cast<unsigned>(bus[ch])));
    return true;
}

// A decimal number of at most digits digits, up to most, digits only,
// [begin, end).
bool decimal_up_to(const char *begin, const char *end, int digits, uint32_t most,
                   uint32_t &value) {
    if (begin == end || end - begin > digits)
        return false;
    uint32_t v = 0;
    for (const char *p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (v > most)
        return false;
    value = v;
    return true;
}

// A decimal number up to 10,000,000.
bool peer_number(const char *begin, const char *end, uint32_t &value) {
    return decimal_up_to(begin, end, 8, 10000000, value);
}

// A decimal number of ms, 0 to 3,600,000 (an hour).
bool sim_parse_ms(const char *begin, const char *end, uint32_t &value) {
    return decimal_up_to(begin, end, 7, 3600000, value);
}

} // namespace

// "100" => restart 100 ms after going bus-off; "0": never.
bool sim_parse_restart(const char *text, SimSettings &settings, char *error,
                       uint32_t error_size) {
    if (!sim_parse_ms(text, text + strlen(text), settings.restart_ms)) {
        snprintf(error, error_size,
                 "CANTEST_SIM_RESTART_MS=\"%.64s\": expected the ms from 0 (no restart) to "
                 "3600000 after which a controller restarts itself from bus-off",
                 text);
        return false;
    }
    return true;
}

// "1@500" => channel 1 vanishes 500 ms after the card's first transmit call,
// for good; "1@500+200": back 200 ms after that.
bool sim_parse_gone(const char *text, SimSettings &settings, char *error, uint32_t error_size) {
    const char *end = text + strlen(text);
    const char *plus = strchr(text, '+');
    uint32_t at = 0, span = 0;
    bool ok = text[0] >= '0' && text[0] <= '3' && text[1] == '@' &&
              sim_parse_ms(text + 2, plus != nullptr ? plus : end, at) &&
              (plus == nullptr || (sim_parse_ms(plus + 1, end, span) && span > 0));
    if (!ok) {
        snprintf(error, error_size,
                 "CANTEST_SIM_GONE=\"%.64s\": expected CH@MS or CH@MS+MS: channel CH (0 to 3) "
                 "vanishes MS ms after the card's first transmit call, and comes back the "
                 "second MS (1 or more) later",
                 text);
        return false;
    }
    settings.gone_channel = text[0] - '0';
    settings.gone_at_ms = at;
    settings.gone_for_ms = span;
    return true;
}

// CANTEST_SIM_PEER: the far side the card hosts (sim/peer.h).
//   "echo@1" => echo on channel 1, 50 us; "gen@1,count=200,flight=10";
//   "echo@1,foreign=100" => and a foreign frame after every 100th echo.
bool sim_parse_peer(const char *text, SimSettings &s, char *error, uint32_t error_size) {
    const char *p = text;
    uint8_t kind = SIM_PEER_NONE;
    if (strncmp(p, "echo@", 5) == 0) {
        kind = SIM_PEER_ECHO;
        p += 5;
    } else if (strncmp(p, "gen@", 4) == 0) {
        kind = SIM_PEER_GEN;
        p += 4;
    } else if (strncmp(p, "silent@", 7) == 0) {
        kind = SIM_PEER_SILENT;
        p += 7;
    }
    if (kind == SIM_PEER_NONE || *p < '0' || *p > '3' || (p[1] != '\0' && p[1] != ',')) {
        snprintf(error, error_size,
                 "CANTEST_SIM_PEER=\"%.64s\": expected echo@CH[,delay=US][,foreign=N] or "
                 "gen@CH[,count=N][,flight=F][,delay=US] or silent@CH, CH a channel 0 to 3",
                 text);
        return false;
    }
    s.peer = kind;
    s.peer_channel = *p - '0';
    ++p;
    static const char *const items[] = {"delay", "count", "flight", "foreign"};
    uint32_t given = 0;
    while (*p == ',') {
        ++p;
        const char *end = p + strcspn(p, ",");
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(end - p)));
        uint32_t v = 0;
        bool ok = eq != nullptr && peer_number(eq + 1, end, v);
        size_t name = eq == nullptr ? 0 : static_cast<size_t>(eq - p);
        for (uint32_t k = 0; eq != nullptr && k < 4; ++k) {
            if (strlen(items[k]) != name || strncmp(p, items[k], name) != 0)
                continue;
            if (given & (1u << k)) {
                snprintf(error, error_size, "CANTEST_SIM_PEER=\"%.64s\": %s is given twice", text,
                         items[k]);
                return false;
            }
            given |= 1u << k;
        }
        if (ok && name == 5 && strncmp(p, "delay", 5) == 0)
            s.peer_delay_us = v;
        else if (ok && kind == SIM_PEER_ECHO && name == 7 && strncmp(p, "foreign", 7) == 0 &&
                 v > 0)
            s.peer_foreign = v;
        else if (ok && kind == SIM_PEER_GEN && name == 5 && strncmp(p, "count", 5) == 0 && v > 0)
            s.peer_count = v;
        else if (ok && kind == SIM_PEER_GEN && name == 6 && strncmp(p, "flight", 6) == 0 &&
                 v > 0 && v <= 1000)
            s.peer_flight = v;
        else {
            snprintf(error, error_size, "CANTEST_SIM_PEER=\"%.64s\": bad item \"%.*s\"", text,
                     static_cast<int>(end - p), p);
            return false;
        }
        p = end;
    }
    return true;
}

bool sim_parse_settings(const char *pacing, const char *faults, const char *stats,
                        const char *wiring, SimSettings &settings, char *error,
                        uint32_t error_size) {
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
    if (wiring != nullptr && !sim_parse_wiring(wiring, s, error, error_size))
        return false;
    settings = s;
    return true;
}

bool sim_read_settings(SimSettings &settings, int channels) {
    SimSettings s;
    char error[512];
    const char *faults = getenv("CANTEST_SIM_FAULTS");
    if (!sim_parse_settings(getenv("CANTEST_SIM_PACING"), faults, getenv("CANTEST_SIM_STATS"),
                            getenv("CANTEST_SIM_WIRING"), s, error, sizeof error)) {
        lib_error("VCI_OpenDevice", -1, "%s", error);
        return false;
    }
    const char *peer = getenv("CANTEST_SIM_PEER");
    if (peer != nullptr && !sim_parse_peer(peer, s, error, sizeof error)) {
        lib_error("VCI_OpenDevice", -1, "%s", error);
        return false;
    }
    const char *restart = getenv("CANTEST_SIM_RESTART_MS");
    if (restart != nullptr && !sim_parse_restart(restart, s, error, sizeof error)) {
        lib_error("VCI_OpenDevice", -1, "%s", error);
        return false;
    }
    const char *gone = getenv("CANTEST_SIM_GONE");
    if (gone != nullptr && !sim_parse_gone(gone, s, error, sizeof error)) {
        lib_error("VCI_OpenDevice", -1, "%s", error);
        return false;
    }
    if (s.gone_channel >= channels) {
        lib_error("VCI_OpenDevice", -1,
                  "CANTEST_SIM_GONE=\"%.64s\": channel %d, but the card has channels 0 to %d",
                  gone, s.gone_channel, channels - 1);
        return false;
    }
    if (s.peer_channel >= channels) {
        lib_error("VCI_OpenDevice", -1,
                  "CANTEST_SIM_PEER=\"%.64s\": channel %d, but the card has channels 0 to %d",
                  peer, s.peer_channel, channels - 1);
        return false;
    }
    // A deaf channel the card lacks would inject nothing. (The wiring may
    // name channels the card lacks: it describes the connectors of a rig.)
    if (s.deaf >= channels) {
        lib_error("VCI_OpenDevice", -1,
                  "CANTEST_SIM_FAULTS=\"%.64s\": deaf=%d, but the card has channels 0 to %d",
                  faults, s.deaf, channels - 1);
        return false;
    }
    settings = s;
    return true;
}

} // namespace canlib
