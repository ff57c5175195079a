// What Tonight keeps for a person: their record of the day's picks, the
// picks and the titles worth asking for, their Tonight list, and the
// titles they finished lately that the picks are made from. Statements
// written in place: they run on any query object's core, a transaction's
// too, so the pick job's write runs them in one transaction.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/media_list_queries.h"

namespace vc::db {

class QueryCore;

struct AiTonight {
  int64_t user_id = 0;
  int64_t answered = 0;
  std::optional<int64_t> list_id;
  std::string day;
  int64_t evening = 0;
  std::optional<std::string> picked_at;
  int64_t shortlist = 0;
  int64_t finished = 0;
  std::string tried_day;
  std::optional<std::string> failure;
  int64_t retry_tries = 0;                 // failed tries of tried_day that may pass
  std::optional<std::string> retry_after;  // when tried_day is tried again; none: not again
};
BOOST_DESCRIBE_STRUCT(AiTonight, (),
                      (user_id, answered, list_id, day, evening, picked_at, shortlist, finished,
                       tried_day, failure, retry_tries, retry_after))

struct AiTonightPick {
  int64_t user_id = 0;
  int64_t rank = 0;
  std::string media_type;  // "movie" or "tv"
  int64_t tmdb_id = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(AiTonightPick, (), (user_id, rank, media_type, tmdb_id, reason))

struct AiTonightAsk {
  int64_t user_id = 0;
  int64_t rank = 0;
  std::string media_type;
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string overview;
  std::string poster_path;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(AiTonightAsk, (),
                      (user_id, rank, media_type, tmdb_id, title, year, overview, poster_path,
                       reason))

struct ListFinishedTitlesRow {
  std::string kind;  // "movie" or "show"
  int64_t id = 0;    // the movie's or the show's
  std::string at;    // stored time text
};
BOOST_DESCRIBE_STRUCT(ListFinishedTitlesRow, (), (kind, id, at))

// The person's Tonight record; kNoRows when there is none.
Result<AiTonight> get_tonight(const QueryCore& q, const Context& ctx, int64_t user_id);
// The person's lowest-id list of source kind "tonight"; kNoRows for none.
Result<MediaList> get_tonight_list(const QueryCore& q, const Context& ctx, int64_t user_id);
// Records the answer to the offer: answered 1 and the list (none detaches
// it), inserting the record when it is missing.
Status answer_tonight(const QueryCore& q, const Context& ctx, int64_t user_id,
                      std::optional<int64_t> list_id);
// Empties the day's state; answered stays.
Status clear_tonight(const QueryCore& q, const Context& ctx, int64_t user_id);

struct TonightPicked {
  std::string day;
  bool evening = false;
  std::optional<std::string> picked_at;
  int64_t shortlist = 0;
  int64_t finished = 0;
};
// The new picks' facts; tried_day becomes the day and the failure is
// cleared. Nothing changes for a person without a record.
Status set_tonight_picked(const QueryCore& q, const Context& ctx, int64_t user_id,
                          const TonightPicked& p);
// A failed try: tried_day and the failure (JSON); the last picks stay.
// With retry_after the day is tried again then, one more failed try of it
// counted; without, it is not tried again.
Status set_tonight_failed(const QueryCore& q, const Context& ctx, int64_t user_id,
                          std::string_view tried_day, std::optional<std::string> failure,
                          std::optional<std::string> retry_after = std::nullopt);

Status delete_tonight_picks(const QueryCore& q, const Context& ctx, int64_t user_id);
// A rank the person has already fails with UniqueViolation.
Status insert_tonight_pick(const QueryCore& q, const Context& ctx, const AiTonightPick& pick);
// By ascending rank.
Result<std::vector<AiTonightPick>> list_tonight_picks(const QueryCore& q, const Context& ctx,
                                                      int64_t user_id);
Status delete_tonight_asks(const QueryCore& q, const Context& ctx, int64_t user_id);
Status insert_tonight_ask(const QueryCore& q, const Context& ctx, const AiTonightAsk& ask);
Result<std::vector<AiTonightAsk>> list_tonight_asks(const QueryCore& q, const Context& ctx,
                                                    int64_t user_id);

// The movies the person completed and the shows with an episode they
// completed (at the newest such episode), newest first, at most limit.
Result<std::vector<ListFinishedTitlesRow>> list_finished_titles(const QueryCore& q,
                                                                const Context& ctx, int64_t user_id,
                                                                int64_t limit);

}  // namespace vc::db
