// The FD mode of the driver: its setting, its key of a frame, and FD runs
// against the scripted interface library (passing, mixed, every kind of fault
// caught), beside a classic run that calls nothing of FD.
#include "driver_common.h"
#include "can_length.h"
#include "frame_random.h"
#include "params.h"
#include "receiver.h"
#include "records.h"
#include "run_record.h"
#include "run.h"
#include "sent.h"
#include "settings.h"
#include "test_frames.h"
#include "vci.h"
#include "fake_vci.h"
#include "can_frame_map.h"
#include "fd_frames.h"
#include "frame_kinds.h"
#include "report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

struct FdSettingCase {
    const char *text;
    FdMode want;       // when ok
    const char *error; // when not, exactly
};

const FdSettingCase fd_setting_cases[] = {
    // Accepted: defaults filled in, the sample point by the data rate.
    {"dbitrate=2000000", {1, 2000000, 750, 1, 0, 0}, nullptr},
    {"dbitrate=800000", {1, 800000, 800, 1, 0, 0}, nullptr},
    {"dbitrate=500000", {1, 500000, 875, 1, 0, 0}, nullptr},
    {"mix=1,brs=0,dsample=0.8,dbitrate=5000000", {1, 5000000, 800, 0, 1, 1}, nullptr},
    {"dbitrate=8000000,dsample=0.875", {1, 8000000, 875, 1, 0, 1}, nullptr},
    {"dbitrate=10000000,dsample=0.5", {1, 10000000, 500, 1, 0, 1}, nullptr},
    {"dbitrate=1000000,dsample=0.95", {1, 1000000, 950, 1, 0, 1}, nullptr},
    // The rate is a number as every number of the tool: hex too, leading zeros.
    {"dbitrate=0x1E8480", {1, 2000000, 750, 1, 0, 0}, nullptr},
    {"dbitrate=000000000001000000", {1, 1000000, 750, 1, 0, 0}, nullptr},
    // Refused, each with its line.
    {"", {}, "empty: expected dbitrate=N[,dsample=S][,brs=0|1][,mix=0|1]"},
    {"brs=1", {}, "no dbitrate: the data bit rate is required (e.g. dbitrate=2000000)"},
    {"dbitrate=2M",
     {},
     "dbitrate=2M: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=0x",
     {},
     "dbitrate=0x: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=0x0989681",
     {},
     "dbitrate=0x0989681: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=-2000000",
     {},
     "dbitrate=-2000000: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=0",
     {},
     "dbitrate=0: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=10000001",
     {},
     "dbitrate=10000001: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=",
     {},
     "dbitrate=: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=99999999999",
     {},
     "dbitrate=99999999999: expected the data bit rate in bit/s, 1 to 10000000 (e.g. 2000000)"},
    {"dbitrate=2000000,dsample=75",
     {},
     "dsample=75: expected the sample point as a fraction from 0.5 to 0.95, at most 3 decimals "
     "(e.g. 0.75)"},
    {"dbitrate=2000000,dsample=0.96",
     {},
     "dsample=0.96: expected the sample point as a fraction from 0.5 to 0.95, at most 3 decimals "
     "(e.g. 0.75)"},
    {"dbitrate=2000000,dsample=0.7505",
     {},
     "dsample=0.7505: expected the sample point as a fraction from 0.5 to 0.95, at most 3 decimals "
     "(e.g. 0.75)"},
    {"dbitrate=2000000,dsample=0.",
     {},
     "dsample=0.: expected the sample point as a fraction from 0.5 to 0.95, at most 3 decimals "
     "(e.g. 0.75)"},
    {"dbitrate=2000000,brs=2", {}, "brs=2: expected 0 or 1"},
    {"dbitrate=2000000,mix=yes", {}, "mix=yes: expected 0 or 1"},
    {"dbitrate=2000000,dbitrate=1000000", {}, "dbitrate is given twice"},
    {"dbitrate=2000000,fd=1", {}, "unknown item \"fd\": expected dbitrate, dsample, brs or mix"},
    {"dbitrate=2000000,brs", {}, "\"brs\" is not name=value"},
    {"dbitrate=2000000,,brs=1", {}, "\"\" is not name=value"},
    {"dbitrate=2000000,", {}, "a comma ends the text: expected another item after it"},
};

