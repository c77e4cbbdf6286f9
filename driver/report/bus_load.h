// The bus load each receiver saw (bus_load.cpp): the bits of the frames it
// took, as canbusload counts them by default, as a share of what the bus
// carries at the run's bit rates; over the traffic and slot by slot.
#pragma once

#include "receiver.h"
#include "series.h"

#include <cstdint>
#include <vector>

// A receiver's load over a span of time: the load's bits at each rate
// (RxSeries::LoadBits) and their time on the wire over the span, in percent.
struct BusLoad {
    uint64_t Bits, DataBits;
    double Percent;
};
BusLoad series_bus_load(const RxSeries *series, int64_t span_ns);

// Percent of each slot of slot_ns (a power of two times the series' own) of
// the first `slots` slots, to 0.01; the last one over the part of it the
// span of the traffic covers, as the series' frames per second are read.
std::vector<double> bus_load_series(const RxSeries *series, int64_t slot_ns, uint64_t slots,
                                    int64_t span_ns);

// The traffic lasts from the first transmit call to the end of the cycles or,
// when frames were still arriving then (transmit type 4 queues them and
// returns), to the last frame's arrival.
int64_t traffic_end_ns();

// The line after the rate of a passed run, each receiver that ended with its
// load over the traffic:
//   "        bus load: CAN0 49.6%, CAN1 49.6%"
// None when no traffic was sent or no receiver ended.
void print_bus_load(const RxContext *contexts);
