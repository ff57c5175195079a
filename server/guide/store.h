// Writing a fetched feed into the guide: matching feed channels to the
// lineup, replacing each matched channel's coming programmes, registering
// pictures, letting reminders follow, and dropping old listings, all in one
// transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/live_tv_guide_queries.h"
#include "db/live_tv_queries.h"
#include "db/statements.h"
#include "xmltv/xmltv.h"

namespace vc::guide {

struct SaveResult {
  int64_t programmes = 0;       // rows inserted
  int64_t matched = 0;          // lineup channels the feed lists
  int64_t flagged = 0;          // matched whose names disagree
  int64_t missing = 0;          // lineup channels the feed does not list
  std::vector<int64_t> people;  // whose reminders the pass changed
  int64_t overlaps = 0;         // the feed's (ingest_feed only)
  int64_t dropped = 0;          // the feed's (ingest_feed only)
};

// The reminder pass, run inside the save's transaction after the
// programmes are replaced; the people whose reminders it changed.
using ReminderPass = std::function<Result<std::vector<int64_t>>(
    const Context& ctx, const db::Queries& tx, const std::vector<db::LiveTvChannel>& lineup,
    int64_t now)>;

struct SaveOptions {
  std::string picture_base;  // see art_allowed
  ReminderPass reconcile;    // absent: no reminders to follow
};

// One transaction; on failure nothing of it remains. Each matched channel's
// coming programmes are replaced from its first listed programme's start on
// (from now when the feed lists none for it).
Result<SaveResult> save_feed(const Context& ctx, db::Transactions q, Time now,
                             const std::vector<xmltv::Channel>& channels,
                             const std::vector<xmltv::Programme>& programmes,
                             const SaveOptions& options);

// Pushes one whole document, from its start, into the parser it is given;
// the parser's finish().
using FeedReader = std::function<Result<xmltv::Feed>(xmltv::Parser& parser)>;

// save_feed of a document read as it is saved: the parser, on a helper
// thread of its own, hands its programmes over a few thousand at a time and
// the calling thread writes them, at most two hand-overs behind, so memory
// does not grow with the feed. One transaction still: a feed that
// fails or ends half way leaves the last good guide. The document is read a
// second time only when some kept channel's programmes are out of start
// order, for those channels alone. keep, from and to as xmltv::Parser's.
Result<SaveResult> ingest_feed(const Context& ctx, db::Transactions q, Time now,
                               const FeedReader& read, const xmltv::Keep& keep, Time from, Time to,
                               const SaveOptions& options);

// A channel name's comparison form: upper case, NFKC, a leading channel
// number dropped, letters and digits only, trailing digits and HD/DT/LD/CD
// suffixes taken off while at least 2 characters stay.
std::string canonical(std::string_view name);

struct NameMatch {
  std::string matched_by;  // "number" or "name"
  bool flagged = false;
};
NameMatch match_name(std::string_view lineup_name, const std::vector<std::string>& feed_names);

// The first display name not starting with a digit, else the first, else "".
std::string feed_name(const std::vector<std::string>& names);

// 24 hex digits naming a programme by its lineup channel and start.
std::string programme_id(std::string_view channel_id, int64_t start);

// The search text of a title and episode title: both folded, one space.
std::string search_text(std::string_view title, std::string_view episode_title);

// Fills the search text of programmes that have none, in one transaction.
Status backfill_search(const Context& ctx, db::Statements<db::LiveTvGuideQueries> q);

// Registers a picture address; its key, or "" for none or a refused one.
Result<std::string> register_art(const Context& ctx, const db::LiveTvGuideQueries& q,
                                 std::string_view url, int64_t used_until,
                                 std::string_view picture_base);

}  // namespace vc::guide
