// The far side's frames (peer_frames.h): canfdtest's pattern as both sides
// make and read it.
#include "peer_frames.h"

#include "can_text.h"
#include "fd_mode.h"
#include "params.h"
#include "peer_mode.h"

#include <cstring>

namespace {

// The key of a frame as the run's records make it.
FrameKey run_key(const CanFdFrame *f) {
    if (RunFd.On)
        return fd_frame_key(f);
    CanFrame c = {};
    c.ID = f->ID;
    c.Extended = f->Extended;
    c.Length = f->Length;
    memcpy(c.Data, f->Data, 8);
    return frame_key(&c);
}

// The bytes of a frame that carry the counter: the first eight of those the
// run's frames have (bytes past them, where a frame came longer, are none
// of the run's).
uint32_t counted_bytes(const CanFdFrame *f) {
    uint32_t n = f->Length < RunPeer.Length ? f->Length : RunPeer.Length;
    return n > 8 ? 8 : n;
}

} // namespace

namespace far_side {

uint32_t id_mask() {
    return RunPeer.Extended ? 0x1FFFFFFFu : 0x7FFu;
}

bool is_ping(const CanFdFrame *f) {
    return (f->ID & id_mask()) == RunPeer.Ping && (f->Extended != 0) == (RunPeer.Extended != 0);
}

void host_frame(uint64_t k, CanFdFrame *f) {
    *f = CanFdFrame{};
    f->ID = RunPeer.Ping;
    f->Extended = static_cast<uint8_t>(RunPeer.Extended);
    f->TxType = static_cast<uint8_t>(TxType);
    f->Length = static_cast<uint8_t>(RunPeer.Length);
    f->Kind = RunFd.On ? CAN_KIND_FD : CAN_KIND_CLASSIC;
    f->Flags = RunFd.On && RunFd.Brs ? CAN_FD_BRS : 0;
    for (uint32_t i = 0; i < RunPeer.Length; ++i)
        f->Data[i] = static_cast<uint8_t>(k + i);
}

void echo_of(const CanFdFrame *in, CanFdFrame *out) {
    *out = *in;
    out->ID = is_ping(in) ? RunPeer.Pong : (in->ID + 1) & (in->Extended ? 0x1FFFFFFFu : 0x7FFu);
    out->TxType = static_cast<uint8_t>(TxType);
    out->TimeStamp = 0;
    out->TimeFlag = 0;
    uint32_t length = in->Length > 64 ? 64 : in->Length;
    for (uint32_t i = 0; i < length; ++i)
        out->Data[i] = static_cast<uint8_t>(in->Data[i] + 1);
}

void frame_text(const CanFdFrame *f, char *text, size_t size) {
    can_fd_frame_text(f, text, size);
}

void record_at(const void *records, uint32_t k, CanFdFrame *out) {
    if (RunFd.On) {
        *out = static_cast<const CanFdFrame *>(records)[k];
        return;
    }
    const CanFrame &c = static_cast<const CanFrame *>(records)[k];
    *out = CanFdFrame{};
    out->ID = c.ID;
    out->TimeStamp = c.TimeStamp;
    out->TimeFlag = c.TimeFlag;
    out->TxType = c.TxType;
    out->RemoteFlag = c.RemoteFlag;
    out->Extended = c.Extended;
    out->Length = c.Length; // as it came: a Length above 8 is a wrong echo
    memcpy(out->Data, c.Data, 8);
}

void record_put(void *records, uint32_t k, const CanFdFrame *f) {
    if (RunFd.On) {
        static_cast<CanFdFrame *>(records)[k] = *f;
        return;
    }
    CanFrame &c = static_cast<CanFrame *>(records)[k];
    c = CanFrame{};
    c.ID = f->ID;
    c.TxType = f->TxType;
    c.Extended = f->Extended;
    c.Length = f->Length;
    memcpy(c.Data, f->Data, 8);
}

FrameKey key_for(const CanFdFrame *f, uint64_t k) {
    FrameKey key = run_key(f);
    key.Head |= ((k >> 8) & 0xFFFF) << 48;
    return key;
}

uint8_t counter_vote(const CanFdFrame *f, uint8_t offset, uint32_t *agree) {
    uint32_t length = counted_bytes(f);
    uint8_t best = 0;
    uint32_t best_votes = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t v = static_cast<uint8_t>(f->Data[i] - offset - i);
        uint32_t votes = 0;
        for (uint32_t j = 0; j < length; ++j)
            votes += static_cast<uint8_t>(f->Data[j] - offset - j) == v;
        if (votes > best_votes) {
            best = v;
            best_votes = votes;
        }
    }
    if (agree != nullptr)
        *agree = best_votes;
    return best;
}

bool same_frame(const CanFdFrame *f, const CanFdFrame *want) {
    bool fd = f->Kind == CAN_KIND_FD;
    return f->ID == want->ID && (f->Extended != 0) == (want->Extended != 0) &&
           f->Length == want->Length && fd == (want->Kind == CAN_KIND_FD) &&
           (!fd || (f->Flags & CAN_FD_BRS) == (want->Flags & CAN_FD_BRS)) &&
           memcmp(f->Data, want->Data, want->Length) == 0;
}

bool self_test() {
    return TxType == 2 || TxType == 3;
}

bool fits(SeqFrame *f, uint8_t offset, bool run_id) {
    uint32_t agree = 0;
    f->Low = counter_vote(&f->Frame, offset, &agree);
    uint32_t n = counted_bytes(&f->Frame);
    // Its place is told by one byte, by two that agree, or by most of more;
    // else its bytes still name the counters it may carry.
    f->Unsure = n == 1;
    f->Told = n == 1 || (n == 2 && agree == 2) || (n >= 3 && 2 * agree > n);
    f->Named = 0;
    for (uint32_t i = 0; i < n && !f->Told; ++i) {
        uint8_t v = static_cast<uint8_t>(f->Frame.Data[i] - offset - i);
        bool known = false;
        for (uint32_t k = 0; k < f->Named; ++k)
            known = known || f->Names[k] == v;
        if (!known)
            f->Names[f->Named++] = v;
    }
    if (!run_id)
        return f->Told && f->Frame.Length == RunPeer.Length;
    return f->Told || f->Frame.Length == 0 || (f->Frame.Length == RunPeer.Length && n <= 2);
}

} // namespace far_side
