// Reading an interface: libc for existence, index and flags; libnl-route-3
// for the hardware type, MTU, kind, a CAN controller's bit rates and control
// mode; libnl's message and attribute calls for its TDC and device
// statistics, which libnl's link object does not read.
#include "socketcan/link.h"

#include <net/if.h>

#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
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

// A u32 attribute's value, where it holds one.
bool sock_attr_u32(const nlattr *a, uint32_t &value) {
    if (nla_len(a) < static_cast<int>(sizeof value))
        return false;
    value = nla_get_u32(const_cast<nlattr *>(a));
    return true;
}

// The kernel's answer to the link request: its attributes to the parse.
struct SockCanInfo {
    SockTdc *tdc;
    can_device_stats *stats;
    int64_t *supported;
};

int sock_on_link(nl_msg *msg, void *arg) {
    const SockCanInfo *want = static_cast<const SockCanInfo *>(arg);
    nlmsghdr *header = nlmsg_hdr(msg);
    if (header->nlmsg_type == RTM_NEWLINK && nlmsg_valid_hdr(header, sizeof(ifinfomsg)))
        sock_parse_can_info(nlmsg_attrdata(header, sizeof(ifinfomsg)),
                            static_cast<size_t>(nlmsg_attrlen(header, sizeof(ifinfomsg))),
                            want->tdc, want->stats, want->supported);
    return NL_STOP;
}

} // namespace

// The link's TDC and device statistics, asked of the kernel with libnl's
// message calls (its link object does not read them): left as they are when
// the answer has none or does not come (within a second).
void sock_read_can_info(int index, SockTdc *tdc, can_device_stats *stats, int64_t *supported) {
    nl_sock *sk = nl_socket_alloc();
    if (sk == nullptr)
        return;
    SockCanInfo want = {tdc, stats, supported};
    if (nl_connect(sk, NETLINK_ROUTE) == 0) {
        timeval wait = {1, 0};
        setsockopt(nl_socket_get_fd(sk), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        nl_socket_disable_auto_ack(sk);
        nl_socket_modify_cb(sk, NL_CB_VALID, NL_CB_CUSTOM, sock_on_link, &want);
        ifinfomsg request = {};
        request.ifi_family = AF_UNSPEC;
        request.ifi_index = index;
        if (nl_send_simple(sk, RTM_GETLINK, NLM_F_REQUEST, &request, sizeof request) >= 0)
            nl_recvmsgs_default(sk);
    }
    nl_socket_free(sk);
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
    // libnl reads attributes in place: a copy aligned as a message is.
    if (length > 1u << 20)
        return;
    std::vector<uint32_t> copy((length + 3) / 4);
    if (length != 0)
        memcpy(copy.data(), attrs, length);
    nlattr *head = reinterpret_cast<nlattr *>(copy.data());
    nlattr *info;
    int rem;
    nla_for_each_attr(info, head, static_cast<int>(length), rem) {
        if (nla_type(info) != IFLA_LINKINFO)
            continue;
        nlattr *data;
        int rem_info;
        nla_for_each_nested(data, info, rem_info) {
            if (nla_type(data) == IFLA_INFO_XSTATS && stats != nullptr &&
                nla_len(data) >= static_cast<int>(sizeof(can_device_stats))) {
                memcpy(stats, nla_data(data), sizeof *stats);
                continue;
            }
            if (nla_type(data) != IFLA_INFO_DATA)
                continue;
            bool told = false, mode_known = false;
            uint32_t mode = 0;
            SockTdc got;
            nlattr *can;
            int rem_can;
            nla_for_each_nested(can, data, rem_can) {
                if (nla_type(can) == IFLA_CAN_CTRLMODE_EXT && supported != nullptr) {
                    nlattr *e;
                    int rem_e;
                    uint32_t v = 0;
                    nla_for_each_nested(e, can, rem_e)
                        if (nla_type(e) == IFLA_CAN_CTRLMODE_SUPPORTED && sock_attr_u32(e, v))
                            *supported = v;
                } else if (nla_type(can) == IFLA_CAN_CTRLMODE &&
                           nla_len(can) >= static_cast<int>(sizeof(can_ctrlmode))) {
                    can_ctrlmode cm;
                    memcpy(&cm, nla_data(can), sizeof cm);
                    mode = cm.flags;
                    mode_known = true;
                } else if (nla_type(can) == IFLA_CAN_TDC) {
                    told = true;
                    nlattr *t;
                    int rem_t;
                    nla_for_each_nested(t, can, rem_t) {
                        uint32_t v = 0;
                        int64_t *to = nla_type(t) == IFLA_CAN_TDC_TDCV   ? &got.tdcv
                                      : nla_type(t) == IFLA_CAN_TDC_TDCO ? &got.tdco
                                      : nla_type(t) == IFLA_CAN_TDC_TDCF ? &got.tdcf
                                                                         : nullptr;
                        if (to != nullptr && sock_attr_u32(t, v))
                            *to = v;
                    }
                }
            }
            if (!told || tdc == nullptr)
                continue;
            if (mode_known)
                snprintf(got.mode, sizeof got.mode, "%s",
                         (mode & CAN_CTRLMODE_TDC_MANUAL) != 0 ? "manual"
                         : (mode & CAN_CTRLMODE_TDC_AUTO) != 0 ? "auto"
                                                               : "off");
            *tdc = got;
        }
    }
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
