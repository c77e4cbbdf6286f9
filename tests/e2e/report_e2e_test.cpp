// The report (CANTEST_REPORT) and the exit status (CANTEST_EXIT_STATUS) of
// the real binary on the simulated card: the usage example and every kind of
// failure, each report read back with a JSON parser and checked field by
// field; paths the report cannot be written to; the exit status setting.
#include "can_text.h"
#include "e2e_common.h"
#include "sim/bits.h"
#include "can_length.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Ordered, so the document's key order is checked too.
using json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// A run is about 6 s of probe and 1 s of drain; the rest is margin for a
// loaded machine and sanitizer builds. A hang check, not a timing assertion.
constexpr double RUN_TIMEOUT_S = 60;

// Settings that change what the simulated card does, cleared for every run
// unless a row sets them.
const Lines clean_card = {"CANTEST_SIM_FAULTS=", "CANTEST_SIM_PACING=",  "CANTEST_SIM_STATS=",
                          "CANTEST_RT_REFUSE=",  "CANTEST_EXIT_STATUS=", "CANTEST_REPORT="};

// A directory of its own for each test, removed after it.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = testing::TempDir() + "cantest-report-XXXXXX";
        path_ = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    const std::string &path() const { return path_; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::string path_;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs binary with args and env (on top of clean_card) plus the two settings;
// the report is parsed into report (null when there is none).
struct ReportRun {
    ToolRun run;
    json report;
    time_t before, after; // wall clock around the run
};

ReportRun run_with_report(const std::string &binary, const Lines &args, const Lines &env,
                          const TempDir &dir) {
    std::string path = dir.path() + "/report.json";
    Lines all = clean_card;
    all.insert(all.end(), env.begin(), env.end());
    all.push_back("CANTEST_REPORT=" + path);
    all.push_back("CANTEST_EXIT_STATUS=verdict");
    ReportRun r;
    r.before = time(nullptr);
    r.run = run_tool(binary, args, "", all, RUN_TIMEOUT_S);
    r.after = time(nullptr);
    EXPECT_FALSE(r.run.timed_out);
    EXPECT_EQ(sanitizer_report(r.run.err), "");
    if (access(path.c_str(), F_OK) == 0)
        r.report = json::parse(read_file(path));
    // Nothing is left beside it: the temporary file was renamed into place.
    EXPECT_EQ(dir.entries(), Lines{"report.json"});
    return r;
}

int64_t parse_number(const std::string &text) {
    return static_cast<int32_t>(std::stoul(text, nullptr, 0));
}

// The document's keys, in order.
// "fd" is null in a classic run, "peer" without a far-side mode.
const Lines report_keys = {"format",    "tool",     "version", "started",  "in_progress", "arguments",
                           "parameters", "bus",     "fd",      "peer",     "step",
                           "traffic",   "series_ms", "channels", "passed", "outcome",
                           "exit_status", "reasons"};
const Lines channel_keys = {"channel",
                            "up",
                            "receiver",
                            "sent",
                            "received",
                            "verified",
                            "expected",
                            "lost",
                            "duplicated",
                            "out_of_order",
                            "extra",
                            "senders",
                            "failed_receptions",
                            "failed_reception",
                            "bad_frame",
                            "tx_failure",
                            "frames_by_kind",
                            "mean_frame_bits",
                            "bus_limit",
                            "first_frame_ms",
                            "last_frame_ms",
                            "series",
                            "wire_series",
                            "fault_series",
                            "bus_load",
                            "interface",
                            "controller",
                            "outages",
                            "outages_in_all",
                            "xl_frames",
                            "error_frames",
                            "tdc"};

Lines keys_of(const json &object) {
    Lines keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Times are in ms on one clock; these hold in every report.
void expect_times_agree(const json &report) {
    const json &traffic = report["traffic"];
    if (!traffic.is_null()) {
        EXPECT_LE(traffic["start_ms"].get<double>(), traffic["end_ms"].get<double>());
        EXPECT_NEAR(traffic["ms"].get<double>(),
                    traffic["end_ms"].get<double>() - traffic["start_ms"].get<double>(), 0.0015);
        // The traffic lasts until its cycles ended, or its last frame came.
        EXPECT_LE(traffic["start_ms"].get<double>(), traffic["cycles_end_ms"].get<double>());
        EXPECT_LE(traffic["cycles_end_ms"].get<double>(), traffic["end_ms"].get<double>());
    }
    for (const json &ch : report["channels"]) {
        if (ch["first_frame_ms"].is_number() && ch["last_frame_ms"].is_number()) {
            EXPECT_LE(ch["first_frame_ms"].get<double>(), ch["last_frame_ms"].get<double>());
        }
        if (ch["series"].is_null())
            continue;
        // The series runs from the start of the traffic to its end or the
        // channel's last frame, in slots of series_ms; every frame it counts
        // was verified.
        double start = traffic["start_ms"], end = traffic["end_ms"];
        double last = ch["last_frame_ms"].is_number() ? ch["last_frame_ms"].get<double>() : end;
        double slot = report["series_ms"];
        EXPECT_GE(ch["series"].size() * slot, std::max(end, last) - start);
        EXPECT_LE(ch["series"].size(), 1024u);
        uint64_t sum = 0;
        for (const json &n : ch["series"])
            sum += n.get<uint64_t>();
        EXPECT_LE(sum, ch["verified"].get<uint64_t>());
        EXPECT_EQ(ch["fault_series"].size(), ch["series"].size());
        EXPECT_EQ(ch["wire_series"].size(), ch["series"].size());
        // The bus load counts every frame of the series as canbusload counts
        // a classic frame, 55 to 160 bits each; a bad batch's frames too,
        // which the series leaves out.
        const json &load = ch["bus_load"];
        ASSERT_TRUE(load.is_object()) << ch.dump();
        EXPECT_EQ(load["series"].size(), ch["series"].size());
        EXPECT_EQ(load["data_bits"], 0);
        EXPECT_GE(load["bits"].get<uint64_t>(), 55 * sum);
        if (ch["bad_frame"].is_null()) {
            EXPECT_LE(load["bits"].get<uint64_t>(), 160 * sum);
        }
    }
}

// What every report must hold, whatever the run: the schema, the arguments
// and what they mean, a start time within the run, how it ended, and reasons
// that are the very lines printed, in order.
void expect_common_fields(const ReportRun &r, const Lines &args, uint32_t bit_rate) {
    const json &report = r.report;
    ASSERT_TRUE(report.is_object()) << "no report\n" << r.run.out << r.run.err;
    EXPECT_EQ(keys_of(report), report_keys);
    EXPECT_EQ(report["format"], 1);
    EXPECT_EQ(report["tool"], "cantest");
    EXPECT_EQ(report["version"], CANTEST_VERSION);
    EXPECT_EQ(report["in_progress"], false);
    // UTC, ISO 8601 with ms, between the moments around the run.
    std::string started = report["started"];
    ASSERT_TRUE(
        std::regex_match(started, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                             "\\.[0-9]{3}Z")))
        << started;
    tm utc = {};
    strptime(started.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    time_t at = timegm(&utc);
    EXPECT_GE(at, r.before);
    EXPECT_LE(at, r.after);
    EXPECT_EQ(report["arguments"], json(args));
    const char *names[] = {"DevType", "DevIdx",  "ChMask",   "Baud",
                           "TxType",  "TxSleep", "TxFrames", "TxCount"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(report["parameters"][names[i]], parse_number(args[i])) << names[i];
    int64_t baud = parse_number(args[3]);
    EXPECT_EQ(report["bus"],
              (json{{"t0", baud & 0xFF}, {"t1", (baud >> 8) & 0xFF}, {"bit_rate", bit_rate}}));
    // How it ended agrees with itself and with the process.
    std::string outcome = report["outcome"];
    EXPECT_EQ(report["passed"], outcome == "passed");
    EXPECT_EQ(report["exit_status"], r.run.status);
    EXPECT_EQ(r.run.status, outcome == "passed" ? 0 : outcome == "failed" ? 1 : 2);
    EXPECT_EQ(report["step"] == "verdict", outcome != "not_run");
    // Every reason is a line printed, in the order printed: the library's
    // cause lines on standard error, the others on standard output.
    Lines out = split_lines(r.run.out), err = split_lines(r.run.err);
    auto from = out.begin(), from_err = err.begin();
    for (const json &reason : report["reasons"]) {
        std::string line = reason;
        if (line.rfind("canlib: ", 0) == 0) {
            from_err = std::find(from_err, err.end(), line);
            EXPECT_NE(from_err, err.end()) << reason << " not printed in this order\n" << r.run.err;
            continue;
        }
        from = std::find(from, out.end(), line);
        EXPECT_NE(from, out.end()) << reason << " not printed in this order\n" << r.run.out;
    }
    EXPECT_EQ(report["reasons"].empty(), outcome == "passed");
    bool printed_failed =
        std::find(out.begin(), out.end(), "error(s) detected, test failed") != out.end();
    EXPECT_EQ(printed_failed, outcome == "failed");
    // One entry per chosen channel, in channel order.
    int64_t mask = parse_number(args[2]);
    std::vector<int> channels;
    // A classic run: no FD settings, every frame verified a classic one, of
    // 55 to 131 bits (1 to 8 bytes, standard or extended).
    EXPECT_TRUE(report["fd"].is_null());
    for (const json &ch : report["channels"]) {
        EXPECT_EQ(keys_of(ch), channel_keys);
        channels.push_back(ch["channel"]);
        if (ch["receiver"] != "ended")
            continue;
        EXPECT_EQ(ch["frames_by_kind"],
                  (json{{"classic", ch["verified"]}, {"fd_no_brs", 0}, {"fd_brs", 0}}));
        if (ch["verified"] != 0) {
            EXPECT_GE(ch["mean_frame_bits"].get<double>(), 55.0);
            EXPECT_LE(ch["mean_frame_bits"].get<double>(), 131.0);
        }
        // What it sent, of the same frames: the bit rate over 55 to 131 bits.
        if (ch["sent"] != 0) {
            EXPECT_GE(ch["bus_limit"].get<double>(), bit_rate / 131.0 - 0.1);
            EXPECT_LE(ch["bus_limit"].get<double>(), bit_rate / 55.0);
        }
    }
    std::vector<int> chosen;
    for (int i = 0; i < 4; ++i)
        if (mask & (1 << i))
            chosen.push_back(i);
    EXPECT_EQ(channels, chosen);
    expect_times_agree(report);
}

uint64_t series_sum(const json &ch, const char *series = "series") {
    uint64_t sum = 0;
    for (const json &n : ch[series])
        sum += n.get<uint64_t>();
    return sum;
}

// The usage example: every field of a passed run.
TEST(Report, UsageExampleHoldsEveryFigureOfAPassedRun) {
    TempDir dir;
    const Lines args = {"16", "0", "3", "0x1400", "2", "3", "10", "1000"};
    ReportRun r = run_with_report(cantest_path(), args, {}, dir);
    expect_common_fields(r, args, 1000000);
    const json &report = r.report;
    EXPECT_EQ(report["step"], "verdict");
    EXPECT_EQ(report["outcome"], "passed");
    EXPECT_EQ(report["passed"], true);
    EXPECT_EQ(report["exit_status"], 0);
    EXPECT_EQ(report["reasons"], json::array());
    // The traffic: the printed total, and the exact rate from the exact time,
    // which the printed whole seconds round.
    const json &traffic = report["traffic"];
    EXPECT_EQ(traffic["frames_per_channel"], 10000);
    double ms = traffic["ms"];
    EXPECT_GT(ms, 0);
    EXPECT_NEAR(traffic["frames_per_channel_per_second"].get<double>(), 10000 / (ms / 1000), 1e-6);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.run.out, m, std::regex("10000 frames/channel transferred, ([0-9]+) seconds")));
    EXPECT_LE(std::fabs(ms / 1000 - std::stod(m[1])), 1.0);
    EXPECT_EQ(report["series_ms"], 100);
    ASSERT_EQ(report["channels"].size(), 2u);
    for (const json &ch : report["channels"]) {
        SCOPED_TRACE(ch["channel"].dump());
        EXPECT_EQ(ch["up"], true);
        EXPECT_EQ(ch["receiver"], "ended");
        EXPECT_EQ(ch["sent"], 10000);
        // Its own 10 x 1000 self-test frames back and the other channel's.
        EXPECT_EQ(ch["received"], 20000);
        EXPECT_EQ(ch["verified"], 20000);
        EXPECT_EQ(ch["expected"], 20000);
        EXPECT_EQ(ch["lost"], 0);
        EXPECT_EQ(ch["duplicated"], 0);
        EXPECT_EQ(ch["out_of_order"], 0);
        EXPECT_EQ(ch["extra"], 0);
        // Every frame of both senders, its own among them, none twice or late;
        // each took some time from the start of its transmit call.
        ASSERT_EQ(ch["senders"].size(), 2u);
        for (int s = 0; s < 2; ++s) {
            const json &from = ch["senders"][s];
            EXPECT_EQ(from["sender"], s);
            EXPECT_EQ(from["sent"], 10000);
            EXPECT_EQ(from["received"], 10000);
            EXPECT_EQ(from["lost"], 0);
            EXPECT_EQ(from["duplicated"], 0);
            EXPECT_EQ(from["out_of_order"], 0);
            for (const char *first : {"first_lost", "first_duplicated", "first_out_of_order"})
                EXPECT_TRUE(from[first].is_null()) << first;
            const json &d = from["delay_ms"];
            EXPECT_LE(0, d["min"].get<double>());
            EXPECT_LE(d["min"].get<double>(), d["median"].get<double>());
            EXPECT_LE(d["median"].get<double>(), d["p99"].get<double>());
            EXPECT_LE(d["p99"].get<double>(), d["max"].get<double>());
        }
        EXPECT_EQ(series_sum(ch, "fault_series"), 0u);
        EXPECT_EQ(ch["failed_receptions"], 0);
        EXPECT_TRUE(ch["failed_reception"].is_null());
        EXPECT_TRUE(ch["bad_frame"].is_null());
        EXPECT_TRUE(ch["tx_failure"].is_null());
        // Its frames came during the traffic, and the series holds them all.
        EXPECT_GE(ch["first_frame_ms"].get<double>(), traffic["start_ms"].get<double>());
        EXPECT_EQ(series_sum(ch), 20000u);
        double span = std::max(traffic["end_ms"].get<double>(), ch["last_frame_ms"].get<double>()) -
                      traffic["start_ms"].get<double>();
        EXPECT_EQ(ch["series"].size(), static_cast<size_t>(span / 100) + 1);
        // The bus load: every frame of both senders, counted as canbusload
        // counts them. The tool draws the same frames every run, so the bits
        // are those cantest(1)'s example shows; the percent is theirs over
        // the traffic's time at 1 Mbit/s.
        const json &load = ch["bus_load"];
        EXPECT_EQ(load["bits"], 2248570);
        EXPECT_EQ(load["data_bits"], 0);
        EXPECT_NEAR(load["percent"].get<double>(), 2248570 / 1e6 / (ms / 1000) * 100,
                    0.005 + 0.0005 / ms * 100);
        // The simulated card's name, and a controller that saw a clean bus.
        EXPECT_EQ(ch["interface"], "card 16/0");
        EXPECT_EQ(ch["controller"], (json{{"state", "error-active"},
                                          {"state_at_start", "error-active"},
                                          {"tx_error_counter", 0},
                                          {"rx_error_counter", 0},
                                          {"bus_errors", 0},
                                          {"arbitration_lost", 0},
                                          {"error_warning", 0},
                                          {"error_passive", 0},
                                          {"bus_off", 0},
                                          {"restarts", 0},
                                          {"overruns", 0}}));
        EXPECT_EQ(ch["error_frames"], json::object());
        EXPECT_EQ(ch["outages"], json::array()); // a healthy bus: never off it
        EXPECT_EQ(ch["outages_in_all"], 0);
        EXPECT_EQ(ch["xl_frames"], 0);
        EXPECT_TRUE(ch["tdc"].is_null()); // the simulated card tells none
    }
    // Standard output is that of a run without the settings.
    for (const char *line :
         {"VCI_OpenDevice succeeded", "TX stopped, <ENTER> to terminate RX-threads...",
          "CAN0 RX thread terminated, 20000 frames received & verified: no error",
          "CAN1 RX thread terminated, 20000 frames received & verified: no error",
          "VCI_CloseDevice"})
        EXPECT_NE(r.run.out.find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_EQ(r.run.err, "");
}

// The reference frame rule, written apart from the tool's: the name of the
// first check a frame fails.
std::string ref_check(const json &f) {
    uint32_t id = f["ID"], length = f["Length"];
    if (length > 8)
        return "length_above_8";
    uint32_t x = 0;
    for (const json &b : f["Data"])
        x ^= b.get<uint32_t>();
    if ((id & 0xFF) != x)
        return "xor";
    if (length == 0 || ((id >> 8) & 7) != length - 1)
        return "length_bits";
    if (f["Extended"] == 0)
        return "none";
    if (((id >> 11) & 0x7FF) != (id & 0x7FF))
        return "second_copy";
    if (((id >> 22) & 0x7F) != (id & 0x7F))
        return "third_copy";
    return "none";
}

struct FailureCase {
    const char *name;
    bool rt_faults; // the tool over the faulty kernel services
    Lines args;
    Lines env;
    const char *step, *outcome;
    Lines reasons;    // the reasons, in order, unless own_reasons
    bool own_reasons; // check looks at them (lines whose order or ID varies)
    std::function<void(const ReportRun &)> check; // the failure's own figures
};

const Lines short_run = {"16", "0", "3", "0x1400", "0", "1", "10", "20"};

const json *channel(const json &report, int i) {
    for (const json &ch : report["channels"])
        if (ch["channel"] == i)
            return &ch;
    return nullptr;
}

// Each receiver that ended normally in a run whose frames were judged, on
// two channels with TxType 0: all it got is the other channel's.
void expect_counts(const json &ch, uint64_t verified, uint64_t expected, uint64_t lost,
                   uint64_t duplicated) {
    EXPECT_EQ(ch["receiver"], "ended");
    EXPECT_EQ(ch["verified"], verified);
    EXPECT_EQ(ch["received"], verified);
    EXPECT_EQ(ch["expected"], expected);
    EXPECT_EQ(ch["lost"], lost);
    EXPECT_EQ(ch["duplicated"], duplicated);
    EXPECT_EQ(ch["out_of_order"], 0);
    EXPECT_EQ(ch["extra"], 0);
    EXPECT_EQ(series_sum(ch), verified);
    EXPECT_EQ(series_sum(ch, "fault_series"), lost + duplicated);
    int other = 1 - ch["channel"].get<int>();
    for (const json &from : ch["senders"]) {
        if (from["sender"] != other)
            continue;
        EXPECT_EQ(from["received"], verified - duplicated);
        EXPECT_EQ(from["lost"], lost);
        EXPECT_EQ(from["duplicated"], duplicated);
    }
}

// The reasons match these expressions, in order.
void expect_reasons(const json &reasons, const Lines &patterns) {
    ASSERT_EQ(reasons.size(), patterns.size()) << reasons;
    for (size_t i = 0; i < patterns.size(); ++i)
        EXPECT_TRUE(std::regex_match(reasons[i].get<std::string>(), std::regex(patterns[i])))
            << reasons[i];
}

std::vector<FailureCase> failure_cases() {
    return {
        // One frame in 50 with a bit flipped: each receiver stops at its first.
        {"BadFrame",
         false,
         short_run,
         {"CANTEST_SIM_FAULTS=corrupt=50"},
         "verdict",
         "failed",
         {},
         true,
         [](const ReportRun &r) {
             std::set<std::string> reasons(r.report["reasons"].begin(), r.report["reasons"].end());
             EXPECT_EQ(reasons, (std::set<std::string>{"CAN0: verify_frame() failed",
                                                       "CAN1: verify_frame() failed"}));
             Lines err = split_lines(r.run.err);
             for (int i = 0; i < 2; ++i) {
                 SCOPED_TRACE(i);
                 const json &ch = *channel(r.report, i);
                 const json &bad = ch["bad_frame"];
                 ASSERT_TRUE(bad.is_object()) << ch;
                 // The frame the stderr line names, field by field.
                 std::string line = "cantest: CAN" + std::to_string(i) + ": bad frame " +
                                    bad["description"].get<std::string>();
                 EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << r.run.err;
                 char head[64];
                 snprintf(head, sizeof head,
                          "ID=0x%08x Extended=%u Length=%u Data=", bad["ID"].get<uint32_t>(),
                          bad["Extended"].get<unsigned>(), bad["Length"].get<unsigned>());
                 EXPECT_EQ(bad["description"].get<std::string>().rfind(head, 0), 0u) << bad;
                 EXPECT_EQ(bad["Data"].size(), std::min(bad["Length"].get<size_t>(), size_t{8}));
                 // And the frame as cansend takes it, from those same fields.
                 CanFrame f = {};
                 f.ID = bad["ID"].get<uint32_t>();
                 f.Extended = bad["Extended"].get<uint8_t>();
                 f.Length = bad["Length"].get<uint8_t>();
                 for (size_t k = 0; k < bad["Data"].size(); ++k)
                     f.Data[k] = bad["Data"][k].get<uint8_t>();
                 char as_sent[40];
                 ASSERT_GT(can_frame_text(&f, as_sent, sizeof as_sent), 0) << bad;
                 EXPECT_NE(
                     bad["description"].get<std::string>().find(std::string(", ") + as_sent + ": "),
                     std::string::npos)
                     << bad;
                 EXPECT_EQ(bad["check"], ref_check(bad));
                 EXPECT_NE(bad["check"], "none");
                 EXPECT_GE(bad["at_ms"].get<double>(), ch["first_frame_ms"].get<double>());
                 // Its batch was received but not counted; nothing after it.
                 EXPECT_GT(ch["received"].get<uint64_t>(), ch["verified"].get<uint64_t>());
                 EXPECT_LT(ch["verified"].get<uint64_t>(), 50u);
                 EXPECT_EQ(series_sum(ch), ch["verified"].get<uint64_t>());
                 EXPECT_TRUE(ch["expected"].is_null());
                 EXPECT_EQ(ch["failed_receptions"], 0);
             }
             EXPECT_EQ(r.report["traffic"]["frames_per_channel"], 200);
         }},
        // Channel 0's second transmit call accepts 9 of 10: the cycles end.
        {"TxFailed",
         false,
         short_run,
         {"CANTEST_SIM_FAULTS=txshort=2"},
         "verdict",
         "failed",
         {},
         true,
         [](const ReportRun &r) {
             ASSERT_EQ(r.report["reasons"].size(), 1u);
             std::string reason = r.report["reasons"][0];
             std::smatch m;
             ASSERT_TRUE(
                 std::regex_match(reason, m, std::regex("CAN0 TX failed: ID=([0-9a-f]{8})")));
             const json &ch0 = *channel(r.report, 0), &ch1 = *channel(r.report, 1);
             EXPECT_EQ(ch0["tx_failure"], (json{{"at_ms", ch0["tx_failure"]["at_ms"]},
                                                {"cycle", 1},
                                                {"accepted", 9},
                                                {"batch", 10},
                                                {"ID", std::stoul(m[1], nullptr, 16)}}));
             EXPECT_TRUE(ch1["tx_failure"].is_null());
             // 10 + 9 from channel 0; channel 1's second batch was never sent.
             EXPECT_EQ(ch0["sent"], 19);
             EXPECT_EQ(ch1["sent"], 10);
             EXPECT_EQ(ch0["verified"], 10);
             EXPECT_EQ(ch1["verified"], 19);
             // No count rule after a failed batch, no nominal total or rate.
             for (const json *ch : {&ch0, &ch1}) {
                 EXPECT_TRUE((*ch)["expected"].is_null());
                 EXPECT_TRUE((*ch)["lost"].is_null());
                 EXPECT_EQ((*ch)["receiver"], "ended");
             }
             EXPECT_TRUE(r.report["traffic"]["frames_per_channel"].is_null());
             EXPECT_TRUE(r.report["traffic"]["frames_per_channel_per_second"].is_null());
             EXPECT_GE(ch0["tx_failure"]["at_ms"].get<double>(),
                       r.report["traffic"]["start_ms"].get<double>());
         }},
        // One received frame in 3 lost: 66 of each receiver's 200.
        {"Loss",
         false,
         short_run,
         {"CANTEST_SIM_FAULTS=drop=3"},
         "verdict",
         "failed",
         {},
         true,
         [](const ReportRun &r) {
             expect_reasons(
                 r.report["reasons"],
                 {"CAN0: 134 of 200 frames from CAN1 received, 66 lost \\(first: frame 3 "
                  "of CAN1, ID=0x[0-9a-f]+, [0-9A-F]+#[0-9A-F]*\\)",
                  "CAN1: 134 of 200 frames from CAN0 received, 66 lost \\(first: frame 3 "
                  "of CAN0, ID=0x[0-9a-f]+, [0-9A-F]+#[0-9A-F]*\\)"});
             expect_counts(*channel(r.report, 0), 134, 200, 66, 0);
             expect_counts(*channel(r.report, 1), 134, 200, 66, 0);
         }},
        // One received frame in 3 delivered twice.
        {"Duplicates",
         false,
         short_run,
         {"CANTEST_SIM_FAULTS=dup=3"},
         "verdict",
         "failed",
         {},
         true,
         [](const ReportRun &r) {
             expect_reasons(r.report["reasons"],
                            {"CAN0: 66 frames from CAN1 duplicated \\(first: frame 3 of CAN1, "
                             "ID=0x[0-9a-f]+, [0-9A-F]+#[0-9A-F]*\\)",
                             "CAN1: 66 frames from CAN0 duplicated \\(first: frame 3 of CAN0, "
                             "ID=0x[0-9a-f]+, [0-9A-F]+#[0-9A-F]*\\)"});
             expect_counts(*channel(r.report, 0), 266, 200, 0, 66);
             expect_counts(*channel(r.report, 1), 266, 200, 0, 66);
         }},
        // Every fifth receive call fails (the probe's three count on channel 0).
        {"FailedReception",
         false,
         short_run,
         {"CANTEST_SIM_FAULTS=rxfail=5"},
         "verdict",
         "failed",
         {},
         true,
         [](const ReportRun &r) {
             std::set<std::string> reasons(r.report["reasons"].begin(), r.report["reasons"].end());
             EXPECT_EQ(reasons, (std::set<std::string>{"CAN0: VCI_Receive() failed",
                                                       "CAN1: VCI_Receive() failed"}));
             for (int i = 0; i < 2; ++i) {
                 const json &ch = *channel(r.report, i);
                 EXPECT_EQ(ch["failed_receptions"], 1);
                 EXPECT_EQ(ch["failed_reception"]["result"], -1);
                 if (ch["last_frame_ms"].is_number()) {
                     EXPECT_GE(ch["failed_reception"]["at_ms"].get<double>(),
                               ch["last_frame_ms"].get<double>());
                 }
                 EXPECT_TRUE(ch["expected"].is_null());
                 EXPECT_TRUE(ch["bad_frame"].is_null());
                 EXPECT_EQ(ch["received"], ch["verified"]);
             }
         }},
        // No device of type 7: nothing ran.
        {"OpenFailed",
         false,
         {"7", "0", "3", "0x1400", "2", "3", "10", "1000"},
         {},
         "open",
         "not_run",
         // The library's cause line first, as printed.
         {"canlib: VCI_OpenDevice: unknown device type 7", "VCI_OpenDevice failed"},
         false,
         [](const ReportRun &r) {
             EXPECT_TRUE(r.report["traffic"].is_null());
             for (const json &ch : r.report["channels"]) {
                 // No card, so nothing the library could say of a channel.
                 EXPECT_TRUE(ch["interface"].is_null());
                 EXPECT_TRUE(ch["controller"].is_null());
                 EXPECT_TRUE(ch["error_frames"].is_null());
                 EXPECT_TRUE(ch["outages"].is_null());
                 EXPECT_EQ(ch["up"], false);
                 EXPECT_EQ(ch["receiver"], "not_started");
                 EXPECT_EQ(ch["sent"], 0);
                 EXPECT_EQ(ch["received"], 0);
                 EXPECT_TRUE(ch["series"].is_null());
             }
         }},
        // Channel 0 comes up, the two-channel card has no channel 2.
        {"BringUpFailed",
         false,
         {"16", "0", "5", "0x1400", "2", "3", "10", "1000"},
         {},
         "bring_up",
         "not_run",
         {"canlib: VCI_InitCAN(2): no such channel: the card has channels 0 to 1",
          "VCI_InitCAN(2) failed"},
         false,
         [](const ReportRun &r) {
             EXPECT_EQ((*channel(r.report, 0))["up"], true);
             EXPECT_EQ((*channel(r.report, 2))["up"], false);
             // The card closed after channel 0 came up: its account was kept.
             EXPECT_EQ((*channel(r.report, 0))["interface"], "card 16/0");
             EXPECT_EQ((*channel(r.report, 0))["controller"]["state"], "error-active");
             EXPECT_TRUE((*channel(r.report, 2))["interface"].is_null());
             EXPECT_TRUE(r.report["traffic"].is_null());
             for (const json &ch : r.report["channels"])
                 EXPECT_EQ(ch["receiver"], "not_started");
         }},
        // No buffer for 2^32 - 1 frames; at 125 kbit/s, which the bus figures follow.
        {"TransmitBufferRefused",
         false,
         {"16", "0", "3", "0x1c03", "0", "0", "-1", "1"},
         {},
         "verdict",
         "failed",
         {"TX buffer of 4294967295 frames could not be allocated"},
         false,
         [](const ReportRun &r) {
             EXPECT_TRUE(r.report["traffic"].is_null());
             for (const json &ch : r.report["channels"]) {
                 EXPECT_EQ(ch["receiver"], "ended");
                 EXPECT_EQ(ch["sent"], 0);
                 EXPECT_TRUE(ch["series"].is_null());
                 EXPECT_TRUE(ch["expected"].is_null());
             }
         }},
        // Channel 1's receiver thread refused: no traffic.
        {"ReceiverRefused",
         true,
         short_run,
         {"CANTEST_RT_REFUSE=thread=2"},
         "verdict",
         "failed",
         {"CreateRtThread(1) failed"},
         false,
         [](const ReportRun &r) {
             EXPECT_EQ((*channel(r.report, 0))["receiver"], "ended");
             EXPECT_EQ((*channel(r.report, 1))["receiver"], "not_started");
             EXPECT_EQ((*channel(r.report, 1))["received"], 0);
             EXPECT_TRUE(r.report["traffic"].is_null());
         }},
    };
}

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class ReportOfAFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ReportOfAFailure, NamesTheFailureAndItsFigures) {
    const FailureCase &c = GetParam();
    TempDir dir;
    ReportRun r =
        run_with_report(c.rt_faults ? CANTEST_RTFAULTS_BINARY : cantest_path(), c.args, c.env, dir);
    uint32_t bit_rate = c.args[3] == "0x1c03" ? 125000 : 1000000;
    expect_common_fields(r, c.args, bit_rate);
    ASSERT_TRUE(r.report.is_object());
    EXPECT_EQ(r.report["step"], c.step);
    EXPECT_EQ(r.report["outcome"], c.outcome);
    if (!c.own_reasons) {
        EXPECT_EQ(r.report["reasons"], json(c.reasons));
    }
    c.check(r);
}

INSTANTIATE_TEST_SUITE_P(SimulatedCard, ReportOfAFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

// TxType 4 queues the frames and its transmit calls return at once: at
// 20 kbit/s the cycles end within some 30 ms while the bus carries the frames
// for seconds. The traffic is timed until the last frame came, so its rate is
// what the bus carried; the card's count of bits on its wire says how long
// that took at least.
TEST(Report, QueuedTrafficIsTimedUntilItsLastFrameCame) {
    TempDir dir;
    const Lines args = {"14", "0", "7", "0x1c18", "4", "4", "42", "6"};
    ReportRun r = run_with_report(cantest_path(), args, {"CANTEST_SIM_STATS=1"}, dir);
    expect_common_fields(r, args, 20000);
    ASSERT_TRUE(r.report.is_object());
    EXPECT_EQ(r.report["outcome"], "passed");
    const json &traffic = r.report["traffic"];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.run.err, m,
                                  std::regex("card 14/0 bus: ([0-9]+) frames, ([0-9]+) bits")))
        << r.run.err;
    EXPECT_EQ(std::stoul(m[1]), 3u * 252);
    double wire_ms = std::stod(m[2]) / 20000 * 1000; // some 3.6 s
    EXPECT_GE(traffic["ms"].get<double>(), wire_ms);
    EXPECT_GT(traffic["end_ms"].get<double>(), traffic["cycles_end_ms"].get<double>() + 1000);
    // Three channels' frames on one bus: at most the bit rate over the
    // shortest frame (a standard one with one data byte, 55 bits with the
    // intermission, no stuff bits), 363 frames/s.
    double per_channel = traffic["frames_per_channel_per_second"];
    EXPECT_LE(3 * per_channel, 20000.0 / 55);
    EXPECT_NEAR(per_channel, 252 / (traffic["ms"].get<double>() / 1000), 1e-6);
    // The last frame ends the traffic.
    double last = 0;
    for (const json &ch : r.report["channels"])
        last = std::max(last, ch["last_frame_ms"].get<double>());
    EXPECT_EQ(traffic["end_ms"].get<double>(), last);
}

