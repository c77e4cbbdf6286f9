// The test driver: command line, self-checking frames, and the test run from
// bring-up to verdict.
#pragma once

#include "rtkernel.h"
#include "vci.h"

#include <atomic>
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
struct RxContext {
    RtHandle DoneSem;          // released once by the receiver when it ends
    int32_t Channel;           // channel index 0..3
    std::atomic<int32_t> Stop; // set to 1 by the main thread
    int32_t Count;             // frames received and verified
    int32_t Error;             // 1 when the receiver saw a bad frame or batch
};

// Receive batch size and wait of a receiver.
constexpr uint32_t RX_BATCH = 1000;
constexpr int32_t RX_WAIT_MS = 100;

int32_t parse_arg(const char *text);
void generate_frame(CanFrame *frame);
int verify_frame(const CanFrame *frame);
int run_test();
void rx_thread(void *context);

// The phases of run_test.
int bring_up_channels(const CanInitConfig *config);
void probe_receive_wait();
int start_receivers(RxContext *contexts);
int transmit_cycles(long *start, long *end);
int stop_receivers(RxContext *contexts);
int report(int failed, long start, long end);
void wait_for_enter();
