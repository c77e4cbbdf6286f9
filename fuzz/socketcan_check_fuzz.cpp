// Fuzz target: what the SocketCAN backend decides by its own code once the
// kernel has answered: the initialisation check over an interface as read,
// sock_check_link (canlib/socketcan/check.cpp), classic and FD; the counting
// of an error frame by class, sock_count_error_frame
// (canlib/socketcan/health.cpp), and the state and counters it tells,
// sock_error_frame_state; the walk of a link's attributes for its TDC and
// device statistics, sock_parse_can_info (canlib/socketcan/link.cpp); and
// the frame mapping of a received
// canfd_frame, sock_from_kernel (canlib/socketcan/frame.cpp).
// Crash freedom, no write past the reason (a heap block of exactly its size),
// and what the headers promise: a refused check leaves a terminated reason;
// an interface that does not exist, is down or is no CAN interface is
// refused (a timing above 1 Mbit/s the library's front refuses before any
// backend sees it); every error frame is counted in
// at least one class; a receive overrun is told only for a controller
// problem that says so. For FD: a check passes only on an FD-capable link
// (MTU 72 or more), on a controller only in FD mode with its data bit rate
// within 1% of the one asked for, its data sample point near the one asked
// (sock_data_sample_near) where one is asked and the link tells its own, and
// not in non-ISO mode. A received frame taken is of its size's
// kind, an FD one with an FD length and no flag but BRS and ESI, and goes
// back to the kernel as it came (ID, length, data, flags).
// Input: byte 0 t0, byte 1 t1; byte 2 bit 0 exists, bit 1 up, bit 2 CAN
// type, bit 3 has a bit timing, bits 4-5 the kind (can, vcan, vxcan, none);
// bytes 3-6 the bit rate; then an error frame: bytes 7-10 its ID bits, byte
// 11 its length, bytes 12-19 its data; byte 20 bit 0 FD asked, bit 1 the
// controller in FD mode, bit 2 its control mode known, bit 3 a data bit
// timing, bit 4 the received frame's size (CAN_MTU or CANFD_MTU); bytes
// 21-24 the link's data bit rate, 25-28 the one asked, 29-30 the MTU; bytes
// 31-102 a received canfd_frame; bit 5 of byte 20 non-ISO mode, bytes
// 103-104 the data sample point asked, 105-106 the link's, 107 its time
// quantum in ns.
#include "can_length.h"
#include "socketcan/check.h"
#include "socketcan/health.h"
#include "socketcan/link.h"

#include "socketcan/frame.h"

