/* The yardstick for the tool's CAN FD rate in the VM: a minimal sender and
 * receiver on one interface, nothing but the kernel's raw CAN FD sockets.
 * The sender writes FRAMES FD frames with BRS in batches of 1000 with
 * sendmmsg, their lengths cycling over DLC 1 to 15 as the tool's random
 * FD frames are drawn (16.8 data bytes on average); a receiver thread on a
 * second socket with an 8 MB buffer takes them with recvmmsg. Prints the
 * frames received and the frames per second from the first send to the last
 * frame received.
 *
 *   fd_pair IFNAME FRAMES
 *   => "fd_pair: 200000 of 200000 frames in 8.123 s: 24621 frames/s"
 */
#define _GNU_SOURCE
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 1000

static long frames;
static long received;
static double last_ns;

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static int open_socket(const char *ifname) {
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    int on = 1, size = 8 << 20;
    struct sockaddr_can addr = {.can_family = AF_CAN, .can_ifindex = if_nametoindex(ifname)};
    if (s < 0 || setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0 ||
        (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
         setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) ||
        bind(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("fd_pair: socket");
        exit(2);
    }
    return s;
}

static void *receiver(void *arg) {
    int s = *(int *)arg;
    static struct canfd_frame f[BATCH];
    static struct iovec iov[BATCH];
    static struct mmsghdr m[BATCH];
    for (int i = 0; i < BATCH; ++i) {
        iov[i].iov_base = &f[i];
        iov[i].iov_len = sizeof f[i];
        m[i].msg_hdr.msg_iov = &iov[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    struct timeval limit = {.tv_sec = 2};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (received < frames) {
        int n = recvmmsg(s, m, BATCH, 0, NULL);
        if (n <= 0)
            break; /* 2 s without a frame: the rest is lost */
        received += n;
        last_ns = now_ns();
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 3 || (frames = atol(argv[2])) <= 0) {
        fprintf(stderr, "usage: fd_pair IFNAME FRAMES\n");
        return 2;
    }
    int tx = open_socket(argv[1]), rx = open_socket(argv[1]);
    static struct canfd_frame f[BATCH];
    static struct iovec iov[BATCH];
    static struct mmsghdr m[BATCH];
    static const int lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (int i = 0; i < BATCH; ++i) {
        f[i].can_id = 0x100 + i % 0x600;
        f[i].len = lengths[i % 15];
        f[i].flags = CANFD_BRS;
        memset(f[i].data, i, sizeof f[i].data);
        iov[i].iov_base = &f[i];
        iov[i].iov_len = CANFD_MTU;
        m[i].msg_hdr.msg_iov = &iov[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    pthread_t t;
    pthread_create(&t, NULL, receiver, &rx);
    usleep(100000);
    double began = now_ns();
    long sent = 0;
    while (sent < frames) {
        int want = frames - sent < BATCH ? (int)(frames - sent) : BATCH;
        int n = sendmmsg(tx, m, want, 0);
        if (n < 0) {
            usleep(100); /* a full queue: vcan has none, a controller does */
            continue;
        }
        sent += n;
    }
    pthread_join(t, NULL);
    double secs = (last_ns - began) / 1e9;
    printf("fd_pair: %ld of %ld frames in %.3f s: %.0f frames/s\n", received, frames, secs,
           secs > 0 ? received / secs : 0.0);
    return received == frames ? 0 : 1;
}
