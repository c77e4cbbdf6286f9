// The run's settings beside the eight numbers, read before the run: the
// wiring (CANTEST_WIRING, parsed by the grammar of can_wiring.h), the FD mode
// (CANTEST_FD, parsed in fd_mode.cpp) with its data rate held against Baud,
// and the hint for a Baud that is no standard bus timing. A malformed value
// stops the run before it starts, with one line on standard error:
//   cantest: CANTEST_WIRING="0+\x0a1": expected a channel 0 to 3 at "\x0a1"
#include "settings.h"

#include "bus_timing.h"
#include "can_escape.h"
#include "can_wiring.h"
#include "params.h"
#include "peer_mode.h"

#include <cstdio>
#include <cstdlib>

Wiring StatedWiring;

void print_value(const char *value) {
    can_escape_to(stderr, value);
}

// "0+1,2+3" => buses {0,1} and {2,3}; "0,1" => each alone; "0+1+2+3" => one.
int parse_wiring(const char *text, Wiring *wiring, char *error, size_t size) {
    Wiring w = {1, {1, 2, 4, 8}};
    const char *at = text;
    int twice = 0;
    switch (can_parse_wiring(text, w.Bus, &at, &twice)) {
    case CAN_WIRING_OK:
        *wiring = w;
        return 1;
    case CAN_WIRING_EMPTY:
        snprintf(error, size, "empty: expected buses such as 0+1,2+3");
        return 0;
    case CAN_WIRING_CHANNEL:
        snprintf(error, size, "expected a channel 0 to 3 at \"%s\"", at);
        return 0;
    case CAN_WIRING_TWICE:
        snprintf(error, size, "channel %d is named twice", twice);
        return 0;
    default: // CAN_WIRING_SEPARATOR
        snprintf(error, size, "expected '+' or ',' at \"%s\"", at);
        return 0;
    }
}

namespace {

// The line that refuses a setting: its name, its value and why.
void refuse_setting(const char *name, const char *value, const char *why) {
    fprintf(stderr, "cantest: %s=\"", name);
    print_value(value);
    fputs("\": ", stderr);
    print_value(why); // it may quote parts of the value
    fputc('\n', stderr);
}

// CANTEST_WIRING states the wiring for a rig the tool cannot see.
int read_wiring() {
    const char *wiring = getenv("CANTEST_WIRING");
    StatedWiring = Wiring{};
    if (wiring == nullptr)
        return 1;
    char why[160];
    if (parse_wiring(wiring, &StatedWiring, why, sizeof why))
        return 1;
    refuse_setting("CANTEST_WIRING", wiring, why);
    return 0;
}

// CANTEST_FD asks for an FD run; a bad value refuses it, and so does a data
// rate below the nominal one of Baud.
int read_fd_mode(const char *baud_text) {
    const char *fd = getenv("CANTEST_FD");
    RunFd = FdMode{};
    if (fd == nullptr)
        return 1;
    char why[200];
    int ok = parse_fd_mode(fd, &RunFd, why, sizeof why);
    int32_t baud = parse_arg(baud_text);
    CanBaudRegisters regs = can_baud_registers(baud);
    CanBitTiming nominal = can_sja1000_timing(regs.t0, regs.t1);
    if (ok && !can_fd_data_rate_ok(RunFd.DataBitRate, nominal)) {
        snprintf(why, sizeof why,
                 "dbitrate=%u is below the nominal %u bit/s of Baud=0x%04x: the data phase "
                 "runs at least as fast",
                 RunFd.DataBitRate, nominal.bit_rate, baud & 0xFFFF);
        ok = 0;
    }
    if (ok)
        return 1;
    RunFd = FdMode{};
    refuse_setting("CANTEST_FD", fd, why);
    return 0;
}

} // namespace

// CANTEST_PEER tests the far side (peer.cpp); read after CANTEST_FD, whose
// FD frames allow longer frames.
int read_peer_mode() {
    const char *peer = getenv("CANTEST_PEER");
    RunPeer = PeerMode{};
    if (peer == nullptr)
        return 1;
    char why[200];
    if (parse_peer_mode(peer, RunFd.On, &RunPeer, why, sizeof why))
        return 1;
    RunPeer = PeerMode{};
    refuse_setting("CANTEST_PEER", peer, why);
    return 0;
}

namespace {

// A far side answers the one channel on its bus: two chosen channels on one
// stated bus would each hear the other's frames (a host's pings, an echo's
// echoes) as the far side's.
int peer_buses_apart(const char *mask_text) {
    if (RunPeer.Mode == PEER_NONE || !StatedWiring.Stated)
        return 1;
    int32_t mask = parse_arg(mask_text);
    for (int i = next_channel(mask, -1); i < 4; i = next_channel(mask, i)) {
        int32_t shared = StatedWiring.Bus[i] & mask & ~(1 << i);
        if (shared == 0)
            continue;
        char why[200];
        snprintf(why, sizeof why,
                 "CANTEST_WIRING puts channels %d and %d on one bus: each would hear the other's "
                 "frames as its far side's; give each its own bus and far side",
                 i, __builtin_ctz(static_cast<uint32_t>(shared)));
        refuse_setting("CANTEST_PEER", getenv("CANTEST_PEER"), why);
        RunPeer = PeerMode{};
        return 0;
    }
    return 1;
}

} // namespace

int read_run_settings(const char *baud_text, const char *mask_text) {
    return read_wiring() && read_fd_mode(baud_text) && read_peer_mode() &&
           peer_buses_apart(mask_text);
}

void warn_of_baud(int32_t baud) {
    char hint[200];
    if (baud_hint(baud, hint, sizeof hint))
        fprintf(stderr, "cantest: %s\n", hint);
}
