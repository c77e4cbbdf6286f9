// The SocketCAN backend's transmit stamps, the parts that touch no socket:
// reading one message of the socket's error queue, and the map from the
// kernel's stamp keys to the frames of the channel's stream. socketcan/io.cpp
// asks for the stamps (SO_TIMESTAMPING), reads the queue and keeps the map.
//
// With SOF_TIMESTAMPING_OPT_ID the kernel gives every message the socket
// sends a key, counting from 0 when the option was set, and hands the key
// back with the message's stamps (OPT_TSONLY: the stamps alone, not the
// frame). A message that fails after it got its key (the device queue full,
// ENOBUFS; the interface down, ENETDOWN) leaves a key that no stamp will
// carry; one refused before (EAGAIN, the socket's send buffer full; ENXIO)
// leaves none. sendmmsg tells the error of its first message only: when it
// sent some messages and then stopped, whether the one it stopped at took
// a key is not told. The map keeps those places as unsure, and the first
// stamp that comes after one settles it: its own key if that is the next
// frame's, else the frame after the one key more (a stamp lost just there
// would be taken for that key; the kernel drops a stamp only on a receive
// buffer already full).
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace canlib {

// One message of the error queue: a transmit stamp and its key.
struct SockTxStamp {
    uint32_t key = 0;
    int64_t software_ns = 0; // CLOCK_REALTIME ns, 0: none in the message
    int64_t hardware_ns = 0; // the controller's raw stamp, 0: none
};

// The stamp one error-queue message carries (its control data: the
// SCM_TIMESTAMPING record and the sock_extended_err of a CAN raw socket,
// SOL_CAN_RAW / SCM_CAN_RAW_ERRQUEUE, origin SO_EE_ORIGIN_TIMESTAMPING,
// errno ENOMSG, the key in ee_data). False for anything else: another
// origin, no key, no stamp.
bool sock_parse_tx_stamp(const msghdr &message, SockTxStamp &out);

// The frames of a stream and the keys the kernel gave them.
class SockKeyMap {
  public:
    static constexpr int SPANS = 256; // places where keys and frames part, kept
    // A stamp may be read while the sendmmsg that sent its frame has not yet
    // returned (another thread reads the queue): keys up to this many past
    // the frames told are taken for the frames that follow.
    static constexpr uint32_t AHEAD = 1024;
    SockKeyMap() { span_[0] = {0, 0, 0}; }
    // frames messages were sent, each with the next key.
    void sent(uint32_t frames);
    // A message failed after it took a key.
    void key_lost();
    // sendmmsg stopped after some messages: the one it stopped at may have
    // taken a key.
    void maybe_key_lost();
    // The frame of the stream a key belongs to; false for a key no frame
    // has (a failed message's, or one older than the places kept).
    bool frame_of(uint32_t key, uint64_t &frame);
    uint64_t frames() const { return frames_; }

  private:
    struct Span {
        uint64_t frame; // the span's first frame
        uint32_t key;   // its key if the unsure keys before it were taken by none
        uint32_t slack; // keys its first frame may lie further on (0: sure)
    };
    Span &last() { return span_[(first_ + count_ - 1) % SPANS]; }
    void begin(uint32_t slack_more, uint32_t keys_more);
    uint64_t span_end(int k) const; // frame past span k (k from first_, 0 the oldest)
    Span span_[SPANS] = {};
    int first_ = 0, count_ = 1;
    uint64_t frames_ = 0;
};

} // namespace canlib
