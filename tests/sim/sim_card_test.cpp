// The simulated card through the library's six calls alone: who hears whom,
// what the bus carries, when a transmit call returns, receive buffers, and
// fault injection counted one in N.
#include "frame_random.h"
#include "frame_ref.h"
#include "frames.h"
#include "params.h"
#include "sim_test_util.h"
#include "test_frames.h"
#include "vci.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

CanFrame tool_frame(uint8_t tx_type) {
    TxType = tx_type;
    CanFrame f;
    generate_frame(&f);
    return f;
}

std::vector<CanFrame> tool_frames(size_t n, uint8_t tx_type = 0) {
    std::vector<CanFrame> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back(tool_frame(tx_type));
    return v;
}

// Wire time of a batch in ns at a bit length.
double wire_ns(const std::vector<CanFrame> &frames, size_t from, size_t to, uint32_t bit_ns) {
    double bits = 0;
    for (size_t i = from; i < to; ++i)
        bits += ref_wire_bits(sim_carried(frames[i]));
    return bits * bit_ns;
}

size_t count_lines(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Timing {
    uint8_t t0, t1;
};

struct HearCase {
    const char *intent;
    Timing a, b; // channel 0, channel 1
    bool hear;
};

const HearCase hear_cases[] = {
    {"same registers", {0x00, 0x14}, {0x00, 0x14}, true},
    {"SJW and SAM differ: same bit, same sample point", {0x00, 0x14}, {0xC0, 0x94}, true},
    {"500 kbit/s at 75% from BRP 1 x 8 quanta and BRP 0 x 16", {0x01, 0x14}, {0x00, 0x3A}, true},
    {"1 Mbit/s against 125 kbit/s", {0x00, 0x14}, {0x03, 0x1C}, false},
    {"1 Mbit/s, sample point 75% against 62.5%", {0x00, 0x14}, {0x00, 0x23}, false},
    {"1 Mbit/s against 800 kbit/s", {0x00, 0x14}, {0x00, 0x16}, false},
};

// A normal frame needs another node at the sender's timing to acknowledge
// it; a self-test frame needs none and comes back to its sender, and to the
// other channel only when that one hears the sender.
TEST(SimCard, ChannelsHearEachOtherOnlyAtTheSameTiming) {
    sim_env(nullptr);
    for (const HearCase &c : hear_cases) {
        SCOPED_TRACE(c.intent);
        TestCard card(16, 0);
        card.up(0, c.a.t0, c.a.t1);
        card.up(1, c.b.t0, c.b.t1);

        StderrCapture err;
        EXPECT_EQ(card.send(0, {tool_frame(0)}), c.hear ? 1u : 0u);
        std::string text = err.take();
        if (c.hear) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text.rfind("canlib: VCI_Transmit(0): no acknowledgement", 0), 0u) << text;
        }
        std::vector<CanFrame> got;
        EXPECT_EQ(card.receive(1, got, 10, c.hear ? 0 : 20), c.hear ? 1 : 0);

        EXPECT_EQ(card.send(0, {tool_frame(2)}), 1u);
        got.clear();
        EXPECT_EQ(card.receive(0, got, 10, 0), 1); // its own self-test frame only
        got.clear();
        EXPECT_EQ(card.receive(1, got, 10, c.hear ? 0 : 20), c.hear ? 1 : 0);
    }
}

struct LoneCase {
    const char *intent;
    std::vector<uint8_t> types; // TxType of each frame of one batch
    uint32_t sent;
};

// With nobody to acknowledge, a batch stops at its first frame that needs
// acknowledgement, and the call returns the frames sent before it.
TEST(SimCard, LoneSenderStopsAtTheFirstUnacknowledgedFrame) {
    const LoneCase cases[] = {
        {"normal", {0}, 0},
        {"single", {1, 1}, 0},
        {"no wait", {4}, 0},
        {"self-test frames, then a normal one", {2, 3, 0, 2}, 2},
        {"self-test only", {2, 2, 3}, 3},
    };
    sim_env(nullptr);
    for (const LoneCase &c : cases) {
        SCOPED_TRACE(c.intent);
        TestCard card(16, 0);
        card.up(0);
        card.up(1, 0x03, 0x1C); // started, but at another bit rate
        std::vector<CanFrame> batch;
        for (uint8_t t : c.types)
            batch.push_back(tool_frame(t));
        StderrCapture err;
        EXPECT_EQ(card.send(0, batch), c.sent);
        std::string text = err.take();
        EXPECT_EQ(count_lines(text), c.sent < batch.size() ? 1u : 0u) << text;
        std::vector<CanFrame> got = card.drain(0, batch.size(), 0);
        ASSERT_EQ(got.size(), c.sent);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(sim_same_but_time(got[i], sim_carried(batch[i])));
    }
}

struct CarryCase {
    const char *intent;
    CanFrame in;
    CanFrame out; // timestamp aside
};

