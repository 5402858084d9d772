// The query that takes the queue in turn, for the queue and its tests.
#pragma once

#include <cinttypes>

namespace storage {

// One queued card that fits a PendingCard (see cardQueue.cpp), in turn: the
// first fitting row after `lastId` by id, else (past the end) the first
// fitting row of all. Both halves walk the primary key from a searched
// start, so a step costs the same at ten rows as at a hundred thousand. The
// rows that fit are named once, NOT MATERIALIZED: used twice, SQLite would
// otherwise copy the whole table into a temporary one and sort it for every
// step.
inline constexpr const char *kSelectCardAfterFormat =
    "with fitting as not materialized (select id, cardNum from card"
    " where typeof(id) = 'integer' and id between -2147483648 and 2147483647"
    " and length(cast(cardNum as blob)) <= 31)"
    " select * from (select * from fitting where id > %" PRId32 " order by id limit 1)"
    " union all"
    " select * from (select * from fitting order by id limit 1)"
    " limit 1;";

}  // namespace storage
