/* Another node on the bus sending CAN XL frames, for the VM test: count
 * frames of len data bytes (1 to 2048) on ifname, 1 ms apart.
 *   xl_send vcan2 50 100 */
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Checks its arguments, binds a raw CAN socket to one interface, then writes the same prepared
   frame count times; bad arguments exit with 2, a failed socket call with 1. */
int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: xl_send IFNAME COUNT LEN\n");
        return 2;
    }
    int count = atoi(argv[2]), len = atoi(argv[3]);
    if (count < 0 || len < CANXL_MIN_DLEN || len > CANXL_MAX_DLEN) {
        fprintf(stderr, "xl_send: COUNT >= 0 and LEN 1 to 2048\n");
        return 2;
    }
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    int on = 1;
    /* Raw CAN sockets refuse CAN XL frames until this option is on. */
    if (s < 0 || setsockopt(s, SOL_CAN_RAW, CAN_RAW_XL_FRAMES, &on, sizeof on) != 0) {
        perror("xl_send: socket with CAN_RAW_XL_FRAMES");
        return 1;
    }
    struct sockaddr_can addr = {0};
    addr.can_family = AF_CAN;
    addr.can_ifindex = (int)if_nametoindex(argv[1]);
    /* Index 0 means the name is unknown; binding with it would select all CAN interfaces. */
    if (addr.can_ifindex == 0 || bind(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("xl_send: bind");
        return 1;
    }
    struct canxl_frame f;
    memset(&f, 0, sizeof f);
    f.prio = 0x242;
    /* This flag bit tells the kernel the buffer holds an XL frame. */
    f.flags = CANXL_XLF;
    f.len = (__u16)len;
    /* The pattern wraps at 256, so data[256] is 0 again. */
    for (int i = 0; i < len; ++i)
        f.data[i] = (__u8)i;
    struct timespec gap = {0, 1000000};
    for (int i = 0; i < count; ++i) {
        /* Only the header and the used data are written: len 100 gives 112 bytes, not sizeof f. */
        if (write(s, &f, CANXL_HDR_SIZE + (size_t)len) != (ssize_t)(CANXL_HDR_SIZE + len)) {
            perror("xl_send: write");
            return 1;
        }
        nanosleep(&gap, NULL);
    }
    printf("xl_send: %d CAN XL frames of %d bytes sent on %s\n", count, len, argv[1]);
    return 0;
}
