// The verdict (verdict.cpp): what the receivers got, judged against what was
// sent, and the verdict line with the throughput.
#pragma once

#include "receiver.h"

// Judges the receivers' counts against what each sender sent, one line for
// each fault; 1 when there is none (see run_test.h for the results).
int judge_run(const RxContext *contexts);
// The part of judge_run for a run that sent frames: every receiver that ended
// in order, per sender it must hear.
int judge_receivers(const RxContext *contexts);
// Prints the verdict line, and for a passed test the total and the rate;
// failed is the run's failure flag. 1 for a passed test.
int report(int failed, long start, long end);
