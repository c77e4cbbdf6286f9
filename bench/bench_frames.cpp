// The frame rule and the card's wire arithmetic alone, one thread:
//   generate_frame  frames filled per second, in batches of 100 as the tool
//                   fills its transmit buffer; sim-bench.sh reads this one
//   verify_frame    frames checked per second, as a receiver checks a batch
//   sim_frame_bits  frames measured per second, the paced card's cost per frame
//   generate_fd_frame, verify_fd_frame, sim_fd_frame_ns
//                   the same for the tool's FD frames (lengths 1-64, BRS)
//   rx_series_add   batches placed in a receiver's series per second, 1 ms
//                   apart over hours of run time (the merges included): what
//                   the report costs a receiver per batch
#include "cantest.h"
#include "fd_frames.h"
#include "sim_bits.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int BATCH = 100;

void BM_generate_frame(benchmark::State &state) {
    TxType = 0;
    CanFrame buffer[BATCH];
    for (auto _ : state) {
        for (int k = 0; k < BATCH; ++k)
            generate_frame(&buffer[k]);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_generate_frame);

std::vector<CanFrame> sample_frames() {
    TxType = 0;
    std::vector<CanFrame> frames(1000);
    for (CanFrame &f : frames)
        generate_frame(&f);
    return frames;
}

void BM_verify_frame(benchmark::State &state) {
    std::vector<CanFrame> frames = sample_frames();
    for (auto _ : state) {
        int good = 0;
        for (const CanFrame &f : frames)
            good += verify_frame(&f);
        benchmark::DoNotOptimize(good);
    }
    state.SetItemsProcessed(state.iterations() * frames.size());
}
BENCHMARK(BM_verify_frame);

void BM_sim_frame_bits(benchmark::State &state) {
    std::vector<CanFrame> frames = sample_frames();
    for (auto _ : state) {
        uint64_t bits = 0;
        for (const CanFrame &f : frames)
            bits += canlib::sim_frame_bits(f);
        benchmark::DoNotOptimize(bits);
    }
    state.SetItemsProcessed(state.iterations() * frames.size());
}
BENCHMARK(BM_sim_frame_bits);

void BM_generate_fd_frame(benchmark::State &state) {
    TxType = 0;
    CanFdFrame buffer[BATCH];
    for (auto _ : state) {
        for (int k = 0; k < BATCH; ++k)
            generate_fd_frame(&buffer[k], 1, 0);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_generate_fd_frame);

std::vector<CanFdFrame> sample_fd_frames() {
    TxType = 0;
    std::vector<CanFdFrame> frames(1000);
    for (CanFdFrame &f : frames)
        generate_fd_frame(&f, 1, 0);
    return frames;
}

void BM_verify_fd_frame(benchmark::State &state) {
    std::vector<CanFdFrame> frames = sample_fd_frames();
    for (auto _ : state) {
        int good = 0;
        for (const CanFdFrame &f : frames)
            good += verify_fd_frame(&f);
        benchmark::DoNotOptimize(good);
    }
    state.SetItemsProcessed(state.iterations() * frames.size());
}
BENCHMARK(BM_verify_fd_frame);

void BM_sim_fd_frame_ns(benchmark::State &state) {
    std::vector<CanFdFrame> frames = sample_fd_frames();
    for (auto _ : state) {
        uint64_t ns = 0;
        for (const CanFdFrame &f : frames)
            ns += canlib::sim_fd_frame_ns(f, {2000, 875}, {500, 750});
        benchmark::DoNotOptimize(ns);
    }
    state.SetItemsProcessed(state.iterations() * frames.size());
}
BENCHMARK(BM_sim_fd_frame_ns);

void BM_rx_series_add(benchmark::State &state) {
    RxSeries series = {};
    series.SlotNs = SERIES_SLOT_NS;
    int64_t start = 1000000000;
    TrafficStartNs.store(start);
    int64_t now = start;
    for (auto _ : state) {
        rx_series_add(&series, now, 1000);
        now += 1000000; // a batch every ms
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(series.Frames[0]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rx_series_add);

} // namespace

BENCHMARK_MAIN();
