// Where the report goes: standard output, a file replaced whole, or a device
// or FIFO written directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Writes text to path. "-" is standard output. A path naming what standard
// output or standard error already write to (/dev/stdout, /dev/stderr, their
// file or terminal) is written through that descriptor. Any other path that
// is not a regular file (a device, a FIFO) is opened and written, never
// replaced; a FIFO nobody reads is refused at once rather than waited on.
// A regular file, or a new one, is written to a temporary file made beside
// it under a name no one can foresee (mkostemp), flushed to disk and renamed
// into place (its directory flushed after), so a reader sees the old file or the whole new one; a symbolic
// link stays and its target is replaced. An existing file keeps its mode (and
// its owner, where the tool may give it). Returns 1 when written; else 0 with
// the cause (an errno text) in cause[0..size-1].
int write_report_file(const char *path, const std::string &text, char *cause, size_t size);

// 1 when path gets the reports written while the run goes on: a regular file
// (not a symbolic link) or a name not yet taken. Standard output, a link, a
// device or a FIFO get the final report only.
int report_file_kept_during_run(const char *path);

// The file a run's reports were last put in: the next in-progress report
// replaces only that one.
struct ReportFileMark {
    int Put; // 1 once a report was renamed into place
    dev_t Dev;
    ino_t Ino;
};
// Replaces path with text, as write_report_file does a regular file, only
// while path is still the file mark says this run put there (or, before the
// first, a regular file or nothing); else 0 and nothing is touched. Returns
// 1 when written, else 0 with the cause in cause[0..size-1].
int write_report_progress(const char *path, const std::string &text, ReportFileMark *mark,
                          char *cause, size_t size);
