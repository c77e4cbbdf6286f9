// Child-process runner for end-to-end tests.
#include "run_tool.h"
#include "test_common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char **environ;

namespace {

// Copies this process's environment and lets each extra entry replace the variable of the same
// name. An entry "NAME=" or plain "NAME" removes the variable instead of setting it empty.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const std::string &entry : extra) {
        std::string name = entry.substr(0, entry.find('='));
        std::erase_if(env, [&](const std::string &e) {
            // The '=' is part of the comparison, so an entry for PATH leaves PATH_EXTRA alone.
            return e.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (entry.size() > name.size() + 1)
            env.push_back(entry);
    }
    return env;
}

} // namespace

ToolRun run_tool(const std::string &path, const std::vector<std::string> &args,
                 const std::string &input, const std::vector<std::string> &env, double timeout_s) {
    ToolRun run;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec drops the child's spare pipe ends at execve. Otherwise the child would hold
    // the write end of its own input and never see it end. The copies made by dup2 do not inherit
    // the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0)
        return run;
    std::vector<std::string> envs = merged_environment(env);
    // These arrays only point into path, args and envs, which must stay unchanged until execve.
    // They are built before the fork so that the child allocates nothing.
    std::vector<char *> argv, envp;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or reading the outputs would never reach
    // their end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child that exits without reading its input then makes write fail instead of killing the
    // test process. The setting stays in force after this call.
    signal(SIGPIPE, SIG_IGN);

    size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing at once lets the child see the end of its input.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    auto deadline = begin + std::chrono::duration<double>(timeout_s);
    // The loop ends when both outputs are closed, not when the child exits, so output still in the
    // pipes is collected.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_i = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_i = n++;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            in_i = n++;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // After an interrupted poll the next round works out the remaining time again, so the
        // deadline does not move.
        if (poll(fds, n, static_cast<int>(left)) < 0)
            continue;
        char buf[65536];
        // A closed pipe with no data left may report only POLLHUP; the read then returns 0 and
        // marks the stream finished.
        if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP))) {
            ssize_t r = read(out_pipe[0], buf, sizeof buf);
            if (r <= 0)
                out_open = false;
            else
                run.out.append(buf, r);
        }
        if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP))) {
            ssize_t r = read(err_pipe[0], buf, sizeof buf);
            if (r <= 0)
                err_open = false;
            else
                run.err.append(buf, r);
        }
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, input.data() + written, input.size() - written);
            if (w > 0)
                written += w;
            // Closing after the last byte signals the end of input. A failed write also stops the
            // sending, while the outputs are still read.
            if (w <= 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Death by signal is reported the way shells do: SIGKILL is 9, so a child killed at the
    // deadline gives 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return run;
}

std::vector<std::string> split_lines(const std::string &text) {
    return lines_of(text);
}

std::string cantest_path() {
    return CANTEST_BINARY;
}

std::string sanitizer_report(const std::string &err) {
    for (const char *mark : {"ERROR: AddressSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer"})
        if (err.find(mark) != std::string::npos)
            return err;
    return "";
}
