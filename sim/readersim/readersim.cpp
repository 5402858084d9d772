/*
 * Plays the reader's end of a serial line: run() loops on one thread over the line, the control
 * sources and a wake pipe. Received bytes gather in rx_, processReceived() cuts them into
 * requests, and answer() gets a Plan from the Scenario, logs it and sends it. Control lines wait
 * in their source's queue until runPendingLines() passes them to the same Scenario. mutex_ guards
 * the scenario, the log, the events and the stop and hang-up flags, which command(), stop() and
 * the event queries share with run().
 */
#include "readersim/readersim.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace readersim {

namespace {

using Clock = std::chrono::steady_clock;

// One 8N1 character at 9600 baud: ten bit times (fits a 32-bit long).
constexpr long kByteTimeNs = static_cast<long>(INT64_C(10) * 1000000000 / 9600);
// Pause before a line whose other end is gone is polled again; without it poll() would report the
// hang-up at once and the loop would spin.
constexpr int kHangupRetryMs = 100;
constexpr size_t kReadChunk = 512;

// Call it right after the failing call, while errno still holds that error.
std::string systemError(const char *what, const std::string &path)
{
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

int makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return -1;
    }
    cfmakeraw(&tio);
    // cfmakeraw() has set 8 data bits without parity. CLOCAL ignores the modem control lines, so a
    // missing carrier is no hang-up, and CREAD switches the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio);
}

// "HH:MM:SS.mmm", local time.
void formatTime(char (&out)[16])
{
    timespec now{};
    // Wall-clock time can jump when the system clock is set; the waits and the event times use the
    // steady Clock instead.
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t seconds = now.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(now.tv_nsec / 1000000));
}

// `buf` must hold the whole frame, LEN + 6 bytes; more may follow. In AA 00 00 01 95 94 BB, LEN is
// 1, offsets 1 to 4 XOR to 94 as offset 5 says, and offset 6 is BB. LEN 0 fails because
// Scenario::answer() reads the command byte without checking for it.
bool frameIsValid(const Bytes &buf)
{
    const size_t len = buf[3];
    return len >= 1 && buf[len + 4] == xorOf(buf.data() + 1, len + 3) && buf[len + 5] == kEndByte;
}

// Gives buf.size() when no start byte is left, so that the caller drops the whole buffer.
size_t nextStartByte(const Bytes &buf, size_t from)
{
    const auto it =
        std::find(buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end(), kStartByte);
    return static_cast<size_t>(it - buf.begin());
}

}  // namespace

// Changes `line` only after every step has worked; on failure `error` tells which step it was.
int openPtyLine(Line &line, std::string &error)
{
    base::ScopedFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) {
        error = systemError("cannot open", "/dev/ptmx");
        return -1;
    }
    char path[128];
    // The slave cannot be opened before unlockpt() has run, so this has to precede the open()
    // below.
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), path, sizeof path) != 0) {
        error = systemError("cannot set up", "the pty pair");
        return -1;
    }
    base::ScopedFd slave(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) {
        error = systemError("cannot open", path);
        return -1;
    }
    // Raw on both ends, or the line discipline translates 0D/0A and echoes.
    if (makeRaw(slave.get()) != 0 || makeRaw(master.get()) != 0) {
        error = systemError("cannot set raw mode on", path);
        return -1;
    }
    line.fd = std::move(master);
    // While a slave descriptor is held here, the master sees no hang-up when no client has the
    // path open, so clients may come and go.
    line.holdSlave = std::move(slave);
    line.slavePath = path;
    return 0;
}

int openTtyLine(const char *path, Line &line, std::string &error)
{
    // Non-blocking open so that missing modem lines do not hold us up.
    base::ScopedFd fd(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        error = systemError("cannot open", path);
        return -1;
    }
    // Clears O_NONBLOCK now that the open is done; the access mode is not affected. From here on a
    // write waits for room in the driver instead of failing with EAGAIN.
    if (fcntl(fd.get(), F_SETFL, 0) != 0 || makeRaw(fd.get()) != 0) {
        error = systemError("cannot set raw mode on", path);
        return -1;
    }
    // Discards bytes queued before the start, which would otherwise be read as a request or as
    // junk.
    tcflush(fd.get(), TCIOFLUSH);
    line.fd = std::move(fd);
    line.slavePath = path;
    return 0;
}

