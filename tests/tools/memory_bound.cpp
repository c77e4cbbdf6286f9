// The most memory a run's buffers come to, by their design, for the soak
// test: memory_bound CHANNELS TXFRAMES [fd] prints each buffer that fills with
// the traffic, in bytes, and their total, for CHANNELS chosen channels on the
// unpaced simulated card sending batches of TXFRAMES (classic records, or FD
// ones with "fd"). Every one of them is fixed in size by the run's
// parameters; none grows with the number of frames or with how far a
// receiver lags:
//   the card's receive ring of each chosen channel: SIM_RX_FRAMES slots, each
//     a frame's first 24 bytes and its due time (an FD frame's other 56 bytes
//     besides in an FD run); the ring wraps, so a run of more frames than it
//     holds writes all of it, however full it gets;
//   the card's transmit stamps of each chosen channel: CAN_TX_STAMPS_KEPT
//     slots of 8 bytes paced, of 16 unpaced (a run of frames a slot,
//     canlib/stamps.h), written as the stream goes: the larger;
//   the record of what each channel sent: a ring of keys (sent.cpp);
//   the transmit batch, and each receiver's batch of RX_BATCH records;
//   each receiver's stack.
// What a run holds from its start (the binary, the C and C++ runtime, the
// receivers' records with the matcher's fixed rooms and the series, the
// card's own record) is not here: the test measures it from a run of one
// cycle, which also runs every piece of code the traffic runs.
#include "receiver.h"
#include "sent.h"
#include "sim/card.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t PAGE = 4096; // each buffer's last page, written in part

void part(const char *what, uint64_t bytes, uint64_t *total) {
    printf("%s %llu\n", what, static_cast<unsigned long long>(bytes));
    *total += bytes;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "fd") != 0)) {
        fputs("usage: memory_bound CHANNELS TXFRAMES [fd]\n", stderr);
        return 2;
    }
    uint64_t channels = strtoull(argv[1], nullptr, 0);
    uint32_t frames = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
    bool fd = argc == 4;
    uint64_t record = fd ? sizeof(CanFdFrame) : sizeof(CanFrame);
    uint64_t slot = sizeof(canlib::SimSlotHead) + sizeof(int64_t) +
                    (fd ? sizeof(canlib::SimSlotTail) : 0);
    uint64_t total = 0;
    part("card_receive_rings", channels * (canlib::SIM_RX_FRAMES * slot + (fd ? 3 : 2) * PAGE),
         &total);
    part("card_transmit_stamps", channels * (canlib::TxStampRuns::bytes() + 2 * PAGE), &total);
    part("record_of_what_was_sent", channels * (sent_log_bytes(frames) + 2 * PAGE), &total);
    part("transmit_batch", frames * record + PAGE, &total);
    part("receive_batches", channels * (RX_BATCH * record + PAGE), &total);
    part("receiver_stacks", channels * RX_STACK_BYTES, &total);
    printf("total %llu\n", static_cast<unsigned long long>(total));
    return 0;
}
