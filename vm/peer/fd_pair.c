/* The yardstick for the tool's rate in the VM: a minimal sender and receiver
 * on one interface, nothing but the kernel's raw CAN sockets. The sender
 * writes FRAMES frames in batches of 1000 with sendmmsg: FD frames with BRS,
 * their lengths cycling over DLC 1 to 15 as the tool's random FD frames are
 * drawn (16.8 data bytes on average), or with -c classic frames, lengths 1 to
 * 8 and standard and extended IDs in turn, as the tool's classic frames are
 * drawn. A receiver thread on a second socket with an 8 MB buffer takes them
 * with recvmmsg, 1000 at most a call:
 *   plain (the default): a blocking recvmmsg, woken for whatever is there;
 *   -g (gathering, as the tool's receiver does): poll until a frame is
 *      ready, sleep 1 ms to let a burst gather, then take the burst with
 *      non-blocking recvmmsg calls until one comes back short;
 *   -t (with -g): also ask the kernel for each frame's receive time and the
 *      socket's drop count (SO_TIMESTAMPNS, SO_RXQ_OVFL, a control buffer a
 *      message), as the tool's receiver does, and read them: what the
 *      kernel's time stamps cost, beside -g alone.
 *   -2 (with -g): the tool's shape: two sockets, the sender writing each
 *      batch on them in turn (FRAMES in all), and a receiver thread on each
 *      taking what the other sent.
 * Prints the frames received, the frames per second from the first send to
 * the last frame received, and the receiver's time inside recvmmsg per frame
 * (CLOCK_MONOTONIC around each call; the plain receiver's includes its
 * waits, since a blocking recvmmsg waits for each of its messages), and the
 * CPU time per frame of the receiver thread and of the whole process.
 *
 *   fd_pair [-c] [-g [-t] [-2]] IFNAME FRAMES
 *   => "fd_pair: 200000 of 200000 frames in 8.123 s: 24621 frames/s;
 *       recvmmsg 5123 ns a frame (FD, gathering); CPU per frame: receiver
 *       9000 ns, process 30000 ns"
 */
#define _GNU_SOURCE
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 1000

static long frames;
static int gather, stamps, twin;
/* One receiver's: written by its thread, read by main after pthread_join. */
struct rx {
    int s;
    long want; /* the frames it is to get */
    long received;
    double last_ns;
    double recv_ns;
    struct timespec stamp; /* the last frame's receive time (-t) */
    double rx_cpu_ns;      /* the thread's CPU time, at its end */
};

static double clock_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static double now_ns(void) { return clock_ns(CLOCK_MONOTONIC); }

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
    struct rx *me = arg;
    int s = me->s;
    long received = 0;
    double last_ns = 0, recv_ns = 0;
    struct timespec stamp = {0, 0};
    struct canfd_frame *f = calloc(BATCH, sizeof *f);
    struct iovec *iov = calloc(BATCH, sizeof *iov);
    struct mmsghdr *m = calloc(BATCH, sizeof *m);
    enum { CONTROL = CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(sizeof(unsigned)) };
    union control {
        char bytes[CONTROL];
        struct cmsghdr align;
    } *control = calloc(BATCH, sizeof *control);
    if (!f || !iov || !m || !control) {
        perror("fd_pair: calloc");
        exit(2);
    }
    for (int i = 0; i < BATCH; ++i) {
        iov[i].iov_base = &f[i];
        iov[i].iov_len = sizeof f[i];
        m[i].msg_hdr.msg_iov = &iov[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    if (stamps) {
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    }
    struct timeval limit = {.tv_sec = 2};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (received < me->want) {
        if (!gather) {
            double t0 = now_ns();
            int n = recvmmsg(s, m, BATCH, 0, NULL);
            recv_ns += now_ns() - t0;
            if (n <= 0)
                break; /* 2 s without a frame: the rest is lost */
            received += n;
            last_ns = now_ns();
            continue;
        }
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break; /* 2 s without a frame: the rest is lost */
        struct timespec nap = {0, 1000000};
        nanosleep(&nap, NULL);
        for (;;) {
            if (stamps)
                for (int i = 0; i < BATCH; ++i) {
                    m[i].msg_hdr.msg_control = control[i].bytes;
                    m[i].msg_hdr.msg_controllen = CONTROL;
                }
            double t0 = now_ns();
            int n = recvmmsg(s, m, BATCH, MSG_DONTWAIT, NULL);
            recv_ns += now_ns() - t0;
            if (n <= 0)
                break;
            for (int i = 0; stamps && i < n; ++i) {
                struct msghdr *h = &m[i].msg_hdr;
                for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c))
                    if (c->cmsg_type == SCM_TIMESTAMPNS)
                        memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            }
            received += n;
            last_ns = now_ns();
            if (n < BATCH)
                break;
        }
    }
    me->rx_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    me->received = received;
    me->last_ns = last_ns;
    me->recv_ns = recv_ns;
    me->stamp = stamp;
    free(f);
    free(iov);
    free(m);
    free(control);
    return NULL;
}

