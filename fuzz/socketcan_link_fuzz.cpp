// Fuzz target: the SocketCAN backend's reading of an rtnetlink link reply,
// sock_parse_link, and the initialisation check over what it read,
// sock_check_link (canlib/socketcan_parse.cpp). Crash freedom and no read
// past the reply (it sits in a heap block of exactly its size), plus what the
// header promises: 0, a positive errno or EBADMSG; a reply that parses says
// the link exists; a refused check leaves a terminated reason.
// Input: byte 0 t0, byte 1 t1, the rest the reply.
#include "socketcan_parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char *what, int rc) {
    fprintf(stderr, "%s (result %d)\n", what, rc);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    uint8_t t0 = data[0], t1 = data[1];
    size_t length = size - 2;
    // Netlink replies are read into aligned buffers; malloc gives that.
    void *reply = malloc(length == 0 ? 1 : length);
    memcpy(reply, data + 2, length);
    canlib::SockLink link;
    int rc = canlib::sock_parse_link(reply, length, link);
    if (rc < 0)
        fail("sock_parse_link returned a negative result", rc);
    if (rc == 0 && !link.exists)
        fail("sock_parse_link returned 0 for no link", rc);
    if (memchr(link.kind, '\0', sizeof link.kind) == nullptr)
        fail("link kind not terminated", rc);
    char *error = static_cast<char *>(malloc(256));
    memset(error, 'E', 256);
    if (!canlib::sock_check_link("can0", link, t0, t1, error, 256) &&
        memchr(error, '\0', 256) == nullptr)
        fail("sock_check_link reason not terminated", rc);
    free(error);
    free(reply);
    return 0;
}
