// Text rules of the GrantAccess exchange: how the pass number is written into
// the request, and how the answer's Color becomes a light code.
#pragma once

#include <cstddef>
#include <span>

namespace authorisation {

// The most bytes one input byte can take once escaped ("&#x1F;").
inline constexpr size_t kEscapeGrowth = 6;

// Writes `text` as XML element text into `out`, NUL-terminated: "&", "<" and
// ">" as "&amp;", "&lt;", "&gt;"; line feed as "&#xA;"; DEL and every other
// byte below 0x20 except tab as "&#x" upper-case hex ";" (carriage return
// gives "&#xD;"); tab and bytes from 0x80 up (UTF-8) unchanged. Returns the
// length written, or -1 when `out` cannot hold the result (or `text` is null),
// leaving `out` an empty string when it has room for one.
int escapeElementText(const char *text, std::span<char> out);

// Light code 0 to 5 for a Color text: its bytes at offsets 6, 7 and 8 looked
// up in the light code table ("000" 0, "001" 1, "010" 2, "100" 3, "101" 4,
// "111" 5); any other code, a text shorter than nine bytes or no text (null)
// gives 0.
int lightCodeFor(const char *color);

}  // namespace authorisation