// A report that cannot be written: one line naming it and the cause; the run
// and its output are what they would have been, and so is its status (the
// card did not open: 2 under the verdict, else 0).
TEST(Report, UnwritablePathGivesOneLineAndChangesNothingElse) {
    TempDir dir;
    std::ofstream(dir.path() + "/plain-file") << "x";
    const struct {
        std::string path;
        const char *cause;
    } cases[] = {
        {dir.path() + "/no-such-dir/r.json", "No such file or directory"},
        {dir.path() + "/plain-file/r.json", "Not a directory"},
        {dir.path(), "Is a directory"},    // not a regular file: opened, and refused
        {"", "No such file or directory"}, // an empty name names no file
    };
    const Lines args = {"7", "0", "3", "0x1400", "2", "3", "10", "1000"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        for (const char *status : {"", "verdict"}) {
            // Through env(1), which can set a value that is empty.
            Lines env_args = {"-u", "CANTEST_EXIT_STATUS", "CANTEST_REPORT=" + c.path};
            if (*status)
                env_args.push_back(std::string("CANTEST_EXIT_STATUS=") + status);
            env_args.push_back(cantest_path());
            env_args.insert(env_args.end(), args.begin(), args.end());
            ToolRun run = run_tool("/usr/bin/env", env_args, "", {}, RUN_TIMEOUT_S);
            EXPECT_EQ(run.status, *status ? 2 : 0);
            EXPECT_EQ(run.out, "DevType=7, DevIdx=0, ChMask=0x3, Baud=0x1400, TxType=2, "
                               "TxSleep=3, TxFrames=0x0000000a(10), TxCount=0x000003e8(1000)\n"
                               "VCI_OpenDevice failed\n");
            EXPECT_EQ(run.err, "canlib: VCI_OpenDevice: unknown device type 7\n"
                               "cantest: CANTEST_REPORT=\"" +
                                   c.path + "\": cannot write the report: " + c.cause + "\n");
            EXPECT_EQ(sanitizer_report(run.err), "");
        }
    }
    // Nothing was left behind.
    EXPECT_EQ(dir.entries(), Lines{"plain-file"});
}

