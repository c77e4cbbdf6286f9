// What the kernel tells about one interface before a channel is brought up
// on it: whether it exists, its index and flags (libc: if_nametoindex,
// SIOCGIFFLAGS), its hardware type, MTU, kind and data bit timing (libnl-route-3,
// which reads the link's rtnetlink attributes), and a CAN controller's bit
// rate and control mode (libsocketcan). What the answers mean for the
// channel is decided in sock_check_link (socketcan_check.h).
#pragma once

#include "socketcan_check.h"

#include <net/if.h>

#include <cstddef>

namespace canlib {

// Fills link for interface ifname. true with link filled (link.exists false
// when there is no such interface); false with the cause in error (at least
// 256 bytes), e.g. "cannot read interface can0 over rtnetlink: Permission
// denied".
bool sock_read_link(const char *ifname, SockLink &link, char *error, size_t error_size);

} // namespace canlib
