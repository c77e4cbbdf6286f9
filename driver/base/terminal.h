// The terminal (terminal.cpp): the prompts' reads and the standard
// descriptors the tool makes sure of before it opens anything.
#pragma once

// Characters a prompt reads at most before it counts as ENTER.
constexpr int PROMPT_LINE_MAX = 4096;

// Waits for ENTER: reads up to the end of the line.
void wait_for_enter();
// Gives each closed standard descriptor (0, 1, 2) to /dev/null.
void claim_standard_descriptors();