// Under the verdict exit status a report that cannot be written makes the
// status 2, also for a run that passed: its outcome is on record nowhere.
// Without it the status stays 0.
TEST(Report, UnwritableReportOfAPassedRunIsStatusTwoUnderTheVerdict) {
    TempDir dir;
    const std::string path = dir.path() + "/no-such-dir/r.json";
    const Lines numbers = {"16", "0", "3", "0x1400", "2", "0", "10", "10"};
    for (bool verdict : {true, false}) {
        SCOPED_TRACE(verdict ? "-e" : "no -e");
        Lines args = verdict ? Lines{"-e", "-r", path} : Lines{"-r", path};
        args.insert(args.end(), numbers.begin(), numbers.end());
        ToolRun run = run_tool(cantest_path(), args, "", clean_card, RUN_TIMEOUT_S);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, verdict ? 2 : 0);
        EXPECT_NE(run.out.find("\n ***** 100 frames/channel transferred, "), std::string::npos)
            << run.out;
        EXPECT_EQ(run.err, "cantest: CANTEST_REPORT=\"" + path +
                               "\": cannot write the report: No such file or directory\n");
    }
    EXPECT_EQ(dir.entries(), Lines{});
}

// Every failure line is a reason, however many and however long: on the
// four-channel card with frames lost, doubled and swapped, each receiver
// names each of the four senders (its own self-test frames too) up to three
// times, some 48 lines. The report gives each, whole, in the order printed.
TEST(Report, ReasonsHoldEveryFailureLine) {
    TempDir dir;
    const Lines args = {"14", "0", "15", "0x1400", "2", "0", "10", "100"};
    ReportRun r = run_with_report(cantest_path(), args,
                                  {"CANTEST_SIM_FAULTS=drop=50,dup=70,reorder=90"}, dir);
    ASSERT_TRUE(r.report.is_object());
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.report["outcome"], "failed");
    // The failure lines: after the second prompt, up to the verdict, beside
    // the receivers' own lines.
    const std::regex receiver_line("CAN[0-3]( RX thread terminated,|:) [0-9]+ frames received & "
                                   "verified.*");
    Lines printed;
    bool after_prompt = false;
    for (const std::string &line : split_lines(r.run.out)) {
        if (line == "TX stopped, <ENTER> to terminate RX-threads...")
            after_prompt = true;
        else if (line == "error(s) detected, test failed")
            break;
        else if (after_prompt && !std::regex_match(line, receiver_line))
            printed.push_back(line);
    }
    EXPECT_GT(printed.size(), 32u);
    EXPECT_EQ(r.report["reasons"], json(printed));
}