TEST(FdSetting, EveryValueCheckedWithItsLine) {
    for (const FdSettingCase &c : fd_setting_cases) {
        SCOPED_TRACE(c.text);
        FdMode got = {};
        char error[200] = "";
        int ok = parse_fd_mode(c.text, &got, error, sizeof error);
        if (c.error != nullptr) {
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(error, c.error);
            continue;
        }
        ASSERT_EQ(ok, 1) << error;
        EXPECT_EQ(got.On, 1);
        EXPECT_EQ(got.DataBitRate, c.want.DataBitRate);
        EXPECT_EQ(got.SamplePermille, c.want.SamplePermille);
        EXPECT_EQ(got.Brs, c.want.Brs);
        EXPECT_EQ(got.Mix, c.want.Mix);
        EXPECT_EQ(got.SampleAsked, c.want.SampleAsked);
    }
}

TEST(FdSetting, TheLineAfterTheEchoNamesTheMode) {
    const struct {
        FdMode mode;
        const char *line;
    } cases[] = {
        {{1, 2000000, 750, 1, 0, 0}, "CAN FD: dbitrate=2000000, dsample=0.75, brs=1, mix=0"},
        {{1, 500000, 875, 0, 1, 1}, "CAN FD: dbitrate=500000, dsample=0.875, brs=0, mix=1"},
        {{1, 8000000, 500, 1, 1, 1}, "CAN FD: dbitrate=8000000, dsample=0.5, brs=1, mix=1"},
    };
    for (const auto &c : cases) {
        char line[120];
        fd_mode_line(&c.mode, line, sizeof line);
        EXPECT_STREQ(line, c.line);
    }
}

// The key tells apart what the bus tells apart, and nothing else: every data
// byte of a 64-byte frame, the BRS flag and the kind count; ESI does not.
TEST(FdKey, ExactForEveryFieldTheFrameCarries) {
    frame_srand(7);
    CanFdFrame base;
    do
        generate_fd_frame(&base, 1, 0);
    while (base.Length != 64);
    FrameKey key = fd_frame_key(&base);
    for (uint32_t i = 0; i < 64; ++i)
        for (int bit = 0; bit < 8; ++bit) {
            CanFdFrame f = base;
            f.Data[i] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_FALSE(fd_frame_key(&f) == key) << "byte " << i << " bit " << bit;
        }
    CanFdFrame no_brs = base;
    no_brs.Flags = 0;
    EXPECT_FALSE(fd_frame_key(&no_brs) == key);
    CanFdFrame esi = base;
    esi.Flags |= CAN_FD_ESI;
    EXPECT_TRUE(fd_frame_key(&esi) == key);
    // A classic record keys as the classic frame it is; an FD frame of the
    // same ID, length and data does not.
    CanFrame classic = fake_good_frame();
    CanFdFrame record = {};
    can_classic_to_fd(classic, record);
    EXPECT_TRUE(fd_frame_key(&record) == frame_key(&classic));
    record.Kind = CAN_KIND_FD;
    EXPECT_FALSE(fd_frame_key(&record) == frame_key(&classic));
}

TEST(FdKey, LengthOnTheWireWithoutDynamicStuffBits) {
    const struct {
        uint8_t kind, extended, length;
        uint32_t bits;
        const char *intent;
    } cases[] = {
        {CAN_KIND_FD, 0, 64, 579, "base format, 64 bytes: 22 + 512 + 33 + 12"},
        {CAN_KIND_FD, 1, 64, 598, "extended: 19 bits more of header"},
        {CAN_KIND_FD, 0, 16, 22 + 128 + 28 + 12, "16 bytes: still the CRC-17"},
        {CAN_KIND_FD, 0, 20, 22 + 160 + 33 + 12, "20 bytes: the CRC-21"},
        {CAN_KIND_CLASSIC, 0, 8, 111, "classic standard, 8 bytes"},
        {CAN_KIND_CLASSIC, 1, 1, 75, "classic extended, 1 byte"},
    };
    for (const auto &c : cases) {
        CanFdFrame f = {};
        f.Kind = c.kind;
        f.Extended = c.extended;
        f.Length = c.length;
        EXPECT_EQ(frame_bits_unstuffed(&f), c.bits) << c.intent;
    }
}

