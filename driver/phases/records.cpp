// The two kinds of record a run moves: the classic CanFrame with the six calls,
// and the CanFdFrame of an FD run with the FD calls (classic frames of a mixed
// run ride in it too). run_test takes one for the whole run; the bring-up, the
// probe, the transmit cycles and the receivers call through it, so each phase
// is written once. Each entry works on a whole batch, so a run costs one
// indirect call a batch, not one a frame.
#include "records.h"

#include "can_length.h"
#include "fd_frames.h"
#include "fd_mode.h"
#include "frames.h"
#include "match.h"
#include "params.h"
#include "run_record.h"
#include "sent.h"
#include "vci.h"
#include "vci_fd.h"

#include <cstdio>

// A frame's receive time: its own where the library gives one, else when the
// receive call handed it over. A time stamp counts 0.1 ms steps from the
// library's zero (TestRun.OpenNs) and the frame came within its step: the
// step's end, or the handover if that is sooner, so a delay never reads
// shorter than it was.
int64_t received_ns(uint8_t time_flag, uint32_t time_stamp, int64_t taken_ns) {
    if (!time_flag)
        return taken_ns;
    int64_t step_end = TestRun.OpenNs + (static_cast<int64_t>(time_stamp) + 1) * 100000;
    return step_end < taken_ns ? step_end : taken_ns;
}

namespace {

// Bits of a classic data frame from SOF to the end of the intermission, stuff
// bits aside (can_length.h).
uint32_t classic_bits(uint8_t extended, uint32_t length) {
    return can_classic_frame_bits(extended != 0, length);
}

LoadBits classic_load_bits(uint8_t extended, uint32_t length) {
    return {can_classic_frame_bits_worst(extended != 0, length > 8 ? 8 : length), 0};
}

// --- classic records ---

int classic_init(int channel, const CanInitConfig *nominal) {
    return VCI_InitCAN(DevType, DevIdx, channel, nominal);
}

void classic_generate(int, void *records, uint32_t n) {
    CanFrame *frames = static_cast<CanFrame *>(records);
    FrameRecipe recipe = frame_recipe_of_run();
    for (uint32_t k = 0; k < n; ++k)
        make_frame(&frames[k], &recipe);
}

uint32_t classic_transmit(int channel, const void *records, uint32_t n) {
    return VCI_Transmit(DevType, DevIdx, channel, static_cast<const CanFrame *>(records), n);
}

int32_t classic_receive(int channel, void *records, uint32_t capacity, int32_t wait_ms) {
    return VCI_Receive(DevType, DevIdx, channel, static_cast<CanFrame *>(records), capacity,
                       wait_ms);
}

uint32_t classic_first_bad(const void *records, uint32_t n) {
    const CanFrame *frames = static_cast<const CanFrame *>(records);
    for (uint32_t k = 0; k < n; ++k)
        if (!verify_frame(&frames[k]))
            return k;
    return n;
}

void classic_note_bad(RxFindings *found, const void *records, uint32_t k, char *text, size_t size) {
    const CanFrame *frame = static_cast<const CanFrame *>(records) + k;
    found->BadFrame = *frame;
    found->BadCheck = frame_check(frame);
    describe_bad_frame(frame, text, size);
}

void classic_match(RxFindings *found, const void *records, uint32_t n, int64_t now) {
    const CanFrame *frames = static_cast<const CanFrame *>(records);
    for (uint32_t k = 0; k < n; ++k) {
        const CanFrame &f = frames[k];
        int64_t at = received_ns(f.TimeFlag, f.TimeStamp, now);
        match_frame(found, &f, at, now);
        uint32_t bits = classic_bits(f.Extended, f.Length);
        rx_series_add_frame(&found->Series, at, bits, 0, classic_load_bits(f.Extended, f.Length));
        found->Bits += bits;
    }
    found->Kinds[RX_KIND_CLASSIC] += n;
}

void classic_add_sent(int channel, uint64_t cycle, const void *records, uint32_t n,
                      int64_t call_ns) {
    sent_log_add_batch(channel, cycle, static_cast<const CanFrame *>(records), n, call_ns);
}

uint32_t classic_id(const void *records, uint32_t k) {
    return static_cast<const CanFrame *>(records)[k].ID;
}

// --- FD records ---

int fd_init(int channel, const CanInitConfig *nominal) {
    CanFdInitConfig config = {};
    config.Nominal = *nominal;
    config.DataBitRate = RunFd.DataBitRate;
    // A sample point not asked is not asked of the library either: 0 leaves
    // the interface's own (the simulated card takes the same default).
    config.DataSamplePoint = RunFd.SampleAsked ? static_cast<uint16_t>(RunFd.SamplePermille) : 0;
    return VCI_InitCANFD(DevType, DevIdx, channel, &config);
}

void fd_generate(int, void *records, uint32_t n) {
    CanFdFrame *frames = static_cast<CanFdFrame *>(records);
    FrameRecipe recipe = frame_recipe_of_run();
    recipe.Brs = RunFd.Brs ? 1 : 0;
    recipe.Mix = RunFd.Mix ? 1 : 0;
    for (uint32_t k = 0; k < n; ++k)
        make_fd_frame(&frames[k], &recipe);
}

uint32_t fd_transmit(int channel, const void *records, uint32_t n) {
    return VCI_TransmitFD(DevType, DevIdx, channel, static_cast<const CanFdFrame *>(records), n);
}

int32_t fd_receive(int channel, void *records, uint32_t capacity, int32_t wait_ms) {
    return VCI_ReceiveFD(DevType, DevIdx, channel, static_cast<CanFdFrame *>(records), capacity,
                         wait_ms);
}

uint32_t fd_first_bad(const void *records, uint32_t n) {
    const CanFdFrame *frames = static_cast<const CanFdFrame *>(records);
    for (uint32_t k = 0; k < n; ++k)
        if (!verify_fd_frame(&frames[k]))
            return k;
    return n;
}

void fd_note_bad(RxFindings *found, const void *records, uint32_t k, char *text, size_t size) {
    const CanFdFrame *frame = static_cast<const CanFdFrame *>(records) + k;
    found->BadFdFrame = *frame;
    found->BadCheck = fd_frame_check(frame);
    describe_bad_fd_frame(frame, text, size);
}

void fd_match(RxFindings *found, const void *records, uint32_t n, int64_t now) {
    const CanFdFrame *frames = static_cast<const CanFdFrame *>(records);
    for (uint32_t k = 0; k < n; ++k) {
        const CanFdFrame &f = frames[k];
        int64_t at = received_ns(f.TimeFlag, f.TimeStamp, now);
        match_key(found, fd_frame_key(&f), at, now);
        uint32_t bits = frame_bits_unstuffed(&f);
        uint32_t data = frame_data_phase_bits(&f);
        rx_series_add_frame(&found->Series, at, bits - data, data, frame_load_bits(&f));
        found->Bits += bits;
        int kind = f.Kind != CAN_KIND_FD         ? RX_KIND_CLASSIC
                   : (f.Flags & CAN_FD_BRS) != 0 ? RX_KIND_FD_BRS
                                                 : RX_KIND_FD;
        ++found->Kinds[kind];
    }
}

void fd_add_sent(int channel, uint64_t cycle, const void *records, uint32_t n, int64_t call_ns) {
    sent_log_add_batch(channel, cycle, static_cast<const CanFdFrame *>(records), n, call_ns);
}

uint32_t fd_id(const void *records, uint32_t k) {
    return static_cast<const CanFdFrame *>(records)[k].ID;
}

} // namespace

