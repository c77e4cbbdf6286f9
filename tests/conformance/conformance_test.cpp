// The contract every backend of the interface library meets, written once and
// run over each backend through the six calls: the simulated card here, and
// SocketCAN where CANTEST_SOCKETCAN_TEST names an interface that is up (the VM
// test runs it on vcan0 and on the emulated SJA1000 pair).
//
// What a backend cannot do is marked in its row with the reason:
//   health_at_close  the controller's account at close; SocketCAN has one
//                    only on a CAN controller (vcan has no controller), the
//                    simulated card with CANTEST_SIM_STATS=1
//
// The FD rows (FdContract) bring both channels up with VCI_InitCANFD at
// 500 kbit/s / 2 Mbit/s; on SocketCAN they need CANTEST_SOCKETCAN_TEST_FD, an
// FD interface that is up (vcan0 with its default MTU 72), or two interfaces
// on one FD bus ("can0,can2" on the VM's CTU CAN FD cards).
#include "test_common.h"
#include "vci.h"
#include "vci_account.h"
#include "vci_fd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Backend {
    const char *name;
    int32_t dev_type;
    // Sets the environment for the card; "" when the backend can run here,
    // else why not.
    std::string (*prepare)();
    bool (*health_at_close)();
    const char *where; // the name in the close lines, "" for the backend's own
};

std::string prepare_sim() {
    setenv("CANTEST_SIM_PACING", "1", 1);
    setenv("CANTEST_SIM_STATS", "1", 1);
    unsetenv("CANTEST_SIM_FAULTS");
    unsetenv("CANTEST_SIM_WIRING");
    return "";
}

std::string prepare_socketcan() {
    const char *ifname = getenv("CANTEST_SOCKETCAN_TEST");
    if (ifname == nullptr || *ifname == '\0')
        return "CANTEST_SOCKETCAN_TEST not set: name a CAN interface that is up (e.g. vcan0) to "
               "run the contract on SocketCAN";
    int probe = socket(PF_CAN, SOCK_RAW, 1);
    if (probe < 0)
        return std::string("this kernel has no CAN sockets: ") + strerror(errno);
    close(probe);
    std::string map = std::string(ifname) + "," + ifname;
    setenv("CANTEST_SOCKETCAN", map.c_str(), 1);
    return "";
}

std::string prepare_socketcan_fd() {
    const char *fd = getenv("CANTEST_SOCKETCAN_TEST_FD");
    if (fd == nullptr || *fd == '\0')
        return "CANTEST_SOCKETCAN_TEST_FD not set: name a CAN FD interface that is up (e.g. "
               "vcan0), or two on one FD bus (\"can0,can2\"), to run the FD rows on SocketCAN";
    int probe = socket(PF_CAN, SOCK_RAW, 1);
    if (probe < 0)
        return std::string("this kernel has no CAN sockets: ") + strerror(errno);
    close(probe);
    std::string map = strchr(fd, ',') ? std::string(fd) : std::string(fd) + "," + fd;
    setenv("CANTEST_SOCKETCAN", map.c_str(), 1);
    return "";
}

bool always() {
    return true;
}

// A CAN controller has a device behind it; vcan and vxcan have none.
bool socketcan_is_controller() {
    const char *ifname = getenv("CANTEST_SOCKETCAN_TEST");
    std::string path = std::string("/sys/class/net/") + (ifname ? ifname : "") + "/device";
    return ifname != nullptr && access(path.c_str(), F_OK) == 0;
}

const Backend backends[] = {
    {"SimulatedCard", 16, prepare_sim, always, "card 16/0"},
    {"SocketCAN", 100, prepare_socketcan, socketcan_is_controller, ""},
};

const Backend fd_backends[] = {
    {"SimulatedCard", 16, prepare_sim, always, "card 16/0"},
    {"SocketCAN", 100, prepare_socketcan_fd, socketcan_is_controller, ""},
};

void PrintTo(const Backend &b, std::ostream *os) {
    *os << b.name;
}

