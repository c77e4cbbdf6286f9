/*
 * Turns the transmit timestamps of a raw CAN socket into the numbers of the frames they belong to.
 * sock_parse_tx_stamp takes a key and its times from a message's control data, and SockKeyMap
 * finds the frame for that key. The map keeps a ring of places where the step from key to frame
 * changes, so sent, key_lost and maybe_key_lost must be called in the order of the sends they tell
 * of.
 */
#include "socketcan/txstamp.h"

#include <linux/can/raw.h>
#include <linux/errqueue.h>

#include <cerrno>
#include <cstring>

namespace canlib {

bool sock_parse_tx_stamp(const msghdr &message, SockTxStamp &out) {
    bool keyed = false, stamped = false;
    SockTxStamp s;
    msghdr h = message; // CMSG_NXTHDR reads the header only
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
            c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
            scm_timestamping t;
            memcpy(&t, CMSG_DATA(c), sizeof t);
            s.software_ns = static_cast<int64_t>(t.ts[0].tv_sec) * 1000000000 + t.ts[0].tv_nsec;
            s.hardware_ns = static_cast<int64_t>(t.ts[2].tv_sec) * 1000000000 + t.ts[2].tv_nsec;
            // A time of zero counts as not given; one of the two is enough.
            stamped = s.software_ns != 0 || s.hardware_ns != 0;
        } else if (c->cmsg_level == SOL_CAN_RAW && c->cmsg_type == SCM_CAN_RAW_ERRQUEUE &&
                   c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
            sock_extended_err e;
            memcpy(&e, CMSG_DATA(c), sizeof e);
            if (e.ee_errno == ENOMSG && e.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                e.ee_info == SCM_TSTAMP_SND) {
                s.key = e.ee_data;
                keyed = true;
            }
        }
    }
    // Key and time come in separate control messages, in either order; without both, out stays
    // untouched.
    if (!keyed || !stamped)
        return false;
    out = s;
    return true;
}

uint64_t SockKeyMap::span_end(int k) const {
    return k + 1 < count_ ? span_[(first_ + k + 1) % SPANS].frame : frames_;
}

void SockKeyMap::begin(uint32_t slack_more, uint32_t keys_more) {
    if (last().frame == frames_) {
        // No frame since the last place: the two are one.
        last().key += keys_more;
        last().slack += slack_more;
        return;
    }
    const Span &l = last();
    // Keys run on one per frame: from key 10 at frame 100, with 105 frames sent and one key lost,
    // the new place starts at key 16.
    uint32_t key = l.key + static_cast<uint32_t>(frames_ - l.frame) + keys_more;
    // A full ring gives up its oldest place, whose keys are then no longer found.
    if (count_ == SPANS) {
        first_ = (first_ + 1) % SPANS;
        --count_;
    }
    ++count_;
    last() = {frames_, key, slack_more};
}

void SockKeyMap::sent(uint32_t frames) {
    frames_ += frames;
}

void SockKeyMap::key_lost() {
    begin(0, 1);
}

void SockKeyMap::maybe_key_lost() {
    begin(1, 0);
}

bool SockKeyMap::frame_of(uint32_t key, uint64_t &frame) {
    // The newest place first: stamps come soon after their frames.
    for (int k = count_ - 1; k >= 0; --k) {
        Span &s = span_[(first_ + k) % SPANS];
        // The newest place also takes keys up to AHEAD past the frames counted so far.
        uint64_t n = span_end(k) - s.frame + (k == count_ - 1 ? AHEAD : 0);
        // The unsigned difference survives the wrap: key 2 from 4294967294 gives 4. A key before
        // the place gives a huge difference and is passed over.
        uint32_t d = key - s.key; // keys wrap at 2^32
        if (static_cast<uint64_t>(d) >= n + s.slack)
            continue;
        if (s.slack != 0) {
            // The first stamp after an unsure place settles it, and moves
            // every later place's keys on by as many.
            uint32_t taken = d < s.slack ? d : s.slack;
            // With slack 1 at key 10 and frame 40, a first key of 11 moves the place to key 11 and
            // gives frame 40; a first key of 10 moves nothing and gives 40 too.
            for (int j = k; j < count_; ++j)
                span_[(first_ + j) % SPANS].key += taken;
            s.slack = 0;
            d -= taken;
        }
        frame = s.frame + d;
        return true;
    }
    return false;
}

} // namespace canlib
