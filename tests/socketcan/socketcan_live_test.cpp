// The SocketCAN backend through the six calls (device type 100).
//
// Opening and initialising against interfaces every Linux machine has (or
// lacks) runs everywhere. Traffic needs a CAN interface that is up: name it
// in CANTEST_SOCKETCAN_TEST (e.g. vcan0, "ip link add dev vcan0 type vcan &&
// ip link set vcan0 up"); without it those tests say so and skip. Both
// channels of the card are put on that one interface.
//
// Only what is SocketCAN's own is here: the echo switched off again after a
// self-test batch, remote frames, the kernel's drops. Who hears what, the ID
// cut, timestamps and every frame arriving once are the contract every
// backend meets (tests/conformance).
#include "socketcan/link.h"
#include "test_common.h"
#include "vci.h"
#include "vci_account.h"
#include "vci_fd.h"

#include <gtest/gtest.h>

#include <linux/can/netlink.h>
#include <linux/if_arp.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t SOCK_TYPE = 100;

struct OpenCase {
    const char *intent;
    const char *setting; // null: unset
    int32_t dev_idx;
    const char *line; // the whole stderr text
};

const OpenCase open_cases[] = {
    {"trailing separator", "lo,", 0,
     "canlib: VCI_OpenDevice: CANTEST_SOCKETCAN=\"lo,\": card 0 channel 1: trailing separator; "
     "expected interface names, channels separated by ',' and cards by ';', e.g. "
     "\"can0,can1;can2,can3\"\n"},
    {"a card the map does not hold", "lo;lo", 2,
     "canlib: VCI_OpenDevice: no card 2 in "
     "CANTEST_SOCKETCAN=\"lo;lo\": it maps cards 0 "
     "to 1\n"},
    {"first interface missing", "vcan97,lo", 0,
     "canlib: VCI_OpenDevice: card 0: interface vcan97 does not exist: ip link add dev vcan97 "
     "type vcan && ip link set vcan97 up\n"},
    {"negative index without the setting", nullptr, -1,
     "canlib: VCI_OpenDevice: no SocketCAN card -1: device indices start at 0\n"},
    // A control character in the setting stays on the one line, as \xNN.
    {"a newline in a name", "can0\nevil", 0,
     "canlib: VCI_OpenDevice: CANTEST_SOCKETCAN=\"can0\\x0aevil\": card 0 channel 0: character "
     "'\\x0a' not allowed in an interface name; expected interface names, channels separated by "
     "',' and cards by ';', e.g. \"can0,can1;can2,can3\"\n"},
    {"a C1 control and UTF-8 in a name", "can\x9b" "2J\xc3\xa9", 0,
     "canlib: VCI_OpenDevice: CANTEST_SOCKETCAN=\"can\\x9b2J\\xc3\\xa9\": card 0 channel 0: "
     "character '\\x9b' not allowed in an interface name; expected interface names, channels "
     "separated by ',' and cards by ';', e.g. \"can0,can1;can2,can3\"\n"},
    {"an escape and a DEL in the second name", "vcan0,\x1b[2J\x7f", 0,
     "canlib: VCI_OpenDevice: CANTEST_SOCKETCAN=\"vcan0,\\x1b[2J\\x7f\": card 0 channel 1: "
     "character '\\x1b' not allowed in an interface name; expected interface names, channels "
     "separated by ',' and cards by ';', e.g. \"can0,can1;can2,can3\"\n"},
};

