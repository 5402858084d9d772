#include "management/requestValues.h"

#include <strings.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace management {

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
        if (++digits > 3)
            return false;
        value = value * 10 + (*p - '0');
    }
    *at = p;
    return value <= 255;
}

// The length of the UTF-8 sequence that starts at `s` (at most `left`
// bytes), or 0 when it is not a well-formed one: its lead byte, its
// continuation bytes and, through the second byte's range, no overlong
// form, no surrogate (U+D800..U+DFFF) and nothing above U+10FFFF.
size_t utf8SequenceLength(const unsigned char *s, size_t left)
{
    const unsigned char lead = s[0];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            secondLow = 0xA0;  // below: an overlong form
        else if (lead == 0xED)
            secondHigh = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            secondLow = 0x90;  // below: an overlong form
        else if (lead == 0xF4)
            secondHigh = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;  // a continuation byte, C0/C1 (overlong) or F5 and above
    }
    if (left < length || s[1] < secondLow || s[1] > secondHigh)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    }
    return length;
}

// Valid UTF-8 throughout, with no control character and no space.
bool isPrintableUtf8WithoutSpaces(const char *text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t left = std::strlen(text);
    while (left > 0) {
        if (s[0] <= 0x20 || s[0] == 0x7F)
            return false;
        const size_t length = utf8SequenceLength(s, left);
        if (length == 0)
            return false;
        s += length;
        left -= length;
    }
    return true;
}

// Moves `*text` past "http://" or "https://" (any letter case).
bool skipScheme(const char **text)
{
    static constexpr std::array<const char *, 2> kSchemes = {"http://", "https://"};
    for (const char *scheme : kSchemes) {
        const size_t length = std::strlen(scheme);
        if (strncasecmp(*text, scheme, length) == 0) {
            *text += length;
            return true;
        }
    }
    return false;
}

// The host of the authority that starts at `at`: the authority ends at the
// first '/', '?' or '#'; a "user@" before the host and a ":port" after it
// are not part of it, a bracketed IPv6 literal is.
bool namesAHost(const char *at)
{
    const size_t authority = std::strcspn(at, "/?#");
    const char *end = at + authority;
    for (const char *p = end; p > at; --p) {
        if (p[-1] == '@') {
            at = p;
            break;
        }
    }
    if (at < end && *at == '[') {
        const char *close = static_cast<const char *>(std::memchr(at, ']', end - at));
        return close != nullptr && close > at + 1;
    }
    const char *colon = static_cast<const char *>(std::memchr(at, ':', end - at));
    return (colon != nullptr ? colon : end) > at;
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
    return *at == '\0';
}

bool isMacAddress(const char *text)
{
    for (int pair = 0; pair < 6; ++pair) {
        const char *at = text + pair * 3;
        if (!isHexDigit(at[0]) || !isHexDigit(at[1]))
            return false;
        if (at[2] != (pair < 5 ? ':' : '\0'))
            return false;
    }
    return true;
}

bool isServiceUrl(const char *text)
{
    if (!isPrintableUtf8WithoutSpaces(text))
        return false;
    const char *rest = text;
    return skipScheme(&rest) && namesAHost(rest);
}

}  // namespace management
