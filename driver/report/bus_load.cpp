// The bus load a receiver saw, counted as can-utils' canbusload counts it by
// default: each frame's bits from SOF to the end of the intermission with the
// most stuff bits it can carry ("worst case bitstuffing"; canbusload -i counts
// none, and the report's wire_series gives that count's time), an FD frame
// with BRS's data phase at the data bit rate, over the time the bus had. The
// frames are those the receiver took: the other channels', its own where they
// come back (the self-test types), foreign and bad ones alike. Worst-case
// stuffing can put a busy bus above 100%, as canbusload's can.
//
// Worked example: 1 Mbit/s, 8-byte frames with standard IDs back to back:
// each counts 135 bits (55 + 10 x 8) where the wire took 111 and the stuff
// bits its own bits needed, so a bus busy all the time reads above 100%. A
// frame's stuff bits are at most a quarter of its other bits: a bus the
// frames kept busy all the time reads at most 125%.
#include "bus_load.h"

#include "bus_timing.h"
#include "fd_mode.h"
#include "params.h"
#include "run_record.h"
#include "settings.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Percent of span_ns the bits take on the wire at the run's bit rates.
double load_percent(uint64_t bits, uint64_t data_bits, int64_t span_ns) {
    if (span_ns <= 0)
        return 0.0;
    CanBaudRegisters regs = can_baud_registers(Baud);
    double seconds = static_cast<double>(bits) / bit_rate_of(regs.t0, regs.t1);
    if (data_bits != 0 && RunFd.DataBitRate != 0)
        seconds += static_cast<double>(data_bits) / RunFd.DataBitRate;
    return seconds * 1e9 / static_cast<double>(span_ns) * 100.0;
}

} // namespace

BusLoad series_bus_load(const RxSeries *series, int64_t span_ns) {
    BusLoad load = {0, 0, 0.0};
    for (uint32_t k = 0; k < series->Used && k < SERIES_SLOTS; ++k) {
        load.Bits += series->LoadBits[k];
        load.DataBits += series->LoadDataBits[k];
    }
    load.Percent = load_percent(load.Bits, load.DataBits, span_ns);
    return load;
}

std::vector<double> bus_load_series(const RxSeries *series, int64_t slot_ns, uint64_t slots,
                                    int64_t span_ns) {
    std::vector<uint64_t> bits(slots, 0), data(slots, 0);
    uint64_t factor = static_cast<uint64_t>(slot_ns / series->SlotNs);
    for (uint32_t k = 0; k < series->Used && k < SERIES_SLOTS; ++k)
        if (k / factor < slots) {
            bits[k / factor] += series->LoadBits[k];
            data[k / factor] += series->LoadDataBits[k];
        }
    std::vector<double> percent(slots, 0.0);
    for (uint64_t k = 0; k < slots; ++k) {
        int64_t width = slot_ns;
        int64_t rest = span_ns - static_cast<int64_t>(k) * slot_ns;
        if (k + 1 == slots && rest > 0 && rest < slot_ns)
            width = rest;
        percent[k] = std::round(load_percent(bits[k], data[k], width) * 100.0) / 100.0;
    }
    return percent;
}

int64_t traffic_end_ns() {
    int64_t end = TestRun.TrafficEndNs;
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
        const RxContext *ctx = &RxContexts[i];
        if (!ctx->Started)
            continue;
        int64_t t = ctx->LastFrameNs.load();
        end = t > end ? t : end;
    }
    return end;
}

void print_bus_load(const RxContext *contexts) {
    int64_t start = TrafficStartNs.load();
    if (!TestRun.TrafficSent || start == 0)
        return;
    int64_t span = traffic_end_ns() - start;
    std::string line;
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
        const RxContext *ctx = &contexts[i];
        // Handed over: the receiver released its DoneSem and the main thread took it.
        if (!ctx->Started || ctx->DoneSem != 0)
            continue;
        char one[32];
        snprintf(one, sizeof one, "%sCAN%d %.1f%%", line.empty() ? "" : ", ", i,
                 series_bus_load(&ctx->Found.Series, span).Percent);
        line += one;
    }
    if (!line.empty())
        printf("        bus load: %s\n", line.c_str());
}
