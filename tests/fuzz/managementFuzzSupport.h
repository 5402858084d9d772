// The settings files of the two management targets, as a device has them,
// in the process's scratch folder. restore() puts them back as they were
// made before each input, so that what one input stored never changes how
// the next one runs.
#pragma once

#include <sqlite3.h>

#include <string>

#include "fuzzSupport.h"
#include "managementCommon.h"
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

}  // namespace fuzzSupport
