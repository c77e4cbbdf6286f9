// parse_arg: hexadecimal and decimal texts; read_arg: the same value and
// whether the text is a number, for the line that warns of one that is not;
// the walk over the channels of a mask.
#include "params.h"

#include "can_name_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct ParseCase {
    const char *text;
    int32_t value;
    const char *intent;
    int fault; // read_arg's word on it (can_name_value.h)
};

const ParseCase parse_cases[] = {
    {"0x1400", 5120, "the usage's 1 Mbit/s timing", CAN_NUMBER_OK},
    {"0x1c03", 7171, "the usage's 125 kbit/s timing", CAN_NUMBER_OK},
    {"0X1C03", 7171, "upper-case prefix and digits", CAN_NUMBER_OK},
    {"0x1C03", 7171, "upper-case digits", CAN_NUMBER_OK},
    {"0xffffffff", -1, "eight digits, all bits set", CAN_NUMBER_OK},
    {"0x12345678", 0x12345678, "eight digits are accepted", CAN_NUMBER_OK},
    {"0x123456789", 0, "nine digits give 0", CAN_NUMBER_HEX_LONG},
    {"0x000000001", 0, "nine digits give 0 even when the value is small", CAN_NUMBER_HEX_LONG},
    {"0xg1", 0, "bad digit first", CAN_NUMBER_NOT},
    {"0x1g", 0, "bad digit last: not the value of the digits before it", CAN_NUMBER_NOT},
    {"0x1 ", 0, "a blank is not a digit", CAN_NUMBER_NOT},
    {"0x", 0, "prefix alone goes to the decimal conversion", CAN_NUMBER_NOT},
    {"0X", 0, "upper-case prefix alone too", CAN_NUMBER_NOT},
    {"0x-1", 0, "a sign is not a hex digit", CAN_NUMBER_NOT},
    {"16", 16, "decimal", CAN_NUMBER_OK},
    {"-1", -1, "negative decimal", CAN_NUMBER_OK},
    {"+3", 3, "a plus sign", CAN_NUMBER_OK},
    {" 3", 3, "leading blank", CAN_NUMBER_NOT},
    {"3abc", 3, "trailing garbage is ignored by the decimal conversion", CAN_NUMBER_NOT},
    {"abc", 0, "no digits", CAN_NUMBER_NOT},
    {"", 0, "empty text", CAN_NUMBER_NOT},
    {"0", 0, "zero", CAN_NUMBER_OK},
    {"010", 10, "a leading zero is still decimal", CAN_NUMBER_OK},
    {"2147483647", 2147483647, "largest int32", CAN_NUMBER_OK},
    {"2147483648", INT32_MIN, "one past: folded to 32 bits", CAN_NUMBER_OK},
    {"4294967296", 0, "2^32 folds to 0", CAN_NUMBER_RANGE},
    {"99999999999", static_cast<int32_t>(99999999999LL & 0xFFFFFFFF), "overflow folds",
     CAN_NUMBER_RANGE},
    {"-2147483649", INT32_MAX, "below int32 folds too", CAN_NUMBER_RANGE},
    {"-2147483648", INT32_MIN, "the lowest int32", CAN_NUMBER_OK},
    {"4294967295", -1, "all 32 bits in decimal", CAN_NUMBER_OK},
    {"-0x10", 0, "a sign before hex: decimal, no number", CAN_NUMBER_NOT},
    {"+0x10", 0, "a plus sign before hex too", CAN_NUMBER_NOT},
    {"-", 0, "a sign alone", CAN_NUMBER_NOT},
    {"99999999999999999999", -1, "past a long: strtol's most, folded", CAN_NUMBER_RANGE},
    {"0x123456789g", 0, "a bad digit is named before the length", CAN_NUMBER_NOT},
};

TEST(ParseArg, TableOfTexts) {
    // EXPECT lets the remaining rows run after a mismatch; the quotes make blanks and the empty
    // text visible in the message.
    for (const ParseCase &c : parse_cases)
        EXPECT_EQ(parse_arg(c.text), c.value) << '"' << c.text << "\": " << c.intent;
}

TEST(ParseArg, ReadArgGivesTheSameValueAndSaysWhetherItIsANumber) {
    for (const ParseCase &c : parse_cases) {
        int32_t value = 12345;
        EXPECT_EQ(read_arg(c.text, &value), c.fault) << '"' << c.text << "\": " << c.intent;
        EXPECT_EQ(value, c.value) << '"' << c.text << "\": " << c.intent;
    }
}

} // namespace

namespace {

// The walk over a mask's channels visits each chosen one of channels 0 to 3
// once, in order; bits above 3 choose none (ChMask may carry them).
TEST(ChannelWalk, VisitsTheChosenChannelsInOrder) {
    const struct {
        int32_t mask;
        std::vector<int> channels;
    } cases[] = {
        {0x0, {}},  {0x1, {0}},  {0x8, {3}},         {0xA, {1, 3}},   {0xF, {0, 1, 2, 3}},
        {0x10, {}}, {0x31, {0}}, {-1, {0, 1, 2, 3}}, {INT32_MIN, {}}, {0x6, {1, 2}},
    };
    for (const auto &c : cases) {
        std::vector<int> walked;
        for (int i = next_channel(c.mask, -1); i < 4; i = next_channel(c.mask, i))
            walked.push_back(i);
        EXPECT_EQ(walked, c.channels) << "mask 0x" << std::hex << c.mask;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(channel_chosen(c.mask, i) != 0,
                      std::find(walked.begin(), walked.end(), i) != walked.end())
                << "mask 0x" << std::hex << c.mask << ", channel " << i;
    }
}

} // namespace
