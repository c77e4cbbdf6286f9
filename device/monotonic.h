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

// A clock read a caller hands to the next library call it makes on the same
// thread, so the two share one read: the tool stamps a batch in the record of
// what was sent with the time it reads here, and the simulated card's
// transmit call takes that as the time the call began (with one-frame
// batches a read each showed in the profile). Taken once: the call clears
// it, and so does the caller after the call, so a note no call took is never
// taken by a later one. Thread-local: no other thread sees it.
inline thread_local int64_t monotonic_noted = 0;
inline int64_t monotonic_note() {
    return monotonic_noted = monotonic_ns();
}
inline void monotonic_forget() {
    monotonic_noted = 0;
}
// The time noted for this call, or the clock when none was.
inline int64_t monotonic_take() {
    int64_t t = monotonic_noted;
    if (t == 0)
        return monotonic_ns();
    monotonic_noted = 0;
    return t;
}
