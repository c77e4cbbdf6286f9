// The FD mode of a run: CANTEST_FD (or --fd) read into the data phase's
// bit rate, sample point, BRS and the mix of classic frames (fd_mode.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// The FD mode CANTEST_FD asks for (fd_mode.cpp); On 0: a classic run, which
// calls nothing of FD. Written by main before the run, only read afterwards.
struct FdMode {
    int32_t On;              // 1: channels brought up for FD, FD records sent
    uint32_t DataBitRate;    // data-phase bit rate, bit/s
    uint32_t SamplePermille; // data-phase sample point, tenths of a percent
    int32_t Brs;             // 1: FD frames switch to the data rate
    int32_t Mix;             // 1: half the frames classic, at random
    int32_t SampleAsked;     // 1: dsample= given; 0: SamplePermille is the default, and the
                             // library is asked for none (an interface's own stands)
};
extern FdMode RunFd;
// Parses a value of CANTEST_FD; 0 with the reason in error when malformed.
int parse_fd_mode(const char *text, FdMode *mode, char *error, size_t size);
// The line that follows the echo of the parameters in an FD run (no newline).
void fd_mode_line(const FdMode *mode, char *text, size_t size);
