// A receiver's frames per slot of time during the traffic, for the report's
// series (series.cpp).
#pragma once

#include <cstdint>

// SERIES_SLOTS slots of SlotNs each from the start of the traffic; when a
// frame falls past the last slot, neighbouring slots are merged in pairs and
// SlotNs doubles, so memory stays fixed however long the run.
constexpr uint32_t SERIES_SLOTS = 1024;
constexpr int64_t SERIES_SLOT_NS = 100000000; // 100 ms, before any merge
struct RxSeries {
    int64_t SlotNs;                // width of one slot, SERIES_SLOT_NS x 2^k
    uint32_t Used;                 // slots up to the last one that got frames
    uint64_t Frames[SERIES_SLOTS]; // frames verified in each slot
    uint64_t Faults[SERIES_SLOTS]; // frames found lost, duplicated, late or foreign in each slot
    // The bits on the wire of each slot's frames, dynamic stuff bits aside
    // (can_length.h): those at the nominal rate and those at the data rate
    // (an FD frame with BRS). What each slot's bus limit is worked out from.
    uint64_t NominalBits[SERIES_SLOTS];
    uint64_t DataBits[SERIES_SLOTS];
    // The bus load's count: the bits of every frame the receiver took in the
    // slot (verified, foreign and bad alike, the far side's too), each with
    // the most stuff bits it can carry, as canbusload counts by default
    // (can_length.h's _worst counts): at the nominal rate and at the data rate.
    uint64_t LoadBits[SERIES_SLOTS];
    uint64_t LoadDataBits[SERIES_SLOTS];
    // The slot last added to and the times it covers, [OpenFrom, OpenTo):
    // the next frames of a batch mostly fall in it. Empty (0, 0) until a slot
    // is found; found again after every merge.
    int64_t OpenFrom, OpenTo;
    uint32_t Open;
};

// Adds n frames verified at now (CLOCK_MONOTONIC ns) to a receiver's series.
void rx_series_add(RxSeries *series, int64_t now, int32_t n);
// Adds one frame verified that arrived at at (its receive time, received_ns)
// with its bits on the wire to the series: two compares when it falls in the
// slot of the frame before.
void rx_series_open(RxSeries *series, int64_t at);
// The load's bits of a frame at each rate, counted as LoadBits counts them.
struct LoadBits {
    uint32_t Nominal, Data;
};
inline void rx_series_add_frame(RxSeries *series, int64_t at, uint32_t nominal_bits,
                                uint32_t data_bits, LoadBits load) {
    if (at < series->OpenFrom || at >= series->OpenTo) {
        rx_series_open(series, at);
        if (at < series->OpenFrom || at >= series->OpenTo)
            return; // before the traffic
    }
    ++series->Frames[series->Open];
    series->NominalBits[series->Open] += nominal_bits;
    series->DataBits[series->Open] += data_bits;
    series->LoadBits[series->Open] += load.Nominal;
    series->LoadDataBits[series->Open] += load.Data;
}
// Adds one frame taken at `at` to the load alone: a frame not verified (the
// rest of a bad batch) or not the tool's own (the far side's pings).
void rx_series_add_load(RxSeries *series, int64_t at, LoadBits load);
// Adds n frames found lost, duplicated, late or foreign at now to the series.
void rx_series_add_faults(RxSeries *series, int64_t now, uint64_t n);
