// Reading an interface: libc for existence, index and flags; libnl-route-3
// for the hardware type, MTU, kind and data bit timing; libsocketcan for a CAN
// controller's bit rate and control mode.
#include "socketcan_link.h"

#include "socketcan_health.h"

#include <net/if.h>

#include <libsocketcan.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/can.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    nl_sock *sk = nl_socket_alloc();
    if (sk == nullptr) {
        snprintf(error, error_size, "%s", strerror(ENOMEM));
        return -1;
    }
    rtnl_link *l = nullptr;
    int err = nl_connect(sk, NETLINK_ROUTE);
    if (err == 0)
        err = rtnl_link_get_kernel(sk, index, nullptr, &l);
    nl_socket_free(sk);
    if (err < 0) {
        if (err == -NLE_NODEV || err == -NLE_OBJ_NOTFOUND)
            return ENODEV;
        snprintf(error, error_size, "%s", nl_geterror(err));
        return -1;
    }
    link.type = static_cast<uint16_t>(rtnl_link_get_arptype(l));
    link.mtu = rtnl_link_get_mtu(l);
    const char *kind = rtnl_link_get_type(l);
    snprintf(link.kind, sizeof link.kind, "%s", kind != nullptr ? kind : "");
    if (rtnl_link_is_can(l)) {
        can_bittiming data = {};
        if (rtnl_link_can_get_data_bittiming(l, &data) == 0 && data.bitrate != 0) {
            link.has_data_bittiming = true;
            link.data_bitrate = data.bitrate;
        }
    }
    rtnl_link_put(l);
    return 0;
}

} // namespace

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
    if (strcmp(link.kind, "can") == 0) {
        link.has_bittiming = sock_bitrate(ifname, link.bitrate);
        can_ctrlmode mode = {};
        if (can_get_ctrlmode(ifname, &mode) == 0) {
            link.ctrlmode_known = true;
            link.ctrlmode = mode.flags;
        }
    }
    return true;
}

} // namespace canlib
