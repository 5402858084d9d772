/*
 * Checks the form of dotted IPv4 and MAC address strings, stopping at the first wrong character,
 * so a short string is not read past its terminator.
 */
#include "requestValues.h"

namespace {

bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads one octet at `*at`, moving past it: one to three digits, no leading
// zero, at most 255.
bool readOctet(const char **at)
{
    const char *p = *at;
    if (!isDecimalDigit(p[0]))
        return false;
    if (p[0] == '0') {
        *at = p + 1;
        return !isDecimalDigit(p[1]);
    }
    int value = 0;
    int digits = 0;
    for (; isDecimalDigit(*p); ++p) {
        // Stopping at a fourth digit keeps value at 999 or less, so long input cannot overflow it.
        if (++digits > 3)
            return false;
        value = value * 10 + (*p - '0');
    }
    *at = p;
    return value <= 255;
}

}  // namespace

bool isDottedIpv4(const char *text)
{
    const char *at = text;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0 && *at++ != '.')
            return false;
        if (!readOctet(&at))
            return false;
    }
    // Rejects trailing text, as in "1.2.3.4.5".
    return *at == '\0';
}

bool isMacAddress(const char *text)
{
    for (int pair = 0; pair < 6; ++pair) {
        const char *at = text + pair * 3;
        if (!isHexDigit(at[0]) || !isHexDigit(at[1]))
            return false;
        // The last pair starts at offset 15, so the terminator must be at 17.
        if (at[2] != (pair < 5 ? ':' : '\0'))
            return false;
    }
    return true;
}
