// The simulated card's injected faults (sim/faults.h): the counters set
// from the settings, the corruption of a frame, the statistics' texts.
#include "sim/faults.h"

#include "can_length.h"
#include "sim/settings.h"

#include <cstdio>

namespace canlib {

void SimFaults::set(const SimSettings &settings) {
    corrupt.every = settings.corrupt;
    drop.every = settings.drop;
    txshort.every = settings.txshort;
    rxfail.every = settings.rxfail;
    dup.every = settings.dup;
    buserr.every = settings.buserr;
    overrun.every = settings.overrun;
    reorder.every = settings.reorder;
}

// One bit flipped, the kind chosen in turn: a data bit, a bit of Length
// (bits 0-3; on an FD frame a bit of its DLC, so Length becomes the length
// that DLC means, bytes past the old length 0), an ID bit the frame carries,
// and on an FD frame also its BRS flag. The frame rules catch each of them.
// What it flipped: a data bit, a Length bit that left no data, or another.
SimCorruption SimFaults::corrupt_frame(CanFdFrame &frame) {
    bool fd = frame.Kind == CAN_KIND_FD;
    uint32_t kinds = fd ? 4 : 3;
    uint32_t k = corruptions++;
    uint32_t turn = k / kinds;
    switch (k % kinds) {
    case 0:
        if (frame.Length != 0 && !frame.RemoteFlag) {
            uint32_t bits = (fd || frame.Length <= 8 ? frame.Length : 8) * 8;
            uint32_t bit = turn % bits;
            frame.Data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            return SimCorruption::data_bit;
        }
        [[fallthrough]];
    case 1:
        if (fd)
            frame.Length = static_cast<uint8_t>(
                can_fd_dlc_to_len(can_fd_len_to_dlc(frame.Length) ^ (1u << (turn % 4))));
        else
            frame.Length ^= static_cast<uint8_t>(1u << (turn % 4));
        return frame.Length == 0 ? SimCorruption::no_data : SimCorruption::other;
    case 2:
        frame.ID ^= 1u << (turn % (frame.Extended ? 29 : 11));
        break;
    default:
        frame.Flags ^= CAN_FD_BRS;
        break;
    }
    return SimCorruption::other;
}

void sim_faults_text(char *out, size_t size, const SimSettings &f, const SimFaultSums &sum,
                     uint64_t destroyed, uint64_t overruns, int deaf) {
    if (size == 0)
        return;
    out[0] = '\0';
    if (!(f.corrupt || f.drop || f.txshort || f.rxfail || f.dup || f.buserr || f.overrun ||
          f.reorder || f.deaf >= 0))
        return;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    int at = snprintf(out, size,
                      "; injected: %llu corrupted (%llu of them received), %llu lost, %llu "
                      "short transmits, %llu failed receives, %llu duplicated, %llu destroyed "
                      "by bus errors, %llu lost to overruns",
                      u(sum.corrupted), u(sum.corrupt_taken), u(sum.lost), u(sum.shorts),
                      u(sum.fails), u(sum.dups), u(destroyed), u(overruns));
    if (f.reorder && at > 0 && static_cast<size_t>(at) < size)
        at += snprintf(out + at, size - at, ", %llu swapped out of order", u(sum.reorders));
    if (deaf >= 0 && at > 0 && static_cast<size_t>(at) < size)
        snprintf(out + at, size - at, ", CAN%d deaf", deaf);
}

void sim_sender_line(int32_t dev_type, int32_t dev_idx, int r, int s,
                     const SimFaults::FromSender &a) {
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    fprintf(stderr,
            "canlib: card %d/%d CAN%d from CAN%d: %llu arrived; injected: %llu lost, %llu "
            "duplicated (%llu with a copy corrupted), %llu swapped out of order (%llu with "
            "a copy corrupted), %llu corrupted (%llu of them received, %llu in a data "
            "bit, %llu left with no data)\n",
            dev_type, dev_idx, r, s, u(a.arrived), u(a.lost), u(a.duplicated), u(a.dup_corrupted),
            u(a.swapped), u(a.swap_corrupted), u(a.corrupted), u(a.corrupt_taken),
            u(a.corrupt_data), u(a.corrupt_empty));
}

} // namespace canlib
