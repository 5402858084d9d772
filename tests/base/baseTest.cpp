// The ground-floor helpers: the descriptor owner closes exactly what it owns,
// the wait tells readable, silent and failed apart (and never touches a set
// it cannot hold), a complete write survives a pipe that takes less than all,
// and the log printer lets a bare text out at once.
#include "base/base.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "tempFiles.h"

namespace {

constexpr base::LogText kWait{base::LogPriority::error, "wait"};
constexpr base::LogText kSelectError{base::LogPriority::error, "select error\n"};
constexpr base::LogText kBareText{base::LogPriority::error, "Server bind %s"};

using testSupport::captureOutput;

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

struct Pipe {
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
    base::ScopedFd read;
    base::ScopedFd write;
};

TEST(ScopedFd, ClosesWhatItOwnsOnceAndNothingAfterAMoveOrRelease)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.read.valid());
    const int fd = pipe.read.get();
    {
        base::ScopedFd moved(std::move(pipe.read));
        EXPECT_FALSE(pipe.read.valid());
        EXPECT_EQ(moved.get(), fd);
        base::ScopedFd assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved.valid());
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd)) << "the last owner closes it";

    const int kept = pipe.write.release();
    EXPECT_FALSE(pipe.write.valid());
    pipe.write.reset();
    EXPECT_TRUE(isOpen(kept)) << "a released descriptor is the caller's";
    ::close(kept);
}

TEST(ScopedFd, ResetClosesTheOldOneAndCloseGivesTheResult)
{
    Pipe first;
    Pipe second;
    const int old = first.read.get();
    const int next = second.read.release();
    first.read.reset(next);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(first.read.get(), next);

    first.read.reset(next);  // taking the same descriptor again keeps it open
    EXPECT_TRUE(isOpen(next));

    EXPECT_EQ(first.read.close(), 0);
    EXPECT_FALSE(first.read.valid());
    EXPECT_FALSE(isOpen(next));
    errno = 0;
    EXPECT_EQ(first.read.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(WaitReadable, ReadableSilentAndNoLimit)
{
    Pipe pipe;
    const std::string printed = captureOutput(2, [&] {
        EXPECT_EQ(base::waitReadable(pipe.read.get(), 20, kWait), 0);
        ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
        EXPECT_EQ(base::waitReadable(pipe.read.get(), 2000, kWait), 1);
        EXPECT_EQ(base::waitReadableNoLimit(pipe.read.get(), kWait), 1);
    });
    EXPECT_EQ(printed, "");

    // Without a limit the wait lasts until the data comes.
    Pipe later;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(::write(later.write.get(), "y", 1), 1);
    });
    EXPECT_EQ(base::waitReadableNoLimit(later.read.get(), kWait), 1);
    writer.join();
}

