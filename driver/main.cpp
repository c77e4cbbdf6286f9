// Entry point: options, parameters, echo, device open and close; the tool's
// own two settings, CANTEST_EXIT_STATUS and CANTEST_REPORT.
//
// Options come before the eight numbers, in getopt_long's style; each that
// stands for a setting sets it (setenv, before anything reads the
// environment), so an option overrides its setting and the library reads
// its own settings as always. Options end at "--" or at the first argument
// that is not one: a number, even a negative one ("-1 0 3 ..." is DevType -1,
// as it always was). A command line the tool cannot read (a bad option, an
// argument after the eight numbers) ends it with one line on stderr and
// status 2, and nothing runs; a word where a number belongs is named in one
// line, and the run goes on with what it reads as.
#include "can_name_value.h"
#include "fail_line.h"
#include "monotonic.h"
#include "params.h"
#include "peer.h"
#include "report.h"
#include "run_record.h"
#include "run.h"
#include "settings.h"
#include "stop_signal.h"
#include "terminal.h"
#include "vci.h"
#include "vci_account.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef CANTEST_VERSION
#define CANTEST_VERSION "unknown"
#endif

static const char usage_text[] =
    "test [DevType] [DevIdx] [ChMask] [Baud] [TxType] [TxSleep] [TxFrames] [TxCount]\n"
    "    example: test 16 0 3 0x1400 2 3 10 1000\n"
    "                  |  | | |      | | |  | 1000 times\n"
    "                  |  | | |      | | |\n"
    "                  |  | | |      | | |10 frames once\n"
    "                  |  | | |      | |\n"
    "                  |  | | |      | |tx > sleep(3ms) > tx > sleep(3ms) ....\n"
    "                  |  | | |      |\n"
    "                  |  | | |      |0-normal, 1-single, 2-self_test, 3-single_self_test, "
    "4-single_no_wait....\n"
    "                  |  | | |\n"
    "                  |  | | |0x1400-1M, 0x1c03-125K, ....\n"
    "                  |  | |\n"
    "                  |  | |bit0-CAN1, bit1-CAN2, bit2-CAN3, bit3-CAN4, 3=CAN1+CAN2, "
    "7=CAN1+CAN2+CAN3\n"
    "                  |  |\n"
    "                  |  |Card0\n"
    "                  |\n"
    "                  |4-tavlink-ii, 5-kelso-2, 14-kelso-4, 16-kelso-2i, ....\n";

static const char help_text[] =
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

