// Fuzz target: the network settings file (/etc/eth0-setting). The input is
// the file's content, read by readNetConfigAt. Each of the first five lines
// fills one entry, terminated within its fields and without a line feed;
// the entries without a line stay as the caller set them. The record read is
// then written back with writeNetConfigAt, which must take it whenever each
// of its lines fits the file's 63 bytes, and reading that file must give the
// same settings again.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzzSupport.h"
#include "storage/storage.h"

namespace {

constexpr char kMarker = 'Q';
// The longest line of the file, its line feed included.
constexpr size_t kMaxLine = 63;

// The entries the input has a line for: a line ends at a line feed or at
// the end of the input.
size_t linesIn(std::string_view content)
{
    if (content.empty())
        return 0;
    size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    if (content.back() != '\n')
        ++lines;
    return std::min(lines, storage::kNetSettingCount);
}

bool terminatedWithoutLineFeed(const char *field, size_t size)
{
    const size_t length = strnlen(field, size);
    return length < size && std::memchr(field, '\n', length) == nullptr;
}

bool isMarked(const storage::SettingEntry &entry)
{
    return std::all_of(std::begin(entry.key), std::end(entry.key),
                       [](char c) { return c == kMarker; }) &&
           std::all_of(std::begin(entry.value), std::end(entry.value),
                       [](char c) { return c == kMarker; });
}

bool fitsLine(const storage::SettingEntry &entry)
{
    return std::strlen(entry.key) + std::strlen(entry.value) + 2 <= kMaxLine;
}

struct Files {
    std::string input = fuzzSupport::scratch().file("eth0-setting");
    std::string written = fuzzSupport::scratch().file("eth0-setting.written");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    static const Files files;
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(fuzzSupport::writeFile(files.input, content));
    ::unlink(files.written.c_str());
    const size_t lines = linesIn(content);

    storage::NetSettings marked;
    std::memset(&marked, kMarker, sizeof marked);
    FUZZ_CHECK(storage::readNetConfig(files.input.c_str(), &marked) == 0);
    for (size_t i = 0; i < storage::kNetSettingCount; ++i) {
        const storage::SettingEntry &entry = marked.entry[i];
        if (i < lines) {
            FUZZ_CHECK(terminatedWithoutLineFeed(entry.key, sizeof entry.key));
            FUZZ_CHECK(terminatedWithoutLineFeed(entry.value, sizeof entry.value));
        } else {
            FUZZ_CHECK(isMarked(entry));
        }
    }

    // The entries read do not depend on what the record held before.
    storage::NetSettings read{};
    FUZZ_CHECK(storage::readNetConfig(files.input.c_str(), &read) == 0);
    for (size_t i = 0; i < lines; ++i)
        FUZZ_CHECK(std::memcmp(&read.entry[i], &marked.entry[i], sizeof read.entry[i]) == 0);

    const bool fits = std::all_of(std::begin(read.entry), std::end(read.entry), fitsLine);
    const int written = storage::writeNetConfig(files.written.c_str(), &read);
    FUZZ_CHECK(written == (fits ? 0 : -1));
    if (written != 0)
        return 0;
    storage::NetSettings again{};
    FUZZ_CHECK(storage::readNetConfig(files.written.c_str(), &again) == 0);
    for (size_t i = 0; i < storage::kNetSettingCount; ++i) {
        FUZZ_CHECK(std::strcmp(again.entry[i].key, read.entry[i].key) == 0);
        FUZZ_CHECK(std::strcmp(again.entry[i].value, read.entry[i].value) == 0);
    }
    return 0;
}
