// Frame length on the wire, after ISO 11898-1 (FD frames after
// its 2015 edition).
#include "sim/bits.h"
#include "can_length.h"

#include <array>

namespace canlib {

namespace {

// An FD frame from SOF to the end of the data, bit by bit in one pass. A
// stuff bit follows every five equal bits; it is their complement and starts
// the next run. It is sent with the next bit (owed until then), so the end
// of the stuffed part decides on one owed there: an FD frame does not send
// it, its fixed stuff bit before the stuff count stands in its place (the
// reading of controllers tested for conformance), and it is not counted. The
// CRC (CRC-17 or CRC-21, register from its top bit alone) runs over the bits
// with their stuff bits, so it goes bit by bit; the CRC is a parameter of the
// type, so each kind's loop is compiled for its own. A classic frame's CRC
// runs over the bits without their stuff bits, and goes by whole bytes
// (sim_count_classic, below).
template <uint32_t Poly, uint32_t Width> struct SimWire {
    static constexpr uint32_t crc_width = Width;
    uint32_t n = 0;     // bits, unstuffed
    uint32_t stuff = 0; // stuff bits
    uint32_t crc = 1u << (Width - 1);
    uint32_t last = 2; // no bit yet
    uint32_t run = 0;
    bool owed = false;   // a stuff bit after the last five equal bits, not yet sent
    uint32_t brs_at = 0; // bits on the wire before the BRS bit, stuff bits included

    // Without branches: a frame's bits are random, and a branch on each
    // one mispredicts half the time.
    void crc_put(uint32_t bit) {
        uint32_t next = bit ^ ((crc >> (Width - 1)) & 1);
        crc = ((crc << 1) & ((1u << Width) - 1)) ^ (-next & Poly);
    }

    void send_owed() {
        if (!owed)
            return;
        owed = false;
        ++stuff;
        crc_put(last);
    }

    // Bits on the wire so far, an owed stuff bit included.
    uint32_t on_wire() const { return n + stuff + (owed ? 1 : 0); }

    void put(uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            uint32_t bit = (value >> i) & 1;
            send_owed();
            ++n;
            crc_put(bit);
            run = bit == last ? run + 1 : 1;
            last = bit;
            if (run == 5) {
                owed = true;
                last ^= 1;
                run = 1;
            }
        }
    }
};

using SimFd17Wire = SimWire<0x1685B, 17>;  // up to 16 data bytes
using SimFd21Wire = SimWire<0x102899, 21>; // above

// What the builder reads of a frame of either kind.
struct SimFields {
    uint32_t id; // cut to 11 or 29 bits
    bool extended;
    bool remote; // classic only
    bool fd;     // FD format: FDF recessive, BRS and ESI follow
    bool brs;
    bool esi;
    uint32_t dlc;   // 0..15
    uint32_t bytes; // data bytes the DLC gives
    uint32_t given; // of them, those the record holds; the rest are sent as 0
    const uint8_t *data;
};

SimFields sim_fields(const CanFrame &frame) {
    bool remote = frame.RemoteFlag != 0;
    uint32_t dlc = frame.Length & 0xF;
    return {.id = frame.ID & (frame.Extended ? 0x1FFFFFFFu : 0x7FFu),
            .extended = frame.Extended != 0,
            .remote = remote,
            .fd = false,
            .brs = false,
            .esi = false,
            .dlc = dlc,
            .bytes = remote ? 0 : can_dlc_to_len(dlc),
            .given = CAN_MAX_LEN,
            .data = frame.Data};
}

// An FD record's fields; a Length between two FD lengths is padded up to the
// next one with bytes of 0.
SimFields sim_fields_fd(const CanFdFrame &frame) {
    uint32_t dlc = can_fd_len_to_dlc(frame.Length);
    return {.id = frame.ID & (frame.Extended ? 0x1FFFFFFFu : 0x7FFu),
            .extended = frame.Extended != 0,
            .remote = false,
            .fd = true,
            .brs = (frame.Flags & CAN_FD_BRS) != 0,
            .esi = (frame.Flags & CAN_FD_ESI) != 0,
            .dlc = dlc,
            .bytes = can_fd_dlc_to_len(dlc),
            .given = frame.Length,
            .data = frame.Data};
}

// SOF to the end of the data, by format:
//   classic standard  SOF, ID(11), RTR, IDE, r0, DLC(4)
//   classic extended  SOF, ID 28-18, SRR, IDE, ID 17-0, RTR, r1, r0, DLC(4)
//   FD standard       SOF, ID(11), RRS, IDE, FDF, res, BRS, ESI, DLC(4)
//   FD extended       SOF, ID 28-18, SRR, IDE, ID 17-0, RRS, FDF, res, BRS, ESI, DLC(4)
// RRS, in the place of RTR, is always dominant.
template <class Wire> void sim_build(const SimFields &f, Wire &w) {
    uint32_t rtr = f.fd ? 0 : f.remote;
    w.put(0, 1); // SOF
    if (f.extended) {
        w.put(f.id >> 18, 11);
        w.put(1, 1); // SRR
        w.put(1, 1); // IDE
        w.put(f.id & 0x3FFFF, 18);
        w.put(rtr, 1);
        if (!f.fd)
            w.put(0, 1); // r1
    } else {
        w.put(f.id, 11);
        w.put(rtr, 1);
        w.put(0, 1); // IDE
    }
    if (f.fd) {
        w.put(1, 1); // FDF
        w.put(0, 1); // res
        w.brs_at = w.on_wire();
        w.put(f.brs, 1);
        w.put(f.esi, 1);
    } else {
        w.put(0, 1); // r0
    }
    w.put(f.dlc, 4);
    for (uint32_t i = 0; i < f.bytes; ++i)
        w.put(i < f.given ? f.data[i] : 0, 8);
}

// A classic frame's bits laid down unstuffed, for counting by whole bytes
// below (SimWire's bit-serial loop was an eighth of a paced run's CPU): at
// most 118 bits to the end of its CRC, the last one laid down lowest.
struct SimClassicBits {
    unsigned __int128 bits = 0;
    uint32_t n = 0;
    uint32_t brs_at = 0; // a classic frame has no BRS bit
    uint32_t on_wire() const { return n; }
    void put(uint32_t value, int width) {
        bits = bits << width | (value & ((1u << width) - 1));
        n += width;
    }
    // The 8 bits from bit at on (0: the first laid down).
    uint32_t byte_at(uint32_t at) const {
        return static_cast<uint32_t>(bits >> (n - at - 8)) & 0xFF;
    }
    uint32_t bit_at(uint32_t at) const { return static_cast<uint32_t>(bits >> (n - at - 1)) & 1; }
};

// x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1
constexpr uint32_t SIM_CRC15_POLY = 0x4599;

// CRC-15 8 bits at a time: the register after 8 bits from 0 whose first is
// the top bit of i.
constexpr std::array<uint16_t, 256> sim_crc15_table = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 7;
        for (int k = 0; k < 8; ++k)
            crc = ((crc << 1) ^ ((crc & 0x4000) ? SIM_CRC15_POLY : 0)) & 0x7FFF;
        t[i] = static_cast<uint16_t>(crc);
    }
    return t;
}();

