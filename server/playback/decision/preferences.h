// A person's audio and subtitle settings and the track a play starts on
// when the request names none.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "playback/decision/effects.h"
#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::playback {

struct SubtitlePreferences {
  std::vector<std::string> languages;  // BCP 47, best first
  std::string mode;                    // "off", "forced" or "on"
  // With mode "forced": foreign audio starts as "on" does.
  bool foreign_audio = false;
  bool automatic_download = false;
  std::string size;  // "smaller", "normal", "larger", "largest"

  static constexpr json::FieldOption json_options[] = {{"size", json::kOmitEmpty}};
  bool operator==(const SubtitlePreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(SubtitlePreferences, (),
                      (languages, mode, foreign_audio, automatic_download, size))

struct AudioPreferences {
  std::vector<std::string> languages;  // BCP 47, best first
  std::string dialogue_boost;          // "off", "medium" or "high"
  std::string reduce_loud_sounds;      // "off", "medium" or "high"

  // The effects of a play: each "off" is empty.
  AudioEffects effects() const;
  bool operator==(const AudioPreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(AudioPreferences, (), (languages, dialogue_boost, reduce_loud_sounds))

// The stream index to start on by the person's languages, in their order;
// none when no ordinary stream matches any of them.
std::optional<int64_t> preferred_audio(std::span<const probe::AudioStream> streams,
                                       std::span<const std::string> languages,
                                       const Profile& profile);
// A commentary or described-video track, never chosen by language.
bool secondary_audio(const probe::AudioStream& stream);
// Whether the person understands the audio's language (unknown counts as
// understood, as does a person without languages).
bool understood_audio(std::string_view audio_language, std::span<const std::string> audio_languages,
                      std::span<const std::string> subtitle_languages);

struct StartingMode {
  std::string mode;
  std::vector<std::string> languages;
};
StartingMode starting_subtitles(std::string_view audio_language,
                                std::span<const std::string> audio_languages,
                                const SubtitlePreferences& prefs);
// The id of the subtitle track a play starts with; empty for none.
std::string preferred_subtitle(std::span<const SubtitleTrack> tracks,
                               std::string_view audio_language,
                               std::span<const std::string> audio_languages,
                               const SubtitlePreferences& prefs);

}  // namespace vc::playback
