// The settings files of the two management targets, as a device has them,
// in the process's scratch folder. restore() puts them back as they were
// made before each input, so that what one input stored never changes how
// the next one runs.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fuzzSupport.h"
#include "managementCommon.h"
#include "state/deviceState.h"
#include "storage/schema.h"

namespace fuzzSupport {

inline constexpr char kNetSettings[] = "IP=192.168.1.20\nMask=255.255.255.0\nGateway=192.168.1.1\n"
                                       "DNS=8.8.8.8\nMAC=00:11:22:33:44:55\n";
inline const std::string kReaderSettings =
    std::string(storage::kReaderInfoSchema) +
    "insert into readerInfo values(1, 7, 'https://gate.example/ws/AccessGate');";

class SettingsFiles {
public:
    SettingsFiles()
        : netConfig_(scratch().file("eth0-setting")), readerDb_(scratch().file("reader.db"))
    {
        // The database is made once with SQLite; restore() copies its bytes.
        sqlite3 *db = nullptr;
        if (sqlite3_open(readerDb_.c_str(), &db) == SQLITE_OK)
            made_ =
                sqlite3_exec(db, kReaderSettings.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        readerDbBytes_ = readFile(readerDb_);
        made_ = made_ && !readerDbBytes_.empty();
    }

    // False when the files cannot be put back; a target checks it.
    bool restore() const
    {
        return made_ && writeFile(netConfig_, kNetSettings) && writeFile(readerDb_, readerDbBytes_);
    }

    base::Paths files() const
    {
        return base::Paths{.netConfig = netConfig_.c_str(), .readerDb = readerDb_.c_str()};
    }

private:
    std::string netConfig_;
    std::string readerDb_;
    std::string readerDbBytes_;
    bool made_ = false;
};

// What the stand-in loop gives back for 0x91.
inline constexpr state::ReaderParams kReadValues{3, 4, 5, 6};

// A stand-in for the reader service loop, on a thread of its own: while the
// target is inside parse_data it takes every posted reader command at once
// and completes it with outcome 0 (and kReadValues for 0x91); otherwise it
// sleeps. A stand-in that looked for commands every millisecond would make
// each reader command cost that millisecond.
class PromptReaderLoop {
public:
    PromptReaderLoop() : thread_([this] { run(); }) {}
    ~PromptReaderLoop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    PromptReaderLoop(const PromptReaderLoop &) = delete;
    PromptReaderLoop &operator=(const PromptReaderLoop &) = delete;

    // Commands posted between serve(true) and serve(false) are completed.
    void serve(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            serving_ = on;
        }
        wake_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            wake_.wait(lock, [this] { return stop_ || serving_; });
            while (serving_ && !stop_) {
                lock.unlock();
                state::ReaderCommandArgs args;
                const int code = state::takeReaderCommand(&args);
                if (state::isReaderCommand(code)) {
                    const state::ReaderParams read = kReadValues;
                    state::completeReaderCommand(code, 0, &read);
                } else {
                    std::this_thread::yield();
                }
                lock.lock();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool serving_ = false;  // guarded by mutex_
    bool stop_ = false;     // guarded by mutex_
    std::thread thread_;    // last: starts once everything it uses is made
};

}  // namespace fuzzSupport
