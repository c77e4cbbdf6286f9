// The kinds of frame the tool makes and judges, one row each: classic and FD
// (a third kind, CAN XL, would be a third row and a third Kind). A row holds
// all the driver needs of its kind: the record its runs move, the maker, the
// rule, the key and the texts. The run's records (records.cpp) are built
// from a row and call through it, so no phase asks which kind it moves.
//
// A run moves the record its library calls take: a classic run CanFrame
// records (VCI_Transmit, VCI_Receive), an FD run CanFdFrame records, which
// carry the classic frames of a mixed run too. Outside a batch the driver
// keeps a frame as the one record the library knows, CanFdFrame, whose Kind
// names the row that judges it (frame_kind_of): the bad frame of a
// receiver's findings is kept so.
#pragma once

#include "can_frame_map.h"
#include "can_types.h"
#include "fd_frames.h"
#include "frame_key.h"
#include "frames.h"

#include <cstddef>
#include <cstdint>

// What one receive time and one frame's share of the bus need of a record.
struct FrameFacts {
    uint8_t Kind;  // CAN_KIND_CLASSIC, CAN_KIND_FD, or what came
    uint8_t Flags; // CAN_FD_BRS, CAN_FD_ESI; 0 for a classic record
    uint8_t Extended;
    uint8_t Length;
    uint8_t TimeFlag;
    uint32_t TimeStamp;
};

struct FrameKind {
    uint8_t Kind;      // the one record's Kind: CAN_KIND_CLASSIC, CAN_KIND_FD
    const char *Name;  // "classic", "FD": as the report names the kind
    uint8_t MaxLength; // data bytes the record of its runs holds: 8, 64
    uint8_t HasFlags;  // 1 when the record of its runs carries Kind and Flags (CanFdFrame)

    // The record of its runs, and what the run does with it.
    size_t Size;            // bytes of one: sizeof(CanFrame), sizeof(CanFdFrame)
    const char *VerifyCall; // "verify_frame", "verify_fd_frame": the rule as the lines name it
    // Fills one record with random content that obeys the rule (make_frame,
    // make_fd_frame).
    void (*Make)(void *record, const FrameRecipe *recipe);
    int (*Verify)(const void *record); // 1 when it obeys the rule of its kind
    FrameKey (*Key)(const void *record);
    FrameFacts (*Facts)(const void *record);
    // The record and the first check it fails, as one line's text.
    void (*Describe)(const void *record, char *text, size_t size);
    // The record as the one record, and back.
    void (*ToOne)(const void *record, CanFdFrame *one);
    void (*FromOne)(const CanFdFrame *one, void *record);

    // The one record of the row's Kind (frame_kind_of): the first check of
    // the kind's rule it fails, 0 when it passes (FrameCheck, FdFrameCheck),
    // and a check's name as the report gives it.
    int (*Check)(const CanFdFrame *one);
    const char *(*CheckName)(int check);
};

inline constexpr FrameKind ClassicFrames = {
    CAN_KIND_CLASSIC,
    "classic",
    CAN_MAX_LEN,
    0,
    sizeof(CanFrame),
    "verify_frame",
    [](void *r, const FrameRecipe *recipe) { make_frame(static_cast<CanFrame *>(r), recipe); },
    [](const void *r) { return verify_frame(static_cast<const CanFrame *>(r)); },
    [](const void *r) { return frame_key(static_cast<const CanFrame *>(r)); },
    [](const void *r) {
        const CanFrame *f = static_cast<const CanFrame *>(r);
        return FrameFacts{CAN_KIND_CLASSIC, 0, f->Extended, f->Length, f->TimeFlag, f->TimeStamp};
    },
    [](const void *r, char *text, size_t size) {
        describe_bad_frame(static_cast<const CanFrame *>(r), text, size);
    },
    [](const void *r, CanFdFrame *one) {
        *one = CanFdFrame{};
        can_classic_to_fd(*static_cast<const CanFrame *>(r), *one);
    },
    [](const CanFdFrame *one, void *r) { can_classic_from_fd(*one, *static_cast<CanFrame *>(r)); },
    classic_record_check,
    frame_check_name,
};

inline constexpr FrameKind FdFrames = {
    CAN_KIND_FD,
    "FD",
    CAN_FD_MAX_LEN,
    1,
    sizeof(CanFdFrame),
    "verify_fd_frame",
    [](void *r, const FrameRecipe *recipe) { make_fd_frame(static_cast<CanFdFrame *>(r), recipe); },
    [](const void *r) { return verify_fd_frame(static_cast<const CanFdFrame *>(r)); },
    [](const void *r) { return fd_frame_key(static_cast<const CanFdFrame *>(r)); },
    [](const void *r) {
        const CanFdFrame *f = static_cast<const CanFdFrame *>(r);
        return FrameFacts{f->Kind, f->Flags, f->Extended, f->Length, f->TimeFlag, f->TimeStamp};
    },
    [](const void *r, char *text, size_t size) {
        describe_bad_fd_frame(static_cast<const CanFdFrame *>(r), text, size);
    },
    [](const void *r, CanFdFrame *one) { *one = *static_cast<const CanFdFrame *>(r); },
    [](const CanFdFrame *one, void *r) { *static_cast<CanFdFrame *>(r) = *one; },
    fd_record_check,
    fd_frame_check_name,
};

// The rows by Kind.
inline constexpr const FrameKind *FrameKinds[] = {&ClassicFrames, &FdFrames};
constexpr uint8_t FRAME_KINDS = sizeof FrameKinds / sizeof FrameKinds[0];
static_assert(FrameKinds[CAN_KIND_CLASSIC]->Kind == CAN_KIND_CLASSIC &&
              FrameKinds[CAN_KIND_FD]->Kind == CAN_KIND_FD);

// The row that judges a record of Kind kind; a Kind no row has is judged by
// the FD rule, which refuses it on its Kind (FD_FRAME_KIND).
inline const FrameKind *frame_kind_of(uint8_t kind) {
    return kind < FRAME_KINDS ? FrameKinds[kind] : &FdFrames;
}

// A Kind's name as the report gives it: "classic", "FD"; "other" for a Kind no
// row has.
inline const char *frame_kind_name(uint8_t kind) {
    return kind < FRAME_KINDS ? FrameKinds[kind]->Name : "other";
}
