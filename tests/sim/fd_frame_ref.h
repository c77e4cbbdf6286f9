// The tests' own picture of a CAN FD frame on the wire, built bit by bit as
// text ('0' dominant, '1' recessive) from the frame layout of ISO 11898-1:2015,
// beside frame_ref.h's classic one, so that sim/bits.cpp's FD arithmetic is
// checked against a second, separate construction.
#pragma once

#include "can_length.h"
#include "can_types.h"
#include "frame_ref.h"

#include <cstdint>
#include <string>

// SOF to the end of the data field, unstuffed.
//   standard: SOF, ID(11), RRS, IDE, FDF, res, BRS, ESI, DLC(4), data
//   extended: SOF, ID 28-18 (11), SRR, IDE, ID 17-0 (18), RRS, FDF, res, BRS, ESI, DLC(4), data
// Data padded with 0 bytes up to the DLC's length.
inline std::string ref_fd_head(const CanFdFrame &f) {
    uint32_t dlc = can_fd_len_to_dlc(f.Length);
    std::string s = "0";
    if (f.Extended) {
        uint32_t id = f.ID & 0x1FFFFFFF;
        s += ref_bits(id >> 18, 11) + "11" + ref_bits(id & 0x3FFFF, 18) + "0";
    } else {
        s += ref_bits(f.ID & 0x7FF, 11) + "00";
    }
    s += "10"; // FDF recessive, res dominant
    s += (f.Flags & CAN_FD_BRS) ? '1' : '0';
    s += (f.Flags & CAN_FD_ESI) ? '1' : '0';
    s += ref_bits(dlc, 4);
    for (uint32_t i = 0; i < can_fd_dlc_to_len(dlc); ++i)
        s += ref_bits(i < f.Length ? f.Data[i] : 0, 8);
    return s;
}

// CRC-17 (0x1685B) or CRC-21 (0x102899) of a bit string, register starting
// with its top bit alone.
inline uint32_t ref_fd_crc(const std::string &bits, int width) {
    uint32_t poly = width == 17 ? 0x1685B : 0x102899;
    uint32_t top = 1u << (width - 1);
    uint32_t reg = top;
    for (char c : bits) {
        bool out = (reg & top) != 0;
        reg = (reg << 1) & ((top << 1) - 1);
        if ((c == '1') != out)
            reg ^= poly;
    }
    return reg;
}

struct RefFdWire {
    std::string stuffed;     // SOF to the end of the data, with dynamic stuff bits (none after the last)
    uint32_t dynamic;        // how many of them
    std::string stuff_count; // 3 Gray-coded bits of dynamic mod 8, then even parity
    int crc_width;           // 17 or 21
    uint32_t crc;            // over stuffed + stuff_count
    std::string crc_field;   // stuff count and CRC with their fixed stuff bits
    uint32_t total;          // crc_field, CRC delimiter, ACK, ACK delimiter, EOF, IFS
};

inline RefFdWire ref_fd_wire(const CanFdFrame &f) {
    RefFdWire r;
    std::string raw = ref_fd_head(f);
    r.stuffed = ref_stuff(raw);
    // A run of five that ends with the last data bit gets no dynamic stuff
    // bit: the fixed one before the stuff count follows at once. Stuffing
    // added one after the last bit when the last bit made the stuffed text
    // two longer.
    if (r.stuffed.size() == ref_stuff(raw.substr(0, raw.size() - 1)).size() + 2)
        r.stuffed.pop_back();
    r.dynamic = static_cast<uint32_t>(r.stuffed.size() - raw.size());
    const char *gray[8] = {"000", "001", "011", "010", "110", "111", "101", "100"};
    r.stuff_count = gray[r.dynamic % 8];
    int ones = 0;
    for (char c : r.stuff_count)
        ones += c == '1';
    r.stuff_count += ones % 2 ? '1' : '0';
    r.crc_width = can_fd_dlc_to_len(can_fd_len_to_dlc(f.Length)) <= 16 ? 17 : 21;
    r.crc = ref_fd_crc(r.stuffed + r.stuff_count, r.crc_width);
    std::string fixed = r.stuff_count + ref_bits(r.crc, r.crc_width);
    auto complement = [](char c) { return c == '0' ? '1' : '0'; };
    r.crc_field = complement(r.stuffed.back());
    for (size_t i = 0; i < fixed.size(); ++i) {
        r.crc_field += fixed[i];
        if (i % 4 == 3)
            r.crc_field += complement(fixed[i]);
    }
    r.total = static_cast<uint32_t>(r.stuffed.size() + r.crc_field.size()) + 1 + 2 + 7 + 3;
    return r;
}
