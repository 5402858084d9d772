// The reader link's texts, exactly as installers see them, each with its
// priority. Lines go to standard output; the texts given to
// base::logSystemError go to standard error followed by ": " and the
// system's reason.
#pragma once

#include "base/base.h"

namespace reader {

using base::LogPriority;
using base::LogText;

inline constexpr LogText kOpenFailed{LogPriority::error, "can't open serial %s"};  // no line feed
inline constexpr LogText kFcntlFailed{LogPriority::error, "serial fcntl failed!\n"};
inline constexpr LogText kTcgetattrFailed{LogPriority::error, "serial tcgetattr error"};
inline constexpr LogText kTcsetattrFailed{LogPriority::error, "serial tcsetattr error"};
// With its line feed, so the reason follows on a line of its own.
inline constexpr LogText kSelectFailed{LogPriority::error, "select error\n"};
// A module that did not answer in time: twice a second while it is silent.
inline constexpr LogText kRecvTimeout{LogPriority::warning, "recv data timeout\n"};
// A failed command prints "<command> error: XX\n" ("Control reader relay
// error: 05"), XX being the reply's error byte, with one of the command
// names below.
inline constexpr LogText kCommandFailed{LogPriority::warning, "%s error: %02X\n"};
inline constexpr char kSetReaderInfo[] = "Set reader info";
inline constexpr char kGetReaderInfo[] = "Get reader info";
inline constexpr char kCtrBuzzer[] = "Control reader buzzer";
inline constexpr char kCtrRelay[] = "Control reader relay";
inline constexpr char kCtrLight[] = "Control reader light";
inline constexpr char kCtrDevice[] = "Control reader device";

// Why a line is lost, as serialLineLost gives it.
inline constexpr char kLineHungUp[] = "hung up";
inline constexpr char kLineError[] = "error on the line";
inline constexpr char kLineNotOpen[] = "not an open descriptor";

}  // namespace reader
