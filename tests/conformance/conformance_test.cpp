// The contract every backend of the interface library meets, written once and
// run over each backend through the six calls: the simulated card here, and
// SocketCAN where CANTEST_SOCKETCAN_TEST names an interface that is up (the VM
// test runs it on vcan0 and on the emulated SJA1000 pair).
//
// What a backend cannot do is marked in its row with the reason:
//   health_at_close  the controller's account at close; SocketCAN has one
//                    only on a CAN controller (vcan has no controller), the
//                    simulated card with CANTEST_SIM_STATS=1
#include "vci.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

void PrintTo(const Backend &b, std::ostream *os) {
    *os << b.name;
}

// Catches what is written to file descriptor 2 while a call runs.
template <typename Call> std::string stderr_of(Call call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

class Contract : public testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        const Backend &b = GetParam();
        std::string why = b.prepare();
        if (!why.empty())
            GTEST_SKIP() << why;
        type_ = b.dev_type;
        ASSERT_EQ(VCI_OpenDevice(type_, 0, 0), 1);
        opened_ = true;
        CanInitConfig config = {};
        config.AcceptanceMask = 0xFFFFFFFF;
        config.FilterMode = 1;
        config.t0 = 0x00;
        config.t1 = 0x14; // 1 Mbit/s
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

    int32_t type_ = 0;
    bool opened_ = false;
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

INSTANTIATE_TEST_SUITE_P(Backends, Contract, testing::ValuesIn(backends),
                         [](const testing::TestParamInfo<Backend> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