namespace {

// CANTEST_EXIT_STATUS=verdict: the exit status tells the outcome (0 passed, 1
// failed, 2 not run). Unset, the exit status is 0; any other value (an empty
// one too, as the library's settings take it) says so in one line and leaves
// it 0. Returns 1 for verdict.
int exit_status_by_verdict() {
    const char *value = getenv("CANTEST_EXIT_STATUS");
    if (value == nullptr)
        return 0;
    if (strcmp(value, "verdict") == 0)
        return 1;
    fputs("cantest: CANTEST_EXIT_STATUS=\"", stderr);
    print_value(value);
    fputs("\": expected verdict; the exit status stays 0\n", stderr);
    return 0;
}

// The end of a run past its arguments: the report when CANTEST_REPORT is set,
// and the exit status.
int finish_run(int by_verdict) {
    int status = by_verdict ? run_outcome() : 0;
    // A run a signal ended exits as the shell expects of that signal.
    if (TestRun.Interrupted != 0)
        status = 128 + TestRun.Interrupted;
    const char *path = getenv("CANTEST_REPORT");
    report_keeping_stop();
    if (path != nullptr) {
        char cause[160];
        if (!write_report(path, status, cause, sizeof cause)) {
            fputs("cantest: CANTEST_REPORT=\"", stderr);
            print_value(path);
            fputs("\": cannot write the report: ", stderr);
            print_value(cause);
            fputc('\n', stderr);
            // Under the verdict a CI job reads the report: without it the
            // run's outcome is not known, so the status says the run did
            // not give one (a signal's status stands).
            if (by_verdict && TestRun.Interrupted == 0)
                status = OUTCOME_NOT_RUN;
        }
    }
    return status;
}

// What the options asked for beyond the settings they set.
enum OptionsResult {
    OPTIONS_RUN,     // go on with the numbers from argv[optind]
    OPTIONS_DONE,    // help or version printed: exit 0
    OPTIONS_REFUSED, // a bad option, named on stderr
};

const option long_options[] = {
    {"report", required_argument, nullptr, 'r'},    {"exit-status", no_argument, nullptr, 'e'},
    {"socketcan", required_argument, nullptr, 's'}, {"wiring", required_argument, nullptr, 'w'},
    {"fd", required_argument, nullptr, 'f'},        {"peer", required_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},         {nullptr, 0, nullptr, 0},
};

// A number where an option could be: "-1", "-0x10".
bool negative_number(const char *arg) {
    return arg[0] == '-' && isdigit(static_cast<unsigned char>(arg[1]));
}

// The one line of a bad option, with the hint. at is the argument getopt
// was reading; for a short option its letter is optopt.
void refuse_option(const char *arg, int letter, bool needs_value) {
    char name[64];
    if (strncmp(arg, "--", 2) == 0)
        snprintf(name, sizeof name, "%.*s", static_cast<int>(strcspn(arg, "=")), arg);
    else if (letter > 0 && letter < 0x7F && isgraph(letter))
        snprintf(name, sizeof name, "-%c", letter);
    else
        snprintf(name, sizeof name, "%.60s", arg);
    fputs("cantest: ", stderr);
    if (needs_value) {
        fputs("option '", stderr);
        print_value(name);
        fputs("' needs a value", stderr);
    } else if (strncmp(arg, "--", 2) == 0 && strchr(arg, '=') != nullptr &&
               (letter == 'e' || letter == 'h' || letter == 'V')) {
        fputs("option '", stderr);
        print_value(name);
        fputs("' takes no value", stderr);
    } else {
        fputs("unknown option '", stderr);
        print_value(name);
        fputs("'", stderr);
    }
    fputs("; try 'cantest --help'\n", stderr);
}

// Reads the options before the numbers. Only the first bad option is named;
// the rest are still read, so -e after it still sets the exit status.
int read_options(int argc, char **argv) {
    opterr = 0; // the lines are the tool's own
    optind = 1;
    bool refused = false;
    while (optind < argc && !negative_number(argv[optind])) {
        int at = optind;
        int c = getopt_long(argc, argv, "+:r:es:w:f:p:hV", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'r':
            setenv("CANTEST_REPORT", optarg, 1);
            break;
        case 'e':
            setenv("CANTEST_EXIT_STATUS", "verdict", 1);
            break;
        case 's':
            setenv("CANTEST_SOCKETCAN", optarg, 1);
            break;
        case 'w':
            setenv("CANTEST_WIRING", optarg, 1);
            break;
        case 'f':
            setenv("CANTEST_FD", optarg, 1);
            break;
        case 'p':
            setenv("CANTEST_PEER", optarg, 1);
            break;
        case 'h':
        case 'V':
            if (refused)
                break;
            if (c == 'h')
                fputs(help_text, stdout);
            else
                puts("cantest " CANTEST_VERSION);
            return OPTIONS_DONE;
        default: // '?' unknown, ':' a value missing
            if (!refused)
                refuse_option(argv[at < argc ? at : argc - 1], optopt, c == ':');
            refused = true;
            break;
        }
    }
    return refused ? OPTIONS_REFUSED : OPTIONS_RUN;
}

// An argument after the eight numbers: one line, and the run does not start.
// One that looks like an option was most likely meant as one.
void refuse_extra_argument(const char *arg) {
    fputs("cantest: unexpected argument '", stderr);
    print_value(arg);
    fputs("' after the eight numbers", stderr);
    if (arg[0] == '-' && !negative_number(arg))
        fputs("; options come first", stderr);
    fputs("; try 'cantest --help'\n", stderr);
}

// What is wrong with an argument as a number, as the line that says so puts
// it, from read_arg's word (params.h); null for a number.
//   "0x1400", "-5", "+7", "4294967295" => null
//   "abc", "12abc", "0x14g0", "0x", "", " 5" => "is not a number"
//   "0x123456789" => "has more than eight hex digits"
//   "99999999999", "-2147483649" => "is out of range"
const char *number_fault(const char *text) {
    int32_t value = 0;
    switch (read_arg(text, &value)) {
    case CAN_NUMBER_OK:
        return nullptr;
    case CAN_NUMBER_HEX_LONG:
        return "has more than eight hex digits";
    case CAN_NUMBER_RANGE:
        return "is out of range";
    default:
        return "is not a number";
    }
}

const char *const number_names[8] = {"DevType", "DevIdx",  "ChMask",   "Baud",
                                     "TxType",  "TxSleep", "TxFrames", "TxCount"};

// One line for each of the eight that is not a number; the run goes on with
// the value it reads as.
void warn_of_words(char **numbers) {
    for (int i = 0; i < 8; ++i) {
        const char *fault = number_fault(numbers[i]);
        if (fault == nullptr)
            continue;
        fprintf(stderr, "cantest: %s \"", number_names[i]);
        print_value(numbers[i]);
        fprintf(stderr, "\" %s; it reads as %d\n", fault, parse_arg(numbers[i]));
    }
}

} // namespace

