// Parsing of the simulated card's settings.
#include "sim/settings.h"
#include "sim/peer.h"

#include "backend.h"
#include "can_name_value.h"
#include "can_wiring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace canlib {

namespace {

// "0" or "1" only.
bool sim_parse_flag(const char *text, bool &value) {
    // The whole text is compared, so "01", "1 " and an empty text are refused, and value keeps
    // what it had.
    if (strcmp(text, "0") == 0 || strcmp(text, "1") == 0) {
        value = text[0] == '1';
        return true;
    }
    return false;
}

// "corrupt=1000,drop=50,deaf=1" => corrupt 1000, drop 50, channel 1 deaf.
bool sim_parse_faults(const char *text, SimSettings &settings, char *error, uint32_t error_size) {
    static const char *const names[] = {"corrupt", "drop",    "txshort", "rxfail", "dup",
                                        "buserr",  "overrun", "reorder", "deaf"};
    // In the order of the first eight names, so an item's index picks its field: "dup=20" has
    // index 4 and sets settings.dup. A new fault needs its place in both tables.
    static uint32_t SimSettings::*const fields[] = {
        &SimSettings::corrupt, &SimSettings::drop,   &SimSettings::txshort, &SimSettings::rxfail,
        &SimSettings::dup,     &SimSettings::buserr, &SimSettings::overrun, &SimSettings::reorder};
    // The index of "deaf" in names. It holds a channel and not a count, so it has no entry in
    // fields and must be caught before they are indexed.
    constexpr int DEAF = 8;
    char why[256];
    CanItems items;
    can_items_begin(&items, text, 0);
    CanItem item;
    int got;
    while ((got = can_next_item(&items, names, 9, &item, why, sizeof why)) > 0) {
        uint32_t n = 0;
        if (item.Index == DEAF) {
            if (!can_read_channel(item.Value, item.ValueLength, &settings.deaf)) {
                can_item_refused(&item, why, sizeof why, "expected a channel 0 to 3");
                // Leaves got above 0, which is how the test after the loop tells a refused item
                // from the end of the text.
                break;
            }
        } else if (can_read_number(item.Value, item.ValueLength, &n) != CAN_NUMBER_OK || n == 0) {
            can_item_refused(&item, why, sizeof why,
                             "expected N from 1 to 4294967295: one frame in N");
            break;
        } else {
            // An N of 0 was refused above, because SimEvery takes 0 as a fault that never fires;
            // leaving the item out is the way to say that.
            settings.*fields[item.Index] = n;
        }
    }
    // Only 0 means that every item was read. Otherwise why holds the reason, and settings may
    // already have the items before the bad one; sim_parse_settings passes its own copy, which it
    // then drops.
    if (got == 0)
        return true;
    snprintf(error, error_size, "CANTEST_SIM_FAULTS=\"%.64s\": %s", text, why);
    return false;
}

// "0+1,2+3" => bus {0, 0, 2, 2}; "1+3" => {0, 1, 2, 1}: the grammar of
// can_wiring.h, each bus named by its lowest channel.
bool sim_parse_wiring(const char *text, SimSettings &settings, char *error, uint32_t error_size) {
    int32_t bus[4];
    const char *at = text;
    int twice = 0;
    int fault = can_parse_wiring(text, bus, &at, &twice);
    // Tested ahead of the general failure because it has a message of its own, the only one that
    // uses twice.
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
    // bus[ch] is a mask of the channels on ch's bus, and its lowest set bit names the bus. For
    // "1+3" channels 1 and 3 both have mask 0b1010, so both get 1. The mask must not be 0, for
    // which __builtin_ctz is undefined.
    for (int ch = 0; ch < 4; ++ch)
        settings.bus[ch] = static_cast<uint8_t>(__builtin_ctz(static_cast<unsigned>(bus[ch])));
    return true;
}

// A number of ms, 0 to SIM_MS_MOST (an hour).
constexpr uint32_t SIM_MS_MOST = 3600000;
// Reads the text from begin up to, not including, end, so a number in the middle of a setting
// needs no copy. value is written only on success.
bool sim_parse_ms(const char *begin, const char *end, uint32_t &value) {
    uint32_t v = 0;
    if (can_read_number(begin, static_cast<size_t>(end - begin), &v) != CAN_NUMBER_OK ||
        v > SIM_MS_MOST)
        return false;
    value = v;
    return true;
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
    // The order matters: an empty text stops at text[0] and "1" at text[1], so text + 2 is formed
    // only when both characters are there. It also means that a '+' found lies at text + 2 or
    // later. For "1@500+200" the two calls read "500" and "200".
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
    // Stored only once the whole text has passed, so a refused one changes nothing in settings.
    settings.gone_channel = text[0] - '0';
    settings.gone_at_ms = at;
    settings.gone_for_ms = span;
    return true;
}

// CANTEST_SIM_PEER: the far side the card hosts (sim/peer.h), its items read
// as every name=value setting's (can_name_value.h).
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
    // The channel is one digit followed by the end or a comma, so "echo@12" is refused and not
    // read as channel 1. p[1] is looked at only when *p is a digit, so never past the terminator.
    if (kind == SIM_PEER_NONE || *p < '0' || *p > '3' || (p[1] != '\0' && p[1] != ',')) {
        snprintf(error, error_size,
                 "CANTEST_SIM_PEER=\"%.64s\": expected echo@CH[,delay=US][,foreign=N] or "
                 "gen@CH[,count=N][,flight=F][,delay=US] or silent@CH, CH a channel 0 to 3",
                 text);
        return false;
    }
    // Stored before the items are read, so a failure further down leaves s partly filled.
    // sim_read_settings parses into a local copy and gives that up on failure.
    s.peer = kind;
    s.peer_channel = *p - '0';
    ++p;
    // What each far side takes; the numbers up to 10,000,000.
    static const char *const echo_items[] = {"delay", "foreign"};
    static const char *const gen_items[] = {"delay", "count", "flight"};
    static const char *const silent_items[] = {"delay"};
    const char *const *names = kind == SIM_PEER_ECHO  ? echo_items
                               : kind == SIM_PEER_GEN ? gen_items
                                                      : silent_items;
    // Must match the length of the list chosen above, as can_next_item gets only a pointer to it.
    int count = kind == SIM_PEER_ECHO ? 2 : kind == SIM_PEER_GEN ? 3 : 1;
    char why[256];
    CanItems items;
    // "echo@1" and "echo@1," both leave an empty text to read; the last argument tells them apart.
    can_items_begin(&items, *p == ',' ? p + 1 : p, *p == ',');
    CanItem item;
    int got;
    while ((got = can_next_item(&items, names, count, &item, why, sizeof why)) > 0) {
        uint32_t v = 0;
        // Only the upper limit is common to all items. Zero is allowed for delay alone, so the
        // other branches test for it themselves.
        bool number =
            can_read_number(item.Value, item.ValueLength, &v) == CAN_NUMBER_OK && v <= 10000000;
        // Compared by name, because an index means different items in different lists: 1 is
        // foreign for echo but count for gen.
        const char *name = names[item.Index];
        if (strcmp(name, "delay") == 0) {
            if (!number) {
                can_item_refused(&item, why, sizeof why,
                                 "expected the delay in microseconds, 0 to 10000000");
                break;
            }
            s.peer_delay_us = v;
        } else if (strcmp(name, "foreign") == 0) {
            // peer_heard takes 0 as no foreign frames, and divides by this number otherwise.
            if (!number || v == 0) {
                can_item_refused(&item, why, sizeof why,
                                 "expected N from 1 to 10000000: a foreign frame after every "
                                 "Nth echo");
                break;
            }
            s.peer_foreign = v;
        } else if (strcmp(name, "count") == 0) {
            if (!number || v == 0) {
                can_item_refused(&item, why, sizeof why,
                                 "expected the frames to send, 1 to 10000000");
                break;
            }
            s.peer_count = v;
        } else {
            // Only flight is left here. Its limit is lower than the others'; peer_begin queues up
            // to this many frames in one go.
            if (!number || v == 0 || v > 1000) {
                can_item_refused(&item, why, sizeof why,
                                 "expected the frames in flight, 1 to 1000");
                break;
            }
            s.peer_flight = v;
        }
    }
    if (got == 0)
        return true;
    snprintf(error, error_size, "CANTEST_SIM_PEER=\"%.64s\": %s", text, why);
    return false;
}

// A null text means the variable is not set and leaves the default. On success settings is
// replaced as a whole, including fields not parsed here, so this has to run before the peer,
// restart and gone parsers, as sim_read_settings does.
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

// Collects everything in a local copy and reports the first failure through lib_error, so a
// refused variable leaves the caller's settings as they were.
bool sim_read_settings(SimSettings &settings, int channels) {
    SimSettings s;
    char error[512];
    // Kept in a variable because the check of the deaf channel at the end quotes it again.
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
    // The parsers accept channels 0 to 3 without knowing the card, so the real count is checked
    // here: on a card with two channels "2@500" parses but is refused.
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
