// The report: one JSON document per run with the parameters, every channel's
// counts and findings, the series of frames per slot of time, the traffic time
// and the verdict with its reasons. See report.cpp for its fields.
#pragma once

#include <cstddef>

// What a run came to. The values are the exit statuses that
// CANTEST_EXIT_STATUS=verdict asks for.
enum RunOutcome {
    OUTCOME_PASSED = 0,
    OUTCOME_FAILED = 1,  // the test ran and failed
    OUTCOME_NOT_RUN = 2, // usage text, device not opened, a channel that did not come up
};

// The outcome of the run recorded so far (Run, after run_test or a failed open).
int run_outcome();

// Writes the report of the run to path ("-": standard output), a regular
// file through a temporary file beside it that is renamed into place, so a
// reader sees the whole document or none (report_file.h).
// exit_status is the status the tool is about to exit with. Returns 1 when
// written; else 0, with the cause (an errno text) in cause[0..size-1].
int write_report(const char *path, int exit_status, char *cause, size_t size);
