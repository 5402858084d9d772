// Test harness for the reader link: the simulated module on its own thread
// behind a real pty, the daemon side opened and set up the way the service
// loop does it, and capture of what a call prints on stdout or stderr.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "optReader.h"
#include "readersim.h"

namespace readertest {

using readersim::Bytes;

// Redirects one of fd 1 / fd 2 into a temporary file while it lives;
// text() ends the capture and returns what was written.
class CapturedOutput {
public:
    explicit CapturedOutput(int fd) : fd_(fd) {
        flushStreams();
        file_ = tmpfile();
        saved_ = dup(fd_);
        if (file_ != nullptr && saved_ >= 0) {
            dup2(fileno(file_), fd_);
        }
    }
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;
    ~CapturedOutput() { text(); }

    std::string text() {
        if (saved_ >= 0) {
            flushStreams();
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            if (file_ != nullptr) {
                rewind(file_);
                char buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, file_)) > 0) {
                    text_.append(buf, n);
                }
                fclose(file_);
                file_ = nullptr;
            }
        }
        return text_;
    }

private:
    static void flushStreams() {
        fflush(stdout);
        fflush(stderr);
    }

    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

inline std::string hex(const Bytes &bytes) { return readersim::hexBytes(bytes.data(), bytes.size()); }

inline std::string hex(const uint8_t *data, int size) {
    return size <= 0 ? std::string() : readersim::hexBytes(data, static_cast<size_t>(size));
}

// The simulated module serving a fresh pty pair, and the daemon's side of
// the line: open_port + set_port(9600, 8, 1, 'N') as at start-up.
class SimulatedReader {
public:
    explicit SimulatedReader(bool pace = false) {
        readersim::Line line;
        std::string error;
        if (readersim::openPtyLine(line, error) != 0) {
            ADD_FAILURE() << error;
            return;
        }
        path_ = line.slavePath;
        readersim::Options options;
        options.pace = pace;
        options.record = true;
        sim_ = std::make_unique<readersim::Simulator>(std::move(line), options);
        thread_ = std::thread([this] { sim_->run(); });
        fd_ = open_port(path_.c_str());
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(set_port(fd_, 9600, 8, 1, 'N'), 0);
    }
    SimulatedReader(const SimulatedReader &) = delete;
    SimulatedReader &operator=(const SimulatedReader &) = delete;
    ~SimulatedReader() {
        if (sim_) {
            sim_->stop();
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    int fd() const { return fd_; }
    readersim::Simulator &sim() { return *sim_; }

    void command(std::string_view line) { EXPECT_TRUE(sim_->command(line)) << line; }

    // The frames (and junk runs) the module has received so far, as hex.
    std::vector<std::string> received() const {
        std::vector<std::string> frames;
        for (const Bytes &frame : sim_->received()) {
            frames.push_back(hex(frame));
        }
        return frames;
    }

    // Waits (at most 2 s) until the module has received `count` frames.
    bool waitReceived(size_t count) const {
        return sim_->waitFor(
            [count](const std::vector<readersim::Event> &events) {
                size_t rx = 0;
                for (const readersim::Event &event : events) {
                    rx += event.kind == readersim::Event::Kind::Rx;
                }
                return rx >= count;
            },
            std::chrono::seconds(2));
    }

private:
    std::string path_;
    std::unique_ptr<readersim::Simulator> sim_;
    std::thread thread_;
    int fd_ = -1;
};

}  // namespace readertest
