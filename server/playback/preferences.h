// A person's subtitle and audio choices as the playback decisions read them;
// the preferences document of the API embeds both records as they are.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "api/schema.h"
#include "base/json.h"
#include "playback/effects.h"  // the package's key case

namespace vc::playback {

struct SubtitlePreferences {
  std::vector<std::string> languages;  // canonical BCP 47 tags, in order
  std::string mode = "forced";         // "off", "forced" or "on"
  bool foreign_audio = false;
  bool automatic_download = false;
  std::string size;  // "smaller", "normal", "larger", "largest"; "" until chosen
  static constexpr json::FieldOption json_options[] = {{"size", json::kOmitEmpty}};
  static constexpr api::FieldRule api_fields[] = {
      {.member = "languages",
       .doc = "Preferred subtitle languages in order, as canonical BCP 47 tags (API level 18)"},
      {.member = "mode",
       .one_of = "off|forced|on",
       .doc = "off, forced (only foreign-language parts) or on (API level 18)"},
      {.member = "foreign_audio",
       .doc = "With mode forced: start as on when the audio is not in the person's languages (API "
              "level 21)"},
      {.member = "automatic_download",
       .doc = "Allow one exact-file subtitle download per play when no local track matches (API "
              "level 18)"},
      {.member = "size",
       .one_of = "smaller|normal|larger|largest",
       .doc = "How large apps draw subtitles; absent until chosen, drawn as normal (API level 35)"},
  };
};
BOOST_DESCRIBE_STRUCT(SubtitlePreferences, (),
                      (languages, mode, foreign_audio, automatic_download, size))

struct AudioPreferences {
  std::vector<std::string> languages;  // canonical BCP 47 tags, in order
  std::string dialogue_boost = "off";  // "off", "medium" or "high"
  std::string reduce_loud_sounds = "off";
  static constexpr api::FieldRule api_fields[] = {
      {.member = "languages",
       .doc = "Preferred audio languages in order, as canonical BCP 47 tags (API level 21)"},
      {.member = "dialogue_boost",
       .one_of = "off|medium|high",
       .doc = "Makes speech clearer; the server converts the sound of plays (API level 35)"},
      {.member = "reduce_loud_sounds",
       .one_of = "off|medium|high",
       .doc = "Evens out loud passages; the server converts the sound of plays (API level 35)"},
  };
};
BOOST_DESCRIBE_STRUCT(AudioPreferences, (), (languages, dialogue_boost, reduce_loud_sounds))

}  // namespace vc::playback
