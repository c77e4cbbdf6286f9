// Frame lengths and data length codes: the one place that knows them. A DLC
// of 0-8 means 0-8 data bytes on both kinds of frame; on an FD frame 9-15
// mean 12, 16, 20, 24, 32, 48, 64 (on a classic frame they still mean 8). A
// payload between two FD lengths is padded up to the next one.
//
//   can_fd_dlc_to_len(9) => 12     can_fd_len_to_dlc(12) => 9
//   can_fd_len_to_dlc(13) => 10 (padded to 16)
#pragma once

#include <cstdint>

constexpr uint32_t CAN_MAX_LEN = 8;     // data bytes of a classic frame
constexpr uint32_t CAN_FD_MAX_LEN = 64; // data bytes of an FD frame
constexpr uint32_t CAN_FD_MAX_DLC = 15;

// Data bytes of an FD frame with this DLC; only the low 4 bits are read.
constexpr uint32_t can_fd_dlc_to_len(uint32_t dlc) {
    constexpr uint8_t lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    return lengths[dlc & 0xF];
}

// The smallest DLC whose FD length holds len bytes; 15 for anything above 64.
// From a table: every received and every checked FD frame asks it.
struct CanFdDlcTable {
    uint8_t dlc[CAN_FD_MAX_LEN + 1];
    constexpr CanFdDlcTable() : dlc() {
        for (uint32_t len = 0; len <= CAN_FD_MAX_LEN; ++len) {
            uint32_t d = 0;
            while (d < CAN_FD_MAX_DLC && can_fd_dlc_to_len(d) < len)
                ++d;
            dlc[len] = static_cast<uint8_t>(d);
        }
    }
};
inline constexpr CanFdDlcTable can_fd_dlc_table;

constexpr uint32_t can_fd_len_to_dlc(uint32_t len) {
    return len > CAN_FD_MAX_LEN ? CAN_FD_MAX_DLC : can_fd_dlc_table.dlc[len];
}

// True when len is one of the sixteen FD lengths (0-8, 12, ..., 64).
constexpr bool can_fd_valid_len(uint32_t len) {
    return len <= CAN_FD_MAX_LEN && can_fd_dlc_to_len(can_fd_len_to_dlc(len)) == len;
}

// Data bytes of a classic frame with this DLC: 9-15 mean 8.
constexpr uint32_t can_dlc_to_len(uint32_t dlc) {
    dlc &= 0xF;
    return dlc > CAN_MAX_LEN ? CAN_MAX_LEN : dlc;
}

static_assert(can_fd_len_to_dlc(0) == 0 && can_fd_len_to_dlc(8) == 8);
static_assert(can_fd_len_to_dlc(9) == 9 && can_fd_len_to_dlc(64) == 15);
static_assert(can_fd_len_to_dlc(65) == 15 && can_fd_len_to_dlc(255) == 15);
static_assert(can_fd_valid_len(48) && !can_fd_valid_len(47) && !can_fd_valid_len(65));

// The data-phase sample point taken when none is asked, in tenths of a
// percent, as Linux's bit timing calculation takes it: 750 above 800 kbit/s,
// 800 above 500 kbit/s, else 875.
constexpr uint32_t can_fd_default_sample_permille(uint32_t data_bit_rate) {
    return data_bit_rate > 800000 ? 750 : data_bit_rate > 500000 ? 800 : 875;
}

// Bits of a data frame from SOF to the end of the intermission, stuff bits
// aside, as Linux's can_frame_bits() counts them without stuffing. Classic:
// 19 (standard) or 39 (extended) bits of arbitration and control, the data,
// CRC 15, its delimiter, ACK 2, EOF 7, intermission 3: 47 or 67 and the
// data. FD: 22 (base) or 41 (extended) bits of header, the data, the CRC
// field with its fixed stuff bits and delimiter (28 bits up to 16 data
// bytes, 33 above), ACK 2, EOF 7, intermission 3. len is the data bytes sent
// (classic at most 8, FD at most 64).
//   classic, standard ID, 8 bytes: 47 + 64 = 111
//   FD, standard ID, 64 bytes: 22 + 512 + 33 + 12 = 579
constexpr uint32_t can_classic_frame_bits(bool extended, uint32_t len) {
    return (extended ? 67u : 47u) + 8 * len;
}
constexpr uint32_t can_fd_frame_bits(bool extended, uint32_t len) {
    return (extended ? 41u : 22u) + 8 * len + (len <= 16 ? 28u : 33u) + 12;
}