TEST(SocketcanOpen, RefusedWithOneLine) {
    for (const OpenCase &c : open_cases) {
        SCOPED_TRACE(c.intent);
        if (c.setting)
            setenv("CANTEST_SOCKETCAN", c.setting, 1);
        else
            unsetenv("CANTEST_SOCKETCAN");
        int32_t result = 1;
        std::string err = stderr_of([&] { result = VCI_OpenDevice(SOCK_TYPE, c.dev_idx, 0); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, c.line);
    }
}

// The deaf test setting quoted in its line: a newline in it is written \x0a.
TEST(SocketcanOpen, TheDeafSettingsLineEscapesControlCharacters) {
    setenv("CANTEST_SOCKETCAN", "lo", 1);
    setenv("CANTEST_SOCKETCAN_TEST_DEAF", "1\n\r", 1);
    int32_t result = 1;
    std::string err = stderr_of([&] { result = VCI_OpenDevice(SOCK_TYPE, 0, 0); });
    unsetenv("CANTEST_SOCKETCAN_TEST_DEAF");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err,
              "canlib: VCI_OpenDevice: CANTEST_SOCKETCAN_TEST_DEAF=\"1\\x0a\\x0d\": expected a "
              "channel index, 0 to 3 (a test setting: that channel's socket passes no "
              "frame)\n");
    char cause[256] = "";
    ASSERT_EQ(VCI_ReadCause("VCI_OpenDevice", -1, cause, sizeof cause), 1);
    EXPECT_EQ(std::string(cause) + "\n", err) << "the cause kept is the line printed";
}