// The bus load's count of a frame, per kind: the bits with the most stuff
// bits the frame can carry, as canbusload counts by default (55 + 10 per byte
// for a classic standard frame, 80 + 10 per byte extended), and for an FD
// frame with BRS those after the BRS bit at the data rate. A length past the
// kind's most counts as the most.
TEST(FdKey, LoadBitsPerKindWithTheMostStuffBits) {
    const struct {
        uint8_t kind, extended, flags, length;
        uint32_t nominal, data;
        const char *intent;
    } cases[] = {
        {CAN_KIND_CLASSIC, 0, 0, 8, 135, 0, "classic standard, 8 bytes: canbusload's 55 + 80"},
        {CAN_KIND_CLASSIC, 0, 0, 0, 55, 0, "classic standard, no data"},
        {CAN_KIND_CLASSIC, 1, 0, 3, 110, 0, "classic extended, 3 bytes: 80 + 30"},
        {CAN_KIND_CLASSIC, 0, 0, 15, 135, 0, "classic, a length past 8: as 8"},
        {CAN_KIND_CLASSIC, 0, CAN_FD_BRS, 8, 135, 0, "classic: no data phase, BRS or not"},
        {CAN_KIND_FD, 0, 0, 64, 712, 0, "FD without BRS: all nominal, 579 + 133"},
        {CAN_KIND_FD, 0, CAN_FD_BRS, 64, 32, 680, "BRS, 64 bytes: 29 + 3 and 550 + 130"},
        {CAN_KIND_FD, 0, CAN_FD_BRS, 16, 32, 195, "BRS, 16 bytes: the CRC-17, 161 + 34"},
        {CAN_KIND_FD, 0, CAN_FD_BRS, 20, 32, 240, "BRS, 20 bytes: the CRC-21, 198 + 42"},
        {CAN_KIND_FD, 1, CAN_FD_BRS, 0, 56, 35, "BRS, extended, no data: 48 + 8 and 33 + 2"},
        {CAN_KIND_FD, 1, 0, 0, 91, 0, "extended, no data, no BRS: 81 + 10"},
        {CAN_KIND_FD, 0, CAN_FD_BRS, 70, 32, 680, "FD, a length past 64: as 64"},
    };
    for (const auto &c : cases) {
        CanFdFrame f = {};
        f.Kind = c.kind;
        f.Extended = c.extended;
        f.Flags = c.flags;
        f.Length = c.length;
        LoadBits load = frame_load_bits(&f);
        EXPECT_EQ(load.Nominal, c.nominal) << c.intent;
        EXPECT_EQ(load.Data, c.data) << c.intent;
        // can_length.h's counts, which the verdict's wire time and the
        // series' bus limit use, plus the stuff bits: never fewer.
        uint32_t length = f.Kind == CAN_KIND_FD ? (c.length > 64 ? 64 : c.length)
                                                : (c.length > 8 ? 8 : c.length);
        uint32_t stuffed = f.Kind == CAN_KIND_FD ? (c.extended ? 41 : 22) + 8 * length
                                                 : (c.extended ? 54 : 34) + 8 * length;
        EXPECT_EQ(load.Nominal + load.Data, frame_bits_unstuffed(&f) + (stuffed - 1) / 4)
            << c.intent;
        EXPECT_GE(load.Data, frame_data_phase_bits(&f)) << c.intent;
    }
}

