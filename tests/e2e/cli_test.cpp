// The command line end to end: each row an argument vector, the settings it
// runs with, and the exact standard output, standard error and exit status
// of the real binary. Runs that get to the device use device type 7, which
// no card has, so a row costs no traffic; the Baud hint's own rows run on the
// simulated card too, to show the run goes on.
#include "e2e_common.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Handed to every run_tool call here. Expiry comes back as timed_out, which each test checks on
// its own, so a hung tool reads as a hang and not just as wrong output.
constexpr double RUN_TIMEOUT_S = 60; // a hang check

// What the tool prints for --help (for too few numbers: usage_text).
const char help_text[] =
    "Usage: cantest [OPTION]... DevType DevIdx ChMask Baud\n"
    "                           TxType TxSleep TxFrames TxCount\n"
    "Tests the channels of a CAN interface card: brings up the chosen channels, sends\n"
    "self-checking frames on each, verifies every frame received, gives a verdict.\n"
    "\n"
    "DevType: 4, 5, 16  two-channel simulated card\n"
    "         14        four-channel simulated card\n"
    "         100       SocketCAN: a Linux CAN interface per channel (--socketcan)\n"
    "\n"
    "Options:\n"
    "  -r, --report FILE    write the run's report, a JSON document, to FILE (- for\n"
    "                       standard output)\n"
    "  -e, --exit-status    exit status by verdict: 0 passed, 1 failed, 2 not run\n"
    "  -s, --socketcan MAP  SocketCAN interfaces: channels by ',', cards by ';'\n"
    "                       (can0,can1)\n"
    "  -w, --wiring TEXT    which channels share a bus: '+' joins, ',' separates\n"
    "                       (0+1,2+3)\n"
    "  -f, --fd TEXT        test CAN FD: data bit rate, sample point, bit rate\n"
    "                       switching, classic frames mixed in\n"
    "                       (dbitrate=2000000[,dsample=0.75][,brs=0|1][,mix=0|1])\n"
    "  -p, --peer TEXT      test the far side: canfdtest (the host, against a device\n"
    "                       under test running canfdtest) or echo (the device under\n"
    "                       test, against canfdtest -g)\n"
    "                       (canfdtest[,ping=ID][,pong=ID][,len=N][,ext=1])\n"
    "  -h, --help           print this help and exit\n"
    "  -V, --version        print the version and exit\n"
    "  --                   end of the options\n"
    "\n"
    "Settings (an option overrides its setting):\n"
    "  CANTEST_REPORT=FILE          as --report\n"
    "  CANTEST_EXIT_STATUS=verdict  as --exit-status\n"
    "  CANTEST_SOCKETCAN=MAP        as --socketcan; unset, channel i of card d\n"
    "                               is can<4d+i>\n"
    "  CANTEST_WIRING=TEXT          as --wiring; a channel not named is alone\n"
    "  CANTEST_FD=TEXT              as --fd; unset, the run is classic CAN\n"
    "  CANTEST_PEER=TEXT            as --peer; unset, the tool's own test\n"
    "  CANTEST_SIM_PACING=0|1       simulated card: 0 moves frames at memory speed\n"
    "  CANTEST_SIM_STATS=0|1        simulated card: 1 prints its bus figures at close\n"
    "  CANTEST_SIM_FAULTS=LIST      simulated card: faults to inject, kind=N,...\n"
    "  CANTEST_SIM_WIRING=TEXT      simulated card: its buses, e.g. 0+1,2+3\n"
    "  CANTEST_SIM_PEER=echo@CH     simulated card: channel CH echoes as canfdtest\n"
    "  CANTEST_SIM_RESTART_MS=MS    simulated card: a bus-off restarts after MS ms\n"
    "  CANTEST_SIM_GONE=CH@MS[+MS]  simulated card: channel CH vanishes (and is back)\n"
    "\n"
    "See cantest(1).\n";

