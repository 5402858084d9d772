// Fuzz target: readerctl's own config file. The input is the file's
// content. Whatever it holds, reading either succeeds with values in their
// ranges (absolute paths, a port, a positive timeout, a short interface
// name) or fails with one line that names the file and a line of it; and
// reading again gives the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzzSupport.h"
#include "readerctl.h"

namespace {

bool absoluteOrEmpty(const std::string &path)
{
    return path.empty() || path[0] == '/';
}

bool same(const readerctl::ClientConfig &a, const readerctl::ClientConfig &b)
{
    return a.tls == b.tls && a.ca == b.ca && a.cert == b.cert && a.key == b.key &&
           a.tlsPort == b.tlsPort && a.timeoutSeconds == b.timeoutSeconds &&
           a.interface == b.interface;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzzSupport::scratch().file("readerctl.conf");
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(fuzzSupport::writeFile(path, content));

    readerctl::ClientConfig read;
    std::string error;
    const int status = readerctl::readClientConfig(path, &read, &error);
    if (status != 0) {
        FUZZ_CHECK(status == -1);
        FUZZ_CHECK(error.rfind(path + ":", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        const int line = std::atoi(error.c_str() + path.size() + 1);
        int lines = 1;
        for (const char c : content)
            lines += c == '\n';
        FUZZ_CHECK(line >= 1 && line <= lines);
    } else {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(absoluteOrEmpty(read.ca) && absoluteOrEmpty(read.cert) &&
                   absoluteOrEmpty(read.key));
        FUZZ_CHECK(read.tlsPort >= 1);
        FUZZ_CHECK(!read.timeoutSeconds ||
                   (std::isfinite(*read.timeoutSeconds) && *read.timeoutSeconds > 0 &&
                    *read.timeoutSeconds <= 86400));
        FUZZ_CHECK(read.interface.size() <= 15);
    }
    readerctl::ClientConfig again;
    std::string secondError;
    FUZZ_CHECK(readerctl::readClientConfig(path, &again, &secondError) == status);
    FUZZ_CHECK(secondError == error && same(again, read));
    return 0;
}
