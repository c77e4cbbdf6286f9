// The one monotonic clock of the tool and the library: CLOCK_MONOTONIC in ns.
// The receivers' times, the traffic, the library's waits and the simulated
// card's wire time are all read from it, so times taken in different layers
// can be compared.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
