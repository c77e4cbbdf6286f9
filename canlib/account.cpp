// The controller's account as one line.
#include "account.h"

#include <cstdio>

namespace canlib {

// Turns a controller's account into text in buffers the caller owns. health_line formats the
// counters first, prints the fixed part of the line, then has error_frames_text append the class
// counts where that part ended. No state is kept between calls, and text that outgrows its buffer
// is cut short.
const char *ctrl_state_name(CtrlState state) {
    switch (state) {
    case CtrlState::error_active:
        return "error-active";
    case CtrlState::error_warning:
        return "error-warning";
    case CtrlState::error_passive:
        return "error-passive";
    case CtrlState::bus_off:
        return "bus-off";
    case CtrlState::stopped:
        return "stopped";
    case CtrlState::gone:
        return "gone";
    }
    return "unknown";
}

const char *outage_cause_name(OutageCause cause) {
    return cause == OutageCause::gone ? "gone" : "bus-off";
}

const char *err_class_name(ErrClass cls) {
    // Indexed by the ErrClass value, so the order must follow the enum; a class added there
    // without a name here leaves a null entry.
    static const char *const names[ERR_CLASSES] = {
        "ACK",        "stuff",   "form",      "bit",        "CRC",         "lost arbitration",
        "controller", "bus-off", "restarted", "TX timeout", "transceiver", "other"};
    return cls >= 0 && cls < ERR_CLASSES ? names[cls] : "unknown";
}

void health_line(char *text, size_t size, int channel, const char *where, const HealthAccount &a) {
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // Two 32-bit counters need at most 10 + 1 + 10 characters and the terminator, 22 bytes.
    char counters[32];
    counters_text(counters, sizeof counters, a.counters_known, a.tec, a.rec);
    int used =
        snprintf(text, size,
                 "canlib: CAN%d (%s): %s at close (was %s), tx/rx error counters %s; "
                 "during the test: %llu bus errors%s, %llu arbitration lost, %llu "
                 "error-warning, %llu error-passive, %llu bus-off, %llu restarts, %llu "
                 "controller overruns; error frames seen:",
                 channel, where, ctrl_state_name(a.state), ctrl_state_name(a.state_at_start),
                 counters, u(a.bus_errors), a.berr_reporting_off ? " (bus-error reporting off)" : "",
                 u(a.arbitration_lost), u(a.error_warning), u(a.error_passive), u(a.bus_off),
                 u(a.restarts), u(a.overruns));
    // snprintf returns the length the full text needs, so a cut line gives used >= size; appending
    // then would write past the buffer and wrap size - used.
    if (used >= 0 && static_cast<size_t>(used) < size)
        error_frames_text(text + used, size - used, a.error_frames);
}

void counters_text(char *text, size_t size, bool known, uint32_t tec, uint32_t rec) {
    if (known)
        snprintf(text, size, "%u/%u", tec, rec);
    else
        snprintf(text, size, "unknown");
}

void error_frames_text(char *text, size_t size, const uint64_t frames[ERR_CLASSES]) {
    if (size == 0)
        return;
    text[0] = '\0';
    size_t used = 0;
    bool any = false;
    // used counts wanted characters and can pass size after a cut, which ends the loop before size
    // - used wraps.
    for (int c = 0; c < ERR_CLASSES && used < size; ++c) {
        if (frames[c] == 0)
            continue;
        // Counts of 3 stuff and 1 CRC give " 3 stuff" and then ", 1 CRC".
        int n = snprintf(text + used, size - used, "%s %llu %s", any ? "," : "",
                         static_cast<unsigned long long>(frames[c]),
                         err_class_name(static_cast<ErrClass>(c)));
        if (n < 0)
            return;
        used += static_cast<size_t>(n);
        any = true;
    }
    if (!any)
        snprintf(text, size, " none");
}

} // namespace canlib
