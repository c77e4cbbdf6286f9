// The tool's own main, compiled in as cantest_main so a test runs the whole
// tool in its process: options, settings, run, verdict, report.
#define main cantest_main
#include "../../driver/main.cpp"
