// The command line's numbers.
#include "params.h"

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
// gives a defined value rather than undefined behaviour.
int32_t parse_arg(const char *text) {
    size_t len = strlen(text);
    if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (len > 10)
            return 0;
        uint32_t value = 0;
        for (const char *p = text + 2; *p != '\0'; ++p) {
            uint32_t digit;
            if (*p >= '0' && *p <= '9')
                digit = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                digit = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                digit = *p - 'A' + 10;
            else
                return 0;
            value = value * 16 + digit;
        }
        return static_cast<int32_t>(value);
    }
    long value = strtol(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}