// The bits of those that run at the data rate in an FD frame with BRS: from
// the BRS bit's sample point to the CRC delimiter's, ESI, DLC, the data and
// the CRC field but its delimiter, and one bit for the two the switch parts
// (their parts at each rate add up to one bit of each, wherever the sample
// points lie). The rest of can_fd_frame_bits runs at the nominal rate.
//   64 bytes: 512 + 33 + 5 = 550 at the data rate, 579 - 550 = 29 nominal
constexpr uint32_t can_fd_data_phase_bits(uint32_t len) {
    return 8 * len + (len <= 16 ? 28u : 33u) + 5;
}

static_assert(can_classic_frame_bits(false, 8) == 111 && can_classic_frame_bits(true, 0) == 67);
static_assert(can_fd_frame_bits(false, 64) == 579 && can_fd_frame_bits(true, 16) == 41 + 128 + 40);
static_assert(can_fd_data_phase_bits(64) == 550 && can_fd_data_phase_bits(0) == 33);

// The same frames with the most stuff bits they can carry, as can-utils'
// canbusload counts a frame by default ("worst case bitstuffing"; its -i
// counts none, its -e the exact ones) and Linux's can_frame_bits() with bit
// stuffing: one after the first five bits of the stuffed part and one after
// every four more. The stuffed part runs from SOF to the end of the CRC on a
// classic frame (34 or 54 bits and the data) and to the end of the data on an
// FD frame (its CRC field's stuff bits are fixed, and counted above).
//   classic, standard ID, 8 bytes: 111 + (98 - 1) / 4 = 135, canbusload's 55 + 10 x 8
//   FD, standard ID, 64 bytes: 579 + (534 - 1) / 4 = 712
constexpr uint32_t can_worst_stuff_bits(uint32_t stuffed) {
    return stuffed == 0 ? 0 : (stuffed - 1) / 4;
}
constexpr uint32_t can_classic_frame_bits_worst(bool extended, uint32_t len) {
    return can_classic_frame_bits(extended, len) +
           can_worst_stuff_bits((extended ? 54u : 34u) + 8 * len);
}
constexpr uint32_t can_fd_frame_bits_worst(bool extended, uint32_t len) {
    return can_fd_frame_bits(extended, len) + can_worst_stuff_bits((extended ? 41u : 22u) + 8 * len);
}
// Of those, the bits at the data rate of an FD frame with BRS: its data phase
// and the stuff bits that follow the BRS bit. Stuff bit k comes after the
// stuffed part's bit 4k + 1, and the BRS bit is its 17th (base ID) or 36th
// (extended): 3 or 8 stuff bits come before it, at the nominal rate.
//   standard ID, 64 bytes: 550 + 133 - 3 = 680 at the data rate, 32 nominal
constexpr uint32_t can_fd_data_phase_bits_worst(bool extended, uint32_t len) {
    return can_fd_data_phase_bits(len) + can_worst_stuff_bits((extended ? 41u : 22u) + 8 * len) -
           (extended ? 8u : 3u);
}

static_assert(can_classic_frame_bits_worst(false, 8) == 55 + 10 * 8);
static_assert(can_classic_frame_bits_worst(true, 3) == 80 + 10 * 3);
static_assert(can_fd_frame_bits_worst(false, 64) == 712 && can_fd_data_phase_bits_worst(false, 64) == 680);
static_assert(can_fd_data_phase_bits_worst(true, 0) == 33 + 10 - 8);
