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

// The reports of the run so far: from now until report_keeping_stop, a
// thread of its own replaces path about every 5 s with a report of the run
// so far, marked in_progress (report.cpp says what it holds), when path is a
// regular file or a new one (report_file.h). Called once the run's
// parameters are read, before the device is opened. 1 when the thread runs.
int report_keeping_start(const char *path);
// Stops that thread and waits for it, so the final report comes after its
// last write. Does nothing when none runs.
void report_keeping_stop();
