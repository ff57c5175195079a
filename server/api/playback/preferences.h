// A person's playback preferences: the document of "/api/me/preferences",
// read by the server's own features through load_preferences. Stored as
// text rows of user_preferences, one per person and key; rows of other
// features in that table are never read or touched here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/frame/schema.h"
#include "playback/decision/preferences.h"

namespace vc::db {
class Queries;
class SettingsQueries;
}  // namespace vc::db
namespace vc::events {
class Bus;
}

namespace vc::api {

// How each kind of skippable segment is handled: "none", "ask", "auto" or
// "auto-delay".
struct SkipPreferences {
  std::string intro = "ask";
  std::string recap = "ask";
  std::string credits = "ask";
  std::string preview = "none";
  std::string commercial = "ask";
};
BOOST_DESCRIBE_STRUCT(SkipPreferences, (), (intro, recap, credits, preview, commercial))

struct Preferences {
  SkipPreferences skip;
  bool autoplay_next = true;
  int64_t live_tv_reminder_minutes = 5;
  playback::SubtitlePreferences subtitles{.mode = "forced"};
  playback::AudioPreferences audio{.dialogue_boost = "off", .reduce_loud_sounds = "off"};
  bool hide_spoilers = false;
  static constexpr json::FieldOption json_options[] = {
      {"live_tv_reminder_minutes", 0, "liveTVReminderMinutes"}};
  static constexpr FieldRule api_fields[] = {
      {.member = "skip", .doc = "Per kind of segment: none, ask, auto or auto-delay"},
      {.member = "autoplay_next", .doc = "Play the next episode by itself after the credits"},
      {.member = "live_tv_reminder_minutes",
       .doc = "Minutes before a programme starts that a live TV reminder comes: 0, 1, 5, 10 or 15 "
              "(API level 15)"},
      {.member = "subtitles",
       .doc = "Subtitle languages, starting mode, download, size (API level 18)"},
      {.member = "audio", .doc = "Audio languages and sound processing (API level 21)"},
      {.member = "hide_spoilers",
       .doc = "The person asked apps to hide what happens in episodes they haven't watched (API "
              "level 34)"},
  };
};
BOOST_DESCRIBE_STRUCT(Preferences, (),
                      (skip, autoplay_next, live_tv_reminder_minutes, subtitles, audio,
                       hide_spoilers))

struct UpdateSubtitlePreferences {
  std::optional<std::vector<std::string>> languages;  // [] clears
  std::optional<std::string> mode;
  std::optional<bool> foreign_audio;
  std::optional<bool> automatic_download;
  std::optional<std::string> size;
  static constexpr FieldRule api_fields[] = {{.member = "languages", .max_items = 16}};
};
BOOST_DESCRIBE_STRUCT(UpdateSubtitlePreferences, (),
                      (languages, mode, foreign_audio, automatic_download, size))

struct UpdateAudioPreferences {
  std::optional<std::vector<std::string>> languages;  // [] clears
  std::optional<std::string> dialogue_boost;
  std::optional<std::string> reduce_loud_sounds;
  static constexpr FieldRule api_fields[] = {{.member = "languages", .max_items = 16}};
};
BOOST_DESCRIBE_STRUCT(UpdateAudioPreferences, (), (languages, dialogue_boost, reduce_loud_sounds))

// A change: what is left out keeps its stored value.
struct UpdatePreferencesBody {
  std::optional<std::map<std::string, std::string>> skip;  // only the kinds named change
  std::optional<bool> autoplay_next;
  std::optional<int64_t> live_tv_reminder_minutes;
  std::optional<UpdateSubtitlePreferences> subtitles;
  std::optional<UpdateAudioPreferences> audio;
  std::optional<bool> hide_spoilers;
  static constexpr json::FieldOption json_options[] = {
      {"live_tv_reminder_minutes", 0, "liveTVReminderMinutes"}};
};
BOOST_DESCRIBE_STRUCT(UpdatePreferencesBody, (),
                      (skip, autoplay_next, live_tv_reminder_minutes, subtitles, audio,
                       hide_spoilers))

struct UpdatePreferencesInput {
  UpdatePreferencesBody body;
};
BOOST_DESCRIBE_STRUCT(UpdatePreferencesInput, (), (body))

// What the preference routes use; absent only in a frame built for its
// document, and then they answer 503.
struct PreferencesDeps {
  const db::Queries* queries = nullptr;
  events::Bus* bus = nullptr;
};

// Checked, canonical language tags (deprecated and legacy codes replaced,
// duplicates after canonicalising dropped, order kept); a 422 problem that
// names kind ("subtitle", "audio") otherwise.
Result<std::vector<std::string>> canonical_languages(const std::vector<std::string>& tags,
                                                     std::string_view kind);
// A stored list read back; false when it is not a JSON list of good tags.
std::pair<std::vector<std::string>, bool> stored_languages(std::string_view stored);
// The canonical list as the JSON text that is stored.
Result<std::string> encoded_languages(const std::vector<std::string>& tags, std::string_view kind);

// The person's preferences over the defaults. Only a failed read is an
// error: a stored value that cannot be used leaves that field's default.
Result<Preferences> load_preferences(const Context& ctx, int64_t user_id,
                                     const db::SettingsQueries& q);
// The two halves of a change: the check (422 problems with their sentences)
// and the save (one transaction; all or nothing).
Status validate_preference_patch(const UpdatePreferencesBody& patch);
Status save_preference_patch(const Context& ctx, int64_t user_id,
                             const UpdatePreferencesBody& patch, const db::Queries& q);

}  // namespace vc::api
