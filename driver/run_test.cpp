// The test run: run_test calls the phases in order, and this file holds the
// phases that are the main thread's alone (the bring-up, the probe, the two
// prompts); the receivers' are in receiver.cpp, the cycles in transmit.cpp,
// the judging and the verdict line in verdict.cpp. Reading run_test tells
// the whole run.
#include "peer.h"
#include "run_test.h"

#include "can_bittiming.h"
#include "fail_line.h"
#include "params.h"
#include "receiver.h"
#include "records.h"
#include "run_record.h"
#include "sent.h"
#include "stop_signal.h"
#include "terminal.h"
#include "verdict.h"
#include "vci.h"

#include <cstdio>
#include <ctime>

RunWaits TestWaits = {1000, 1000, RX_WAIT_MS, 300};

// Every identifier passes; t0 and t1 from Baud's low 16 bits.
CanInitConfig channel_config() {
    CanInitConfig config = {};
    config.AcceptanceCode = 0;
    config.AcceptanceMask = 0xFFFFFFFF;
    config.FilterMode = 1;
    config.t0 = can_baud_registers(Baud).t0;
    config.t1 = can_baud_registers(Baud).t1;
    config.ControllerMode = 0;
    return config;
}

// 0 at the first call that fails. An FD run brings the channels up with
// VCI_InitCANFD, the nominal timing from config.
int bring_up_channels(const CanInitConfig *config) {
    const RecordKind *kind = run_records();
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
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
        TestShown.Up[i].store(1, std::memory_order_relaxed);
    }
    return 1;
}

void probe_receive_wait() {
    const RecordKind *kind = run_records();
    CanFdFrame probe; // room for a record of either kind
    int32_t step = TestWaits.ProbeStepMs;
    for (int k = 1; k <= 3 && StopSignal == 0; ++k) {
        int32_t wait = k * step;
        long before = static_cast<long>(time(nullptr));
        peer_probe_took(&probe, kind->Receive(0, &probe, 1, wait));
        long after = static_cast<long>(time(nullptr));
        printf("%s returned: time ~= %ld seconds\n", kind->ReceiveCall, after - before);
    }
}

void prompt_start(const CanInitConfig *config) {
    printf("<ENTER> to start TX: %d*%d frames/channel, baud: t0=0x%02x, t1=0x%02x...\n", TxFrames,
           TxCount, config->t0, config->t1);
    if (StopSignal == 0)
        wait_for_enter();
}

// The record of what is sent is part of what a batch needs: when it cannot be
// had, the transmit buffer is refused as too big as well. Receivers look into
// it only for frames it says were sent.
int open_sent_record() {
    if (sent_log_open(static_cast<uint32_t>(TxFrames)))
        return 1;
    fail_line("TX buffer of %u frames could not be allocated", static_cast<uint32_t>(TxFrames));
    return 0;
}

void prompt_stop() {
    if (StopSignal == 0 && TestWaits.DrainMs > 0)
        RtSleep(TestWaits.DrainMs);
    printf("TX stopped, <ENTER> to terminate RX-threads...\n");
    if (StopSignal == 0)
        wait_for_enter();
}

int not_interrupted() {
    if (StopSignal == 0)
        return 1;
    TestRun.Interrupted = StopSignal;
    fail_line("interrupted by %s: the run ended early", signal_name(StopSignal));
    return 0;
}

int run_test() {
    CanInitConfig config = channel_config();
    TestRun.Step = STEP_BRING_UP;
    if (!bring_up_channels(&config))
        return 0;
    probe_receive_wait();
    RxContext *contexts = RxContexts;
    // A receiver that could not be started has already failed the test: no
    // traffic is sent then, and the run winds down as after a failed batch.
    int passed = start_receivers(contexts);
    prompt_start(&config);
    long start = static_cast<long>(time(nullptr));
    long end = start;
    if (passed && StopSignal == 0 && RunPeer.Mode == PEER_HOST)
        passed = open_sent_record() && peer_transmit_cycles(&start, &end);
    else if (passed && StopSignal == 0 && RunPeer.Mode == PEER_NONE)
        passed = open_sent_record() && transmit_cycles(&start, &end);
    else if (RunPeer.Mode == PEER_ECHO)
        peer_echo_begin(); // the echo's traffic runs from the first ENTER
    prompt_stop();
    if (RunPeer.Mode == PEER_ECHO)
        peer_echo_end(&end); // to the second
    // Judging what arrived needs every batch sent whole, or cut short only by
    // its channel's outage (what it had handed on is known), and every
    // receiver running.
    int judged = (passed || tx_failed_only_by_outages()) && StopSignal == 0;
    if (judged)
        wait_for_frames_in_flight(contexts);
    passed = stop_receivers(contexts) && passed;
    int all_ended = receivers_all_ended(contexts);
    if (!not_interrupted())
        passed = judged = 0;
    TestRun.CountsJudged = judged;
    if (judged)
        passed = judge_run(contexts) && passed;
    else if (TestRun.TrafficSent)
        // What the channels' controllers went through tells why a batch
        // failed (bus-off, an interface gone).
        passed = judge_channel_accounts() && passed;
    // A receiver that could not be waited for may still read the record.
    if (all_ended)
        sent_log_close();
    TestRun.Step = STEP_VERDICT;
    return report(!passed, start, end);
}
