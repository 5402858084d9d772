// Rules for the values that management requests ask the daemon to store.
// The settings file is read by the board's own network start-up, as root,
// and the service URL by the access check and by every management client
// that asks for it; so only values those readers take as plain data are
// stored, whatever the request carries.
#pragma once

namespace management {

// A dotted IPv4 address: four decimal octets from 0 to 255 separated by
// '.', and nothing else (no sign, no space, no prefix length). An octet has
// no leading zero ("010" is refused, "0" is fine): some parsers read such an
// octet as octal, so "010" would mean 8 to one program and 10 to another.
bool isDottedIpv4(const char *text);

// A MAC address: six pairs of hexadecimal digits, of either case, separated
// by ':'.
bool isMacAddress(const char *text);

// A service URL the access check can use and a JSON reply can carry: valid
// UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF), without
// control characters (below 0x20, and 0x7F) or spaces, starting with
// "http://" or "https://" in any letter case and naming a host (not empty,
// also after any "user@" and before any ":port"). The length is storage's
// to limit.
bool isServiceUrl(const char *text);

}  // namespace management
