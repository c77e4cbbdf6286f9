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
constexpr uint32_t can_fd_len_to_dlc(uint32_t len) {
    uint32_t dlc = 0;
    while (dlc < CAN_FD_MAX_DLC && can_fd_dlc_to_len(dlc) < len)
        ++dlc;
    return dlc;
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
