/* A CAN bus of slcan ports for the VM's controller-trouble boot: the
 * "adapter" side of the kernel's slcan driver, driven into any state.
 *
 * Opens N pty pairs and sets the slcan line discipline (N_SLCAN) on each
 * slave end: the kernel makes an interface of each (slcan0, slcan1, ...),
 * which is printed as "slcan_bus: port P is slcanN". The master ends are the
 * adapters: every frame line (t, T, r, R ... \r) a port's driver writes is
 * written to every other port's master, where its driver receives it, so
 * the ports form one bus. The driver's commands (C, S8, O, ...) are read and
 * ignored, as a quiet adapter would.
 *
 * Commands come one a line on the FIFO named on the command line (opened
 * read-write, so writers may come and go):
 *   write P TEXT  write TEXT and "\r" to port P's master: its driver reads
 *                 it as the adapter's report (sp000128: error-passive with
 *                 TX counter 128; sb256000: bus-off; e1a: an ACK error)
 *   stop P        stop reading port P's master: its driver's writes fill the
 *                 pty, its transmit queue stops as on a bus where nobody
 *                 acknowledges
 *   resume P      read it again
 *   drop P        read port P but forward nothing it sends
 *   pass P        forward it again
 *   remove P      give port P's slave back to N_TTY and close the pair: the
 *                 interface goes away
 *   add P         a new pty pair with N_SLCAN for port P (the kernel names
 *                 it with the first free number: the same name comes back)
 *   stats         print each port's forwarded and ignored line counts
 *   quit          end
 * Each command done is said on stdout ("slcan_bus: <command>: done in N
 * ms": a removal waits for the kernel to let the interface go), or
 * "...: failed: <reason>"), line buffered.
 *
 *   slcan_bus FIFO PORTS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#ifndef N_SLCAN
#define N_SLCAN 17
#endif
#define PORTS 8
#define LINE 64

struct port {
    int master, slave; /* -1: removed */
    int stopped, dropped;
    int removing; /* the slave is being given back to N_TTY (remover()) */
    char line[LINE];
    int len;
    long forwarded, ignored, lost;
};

static struct port ports[PORTS];
static int nports;
/* A remover thread writes its port's number here when the slave is closed. */
static int removed_pipe[2];

static int port_open(int p) {
    struct port *s = &ports[p];
    int disc = N_SLCAN;
    struct ifreq ifr;
    memset(s, 0, sizeof *s);
    s->master = s->slave = -1;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0 || grantpt(m) || unlockpt(m)) {
        printf("slcan_bus: port %d: no pty: %s\n", p, strerror(errno));
        if (m >= 0)
            close(m);
        return -1;
    }
    int sl = open(ptsname(m), O_RDWR | O_NOCTTY);
    if (sl < 0 || ioctl(sl, TIOCSETD, &disc) < 0 || ioctl(sl, SIOCGIFNAME, ifr.ifr_name) < 0) {
        printf("slcan_bus: port %d: no slcan on %s: %s\n", p, ptsname(m), strerror(errno));
        if (sl >= 0)
            close(sl);
        close(m);
        return -1;
    }
    s->master = m;
    s->slave = sl;
    printf("slcan_bus: port %d is %s\n", p, ifr.ifr_name);
    return 0;
}

static void port_close(int p) {
    struct port *s = &ports[p];
    int disc = N_TTY;
    if (s->slave >= 0) {
        ioctl(s->slave, TIOCSETD, &disc);
        close(s->slave);
    }
    if (s->master >= 0)
        close(s->master);
    s->master = s->slave = -1;
}

/* Gives a slave back to N_TTY. The driver's close sends the adapter "C\r"
 * and waits up to 1 s for it to be read, so this runs beside the loop that
 * reads the master (the fd and the port number are handed over by value;
 * the port's record is the main thread's alone). */
static void *remover(void *arg) {
    int p = (int)(long)arg & 0xFF, slave = (int)((long)arg >> 8);
    int disc = N_TTY;
    ioctl(slave, TIOCSETD, &disc);
    close(slave);
    char c = (char)p;
    if (write(removed_pipe[1], &c, 1) != 1)
        perror("slcan_bus: remover");
    return NULL;
}

static int port_remove(int p) {
    pthread_t t;
    ports[p].removing = 1;
    if (pthread_create(&t, NULL, remover, (void *)(long)(ports[p].slave << 8 | p)))
        return -1;
    pthread_detach(t);
    return 0;
}

/* A line read from port p's master: a frame goes to every other port. */
static void port_line(int p, const char *line, int len) {
    if (len == 0 || !strchr("tTrR", line[0]) || ports[p].dropped || ports[p].removing) {
        ports[p].ignored++;
        return;
    }
    ports[p].forwarded++;
    for (int q = 0; q < nports; ++q) {
        if (q == p || ports[q].master < 0 || ports[q].removing)
            continue;
        char out[LINE + 1];
        memcpy(out, line, len);
        out[len] = '\r';
        if (write(ports[q].master, out, len + 1) != len + 1)
            ports[q].lost++;
    }
}

