// The phases of the run that are the main thread's alone (the bring-up, the
// probe, the two prompts), and the run's way (the own test's; the far side's
// are in farside/). run_test (run.cpp) calls them in order; the receivers'
// are in receiver.cpp, the cycles in transmit.cpp, the judging and the
// verdict line in report/verdict.cpp.
#include "phases.h"

#include "can_bittiming.h"
#include "fail_line.h"
#include "params.h"
#include "receiver.h"
#include "records.h"
#include "run_record.h"
#include "sent.h"
#include "stop_signal.h"
#include "terminal.h"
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
    const RecordKind *kind = RunWay->Records();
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
    const RecordKind *kind = RunWay->Records();
    CanFdFrame probe; // room for a record of either kind
    int32_t step = TestWaits.ProbeStepMs;
    for (int k = 1; k <= 3 && StopSignal == 0; ++k) {
        int32_t wait = k * step;
        long before = static_cast<long>(time(nullptr));
        int32_t n = kind->Receive(0, &probe, 1, wait);
        if (RunWay->ProbeTook != nullptr)
            RunWay->ProbeTook(&probe, n);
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

const RunVariant OwnTest = {run_records, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr,     nullptr, nullptr, nullptr, nullptr};
const RunVariant *RunWay = &OwnTest;

uint64_t run_total() {
    uint64_t nominal =
        static_cast<uint64_t>(static_cast<uint32_t>(TxFrames)) * static_cast<uint32_t>(TxCount);
    return RunWay->Total != nullptr ? RunWay->Total(nominal) : nominal;
}
