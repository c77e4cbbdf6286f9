// parse_arg: hexadecimal and decimal texts.
#include "params.h"

#include <gtest/gtest.h>

namespace {

// One row pairs a text with the exact result wanted from parse_arg.
struct ParseCase {
    const char *text;
    // A wanted 0 stands both for a refused text and for a true zero, so these rows cannot tell the
    // two apart.
    int32_t value;
    const char *intent;
};

// A bad hex digit spoils the whole text ("0x1g" gives 0), while decimal keeps the digits before it
// ("3abc" gives 3). Decimals too large keep their low 32 bits, read as signed: 99999999999 less 23
// times 2^32 leaves 1215752191.
const ParseCase parse_cases[] = {
    {"0x1400", 5120, "the usage's 1 Mbit/s timing"},
    {"0x1c03", 7171, "the usage's 125 kbit/s timing"},
    {"0X1C03", 7171, "upper-case prefix and digits"},
    {"0x1C03", 7171, "upper-case digits"},
    {"0xffffffff", -1, "eight digits, all bits set"},
    {"0x12345678", 0x12345678, "eight digits are accepted"},
    {"0x123456789", 0, "nine digits give 0"},
    {"0x000000001", 0, "nine digits give 0 even when the value is small"},
    {"0xg1", 0, "bad digit first"},
    {"0x1g", 0, "bad digit last: not the value of the digits before it"},
    {"0x1 ", 0, "a blank is not a digit"},
    {"0x", 0, "prefix alone goes to the decimal conversion"},
    {"0X", 0, "upper-case prefix alone too"},
    {"0x-1", 0, "a sign is not a hex digit"},
    {"16", 16, "decimal"},
    {"-1", -1, "negative decimal"},
    {"+3", 3, "a plus sign"},
    {" 3", 3, "leading blank"},
    {"3abc", 3, "trailing garbage is ignored by the decimal conversion"},
    {"abc", 0, "no digits"},
    {"", 0, "empty text"},
    {"0", 0, "zero"},
    {"010", 10, "a leading zero is still decimal"},
    {"2147483647", 2147483647, "largest int32"},
    {"2147483648", INT32_MIN, "one past: folded to 32 bits"},
    {"4294967296", 0, "2^32 folds to 0"},
    {"99999999999", static_cast<int32_t>(99999999999LL & 0xFFFFFFFF), "overflow folds"},
    {"-2147483649", INT32_MAX, "below int32 folds too"},
};

TEST(ParseArg, TableOfTexts) {
    // EXPECT lets the remaining rows run after a mismatch; the quotes make blanks and the empty
    // text visible in the message.
    for (const ParseCase &c : parse_cases)
        EXPECT_EQ(parse_arg(c.text), c.value) << '"' << c.text << "\": " << c.intent;
}

} // namespace