// Stuffing 8 bits at a time. The state is the last bit's level x 5 + its
// run of equal bits (1-4; 0 before the first bit): a run of 5 gets a stuff
// bit of the other level, which starts the next run.
constexpr uint32_t sim_stuff_bit(uint32_t state, uint32_t bit, uint32_t &stuff) {
    uint32_t last = state / 5, run = state % 5;
    run = run != 0 && bit == last ? run + 1 : 1;
    if (run == 5) {
        ++stuff;
        return (bit ^ 1) * 5 + 1;
    }
    return bit * 5 + run;
}
struct SimStuffStep {
    uint8_t stuff, state;
};
constexpr std::array<std::array<SimStuffStep, 256>, 10> sim_stuff_table = [] {
    std::array<std::array<SimStuffStep, 256>, 10> t{};
    for (uint32_t s = 0; s < 10; ++s)
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t state = s, stuff = 0;
            for (int i = 7; i >= 0; --i)
                state = sim_stuff_bit(state, (v >> i) & 1, stuff);
            t[s][v] = {static_cast<uint8_t>(stuff), static_cast<uint8_t>(state)};
        }
    return t;
}();

struct SimClassicCount {
    uint32_t n;     // bits SOF to the end of the CRC, unstuffed
    uint32_t stuff; // stuff bits among them (the last one's is sent after the CRC)
    uint32_t crc;
};

// A classic frame from SOF to the end of its CRC, dynamically stuffed.
SimClassicCount sim_count_classic(const CanFrame &frame) {
    SimClassicBits w;
    sim_build(sim_fields(frame), w);
    uint32_t crc = 0, at = 0;
    for (; at < w.n % 8; ++at)
        crc = ((crc << 1) ^ (((crc >> 14) ^ w.bit_at(at)) & 1 ? SIM_CRC15_POLY : 0)) & 0x7FFF;
    for (; at < w.n; at += 8)
        crc = ((crc << 8) ^ sim_crc15_table[((crc >> 7) ^ w.byte_at(at)) & 0xFF]) & 0x7FFF;
    w.put(crc, 15);
    uint32_t state = 0, stuff = 0;
    for (at = 0; at < w.n % 8; ++at)
        state = sim_stuff_bit(state, w.bit_at(at), stuff);
    for (; at < w.n; at += 8) {
        SimStuffStep step = sim_stuff_table[state][w.byte_at(at)];
        stuff += step.stuff;
        state = step.state;
    }
    return {w.n, stuff, crc};
}

