// The signals that stop a run (stop_signal.cpp): SIGINT, SIGTERM, SIGHUP.
#pragma once

#include <csignal>

// The signal that asked the run to end, 0: none. Set by the signal handler,
// read by the main thread.
extern volatile sig_atomic_t StopSignal;
// Installs the handler: a first signal ends the run in order, a second at once.
void catch_stop_signals();
// Blocks those signals in the calling thread, so they reach the main thread.
void block_stop_signals();
// "SIGINT", "SIGTERM", "SIGHUP"; "a signal" for any other.
const char *signal_name(int signal_number);