// No frame reaches a receiver sooner than its own time on the wire: the card
// stamps a frame when its last bit has left the wire, and the tool places
// that stamp on the card's own time base. At each rate every sender's
// shortest delay is at least the wire time of the shortest frame the tool
// sends (a standard ID, one data byte, no stuff bits), as the card's bit
// counter gives it; and so is every frame's latency, stamp to stamp.
class DelayFloor : public testing::TestWithParam<const char *> {};

TEST_P(DelayFloor, NoFrameArrivesSoonerThanItsWireTime) {
    const std::string baud = GetParam();
    uint32_t value = static_cast<uint32_t>(std::stoul(baud, nullptr, 16));
    canlib::SimTiming timing = canlib::sim_decode_timing(static_cast<uint8_t>(value & 0xFF),
                                                         static_cast<uint8_t>(value >> 8));
    CanFrame shortest = {};
    shortest.ID = 0x012; // P of one byte 0x12
    shortest.Length = 1;
    shortest.Data[0] = 0x12;
    uint32_t bits = canlib::sim_frame_bits(shortest) - canlib::sim_stuff_bits(shortest);
    EXPECT_EQ(bits, 55u); // 47 and 8 data bits, the intermission included
    double wire_ms = bits * static_cast<double>(timing.bit_ns) / 1e6;

    TempDir dir;
    const Lines args = {"14", "0", "7", baud, "0", "0", "20", "10"};
    ReportRun r = run_with_report(cantest_path(), args, {}, dir);
    ASSERT_TRUE(r.report.is_object());
    EXPECT_EQ(r.report["outcome"], "passed");
    int judged = 0;
    for (const json &ch : r.report["channels"]) {
        for (const json &sender : ch["senders"]) {
            if (sender["delay_ms"].is_null())
                continue;
            SCOPED_TRACE("CAN" + ch["channel"].dump() + " from CAN" + sender["sender"].dump());
            ++judged;
            // The report gives ms to the microsecond.
            EXPECT_GE(sender["delay_ms"]["min"].get<double>(), wire_ms - 0.0005);
            // Stamp to stamp: every frame has its transmit stamp, its start
            // of frame, and its latency is its wire time and at most the
            // receive stamp's 0.1 ms step more; the longest frame the tool
            // sends is an extended one of 8 bytes with all its stuff bits
            // (one in four of its 118 bits up to the CRC's end, at most).
            const json &l = sender["latency_ms"];
            ASSERT_TRUE(l.is_object());
            EXPECT_EQ(l["tx_clock"], "wire");
            EXPECT_EQ(l["rx_clock"], "wire");
            EXPECT_EQ(l["stamped"], sender["received"]);
            EXPECT_EQ(l["unstamped"], 0);
            EXPECT_EQ(l["below_zero"], 0);
            double longest_ms = (can_classic_frame_bits(true, 8) + 118 / 4) *
                                static_cast<double>(timing.bit_ns) / 1e6;
            EXPECT_GE(l["min"].get<double>(), wire_ms - 0.0005);
            EXPECT_LE(l["min"].get<double>(), l["median"].get<double>());
            EXPECT_LE(l["p99"].get<double>(), l["max"].get<double>());
            EXPECT_LE(l["max"].get<double>(), longest_ms + 0.1 + 0.0005);
            uint64_t in_histogram = 0;
            for (const json &b : l["histogram"])
                in_histogram += b[1].get<uint64_t>();
            EXPECT_EQ(in_histogram, l["stamped"].get<uint64_t>());
        }
    }
    EXPECT_EQ(judged, 6); // three receivers, each hearing the other two
}

