// The matching on its own: streams of hand-made frames in the record of what
// was sent, a receiver's frames in a given order, and what it makes of them.
#include "fake_vci.h"
#include "frames.h"
#include "match.h"
#include "params.h"
#include "receiver.h"
#include "run_record.h"
#include "sent.h"
#include "series.h"
#include "test_frames.h"
#include "vci_stamps.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A frame that obeys the rule, of Length 1 with data byte v (v < 256), or
// longer for v >= 256.
CanFrame frame_of(uint32_t v) {
    CanFrame f = {};
    f.Length = v < 256 ? 1 : 4;
    for (int i = 0; i < f.Length; ++i)
        f.Data[i] = static_cast<uint8_t>(v >> (8 * i));
    uint32_t x = 0;
    for (int i = 0; i < f.Length; ++i)
        x ^= f.Data[i];
    f.ID = x | static_cast<uint32_t>(f.Length - 1) << 8;
    return f;
}

// The senders' streams, as one batch each, and a receiver's findings.
struct Fixture {
    std::unique_ptr<RxFindings> found = std::make_unique<RxFindings>();
    explicit Fixture(const std::vector<std::vector<uint32_t>> &streams) {
        ChMask = 0;
        for (size_t s = 0; s < streams.size(); ++s)
            ChMask |= 1 << s;
        TxFrames = 1 << 16;
        EXPECT_TRUE(sent_log_open(static_cast<uint32_t>(TxFrames)));
        for (size_t s = 0; s < streams.size(); ++s) {
            std::vector<CanFrame> frames;
            for (uint32_t v : streams[s])
                frames.push_back(frame_of(v));
            sent_log_add_batch(static_cast<int>(s), 0, frames.data(),
                               static_cast<uint32_t>(frames.size()), 1);
            TxSent[s] = frames.size();
        }
        found->Series.SlotNs = SERIES_SLOT_NS;
    }
    ~Fixture() { sent_log_close(); }
    void receive(const std::vector<uint32_t> &values) {
        for (uint32_t v : values) {
            CanFrame f = frame_of(v);
            match_frame(found.get(), &f, 2, 2);
        }
        match_finish(found.get());
    }
    const SenderMatch &of(int s) const { return found->Match.From[s]; }
};

struct Expect {
    uint64_t matched, lost, duplicated, out_of_order;
    int64_t first_lost; // frame index from 0, -1: none
};

struct MatchCase {
    const char *intent;
    std::vector<std::vector<uint32_t>> streams;
    std::vector<uint32_t> received;
    std::vector<Expect> want; // per sender
    uint64_t foreign;
};

const MatchCase cases[] = {
    {"one stream in order", {{300, 301, 302}}, {300, 301, 302}, {{3, 0, 0, 0, -1}}, 0},
    {"a short frame both senders expect: the next frame tells whose",
     {{7, 300}, {7, 301}},
     {7, 301, 7, 300},
     {{2, 0, 0, 0, -1}, {2, 0, 0, 0, -1}},
     0},
    {"the same short frame over and over from two senders",
     {{7, 7, 7, 7}, {7, 7, 7, 7}},
     {7, 7, 7, 7, 7, 7, 7, 7},
     {{4, 0, 0, 0, -1}, {4, 0, 0, 0, -1}},
     0},
    {"ambiguity still open at the end: the way that misses nothing",
     {{7, 8}, {8, 7}},
     {7, 8, 8, 7},
     {{2, 0, 0, 0, -1}, {2, 0, 0, 0, -1}},
     0},
    {"a swap at the stream's head", {{300, 301, 302}}, {301, 300, 302}, {{3, 0, 0, 1, -1}}, 0},
    {"a swap in the middle", {{300, 301, 302, 303}}, {300, 302, 301, 303}, {{4, 0, 0, 1, -1}}, 0},
    {"a loss at the very end", {{300, 301, 302}}, {300, 301}, {{2, 1, 0, 0, 2}}, 0},
    {"a loss at the very start", {{300, 301, 302}}, {301, 302}, {{2, 1, 0, 0, 0}}, 0},
    {"a duplicate of the last frame",
     {{300, 301, 302}},
     {300, 301, 302, 302},
     {{3, 0, 1, 0, -1}},
     0},
    {"a loss hidden by a duplicate",
     {{300, 301, 302, 303}},
     {300, 302, 302, 303},
     {{3, 1, 1, 0, 1}},
     0},
    {"a frame nobody sent", {{300, 301}}, {300, 999, 301}, {{2, 0, 0, 0, -1}}, 1},
    {"a sender not heard at all is not judged here",
     {{300, 301}, {400, 401}},
     {300, 301},
     {{2, 0, 0, 0, -1}, {0, 2, 0, 0, 0}},
     0},
};