// The pipe lets stop() and a hang-up command end a poll() in run(). If it cannot be made,
// wakeRead_ stays invalid and run() returns -1 at once.
Simulator::Simulator(Line line, Options options) : line_(std::move(line)), options_(options)
{
    int fds[2];
    // Non-blocking, so that the drain loop in run() ends when the pipe is empty and a writer does
    // not wait when it is full.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_.reset(fds[0]);
        wakeWrite_.reset(fds[1]);
    }
}

Simulator::~Simulator() = default;

// Takes mutex_, which is not recursive, so a caller must not hold it. Other methods therefore copy
// what they need under the lock and log after releasing it.
void Simulator::log(Event::Kind kind, const uint8_t *data, size_t size, std::string_view text)
{
    char when[16];
    formatTime(when);
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.log != nullptr) {
        if (kind == Event::Kind::Note) {
            fprintf(options_.log, "%s # %.*s\n", when, static_cast<int>(text.size()), text.data());
        } else {
            fprintf(options_.log, "%s %s %s\n", when, kind == Event::Kind::Rx ? "rx" : "tx",
                    hexBytes(data, size).c_str());
        }
        fflush(options_.log);
    }
    // Without `record` nothing is stored, so events() and received() stay empty.
    if (options_.record) {
        events_.push_back(Event{kind, Bytes(data, data + size), std::string(text), Clock::now()});
        changed_.notify_all();
    }
}

void Simulator::note(std::string_view text)
{
    log(Event::Kind::Note, nullptr, 0, text);
}

// Carries out what the scenario can only ask for: stopping, hanging up and sleeping. Returns false
// for a rejected line only, and writes `sleepMs` only for a sleep command.
bool Simulator::applyControl(std::string_view line, int *sleepMs)
{
    CommandOutcome outcome;
    {
        // The block releases the lock before note() and stop(), which both take it again.
        std::lock_guard<std::mutex> lock(mutex_);
        outcome = scenario_.apply(line);
    }
    switch (outcome.kind) {
    case CommandOutcome::Rejected:
        note("rejected: " + outcome.text + " (" + std::string(line) + ")");
        fprintf(stderr, "readersim: %s (%.*s)\n", outcome.text.c_str(),
                static_cast<int>(line.size()), line.data());
        return false;
    case CommandOutcome::Quit:
        note(outcome.text);
        stop();
        return true;
    case CommandOutcome::Hangup: {
        // run() closes the line on its own thread, where it polls it, and
        // notes that; the command is noted first, so that the log keeps
        // the order in which things happened.
        note(outcome.text);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hangupAsked_ = true;
        }
        const uint8_t byte = 1;
        // The byte's value does not matter; it only ends the poll() in run(). The result is
        // ignored because a full pipe already holds a wake-up.
        const ssize_t n = write(wakeWrite_.get(), &byte, 1);
        (void)n;
        return true;
    }
    case CommandOutcome::Sleep:
        if (sleepMs != nullptr) {
            *sleepMs = outcome.sleepMs;
        }
        break;
    case CommandOutcome::Applied:
        break;
    }
    if (!outcome.text.empty()) {
        note(outcome.text);
    }
    return true;
}

// No queue stands behind this call, so a `sleep` is accepted and noted but delays nothing.
bool Simulator::command(std::string_view line)
{
    return applyControl(line, nullptr);
}

int Simulator::addControlStream(int fd)
{
    // The source gets its own duplicate, so ending the source leaves the caller's descriptor open.
    base::ScopedFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) {
        return -1;
    }
    ControlSource source;
    source.fd = std::move(copy);
    sources_.push_back(std::move(source));
    return 0;
}

