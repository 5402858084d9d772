// Network settings file: five lines key=value, the meaning of each line given
// by its position (IP, Mask, Gateway, DNS, MAC). Both management threads use
// it; one lock of this file serialises every read and write from opening to
// closing.
//
// A write never touches the live file: the new lines go to a file beside it,
// which is synced and then renamed over it, so a failed write or a power loss
// leaves either the old file or the new one, whole.
#include "storage/storage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/base.h"
#include "messages.h"
#include "storage/schema.h"

namespace storage {

namespace {

std::mutex netConfigLock;

constexpr size_t kKeyCapacity = sizeof(SettingEntry{}.key);
constexpr size_t kValueCapacity = sizeof(SettingEntry{}.value);
// A written line, its line feed and a terminating zero fit this buffer.
constexpr size_t kLineCapacity = kNetLineMaxLength + 1;
constexpr const char *kTempSuffix = ".new";

// Removes the half-made new file unless it has been renamed into place.
class TempFileRemover {
public:
    explicit TempFileRemover(const char *path) : path_(path) {}
    ~TempFileRemover()
    {
        if (path_ != nullptr)
            ::unlink(path_);
    }
    TempFileRemover(const TempFileRemover &) = delete;
    TempFileRemover &operator=(const TempFileRemover &) = delete;
    void keep() { path_ = nullptr; }

private:
    const char *path_;
};

// Collects the first capacity - 1 bytes of a text and drops the rest.
class CutText {
public:
    CutText(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    void add(char c)
    {
        if (length_ + 1 < capacity_)
            buffer_[length_++] = c;
    }
    size_t length() const { return length_; }

private:
    char *buffer_;
    size_t capacity_;
    size_t length_ = 0;
};

// Reads one line into `entry`: the bytes before the first "=" become the key,
// those after it, up to the line feed, the value (a carriage return stays in
// the value). A line without "=" is taken as a value without a key, so the
// line still holds its position and its text can be seen and replaced. Over
// long keys and values are cut; the rest of the line is dropped and the next
// line starts the next entry. False at end of file, entry untouched.
bool readEntry(FILE *file, SettingEntry *entry)
{
    int c = std::getc(file);
    if (c == EOF)
        return false;
    // The text before any "=", kept long enough to serve as the value if no
    // "=" comes.
    std::array<char, kValueCapacity> head{};
    CutText headText(head.data(), head.size());
    SettingEntry read{};
    CutText value(read.value, sizeof read.value);
    bool seenEquals = false;
    for (; c != EOF && c != '\n'; c = std::getc(file)) {
        if (seenEquals)
            value.add(static_cast<char>(c));
        else if (c == '=')
            seenEquals = true;
        else
            headText.add(static_cast<char>(c));
    }
    if (seenEquals)
        std::memcpy(read.key, head.data(), std::min(headText.length(), kKeyCapacity - 1));
    else
        std::memcpy(read.value, head.data(), headText.length());
    *entry = read;
    return true;
}

// Lays out the five lines of the record in `out`. Refuses (-1) an entry that
// is not terminated within its field, that holds a line feed (it would split
// into two lines and shift every entry after it), or whose line would not fit
// kLineCapacity.
int composeLines(const NetSettings &settings, char *out, size_t capacity, size_t *length)
{
    size_t used = 0;
    for (const SettingEntry &entry : settings.entry) {
        const size_t keyLength = strnlen(entry.key, kKeyCapacity);
        const size_t valueLength = strnlen(entry.value, kValueCapacity);
        if (keyLength == kKeyCapacity || valueLength == kValueCapacity)
            return -1;
        if (std::memchr(entry.key, '\n', keyLength) || std::memchr(entry.value, '\n', valueLength))
            return -1;
        std::array<char, kLineCapacity> line{};
        const int lineLength =
            std::snprintf(line.data(), line.size(), "%s=%s\n", entry.key, entry.value);
        if (lineLength < 0 || static_cast<size_t>(lineLength) >= line.size())
            return -1;
        if (used + lineLength > capacity)
            return -1;
        std::memcpy(out + used, line.data(), lineLength);
        used += lineLength;
    }
    *length = used;
    return 0;
}

// The file the settings really live in: a symbolic link (a read-only /etc
// pointing into a data partition) is followed, so the link stays and the
// file it names is replaced. A missing file is made where the path says.
int resolveTarget(const char *path, std::array<char, PATH_MAX> *target)
{
    if (::realpath(path, target->data()) != nullptr)
        return 0;
    if (errno != ENOENT || std::strlen(path) >= target->size())
        return -1;
    std::strcpy(target->data(), path);
    return 0;
}

int directoryOf(const char *path, std::array<char, PATH_MAX> *directory)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(directory->data(), ".");
        return 0;
    }
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= directory->size())
        return -1;
    std::memcpy(directory->data(), path, length);
    (*directory)[length] = '\0';
    return 0;
}

