#include "storageMessages.h"

#include <cstdarg>
#include <cstdio>

void storagePrint(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
