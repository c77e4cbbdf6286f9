// The simulated card's transmit stamps (vci_stamps.h): paced, each frame's
// start of frame on the wire, to the ns, and its receive stamp the end of
// its last bit, so a frame's latency is its wire time (its bit count from
// can_length.h, and the stuff bits of the tests' own bit picture) plus the
// card's delivery, the receive record's 0.1 ms step; unpaced, the call's
// time. The stream numbering: frames accepted since the start, across calls.
#include "can_length.h"
#include "frame_ref.h"
#include "frames.h"
#include "params.h"
#include "sim_test_util.h"
#include "test_frames.h"
#include "vci.h"
#include "vci_account.h"
#include "vci_stamps.h"

#include <gtest/gtest.h>

#include "monotonic.h"

#include <vector>

namespace {

std::vector<CanFrame> made_frames(size_t n) {
    TxType = 0;
    std::vector<CanFrame> v(n);
    for (CanFrame &f : v)
        generate_frame(&f);
    return v;
}

// Bits of the frame on the wire: can_length.h's count, stuff bits aside,
// and the stuff bits of the reference picture.
int64_t wire_bits(const CanFrame &sent) {
    CanFrame f = sim_carried(sent);
    std::string plain = ref_unstuffed(f);
    uint32_t stuff = static_cast<uint32_t>(ref_stuff(plain).size() - plain.size());
    return can_classic_frame_bits(f.Extended != 0, f.Length) + stuff;
}

std::vector<int64_t> stamps(const TestCard &card, int ch, uint64_t first, uint32_t n,
                            int32_t *known) {
    std::vector<int64_t> out(n, -1);
    *known = VCI_ReadTxStamps(card.type, card.idx, ch, first, n, out.data());
    return out;
}

TEST(SimStamps, PacedStampIsTheStartOfFrameAndTheLatencyItsWireTime) {
    const struct {
        const char *intent;
        uint8_t t0, t1;
        int64_t bit_ns;
    } rates[] = {
        {"1 Mbit/s", 0x00, 0x14, 1000},
        {"500 kbit/s", 0x00, 0x1C, 2000},
        {"125 kbit/s", 0x03, 0x1C, 8000},
    };
    sim_env(nullptr);
    for (const auto &r : rates) {
        SCOPED_TRACE(r.intent);
        TestCard card;
        card.up(0, r.t0, r.t1);
        card.up(1, r.t0, r.t1);
        int32_t tx = -1, rx = -1;
        ASSERT_EQ(VCI_ReadStampClocks(card.type, card.idx, 0, &tx, &rx), 1);
        EXPECT_EQ(tx, CAN_CLOCK_WIRE);
        EXPECT_EQ(rx, CAN_CLOCK_WIRE);
        int64_t base = 0;
        ASSERT_EQ(VCI_ReadTimeBase(card.type, card.idx, &base), 1);

        std::vector<CanFrame> batch = made_frames(50);
        int64_t before = monotonic_ns();
        ASSERT_EQ(card.send(0, batch), batch.size());
        int64_t after = monotonic_ns();
        int32_t known = 0;
        std::vector<int64_t> st = stamps(card, 0, 0, 51, &known);
        ASSERT_EQ(known, 50);
        EXPECT_EQ(st[50], 0) << "a frame not sent has no stamp";
        // The bus was idle: the first frame starts within the call, and
        // each of the rest where the one before it ended.
        EXPECT_GE(st[0], before);
        EXPECT_LE(st[0], after);
        std::vector<CanFrame> got = card.drain(1, batch.size(), 100);
        ASSERT_EQ(got.size(), batch.size());
        for (size_t k = 0; k < batch.size(); ++k) {
            SCOPED_TRACE(k);
            int64_t wire = wire_bits(batch[k]) * r.bit_ns;
            if (k + 1 < batch.size()) {
                EXPECT_EQ(st[k + 1] - st[k], wire);
            }
            // Received at the end of its last bit; the record holds that in
            // 0.1 ms steps.
            EXPECT_EQ(got[k].TimeStamp, static_cast<uint32_t>((st[k] + wire - base) / 100000));
            // The latency the tool reads: the step's end less the stamp.
            int64_t latency = base + (int64_t{got[k].TimeStamp} + 1) * 100000 - st[k];
            EXPECT_GE(latency, wire);
            EXPECT_LT(latency, wire + 100000);
        }
    }
}

TEST(SimStamps, TheStreamCountsFramesAcceptedSinceTheStartAcrossCalls) {
    // Every second call accepts one frame fewer: the stream has no hole.
    sim_env(nullptr, "txshort=2");
    TestCard card;
    card.up(0);
    card.up(1);
    std::vector<CanFrame> batch = made_frames(10);
    uint32_t accepted = 0;
    for (int call = 0; call < 4; ++call)
        accepted += card.send(0, batch);
    ASSERT_EQ(accepted, 38u);
    int32_t known = 0;
    std::vector<int64_t> st = stamps(card, 0, 0, 40, &known);
    EXPECT_EQ(known, 38);
    for (uint32_t k = 0; k + 1 < accepted; ++k)
        EXPECT_GT(st[k + 1], st[k]) << k;
    EXPECT_EQ(st[38], 0);
    EXPECT_EQ(st[39], 0);
    // From the middle of the stream: the same stamps.
    std::vector<int64_t> tail = stamps(card, 0, 30, 8, &known);
    EXPECT_EQ(known, 8);
    for (uint32_t k = 0; k < 8; ++k)
        EXPECT_EQ(tail[k], st[30 + k]);
    // Channel 1 sent nothing.
    stamps(card, 1, 0, 4, &known);
    EXPECT_EQ(known, 0);
    card.drain(1, accepted, 100);
}

TEST(SimStamps, UnpacedStampIsTheCallsTimeAndSaysSo) {
    sim_env("0");
    TestCard card;
    card.up(0);
    card.up(1);
    int32_t tx = -1, rx = -1;
    ASSERT_EQ(VCI_ReadStampClocks(card.type, card.idx, 0, &tx, &rx), 1);
    EXPECT_EQ(tx, CAN_CLOCK_CALL);
    EXPECT_EQ(rx, CAN_CLOCK_CALL);
    std::vector<CanFrame> batch = made_frames(20);
    int64_t before = monotonic_ns();
    ASSERT_EQ(card.send(0, batch), batch.size());
    int64_t after = monotonic_ns();
    int32_t known = 0;
    std::vector<int64_t> st = stamps(card, 0, 0, 20, &known);
    ASSERT_EQ(known, 20);
    for (int64_t s : st) {
        EXPECT_EQ(s, st[0]) << "one call, one time";
        EXPECT_GE(s, before);
        EXPECT_LE(s, after);
    }
    card.drain(1, batch.size(), 100);
}

TEST(SimStamps, NoStampsOfAChannelNotStartedOrACardNotOpen) {
    sim_env(nullptr);
    int64_t out[2] = {7, 7};
    int32_t tx = 0, rx = 0;
    EXPECT_EQ(VCI_ReadTxStamps(16, 3, 0, 0, 2, out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(VCI_ReadStampClocks(16, 3, 0, &tx, &rx), 0);
    TestCard card;
    ASSERT_TRUE(card.init(0, 0x00, 0x14));
    EXPECT_EQ(VCI_ReadTxStamps(card.type, card.idx, 0, 0, 2, out), 0);
    EXPECT_EQ(VCI_ReadStampClocks(card.type, card.idx, 0, &tx, &rx), 0);
    EXPECT_EQ(VCI_ReadTxStamps(card.type, card.idx, 5, 0, 2, out), 0);
}

} // namespace