TEST(WaitReadable, FailedWaitsAreReportedWithTheCallersText)
{
    // A closed descriptor high in the set, where neither the captures nor the
    // pipes below reopen it.
    Pipe pipe;
    const int closed = FD_SETSIZE - 1;
    ASSERT_EQ(::dup2(pipe.read.get(), closed), closed);
    ::close(closed);

    // A descriptor from FD_SETSIZE on, open, with data waiting: FD_SET on it
    // would write past the set, so it is refused as a failed wait.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const bool raised = limit.rlim_max > FD_SETSIZE + 1;
    if (raised && limit.rlim_cur <= FD_SETSIZE + 1) {
        limit.rlim_cur = FD_SETSIZE + 2;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Pipe high;
    base::ScopedFd beyond;
    if (raised) {
        beyond.reset(::dup2(high.read.get(), FD_SETSIZE + 1));
        ASSERT_EQ(beyond.get(), FD_SETSIZE + 1);
        ASSERT_EQ(::write(high.write.get(), "x", 1), 1);
    }

    struct Case {
        const char *name;
        int fd;
        int ms;
        int error;
    };
    std::vector<Case> cases = {
        {"negative", -1, 20, EBADF},
        {"closed", closed, 20, EBADF},
        {"negative time", high.read.get(), -5, EINVAL},
    };
    if (raised)
        cases.push_back({"beyond the set", beyond.get(), 20, EBADF});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int result = 0;
        const std::string printed =
            captureOutput(2, [&] { result = base::waitReadable(c.fd, c.ms, kSelectError); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(printed, std::string("select error\n: ") + std::strerror(c.error) + "\n");
    }
    const std::string printed =
        captureOutput(2, [&] { EXPECT_EQ(base::waitReadableNoLimit(-1, kWait), -1); });
    EXPECT_EQ(printed, std::string("wait: ") + std::strerror(EBADF) + "\n");
}

TEST(WriteAll, WritesEverythingThroughAPipeThatTakesLessAtATime)
{
    Pipe pipe;
    ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
    const std::string data(256 * 1024, 'r');
    std::string got;
    std::thread reader([&] {
        char buffer[1000];
        ssize_t n;
        while ((n = ::read(pipe.read.get(), buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_EQ(base::writeAll(pipe.write.get(), data.data(), data.size()), 0);
    pipe.write.reset();
    reader.join();
    EXPECT_EQ(got, data);

    errno = 0;
    EXPECT_EQ(base::writeAll(-1, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

// A file of `size` bytes whose modification time is `modifiedSeconds`.
void makeFile(const std::string &path, size_t size, time_t modifiedSeconds)
{
    base::ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid()) << path;
    const std::string bytes(size, 'x');
    ASSERT_EQ(base::writeAll(file.get(), bytes.data(), bytes.size()), 0);
    const timespec times[2] = {{modifiedSeconds, 0}, {modifiedSeconds, 0}};
    ASSERT_EQ(::futimens(file.get(), times), 0);
}

TEST(FileStamp, AMissingFileHasTheMissingStampWhateverTheStampHeld)
{
    testSupport::TempDir dir("readerdBase.");
    const std::string path = dir.file("file");
    makeFile(path, 3, 1000);
    base::FileStamp stamp;
    ASSERT_EQ(base::readFileStamp(path.c_str(), &stamp), 0);
    EXPECT_EQ(stamp.size, 3);
    EXPECT_EQ(stamp.modifiedNs, int64_t{1000} * 1000000000);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(base::readFileStamp(path.c_str(), &stamp), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stamp, base::FileStamp{});
    EXPECT_EQ(stamp.size, -1);
}

struct FileChange {
    const char *name;
    std::function<void(const std::string &path)> apply;
};

// Each way a file can change between two looks, on a file of 4 bytes last
// modified at second 1000.
const FileChange kFileChanges[] = {
    {"a byte appended", [](const std::string &path) { makeFile(path, 5, 1000); }},
    {"rewritten to the same size at another time",
     [](const std::string &path) { makeFile(path, 4, 2000); }},
    {"replaced by a copy renamed over it",
     [](const std::string &path) {
         makeFile(path + ".new", 4, 1000);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
     }},
};

TEST(FileStamp, EveryChangeShowsAndNoneShowsWithoutOne)
{
    for (const FileChange &change : kFileChanges) {
        SCOPED_TRACE(change.name);
        testSupport::TempDir dir("readerdBase.");
        const std::string path = dir.file("file");
        makeFile(path, 4, 1000);
        base::FileStamp before;
        ASSERT_EQ(base::readFileStamp(path.c_str(), &before), 0);
        base::FileStamp again;
        ASSERT_EQ(base::readFileStamp(path.c_str(), &again), 0);
        EXPECT_EQ(again, before) << "nothing changed";

        change.apply(path);
        base::FileStamp after;
        ASSERT_EQ(base::readFileStamp(path.c_str(), &after), 0);
        EXPECT_NE(after, before);
    }
}

TEST(FileStamp, AFileBeyondTwoGibibytesHasItsSize)
{
    // Sparse, so it takes no room. With 32-bit file offsets stat refuses
    // such a file (EOVERFLOW) on the board, and the stamp would say "missing".
    testSupport::TempDir dir("readerdBase.");
    const std::string path = dir.file("large");
    constexpr off_t kSize = off_t{5} * 1024 * 1024 * 1024;
    {
        base::ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::ftruncate(file.get(), kSize), 0) << std::strerror(errno);
    }
    base::FileStamp stamp;
    ASSERT_EQ(base::readFileStamp(path.c_str(), &stamp), 0) << std::strerror(errno);
    EXPECT_EQ(stamp.size, int64_t{kSize});
}

TEST(LogPrintf, ABareTextIsOutBeforeAnyLineEnd)
{
    // stdout into a pipe, buffered as it is (by lines in the daemon, fully
    // under a test runner): a text without a line end would sit in the
    // buffer until the next line or more.
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK), 0);
    std::fflush(stdout);
    base::ScopedFd saved(::dup(1));
    ASSERT_EQ(::dup2(pipe.write.get(), 1), 1);
    base::log<kBareText>("failed");
    char buffer[64] = {};
    const ssize_t n = ::read(pipe.read.get(), buffer, sizeof buffer - 1);
    std::fflush(stdout);
    ::dup2(saved.get(), 1);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buffer, "Server bind failed");
}

}  // namespace
