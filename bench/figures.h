// What both benchmark harnesses share: the daemon's log kept off the
// figures, and the figures printed in the lines bench/bench.py reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace benchFigures {

// Standard output to /dev/null (standard error stays, for the fault reports
// of checks that fail); the returned stream is the original standard output,
// for the figures. Null when that fails.
inline FILE *silenceOutput()
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0)
        return nullptr;
    close(null);
    return fdopen(saved, "w");
}

// One line: the figure's name, then its values in order.
inline void printFigure(FILE *out, const char *name, const std::vector<long long> &values)
{
    std::fputs(name, out);
    for (long long v : values)
        std::fprintf(out, " %lld", v);
    std::fputc('\n', out);
}

}  // namespace benchFigures
