// The loop's texts, each with its priority, on standard output.
#pragma once

#include "base/base.h"

namespace loop {

using base::LogPriority;
using base::LogText;

// A card whose check got no answer.
inline constexpr LogText kCardQueued{LogPriority::warning,
                                     "Card %.*s queued: it is checked again later\n"};
inline constexpr LogText kCardLost{LogPriority::error, "Card %.*s lost: it could not be queued\n"};
// A queued card that was answered but could not be deleted (after SQLite's
// own line), and the same card once it could be.
inline constexpr LogText kCardNotDeleted{
    LogPriority::warning,
    "Card %.*s stays queued: it could not be deleted; it is checked again later\n"};
inline constexpr LogText kCardDeletedNow{LogPriority::notice,
                                         "Card %.*s deleted from the queue: deletes work again\n"};
// A card let through by the offline cache while the service gave no answer
// (with the time of the grant it was remembered from), and a cache that
// could not be read or written: what failed, and SQLite's reason.
inline constexpr LogText kCardGrantedOffline{
    LogPriority::notice, "Card %.*s granted offline: the service granted it at %s\n"};
inline constexpr LogText kOfflineCacheFailed{LogPriority::warning,
                                             "Offline cache %s: %s; no card waits for it\n"};
// The reader's line gone for good: the device's path, and why.
inline constexpr LogText kSerialLineLost{LogPriority::error, "Serial line %s lost: %s\n"};

}  // namespace loop
