// Fuzz target: the two files read before the first lookup is made ahead,
// /etc/nsswitch.conf and /etc/hosts. The input's first line is a host name,
// the rest the file's text, read as either file. A name said to be in the
// hosts file must be in its text (in some letter case), and the hosts file
// said to answer first must be named in the text.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzzSupport.h"
#include "gateLookup.h"

namespace {

// Whether `text` holds `word` in any letter case.
bool holds(std::string_view text, std::string_view word)
{
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (strncasecmp(text.data() + at, word.data(), word.size()) == 0)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t end = input.find('\n');
    const std::string_view name = end == std::string_view::npos ? "" : input.substr(0, end);
    const std::string_view text = end == std::string_view::npos ? input : input.substr(end + 1);

    if (authorisation::hostsFileAnswersFirst(text))
        FUZZ_CHECK(text.find("files") != std::string_view::npos);
    if (authorisation::hostsFileNames(text, name))
        FUZZ_CHECK(!name.empty() && holds(text, name));
    if (authorisation::hostsFileNames(text, "localhost"))
        FUZZ_CHECK(holds(text, "localhost"));
    return 0;
}