int Simulator::addControlFifo(const std::string &path, std::string &error)
{
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        error = systemError("cannot create FIFO", path);
        return -1;
    }
    struct stat st {};
    // mkfifo() reports EEXIST for an ordinary file of that name too, so the type is checked before
    // opening.
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        error = "not a FIFO: " + path;
        return -1;
    }
    // Non-blocking, so that opening does not wait for the first writer.
    ControlSource source;
    source.fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source.fd.valid()) {
        error = systemError("cannot open", path);
        return -1;
    }
    source.fifoPath = path;
    sources_.push_back(std::move(source));
    return 0;
}

// Reads the whole file now and runs none of it, so later edits have no effect. The source has no
// descriptor, and poll() skips it.
int Simulator::addScript(const std::string &path, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = systemError("cannot read", path);
        return -1;
    }
    ControlSource source;
    for (std::string text; std::getline(in, text);) {
        source.pending.push_back(text);
    }
    sources_.push_back(std::move(source));
    return 0;
}

void Simulator::stop()
{
    {
        // The flag is set before the wake-up byte is written; a loop woken first could find it
        // unset and go back to waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    const uint8_t byte = 1;
    const ssize_t n = write(wakeWrite_.get(), &byte, 1);
    (void)n;
}

std::vector<Event> Simulator::events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// `ready` runs with mutex_ held, so it may look only at the vector it is given: calling events()
// or params() from it would deadlock. The result is what `ready` last returned, also after a
// timeout.
bool Simulator::waitFor(const std::function<bool(const std::vector<Event> &)> &ready,
                        std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(events_); });
}

// Junk and broken frames are included, because dropJunk() records them as Rx events as well.
std::vector<Bytes> Simulator::received() const
{
    std::vector<Bytes> frames;
    for (const Event &event : events()) {
        if (event.kind == Event::Kind::Rx) {
            frames.push_back(event.bytes);
        }
    }
    return frames;
}

ReaderParams Simulator::params() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_.params();
}

void Simulator::readControl(ControlSource &source)
{
    char buf[1024];
    const ssize_t n = read(source.fd.get(), buf, sizeof buf);
    // An empty or interrupted read is tried again after a later poll. Any other error ends the
    // source.
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            source.fd.reset();
        }
        return;
    }
    if (n == 0) {
        // A last line without a newline still counts.
        if (!source.partial.empty()) {
            source.pending.push_back(std::move(source.partial));
            source.partial.clear();
        }
        // A FIFO reaches its end whenever its last writer closes; reopen it
        // for the next one. Any other stream is done.
        source.fd.reset();
        if (!source.fifoPath.empty()) {
            // The old descriptor would go on reporting the closed writer, and poll() would return
            // at once every time; a new one is quiet until the next writer opens the FIFO. If the
            // open fails, the source is finished.
            source.fd.reset(open(source.fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
        return;
    }
    // A read may end inside a line: after `silent`, a newline and `ca`, the first word is queued
    // and `ca` waits here for the rest.
    source.partial.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = source.partial.find('\n')) != std::string::npos;) {
        source.pending.push_back(source.partial.substr(0, eol));
        source.partial.erase(0, eol + 1);
    }
}

// A sleep ends the loop and keeps the later lines in order until resumeAt, for which
// pollTimeoutMs() wakes run(). Each source has its own resumeAt, so a sleeping script does not
// hold up stdin or the FIFO.
void Simulator::runPendingLines(ControlSource &source)
{
    while (!source.pending.empty() && Clock::now() >= source.resumeAt) {
        std::string text = std::move(source.pending.front());
        source.pending.pop_front();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        int sleepMs = 0;
        applyControl(text, &sleepMs);
        if (sleepMs > 0) {
            source.resumeAt = Clock::now() + std::chrono::milliseconds(sleepMs);
        }
    }
}

void Simulator::dropJunk(size_t count, std::string_view why)
{
    log(Event::Kind::Rx, rx_.data(), count, {});
    note("dropped " + std::to_string(count) + " byte(s): " + std::string(why));
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(count));
}

