// Runs the whole tool inside the test's process (cantest_main: the same
// options, settings, run, verdict and report as the binary), with both
// prompts answered by end of input and the run's waits cut short.
#pragma once

#include <string>
#include <vector>

struct InProcessRun {
    int status = -1;                // cantest_main's result
    std::vector<std::string> lines; // standard output, by line
    std::string err;                // standard error
    std::string report;             // the JSON report, "" when none was written
};

// args: the options and the eight numbers (no program name). env: entries
// "NAME=value" set for the run, "NAME=" unset; CANTEST_REPORT is set to a
// file of the run's own. drain_ms: the wait after the last batch (the
// tool's 1000 ms; paced transmit type 4 needs its queue's time). The
// variables are restored afterwards.
InProcessRun run_in_process(const std::vector<std::string> &args,
                            const std::vector<std::string> &env, int drain_ms = 20);
