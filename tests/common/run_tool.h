// Runs a program as a child process for end-to-end tests: arguments, extra
// environment, text on standard input; collects standard output, standard
// error, the exit status and the wall time.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ToolRun {
    std::string out;    // standard output, whole
    std::string err;    // standard error, whole
    int status = -1;    // exit status, or 128 + signal
    double seconds = 0; // wall time
    bool timed_out = false;
};

// Runs path with args (argv[0] is path). env entries "NAME=value" are added to
// (or replace in) the inherited environment; an entry "NAME=" with nothing
// after it removes NAME. The child is killed after timeout_s.
ToolRun run_tool(const std::string &path, const std::vector<std::string> &args,
                 const std::string &input = "", const std::vector<std::string> &env = {},
                 double timeout_s = 60);

std::vector<std::string> split_lines(const std::string &text);

// The stderr text when it holds a sanitizer's report, else "": a run of a
// sanitized build must never print one.
std::string sanitizer_report(const std::string &err);

// The path of the cantest binary under test (set by CMake).
std::string cantest_path();
