// A stand-in for the reader service loop, on a thread of its own: it takes
// each posted reader command from the command slot, records it, and
// completes it with the outcome (and, for 0x91, the values read) that the
// test chose, the way the loop does after talking to the module. And a wait
// for a posted command, for tests that run the loop's turns by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "state/deviceState.h"

namespace testSupport {

class FakeReaderLoop {
public:
    struct Taken {
        int code;
        state::ReaderCommandArgs args;
    };

    // Carries out one taken command: gives its outcome and may fill in the
    // values read, which start out zero.
    using Execute = std::function<int(int code, const state::ReaderCommandArgs &args,
                                      state::ReaderParams *read)>;

    explicit FakeReaderLoop(Execute execute)
        : execute_(std::move(execute)), thread_([this] { run(); })
    {
    }

    // Every command ends with `outcome`, and reads give `readValues`.
    explicit FakeReaderLoop(int outcome = 0, state::ReaderParams readValues = {})
        : FakeReaderLoop([outcome, readValues](int, const state::ReaderCommandArgs &,
                                               state::ReaderParams *read) {
              *read = readValues;
              return outcome;
          })
    {
    }

    ~FakeReaderLoop()
    {
        stop_ = true;
        thread_.join();
    }
    FakeReaderLoop(const FakeReaderLoop &) = delete;
    FakeReaderLoop &operator=(const FakeReaderLoop &) = delete;

    // The commands taken so far, in order.
    std::vector<Taken> taken()
    {
        std::lock_guard<std::mutex> guard(log_);
        return taken_;
    }

private:
    void run()
    {
        while (!stop_) {
            state::ReaderCommandArgs args;
            const int code = state::takeReaderCommand(&args);
            // Nothing posted: the real loop would poll for a card now.
            if (code == state::OPT_READ_UID) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(log_);
                taken_.push_back({code, args});
            }
            state::ReaderParams read;
            const int outcome = execute_(code, args, &read);
            state::completeReaderCommand(code, outcome, &read);
        }
    }

    Execute execute_;
    std::atomic<bool> stop_{false};
    std::mutex log_;
    std::vector<Taken> taken_;
    std::thread thread_;  // last: starts once everything it uses is made
};

// Blocks until a submitter has posted its command (the slot is Posted), so
// that the next turn, real or by hand, finds it.
inline void waitUntilCommandPosted()
{
    while (state::viewCommandSlot().state != state::SlotState::Posted)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace testSupport