// Splits what came into request frames by their own LEN, resynchronising on
// the next start byte after junk or a frame that fails its checks. With
// `flushPartial` an incomplete frame at the end is dropped as junk too.
void Simulator::processReceived(bool flushPartial)
{
    // Every pass either returns or removes at least one byte, so the loop ends.
    while (!rx_.empty()) {
        if (rx_[0] != kStartByte) {
            dropJunk(nextStartByte(rx_, 0), "no start byte");
            continue;
        }
        // LEN is the fourth byte; with fewer than four, the size is unknown and total stays 0. LEN
        // 1 means 7 bytes, and the largest LEN, 255, means 261.
        const size_t total = rx_.size() >= 4 ? rx_[3] + kFrameOverhead : 0;
        if (total == 0 || rx_.size() < total) {
            if (!flushPartial) {
                return;
            }
            dropJunk(nextStartByte(rx_, 1), "incomplete frame");
            continue;
        }
        if (!frameIsValid(rx_)) {
            // Only the part before the next AA is given up, since a real frame may begin inside
            // the bad one. In AA 00 AA 00 00 01 95 94 BB the first LEN reads 0, two bytes are
            // dropped, and the remaining seven are a valid request.
            dropJunk(nextStartByte(rx_, 1), "bad request frame");
            continue;
        }
        const Bytes request(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(total));
        log(Event::Kind::Rx, request.data(), request.size(), {});
        answer(request);
    }
}

// Returns false if the simulator is told to stop, true when the time is up. It holds up run()'s
// thread, so no requests or control lines are read meanwhile.
bool Simulator::pauseMs(int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return false;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return true;
        }
        pollfd wake{wakeRead_.get(), POLLIN, 0};
        poll(&wake, 1, static_cast<int>(left));
    }
}

bool Simulator::sendBytes(const Bytes &bytes)
{
    if (!options_.pace) {
        return base::writeAll(line_.fd.get(), bytes.data(), bytes.size()) == 0;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (const uint8_t byte : bytes) {
        if (base::writeAll(line_.fd.get(), &byte, 1) != 0) {
            return false;
        }
        // Deadlines are counted from the start of the burst rather than from the last wake-up, so
        // small delays do not add up: byte 10 is due to end 10 * 1041666 ns, about 10.4 ms, after
        // the start.
        next.tv_nsec += kByteTimeNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // clock_nanosleep() returns its error instead of setting errno. The deadline is absolute,
        // so an interrupted sleep is simply repeated.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    return true;
}

// The plan is copied out under the lock, so a command that arrives from another thread during a
// pause affects later requests, not this reply.
void Simulator::answer(const Bytes &request)
{
    Plan plan;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plan = scenario_.answer(request);
    }
    for (const std::string &text : plan.notes) {
        note(text);
    }
    if (plan.frame.empty()) {
        return;
    }
    if (plan.lateMs > 0 && !pauseMs(plan.lateMs)) {
        return;
    }
    // The tx lines are written before the bytes go out, so a client that has the reply can already
    // find it in the log. They are there after a failed send too, followed by a note.
    if (!plan.stray.empty()) {
        log(Event::Kind::Tx, plan.stray.data(), plan.stray.size(), {});
    }
    log(Event::Kind::Tx, plan.frame.data(), plan.frame.size(), {});
    if (!plan.extra.empty()) {
        log(Event::Kind::Tx, plan.extra.data(), plan.extra.size(), {});
    }

    // One burst, unless it is to be split in the middle of the frame.
    Bytes burst = plan.stray;
    burst.insert(burst.end(), plan.frame.begin(), plan.frame.end());
    burst.insert(burst.end(), plan.extra.begin(), plan.extra.end());
    bool sent = true;
    if (plan.splitMs >= 0) {
        // The middle is that of the frame, moved on by the stray byte. With FF before the 8-byte
        // no-card reply it is 1 + 4 = 5: FF AA 00 00 02 goes out, then the pause, then 01 01 02
        // BB.
        const auto middle = static_cast<std::ptrdiff_t>(plan.stray.size() + plan.frame.size() / 2);
        sent = sendBytes(Bytes(burst.begin(), burst.begin() + middle)) && pauseMs(plan.splitMs) &&
               sendBytes(Bytes(burst.begin() + middle, burst.end()));
    } else {
        sent = sendBytes(burst);
    }
    if (!sent) {
        note(std::string("send failed: ") + std::strerror(errno));
    }
}

void Simulator::readLine()
{
    uint8_t buf[kReadChunk];
    const ssize_t n = read(line_.fd.get(), buf, sizeof buf);
    if (n > 0) {
        rx_.insert(rx_.end(), buf, buf + n);
        // Restarts the silence period after which run() drops an incomplete frame.
        lastRx_ = Clock::now();
        processReceived(false);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // End of file or EIO: nobody holds the other end. Wait for it to come
    // back instead of spinning on the hang-up.
    if (!hungUp_) {
        note("line hung up; waiting for the other end");
    }
    hungUp_ = true;
}

// Finds the nearest of two kinds of deadline: the end of the silence allowed in a partial frame,
// and the resumeAt of a source with lines waiting. With neither, -1 lets poll() wait until
// something happens.
int Simulator::pollTimeoutMs() const
{
    auto earliest = Clock::time_point::max();
    if (!rx_.empty()) {
        earliest = lastRx_ + std::chrono::milliseconds(options_.incompleteMs);
    }
    for (const ControlSource &source : sources_) {
        if (!source.pending.empty()) {
            earliest = std::min(earliest, source.resumeAt);
        }
    }
    if (earliest == Clock::time_point::max()) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now()).count();
    // The cast cuts off fractions, so 1 is added: with 4.7 ms left, poll() waits 5 ms and does not
    // wake too early. The cap keeps the value within an int; a longer wait just takes several
    // turns.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000) + 1);
}

void Simulator::closeLineIfAsked()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!hangupAsked_ || !line_.fd.valid()) {
            return;
        }
    }
    line_.fd.reset();
    line_.holdSlave.reset();
    // A leftover partial frame would keep a deadline in the past in pollTimeoutMs(), and run(),
    // which no longer gets as far as dropping it, would spin.
    rx_.clear();
    hungUp_ = false;
    note("line closed: the module is gone");
}