INSTANTIATE_TEST_SUITE_P(SimulatedCard, DelayFloor, testing::Values("0x1400", "0x1c00", "0x1c03"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string("Baud") + (info.param + 2);
                         });

// An existing file is replaced whole.
TEST(Report, ReplacesAnOlderReport) {
    TempDir dir;
    std::string path = dir.path() + "/report.json";
    std::ofstream(path) << "an older report, longer than the new one would be if it were merely "
                           "overwritten in place"
                        << std::string(100000, '.');
    ToolRun run = run_tool(cantest_path(), {"7", "0", "1", "0x1400", "0", "0", "1", "1"}, "",
                           {"CANTEST_REPORT=" + path, "CANTEST_EXIT_STATUS="}, RUN_TIMEOUT_S);
    EXPECT_EQ(run.status, 0);
    json report = json::parse(read_file(path));
    EXPECT_EQ(report["reasons"], json::array({"canlib: VCI_OpenDevice: unknown device type 7",
                                              "VCI_OpenDevice failed"}));
    // Without the setting the exit status is 0, and the report says so.
    EXPECT_EQ(report["exit_status"], 0);
    EXPECT_EQ(report["outcome"], "not_run");
    EXPECT_EQ(dir.entries(), Lines{"report.json"});
}

// CANTEST_EXIT_STATUS: verdict or nothing; any other value is named once on
// stderr and leaves the status 0. Passed (0) and failed (1) runs under
// verdict are in the report tests above.
TEST(ExitStatus, VerdictOrZeroWithOneLineForAnyOtherValue) {
    const Lines open_fails = {"7", "0", "3", "0x1400", "2", "3", "10", "1000"};
    const Lines usage = {"16", "0", "3"};
    const std::string open_err = "canlib: VCI_OpenDevice: unknown device type 7\n";
    const struct {
        const char *intent;
        const char *value; // null unsets it
        Lines args;
        int status;
        std::string err;
    } cases[] = {
        {"unset: 0 for a run that could not run", nullptr, open_fails, 0, open_err},
        {"unset: 0 for the usage text", nullptr, usage, 0, ""},
        {"empty is a value, and not verdict", "", usage, 0,
         "cantest: CANTEST_EXIT_STATUS=\"\": expected verdict; the exit status stays 0\n"},
        {"verdict: 2, the device did not open", "verdict", open_fails, 2, open_err},
        {"verdict: 2, the usage text", "verdict", usage, 2, ""},
        {"case matters", "Verdict", open_fails, 0,
         "cantest: CANTEST_EXIT_STATUS=\"Verdict\": expected verdict; the exit status stays 0\n" +
             open_err},
        {"a number is no verdict", "1", usage, 0,
         "cantest: CANTEST_EXIT_STATUS=\"1\": expected verdict; the exit status stays 0\n"},
        {"no blanks around it", "verdict ", usage, 0,
         "cantest: CANTEST_EXIT_STATUS=\"verdict \": expected verdict; the exit status stays 0\n"},
        {"a control character is shown, the line stays one", "verdict\nx", usage, 0,
         "cantest: CANTEST_EXIT_STATUS=\"verdict\\x0ax\": expected verdict; the exit status "
         "stays 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        // Through env(1), which can set a value that is empty.
        Lines args = {"-u", "CANTEST_EXIT_STATUS", "-u", "CANTEST_REPORT"};
        if (c.value != nullptr)
            args.push_back(std::string("CANTEST_EXIT_STATUS=") + c.value);
        args.push_back(cantest_path());
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = run_tool("/usr/bin/env", args, "", {}, RUN_TIMEOUT_S);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
    }
}

// --- Where the report goes --------------------------------------------------

// A run that cannot open (no traffic, so each row is quick); stdout is its
// two lines.
const Lines quick_run = {"7", "0", "1", "0x1400", "0", "0", "1", "1"};
const std::string quick_out = "DevType=7, DevIdx=0, ChMask=0x1, Baud=0x1400, TxType=0, TxSleep=0, "
                              "TxFrames=0x00000001(1), TxCount=0x00000001(1)\n"
                              "VCI_OpenDevice failed\n";
const std::string quick_err = "canlib: VCI_OpenDevice: unknown device type 7\n";

ToolRun run_quick(const Lines &front, const Lines &env = {}) {
    Lines args = front;
    args.insert(args.end(), quick_run.begin(), quick_run.end());
    Lines all = clean_card;
    all.insert(all.end(), env.begin(), env.end());
    ToolRun run = run_tool(cantest_path(), args, "", all, RUN_TIMEOUT_S);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(sanitizer_report(run.err), "");
    return run;
}

// A report of the quick run, whole and nothing else.
void expect_quick_report(const std::string &text) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    json report = json::parse(text);
    EXPECT_EQ(report["step"], "open");
    EXPECT_EQ(report["arguments"], json(quick_run));
}

