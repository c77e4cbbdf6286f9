// The stop signals: SIGINT, SIGTERM and SIGHUP ask the run to end in order
// (the prompts return, the cycles stop, the receivers are stopped and the
// run says it was interrupted); a second one ends the tool at once. Only the
// main thread takes them: the receivers block them.
#include "stop_signal.h"

#include <pthread.h>

volatile sig_atomic_t StopSignal;

namespace {

void on_stop_signal(int signal_number) {
    if (StopSignal != 0) { // the second: at once
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    StopSignal = signal_number;
}

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

// Without SA_RESTART, so a prompt's read returns at the signal.
void catch_stop_signals() {
    StopSignal = 0;
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int sig : stop_signals)
        sigaction(sig, &action, nullptr);
}

void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : stop_signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}