// The library's stderr line for the rows that leave DevType at 7; rows that open -1 or 100 spell
// out their own. Its place in a row's err is part of the check: warnings about numbers and Baud
// come before it, the failure to write a report after it. Being a std::string, it also lets a row
// join literals to it with '+'.
const std::string open_failed_err = "canlib: VCI_OpenDevice: unknown device type 7\n";

// The echo line and the failed open of "7 0 3 0x1400 0 0 1 1" (with DevType
// and Baud as given).
std::string open_failed_out(const char *dev_type = "7", const char *baud = "0x1400") {
    // Both parameters are spliced in as text, so pass them the way the tool prints them, not as
    // typed: "0X1400" on the command line is echoed as 0x1400. ChMask and the four Tx fields are
    // fixed, so a row that changes one of those must write the whole echo itself. The std::string
    // in front is what makes '+' work, as two character pointers cannot be added.
    return std::string("DevType=") + dev_type + ", DevIdx=0, ChMask=0x3, Baud=" + baud +
           ", TxType=0, TxSleep=0, TxFrames=0x00000001(1), TxCount=0x00000001(1)\n"
           "VCI_OpenDevice failed\n";
}

// The eight numbers of a run that cannot open.
const Lines numbers = {"7", "0", "3", "0x1400", "0", "0", "1", "1"};