TEST(Match, EachFrameFindsItsSend) {
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.intent);
        Fixture fx(c.streams);
        fx.receive(c.received);
        for (size_t s = 0; s < c.want.size(); ++s) {
            SCOPED_TRACE("sender " + std::to_string(s));
            const SenderMatch &m = fx.of(static_cast<int>(s));
            const Expect &e = c.want[s];
            EXPECT_EQ(m.Matched, e.matched);
            EXPECT_EQ(match_lost(&m, TxSent[s]), e.lost);
            EXPECT_EQ(m.Duplicated, e.duplicated);
            EXPECT_EQ(m.OutOfOrder, e.out_of_order);
            FrameRef first = match_first_lost(&SentLogs[s], &m, TxSent[s]);
            EXPECT_EQ(first.Known ? static_cast<int64_t>(first.Index) : -1, e.first_lost);
        }
        EXPECT_EQ(fx.found->Match.Foreign, c.foreign);
    }
}

// Healthy runs: every frame arrives, each sender's in order, the senders
// interleaved at random. However alike the frames, the matching must find
// nothing wrong. Streams of the tool's own frames, and streams of Length 1
// frames drawn from only 16 contents, where nearly every frame is ambiguous.
TEST(Match, NoHealthyInterleavingIsMisjudged) {
    std::mt19937 rng(12345);
    const struct {
        const char *intent;
        uint32_t contents; // 0: the tool's generator
        int trials;
    } kinds[] = {{"the tool's frames", 0, 40}, {"16 short contents", 16, 200}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.intent);
        for (int t = 0; t < k.trials; ++t) {
            int senders = 2 + t % 3;
            std::vector<std::vector<uint32_t>> streams(senders);
            std::vector<std::vector<CanFrame>> frames(senders);
            for (int s = 0; s < senders; ++s)
                for (int i = 0; i < 300; ++i) {
                    CanFrame f;
                    if (k.contents == 0) {
                        generate_frame(&f);
                    } else {
                        f = frame_of(rng() % k.contents);
                    }
                    frames[s].push_back(f);
                }
            ChMask = (1 << senders) - 1;
            TxFrames = 1 << 16;
            ASSERT_TRUE(sent_log_open(static_cast<uint32_t>(TxFrames)));
            for (int s = 0; s < senders; ++s) {
                sent_log_add_batch(s, 0, frames[s].data(), 300, 1);
                TxSent[s] = 300;
            }
            auto found = std::make_unique<RxFindings>();
            found->Series.SlotNs = SERIES_SLOT_NS;
            std::vector<size_t> next(senders, 0);
            for (int left = senders * 300; left > 0; --left) {
                int s;
                do
                    s = static_cast<int>(rng() % senders);
                while (next[s] == 300);
                match_frame(found.get(), &frames[s][next[s]++], 2, 2);
            }
            match_finish(found.get());
            for (int s = 0; s < senders; ++s) {
                const SenderMatch &m = found->Match.From[s];
                ASSERT_EQ(m.Matched, 300u) << "trial " << t << " sender " << s;
                ASSERT_EQ(match_lost(&m, 300), 0u);
                ASSERT_EQ(m.Duplicated + m.OutOfOrder, 0u);
            }
            ASSERT_EQ(found->Match.Foreign, 0u);
            sent_log_close();
        }
    }
}

