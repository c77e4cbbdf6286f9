/* A far side of canfdtest's protocol for the VM test, one that misbehaves
 * on purpose at given frames, so that the tool's host and echo modes are
 * seen to name each fault.
 *
 * Device under test (the default): every ping (ID 0x77, classic or FD)
 * goes back with ID 0x78 and every byte + 1, as canfdtest's device under
 * test sends it. Frames are numbered from 1 in the order they arrive; the
 * options make it misbehave at those numbers:
 *   lose=F:N     frames F to F+N-1 get no echo
 *   dup=F        frame F's echo is sent twice
 *   swap=F       frame F+1's echo is sent before frame F's
 *   corrupt=F    frame F's echo has its last byte flipped (xor 0x80)
 *   short=F      frame F's echo is one byte short (FD: the next length below)
 *   wrongid=F    frame F's echo has ID 0x79
 *   zero=F       frame F's echo has no data
 *   stop=N       no echo after the N-th
 * It runs until SIGTERM or SIGINT, then prints what it did on stdout.
 *   dut vxcan1 lose=300:200
 *
 * Host (host count=N): sends pings of frames 1 to N (byte i = counter + i,
 * counter = frame - 1 modulo 256), at most 50 unanswered at a time; it reads
 * the echoes only to keep that pace. It misbehaves on:
 *   skip=F       frame F is never sent: the counter jumps one value
 *   repeat=F:K   after frame F+K-1, frames F to F+K-1 are sent once more
 *   dut vxcan0 host count=1000 repeat=50:50
 *
 * Host: fd (FD frames), brs (with bit rate switch), len=L (default 8).
 * Exit status 0, 1 when a socket call failed or (host) the echoes stopped,
 * 2 on a bad command line. */
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PING 0x77u
#define PONG 0x78u
#define IN_FLIGHT 50

static volatile sig_atomic_t stop_flag;

static void on_signal(int sig) {
    (void)sig;
    stop_flag = 1;
}

struct options {
    int host, fd, brs, len;
    unsigned long count;
    unsigned long lose_from, lose_n, dup, swap, corrupt, shorter, wrongid, zero, stop_after;
    unsigned long skip, repeat_from, repeat_n;
};

static int parse_number(const char *text, unsigned long *value) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v == 0)
        return -1;
    *value = v;
    return 0;
}

static int parse_pair(const char *text, unsigned long *a, unsigned long *b) {
    char first[32];
    const char *colon = strchr(text, ':');
    if (colon == NULL || (size_t)(colon - text) >= sizeof first)
        return -1;
    memcpy(first, text, (size_t)(colon - text));
    first[colon - text] = '\0';
    return parse_number(first, a) == 0 && parse_number(colon + 1, b) == 0 ? 0 : -1;
}

static int fd_length_ok(int len) {
    return (len >= 0 && len <= 8) || len == 12 || len == 16 || len == 20 || len == 24 ||
           len == 32 || len == 48 || len == 64;
}

/* The length one step below len: one byte fewer, or for FD the next valid
 * length down. */
static int shorter_length(int len, int fd) {
    if (!fd || len <= 8)
        return len - 1;
    int l = len - 1;
    while (!fd_length_ok(l))
        --l;
    return l;
}

static int parse_options(int argc, char **argv, struct options *o) {
    memset(o, 0, sizeof *o);
    o->len = 8;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        const char *eq = strchr(a, '=');
        const char *v = eq ? eq + 1 : "";
        size_t name = eq ? (size_t)(eq - a) : strlen(a);
        int bad = 0;
#define IS(word) (name == strlen(word) && strncmp(a, word, name) == 0)
        if (IS("host") && !eq)
            o->host = 1;
        else if (IS("fd") && !eq)
            o->fd = 1;
        else if (IS("brs") && !eq)
            o->brs = 1;
        else if (IS("len")) {
            unsigned long l;
            bad = parse_number(v, &l) != 0 || l > 64;
            o->len = bad ? 0 : (int)l;
        } else if (IS("count"))
            bad = parse_number(v, &o->count);
        else if (IS("lose"))
            bad = parse_pair(v, &o->lose_from, &o->lose_n);
        else if (IS("dup"))
            bad = parse_number(v, &o->dup);
        else if (IS("swap"))
            bad = parse_number(v, &o->swap);
        else if (IS("corrupt"))
            bad = parse_number(v, &o->corrupt);
        else if (IS("short"))
            bad = parse_number(v, &o->shorter);
        else if (IS("wrongid"))
            bad = parse_number(v, &o->wrongid);
        else if (IS("zero"))
            bad = parse_number(v, &o->zero);
        else if (IS("stop"))
            bad = parse_number(v, &o->stop_after);
        else if (IS("skip"))
            bad = parse_number(v, &o->skip);
        else if (IS("repeat"))
            bad = parse_pair(v, &o->repeat_from, &o->repeat_n);
        else
            bad = 1;
#undef IS
        if (bad) {
            fprintf(stderr, "dut: %s: not an option or a bad value\n", a);
            return -1;
        }
    }
    if (o->fd ? !fd_length_ok(o->len) || o->len == 0 : o->len < 1 || o->len > 8) {
        fprintf(stderr, "dut: len=%d is no %s length\n", o->len, o->fd ? "CAN FD" : "classic CAN");
        return -1;
    }
    if (o->host && o->count == 0) {
        fprintf(stderr, "dut: host needs count=N\n");
        return -1;
    }
    return 0;
}

