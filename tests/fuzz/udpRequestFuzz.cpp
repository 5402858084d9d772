// Fuzz target: a datagram to the discovery and network set-up server (UDP
// 8000). As the server does, its first 1024 bytes are taken into a zeroed
// buffer one byte longer and parsed by parse_data, here on this process's
// settings file. A refused network change must leave the file as it was; a
// stored one must leave five settings that read back with their keys as
// they were.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzSupport.h"
#include "managementFuzzSupport.h"
#include "storage/storage.h"
#include "udpserverInternal.h"

namespace {

// The codes the server hands back for its two requests.
constexpr int kSearchReaderCode = 0x20;
constexpr int kSetNetConfCode = 0x10;

void checkStoredSettings(const base::Paths &files)
{
    storage::NetSettings stored{};
    FUZZ_CHECK(storage::readNetConfig(files.netConfig, &stored) == 0);
    for (size_t i = 0; i < storage::kNetSettingCount; ++i)
        FUZZ_CHECK(std::strcmp(stored.entry[i].key, storage::kNetSettingNames[i]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    static const fuzzSupport::SettingsFiles settings;
    FUZZ_CHECK(settings.restore());
    const base::Paths files = settings.files();

    std::array<char, management::kDatagramMax + 1> datagram{};
    std::memcpy(datagram.data(), data, std::min(size, management::kDatagramMax));
    int outcome = 7;
    const int code = management::parse_data(datagram.data(), &outcome, files);
    FUZZ_CHECK(code == 0 || code == kSearchReaderCode || code == kSetNetConfCode);
    FUZZ_CHECK(outcome == 0 || outcome == -1);
    // The loop answers a search and restarts after a stored change, and does
    // nothing after anything else.
    const management::AfterSuccess after = management::afterSuccess(code);
    FUZZ_CHECK(after == (code == kSearchReaderCode ? management::AfterSuccess::Answer
                         : code == kSetNetConfCode ? management::AfterSuccess::Restart
                                                   : management::AfterSuccess::Nothing));
    if (code == kSetNetConfCode && outcome == 0)
        checkStoredSettings(files);
    else
        FUZZ_CHECK(fuzzSupport::readFile(files.netConfig) == fuzzSupport::kNetSettings);
    return 0;
}
