// How long the SocketCAN receive path lets a stream's burst gather, apart so
// the tests reach it (the receive call is in socketcan/io.cpp).
#pragma once

#include <cstdint>

namespace canlib {

// What the kernel holds of one received frame against the socket's receive
// buffer, on the safe side (about 770 bytes on x86-64).
constexpr uint64_t SOCK_FRAME_BUFFER_BYTES = 1024;

// The most frames a gather should leave waiting: the caller's buffer, and no
// more than half of what the socket's receive buffer (rcvbuf_bytes, as the
// kernel granted it) holds, so that a gather never brings the socket near a
// drop.
constexpr uint64_t sock_gather_room(uint32_t capacity, int rcvbuf_bytes) {
    uint64_t socket_half =
        rcvbuf_bytes > 0 ? static_cast<uint64_t>(rcvbuf_bytes) / SOCK_FRAME_BUFFER_BYTES / 2 : 0;
    if (socket_half == 0)
        socket_half = 1;
    return capacity < socket_half ? capacity : socket_half;
}

// The next gather of a stream: gather_ns, or less when, at the rate of the
// last call (taken frames in span_ns, from the socket found empty to found
// empty again), room frames would be waiting sooner. Without a rate (no
// frames, no span) gather_ns.
//   gather 16 ms, room 1000: 250 frames in 4 ms (62,500 a second) => 16 ms;
//   1000 in 2 ms => 2 ms; 4000 in 4 ms => 1 ms
constexpr int64_t sock_stream_nap_ns(int64_t gather_ns, uint64_t room, uint64_t taken,
                                     int64_t span_ns) {
    if (taken == 0 || span_ns <= 0)
        return gather_ns;
    unsigned __int128 fill = static_cast<unsigned __int128>(span_ns) * room / taken;
    return fill < static_cast<unsigned __int128>(gather_ns) ? static_cast<int64_t>(fill)
                                                             : gather_ns;
}

static_assert(sock_stream_nap_ns(16000000, 1000, 250, 4000000) == 16000000);
static_assert(sock_stream_nap_ns(16000000, 1000, 1000, 2000000) == 2000000);
static_assert(sock_stream_nap_ns(16000000, 1000, 4000, 4000000) == 1000000);

} // namespace canlib