int main(int argc, char **argv) {
    int classic = 0, opt;
    while ((opt = getopt(argc, argv, "cgt2")) != -1) {
        if (opt == 'c')
            classic = 1;
        else if (opt == '2')
            twin = 1;
        else if (opt == 'g')
            gather = 1;
        else if (opt == 't')
            stamps = 1;
        else
            break;
    }
    if (argc - optind != 2 || (frames = atol(argv[optind + 1])) <= 0 || (stamps && !gather) ||
        (twin && !gather)) {
        fprintf(stderr, "usage: fd_pair [-c] [-g [-t] [-2]] IFNAME FRAMES\n");
        return 2;
    }
    const char *ifname = argv[optind];
    /* Plain: socket 0 sends, socket 1 receives. -2: each sends in turn and
     * receives what the other sent. */
    int sock[2] = {open_socket(ifname), open_socket(ifname)};
    struct rx rx[2] = {{.s = sock[1]}, {.s = sock[0]}};
    int receivers = twin ? 2 : 1;
    static struct canfd_frame f[BATCH];
    static struct iovec iov[BATCH];
    static struct mmsghdr m[BATCH];
    static const int lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (int i = 0; i < BATCH; ++i) {
        memset(f[i].data, i, sizeof f[i].data);
        if (classic) {
            f[i].len = i % 8 + 1;
            f[i].can_id = (i % 2) ? (0x12345678u | CAN_EFF_FLAG) : 0x100u + i % 0x600;
        } else {
            f[i].can_id = 0x100 + i % 0x600;
            f[i].len = lengths[i % 15];
            f[i].flags = CANFD_BRS;
        }
        iov[i].iov_base = &f[i];
        iov[i].iov_len = classic ? CAN_MTU : CANFD_MTU;
        m[i].msg_hdr.msg_iov = &iov[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    /* -2: the batches alternate, socket 0 first: receiver 0 (on socket 1)
     * gets socket 0's. */
    long batches = (frames + BATCH - 1) / BATCH;
    rx[0].want = frames;
    if (twin) {
        long even = 0;
        for (long b = 0; b < batches; b += 2)
            even += frames - b * BATCH < BATCH ? frames - b * BATCH : BATCH;
        rx[0].want = even;
        rx[1].want = frames - even;
    }
    pthread_t t[2];
    for (int i = 0; i < receivers; ++i)
        pthread_create(&t[i], NULL, receiver, &rx[i]);
    usleep(100000);
    double began = now_ns();
    long sent = 0;
    for (long b = 0; sent < frames; ++b) {
        int tx = sock[twin ? b % 2 : 0];
        int want = frames - sent < BATCH ? (int)(frames - sent) : BATCH;
        int done = 0;
        while (done < want) {
            int n = sendmmsg(tx, m + done, want - done, 0);
            if (n < 0) {
                usleep(100); /* a full queue: vcan has none, a controller does */
                continue;
            }
            done += n;
        }
        sent += done;
    }
    long received = 0;
    double last_ns = 0, recv_ns = 0, rx_cpu_ns = 0;
    for (int i = 0; i < receivers; ++i) {
        pthread_join(t[i], NULL);
        received += rx[i].received;
        recv_ns += rx[i].recv_ns;
        rx_cpu_ns += rx[i].rx_cpu_ns;
        if (rx[i].last_ns > last_ns)
            last_ns = rx[i].last_ns;
    }
    double secs = (last_ns - began) / 1e9;
    double cpu_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    printf("fd_pair: %ld of %ld frames in %.3f s: %.0f frames/s; recvmmsg %.0f ns a frame%s "
           "(%s, %s); CPU per frame: receiver %.0f ns, process %.0f ns\n",
           received, frames, secs, secs > 0 ? received / secs : 0.0,
           received > 0 ? recv_ns / received : 0.0, gather ? "" : " (waits included)",
           classic ? "classic" : "FD",
           twin ? (stamps ? "two pairs, gathering, time stamps" : "two pairs, gathering")
           : stamps ? "gathering, time stamps"
           : gather ? "gathering"
                    : "plain",
           received > 0 ? rx_cpu_ns / received : 0.0, received > 0 ? cpu_ns / received : 0.0);
    return received == frames ? 0 : 1;
}
