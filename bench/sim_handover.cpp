// The unpaced simulated card's own handover, the reference the tool's
// unpaced rate is held to (sim-bench.sh): two channels, the tool's shape
// (each cycle a batch of 100 of its classic frames on channel 0, then on
// channel 1, TxType 0), a receiver thread per channel that takes batches of
// 1000 and only counts them. The frames are made before the clock starts, so
// nothing of the tool's own work (making, recording, checking and matching
// frames) is in the figure: it is what handing frames through the card costs
// in this process's threads.
// Usage: sim_handover [SECONDS]   (default 5): prints one line, the frames
// received by both receivers together per second of traffic.
#include "frames.h"
#include "frame_random.h"
#include "params.h"
#include "vci.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    if (seconds <= 0) {
        fprintf(stderr, "usage: sim_handover [SECONDS]\n");
        return 2;
    }
    setenv("CANTEST_SIM_PACING", "0", 1);
    unsetenv("CANTEST_SIM_FAULTS");
    unsetenv("CANTEST_SIM_WIRING");
    unsetenv("CANTEST_SIM_STATS");
    frame_srand(1);
    TxType = 0;
    if (VCI_OpenDevice(16, 0, 0) != 1)
        return 1;
    CanInitConfig config = {};
    config.AcceptanceMask = 0xFFFFFFFF;
    config.t0 = 0x00;
    config.t1 = 0x14;
    for (int ch = 0; ch < 2; ++ch)
        if (VCI_InitCAN(16, 0, ch, &config) != 1 || VCI_StartCAN(16, 0, ch) != 1)
            return 1;
    // Counted by the receivers, read by the main thread once the sending ends.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::vector<std::thread> receivers;
    for (int ch = 0; ch < 2; ++ch)
        receivers.emplace_back([&, ch] {
            std::vector<CanFrame> buf(1000);
            while (!stop.load()) {
                int32_t n = VCI_Receive(16, 0, ch, buf.data(), 1000, 100);
                if (n > 0)
                    received += static_cast<uint64_t>(n);
            }
        });
    std::vector<CanFrame> batches[2][16];
    for (int ch = 0; ch < 2; ++ch)
        for (auto &b : batches[ch]) {
            b.resize(100);
            for (CanFrame &f : b)
                generate_frame(&f);
        }
    auto began = std::chrono::steady_clock::now();
    uint64_t sent = 0, cycles = 0;
    for (;;) {
        for (int ch = 0; ch < 2; ++ch)
            sent += VCI_Transmit(16, 0, ch, batches[ch][cycles % 16].data(), 100);
        if (++cycles % 64 != 0)
            continue;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() >=
            seconds)
            break;
    }
    // Each frame reaches the other channel; the traffic ends with the last.
    while (received.load() < sent &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() <
               seconds + 5)
        std::this_thread::yield();
    double traffic = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    stop = true;
    for (std::thread &t : receivers)
        t.join();
    VCI_CloseDevice(16, 0);
    printf("handover: %llu of %llu frames received in %.3f s = %.0f frames/s\n",
           static_cast<unsigned long long>(received.load()),
           static_cast<unsigned long long>(sent), traffic, received.load() / traffic);
    return received.load() == sent ? 0 : 1;
}
