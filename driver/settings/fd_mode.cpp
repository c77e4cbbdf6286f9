// The FD mode of a run: CANTEST_FD (or --fd), its check and its line.
//
//   CANTEST_FD=dbitrate=N[,dsample=S][,brs=0|1][,mix=0|1]
//     dbitrate  data-phase bit rate, bit/s, 1 to 10000000 (required)
//     dsample   data-phase sample point, a fraction 0.5 to 0.95 in at most
//               three decimals; left out, the one Linux's bit timing
//               calculation takes for the rate: 0.75 above 800 kbit/s, 0.8
//               above 500 kbit/s, else 0.875
//     brs       1: FD frames switch to the data rate (default); 0: they do not
//     mix       1: half the frames, at random, are classic ones; 0 (default):
//               FD frames only
// Each item once; nothing else in the text.
//   "dbitrate=2000000" => 2 Mbit/s, 75.0%, BRS, no mix:
//   "CAN FD: dbitrate=2000000, dsample=0.75, brs=1, mix=0"
#include "can_length.h"
#include "fd_mode.h"

#include <cstdio>
#include <cstring>

FdMode RunFd;

namespace {

constexpr uint32_t FD_MAX_DATA_BIT_RATE = 10000000;
constexpr uint32_t FD_MIN_SAMPLE = 500, FD_MAX_SAMPLE = 950; // tenths of a percent

// Decimal digits only, at most 10 of them and no more than max; 0 when not.
int read_count(const char *text, size_t n, uint32_t max, uint32_t *value) {
    if (n == 0 || n > 10)
        return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (v > max)
        return 0;
    *value = static_cast<uint32_t>(v);
    return 1;
}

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
    FdMode m = {1, 0, 0, 1, 0, 0};
    int seen_rate = 0, seen_sample = 0, seen_brs = 0, seen_mix = 0;
    const char *p = text;
    if (*p == '\0') {
        snprintf(error, size, "empty: expected dbitrate=N[,dsample=S][,brs=0|1][,mix=0|1]");
        return 0;
    }
    for (;;) {
        size_t item = strcspn(p, ",");
        const char *eq = static_cast<const char *>(memchr(p, '=', item));
        if (eq == nullptr) {
            snprintf(error, size, "\"%.*s\" is not name=value", static_cast<int>(item), p);
            return 0;
        }
        size_t name_len = static_cast<size_t>(eq - p);
        const char *value = eq + 1;
        size_t value_len = item - name_len - 1;
        auto is = [&](const char *name) {
            return name_len == strlen(name) && strncmp(p, name, name_len) == 0;
        };
        int *seen = is("dbitrate")  ? &seen_rate
                    : is("dsample") ? &seen_sample
                    : is("brs")     ? &seen_brs
                    : is("mix")     ? &seen_mix
                                    : nullptr;
        if (seen == nullptr) {
            snprintf(error, size, "unknown item \"%.*s\": expected dbitrate, dsample, brs or mix",
                     static_cast<int>(name_len), p);
            return 0;
        }
        if (*seen) {
            snprintf(error, size, "%.*s is given twice", static_cast<int>(name_len), p);
            return 0;
        }
        *seen = 1;
        uint32_t v = 0;
        if (seen == &seen_rate) {
            if (!read_count(value, value_len, FD_MAX_DATA_BIT_RATE, &v) || v == 0) {
                snprintf(error, size,
                         "dbitrate=%.*s: expected the data bit rate in bit/s, 1 to %u (e.g. "
                         "2000000)",
                         static_cast<int>(value_len), value, FD_MAX_DATA_BIT_RATE);
                return 0;
            }
            m.DataBitRate = v;
        } else if (seen == &seen_sample) {
            if (!read_fraction(value, value_len, &v) || v < FD_MIN_SAMPLE || v > FD_MAX_SAMPLE) {
                snprintf(error, size,
                         "dsample=%.*s: expected the sample point as a fraction from 0.5 to 0.95, "
                         "at most 3 decimals (e.g. 0.75)",
                         static_cast<int>(value_len), value);
                return 0;
            }
            m.SamplePermille = v;
        } else {
            if (value_len != 1 || (value[0] != '0' && value[0] != '1')) {
                snprintf(error, size, "%.*s=%.*s: expected 0 or 1", static_cast<int>(name_len), p,
                         static_cast<int>(value_len), value);
                return 0;
            }
            (seen == &seen_brs ? m.Brs : m.Mix) = value[0] - '0';
        }
        p += item;
        if (*p == '\0')
            break;
        ++p; // the comma
        if (*p == '\0') {
            snprintf(error, size, "a comma ends the text: expected another item after it");
            return 0;
        }
    }
    if (!seen_rate) {
        snprintf(error, size, "no dbitrate: the data bit rate is required (e.g. dbitrate=2000000)");
        return 0;
    }
    m.SampleAsked = seen_sample;
    if (!seen_sample)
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
