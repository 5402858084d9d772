// Test harness for the reader link: the simulated module on its own thread
// behind a real pty and the daemon side opened and set up the way the
// service loop does it; the shared capture of what a call prints on stdout
// or stderr is brought in by name.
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

#include "capturedOutput.h"
#include "reader/optReader.h"
#include "readersim/readersim.h"

namespace readerTest {

using readersim::Bytes;

using testSupport::CapturedOutput;

inline std::string hex(const Bytes &bytes)
{
    return readersim::hexBytes(bytes.data(), bytes.size());
}

inline std::string hex(const uint8_t *data, int size)
{
    return size <= 0 ? std::string() : readersim::hexBytes(data, static_cast<size_t>(size));
}

// The simulated module serving a fresh pty pair, and the daemon's side of
// the line: open_port + set_port(9600, 8, 1, 'N') as at start-up.
class SimulatedReader {
public:
    explicit SimulatedReader(bool pace = false)
    {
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
        fd_ = reader::open_port(path_.c_str());
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(reader::set_port(fd_, 9600, 8, 1, 'N'), 0);
    }
    SimulatedReader(const SimulatedReader &) = delete;
    SimulatedReader &operator=(const SimulatedReader &) = delete;
    ~SimulatedReader()
    {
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
    std::vector<std::string> received() const
    {
        std::vector<std::string> frames;
        for (const Bytes &frame : sim_->received()) {
            frames.push_back(hex(frame));
        }
        return frames;
    }

    // Waits (at most 2 s) until the module has received `count` frames.
    bool waitReceived(size_t count) const
    {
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

}  // namespace readerTest
