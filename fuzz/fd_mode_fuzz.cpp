// Fuzz target: the FD setting (driver/settings/fd_mode.cpp) against a reference
// grammar written here:
//   items separated by ',', none empty, no trailing comma, each name=value
//   once, name one of dbitrate, dsample, brs, mix;
//   dbitrate: a number, decimal digits or "0x"/"0X" and 1 to 8 hex digits,
//     value 1 to 10000000 (required);
//   dsample: "0." and 1 to 3 digits, value 0.5 to 0.95 (default by the
//     rate: 0.75 above 800000, 0.8 above 500000, else 0.875);
//   brs, mix: "0" or "1" (defaults 1 and 0).
// An accepted mode's line, read back through the same grammar, gives the same
// mode. Input: byte 0 chooses the error buffer size (1..256); the rest is the
// text (cut at the first NUL).
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> pieces(1);
    for (char c : text)
        if (c == sep)
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    return pieces;
}

// Decimal digits, or 0x and one to eight hex digits; nullopt when not.
std::optional<uint64_t> number(const std::string &s) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        std::string hex = s.substr(2);
        if (hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        return strtoull(hex.c_str(), nullptr, 16);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    size_t first = s.find_first_not_of('0');
    if (first != std::string::npos && s.size() - first > 10)
        return std::nullopt; // above 32 bits, whatever it is
    return strtoull(s.c_str(), nullptr, 10);
}

bool digits(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<FdMode> reference(const std::string &text) {
    FdMode m = {1, 0, 0, 1, 0, 0};
    bool rate = false, sample = false, brs = false, mix = false;
    for (const std::string &item : split(text, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        std::string name = item.substr(0, eq), value = item.substr(eq + 1);
        if (name == "dbitrate") {
            std::optional<uint64_t> n = number(value);
            if (rate || !n)
                return std::nullopt;
            uint64_t v = *n;
            if (v < 1 || v > 10000000)
                return std::nullopt;
            m.DataBitRate = static_cast<uint32_t>(v);
            rate = true;
        } else if (name == "dsample") {
            if (sample || value.size() < 3 || value.size() > 5 || value.compare(0, 2, "0.") != 0 ||
                !digits(value.substr(2)))
                return std::nullopt;
            std::string d = value.substr(2);
            while (d.size() < 3)
                d.push_back('0');
            uint32_t v = static_cast<uint32_t>(atoi(d.c_str()));
            if (v < 500 || v > 950)
                return std::nullopt;
            m.SamplePermille = v;
            sample = true;
        } else if (name == "brs" || name == "mix") {
            bool &seen = name == "brs" ? brs : mix;
            if (seen || (value != "0" && value != "1"))
                return std::nullopt;
            (name == "brs" ? m.Brs : m.Mix) = value[0] - '0';
            seen = true;
        } else {
            return std::nullopt;
        }
    }
    if (!rate)
        return std::nullopt;
    m.SampleAsked = sample;
    if (!sample)
        m.SamplePermille = m.DataBitRate > 800000 ? 750 : m.DataBitRate > 500000 ? 800 : 875;
    return m;
}

bool same(const FdMode &a, const FdMode &b) {
    return a.On == b.On && a.DataBitRate == b.DataBitRate && a.SamplePermille == b.SamplePermille &&
           a.Brs == b.Brs && a.Mix == b.Mix && a.SampleAsked == b.SampleAsked;
}

[[noreturn]] void fail(const char *what, const std::string &text) {
    fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t error_size = 1 + data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // up to the first NUL
    std::optional<FdMode> want = reference(text);

    FdMode got = {7, 7, 7, 7, 7, 7}; // a refused text must leave it alone
    // Exactly error_size bytes on the heap: a write past it is an ASan report.
    char *error = static_cast<char *>(malloc(error_size));
    memset(error, 'E', error_size);
    int ok = parse_fd_mode(text.c_str(), &got, error, error_size);
    if (ok != (want ? 1 : 0))
        fail(ok ? "accepted, reference refuses" : "refused, reference accepts", text);
    if (!ok) {
        if (!same(got, FdMode{7, 7, 7, 7, 7, 7}))
            fail("a refused text changed the mode", text);
        if (memchr(error, '\0', error_size) == nullptr)
            fail("error text not terminated", text);
        free(error);
        return 0;
    }
    free(error);
    if (!same(got, *want))
        fail("accepted with other values than the reference", text);
    // The line names the mode as a setting would: read back, the same mode.
    char line[120];
    fd_mode_line(&got, line, sizeof line);
    std::string back = line;
    const std::string prefix = "CAN FD: ";
    if (back.compare(0, prefix.size(), prefix) != 0)
        fail("the line does not start with its prefix", text);
    back = back.substr(prefix.size());
    std::string setting;
    for (const std::string &piece : split(back, ' '))
        setting += piece;
    // It always names the sample point, the default too: read back, asked.
    std::optional<FdMode> again = reference(setting);
    FdMode named = got;
    named.SampleAsked = 1;
    if (!again || !same(*again, named))
        fail("the line does not give the mode back", text);
    return 0;
}