// Two channels on one bus, 3 cycles of 10 frames each, in FD mode unless a
// test says otherwise; each receiver hears the other's 30 frames.
class FdRun : public testing::Test, protected DriverRun {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fake_small_run());
        ChMask = 3;
        RunFd = {1, 2000000, 750, 1, 0, 1};
    }
    void TearDown() override { RunFd = FdMode{}; }
    void hear_everything() {
        for (int i = 0; i < 2; ++i)
            fake_vci().rx[i] = fake_wire(30);
    }
    std::vector<std::string> calls(const char *prefix) { return fake_calls(prefix); }
};

// A passing run in each mode, on FdRun's two channels: the library calls of
// that mode only, the lines of a classic run with the FD calls' names, and
// every frame counted by its kind.
struct ModeCase {
    const char *name;
    FdMode mode;              // On 0: a classic run
    bool classic, fd, fd_brs; // which kinds of frame go out
};

const ModeCase mode_cases[] = {
    {"Classic", {}, true, false, false},
    {"FdBrs", {1, 2000000, 750, 1, 0, 1}, false, false, true},
    {"FdNominalRate", {1, 2000000, 750, 0, 0, 1}, false, true, false},
    // Classic and FD frames mixed on one bus.
    {"FdMixed", {1, 2000000, 750, 1, 1, 1}, true, false, true},
};

// What a passing run of the mode prints of its library calls.
std::vector<std::string> call_lines(bool fd) {
    std::string init = fd ? "VCI_InitCANFD" : "VCI_InitCAN";
    std::string probe =
        std::string(fd ? "VCI_ReceiveFD" : "VCI_Receive") + " returned: time ~= N seconds";
    return {init + "(0) succeeded",
            "VCI_StartCAN(0) succeeded",
            init + "(1) succeeded",
            "VCI_StartCAN(1) succeeded",
            probe,
            probe,
            probe};
}

void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

class PassingRun : public FdRun, public testing::WithParamInterface<ModeCase> {};

TEST_P(PassingRun, CallsItsModeOnlyWithTheLinesAsToday) {
    const ModeCase &c = GetParam();
    RunFd = c.mode;
    hear_everything();
    run();
    EXPECT_EQ(result, 1);
    bool fd = c.mode.On != 0;
    const std::vector<std::string> inits =
        fd ? std::vector<std::string>{"initfd 0 t0=0 t1=20 dbitrate=2000000 dsample=750",
                                      "initfd 1 t0=0 t1=20 dbitrate=2000000 dsample=750"}
           : std::vector<std::string>{"init 0 t0=0 t1=20", "init 1 t0=0 t1=20"};
    EXPECT_EQ(calls("init"), inits);
    const char *tx = fd ? "txfd " : "tx ";
    EXPECT_EQ(calls((std::string(tx) + "0").c_str()).size(), 3u);
    EXPECT_EQ(calls((std::string(tx) + "1").c_str()).size(), 3u);
    EXPECT_TRUE(calls(fd ? "tx " : "txfd").empty());
    EXPECT_EQ(fake_vci().probes, fd ? 0 : 3);
    EXPECT_EQ(fake_vci().probes_fd, fd ? 3 : 0);
    EXPECT_EQ(any_seconds(matching(out, "VCI_")), call_lines(fd));
    EXPECT_EQ(any_seconds(matching(out, "terminated|transferred")),
              (std::vector<std::string>{
                  "CAN0 RX thread terminated, 30 frames received & verified: no error",
                  "CAN1 RX thread terminated, 30 frames received & verified: no error",
                  " ***** 30 frames/channel transferred, N seconds elapsed *****"}));
    // What went out is what was asked for, and every frame was counted by its
    // kind on each receiver.
    uint64_t kinds[2][3] = {};
    for (int ch = 0; ch < 2; ++ch) {
        for (const CanFdFrame &f : fake_vci().wire[ch]) {
            int k = f.Kind == CAN_KIND_CLASSIC ? RX_KIND_CLASSIC
                    : f.Flags & CAN_FD_BRS     ? RX_KIND_FD_BRS
                                               : RX_KIND_FD;
            ++kinds[ch][k];
            EXPECT_EQ(verify_fd_frame(&f), 1);
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(RxContexts[ch].Found.Kinds[k], kinds[ch][k]) << "CAN" << ch << " kind " << k;
    }
    EXPECT_EQ(kinds[1][RX_KIND_CLASSIC] != 0, c.classic);
    EXPECT_EQ(kinds[1][RX_KIND_FD] != 0, c.fd);
    EXPECT_EQ(kinds[1][RX_KIND_FD_BRS] != 0, c.fd_brs);
    // Each frame at least as long as the shortest of its kinds: 47 bits for a
    // classic one, 62 for FD.
    EXPECT_GT(RxContexts[1].Found.Bits, 30u * (fd ? 62 : 47));
}

INSTANTIATE_TEST_SUITE_P(Mode, PassingRun, testing::ValuesIn(mode_cases),
                         [](const testing::TestParamInfo<ModeCase> &info) {
                             return std::string(info.param.name);
                         });

// A sample point asked is asked of the library; one left out is not (0:
// the interface's own stands), though the run's line gives the default.
TEST_F(FdRun, ASamplePointGoesToTheLibraryOnlyWhenAsked) {
    const struct {
        int asked;
        const char *init;
    } cases[] = {
        {1, "initfd 0 t0=0 t1=20 dbitrate=2000000 dsample=750"},
        {0, "initfd 0 t0=0 t1=20 dbitrate=2000000 dsample=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.init);
        SetUp();
        RunFd.SampleAsked = c.asked;
        hear_everything();
        run();
        EXPECT_EQ(result, 1);
        std::vector<std::string> inits = calls("initfd 0");
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0], c.init);
    }
}

