// The SocketCAN backend's pure parts: the CANTEST_SOCKETCAN channel map, the
// frame mapping in both directions (classic and FD), the receive time, reading
// an interface and the initialisation check.
#include "backend.h"
#include "can_length.h"
#include "socketcan/frame.h"
#include "socketcan/link.h"
#include "socketcan/gather.h"
#include "socketcan/parse.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using canlib::SockCardMap;
using canlib::SockLink;
using canlib::SockMapResult;

// ---- the channel map

struct MapCase {
    // The row's label. The tests run their rows through one loop body, so the place of a failed
    // check does not tell which row it was; SCOPED_TRACE prints this text with the failure.
    const char *intent;
    // Stands for the value of CANTEST_SOCKETCAN. Null and "" are different inputs: null selects
    // the default map, while an empty string is a setting with an empty interface name in it and
    // is malformed.
    const char *setting; // null: not set
    int32_t dev_idx;
    SockMapResult result;
    // Null in the no_card rows, where the test reads neither the map nor the error, so nothing
    // dereferences it.
    const char *names; // ok: the card's interfaces joined by ','; malformed: part of the error
};

// With no setting, card n has the interfaces can(4n) to can(4n+3): card 2 gives 4 * 2 = 8, so can8
// to can11. The largest index gives 4 * 2147483647 = 8589934588, which does not fit in 32 bits, so
// the product must be formed in a wider type; the 13-character names still fit the 15 that
// IFNAMSIZ allows. With a setting, the whole text is checked before the card is picked, so
// "can0;bad name" is malformed even when card 0 is asked for.
const MapCase map_cases[] = {
    {"two channels on one virtual bus", "vcan0,vcan0", 0, SockMapResult::ok, "vcan0,vcan0"},
    {"second card of two", "can0,can1;can2,can3", 1, SockMapResult::ok, "can2,can3"},
    {"first card of two", "can0,can1;can2,can3", 0, SockMapResult::ok, "can0,can1"},
    {"cards of different sizes", "can0;vcan0,vcan1,vcan2,vcan3", 1, SockMapResult::ok,
     "vcan0,vcan1,vcan2,vcan3"},
    {"a name of IFNAMSIZ-1 characters", "abcdefghijklmno", 0, SockMapResult::ok, "abcdefghijklmno"},
    {"all allowed characters", "A-z_9.x", 0, SockMapResult::ok, "A-z_9.x"},
    {"default: card 0 is can0..can3", nullptr, 0, SockMapResult::ok, "can0,can1,can2,can3"},
    {"default: card 2 is can8..can11", nullptr, 2, SockMapResult::ok, "can8,can9,can10,can11"},
    {"default: the largest index still names fit", nullptr, 2147483647, SockMapResult::ok,
     "can8589934588,can8589934589,can8589934590,can8589934591"},
    {"default: no negative card", nullptr, -1, SockMapResult::no_card, nullptr},
    {"a card past the map", "can0,can1;can2,can3", 2, SockMapResult::no_card, nullptr},
    {"a negative card", "vcan0", -1, SockMapResult::no_card, nullptr},
    {"empty setting", "", 0, SockMapResult::malformed, "empty interface name"},
    {"trailing comma", "vcan0,", 0, SockMapResult::malformed, "trailing separator"},
    {"trailing semicolon", "vcan0;", 0, SockMapResult::malformed, "trailing separator"},
    {"leading comma", ",vcan0", 0, SockMapResult::malformed, "empty interface name"},
    {"empty card between two", "can0;;can1", 0, SockMapResult::malformed, "card 1 channel 0"},
    {"name of IFNAMSIZ characters", "abcdefghijklmnop", 0, SockMapResult::malformed,
     "longer than 15"},
    {"five channels", "a,b,c,d,e", 0, SockMapResult::malformed, "more than 4 channels"},
    {"space in a name", "vcan 0", 0, SockMapResult::malformed, "character ' '"},
    {"slash in a name", "can0/1", 0, SockMapResult::malformed, "character '/'"},
    {"colon in a name", "eth0:1", 0, SockMapResult::malformed, "character ':'"},
    {"dot alone", ".", 0, SockMapResult::malformed, "not interface names"},
    {"dot dot", "can0,..", 0, SockMapResult::malformed, "card 0 channel 1"},
    {"fault in a card not asked for", "can0;bad name", 0, SockMapResult::malformed,
     "card 1 channel 0"},
};

// Turns a parsed card back into the comma form of the setting, so one string comparison covers the
// number of channels, the names and their order. Only the first map.channels entries are read.
std::string join_names(const SockCardMap &map) {
    std::string joined;
    // The comma goes in front of each name but the first, so one channel gives "vcan0" and two
    // give "vcan0,vcan0".
    for (int i = 0; i < map.channels; ++i)
        joined += (i ? "," : "") + std::string(map.ifname[i]);
    return joined;
}

// Gives each row a new map and a new error buffer, so nothing carries over from the row before.
// What is checked next depends on the result: the names for ok, the message for malformed, nothing
// more for no_card.
TEST(SocketcanMap, Table) {
    for (const MapCase &c : map_cases) {
        SCOPED_TRACE(c.intent);
        SockCardMap map;
        char error[512] = "";
        SockMapResult result =
            canlib::sock_parse_map(c.setting, c.dev_idx, map, error, sizeof error);
        // An ASSERT, since the branches below are picked by the expected result and would read a
        // map or message that was not made if the real one differed. It leaves the whole test, so
        // later rows do not run after a mismatch.
        ASSERT_EQ(result, c.result);
        if (c.result == SockMapResult::ok) {
            EXPECT_EQ(join_names(map), c.names);
        } else if (c.result == SockMapResult::malformed) {
            std::string text = error;
            // rfind with position 0 can only match at the very start, so this is a prefix test:
            // the message must open with the variable's name and the quote before its value.
            EXPECT_EQ(text.rfind("CANTEST_SOCKETCAN=\"", 0), 0u) << text;
            // The row gives only the telling part of the message, such as "card 1 channel 0" for
            // "can0;;can1": cards and channels are counted from 0, and the empty card between the
            // semicolons is card 1.
            EXPECT_NE(text.find(c.names), std::string::npos) << text;
            EXPECT_EQ(map.channels, 0) << "a malformed setting must leave the map alone";
        }
    }
}

TEST(SocketcanMap, CardCountForMessages) {
    // Cards are the parts between semicolons, whatever number of channels each has: two, one and
    // one channel here make 3 cards.
    EXPECT_EQ(canlib::sock_map_cards("can0,can1;can2;vcan0"), 3);
    EXPECT_EQ(canlib::sock_map_cards("can0"), 1);
    EXPECT_EQ(canlib::sock_map_cards("can0;"), 0); // malformed
    // An unset variable gives 0, the same as a malformed one, so the count alone does not tell the
    // two apart.
    EXPECT_EQ(canlib::sock_map_cards(nullptr), 0);
}

