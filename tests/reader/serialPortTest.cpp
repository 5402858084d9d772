// The serial port on a real pty: open_port, the line settings set_port
// applies, and the two timed reads.
//
// A pty keeps the speed, the input, output and local flags, the control
// characters and most of c_cflag, but forces CS8 and clears PARENB whatever
// is asked. So every case is checked twice: against the record set_port
// handed to tcsetattr (caught by linking with --wrap=tcsetattr), and read
// back with tcgetattr from the slave for everything the pty keeps.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>

#include "readerHarness.h"
#include "tempFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> tcsetattrCalls{0};
termios lastSettings{};
std::atomic<int> failTcsetattrWith{0};

}  // namespace

extern "C" int __real_tcsetattr(int fd, int action, const termios *settings);

extern "C" int __wrap_tcsetattr(int fd, int action, const termios *settings)
{
    ++tcsetattrCalls;
    lastSettings = *settings;
    if (const int error = failTcsetattrWith.exchange(0); error != 0) {
        errno = error;
        return -1;
    }
    return __real_tcsetattr(fd, action, settings);
}

namespace {

using readerTest::CapturedOutput;

// A pty pair whose slave the code under test opens by name, as the service
// loop opens the UART.
class PtyPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_EQ(readersim::openPtyLine(line_, error), 0) << error;
        fd_ = reader::open_port(line_.slavePath.c_str());
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Bytes from the module's side of the line; returns once they are all
    // waiting on our side (a pty hands them over asynchronously).
    void sendFromModule(const std::string &bytes)
    {
        int queuedBefore = 0;
        ASSERT_EQ(ioctl(fd_, FIONREAD, &queuedBefore), 0);
        ASSERT_EQ(write(line_.fd.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        int queued = 0;
        while (ioctl(fd_, FIONREAD, &queued) == 0 &&
               queued < queuedBefore + static_cast<int>(bytes.size()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(queued, queuedBefore + static_cast<int>(bytes.size()));
    }

    readersim::Line line_;
    int fd_ = -1;
};

constexpr tcflag_t kBase = CLOCAL | CREAD;

struct LineCase {
    const char *name;
    int speed;
    int dataBits;
    int stopBits;
    char parity;
    tcflag_t cflag;  // without the speed bits
    tcflag_t iflag;
    speed_t baud;
};

const LineCase kLineCases[] = {
    {"start-up call 9600 8N1", 9600, 8, 1, 'N', kBase | CS8, 0, B9600},
    {"2400", 2400, 8, 1, 'N', kBase | CS8, 0, B2400},
    {"4800", 4800, 8, 1, 'N', kBase | CS8, 0, B4800},
    {"115200", 115200, 8, 1, 'N', kBase | CS8, 0, B115200},
    {"unknown speed 300 gives 9600", 300, 8, 1, 'N', kBase | CS8, 0, B9600},
    {"unknown speed 19200 gives 9600", 19200, 8, 1, 'N', kBase | CS8, 0, B9600},
    {"7 data bits", 9600, 7, 1, 'N', kBase | CS7, 0, B9600},
    {"6 data bits leave CS5", 9600, 6, 1, 'N', kBase | CS5, 0, B9600},
    {"5 data bits leave CS5", 9600, 5, 1, 'N', kBase | CS5, 0, B9600},
    {"2 stop bits", 9600, 8, 2, 'N', kBase | CS8 | CSTOPB, 0, B9600},
    {"0 stop bits give one", 9600, 8, 0, 'N', kBase | CS8, 0, B9600},
    {"3 stop bits give one", 9600, 8, 3, 'N', kBase | CS8, 0, B9600},
    {"odd parity", 9600, 8, 1, 'O', kBase | CS8 | PARENB | PARODD, INPCK | ISTRIP, B9600},
    {"even parity", 9600, 7, 1, 'E', kBase | CS7 | PARENB, INPCK | ISTRIP, B9600},
    {"lower-case n", 9600, 8, 1, 'n', kBase | CS8, 0, B9600},
    {"lower-case o is no parity", 9600, 8, 1, 'o', kBase | CS8, 0, B9600},
    {"lower-case e is no parity", 9600, 8, 1, 'e', kBase | CS8, 0, B9600},
    {"unknown letter", 9600, 8, 1, 'X', kBase | CS8, 0, B9600},
};

void expectOnlyControlZero(const termios &t)
{
    for (const cc_t c : t.c_cc) {
        EXPECT_EQ(c, 0);
    }
}

// One fresh pty per case: after a pty has overridden a character size, glibc
// reports a later change of it as failed.
TEST(SerialPort, SetPortAppliesExactlyTheAskedLine)
{
    for (const LineCase &c : kLineCases) {
        SCOPED_TRACE(c.name);
        readersim::Line line;
        std::string error;
        ASSERT_EQ(readersim::openPtyLine(line, error), 0) << error;
        const int fd = reader::open_port(line.slavePath.c_str());
        ASSERT_GE(fd, 0);
        const int callsBefore = tcsetattrCalls;
        EXPECT_EQ(reader::set_port(fd, c.speed, c.dataBits, c.stopBits, c.parity), 0);
        EXPECT_EQ(tcsetattrCalls, callsBefore + 1);

        // What was asked for, exactly.
        const termios &asked = lastSettings;
        EXPECT_EQ(asked.c_cflag & ~CBAUD, c.cflag);
        EXPECT_EQ(asked.c_iflag, c.iflag);
        EXPECT_EQ(asked.c_oflag, 0u);
        EXPECT_EQ(asked.c_lflag, 0u);
        EXPECT_EQ(cfgetispeed(&asked), c.baud);
        EXPECT_EQ(cfgetospeed(&asked), c.baud);
        expectOnlyControlZero(asked);

        // What the line now has, as far as a pty keeps it.
        termios got{};
        EXPECT_EQ(tcgetattr(fd, &got), 0);
        EXPECT_EQ(cfgetispeed(&got), c.baud);
        EXPECT_EQ(cfgetospeed(&got), c.baud);
        EXPECT_EQ(got.c_iflag, c.iflag);
        EXPECT_EQ(got.c_oflag, 0u);
        EXPECT_EQ(got.c_lflag, 0u);
        const tcflag_t kept = CLOCAL | CREAD | CSTOPB | PARODD | CRTSCTS | HUPCL;
        EXPECT_EQ(got.c_cflag & kept, c.cflag & kept);
        expectOnlyControlZero(got);
        close(fd);
    }
}

TEST_F(PtyPort, StartUpSettingsReadBackWordForWord)
{
    ASSERT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    termios got{};
    ASSERT_EQ(tcgetattr(fd_, &got), 0);
    EXPECT_EQ(got.c_cflag, static_cast<tcflag_t>(CLOCAL | CREAD | CS8 | B9600));
    EXPECT_EQ(got.c_iflag, 0u);
    EXPECT_EQ(got.c_oflag, 0u);
    EXPECT_EQ(got.c_lflag, 0u);
}

TEST_F(PtyPort, OpenPortLeavesTheLineBlocking)
{
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(PtyPort, SetPortDiscardsWhatCameBefore)
{
    sendFromModule("\x01\x02\x03");
    ASSERT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    uint8_t buf[8];
    EXPECT_EQ(reader::tread(fd_, buf, sizeof buf, 0), 0);
}

TEST_F(PtyPort, FailedTcsetattrIsReportedAfterTheFlush)
{
    sendFromModule("\x01\x02\x03");
    failTcsetattrWith = EIO;
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), -1);
    EXPECT_EQ(err.text(), std::string("serial tcsetattr error: ") + strerror(EIO) + "\n");
    uint8_t buf[8];
    EXPECT_EQ(reader::tread(fd_, buf, sizeof buf, 0), 0);
}

TEST(SerialPort, SetPortOnANonTerminalFailsWithoutTouchingIt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int callsBefore = tcsetattrCalls;
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(reader::set_port(fds[0], 9600, 8, 1, 'N'), -1);
    EXPECT_EQ(err.text(), std::string("serial tcgetattr error: ") + strerror(ENOTTY) + "\n");
    EXPECT_EQ(tcsetattrCalls, callsBefore);
    close(fds[0]);
    close(fds[1]);
}

TEST(SerialPort, FailedOpenPrintsItsMessageWithoutLineFeed)
{
    testSupport::TempDir dir("readerd-port-");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("ttySAC1");
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_EQ(reader::open_port(path.c_str()), -1);
    EXPECT_EQ(out.text(), "can't open serial " + path);
}

TEST_F(PtyPort, TreadWithTimeoutZeroPolls)
{
    ASSERT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    uint8_t buf[16]{};
    const auto start = Clock::now();
    EXPECT_EQ(reader::tread(fd_, buf, sizeof buf, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    sendFromModule(std::string("\xAA\x00\x00", 3));
    // Waiting data is read at once, but never more than asked for.
    EXPECT_EQ(reader::tread(fd_, buf, 2, 0), 2);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(reader::tread(fd_, buf, sizeof buf, 0), 1);
}

TEST_F(PtyPort, TreadnStopsAtTheFirstSilence)
{
    ASSERT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    uint8_t buf[256]{};
    sendFromModule(std::string("\xAA\x00\x00\x08\x00\x00\x00\x00\x1A\x2B\x3C\x4D\x48\xBB", 14));
    EXPECT_EQ(reader::treadn(fd_, buf, 256, 20), 14);
    EXPECT_EQ(buf[13], 0xBB);
    EXPECT_EQ(buf[14], 0x00);
}

TEST_F(PtyPort, TreadnTimesTheGapNotTheWholeRead)
{
    ASSERT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    uint8_t buf[256]{};
    // Pieces 30 ms apart join under a 300 ms gap; a piece 600 ms later is
    // left for the next read.
    std::thread module([this] {
        const int master = line_.fd.get();
        const ssize_t a = write(master, "\x01\x02", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const ssize_t b = write(master, "\x03", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const ssize_t c = write(master, "\x04", 1);
        (void)a, (void)b, (void)c;
    });
    EXPECT_EQ(reader::treadn(fd_, buf, 256, 300), 3);
    EXPECT_EQ(buf[2], 0x03);
    EXPECT_EQ(reader::treadn(fd_, buf, 1, 2000), 1);
    EXPECT_EQ(buf[0], 0x04);
    module.join();
}

TEST_F(PtyPort, TreadnIsNeverNegative)
{
    ASSERT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    uint8_t buf[16]{};
    EXPECT_EQ(reader::treadn(fd_, buf, sizeof buf, 20), 0);  // silence
    sendFromModule("\x01");
    EXPECT_EQ(reader::treadn(fd_, buf, 0, 20), 0);  // nothing asked: no wait, no read
    EXPECT_EQ(reader::tread(fd_, buf, sizeof buf, 0), 1);

    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(reader::tread(-1, buf, sizeof buf, 20), -1);  // a failed wait ...
    EXPECT_EQ(reader::treadn(-1, buf, sizeof buf, 20), 0);  // ... is no count
    EXPECT_EQ(err.text(), std::string("select error\n: ") + strerror(EBADF) + "\n" +
                              "select error\n: " + strerror(EBADF) + "\n");
}

TEST_F(PtyPort, DescriptorBeyondTheSelectSetIsAFailedWait)
{
    // select cannot watch descriptors from FD_SETSIZE on; FD_SET on one would
    // write past the set.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur <= FD_SETSIZE + 1) {
        if (limit.rlim_max <= FD_SETSIZE + 1) {
            GTEST_SKIP() << "descriptor limit too low";
        }
        limit.rlim_cur = FD_SETSIZE + 2;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    const int high = FD_SETSIZE + 1;
    ASSERT_EQ(dup2(fd_, high), high);
    sendFromModule("\x01");
    uint8_t buf[16]{};
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(reader::tread(high, buf, sizeof buf, 20), -1);
    EXPECT_EQ(err.text(), std::string("select error\n: ") + strerror(EBADF) + "\n");
    close(high);
}

// Whether the line can carry more exchanges. A module that stays silent
// leaves it usable, also after an exchange that timed out; the other end
// closed (an adapter unplugged) is a hang-up, seen at once, and an exchange
// on it fails at once too; a request that cannot be written names the
// system's reason; a closed descriptor is no line at all.
TEST_F(PtyPort, LostLineIsToldApartFromASilentOne)
{
    ASSERT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    uint8_t out[reader::kReplyBufferSize];
    int outLen = 0;
    EXPECT_EQ(reader::serialLineLost(fd_), nullptr);
    {
        CapturedOutput stdoutText(STDOUT_FILENO);
        EXPECT_EQ(reader::optFunction(fd_, 0x95, nullptr, 0, out, &outLen, 50), -1);
        EXPECT_EQ(stdoutText.text(), "recv data timeout\n");
    }
    EXPECT_EQ(reader::serialLineLost(fd_), nullptr) << "a silent module is no lost line";

    // A request that cannot be written: the slave opened for reading only.
    const int readOnly = open(line_.slavePath.c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(readOnly, 0);
    {
        CapturedOutput stdoutText(STDOUT_FILENO);
        EXPECT_EQ(reader::optFunction(readOnly, 0x95, nullptr, 0, out, &outLen, 50), -1);
        EXPECT_EQ(stdoutText.text(), "recv data timeout\n");
    }
    EXPECT_STREQ(reader::serialLineLost(readOnly), strerror(EBADF));
    EXPECT_EQ(reader::serialLineLost(fd_), nullptr) << "only that descriptor's write failed";

    line_.fd.reset();
    line_.holdSlave.reset();
    EXPECT_STREQ(reader::serialLineLost(fd_), "hung up");
    EXPECT_STREQ(reader::serialLineLost(readOnly), "hung up");
    const auto start = Clock::now();
    {
        CapturedOutput stdoutText(STDOUT_FILENO);
        EXPECT_EQ(reader::optFunction(fd_, 0x95, nullptr, 0, out, &outLen, 500), -1);
        EXPECT_EQ(stdoutText.text(), "");
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_STREQ(reader::serialLineLost(fd_), "hung up");

    close(readOnly);
    EXPECT_STREQ(reader::serialLineLost(readOnly), "not an open descriptor");
}

}  // namespace
