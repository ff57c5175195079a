// Show recaps: the story so far up to the last episode a person finished,
// written by a model from what the server has of the show up to that
// place and nothing after it, kept by show, place and language for
// everyone at that place, made once per key at a time on a background job,
// and thrown away when someone reports a spoiler or a mistake.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/gateway.h"
#include "aiviewing/recap/recap_input.h"
#include "aiviewing/records.h"
#include "aiviewing/state.h"
#include "aiviewing/tracks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "db/statements.h"

namespace vc::db {
class MediaFileQueries;
class OfflineDownloadQueries;
class RequestQueries;
class TitleQueries;
class QueryCore;
}  // namespace vc::db
namespace vc::events {
class Bus;
}

namespace vc::aiviewing {

// A show's recap at a person's place.
struct ShowRecap {
  std::string state;  // none, making, ready or failed
  std::optional<RecapEpisode> up_to;
  int64_t summaries = 0;
  std::optional<Time> last_watched_at;
  std::string story;
  std::string last_time;
  std::string language;
  std::optional<Time> made_at;
  std::optional<ai::Failure> failure;
  static constexpr json::FieldOption json_options[] = {
      {"up_to", json::kOmitEmpty},    {"last_watched_at", json::kOmitEmpty},
      {"story", json::kOmitEmpty},    {"last_time", json::kOmitEmpty},
      {"language", json::kOmitEmpty}, {"made_at", json::kOmitEmpty},
      {"failure", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ShowRecap, (),
                      (state, up_to, summaries, last_watched_at, story, last_time, language,
                       made_at, failure))

// The body of recap.changed.
struct RecapChanged {
  int64_t show_id = 0;
};
BOOST_DESCRIBE_STRUCT(RecapChanged, (), (show_id))

// A person's report of a kept recap: "spoiler" or "mistake", their note
// and the recap's language.
struct RecapReport {
  std::string kind;
  std::string note;
  std::string language;
};

// Why a recap is not made or not found, for the API to word.
inline const Sentinel kNoPlace{ErrorKind::Conflict,
                               "you haven't finished an episode of this show yet"};
inline const Sentinel kNoSummaries{
    ErrorKind::Conflict,
    "TMDB has no episode summaries for this show up to your place, so there is nothing to make a "
    "recap from"};
inline const Sentinel kNoRecap{ErrorKind::NotFound, "there is no recap at your place in this show"};
inline const Sentinel kStopping{ErrorKind::Unavailable, "the server is stopping"};

// What recaps read, keep and tell.
struct RecapDeps {
  std::shared_ptr<ai::Gateway> gateway;
  std::shared_ptr<ViewingState> viewing;
  // The place, its source and the kept recaps; a report files a problem.
  db::Statements<db::OfflineDownloadQueries, db::MediaFileQueries, db::TitleQueries,
                 db::RequestQueries, db::QueryCore>
      queries;
  events::Bus* bus = nullptr;
  Clock* clock = nullptr;
  SceneTracksOf scene_tracks;  // empty: no dialogue
};

// How long a failed making is shown.
inline constexpr std::chrono::minutes kRecapFailureShown{30};

// The person's place in a show the caller has found they may see.
Result<RecapPlace> recap_place_for(const Context& ctx,
                                   db::Statements<db::TitleQueries, db::QueryCore> q,
                                   int64_t user_id, int64_t show_id);
// The kept recap, a making in flight or a failure shown for 30 minutes, at
// the place of a person the feature is ready for.
Result<ShowRecap> read_recap(const Context& ctx, const RecapDeps& d, const ai::Person& who,
                             int64_t show_id, std::string_view language);
// The kept recap, or one made now (waiting on a making in flight of the
// same key). Fails with kNoPlace or kNoSummaries when there is nothing to
// make it from, kStopping when the server stops first, and the gateway's
// error when the feature refused the person.
Result<ShowRecap> make_recap(const Context& ctx, const RecapDeps& d, const ai::Person& who,
                             int64_t show_id, std::string_view language);
// The kept recap thrown away and a problem filed for the admins; kNoRecap
// when there is none at the person's place.
Status report_recap(const Context& ctx, const RecapDeps& d, int64_t user_id, int64_t show_id,
                    const RecapReport& report);

}  // namespace vc::aiviewing
