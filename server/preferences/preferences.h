// A person's playback preferences: the document of "/api/me/preferences",
// read by the server's own features (the play start, subtitles, live TV)
// through a Reader. Stored as text rows of user_preferences, one per person
// and key; rows of other features in that table are never read or touched
// here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/settings_queries.h"
#include "db/statements.h"
#include "playback/decision/preferences.h"

namespace vc::events {
class Bus;
}

namespace vc::preferences {

// The records below are sent with lower camel case keys.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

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
};
BOOST_DESCRIBE_STRUCT(UpdateSubtitlePreferences, (),
                      (languages, mode, foreign_audio, automatic_download, size))

struct UpdateAudioPreferences {
  std::optional<std::vector<std::string>> languages;  // [] clears
  std::optional<std::string> dialogue_boost;
  std::optional<std::string> reduce_loud_sounds;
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

// Checked, canonical language tags (deprecated and legacy codes replaced,
// duplicates after canonicalising dropped, order kept); an Invalid error
// that names kind ("subtitle", "audio") otherwise.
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
// The two halves of a change: the check (Invalid errors with their
// sentences, which the API sends as 422 problems) and the save (one
// transaction; all or nothing).
Status validate_preference_patch(const UpdatePreferencesBody& patch);
Status save_preference_patch(const Context& ctx, int64_t user_id,
                             const UpdatePreferencesBody& patch, db::Transactions q);

// What the play start and the other features that follow a person's
// choices read.
class Reader {
 public:
  virtual ~Reader() = default;
  // The person's stored preferences over the defaults; only a failed read
  // is an error.
  virtual Result<Preferences> load(const Context& ctx, int64_t user_id) const = 0;
};

// The one writer of the preferences: reads, and the checked change.
class Store final : public Reader {
 public:
  // Over the process's statements, which outlive the store. With a bus, a
  // change that carries the reminder minutes tells that person's clients.
  using Statements = db::Statements<db::SettingsQueries>;
  explicit Store(Statements q, events::Bus* bus = nullptr) : q_(q), bus_(bus) {}

  Result<Preferences> load(const Context& ctx, int64_t user_id) const override;
  // Checks the change, stores it whole and answers the preferences after
  // it; a refused change stores nothing and tells nobody.
  Result<Preferences> change(const Context& ctx, int64_t user_id,
                             const UpdatePreferencesBody& patch) const;

 private:
  Statements q_;
  events::Bus* bus_;  // may be null
};

}  // namespace vc::preferences
