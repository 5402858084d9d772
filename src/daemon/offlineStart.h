// The offline decision the card flow starts with, from the [offline]
// section of the configuration file.
#pragma once

#include "base/base.h"
#include "config/config.h"
#include "loop/serviceLoop.h"

namespace readerd {

// Mode closed: no cache, and nothing is opened. Mode cached: the cache's
// file (files.offlineDb) is opened for the life of the process; a folder
// that is not there costs one line, a file that cannot be opened a warning,
// and either leaves the decision closed.
loop::OfflineDecision startOfflineDecision(const config::OfflineSection &section,
                                           const base::Paths &files);

}  // namespace readerd