// Builds an argument vector with the options first, the order the tool insists on. with({"-x"})
// gives -x 7 0 3 0x1400 0 0 1 1; a second list replaces the default numbers, and an empty first
// list gives a run without options.
Lines with(Lines front, const Lines &back = numbers) {
    // front was taken by value, so appending here changes neither the caller's list nor the shared
    // numbers.
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// One run and all that is expected of it. The rows are brace-initialized by position, so the order
// of the members matters: swapping out and err, or args and env, would still compile and quietly
// change what every row means.
struct OptionCase {
    // Becomes the last part of the test's name, so googletest needs it unique among the rows and
    // made of letters and digits.
    const char *name;
    // The arguments after the program's name, one element each: an empty string or one holding a
    // newline is still a single argument, and some rows depend on that.
    Lines args;
    // NAME=value entries. They are added after the clearing ones, and a row such as
    // FdSettingRefusedWithItsLine passes only if the later entry for the same name takes effect.
    Lines env; // on top of the tool's settings cleared
    // Compared whole, not searched. The two streams are captured apart, so a row fixes the order
    // of lines within each one but not how they interleave.
    std::string out, err;
    // Depends on the verdict exit status: a failed open or too few numbers gives 2 with -e and 0
    // without it. A bad option or an extra argument gives 2 either way, and help or version gives
    // 0 even after -e.
    int status;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << c.name;
}

// Expects text as the tool shows it, with escapes already spelled out: a newline in an argument is
// written '\\x0a' here. Errors about a setting's value lack the "try" ending, so those rows do not
// use this.
std::string hint(const char *text) {
    return std::string("cantest: ") + text + "; try 'cantest --help'\n";
}

// Builds the table afresh for ValuesIn. A row that must run nothing expects an empty out, or only
// the help, version or usage text, since a run that got as far as opening the device would have
// left its echo line there. Pairs of rows that differ only in -e show that the option changes the
// status and not the output.
std::vector<OptionCase> option_cases() {
    // Take care with bytes in literals: a \x escape swallows every hex digit after it, so "a\x9b"
    // "2Jb" is split to keep the 2 out of the escape. The expected numbers follow 32-bit
    // arithmetic: 99999999999 less 23 * 4294967296 is 1215752191, or 0x4876e7ff, and 0xffffffff
    // for TxSleep reads as -1. Nine hex digits are not wrapped like that but read as 0.
    return {
        // Help and version: standard output, status 0, nothing run.
        {"Help", {"--help"}, {}, help_text, "", 0},
        {"HelpShort", {"-h"}, {}, help_text, "", 0},
        {"HelpBeforeNumbersRunsNothing", with({"-h"}), {}, help_text, "", 0},
        {"HelpUnderVerdictStillZero", {"-e", "-h"}, {}, help_text, "", 0},
        {"Version", {"--version"}, {}, "cantest " CANTEST_VERSION "\n", "", 0},
        {"VersionShort", {"-V"}, {}, "cantest " CANTEST_VERSION "\n", "", 0},
        {"VersionFirstWins", {"-V", "-h"}, {}, "cantest " CANTEST_VERSION "\n", "", 0},
        {"LongOptionAbbreviated", {"--vers"}, {}, "cantest " CANTEST_VERSION "\n", "", 0},
        // A bad option: one line with the hint and status 2, with the verdict
        // exit status or without; nothing runs.
        {"UnknownShort", with({"-x"}), {}, "", hint("unknown option '-x'"), 2},
        {"UnknownLongWithoutVerdict",
         with({"--exit-statuss"}),
         {},
         "",
         hint("unknown option '--exit-statuss'"),
         2},
        {"ValueMissingWithoutVerdict", {"-r"}, {}, "", hint("option '-r' needs a value"), 2},
        {"UnknownShortUnderVerdict", with({"-e", "-x"}), {}, "", hint("unknown option '-x'"), 2},
        {"VerdictAfterTheBadOptionStillCounts",
         with({"-x", "-e"}),
         {},
         "",
         hint("unknown option '-x'"),
         2},
        {"VerdictBySettingToo",
         with({"-x"}),
         {"CANTEST_EXIT_STATUS=verdict"},
         "",
         hint("unknown option '-x'"),
         2},
        {"UnknownInACluster", with({"-ex"}), {}, "", hint("unknown option '-x'"), 2},
        {"UnknownLong",
         with({"--frobnicate=3", "-e"}),
         {},
         "",
         hint("unknown option '--frobnicate'"),
         2},
        {"OnlyTheFirstBadOptionIsNamed",
         with({"-e", "-x", "-y"}),
         {},
         "",
         hint("unknown option '-x'"),
         2},
        {"HelpAfterABadOptionIsNotGiven",
         {"-e", "-x", "-h"},
         {},
         "",
         hint("unknown option '-x'"),
         2},
        {"ValueMissingShort", {"-e", "-r"}, {}, "", hint("option '-r' needs a value"), 2},
        {"ValueMissingLong",
         {"-e", "--socketcan"},
         {},
         "",
         hint("option '--socketcan' needs a value"),
         2},
        {"ValueGivenToAFlag",
         with({"-e", "--exit-status=yes"}),
         {},
         "",
         hint("option '--exit-status' takes no value"),
         2},
        {"ControlCharacterShown",
         with({"-e", "--a\nb"}),
         {},
         "",
         hint("unknown option '--a\\x0ab'"),
         2},
        // Options end at "--" and at the first number, a negative one too:
        // "-1" first is DevType -1 (no such device), as it always was.
        {"NegativeFirstNumber",
         with({"-e"}, {"-1", "0", "3", "0x1400", "0", "0", "1", "1"}),
         {},
         open_failed_out("-1"),
         "canlib: VCI_OpenDevice: unknown device type -1\n",
         2},
        {"NegativeFirstNumberWithoutOptions",
         {"-1", "0", "3", "0x1400", "0", "0", "1", "1"},
         {},
         open_failed_out("-1"),
         "canlib: VCI_OpenDevice: unknown device type -1\n",
         0},
        {"DoubleDashEndsOptions", with({"-e", "--"}), {}, open_failed_out(), open_failed_err, 2},
        {"DoubleDashThenNegative",
         {"--", "-1", "0", "3", "0x1400", "0", "0", "1", "1"},
         {},
         open_failed_out("-1"),
         "canlib: VCI_OpenDevice: unknown device type -1\n",
         0},
        // Anything after the eight numbers: one line, status 2, nothing runs
        // (the simulated card 16 would run; stdout stays empty).
        {"OptionAfterTheNumbersRefused",
         {"7", "0", "3", "0x1400", "0", "0", "1", "1", "-e"},
         {},
         "",
         hint("unexpected argument '-e' after the eight numbers; options come first"),
         2},
        {"ReportAfterTheNumbersRefusedUnderVerdict",
         {"-e", "16", "0", "3", "0x1400", "2", "0", "10", "10", "--report", "r.json"},
         {},
         "",
         hint("unexpected argument '--report' after the eight numbers; options come first"),
         2},
        {"NinthNumberRefused",
         with({}, {"16", "0", "3", "0x1400", "2", "0", "10", "10", "5"}),
         {},
         "",
         hint("unexpected argument '5' after the eight numbers"),
         2},
        {"NegativeNinthNumberIsNoOption",
         with({"-e", "--"}, {"16", "0", "3", "0x1400", "2", "0", "10", "10", "-5"}),
         {},
         "",
         hint("unexpected argument '-5' after the eight numbers"),
         2},
        {"EmptyNinthArgument",
         with({}, {"16", "0", "3", "0x1400", "2", "0", "10", "10", ""}),
         {},
         "",
         hint("unexpected argument '' after the eight numbers"),
         2},
        {"ExtraArgumentControlCharacterShown",
         with({}, {"16", "0", "3", "0x1400", "2", "0", "10", "10", "-a\nb"}),
         {},
         "",
         hint("unexpected argument '-a\\x0ab' after the eight numbers; options come first"),
         2},
        // Every byte that is not printable ASCII: a C1 control (0x9b, the
        // 8-bit terminal escape), UTF-8, a byte no UTF-8 has.
        {"ExtraArgumentEightBitBytesShown",
         with({}, {"16", "0", "3", "0x1400", "2", "0", "10", "10", "a\x9b" "2Jb\xc3\xa9\xff"}),
         {},
         "",
         hint("unexpected argument 'a\\x9b2Jb\\xc3\\xa9\\xff' after the eight numbers"),
         2},
        {"BadOptionNamedBeforeAnExtraArgument",
         with({"-x"}, {"16", "0", "3", "0x1400", "2", "0", "10", "10", "5"}),
         {},
         "",
         hint("unknown option '-x'"),
         2},
        // A word where a number belongs: one line naming it and what it
        // reads as; the run goes on with that value.
        {"WordsWhereNumbersBelong",
         {"7", "0", "abc", "0x14g0", "12abc", "0", "0x123456789", "99999999999"},
         {},
         "DevType=7, DevIdx=0, ChMask=0x0, Baud=0x0000, TxType=12, TxSleep=0, "
         "TxFrames=0x00000000(0), TxCount=0x4876e7ff(1215752191)\nVCI_OpenDevice failed\n",
         "cantest: ChMask \"abc\" is not a number; it reads as 0\n"
         "cantest: Baud \"0x14g0\" is not a number; it reads as 0\n"
         "cantest: TxType \"12abc\" is not a number; it reads as 12\n"
         "cantest: TxFrames \"0x123456789\" has more than eight hex digits; it reads as 0\n"
         "cantest: TxCount \"99999999999\" is out of range; it reads as 1215752191\n"
         "cantest: Baud=0x0000 is not a standard bus timing (2666667 bit/s); likely meant: "
         "0x1400, 1000 kbit/s (the nearest standard rate); the run goes on\n" +
             open_failed_err,
         0},
        {"EmptyAndControlCharacterWords",
         with({"-e"}, {"7", "", "3", "0x1400", "0", "0", "1", "1\n"}),
         {},
         "DevType=7, DevIdx=0, ChMask=0x3, Baud=0x1400, TxType=0, TxSleep=0, "
         "TxFrames=0x00000001(1), TxCount=0x00000001(1)\nVCI_OpenDevice failed\n",
         "cantest: DevIdx \"\" is not a number; it reads as 0\n"
         "cantest: TxCount \"1\\x0a\" is not a number; it reads as 1\n" +
             open_failed_err,
         2},
        {"NumbersInEveryFormAreNoWords",
         with({}, {"7", "-0", "+3", "0X1400", "0", "0xffffffff", "1", "1"}),
         {},
         "DevType=7, DevIdx=0, ChMask=0x3, Baud=0x1400, TxType=0, TxSleep=-1, "
         "TxFrames=0x00000001(1), TxCount=0x00000001(1)\nVCI_OpenDevice failed\n",
         open_failed_err,
         0},
        // Fewer than eight numbers after the options: the usage text exactly.
        {"UsageAfterOptions", {"-e", "16", "0", "3"}, {}, usage_text, "", 2},
        {"UsageAfterDoubleDash",
         {"--", "16", "0", "3", "0x1400", "0", "0", "1"},
         {},
         usage_text,
         "",
         0},
        {"UsageWithNoNumbers", {"-e"}, {}, usage_text, "", 2},
        // Each option sets its setting, over the setting's own value.
        {"ExitStatusOverridesItsSetting",
         with({"--exit-status"}),
         {"CANTEST_EXIT_STATUS=yes"},
         open_failed_out(),
         open_failed_err,
         2},
        {"SocketcanMapReachesTheLibrary",
         with({"-e", "-s", "nosuch0"}, {"100", "0", "1", "0x1400", "0", "0", "1", "1"}),
         {"CANTEST_SOCKETCAN=vcan9"},
         "DevType=100, DevIdx=0, ChMask=0x1, Baud=0x1400, TxType=0, TxSleep=0, "
         "TxFrames=0x00000001(1), TxCount=0x00000001(1)\nVCI_OpenDevice failed\n",
         "canlib: VCI_OpenDevice: card 0: interface nosuch0 does not exist (ip -details link "
         "show lists them; CANTEST_SOCKETCAN maps channels to interfaces)\n",
         2},
        {"SocketcanLongFormWithEquals",
         with({"--socketcan=can7"}, {"100", "0", "1", "0x1400", "0", "0", "1", "1"}),
         {},
         "DevType=100, DevIdx=0, ChMask=0x1, Baud=0x1400, TxType=0, TxSleep=0, "
         "TxFrames=0x00000001(1), TxCount=0x00000001(1)\nVCI_OpenDevice failed\n",
         "canlib: VCI_OpenDevice: card 0: interface can7 does not exist (ip -details link "
         "show lists them; CANTEST_SOCKETCAN maps channels to interfaces)\n",
         0},
        {"WiringTakesItsText",
         with({"-e", "--wiring", "0+1,2+3", "-w0+1"}),
         {},
         open_failed_out(),
         open_failed_err,
         2},
        // An FD run names its mode after the echo; a bad FD setting stops
        // the run before anything is printed on standard output.
        {"FdOptionNamesTheModeAfterTheEcho",
         with({"-e", "--fd", "dbitrate=2000000,mix=1"}),
         {},
         [] {
             // A local copy to edit; the lambda is called on the spot, so the row stores the
             // finished string.
             std::string out = open_failed_out();
             // The first newline ends the echo line, so one past it is where the mode line
             // belongs, ahead of "VCI_OpenDevice failed". insert returns a reference to the local
             // out, but the lambda's deduced return type is a plain std::string, so the row gets a
             // copy. The option names neither dsample nor brs: 0.75 and 1 are the defaults under
             // test.
             return out.insert(out.find('\n') + 1,
                               "CAN FD: dbitrate=2000000, dsample=0.75, brs=1, mix=1\n");
         }(),
         open_failed_err,
         2},
        {"FdOptionOverridesItsSetting",
         with({"-f", "dbitrate=1000000,dsample=0.8"}),
         {"CANTEST_FD=nonsense"},
         [] {
             // The setting here is "nonsense", which would stop the run with an empty standard
             // output if it were read; the echo being there at all proves that the option replaced
             // it.
             std::string out = open_failed_out();
             // The same insertion after the echo line. dsample=0.8 comes from the option, while
             // brs=1 and mix=0 are the defaults.
             return out.insert(out.find('\n') + 1,
                               "CAN FD: dbitrate=1000000, dsample=0.8, brs=1, mix=0\n");
         }(),
         open_failed_err,
         0},
        {"FdSettingRefusedWithItsLine",
         with({"-e"}),
         {"CANTEST_FD=dbitrate=2000000,brs=2"},
         "",
         "cantest: CANTEST_FD=\"dbitrate=2000000,brs=2\": brs=2: expected 0 or 1\n",
         2},
        // A setting's value in an error line shows its control characters,
        // also where the cause quotes part of it.
        {"FdSettingControlCharacterShown",
         with({"-e"}),
         {"CANTEST_FD=dbitrate=2000000,x\ny"},
         "",
         "cantest: CANTEST_FD=\"dbitrate=2000000,x\\x0ay\": \"x\\x0ay\" is not name=value\n",
         2},
        {"FdSettingEightBitBytesShown",
         with({"-e"}),
         {"CANTEST_FD=dbitrate=2000000,x\x9by"},
         "",
         "cantest: CANTEST_FD=\"dbitrate=2000000,x\\x9by\": \"x\\x9by\" is not name=value\n",
         2},
        {"WiringControlCharacterShown",
         with({"-e"}),
         {"CANTEST_WIRING=0+\n1"},
         "",
         "cantest: CANTEST_WIRING=\"0+\\x0a1\": expected a channel 0 to 3 at \"\\x0a1\"\n",
         2},
        {"LibrarySettingControlCharacterShown",
         with({"-e"}, {"100", "0", "1", "0x1400", "0", "0", "1", "1"}),
         {"CANTEST_SOCKETCAN=a\nb"},
         "DevType=100, DevIdx=0, ChMask=0x1, Baud=0x1400, TxType=0, TxSleep=0, "
         "TxFrames=0x00000001(1), TxCount=0x00000001(1)\nVCI_OpenDevice failed\n",
         "canlib: VCI_OpenDevice: CANTEST_SOCKETCAN=\"a\\x0ab\": card 0 channel 0: character "
         "'\\x0a' not allowed in an interface name; expected interface names, channels "
         "separated by ',' and cards by ';', e.g. \"can0,can1;can2,can3\"\n",
         2},
        {"ReportPathControlCharacterShown",
         with({"-r", "/nonexistent/a\nb.json"}),
         {},
         open_failed_out(),
         open_failed_err +
             "cantest: CANTEST_REPORT=\"/nonexistent/a\\x0ab.json\": cannot write the report: "
             "No such file or directory\n",
         0},
        {"FdDataRateBelowTheNominalRefused",
         with({"--fd=dbitrate=100000"}),
         {},
         "",
         "cantest: CANTEST_FD=\"dbitrate=100000\": dbitrate=100000 is below the nominal 1000000 "
         "bit/s of Baud=0x1400: the data phase runs at least as fast\n",
         0},
        {"FdOptionNeedsAValue",
         {"-e", "--fd"},
         {},
         "",
         "cantest: option '--fd' needs a value; try 'cantest --help'\n",
         2},
        // The Baud hint goes to stderr; the run goes on.
        {"BaudHintBytesSwapped",
         with({}, {"7", "0", "3", "0x001c", "0", "0", "1", "1"}),
         {},
         open_failed_out("7", "0x001c"),
         "cantest: Baud=0x001c is not a standard bus timing (91954 bit/s); likely meant: 0x1c00, "
         "500 kbit/s (its bytes swapped); the run goes on\n" +
             open_failed_err,
         0},
    };
}

// Has no state of its own; TEST_P needs a class that carries the row, and its name becomes part of
// each test's name.
class Options : public testing::TestWithParam<OptionCase> {};

// Starts the binary once per row, so no row can affect another through the tool's own state. The
// checks are EXPECT and not ASSERT, so one failing row reports its output, errors and status
// together.
TEST_P(Options, PrintExactlyThisAndExitSo) {
    const OptionCase &c = GetParam();
    // Entries with nothing after '=' keep values exported in the calling shell from reaching the
    // tool, where a report path or an FD mode would change the exact text compared below.
    Lines env = {"CANTEST_EXIT_STATUS=", "CANTEST_REPORT=", "CANTEST_SOCKETCAN=", "CANTEST_WIRING=",
                 "CANTEST_FD="};
    // Must come after the clearing entries: in the other order a row's CANTEST_FD=... would be
    // followed by an empty CANTEST_FD= and lost.
    env.insert(env.end(), c.env.begin(), c.env.end());
    ToolRun run = run_tool(cantest_path(), c.args, "", env, RUN_TIMEOUT_S);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, c.out);
    // Equality also catches an extra warning, so a row with an empty err claims that the tool
    // stayed silent.
    EXPECT_EQ(run.err, c.err);
    // For some rows this is the only difference: the two NegativeFirstNumber rows expect the same
    // text on both streams, but 2 with -e and 0 without.
    EXPECT_EQ(run.status, c.status);
}