struct stat stat_of(const std::string &path, bool follow = false) {
    struct stat st = {};
    EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
    return st;
}

// "-" and the paths that name standard output: the report comes after the
// tool's lines through the same descriptor, and nothing is made or replaced.
// A link to /proc/self/fd/1 is what /dev/stdout is; it stands in for it here,
// so a fault in the tool can never replace the machine's /dev/stdout (which
// root could).
TEST(ReportPath, StandardOutputFollowsTheToolsLines) {
    TempDir dir;
    std::string link = dir.path() + "/stdout";
    ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
    for (const std::string &path : {std::string("-"), link}) {
        SCOPED_TRACE(path);
        ToolRun run = run_quick({"-e", "--report", path});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, quick_err);
        ASSERT_EQ(run.out.rfind(quick_out, 0), 0u) << run.out;
        expect_quick_report(run.out.substr(quick_out.size()));
        EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
    }
    // Standard output sent to a file: appended there, after the lines, the
    // link still a link and the file the same file.
    std::string out = dir.path() + "/out.txt";
    ToolRun run = run_tool(
        "/bin/sh",
        {"-c", "exec \"$0\" -r \"$1\" 7 0 1 0x1400 0 0 1 1 >\"$2\"", cantest_path(), link, out}, "",
        clean_card, RUN_TIMEOUT_S);
    EXPECT_EQ(run.status, 0);
    std::string text = read_file(out);
    ASSERT_EQ(text.rfind(quick_out, 0), 0u) << text;
    expect_quick_report(text.substr(quick_out.size()));
    EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
    EXPECT_EQ(dir.entries(), (Lines{"out.txt", "stdout"}));
}

