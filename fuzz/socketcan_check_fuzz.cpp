// Fuzz target: what the SocketCAN backend decides by its own code once the
// kernel has answered: the initialisation check over an interface as read,
// sock_check_link (canlib/socketcan_check.cpp), and the counting of an error
// frame by class, sock_count_error_frame (canlib/socketcan_health.cpp).
// Crash freedom, no write past the reason (a heap block of exactly its size),
// and what the headers promise: a refused check leaves a terminated reason;
// an interface that does not exist, is down or is no CAN interface is
// refused, and so is a timing above 1 Mbit/s; every error frame is counted in
// at least one class; a receive overrun is told only for a controller
// problem that says so.
// Input: byte 0 t0, byte 1 t1; byte 2 bit 0 exists, bit 1 up, bit 2 CAN
// type, bit 3 has a bit timing, bits 4-5 the kind (can, vcan, vxcan, none);
// bytes 3-6 the bit rate; then an error frame: bytes 7-10 its ID bits, byte
// 11 its length, bytes 12-19 its data.
#include "socketcan_check.h"
#include "socketcan_health.h"

#include <linux/can/error.h>
#include <linux/if_arp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t in[20] = {};
    memcpy(in, data, size < sizeof in ? size : sizeof in);
    uint8_t t0 = in[0], t1 = in[1], bits = in[2];

    canlib::SockLink link;
    link.exists = bits & 1;
    link.flags = (bits & 2) ? IFF_UP : 0;
    link.type = (bits & 4) ? ARPHRD_CAN : ARPHRD_ETHER;
    link.has_bittiming = bits & 8;
    static const char *const kinds[] = {"can", "vcan", "vxcan", ""};
    snprintf(link.kind, sizeof link.kind, "%s", kinds[(bits >> 4) & 3]);
    memcpy(&link.bitrate, in + 3, 4);
    const size_t error_size = 256;
    char *error = static_cast<char *>(malloc(error_size));
    memset(error, 'E', error_size);
    bool ok = canlib::sock_check_link("can0", link, t0, t1, error, error_size);
    if (!ok && memchr(error, '\0', error_size) == nullptr)
        fail("sock_check_link: reason not terminated");
    if (ok && (!link.exists || !(link.flags & IFF_UP) || link.type != ARPHRD_CAN))
        fail("sock_check_link passed a missing, down or non-CAN interface");
    // Time quanta of 2 / 16 MHz, 3 + TSEG1 + TSEG2 of them a bit: under 8 is
    // above 1 Mbit/s.
    if (ok && ((t0 & 0x3F) + 1) * (3 + (t1 & 0x0F) + ((t1 >> 4) & 0x07)) < 8)
        fail("sock_check_link passed a timing above 1 Mbit/s");
    free(error);

    can_frame frame = {};
    memcpy(&frame.can_id, in + 7, 4);
    frame.can_id = (frame.can_id & CAN_ERR_MASK) | CAN_ERR_FLAG;
    frame.len = in[11];
    memcpy(frame.data, in + 12, 8);
    uint64_t counts[canlib::ERR_CLASSES] = {};
    bool overflow = canlib::sock_count_error_frame(frame, counts);
    uint64_t total = 0;
    for (uint64_t c : counts)
        total += c;
    if (total == 0)
        fail("sock_count_error_frame: an error frame counted in no class");
    if (overflow && !((frame.can_id & CAN_ERR_CRTL) && frame.len >= 2 &&
                      (frame.data[1] & CAN_ERR_CRTL_RX_OVERFLOW)))
        fail("sock_count_error_frame: an overrun told that the frame does not tell");
    return 0;
}
