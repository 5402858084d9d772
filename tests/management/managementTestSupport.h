// Helpers for the management tests: a private temporary folder with the
// settings files and a loopback TCP pair. The shared test helpers they use
// (files, capture of what the code prints, the stand-in for the reader
// service loop) are brought in by name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "fakeReaderLoop.h"
#include "managementCommon.h"
#include "sqlSetup.h"
#include "state/deviceState.h"
#include "storage/schema.h"
#include "tempFiles.h"

namespace managementTest {

using base::ScopedFd;
using testSupport::captureOutput;
using testSupport::exists;
using testSupport::FakeReaderLoop;
using testSupport::readFile;
using testSupport::runSql;
using testSupport::writeFile;

// A settings file and a reader settings database as the device has them.
inline constexpr const char *kNetFile = "IP=192.168.1.20\nMask=255.255.255.0\nGateway=192.168.1.1\n"
                                        "DNS=8.8.8.8\nMAC=00:11:22:33:44:55\n";

class DeviceFiles {
public:
    DeviceFiles()
    {
        writeFile(netConfig(), kNetFile);
        runSql(readerDb(),
               std::string(storage::kReaderInfoSchema) +
                   "insert into readerInfo values(1, 7, 'https://gate.example/ws/AccessGate');");
    }
    std::string netConfig() const { return dir_.file("eth0-setting"); }
    std::string readerDb() const { return dir_.file("reader.db"); }
    std::string missing() const { return dir_.file("missing"); }
    base::Paths files() const
    {
        netConfig_ = netConfig();
        readerDb_ = readerDb();
        return base::Paths{.netConfig = netConfig_.c_str(), .readerDb = readerDb_.c_str()};
    }
    std::string scratch(const std::string &name) const { return dir_.file(name); }

    void setUrl(const char *url) const
    {
        sqlite3 *db = nullptr;
        sqlite3_open(readerDb().c_str(), &db);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "update readerInfo set serverUrl=?1 where id=1", -1, &st, nullptr);
        if (url != nullptr)
            sqlite3_bind_text(st, 1, url, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 1);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    std::string column(const char *name) const
    {
        std::string value = "?";
        sqlite3 *db = nullptr;
        sqlite3_open_v2(readerDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *st = nullptr;
        const std::string sql = std::string("select ") + name + " from readerInfo where id=1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(st, 0);
            value = text ? reinterpret_cast<const char *>(text) : "NULL";
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return value;
    }

private:
    testSupport::TempDir dir_{"readerdManagement."};
    mutable std::string netConfig_;
    mutable std::string readerDb_;
};

// Both ends of a TCP connection over 127.0.0.1, on a port the system chose.
struct TcpPair {
    ScopedFd client;
    ScopedFd server;  // the accepted end, as the command server has it
};

inline TcpPair makeTcpPair()
{
    TcpPair pair;
    ScopedFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ADD_FAILURE() << "loopback listener failed";
        return pair;
    }
    pair.client = ScopedFd(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(pair.client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect failed";
        return pair;
    }
    pair.server = ScopedFd(::accept(listener.get(), nullptr, nullptr));
    return pair;
}

inline void sendAll(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "send failed";
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

// Reads what arrives on `fd`: waits up to `limitMs` for the first bytes,
// then goes on until nothing more comes for `quietMs` or the peer closes.
inline std::string readQuiet(int fd, int quietMs = 300, int limitMs = 10000)
{
    std::string got;
    for (;;) {
        const int waitMs = got.empty() ? limitMs : quietMs;
        timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        if (::select(fd + 1, &set, nullptr, nullptr, &timeout) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// The replies exactly as the command server sends them.
inline std::string plainReply(int n)
{
    return "{\n\t\"response\":\t" + std::to_string(n) + "\n}";
}

}  // namespace managementTest