TEST(Match, DelaysAreBucketedWithinThreePercent) {
    for (int64_t ns : {int64_t{0}, int64_t{999}, int64_t{63999}, int64_t{64000}, int64_t{1234567},
                       int64_t{987654321}, int64_t{3600} * 1000000000}) {
        SCOPED_TRACE(ns);
        int64_t mid = delay_bucket_ns(delay_bucket(ns));
        double err = ns < 64000 ? static_cast<double>(mid - ns) / 1000.0
                                : static_cast<double>(mid - ns) / static_cast<double>(ns);
        EXPECT_LE(err < 0 ? -err : err, ns < 64000 ? 1.0 : 0.03);
    }
}

// One-frame cycles, each call 1 ms after the one before, and every frame
// received 100 us after its own cycle's call: only a frame charged to its own
// cycle's call has that delay, whether the frames come in order, after a
// loss, or one back out of order (cycles stepped, jumped and gone back).
TEST(Match, EachFrameTakesTheCallTimeOfItsOwnCycle) {
    ChMask = 1;
    TxFrames = 1;
    ASSERT_TRUE(sent_log_open(1));
    const uint32_t values[] = {300, 301, 302, 303, 304, 305, 306, 307};
    auto call_ns = [](uint64_t cycle) { return int64_t{1000000} * static_cast<int64_t>(cycle + 1); };
    for (uint64_t c = 0; c < 8; ++c) {
        CanFrame f = frame_of(values[c]);
        sent_log_add_batch(0, c, &f, 1, call_ns(c));
    }
    TxSent[0] = 8;
    auto found = std::make_unique<RxFindings>();
    found->Series.SlotNs = SERIES_SLOT_NS;
    for (uint64_t c : {0, 1, 3, 2, 4, 7, 6}) {
        CanFrame f = frame_of(values[c]);
        int64_t at = call_ns(c) + 100000;
        match_frame(found.get(), &f, at, at);
    }
    match_finish(found.get());
    const DelayHistogram &d = found->Match.From[0].Delay;
    EXPECT_EQ(d.Count, 7u);
    EXPECT_EQ(d.MinNs, 100000);
    EXPECT_EQ(d.MaxNs, 100000);
    sent_log_close();
}

} // namespace

