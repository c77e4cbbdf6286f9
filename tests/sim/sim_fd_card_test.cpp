// The simulated card's FD bus through the library's calls: who hears an FD
// frame (FD channels at the sender's data phase; a classic channel takes it
// for a form error), the exact bits an FD frame costs the wire, and the
// faults on FD frames.
#include "can_length.h"
#include "sim/bits.h"
#include "sim_test_util.h"
#include "vci_account.h"
#include "vci_fd.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Nominal 500 kbit/s (t0 0x00, t1 0x1c); data_bitrate 0 brings the channel up
// for classic CAN.
void up_fd(const TestCard &card, int ch, uint32_t data_bitrate, uint16_t sample = 750) {
    CanFdInitConfig c = fd_config(0x1c00, data_bitrate, sample);
    if (data_bitrate != 0)
        ASSERT_EQ(VCI_InitCANFD(card.type, card.idx, ch, &c), 1) << "CAN" << ch;
    else
        ASSERT_EQ(VCI_InitCAN(card.type, card.idx, ch, &c.Nominal), 1) << "CAN" << ch;
    ASSERT_EQ(VCI_StartCAN(card.type, card.idx, ch), 1) << "CAN" << ch;
}

CanFdFrame fd_frame(uint32_t i, uint8_t flags, uint8_t length = 64) {
    CanFdFrame f = {};
    f.ID = 0x100 + i % 0x600;
    f.Kind = CAN_KIND_FD;
    f.Flags = flags;
    f.Length = length;
    for (int b = 0; b < length; ++b)
        f.Data[b] = static_cast<uint8_t>(i * 7 + b);
    return f;
}