CanFrame raw(uint32_t id, uint8_t ext, uint8_t len, uint8_t tx_type, uint8_t remote = 0) {
    CanFrame f;
    memset(&f, 0xA5, sizeof f); // junk in every field the bus does not carry
    f.ID = id;
    f.Extended = ext;
    f.Length = len;
    f.TxType = tx_type;
    f.RemoteFlag = remote;
    f.TimeFlag = 0;
    for (int i = 0; i < 8; ++i)
        f.Data[i] = static_cast<uint8_t>(0x10 + i);
    return f;
}

CanFrame carried(uint32_t id, uint8_t ext, uint8_t len, uint8_t remote = 0) {
    CanFrame f = {};
    f.ID = id;
    f.Extended = ext;
    f.Length = len;
    f.RemoteFlag = remote;
    f.TimeFlag = 1;
    for (int i = 0; i < len && !remote; ++i)
        f.Data[i] = static_cast<uint8_t>(0x10 + i);
    return f;
}

TEST(SimCard, TheBusCarriesOnlyWhatCanCarries) {
    const CarryCase cases[] = {
        {"standard ID cut to 11 bits", raw(0xFFFFF926, 0, 2, 0), carried(0x126, 0, 2)},
        {"extended ID cut to 29 bits, Extended 1", raw(0xE9893126, 7, 2, 1),
         carried(0x09893126, 1, 2)},
        {"data past Length read as 0", raw(0x301, 0, 3, 0), carried(0x301, 0, 3)},
        {"no data bytes", raw(0x055, 0, 0, 1), carried(0x055, 0, 0)},
        {"all eight", raw(0x1ABCDEF, 1, 8, 0), carried(0x1ABCDEF, 1, 8)},
        {"remote frame: Length kept, no data", raw(0x123, 0, 4, 0, 1), carried(0x123, 0, 4, 1)},
    };
    sim_env(nullptr);
    TestCard card(16, 1);
    card.up(0);
    card.up(1);
    uint32_t last_stamp = 0;
    for (const CarryCase &c : cases) {
        SCOPED_TRACE(c.intent);
        ASSERT_EQ(card.send(0, {c.in}), 1u);
        std::vector<CanFrame> got = card.drain(1, 1, 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(sim_same_but_time(got[0], c.out))
            << std::hex << got[0].ID << " " << int(got[0].Extended) << " " << int(got[0].TxType);
        EXPECT_GE(got[0].TimeStamp, last_stamp);
        last_stamp = got[0].TimeStamp;
    }
}

// Types 0 to 3 return once the batch's last frame has left the wire: the
// frames are all there for a receive that does not wait, the call took at
// least the batch's wire time, and the timestamps step by each frame's wire
// time (to the 0.1 ms of the stamp).
TEST(SimCard, WaitingTransmitTypesReturnAfterTheWire) {
    const struct {
        const char *intent;
        uint8_t type;
        bool self_test;
    } cases[] = {
        {"normal", 0, false},
        {"single", 1, false},
        {"self-test: back to the sender too", 2, true},
        {"single self-test", 3, true},
    };
    sim_env(nullptr);
    const uint32_t bit_ns = 8000; // 125 kbit/s
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        TestCard card(14, 0);
        for (int ch = 0; ch < 4; ++ch)
            card.up(ch, 0x03, 0x1C);
        uint32_t last_stamp = 0;
        for (int sender = 0; sender < 2; ++sender) {
            std::vector<CanFrame> batch = tool_frames(40, c.type);
            Clock::time_point before = Clock::now();
            ASSERT_EQ(card.send(sender, batch), batch.size());
            double took_ns =
                std::chrono::duration<double, std::nano>(Clock::now() - before).count();
            EXPECT_GE(took_ns, wire_ns(batch, 0, batch.size(), bit_ns));

            // Every other channel has the whole batch now, the sender too
            // for self-test frames, all with the same timestamps.
            std::vector<CanFrame> got;
            EXPECT_EQ(card.receive(2, got, 1000, 0), 40);
            ASSERT_EQ(got.size(), 40u);
            for (int ch : {0, 1, 3}) {
                std::vector<CanFrame> other;
                int32_t want = ch != sender || c.self_test ? 40 : 0;
                EXPECT_EQ(card.receive(ch, other, 1000, 0), want) << "CAN" << ch;
                for (size_t i = 0; i < other.size() && i < got.size(); ++i)
                    EXPECT_TRUE(memcmp(&other[i], &got[i], sizeof got[i]) == 0) << ch << " " << i;
            }
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_TRUE(sim_same_but_time(got[i], sim_carried(batch[i])));
                EXPECT_GE(got[i].TimeStamp, last_stamp);
                last_stamp = got[i].TimeStamp;
                double step = wire_ns(batch, 1, i + 1, bit_ns) / 100000;
                EXPECT_LT(std::fabs(double(got[i].TimeStamp) - got[0].TimeStamp - step), 1.0001)
                    << i;
            }
        }
    }
}

