// Fuzz target: rt_faults_parse, the refusal settings of the faulty kernel
// services (rtkernel.cpp built with RT_FAULTS). Crash freedom only: any text
// up to the first NUL.
#include "rt_faults.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size && data[i] != 0; ++i)
        text.push_back(static_cast<char>(data[i]));
    rt_faults_parse(text.c_str());
    rt_faults_reset();
    return 0;
}
