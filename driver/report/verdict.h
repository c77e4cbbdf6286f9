// The verdict (verdict.cpp): what the receivers got, judged against what was
// sent, and the verdict line with the throughput.
#pragma once

#include "receiver.h"

// Judges the receivers' counts against what each sender sent, one line for
// each fault; 1 when there is none (see run.h for the results).
int judge_run(const RxContext *contexts);
// The lines of the channels' outages (bus-off, an interface gone) and the
// CAN XL frames they got, as the library's accounts tell them: judge_run
// prints them first; a run whose counts are not judged (a batch failed)
// still prints them. 1 when there are none.
int judge_channel_accounts();
// 1 when a batch failed and every batch that failed was cut short by its
// channel's outage (bus-off, its interface gone), as the library's account
// tells: what arrived can still be judged against what each channel sent,
// and the frames lost with the outage are named with it.
int tx_failed_only_by_outages();
// The part of judge_run for a run that sent frames: every receiver that ended
// in order, per sender it must hear.
int judge_receivers(const RxContext *contexts);
// Prints the verdict line, and for a passed test the total and the rate;
// failed is the run's failure flag. 1 for a passed test.
int print_verdict(int failed, long start, long end);
