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
#include "stamps.h"
#include "test_frames.h"
#include "vci.h"
#include "vci_account.h"
#include "vci_stamps.h"

#include <gtest/gtest.h>

#include "monotonic.h"

#include <atomic>
#include <thread>
#include <utility>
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

// The stamps kept as runs (unpaced, a call's frames share its time): what a
// reader gets for each frame is what a stamp a frame would have given.
TEST(TxStampRuns, EachFrameReadsItsRunsStamp) {
    struct Put {
        uint64_t first, count; // frames first .. first + count - 1
        int64_t ns;
    };
    const struct {
        const char *intent;
        std::vector<Put> puts;
        uint64_t first;
        std::vector<int64_t> want; // from frame first on
    } cases[] = {
        {"a call's frames share its stamp, the next call has its own",
         {{0, 3, 1000}, {3, 2, 2000}},
         0,
         {1000, 1000, 1000, 2000, 2000, 0}},
        {"two calls of one time are one run",
         {{0, 2, 1000}, {2, 2, 1000}},
         0,
         {1000, 1000, 1000, 1000, 0}},
        {"a frame lost between two of one stamp has none",
         {{0, 2, 1000}, {3, 2, 1000}},
         0,
         {1000, 1000, 0, 1000, 1000}},
        {"the stream's first frame lost", {{1, 2, 1000}}, 0, {0, 1000, 1000, 0}},
        {"asked from within a run", {{0, 4, 1000}, {4, 4, 3000}}, 2, {1000, 1000, 3000, 3000}},
        {"asked past what was sent", {{0, 2, 1000}}, 5, {0, 0}},
        {"nothing sent", {}, 0, {0, 0}},
        {"a stamp before the ring's reach is none",
         {{0, 1, -(int64_t{1} << 47)}, {1, 1, 1000}},
         0,
         {0, 1000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        canlib::TxStampRuns runs;
        ASSERT_TRUE(runs.allocate(0));
        for (const Put &p : c.puts)
            for (uint64_t k = p.first; k < p.first + p.count; ++k)
                runs.put(k, p.ns);
        std::vector<int64_t> got(c.want.size(), -1);
        int32_t known = 0;
        for (int64_t w : c.want)
            known += w != 0;
        EXPECT_EQ(runs.read(c.first, static_cast<uint32_t>(got.size()), got.data()),
                  static_cast<uint32_t>(known));
        EXPECT_EQ(got, c.want);
    }
}

// However long or short the runs, the last CAN_TX_STAMPS_KEPT frames are
// kept, and none before them.
TEST(TxStampRuns, TheLastFramesKeptAreKnownAndNoneBefore) {
    const uint64_t kept = CAN_TX_STAMPS_KEPT;
    const struct {
        const char *intent;
        uint64_t per_run;
    } cases[] = {{"one long run", kept + 10}, {"a run a frame", 1}, {"runs of 3", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        canlib::TxStampRuns runs;
        ASSERT_TRUE(runs.allocate(0));
        const uint64_t sent = kept + 10;
        auto ns_of = [&](uint64_t k) { return static_cast<int64_t>(1000 + k / c.per_run); };
        for (uint64_t k = 0; k < sent; ++k)
            runs.put(k, ns_of(k));
        std::vector<int64_t> got(20);
        EXPECT_EQ(runs.read(0, 20, got.data()), 10u);
        for (uint64_t k = 0; k < 20; ++k)
            EXPECT_EQ(got[k], k < 10 ? 0 : ns_of(k)) << k;
        EXPECT_EQ(runs.read(sent - 20, 20, got.data()), 20u);
        for (uint64_t k = 0; k < 20; ++k)
            EXPECT_EQ(got[k], ns_of(sent - 20 + k)) << k;
    }
}

// A reader beside the writer, as a receiver reads while its sender sends:
// every stamp it gets is its frame's own (or none), across the slots'
// reuse; after the writer stops, the last frames are all known.
TEST(TxStampRuns, AReaderBesideTheWriterGetsEachFramesOwnStampOrNone) {
    constexpr uint64_t per_call = 7, calls = 3 * CAN_TX_STAMPS_KEPT / 4;
    // Every 50th call's last frame is lost.
    auto lost = [](uint64_t k) { return (k / per_call) % 50 == 0 && k % per_call == per_call - 1; };
    auto ns_of = [](uint64_t k) { return static_cast<int64_t>(1000 + 10 * (k / per_call)); };
    canlib::TxStampRuns runs;
    ASSERT_TRUE(runs.allocate(0));
    std::atomic<uint64_t> written{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t k = 0; k < calls * per_call; ++k) {
            if (!lost(k))
                runs.put(k, ns_of(k));
            if (k % per_call == per_call - 1)
                written.store(k + 1);
        }
        done.store(true);
    });
    uint64_t wrong = 0, reads = 0;
    int64_t out[64];
    while (!done.load()) {
        uint64_t w = written.load();
        uint64_t first = w > 40 ? w - 40 : 0;
        runs.read(first, 64, out);
        for (uint64_t i = 0; i < 64; ++i)
            wrong += out[i] != 0 && (lost(first + i) || out[i] != ns_of(first + i));
        ++reads;
    }
    writer.join();
    EXPECT_EQ(wrong, 0u) << "of " << reads << " reads";
    uint64_t sent = calls * per_call;
    runs.read(sent - 64, 64, out);
    for (uint64_t i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], lost(sent - 64 + i) ? 0 : ns_of(sent - 64 + i)) << i;
}

} // namespace
