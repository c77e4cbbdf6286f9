// The test run: bring-up, probe, receivers, transmit cycles, report.
#include "can_bittiming.h"
#include "cantest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Reads up to the end of the line, so a key typed before ENTER is not left
// over for the next prompt. End of input counts as ENTER, and so does a line's
// worth (PROMPT_LINE_MAX characters) without a newline, so endless input
// cannot hold the prompt.
void wait_for_enter() {
    for (int i = 0; i < PROMPT_LINE_MAX; ++i) {
        int c = getchar();
        if (c == '\n' || c == EOF)
            return;
    }
}

// Gives each closed standard descriptor (0, 1, 2) to /dev/null, before anything
// opens a file or socket: otherwise the first socket would become standard
// input, and the prompts would read CAN frames from it.
void claim_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) { // cannot happen: open takes the lowest free one
            dup2(got, fd);
            close(got);
        }
    }
}

// Configures and starts every chosen channel in ascending order; 0 at the
// first call that fails.
// An FD run brings them up with VCI_InitCANFD, the nominal timing from config.
int bring_up_channels(const CanInitConfig *config) {
    const RecordKind *kind = run_records();
    for (int i = 0; i < 4; ++i) {
        if (!(ChMask & (1 << i)))
            continue;
        if (kind->Init(i, config) == 0) {
            fail_line("%s(%d) failed", kind->InitCall, i);
            return 0;
        }
        printf("%s(%d) succeeded\n", kind->InitCall, i);
        if (VCI_StartCAN(DevType, DevIdx, i) == 0) {
            fail_line("VCI_StartCAN(%d) failed", i);
            return 0;
        }
        printf("VCI_StartCAN(%d) succeeded\n", i);
        TestRun.Up[i] = 1;
    }
    return 1;
}

RunWaits TestWaits = {1000, 1000, RX_WAIT_MS, 300};

// Times three receive calls on channel 0 with waits of 1, 2 and 3 seconds.
void probe_receive_wait() {
    const RecordKind *kind = run_records();
    CanFdFrame probe; // room for a record of either kind
    int32_t step = TestWaits.ProbeStepMs;
    for (int k = 1; k <= 3 && StopSignal == 0; ++k) {
        int32_t wait = k * step;
        long before = static_cast<long>(time(nullptr));
        kind->Receive(0, &probe, 1, wait);
        long after = static_cast<long>(time(nullptr));
        printf("%s returned: time ~= %ld seconds\n", kind->ReceiveCall, after - before);
    }
}

namespace {

// The transmit buffer, or null when TxFrames records cannot be had. A request
// beyond the machine's physical memory is refused up front: with memory
// overcommit it would "succeed" and then fail while the frames are written.
void *tx_alloc_buffer(uint32_t frames, size_t record_size) {
    uint64_t bytes = static_cast<uint64_t>(frames) * record_size;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0 &&
        bytes > static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size))
        return nullptr;
    return malloc(bytes == 0 ? 1 : bytes);
}

// The frame that a failed batch's line names: the first one the library did
// not accept, or the batch's last when it claimed more than it was given; 0
// for an empty batch, which has no frame to name.
uint32_t tx_failed_id(const RecordKind *kind, const void *buffer, uint32_t frames, uint32_t sent) {
    if (frames == 0)
        return 0;
    return kind->Id(buffer, sent < frames ? sent : frames - 1);
}

} // namespace

// Sends TxCount cycles of one batch per chosen channel, pausing TxSleep ms
// after each. Returns 1 when a batch failed or the buffer could not be had.
// Notes for the report when the cycles ran, on the monotonic clock, and which
// batch failed.
int transmit_cycles(long *start, long *end) {
    uint32_t frames = static_cast<uint32_t>(TxFrames);
    uint32_t cycles = static_cast<uint32_t>(TxCount);
    for (int j = 0; j < 4; ++j)
        TxSent[j] = 0;
    const RecordKind *kind = run_records();
    void *buffer = tx_alloc_buffer(frames, kind->Size);
    *start = static_cast<long>(time(nullptr));
    if (buffer == nullptr) {
        fail_line("TX buffer of %u frames could not be allocated", frames);
        *end = *start;
        return 1;
    }
    TestRun.TrafficSent = 1;
    TrafficStartNs.store(monotonic_ns());
    int failed = 0;
    for (uint32_t r = 0; r < cycles && StopSignal == 0; ++r) {
        for (int j = 0; j < 4; ++j) {
            if (!(ChMask & (1 << j)))
                continue;
            kind->Generate(buffer, frames);
            // What the receivers will match their frames to, before the
            // library can deliver any of them.
            kind->AddSent(j, r, buffer, frames, monotonic_ns());
            uint32_t sent = kind->Transmit(j, buffer, frames);
            TxSent[j] += sent < frames ? sent : frames;
            if (sent != frames) {
                uint32_t id = tx_failed_id(kind, buffer, frames, sent);
                fail_line("CAN%d TX failed: ID=%08x", j, id);
                TestRun.TxFailed[j] = {1, r, sent, id, monotonic_ns()};
                failed = 1;
                break;
            }
        }
        if (TxSleep != 0 && StopSignal == 0)
            RtSleep(TxSleep);
        if (failed)
            break;
    }
    *end = static_cast<long>(time(nullptr));
    TestRun.TrafficEndNs = monotonic_ns();
    free(buffer);
    return failed;
}

