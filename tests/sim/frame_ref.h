// The tests' own picture of a classic CAN data frame on the wire, built bit by
// bit as text ('0' dominant, '1' recessive) from the frame layout, so the
// card's arithmetic in sim/bits.cpp is checked against a second, separate
// construction rather than against itself.
#pragma once

#include "can_types.h"

#include <cstdint>
#include <string>

// SOF to the end of the data field, unstuffed.
//   standard: SOF, ID(11), RTR, IDE, r0, DLC(4), data
//   extended: SOF, ID 28-18 (11), SRR, IDE, ID 17-0 (18), RTR, r1, r0, DLC(4), data
inline std::string ref_head(const CanFrame &f) {
    std::string s = "0"; // SOF, dominant
    auto put = [&s](uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i)
            s += ((value >> i) & 1) ? '1' : '0';
    };
    bool rtr = f.RemoteFlag != 0;
    if (f.Extended) {
        uint32_t id = f.ID & 0x1FFFFFFF;
        put(id >> 18, 11);
        s += "11"; // SRR, IDE: recessive
        put(id & 0x3FFFF, 18);
        s += rtr ? '1' : '0';
        s += "00"; // r1, r0
    } else {
        put(f.ID & 0x7FF, 11);
        s += rtr ? '1' : '0';
        s += "00"; // IDE, r0
    }
    put(f.Length, 4);
    if (!rtr)
        for (int i = 0; i < f.Length && i < 8; ++i)
            put(f.Data[i], 8);
    return s;
}

// The 15-bit CRC of a bit string: x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1
// (0x4599), register starting at 0, message bits shifted in first to last.
inline uint32_t ref_crc(const std::string &bits) {
    uint32_t reg = 0;
    for (char c : bits) {
        uint32_t in = c == '1';
        uint32_t top = (reg >> 14) & 1;
        reg = (reg << 1) & 0x7FFF;
        if (in != top)
            reg ^= 0x4599;
    }
    return reg;
}

inline std::string ref_bits(uint32_t value, int width) {
    std::string s;
    for (int i = width - 1; i >= 0; --i)
        s += ((value >> i) & 1) ? '1' : '0';
    return s;
}

// SOF to the end of the CRC, unstuffed.
inline std::string ref_unstuffed(const CanFrame &f) {
    std::string head = ref_head(f);
    return head + ref_bits(ref_crc(head), 15);
}

// The same with a stuff bit written after every run of five equal bits; the
// stuff bit is the complement and is the first bit of the next run.
inline std::string ref_stuff(const std::string &bits) {
    std::string out;
    int run = 0;
    char last = 0;
    for (char c : bits) {
        out += c;
        run = c == last ? run + 1 : 1;
        last = c;
        if (run == 5) {
            last = c == '0' ? '1' : '0';
            out += last;
            run = 1;
        }
    }
    return out;
}

// Whole frame on the wire, in bits: stuffed SOF..CRC, then CRC delimiter, ACK
// slot, ACK delimiter, 7 EOF bits and 3 bits of intermission.
inline uint32_t ref_wire_bits(const CanFrame &f) {
    return static_cast<uint32_t>(ref_stuff(ref_unstuffed(f)).size()) + 3 + 7 + 3;
}

inline uint32_t ref_stuff_count(const CanFrame &f) {
    std::string raw = ref_unstuffed(f);
    return static_cast<uint32_t>(ref_stuff(raw).size() - raw.size());
}
