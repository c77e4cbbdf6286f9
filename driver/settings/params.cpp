// The command line's numbers.
#include "params.h"

#include "can_name_value.h"

#include <cstdlib>
#include <cstring>

int32_t DevType;
int32_t DevIdx;
int32_t ChMask;
int32_t Baud;
int32_t TxType;
int32_t TxSleep;
int32_t TxFrames;
int32_t TxCount;

// "0x1400" => 5120, "0X1C03" => 7171, "0xffffffff" => -1 (all 32 bits),
// "0x123456789" => 0 (more than eight digits), "0x14g0" => 0 (bad digit),
// "0x" => decimal conversion => 0, "-5" => -5.
// Decimal text goes through strtol and is folded to 32 bits, so an overflow
// gives a defined value rather than undefined behaviour; whether it was a
// number at all is can_read_number's word, the one every number of the tool
// and its settings goes by, a sign allowed before decimal digits.
int read_arg(const char *text, int32_t *value) {
    size_t len = strlen(text);
    uint32_t v = 0;
    if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        int fault = can_read_number(text, len, &v);
        *value = fault == CAN_NUMBER_OK ? static_cast<int32_t>(v) : 0;
        return fault;
    }
    long folded = strtol(text, nullptr, 10);
    *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(folded)));
    bool minus = text[0] == '-';
    const char *digits = text + (minus || text[0] == '+');
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        return CAN_NUMBER_NOT; // "-0x10", "0x": hex takes no sign and a digit at least
    int fault = can_read_number(digits, strlen(digits), &v);
    if (fault == CAN_NUMBER_OK && minus && v > 0x80000000u)
        return CAN_NUMBER_RANGE; // below -2^31
    return fault;
}

int32_t parse_arg(const char *text) {
    int32_t value = 0;
    read_arg(text, &value);
    return value;
}
