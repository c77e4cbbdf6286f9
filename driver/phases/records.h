// The two kinds of record a run moves, with the calls that move each
// (records.cpp).
#pragma once

#include "can_types.h"
#include "match.h"

#include <cstddef>
#include <cstdint>

// A record's length on the wire from SOF to the end of the intermission,
// without the dynamic stuff bits (which depend on the bits sent); an FD
// frame's fixed stuff bits are counted.
uint32_t frame_bits_unstuffed(const CanFdFrame *frame);
// The same from the frame's Kind, Extended and Length.
uint32_t frame_bits(uint8_t kind, uint8_t extended, uint32_t length);
// Of those, the bits at the data rate: an FD frame with BRS's data phase
// (can_fd_data_phase_bits); 0 for any other frame.
uint32_t frame_data_phase_bits(const CanFdFrame *frame);
// The same from the frame's Kind, Flags and Length.
uint32_t frame_data_bits(uint8_t kind, uint8_t flags, uint32_t length);
// A record's bits for the bus load at each rate, with the most stuff bits it
// can carry, as canbusload counts a frame by default (can_length.h's _worst
// counts); Length cut as above.
LoadBits frame_load_bits(const CanFdFrame *frame);
// The same from the frame's Kind, Flags, Extended and Length.
LoadBits load_bits(uint8_t kind, uint8_t flags, uint8_t extended, uint32_t length);

struct FrameKind;

// The kind of record a run moves, with the calls that move it (records.cpp).
// run_test takes one for the whole run: ClassicRecords, or FdRecords when
// RunFd.On. Each entry works on a batch of n records of Size bytes.
struct RecordKind {
    const FrameKind *Frames; // the row of the frame kind it is built from (frame_kinds.h)
    size_t Size;             // bytes of one record
    const char *InitCall;    // "VCI_InitCAN" or "VCI_InitCANFD", as the lines name it
    const char *ReceiveCall; // "VCI_Receive" or "VCI_ReceiveFD"
    const char *VerifyCall;  // "verify_frame" or "verify_fd_frame"
    int (*Init)(int channel, const CanInitConfig *nominal);
    // Fills a batch of n records to send on channel.
    void (*Generate)(int channel, void *records, uint32_t n);
    uint32_t (*Transmit)(int channel, const void *records, uint32_t n);
    int32_t (*Receive)(int channel, void *records, uint32_t capacity, int32_t wait_ms);
    // The index of the first record that breaks the rule, n when none does.
    uint32_t (*FirstBad)(const void *records, uint32_t n);
    // Keeps bad record k in the findings (BadFrame, BadCheck) and describes
    // it in text.
    void (*NoteBad)(RxFindings *found, const void *records, uint32_t k, char *text, size_t size);
    // Matches n verified records taken at now, counts them by kind and adds
    // each to the series at its receive time.
    void (*Match)(RxFindings *found, const void *records, uint32_t n, int64_t now);
    // Adds a batch about to be sent to the record of what was sent.
    void (*AddSent)(int channel, uint64_t cycle, const void *records, uint32_t n, int64_t call_ns);
    uint32_t (*Id)(const void *records, uint32_t k); // record k's ID
};
extern const RecordKind ClassicRecords, FdRecords;
// Adds n records of a kind of Size sizeof(CanFrame) or sizeof(CanFdFrame),
// taken at now, to the series' load alone, each at its receive time: a batch
// with a bad frame, the far side's pings.
void add_batch_load(const RecordKind *kind, RxSeries *series, const void *records, uint32_t n,
                    int64_t now);
const RecordKind *run_records(); // the kind RunFd asks for
