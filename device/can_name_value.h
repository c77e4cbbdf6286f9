// The grammar every name=value setting shares, the tool's (CANTEST_FD,
// CANTEST_PEER) and the simulated card's (CANTEST_SIM_FAULTS,
// CANTEST_SIM_PEER): items separated by ',', each name=value, each name at
// most once. Values:
//   a number   decimal digits, or 0x (0X) and one to eight hex digits, up to
//              0xffffffff: the command line's numbers without a sign
//              ("007" is 7, "0x1F" is 31); the caller checks the range
//   a flag     0 or 1
//   a channel  one digit 0 to 3, as in CANTEST_SIM_WIRING
// A refused item reads the same in every setting:
//   "brs"          "brs" is not name=value ("" for an empty item)
//   "fd=1"         unknown item "fd": expected dbitrate, dsample, brs or mix
//   "brs=1,brs=0"  brs is given twice
//   "brs=1,"       a comma ends the text: expected another item after it
//   "brs=2"        brs=2: expected 0 or 1 (the caller's words after the colon)
// Use:
//   CanItems items;
//   can_items_begin(&items, text, 1);
//   CanItem item;
//   int got;
//   while ((got = can_next_item(&items, names, count, &item, error, size)) > 0)
//       ... item.Index says which name, item.Value its value ...
//   if (got < 0) ... refused, error says why ...
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

enum CanNumberFault {
    CAN_NUMBER_OK = 0,
    CAN_NUMBER_NOT,      // empty, a sign, a space, a digit of another base
    CAN_NUMBER_HEX_LONG, // more than eight hex digits
    CAN_NUMBER_RANGE,    // decimal above 4294967295
};

// Reads [text, text + n) as a number; CAN_NUMBER_OK with *value set, or the
// fault with *value untouched. A bad digit anywhere is CAN_NUMBER_NOT, before
// the length or the range is looked at.
//   "5120", "0x1400", "0X1400" => 5120; "0x" => not; "0x123456789" => hex long
inline int can_read_number(const char *text, size_t n, uint32_t *value) {
    if (n > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t v = 0;
        for (size_t i = 2; i < n; ++i) {
            char c = text[i];
            uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                             : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                             : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                                    : 16;
            if (digit == 16)
                return CAN_NUMBER_NOT;
            v = v * 16 + digit; // past eight digits refused below, whatever it holds
        }
        if (n > 10)
            return CAN_NUMBER_HEX_LONG;
        *value = v;
        return CAN_NUMBER_OK;
    }
    if (n == 0)
        return CAN_NUMBER_NOT;
    uint64_t v = 0;
    bool over = false;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return CAN_NUMBER_NOT;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > 0xFFFFFFFFull) {
            over = true;
            v = 0xFFFFFFFFull; // keeps reading digits without overflowing
        }
    }
    if (over)
        return CAN_NUMBER_RANGE;
    *value = static_cast<uint32_t>(v);
    return CAN_NUMBER_OK;
}

// "0" or "1" into *value; 0 when the text is anything else.
inline int can_read_flag(const char *text, size_t n, int32_t *value) {
    if (n != 1 || (text[0] != '0' && text[0] != '1'))
        return 0;
    *value = text[0] - '0';
    return 1;
}

// One digit 0 to 3 into *channel; 0 when the text is anything else.
inline int can_read_channel(const char *text, size_t n, int32_t *channel) {
    if (n != 1 || text[0] < '0' || text[0] > '3')
        return 0;
    *channel = text[0] - '0';
    return 1;
}

// One item of a setting, pointing into its text (not terminated).
struct CanItem {
    int Index; // the name's place in the names the setting takes
    const char *Name;
    size_t NameLength;
    const char *Value;
    size_t ValueLength;
};

// Where a setting's text is being read.
struct CanItems {
    const char *At; // the next item
    int Due;        // 1: an item comes at At (the start, or after a comma)
    uint32_t Given; // bit k: names[k] has been read
};

// text: the items; due 1 when an item must come (a whole setting after its
// check for emptiness, or the text after a comma), 0 when text may be empty
// and then holds none.
inline void can_items_begin(CanItems *items, const char *text, int due) {
    items->At = text;
    items->Due = due || text[0] != '\0';
    items->Given = 0;
}

// Reads the next item, its name one of names[0..count) (count at most 32).
// 1: the item is in *item; 0: no item is left; -1: refused, with the reason
// in error (an empty item, one without '=', a trailing comma, a name not
// among names, a name given twice).
inline int can_next_item(CanItems *items, const char *const *names, int count, CanItem *item,
                         char *error, size_t size) {
    if (!items->Due)
        return 0;
    const char *p = items->At;
    if (*p == '\0') {
        snprintf(error, size, "a comma ends the text: expected another item after it");
        return -1;
    }
    size_t length = strcspn(p, ",");
    const char *eq = static_cast<const char *>(memchr(p, '=', length));
    if (eq == nullptr) {
        snprintf(error, size, "\"%.*s\" is not name=value", static_cast<int>(length), p);
        return -1;
    }
    size_t name = static_cast<size_t>(eq - p);
    int index = -1;
    for (int k = 0; k < count && index < 0; ++k)
        if (strlen(names[k]) == name && strncmp(p, names[k], name) == 0)
            index = k;
    if (index < 0) {
        char expected[256] = "";
        size_t used = 0;
        for (int k = 0; k < count && used < sizeof expected; ++k) {
            const char *sep = k == 0 ? "" : k == count - 1 ? " or " : ", ";
            int n = snprintf(expected + used, sizeof expected - used, "%s%s", sep, names[k]);
            used += n > 0 ? static_cast<size_t>(n) : 0;
        }
        snprintf(error, size, "unknown item \"%.*s\": expected %s", static_cast<int>(name), p,
                 expected);
        return -1;
    }
    if (items->Given & (1u << index)) {
        snprintf(error, size, "%.*s is given twice", static_cast<int>(name), p);
        return -1;
    }
    items->Given |= 1u << index;
    item->Index = index;
    item->Name = p;
    item->NameLength = name;
    item->Value = eq + 1;
    item->ValueLength = length - name - 1;
    items->At = p + length;
    items->Due = *items->At == ',';
    if (items->Due)
        ++items->At;
    return 1;
}

// The line for an item whose value the setting refuses: "name=value: " and
// the rest as format says ("brs=2: expected 0 or 1"). Returns 0, the
// caller's result for a refused setting.
__attribute__((format(printf, 4, 5))) inline int
can_item_refused(const CanItem *item, char *error, size_t size, const char *format, ...) {
    int n = snprintf(error, size, "%.*s=%.*s: ", static_cast<int>(item->NameLength), item->Name,
                     static_cast<int>(item->ValueLength), item->Value);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return 0;
    va_list args;
    va_start(args, format);
    vsnprintf(error + n, size - static_cast<size_t>(n), format, args);
    va_end(args);
    return 0;
}