static int open_socket(const char *ifname, int fd, canid_t only) {
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        perror("dut: socket");
        return -1;
    }
    int on = 1;
    if (fd && setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0) {
        perror("dut: CAN_RAW_FD_FRAMES");
        return -1;
    }
    struct can_filter filter = {only, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG};
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter);
    int size = 8 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = (int)if_nametoindex(ifname);
    if (addr.can_ifindex == 0 || bind(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "dut: bind to %s: %s\n", ifname, strerror(errno));
        return -1;
    }
    return s;
}

/* Sends one frame, waiting out a full transmit queue (up to 1 s). */
static int send_frame(int s, const struct canfd_frame *f, int fd) {
    size_t size = fd ? CANFD_MTU : CAN_MTU;
    for (int tries = 0; tries < 10000; ++tries) {
        if (write(s, f, size) == (ssize_t)size)
            return 0;
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
            perror("dut: write");
            return -1;
        }
        struct timespec pause = {0, 100000};
        nanosleep(&pause, NULL);
    }
    fprintf(stderr, "dut: write: the transmit queue stayed full for 1 s\n");
    return -1;
}

static int in_run(unsigned long n, unsigned long from, unsigned long count) {
    return from != 0 && n >= from && n - from < count;
}

static int device_under_test(int s, const struct options *o) {
    unsigned long received = 0, sent = 0, lost = 0, stopped = 0;
    struct canfd_frame held;
    int holding = 0;
    int status = 0;
    while (!stop_flag) {
        struct canfd_frame f;
        ssize_t got = read(s, &f, sizeof f);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            perror("dut: read");
            status = 1;
            break;
        }
        if (got != CAN_MTU && got != CANFD_MTU)
            continue;
        unsigned long n = ++received;
        if ((o->stop_after != 0 && n > o->stop_after) || in_run(n, o->lose_from, o->lose_n)) {
            if (o->stop_after != 0 && n > o->stop_after)
                ++stopped;
            else
                ++lost;
            continue;
        }
        struct canfd_frame e = f;
        e.can_id = (f.can_id & ~CAN_EFF_MASK) | ((f.can_id & CAN_EFF_MASK) + 1);
        for (int i = 0; i < f.len; ++i)
            e.data[i] = (__u8)(f.data[i] + 1);
        if (n == o->corrupt && e.len > 0)
            e.data[e.len - 1] ^= 0x80;
        if (n == o->shorter && e.len > 0)
            e.len = (__u8)shorter_length(e.len, got == CANFD_MTU);
        if (n == o->wrongid)
            e.can_id = (f.can_id & ~CAN_EFF_MASK) | ((f.can_id & CAN_EFF_MASK) + 2);
        if (n == o->zero)
            e.len = 0;
        int fd = got == CANFD_MTU;
        if (n == o->swap) {
            held = e;
            holding = 1;
            continue;
        }
        if (send_frame(s, &e, fd) != 0) {
            status = 1;
            break;
        }
        ++sent;
        if (n == o->dup) {
            if (send_frame(s, &e, fd) != 0) {
                status = 1;
                break;
            }
            ++sent;
        }
        if (holding) {
            holding = 0;
            if (send_frame(s, &held, fd) != 0) {
                status = 1;
                break;
            }
            ++sent;
        }
    }
    printf("dut: %lu pings received, %lu echoes sent\n", received, sent);
    if (lost != 0)
        printf("dut: frames %lu to %lu got no echo (%lu)\n", o->lose_from,
               o->lose_from + lost - 1, lost);
    if (o->dup != 0 && received >= o->dup)
        printf("dut: frame %lu echoed twice\n", o->dup);
    if (o->swap != 0 && received > o->swap)
        printf("dut: frame %lu echoed after frame %lu\n", o->swap, o->swap + 1);
    if (o->corrupt != 0 && received >= o->corrupt)
        printf("dut: frame %lu echoed with its last byte flipped\n", o->corrupt);
    if (o->shorter != 0 && received >= o->shorter)
        printf("dut: frame %lu echoed one length short\n", o->shorter);
    if (o->wrongid != 0 && received >= o->wrongid)
        printf("dut: frame %lu echoed with ID + 2\n", o->wrongid);
    if (o->zero != 0 && received >= o->zero)
        printf("dut: frame %lu echoed with no data\n", o->zero);
    if (stopped != 0)
        printf("dut: no echo after frame %lu (%lu frames unanswered)\n", o->stop_after, stopped);
    return status;
}