// An FD frame's wire: the dynamically stuffed part bit by bit, then the stuff
// count into the CRC, and the fixed-stuffed CRC field by its length alone.
template <class Wire> SimFdBits sim_fd_wire(const SimFields &f) {
    Wire w;
    sim_build(f, w);
    w.owed = false; // the fixed stuff bit takes its place
    SimFdBits b = {};
    // The stuff count: dynamic stuff bits mod 8, Gray-coded, and even parity.
    uint32_t count = w.stuff % 8;
    uint32_t gray = count ^ (count >> 1);
    uint32_t parity = (gray ^ (gray >> 1) ^ (gray >> 2)) & 1;
    b.stuff_count = gray << 1 | parity;
    for (int i = 3; i >= 0; --i)
        w.crc_put((b.stuff_count >> i) & 1);
    b.crc = w.crc;
    b.crc_width = Wire::crc_width;
    b.dynamic_stuff = w.stuff;
    // One fixed stuff bit before the stuff count, one after every 4 bits of
    // stuff count and CRC: 6 with CRC-17, 7 with CRC-21.
    b.fixed_stuff = 1 + (4 + Wire::crc_width) / 4;
    uint32_t crc_field = 4 + Wire::crc_width + b.fixed_stuff; // to the CRC delimiter
    uint32_t head = w.n + w.stuff;                            // SOF to the end of the data
    b.before_brs = w.brs_at;
    b.brs_to_delimiter = head - w.brs_at - 1 + crc_field;
    b.total = head + crc_field + 1 + 2 + 7 + 3; // CRC delim; ACK, ACK delim; EOF; IFS
    return b;
}

} // namespace

uint32_t sim_stuff_bits(const CanFrame &frame) {
    return sim_count_classic(frame).stuff;
}

uint32_t sim_frame_bits(const CanFrame &frame) {
    SimClassicCount c = sim_count_classic(frame);
    return c.n + c.stuff + 3 + 7 + 3; // CRC delim, ACK, ACK delim; EOF; IFS
}

SimFdBits sim_fd_bits(const CanFdFrame &frame) {
    if (frame.Kind != CAN_KIND_FD) {
        SimFdBits b = {};
        CanFrame classic = {};
        classic.ID = frame.ID;
        classic.Extended = frame.Extended;
        classic.RemoteFlag = frame.RemoteFlag;
        classic.Length = frame.Length;
        for (uint32_t i = 0; i < CAN_MAX_LEN; ++i)
            classic.Data[i] = frame.Data[i];
        SimClassicCount c = sim_count_classic(classic);
        b.dynamic_stuff = c.stuff;
        b.crc = c.crc;
        b.crc_width = 15;
        b.total = c.n + c.stuff + 3 + 7 + 3;
        return b;
    }
    SimFields f = sim_fields_fd(frame);
    return f.bytes <= 16 ? sim_fd_wire<SimFd17Wire>(f) : sim_fd_wire<SimFd21Wire>(f);
}

uint32_t sim_fd_frame_bits(const CanFdFrame &frame) {
    return sim_fd_bits(frame).total;
}

uint64_t sim_fd_frame_ns(const CanFdFrame &frame, const SimPhase &nominal, const SimPhase &data) {
    return sim_fd_bits_ns(sim_fd_bits(frame),
                          frame.Kind == CAN_KIND_FD && (frame.Flags & CAN_FD_BRS), nominal, data);
}

uint64_t sim_fd_bits_ns(const SimFdBits &b, bool brs, const SimPhase &nominal,
                        const SimPhase &data) {
    uint64_t tn = nominal.bit_ns, td = data.bit_ns;
    if (!brs)
        return b.total * tn;
    // In thousandths of a ns: the nominal rate up to the BRS bit's sample
    // point, the data rate from there to the CRC delimiter's sample point, the
    // nominal rate for the rest. The two split bits add up to one bit of each
    // rate, so the sum does not depend on the sample points.
    uint64_t spn = nominal.sample_permille, spd = data.sample_permille;
    uint64_t t = (b.before_brs * 1000 + spn) * tn; // SOF .. BRS sample point
    t += (1000 - spd) * td;                        // rest of BRS
    t += b.brs_to_delimiter * 1000 * td;           // ESI .. end of CRC field
    t += spd * td;                                 // CRC delimiter to its sample point
    t += (1000 - spn) * tn;                        // rest of the CRC delimiter
    t += (b.total - b.before_brs - 1 - b.brs_to_delimiter - 1) * 1000 * tn; // ACK .. IFS
    return (t + 500) / 1000;
}

} // namespace canlib