// "lo" exists everywhere and is no CAN interface: the card opens with as
// many channels as are mapped, and initialisation refuses each of them.
TEST(SocketcanOpen, ChannelsAsMappedAndNonCanInterfaceRefused) {
    setenv("CANTEST_SOCKETCAN", "lo,lo,lo", 1);
    ASSERT_EQ(VCI_OpenDevice(SOCK_TYPE, 0, 0), 1);
    CanInitConfig config = classic_config(0x1400);
    int32_t result = 1;
    std::string err = stderr_of([&] { result = VCI_InitCAN(SOCK_TYPE, 0, 2, &config); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "canlib: VCI_InitCAN(2): lo is not a CAN interface; map the channel to one in "
                   "CANTEST_SOCKETCAN\n");
    err = stderr_of([&] { result = VCI_InitCAN(SOCK_TYPE, 0, 3, &config); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "canlib: VCI_InitCAN(3): no such channel: the card has channels 0 to 2\n");
    EXPECT_EQ(VCI_CloseDevice(SOCK_TYPE, 0), 1);
}

// Two channels on the interface CANTEST_SOCKETCAN_TEST names.
class SocketcanLive : public testing::Test {
  protected:
    void SetUp() override {
        const char *ifname = getenv("CANTEST_SOCKETCAN_TEST");
        if (ifname == nullptr || *ifname == '\0')
            GTEST_SKIP() << "CANTEST_SOCKETCAN_TEST not set: name a CAN interface that is up "
                            "(e.g. vcan0) to run the traffic tests";
        int probe = socket(PF_CAN, SOCK_RAW, 1);
        if (probe < 0)
            GTEST_SKIP() << "this kernel has no CAN sockets: " << strerror(errno);
        close(probe);
        ifname_ = ifname;
        std::string map = ifname_ + "," + ifname_;
        setenv("CANTEST_SOCKETCAN", map.c_str(), 1);
        ASSERT_EQ(VCI_OpenDevice(SOCK_TYPE, 0, 0), 1);
        opened_ = true;
        CanInitConfig config = classic_config(0x1400);
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(VCI_InitCAN(SOCK_TYPE, 0, ch, &config), 1);
            ASSERT_EQ(VCI_StartCAN(SOCK_TYPE, 0, ch), 1);
        }
    }
    void TearDown() override {
        if (opened_)
            VCI_CloseDevice(SOCK_TYPE, 0);
    }

    // Receives until want frames came or a wait of a second brings none.
    std::vector<CanFrame> receive(int ch, size_t want) {
        std::vector<CanFrame> got;
        CanFrame buffer[64];
        while (got.size() < want) {
            int32_t n = VCI_Receive(SOCK_TYPE, 0, ch, buffer, 64, 1000);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // True when nothing arrives on the channel within a short wait.
    bool quiet(int ch) {
        CanFrame f;
        return VCI_Receive(SOCK_TYPE, 0, ch, &f, 1, 200) == 0;
    }

    bool opened_ = false;
    std::string ifname_;
};

std::vector<CanFrame> numbered_frames(size_t count, uint8_t tx_type) {
    std::vector<CanFrame> frames(count);
    for (size_t i = 0; i < count; ++i) {
        CanFrame &f = frames[i];
        memset(&f, 0, sizeof f);
        f.TxType = tx_type;
        f.Extended = i % 2;
        // Bits 29-31 set on the extended ones, as the tool's IDs have them.
        f.ID =
            f.Extended ? 0xE0000000u | static_cast<uint32_t>(i) : static_cast<uint32_t>(i % 0x800);
        f.Length = static_cast<uint8_t>(i % 9);
        for (int b = 0; b < 8; ++b)
            f.Data[b] = static_cast<uint8_t>(i + b); // bytes past Length must come back 0
    }
    return frames;
}

// The interface as the kernel tells it: a CAN interface that is up, of a
// CAN kind; a controller (the VM's SJA1000 cards run at 1 Mbit/s) with its
// bit rate and control mode, a virtual one with neither.
TEST_F(SocketcanLive, LinkAsTheKernelTellsIt) {
    canlib::SockLink link;
    char error[256] = "";
    ASSERT_TRUE(canlib::sock_read_link(ifname_.c_str(), link, error, sizeof error)) << error;
    EXPECT_TRUE(link.exists);
    EXPECT_EQ(link.index, static_cast<int>(if_nametoindex(ifname_.c_str())));
    EXPECT_NE(link.flags & IFF_UP, 0u);
    EXPECT_EQ(link.type, ARPHRD_CAN);
    std::string kind = link.kind;
    if (kind == "can") {
        EXPECT_TRUE(link.has_bittiming);
        EXPECT_EQ(link.bitrate, 1000000u);
        EXPECT_TRUE(link.ctrlmode_known);
        EXPECT_EQ(link.ctrlmode & CAN_CTRLMODE_FD, 0u);
        EXPECT_FALSE(link.has_data_bittiming);
    } else {
        EXPECT_TRUE(kind == "vcan" || kind == "vxcan") << kind;
        EXPECT_FALSE(link.has_bittiming);
        EXPECT_FALSE(link.ctrlmode_known);
    }
}

// The test setting CANTEST_SOCKETCAN_TEST_DEAF: the deaf channel hears
// nothing, not even its own self-test frames, and says so once at start;
// what it sends still reaches the other channel.
TEST_F(SocketcanLive, DeafChannelHearsNothing) {
    VCI_CloseDevice(SOCK_TYPE, 0);
    opened_ = false;
    setenv("CANTEST_SOCKETCAN_TEST_DEAF", "1", 1);
    ASSERT_EQ(VCI_OpenDevice(SOCK_TYPE, 0, 0), 1);
    unsetenv("CANTEST_SOCKETCAN_TEST_DEAF");
    opened_ = true;
    CanInitConfig config = classic_config(0x1400);
    std::string err = stderr_of([&] {
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(VCI_InitCAN(SOCK_TYPE, 0, ch, &config), 1);
            ASSERT_EQ(VCI_StartCAN(SOCK_TYPE, 0, ch), 1);
        }
    });
    EXPECT_EQ(err, "canlib: VCI_StartCAN(1): CANTEST_SOCKETCAN_TEST_DEAF=1: the socket on " +
                       ifname_ + " passes no frame (a test setting)\n");
    std::vector<CanFrame> frames = numbered_frames(10, 2);
    ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 0, frames.data(), 10), 10u);
    ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 1, frames.data(), 10), 10u);
    EXPECT_EQ(receive(0, 20).size(), 20u); // its own ten and channel 1's
    EXPECT_TRUE(quiet(1));
}

// After a self-test run, normal frames stop coming back to the sender.
TEST_F(SocketcanLive, BackToNormalStopsTheEcho) {
    std::vector<CanFrame> self_test = numbered_frames(10, 2);
    ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 0, self_test.data(), 10), 10u);
    ASSERT_EQ(receive(0, 10).size(), 10u);
    ASSERT_EQ(receive(1, 10).size(), 10u);
    std::vector<CanFrame> normal = numbered_frames(10, 0);
    ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 0, normal.data(), 10), 10u);
    EXPECT_EQ(receive(1, 10).size(), 10u);
    EXPECT_TRUE(quiet(0));
}