// Type 4 queues the frames and returns before they have left the wire; the
// queue holds 256 frames and the call accepts no more.
TEST(SimCard, NoWaitTypeQueues256FramesAndReturnsAtOnce) {
    sim_env(nullptr);
    TestCard card(16, 0);
    card.up(0, 0x31, 0x1C); // 10 kbit/s: 256 frames take about 2.5 s on the wire
    card.up(1, 0x31, 0x1C);
    std::vector<CanFrame> batch = tool_frames(300, 4);
    StderrCapture err;
    EXPECT_EQ(card.send(0, batch), 256u);
    std::string text = err.take();
    EXPECT_EQ(text, "canlib: VCI_Transmit(0): transmit queue full (256 frames): 256 of 300 frames "
                    "accepted\n");
    std::vector<CanFrame> early;
    card.receive(1, early, 1000, 0);
    EXPECT_LT(early.size(), 256u); // the last frames are still to be sent
    std::vector<CanFrame> got = early;
    while (got.size() < 256 && card.receive(1, got, 1000, 1000) > 0) {
    }
    ASSERT_EQ(got.size(), 256u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(sim_same_but_time(got[i], sim_carried(batch[i])));
        double step = wire_ns(batch, 1, i + 1, 100000) / 100000;
        EXPECT_LT(std::fabs(double(got[i].TimeStamp) - got[0].TimeStamp - step), 1.0001) << i;
    }
}

// While frames keep coming, a receive call gathers them for up to 16 ms
// after the first arrived, where the first call of a stream gathers up to
// 2 ms: fewer wake-ups for a receiver that reads along. Only lower bounds
// hold on a loaded machine (a receiver that wakes late takes more).
TEST(SimCard, AStreamIsHandedOverInLongerBursts) {
    sim_env(nullptr);
    TestCard card(16, 0);
    card.up(0); // 1 Mbit/s: 256 frames take some 25 ms on the wire
    card.up(1);
    std::vector<CanFrame> batch = tool_frames(256, 4);
    ASSERT_EQ(card.send(0, batch), 256u);
    std::vector<CanFrame> got;
    uint32_t first = static_cast<uint32_t>(card.receive(1, got, 1000, 1000));
    ASSERT_GT(first, 0u);
    uint32_t second = static_cast<uint32_t>(card.receive(1, got, 1000, 1000));
    // 16 ms of frames of at most 160 bits at 1 Mbit/s, or all that were left.
    EXPECT_GE(second, std::min(100u, 256u - first)) << "first burst " << first;
    while (got.size() < 256 && card.receive(1, got, 1000, 1000) > 0) {
    }
    ASSERT_EQ(got.size(), 256u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(sim_same_but_time(got[i], sim_carried(batch[i]))) << i;
}

TEST(SimCard, ReceiveFailsWithMinusOneOnAMissingChannelOrCard) {
    const struct {
        const char *intent;
        int32_t type, idx, ch;
        int32_t result;
    } cases[] = {
        {"channel 2 of a two-channel card", 16, 0, 2, -1},
        {"channel 4 of a four-channel card", 14, 0, 4, -1},
        {"channel -1", 16, 0, -1, -1},
        {"a card of the type that is not open", 16, 1, 0, -1},
        {"a type with no card open", 5, 0, 0, -1},
        {"channel 3 of the four-channel card, not started: waits, then 0", 14, 0, 3, 0},
    };
    sim_env(nullptr);
    TestCard two(16, 0), four(14, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        CanFrame f;
        StderrCapture err;
        EXPECT_EQ(VCI_Receive(c.type, c.idx, c.ch, &f, 1, 10), c.result);
        std::string text = err.take();
        EXPECT_EQ(count_lines(text), c.result < 0 ? 1u : 0u) << text;
        if (c.result < 0) {
            EXPECT_EQ(text.rfind("canlib: VCI_Receive", 0), 0u) << text;
        }
    }
    StderrCapture err;
    EXPECT_EQ(VCI_OpenDevice(16, 4, 0), 0); // indices are 0 to 3
    EXPECT_EQ(count_lines(err.take()), 1u);
}

// A channel that is not started hears nothing: its receive call waits out
// its time and brings 0, and it never gets the frames sent meanwhile.
TEST(SimCard, UnstartedChannelWaitsAndHearsNothing) {
    const struct {
        const char *intent;
        bool initialised;
    } cases[] = {{"initialised, not started", true}, {"not even initialised", false}};
    sim_env(nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        TestCard card(14, 0);
        card.up(0);
        card.up(2);
        if (c.initialised) {
            ASSERT_TRUE(card.init(1, 0x00, 0x14));
        }
        ASSERT_EQ(card.send(0, tool_frames(5)), 5u);
        std::vector<CanFrame> got;
        Clock::time_point before = Clock::now();
        EXPECT_EQ(card.receive(1, got, 10, 100), 0);
        EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(100));
        if (!c.initialised) {
            ASSERT_TRUE(card.init(1, 0x00, 0x14));
        }
        ASSERT_EQ(VCI_StartCAN(card.type, card.idx, 1), 1);
        EXPECT_EQ(card.receive(1, got, 10, 20), 0);
        EXPECT_EQ(card.drain(2, 5, 0).size(), 5u); // the started one heard them
    }
}

// "CAN1 dropped N frames on a full receive buffer" from the close, or 0.
uint64_t dropped_at_close(const std::string &text, int ch) {
    std::smatch m;
    std::regex line("canlib: VCI_CloseDevice: CAN" + std::to_string(ch) +
                    " dropped ([0-9]+) frames on a full receive buffer \\([0-9]+ frames\\)\n");
    return std::regex_search(text, m, line) ? std::stoull(m[1]) : 0;
}

