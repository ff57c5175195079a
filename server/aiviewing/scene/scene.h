// Questions while watching: a person pauses a file and asks who is in the
// scene, what just happened, what they missed, or a question of their own.
// The scene is gathered from the catalogue (the title, what it is about,
// the cast, the episodes before), the dialogue up to the moment comes from
// the file's best subtitle track, one frame of the picture goes along when
// the model reads pictures, and the model's answer form is read into the
// reply with the people in the frame matched to the cast. Nothing is kept
// but the frame, which the frames cache holds for the app to load.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/viewer.h"
#include "ai/gateway.h"
#include "aiviewing/records.h"
#include "aiviewing/state.h"
#include "aiviewing/tracks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "catalogue/browse_cards.h"
#include "db/ai_viewing_reads.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "hwdevice/hwcaps.h"
#include "probe/probe.h"

namespace vc::db {
class TitleQueries;
class QueryCore;
}  // namespace vc::db

namespace vc::aiviewing {

// Where a person stands on the frame, as fractions of it from its top left.
struct SceneBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const SceneBox&) const = default;
};
BOOST_DESCRIBE_STRUCT(SceneBox, (), (x, y, width, height))

// One billed part of the title.
struct SceneCast {
  std::string character;
  std::string actor;
  int64_t person_id = 0;
  std::string profile_path;
  static constexpr json::FieldOption json_options[] = {{"person_id", json::kOmitEmpty},
                                                       {"profile_path", json::kOmitEmpty}};
  bool operator==(const SceneCast&) const = default;
};
BOOST_DESCRIBE_STRUCT(SceneCast, (), (character, actor, person_id, profile_path))

