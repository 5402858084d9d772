// The configuration room's texts, each with its priority, on standard output.
#pragma once

#include "base/base.h"

namespace config {

using base::LogPriority;
using base::LogText;

// One mistake of the configuration file: file, line (0: the whole file),
// the section and key ("[mqtt] port: ", or empty), what is wrong, and the
// feature it turns off ("; " and its name, or empty).
inline constexpr LogText kConfigProblem{LogPriority::warning, "%s:%d: %s%s%s%s\n"};

}  // namespace config
