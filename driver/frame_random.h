// The random numbers the frame generators draw (frames.cpp): the very
// sequence of the C library's rand() after srand(seed), unseeded as seed 1,
// made here without the lock rand() takes on every call.
//
// The state is process-wide and unguarded: only the thread that builds the
// batches (the transmit cycles, or a test's own thread) draws from it, and a
// seed is set before the traffic starts.
#pragma once

#include <cstdint>

// The next value, 0 to RAND_MAX, as rand() would give it.
int frame_rand();

// Fills count bytes from the next values, three bytes a value (its low 24
// bits, low byte first): (count + 2) / 3 values.
void frame_rand_bytes(uint8_t *bytes, uint32_t count);

// Starts the sequence again as srand(seed) starts rand()'s.
void frame_srand(unsigned seed);