// Writes the new file beside the target and renames it into place.
int replaceNetConfig(const char *path, const NetSettings &settings)
{
    std::array<char, kNetSettingCount * kLineCapacity> content{};
    size_t contentLength = 0;
    if (composeLines(settings, content.data(), content.size(), &contentLength) != 0)
        return -1;

    std::array<char, PATH_MAX> target{};
    std::array<char, PATH_MAX> directory{};
    std::array<char, PATH_MAX> temp{};
    if (resolveTarget(path, &target) != 0 || directoryOf(target.data(), &directory) != 0)
        return -1;
    const int tempLength =
        std::snprintf(temp.data(), temp.size(), "%s%s", target.data(), kTempSuffix);
    if (tempLength < 0 || static_cast<size_t>(tempLength) >= temp.size())
        return -1;

    struct stat old {};
    const bool exists = ::stat(target.data(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return -1;

    base::ScopedFd dir(::open(directory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return -1;

    // A new file left by an earlier write that was cut short goes first.
    ::unlink(temp.data());
    // 0666 under the umask, as the file would get when it is made afresh.
    base::ScopedFd file(::open(temp.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid())
        return -1;
    TempFileRemover remover(temp.data());

    if (exists) {
        // The owner only where the process may give it (as root); the mode
        // always, and after the owner, which may clear set-id bits.
        if (::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
            // Not permitted: the file then belongs to this process.
        }
        if (::fchmod(file.get(), old.st_mode & 07777) != 0)
            return -1;
    }
    if (base::writeAll(file.get(), content.data(), contentLength) != 0)
        return -1;
    if (::fsync(file.get()) != 0 || file.close() != 0)
        return -1;
    if (::rename(temp.data(), target.data()) != 0)
        return -1;
    remover.keep();
    // The rename lasts through a power loss only once the folder is synced.
    // A file system that cannot sync a folder reports EINVAL: nothing to do.
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return -1;
    return 0;
}

}  // namespace

int readNetConfig(const char *path, NetSettings *settings)
{
    if (path == nullptr || settings == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(netConfigLock);
    // Opened for update, never created: a file the daemon could not write
    // back fails the read as well.
    base::FilePtr file(std::fopen(path, "r+"));
    if (!file)
        return -1;
    // Read into a copy: the caller's record changes only when the whole read
    // succeeds.
    NetSettings read = *settings;
    for (SettingEntry &entry : read.entry) {
        if (!readEntry(file.get(), &entry))
            break;
    }
    if (std::ferror(file.get()))
        return -1;
    *settings = read;
    return 0;
}

int writeNetConfig(const char *path, const NetSettings *settings)
{
    if (path == nullptr || settings == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(netConfigLock);
    if (replaceNetConfig(path, *settings) != 0) {
        base::log<kNetWriteFailed>(path);
        return -1;
    }
    return 0;
}

}  // namespace storage
