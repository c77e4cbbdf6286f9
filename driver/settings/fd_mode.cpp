// The FD mode of a run: CANTEST_FD (or --fd), its check and its line.
//
//   CANTEST_FD=dbitrate=N[,dsample=S][,brs=0|1][,mix=0|1]
//     dbitrate  data-phase bit rate, bit/s, 1 to 10000000 (required), a
//               number as can_name_value.h reads one
//     dsample   data-phase sample point, a fraction 0.5 to 0.95 in at most
//               three decimals; left out, the one Linux's bit timing
//               calculation takes for the rate: 0.75 above 800 kbit/s, 0.8
//               above 500 kbit/s, else 0.875
//     brs       1: FD frames switch to the data rate (default); 0: they do not
//     mix       1: half the frames, at random, are classic ones; 0 (default):
//               FD frames only
// Each item once; nothing else in the text (can_name_value.h).
//   "dbitrate=2000000" => 2 Mbit/s, 75.0%, BRS, no mix:
//   "CAN FD: dbitrate=2000000, dsample=0.75, brs=1, mix=0"
#include "can_length.h"
#include "can_name_value.h"
#include "fd_mode.h"

#include <cstdio>
#include <cstring>

FdMode RunFd;

namespace {

constexpr uint32_t FD_MAX_DATA_BIT_RATE = 10000000;
constexpr uint32_t FD_MIN_SAMPLE = 500, FD_MAX_SAMPLE = 950; // tenths of a percent

// "0.75" => 750; "0.875" => 875; anything else but "0." and 1-3 digits: 0.
int read_fraction(const char *text, size_t n, uint32_t *permille) {
    if (n < 3 || n > 5 || text[0] != '0' || text[1] != '.')
        return 0;
    uint32_t v = 0;
    for (size_t i = 2; i < 5; ++i) {
        uint32_t digit = 0;
        if (i < n) {
            if (text[i] < '0' || text[i] > '9')
                return 0;
            digit = static_cast<uint32_t>(text[i] - '0');
        }
        v = v * 10 + digit;
    }
    *permille = v;
    return 1;
}

} // namespace

int parse_fd_mode(const char *text, FdMode *mode, char *error, size_t size) {
    static const char *const names[] = {"dbitrate", "dsample", "brs", "mix"};
    enum { RATE, SAMPLE, BRS, MIX };
    FdMode m = {1, 0, 0, 1, 0, 0};
    if (*text == '\0') {
        snprintf(error, size, "empty: expected dbitrate=N[,dsample=S][,brs=0|1][,mix=0|1]");
        return 0;
    }
    CanItems items;
    can_items_begin(&items, text, 1);
    CanItem item;
    int got;
    while ((got = can_next_item(&items, names, 4, &item, error, size)) > 0) {
        uint32_t v = 0;
        if (item.Index == RATE) {
            if (can_read_number(item.Value, item.ValueLength, &v) != CAN_NUMBER_OK || v == 0 ||
                v > FD_MAX_DATA_BIT_RATE)
                return can_item_refused(&item, error, size,
                                        "expected the data bit rate in bit/s, 1 to %u (e.g. "
                                        "2000000)",
                                        FD_MAX_DATA_BIT_RATE);
            m.DataBitRate = v;
        } else if (item.Index == SAMPLE) {
            if (!read_fraction(item.Value, item.ValueLength, &v) || v < FD_MIN_SAMPLE ||
                v > FD_MAX_SAMPLE)
                return can_item_refused(&item, error, size,
                                        "expected the sample point as a fraction from 0.5 to "
                                        "0.95, at most 3 decimals (e.g. 0.75)");
            m.SamplePermille = v;
        } else if (!can_read_flag(item.Value, item.ValueLength,
                                  item.Index == BRS ? &m.Brs : &m.Mix)) {
            return can_item_refused(&item, error, size, "expected 0 or 1");
        }
    }
    if (got < 0)
        return 0;
    if (!(items.Given & (1u << RATE))) {
        snprintf(error, size, "no dbitrate: the data bit rate is required (e.g. dbitrate=2000000)");
        return 0;
    }
    m.SampleAsked = (items.Given & (1u << SAMPLE)) != 0;
    if (!m.SampleAsked)
        m.SamplePermille = can_fd_default_sample_permille(m.DataBitRate);
    *mode = m;
    return 1;
}

void fd_mode_line(const FdMode *mode, char *text, size_t size) {
    char sample[16];
    snprintf(sample, sizeof sample, "%u.%03u", mode->SamplePermille / 1000,
             mode->SamplePermille % 1000);
    size_t n = strlen(sample);
    while (n > 3 && sample[n - 1] == '0') // 0.750 => 0.75; 0.500 => 0.5
        sample[--n] = '\0';
    snprintf(text, size, "CAN FD: dbitrate=%u, dsample=%s, brs=%d, mix=%d", mode->DataBitRate,
             sample, mode->Brs, mode->Mix);
}