// The receive buffer holds at least 100,000 frames; past that the card drops
// frames, counts them, and says so when the card is closed.
TEST(SimCard, ReceiveBufferHolds100000FramesAndCountsDrops) {
    sim_env(nullptr);
    const uint32_t total = 140000;
    auto card = std::make_unique<TestCard>(16, 0);
    card->up(0);
    card->up(1);
    // Short frames, standard with one byte: under 60 bits each.
    CanFrame f = {};
    f.ID = 0x155;
    f.Length = 1;
    f.Data[0] = 0x55;
    std::vector<CanFrame> batch(10000, f);
    for (uint32_t sent = 0; sent < total; sent += batch.size())
        ASSERT_EQ(card->send(0, batch), batch.size());
    // The loss is a failed reception: the next call says how many and
    // returns -1; the calls after it hand over what the buffer kept.
    std::vector<CanFrame> buf(1000);
    StderrCapture told;
    EXPECT_EQ(VCI_Receive(16, 0, 1, buf.data(), 1000, 0), -1);
    std::string told_text = told.take();
    std::vector<CanFrame> got = card->drain(1, total, 0);
    EXPECT_GE(got.size(), 100000u);
    EXPECT_LT(got.size(), total);
    EXPECT_EQ(told_text, "canlib: VCI_Receive(1): " + std::to_string(total - got.size()) +
                             " frames dropped on a full receive buffer (131072 frames)\n");
    StderrCapture err;
    card.reset();
    std::string text = err.take();
    EXPECT_EQ(count_lines(text), 1u) << text;
    EXPECT_EQ(dropped_at_close(text, 1), total - got.size()) << text;
}

// Unpaced, a full buffer holds the sender back until a receiver makes room:
// more frames than the buffer holds cross without loss and in order.
TEST(SimCard, UnpacedSenderWaitsForRoomInsteadOfDropping) {
    sim_env("0");
    const uint32_t total = 400000, per_call = 1000;
    auto card = std::make_unique<TestCard>(16, 0);
    card->up(0);
    card->up(1);
    std::atomic<uint32_t> received{0};
    std::atomic<bool> in_order{true};
    std::thread receiver([&] {
        std::vector<CanFrame> buf(1000);
        uint32_t next = 0;
        while (next < total) {
            int32_t n = VCI_Receive(16, 0, 1, buf.data(), 1000, 2000);
            if (n <= 0)
                break;
            for (int32_t i = 0; i < n; ++i, ++next) {
                uint32_t seq;
                memcpy(&seq, buf[i].Data, 4);
                if (seq != next)
                    in_order = false;
            }
        }
        received = next;
    });
    CanFrame f = {};
    f.ID = 0x100;
    f.Length = 4;
    std::vector<CanFrame> batch(per_call, f);
    for (uint32_t sent = 0; sent < total; sent += per_call) {
        for (uint32_t i = 0; i < per_call; ++i) {
            uint32_t seq = sent + i;
            memcpy(batch[i].Data, &seq, 4);
        }
        ASSERT_EQ(card->send(0, batch), per_call);
    }
    receiver.join();
    EXPECT_EQ(received.load(), total);
    EXPECT_TRUE(in_order.load());
    StderrCapture err;
    card.reset();
    EXPECT_EQ(err.take(), "");
}

