// What the machine's memory can hold: a request beyond its physical memory
// is refused up front, since with memory overcommit it would "succeed" and
// then fail while it is written.
#pragma once

#include <unistd.h>

#include <cstdint>

// 1 when bytes fit in the machine's physical memory (or it cannot tell).
inline int fits_in_memory(uint64_t bytes) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    return pages <= 0 || page_size <= 0 ||
           bytes <= static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}