class Contract : public testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        const Backend &b = GetParam();
        std::string why = b.prepare();
        if (!why.empty())
            GTEST_SKIP() << why;
        type_ = b.dev_type;
        before_open_ns_ = monotonic_ns();
        ASSERT_EQ(VCI_OpenDevice(type_, 0, 0), 1);
        after_open_ns_ = monotonic_ns();
        opened_ = true;
        CanInitConfig config = classic_config(0x1400); // 1 Mbit/s
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(VCI_InitCAN(type_, 0, ch, &config), 1);
            ASSERT_EQ(VCI_StartCAN(type_, 0, ch), 1);
        }
    }
    void TearDown() override { close_card(); }
    std::string close_card() {
        std::string err;
        if (opened_)
            err = stderr_of([&] { VCI_CloseDevice(type_, 0); });
        opened_ = false;
        return err;
    }

    // Receives until want frames came or a wait of a second brings none.
    std::vector<CanFrame> receive(int ch, size_t want) {
        std::vector<CanFrame> got;
        CanFrame buffer[1000];
        while (got.size() < want) {
            int32_t n = VCI_Receive(type_, 0, ch, buffer, 1000, 1000);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    bool quiet(int ch) {
        CanFrame f;
        return VCI_Receive(type_, 0, ch, &f, 1, 200) == 0;
    }

    static int64_t monotonic_ns() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    int32_t type_ = 0;
    bool opened_ = false;
    int64_t before_open_ns_ = 0, after_open_ns_ = 0; // CLOCK_MONOTONIC around the open
};

// Frames with every kind of ID and length, bits 29-31 set on the extended
// ones as the tool's IDs have them, and data past Length that must not cross.
std::vector<CanFrame> mixed_frames(size_t count, uint8_t tx_type) {
    std::vector<CanFrame> frames(count);
    for (size_t i = 0; i < count; ++i) {
        CanFrame &f = frames[i];
        memset(&f, 0, sizeof f);
        f.TxType = tx_type;
        f.Extended = i % 2;
        f.ID =
            f.Extended ? 0xE0000000u | static_cast<uint32_t>(i * 7919) : 0xFFFFF800u | (i % 0x800);
        f.Length = static_cast<uint8_t>(i % 9);
        for (int b = 0; b < 8; ++b)
            f.Data[b] = static_cast<uint8_t>(i + b + 1);
    }
    return frames;
}

void expect_as_carried(const std::vector<CanFrame> &sent, const std::vector<CanFrame> &got) {
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const CanFrame &s = sent[i], &g = got[i];
        EXPECT_EQ(g.ID, s.ID & (s.Extended ? 0x1FFFFFFFu : 0x7FFu)); // cut to 29 or 11 bits
        EXPECT_EQ(g.Extended, s.Extended ? 1 : 0);
        EXPECT_EQ(g.RemoteFlag, 0);
        EXPECT_EQ(g.Length, s.Length);
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(g.Data[b], b < s.Length ? s.Data[b] : 0); // nothing past Length
        EXPECT_EQ(g.TxType, 0);
        EXPECT_EQ(g.TimeFlag, 1);
    }
}

TEST_P(Contract, NormalFramesReachTheOtherChannelOnlyAsTheBusCarriesThem) {
    std::vector<CanFrame> sent = mixed_frames(500, 0);
    ASSERT_EQ(VCI_Transmit(type_, 0, 0, sent.data(), 500), 500u);
    expect_as_carried(sent, receive(1, 500));
    EXPECT_TRUE(quiet(0)) << "the sender heard its own normal frames";
}

TEST_P(Contract, SelfTestFramesAlsoComeBackToTheSender) {
    for (uint8_t tx_type : {2, 3}) {
        SCOPED_TRACE("TxType " + std::to_string(tx_type));
        std::vector<CanFrame> sent = mixed_frames(200, tx_type);
        ASSERT_EQ(VCI_Transmit(type_, 0, 1, sent.data(), 200), 200u);
        expect_as_carried(sent, receive(0, 200));
        expect_as_carried(sent, receive(1, 200));
    }
}

