// What the fuzz targets share: a quiet standard output, a check whose failure
// is a finding, a scratch folder for the process, and small file helpers.
// Nothing here uses GoogleTest: the targets link with libFuzzer or with
// replay.cpp only.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzSupport {

// Sends standard output to /dev/null from the first call to the end of the
// process. The parsers print their log lines there; standard error stays, for
// the fuzzer's report, the sanitizers and failed checks.
inline void silenceStdout()
{
    static const bool silenced = [] {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            return false;
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        return true;
    }();
    (void)silenced;
}

// A broken promise of the code under test: reported on standard error, then
// abort, which the fuzzer records as a crash with its input.
[[noreturn]] inline void checkFailed(const char *condition, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? (void)0 : ::fuzzSupport::checkFailed(#condition, __FILE__, __LINE__))

// The process's own folder, made on first use and removed with everything in
// it when the process ends normally. It lies under $TMPDIR when that is set,
// else on /dev/shm, a tmpfs, so that the fsyncs of a settings write cost
// nothing, else under /tmp. A path of "" means it could not be made; the
// targets then fail their first check.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = parent() + "/readerdFuzz.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) != nullptr)
            path_ = buffer.data();
    }
    ~ScratchDir()
    {
        if (!path_.empty())
            ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    static std::string parent()
    {
        const char *environment = std::getenv("TMPDIR");
        if (environment != nullptr && *environment != '\0')
            return environment;
        struct stat st {};
        if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
            return "/dev/shm";
        return "/tmp";
    }
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        ::remove(path);
        return 0;
    }
    std::string path_;
};

inline const ScratchDir &scratch()
{
    static const ScratchDir dir;
    return dir;
}

// Replaces the content of `path` with `bytes`, creating the file if needed.
// False when that fails.
inline bool writeFile(const std::string &path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && written == bytes.size();
}

// The whole content of `path`; empty when it cannot be read.
inline std::string readFile(const std::string &path)
{
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return content;
}

}  // namespace fuzzSupport