// A faulty card changes the frame at one place of CAN0's stream (its frame
// 13, the 23rd record sent); the receiver that gets it, CAN1, must stop at
// that batch, its second, and say what the frame is.
struct FdFaultCase {
    const char *intent;
    int mix;
    void (*fault)(CanFdFrame &);
    const char *stderr_pattern; // the bad-frame line, as a regular expression
};

const FdFaultCase fd_fault_cases[] = {
    {"a data bit flipped in the last byte", 0, [](CanFdFrame &f) { f.Data[f.Length - 1] ^= 0x10; },
     "cantest: CAN1: bad frame ID=0x[0-9a-f]{8} Extended=[01] Kind=FD BRS=1 ESI=0 Length=[0-9]+ "
     "Data=[0-9a-f ]+, (?:[0-9A-F]{3}|[0-9A-F]{8})##1[0-9A-F]+: CRC-.*"},
    {"bit rate switching dropped", 0, [](CanFdFrame &f) { f.Flags &= ~CAN_FD_BRS; },
     "cantest: CAN1: bad frame .* Kind=FD BRS=0 ESI=0 .*: CRC-.*"},
    {"an FD frame arriving as a classic one", 0,
     [](CanFdFrame &f) {
         f.Kind = CAN_KIND_CLASSIC;
         f.Flags = 0;
     },
     "cantest: CAN1: bad frame Kind=classic ID=.*"},
    {"cut short to another FD length", 0,
     [](CanFdFrame &f) {
         f.Length = f.Length > 8
                        ? static_cast<uint8_t>(can_fd_dlc_to_len(can_fd_len_to_dlc(f.Length) - 1))
                        : f.Length - 1;
     },
     "cantest: CAN1: bad frame .* Kind=FD BRS=1 ESI=0 Length=.*"},
    {"an ID bit changed", 0, [](CanFdFrame &f) { f.ID ^= 0x4; },
     "cantest: CAN1: bad frame .*Kind=FD.*"},
    {"a classic frame of a mixed run corrupted", 1,
     [](CanFdFrame &f) {
         if (f.Kind == CAN_KIND_CLASSIC)
             f.Data[0] ^= 1;
         else
             f.Data[f.Length - 1] ^= 1;
     },
     "cantest: CAN1: bad frame (Kind=classic ID=.*XOR.*|.*Kind=FD.*)"},
};

