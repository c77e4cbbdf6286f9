// The two kinds of record a run moves, each built from its frame kind's row
// (frame_kinds.h) and the library calls that move it: the classic CanFrame
// with the six calls, and the CanFdFrame of an FD run with the FD calls
// (classic frames of a mixed run ride in it too). run_test takes one for the
// whole run; the bring-up, the probe, the transmit cycles and the receivers
// call through it, so each phase is written once. Each entry works on a whole
// batch, so a run costs one indirect call a batch, not one a frame.
#include "records.h"

#include "can_length.h"
#include "fd_mode.h"
#include "frame_kinds.h"
#include "match.h"
#include "params.h"
#include "run_record.h"
#include "sent.h"
#include "vci.h"
#include "vci_fd.h"

#include <cstdio>
#include <cstring>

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

// The run's recipe: the TxType byte, and the FD settings (which a classic
// frame's maker does not read).
FrameRecipe run_recipe() {
    FrameRecipe recipe = frame_recipe_of_run();
    recipe.Brs = RunFd.Brs ? 1 : 0;
    recipe.Mix = RunFd.Mix ? 1 : 0;
    return recipe;
}

// A batch's records, by the row K of their kind. K is known when this is
// compiled, so each frame's call through the row is a direct call.
template <const FrameKind &K> const void *record_at(const void *records, uint32_t k) {
    return static_cast<const unsigned char *>(records) + size_t{k} * K.Size;
}

template <const FrameKind &K> void kind_generate(int, void *records, uint32_t n) {
    FrameRecipe recipe = run_recipe();
    for (uint32_t k = 0; k < n; ++k)
        K.Make(static_cast<unsigned char *>(records) + size_t{k} * K.Size, &recipe);
}

template <const FrameKind &K> uint32_t kind_first_bad(const void *records, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k)
        if (!K.Verify(record_at<K>(records, k)))
            return k;
    return n;
}

// The bad record as the one record, with the check of its own kind's rule
// (a classic frame of an FD run fails a classic check).
template <const FrameKind &K>
void kind_note_bad(RxFindings *found, const void *records, uint32_t k, char *text, size_t size) {
    const void *record = record_at<K>(records, k);
    K.ToOne(record, &found->BadFrame);
    found->BadCheck = frame_kind_of(found->BadFrame.Kind)->Check(&found->BadFrame);
    K.Describe(record, text, size);
}

template <const FrameKind &K>
void kind_match(RxFindings *found, const void *records, uint32_t n, int64_t now) {
    for (uint32_t k = 0; k < n; ++k) {
        const void *record = record_at<K>(records, k);
        FrameFacts f = K.Facts(record);
        int64_t at = received_ns(f.TimeFlag, f.TimeStamp, now);
        match_key(found, K.Key(record), at, now);
        uint32_t bits = frame_bits(f.Kind, f.Extended, f.Length);
        uint32_t data = frame_data_bits(f.Kind, f.Flags, f.Length);
        rx_series_add_frame(&found->Series, at, bits - data, data,
                            load_bits(f.Kind, f.Flags, f.Extended, f.Length));
        found->Bits += bits;
        int kind = f.Kind != CAN_KIND_FD         ? RX_KIND_CLASSIC
                   : (f.Flags & CAN_FD_BRS) != 0 ? RX_KIND_FD_BRS
                                                 : RX_KIND_FD;
        ++found->Kinds[kind];
    }
}

template <const FrameKind &K>
void kind_add_sent(int channel, uint64_t cycle, const void *records, uint32_t n,
                   int64_t call_ns) {
    sent_log_add(channel, cycle, n, call_ns,
                 [records](uint32_t k) { return K.Key(record_at<K>(records, k)); });
}

// Both records begin with the same head (can_frame_map.h): ID first.
uint32_t record_id(const void *records, uint32_t k, size_t size) {
    uint32_t id;
    memcpy(&id, static_cast<const unsigned char *>(records) + size_t{k} * size, sizeof id);
    return id;
}

template <const FrameKind &K> uint32_t kind_id(const void *records, uint32_t k) {
    return record_id(records, k, K.Size);
}