// Counted as can_length.h counts them, Length cut to what the frame's kind
// carries.
uint32_t frame_bits_unstuffed(const CanFdFrame *frame) {
    uint32_t length = frame->Length;
    if (frame->Kind != CAN_KIND_FD)
        return classic_bits(frame->Extended, length > 8 ? 8 : length);
    return can_fd_frame_bits(frame->Extended != 0, length > 64 ? 64 : length);
}

uint32_t frame_data_phase_bits(const CanFdFrame *frame) {
    if (frame->Kind != CAN_KIND_FD || !(frame->Flags & CAN_FD_BRS))
        return 0;
    return can_fd_data_phase_bits(frame->Length > 64 ? 64 : frame->Length);
}

LoadBits frame_load_bits(const CanFdFrame *frame) {
    if (frame->Kind != CAN_KIND_FD)
        return classic_load_bits(frame->Extended, frame->Length);
    bool extended = frame->Extended != 0;
    uint32_t length = frame->Length > 64 ? 64 : frame->Length;
    uint32_t bits = can_fd_frame_bits_worst(extended, length);
    uint32_t data = frame->Flags & CAN_FD_BRS ? can_fd_data_phase_bits_worst(extended, length) : 0;
    return {bits - data, data};
}

void add_batch_load(const RecordKind *kind, RxSeries *series, const void *records, uint32_t n,
                    int64_t now) {
    for (uint32_t k = 0; k < n; ++k) {
        if (kind->Size == sizeof(CanFdFrame)) {
            const CanFdFrame &f = static_cast<const CanFdFrame *>(records)[k];
            rx_series_add_load(series, received_ns(f.TimeFlag, f.TimeStamp, now),
                               frame_load_bits(&f));
        } else {
            const CanFrame &f = static_cast<const CanFrame *>(records)[k];
            rx_series_add_load(series, received_ns(f.TimeFlag, f.TimeStamp, now),
                               classic_load_bits(f.Extended, f.Length));
        }
    }
}

const RecordKind ClassicRecords = {
    sizeof(CanFrame), "VCI_InitCAN",    "VCI_Receive",   "verify_frame",    classic_init,
    classic_generate, classic_transmit, classic_receive, classic_first_bad, classic_note_bad,
    classic_match,    classic_add_sent, classic_id,
};

const RecordKind FdRecords = {
    sizeof(CanFdFrame), "VCI_InitCANFD", "VCI_ReceiveFD", "verify_fd_frame", fd_init,
    fd_generate,        fd_transmit,     fd_receive,      fd_first_bad,      fd_note_bad,
    fd_match,           fd_add_sent,     fd_id,
};

const RecordKind *run_records() {
    return RunFd.On ? &FdRecords : &ClassicRecords;
}
