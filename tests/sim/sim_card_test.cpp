// The simulated card through the library's six calls alone: who hears whom,
// what the bus carries, when a transmit call returns, receive buffers, and
// fault injection counted one in N.
#include "cantest.h"
#include "frame_ref.h"
#include "sim_test_util.h"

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
        srand(7);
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

} // namespace
