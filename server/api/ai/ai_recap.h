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

struct RecapEpisode {
  int64_t episode_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(RecapEpisode, (), (episode_id, season_number, episode_number, title))

struct ShowRecap {
  std::string state;  // none, making, ready or failed
  std::optional<RecapEpisode> up_to;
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

// A person's place in a show.
struct RecapPlace {
  db::Show show;
  std::optional<RecapEpisode> up_to;
  std::vector<db::StoryEpisodeRow> story;  // up to the place, with a summary
  std::optional<Time> last_watched;
};

// The episodes of seasons before the place's, and of its season up to the
// place, whose summary is not blank.
std::vector<db::StoryEpisodeRow> story_up_to(const std::vector<db::StoryEpisodeRow>& rows,
                                             int64_t season, int64_t episode);

// One usable subtitle track of a file: an embedded text stream, a file
// beside the video, or a download. read gives WebVTT for a stretch
// [from_ms, to_ms) and whether the bytes are the whole track.
struct SceneTrack {
  std::string source;  // "file" or "downloaded"
  std::string language;
  bool forced = false;
  struct Read {
    std::string vtt;
    bool whole = false;
  };
  std::function<Result<Read>(const Context& ctx, int64_t from_ms, int64_t to_ms)> read;
};

// One timed line of a track.
struct SceneCue {
  int64_t start = 0;  // milliseconds into the file
  std::string text;
  bool operator==(const SceneCue&) const = default;
};

// The cues of WebVTT text whose start lies in [from_ms, to_ms], markup and
// style overrides removed, plain text of at most 400 characters, a line
// repeating the one before it dropped, sorted by start (stable).
std::vector<SceneCue> vtt_cues(std::string_view vtt, int64_t from_ms, int64_t to_ms);
// The index of the track that best fits the wanted languages: any track
// not forced beats every forced one, then an earlier wanted language beats
// a closer match on a later one; ties go to the earlier track. 0 for none.
size_t best_track(const std::vector<SceneTrack>& tracks, const std::vector<std::string>& wanted);

// What was said in an episode, from its best whole track not forced with
// at least kRecapMinCues lines, newest lines kept within the budget.
struct RecapDialogue {
  std::string text;
  bool cut = false;  // older lines were left out
};
inline constexpr size_t kRecapMinCues = 20;
RecapDialogue dialogue_of(const Context& ctx, std::vector<SceneTrack> tracks,
                          const std::vector<std::string>& languages, size_t budget = 40000);

// The usable tracks of a present file, in order: embedded text streams in
// stream order, files beside the video, downloads. An embedded stream
// reads whole only once its whole conversion is cached; asking starts it.
using SceneTracksOf =
    std::function<std::vector<SceneTrack>(const Context& ctx, const db::MediaFile& file)>;
// The tracks through the server's converter; none without one. online and
// sidecars may be absent (no downloads; the video's folder is read).
SceneTracksOf scene_tracks_of(std::shared_ptr<playback::Subtitles> converter,
                              onlinesubs::Service* online,
                              const playback::SidecarNames* sidecars = nullptr);
// The dialogue of an episode: its present files, highest id first, each
// passed over when unreadable, an extra or linked to other than this one
// episode; the first to give a text wins. Wanted: the language, then the
// file's default audio stream's.
RecapDialogue recap_dialogue(
    const Context& ctx,
    db::Statements<db::OfflineDownloadQueries, db::MediaFileQueries, db::TitleQueries> q,
    const SceneTracksOf& tracks, int64_t episode_id, std::string_view language);

// What goes to the model besides the episode lines.
struct RecapSource {
  std::vector<std::string> about;
  std::vector<std::string> cast;
  std::vector<std::string> seasons;
  std::string dialogue;
  bool cut = false;
};

// The about, cast and season lines of the place; read errors leave the
// cast or the seasons out.
// With tracks, the dialogue of the place's episode in the language.
RecapSource recap_source_for(const Context& ctx,
                             db::Statements<db::OfflineDownloadQueries, db::MediaFileQueries,
                                            db::TitleQueries, db::QueryCore>
                                 q,
                             const RecapPlace& place, const SceneTracksOf& tracks = {},
                             std::string_view language = "en");
// The model's input: bounded at every part, nothing after the place.
std::string recap_input(const RecapPlace& place, const RecapSource& source);
const std::string& recap_instructions();
const std::string& recap_form_schema();

// The bounded episode lines, newest kept, and how many older ones were left out.
struct EpisodeLines {
  std::vector<std::string> lines;
  size_t left_out = 0;
};
EpisodeLines episode_lines(const std::vector<db::StoryEpisodeRow>& story, size_t budget = 48000);

// What the recap routes and their makings use.
struct RecapDeps {
  std::shared_ptr<ai::Gateway> gateway;
  std::shared_ptr<AiViewing> viewing;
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

Result<RecapPlace> recap_place_for(const Context& ctx,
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
