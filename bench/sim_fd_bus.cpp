// The paced simulated card carrying CAN FD flat out: two channels brought up
// with VCI_InitCANFD, each sending batches of 100 of the tool's FD frames
// (generate_fd_frame) in turn, as the tool's transmit loop does with TxSleep
// 0, and a receiver thread per channel draining with VCI_ReceiveFD. Per rate
// pair and frame mix: the share of the traffic time the wire was busy (the
// exact wire time of every frame sent, sim_fd_frame_ns, over the time from
// the first transmit call to the last one's return; goal: at least 99%), the
// measured frames/s beside the exact limit for the frames sent (1 s over
// their mean wire time), and the process's CPU per second of traffic.
// Usage: sim_fd_bus [SECONDS]   (default 10 per row). Run by hand
// (bench/sim-bench.sh runs it).
#include "params.h"
#include "frame_random.h"
#include "fd_frames.h"
#include "sim/bits.h"
#include "test_frames.h"
#include "vci.h"
#include "vci_fd.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Row {
    const char *name;
    uint8_t t1;            // nominal: t0 0x00
    uint32_t data_bitrate; // bit/s
    canlib::SimPhase nominal, data;
    int brs, mix;
};

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 10;
    if (seconds <= 0) {
        fprintf(stderr, "usage: sim_fd_bus [SECONDS]\n");
        return 2;
    }
    setenv("CANTEST_SIM_PACING", "1", 1);
    unsetenv("CANTEST_SIM_FAULTS");
    unsetenv("CANTEST_SIM_WIRING");
    unsetenv("CANTEST_SIM_STATS");
    const Row rows[] = {
        {"500k/2M FD, BRS", 0x1c, 2000000, {2000, 875}, {500, 750}, 1, 0},
        {"500k/2M mix, BRS", 0x1c, 2000000, {2000, 875}, {500, 750}, 1, 1},
        {"1M/8M FD, BRS", 0x14, 8000000, {1000, 750}, {125, 750}, 1, 0},
        {"1M/8M mix, BRS", 0x14, 8000000, {1000, 750}, {125, 750}, 1, 1},
    };
    int fail = 0;
    frame_srand(1);
    TxType = 0;
    for (const Row &row : rows) {
        if (VCI_OpenDevice(16, 0, 0) != 1)
            return 1;
        CanFdInitConfig config = {};
        config.Nominal.AcceptanceMask = 0xFFFFFFFF;
        config.Nominal.t1 = row.t1;
        config.DataBitRate = row.data_bitrate;
        config.DataSamplePoint = 750;
        for (int ch = 0; ch < 2; ++ch)
            if (VCI_InitCANFD(16, 0, ch, &config) != 1 || VCI_StartCAN(16, 0, ch) != 1)
                return 1;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> received{0};
        std::vector<std::thread> receivers;
        for (int ch = 0; ch < 2; ++ch)
            receivers.emplace_back([&, ch] {
                std::vector<CanFdFrame> buf(1000);
                while (!stop.load()) {
                    int32_t n = VCI_ReceiveFD(16, 0, ch, buf.data(), 1000, 100);
                    if (n > 0)
                        received += static_cast<uint64_t>(n);
                }
            });
        // Batches made before the clock starts, so the figure is the card's.
        std::vector<CanFdFrame> batches[2][16];
        for (int ch = 0; ch < 2; ++ch)
            for (auto &b : batches[ch]) {
                b.resize(100);
                for (CanFdFrame &f : b)
                    generate_fd_frame(&f, row.brs, row.mix);
            }
        auto began = std::chrono::steady_clock::now();
        double cpu0 = cpu_seconds();
        uint64_t sent = 0, cycles = 0;
        double wire_ns = 0;
        for (;;) {
            for (int ch = 0; ch < 2; ++ch)
                sent += VCI_TransmitFD(16, 0, ch, batches[ch][cycles % 16].data(), 100);
            ++cycles;
            double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (s >= seconds)
                break;
        }
        double traffic =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double cpu = cpu_seconds() - cpu0;
        // The exact wire time of every frame sent.
        for (uint64_t c = 0; c < cycles; ++c)
            for (int ch = 0; ch < 2; ++ch)
                for (const CanFdFrame &f : batches[ch][c % 16])
                    wire_ns +=
                        static_cast<double>(canlib::sim_fd_frame_ns(f, row.nominal, row.data));
        while (received.load() < sent) { // each frame reaches the other channel
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() >
                traffic + 5)
                break;
        }
        stop = true;
        for (std::thread &t : receivers)
            t.join();
        VCI_CloseDevice(16, 0);
        double busy = 100 * wire_ns / 1e9 / traffic;
        double limit = 1e9 * sent / wire_ns;
        printf("%-17s %8llu frames in %.3f s: %7.0f frames/s, exact limit %7.0f frames/s "
               "(mean %.0f ns a frame); wire busy %.2f%% (goal >= 99%%); CPU %.2f%% of one core; "
               "received %llu of %llu\n",
               row.name, static_cast<unsigned long long>(sent), traffic, sent / traffic, limit,
               wire_ns / sent, busy, 100 * cpu / traffic,
               static_cast<unsigned long long>(received.load()),
               static_cast<unsigned long long>(sent));
        if (busy < 99 || received.load() != sent)
            fail = 1;
    }
    printf(fail ? "GOALS MISSED\n" : "all goals met\n");
    return fail;
}