static void port_read(int p) {
    struct port *s = &ports[p];
    char buf[4096];
    ssize_t n = read(s->master, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\r' || buf[i] == '\a') {
            port_line(p, s->line, s->len);
            s->len = 0;
        } else if (s->len < LINE - 1) {
            s->line[s->len++] = buf[i];
        }
    }
}

/* One command line; 0 to go on, 1 to quit. */
static int command(char *cmd) {
    char word[16];
    int p = -1, at = 0;
    cmd[strcspn(cmd, "\r\n")] = 0;
    if (sscanf(cmd, "%15s %d %n", word, &p, &at) < 1)
        return 0;
    if (!strcmp(word, "quit"))
        return 1;
    if (!strcmp(word, "stats")) {
        for (int q = 0; q < nports; ++q)
            printf("slcan_bus: port %d: %ld frames forwarded, %ld lines ignored, %ld writes lost%s%s%s\n", q,
                   ports[q].forwarded, ports[q].ignored, ports[q].lost, ports[q].master < 0 ? ", removed" : "",
                   ports[q].stopped ? ", stopped" : "", ports[q].dropped ? ", dropped" : "");
        return 0;
    }
    const char *why = NULL;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (p < 0 || p >= nports) {
        why = "no such port";
    } else if (!strcmp(word, "add")) {
        if (ports[p].master >= 0)
            why = "port is there";
        else if (port_open(p))
            why = "no slcan";
    } else if (ports[p].master < 0 || ports[p].removing) {
        why = "port removed";
    } else if (!strcmp(word, "write")) {
        char out[LINE + 1];
        int len = snprintf(out, sizeof out, "%s\r", cmd + at);
        if (len >= (int)sizeof out || write(ports[p].master, out, len) != len)
            why = "write failed";
    } else if (!strcmp(word, "stop")) {
        ports[p].stopped = 1;
    } else if (!strcmp(word, "resume")) {
        ports[p].stopped = 0;
    } else if (!strcmp(word, "drop")) {
        ports[p].dropped = 1;
    } else if (!strcmp(word, "pass")) {
        ports[p].dropped = 0;
    } else if (!strcmp(word, "remove")) {
        if (port_remove(p))
            why = "no thread";
        else
            return 0; /* said when the slave is closed */
    } else {
        why = "unknown command";
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    if (why)
        printf("slcan_bus: %s: failed: %s\n", cmd, why);
    else
        printf("slcan_bus: %s: done in %ld ms\n", cmd, ms);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3 || atoi(argv[2]) < 1 || atoi(argv[2]) > PORTS) {
        fprintf(stderr, "usage: slcan_bus FIFO PORTS (1 to %d)\n", PORTS);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    int fifo = open(argv[1], O_RDWR | O_NONBLOCK);
    if (fifo < 0) {
        fprintf(stderr, "slcan_bus: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (pipe(removed_pipe)) {
        perror("slcan_bus: pipe");
        return 1;
    }
    nports = atoi(argv[2]);
    for (int p = 0; p < nports; ++p)
        if (port_open(p))
            return 1;
    char cmd[256];
    int cmdlen = 0;
    for (;;) {
        struct pollfd fds[PORTS + 2];
        int who[PORTS + 2], n = 0;
        fds[n].fd = fifo;
        fds[n].events = POLLIN;
        who[n++] = -1;
        fds[n].fd = removed_pipe[0];
        fds[n].events = POLLIN;
        who[n++] = -1;
        for (int p = 0; p < nports; ++p) {
            if (ports[p].master < 0 || ports[p].stopped)
                continue;
            fds[n].fd = ports[p].master;
            fds[n].events = POLLIN;
            who[n++] = p;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (int i = 2; i < n; ++i)
            if (fds[i].revents & POLLIN)
                port_read(who[i]);
        if (fds[1].revents & POLLIN) {
            char c;
            if (read(removed_pipe[0], &c, 1) == 1) {
                struct port *s = &ports[(int)c];
                close(s->master);
                s->master = s->slave = -1;
                s->removing = 0;
                printf("slcan_bus: remove %d: done\n", c);
            }
        }
        if (fds[0].revents & POLLIN) {
            ssize_t got = read(fifo, cmd + cmdlen, sizeof cmd - 1 - cmdlen);
            if (got > 0)
                cmdlen += got;
            char *nl;
            cmd[cmdlen] = 0;
            while ((nl = strchr(cmd, '\n'))) {
                *nl = 0;
                if (command(cmd))
                    goto done;
                cmdlen -= nl + 1 - cmd;
                memmove(cmd, nl + 1, cmdlen + 1);
            }
            if (cmdlen == (int)sizeof cmd - 1)
                cmdlen = 0;
        }
    }
done:
    for (int p = 0; p < nports; ++p)
        port_close(p);
    return 0;
}