// The run's records of kind K, over the library calls that move them.
template <const FrameKind &K>
constexpr RecordKind records_of(const char *init_call, const char *receive_call,
                                int (*init)(int, const CanInitConfig *),
                                uint32_t (*transmit)(int, const void *, uint32_t),
                                int32_t (*receive)(int, void *, uint32_t, int32_t)) {
    return {&K,
            K.Size,
            init_call,
            receive_call,
            K.VerifyCall,
            init,
            kind_generate<K>,
            transmit,
            receive,
            kind_first_bad<K>,
            kind_note_bad<K>,
            kind_match<K>,
            kind_add_sent<K>,
            kind_id<K>};
}

// --- the library calls of each ---

int classic_init(int channel, const CanInitConfig *nominal) {
    return VCI_InitCAN(DevType, DevIdx, channel, nominal);
}

uint32_t classic_transmit(int channel, const void *records, uint32_t n) {
    return VCI_Transmit(DevType, DevIdx, channel, static_cast<const CanFrame *>(records), n);
}

int32_t classic_receive(int channel, void *records, uint32_t capacity, int32_t wait_ms) {
    return VCI_Receive(DevType, DevIdx, channel, static_cast<CanFrame *>(records), capacity,
                       wait_ms);
}

int fd_init(int channel, const CanInitConfig *nominal) {
    CanFdInitConfig config = {};
    config.Nominal = *nominal;
    config.DataBitRate = RunFd.DataBitRate;
    // A sample point not asked is not asked of the library either: 0 leaves
    // the interface's own (the simulated card takes the same default).
    config.DataSamplePoint = RunFd.SampleAsked ? static_cast<uint16_t>(RunFd.SamplePermille) : 0;
    return VCI_InitCANFD(DevType, DevIdx, channel, &config);
}

uint32_t fd_transmit(int channel, const void *records, uint32_t n) {
    return VCI_TransmitFD(DevType, DevIdx, channel, static_cast<const CanFdFrame *>(records), n);
}

int32_t fd_receive(int channel, void *records, uint32_t capacity, int32_t wait_ms) {
    return VCI_ReceiveFD(DevType, DevIdx, channel, static_cast<CanFdFrame *>(records), capacity,
                         wait_ms);
}

} // namespace

// Counted as can_length.h counts them, Length cut to what the frame's kind
// carries.
uint32_t frame_bits(uint8_t kind, uint8_t extended, uint32_t length) {
    if (kind != CAN_KIND_FD)
        return can_classic_frame_bits(extended != 0, length > 8 ? 8 : length);
    return can_fd_frame_bits(extended != 0, length > 64 ? 64 : length);
}

uint32_t frame_bits_unstuffed(const CanFdFrame *frame) {
    return frame_bits(frame->Kind, frame->Extended, frame->Length);
}

// An FD frame with BRS's data phase, at the data rate.
uint32_t frame_data_bits(uint8_t kind, uint8_t flags, uint32_t length) {
    if (kind != CAN_KIND_FD || !(flags & CAN_FD_BRS))
        return 0;
    return can_fd_data_phase_bits(length > 64 ? 64 : length);
}

uint32_t frame_data_phase_bits(const CanFdFrame *frame) {
    return frame_data_bits(frame->Kind, frame->Flags, frame->Length);
}

LoadBits load_bits(uint8_t kind, uint8_t flags, uint8_t extended, uint32_t length) {
    bool ext = extended != 0;
    if (kind != CAN_KIND_FD)
        return {can_classic_frame_bits_worst(ext, length > 8 ? 8 : length), 0};
    uint32_t len = length > 64 ? 64 : length;
    uint32_t bits = can_fd_frame_bits_worst(ext, len);
    uint32_t data = flags & CAN_FD_BRS ? can_fd_data_phase_bits_worst(ext, len) : 0;
    return {bits - data, data};
}

LoadBits frame_load_bits(const CanFdFrame *frame) {
    return load_bits(frame->Kind, frame->Flags, frame->Extended, frame->Length);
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
                               load_bits(CAN_KIND_CLASSIC, 0, f.Extended, f.Length));
        }
    }
}

const RecordKind ClassicRecords = records_of<ClassicFrames>(
    "VCI_InitCAN", "VCI_Receive", classic_init, classic_transmit, classic_receive);
const RecordKind FdRecords = records_of<FdFrames>("VCI_InitCANFD", "VCI_ReceiveFD", fd_init,
                                                  fd_transmit, fd_receive);

const RecordKind *run_records() {
    return RunFd.On ? &FdRecords : &ClassicRecords;
}
