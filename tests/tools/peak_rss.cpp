// peak_rss PROGRAM ARGS...: runs PROGRAM and prints its peak resident memory
// in KiB on standard error ("peak_rss N"), exiting with its status. A child's
// peak counts the memory of the process it was forked from until its exec,
// so the soak measures the tool from this small process, not from Python.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: peak_rss PROGRAM ARGS...\n", stderr);
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 127;
    fprintf(stderr, "peak_rss %ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
