// The named operations work on the device's own files under /etc. A child
// puts an empty tmpfs over /etc in a mount namespace of its own, provisions
// the three files there, and runs each operation; the host's /etc is never
// seen or touched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "storage/schema.h"
#include "storage/storage.h"
#include "storageTestSupport.h"

using namespace storageTest;

namespace {

std::string transcriptOnDeviceFiles(const TempDir &dir)
{
    std::string log;
    auto note = [&log](const std::string &line) { log += line + "\n"; };

    // Each call runs before its outputs are looked at: the operands of + are
    // not sequenced.
    NetSettings settings{};
    int rc = readNetConfig(&settings);
    note("readNetConfig " + std::to_string(rc) + " " + settings.entry[0].key + "=" +
         settings.entry[0].value);
    std::strcpy(settings.entry[0].value, "10.0.0.9");
    note("writeNetConfig " + std::to_string(writeNetConfig(&settings)));
    note("file " + readFile("/etc/eth0-setting").substr(0, 12));

    int32_t devAddr = 0;
    note("writeDevAddr " + std::to_string(writeDevAddr(-3)));
    rc = readDevAddr(&devAddr);
    note("readDevAddr " + std::to_string(rc) + " " + std::to_string(devAddr));
    char url[1024] = {};
    note("writeUrlConfig " + std::to_string(writeUrlConfig("https://gate/ws/AccessGate")));
    rc = readUrlConfig(url, sizeof url);
    note("readUrlConfig " + std::to_string(rc) + " " + url);
    char both[256] = {};
    devAddr = 0;
    rc = read_DevAddr_Url_Config(&devAddr, both, sizeof both);
    note("read_DevAddr_Url_Config " + std::to_string(rc) + " " + std::to_string(devAddr) + " " +
         both);

    note("writeCardRecord " + std::to_string(writeCardRecord("0A1B2C3D\n")));
    PendingCardPtr card = readCardRecord();
    note(std::string("readCardRecord ") +
         (card ? std::to_string(card->id) + " " + card->cardNum : "none"));
    note("deleteCardRecord " + std::to_string(card ? deleteCardRecord(card->id) : -9));
    note(std::string("readCardRecord ") + (readCardRecord() ? "some" : "none"));

    // The message names the device's file exactly.
    remountReadOnly("/etc");
    const std::string out = captureOutput(
        STDOUT_FILENO, [&] { note("writeNetConfig " + std::to_string(writeNetConfig(&settings))); },
        dir.file("stdout"));
    note("printed " + out);
    return log;
}

TEST(StoragePaths, NamedOperationsUseTheDeviceFiles)
{
    if (!canMount())
        GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    const int status = runInChild([&] {
        if (!enterPrivateMounts() || !mountTmpfs("/etc", "size=1m"))
            return 10;
        writeFile("/etc/eth0-setting", "IP=10.0.0.1\nMask=255.0.0.0\nGateway=10.0.0.254\nDNS=10.0."
                                       "0.2\nMAC=02:00:00:00:00:01\n");
        runSql("/etc/reader.db",
               std::string(kReaderInfoSchema) + "insert into readerInfo values(1, 7, NULL);");
        runSql("/etc/card.db", kCardSchema);
        writeFile(dir.file("transcript"), transcriptOnDeviceFiles(dir));
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("transcript")),
              "readNetConfig 0 IP=10.0.0.1\n"
              "writeNetConfig 0\n"
              "file IP=10.0.0.9\n\n"
              "writeDevAddr 0\n"
              "readDevAddr 0 -3\n"
              "writeUrlConfig 0\n"
              "readUrlConfig 0 https://gate/ws/AccessGate\n"
              "read_DevAddr_Url_Config 0 -3 https://gate/ws/AccessGate\n"
              "writeCardRecord 0\n"
              "readCardRecord 1 0A1B2C3D\n\n"
              "deleteCardRecord 0\n"
              "readCardRecord none\n"
              "writeNetConfig -1\n"
              "printed Write /etc/eth0-setting failed\n");
}

}  // namespace
