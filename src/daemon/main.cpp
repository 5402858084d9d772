// readerd: the control daemon of a networked access-control card reader.
// Everything but this entry lives in libraries, so tests link all of it.
#include <cstdio>
#include <cstring>

#include "base/version.h"
#include "daemon/startup.h"

int main(int argc, char **argv)
{
    // --version prints the version and ends there: no serial port opened, no
    // thread started. Every other argument is ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0)
            return std::printf("readerd %s\n", base::kVersion) < 0 || std::fflush(stdout) != 0;
    }
    readerd::runReaderd();
}
