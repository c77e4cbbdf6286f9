// Reading an interface: libc for existence, index and flags; libnl-route-3
// for the hardware type, MTU, kind, a CAN controller's bit rates and control
// mode; a request of the tool's own over rtnetlink for its TDC and device
// statistics, which libnl does not read.
#include "socketcan/link.h"

#include <net/if.h>

#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/can.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace canlib {

namespace {

// IFF_UP and the rest, through any socket: a datagram socket of the local
// family exists on every kernel, CAN or not. 0, or an errno.
int sock_read_flags(const char *ifname, uint32_t &flags) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    ifreq request = {};
    snprintf(request.ifr_name, IFNAMSIZ, "%s", ifname);
    int err = ioctl(fd, SIOCGIFFLAGS, &request) == 0 ? 0 : errno;
    ::close(fd);
    if (err == 0)
        flags = static_cast<uint16_t>(request.ifr_flags);
    return err;
}

// The link as libnl-route-3 reads it: 0 with type, MTU, kind and data bit timing
// filled; ENODEV when the interface went away meanwhile; else -1 with
// libnl's text in error.
int sock_read_nl(int index, SockLink &link, char *error, size_t error_size) {
    rtnl_link *l = nullptr;
    int err = sock_nl_get_link(index, nullptr, &l);
    if (err < 0) {
        if (err == -NLE_NODEV || err == -NLE_OBJ_NOTFOUND)
            return ENODEV;
        snprintf(error, error_size, "%s", nl_geterror(err));
        return -1;
    }
    link.type = static_cast<uint16_t>(rtnl_link_get_arptype(l));
    if (rtnl_link_is_can(l)) {
        uint32_t bitrate = 0, mode = 0;
        if (rtnl_link_can_get_bitrate(l, &bitrate) == 0 && bitrate != 0) {
            link.has_bittiming = true;
            link.bitrate = bitrate;
        }
        if (rtnl_link_can_get_ctrlmode(l, &mode) == 0) {
            link.ctrlmode_known = true;
            link.ctrlmode = mode;
        }
    }
    link.mtu = rtnl_link_get_mtu(l);
    const char *kind = rtnl_link_get_type(l);
    snprintf(link.kind, sizeof link.kind, "%s", kind != nullptr ? kind : "");
    if (rtnl_link_is_can(l)) {
        can_bittiming data = {};
        if (rtnl_link_can_get_data_bittiming(l, &data) == 0 && data.bitrate != 0) {
            link.has_data_bittiming = true;
            link.data_bitrate = data.bitrate;
            link.data_sample_point = data.sample_point; // 0 on a controller of fixed rates
            link.data_tq_ns = data.tq;
        }
    }
    rtnl_link_put(l);
    return 0;
}

// One attribute of a walk: its type (the nesting flags cleared) and payload.
struct SockAttr {
    uint16_t type;
    const unsigned char *data;
    size_t length;
};

// The attributes in [attrs, attrs + length): calls f for each whole one, in
// order. Read by memcpy, as a buffer need not be aligned.
template <typename F> void sock_walk_attrs(const void *attrs, size_t length, F f) {
    const unsigned char *p = static_cast<const unsigned char *>(attrs);
    while (length >= sizeof(nlattr)) {
        nlattr head;
        memcpy(&head, p, sizeof head);
        if (head.nla_len < sizeof head || head.nla_len > length)
            return;
        f(SockAttr{static_cast<uint16_t>(head.nla_type & NLA_TYPE_MASK), p + NLA_HDRLEN,
                   static_cast<size_t>(head.nla_len - NLA_HDRLEN)});
        size_t step = NLA_ALIGN(head.nla_len);
        if (step >= length)
            return;
        p += step;
        length -= step;
    }
}

bool sock_attr_u32(const SockAttr &a, uint32_t &value) {
    if (a.length < sizeof value)
        return false;
    memcpy(&value, a.data, sizeof value);
    return true;
}

} // namespace

// The link's TDC and device statistics, asked of the kernel over a netlink
// socket of its own: left as they are when the answer has none or does not
// come (within a second).
void sock_read_can_info(int index, SockTdc *tdc, can_device_stats *stats, int64_t *supported) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    timeval wait = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    std::vector<unsigned char> answer(32768);
    ssize_t n = -1;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request))
        n = recv(fd, answer.data(), answer.size(), 0);
    ::close(fd);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(ifinfomsg)))
        return;
    nlmsghdr header;
    memcpy(&header, answer.data(), sizeof header);
    size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    if (header.nlmsg_type != RTM_NEWLINK || header.nlmsg_len > static_cast<size_t>(n) ||
        header.nlmsg_len < start)
        return;
    sock_parse_can_info(answer.data() + start, header.nlmsg_len - start, tdc, stats, supported);
}

