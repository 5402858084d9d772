#include "base/base.h"

#include <malloc.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace base {

namespace {

// One select on `fd` for reading; no limit when `timeout` is null.
int selectReadable(int fd, timeval *timeout, const LogText &failure)
{
    if (fd < 0 || fd >= FD_SETSIZE) {  // FD_SET would write outside the set
        errno = EBADF;
        logSystemError(failure);
        return -1;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    const int ready = select(fd + 1, &readable, nullptr, nullptr, timeout);
    if (ready < 0) {
        logSystemError(failure);
        return -1;
    }
    // With one descriptor in the set, a positive count can only be `fd`.
    return ready > 0 ? 1 : 0;
}

int64_t nanoseconds(const timespec &at)
{
    return static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}

}  // namespace

ScopedFd &ScopedFd::operator=(ScopedFd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int ScopedFd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void ScopedFd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

int ScopedFd::close()
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(release());
}

int writeAll(int fd, const void *data, size_t size)
{
    const char *next = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

int waitReadable(int fd, int ms, const LogText &failure)
{
    timeval timeout{};
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    return selectReadable(fd, &timeout, failure);
}

int waitReadableNoLimit(int fd, const LogText &failure)
{
    return selectReadable(fd, nullptr, failure);
}

int readFileStamp(const char *path, FileStamp *stamp)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        *stamp = FileStamp{};
        return -1;
    }
    stamp->device = static_cast<int64_t>(st.st_dev);
    stamp->inode = static_cast<int64_t>(st.st_ino);
    stamp->size = static_cast<int64_t>(st.st_size);
    stamp->modifiedNs = nanoseconds(st.st_mtim);
    stamp->changedNs = nanoseconds(st.st_ctim);
    return 0;
}

void logPrintf(LogPriority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void logSystemError(const LogText &text)
{
    std::perror(text.format);
}

void ignoreBrokenPipes()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void keepLargeBlocksMapped()
{
    constexpr int kMmapThreshold = 128 * 1024;  // glibc's default
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void exitFatal()
{
    std::exit(kFatalExitStatus);
}

}  // namespace base