int fault_countdown;
void (*fault_now)(CanFdFrame &);

TEST_F(FdRun, EveryFaultOnAnFdFrameIsCaught) {
    for (const FdFaultCase &c : fd_fault_cases) {
        SCOPED_TRACE(c.intent);
        SetUp();
        RunFd.Mix = c.mix;
        hear_everything();
        fault_countdown = 23;
        fault_now = c.fault;
        fake_vci().fd_fault = [](CanFdFrame &f) {
            if (--fault_countdown == 0)
                fault_now(f);
        };
        run();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(matching(out, "failed|CAN1 RX"),
                  (std::vector<std::string>{
                      "CAN1: verify_fd_frame() failed",
                      "CAN1 RX thread terminated, 10 frames received & verified: error(s) detected",
                      "error(s) detected, test failed"}));
        std::vector<std::string> bad = matching(err, "bad frame");
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_TRUE(std::regex_match(bad[0], std::regex(c.stderr_pattern))) << bad[0];
        // Kept as the one record, with the check of its own kind's rule: a
        // record that arrived classic fails a classic check.
        const CanFdFrame &kept = RxContexts[1].Found.BadFrame;
        EXPECT_EQ(RxContexts[1].Found.BadCheck, frame_kind_of(kept.Kind)->Check(&kept));
        EXPECT_NE(RxContexts[1].Found.BadCheck, 0);
        if (kept.Kind == CAN_KIND_CLASSIC) {
            EXPECT_EQ(RxContexts[1].Found.BadCheck, classic_record_check(&kept));
        }
    }
}

