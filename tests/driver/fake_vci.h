// A scripted interface library for driver tests. Receive results are queued
// per channel; transmit results come from a rule; every call is logged. The
// FD calls share the script, the rule and the wire: the wire carries FD
// records, and the classic calls read and write their classic frames there.
#pragma once

#include "can_types.h"
#include "vci_account.h"

#include <functional>
#include <string>
#include <vector>

struct FakeBatch {
    int32_t result;               // what VCI_Receive (or VCI_ReceiveFD) returns
    std::vector<CanFrame> frames; // what it writes first
    int delay_ms = 0;             // how long the call waits before it returns
    // >= 0: instead of frames, the result frames the channel heard on the
    // wire from this position on (waiting up to 3 s for them to be sent).
    int64_t wire_at = -1;
    // FD records to hand over instead of frames (VCI_ReceiveFD), when not empty.
    std::vector<CanFdFrame> fd_frames = {};
};

struct FakeVci {
    // Receive script per channel, for VCI_Receive and VCI_ReceiveFD alike;
    // when it runs out a call returns 0 after a short nap. Probe calls
    // (capacity 1) return 0 at once.
    std::vector<FakeBatch> rx[4];
    // Transmit rule: (channel, call number on that channel from 0, count) ->
    // the number accepted. Default: all of them.
    std::function<uint32_t(int, int, uint32_t)> tx_rule;
    // Log of calls: "open", "init 0 t0=0 t1=20", "initfd 0 t0=0 t1=20
    // dbitrate=2000000 dsample=750", "start 0", "tx 0 10", "txfd 0 10",
    // "sleep 3", "close"; probe receives and receiver calls are not logged.
    std::vector<std::string> log;
    // The frames of the last transmit call (of the last FD one).
    std::vector<CanFrame> last_tx;
    std::vector<CanFdFrame> last_tx_fd;
    int open_result = 1;
    // Receiver calls made per channel (probe calls not counted).
    int rx_calls[4] = {};
    // Probe calls (capacity 1) by kind: VCI_Receive, VCI_ReceiveFD.
    int probes = 0, probes_fd = 0;
    // What each channel hears, in the order sent: every transmitted frame of
    // the other chosen channels of the mask `bus` (all, by default), and a
    // channel's own self-test frames (TxType 2, 3).
    std::vector<CanFdFrame> wire[4];
    int32_t bus = 0xF;
    // Applied to every FD record as it goes on the wire (a faulty card).
    std::function<void(CanFdFrame &)> fd_fault;
    // What VCI_ReadAccount gives per channel; Where "" (the default): no
    // account, it returns 0.
    CanChannelAccount account[4] = {};
    // Transmit stamps (vci_stamps.h): the clocks VCI_ReadStampClocks gives
    // (tx_clock 0, the default: none, the call returns 0), each channel's
    // stamps by its place in the stream (0: none; past the end: none), and
    // the VCI_ReadTxStamps calls made.
    int32_t tx_clock = 0, rx_clock = 0;
    std::vector<int64_t> tx_stamps[4];
    int stamp_reads = 0;
};

// Resets the fake (and the kernel's fault counters) for a new test.
FakeVci &fake_vci_reset();
FakeVci &fake_vci();
std::vector<std::string> fake_vci_log();
// A frame that obeys the self-checking rule: data 0x12 0x34.
CanFrame fake_good_frame();
// n copies of it.
std::vector<CanFrame> fake_good_frames(size_t n);
// Record k that channel heard on the wire, as a classic frame.
CanFrame fake_wire_frame(int channel, size_t k);
// An FD record that obeys the FD rule: 12 bytes 01 .. 0a and their CRC-16, BRS.
CanFdFrame fake_good_fd_frame();
// A small run for a test: the fake reset, end of input at both prompts, and
// the parameters of card 16/0, channel 0 at 1 Mbit/s, TxType 0, no pause, 3
// cycles of 10 frames. Returns false when standard input could not be set.
bool fake_small_run();
// Batches of at most per frames that hand over n frames heard on the wire,
// from position at on.
std::vector<FakeBatch> fake_wire(int64_t n, int64_t at = 0, int per = 10, int delay_ms = 0);
