// The main of a fuzz target outside the fuzz build: runs every file of the
// folders it is given through LLVMFuzzerTestOneInput once, in name order, so
// that each build checks the committed seeds and every past finding.
//   <target> FOLDER...
// A folder that is not there is passed over (a target without findings has
// no regressions folder), but a run without a single input fails: it would
// check nothing. A finding shows as the crash or failed check it caused,
// after the line naming its file.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// The regular files directly in `folder`, sorted; none when it is not
// there. False when it is there but cannot be listed.
bool inputsIn(const std::string &folder, std::vector<std::string> *files)
{
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return errno == ENOENT;
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        if (entry->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files->push_back(path);
        errno = 0;
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    std::sort(files->begin(), files->end());
    return listed;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t run = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> inputs;
        if (!inputsIn(argv[i], &inputs)) {
            std::perror(argv[i]);
            return 1;
        }
        for (const std::string &path : inputs) {
            std::fprintf(stderr, "replay: %s\n", path.c_str());
            const std::string input = fuzzSupport::readFile(path);
            // Exactly as long as the input, so that a read past its end
            // shows, and never null, as libFuzzer hands it over.
            const std::unique_ptr<uint8_t[]> bytes(new uint8_t[input.size()]);
            std::copy(input.begin(), input.end(), bytes.get());
            LLVMFuzzerTestOneInput(bytes.get(), input.size());
            ++run;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs\n", run);
    return run > 0 ? 0 : 1;
}