// One person in the frame, numbered from the left: the number drawn on the
// frame, what picks them out, the character (empty when the cast does not
// tell which), who the character is in the story and the actor's other
// titles the viewer may see.
struct ScenePerson {
  int64_t number = 0;
  std::string description;
  std::string character;
  std::string actor;
  int64_t person_id = 0;
  std::string profile_path;
  std::string how;
  std::string story;
  std::optional<SceneBox> box;
  std::vector<catalogue::BrowseItem> also_in;
  static constexpr json::FieldOption json_options[] = {
      {"character", json::kOmitEmpty}, {"actor", json::kOmitEmpty},
      {"person_id", json::kOmitEmpty}, {"profile_path", json::kOmitEmpty},
      {"how", json::kOmitEmpty},       {"story", json::kOmitEmpty},
      {"box", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ScenePerson, (),
                      (number, description, character, actor, person_id, profile_path, how, story,
                       box, also_in))

// What was sent to make an answer.
struct SceneMadeFrom {
  bool picture = false;
  std::string subtitles = "none";  // file, downloaded or none
  bool picture_subtitles = false;  // with none: the file's subtitles are pictures
  std::string subtitle_language;
  bool cast = false;
  int64_t summaries = 0;
  bool less_to_go_on = true;
  static constexpr json::FieldOption json_options[] = {{"picture_subtitles", json::kOmitEmpty},
                                                       {"subtitle_language", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SceneMadeFrom, (),
                      (picture, subtitles, picture_subtitles, subtitle_language, cast, summaries,
                       less_to_go_on))

// The answer to a question: the moment it is about (on a whole second),
// the people in the picture from the left, the cast when unsure, and the
// frame's path when one went along.
struct SceneAnswer {
  std::string outcome = "failed";  // answer, unsure or failed
  std::string question;
  int64_t position_ms = 0;
  std::string text;
  std::vector<ScenePerson> people;
  std::vector<SceneCast> cast;
  std::string frame;
  int64_t frame_width = 0;
  int64_t frame_height = 0;
  SceneMadeFrom made_from;
  std::optional<ai::Failure> failure;
  static constexpr json::FieldOption json_options[] = {{"frame", json::kOmitEmpty},
                                                       {"frame_width", json::kOmitEmpty},
                                                       {"frame_height", json::kOmitEmpty},
                                                       {"failure", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SceneAnswer, (),
                      (outcome, question, position_ms, text, people, cast, frame, frame_width,
                       frame_height, made_from, failure))

// A question: where the person is in the file, which question (who,
// happened, missed or own, with the own words in text), the episode of a
// file that holds more than one, the reply's language and the language of
// the subtitles showing.
struct AskAboutSceneBody {
  int64_t position_ms = 0;
  std::string question;
  std::string text;
  int64_t episode_id = 0;
  std::string language;
  std::string subtitle_language;
};
BOOST_DESCRIBE_STRUCT(AskAboutSceneBody, (),
                      (position_ms, question, text, episode_id, language, subtitle_language))

// Why a question or a frame is refused, for the API to word.
inline const Sentinel kFileNotFound{ErrorKind::NotFound, "file not found"};
inline const Sentinel kEpisodeNotInFile{ErrorKind::Invalid, "That episode isn't in this file"};
inline const Sentinel kNoQuestion{ErrorKind::Invalid, "Type or say the question"};

// The moment of one question, owned by its request.
struct Scene {
  db::MediaFile row;
  std::optional<probe::MediaInfo> info;
  int64_t ms = 0;
  int64_t duration_ms = 0;
  std::string title;
  std::vector<std::string> about;
  std::string kind;  // "movie", "show" or empty
  int64_t tmdb = 0;
  std::vector<SceneCast> cast;
  std::vector<db::StoryEpisodeRow> before;  // at most 6, oldest first
};

// The moment asked about: floored to a whole second, at most the last
// whole second before a known end.
int64_t scene_moment(int64_t position_ms, int64_t duration_ms);
// A time as text: 4:05 under an hour, 1:02:03 from an hour.
std::string scene_clock(int64_t ms);
// The lines about a title, each only when its text is not empty.
std::vector<std::string> scene_about(std::string_view lead, std::string_view original_title,
                                     std::string_view title, std::string_view genres,
                                     std::string_view tagline, std::string_view overview);
// The distinct character names of the cast, in billing order.
std::vector<std::string> characters(const Scene& s);
// One line per distinct character: the character, with its actor when known.
std::vector<std::string> cast_lines(const Scene& s);

// The statements a scene is read with: the file, its titles and the cast
// and story reads written in place.
using SceneReads = db::Statements<db::MediaFileQueries, db::TitleQueries, db::QueryCore>;
// The scene of a question; kFileNotFound for a file the viewer can't see,
// kEpisodeNotInFile for an episode the file lacks, store errors as they are.
Result<Scene> scene_for(const Context& ctx, SceneReads q, const access::Viewer& viewer,
                        int64_t file_id, int64_t episode_id, int64_t position_ms);

// The dialogue a question gets.
struct SceneSubtitles {
  std::string source = "none";  // file, downloaded or none
  std::string language;         // the base language subtag of the track used
  std::vector<SceneCue> cues;   // the window before the moment, oldest first
  std::vector<SceneCue> naming;
  bool pictures = false;  // no track, and the file's subtitle streams are all pictures
  // The naming lines' texts and then the window's, one a line.
  std::string text() const;
};

// Words of character names that may be said in the dialogue.
std::vector<std::string> name_words(const std::vector<std::string>& characters);
// A letter or digit.
bool word_rune(char32_t c);
// Whether the text says the word as it is or in upper case, as a whole word.
bool says_word(std::string_view text, std::string_view word);
// The earlier lines that name a character, in file order, within the budget.
std::vector<SceneCue> naming_cues(const std::vector<SceneCue>& earlier,
                                  const std::vector<std::string>& characters, size_t budget);
// The newest cues whose texts (plus 10 each) fit the budget.
std::vector<SceneCue> newest_within(std::vector<SceneCue> cues, size_t budget);

// The instructions of a question, ending with the language sentence.
std::string scene_instructions(bool picture, std::string_view language);
// The model's input.
std::string scene_input(const Scene& s, const AskAboutSceneBody& body, const SceneSubtitles& subs);
// The answer form's schema, as the model gets it.
const std::string& scene_form_schema();

// The answer form as the model fills it.
struct ScenePersonForm {
  std::string appearance;
  SceneBox box;
  std::string clues;
  std::string name;
  int64_t number = 0;
  std::string story;
};
BOOST_DESCRIBE_STRUCT(ScenePersonForm, (), (appearance, box, clues, name, number, story))
struct SceneForm {
  std::string context;
  std::vector<ScenePersonForm> people;
  std::string text;
  bool unsure = false;
};
BOOST_DESCRIBE_STRUCT(SceneForm, (), (context, people, text, unsure))

// The box pulled inside the frame; none when it is too thin to see.
std::optional<SceneBox> clamp_box(double x, double y, double width, double height);
// The cast row a character name names: whole, or one of its "/" parts
// exactly, or the one row whose part holds the name as whole words.
std::optional<SceneCast> cast_for(const Scene& s, std::string_view name);
// The cast row a model's name names: the name, or its character or actor
// half around ", played by ", " (", " - " or ", ".
std::optional<SceneCast> cast_named(const Scene& s, std::string_view name);

// A person's films and shows as cards the viewer may see, newest first.
struct PersonCards {
  std::vector<catalogue::BrowseItem> movies;
  std::vector<catalogue::BrowseItem> shows;
};
using PersonTitles = std::function<Result<PersonCards>(const Context& ctx, int64_t person_id)>;
// Up to 4 of the actor's titles, movies first, without the title watched.
std::vector<catalogue::BrowseItem> also_in(const Context& ctx, const Scene& s,
                                           const PersonTitles& titles, int64_t person_id);
// The reply's people from the form's: the first eight, boxes clamped,
// ordered from the left and numbered anew, matched to the cast or named
// in the dialogue.
std::vector<ScenePerson> scene_people(const Context& ctx, const Scene& s,
                                      const std::vector<ScenePersonForm>& form,
                                      const SceneSubtitles& subs, const PersonTitles& titles);

// A JPEG's width and height from its header; none when it does not read.
std::optional<std::pair<int64_t, int64_t>> jpeg_size(std::string_view jpeg);

// What questions and frames use.
struct SceneDeps {
  std::shared_ptr<ai::Gateway> gateway;
  std::shared_ptr<ViewingState> viewing;
  std::optional<SceneReads> queries;  // absent: every file reads as not found
  SceneTracksOf scene_tracks;         // empty: no subtitles
  // A person's stored preferences: their subtitle and audio languages.
  std::function<Result<std::vector<std::string>>(const Context& ctx, int64_t user_id)> languages;
  PersonTitles person_titles;  // empty: no other titles
  // The transcoder's abilities, waiting for detection under ctx; empty:
  // none assumed.
  std::function<hwdevice::Capabilities(const Context& ctx)> capabilities;
  log::Logger log = log::default_logger();
};

// The subtitles for a question, over a window of the given length.
SceneSubtitles scene_subtitles_for(const Context& ctx, const SceneDeps& d, const Scene& s,
                                   int64_t window_ms, const AskAboutSceneBody& body,
                                   int64_t user_id);

// The ffmpeg arguments of a frame at the moment, the runner's leading ones
// first.
std::vector<std::string> scene_frame_args(int64_t ms, const db::MediaFile& row,
                                          const hwdevice::Capabilities& caps);
// The first line of the trimmed text.
std::string first_tail_line(std::string_view text);
// The JPEG of the file at the moment, from the cache or taken now: at most
// two grabs at once on the server, one run per frame however many ask.
Result<std::string> scene_frame(const Context& ctx, const SceneDeps& d, int64_t ms,
                                const db::MediaFile& row);
// The frame an answer names, for the viewer: kFileNotFound for a file they
// can't see, a moment off a whole second or past the file's end (a file of
// unknown length has its first second); a grab's failure logged and
// returned.
Result<std::string> answer_frame(const Context& ctx, const SceneDeps& d,
                                 const access::Viewer& viewer, int64_t file_id, int64_t ms);

// A whole question, in the order of its checks: the gateway's refusal of
// the feature (an AI failure that makes it unavailable, or no AI failure)
// as it is, kNoQuestion for an own question without words, then the scene;
// kept failures and model failures are the reply's failure.
Result<SceneAnswer> ask_about_scene(const Context& ctx, const SceneDeps& d, const ai::Person& who,
                                    const access::Viewer& viewer, int64_t file_id,
                                    const AskAboutSceneBody& body);

}  // namespace vc::aiviewing
