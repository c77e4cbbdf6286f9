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
inline void rx_series_add_frame(RxSeries *series, int64_t at, uint32_t nominal_bits,
                                uint32_t data_bits) {
    if (at < series->OpenFrom || at >= series->OpenTo) {
        rx_series_open(series, at);
        if (at < series->OpenFrom || at >= series->OpenTo)
            return; // before the traffic
    }
    ++series->Frames[series->Open];
    series->NominalBits[series->Open] += nominal_bits;
    series->DataBits[series->Open] += data_bits;
}
// Adds n frames found lost, duplicated, late or foreign at now to the series.
void rx_series_add_faults(RxSeries *series, int64_t now, uint64_t n);