/* Reads the echoes that are there, waiting up to ms for the first; the
 * number read, -1 on a failed call. */
static long read_echoes(int s, int ms) {
    long n = 0;
    struct pollfd p = {s, POLLIN, 0};
    while (poll(&p, 1, n == 0 ? ms : 0) > 0) {
        struct canfd_frame f;
        ssize_t got = recv(s, &f, sizeof f, MSG_DONTWAIT);
        if (got < 0)
            return errno == EAGAIN ? n : -1;
        ++n;
    }
    return n;
}

static int host(int s, const struct options *o) {
    unsigned long sent = 0, echoes = 0;
    unsigned long frame = 1;
    int again = 0; /* in the repeated run */
    while (frame <= o->count && !stop_flag) {
        if (frame == o->skip) {
            ++frame;
            continue;
        }
        while (sent - echoes >= IN_FLIGHT) {
            long n = read_echoes(s, 1000);
            if (n <= 0) {
                fprintf(stderr, "dut host: no echo for 1 s: %lu pings sent, %lu echoes received\n",
                        sent, echoes);
                return 1;
            }
            echoes += (unsigned long)n;
        }
        struct canfd_frame f;
        memset(&f, 0, sizeof f);
        f.can_id = PING;
        f.len = (__u8)o->len;
        f.flags = o->fd && o->brs ? CANFD_BRS : 0;
        for (int i = 0; i < o->len; ++i)
            f.data[i] = (__u8)(frame - 1 + (unsigned long)i);
        if (send_frame(s, &f, o->fd) != 0)
            return 1;
        ++sent;
        long n = read_echoes(s, 0);
        echoes += n > 0 ? (unsigned long)n : 0;
        if (!again && o->repeat_from != 0 && frame == o->repeat_from + o->repeat_n - 1) {
            again = 1;
            frame = o->repeat_from;
            continue;
        }
        if (again && frame == o->repeat_from + o->repeat_n - 1)
            again = 0;
        ++frame;
    }
    /* The last echoes, until all came or none for 1 s. */
    while (echoes < sent) {
        long n = read_echoes(s, 1000);
        if (n <= 0)
            break;
        echoes += (unsigned long)n;
    }
    printf("dut host: %lu pings sent, %lu echoes received\n", sent, echoes);
    if (o->skip != 0 && o->skip <= o->count)
        printf("dut host: frame %lu not sent\n", o->skip);
    if (o->repeat_from != 0)
        printf("dut host: frames %lu to %lu sent twice\n", o->repeat_from,
               o->repeat_from + o->repeat_n - 1);
    return 0;
}

int main(int argc, char **argv) {
    struct options o;
    if (argc < 2 || argv[1][0] == '-' || parse_options(argc, argv, &o) != 0) {
        fprintf(stderr, "usage: dut IFNAME [fd] [brs] [len=L] [lose=F:N] [dup=F] [swap=F] "
                        "[corrupt=F] [short=F] [wrongid=F] [zero=F] [stop=N]\n"
                        "       dut IFNAME host count=N [fd] [brs] [len=L] [skip=F] [repeat=F:K]\n");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal; /* no SA_RESTART: a blocked read returns EINTR */
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* The device under test hears pings, classic and FD alike, and answers
     * each in its own kind; the host hears their echoes. */
    int s = open_socket(argv[1], o.host ? o.fd : 1, o.host ? PONG : PING);
    if (s < 0)
        return 1;
    int status = o.host ? host(s, &o) : device_under_test(s, &o);
    close(s);
    return status;
}
