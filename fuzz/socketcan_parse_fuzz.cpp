// Fuzz target: the SocketCAN backend's setting parser, sock_parse_map and
// sock_map_cards (canlib/socketcan/parse.cpp), against a reference of the
// grammar its header documents: cards separated by ';', channels by ','; each
// name 1 to IFNAMSIZ-1 characters of [A-Za-z0-9_.-], and not "." or ".."
// (names the kernel refuses); 1 to 4 channels a card; the whole setting is
// checked. Null means card d is can<4d> .. can<4d+3>.
// Input: bytes 0-3 the card index (int32), byte 4 bit 0: setting is null;
// the rest up to the first NUL is the setting.
#include "socketcan/parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using canlib::SockCardMap;
using canlib::SockMapResult;

std::vector<std::string> ref_split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

bool ref_name(const std::string &name) {
    if (name.empty() || name.size() > IFNAMSIZ - 1 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

// The cards of a well-formed setting; false when it is malformed.
bool ref_map(const std::string &setting, std::vector<std::vector<std::string>> &cards) {
    for (const std::string &card : ref_split(setting, ';')) {
        std::vector<std::string> names = ref_split(card, ',');
        if (names.size() > canlib::SOCK_MAX_CHANNELS)
            return false;
        for (const std::string &name : names)
            if (!ref_name(name))
                return false;
        cards.push_back(names);
    }
    return true;
}

[[noreturn]] void fail(const char *what, const char *setting, int32_t dev_idx) {
    fprintf(stderr, "%s: setting %s%s%s, card %d\n", what, setting ? "\"" : "",
            setting ? setting : "null", setting ? "\"" : "", dev_idx);
    abort();
}

bool terminated(const char *text, size_t size) {
    return memchr(text, '\0', size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5)
        return 0;
    int32_t dev_idx;
    memcpy(&dev_idx, data, 4);
    bool null_setting = data[4] & 1;
    std::string text;
    for (size_t i = 5; i < size && data[i] != 0; ++i)
        text.push_back(static_cast<char>(data[i]));
    const char *setting = null_setting ? nullptr : text.c_str();

    SockCardMap map;
    map.channels = -7; // a sentinel that only ok may change
    const size_t error_size = 256;
    char *error = static_cast<char *>(malloc(error_size)); // exact size: ASan sees overruns
    memset(error, 'E', error_size);
    SockMapResult result = canlib::sock_parse_map(setting, dev_idx, map, error, error_size);
    int cards = canlib::sock_map_cards(setting);

    std::vector<std::vector<std::string>> want;
    bool well_formed = null_setting || ref_map(text, want);
    if (null_setting) {
        if (cards != 0)
            fail("sock_map_cards of null is not 0", setting, dev_idx);
        if (dev_idx < 0) {
            if (result != SockMapResult::no_card)
                fail("null setting, negative card: not no_card", setting, dev_idx);
        } else {
            if (result != SockMapResult::ok || map.channels != canlib::SOCK_MAX_CHANNELS)
                fail("null setting: not four channels", setting, dev_idx);
            for (int i = 0; i < canlib::SOCK_MAX_CHANNELS; ++i) {
                std::string name = "can" + std::to_string(int64_t{dev_idx} * 4 + i);
                if (!terminated(map.ifname[i], IFNAMSIZ) || name != map.ifname[i])
                    fail("null setting: wrong default name", setting, dev_idx);
            }
        }
    } else if (!well_formed) {
        if (result != SockMapResult::malformed)
            fail("malformed setting accepted", setting, dev_idx);
        if (cards != 0)
            fail("sock_map_cards of a malformed setting is not 0", setting, dev_idx);
        if (!terminated(error, error_size) ||
            strncmp(error, "CANTEST_SOCKETCAN=", strlen("CANTEST_SOCKETCAN=")) != 0)
            fail("error text does not name the setting", setting, dev_idx);
        if (map.channels != -7)
            fail("malformed setting changed the map", setting, dev_idx);
    } else {
        if (cards != static_cast<int>(want.size()))
            fail("sock_map_cards disagrees with the reference", setting, dev_idx);
        if (dev_idx < 0 || dev_idx >= cards) {
            if (result != SockMapResult::no_card || map.channels != -7)
                fail("card beyond the setting: not no_card", setting, dev_idx);
        } else {
            const std::vector<std::string> &names = want[dev_idx];
            if (result != SockMapResult::ok || map.channels != static_cast<int>(names.size()))
                fail("card in the setting: wrong result or channel count", setting, dev_idx);
            for (size_t i = 0; i < names.size(); ++i)
                if (!terminated(map.ifname[i], IFNAMSIZ) || names[i] != map.ifname[i])
                    fail("card in the setting: wrong interface name", setting, dev_idx);
        }
    }
    free(error);
    return 0;
}
