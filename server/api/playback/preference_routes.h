// The routes of "/api/me/preferences" over the preferences store, and the
// API's rules of its records (package preferences knows nothing of them);
// every file that encodes those records includes this header.
#pragma once

#include <memory>

#include "api/frame/schema.h"
#include "preferences/preferences.h"

namespace vc::api {

template <>
struct ApiFieldsOf<preferences::Preferences> {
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

template <>
struct ApiFieldsOf<preferences::UpdateSubtitlePreferences> {
  static constexpr FieldRule api_fields[] = {{.member = "languages", .max_items = 16}};
};

template <>
struct ApiFieldsOf<preferences::UpdateAudioPreferences> {
  static constexpr FieldRule api_fields[] = {{.member = "languages", .max_items = 16}};
};

struct UpdatePreferencesInput {
  preferences::UpdatePreferencesBody body;
};
BOOST_DESCRIBE_STRUCT(UpdatePreferencesInput, (), (body))

// What the preference routes use: the one store of people's preferences,
// never empty.
struct PreferencesDeps {
  std::shared_ptr<const preferences::Store> store;
};

}  // namespace vc::api