// A FIFO is written, not replaced; one nobody reads is refused at once.
TEST(ReportPath, FifoIsWrittenDirectly) {
    TempDir dir;
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Open for reading before the tool starts, so that it finds a reader
    // however late the thread gets to run.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::thread reader([&] {
        // Read until the writer closes, once a writer came.
        char buf[4096];
        bool writer_seen = false;
        for (int idle = 0; idle < 3000; ++idle) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                writer_seen = true;
                idle = 0;
            } else if (n == 0 && writer_seen) {
                break;
            } else {
                usleep(10000);
            }
        }
        close(fd);
    });
    ToolRun run = run_quick({"-r", fifo});
    reader.join();
    EXPECT_EQ(run.out, quick_out);
    EXPECT_EQ(run.err, quick_err);
    expect_quick_report(got);
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
    // Nobody reading: one line, and no wait.
    run = run_quick({"-r", fifo});
    EXPECT_EQ(run.err, quick_err + "cantest: CANTEST_REPORT=\"" + fifo +
                           "\": cannot write the report: No such device or address\n");
    EXPECT_EQ(dir.entries(), Lines{"fifo"});
}

// A device is written, not replaced: as root a null device made here (root
// could replace any), else /dev/null.
TEST(ReportPath, DeviceIsWrittenDirectly) {
    TempDir dir;
    std::string device = "/dev/null";
    if (geteuid() == 0) {
        device = dir.path() + "/null";
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    }
    struct stat before = stat_of(device);
    ToolRun run = run_quick({"-r", device});
    EXPECT_EQ(run.out, quick_out);
    EXPECT_EQ(run.err, quick_err);
    struct stat after = stat_of(device);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

// A regular file is replaced whole, keeping its mode; a link to one stays a
// link and its target is replaced; a new file gets the mode the umask
// leaves; the option overrides the setting. Nothing is left beside them.
TEST(ReportPath, RegularFilesAreReplacedAndLinksKept) {
    TempDir dir;
    std::string target = dir.path() + "/target.json", link = dir.path() + "/link.json",
                fresh = dir.path() + "/fresh.json", unused = dir.path() + "/unused.json";
    std::ofstream(target) << "old";
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("target.json", link.c_str()), 0);
    ino_t old_inode = stat_of(target).st_ino;
    ToolRun run = run_quick({"-r", link});
    EXPECT_EQ(run.err, quick_err);
    EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
    expect_quick_report(read_file(target));
    EXPECT_NE(stat_of(target).st_ino, old_inode); // renamed into place, not overwritten
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0640u);

    mode_t mask = umask(0);
    umask(mask);
    run = run_quick({"--report", fresh}, {"CANTEST_REPORT=" + unused});
    EXPECT_EQ(run.err, quick_err);
    expect_quick_report(read_file(fresh));
    EXPECT_EQ(stat_of(fresh).st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(dir.entries(), (Lines{"fresh.json", "link.json", "target.json"}));
}

// --- the report of the run so far ---