TEST_F(SocketcanLive, RemoteFrameKeepsItsFlagAndLength) {
    CanFrame f = {};
    f.ID = 0x123;
    f.RemoteFlag = 1;
    f.Length = 5;
    f.Data[0] = 0xFF;
    ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 1, &f, 1), 1u);
    std::vector<CanFrame> got = receive(0, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x123u);
    EXPECT_EQ(got[0].RemoteFlag, 1);
    EXPECT_EQ(got[0].Length, 5);
    EXPECT_EQ(got[0].Data[0], 0);
}

// A burst bigger than the caller's buffer: each call hands over a full
// buffer while frames wait (the call after a full one takes them at once,
// without gathering first), every frame once and in the order sent, and
// nothing is left after the last.
TEST_F(SocketcanLive, BurstBiggerThanTheBufferComesWholeInOrder) {
    constexpr size_t burst = 3000;
    std::vector<CanFrame> frames = numbered_frames(burst, 0);
    for (size_t i = 0; i < burst; i += 1000)
        ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 0, frames.data() + i, 1000), 1000u);
    std::vector<CanFrame> got;
    CanFrame buffer[64];
    std::vector<int32_t> counts;
    while (got.size() < burst && counts.size() < 1000) {
        int32_t n = VCI_Receive(SOCK_TYPE, 0, 1, buffer, 64, 1000);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        counts.push_back(n);
        got.insert(got.end(), buffer, buffer + n);
    }
    ASSERT_EQ(got.size(), burst);
    for (size_t i = 0; i < burst; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].ID, frames[i].ID & (frames[i].Extended ? 0x1FFFFFFFu : 0x7FFu));
        ASSERT_EQ(got[i].Length, frames[i].Length);
        ASSERT_EQ(memcmp(got[i].Data, frames[i].Data, got[i].Length), 0);
    }
    // Every frame was queued before the first call: no call stops short of
    // the buffer until the burst's end.
    for (size_t c = 0; c + 1 < counts.size(); ++c)
        EXPECT_EQ(counts[c], 64) << "call " << c;
    EXPECT_TRUE(quiet(1));
}

