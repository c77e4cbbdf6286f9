// A receiver's series: frames verified and faults found per slot of time
// from the start of the traffic, for the report. Written by its receiver only.
#include "series.h"

#include "run_record.h"

// The slot of now in the series, merging slots in pairs while now falls past
// the last; SERIES_SLOTS when now is before the traffic. A load and a
// division; the frames after it in the slot it opens take rx_series_add_frame's
// two compares. The merge happens about log2(run / 100 ms / SERIES_SLOTS)
// times a run.
namespace {

uint32_t rx_series_slot(RxSeries *series, int64_t now) {
    int64_t start = TrafficStartNs.load(std::memory_order_relaxed);
    if (start == 0 || now < start)
        return SERIES_SLOTS;
    uint64_t slot = static_cast<uint64_t>(now - start) / static_cast<uint64_t>(series->SlotNs);
    while (slot >= SERIES_SLOTS) {
        for (uint32_t i = 0; i < SERIES_SLOTS / 2; ++i) {
            series->Frames[i] = series->Frames[2 * i] + series->Frames[2 * i + 1];
            series->Faults[i] = series->Faults[2 * i] + series->Faults[2 * i + 1];
            series->NominalBits[i] = series->NominalBits[2 * i] + series->NominalBits[2 * i + 1];
            series->DataBits[i] = series->DataBits[2 * i] + series->DataBits[2 * i + 1];
            series->LoadBits[i] = series->LoadBits[2 * i] + series->LoadBits[2 * i + 1];
            series->LoadDataBits[i] = series->LoadDataBits[2 * i] + series->LoadDataBits[2 * i + 1];
        }
        for (uint32_t i = SERIES_SLOTS / 2; i < SERIES_SLOTS; ++i) {
            series->Frames[i] = 0;
            series->Faults[i] = 0;
            series->NominalBits[i] = 0;
            series->DataBits[i] = 0;
            series->LoadBits[i] = 0;
            series->LoadDataBits[i] = 0;
        }
        series->SlotNs *= 2;
        series->Used = (series->Used + 1) / 2;
        slot /= 2;
    }
    if (slot >= series->Used)
        series->Used = static_cast<uint32_t>(slot + 1);
    series->Open = static_cast<uint32_t>(slot);
    series->OpenFrom = start + static_cast<int64_t>(slot) * series->SlotNs;
    series->OpenTo = series->OpenFrom + series->SlotNs;
    return static_cast<uint32_t>(slot);
}

} // namespace

// Opens the slot of at, when it is in the traffic; leaves the series' open
// slot empty when it is not.
void rx_series_open(RxSeries *series, int64_t at) {
    if (rx_series_slot(series, at) == SERIES_SLOTS)
        series->OpenFrom = series->OpenTo = 0;
}

// Adds n verified frames that arrived at now to the series, their bits not
// counted (the far side's echo). Frames before the traffic are left out.
void rx_series_add(RxSeries *series, int64_t now, int32_t n) {
    uint32_t slot = rx_series_slot(series, now);
    if (slot < SERIES_SLOTS)
        series->Frames[slot] += static_cast<uint64_t>(n);
}

void rx_series_add_load(RxSeries *series, int64_t at, LoadBits load) {
    uint32_t slot = rx_series_slot(series, at);
    if (slot < SERIES_SLOTS) {
        series->LoadBits[slot] += load.Nominal;
        series->LoadDataBits[slot] += load.Data;
    }
}

void rx_series_add_faults(RxSeries *series, int64_t now, uint64_t n) {
    uint32_t slot = rx_series_slot(series, now);
    if (slot < SERIES_SLOTS)
        series->Faults[slot] += n;
}

