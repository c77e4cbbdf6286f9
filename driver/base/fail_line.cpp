// The failure lines: every line that fails the test, or stops it from
// running, goes through fail_line, which prints it and keeps it for the
// report's reasons.
#include "fail_line.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The failure lines of the run, for the report. Receivers and the main thread
// print them; the mutex keeps the list in the order they reached standard
// output, and hands the texts over to the report's reader.
// Every line is kept whole: a run prints a few a channel at most, and the
// report must give each of them.
std::mutex fail_lock;
std::vector<std::string> fail_kept;

} // namespace

void fail_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char first[512];
    int n = vsnprintf(first, sizeof first, format, args);
    va_end(args);
    std::string line;
    if (n < 0)
        n = 0;
    else if (n < static_cast<int>(sizeof first))
        line.assign(first, static_cast<size_t>(n));
    else {
        line.resize(static_cast<size_t>(n) + 1);
        vsnprintf(line.data(), line.size(), format, again);
        line.resize(static_cast<size_t>(n));
    }
    va_end(again);
    line += '\n';
    std::lock_guard<std::mutex> hold(fail_lock);
    // The line is written whole, in one call, so no other thread's output
    // lands inside it.
    fputs(line.c_str(), stdout);
    line.pop_back();
    fail_kept.push_back(std::move(line));
}

std::vector<std::string> fail_lines() {
    std::lock_guard<std::mutex> hold(fail_lock);
    return fail_kept;
}

void fail_lines_clear() {
    std::lock_guard<std::mutex> hold(fail_lock);
    fail_kept.clear();
}