int main(int argc, char **argv) {
    claim_standard_descriptors();
    // Line-buffered even into a pipe, so progress shows as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int options = read_options(argc, argv);
    if (options == OPTIONS_DONE)
        return 0;
    int by_verdict = exit_status_by_verdict();
    // A command line the tool cannot read is never a run, so never status 0.
    if (options == OPTIONS_REFUSED)
        return OUTCOME_NOT_RUN;
    char **numbers = argv + optind;
    if (argc - optind < 8) {
        fputs(usage_text, stdout);
        return by_verdict ? OUTCOME_NOT_RUN : 0;
    }
    if (argc - optind > 8) {
        refuse_extra_argument(numbers[8]);
        return OUTCOME_NOT_RUN;
    }
    // CANTEST_WIRING and CANTEST_FD: a malformed value stops the run before
    // it starts.
    if (!read_run_settings(numbers[3], numbers[2]))
        return by_verdict ? OUTCOME_NOT_RUN : 0;
    RunWay = peer_run_variant();
    warn_of_words(numbers);
    run_record_begin();
    catch_stop_signals();
    TestRun.Args = numbers;
    TestRun.ArgCount = 8;
    DevType = parse_arg(numbers[0]);
    DevIdx = parse_arg(numbers[1]);
    ChMask = parse_arg(numbers[2]);
    Baud = parse_arg(numbers[3]);
    TxType = parse_arg(numbers[4]);
    TxSleep = parse_arg(numbers[5]);
    TxFrames = parse_arg(numbers[6]);
    TxCount = parse_arg(numbers[7]);
    // From here the report file holds the run so far.
    if (getenv("CANTEST_REPORT") != nullptr)
        report_keeping_start(getenv("CANTEST_REPORT"));

    printf("DevType=%d, DevIdx=%d, ChMask=0x%x, Baud=0x%04x, TxType=%d, TxSleep=%d, "
           "TxFrames=0x%08x(%d), TxCount=0x%08x(%d)\n",
           DevType, DevIdx, ChMask, Baud, TxType, TxSleep, TxFrames, TxFrames, TxCount, TxCount);
    if (RunFd.On) {
        char line[120];
        fd_mode_line(&RunFd, line, sizeof line);
        puts(line);
    }
    if (RunPeer.Mode != PEER_NONE) {
        char line[120];
        peer_mode_line(&RunPeer, line, sizeof line);
        puts(line);
    }
    warn_of_baud(Baud);

    TestRun.OpenNs = monotonic_ns();
    if (VCI_OpenDevice(DevType, DevIdx, 0) == 0) {
        fail_line("VCI_OpenDevice failed");
        return finish_run(by_verdict);
    }
    // The frames' own time stamps count from the library's zero: the delays
    // are taken on that base, where the library tells it.
    int64_t time_base = 0;
    if (VCI_ReadTimeBase(DevType, DevIdx, &time_base))
        TestRun.OpenNs = time_base;
    printf("VCI_OpenDevice succeeded\n");
    TestRun.Passed = run_test();
    VCI_CloseDevice(DevType, DevIdx);
    printf("VCI_CloseDevice\n");
    return finish_run(by_verdict);
}
