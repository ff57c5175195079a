// What a recap is made from: a person's place in a show, the story up to
// it, what was said in the last episode they finished, and the bounded
// words sent to the model with its instructions and answer form.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aiviewing/records.h"
#include "aiviewing/tracks.h"
#include "base/context.h"
#include "base/time.h"
#include "db/ai_viewing_reads.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::db {
class MediaFileQueries;
class OfflineDownloadQueries;
}  // namespace vc::db

namespace vc::aiviewing {

struct RecapEpisode {
  int64_t episode_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(RecapEpisode, (), (episode_id, season_number, episode_number, title))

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

// What was said in an episode, from its best whole track not forced with
// at least kRecapMinCues lines, newest lines kept within the budget.
struct RecapDialogue {
  std::string text;
  bool cut = false;  // older lines were left out
};
inline constexpr size_t kRecapMinCues = 20;
RecapDialogue dialogue_of(const Context& ctx, std::vector<SceneTrack> tracks,
                          const std::vector<std::string>& languages, size_t budget = 40000);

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

}  // namespace vc::aiviewing
