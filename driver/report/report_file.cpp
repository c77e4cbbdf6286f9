// The report's file: see report_file.h for which path gets which treatment.
#include "report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Writes all of text to fd; 0 with errno set when it could not.
int write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        done += static_cast<size_t>(w);
    }
    return 1;
}

int fail(char *cause, size_t size, int error) {
    snprintf(cause, size, "%s", strerror(error));
    return 0;
}

// The standard descriptor (1 or 2) that already writes to the file st
// describes, or -1.
int standard_descriptor_of(const struct stat &st) {
    for (int fd = 1; fd <= 2; ++fd) {
        struct stat own;
        if (fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino)
            return fd;
    }
    return -1;
}

// Through a standard descriptor, after what stdio holds for it, so the
// report follows the tool's lines.
int write_standard(int fd, const std::string &text, char *cause, size_t size) {
    fflush(fd == 1 ? stdout : stderr);
    if (!write_all(fd, text))
        return fail(cause, size, errno);
    return 1;
}

// A device or a FIFO: opened without replacing anything (creating only what
// a link to nothing names). Opened non-blocking so a FIFO without a reader
// fails (ENXIO) instead of hanging the tool's end; the writes then block as
// usual.
int write_directly(const char *path, int create, const std::string &text, char *cause,
                   size_t size) {
    int fd =
        open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0)
        return fail(cause, size, errno);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int ok = write_all(fd, text);
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        error = errno;
    }
    return ok ? 1 : fail(cause, size, error);
}

// Flushes the directory that holds a file just renamed into place, so the
// new name survives a power cut as well as the data. Best effort: the
// document is in place already, and some file systems refuse it (EINVAL).
void sync_directory(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)!fsync(fd);
    close(fd);
}

// A regular file (existing: st, else null) replaced by rename from a
// temporary file in its directory, so the rename stays within one file system.
// mkostemp creates the temporary file exclusively (O_CREAT | O_EXCL), so it
// is never a file or a link someone else put there. *put, when not null,
// gets the device and inode of the file renamed into place.
int write_replacing(const std::string &target, const struct stat *st, const std::string &text,
                    char *cause, size_t size, struct stat *put = nullptr) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(cause, size, errno);
    // mkostemp makes it 0600; a report is as readable as any file the
    // user makes, or as the one it replaces.
    mode_t mode;
    if (st != nullptr) {
        mode = st->st_mode & 07777;
        if (st->st_uid != geteuid() || st->st_gid != getegid())
            (void)!fchown(fd, st->st_uid, st->st_gid); // root may keep the owner; others may not
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0 &&
             (put == nullptr || fstat(fd, put) == 0);
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
        ok = 0;
        error = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return fail(cause, size, error);
    }
    sync_directory(dir);
    return 1;
}

} // namespace

int write_report_file(const char *path, const std::string &text, char *cause, size_t size) {
    if (*path == '\0') // no file name: nothing to put a temporary file beside
        return fail(cause, size, ENOENT);
    if (strcmp(path, "-") == 0)
        return write_standard(1, text, cause, size);
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            return fail(cause, size, errno);
        struct stat link;
        if (lstat(path, &link) == 0) // a link to nothing yet: create what it names
            return write_directly(path, 1, text, cause, size);
        return write_replacing(path, nullptr, text, cause, size);
    }
    int fd = standard_descriptor_of(st);
    if (fd >= 0)
        return write_standard(fd, text, cause, size);
    if (!S_ISREG(st.st_mode))
        return write_directly(path, 0, text, cause, size);
    // A link stays a link: its target is replaced.
    char resolved[PATH_MAX];
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        if (realpath(path, resolved) == nullptr)
            return fail(cause, size, errno);
        return write_replacing(resolved, &st, text, cause, size);
    }
    return write_replacing(path, &st, text, cause, size);
}

int report_file_kept_during_run(const char *path) {
    if (*path == '\0' || strcmp(path, "-") == 0)
        return 0;
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode) && standard_descriptor_of(st) < 0;
}

int write_report_progress(const char *path, const std::string &text, ReportFileMark *mark,
                          char *cause, size_t size) {
    struct stat st;
    const struct stat *old = nullptr;
    if (lstat(path, &st) == 0) {
        // The first time a regular file the run may replace; afterwards only
        // the file this run put there.
        bool ours = mark->Put ? st.st_dev == mark->Dev && st.st_ino == mark->Ino
                              : S_ISREG(st.st_mode) && standard_descriptor_of(st) < 0;
        if (!S_ISREG(st.st_mode) || !ours)
            return fail(cause, size, EEXIST);
        old = &st;
    } else if (errno != ENOENT || mark->Put) { // gone since: not put back until the end
        return fail(cause, size, errno);
    }
    struct stat put;
    if (!write_replacing(path, old, text, cause, size, &put))
        return 0;
    mark->Put = 1;
    mark->Dev = put.st_dev;
    mark->Ino = put.st_ino;
    return 1;
}
