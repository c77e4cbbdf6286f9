// The exact frames/s limit of one CAN FD bus: the mean wire time of many
// frames, each built bit by bit (canlib/sim_bits), at 500 kbit/s / 2 Mbit/s
// and at 1 Mbit/s / 8 Mbit/s. Rows:
//   tool FD, BRS      the tool's FD frames, lengths 1-64 at random, BRS on
//   tool FD, no BRS   the same without bit rate switching
//   tool mix, BRS     half classic, half FD with BRS, as a mixed run sends
//   64 bytes, BRS     random data and standard IDs, 64 bytes: the figure to
//                     set beside the usual examples for such frames
// Sample points: nominal 87.5%, data 75% (the time does not depend on them).
// Usage: fd_limit [FRAMES]   (default 300000 per row). Run by hand.
#include "params.h"
#include "frame_random.h"
#include "fd_frames.h"
#include "sim/bits.h"
#include "test_frames.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct RatePair {
    const char *name;
    canlib::SimPhase nominal, data;
};

const RatePair rates[] = {
    {"500k/2M", {2000, 875}, {500, 750}},
    {"1M/8M", {1000, 875}, {125, 750}},
};

enum Source { TOOL_BRS, TOOL_NO_BRS, TOOL_MIX, RANDOM_64 };

void make(Source source, CanFdFrame *f) {
    switch (source) {
    case TOOL_BRS:
        generate_fd_frame(f, 1, 0);
        break;
    case TOOL_NO_BRS:
        generate_fd_frame(f, 0, 0);
        break;
    case TOOL_MIX:
        generate_fd_frame(f, 1, 1);
        break;
    case RANDOM_64:
        *f = {};
        f->Kind = CAN_KIND_FD;
        f->Flags = CAN_FD_BRS;
        f->ID = static_cast<uint32_t>(rand()) & 0x7FF;
        f->Length = 64;
        for (uint8_t &b : f->Data)
            b = static_cast<uint8_t>(rand());
        break;
    }
}

} // namespace

int main(int argc, char **argv) {
    long count = argc > 1 ? atol(argv[1]) : 300000;
    if (count <= 0) {
        fprintf(stderr, "usage: fd_limit [FRAMES]\n");
        return 2;
    }
    const struct {
        const char *name;
        Source source;
    } rows[] = {{"tool FD, BRS", TOOL_BRS},
                {"tool FD, no BRS", TOOL_NO_BRS},
                {"tool mix, BRS", TOOL_MIX},
                {"64 bytes, BRS", RANDOM_64}};
    TxType = 0;
    printf("%-16s %9s %10s %9s %12s %12s %12s %12s\n", "frames", "bytes", "bits", "stuff",
           "ns 500k/2M", "frames/s", "ns 1M/8M", "frames/s");
    for (const auto &row : rows) {
        srand(1); // for the random rows' own rand() draws
        frame_srand(1);
        double bytes = 0, bits = 0, stuff = 0, ns[2] = {};
        for (long i = 0; i < count; ++i) {
            CanFdFrame f;
            make(row.source, &f);
            canlib::SimFdBits b = canlib::sim_fd_bits(f);
            bytes += f.Length;
            bits += b.total;
            stuff += b.dynamic_stuff;
            for (int r = 0; r < 2; ++r)
                ns[r] += static_cast<double>(
                    canlib::sim_fd_frame_ns(f, rates[r].nominal, rates[r].data));
        }
        printf("%-16s %9.2f %10.2f %9.2f %12.1f %12.0f %12.1f %12.0f\n", row.name, bytes / count,
               bits / count, stuff / count, ns[0] / count, 1e9 * count / ns[0], ns[1] / count,
               1e9 * count / ns[1]);
    }
    return 0;
}
