// The random numbers the frame generators draw (frames.cpp): the very
// sequence of the C library's rand() after srand(seed), unseeded as seed 1,
// made here without the lock rand() takes on every call; and an FD frame's
// data bytes, 8 at a time from a 64-bit generator seeded with the same seed.
//
// The state is process-wide and unguarded: only the thread that builds the
// batches (the transmit cycles, or a test's own thread) draws from it, and a
// seed is set before the traffic starts.
#pragma once

#include <cstdint>

// The next value, 0 to RAND_MAX, as rand() would give it.
int frame_rand();

// Fills count random bytes (an FD frame's data) from a generator of their
// own, 8 bytes a step, and sets 0 the bytes after them to the next multiple
// of 8: bytes must hold count rounded up to 8.
void frame_rand_data(uint8_t *bytes, uint32_t count);

// Starts the sequence again as srand(seed) starts rand()'s, and the data's
// generator from the same seed.
void frame_srand(unsigned seed);