// The names come out as CommandLine/Options.PrintExactlyThisAndExitSo/Help and so on, which lets a
// filter pick a single row.
INSTANTIATE_TEST_SUITE_P(CommandLine, Options, testing::ValuesIn(option_cases()),
                         [](const testing::TestParamInfo<OptionCase> &info) {
                             // Without this generator the tests would be numbered, and adding a
                             // row in the middle would rename those after it.
                             return std::string(info.param.name);
                         });

// The help fits a terminal of 80 columns (the rows above hold the tool to
// this text).
TEST(Help, FitsEightyColumns) {
    std::string text = help_text;
    size_t start = 0;
    // Each pass measures one line without its newline. The limit is inclusive and in use: the line
    // that starts "Tests the channels" is exactly 80 long. Bytes count as columns, which holds
    // only while the text stays plain ASCII. A line that is too long is printed with the failure.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    // start ends one past the last newline, so this holds only if the text ends in one. With
    // "ab\ncd" it would stop at 3 of 5, and the loop would never have measured "cd".
    EXPECT_EQ(start, text.size());
}

// The usage example with the bytes of 500 kbit/s swapped: one hint on stderr,
// and the run goes on at the rate the registers give, and passes.
TEST(BaudHint, TheRunGoesOnAtTheRateGiven) {
    // Type 16 is a simulated card, so this run really moves frames on the two channels of mask 3.
    // Faults and statistics are cleared because injected faults could spoil the verdict and the
    // bus figures would add output.
    ToolRun run =
        run_tool(cantest_path(), {"-e", "16", "0", "3", "0x001c", "2", "0", "10", "10"}, "",
                 {"CANTEST_SIM_FAULTS=", "CANTEST_SIM_STATS=", "CANTEST_REPORT="}, RUN_TIMEOUT_S);
    EXPECT_FALSE(run.timed_out);
    // Says "passed" only because of -e; without it even a run that never opened its device exits
    // 0. The output is attached to show why a verdict was different.
    EXPECT_EQ(run.status, 0) << run.out;
    // Equality, not a search, so a second hint or any library message on stderr fails the test.
    EXPECT_EQ(run.err, "cantest: Baud=0x001c is not a standard bus timing (91954 bit/s); likely "
                       "meant: 0x1c00, 500 kbit/s (its bytes swapped); the run goes on\n");
    // Shows that the suggestion was not applied: the low byte of 0x001c is t0 and the high byte
    // t1, whereas the suggested 0x1c00 would print t0=0x00, t1=0x1c. A search is enough, as the
    // rest of the run's output is not fixed here.
    EXPECT_NE(
        run.out.find("<ENTER> to start TX: 10*10 frames/channel, baud: t0=0x1c, t1=0x00...\n"),
        std::string::npos)
        << run.out;
    // 10 frames sent 10 times make the 100 per channel. The text after the comma is left out of
    // the comparison.
    EXPECT_NE(run.out.find(" ***** 100 frames/channel transferred, "), std::string::npos)
        << run.out;
}

} // namespace
