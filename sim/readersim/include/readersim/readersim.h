// readersim: the card-reader module's side of the serial frame protocol, for
// running readerd without the hardware and for testing its reader link.
//
// A Simulator serves one line (the master end of a pty pair, or a tty), reads
// each request frame, answers it as the scenario says, and logs every frame
// in both directions. Control lines (see Scenario) come from the caller
// through command(), from control streams and FIFOs, or from a script.
// run() serves on the calling thread; command(), stop() and the event
// accessors may be called from any other thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "readersim/scenario.h"

namespace readersim {

// The line the simulator serves. For a pty, `holdSlave` keeps the slave end
// open so that the daemon may close and reopen the port without the master
// seeing a hang-up.
struct Line {
    base::ScopedFd fd;
    base::ScopedFd holdSlave;
    std::string slavePath;
};

// Opens a new pty pair with both ends raw (9600 8N1). Returns 0, or -1 with
// the reason in `error`.
int openPtyLine(Line &line, std::string &error);
// Opens an existing tty and sets it raw, 9600 8N1. Returns 0, or -1.
int openTtyLine(const char *path, Line &line, std::string &error);

struct Event {
    enum class Kind { Rx, Tx, Note } kind;
    Bytes bytes;       // Rx, Tx
    std::string text;  // Note
    std::chrono::steady_clock::time_point at;
};

struct Options {
    bool pace = false;       // 9600 baud 8N1 byte pacing, about 1.04 ms a byte
    FILE *log = nullptr;     // text log, one line per frame or note; not owned
    bool record = false;     // keep the events for events() / waitFor()
    int incompleteMs = 200;  // a partial request frame silent this long is junk
};

class Simulator {
public:
    Simulator(Line line, Options options);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Applies one control line at once. Returns false if it was rejected (the
    // reason is logged as a note and written to stderr). `quit` stops run();
    // `hangup` has run() close the line (both ends it holds) for good.
    bool command(std::string_view line);

    // Control sources, to be added before run(). A stream is read until its
    // end of file (not owned). A FIFO is created when missing and reopened at
    // each end of file, so that writers may come and go. A script's lines
    // run in order, `sleep MS` pausing the script. Return 0, or -1 with the
    // reason in `error`.
    int addControlStream(int fd);
    int addControlFifo(const std::string &path, std::string &error);
    int addScript(const std::string &path, std::string &error);

    // Serves until `quit` or stop(). Returns 0, or -1 if the line failed.
    int run();
    void stop();

    std::vector<Event> events() const;
    // Waits until `ready(events)` holds or `timeout` passes; returns whether
    // it holds.
    bool waitFor(const std::function<bool(const std::vector<Event> &)> &ready,
                 std::chrono::milliseconds timeout) const;
    // The received frames and junk runs, in order (from the recorded events).
    std::vector<Bytes> received() const;
    ReaderParams params() const;

private:
    struct ControlSource {
        base::ScopedFd fd;
        bool owned = false;
        std::string fifoPath;  // non-empty: reopen at end of file
        std::string partial;
        std::deque<std::string> pending;
        std::chrono::steady_clock::time_point resumeAt{};
    };

    void log(Event::Kind kind, const uint8_t *data, size_t size, std::string_view text);
    void note(std::string_view text);
    bool applyControl(std::string_view line, int *sleepMs);
    void readControl(ControlSource &source);
    void runPendingLines(ControlSource &source);
    void readLine();
    void processReceived(bool flushPartial);
    void dropJunk(size_t count, std::string_view why);
    void answer(const Bytes &request);
    bool sendBytes(const Bytes &bytes);
    bool pauseMs(int ms);
    int pollTimeoutMs() const;
    void closeLineIfAsked();

    Line line_;
    Options options_;
    base::ScopedFd wakeRead_;
    base::ScopedFd wakeWrite_;
    std::vector<ControlSource> sources_;
    Bytes rx_;
    std::chrono::steady_clock::time_point lastRx_{};
    bool hungUp_ = false;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    Scenario scenario_;
    std::vector<Event> events_;
    bool stopping_ = false;
    bool hangupAsked_ = false;
};

}  // namespace readersim
