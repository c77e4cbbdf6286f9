// A receiver's frames per slot of time during the traffic, for the report's
// series (series.cpp).
#pragma once

#include <cstdint>

// SERIES_SLOTS slots of SlotNs each from the start of the traffic; when a
// batch falls past the last slot, neighbouring slots are merged in pairs and
// SlotNs doubles, so memory stays fixed however long the run.
constexpr uint32_t SERIES_SLOTS = 1024;
constexpr int64_t SERIES_SLOT_NS = 100000000; // 100 ms, before any merge
struct RxSeries {
    int64_t SlotNs;                // width of one slot, SERIES_SLOT_NS x 2^k
    uint32_t Used;                 // slots up to the last one that got frames
    uint64_t Frames[SERIES_SLOTS]; // frames verified in each slot
    uint64_t Faults[SERIES_SLOTS]; // frames found lost, duplicated, late or foreign in each slot
};

// Adds n frames verified at now (CLOCK_MONOTONIC ns) to a receiver's series.
void rx_series_add(RxSeries *series, int64_t now, int32_t n);
// Adds n frames found lost, duplicated, late or foreign at now to the series.
void rx_series_add_faults(RxSeries *series, int64_t now, uint64_t n);
