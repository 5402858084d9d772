// Ground-floor helpers that every room of readerd may use: an owner for file
// descriptors and one for C streams, a complete write, a wait for a readable
// descriptor, a file's change stamp, the log printer and the exit status of a
// fatal error.
//
// Nothing here knows of the device: the helpers work on descriptors, streams
// and texts only, and stand on nothing of ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace base {

// Log -------------------------------------------------------------------------

// How much a line of the log matters, as syslog numbers it (which is how
// the journal reads a priority).
enum class LogPriority : int { error = 3, warning = 4, notice = 5, info = 6 };

// A text of the log, with its priority beside it. Each room keeps its texts
// in its messages.h; a printf format where the text has values.
struct LogText {
    LogPriority priority;
    const char *format;
};

// Looks whether standard output and standard error are the journal's
// streams, as the service manager names them in JOURNAL_STREAM
// ("device:inode"). Until it is called, and for a stream that is not the
// journal, every text is written exactly as it is. On the journal's stream
// each line begins with "<N>", the priority of the text that begins it,
// which the journal takes as the line's priority and removes. The start-up
// chain calls it once, before the first line.
void detectJournalStreams();

// Whether detectJournalStreams found standard output to be the journal's
// stream (false before it is called).
bool logIsJournal();

// printf to standard output, the daemon's log, flushed at once: a text without
// a line end shows at the moment it is printed instead of waiting in the
// line buffer for the next line. Nothing is added to the text, but the
// journal's priority prefix.
__attribute__((format(printf, 2, 3))) void logPrintf(LogPriority priority, const char *format, ...);

// Prints `text` with logPrintf. The text is a template argument so that the
// compiler checks its format against the values at every call:
// base::log<kCardQueued>(length, card).
template <const LogText &text, typename... Values>
void log(Values... values)
{
    if constexpr (sizeof...(Values) == 0)
        logPrintf(text.priority, "%s", text.format);  // a text without values is printed as it is
    else
        logPrintf(text.priority, text.format, values...);
}

// perror with `text`: the text, ": ", the system's reason for errno and a
// line feed, on standard error.
void logSystemError(const LogText &text);

// Writes `text`, whole lines or not, to standard error, flushed at once (a
// fault report that a library composed).
void logErrorText(LogPriority priority, std::string_view text);

// The longest text the journal's stream is given at once; a longer one is
// cut. Texts are a line or a few, but a request echo holds what a client
// sent.
inline constexpr int kJournalTextMax = 65536;

// Owners ----------------------------------------------------------------------

// Sole owner of a file descriptor; closes it when it goes. Move-only: a moved
// from owner holds nothing (-1).
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(ScopedFd &&other) noexcept : fd_(other.release()) {}
    ScopedFd &operator=(ScopedFd &&other) noexcept;
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the owner then holds none.
    int release();
    // Closes the descriptor held (if any, result not examined) and takes `fd`.
    void reset(int fd = -1);
    // Closes now and gives close's result, which for a written file can carry
    // the write's last error. The owner holds none afterwards, whatever the
    // result; -1 with EBADF when it held none.
    int close();

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *file) const noexcept { std::fclose(file); }
};
// Sole owner of a C stream; closes it when it goes.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Descriptors -----------------------------------------------------------------

// Writes all `size` bytes of `data` to `fd`, again after a short write and
// after an interrupted one. Returns 0, or -1 with errno set on the first
// failing write (what came before it stays written).
int writeAll(int fd, const void *data, size_t size);

// Waits at most `ms` milliseconds for `fd` to become readable, with one
// select. Returns 1 when it is, 0 when the time ran out, -1 when the wait
// failed: then logSystemError(failure) has reported it on standard error, and
// nothing else. A descriptor outside what an fd_set holds (negative, or
// FD_SETSIZE and above) is a failed wait with EBADF, never a write past the
// set. A negative `ms` is handed to select as it is, which refuses it.
int waitReadable(int fd, int ms, const LogText &failure);

// The same without a time limit.
int waitReadableNoLimit(int fd, const LogText &failure);

// Files -----------------------------------------------------------------------

// What the file system says of a file, for telling whether it changed since
// the stamp was taken: a write changes its size or modification time, a
// change of mode or owner its change time, a file renamed over it its inode.
// Times are in nanoseconds since the epoch; every field is 64 bits wide on
// every target, so that stamps compare alike on the 32-bit board.
struct FileStamp {
    int64_t device = 0;
    int64_t inode = 0;
    int64_t size = -1;  // -1: the file is not there (or cannot be looked at)
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileStamp &) const = default;
};

// Takes the stamp of `path`, following a symbolic link to the file it names.
// Returns 0; -1 with errno set when stat fails, and `*stamp` is then the
// stamp of a missing file, FileStamp{} (so two looks at a missing file give
// equal stamps).
int readFileStamp(const char *path, FileStamp *stamp);

// Where the daemon keeps its files. The start-up chain fills one with the
// device's fixed paths and hands it down to every room that opens one of
// them; tests hand down files of their own, so that no room names a path
// itself.
struct Paths {
    const char *netConfig = nullptr;  // the network settings file
    const char *readerDb = nullptr;   // the reader settings database
    const char *cardDb = nullptr;     // the pending card queue
    const char *config = nullptr;     // the daemon's configuration file (may be missing)
    const char *eventDb = nullptr;    // the event store (its folder may be missing)
    const char *offlineDb = nullptr;  // the offline cache (the same folder)
};

// Process ---------------------------------------------------------------------

// The exit status of every fatal error of the daemon (no reader to serve, a
// management thread or socket that cannot be set up or fails), 255 as a
// service manager sees it, so that it treats them all alike.
inline constexpr int kFatalExitStatus = -1;

// Ignores SIGPIPE for the whole process: a peer that closes its end while we
// write to it (an access service that drops the connection during the TLS
// handshake, a management client that vanishes) then makes the write fail
// with EPIPE, which every caller handles as the failure it is, instead of
// ending the process.
void ignoreBrokenPipes();

// Keeps the heap small for a process that runs for years on a small board:
//  - Every block of 128 KiB or more stays on pages of its own, mapped when
//    it is allocated and given back whole when it is freed. Each access
//    check makes a gSOAP context of some 160 KiB and frees it; glibc maps
//    such a block, but the first free of one raises its mapping threshold
//    above it, and from then on every context comes from the heap, whose top
//    it pushes up for good as the other blocks settle around it (a step of
//    some 130 KiB after a thousand checks or so). The threshold is glibc's
//    default, fixed.
//  - Every thread allocates from the one heap. glibc gives a thread that
//    allocates beside another a heap of its own, whose pages stay with it:
//    the threads that load the trust store and write the events would each
//    keep some 100 KiB more for no gain, as they allocate little and seldom.
void keepTheHeapSmall();

// Ends the process with kFatalExitStatus. std::exit flushes the C streams,
// so a message printed just before is not lost.
[[noreturn]] void exitFatal();

}  // namespace base