// Every corruption is caught by the frame rule: with corrupt=N the Nth, 2Nth,
// ... frame a channel receives fails verify_frame and every other passes, and
// each of the three kinds (data bit, Length bit, ID bit) comes up.
TEST(SimFaults, EveryCorruptedFrameFailsVerification) {
    const struct {
        const char *faults;
        uint32_t every;
        uint32_t frames;
    } cases[] = {{"corrupt=1", 1, 150000}, {"corrupt=3", 3, 60000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        sim_env("0", c.faults);
        TestCard card(16, 0);
        card.up(0);
        card.up(1);
        frame_srand(7);
        uint32_t seen = 0, kinds[3] = {};
        while (seen < c.frames) {
            std::vector<CanFrame> batch = tool_frames(1000);
            ASSERT_EQ(card.send(0, batch), batch.size());
            std::vector<CanFrame> got = card.drain(1, batch.size(), 0);
            ASSERT_EQ(got.size(), batch.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ++seen;
                CanFrame want = sim_carried(batch[i]);
                if (seen % c.every != 0) {
                    ASSERT_TRUE(verify_frame(&got[i])) << seen;
                    ASSERT_TRUE(sim_same_but_time(got[i], want)) << seen;
                    continue;
                }
                ASSERT_FALSE(verify_frame(&got[i])) << seen;
                // One bit flipped, in one field.
                uint32_t id_bits = __builtin_popcount(got[i].ID ^ want.ID);
                uint32_t len_bits = __builtin_popcount(got[i].Length ^ want.Length);
                uint32_t data_bits = 0;
                for (int j = 0; j < 8; ++j)
                    data_bits += __builtin_popcount(got[i].Data[j] ^ want.Data[j]);
                ASSERT_EQ(id_bits + len_bits + data_bits, 1u) << seen;
                ASSERT_EQ(got[i].ID & ~(want.Extended ? 0x1FFFFFFFu : 0x7FFu), 0u);
                ++kinds[data_bits ? 0 : len_bits ? 1 : 2];
            }
        }
        EXPECT_GT(kinds[0], 0u);
        EXPECT_GT(kinds[1], 0u);
        EXPECT_GT(kinds[2], 0u);
    }
}

// Each fault kind fires on every Nth event of its own channel, counted from
// the card's open: txshort on transmit calls, drop on frames arriving at a
// receiver, corrupt on frames its buffer took, rxfail on receive calls.
// Channels 0 and 3 take turns sending one frame per call on a four-channel
// card; every channel receives what the others send.
struct FaultCase {
    const char *faults;
    uint32_t corrupt, drop, txshort, rxfail, dup;
};

TEST(SimFaults, EachKindFiresOneInNPerChannel) {
    const FaultCase cases[] = {
        {"corrupt=4", 4, 0, 0, 0, 0},
        {"drop=3", 0, 3, 0, 0, 0},
        {"txshort=5", 0, 0, 5, 0, 0},
        {"rxfail=2", 0, 0, 0, 2, 0},
        {"dup=3: the third frame a channel stores comes twice", 0, 0, 0, 0, 3},
        {"all five at once, each on its own count", 2, 3, 4, 5, 3},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.faults);
        std::string faults;
        for (auto [name, n] : {std::pair{"corrupt", c.corrupt}, std::pair{"drop", c.drop},
                               std::pair{"txshort", c.txshort}, std::pair{"rxfail", c.rxfail},
                               std::pair{"dup", c.dup}})
            if (n)
                faults += (faults.empty() ? "" : ",") + std::string(name) + "=" + std::to_string(n);
        sim_env(nullptr, faults.c_str());
        StderrCapture err; // the injected failures' lines
        TestCard card(14, 0);
        for (int ch = 0; ch < 4; ++ch)
            card.up(ch);
        auto fires = [](uint32_t every, uint32_t count) {
            return every != 0 && count % every == 0;
        };
        uint32_t tx_calls[4] = {}, arrived[4] = {}, stored[4] = {}, rx_calls[4] = {}, kept[4] = {};
        std::vector<CanFrame> pending[4];
        for (int k = 0; k < 120; ++k) {
            int sender = k % 2 ? 3 : 0;
            CanFrame f = tool_frame(0);
            bool short_call = fires(c.txshort, ++tx_calls[sender]);
            ASSERT_EQ(card.send(sender, {f}), short_call ? 0u : 1u) << k;
            for (int ch = 0; ch < 4 && !short_call; ++ch) {
                if (ch == sender || fires(c.drop, ++arrived[ch]))
                    continue;
                CanFrame want = sim_carried(f);
                want.Reserved[0] = fires(c.corrupt, ++stored[ch]); // marks a corrupted one
                pending[ch].push_back(want);
                if (fires(c.dup, ++kept[ch])) { // the same frame again, corrupted on its own count
                    want.Reserved[0] = fires(c.corrupt, ++stored[ch]);
                    pending[ch].push_back(want);
                }
            }
            for (int ch = 0; ch < 4; ++ch) {
                for (;;) {
                    std::vector<CanFrame> got;
                    int32_t n = card.receive(ch, got, 16, 0);
                    if (fires(c.rxfail, ++rx_calls[ch])) {
                        ASSERT_EQ(n, -1) << k << " CAN" << ch;
                        continue;
                    }
                    ASSERT_EQ(n, static_cast<int32_t>(pending[ch].size())) << k << " CAN" << ch;
                    for (int32_t i = 0; i < n; ++i) {
                        CanFrame want = pending[ch][i];
                        bool corrupted = want.Reserved[0] != 0;
                        want.Reserved[0] = 0;
                        EXPECT_EQ(verify_frame(&got[i]), corrupted ? 0 : 1) << k << " CAN" << ch;
                        EXPECT_EQ(sim_same_but_time(got[i], want), !corrupted) << k;
                    }
                    pending[ch].clear();
                    if (n == 0)
                        break;
                }
            }
        }
        card.close();
        std::string text = err.take();
        // One line per injected failure: short transmits and failed receives.
        size_t lines = 0;
        for (int ch = 0; ch < 4; ++ch)
            lines += (c.txshort ? tx_calls[ch] / c.txshort : 0) +
                     (c.rxfail ? rx_calls[ch] / c.rxfail : 0);
        EXPECT_EQ(count_lines(text), lines) << text;
    }
}

// A frame that says who sent it and its place in that sender's stream.
CanFrame numbered(int sender, uint32_t seq, uint8_t tx_type = 0) {
    CanFrame f = {};
    f.ID = 0x100;
    f.Length = 5;
    f.TxType = tx_type;
    f.Data[0] = static_cast<uint8_t>(sender);
    memcpy(f.Data + 1, &seq, 4);
    return f;
}

// "0:3" for frame 3 of CAN0's stream.
std::string label(const CanFrame &f) {
    uint32_t seq;
    memcpy(&seq, f.Data + 1, 4);
    return std::to_string(f.Data[0]) + ":" + std::to_string(seq);
}

