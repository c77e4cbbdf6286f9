// Where the report goes: standard output, a file replaced whole, or a device
// or FIFO written directly.
#pragma once

#include <cstddef>
#include <string>

// Writes text to path. "-" is standard output. A path naming what standard
// output or standard error already write to (/dev/stdout, /dev/stderr, their
// file or terminal) is written through that descriptor. Any other path that
// is not a regular file (a device, a FIFO) is opened and written, never
// replaced; a FIFO nobody reads is refused at once rather than waited on.
// A regular file, or a new one, is written to a temporary file made beside
// it under a name no one can foresee (mkostemp), flushed to disk and renamed
// into place, so a reader sees the old file or the whole new one; a symbolic
// link stays and its target is replaced. An existing file keeps its mode (and
// its owner, where the tool may give it). Returns 1 when written; else 0 with
// the cause (an errno text) in cause[0..size-1].
int write_report_file(const char *path, const std::string &text, char *cause, size_t size);