// Prints the verdict; 1 for a passed test. The total is the nominal
// TxFrames x TxCount, in 64 bits so a product past 2^31 prints as it is.
int report(int failed, long start, long end) {
    if (failed) {
        printf("error(s) detected, test failed\n");
        return 0;
    }
    uint64_t total =
        static_cast<uint64_t>(static_cast<uint32_t>(TxFrames)) * static_cast<uint32_t>(TxCount);
    long elapsed = end - start;
    printf("\n ***** %" PRIu64 " frames/channel transferred, %ld seconds elapsed *****\n", total,
           elapsed);
    if (elapsed != 0)
        printf("        performance: %" PRIu64 " frames/channel/second\n",
               total / static_cast<uint64_t>(elapsed));
    return 1;
}

namespace {

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// A run that tests nothing never passes; one that sent nothing but got frames
// from elsewhere is a receive-only test, judged by the frame rule alone.
// Returns 1 when the run has nothing to judge by what was sent (its line said
// why), with *failed set when that fails the test.
int judge_nothing_sent(const RxContext *contexts, int *failed) {
    if ((ChMask & 0xF) == 0) {
        fail_line("nothing tested: the channel mask chooses none of channels 0 to 3");
        TestRun.TestedNothing = 1;
        *failed = 1;
        return 1;
    }
    uint64_t sent = 0, received = 0, verified = 0;
    for (int i = 0; i < 4; ++i) {
        if (!(ChMask & (1 << i)))
            continue;
        sent += TxSent[i];
        verified += contexts[i].Verified.load();
        // Frames handed over, a batch with a bad frame too, where the
        // receiver's record is its own again.
        if (contexts[i].Started && contexts[i].DoneSem == 0)
            received += contexts[i].Found.Received;
    }
    if (sent != 0)
        return 0;
    if (received == 0 && verified == 0) {
        fail_line("nothing tested: no frame was sent and none received");
        TestRun.TestedNothing = 1;
        *failed = 1;
        return 1;
    }
    printf("receive-only test: nothing sent, %" PRIu64
           " frames received, each judged by the frame rule alone\n",
           received > verified ? received : verified);
    // Every chosen channel is under test: one that got nothing tested nothing.
    for (int i = 0; i < 4; ++i) {
        const RxContext *ctx = &contexts[i];
        if (!(ChMask & (1 << i)) || !ctx->Started || ctx->DoneSem != 0 || ctx->Error)
            continue;
        if (ctx->Found.Received == 0) {
            fail_line("CAN%d: nothing tested: no frame received in a receive-only test", i);
            *failed = 1;
        }
    }
    return 1;
}

} // namespace

int run_test() {
    CanInitConfig config = {};
    config.AcceptanceCode = 0;
    config.AcceptanceMask = 0xFFFFFFFF;
    config.FilterMode = 1;
    config.t0 = can_baud_registers(Baud).t0;
    config.t1 = can_baud_registers(Baud).t1;
    config.ControllerMode = 0;

    TestRun.Step = STEP_BRING_UP;
    if (!bring_up_channels(&config))
        return 0;
    probe_receive_wait();

    RxContext *contexts = RxContexts;
    int failed = !start_receivers(contexts);

    printf("<ENTER> to start TX: %d*%d frames/channel, baud: t0=0x%02x, t1=0x%02x...\n", TxFrames,
           TxCount, config.t0, config.t1);
    if (StopSignal == 0)
        wait_for_enter();

    long start = static_cast<long>(time(nullptr));
    long end = start;
    // A receiver that could not be started has already failed the test: no
    // traffic is sent then, and the run winds down as after a failed batch.
    // The record of what is sent is part of what a batch needs: when it
    // cannot be had, the transmit buffer is refused as too big as well.
    // Receivers look into it only for frames it says were sent.
    if (!failed && StopSignal == 0 && !sent_log_open(static_cast<uint32_t>(TxFrames))) {
        fail_line("TX buffer of %u frames could not be allocated", static_cast<uint32_t>(TxFrames));
        failed = 1;
    }
    if (!failed && StopSignal == 0)
        failed = transmit_cycles(&start, &end);

    if (StopSignal == 0 && TestWaits.DrainMs > 0)
        RtSleep(TestWaits.DrainMs);
    printf("TX stopped, <ENTER> to terminate RX-threads...\n");
    if (StopSignal == 0)
        wait_for_enter();

    // Judging what arrived needs every batch sent whole and every receiver
    // running.
    int judged = !failed && StopSignal == 0;
    if (judged)
        wait_for_frames_in_flight(contexts);
    int all_ended = 1;
    if (stop_receivers(contexts))
        failed = 1;
    for (int i = 0; i < 4; ++i)
        if ((ChMask & (1 << i)) && contexts[i].Started && contexts[i].DoneSem != 0)
            all_ended = 0;
    if (StopSignal != 0) {
        TestRun.Interrupted = StopSignal;
        fail_line("interrupted by %s: the run ended early", signal_name(StopSignal));
        failed = 1;
        judged = 0;
    }
    TestRun.CountsJudged = judged;
    if (judged && !judge_nothing_sent(contexts, &failed) && judge_receivers(contexts))
        failed = 1;
    // A receiver that could not be waited for may still read the record.
    if (all_ended)
        sent_log_close();
    TestRun.Step = STEP_VERDICT;
    return report(failed, start, end);
}