// The injected-fault figures of a statistics line, "" when there are none.
std::string injected_of(const std::string &err, const std::string &bus) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(bus + ": [^\n]*; injected: ([^\n]*)\n")))
        return "";
    return m[1];
}

// reorder=N: one in N frames a channel receives is held back and delivered
// right after the next frame its sender sends to that channel; a frame with
// no later one of its sender in the same transmit call is not held, so a
// swap never crosses a call and never mixes senders. Paced and unpaced
// deliver in different ways; both give the same order.
TEST(SimFaults, ReorderSwapsNeighboursWithinOneSendersCall) {
    struct Call {
        int sender, frames;
    };
    const struct {
        const char *intent;
        const char *faults;
        std::vector<Call> calls; // in order; CAN1 hears every one
        std::vector<std::string> want;
        int swaps; // on CAN1
    } cases[] = {
        {"one call of 10, one in 3",
         "reorder=3",
         {{0, 10}},
         {"0:1", "0:2", "0:4", "0:3", "0:5", "0:7", "0:6", "0:8", "0:10", "0:9"},
         3},
        {"every pair swapped",
         "reorder=1",
         {{0, 6}},
         {"0:2", "0:1", "0:4", "0:3", "0:6", "0:5"},
         3},
        {"a call's last frame is not held: it has no neighbour in the call",
         "reorder=1",
         {{0, 5}},
         {"0:2", "0:1", "0:4", "0:3", "0:5"},
         2},
        {"calls of 4: the third, sixth, ninth frame swap inside their call, the twelfth stays",
         "reorder=3",
         {{0, 4}, {0, 4}, {0, 4}},
         {"0:1", "0:2", "0:4", "0:3", "0:5", "0:7", "0:6", "0:8", "0:10", "0:9", "0:11", "0:12"},
         3},
        {"two senders: each swap inside one sender's stream",
         "reorder=2",
         {{0, 3}, {2, 3}, {0, 3}, {2, 3}},
         {"0:1", "0:3", "0:2", "2:2", "2:1", "2:3", "0:4", "0:6", "0:5", "2:5", "2:4", "2:6"},
         4},
    };
    for (const char *pacing : {"1", "0"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.intent) + (pacing[0] == '1' ? ", paced" : ", unpaced"));
            sim_env(pacing, c.faults, "1");
            StderrCapture err;
            TestCard card(14, 0);
            for (int ch = 0; ch < 3; ++ch)
                card.up(ch);
            uint32_t next[4] = {1, 1, 1, 1};
            for (const Call &call : c.calls) {
                std::vector<CanFrame> batch;
                for (int i = 0; i < call.frames; ++i)
                    batch.push_back(numbered(call.sender, next[call.sender]++));
                ASSERT_EQ(card.send(call.sender, batch), batch.size());
            }
            std::vector<std::string> got;
            for (const CanFrame &f : card.drain(1, c.want.size() + 1, 20))
                got.push_back(label(f));
            EXPECT_EQ(got, c.want);
            card.close();
            std::string text = err.take();
            // The other receivers swapped their own share; CAN1 alone hears
            // both senders.
            std::smatch m;
            std::string injected = injected_of(text, "card 14/0 bus");
            ASSERT_TRUE(
                std::regex_search(injected, m, std::regex(", ([0-9]+) swapped out of order$")))
                << text;
            EXPECT_GE(std::stoi(m[1]), c.swaps) << text;
        }
    }
    sim_env(nullptr);
}

