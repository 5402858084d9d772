#include "gateText.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace authorisation {

namespace {

// Where the colour code sits in the Color text.
constexpr size_t kColourCodeOffset = 6;
constexpr size_t kColourCodeLength = 3;

struct LightCode {
    const char *colourCode;
    int light;
};

constexpr std::array<LightCode, 6> kLightCodes{{
    {"000", 0},
    {"001", 1},
    {"010", 2},
    {"100", 3},
    {"101", 4},
    {"111", 5},
}};

// The escaped form of one byte; `buf` holds it when it is a character
// reference. Null when the byte goes out unchanged.
const char *escapeOf(unsigned char c, std::array<char, 8> &buf)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '\t':
        return nullptr;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf.data(), buf.size(), "&#x%X;", static_cast<unsigned>(c));
        return buf.data();
    }
    return nullptr;
}

}  // namespace

int escapeElementText(const char *text, std::span<char> out)
{
    if (out.empty())
        return -1;
    out[0] = '\0';
    if (text == nullptr)
        return -1;
    size_t used = 0;
    std::array<char, 8> ref{};
    for (const char *p = text; *p != '\0'; ++p) {
        const char *escaped = escapeOf(static_cast<unsigned char>(*p), ref);
        size_t n = escaped ? std::strlen(escaped) : 1;
        // Room for this piece and the terminating NUL.
        if (used + n + 1 > out.size()) {
            out[0] = '\0';
            return -1;
        }
        if (escaped)
            std::memcpy(out.data() + used, escaped, n);
        else
            out[used] = *p;
        used += n;
    }
    out[used] = '\0';
    return static_cast<int>(used);
}

int lightCodeFor(const char *color)
{
    if (color == nullptr || std::strlen(color) < kColourCodeOffset + kColourCodeLength)
        return 0;
    const char *code = color + kColourCodeOffset;
    for (const LightCode &entry : kLightCodes) {
        if (std::memcmp(code, entry.colourCode, kColourCodeLength) == 0)
            return entry.light;
    }
    return 0;
}

}  // namespace authorisation
