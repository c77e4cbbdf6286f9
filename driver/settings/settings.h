// The run's settings beside the eight numbers: the wiring (CANTEST_WIRING,
// settings.cpp), the FD mode (CANTEST_FD, fd_mode.h) and the checks of Baud
// against them. Read by main before the run; a malformed value stops the run
// before it starts.
#pragma once

#include "fd_mode.h"

#include <cstddef>
#include <cstdint>

// The wiring CANTEST_WIRING states ("0+1,2+3": '+' joins the channels of one
// bus, ',' parts the buses; a channel not named is alone): Bus[i] is a bit mask
// of the channels on channel i's bus, itself included. Stated 0: learned from
// the frames.
struct Wiring {
    int32_t Stated;
    int32_t Bus[4];
};
extern Wiring StatedWiring;
// Parses a value of CANTEST_WIRING; 0 with the reason in error when malformed.
int parse_wiring(const char *text, Wiring *wiring, char *error, size_t size);

// Reads CANTEST_WIRING, CANTEST_FD and CANTEST_PEER into StatedWiring, RunFd
// and RunPeer. baud_text and mask_text are the Baud and ChMask arguments as
// typed: an FD data rate below the nominal rate is refused, and so is a
// far-side mode with two chosen channels on one stated bus. Returns 1 when
// all are good (or unset); else 0, with one line on standard error naming
// the setting and what is wrong.
int read_run_settings(const char *baud_text, const char *mask_text);
// One line on standard error when Baud is no standard bus timing, with the
// one likely meant; the run goes on.
void warn_of_baud(int32_t baud);
// A setting's value on standard error as one line's text: every byte not
// printable ASCII as \xNN (can_escape.h). "a\nb" => "a\x0ab".
void print_value(const char *value);
