// The far side's frames (peer_frames.cpp), shared by the files of farside/:
// canfdtest's pattern as the host makes its pings and the device under test
// its echoes, and as either side reads a frame back.
#pragma once

#include "can_types.h"
#include "ping_sequence.h"
#include "sent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace far_side {

// The mask of the run's IDs: 29 or 11 bits.
uint32_t id_mask();
// 1 when f has the ping's ID and format.
bool is_ping(const CanFdFrame *f);
// The host's frame of index k, as a record of either kind.
void host_frame(uint64_t k, CanFdFrame *f);
// Its echo as the device under test sends it: ID pong for a ping, any other
// ID + 1, as canfdtest's device under test does (its -o sets the pong).
void echo_of(const CanFdFrame *in, CanFdFrame *out);
// A frame in can-utils' text.
void frame_text(const CanFdFrame *f, char *text, size_t size);
// The record k of a batch of either kind, as an FD record, and back.
void record_at(const void *records, uint32_t k, CanFdFrame *out);
void record_put(void *records, uint32_t k, const CanFdFrame *f);
// The key of the host's frame index k, its round in bits 48-63 of Head.
FrameKey key_for(const CanFdFrame *f, uint64_t k);
// The counter a frame carries: the most common of byte i - offset - i over
// its counted bytes (a ping's offset is 0, an echo's 1), with the bytes that
// agree on it.
uint8_t counter_vote(const CanFdFrame *f, uint8_t offset, uint32_t *agree = nullptr);
// f is want as sent: ID, kind, length, bit rate switch and bytes.
bool same_frame(const CanFdFrame *f, const CanFdFrame *want);
// 1 under the self-test types, which bring the host's own frames back.
bool self_test();
// How a frame's bytes fit the pattern of a ping (offset 0) or an echo
// (offset 1), into f's Low, Told and Unsure; false when they do not fit at
// all: a frame the run did not cause. run_id: its ID is the ping's or the
// echo's, so a frame without bytes, or of the run's length with one byte of
// two changed, is still one of the run's gone wrong; a frame of another ID
// is one only where its bytes tell its place and its length is the run's.
bool fits(SeqFrame *f, uint8_t offset, bool run_id);

// Each host channel's frames handed to the transmit call so far: every echo
// and own ping that comes has an index below it. Stored (release) by the
// main thread before the call (peer_traffic.cpp), loaded (acquire) by the
// channel's receiver (peer_receive.cpp).
extern std::atomic<uint64_t> host_offered[4];

// The host's receivers ring a bell when their count of echoes moved
// (peer_receive.cpp), and the host's wait for a batch's echoes sleeps until
// it rings (peer_traffic.cpp): it polled every 100 us, and left the bus idle
// that long at 1M/8M. Threads: the count of rings is handed over by the
// bell's mutex; a waiter that read it before it read the echo counts sees the
// counts stored before any later ring (the lock orders the two).
void ring_echo_bell();
uint64_t echo_bell_rings();
// Sleeps until the bell rings after rings, or for at most wait_ns.
void wait_for_echo_bell(uint64_t rings, int64_t wait_ns);

} // namespace far_side
