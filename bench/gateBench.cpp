// gateBench: the access check, one after the other in one process, timed.
//
//   gateBench READER_DB COUNT
//
// Runs COUNT checks of one card against the service that the reader
// settings database READER_DB names (as the daemon would, with the trust
// store of OpenSSL's default locations, SSL_CERT_FILE and SSL_CERT_DIR
// where set), and prints one line:
//   check_us T1 T2 ...       each check's wall time in microseconds, in order
//   check_cpu_us C1 C2 ...   each check's CPU time (the process's, user and
//                            system, the name lookup's thread included)
// and, when any check failed, a line "failed N". The checks' log lines go to
// /dev/null, their fault reports to standard error. Exit status 0
// when every check succeeded, 1 when one failed, 2 for bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "figures.h"

namespace {

constexpr char kCard[] = "4D3C2B1A\n";

long long processCpuUs()
{
    struct timespec t = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fputs("usage: gateBench READER_DB COUNT\n", stderr);
        return 2;
    }
    const char *db = argv[1];
    const int count = std::atoi(argv[2]);
    base::ignoreBrokenPipes();
    base::keepTheHeapSmall();  // as the daemon's start-up does
    FILE *figures = benchFigures::silenceOutput();
    if (figures == nullptr)
        return 2;

    std::vector<long long> us, cpuUs;
    us.reserve(static_cast<size_t>(count));
    cpuUs.reserve(static_cast<size_t>(count));
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const long long cpuStart = processCpuUs();
        const auto start = std::chrono::steady_clock::now();
        authorisation::GateAnswer answer;
        const int result = authorisation::accessGate(kCard, &answer, {.readerDb = db});
        const auto took = std::chrono::steady_clock::now() - start;
        cpuUs.push_back(processCpuUs() - cpuStart);
        us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        std::fflush(stdout);
        if (result != 0)
            ++failed;
    }
    benchFigures::printFigure(figures, "check_us", us);
    benchFigures::printFigure(figures, "check_cpu_us", cpuUs);
    if (failed > 0)
        std::fprintf(figures, "failed %d\n", failed);
    std::fclose(figures);
    return failed > 0 ? 1 : 0;
}
