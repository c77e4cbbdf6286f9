// The SocketCAN backend's transmit stamps without a socket: one error-queue
// message read from its bytes as the kernel writes them, and the map from the
// kernel's keys to the frames of the stream, where a failed message leaves a
// key no frame has, sure or unsure.
#include "socketcan/txstamp.h"
#include "stamps.h"

#include <gtest/gtest.h>

#include <linux/can/raw.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using canlib::SockKeyMap;
using canlib::SockTxStamp;

// One error-queue message's control data, built as the kernel's
// put_cmsg does: cmsgs in the order given.
struct Message {
    alignas(cmsghdr) char control[512] = {};
    size_t used = 0;
    msghdr header() {
        msghdr h = {};
        h.msg_control = control;
        h.msg_controllen = used;
        return h;
    }
    void add(int level, int type, const void *data, size_t size) {
        cmsghdr *c = reinterpret_cast<cmsghdr *>(control + used);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(size);
        memcpy(CMSG_DATA(c), data, size);
        used += CMSG_SPACE(size);
    }
    void stamps(int64_t sw_ns, int64_t hw_ns) {
        scm_timestamping t = {};
        t.ts[0] = {static_cast<time_t>(sw_ns / 1000000000), static_cast<long>(sw_ns % 1000000000)};
        t.ts[2] = {static_cast<time_t>(hw_ns / 1000000000), static_cast<long>(hw_ns % 1000000000)};
        add(SOL_SOCKET, SCM_TIMESTAMPING, &t, sizeof t);
    }
    void error(uint32_t key, uint8_t origin = SO_EE_ORIGIN_TIMESTAMPING, uint32_t err = ENOMSG,
               uint32_t info = SCM_TSTAMP_SND, int level = SOL_CAN_RAW) {
        struct {
            sock_extended_err ee;
            sockaddr_in offender;
        } e = {};
        e.ee.ee_errno = err;
        e.ee.ee_origin = origin;
        e.ee.ee_info = info;
        e.ee.ee_data = key;
        add(level, SCM_CAN_RAW_ERRQUEUE, &e, sizeof e);
    }
};

