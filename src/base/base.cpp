#include "base/base.h"

#include <malloc.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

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

namespace {

// One of the log's two streams, and whether it is the journal's.
struct LogStream {
    FILE *file;
    int fd;
    bool journal = false;
    bool atLineStart = true;  // journal only: the next byte begins a line
};

LogStream logOut{stdout, STDOUT_FILENO};
LogStream logErr{stderr, STDERR_FILENO};
// Serialises the journal's prefixes: which line is begun is the streams'
// state, and the management threads log beside the loop.
std::mutex journalMutex;

// Whether `fd` is the stream that JOURNAL_STREAM ("device:inode") names.
bool namesStream(const char *named, int fd)
{
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char extra = 0;
    if (named == nullptr || std::sscanf(named, "%llu:%llu%c", &device, &inode, &extra) != 2)
        return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

// Writes `text` to the journal's stream with "<priority>" before each line
// it begins (a text without a line end leaves the line open for the next).
void writeJournalText(LogStream &stream, LogPriority priority, std::string_view text)
{
    const std::lock_guard<std::mutex> hold(journalMutex);
    while (!text.empty()) {
        if (stream.atLineStart)
            std::fprintf(stream.file, "<%d>", static_cast<int>(priority));
        const size_t end = text.find('\n');
        const size_t length = end == std::string_view::npos ? text.size() : end + 1;
        std::fwrite(text.data(), 1, length, stream.file);
        stream.atLineStart = end != std::string_view::npos;
        text.remove_prefix(length);
    }
    std::fflush(stream.file);
}

// The text of `format` with `args`, for the journal; cut at 64 KiB.
void writeJournalFormatted(LogStream &stream, LogPriority priority, const char *format,
                           va_list args)
{
    std::array<char, 1024> small;
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small.data(), small.size(), format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < small.size()) {
        va_end(again);
        writeJournalText(stream, priority, std::string_view(small.data(), length));
        return;
    }
    std::string large(std::min(length, kJournalTextMax) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    large.pop_back();
    writeJournalText(stream, priority, large);
}

}  // namespace

void detectJournalStreams()
{
    const char *named = std::getenv("JOURNAL_STREAM");
    const std::lock_guard<std::mutex> hold(journalMutex);
    for (LogStream *stream : {&logOut, &logErr}) {
        stream->journal = namesStream(named, stream->fd);
        stream->atLineStart = true;
    }
}

bool logIsJournal()
{
    const std::lock_guard<std::mutex> hold(journalMutex);
    return logOut.journal;
}

void logPrintf(LogPriority priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (logOut.journal)
        writeJournalFormatted(logOut, priority, format, args);
    else
        std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void logSystemError(const LogText &text)
{
    if (!logErr.journal) {
        std::perror(text.format);
        return;
    }
    // perror's own form: the text, ": " and the reason, or the reason alone.
    const char *reason = std::strerror(errno);
    std::string line = text.format[0] != '\0' ? std::string(text.format) + ": " : std::string();
    line += reason;
    line += '\n';
    writeJournalText(logErr, text.priority, line);
}

void logErrorText(LogPriority priority, std::string_view text)
{
    if (logErr.journal) {
        writeJournalText(logErr, priority, text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void ignoreBrokenPipes()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void keepTheHeapSmall()
{
    constexpr int kMmapThreshold = 128 * 1024;  // glibc's default
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_ARENA_MAX, 1);
}

void exitFatal()
{
    std::exit(kFatalExitStatus);
}

}  // namespace base