// Frames that obey the FD rule but are not what was sent, or not in the order
// sent: the matching finds them as it finds classic ones.
TEST_F(FdRun, LostDuplicatedAndForeignFdFramesAreFound) {
    // An FD frame above 8 bytes is shown by its ID alone (its key holds a hash).
    const std::string id = "ID=0x[0-9a-f]+(?:, [0-9A-F]+##?[0-9A-F]*)?";
    const struct {
        const char *intent;
        std::vector<FakeBatch> rx1;
        std::string line;
    } cases[] = {
        {"a frame lost",
         [] {
             std::vector<FakeBatch> v = fake_wire(5);
             std::vector<FakeBatch> rest = fake_wire(24, 6);
             v.insert(v.end(), rest.begin(), rest.end());
             return v;
         }(),
         "CAN1: 29 of 30 frames from CAN0 received, 1 lost \\(first: frame 6 of CAN0, " + id +
             "\\)"},
        {"a frame twice",
         [] {
             std::vector<FakeBatch> v = fake_wire(30);
             std::vector<FakeBatch> again = fake_wire(1, 29);
             v.insert(v.end(), again.begin(), again.end());
             return v;
         }(),
         "CAN1: 1 frames from CAN0 duplicated \\(first: frame 30 of CAN0, " + id + "\\)"},
        {"a good FD frame the test did not send",
         [] {
             std::vector<FakeBatch> v = fake_wire(30);
             FakeBatch extra{1, {}};
             extra.fd_frames = {fake_good_fd_frame()};
             v.push_back(extra);
             return v;
         }(),
         "CAN1: 1 frames received that this test did not send"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        SetUp();
        fake_vci().rx[0] = fake_wire(30);
        fake_vci().rx[1] = c.rx1;
        run();
        EXPECT_EQ(result, 0);
        std::vector<std::string> got = matching(out, "lost|duplicated|did not send");
        ASSERT_EQ(got.size(), 1u) << testing::PrintToString(out);
        EXPECT_TRUE(std::regex_match(got[0], std::regex(c.line))) << got[0];
    }
}

// A frame of more than 8 bytes changed only past its eighth byte, with the
// frame rule made to hold again (as a card that rewrites frames might): the
// key of all its bytes still finds that it was never sent.
int rewritten;

// The first frame of 12 bytes or more in CAN0's second batch (records 21-30).
void rewrite_past_byte_8(CanFdFrame &f) {
    if (--fault_countdown > 0 || fault_countdown < -9 || rewritten || f.Length < 12)
        return;
    rewritten = 1;
    uint32_t length = f.Length, dlc = can_fd_len_to_dlc(length);
    uint8_t h = static_cast<uint8_t>(dlc << 1 | ((f.Flags & CAN_FD_BRS) ? 1 : 0));
    f.Data[8] ^= 0x01;
    uint32_t crc = fd_crc16(f.Data, length - 2, fd_crc16(&h, 1));
    f.Data[length - 2] = static_cast<uint8_t>(crc >> 8);
    f.Data[length - 1] = static_cast<uint8_t>(crc);
    uint32_t p = fd_crc7(f.Data, length, fd_crc7(&h, 1)) | (dlc ^ 8) << 7;
    f.ID = f.Extended ? (p | p << 11 | p << 22) : p;
}

TEST_F(FdRun, ALongFrameChangedPastItsEighthByteIsNotTakenForTheOneSent) {
    frame_srand(1);
    hear_everything();
    fault_countdown = 21;
    rewritten = 0;
    fake_vci().fd_fault = rewrite_past_byte_8;
    run();
    ASSERT_EQ(rewritten, 1);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(matching(out, "verify").empty());
    std::vector<std::string> got = matching(out, "lost|did not send");
    ASSERT_EQ(got.size(), 2u) << testing::PrintToString(got);
    EXPECT_TRUE(
        std::regex_match(got[0], std::regex("CAN1: 29 of 30 frames from CAN0 received, 1 "
                                            "lost \\(first: frame (1[1-9]|20) of CAN0, .*")))
        << got[0];
    EXPECT_EQ(got[1], "CAN1: 1 frames received that this test did not send");
}

using json = nlohmann::json;

json written_report() {
    std::string path =
        testing::TempDir() + "cantest-fd-report-" + std::to_string(getpid()) + ".json";
    char cause[160] = "";
    EXPECT_EQ(write_report(path.c_str(), 0, cause, sizeof cause), 1) << cause;
    FILE *in = fopen(path.c_str(), "r");
    std::string text;
    for (int c; in != nullptr && (c = fgetc(in)) != EOF;)
        text += static_cast<char>(c);
    if (in != nullptr)
        fclose(in);
    unlink(path.c_str());
    return json::parse(text);
}

// The report gives a controller's TDC as the library tells it, each value
// not told as null, and null where the library tells none.
TEST_F(FdRun, TheReportGivesTheTdcTheLibraryTells) {
    const struct {
        const char *mode;
        int64_t tdcv, tdco, tdcf;
        json want;
    } cases[] = {
        {"auto", -1, 15, 0, json({{"mode", "auto"}, {"tdcv", nullptr}, {"tdco", 15}, {"tdcf", 0}})},
        {"manual", 33, 10, 4, json({{"mode", "manual"}, {"tdcv", 33}, {"tdco", 10}, {"tdcf", 4}})},
        {"", -1, -1, -1, json(nullptr)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        SetUp();
        hear_everything();
        for (int ch = 0; ch < 2; ++ch) {
            CanChannelAccount &a = fake_vci().account[ch];
            snprintf(a.Where, sizeof a.Where, "can%d", ch);
            snprintf(a.TdcMode, sizeof a.TdcMode, "%s", c.mode);
            a.Tdcv = c.tdcv;
            a.Tdco = c.tdco;
            a.Tdcf = c.tdcf;
        }
        run_record_begin();
        run();
        TestRun.Passed = result;
        TestRun.Step = STEP_VERDICT;
        json r = written_report();
        for (const json &ch : r["channels"]) {
            EXPECT_EQ(ch["interface"], "can" + std::to_string(ch["channel"].get<int>()));
            EXPECT_EQ(ch["tdc"], c.want);
        }
    }
}

// The report of a mixed run: the settings, and per channel the frames by
// kind and their mean length, as the frames on the wire give them.
TEST_F(FdRun, ReportGivesTheSettingsTheKindsAndTheMeanLength) {
    RunFd = {1, 5000000, 800, 1, 1, 1};
    hear_everything();
    run_record_begin();
    run();
    TestRun.Passed = result;
    TestRun.Step = STEP_VERDICT;
    json r = written_report();
    EXPECT_EQ(r["fd"],
              json({{"dbitrate", 5000000}, {"dsample", 0.8}, {"brs", true}, {"mix", true}}));
    for (int ch = 0; ch < 2; ++ch) {
        uint64_t kinds[3] = {}, bits = 0;
        for (const CanFdFrame &f : fake_vci().wire[ch]) {
            ++kinds[f.Kind == CAN_KIND_CLASSIC ? 0 : 2];
            bits += frame_bits_unstuffed(&f);
        }
        const json &c = r["channels"][ch];
        EXPECT_EQ(c["frames_by_kind"],
                  json({{"classic", kinds[0]}, {"fd_no_brs", 0}, {"fd_brs", kinds[2]}}));
        EXPECT_NEAR(c["mean_frame_bits"].get<double>(), bits / 30.0, 0.005);
    }
    EXPECT_EQ(r["outcome"], "passed");
}

// A bad FD frame in the report names the FD fields and its check; a lost
// frame of more than 8 bytes is named by the hash of its data.
TEST_F(FdRun, ReportNamesTheFdFieldsOfABadFrameAndOfALostOne) {
    fake_vci().rx[1] = fake_wire(30);
    fault_countdown = 23;
    fault_now = [](CanFdFrame &f) { f.Flags = CAN_FD_ESI; }; // BRS dropped, ESI set
    fake_vci().fd_fault = [](CanFdFrame &f) {
        if (--fault_countdown == 0)
            fault_now(f);
    };
    // CAN0 misses frame 5 of CAN1's stream (the 15th frame made), one of
    // more than 8 bytes: a seed that gives one.
    unsigned seed = 0;
    for (uint8_t length = 0; length <= 8;) {
        frame_srand(++seed);
        CanFdFrame f;
        for (int k = 0; k < 15; ++k)
            generate_fd_frame(&f, 1, 0);
        length = f.Length;
    }
    frame_srand(seed);
    std::vector<FakeBatch> v = fake_wire(4);
    std::vector<FakeBatch> rest = fake_wire(25, 5);
    v.insert(v.end(), rest.begin(), rest.end());
    fake_vci().rx[0] = v;
    run_record_begin();
    run();
    TestRun.Passed = result;
    TestRun.Step = STEP_VERDICT;
    json r = written_report();
    const json &bad = r["channels"][1]["bad_frame"];
    const CanFdFrame &f = RxContexts[1].Found.BadFrame;
    EXPECT_EQ(bad["Kind"], "FD");
    EXPECT_EQ(bad["BRS"], 0);
    EXPECT_EQ(bad["ESI"], 1);
    EXPECT_EQ(bad["Length"], f.Length);
    EXPECT_EQ(bad["Data"].size(), f.Length);
    EXPECT_EQ(bad["check"], f.Length >= 12 ? "data_crc" : "id_crc");
    EXPECT_NE(bad["description"].get<std::string>().find(" Kind=FD BRS=0 ESI=1 Length="),
              std::string::npos)
        << bad["description"];
    // CAN0's frames were judged: the lost one is named by its key.
    const CanFdFrame &gone = fake_vci().wire[0][4];
    ASSERT_GT(gone.Length, 8);
    char hash[24];
    snprintf(hash, sizeof hash, "0x%016llx",
             static_cast<unsigned long long>(fd_frame_key(&gone).Data));
    const json &lost = r["channels"][0]["senders"][1]["first_lost"]; // sender CAN1
    EXPECT_EQ(lost["frame"], 5);
    EXPECT_EQ(lost["Kind"], "FD");
    EXPECT_EQ(lost["BRS"], 1);
    EXPECT_EQ(lost["Length"], gone.Length);
    EXPECT_TRUE(lost["Data"].is_null());
    EXPECT_EQ(lost["data_hash"], hash);
}

} // namespace