std::vector<CanFdFrame> drain_fd(const TestCard &card, int ch, size_t want, int32_t wait_ms) {
    std::vector<CanFdFrame> got;
    CanFdFrame buf[1000];
    while (got.size() < want) {
        int32_t n = VCI_ReceiveFD(card.type, card.idx, ch, buf, 1000, wait_ms);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

uint64_t form_errors(const TestCard &card, int ch) {
    CanChannelAccount a = {};
    EXPECT_EQ(VCI_ReadAccount(card.type, card.idx, ch, &a), 1);
    for (uint32_t k = 0; k < a.ErrorFrameClasses; ++k)
        if (std::string(a.ErrorFrames[k].Class) == "form")
            return a.ErrorFrames[k].Frames;
    return 0;
}

// Four channels on one bus, each brought up with its own data phase (0:
// classic); channel 0 sends 20 FD frames, with BRS or without.
TEST(SimFdBus, WhoHearsAnFdFrame) {
    const struct {
        const char *intent;
        uint32_t data[4]; // data bit rate per channel, 0: classic
        uint8_t flags;    // of the frames sent
        size_t heard[4];  // frames each channel receives
        uint64_t form[4]; // form errors each counts
    } cases[] = {
        {"FD channels at the sender's data phase hear it",
         {2000000, 2000000, 2000000, 2000000},
         CAN_FD_BRS,
         {0, 20, 20, 20},
         {0, 0, 0, 0}},
        {"a classic channel takes every FD frame for a form error",
         {2000000, 0, 2000000, 2000000},
         CAN_FD_BRS,
         {0, 0, 20, 20},
         {0, 20, 0, 0}},
        {"another data phase misses BRS frames",
         {2000000, 4000000, 2000000, 0},
         CAN_FD_BRS,
         {0, 0, 20, 0},
         {0, 0, 0, 20}},
        {"without BRS the data phase does not matter",
         {2000000, 4000000, 8000000, 0},
         0,
         {0, 20, 20, 0},
         {0, 0, 0, 20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        sim_env("1");
        TestCard card(14);
        for (int ch = 0; ch < 4; ++ch)
            up_fd(card, ch, c.data[ch]);
        std::vector<CanFdFrame> sent;
        for (uint32_t i = 0; i < 20; ++i)
            sent.push_back(fd_frame(i, c.flags));
        ASSERT_EQ(VCI_TransmitFD(card.type, card.idx, 0, sent.data(), 20), 20u);
        for (int ch = 0; ch < 4; ++ch) {
            std::vector<CanFdFrame> got = drain_fd(card, ch, 21, 50);
            EXPECT_EQ(got.size(), c.heard[ch]) << "CAN" << ch;
            for (size_t i = 0; i < got.size() && i < sent.size(); ++i) {
                EXPECT_EQ(got[i].Kind, CAN_KIND_FD);
                EXPECT_EQ(got[i].Flags, sent[i].Flags);
                EXPECT_EQ(memcmp(got[i].Data, sent[i].Data, 64), 0);
            }
            EXPECT_EQ(form_errors(card, ch), c.form[ch]) << "CAN" << ch;
        }
    }
}

// No sample point asked (0): the card takes the one Linux's bit timing
// calculation takes for the data rate, so it hears a channel asked for
// that one and misses BRS frames of another.
TEST(SimFdBus, NoSamplePointAskedTakesTheDefaultForTheRate) {
    const struct {
        uint32_t data_bitrate;
        uint16_t same, other; // asked of channels 1 and 2
    } cases[] = {
        {500000, 875, 750},
        {800000, 800, 875},
        {2000000, 750, 800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data_bitrate);
        sim_env("1");
        TestCard card(14);
        up_fd(card, 0, c.data_bitrate, 0);
        up_fd(card, 1, c.data_bitrate, c.same);
        up_fd(card, 2, c.data_bitrate, c.other);
        std::vector<CanFdFrame> sent;
        for (uint32_t i = 0; i < 10; ++i)
            sent.push_back(fd_frame(i, CAN_FD_BRS));
        ASSERT_EQ(VCI_TransmitFD(card.type, card.idx, 0, sent.data(), 10), 10u);
        EXPECT_EQ(drain_fd(card, 1, 11, 50).size(), 10u);
        EXPECT_EQ(drain_fd(card, 2, 11, 50).size(), 0u);
    }
}

// An FD frame that no FD channel hears is not acknowledged: the call stops
// there, as for a classic frame alone on the bus.
TEST(SimFdBus, AnFdFrameWithOnlyClassicChannelsToHearIt) {
    sim_env("1");
    TestCard card(16);
    up_fd(card, 0, 2000000);
    up_fd(card, 1, 0);
    std::vector<CanFdFrame> batch = {fd_frame(0, 0, 8), fd_frame(1, CAN_FD_BRS)};
    batch[0].Kind = CAN_KIND_CLASSIC; // the classic channel acknowledges this one
    uint32_t sent = 9;
    StderrCapture err;
    sent = VCI_TransmitFD(card.type, card.idx, 0, batch.data(), 2);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(err.take(), "canlib: VCI_TransmitFD(0): no acknowledgement: no other channel is "
                          "started on this bus at this bit timing for CAN FD with this data "
                          "phase; the controller is error-passive, transmit error counter 128; "
                          "1 of 2 frames sent\n");
}

// The bus statistics count each FD frame's exact bits.
TEST(SimFdBus, TheWireCarriesEachFdFramesExactBits) {
    sim_env("1", nullptr, "1");
    TestCard card(16);
    up_fd(card, 0, 2000000);
    up_fd(card, 1, 2000000);
    std::vector<CanFdFrame> sent;
    uint64_t bits = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        static const uint8_t lengths[] = {1, 8, 12, 16, 20, 24, 32, 48, 64};
        CanFdFrame f = fd_frame(i, i % 2 ? CAN_FD_BRS : 0, lengths[i % 9]);
        f.Extended = i % 3 == 0;
        if (i % 5 == 0)
            f.Kind = CAN_KIND_CLASSIC, f.Flags = 0, f.Length = static_cast<uint8_t>(i % 9);
        sent.push_back(f);
        bits += canlib::sim_fd_frame_bits(f);
    }
    ASSERT_EQ(VCI_TransmitFD(card.type, card.idx, 0, sent.data(), 64), 64u);
    EXPECT_EQ(drain_fd(card, 1, 64, 50).size(), 64u);
    StderrCapture err;
    card.close();
    std::string text = err.take();
    EXPECT_NE(text.find("canlib: card 16/0 bus: 64 frames, " + std::to_string(bits) + " bits"),
              std::string::npos)
        << text;
}

// corrupt on FD frames flips, in turn, a data bit, a bit of the DLC (Length
// then the length it means), an ID bit and BRS; buserr destroys FD frames that
// then arrive once.
TEST(SimFdBus, FaultsOnFdFrames) {
    sim_env("1", "corrupt=1");
    {
        TestCard card(16);
        up_fd(card, 0, 2000000);
        up_fd(card, 1, 2000000);
        std::vector<CanFdFrame> sent;
        for (uint32_t i = 0; i < 8; ++i)
            sent.push_back(fd_frame(i, CAN_FD_BRS, 48));
        ASSERT_EQ(VCI_TransmitFD(card.type, card.idx, 0, sent.data(), 8), 8u);
        std::vector<CanFdFrame> got = drain_fd(card, 1, 8, 50);
        ASSERT_EQ(got.size(), 8u);
        for (size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            const CanFdFrame &s = sent[i], &g = got[i];
            switch (i % 4) {
            case 0:
                EXPECT_NE(memcmp(g.Data, s.Data, 48), 0);
                break;
            case 1:
                EXPECT_TRUE(can_fd_valid_len(g.Length) && g.Length != 48) << int(g.Length);
                break;
            case 2:
                EXPECT_NE(g.ID, s.ID);
                break;
            default:
                EXPECT_EQ(g.Flags, 0);
                break;
            }
        }
    }
    sim_env("1", "buserr=2");
    TestCard card(16);
    up_fd(card, 0, 2000000);
    up_fd(card, 1, 2000000);
    std::vector<CanFdFrame> sent;
    for (uint32_t i = 0; i < 10; ++i)
        sent.push_back(fd_frame(i, CAN_FD_BRS));
    ASSERT_EQ(VCI_TransmitFD(card.type, card.idx, 0, sent.data(), 10), 10u);
    std::vector<CanFdFrame> got = drain_fd(card, 1, 11, 50);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(memcmp(got[i].Data, sent[i].Data, 64), 0) << i;
    CanChannelAccount a = {};
    ASSERT_EQ(VCI_ReadAccount(card.type, card.idx, 0, &a), 1);
    EXPECT_EQ(a.BusErrors, 5u);
}

} // namespace
