// Entry point: parameters, echo, device open and close; the tool's own two
// settings, CANTEST_EXIT_STATUS and CANTEST_REPORT.
#include "cantest.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

// A setting's value as one line's text: control characters as \xNN.
// "a\nb" => "a\x0ab".
void print_value(const char *value) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F)
            fprintf(stderr, "\\x%02x", *p);
        else
            fputc(*p, stderr);
    }
}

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
    if (path != nullptr) {
        char cause[160];
        if (!write_report(path, status, cause, sizeof cause)) {
            fputs("cantest: CANTEST_REPORT=\"", stderr);
            print_value(path);
            fprintf(stderr, "\": cannot write the report: %s\n", cause);
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    claim_standard_descriptors();
    // Line-buffered even into a pipe, so progress shows as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int by_verdict = exit_status_by_verdict();
    if (argc < 9) {
        fputs(usage_text, stdout);
        return by_verdict ? OUTCOME_NOT_RUN : 0;
    }
    // CANTEST_WIRING states the wiring for a rig the tool cannot see; a
    // malformed value stops the run before it starts.
    const char *wiring = getenv("CANTEST_WIRING");
    StatedWiring = Wiring{};
    if (wiring != nullptr) {
        char why[160];
        if (!parse_wiring(wiring, &StatedWiring, why, sizeof why)) {
            fputs("cantest: CANTEST_WIRING=\"", stderr);
            print_value(wiring);
            fprintf(stderr, "\": %s\n", why);
            return by_verdict ? OUTCOME_NOT_RUN : 0;
        }
    }
    run_record_begin();
    catch_stop_signals();
    TestRun.Args = argv + 1;
    TestRun.ArgCount = 8;
    DevType = parse_arg(argv[1]);
    DevIdx = parse_arg(argv[2]);
    ChMask = parse_arg(argv[3]);
    Baud = parse_arg(argv[4]);
    TxType = parse_arg(argv[5]);
    TxSleep = parse_arg(argv[6]);
    TxFrames = parse_arg(argv[7]);
    TxCount = parse_arg(argv[8]);

    printf("DevType=%d, DevIdx=%d, ChMask=0x%x, Baud=0x%04x, TxType=%d, TxSleep=%d, "
           "TxFrames=0x%08x(%d), TxCount=0x%08x(%d)\n",
           DevType, DevIdx, ChMask, Baud, TxType, TxSleep, TxFrames, TxFrames, TxCount, TxCount);

    TestRun.OpenNs = monotonic_ns();
    if (VCI_OpenDevice(DevType, DevIdx, 0) == 0) {
        fail_line("VCI_OpenDevice failed");
        return finish_run(by_verdict);
    }
    printf("VCI_OpenDevice succeeded\n");
    TestRun.Passed = run_test();
    VCI_CloseDevice(DevType, DevIdx);
    printf("VCI_CloseDevice\n");
    return finish_run(by_verdict);
}
