// The test driver: command line, self-checking frames, and the test run from
// bring-up to verdict.
#pragma once

#include "rtkernel.h"
#include "vci.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The test parameters, written once by main before anything else runs and
// only read afterwards (the receivers see them through thread creation).
extern int32_t DevType;  // device type code, passed to every library call
extern int32_t DevIdx;   // index of the card of that type
extern int32_t ChMask;   // bit i chooses channel i, i = 0..3
extern int32_t Baud;     // bits 0-7: t0, bits 8-15: t1
extern int32_t TxType;   // low 8 bits go into every transmitted frame
extern int32_t TxSleep;  // ms of pause after every transmit cycle, 0 = none
extern int32_t TxFrames; // frames per channel per cycle, one library call
extern int32_t TxCount;  // transmit cycles

// One receiver's record. The main thread fills it before the receiver exists
// and afterwards writes only Stop (atomic). Count and Error are written only by
// the receiver; the main thread reads them only after taking the unit the
// receiver releases on DoneSem as its last act, which orders those reads.
// Verified and LastFrameNs are atomics: the main thread watches them while the
// receiver runs, to wait for frames still in flight.
struct RxContext {
    RtHandle DoneSem;                 // released once by the receiver when it ends
    int32_t Channel;                  // channel index 0..3
    std::atomic<int32_t> Stop;        // set to 1 by the main thread
    int32_t Count;                    // frames received and verified, as printed (32 bits)
    int32_t Error;                    // 1 when the receiver saw a bad frame or batch
    std::atomic<uint64_t> Verified;   // frames received and verified, 64 bits
    std::atomic<int64_t> LastFrameNs; // CLOCK_MONOTONIC ns of its last frames, 0: none
};

// Frames each channel's transmit calls accepted, 64 bits; main thread only.
extern uint64_t TxSent[4];

// Receive batch size and wait of a receiver.
constexpr uint32_t RX_BATCH = 1000;
constexpr int32_t RX_WAIT_MS = 100;
// Characters a prompt reads at most before it counts as ENTER.
constexpr int PROMPT_LINE_MAX = 4096;

int32_t parse_arg(const char *text);
void generate_frame(CanFrame *frame);
int verify_frame(const CanFrame *frame);

// The checks of the frame rule, in the order verify_frame takes them.
enum FrameCheck {
    FRAME_OK = 0,
    FRAME_LENGTH_ABOVE_8, // Length above 8
    FRAME_XOR,            // ID bits 0-7 differ from the XOR of the data
    FRAME_LENGTH_BITS,    // ID bits 8-10 differ from Length - 1 (Length 0 always)
    FRAME_SECOND_COPY,    // extended: bits 11-21 differ from bits 0-10
    FRAME_THIRD_COPY,     // extended: bits 22-28 differ from bits 0-6
};
int frame_check(const CanFrame *frame);
// The frame and the first check it fails, as one line's text.
void describe_bad_frame(const CanFrame *frame, char *text, size_t size);
int run_test();
void rx_thread(void *context);

// The phases of run_test.
int bring_up_channels(const CanInitConfig *config);
void probe_receive_wait();
int start_receivers(RxContext *contexts);
int transmit_cycles(long *start, long *end);
void wait_for_frames_in_flight(RxContext *contexts);
int stop_receivers(RxContext *contexts);
int check_counts(const RxContext *contexts);
int report(int failed, long start, long end);
void wait_for_enter();
void claim_standard_descriptors();
