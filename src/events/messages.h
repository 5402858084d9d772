// The exporter's texts, each with its priority, on standard output. Each
// names the broker as host:port; a password is never part of any.
#pragma once

#include "base/base.h"

namespace events {

using base::LogPriority;
using base::LogText;

// Export turned off at start, and why.
inline constexpr LogText kNeedsStore{
    LogPriority::warning,
    "MQTT export needs the event store %s, which is not kept: no export to the broker\n"};
inline constexpr LogText kPasswordReadable{
    LogPriority::error,
    "MQTT password file %s may be read by group or others (mode %03o): no export to the "
    "broker\n"};
inline constexpr LogText kPasswordUnreadable{
    LogPriority::error, "MQTT password file %s cannot be read (%s): no export to the broker\n"};
inline constexpr LogText kLibraryFailed{LogPriority::error,
                                        "MQTT library could not start (%s): no export to the "
                                        "broker\n"};
inline constexpr LogText kThreadFailed{
    LogPriority::error, "MQTT export thread could not start (%s): no export to the broker\n"};
// Where the events go.
inline constexpr LogText kExporting{LogPriority::info,
                                    "MQTT export to %s:%u as %s, topics %s/...\n"};
// One line per attempt that failed; the next comes after the back-off.
inline constexpr LogText kCannotConnect{
    LogPriority::warning, "MQTT broker %s:%u: cannot connect (%s); next try in %d s\n"};
inline constexpr LogText kTlsFailed{LogPriority::warning,
                                    "MQTT broker %s:%u: TLS failed (%s); next try in %d s\n"};
inline constexpr LogText kRefused{
    LogPriority::warning, "MQTT broker %s:%u refused the connection (%s); next try in %d s\n"};
inline constexpr LogText kNoConnack{
    LogPriority::warning,
    "MQTT broker %s:%u: connected but no CONNACK within %d s; next try in %d s\n"};
inline constexpr LogText kNoPuback{
    LogPriority::warning,
    "MQTT broker %s:%u: no PUBACK for %d s with %u events waiting; next try in %d s\n"};
inline constexpr LogText kLost{LogPriority::warning,
                               "MQTT broker %s:%u: connection lost (%s); next try in %d s\n"};
inline constexpr LogText kConnected{LogPriority::notice,
                                    "MQTT broker %s:%u connected, events after seq %llu go out\n"};
// The store could not be read or marked; at most once a minute.
inline constexpr LogText kStoreFailed{LogPriority::warning,
                                      "MQTT export cannot %s the event store %s\n"};

}  // namespace events