// What the count rule relies on: every accepted frame arrives exactly once at
// every other channel, whatever the batch sizes.
TEST_P(Contract, EveryAcceptedFrameArrivesOnce) {
    uint64_t sent = 0;
    for (uint32_t n : {1u, 999u, 1000u, 1001u}) {
        std::vector<CanFrame> batch = mixed_frames(n, 0);
        sent += VCI_Transmit(type_, 0, 0, batch.data(), n);
    }
    EXPECT_EQ(sent, 3001u);
    EXPECT_EQ(receive(1, 3002).size(), 3001u);
}

TEST_P(Contract, TimestampsRiseFromTheOpen) {
    std::vector<CanFrame> sent = mixed_frames(100, 0);
    ASSERT_EQ(VCI_Transmit(type_, 0, 0, sent.data(), 100), 100u);
    std::vector<CanFrame> got = receive(1, 100);
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_LE(got[i - 1].TimeStamp, got[i].TimeStamp);
    EXPECT_LT(got.back().TimeStamp, 600000u) << "more than a minute since the open";
}

// The time base puts the frames' own time stamps on CLOCK_MONOTONIC: it is a
// moment of the open, and every frame was received within its 0.1 ms step,
// after its transmit call began and before the receive call handed it over.
// Only a card that is open has one.
TEST_P(Contract, TimeBasePutsTimestampsOnTheMonotonicClock) {
    int64_t base = 0;
    ASSERT_EQ(VCI_ReadTimeBase(type_, 0, &base), 1);
    EXPECT_GE(base, before_open_ns_);
    EXPECT_LE(base, after_open_ns_);
    EXPECT_EQ(VCI_ReadTimeBase(type_, 0, nullptr), 0);
    int64_t untouched = 7;
    EXPECT_EQ(VCI_ReadTimeBase(type_, 1, &untouched), 0); // no card 1 is open
    EXPECT_EQ(untouched, 7);

    std::vector<CanFrame> sent = mixed_frames(100, 0);
    int64_t sent_ns = monotonic_ns();
    ASSERT_EQ(VCI_Transmit(type_, 0, 0, sent.data(), 100), 100u);
    std::vector<CanFrame> got = receive(1, 100);
    int64_t taken_ns = monotonic_ns();
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(got[i].TimeFlag, 1);
        int64_t step = base + static_cast<int64_t>(got[i].TimeStamp) * 100000;
        EXPECT_GT(step + 100000, sent_ns);
        EXPECT_LE(step, taken_ns);
    }
    close_card();
    EXPECT_EQ(VCI_ReadTimeBase(type_, 0, &untouched), 0); // closed
    EXPECT_EQ(untouched, 7);
}

