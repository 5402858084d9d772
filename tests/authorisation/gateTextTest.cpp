// The pass number's escaping and the light code table.
#include <array>
#include <string>

#include "gateText.h"
#include "gtest/gtest.h"

namespace {

struct EscapeCase {
    const char *name;
    std::string text;
    std::string xml;
};

TEST(EscapeElementText, WritesEachCharacterAsTheMessageRequires)
{
    const EscapeCase cases[] = {
        {"card number with its line feed", "0A1B2C3D\n", "0A1B2C3D&#xA;"},
        {"7-byte UID", "04A1B2C3D4E5F6\n", "04A1B2C3D4E5F6&#xA;"},
        {"markup", "a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {"carriage return", "a\rb", "a&#xD;b"},
        {"tab unchanged", "a\tb", "a\tb"},
        {"DEL", "a\x7f", "a&#x7F;"},
        {"lowest controls", "\x01\x1f", "&#x1;&#x1F;"},
        {"quotes unchanged", "\"'", "\"'"},
        {"UTF-8 bytes unchanged", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
        {"byte 0x80 and 0xFF unchanged", "\x80\xff", "\x80\xff"},
        {"empty", "", ""},
    };
    for (const EscapeCase &c : cases) {
        std::array<char, 64> out;
        int n = authorisation::escapeElementText(c.text.c_str(), out);
        EXPECT_EQ(std::string(out.data()), c.xml) << c.name;
        EXPECT_EQ(n, static_cast<int>(c.xml.size())) << c.name;
    }
}

TEST(EscapeElementText, RefusesAnOutputTooSmallAndLeavesItEmpty)
{
    // "ABCD&#xA;" is nine bytes, and the terminator one more.
    std::array<char, 9> out;
    out.fill('x');
    EXPECT_EQ(authorisation::escapeElementText("ABCD\n", out), -1);
    EXPECT_STREQ(out.data(), "");
    std::array<char, 10> fits;
    EXPECT_EQ(authorisation::escapeElementText("ABCD\n", fits), 9);
    EXPECT_EQ(authorisation::escapeElementText(nullptr, fits), -1);
}

TEST(EscapeElementText, HoldsTheLongestCardNumber)
{
    // 31 bytes that each need a six-byte reference fit the check's buffer.
    std::string worst(31, '\x1f');
    std::array<char, 32 * authorisation::kEscapeGrowth> out;
    EXPECT_EQ(authorisation::escapeElementText(worst.c_str(), out), 31 * 6);
}

struct LightCase {
    const char *color;
    int light;
};

TEST(LightCodeFor, FollowsTheLightCodeTable)
{
    const LightCase cases[] = {
        {"Color:000", 0},
        {"Color:001", 1},
        {"Color:010", 2},
        {"Color:100", 3},
        {"Color:101", 4},
        {"Color:111", 5},
        {"Color:011", 0},
        {"Color:110", 0},
        {"Color:2x1", 0},
        // Only bytes 6 to 8 count; what comes before and after is ignored.
        {"LIGHT:101", 4},
        {"xxxxxx101 and more text", 4},
        {"Color:1011", 4},
        {"\xc3\xa9\xc3\xa9xx101", 4},
        // Shorter than nine bytes, empty, or no Color at all.
        {"Color:10", 0},
        {"101", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const LightCase &c : cases)
        EXPECT_EQ(authorisation::lightCodeFor(c.color), c.light)
            << (c.color ? c.color : "(no Color)");
}

}  // namespace