// deaf=CH: the channel's controller acknowledges and keeps its account, its
// receiver gets nothing, not even its own self-test frames; what it sends
// reaches the others.
TEST(SimFaults, DeafChannelAcknowledgesButReceivesNothing) {
    const struct {
        const char *intent;
        const char *faults;
        int sender;
        uint8_t type;
        uint32_t want[2]; // frames CAN0 and CAN1 receive
    } cases[] = {
        {"a deaf receiver: the frames are acknowledged all the same", "deaf=1", 0, 0, {0, 0}},
        {"a deaf sender's self-test frames do not come back", "deaf=0", 0, 2, {0, 10}},
        {"a deaf channel still sends", "deaf=1", 1, 0, {10, 0}},
        {"the other channel's self-test frames", "deaf=1", 1, 2, {10, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        sim_env(nullptr, c.faults);
        TestCard card(16, 0);
        card.up(0);
        card.up(1);
        std::vector<CanFrame> batch = tool_frames(10, c.type);
        StderrCapture err;
        EXPECT_EQ(card.send(c.sender, batch), 10u);
        EXPECT_EQ(err.take(), "");
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(card.drain(ch, 11, 20).size(), c.want[ch]) << "CAN" << ch;
    }

    // The deaf controller sees the bus's error frames as the other does.
    sim_env(nullptr, "deaf=1,buserr=5", "1");
    StderrCapture err;
    {
        TestCard card(16, 0);
        card.up(0);
        card.up(1);
        EXPECT_EQ(card.send(0, tool_frames(10)), 10u);
        EXPECT_EQ(card.drain(1, 1, 20).size(), 0u);
    }
    std::string text = err.take();
    EXPECT_EQ(injected_of(text, "card 16/0 bus"),
              "0 corrupted (0 of them received), 0 lost, 0 short transmits, 0 failed receives, 0 "
              "duplicated, 2 destroyed by bus errors, 0 lost to overruns, CAN1 deaf")
        << text;
    EXPECT_NE(text.find("canlib: CAN1 (card 16/0): error-active at close (was error-active), tx/rx "
                        "error counters 0/0; during the test: 2 bus errors, 0 arbitration lost, 0 "
                        "error-warning, 0 error-passive, 0 bus-off, 0 restarts, 0 controller "
                        "overruns; error frames seen: 1 stuff, 1 form\n"),
              std::string::npos)
        << text;
    sim_env(nullptr);
}

// CANTEST_SIM_WIRING splits the four channels into buses: a frame reaches,
// and is acknowledged by, the channels on its sender's bus only.
TEST(SimCard, WiringDecidesWhoHearsWhom) {
    const struct {
        const char *wiring; // null: unset
        int sender;
        std::vector<int> hear; // empty: no acknowledgement, nothing sent
    } cases[] = {
        {nullptr, 0, {1, 2, 3}}, {"0+1,2+3", 0, {1}},       {"0+1,2+3", 3, {2}},
        {"0+2+3", 3, {0, 2}},    {"0+2+3", 1, {}},          {"1+2", 0, {}},
        {"1+2", 2, {1}},         {"0+1+2+3", 2, {0, 1, 3}}, {"3+0", 0, {3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.wiring ? c.wiring : "unset") + ", sender CAN" +
                     std::to_string(c.sender));
        sim_env(nullptr, nullptr, nullptr, c.wiring);
        TestCard card(14, 0);
        for (int ch = 0; ch < 4; ++ch)
            card.up(ch);
        StderrCapture err;
        EXPECT_EQ(card.send(c.sender, tool_frames(3)), c.hear.empty() ? 0u : 3u);
        std::string text = err.take();
        if (c.hear.empty()) {
            EXPECT_EQ(text.rfind("canlib: VCI_Transmit(" + std::to_string(c.sender) +
                                     "): no acknowledgement",
                                 0),
                      0u)
                << text;
        }
        for (int ch = 0; ch < 4; ++ch) {
            bool hears = std::find(c.hear.begin(), c.hear.end(), ch) != c.hear.end();
            EXPECT_EQ(card.drain(ch, 4, 10).size(), hears ? 3u : 0u) << "CAN" << ch;
        }
    }
    sim_env(nullptr);
}

// Each bus keeps its own wire schedule and its own statistics line: batches
// queued at once on two buses go on the wire side by side, on one bus one
// after the other.
TEST(SimCard, EachBusHasItsOwnScheduleAndStatistics) {
    const struct {
        const char *wiring;
        int a, hears_a, b, hears_b; // two senders and a receiver of each; -1: none
        bool side_by_side;
        std::vector<std::string> buses; // the statistics lines' names
    } cases[] = {
        {nullptr, 0, 1, 2, 1, false, {"card 14/0 bus"}},
        {"0+1,2+3", 0, 1, 2, 3, true, {"card 14/0 bus 0+1", "card 14/0 bus 2+3"}},
        {"3+1,0+2", 0, 2, 1, 3, true, {"card 14/0 bus 0+2", "card 14/0 bus 1+3"}},
        {"1+3", -1, -1, -1, -1, false, {"card 14/0 bus 0", "card 14/0 bus 1+3", "card 14/0 bus 2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wiring ? c.wiring : "unset");
        sim_env(nullptr, nullptr, "1", c.wiring);
        StderrCapture err;
        {
            TestCard card(14, 0);
            for (int ch = 0; ch < 4; ++ch)
                card.up(ch, 0x03, 0x1C); // 125 kbit/s: 50 frames take some 38 ms
            if (c.a >= 0) {
                // Type 4 queues both batches at once.
                ASSERT_EQ(card.send(c.a, tool_frames(50, 4)), 50u);
                ASSERT_EQ(card.send(c.b, tool_frames(50, 4)), 50u);
                // One receiver of both: they come in wire order.
                std::vector<CanFrame> first =
                    card.drain(c.hears_a, c.hears_a == c.hears_b ? 100 : 50, 1000);
                std::vector<CanFrame> second;
                if (c.hears_a == c.hears_b) {
                    second.assign(first.begin() + std::min<size_t>(50, first.size()), first.end());
                    first.resize(std::min<size_t>(50, first.size()));
                } else {
                    second = card.drain(c.hears_b, 50, 1000);
                }
                ASSERT_EQ(first.size(), 50u);
                ASSERT_EQ(second.size(), 50u);
                if (c.side_by_side) {
                    EXPECT_LT(second.front().TimeStamp, first.back().TimeStamp);
                } else {
                    EXPECT_GE(second.front().TimeStamp, first.back().TimeStamp);
                }
            }
        }
        std::string text = err.take();
        std::vector<std::string> names;
        std::regex bus_line("canlib: (card 14/0 bus[ 0-9+]*): [0-9]+ frames, [^\n]*\n");
        for (std::sregex_iterator it(text.begin(), text.end(), bus_line), end; it != end; ++it)
            names.push_back((*it)[1]);
        EXPECT_EQ(names, c.buses) << text;
    }
    sim_env(nullptr);
}
// buserr=N destroys one frame in N of a sender on the wire. A single-shot
// frame (types 1 and 3) is not sent again: it is lost, and the call stops
// there with one line; the others are sent again and every frame arrives.
TEST(SimFaults, DestroyedSingleShotFrameIsLostAndEndsTheCall) {
    const struct {
        uint8_t type;
        bool single_shot, self_test;
    } cases[] = {
        {0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("TxType " + std::to_string(c.type));
        sim_env(nullptr, "buserr=4", "1");
        StderrCapture err;
        std::vector<CanFrame> got[2];
        {
            TestCard card(16, 0);
            card.up(0);
            card.up(1);
            // Every 4th frame the channel puts on the wire is destroyed: the
            // 4th of each call when the lost one is not sent again.
            std::vector<CanFrame> first, second;
            for (uint32_t i = 1; i <= 10; ++i) {
                first.push_back(numbered(0, i, c.type));
                second.push_back(numbered(0, 10 + i, c.type));
            }
            StderrCapture calls;
            EXPECT_EQ(card.send(0, first), c.single_shot ? 3u : 10u);
            EXPECT_EQ(card.send(0, second), c.single_shot ? 3u : 10u);
            std::string text = calls.take();
            std::string line = "canlib: VCI_Transmit(0): single-shot frame destroyed by a %s error "
                               "on the wire (injected: CANTEST_SIM_FAULTS buserr) and not sent "
                               "again: 3 of 10 frames sent\n";
            auto with = [&](const char *cls) {
                std::string l = line;
                return l.replace(l.find("%s"), 2, cls);
            };
            EXPECT_EQ(text, c.single_shot ? with("stuff") + with("form") : "");
            for (int ch = 0; ch < 2; ++ch)
                got[ch] = card.drain(ch, 21, 20);
        }
        std::vector<std::string> want;
        for (uint32_t i = 1; i <= 20; ++i)
            if (!c.single_shot || (i - 1) % 10 < 3)
                want.push_back("0:" + std::to_string(i));
        std::vector<std::string> heard[2];
        for (int ch = 0; ch < 2; ++ch)
            for (const CanFrame &f : got[ch])
                heard[ch].push_back(label(f));
        EXPECT_EQ(heard[1], want);
        EXPECT_EQ(heard[0], c.self_test ? want : std::vector<std::string>{});
        // Either way the destroyed frames move the counters: TEC +8 each, -1
        // for each frame sent whole while it is above 0. Single-shot: 3 sent
        // (at 0), +8, 3 sent, +8: 13. Sent again: 5 x 8, less the 17 frames
        // sent after the first error: 23.
        std::string text = err.take();
        int destroyed = c.single_shot ? 2 : 5, tec = c.single_shot ? 13 : 23;
        EXPECT_NE(text.find(" " + std::to_string(destroyed) + " destroyed by bus errors"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("canlib: CAN0 (card 16/0): error-active at close (was error-active), "
                            "tx/rx error counters " +
                            std::to_string(tec) +
                            "/0; during the test: " + std::to_string(destroyed) + " bus errors"),
                  std::string::npos)
            << text;
    }
    sim_env(nullptr);
}

// A paced batch larger than the receive buffer reaches a receiver that
// reads along, whole and in order: frames enter the buffer as they arrive,
// not when the batch is handed to the card.
TEST(SimCard, PacedBatchLargerThanTheReceiveBufferArrivesWhole) {
    sim_env(nullptr, nullptr, "1");
    const uint32_t total = 135000; // past the buffer's 131,072
    StderrCapture err;
    auto card = std::make_unique<TestCard>(16, 0);
    card->up(0);
    card->up(1);
    std::atomic<uint32_t> received{0};
    std::atomic<bool> in_order{true}, failed{false};
    std::thread receiver([&] {
        std::vector<CanFrame> buf(1000);
        uint32_t next = 0;
        while (next < total) {
            int32_t n = VCI_Receive(16, 0, 1, buf.data(), 1000, 2000);
            if (n <= 0) {
                failed = n < 0;
                break;
            }
            for (int32_t i = 0; i < n; ++i, ++next)
                if (buf[i].Data[0] != (next & 0xFF))
                    in_order = false;
        }
        received = next;
    });
    // Standard frames of one byte: some 50 us each at 1 Mbit/s.
    std::vector<CanFrame> batch(total);
    for (uint32_t i = 0; i < total; ++i) {
        batch[i] = {};
        batch[i].ID = 0x100;
        batch[i].Length = 1;
        batch[i].Data[0] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(card->send(0, batch), total);
    receiver.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(received.load(), total);
    EXPECT_TRUE(in_order.load());
    card.reset();
    std::string text = err.take();
    EXPECT_NE(text.find(" 0 dropped on full receive buffers\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("VCI_Receive"), std::string::npos) << text;
    sim_env(nullptr);
}
} // namespace