// Returns 0 after stop(), and -1 if the line or the wake pipe is unusable or poll() fails. Queued
// lines run before the first poll, so a script is in force, up to its first sleep, before any
// request is read.
int Simulator::run()
{
    if (!line_.fd.valid() || !wakeRead_.valid()) {
        return -1;
    }
    for (;;) {
        for (ControlSource &source : sources_) {
            runPendingLines(source);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return 0;
            }
        }
        if (hungUp_) {
            if (!pauseMs(kHangupRetryMs)) {
                return 0;
            }
            hungUp_ = false;
        }

        // Entry 0 is the wake pipe, 1 the line, and i + 2 belongs to sources_[i]. The list is
        // built anew each turn because sources close and reopen their descriptors.
        std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {line_.fd.get(), POLLIN, 0}};
        for (const ControlSource &source : sources_) {
            fds.push_back({source.fd.get(), POLLIN, 0});  // -1 is skipped by poll
        }
        const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), pollTimeoutMs());
        if (ready < 0 && errno != EINTR) {
            note(std::string("poll failed: ") + std::strerror(errno));
            return -1;
        }
        if (fds[0].revents != 0) {
            uint8_t drain[64];
            while (read(wakeRead_.get(), drain, sizeof drain) > 0) {
            }
        }
        // Control lines first: a command written before a request is in
        // force for that request.
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (fds[i + 2].revents != 0 && sources_[i].fd.valid()) {
                readControl(sources_[i]);
                runPendingLines(sources_[i]);
            }
        }
        closeLineIfAsked();
        if (!line_.fd.valid()) {
            continue;  // closed by `hangup`: only control lines are left
        }
        if (fds[1].revents & POLLNVAL) {
            return -1;
        }
        // Hang-ups and errors go to readLine() as well; its read() tells them apart from data.
        if (fds[1].revents != 0) {
            readLine();
        }
        if (!rx_.empty() &&
            Clock::now() - lastRx_ >= std::chrono::milliseconds(options_.incompleteMs)) {
            processReceived(true);
        }
    }
}

}  // namespace readersim
