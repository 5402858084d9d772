// Texts the access check prints, exactly as they appear in the daemon's log,
// each line with its priority.
// The answer lines and the request line go to standard output; the fault
// report of a failed check goes to standard error through soap_print_fault,
// carrying the fault strings below where the check itself finds the fault.
#pragma once

#include "base/base.h"

namespace authorisation {

using base::LogPriority;
using base::LogText;

// Standard output.
inline constexpr LogText kRequestLine{LogPriority::info, "devID:%d, Passnumber:%s\n"};
inline constexpr LogText kGrantedLine{LogPriority::info, "GrantAccess successful\n"};
inline constexpr LogText kOpenRelayLine{LogPriority::info, "OpenRelay: %s\n"};
inline constexpr LogText kColorLine{LogPriority::info, "Color: %s\n"};
inline constexpr char kTrue[] = "true";
inline constexpr char kFalse[] = "false";
// Shown on the Color line when the answer carries no Color element.
inline constexpr char kNoColor[] = "";

// Standard error, when not even a SOAP context could be had for the report.
inline constexpr LogText kNoContext{LogPriority::error,
                                    "Access check failed: no memory for the SOAP context\n"};

// Fault strings and details of the faults the check finds itself.
inline constexpr char kFaultUrl[] = "Service URL unusable";
inline constexpr char kFaultUrlScheme[] = "the service URL must begin with http:// or https://";
inline constexpr char kFaultUrlHost[] = "the service URL names no host";
inline constexpr char kFaultTls[] = "SSL/TLS error";
inline constexpr char kFaultTlsHost[] = "cannot set the host name the certificate must match";
// The runtime's own words for a trust store it could not set up.
inline constexpr char kFaultTrustStore[] = "Can't read default CA PEM file and/or directory";
inline constexpr char kFaultTimeout[] = "Timeout";
inline constexpr char kFaultHandshakeTime[] = "TLS handshake not finished within its time limit";
inline constexpr char kFaultLookupTime[] = "name lookup not finished within its time limit";
// kCheckLimit, in words.
inline constexpr char kFaultCheckTime[] = "the access check did not finish within 5 s";
// A shorter deadline, given while the service is known to be down.
inline constexpr char kFaultShortCheckTime[] =
    "the access check did not finish within its shorter deadline (the service is down)";
// kReplyLengthLimit and kReplyHeaderLimit, in words.
inline constexpr char kFaultReplySize[] = "Reply too large";
inline constexpr char kFaultReplySizeDetail[] =
    "the access service's reply went past 64 KiB; the check takes no more";
// With the resolver's own words for a failed lookup as the fault string: the
// runtime's detail, which the log has always shown for it.
inline constexpr char kFaultLookupDetail[] = "getaddrinfo failed in tcp_connect()";

}  // namespace authorisation
