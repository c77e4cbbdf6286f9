// What the interface library knows beside the driver's records, as parts of
// the report: each channel's interface and controller account, and the
// library's cause line for a run that did not open or come up.
#pragma once

#include <nlohmann/json.hpp>

// Adds "interface", "controller", "error_frames" and "tdc" to a channel's entry,
// from the account the library kept at close (null where it knows none).
void add_library_account(nlohmann::ordered_json &ch, int channel);

// For a run that did not open, or whose bring-up failed, puts the library's
// line giving the cause before the failure line in reasons: it was printed
// (on stderr) just before it.
void add_library_cause(nlohmann::ordered_json &reasons);
