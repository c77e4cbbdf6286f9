// The terminal: the prompts read a line from standard input, and the three
// standard descriptors are made sure of before anything opens a file or a
// socket.
#include "terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Reads up to the end of the line, so a key typed before ENTER is not left
// over for the next prompt. End of input counts as ENTER, and so does a line's
// worth (PROMPT_LINE_MAX characters) without a newline, so endless input
// cannot hold the prompt.
void wait_for_enter() {
    for (int i = 0; i < PROMPT_LINE_MAX; ++i) {
        int c = getchar();
        if (c == '\n' || c == EOF)
            return;
    }
}

// Gives each closed standard descriptor (0, 1, 2) to /dev/null, before anything
// opens a file or socket: otherwise the first socket would become standard
// input, and the prompts would read CAN frames from it.
void claim_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) { // cannot happen: open takes the lowest free one
            dup2(got, fd);
            close(got);
        }
    }
}
