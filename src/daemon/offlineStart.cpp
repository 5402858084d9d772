#include "offlineStart.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "messages.h"
#include "storage/offlineCache.h"

namespace readerd {

namespace {

// The loop's connection to the cache, kept for the life of the process.
storage::OfflineCache cache;

}  // namespace

loop::OfflineDecision startOfflineDecision(const config::OfflineSection &section,
                                           const base::Paths &files)
{
    loop::OfflineDecision decision;
    decision.deadlineWhenDown = std::chrono::milliseconds{section.deadlineWhenDownMs};
    if (section.mode != config::OfflineMode::cached || files.offlineDb == nullptr)
        return decision;
    // Without the state folder (a board without the package) there is no
    // cache; the folder is the package's and the unit's, never made here.
    const std::string path = files.offlineDb;
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        base::log<kOfflineNoFolder>(folder.c_str());
        return decision;
    }
    char why[160] = "";
    if (storage::openOfflineCache(files.offlineDb, section.maxCards,
                                  static_cast<int64_t>(section.maxAgeS) * 1000, &cache, why,
                                  sizeof why) != 0) {
        base::log<kOfflineNotOpened>(files.offlineDb, why);
        return decision;
    }
    decision.cache = &cache;
    base::log<kOfflineCached>(section.maxAgeS, section.maxCards, section.deadlineWhenDownMs);
    return decision;
}

}  // namespace readerd
