// The test run (run.cpp): run_test runs the whole test on the open device.
//
// Results: every phase (phases/phases.h) returns 1 when it went as it should and
// 0 when it failed the test, having said why in a failure line (fail_line.h);
// run_test and print_verdict return 1 for a passed test, 0 otherwise.
#pragma once

#include "phases.h"

// Runs the whole test on the open device; 1 for a passed test.
int run_test();