namespace {

// As many gaps as the matcher keeps, in the second sender's stream, then a
// late frame inside the oldest gap: the frames before it count as lost for
// good, and the first of them is named with its own sender's key.
TEST(Match, AFullGapListKeepsTheFirstLostOfItsOwnStream) {
    std::vector<uint32_t> a, b;
    for (uint32_t i = 0; i < 400; ++i) {
        a.push_back(5000 + i);
        b.push_back(1000 + i);
    }
    Fixture fx({a, b});
    std::vector<uint32_t> got = {1000}; // frame 0; 1, 2, 3 skipped
    for (uint32_t i = 4; i < 4 + 2 * MATCH_GAPS; i += 2)
        got.push_back(1000 + i); // every other frame: a gap each
    got.push_back(1002);         // late, inside the oldest gap
    fx.receive(got);
    const SenderMatch &m = fx.of(1);
    FrameRef first = match_first_lost(&SentLogs[1], &m, TxSent[1]);
    ASSERT_EQ(first.Known, 1);
    EXPECT_EQ(first.Index, 1u);
    CanFrame f = frame_of(1001);
    EXPECT_EQ(first.Key, frame_key(&f));
    EXPECT_EQ(m.OutOfOrder, 1u);
    EXPECT_EQ(m.Matched + match_lost(&m, TxSent[1]), TxSent[1]);
}

// Latency, stamp to stamp: each frame matched, at its receive time, less its
// transmit stamp as the (scripted) library gives it for the frame's place in
// its sender's stream; the stamps read a block at a time.
TEST(MatchLatency, EachFrameLessItsOwnTransmitStamp) {
    const struct {
        const char *intent;
        std::vector<int64_t> stamps; // of sender 0's frames 0, 1, ...
        std::vector<uint32_t> taken; // frames received, by their place
        std::vector<int64_t> at;     // when, each
        uint64_t count, unstamped, negative;
        int64_t lowest, highest;
    } cases[] = {
        {"each its own", {1000, 2000, 3000}, {0, 1, 2}, {1500, 2700, 3900}, 3, 0, 0, 500, 900},
        {"a stamp that never came is counted, not guessed",
         {1000, 0, 3000},
         {0, 1, 2},
         {1500, 2500, 3500},
         2, 1, 0, 500, 500},
        {"a frame lost in between takes no other's stamp",
         {1000, 2000, 3000, 4000},
         {0, 3},
         {1100, 4400},
         2, 0, 0, 100, 400},
        {"received before it was sent: a clock at fault, counted below zero",
         {1000, 2000},
         {0, 1},
         {900, 2100},
         2, 0, 1, -100, 100},
        {"past the stamps the library has", {1000}, {0, 1}, {1100, 1200}, 1, 1, 0, 100, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        std::vector<uint32_t> stream;
        for (size_t k = 0; k < c.stamps.size() + 1; ++k)
            stream.push_back(256 + static_cast<uint32_t>(k));
        FakeVci &fake = fake_vci_reset();
        fake.tx_clock = CAN_CLOCK_SOFTWARE;
        fake.rx_clock = CAN_CLOCK_SOFTWARE;
        fake.tx_stamps[0] = c.stamps;
        Fixture fx({stream});
        for (size_t k = 0; k < c.taken.size(); ++k) {
            CanFrame f = frame_of(stream[c.taken[k]]);
            match_frame(fx.found.get(), &f, c.at[k], c.at[k]);
        }
        match_finish(fx.found.get());
        const StampLatency &l = fx.found->Match.From[0].Stamped;
        EXPECT_EQ(fx.found->Match.Setup.TxClock[0], CAN_CLOCK_SOFTWARE);
        EXPECT_EQ(l.Latency.Count, c.count);
        EXPECT_EQ(l.Unstamped, c.unstamped);
        EXPECT_EQ(l.Negative, c.negative);
        EXPECT_EQ(l.LowestNs, c.lowest);
        EXPECT_EQ(l.Latency.MaxNs, c.highest);
        EXPECT_GE(l.Latency.MinNs, 0) << "the histogram holds no time below zero";
    }
}

TEST(MatchLatency, StampsAreReadABlockAtATimeAndNotAtAllWithoutAClock) {
    const struct {
        const char *intent;
        int32_t clock;
        std::vector<std::pair<uint32_t, uint32_t>> runs; // frames [first, end) received
        int reads;
        uint64_t stamped;
    } cases[] = {
        {"in order: one read a block", CAN_CLOCK_WIRE, {{0, 600}}, 3, 600},
        {"a burst lost: the block starts again where the frames do", CAN_CLOCK_WIRE,
         {{0, 100}, {400, 600}}, 2, 300},
        {"two frames late, within the block: still one read", CAN_CLOCK_WIRE,
         {{0, 10}, {12, 13}, {10, 12}}, 1, 13},
        {"no clock: no stamps asked", CAN_CLOCK_NONE, {{0, 600}}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        FakeVci &fake = fake_vci_reset();
        fake.tx_clock = c.clock;
        std::vector<uint32_t> stream;
        for (uint32_t k = 0; k < 600; ++k) {
            stream.push_back(256 + k);
            fake.tx_stamps[0].push_back(1000 * (k + 1));
        }
        Fixture fx({stream});
        for (const auto &r : c.runs)
            for (uint32_t k = r.first; k < r.second; ++k) {
                CanFrame f = frame_of(stream[k]);
                match_frame(fx.found.get(), &f, 1000 * (k + 1) + 50, 0);
            }
        match_finish(fx.found.get());
        const StampLatency &l = fx.found->Match.From[0].Stamped;
        EXPECT_EQ(fake_vci().stamp_reads, c.reads);
        EXPECT_EQ(l.Latency.Count, c.stamped);
        if (c.stamped != 0) {
            EXPECT_EQ(l.LowestNs, 50);
            EXPECT_EQ(l.Latency.MaxNs, 50);
        }
    }
}

} // namespace

namespace {

// Streams sent as the tool sends them, cycle by cycle, each sender's batch in
// turn, every batch in the record before the first frame arrives; the
// receiver hears every sender (its own too, as under the self-test types),
// batch after batch, with no fault at all. Nearly every frame is the same
// short one, so most frames fit several streams and the ways of placing them
// far outnumber those the search follows: the matching must still find
// nothing wrong. Each case is a stream the matcher's fuzz target once broke.
struct DenseCase {
    const char *intent;
    uint32_t frames, cycles;
    std::vector<std::vector<uint32_t>> first; // per sender, its first frames; then all 0
};

const DenseCase dense_cases[] = {
    {"a stream heard first runs on into its next cycle in the way favoured; a later frame of "
     "another stream fits no way followed",
     8,
     3,
     {{2, 2, 300, 1, 0, 301, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}, {}, {}}},
    {"the streams placed first in the search pay for frames they have since placed, and the "
     "room's end settles on a duplicate",
     16,
     8,
     {{2, 3, 2, 2, 3, 3, 3, 3, 2, 2, 1, 1, 300, 301, 1, 302}, {3}, {}}},
    {"a search longer than its room, with a later frame of the second stream",
     17,
     8,
     {{0, 300, 0, 0, 0, 0, 301, 0, 1, 0, 0, 302, 0, 0, 0, 0, 0}, {0, 0, 1}, {}, {}}},
};

TEST(Match, DenseShortFramesOfSendersInStepAreNotMisjudged) {
    for (const DenseCase &c : dense_cases) {
        SCOPED_TRACE(c.intent);
        int senders = static_cast<int>(c.first.size());
        ChMask = (1 << senders) - 1;
        TxType = 2;
        TxFrames = static_cast<int32_t>(c.frames);
        ASSERT_TRUE(sent_log_open(c.frames));
        std::vector<CanFrame> heard;
        for (uint32_t cycle = 0; cycle < c.cycles; ++cycle)
            for (int s = 0; s < senders; ++s) {
                std::vector<CanFrame> batch;
                for (uint32_t k = 0; k < c.frames; ++k) {
                    size_t i = cycle * c.frames + k;
                    batch.push_back(frame_of(i < c.first[s].size() ? c.first[s][i] : 0));
                }
                sent_log_add_batch(s, cycle, batch.data(), c.frames, 1);
                heard.insert(heard.end(), batch.begin(), batch.end());
            }
        auto found = std::make_unique<RxFindings>();
        found->Series.SlotNs = SERIES_SLOT_NS;
        found->Match.Setup = match_setup_of_run(0);
        for (const CanFrame &f : heard)
            match_frame(found.get(), &f, 2, 2);
        match_finish(found.get());
        uint64_t sent = uint64_t{c.frames} * c.cycles;
        for (int s = 0; s < senders; ++s) {
            SCOPED_TRACE("sender " + std::to_string(s));
            const SenderMatch &m = found->Match.From[s];
            EXPECT_EQ(m.Matched, sent);
            EXPECT_EQ(match_lost(&m, sent), 0u);
            EXPECT_EQ(m.Duplicated, 0u);
            EXPECT_EQ(m.OutOfOrder, 0u);
        }
        EXPECT_EQ(found->Match.Foreign, 0u);
        sent_log_close();
    }
    TxType = 0;
}

} // namespace
