// What the end-to-end tests share: the usage text, the transcript matcher
// that holds the tool's standard output against its expected lines, and the
// entries for the lines whose figures the clock decides.
#pragma once

#include "run_tool.h"
#include "test_common.h"

#include <string>
#include <vector>

// What the tool prints for fewer than eight numbers, byte for byte.
extern const char usage_text[];
// The same, line by line.
std::vector<std::string> usage_lines();

// Expected transcript entries: an exact line; "re:<regex>" for a line with a
// varying figure; "opt:<regex>" for a line that may be missing; PROGRESS for
// any number of receivers' progress lines (their counts checked apart).
// A constant, not a std::string, so that tables of other files made before
// main may hold it.
constexpr char PROGRESS[] = "<progress lines>";

// Whether line is the entry want: equal to it, or for "re:" matching it whole.
bool entry_matches(const std::string &line, const std::string &want);

// Matches lines against the expected entries; "" or what differed.
std::string match_transcript(const std::vector<std::string> &lines,
                             const std::vector<std::string> &expected);

// The k-th line of the probe (k = 1, 2, 3) of receive_call ("VCI_Receive",
// "VCI_ReceiveFD"). The probe takes about k seconds; the line may read one
// less when the coarse calendar clock lags more at the end than at the
// start, and any more a loaded machine makes of it.
std::string probe_entry(const char *receive_call, int k);

// The verdict line of a passed run of frames per channel, the seconds any.
std::string transferred_entry(long long frames);
// The bus load line of a passed run whose receivers on the channels of mask
// ended, each figure any.
std::string bus_load_entry(int mask);