// A channel nobody reads while the other floods the bus loses what its
// receive buffer cannot hold. Its receive calls hand over what the buffer kept
// and then fail once, naming the loss; the loss and what was kept add up to
// what was sent, and the channel receives again after that. vcan never holds
// the sender back, so the buffer surely overflows; a controller on a real bus
// paces the sender and the buffer may never fill, so the test runs on virtual
// interfaces only.
TEST_F(SocketcanLive, UnreadChannelReportsItsDropsOnce) {
    if (access(("/sys/devices/virtual/net/" + ifname_).c_str(), F_OK) != 0)
        GTEST_SKIP() << ifname_
                     << " is no virtual interface: its bus paces the sender, so the "
                        "flood may not fill the receive buffer";
    // 200 x 1000 frames: the buffer counts the kernel's whole buffer of a
    // frame (some 770 bytes, not 16), so the 8 MB asked for (the kernel
    // doubles it) holds about 22,000 of them. Some 5 s under QEMU's emulation.
    constexpr uint32_t batch = 1000;
    constexpr uint32_t batches = 200;
    constexpr uint64_t sent = uint64_t{batch} * batches;
    std::vector<CanFrame> frames = numbered_frames(batch, 0);
    for (uint32_t i = 0; i < batches; ++i)
        ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 0, frames.data(), batch), batch) << "batch " << i;

    uint64_t received = 0;
    int32_t last = 0;
    std::string err = stderr_of([&] {
        CanFrame buffer[batch];
        // Bounded: what the buffer can hold takes a few hundred calls; three
        // empty waits in a row mean the failure is not coming.
        int empty = 0;
        for (int calls = 0; calls < 10000 && empty < 3; ++calls) {
            last = VCI_Receive(SOCK_TYPE, 0, 1, buffer, batch, 1000);
            if (last < 0)
                break;
            received += static_cast<uint64_t>(last);
            empty = last == 0 ? empty + 1 : 0;
        }
    });
    ASSERT_EQ(last, -1) << received << " of " << sent << " frames received, no failed call; "
                        << "stderr: " << err;
    // "canlib: VCI_Receive(1): <N> frames dropped on a full socket receive buffer (<if>)"
    const std::string head = "canlib: VCI_Receive(1): ";
    const std::string tail = " frames dropped on a full socket receive buffer (" + ifname_ + ")\n";
    ASSERT_GT(err.size(), head.size() + tail.size()) << err;
    ASSERT_EQ(err.substr(0, head.size()), head) << err;
    ASSERT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    const std::string number = err.substr(head.size(), err.size() - head.size() - tail.size());
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << err;
    uint64_t dropped = std::stoull(number);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(received + dropped, sent) << received << " received, " << dropped << " dropped";

    // Told once: the channel works again, and nothing is left to receive.
    CanFrame f;
    err = stderr_of([&] { last = VCI_Receive(SOCK_TYPE, 0, 1, &f, 1, 200); });
    EXPECT_EQ(last, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(VCI_Transmit(SOCK_TYPE, 0, 0, frames.data(), 1), 1u);
    EXPECT_EQ(receive(1, 1).size(), 1u) << "no frame after the failed call";

    // The close still sums up the loss, in one line.
    err = stderr_of([&] { VCI_CloseDevice(SOCK_TYPE, 0); });
    opened_ = false;
    const std::string close_head = "canlib: VCI_CloseDevice: CAN1 (" + ifname_ + ") dropped " +
                                   std::to_string(dropped) + " frames on a full receive buffer (";
    EXPECT_EQ(err.substr(0, close_head.size()), close_head) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// ---- CAN FD on a live interface

CanFdInitConfig fd_config_500k_2m() {
    return fd_config(0x1c00, 2000000);
}

// A classic interface (CANTEST_SOCKETCAN_TEST_CLASSIC: vcan with MTU 16, or a
// controller with fd off) refuses an FD bring-up with the fix in the line,
// and still brings the channel up for classic CAN.
TEST(SocketcanLiveFd, ClassicInterfaceRefusesFd) {
    const char *ifname = getenv("CANTEST_SOCKETCAN_TEST_CLASSIC");
    if (ifname == nullptr || *ifname == '\0')
        GTEST_SKIP() << "CANTEST_SOCKETCAN_TEST_CLASSIC not set: name a classic CAN interface "
                        "that is up (vcan with MTU 16, or a controller with fd off)";
    std::string name = ifname;
    setenv("CANTEST_SOCKETCAN", name.c_str(), 1);
    ASSERT_EQ(VCI_OpenDevice(SOCK_TYPE, 0, 0), 1);
    CanFdInitConfig fd = fd_config_500k_2m();
    int32_t result = 9;
    std::string err = stderr_of([&] { result = VCI_InitCANFD(SOCK_TYPE, 0, 0, &fd); });
    EXPECT_EQ(result, 0);
    if (name.rfind("vcan", 0) == 0)
        EXPECT_EQ(err, "canlib: VCI_InitCANFD(0): " + name +
                           " is not CAN FD capable (MTU 16): ip "
                           "link set " +
                           name + " down && ip link set " + name + " mtu 72 && ip link set " +
                           name + " up\n");
    else
        EXPECT_EQ(err,
                  "canlib: VCI_InitCANFD(0): " + name +
                      " is not in CAN FD mode (fd off, MTU 16): ip link set " + name +
                      " down && ip link set " + name +
                      " up type can bitrate 500000 dbitrate 2000000 dsample-point 0.750 fd on\n");
    // Classic at the rate the interface runs (1 Mbit/s in the VM).
    CanInitConfig classic = classic_config(0x1400);
    EXPECT_EQ(VCI_InitCAN(SOCK_TYPE, 0, 0, &classic), 1);
    EXPECT_EQ(VCI_CloseDevice(SOCK_TYPE, 0), 1);
}

// Two channels on one FD bus (CANTEST_SOCKETCAN_TEST_FD: one interface, or
// two joined by a bus, "can0,can2"): 64-byte frames with BRS cross intact
// both ways, their flags read as a mask (a controller may add FDF); classic
// frames on the FD channels too.
TEST(SocketcanLiveFd, SixtyFourByteBrsFramesAndClassicFramesCross) {
    const char *fd_map = getenv("CANTEST_SOCKETCAN_TEST_FD");
    if (fd_map == nullptr || *fd_map == '\0')
        GTEST_SKIP() << "CANTEST_SOCKETCAN_TEST_FD not set: name a CAN FD interface that is up "
                        "(e.g. vcan0), or two on one FD bus (\"can0,can2\")";
    std::string map = fd_map;
    if (map.find(',') == std::string::npos)
        map += "," + map;
    setenv("CANTEST_SOCKETCAN", map.c_str(), 1);
    ASSERT_EQ(VCI_OpenDevice(SOCK_TYPE, 0, 0), 1);
    CanFdInitConfig config = fd_config_500k_2m();
    for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(VCI_InitCANFD(SOCK_TYPE, 0, ch, &config), 1);
        ASSERT_EQ(VCI_StartCAN(SOCK_TYPE, 0, ch), 1);
    }
    for (int from = 0; from < 2; ++from) {
        SCOPED_TRACE("from CAN" + std::to_string(from));
        std::vector<CanFdFrame> sent(200);
        for (size_t i = 0; i < sent.size(); ++i) {
            CanFdFrame &f = sent[i];
            f = {};
            f.Kind = CAN_KIND_FD;
            f.Flags = CAN_FD_BRS;
            f.Extended = i % 2;
            f.ID = f.Extended ? 0x1ABC000u + static_cast<uint32_t>(i) : 0x100u + i;
            f.Length = 64;
            for (int b = 0; b < 64; ++b)
                f.Data[b] = static_cast<uint8_t>(i ^ (b * 37));
        }
        ASSERT_EQ(VCI_TransmitFD(SOCK_TYPE, 0, from, sent.data(), 200), 200u);
        std::vector<CanFdFrame> got;
        CanFdFrame buffer[64];
        while (got.size() < sent.size()) {
            int32_t n = VCI_ReceiveFD(SOCK_TYPE, 0, 1 - from, buffer, 64, 1000);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Kind, CAN_KIND_FD) << i;
            EXPECT_EQ(got[i].Flags, CAN_FD_BRS) << i;
            EXPECT_EQ(got[i].ID, sent[i].ID) << i;
            EXPECT_EQ(got[i].Extended, sent[i].Extended) << i;
            EXPECT_EQ(got[i].Length, 64) << i;
            EXPECT_EQ(memcmp(got[i].Data, sent[i].Data, 64), 0) << i;
        }
    }
    std::vector<CanFrame> classic(50);
    for (size_t i = 0; i < classic.size(); ++i) {
        classic[i] = {};
        classic[i].ID = 0x300u + i;
        classic[i].Length = static_cast<uint8_t>(i % 9);
        for (int b = 0; b < 8; ++b)
            classic[i].Data[b] = static_cast<uint8_t>(i + b);
    }
    ASSERT_EQ(VCI_Transmit(SOCK_TYPE, 0, 0, classic.data(), 50), 50u);
    std::vector<CanFrame> got;
    CanFrame buffer[64];
    while (got.size() < classic.size()) {
        int32_t n = VCI_Receive(SOCK_TYPE, 0, 1, buffer, 64, 1000);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    ASSERT_EQ(got.size(), classic.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].ID, classic[i].ID) << i;
        EXPECT_EQ(got[i].Length, classic[i].Length) << i;
        EXPECT_EQ(memcmp(got[i].Data, classic[i].Data, classic[i].Length), 0) << i;
    }
    EXPECT_EQ(VCI_CloseDevice(SOCK_TYPE, 0), 1);
}

} // namespace
