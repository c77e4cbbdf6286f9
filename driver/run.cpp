// The test run: run_test calls the phases in order (phases/phases.h), from the
// bring-up to the verdict; reading it tells the whole run.
#include "run.h"

#include "phases.h"
#include "receiver.h"
#include "run_record.h"
#include "stop_signal.h"
#include "verdict.h"

#include <ctime>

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
    if (RunWay->Answer != nullptr)
        RunWay->Answer(); // an answering run's traffic runs from the first ENTER
    else if (passed && StopSignal == 0)
        passed = open_sent_record() && transmit_cycles(&start, &end);
    prompt_stop();
    if (RunWay->Answer != nullptr)
        RunWay->AnswerEnd(&end); // to the second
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
    return print_verdict(!passed, start, end);
}
