// What the tests share whatever they test: the lines of a text and those
// matching a pattern, standard output and standard error caught while a call
// runs, and the records that bring a channel up.
#pragma once

#include "can_types.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

// The lines of text without their newlines; a last line without one counts
// too: "a\nb\n" and "a\nb" are {"a", "b"}, "" is {}.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The lines in which pattern (an ECMAScript regular expression) is found,
// in their order.
inline std::vector<std::string> matching(const std::vector<std::string> &lines,
                                         const char *pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (const std::string &l : lines)
        if (std::regex_search(l, re))
            out.push_back(l);
    return out;
}

// Catches what is written to file descriptor fd (1 or 2) between
// construction and take(): the C stream of fd is flushed at both ends, so
// printf and fprintf(stderr) text is caught with what goes to the descriptor
// directly.
class FdCapture {
  public:
    explicit FdCapture(int fd) : fd_(fd) {
        flush();
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;
    ~FdCapture() { take(); }
    std::string take() {
        if (file_ == nullptr)
            return text_;
        flush();
        dup2(saved_, fd_);
        close(saved_);
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            text_.append(buf, n);
        fclose(file_);
        file_ = nullptr;
        return text_;
    }

  private:
    void flush() { fflush(fd_ == 1 ? stdout : stderr); }
    int fd_;
    FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

class StderrCapture : public FdCapture {
  public:
    StderrCapture() : FdCapture(2) {}
};

// The stderr text of a call.
template <typename Call> std::string stderr_of(Call call) {
    StderrCapture err;
    call();
    return err.take();
}

struct Output {
    std::string out, err;
};

// What a call prints on standard output and standard error.
template <typename Call> Output output_of(Call call) {
    FdCapture out(1), err(2);
    call();
    std::string text = out.take();
    return {text, err.take()};
}

// A classic channel's bring-up: every frame accepted, the bus timing as the
// tool's Baud gives it (t0 the low byte, t1 the high one: 0x1400 is t0 0x00,
// t1 0x14, 1 Mbit/s; 0x1c00 500 kbit/s; 0x1c03 125 kbit/s).
inline CanInitConfig classic_config(uint16_t baud) {
    CanInitConfig c = {};
    c.AcceptanceMask = 0xFFFFFFFF;
    c.FilterMode = 1;
    c.t0 = static_cast<uint8_t>(baud & 0xFF);
    c.t1 = static_cast<uint8_t>(baud >> 8);
    return c;
}

// An FD channel's bring-up: the nominal phase as classic_config(baud), the
// data phase at data_bitrate with its sample point in tenths of a percent
// (0: the interface's own).
inline CanFdInitConfig fd_config(uint16_t baud, uint32_t data_bitrate,
                                 uint16_t sample_permille = 750) {
    CanFdInitConfig c = {};
    c.Nominal = classic_config(baud);
    c.DataBitRate = data_bitrate;
    c.DataSamplePoint = sample_permille;
    return c;
}
