// Fuzz target: parse_arg (driver/settings/params.cpp) against a reference written
// here from the command line's number rules alone.
//
// Rules: text longer than two characters that starts "0x" or "0X" is
// hexadecimal; more than 10 characters in all gives 0, any character after
// the prefix that is not a hex digit (either case) gives 0, otherwise the
// value is accumulated as unsigned 32-bit value * 16 + digit. Any other text,
// "0x" alone included, goes to strtol base 10 and the long result is cut to
// its low 32 bits. "0x1C03" => 7171, "0x" => 0, "99999999999" => 1215752191.
#include "params.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int ref_hex_digit(char c) {
    static const char digits[] = "0123456789abcdef";
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (int i = 0; i < 16; ++i)
        if (digits[i] == lower)
            return i;
    return -1;
}

int32_t ref_parse_arg(const std::string &text) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!hex) {
        long value = strtol(text.c_str(), nullptr, 10);
        return static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFFL));
    }
    if (text.size() > 10)
        return 0;
    uint32_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        int digit = ref_hex_digit(text[i]);
        if (digit < 0)
            return 0;
        value = value * 16u + static_cast<uint32_t>(digit);
    }
    return static_cast<int32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The bytes up to the first NUL are the argument.
    std::string text;
    for (size_t i = 0; i < size && data[i] != 0; ++i)
        text.push_back(static_cast<char>(data[i]));
    int32_t got = parse_arg(text.c_str());
    int32_t want = ref_parse_arg(text);
    if (got != want) {
        fprintf(stderr, "parse_arg(\"%s\") = %d, reference %d\n", text.c_str(), got, want);
        abort();
    }
    return 0;
}