TEST_P(Contract, ReceiveWaitsWhenNothingComesAndFailsAtOnceForNoSuchChannel) {
    CanFrame f;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(VCI_Receive(type_, 0, 0, &f, 1, 300), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(waited, 0.29);
    int32_t result = 0;
    std::string err = stderr_of([&] { result = VCI_Receive(type_, 0, 7, &f, 1, 1000); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "canlib: VCI_Receive(7): no such channel: the card has channels 0 to 1\n");
}

// The close lines: each one line on stderr starting "canlib: "; a backend with
// a controller's account gives one per channel with every field.
TEST_P(Contract, CloseLinesHaveTheirForm) {
    std::vector<CanFrame> sent = mixed_frames(10, 0);
    ASSERT_EQ(VCI_Transmit(type_, 0, 0, sent.data(), 10), 10u);
    ASSERT_EQ(receive(1, 10).size(), 10u);
    std::string err = close_card();
    std::vector<std::string> health;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a close line without its newline: " << err;
        std::string line = err.substr(start, end - start);
        EXPECT_EQ(line.rfind("canlib: ", 0), 0u) << line;
        if (line.find(" at close (was ") != std::string::npos)
            health.push_back(line);
        start = end + 1;
    }
    if (!GetParam().health_at_close()) {
        EXPECT_TRUE(health.empty()) << err;
        return;
    }
    ASSERT_EQ(health.size(), 2u) << err;
    // A controller without berr-reporting says so after its 0 bus errors.
    const std::regex form("canlib: CAN[01] \\([^)]+\\): error-active at close \\(was "
                          "error-active\\), tx/rx error counters 0/0; during the test: 0 bus "
                          "errors( \\(bus-error reporting off\\))?, 0 arbitration lost, 0 "
                          "error-warning, 0 error-passive, 0 bus-off, 0 restarts, 0 controller "
                          "overruns; error frames seen: none");
    for (const std::string &line : health)
        EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// A bus timing faster than classic CAN is refused in one line before any
// backend sees it; the channel keeps running as it was brought up.
TEST_P(Contract, ATimingFasterThanClassicCanIsRefused) {
    const struct {
        const char *intent;
        uint8_t t0, t1;
        const char *line;
    } cases[] = {
        {"Baud 0: 3 quanta of 125 ns", 0x00, 0x00,
         "canlib: VCI_InitCAN(0): bus timing t0=0x00 t1=0x00 gives 2666667 bit/s, above the "
         "1000000 bit/s limit of classic CAN\n"},
        {"one quantum short of 1 Mbit/s", 0x00, 0x13,
         "canlib: VCI_InitCAN(0): bus timing t0=0x00 t1=0x13 gives 1142857 bit/s, above the "
         "1000000 bit/s limit of classic CAN\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        CanInitConfig config = {};
        config.AcceptanceMask = 0xFFFFFFFF;
        config.t0 = c.t0;
        config.t1 = c.t1;
        int32_t result = 9;
        std::string err = stderr_of([&] { result = VCI_InitCAN(type_, 0, 0, &config); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, c.line);
    }
    std::vector<CanFrame> sent = mixed_frames(4, 0);
    ASSERT_EQ(VCI_Transmit(type_, 0, 0, sent.data(), 4), 4u);
    expect_as_carried(sent, receive(1, 4));
}

// An acceptance filter that would keep identifiers out is refused in one line
// before any backend sees it (none applies one), classic and FD alike; the
// channel keeps running as it was brought up.
TEST_P(Contract, AFilterThatKeepsIdentifiersOutIsRefused) {
    const struct {
        const char *intent;
        bool fd;
        uint32_t code, mask;
        uint8_t mode;
        const char *line;
    } cases[] = {
        {"a zeroed record: only identifier 0 would pass", false, 0, 0, 0,
         "canlib: VCI_InitCAN(0): acceptance filter code 0x00000000 mask 0x00000000 would keep "
         "identifiers out, and this library applies no filter: give AcceptanceMask 0xFFFFFFFF "
         "(every identifier passes)\n"},
        {"one bit cared for, dual filter mode", false, 0x00000123, 0xFFFFFFFE, 0,
         "canlib: VCI_InitCAN(0): acceptance filter code 0x00000123 mask 0xfffffffe would keep "
         "identifiers out, and this library applies no filter: give AcceptanceMask 0xFFFFFFFF "
         "(every identifier passes)\n"},
        {"an FD channel's nominal record, single filter mode", true, 0x7FF, 0x000007FF, 1,
         "canlib: VCI_InitCANFD(0): acceptance filter code 0x000007ff mask 0x000007ff would "
         "keep identifiers out, and this library applies no filter: give AcceptanceMask "
         "0xFFFFFFFF (every identifier passes)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        CanFdInitConfig config = fd_config(0x1400, 2000000);
        config.Nominal.AcceptanceCode = c.code;
        config.Nominal.AcceptanceMask = c.mask;
        config.Nominal.FilterMode = c.mode;
        int32_t result = 9;
        std::string err = stderr_of([&] {
            result = c.fd ? VCI_InitCANFD(type_, 0, 0, &config)
                          : VCI_InitCAN(type_, 0, 0, &config.Nominal);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, c.line);
    }
    std::vector<CanFrame> sent = mixed_frames(4, 0);
    ASSERT_EQ(VCI_Transmit(type_, 0, 0, sent.data(), 4), 4u);
    expect_as_carried(sent, receive(1, 4));
}

INSTANTIATE_TEST_SUITE_P(Backends, Contract, testing::ValuesIn(backends),
                         [](const testing::TestParamInfo<Backend> &info) {
                             return std::string(info.param.name);
                         });

// ---- CAN FD

// Nominal 500 kbit/s, the data phase at data_bitrate.
CanFdInitConfig fd_500k(uint32_t data_bitrate = 2000000) {
    return fd_config(0x1c00, data_bitrate);
}

class FdContract : public Contract {
  protected:
    void SetUp() override {
        const Backend &b = GetParam();
        std::string why = b.prepare();
        if (!why.empty())
            GTEST_SKIP() << why;
        type_ = b.dev_type;
        before_open_ns_ = monotonic_ns();
        ASSERT_EQ(VCI_OpenDevice(type_, 0, 0), 1);
        after_open_ns_ = monotonic_ns();
        opened_ = true;
        CanFdInitConfig config = fd_500k();
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(VCI_InitCANFD(type_, 0, ch, &config), 1);
            ASSERT_EQ(VCI_StartCAN(type_, 0, ch), 1);
        }
    }

    std::vector<CanFdFrame> receive_fd(int ch, size_t want) {
        std::vector<CanFdFrame> got;
        CanFdFrame buffer[1000];
        while (got.size() < want) {
            int32_t n = VCI_ReceiveFD(type_, 0, ch, buffer, 1000, 1000);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
};

// FD frames of every FD length, with and without BRS, standard and extended
// IDs (bits 29-31 set), and every third a classic frame (classic_every 0:
// none): a mixed bus.
std::vector<CanFdFrame> fd_frames(size_t count, uint8_t tx_type, size_t classic_every = 3) {
    static const uint8_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    std::vector<CanFdFrame> frames(count);
    for (size_t i = 0; i < count; ++i) {
        CanFdFrame &f = frames[i];
        memset(&f, 0, sizeof f);
        f.TxType = tx_type;
        f.Extended = (i / 2) % 2;
        f.ID =
            f.Extended ? 0xE0000000u | static_cast<uint32_t>(i * 7919) : 0xFFFFF800u | (i % 0x800);
        bool classic = classic_every != 0 && i % classic_every == classic_every - 1;
        f.Kind = classic ? CAN_KIND_CLASSIC : CAN_KIND_FD;
        f.Length = classic ? static_cast<uint8_t>(i % 9) : lengths[i % 16];
        f.Flags = classic || i % 2 ? 0 : CAN_FD_BRS;
        for (int b = 0; b < 64; ++b)
            f.Data[b] = static_cast<uint8_t>(i * 3 + b + 1);
    }
    return frames;
}

void expect_fd_as_carried(const std::vector<CanFdFrame> &sent, const std::vector<CanFdFrame> &got) {
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const CanFdFrame &s = sent[i], &g = got[i];
        EXPECT_EQ(g.ID, s.ID & (s.Extended ? 0x1FFFFFFFu : 0x7FFu));
        EXPECT_EQ(g.Extended, s.Extended ? 1 : 0);
        EXPECT_EQ(g.Kind, s.Kind);
        // A classic record's Flags are not sent.
        EXPECT_EQ(g.Flags & CAN_FD_BRS, s.Kind == CAN_KIND_FD ? s.Flags & CAN_FD_BRS : 0);
        EXPECT_EQ(g.Flags & ~(CAN_FD_BRS | CAN_FD_ESI), 0);
        EXPECT_EQ(g.RemoteFlag, 0);
        EXPECT_EQ(g.Length, s.Length);
        for (int b = 0; b < 64; ++b)
            EXPECT_EQ(g.Data[b], b < s.Length ? s.Data[b] : 0) << "byte " << b;
        EXPECT_EQ(g.TxType, 0);
        EXPECT_EQ(g.TimeFlag, 1);
    }
}

TEST_P(FdContract, EveryAcceptedFdFrameArrivesOnceIntactWithItsKindAndBrs) {
    uint64_t sent = 0;
    std::vector<CanFdFrame> all;
    for (uint32_t n : {1u, 999u, 1000u, 1001u}) {
        std::vector<CanFdFrame> batch = fd_frames(n, 0);
        sent += VCI_TransmitFD(type_, 0, 0, batch.data(), n);
        all.insert(all.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(sent, 3001u);
    expect_fd_as_carried(all, receive_fd(1, 3002));
    EXPECT_TRUE(quiet(0)) << "the sender heard its own normal frames";
}

TEST_P(FdContract, SelfTestFdFramesAlsoComeBackToTheSender) {
    std::vector<CanFdFrame> sent = fd_frames(200, 2);
    ASSERT_EQ(VCI_TransmitFD(type_, 0, 1, sent.data(), 200), 200u);
    expect_fd_as_carried(sent, receive_fd(0, 200));
    expect_fd_as_carried(sent, receive_fd(1, 200));
}

// The classic calls on an FD channel: classic frames come through
// VCI_ReceiveFD as classic; VCI_Receive hands over the classic frames of a
// mixed bus only, counts the FD ones and says so at close.
TEST_P(FdContract, ClassicCallsOnAnFdChannel) {
    std::vector<CanFrame> classic = mixed_frames(100, 0);
    ASSERT_EQ(VCI_Transmit(type_, 0, 0, classic.data(), 100), 100u);
    std::vector<CanFdFrame> got = receive_fd(1, 100);
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Kind, CAN_KIND_CLASSIC) << i;
        EXPECT_EQ(got[i].Length, classic[i].Length) << i;
        EXPECT_EQ(memcmp(got[i].Data, classic[i].Data, classic[i].Length), 0) << i;
    }

    std::vector<CanFdFrame> mixed = fd_frames(300, 0);
    ASSERT_EQ(VCI_TransmitFD(type_, 0, 0, mixed.data(), 300), 300u);
    std::vector<CanFrame> taken = receive(1, 300);
    ASSERT_EQ(taken.size(), 100u) << "VCI_Receive handed over an FD frame";
    for (size_t i = 0; i < taken.size(); ++i) {
        const CanFdFrame &s = mixed[i * 3 + 2];
        EXPECT_EQ(taken[i].Length, s.Length) << i;
        EXPECT_EQ(taken[i].ID, s.ID & (s.Extended ? 0x1FFFFFFFu : 0x7FFu)) << i;
    }
    CanChannelAccount account = {};
    ASSERT_EQ(VCI_ReadAccount(type_, 0, 1, &account), 1);
    EXPECT_EQ(account.FdNotTaken, 200u);
    std::string err = close_card();
    EXPECT_NE(err.find("canlib: CAN1: 200 CAN FD frames arrived for VCI_Receive, which takes "
                       "classic frames only: not handed over (VCI_ReceiveFD takes both kinds)\n"),
              std::string::npos)
        << err;
}

// The front's checks of a batch and of a configuration: the same lines on
// every backend.
TEST_P(FdContract, TheBatchEndsAtTheFirstRecordTheChannelCannotSend) {
    const struct {
        const char *intent;
        bool classic_channel;
        uint8_t kind, length, remote;
        const char *line;
    } cases[] = {
        {"an FD record on a channel brought up for classic CAN", true, CAN_KIND_FD, 12, 0,
         "canlib: VCI_TransmitFD(0): record 2 of 4 is an FD frame, but the channel was brought up "
         "for classic CAN (VCI_InitCAN; VCI_InitCANFD brings it up for FD): the batch ends before "
         "it\n"},
        {"an FD Length that is no FD length", false, CAN_KIND_FD, 13, 0,
         "canlib: VCI_TransmitFD(0): record 2 of 4 is an FD frame of Length 13, which is no FD "
         "length (0-8, 12, 16, 20, 24, 32, 48, 64): the batch ends before it\n"},
        {"a classic record of more than 8 bytes", false, CAN_KIND_CLASSIC, 9, 0,
         "canlib: VCI_TransmitFD(0): record 2 of 4 is a classic frame of Length 9 (0 to 8 data "
         "bytes): the batch ends before it\n"},
        {"an FD remote frame", false, CAN_KIND_FD, 8, 1,
         "canlib: VCI_TransmitFD(0): record 2 of 4 is an FD frame with RemoteFlag set (CAN FD has "
         "no remote frames): the batch ends before it\n"},
        {"a Kind of neither", false, 7, 8, 0,
         "canlib: VCI_TransmitFD(0): record 2 of 4 is of Kind 7, neither classic (0) nor FD (1): "
         "the batch ends before it\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        if (c.classic_channel) {
            CanFdInitConfig fd = fd_500k();
            ASSERT_EQ(VCI_InitCAN(type_, 0, 0, &fd.Nominal), 1);
        }
        std::vector<CanFdFrame> batch = fd_frames(4, 0, 0);
        batch[0].Kind = batch[1].Kind = CAN_KIND_CLASSIC;
        batch[0].Length = batch[1].Length = 8;
        batch[2].Kind = c.kind;
        batch[2].Length = c.length;
        batch[2].RemoteFlag = c.remote;
        uint32_t result = 9;
        std::string err = stderr_of([&] { result = VCI_TransmitFD(type_, 0, 0, batch.data(), 4); });
        EXPECT_EQ(result, 2u);
        EXPECT_EQ(err, c.line);
        batch.resize(2);
        expect_fd_as_carried(batch, receive_fd(1, 2));
        if (c.classic_channel) {
            CanFdInitConfig fd = fd_500k();
            ASSERT_EQ(VCI_InitCANFD(type_, 0, 0, &fd), 1);
        }
    }
}

TEST_P(FdContract, AnFdConfigurationIsCheckedFirst) {
    const struct {
        const char *intent;
        uint32_t data_bitrate;
        uint16_t sample;
        const char *line;
    } cases[] = {
        {"no data bit rate", 0, 750,
         "canlib: VCI_InitCANFD(0): no data bit rate given (DataBitRate 0): an FD channel needs "
         "one, e.g. 2000000; VCI_InitCAN brings a channel up for classic CAN\n"},
        {"a data phase slower than the nominal", 250000, 750,
         "canlib: VCI_InitCANFD(0): data bit rate 250000 bit/s is below the nominal 500000 bit/s "
         "of t0=0x00 t1=0x1c: the data phase runs at least as fast\n"},
        {"faster than the library drives", 12000000, 750,
         "canlib: VCI_InitCANFD(0): data bit rate 12000000 bit/s is above 10000000 bit/s, the "
         "fastest CAN FD data phase this library drives\n"},
        {"a sample point past the bit", 2000000, 1000,
         "canlib: VCI_InitCANFD(0): data sample point 1000 is not within a bit: tenths of a "
         "percent, 1 to 999 (750 = 75.0%; 0 for the interface's own)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        CanFdInitConfig config = fd_500k(c.data_bitrate);
        config.DataSamplePoint = c.sample;
        int32_t result = 9;
        std::string err = stderr_of([&] { result = VCI_InitCANFD(type_, 0, 0, &config); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, c.line);
    }
    int32_t result = 9;
    std::string err = stderr_of([&] { result = VCI_InitCANFD(type_, 0, 0, nullptr); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "canlib: VCI_InitCANFD(0): no configuration given\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, FdContract, testing::ValuesIn(fd_backends),
                         [](const testing::TestParamInfo<Backend> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