// Starts the tool on its own, standard input at end of input, its output
// into files of dir; the child's pid, or -1.
pid_t start_tool(const Lines &args, const TempDir &dir) {
    std::vector<char *> argv;
    std::string path = cantest_path();
    argv.push_back(path.data());
    Lines copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir.path() + "/out", err = dir.path() + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        for (const std::string &name : clean_card)
            unsetenv(name.substr(0, name.size() - 1).c_str());
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The report at path, parsed; null when there is none or it is not JSON
// (never the case after its first write: it is renamed into place whole).
json report_at(const std::string &path) {
    if (access(path.c_str(), F_OK) != 0)
        return nullptr;
    return json::parse(read_file(path), nullptr, false);
}

// A run far longer than the test, killed outright once its report holds
// traffic: what it leaves is a whole JSON report of the run so far, marked
// in progress, of the final report's shape, whose figures agree.
TEST(ReportInProgress, ARunKilledOutrightLeavesAWholeReportOfTheRunSoFar) {
    TempDir dir;
    std::string path = dir.path() + "/report.json";
    Lines args = {"16", "0", "3", "0x1400", "0", "0", "100", "100000000"};
    Lines with_report = {"-r", path};
    with_report.insert(with_report.end(), args.begin(), args.end());
    pid_t pid = start_tool(with_report, dir);
    ASSERT_GT(pid, 0);
    // Until the report shows frames on both channels: the probe takes 6 s,
    // the report is replaced every 5 s. A hang check, not a timing one.
    json report;
    bool holds_traffic = false;
    for (int tries = 0; tries < 3000 && !holds_traffic; ++tries) {
        report = report_at(path);
        holds_traffic = report.is_object() && !report["traffic"].is_null();
        for (const json &ch : report.is_object() ? report["channels"] : json::array())
            holds_traffic = holds_traffic && ch["verified"].is_number() && ch["verified"] != 0;
        if (!holds_traffic)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(sanitizer_report(read_file(dir.path() + "/err")), "");
    ASSERT_TRUE(holds_traffic) << "no report of the traffic so far\n" << report.dump();

    // What the kill left: parsed whole, and of the final report's shape.
    report = report_at(path);
    ASSERT_TRUE(report.is_object()) << read_file(path);
    EXPECT_EQ(keys_of(report), report_keys);
    EXPECT_EQ(report["in_progress"], true);
    EXPECT_EQ(report["arguments"], json(args));
    EXPECT_EQ(report["parameters"]["TxCount"], 100000000);
    // No verdict yet, nor how far the run got.
    for (const char *key : {"step", "passed", "outcome", "exit_status"})
        EXPECT_TRUE(report[key].is_null()) << key;
    EXPECT_EQ(report["reasons"], json::array());
    const json &traffic = report["traffic"];
    ASSERT_TRUE(traffic.is_object());
    EXPECT_LE(traffic["start_ms"].get<double>(), traffic["end_ms"].get<double>());
    EXPECT_NEAR(traffic["ms"].get<double>(),
                traffic["end_ms"].get<double>() - traffic["start_ms"].get<double>(), 0.0015);
    for (const char *key : {"cycles_end_ms", "frames_per_channel", "frames_per_channel_per_second"})
        EXPECT_TRUE(traffic[key].is_null()) << key;
    double slot = report["series_ms"];
    ASSERT_EQ(report["channels"].size(), 2u);
    for (const json &ch : report["channels"]) {
        SCOPED_TRACE(ch.dump());
        EXPECT_EQ(keys_of(ch), channel_keys);
        EXPECT_EQ(ch["up"], true);
        EXPECT_TRUE(ch["receiver"].is_null());
        // Counts of one moment: every frame taken was verified, is classic,
        // and those of the traffic are in the series, which reaches no
        // further than the traffic so far.
        EXPECT_GT(ch["verified"].get<uint64_t>(), 0u);
        EXPECT_EQ(ch["received"], ch["verified"]);
        EXPECT_EQ(ch["frames_by_kind"],
                  (json{{"classic", ch["verified"]}, {"fd_no_brs", 0}, {"fd_brs", 0}}));
        EXPECT_GT(ch["sent"].get<uint64_t>(), 0u);
        EXPECT_LE(series_sum(ch), ch["verified"].get<uint64_t>());
        EXPECT_GT(series_sum(ch), 0u);
        EXPECT_GE(ch["series"].size() * slot, traffic["ms"].get<double>());
        EXPECT_LE((ch["series"].size() - 1) * slot, traffic["ms"].get<double>());
        EXPECT_LE(ch["last_frame_ms"].get<double>(), traffic["end_ms"].get<double>());
        EXPECT_EQ(ch["wire_series"].size(), ch["series"].size());
        // What only the end can tell is not told.
        for (const char *key : {"expected", "lost", "duplicated", "out_of_order", "extra",
                                "senders", "failed_receptions", "failed_reception", "bad_frame",
                                "tx_failure", "bus_limit", "fault_series", "interface",
                                "controller", "error_frames", "tdc"})
            EXPECT_TRUE(ch[key].is_null()) << key;
    }
    // Beside it at most the temporary file of a write the kill cut short.
    Lines left = dir.entries();
    std::erase_if(left, [](const std::string &name) {
        return name == "report.json" || name == "out" || name == "err";
    });
    EXPECT_LE(left.size(), 1u);
    for (const std::string &name : left)
        EXPECT_TRUE(std::regex_match(name, std::regex("\\.report\\.json\\.[A-Za-z0-9]{6}"))) << name;
}

} // namespace

namespace {

// The verdict's lines: after the receivers' termination lines, up to the close.
Lines verdict_lines_of(const std::string &out) {
    Lines lines = split_lines(out), v;
    size_t k = lines.size();
    while (k > 0 && lines[k - 1].find("RX thread terminated") == std::string::npos)
        --k;
    for (; k < lines.size() && lines[k] != "VCI_CloseDevice"; ++k)
        v.push_back(lines[k]);
    return v;
}

// How each receiver was held to each sender, as the report tells it, one
// text a receiver: "CAN3: CAN0 deaf 1, CAN3 bus 1" (held, then lost or null).
Lines held_of(const json &report) {
    Lines held;
    for (const json &ch : report["channels"]) {
        std::string text = "CAN" + ch["channel"].dump() + ":";
        for (const json &s : ch["senders"])
            text += std::string(text.back() == ':' ? " " : ", ") + "CAN" + s["sender"].dump() +
                    " " + s["held"].get<std::string>() + " " + s["lost"].dump();
        held.push_back(text);
    }
    return held;
}

} // namespace

// A receiver that hears nothing names its losses per sender in the lost
// line's form wherever the tool knows it shares the sender's bus: the stated
// wiring, the channels that heard it, its own self-test frames. Where it
// cannot know (unstated wiring, self-test: a channel alone on its bus sends
// as one on the shared bus does), no loss is named, and the report says how
// each receiver was held to each sender rather than leaving a bare null.
TEST(DeafReceiver, NamesItsLossesPerSenderWhereItsBusIsKnown) {
    const Lines four = {"14", "0", "0xf", "0x1400", "0", "0", "10", "1"};
    const Lines four_self = {"14", "0", "0xf", "0x1400", "2", "0", "10", "1"};
    const struct {
        const char *intent;
        Lines args, env, lines, held;
    } cases[] = {
        // CAN1's one frame is lost everywhere, as is CAN3's; CAN3 hears
        // nothing, and no one hears it: it may be alone on a bus of its own.
        {"deaf, single-shot self-test, its bus not known",
         {"14", "0", "0xf", "0x1400", "3", "0", "1", "1"},
         {"CANTEST_SIM_FAULTS=drop=2,deaf=3", "CANTEST_SIM_WIRING=", "CANTEST_WIRING="},
         {"CAN0: 0 of 1 frames from CAN1 received, 1 lost (first: frame 1 of CAN1, "
          "ID=0x89512a2, 089512A2#ABF2FB)",
          "CAN1: none of its own 1 self-test frames came back",
          "CAN2: 0 of 1 frames from CAN1 received, 1 lost (first: frame 1 of CAN1, "
          "ID=0x89512a2, 089512A2#ABF2FB)",
          "CAN3: no frame received from any sender (1 sent on CAN0, 1 sent on CAN1, 1 sent on "
          "CAN2, 1 sent on CAN3)",
          "CAN3: none of its own 1 self-test frames came back", "error(s) detected, test failed"},
         {"CAN0: CAN0 heard 0, CAN1 bus 1, CAN2 heard 0, CAN3 bus_unknown null",
          "CAN1: CAN0 heard 0, CAN1 bus 1, CAN2 heard 0, CAN3 bus_unknown null",
          "CAN2: CAN0 heard 0, CAN1 bus 1, CAN2 heard 0, CAN3 bus_unknown null",
          "CAN3: CAN0 deaf 1, CAN1 deaf 1, CAN2 deaf 1, CAN3 bus 1"}},
        // The same on a bus of its own: nothing more is named.
        {"deaf and alone on its bus, self-test, unstated",
         four_self,
         {"CANTEST_SIM_FAULTS=deaf=3", "CANTEST_SIM_WIRING=0+1+2,3", "CANTEST_WIRING="},
         {"CAN3: no frame received from any sender (10 sent on CAN0, 10 sent on CAN1, 10 sent on "
          "CAN2, 10 sent on CAN3)",
          "CAN3: none of its own 10 self-test frames came back", "error(s) detected, test failed"},
         {"CAN0: CAN0 heard 0, CAN1 heard 0, CAN2 heard 0, CAN3 bus_unknown null",
          "CAN1: CAN0 heard 0, CAN1 heard 0, CAN2 heard 0, CAN3 bus_unknown null",
          "CAN2: CAN0 heard 0, CAN1 heard 0, CAN2 heard 0, CAN3 bus_unknown null",
          "CAN3: CAN0 deaf 10, CAN1 deaf 10, CAN2 deaf 10, CAN3 bus 10"}},
        {"deaf and alone on its bus, self-test, stated",
         four_self,
         {"CANTEST_SIM_FAULTS=deaf=3", "CANTEST_SIM_WIRING=0+1+2,3", "CANTEST_WIRING=0+1+2,3"},
         {"CAN3: no frame received from any sender (10 sent on CAN3)",
          "CAN3: none of its own 10 self-test frames came back", "error(s) detected, test failed"},
         {"CAN0: CAN0 heard 0, CAN1 heard 0, CAN2 heard 0, CAN3 other_bus null",
          "CAN1: CAN0 heard 0, CAN1 heard 0, CAN2 heard 0, CAN3 other_bus null",
          "CAN2: CAN0 heard 0, CAN1 heard 0, CAN2 heard 0, CAN3 other_bus null",
          "CAN3: CAN0 other_bus null, CAN1 other_bus null, CAN2 other_bus null, CAN3 bus 10"}},
        // The others heard it: it shares their bus, learned or stated.
        {"deaf on one bus, learned",
         four,
         {"CANTEST_SIM_FAULTS=deaf=3", "CANTEST_SIM_WIRING=", "CANTEST_WIRING="},
         {"CAN3: no frame received from any sender (10 sent on CAN0, 10 sent on CAN1, 10 sent on "
          "CAN2)",
          "CAN3: 0 of 10 frames from CAN0 received, 10 lost (first: frame 1 of CAN0, "
          "ID=0x1f7feffd, 1F7FEFFD#C6697351FF4AEC29)",
          "CAN3: 0 of 10 frames from CAN1 received, 10 lost (first: frame 1 of CAN1, ID=0x19b, "
          "19B#FC67)",
          "CAN3: 0 of 10 frames from CAN2 received, 10 lost (first: frame 1 of CAN2, "
          "ID=0x1a4748e9, 1A4748E9#E9)",
          "error(s) detected, test failed"},
         {"CAN0: CAN0 own_frames null, CAN1 heard 0, CAN2 heard 0, CAN3 heard 0",
          "CAN1: CAN0 heard 0, CAN1 own_frames null, CAN2 heard 0, CAN3 heard 0",
          "CAN2: CAN0 heard 0, CAN1 heard 0, CAN2 own_frames null, CAN3 heard 0",
          "CAN3: CAN0 bus 10, CAN1 bus 10, CAN2 bus 10, CAN3 own_frames null"}},
        {"deaf in pairs, stated",
         four,
         {"CANTEST_SIM_FAULTS=deaf=3", "CANTEST_SIM_WIRING=0+1,2+3", "CANTEST_WIRING=0+1,2+3"},
         {"CAN3: no frame received from any sender (10 sent on CAN2)",
          "CAN3: 0 of 10 frames from CAN2 received, 10 lost (first: frame 1 of CAN2, "
          "ID=0x1a4748e9, 1A4748E9#E9)",
          "error(s) detected, test failed"},
         {"CAN0: CAN0 own_frames null, CAN1 heard 0, CAN2 other_bus null, CAN3 other_bus null",
          "CAN1: CAN0 heard 0, CAN1 own_frames null, CAN2 other_bus null, CAN3 other_bus null",
          "CAN2: CAN0 other_bus null, CAN1 other_bus null, CAN2 own_frames null, CAN3 heard 0",
          "CAN3: CAN0 other_bus null, CAN1 other_bus null, CAN2 bus 10, CAN3 own_frames null"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        TempDir dir;
        Lines env = c.env;
        env.push_back("CANTEST_SIM_PACING=0");
        ReportRun r = run_with_report(cantest_path(), c.args, env, dir);
        EXPECT_EQ(r.run.status, 1) << r.run.out << r.run.err;
        EXPECT_EQ(verdict_lines_of(r.run.out), c.lines) << r.run.out;
        ASSERT_TRUE(r.report.is_object());
        EXPECT_EQ(held_of(r.report), c.held);
    }
}