TEST(SockTxStamp, ReadsTheKeyAndTheStampsOfOneMessage) {
    const struct {
        const char *intent;
        void (*build)(Message &);
        bool ok;
        uint32_t key;
        int64_t sw, hw;
    } cases[] = {
        {"software stamp, then its key",
         [](Message &m) {
             m.stamps(1700000000123456789, 0);
             m.error(41);
         },
         true, 41, 1700000000123456789, 0},
        {"hardware stamp alone (OPT_TX_SWHW sends it apart)",
         [](Message &m) {
             m.stamps(0, 5000000007);
             m.error(0xFFFFFFFFu);
         },
         true, 0xFFFFFFFFu, 0, 5000000007},
        {"key first, stamp after",
         [](Message &m) {
             m.error(3);
             m.stamps(9, 0);
         },
         true, 3, 9, 0},
        {"no stamp", [](Message &m) { m.error(3); }, false, 0, 0, 0},
        {"stamps of nothing but zero",
         [](Message &m) {
             m.stamps(0, 0);
             m.error(3);
         },
         false, 0, 0, 0},
        {"no key", [](Message &m) { m.stamps(9, 0); }, false, 0, 0, 0},
        {"another origin (a local error)",
         [](Message &m) {
             m.stamps(9, 0);
             m.error(3, SO_EE_ORIGIN_LOCAL);
         },
         false, 0, 0, 0},
        {"a scheduling stamp, not the send's",
         [](Message &m) {
             m.stamps(9, 0);
             m.error(3, SO_EE_ORIGIN_TIMESTAMPING, ENOMSG, SCM_TSTAMP_SCHED);
         },
         false, 0, 0, 0},
        {"another errno",
         [](Message &m) {
             m.stamps(9, 0);
             m.error(3, SO_EE_ORIGIN_TIMESTAMPING, ENOBUFS);
         },
         false, 0, 0, 0},
        {"an IP socket's error record, not a CAN one",
         [](Message &m) {
             m.stamps(9, 0);
             m.error(3, SO_EE_ORIGIN_TIMESTAMPING, ENOMSG, SCM_TSTAMP_SND, SOL_IP);
         },
         false, 0, 0, 0},
        {"nothing at all", [](Message &) {}, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        Message m;
        c.build(m);
        SockTxStamp got;
        got.key = 77;
        msghdr h = m.header();
        ASSERT_EQ(canlib::sock_parse_tx_stamp(h, got), c.ok);
        if (!c.ok) {
            EXPECT_EQ(got.key, 77u) << "left as it was";
            continue;
        }
        EXPECT_EQ(got.key, c.key);
        EXPECT_EQ(got.software_ns, c.sw);
        EXPECT_EQ(got.hardware_ns, c.hw);
    }
}

TEST(SockTxStamp, ATruncatedRecordIsNoStamp) {
    Message m;
    m.stamps(9, 0);
    m.error(3);
    // The kernel cuts a record that does not fit the buffer to what does,
    // its length too, and sets MSG_CTRUNC: here the error record to 4 bytes.
    cmsghdr *second = reinterpret_cast<cmsghdr *>(m.control + CMSG_SPACE(sizeof(scm_timestamping)));
    second->cmsg_len = CMSG_LEN(4);
    msghdr h = m.header();
    h.msg_controllen = CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_LEN(4);
    h.msg_flags = MSG_CTRUNC;
    SockTxStamp got;
    EXPECT_FALSE(canlib::sock_parse_tx_stamp(h, got));
}

// What the sender did, in order: 'S' n frames sent; 'L' a message failed
// with its key taken; 'M' a sendmmsg stopped after some messages.
struct Step {
    char what;
    uint32_t n;
};

// The frame each key comes to, -1 for none, asked in the order given (the
// stamps come in key order).
struct Ask {
    uint32_t key;
    int64_t frame;
};

TEST(SockKeyMap, KeysComeToTheirFrames) {
    const struct {
        const char *intent;
        std::vector<Step> steps;
        std::vector<Ask> asks;
    } cases[] = {
        {"every frame its key", {{'S', 3}, {'S', 2}}, {{0, 0}, {1, 1}, {4, 4}}},
        {"a full device queue: the failed message's key has no frame",
         {{'S', 2}, {'L', 0}, {'S', 2}},
         {{0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, 3}}},
        {"two failures in a row", {{'S', 1}, {'L', 0}, {'L', 0}, {'S', 1}}, {{0, 0}, {3, 1}}},
        {"stopped, and the message it stopped at took no key: the next stamp is the next "
         "frame's",
         {{'S', 2}, {'M', 0}, {'S', 2}},
         {{1, 1}, {2, 2}, {3, 3}}},
        {"stopped, and it took one: the next stamp's key is one on",
         {{'S', 2}, {'M', 0}, {'S', 2}},
         {{1, 1}, {3, 2}, {4, 3}}},
        {"settled once: later places move on with it",
         {{'S', 1}, {'M', 0}, {'S', 1}, {'L', 0}, {'S', 1}},
         {{2, 1}, {4, 2}}},
        {"stamps read before the sender told of its frames (another thread reads the "
         "queue while sendmmsg runs)",
         {{'S', 2}},
         {{2, 2}, {5, 5}}},
        {"a key from before anything sent, as far back as it goes",
         {{'S', 4}},
         {{0xFFFFFFFFu, -1}}},
        {"the failed message's key stays without a frame while later frames go ahead",
         {{'S', 1}, {'L', 0}},
         {{0, 0}, {1, -1}, {2, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        SockKeyMap map;
        for (const Step &s : c.steps) {
            if (s.what == 'S')
                map.sent(s.n);
            else if (s.what == 'L')
                map.key_lost();
            else
                map.maybe_key_lost();
        }
        for (const Ask &a : c.asks) {
            uint64_t frame = 12345;
            bool found = map.frame_of(a.key, frame);
            EXPECT_EQ(found, a.frame >= 0) << "key " << a.key;
            if (found && a.frame >= 0) {
                EXPECT_EQ(frame, static_cast<uint64_t>(a.frame)) << "key " << a.key;
            }
        }
    }
}

TEST(SockKeyMap, TheKeyCounterWrapsWithoutLosingTheFrames) {
    SockKeyMap map;
    // 2^32 frames sent in big steps, then one failure: the key of the next
    // frame wraps past 0 again.
    for (int i = 0; i < 4; ++i)
        map.sent(0x40000000u);
    map.key_lost();
    map.sent(2);
    uint64_t frame = 0;
    ASSERT_TRUE(map.frame_of(1, frame));
    EXPECT_EQ(frame, (uint64_t{1} << 32));
    ASSERT_TRUE(map.frame_of(2, frame));
    EXPECT_EQ(frame, (uint64_t{1} << 32) + 1);
}

TEST(SockKeyMap, PlacesBeyondThoseKeptLeaveTheOldestFramesUnmapped) {
    SockKeyMap map;
    for (int i = 0; i < SockKeyMap::SPANS + 10; ++i) {
        map.sent(1);
        map.key_lost();
    }
    map.sent(1);
    uint64_t frame = 0;
    EXPECT_FALSE(map.frame_of(0, frame)) << "frame 0's place is gone";
    // The newest frame: key 2 * (SPANS + 10).
    ASSERT_TRUE(map.frame_of(2 * (SockKeyMap::SPANS + 10), frame));
    EXPECT_EQ(frame, static_cast<uint64_t>(SockKeyMap::SPANS + 10));
}

// The ring both backends keep the stamps in: by frame, the last
// CAN_TX_STAMPS_KEPT of them; a frame not written, or written over by one a
// round later, reads 0.
TEST(TxStampRing, KeepsTheLastFramesStampsAndNoOther) {
    canlib::TxStampRing ring;
    EXPECT_EQ(ring.get(0), 0) << "nothing before its room is had";
    const int64_t base = 5000000000;
    ASSERT_TRUE(ring.allocate(base));
    const uint64_t kept = CAN_TX_STAMPS_KEPT;
    ring.put(0, base + 10);
    ring.put(1, base - 20); // a stamp a little before the start: kept
    ring.put(kept + 2, base + 30);
    EXPECT_EQ(ring.get(0), base + 10);
    EXPECT_EQ(ring.get(1), base - 20);
    EXPECT_EQ(ring.get(kept), 0) << "frame 0's slot, a round on: not written";
    EXPECT_EQ(ring.get(2), 0) << "written over by frame kept + 2";
    EXPECT_EQ(ring.get(kept + 2), base + 30);
    EXPECT_EQ(ring.get(3), 0);
    ring.put(4, base - (int64_t{1} << 47)); // out of reach: not kept
    EXPECT_EQ(ring.get(4), 0);
    int64_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(ring.read(0, 4, out), 2u);
    EXPECT_EQ(out[0], base + 10);
    EXPECT_EQ(out[1], base - 20);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
}

} // namespace