int sock_nl_get_link(int index, const char *name, rtnl_link **link) {
    nl_sock *sk = nl_socket_alloc();
    if (sk == nullptr)
        return -NLE_NOMEM;
    int err = nl_connect(sk, NETLINK_ROUTE);
    if (err == 0)
        err = rtnl_link_get_kernel(sk, index, name, link);
    nl_socket_free(sk);
    return err;
}

void sock_parse_tdc(const void *attrs, size_t length, SockTdc &tdc) {
    sock_parse_can_info(attrs, length, &tdc, nullptr);
}

void sock_parse_can_info(const void *attrs, size_t length, SockTdc *tdc, can_device_stats *stats,
                         int64_t *supported) {
    sock_walk_attrs(attrs, length, [&](const SockAttr &info) {
        if (info.type != IFLA_LINKINFO)
            return;
        sock_walk_attrs(info.data, info.length, [&](const SockAttr &data) {
            if (data.type == IFLA_INFO_XSTATS && stats != nullptr &&
                data.length >= sizeof(can_device_stats)) {
                memcpy(stats, data.data, sizeof *stats);
                return;
            }
            if (data.type != IFLA_INFO_DATA)
                return;
            if (supported != nullptr)
                sock_walk_attrs(data.data, data.length, [&](const SockAttr &can) {
                    if (can.type != IFLA_CAN_CTRLMODE_EXT)
                        return;
                    sock_walk_attrs(can.data, can.length, [&](const SockAttr &e) {
                        uint32_t v = 0;
                        if (e.type == IFLA_CAN_CTRLMODE_SUPPORTED && sock_attr_u32(e, v))
                            *supported = v;
                    });
                });
            if (tdc == nullptr)
                return;
            bool told = false, mode_known = false;
            uint32_t mode = 0;
            SockTdc got;
            sock_walk_attrs(data.data, data.length, [&](const SockAttr &can) {
                if (can.type == IFLA_CAN_CTRLMODE && can.length >= sizeof(can_ctrlmode)) {
                    can_ctrlmode cm;
                    memcpy(&cm, can.data, sizeof cm);
                    mode = cm.flags;
                    mode_known = true;
                } else if (can.type == IFLA_CAN_TDC) {
                    told = true;
                    sock_walk_attrs(can.data, can.length, [&](const SockAttr &t) {
                        uint32_t v = 0;
                        int64_t *to = t.type == IFLA_CAN_TDC_TDCV   ? &got.tdcv
                                      : t.type == IFLA_CAN_TDC_TDCO ? &got.tdco
                                      : t.type == IFLA_CAN_TDC_TDCF ? &got.tdcf
                                                                    : nullptr;
                        if (to != nullptr && sock_attr_u32(t, v))
                            *to = v;
                    });
                }
            });
            if (!told)
                return;
            if (mode_known)
                snprintf(got.mode, sizeof got.mode, "%s",
                         (mode & CAN_CTRLMODE_TDC_MANUAL) != 0 ? "manual"
                         : (mode & CAN_CTRLMODE_TDC_AUTO) != 0 ? "auto"
                                                               : "off");
            *tdc = got;
        });
    });
}

bool sock_read_link(const char *ifname, SockLink &link, char *error, size_t error_size) {
    link = SockLink();
    unsigned index = if_nametoindex(ifname);
    if (index == 0) {
        if (errno == ENODEV || errno == ENXIO)
            return true;
        snprintf(error, error_size, "cannot read interface %s: %s", ifname, strerror(errno));
        return false;
    }
    uint32_t flags = 0;
    int err = sock_read_flags(ifname, flags);
    if (err == ENODEV || err == ENXIO)
        return true;
    if (err != 0) {
        snprintf(error, error_size, "cannot read the flags of interface %s: %s", ifname,
                 strerror(err));
        return false;
    }
    char cause[128];
    err = sock_read_nl(static_cast<int>(index), link, cause, sizeof cause);
    if (err == ENODEV) {
        link = SockLink();
        return true;
    }
    if (err != 0) {
        snprintf(error, error_size, "cannot read interface %s over rtnetlink: %s", ifname, cause);
        return false;
    }
    link.exists = true;
    link.index = static_cast<int>(index);
    link.flags = flags;
    if (strcmp(link.kind, "can") == 0)
        sock_read_can_info(link.index, &link.tdc, nullptr);
    else
        link.has_bittiming = link.ctrlmode_known = false; // a controller's only
    return true;
}

} // namespace canlib
