// What the driver's tests share: run_test against the scripted interface
// library with what it printed kept, the library calls it made, and the
// seconds of a line shown whatever the clock gave.
#pragma once

#include "fake_vci.h"
#include "run.h"
#include "test_common.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

// The lines with every count of seconds the tool prints ("time ~= 3 seconds",
// "7 seconds elapsed") as N seconds: the clock's reading is the machine's,
// however loaded, not the tool's.
inline std::vector<std::string> any_seconds(std::vector<std::string> lines) {
    static const std::regex seconds("-?[0-9]+ seconds");
    for (std::string &line : lines)
        line = std::regex_replace(line, seconds, "N seconds");
    return lines;
}

// The scripted library's calls that start with prefix ("init", "tx 0"), in
// their order.
inline std::vector<std::string> fake_calls(const char *prefix) {
    std::vector<std::string> got;
    for (const std::string &e : fake_vci_log())
        if (e.rfind(prefix, 0) == 0)
            got.push_back(e);
    return got;
}

// run_test with end of input at both prompts; its result and its lines on
// standard output and standard error kept.
struct DriverRun {
    void run() {
        Output printed = output_of([&] { result = run_test(); });
        out = lines_of(printed.out);
        err = lines_of(printed.err);
    }
    int result = -1;
    std::vector<std::string> out, err;
};
