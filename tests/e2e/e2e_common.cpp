// What the end-to-end tests share.
#include "e2e_common.h"

#include <regex>

// Checks the tool's captured output against a table of expected entries, which are plain strings
// whose prefix picks how they compare. The builders at the end return such strings with the "re:"
// prefix for lines with varying figures, and match_transcript consumes them in order, passing all
// but the progress and optional entries to entry_matches. An empty result means the whole output
// was accounted for.
const char usage_text[] =
    "test [DevType] [DevIdx] [ChMask] [Baud] [TxType] [TxSleep] [TxFrames] [TxCount]\n"
    "    example: test 16 0 3 0x1400 2 3 10 1000\n"
    "                  |  | | |      | | |  | 1000 times\n"
    "                  |  | | |      | | |\n"
    "                  |  | | |      | | |10 frames once\n"
    "                  |  | | |      | |\n"
    "                  |  | | |      | |tx > sleep(3ms) > tx > sleep(3ms) ....\n"
    "                  |  | | |      |\n"
    "                  |  | | |      |0-normal, 1-single, 2-self_test, 3-single_self_test, "
    "4-single_no_wait....\n"
    "                  |  | | |\n"
    "                  |  | | |0x1400-1M, 0x1c03-125K, ....\n"
    "                  |  | |\n"
    "                  |  | |bit0-CAN1, bit1-CAN2, bit2-CAN3, bit3-CAN4, 3=CAN1+CAN2, "
    "7=CAN1+CAN2+CAN3\n"
    "                  |  |\n"
    "                  |  |Card0\n"
    "                  |\n"
    "                  |4-tavlink-ii, 5-kelso-2, 14-kelso-4, 16-kelso-2i, ....\n";

std::vector<std::string> usage_lines() {
    return lines_of(usage_text);
}

namespace {

const std::regex progress_line("CAN[0-3]: [0-9]+ frames received & verified");

} // namespace

bool entry_matches(const std::string &line, const std::string &want) {
    return want.rfind("re:", 0) == 0 ? std::regex_match(line, std::regex(want.substr(3)))
                                     : line == want;
}

// One cursor, i, moves forward through lines and never backs up, so an entry that takes a line
// keeps it. The first mismatch ends the walk; line numbers in the messages count from 1.
std::string match_transcript(const std::vector<std::string> &lines,
                             const std::vector<std::string> &expected) {
    size_t i = 0;
    for (const std::string &want : expected) {
        if (want == PROGRESS) {
            // Greedy, and content with zero lines: a progress line expected right after PROGRESS
            // would already be consumed.
            while (i < lines.size() && std::regex_match(lines[i], progress_line))
                ++i;
            continue;
        }
        if (want.rfind("opt:", 0) == 0) {
            // Without a match the cursor stays, leaving the line for the next entry.
            if (i < lines.size() && std::regex_match(lines[i], std::regex(want.substr(4))))
                ++i;
            continue;
        }
        if (i >= lines.size())
            return "output ended before: " + want;
        if (!entry_matches(lines[i], want))
            return "line " + std::to_string(i + 1) + ": got \"" + lines[i] + "\", want \"" + want +
                   "\"";
        ++i;
    }
    // Output left over after the last entry is a failure too.
    if (i != lines.size())
        return "unexpected line " + std::to_string(i + 1) + ": \"" + lines[i] + "\"";
    return "";
}

// k = 3 gives "[2-9]|[1-9][0-9]+", which takes 2 and 10 but not 1. k must not exceed 10, since the
// character class needs a one-digit lower bound.
std::string probe_entry(const char *receive_call, int k) {
    // At least k - 1: a single digit from it, or any number of two digits or
    // more.
    std::string least = std::to_string(k > 0 ? k - 1 : 0);
    return std::string("re:") + receive_call + " returned: time ~= ([" + least +
           "-9]|[1-9][0-9]+) seconds";
}

// n counts the channels already written, so commas fall only between them: mask 5 lists CAN0, then
// CAN2. Bits above 3 are ignored.
std::string bus_load_entry(int mask) {
    std::string entry = "re:        bus load: ";
    for (int i = 0, n = 0; i < 4; ++i)
        if (mask & (1 << i))
            entry += (n++ ? ", CAN" : "CAN") + std::to_string(i) + " [0-9]+\\.[0-9]%";
    return entry;
}

std::string transferred_entry(long long frames) {
    return "re: \\*{5} " + std::to_string(frames) +
           " frames/channel transferred, [0-9]+ seconds elapsed \\*{5}";
}
