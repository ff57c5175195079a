// Show recaps: the story so far up to the last episode a person finished,
// written by a model from what the server has of the show up to that
// place and nothing after it, kept by show, place and language for
// everyone at that place, made once per key at a time on a background job,
// and thrown away when someone reports a spoiler or a mistake.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aiviewing/recap/recap_input.h"
#include "aiviewing/tracks.h"
#include "api/ai/ai_viewing.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/ai_viewing_reads.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::db {
class MediaFileQueries;
class OfflineDownloadQueries;
class RequestQueries;
struct MediaFile;
}  // namespace vc::db
namespace vc::onlinesubs {
class Service;
}
namespace vc::playback {
class Subtitles;
class SidecarNames;
}  // namespace vc::playback
namespace vc::events {
class Bus;
}

namespace vc::api {

struct ShowRecap {
  std::string state;  // none, making, ready or failed
  std::optional<aiviewing::RecapEpisode> up_to;
  int64_t summaries = 0;
  std::optional<Time> last_watched_at;
  std::string story;
  std::string last_time;
  std::string language;
  std::optional<Time> made_at;
  std::optional<AiFailure> failure;
  static constexpr json::FieldOption json_options[] = {
      {"up_to", json::kOmitEmpty},    {"last_watched_at", json::kOmitEmpty},
      {"story", json::kOmitEmpty},    {"last_time", json::kOmitEmpty},
      {"language", json::kOmitEmpty}, {"made_at", json::kOmitEmpty},
      {"failure", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "state", .one_of = "none|making|ready|failed"},
      {.member = "up_to",
       .doc = "The last episode the person finished; the recap goes no further."},
      {.member = "summaries", .doc = "Episode summaries up to the place, counted now."}};
};
BOOST_DESCRIBE_STRUCT(ShowRecap, (),
                      (state, up_to, summaries, last_watched_at, story, last_time, language,
                       made_at, failure))

struct ShowRecapInput {
  int64_t id = 0;
  std::string language;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
      {.member = "language", .in = In::Query, .max_length = 35, .doc = "A BCP 47 tag."}};
};
BOOST_DESCRIBE_STRUCT(ShowRecapInput, (), (id, language))

struct ReportRecapBody {
  std::string kind;
  std::string note;
  std::string language;
  static constexpr FieldRule api_fields[] = {
      {.member = "kind", .one_of = "spoiler|mistake"},
      {.member = "note", .optional = true, .max_length = 500},
      {.member = "language", .optional = true, .max_length = 35}};
};
BOOST_DESCRIBE_STRUCT(ReportRecapBody, (), (kind, note, language))

struct ReportRecapInput {
  int64_t id = 0;
  ReportRecapBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(ReportRecapInput, (), (id, body))

struct RecapChanged {
  int64_t show_id = 0;
};
BOOST_DESCRIBE_STRUCT(RecapChanged, (), (show_id))

// What the recap routes and their makings use.
struct RecapDeps {
  std::shared_ptr<ai::Gateway> gateway;
  std::shared_ptr<aiviewing::ViewingState> viewing;
  // The place, its source and the kept recaps; a report files a problem.
  db::Statements<db::OfflineDownloadQueries, db::MediaFileQueries, db::TitleQueries,
                 db::RequestQueries, db::QueryCore>
      queries;
  events::Bus* bus = nullptr;
  Clock* clock = nullptr;
  aiviewing::SceneTracksOf scene_tracks;  // empty: no dialogue
};

// How long a failed making is shown.
inline constexpr std::chrono::minutes kRecapFailureShown{30};

Result<aiviewing::RecapPlace> recap_place_for(const Context& ctx,
                                              db::Statements<db::TitleQueries, db::QueryCore> q,
                                              int64_t user_id, int64_t show_id);
// The reading route's answer: the kept recap, a making in flight or a
// failure shown for 30 minutes.
Result<ShowRecap> read_recap(const Context& ctx, const RecapDeps& d, const AiAsker& who,
                             int64_t show_id, std::string_view language);
// The making route's answer: the kept recap, or one made now (waiting on
// a making in flight of the same key).
Result<ShowRecap> make_recap(const Context& ctx, const RecapDeps& d, const AiAsker& who,
                             int64_t show_id, std::string_view language);
// The report: the kept recap thrown away, a problem filed for the admins.
Status report_recap(const Context& ctx, const RecapDeps& d, int64_t user_id,
                    const ReportRecapInput& in);

}  // namespace vc::api
