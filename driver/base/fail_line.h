// The lines that fail the test (fail_line.cpp): printed on standard output
// and kept, in the order printed, for the report.
#pragma once

#include <string>
#include <vector>

// Prints a line that fails the test (or stops it from running) on standard
// output, as printf with format and a newline added, and keeps it for the
// report. Safe from every thread; the lines are kept in the order printed.
void fail_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every failure line so far, whole and without its newline, in the order
// printed.
std::vector<std::string> fail_lines();
// Forgets the lines kept, for a new run.
void fail_lines_clear();
