/*
 * Chooses the subtitle track a play starts with. starting_subtitles first settles the mode and
 * languages from the audio's language, and preferred_subtitle then asks preferred_track for the
 * best match. An empty id means no track, be it through the mode or for want of a match.
 */
#include "playback/decision/language.h"
#include "playback/decision/preferences.h"

namespace vc::playback {
namespace {

// The best track in a language among the forced or the other tracks: text
// tracks a player shows beat pictures whatever their language score.
std::string preferred_track(std::span<const SubtitleTrack> tracks, std::string_view language,
                            bool forced) {
  const SubtitleTrack* best = nullptr;
  int best_score = 0;
  for (const auto& t : tracks) {
    if (t.forced != forced) continue;
    int match = language_match(t.language, language);
    if (match == 0) continue;
    // A text track with match 1 scores 2 + 8 = 10, a default picture with match 2 only 4 + 1 = 5.
    // The default flag adds less than one match step, so it only settles ties.
    int score = 2 * match + (t.format != "image" && !t.burn_in_only ? 8 : 0) + (t.default_ ? 1 : 0);
    // On equal scores the earlier track stays.
    if (!best || score > best_score) {
      best = &t;
      best_score = score;
    }
  }
  return best ? best->id : "";
}

}  // namespace

StartingMode starting_subtitles(std::string_view audio_language,
                                std::span<const std::string> audio_languages,
                                const SubtitlePreferences& prefs) {
  if (prefs.mode == "forced" && prefs.foreign_audio &&
      !understood_audio(audio_language, audio_languages, prefs.languages)) {
    // Without subtitle languages the audio languages stand in.
    const auto& langs = prefs.languages.empty() ? std::vector<std::string>(audio_languages.begin(),
                                                                           audio_languages.end())
                                                : prefs.languages;
    return {"on", langs};
  }
  return {prefs.mode, prefs.languages};
}

std::string preferred_subtitle(std::span<const SubtitleTrack> tracks,
                               std::string_view audio_language,
                               std::span<const std::string> audio_languages,
                               const SubtitlePreferences& prefs) {
  StartingMode start = starting_subtitles(audio_language, audio_languages, prefs);
  if (start.mode == "on") {
    // Full tracks are tried in every language before forced ones: a full track in the second
    // language beats a forced one in the first.
    for (bool forced : {false, true})
      for (const auto& language : start.languages)
        if (auto id = preferred_track(tracks, language, forced); !id.empty()) return id;
    return "";
  }
  // Forced tracks follow the audio's language, not the person's list.
  if (start.mode == "forced") return preferred_track(tracks, audio_language, true);
  return "";
}

}  // namespace vc::playback