#include <linux/can/error.h>
#include <linux/can/netlink.h>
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
    uint8_t in[31 + sizeof(canfd_frame) + 5] = {};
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

    uint8_t fd_bits = in[20];
    uint32_t data_asked = 0;
    uint16_t mtu = 0;
    memcpy(&link.data_bitrate, in + 21, 4);
    memcpy(&data_asked, in + 25, 4);
    memcpy(&mtu, in + 29, 2);
    link.mtu = mtu;
    link.ctrlmode = (fd_bits & 2) ? CAN_CTRLMODE_FD : 0;
    link.ctrlmode_known = fd_bits & 4;
    link.has_data_bittiming = fd_bits & 8;
    if (fd_bits & 32)
        link.ctrlmode |= CAN_CTRLMODE_FD_NON_ISO;
    uint16_t sample_asked = 0, sample_have = 0;
    const size_t more = 31 + sizeof(canfd_frame);
    memcpy(&sample_asked, in + more, 2);
    memcpy(&sample_have, in + more + 2, 2);
    sample_asked %= 1000;
    link.data_sample_point = sample_have % 1000;
    link.data_tq_ns = in[more + 4];
    if ((fd_bits & 1) && data_asked != 0) {
        memset(error, 'E', error_size);
        ok = canlib::sock_check_link("can0", link, t0, t1, error, error_size, data_asked,
                                     sample_asked);
        if (!ok && memchr(error, '\0', error_size) == nullptr)
            fail("sock_check_link (FD): reason not terminated");
        if (ok && (!link.exists || !(link.flags & IFF_UP) || link.type != ARPHRD_CAN))
            fail("sock_check_link (FD) passed a missing, down or non-CAN interface");
        if (ok && link.mtu < CANFD_MTU)
            fail("sock_check_link (FD) passed an interface that is not FD-capable");
        bool is_can = strcmp(link.kind, "can") == 0;
        if (ok && is_can && link.ctrlmode_known && !(link.ctrlmode & CAN_CTRLMODE_FD))
            fail("sock_check_link (FD) passed a controller with fd off");
        uint64_t have = link.data_bitrate, want = data_asked;
        uint64_t diff = have > want ? have - want : want - have;
        if (ok && is_can && link.has_data_bittiming && diff * 100 > want)
            fail("sock_check_link (FD) passed a data bit rate more than 1% off");
        if (ok && is_can && link.has_data_bittiming && sample_asked != 0 &&
            link.data_sample_point != 0 &&
            !canlib::sock_data_sample_near(link.data_sample_point, sample_asked, link.data_tq_ns,
                                           link.data_bitrate))
            fail("sock_check_link (FD) passed a data sample point off the one asked");
        if (ok && is_can && link.ctrlmode_known && (link.ctrlmode & CAN_CTRLMODE_FD_NON_ISO))
            fail("sock_check_link (FD) passed a controller in non-ISO mode");
    }
    free(error);

    canfd_frame wire;
    memcpy(&wire, in + 31, sizeof wire);
    size_t wire_size = (fd_bits & 16) ? CANFD_MTU : CAN_MTU;
    CanFdFrame got;
    if (canlib::sock_from_kernel(wire, wire_size, got)) {
        if (wire.can_id & CAN_ERR_FLAG)
            fail("sock_from_kernel took an error frame");
        if (got.Kind != (wire_size == CANFD_MTU ? CAN_KIND_FD : CAN_KIND_CLASSIC))
            fail("sock_from_kernel: the kind is not the size's");
        if (got.Kind == CAN_KIND_FD && (!can_fd_valid_len(got.Length) ||
                                        (got.Flags & ~(CAN_FD_BRS | CAN_FD_ESI)) || got.RemoteFlag))
            fail("sock_from_kernel: an FD frame with a bad length, flag or remote flag");
        if (got.Kind == CAN_KIND_CLASSIC && (got.Length > 8 || got.Flags != 0))
            fail("sock_from_kernel: a classic frame with a bad length or flags");
        canfd_frame back;
        size_t back_size = canlib::sock_to_kernel(got, back);
        canfd_frame back2;
        CanFdFrame again;
        if (back_size != wire_size || !canlib::sock_from_kernel(back, back_size, again) ||
            memcmp(&again, &got, sizeof got) != 0 ||
            canlib::sock_to_kernel(again, back2) != back_size || memcmp(&back, &back2, sizeof back))
            fail("sock_to_kernel / sock_from_kernel: a received frame does not go back as it came");
        if (got.Kind == CAN_KIND_CLASSIC) {
            // The receive and transmit paths' straight classic mappings are
            // the two-step ones.
            CanFrame straight;
            memset(&straight, 0x55, sizeof straight);
            canfd_frame out_two_step, out_straight;
            memset(&out_two_step, 0xAA, sizeof out_two_step);
            memset(&out_straight, 0x55, sizeof out_straight);
            canlib::sock_from_kernel_classic(wire, straight);
            const uint8_t zeros[3] = {};
            if (straight.ID != got.ID || straight.Extended != got.Extended ||
                straight.RemoteFlag != got.RemoteFlag || straight.Length != got.Length ||
                memcmp(straight.Data, got.Data, sizeof straight.Data) != 0 ||
                straight.TimeStamp != 0 || straight.TimeFlag != 0 || straight.TxType != 0 ||
                memcmp(straight.Reserved, zeros, sizeof zeros) != 0)
                fail("sock_from_kernel_classic is not sock_from_kernel's classic record");
            else if (canlib::sock_to_kernel_classic(straight, out_straight) != CAN_MTU ||
                     canlib::sock_to_kernel(got, out_two_step) != CAN_MTU ||
                     memcmp(&out_straight, &out_two_step, CAN_MTU) != 0)
                fail("sock_to_kernel_classic is not sock_to_kernel");
        }
    }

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

    // The state it tells, after a state the bytes before it chose, handed
    // over in one word: nothing lost on the way, counters exactly as
    // CAN_ERR_CNT carries them, and a bus-off always read as one.
    canlib::SockErrState before;
    before.state_known = in[0] & 1;
    before.state = static_cast<canlib::CtrlState>(in[1] % 4);
    before.counters_known = in[0] & 2;
    before.tec = in[2];
    before.rec = in[3];
    canlib::SockErrState after = before;
    canlib::sock_error_frame_state(frame, after);
    canlib::SockErrState back = canlib::sock_err_state_unpack(canlib::sock_err_state_pack(after));
    if (back.state_known != after.state_known || back.state != after.state ||
        back.counters_known != after.counters_known || back.tec != after.tec ||
        back.rec != after.rec)
        fail("sock_err_state_pack: the state does not come back as it went");
    if ((frame.can_id & CAN_ERR_CNT) && frame.len >= 8 &&
        (!after.counters_known || after.tec != frame.data[6] || after.rec != frame.data[7]))
        fail("sock_error_frame_state: the counters are not the frame's");
    if ((frame.can_id & CAN_ERR_BUSOFF) && after.state != canlib::CtrlState::bus_off)
        fail("sock_error_frame_state: a bus-off not read as one");

    // The link's attributes, as the kernel's answer might hold them: the
    // walk stays inside them, and device statistics are taken whole or not
    // at all.
    canlib::SockTdc tdc;
    can_device_stats stats;
    memset(&stats, 0xA5, sizeof stats);
    canlib::sock_parse_can_info(data, size, &tdc, &stats);
    if (tdc.mode[sizeof tdc.mode - 1] != '\0')
        fail("sock_parse_can_info: the TDC mode is not terminated");
    return 0;
}
