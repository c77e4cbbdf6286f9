// Bit timing and frame length on the wire, after ISO 11898-1.
#include "sim_bits.h"

namespace canlib {

SimTiming sim_decode_timing(uint8_t t0, uint8_t t1) {
    SimTiming t;
    t.brp = t0 & 0x3F;
    t.sjw = (t0 >> 6) & 0x3;
    t.tseg1 = t1 & 0xF;
    t.tseg2 = (t1 >> 4) & 0x7;
    t.sam = (t1 >> 7) & 0x1;
    t.quanta = 1 + (t.tseg1 + 1) + (t.tseg2 + 1);
    t.sample_quanta = 1 + (t.tseg1 + 1);
    t.bit_ns = 125 * (t.brp + 1) * t.quanta;
    t.bit_rate = (1000000000u + t.bit_ns / 2) / t.bit_ns;
    return t;
}

bool sim_same_timing(const SimTiming &a, const SimTiming &b) {
    return a.bit_ns == b.bit_ns && a.sample_quanta * b.quanta == b.sample_quanta * a.quanta;
}

uint32_t sim_sample_permille(const SimTiming &t) {
    return (1000 * t.sample_quanta + t.quanta / 2) / t.quanta;
}

namespace {

// The frame from SOF to the end of the CRC, bit by bit in one pass: the CRC
// runs over the bits up to the end of the data, and stuffing over all of
// them. A stuff bit follows every five equal bits; it is their complement and
// starts the next run.
struct SimWire {
    uint32_t n = 0;     // bits, unstuffed
    uint32_t stuff = 0; // stuff bits
    uint32_t crc = 0;
    uint32_t last = 2; // no bit yet
    uint32_t run = 0;

    void put(uint32_t value, int width, bool in_crc = true) {
        for (int i = width - 1; i >= 0; --i) {
            uint32_t bit = (value >> i) & 1;
            ++n;
            if (in_crc) {
                uint32_t next = bit ^ ((crc >> 14) & 1);
                crc = (crc << 1) & 0x7FFF;
                if (next)
                    crc ^= 0x4599;
            }
            if (bit == last) {
                if (++run == 5) {
                    ++stuff;
                    last ^= 1;
                    run = 1;
                }
            } else {
                last = bit;
                run = 1;
            }
        }
    }
};

void sim_build(const CanFrame &frame, SimWire &w) {
    bool remote = frame.RemoteFlag != 0;
    uint32_t dlc = frame.Length & 0xF;
    w.put(0, 1); // SOF
    if (frame.Extended) {
        uint32_t id = frame.ID & 0x1FFFFFFF;
        w.put(id >> 18, 11);
        w.put(1, 1); // SRR
        w.put(1, 1); // IDE
        w.put(id & 0x3FFFF, 18);
        w.put(remote, 1);
        w.put(0, 2); // r1, r0
    } else {
        w.put(frame.ID & 0x7FF, 11);
        w.put(remote, 1);
        w.put(0, 2); // IDE, r0
    }
    w.put(dlc, 4);
    uint32_t bytes = remote ? 0 : (dlc > 8 ? 8 : dlc);
    for (uint32_t i = 0; i < bytes; ++i)
        w.put(frame.Data[i], 8);
    w.put(w.crc, 15, false);
}

} // namespace

uint32_t sim_stuff_bits(const CanFrame &frame) {
    SimWire w;
    sim_build(frame, w);
    return w.stuff;
}

uint32_t sim_frame_bits(const CanFrame &frame) {
    SimWire w;
    sim_build(frame, w);
    return w.n + w.stuff + 3 + 7 + 3; // CRC delim, ACK, ACK delim; EOF; IFS
}

} // namespace canlib