// The test setting that makes one channel deaf: a channel index or nothing.
TEST(SocketcanDeafSetting, Table) {
    // The result is a channel index from 0 to 3, or one of two negative values: -1 when nothing is
    // set, which the empty string counts as too, and -2 when the text is not exactly one of the
    // allowed indexes. "01" is therefore refused although its number would be in range.
    const struct {
        const char *intent;
        const char *setting;
        int result;
    } cases[] = {
        {"not set", nullptr, -1},
        {"empty: not set", "", -1},
        {"channel 1", "1", 1},
        {"the last channel", "3", 3},
        {"past the four channels", "4", -2},
        {"a leading zero", "01", -2},
        {"a name, not an index", "can1", -2},
        {"negative", "-1", -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        char error[256] = "";
        EXPECT_EQ(canlib::sock_parse_deaf(c.setting, error, sizeof error), c.result);
        // The message is compared whole, and only for -2. The rows with that result all have a
        // setting that is not null, which the std::string built from it below needs.
        if (c.result == -2) {
            EXPECT_EQ(std::string(error),
                      "CANTEST_SOCKETCAN_TEST_DEAF=\"" + std::string(c.setting) +
                          "\": expected a channel index, 0 to 3 (a test setting: that channel's "
                          "socket passes no frame)");
        }
    }
}

// A stream's gather: the longest unless, at the rate the last call saw, the
// room would fill sooner; never a wait that leaves more than the room
// waiting, whatever the rate.
TEST(SocketcanStreamGather, Table) {
    constexpr int64_t ms = 1000000;
    // The wait is the time the room takes to fill at the last rate, room * span / taken, and at
    // most the longest wait. 208 frames of room with 1000 taken in 10 ms give 208 * 10000000 /
    // 1000 = 2080000 ns; 1000 frames of room with 250 taken in 4 ms give exactly 16 ms. With no
    // frames or no span there is no rate to divide by, and the longest wait is used.
    const struct {
        const char *intent;
        uint64_t room, taken;
        // Both in nanoseconds. The last row's span of 2^62 ns times a room of 1000 is past the
        // range of 64 bits, so the product cannot simply be formed in an int64_t; the answer must
        // still be the longest wait.
        int64_t span, nap;
    } cases[] = {
        {"no rate yet: no frames", 1000, 0, 4 * ms, 16 * ms},
        {"no rate yet: no span", 1000, 500, 0, 16 * ms},
        {"a slow stream waits the longest", 1000, 250, 4 * ms, 16 * ms},
        {"a buffer's worth exactly at the longest", 1000, 1000, 16 * ms, 16 * ms},
        {"a buffer in 2 ms", 1000, 1000, 2 * ms, 2 * ms},
        {"four buffers in 4 ms", 1000, 4000, 4 * ms, 1 * ms},
        {"a small socket's room", 208, 1000, 10 * ms, 2080000},
        {"a very fast stream: below a microsecond", 1000, 1000000000, 1000 * ms, 1000},
        {"a long quiet span does not overflow", 1000, 1, int64_t{1} << 62, 16 * ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        // The first argument is the longest wait, held at 16 ms for all rows, so an expected nap
        // of 16 * ms means the limit was reached or no rate was known.
        EXPECT_EQ(canlib::sock_stream_nap_ns(16 * ms, c.room, c.taken, c.span), c.nap);
    }
}

// The room a gather may fill: the caller's buffer, or half the frames the
// socket's buffer holds when that is less.
TEST(SocketcanGatherRoom, Table) {
    // The rows count 1024 bytes of socket buffer for a frame: 425984 / 1024 = 416 frames, half of
    // which is 208. A buffer of 16 << 20 bytes holds 16384 such frames, and half of that is above
    // the caller's 1000, so the caller's number stands. 1500 bytes hold one frame, whose half
    // would round to 0; the result is kept at 1 so that a gather has room for at least one frame.
    const struct {
        const char *intent;
        uint32_t capacity;
        // The socket's receive buffer in bytes; 0 stands for a size that is not known.
        int rcvbuf;
        uint64_t room;
    } cases[] = {
        {"the 8 MB asked for, doubled by the kernel: the caller's buffer", 1000, 16 << 20, 1000},
        {"rmem_max's default, doubled: half of 416 frames", 1000, 425984, 208},
        {"a small caller's buffer", 64, 425984, 64},
        {"not known: one frame", 1000, 0, 1},
        {"smaller than two frames: one", 1000, 1500, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        EXPECT_EQ(canlib::sock_gather_room(c.capacity, c.rcvbuf), c.room);
    }
}

// The bench setting for a stream's gather: whole ms from 1 to 100, else the
// default, so a typo never sets a wait the bench did not mean.
TEST(SocketcanGatherSetting, Table) {
    // 4 ms, a value that no accepted row below gives, so a row that expects the fallback cannot
    // pass by having its number read, nor the other way round.
    constexpr int64_t fallback = 4000000;
    // The text must be a plain whole number with no sign, space, unit, fraction or leading zero.
    // Reading only the digits at the front would take "8ms" as 8 and "2.5" as 2; both must give
    // the fallback instead. The range ends are covered from both sides: 1 and 100 are taken, 0 and
    // 101 are not.
    const struct {
        const char *intent;
        const char *setting;
        int64_t ns;
    } cases[] = {
        {"not set", nullptr, fallback},
        {"empty", "", fallback},
        {"the shortest", "1", 1000000},
        {"eight", "8", 8000000},
        {"two digits", "16", 16000000},
        {"the longest", "100", 100000000},
        {"past the longest", "101", fallback},
        {"far past, four digits", "1000", fallback},
        {"zero: no gather is no stream's", "0", fallback},
        {"a leading zero", "08", fallback},
        {"a sign", "+8", fallback},
        {"negative", "-8", fallback},
        {"a unit after it", "8ms", fallback},
        {"a fraction", "2.5", fallback},
        {"a space", " 8", fallback},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        EXPECT_EQ(canlib::sock_parse_gather_ns(c.setting, fallback), c.ns);
    }
}

// ---- frames, tool to kernel

CanFrame tool_frame(uint32_t id, uint8_t extended, uint8_t remote, uint8_t length,
                    std::vector<uint8_t> data, uint8_t tx_type = 0) {
    // Zeroed first, so that fields not set here and data bytes not listed are 0. The comparisons
    // of whole records with memcmp depend on that.
    CanFrame f = {};
    f.ID = id;
    f.Extended = extended;
    f.RemoteFlag = remote;
    f.Length = length;
    f.TxType = tx_type;
    // Length and the number of data bytes are independent, so a row can have a Length of 12 with 8
    // bytes, or a Length of 2 with 4 bytes. The bound of 8 keeps a longer list inside Data.
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        f.Data[i] = data[i];
    return f;
}

struct ToKernelCase {
    const char *intent;
    CanFrame in;
    // The ID with the kernel's flag bits already in it: CAN_EFF_FLAG for an extended frame and
    // CAN_RTR_FLAG for a remote one.
    canid_t can_id;
    uint8_t len;
    // All 8 bytes are compared. Those a row does not list are 0, so a row also states that bytes
    // past the length, and the data of a remote frame, go out as 0.
    uint8_t data[8];
};

// The tool's ID may have bits above its width, and the kernel uses bits 29 to 31 of can_id as
// flags, so the cut has to come before a flag is added. 0xFFFFF926 & 0x7FF is 0x126, and
// 0x49893126 & 0x1FFFFFFF is 0x09893126. Without the cut, an extended ID of all ones would also
// turn on the remote and error flags.
const ToKernelCase to_kernel_cases[] = {
    {"standard frame as generated",
     tool_frame(0x126, 0, 0, 2, {0x12, 0x34}),
     0x126,
     2,
     {0x12, 0x34}},
    {"standard ID cut to 11 bits", tool_frame(0xFFFFF926, 0, 0, 1, {0x26}), 0x126, 1, {0x26}},
    {"extended ID: bits 29-31 cut before the flag",
     tool_frame(0x49893126, 1, 0, 2, {0x12, 0x34}),
     0x09893126 | CAN_EFF_FLAG,
     2,
     {0x12, 0x34}},
    {"extended ID all ones: no error or remote flag set",
     tool_frame(0xFFFFFFFF, 1, 0, 0, {}),
     0x1FFFFFFF | CAN_EFF_FLAG,
     0,
     {}},
    {"any nonzero Extended means extended",
     tool_frame(0x123, 0x80, 0, 0, {}),
     0x123 | CAN_EFF_FLAG,
     0,
     {}},
    {"remote frame keeps its DLC, carries no data",
     tool_frame(0x7FF, 0, 1, 3, {1, 2, 3}),
     0x7FF | CAN_RTR_FLAG,
     3,
     {}},
    {"extended remote frame",
     tool_frame(0x1ABCDEF, 1, 1, 8, {}),
     0x1ABCDEF | CAN_EFF_FLAG | CAN_RTR_FLAG,
     8,
     {}},
    {"Length above 8 sends 8 bytes",
     tool_frame(0x1, 0, 0, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
     0x1,
     8,
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {"bytes past Length are not sent", tool_frame(0x2, 0, 0, 2, {9, 8, 7, 6}), 0x2, 2, {9, 8}},
    {"self-test TxType is not carried", tool_frame(0x3, 0, 0, 1, {5}, 2), 0x3, 1, {5}},
};

TEST(SocketcanFrame, ToKernel) {
    for (const ToKernelCase &c : to_kernel_cases) {
        SCOPED_TRACE(c.intent);
        CanFdFrame in;
        // The rows are classic records while sock_to_kernel takes the FD record, so the input
        // passes through the same conversion a classic frame would need.
        can_classic_to_fd(c.in, in);
        canfd_frame wire;
        memset(&wire, 0xAA, sizeof wire); // stale bytes must not survive
        // The return value is the number of bytes to hand to the socket. The kernel tells the two
        // frame forms apart by that size, so a classic frame has to give exactly CAN_MTU, 16
        // bytes.
        ASSERT_EQ(canlib::sock_to_kernel(in, wire), size_t{CAN_MTU});
        can_frame out;
        memcpy(&out, &wire, sizeof out); // a classic frame is the head of a canfd_frame
        EXPECT_EQ(out.can_id, c.can_id) << std::hex << out.can_id;
        EXPECT_EQ(out.len, c.len);
        EXPECT_EQ(memcmp(out.data, c.data, 8), 0);
        // These header bytes lie between the length and the data and are within the 16 bytes sent.
        // The buffer was filled with 0xAA, so a mapping that leaves one of them alone shows here.
        EXPECT_EQ(out.__pad, 0);
        EXPECT_EQ(out.__res0, 0);
        EXPECT_EQ(out.len8_dlc, 0);
    }
}

// ---- frames, kernel to tool

can_frame kernel_frame(canid_t id, uint8_t len, std::vector<uint8_t> data) {
    can_frame f;
    // Clears the reserved header bytes too, since the tests copy this struct into the wire buffer
    // as raw bytes.
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.len = len;
    // len and the data are set independently, so a row can have a len of 15 with 8 bytes of data,
    // or a len of 1 followed by bytes that must not reach the tool.
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = data[i];
    return f;
}

struct FromKernelCase {
    const char *intent;
    can_frame in;
    // False for a frame the mapping must refuse; the row's out is then not looked at and stays
    // empty.
    bool delivered;
    CanFrame out; // TimeStamp, TimeFlag 0: set by the receive path
};

// The kernel's flags move out of the ID into fields: 0x09893126 | CAN_EFF_FLAG becomes the ID
// 0x09893126 with Extended 1. An error frame is known by CAN_ERR_FLAG alone, whatever else is set,
// so the row that has the extended flag as well must not come out as an extended frame.
const FromKernelCase from_kernel_cases[] = {
    {"standard frame", kernel_frame(0x126, 2, {0x12, 0x34}), true,
     tool_frame(0x126, 0, 0, 2, {0x12, 0x34})},
    {"extended frame: flag off the ID, Extended 1",
     kernel_frame(0x09893126 | CAN_EFF_FLAG, 2, {0x12, 0x34}), true,
     tool_frame(0x09893126, 1, 0, 2, {0x12, 0x34})},
    {"remote frame: flag at offset 10, no data", kernel_frame(0x55 | CAN_RTR_FLAG, 4, {1, 2, 3}),
     true, tool_frame(0x55, 0, 1, 4, {})},
    {"extended remote frame", kernel_frame(0x1FFFFFFF | CAN_EFF_FLAG | CAN_RTR_FLAG, 0, {}), true,
     tool_frame(0x1FFFFFFF, 1, 1, 0, {})},
    {"bytes past len are 0 for the tool", kernel_frame(0x10, 1, {7, 7, 7, 7}), true,
     tool_frame(0x10, 0, 0, 1, {7})},
    {"a len above 8 gives 8", kernel_frame(0x11, 15, {1, 2, 3, 4, 5, 6, 7, 8}), true,
     tool_frame(0x11, 0, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
    {"error frame: not for the tool",
     kernel_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, {}),
     false,
     {}},
    {"error frame with the extended flag too",
     kernel_frame(CAN_ERR_FLAG | CAN_EFF_FLAG | 0x4, 8, {}),
     false,
     {}},
};

TEST(SocketcanFrame, FromKernel) {
    for (const FromKernelCase &c : from_kernel_cases) {
        SCOPED_TRACE(c.intent);
        canfd_frame wire = {};
        // A can_frame has the layout of the first 16 bytes of a canfd_frame, so a classic frame
        // can be received into the larger buffer. The remaining bytes stay 0.
        memcpy(&wire, &c.in, sizeof c.in);
        CanFdFrame got;
        // Filled with a pattern so that a field the mapping forgets holds 0xAA and not a 0 that
        // happens to be right.
        memset(&got, 0xAA, sizeof got);
        bool delivered = canlib::sock_from_kernel(wire, CAN_MTU, got);
        ASSERT_EQ(delivered, c.delivered);
        if (delivered) {
            EXPECT_EQ(got.Kind, CAN_KIND_CLASSIC);
            EXPECT_EQ(got.Flags, 0);
            CanFrame out;
            memset(&out, 0xAA, sizeof out);
            ASSERT_EQ(got.Kind, CAN_KIND_CLASSIC);
            can_classic_from_fd(got, out);
            // Compares the whole record, so the data bytes past Length and the time fields must be
            // 0 as well. That works because tool_frame starts from a zeroed record.
            EXPECT_EQ(memcmp(&out, &c.out, sizeof out), 0)
                << "ID " << std::hex << out.ID << " Extended " << int(out.Extended) << " Remote "
                << int(out.RemoteFlag) << " Length " << std::dec << int(out.Length);
        }
    }
}

// The receive path's straight classic mapping gives, byte for byte, the
// record of the FD record and the front's conversion: for every case above
// the kernel delivers, and for every len the kernel might give (up to 15,
// above CAN_MAX_DLEN), standard, extended and remote, with bytes past len
// that are not 0 and bits above the ID.
TEST(SocketcanFrame, FromKernelClassicIsTheTwoStepMapping) {
    // Holds only frames that the first mapping delivers, since the loop at the end asserts that it
    // returns true; the error frames of the table are left out.
    std::vector<canfd_frame> wires;
    for (const FromKernelCase &c : from_kernel_cases) {
        canfd_frame wire = {};
        memcpy(&wire, &c.in, sizeof c.in);
        if (c.delivered)
            wires.push_back(wire);
    }
    // The last ID has bits 24 to 28 set but no extended flag. It is a standard frame, so both
    // mappings must cut it to 0x5A5.
    const canid_t ids[] = {0x126,
                           0x7FF,
                           0x1FFFFFFF | CAN_EFF_FLAG,
                           0x09893126 | CAN_EFF_FLAG,
                           0x123 | CAN_RTR_FLAG,
                           0x0ABCDEF | CAN_EFF_FLAG | CAN_RTR_FLAG,
                           0x5A5 | 0x1F000000};
    for (canid_t id : ids)
        for (int len = 0; len <= 15; ++len) {
            canfd_frame wire;
            // The pattern fills the data, the flags byte and the reserved bytes. With len 3, for
            // example, data bytes 3 to 7 hold 0xA5 on the wire, and both mappings have to give 0
            // for them.
            memset(&wire, 0xA5, sizeof wire);
            wire.can_id = id;
            wire.len = static_cast<uint8_t>(len);
            wires.push_back(wire);
        }
    for (const canfd_frame &wire : wires) {
        SCOPED_TRACE(testing::Message() << "can_id 0x" << std::hex << wire.can_id << " len "
                                        << std::dec << int(wire.len));
        CanFdFrame fd;
        ASSERT_TRUE(canlib::sock_from_kernel(wire, CAN_MTU, fd));
        CanFrame two_step, straight;
        // The two records start with different patterns on purpose. A byte that neither mapping
        // writes would be 0xAA in one and 0x55 in the other, so the comparison fails; with equal
        // patterns it would pass unseen.
        memset(&two_step, 0xAA, sizeof two_step);
        memset(&straight, 0x55, sizeof straight);
        ASSERT_EQ(fd.Kind, CAN_KIND_CLASSIC);
        can_classic_from_fd(fd, two_step);
        // The straight mapping is given no size, unlike sock_from_kernel, so it has to be called
        // with frames already known to be classic.
        canlib::sock_from_kernel_classic(wire, straight);
        EXPECT_EQ(memcmp(&straight, &two_step, sizeof straight), 0);
    }
}

// The transmit path's straight classic mapping writes the 16 bytes the
// kernel reads exactly as the FD record and sock_to_kernel would: for
// standard, extended and remote records, IDs with bits above their width,
// every Length up to 15 (above 8 is cut to 8) and data bytes past Length.
TEST(SocketcanFrame, ToKernelClassicIsTheTwoStepMapping) {
    // Each head is run with 16 lengths, 0 to 15. 0xFFFFF926 and 0xFFFFFFFF have bits above the
    // width of their kind of ID, and the remote heads check that the filled data bytes are not
    // sent.
    const struct {
        uint32_t id;
        uint8_t extended, remote;
    } heads[] = {{0x126, 0, 0},      {0x7FF, 0, 0}, {0xFFFFF926, 0, 0}, {0x09893126, 1, 0},
                 {0xFFFFFFFF, 1, 0}, {0x123, 0, 1}, {0x1ABCDEF, 1, 1},  {0, 0, 0}};
    for (const auto &h : heads)
        for (int length = 0; length <= 15; ++length) {
            SCOPED_TRACE(testing::Message()
                         << "ID 0x" << std::hex << h.id << std::dec << " Extended "
                         << int(h.extended) << " Remote " << int(h.remote) << " Length " << length);
            CanFrame in;
            // Leaves 0x5A in the data and in the fields not set below, so a byte that is copied
            // when it should not be is not 0 and shows in the result.
            memset(&in, 0x5A, sizeof in);
            in.ID = h.id;
            in.Extended = h.extended;
            in.RemoteFlag = h.remote;
            in.Length = static_cast<uint8_t>(length);
            in.TxType = 2;
            CanFdFrame fd;
            can_classic_to_fd(in, fd);
            canfd_frame two_step, straight;
            // Different patterns again, so a byte among the first 16 that both mappings leave
            // unwritten makes the comparison fail.
            memset(&two_step, 0xAA, sizeof two_step);
            memset(&straight, 0x55, sizeof straight);
            ASSERT_EQ(canlib::sock_to_kernel(fd, two_step), size_t{CAN_MTU});
            ASSERT_EQ(canlib::sock_to_kernel_classic(in, straight), size_t{CAN_MTU});
            // Only CAN_MTU bytes are compared. What follows them in the buffers is not part of a
            // classic frame and may still hold the two different fill patterns, so comparing the
            // full size of the structs would be wrong.
            EXPECT_EQ(memcmp(&straight, &two_step, CAN_MTU), 0);
        }
}

// A generated extended frame comes back as the bus carries it: the bits
// above 29 gone, everything the frame rule reads intact.
TEST(SocketcanFrame, RoundTripKeepsWhatTheBusCarries) {
    CanFrame sent = tool_frame(0x49893126, 1, 0, 2, {0x12, 0x34}, 3);
    CanFdFrame in, back;
    can_classic_to_fd(sent, in);
    canfd_frame wire;
    size_t size = canlib::sock_to_kernel(in, wire);
    // The size from sock_to_kernel is passed on, as a socket read would give it. It is what makes
    // the receiving side take these bytes as classic.
    ASSERT_TRUE(canlib::sock_from_kernel(wire, size, back));
    CanFrame got;
    ASSERT_EQ(back.Kind, CAN_KIND_CLASSIC);
    can_classic_from_fd(back, got);
    EXPECT_EQ(got.ID, 0x09893126u);
    EXPECT_EQ(got.Extended, 1);
    EXPECT_EQ(got.Length, 2);
    EXPECT_EQ(got.Data[0], 0x12);
    EXPECT_EQ(got.Data[1], 0x34);
    // Sent with a TxType of 3. The bus frame has no place for it, so the received record must have
    // 0.
    EXPECT_EQ(got.TxType, 0);
    EXPECT_EQ(got.RemoteFlag, 0);
}

// ---- FD frames, both ways

CanFdFrame fd_record(uint32_t id, uint8_t extended, uint8_t length, uint8_t flags,
                     uint8_t first = 0x40) {
    CanFdFrame f = {};
    f.ID = id;
    f.Extended = extended;
    f.Kind = CAN_KIND_FD;
    f.Length = length;
    f.Flags = flags;
    // The loop has no bound of its own, so length must not be above the size of Data. The bytes
    // count up from first; with the default, 64 bytes run from 0x40 to 0x7F.
    for (uint32_t i = 0; i < length; ++i)
        f.Data[i] = static_cast<uint8_t>(first + i);
    return f;
}

// Builds the kernel's form with the same counting data as fd_record, so a record and a wire frame
// of equal length and equal first byte match without listing the data in the table.
canfd_frame fd_wire(canid_t id, uint8_t len, uint8_t flags, uint8_t first = 0x40) {
    canfd_frame f = {};
    f.can_id = id;
    f.len = len;
    f.flags = flags;
    for (uint32_t i = 0; i < len && i < CANFD_MAX_DLEN; ++i)
        f.data[i] = static_cast<uint8_t>(first + i);
    return f;
}

struct FdToKernelCase {
    const char *intent;
    CanFdFrame in;
    canfd_frame out;
};

// The tool's and the kernel's flag bits are separate sets of constants, so each known flag is
// translated and other bits are dropped: Flags 0xFF gives CANFD_BRS | CANFD_ESI and nothing more.
// The frame of no data shows that the FD form comes from Kind and not from the length.
const FdToKernelCase fd_to_kernel_cases[] = {
    {"64 bytes with BRS: 72 bytes on the socket, BRS set", fd_record(0x123, 0, 64, CAN_FD_BRS),
     fd_wire(0x123, 64, CANFD_BRS)},
    {"without BRS: no flag", fd_record(0x123, 0, 12, 0), fd_wire(0x123, 12, 0)},
    {"ESI is carried", fd_record(0x7, 0, 1, CAN_FD_ESI), fd_wire(0x7, 1, CANFD_ESI)},
    {"Flags bits beyond BRS and ESI are not sent", fd_record(0x8, 0, 2, 0xFF),
     fd_wire(0x8, 2, CANFD_BRS | CANFD_ESI)},
    {"extended ID cut to 29 bits before the flag", fd_record(0xE9893126, 1, 48, CAN_FD_BRS),
     fd_wire(0x09893126 | CAN_EFF_FLAG, 48, CANFD_BRS)},
    {"an FD frame of no data is still FD", fd_record(0x9, 0, 0, CAN_FD_BRS),
     fd_wire(0x9, 0, CANFD_BRS)},
};

TEST(SocketcanFdFrame, ToKernel) {
    for (const FdToKernelCase &c : fd_to_kernel_cases) {
        SCOPED_TRACE(c.intent);
        canfd_frame out;
        memset(&out, 0xAA, sizeof out);
        ASSERT_EQ(canlib::sock_to_kernel(c.in, out), size_t{CANFD_MTU});
        // All of the struct is compared. fd_wire leaves the bytes past len and the reserved ones
        // at 0, so the mapping must clear them over the 0xAA fill.
        EXPECT_EQ(memcmp(&out, &c.out, sizeof out), 0)
            << std::hex << "can_id " << out.can_id << " len " << int(out.len) << " flags "
            << int(out.flags);
    }
}

struct FdFromKernelCase {
    const char *intent;
    canfd_frame in;
    // The number of bytes the socket gave. CAN_MTU means classic and CANFD_MTU means FD; the
    // length field cannot decide it, since both kinds can have 8 bytes or fewer.
    size_t size;
    bool delivered;
    CanFdFrame out;
};

CanFdFrame classic_record(uint32_t id, uint8_t length, uint8_t first = 0x40) {
    // Uses fd_record for the ID and the counting data, as a standard frame without flags, and then
    // changes the kind.
    CanFdFrame f = fd_record(id, 0, length, 0, first);
    f.Kind = CAN_KIND_CLASSIC;
    return f;
}

// The size is judged first: 13 bytes is neither form and is refused though the frame in it looks
// sound. A len of 13 lies between the FD lengths 12 and 16, so the tool gets 16, as its record has
// to hold a length that a DLC can express.
const FdFromKernelCase fd_from_kernel_cases[] = {
    {"64 bytes with BRS", fd_wire(0x123, 64, CANFD_BRS), CANFD_MTU, true,
     fd_record(0x123, 0, 64, CAN_FD_BRS)},
    {"FDF, as a ctucanfd controller sets it, is read as a mask and dropped",
     fd_wire(0x123, 16, CANFD_BRS | CANFD_FDF), CANFD_MTU, true,
     fd_record(0x123, 0, 16, CAN_FD_BRS)},
    {"ESI arrives as sent", fd_wire(0x5, 8, CANFD_ESI), CANFD_MTU, true,
     fd_record(0x5, 0, 8, CAN_FD_ESI)},
    {"a 72-byte frame of 8 bytes is FD, not classic", fd_wire(0x6, 8, 0), CANFD_MTU, true,
     fd_record(0x6, 0, 8, 0)},
    {"a len that is no FD length is padded up to the next", fd_wire(0x7, 13, 0), CANFD_MTU, true,
     [] {
         // fd_record counts through all 16 bytes, but only 13 came from the wire. The last three
         // are padding and are set to 0 here.
         CanFdFrame f = fd_record(0x7, 0, 16, 0);
         for (int i = 13; i < 16; ++i)
             f.Data[i] = 0;
         return f;
     }()},
    {"extended FD frame", fd_wire(0x1ABCDEF | CAN_EFF_FLAG, 20, CANFD_BRS), CANFD_MTU, true,
     fd_record(0x1ABCDEF, 1, 20, CAN_FD_BRS)},
    {"a 16-byte frame is classic", fd_wire(0x10, 3, 0), CAN_MTU, true, classic_record(0x10, 3)},
    {"a size that is neither: not for the tool", fd_wire(0x11, 3, 0), 13, false, {}},
    {"an error frame: not for the tool",
     fd_wire(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, 0),
     CAN_MTU,
     false,
     {}},
};

TEST(SocketcanFdFrame, FromKernel) {
    for (const FdFromKernelCase &c : fd_from_kernel_cases) {
        SCOPED_TRACE(c.intent);
        CanFdFrame out;
        memset(&out, 0xAA, sizeof out);
        // Also stops before the comparison when a refused frame is delivered or the other way
        // round, as out would then not hold what the row describes.
        ASSERT_EQ(canlib::sock_from_kernel(c.in, c.size, out), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(memcmp(&out, &c.out, sizeof out), 0)
                << "ID " << std::hex << out.ID << " Kind " << int(out.Kind) << " Length "
                << std::dec << int(out.Length) << " Flags " << int(out.Flags);
        }
    }
}

// Every FD length, with and without BRS, standard and extended: back as
// sent, and never taken for a classic frame.
TEST(SocketcanFdFrame, RoundTripEveryLength) {
    // Goes over DLCs, not lengths, because the lengths above 8 have gaps; can_fd_dlc_to_len gives
    // one valid length for each.
    for (uint32_t dlc = 0; dlc <= CAN_FD_MAX_DLC; ++dlc)
        for (uint8_t flags : {uint8_t{0}, CAN_FD_BRS})
            for (uint8_t extended : {0, 1}) {
                uint8_t len = static_cast<uint8_t>(can_fd_dlc_to_len(dlc));
                SCOPED_TRACE(testing::Message() << "len " << int(len) << " flags " << int(flags)
                                                << " extended " << int(extended));
                // The extended ID needs more than 11 bits, so losing the extended flag would
                // change it. The first data byte differs for each DLC: DLC 2 starts at 34 and DLC
                // 15 at 255, from where the next byte wraps to 0.
                CanFdFrame sent = fd_record(extended ? 0x1234567 : 0x345, extended, len, flags,
                                            static_cast<uint8_t>(dlc * 17));
                canfd_frame wire;
                size_t size = canlib::sock_to_kernel(sent, wire);
                CanFdFrame got;
                ASSERT_TRUE(canlib::sock_from_kernel(wire, size, got));
                // sent was zeroed before it was filled, so the mapping must also write zeros to
                // the data bytes past the length; got has no initial value here.
                EXPECT_EQ(memcmp(&got, &sent, sizeof got), 0);
                EXPECT_NE(got.Kind, CAN_KIND_CLASSIC); // no classic record holds it
            }
}

// ---- receive time

TEST(SocketcanTime, TenthsOfMillisecondsSinceOpen) {
    // The time of the open in nanoseconds since 1970. A realistic size matters, as it is far past
    // 32 bits: the difference has to be taken in 64 bits before it is cut down to the stamp.
    const int64_t open = 1700000000LL * 1000000000LL;
    // One unit is 100000 ns, and a part of a unit is dropped, so 99999 ns is still 0. The stamp
    // has 32 bits and starts again after 2^32 units, about 4.97 days: (2^32 * 100000 + 300000) /
    // 100000 is 2^32 + 3, which leaves 3. A receive time before the open gives 0, where a plain
    // conversion of the negative difference would give a huge stamp.
    const struct {
        const char *intent;
        int64_t rx_ns;
        uint32_t stamp;
    } cases[] = {
        {"at the open", open, 0},
        {"just under 0.1 ms", open + 99999, 0},
        {"0.1 ms", open + 100000, 1},
        {"one second", open + 1000000000, 10000},
        {"before the open (clock stepped back)", open - 5000000, 0},
        {"wraps at 2^32 units", open + (int64_t{1} << 32) * 100000 + 300000, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        EXPECT_EQ(canlib::sock_timestamp(c.rx_ns, open), c.stamp);
    }
}

// ---- reading an interface

// The loopback interface every machine has: it exists, has the flags sysfs
// shows (up or not: a VM's guest may leave it down), and is no CAN
// interface (no kind); a missing one is no error, only absent.
TEST(SocketcanLinkRead, LoopbackAndMissingInterface) {
    SockLink link;
    char error[256] = "";
    ASSERT_TRUE(canlib::sock_read_link("lo", link, error, sizeof error)) << error;
    EXPECT_TRUE(link.exists);
    EXPECT_EQ(link.index, static_cast<int>(if_nametoindex("lo")));
    unsigned sysfs_flags = 0;
    // If the file cannot be opened, the comparison of the flags is skipped and the other checks
    // still run.
    if (FILE *f = fopen("/sys/class/net/lo/flags", "r")) {
        // %x also accepts the 0x prefix that sysfs writes before the number.
        EXPECT_EQ(fscanf(f, "%x", &sysfs_flags), 1);
        fclose(f);
        // sysfs leaves out the flags the kernel works out when asked
        // (IFF_RUNNING and the like).
        const unsigned set = IFF_UP | IFF_LOOPBACK;
        // Compares only the two flags in the mask, so IFF_UP may be on or off as long as both
        // sources agree.
        EXPECT_EQ(link.flags & set, sysfs_flags & set);
        EXPECT_NE(link.flags & IFF_LOOPBACK, 0u);
    }
    EXPECT_EQ(link.type, ARPHRD_LOOPBACK);
    EXPECT_STREQ(link.kind, "");
    EXPECT_FALSE(link.has_bittiming);

    // Set by hand so that the next read has to clear it; otherwise a value left from the loopback
    // read could not be told from a result.
    link.exists = true;
    // A missing interface still returns true. False is kept for a read that failed, so a caller
    // has to look at exists before it uses the other fields.
    ASSERT_TRUE(canlib::sock_read_link("nosuchcan97", link, error, sizeof error)) << error;
    EXPECT_FALSE(link.exists);
    EXPECT_EQ(link.index, 0);
}

// ---- the TDC, from the kernel's answer about a link

// Netlink attributes as the kernel lays them out: a 4-byte header (length,
// type), the payload, padding to 4 bytes.
class Attrs {
  public:
    // length_told replaces the length in the header while the payload stays as it is, which lets a
    // test build an attribute that claims too much or too little. 0 means the true length.
    Attrs &raw(uint16_t type, const void *data, size_t n, uint16_t length_told = 0) {
        // The length counts the header and the payload but not the padding: a payload of 1 byte
        // gives 5, although the attribute takes up 8 bytes.
        nlattr head = {static_cast<uint16_t>(length_told ? length_told : NLA_HDRLEN + n), type};
        const auto *h = reinterpret_cast<const unsigned char *>(&head);
        bytes_.insert(bytes_.end(), h, h + sizeof head);
        const auto *d = static_cast<const unsigned char *>(data);
        bytes_.insert(bytes_.end(), d, d + n);
        // resize adds zero bytes, so the next attribute starts on a multiple of 4, where a reader
        // looks for it.
        bytes_.resize(NLA_ALIGN(bytes_.size()));
        // Returning the object lets calls be chained, and the order of the chain is the order of
        // the attributes in the bytes.
        return *this;
    }
    Attrs &u32(uint16_t type, uint32_t v) { return raw(type, &v, sizeof v); }
    // The ending NUL is part of the payload, so "can" takes 4 bytes.
    Attrs &str(uint16_t type, const char *text) { return raw(type, text, strlen(text) + 1); }
    Attrs &nest(uint16_t type, const Attrs &inner) {
        // The nested flag is in the same 16 bits as the type, so a reader has to mask it off
        // before comparing types. The inner bytes are copied, and inner may be a temporary.
        return raw(type | NLA_F_NESTED, inner.bytes_.data(), inner.bytes_.size());
    }
    Attrs &ctrlmode(uint32_t flags) {
        // The mask comes first and then the flags. The mask is all ones, so a reader that takes
        // the wrong one of the two would see every mode turned on.
        can_ctrlmode cm = {0xFFFFFFFF, flags};
        return raw(IFLA_CAN_CTRLMODE, &cm, sizeof cm);
    }
    const std::vector<unsigned char> &bytes() const { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
};

// A link's attributes around the CAN ones: name and MTU before, the kind,
// then the data.
Attrs can_link(const Attrs &can_data) {
    Attrs info;
    // The kind and the CAN data are side by side inside the link info, so the reader has to go
    // down through IFLA_LINKINFO and IFLA_INFO_DATA to reach the control mode and the TDC.
    info.str(IFLA_INFO_KIND, "can").nest(IFLA_INFO_DATA, can_data);
    Attrs link;
    link.str(IFLA_IFNAME, "can0").u32(IFLA_MTU, 72).nest(IFLA_LINKINFO, info);
    return link;
}

// The TDC constants a controller has, sent whether TDC is on or not.
Attrs tdc_const() {
    Attrs t;
    // Only limits, no value in use. A reader must not take TDCO_MAX 127, for example, for an
    // offset of 127.
    t.u32(IFLA_CAN_TDC_TDCV_MIN, 0)
        .u32(IFLA_CAN_TDC_TDCV_MAX, 127)
        .u32(IFLA_CAN_TDC_TDCO_MIN, 0)
        .u32(IFLA_CAN_TDC_TDCO_MAX, 127);
    return t;
}

std::string tdc_text(const canlib::SockTdc &t) {
    // A negative number means that the kernel did not tell the value and is shown as "-", so an
    // untold value cannot be mistaken for a told 0.
    auto v = [](int64_t x) { return x < 0 ? std::string("-") : std::to_string(x); };
    return std::string(t.mode) + " tdcv " + v(t.tdcv) + " tdco " + v(t.tdco) + " tdcf " + v(t.tdcf);
}

TEST(SocketcanTdc, FromTheNestedAttributes) {
    const uint32_t fd = CAN_CTRLMODE_FD;
    // The mode needs two things: control mode flags that can be read, and a TDC attribute. With
    // the flags but neither TDC bit set it is "off"; with no TDC attribute, or no readable flags,
    // it is empty, and the expected text then starts with a space. The two attributes may come in
    // either order, so the mode can only be settled after the walk.
    const struct {
        const char *intent;
        Attrs attrs;
        const char *want; // tdc_text of the result
    } cases[] = {
        {"auto: offset and filter window, no value (the driver does not read it back)",
         can_link(Attrs()
                      .ctrlmode(fd | CAN_CTRLMODE_TDC_AUTO)
                      .nest(IFLA_CAN_TDC,
                            tdc_const().u32(IFLA_CAN_TDC_TDCO, 15).u32(IFLA_CAN_TDC_TDCF, 0))),
         "auto tdcv - tdco 15 tdcf 0"},
        {"manual: all three",
         can_link(Attrs()
                      .ctrlmode(fd | CAN_CTRLMODE_TDC_MANUAL)
                      .nest(IFLA_CAN_TDC, tdc_const()
                                              .u32(IFLA_CAN_TDC_TDCV, 33)
                                              .u32(IFLA_CAN_TDC_TDCO, 10)
                                              .u32(IFLA_CAN_TDC_TDCF, 4))),
         "manual tdcv 33 tdco 10 tdcf 4"},
        {"the control mode after the TDC",
         can_link(Attrs()
                      .nest(IFLA_CAN_TDC, tdc_const().u32(IFLA_CAN_TDC_TDCO, 7))
                      .ctrlmode(fd | CAN_CTRLMODE_TDC_AUTO)),
         "auto tdcv - tdco 7 tdcf -"},
        {"a controller with TDC that is off: the constants only",
         can_link(Attrs().ctrlmode(fd).nest(IFLA_CAN_TDC, tdc_const())),
         "off tdcv - tdco - tdcf -"},
        {"no TDC at all: nothing told", can_link(Attrs().ctrlmode(fd)), " tdcv - tdco - tdcf -"},
        {"TDC but no control mode: values without a mode",
         can_link(Attrs().nest(IFLA_CAN_TDC, Attrs().u32(IFLA_CAN_TDC_TDCO, 9))),
         " tdcv - tdco 9 tdcf -"},
        {"a value shorter than a u32 is left out",
         can_link(Attrs()
                      .ctrlmode(fd | CAN_CTRLMODE_TDC_AUTO)
                      .nest(IFLA_CAN_TDC,
                            Attrs().raw(IFLA_CAN_TDC_TDCO, "\x05", 1).u32(IFLA_CAN_TDC_TDCF, 2))),
         "auto tdcv - tdco - tdcf 2"},
        {"a control mode too short to hold its flags: no mode",
         can_link(Attrs().raw(IFLA_CAN_CTRLMODE, "\x00\x00", 2).nest(IFLA_CAN_TDC, tdc_const())),
         " tdcv - tdco - tdcf -"},
        {"an attribute longer than its buffer ends the walk before the TDC",
         can_link(Attrs()
                      .raw(IFLA_CAN_CLOCK, "\0\0\0\0", 4, 200)
                      .nest(IFLA_CAN_TDC, tdc_const().u32(IFLA_CAN_TDC_TDCO, 15))),
         " tdcv - tdco - tdcf -"},
        {"a length below the header ends the walk",
         can_link(Attrs()
                      .raw(IFLA_CAN_CLOCK, "\0\0\0\0", 4, 2)
                      .ctrlmode(fd)
                      .nest(IFLA_CAN_TDC, tdc_const())),
         " tdcv - tdco - tdcf -"},
        {"TDC attributes outside IFLA_INFO_DATA are not the controller's",
         Attrs()
             .nest(IFLA_LINKINFO, Attrs().str(IFLA_INFO_KIND, "can"))
             .nest(IFLA_CAN_TDC, tdc_const().u32(IFLA_CAN_TDC_TDCO, 15)),
         " tdcv - tdco - tdcf -"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        // New for each row, so a value shown as "-" was never set and not left over from the row
        // before.
        canlib::SockTdc tdc;
        canlib::sock_parse_tdc(c.attrs.bytes().data(), c.attrs.bytes().size(), tdc);
        EXPECT_EQ(tdc_text(tdc), c.want);
    }
}

// Every cut of a good answer reads no further than it holds (ASan watches).
TEST(SocketcanTdc, ATruncatedAnswerIsReadOnlyAsFarAsItGoes) {
    Attrs whole = can_link(Attrs()
                               .ctrlmode(CAN_CTRLMODE_FD | CAN_CTRLMODE_TDC_AUTO)
                               .nest(IFLA_CAN_TDC, tdc_const().u32(IFLA_CAN_TDC_TDCO, 15)));
    const std::vector<unsigned char> &b = whole.bytes();
    // The link info is the last outer attribute and has nothing after it, so even a cut of one
    // byte makes its stated length longer than the buffer. The reader must then skip it whole,
    // which leaves the mode empty.
    for (size_t n = 0; n < b.size(); ++n) {
        // Each cut is copied to a vector of its own size. A shorter count on the full buffer would
        // let a read past the end land on valid memory, where ASan has nothing to report.
        std::vector<unsigned char> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        canlib::SockTdc tdc;
        canlib::sock_parse_tdc(cut.data(), cut.size(), tdc);
        EXPECT_STREQ(tdc.mode, "") << n << " bytes: the outer attribute is never whole";
    }
    canlib::SockTdc tdc;
    canlib::sock_parse_tdc(b.data(), b.size(), tdc);
    // The whole answer is read as a control, so the loop above cannot pass only because these
    // bytes never give a mode. TDCF was not put in, so it shows as "-".
    EXPECT_EQ(tdc_text(tdc), "auto tdcv - tdco 15 tdcf -");
}

// ---- the initialisation check

SockLink make_link(const char *kind, uint32_t flags, bool has_bittiming, uint32_t bitrate,
                   uint16_t type = ARPHRD_CAN) {
    // Describes an interface that exists, with a fixed index. The tests change only what the check
    // judges: kind, flags, type and bit timing.
    SockLink l;
    l.exists = true;
    l.index = 5;
    l.flags = flags;
    l.type = type;
    strncpy(l.kind, kind, sizeof l.kind - 1);
    l.has_bittiming = has_bittiming;
    l.bitrate = bitrate;
    return l;
}

struct CheckCase {
    const char *intent;
    const char *ifname;
    SockLink link;
    // The low byte is t0 and the high byte t1: 0x1c01 is t0=0x01 t1=0x1c, 250 kbit/s in this
    // table, and 0x1400 is t0=0x00 t1=0x14, 1 Mbit/s.
    uint16_t baud;      // t0 | t1 << 8, as the tool's Baud argument
    const char *reason; // null: passes; else a part of the reason
};

// A reason ends in the commands that put it right. "down" is in them only when the interface is
// up, because the kernel does not change the bit timing of a running CAN interface. A difference
// of 0.9% (1009000 for 1000000) passes and one of 1.1% (1011000) does not. A missing vcan1 can be
// created, so its commands are given, while a missing can7 gets no such check here.
const CheckCase check_cases[] = {
    {"vcan up passes", "vcan0", make_link("vcan", IFF_UP, false, 0), 0x1400, nullptr},
    {"vxcan up passes", "vxcan0", make_link("vxcan", IFF_UP, false, 0), 0x1c00, nullptr},
    {"can at 1 Mbit/s for 0x1400", "can0", make_link("can", IFF_UP, true, 1000000), 0x1400,
     nullptr},
    {"can at 500 kbit/s for 0x1c00", "can0", make_link("can", IFF_UP, true, 500000), 0x1c00,
     nullptr},
    {"can at 250 kbit/s for 0x1c01", "can1", make_link("can", IFF_UP, true, 250000), 0x1c01,
     nullptr},
    {"within 1%", "can0", make_link("can", IFF_UP, true, 1009000), 0x1400, nullptr},
    {"can without bit timing (rate unknown) passes", "can0", make_link("can", IFF_UP, false, 0),
     0x1400, nullptr},
    {"can at the wrong rate, up: down, rate, up", "can0", make_link("can", IFF_UP, true, 500000),
     0x1400,
     "can0 runs at 500000 bit/s, but t0=0x00 t1=0x14 mean 1000000 bit/s: ip link set can0 down "
     "&& ip link set can0 type can bitrate 1000000 && ip link set can0 up"},
    {"can at the wrong rate, down: rate, up", "can2", make_link("can", 0, true, 1000000), 0x1c01,
     "ip link set can2 type can bitrate 250000 && ip link set can2 up"},
    {"just over 1% off", "can0", make_link("can", IFF_UP, true, 1011000), 0x1400,
     "ip link set can0 type can bitrate 1000000"},
    {"can down, no bit rate yet", "can0", make_link("can", 0, false, 0), 0x1c00,
     "can0 is down and has no bit rate: ip link set can0 type can bitrate 500000 && ip link set "
     "can0 up"},
    {"can down at the right rate", "can0", make_link("can", 0, true, 500000), 0x1c00,
     "can0 is down: ip link set can0 up"},
    {"vcan down", "vcan0", make_link("vcan", 0, false, 0), 0x1400,
     "vcan0 is down: ip link set vcan0 up"},
    {"vcan missing: how to make it", "vcan1", SockLink(), 0x1400,
     "interface vcan1 does not exist: ip link add dev vcan1 type vcan && ip link set vcan1 up"},
    {"can missing", "can7", SockLink(), 0x1400, "interface can7 does not exist"},
    {"not a CAN interface", "eth0", make_link("", IFF_UP, false, 0, ARPHRD_ETHER), 0x1400,
     "eth0 is not a CAN interface"},
    {"above 1 Mbit/s: the front refuses it (conformance), the link check leaves it", "vcan0",
     make_link("vcan", IFF_UP, false, 0), 0x0000, nullptr},
};

TEST(SocketcanCheck, Table) {
    for (const CheckCase &c : check_cases) {
        SCOPED_TRACE(c.intent);
        char error[512] = "";
        bool ok = canlib::sock_check_link(c.ifname, c.link, c.baud & 0xFF, c.baud >> 8, error,
                                          sizeof error);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            // A search for a part, so a row may name the commands only. The FD tables further down
            // compare the whole text.
            EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
        }
    }
}

// ---- the initialisation check for FD

SockLink fd_link(const char *kind, uint32_t flags, uint32_t mtu, bool fd_on, uint32_t bitrate,
                 uint32_t data_bitrate) {
    // A rate of 0 stands for an interface that reports no bit timing.
    SockLink l = make_link(kind, flags, bitrate != 0, bitrate);
    l.mtu = mtu;
    // Only a controller has control modes here. For a vcan they stay unknown, so whether it can
    // carry FD has to be judged by its MTU.
    if (strcmp(kind, "can") == 0) {
        l.ctrlmode_known = true;
        l.ctrlmode = fd_on ? CAN_CTRLMODE_FD : 0;
    }
    l.has_data_bittiming = data_bitrate != 0;
    l.data_bitrate = data_bitrate;
    return l;
}

struct FdCheckCase {
    const char *intent;
    const char *ifname;
    SockLink link;
    uint16_t baud;         // nominal: t0 | t1 << 8
    // 0 asks for a classic channel, and the checks for FD are then left out.
    uint32_t data_bitrate; // asked for
    const char *reason;    // null: passes; else the whole reason
};

// The order of the checks decides which reason is given when several apply: can2 is down, has no
// timing and is not in FD mode, and the FD mode is what is told, since its one command also sets
// the rates and brings the link up. A controller that is down but otherwise as asked only gets
// "up". The data rate has the same 1% margin as the nominal one: 7950000 is 0.625% below 8000000
// and passes.
const FdCheckCase fd_check_cases[] = {
    {"vcan with MTU 72 (its default) passes", "vcan0", fd_link("vcan", IFF_UP, 72, false, 0, 0),
     0x1c00, 2000000, nullptr},
    {"a CAN XL MTU carries FD too", "vcan0", fd_link("vcan", IFF_UP, 2060, false, 0, 0), 0x1c00,
     2000000, nullptr},
    {"vcan with MTU 16 is classic only: the MTU fix", "vcan0",
     fd_link("vcan", IFF_UP, 16, false, 0, 0), 0x1c00, 2000000,
     "vcan0 is not CAN FD capable (MTU 16): ip link set vcan0 down && ip link set vcan0 mtu 72 && "
     "ip link set vcan0 up"},
    {"vcan down with MTU 16: no down first", "vcan1", fd_link("vcan", 0, 16, false, 0, 0), 0x1c00,
     2000000,
     "vcan1 is not CAN FD capable (MTU 16): ip link set vcan1 mtu 72 && ip link set vcan1 up"},
    {"controller in FD mode at both rates passes", "can0",
     fd_link("can", IFF_UP, 72, true, 500000, 2000000), 0x1c00, 2000000, nullptr},
    {"data rate within 1% passes", "can0", fd_link("can", IFF_UP, 72, true, 1000000, 7950000),
     0x1400, 8000000, nullptr},
    {"controller with fd off: the whole bring-up", "can0",
     fd_link("can", IFF_UP, 16, false, 500000, 0), 0x1c00, 2000000,
     "can0 is not in CAN FD mode (fd off, MTU 16): ip link set can0 down && ip link set can0 up "
     "type can bitrate 500000 dbitrate 2000000 fd on"},
    {"data phase at another rate: as a nominal mismatch", "can0",
     fd_link("can", IFF_UP, 72, true, 500000, 4000000), 0x1c00, 2000000,
     "can0 runs its data phase at 4000000 bit/s, but 2000000 bit/s was asked for: ip link set can0 "
     "down && ip link set can0 up type can bitrate 500000 dbitrate 2000000 fd on"},
    {"nominal rate wrong on an FD controller", "can1",
     fd_link("can", IFF_UP, 72, true, 1000000, 2000000), 0x1c00, 2000000,
     "can1 runs at 1000000 bit/s, but 500000 bit/s was asked for: ip link set can1 down && ip "
     "link set can1 up type can bitrate 500000 dbitrate 2000000 fd on"},
    {"down, no timing yet: one command brings it up", "can2", fd_link("can", 0, 16, false, 0, 0),
     0x1c00, 2000000,
     "can2 is not in CAN FD mode (fd off, MTU 16): ip link set can2 up type can bitrate 500000 "
     "dbitrate 2000000 fd on"},
    {"down but FD as asked: only up", "can0", fd_link("can", 0, 72, true, 500000, 2000000), 0x1c00,
     2000000, "can0 is down: ip link set can0 up"},
    {"a classic channel on an FD controller passes", "can0",
     fd_link("can", IFF_UP, 72, true, 500000, 2000000), 0x1c00, 0, nullptr},
    {"FD asked of a non-CAN interface: the classic reason", "eth0",
     make_link("", IFF_UP, false, 0, ARPHRD_ETHER), 0x1c00, 2000000,
     "eth0 is not a CAN interface; map the channel to one in CANTEST_SOCKETCAN"},
};

TEST(SocketcanCheck, FdTable) {
    for (const FdCheckCase &c : fd_check_cases) {
        SCOPED_TRACE(c.intent);
        char error[512] = "";
        bool ok = canlib::sock_check_link(c.ifname, c.link, c.baud & 0xFF, c.baud >> 8, error,
                                          sizeof error, c.data_bitrate);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            // The whole text, as the commands are meant to be copied; a missing "down" or an extra
            // option would not show in a search for a part.
            EXPECT_STREQ(error, c.reason);
        }
    }
}

// ---- the data sample point asked, and ISO CAN FD

// How near a reported sample point must come to the one asked: less than
// one time quantum, plus the tenth the kernel cuts off.
TEST(SocketcanCheck, DataSamplePointTolerance) {
    // Sample points are in tenths of a percent, so a quantum is tq_ns * data_bitrate / 1000000 of
    // them: 25 * 2000000 / 1000000 = 50. The difference must be below 50 + 1, so 700 passes for
    // 750 and 699, which is 51 off, does not. With 7 ns at 1.5 Mbit/s the limit is 11.5: 11 off
    // passes and 12 does not, which a quantum rounded down to 10 would get wrong. With no quantum
    // told, a difference of exactly 1 still passes.
    const struct {
        const char *intent;
        uint32_t have, want, tq_ns, data_bitrate;
        bool near;
    } cases[] = {
        {"exactly as asked", 750, 750, 25, 2000000, true},
        // 2 Mbit/s, tq 25 ns: 20 quanta a bit, one quantum 50 tenths.
        {"a quantum below (the kernel's can_calc_bittiming rounds down)", 700, 750, 25, 2000000,
         true},
        {"a quantum above (a timing set by hand)", 800, 750, 25, 2000000, true},
        {"past a quantum below", 699, 750, 25, 2000000, false},
        {"past a quantum above", 801, 750, 25, 2000000, false},
        // 8 Mbit/s, tq 12.5 ns is 12 ns as the kernel gives it: 96 tenths.
        {"a coarse fast data phase: 9.6% a quantum", 654, 750, 12, 8000000, true},
        {"a coarse fast data phase, past it", 653, 750, 12, 8000000, false},
        // 1 Mbit/s, tq 10 ns: 100 quanta, one quantum 10 tenths.
        {"a fine one: one quantum is 1.0%", 740, 750, 10, 1000000, true},
        {"a fine one, past it", 739, 750, 10, 1000000, false},
        // 1.5 Mbit/s, tq 7 ns: a quantum of 10.5 tenths, 11.5 with the cut tenth.
        {"a quantum not of whole tenths", 739, 750, 7, 1500000, true},
        {"a quantum not of whole tenths, past it", 738, 750, 7, 1500000, false},
        {"no quantum told: within the kernel's tenth", 749, 750, 0, 2000000, true},
        {"no quantum told, above", 751, 750, 0, 2000000, true},
        {"no quantum told, two tenths off", 748, 750, 0, 2000000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        EXPECT_EQ(canlib::sock_data_sample_near(c.have, c.want, c.tq_ns, c.data_bitrate), c.near);
    }
}

// A CAN FD controller at 500 kbit/s / 2 Mbit/s as the kernel reports it:
// sample point, time quantum (25 ns: 20 quanta a data bit) and control mode.
SockLink fd_timed(uint32_t flags, uint32_t sample, uint32_t tq_ns, uint32_t more_ctrlmode = 0,
                  const char *kind = "can") {
    // Starts from a controller that passes the checks of mode, MTU and rates, so a row can bring
    // in one deviation at a time.
    SockLink l = fd_link(kind, flags, 72, true, 500000, 2000000);
    l.data_sample_point = sample;
    l.data_tq_ns = tq_ns;
    // Added to the modes and not assigned, because fd_link has already set CAN_CTRLMODE_FD for a
    // controller; losing it would make the check stop at the FD mode.
    l.ctrlmode |= more_ctrlmode;
    return l;
}

TEST(SocketcanCheck, FdSamplePointAndIsoTable) {
    // Shows the order after the FD mode: the rates, then the sample point, then non-ISO. Only the
    // first one found is told, but its command repairs the later ones too, so the user does not go
    // through the steps twice. "fd-non-iso off" is added only when that mode is on, and
    // dsample-point only when one was asked for, as a fraction: 750 becomes 0.750 in the command
    // and 75.0% in the text.
    const struct {
        const char *intent;
        const char *ifname;
        SockLink link;
        uint32_t data_bitrate; // asked for; 0: a classic channel
        uint32_t data_sample;  // asked for; 0: not asked
        const char *reason;    // null: passes; else the whole reason
    } cases[] = {
        {"sample point as asked", "can0", fd_timed(IFF_UP, 750, 25), 2000000, 750, nullptr},
        {"not asked: the interface's 80.0% stands", "can0", fd_timed(IFF_UP, 800, 25), 2000000, 0,
         nullptr},
        {"within a quantum of the asked", "can0", fd_timed(IFF_UP, 700, 25), 2000000, 750, nullptr},
        {"a quantum and a tenth below the asked: up, so down first", "can0",
         fd_timed(IFF_UP, 699, 25), 2000000, 750,
         "can0 samples its data phase at 69.9%, but 75.0% was asked for: ip link set can0 down && "
         "ip link set can0 up type can bitrate 500000 dbitrate 2000000 dsample-point 0.750 fd on"},
        {"80.0% where 75.0% was asked, no quantum told", "can1", fd_timed(IFF_UP, 800, 0), 2000000,
         750,
         "can1 samples its data phase at 80.0%, but 75.0% was asked for: ip link set can1 down && "
         "ip link set can1 up type can bitrate 500000 dbitrate 2000000 dsample-point 0.750 fd on"},
        {"down: no down first; three decimals asked", "can2", fd_timed(0, 750, 25), 2000000, 875,
         "can2 samples its data phase at 75.0%, but 87.5% was asked for: ip link set can2 up type "
         "can bitrate 500000 dbitrate 2000000 dsample-point 0.875 fd on"},
        {"a controller of fixed rates tells no sample point: no check", "can0",
         fd_timed(IFF_UP, 0, 0), 2000000, 600, nullptr},
        {"a virtual interface has no bit timing: no check", "vcan0",
         fd_timed(IFF_UP, 0, 0, 0, "vcan"), 2000000, 600, nullptr},
        {"a classic channel on an FD controller: no check", "can0", fd_timed(IFF_UP, 800, 25), 0, 0,
         nullptr},
        {"another fault first, its fix asking the sample point too", "can0",
         fd_timed(IFF_UP, 800, 25), 4000000, 750,
         "can0 runs its data phase at 2000000 bit/s, but 4000000 bit/s was asked for: ip link set "
         "can0 down && ip link set can0 up type can bitrate 500000 dbitrate 4000000 dsample-point "
         "0.750 fd on"},
        {"non-ISO CAN FD", "can0", fd_timed(IFF_UP, 750, 25, CAN_CTRLMODE_FD_NON_ISO), 2000000, 0,
         "can0 runs non-ISO CAN FD (fd-non-iso on), which ISO CAN FD nodes do not understand: ip "
         "link set can0 down && ip link set can0 up type can bitrate 500000 dbitrate 2000000 fd on "
         "fd-non-iso off"},
        {"non-ISO and the sample point asked: the fix sets both", "can3",
         fd_timed(0, 750, 25, CAN_CTRLMODE_FD_NON_ISO), 2000000, 750,
         "can3 runs non-ISO CAN FD (fd-non-iso on), which ISO CAN FD nodes do not understand: ip "
         "link set can3 up type can bitrate 500000 dbitrate 2000000 dsample-point 0.750 fd on "
         "fd-non-iso off"},
        {"the sample point before non-ISO, one line fixing both", "can0",
         fd_timed(IFF_UP, 800, 25, CAN_CTRLMODE_FD_NON_ISO), 2000000, 600,
         "can0 samples its data phase at 80.0%, but 60.0% was asked for: ip link set can0 down && "
         "ip link set can0 up type can bitrate 500000 dbitrate 2000000 dsample-point 0.600 fd on "
         "fd-non-iso off"},
        {"a wrong rate on a non-ISO one: the fix turns it off too", "can0",
         fd_timed(IFF_UP, 750, 25, CAN_CTRLMODE_FD_NON_ISO), 8000000, 0,
         "can0 runs its data phase at 2000000 bit/s, but 8000000 bit/s was asked for: ip link set "
         "can0 down && ip link set can0 up type can bitrate 500000 dbitrate 8000000 fd on "
         "fd-non-iso off"},
        {"non-ISO on a classic channel: classic frames are alike", "can0",
         fd_timed(IFF_UP, 750, 25, CAN_CTRLMODE_FD_NON_ISO), 0, 0, nullptr},
        {"TDC is told, never checked", "can0", fd_timed(IFF_UP, 750, 25, CAN_CTRLMODE_TDC_AUTO),
         2000000, 750, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        char error[512] = "";
        // t0=0x00 and t1=0x1c mean 500 kbit/s, the nominal rate that fd_timed sets, so no row can
        // stop at a nominal mismatch.
        bool ok = canlib::sock_check_link(c.ifname, c.link, 0x00, 0x1c, error, sizeof error,
                                          c.data_bitrate, c.data_sample);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(error, c.reason);
        }
    }
}

} // namespace
