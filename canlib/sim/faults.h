// The simulated card's injected faults (CANTEST_SIM_FAULTS; the model block
// in sim/card.cpp says what each does).
#pragma once

#include <cstdint>

namespace canlib {

// "1 in N" counter; N 0 never fires.
struct SimEvery {
    uint32_t every = 0;
    uint64_t seen = 0;
    bool fire() { return every != 0 && ++seen % every == 0; }
};

// What a corruption flipped (corrupt_frame).
enum class SimCorruption : uint8_t { data_bit, no_data, other };

} // namespace canlib
