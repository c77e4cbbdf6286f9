// What the kernel tells about one interface before a channel is brought up
// on it: whether it exists, its index and flags (libc: if_nametoindex,
// SIOCGIFFLAGS), its hardware type, MTU, kind and data bit timing (libnl-route-3,
// which reads the link's rtnetlink attributes), and a CAN controller's bit
// rate and control mode (libnl too); its transmitter delay compensation and
// device statistics from the kernel's own answer, whose nested attributes
// this file reads, as libnl has no call for them. What the answers mean for the channel
// is decided in sock_check_link (socketcan/check.h).
#pragma once

#include "socketcan/check.h"

#include <linux/can/netlink.h>
#include <net/if.h>

#include <cstddef>

struct rtnl_link;

namespace canlib {

// Fills link for interface ifname. true with link filled (link.exists false
// when there is no such interface); false with the cause in error (at least
// 256 bytes), e.g. "cannot read interface can0 over rtnetlink: Permission
// denied".
bool sock_read_link(const char *ifname, SockLink &link, char *error, size_t error_size);

// A CAN controller's TDC from the attributes of the kernel's answer about a
// link (RTM_NEWLINK, the attributes after its ifinfomsg): in IFLA_LINKINFO's
// IFLA_INFO_DATA, IFLA_CAN_TDC's IFLA_CAN_TDC_TDCV, _TDCO and _TDCF and the
// mode from IFLA_CAN_CTRLMODE's CAN_CTRLMODE_TDC_MANUAL or _AUTO ("off" with
// neither). The kernel sends IFLA_CAN_TDC whenever the controller has TDC,
// its values only while it is on; without IFLA_CAN_TDC tdc stays as it was
// (mode ""), and without a control mode its mode stays "". Attributes are read
// as far as they are whole: a short or overlong one ends the walk there.
void sock_parse_tdc(const void *attrs, size_t length, SockTdc &tdc);

// The same walk, also taking a controller's device statistics (error
// states entered, bus-off, restarts, bus errors: IFLA_INFO_XSTATS in
// IFLA_LINKINFO) into stats, and the control modes it supports
// (IFLA_CAN_CTRLMODE_EXT's IFLA_CAN_CTRLMODE_SUPPORTED, since 5.19) into
// supported, left as it was when not told; any pointer may be null.
void sock_parse_can_info(const void *attrs, size_t length, SockTdc *tdc, can_device_stats *stats,
                         int64_t *supported = nullptr);

// The link of index (or, with index 0, of name) as libnl-route-3 reads it
// from the kernel, over a netlink socket of its own: 0 with *link set (the
// caller puts it back with rtnl_link_put), else libnl's negative error
// (-NLE_NODEV, -NLE_OBJ_NOTFOUND: no such link).
int sock_nl_get_link(int index, const char *name, rtnl_link **link);

// Asks the kernel for link index's attributes and reads them as above.
void sock_read_can_info(int index, SockTdc *tdc, can_device_stats *stats,
                        int64_t *supported = nullptr);

} // namespace canlib
