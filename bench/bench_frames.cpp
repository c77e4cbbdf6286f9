// The frame rule and the card's wire arithmetic alone, one thread:
//   generate_frame  frames filled per second, in batches of 100 as the tool
//                   fills its transmit buffer; sim-bench.sh reads this one
//   verify_frame    frames checked per second, as a receiver checks a batch
//   sim_frame_bits  frames measured per second, the paced card's cost per frame
//   generate_fd_frame, verify_fd_frame, sim_fd_frame_ns
//                   the same for the tool's FD frames (lengths 1-64, BRS)
//   match_frame     frames matched to their send per second, a receiver
//                   hearing two senders whose batches of 100 alternate;
//   sent_log_add_batch  frames put in the record of what was sent, per second
//   rx_series_add   batches placed in a receiver's series per second, 1 ms
//                   apart over hours of run time (the merges included): what
//                   the report costs a receiver per batch
#include "frames.h"
#include "match.h"
#include "params.h"
#include "receiver.h"
#include "records.h"
#include "run_record.h"
#include "sent.h"
#include "series.h"
#include "settings.h"
#include "fd_frames.h"
#include "sim/bits.h"
#include "test_frames.h"

#include <benchmark/benchmark.h>

#include <memory>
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

// Two senders' streams of 2^16 frames each, in 100-frame batches; the
// receiver takes them batch by batch, as a bus delivers them.
void BM_match_frame(benchmark::State &state) {
    TxType = 0;
    ChMask = 3;
    TxFrames = BATCH;
    constexpr uint32_t N = 1 << 16;
    sent_log_open(BATCH);
    std::vector<CanFrame> frames[2];
    for (int s = 0; s < 2; ++s) {
        frames[s].resize(N);
        for (auto &f : frames[s])
            generate_frame(&f);
    }
    for (uint32_t b = 0; b < N / BATCH; ++b)
        for (int s = 0; s < 2; ++s)
            sent_log_add_batch(s, b, &frames[s][b * BATCH], BATCH, 1);
    auto found = std::make_unique<RxFindings>();
    uint64_t done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        *found = RxFindings{};
        found->Series.SlotNs = SERIES_SLOT_NS;
        state.ResumeTiming();
        for (uint32_t b = 0; b < N / BATCH; ++b)
            for (int s = 0; s < 2; ++s)
                for (int k = 0; k < BATCH; ++k)
                    match_frame(found.get(), &frames[s][b * BATCH + k], 2, 2);
        done += 2 * (N / BATCH) * BATCH;
    }
    state.SetItemsProcessed(static_cast<int64_t>(done));
    sent_log_close();
}
BENCHMARK(BM_match_frame);

void BM_sent_log_add_batch(benchmark::State &state) {
    ChMask = 1;
    TxFrames = BATCH;
    sent_log_open(BATCH);
    CanFrame buffer[BATCH];
    for (auto &f : buffer)
        generate_frame(&f);
    uint64_t cycle = 0;
    for (auto _ : state)
        sent_log_add_batch(0, cycle++, buffer, BATCH, 1);
    state.SetItemsProcessed(state.iterations() * BATCH);
    sent_log_close();
}
BENCHMARK(BM_sent_log_add_batch);

// A receiver's work per batch, by kind of record: keys, matching, the count
// by kind and the length in bits (Arg 0 classic records, 1 FD records with
// BRS, 2 the FD run's mix). Two senders' streams of 2^16 records each in
// 100-record batches, taken batch by batch.
void BM_records_match(benchmark::State &state) {
    TxType = 0;
    ChMask = 3;
    TxFrames = BATCH;
    RunFd = FdMode{state.range(0) != 0, 2000000, 750, 1, state.range(0) == 2};
    // In the traffic, as a receiver's batches are: the series counts them.
    TrafficStartNs.store(1);
    const RecordKind *kind = run_records();
    constexpr uint32_t N = 1 << 16;
    sent_log_open(BATCH);
    std::vector<unsigned char> records[2];
    for (int s = 0; s < 2; ++s) {
        records[s].resize(size_t{N} * kind->Size);
        kind->Generate(0, records[s].data(), N);
    }
    for (uint32_t b = 0; b < N / BATCH; ++b)
        for (int s = 0; s < 2; ++s)
            kind->AddSent(s, b, &records[s][size_t{b} * BATCH * kind->Size], BATCH, 1);
    auto found = std::make_unique<RxFindings>();
    uint64_t done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        *found = RxFindings{};
        found->Series.SlotNs = SERIES_SLOT_NS;
        state.ResumeTiming();
        for (uint32_t b = 0; b < N / BATCH; ++b)
            for (int s = 0; s < 2; ++s)
                kind->Match(found.get(), &records[s][size_t{b} * BATCH * kind->Size], BATCH, 2);
        done += 2 * (N / BATCH) * BATCH;
    }
    state.SetItemsProcessed(static_cast<int64_t>(done));
    sent_log_close();
    RunFd = FdMode{};
}
BENCHMARK(BM_records_match)->Arg(0)->Arg(1)->Arg(2);

// The key of an FD record: a hash of the data above 8 bytes.
void BM_fd_frame_key(benchmark::State &state) {
    TxType = 0;
    std::vector<CanFdFrame> frames(1024);
    for (auto &f : frames)
        generate_fd_frame(&f, 1, 0);
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        FrameKey key = fd_frame_key(&frames[i++ & 1023]);
        sum += key.Data;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_fd_frame_key);

BENCHMARK_MAIN();
