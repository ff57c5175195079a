/*
 * Chooses the audio track to play and judges whether its language is one the listener knows.
 * preferred_audio walks the wanted languages in order, leaves out tracks that secondary_audio
 * recognises, and lets better_audio settle between those that match. The functions keep no state
 * and work on the streams, languages and profile passed in.
 */
#include <algorithm>

#include "base/text.h"
#include "playback/decision/language.h"
#include "playback/decision/preferences.h"

namespace vc::playback {
namespace {

// All PCM variants count as one codec, so "pcm_s16le" is looked up as "pcm". A channel limit of 0
// means no limit.
bool copyable_audio(const probe::AudioStream& s, const Profile& p) {
  std::string codec = s.codec.starts_with("pcm_") ? "pcm" : s.codec;
  bool listed = std::any_of(p.audio_codecs.begin(), p.audio_codecs.end(),
                            [&](const std::string& c) { return iequals_ascii(c, codec); });
  return listed && (p.max_audio_channels == 0 || p.max_audio_channels >= s.channels);
}

// Whether candidate beats best, by language score, copyability, default
// flag, channels and finally the lower index.
bool better_audio(const probe::AudioStream& candidate, int candidate_score,
                  const probe::AudioStream& best, int best_score, const Profile& p) {
  if (candidate_score != best_score) return candidate_score > best_score;
  bool cc = copyable_audio(candidate, p), bc = copyable_audio(best, p);
  if (cc != bc) return cc;
  if (candidate.default_ != best.default_) return candidate.default_;
  if (candidate.channels != best.channels) return candidate.channels > best.channels;
  // The index decides last, so the result does not depend on the order of streams with distinct
  // indexes.
  return candidate.index < best.index;
}

}  // namespace

AudioEffects AudioPreferences::effects() const {
  // "off" becomes an empty string; other levels pass through unchanged.
  auto on = [](const std::string& level) { return level == "off" ? std::string() : level; };
  return AudioEffects{.dialogue = on(dialogue_boost), .loudness = on(reduce_loud_sounds)};
}

// Flags alone are not enough, so the title is searched too, ignoring ASCII case: "Director's
// Commentary" counts even with no flag set.
bool secondary_audio(const probe::AudioStream& stream) {
  if (stream.commentary || stream.descriptive) return true;
  std::string title = to_lower_ascii(stream.title);
  for (std::string_view word : {"commentary", "description", "descriptive", "described"})
    if (title.find(word) != std::string::npos) return true;
  return false;
}

std::optional<int64_t> preferred_audio(std::span<const probe::AudioStream> streams,
                                       std::span<const std::string> languages,
                                       const Profile& profile) {
  // The order of languages outweighs everything about the track: a poor match for the first
  // language wins over a copyable, default track in the second. No match in any language gives
  // nullopt.
  for (const auto& wanted : languages) {
    const probe::AudioStream* best = nullptr;
    int best_score = 0;
    for (const auto& s : streams) {
      if (secondary_audio(s)) continue;
      int score = audio_language_match(s.language, wanted);
      if (score == 0) continue;
      if (!best || better_audio(s, score, *best, best_score, profile)) {
        best = &s;
        best_score = score;
      }
    }
    if (best) return best->index;
  }
  return std::nullopt;
}

bool understood_audio(std::string_view audio_language, std::span<const std::string> audio_languages,
                      std::span<const std::string> subtitle_languages) {
  // An unreadable language counts as understood, and so does having no languages to compare with.
  // Subtitle languages stand in when the audio list is empty.
  if (!parse_language(audio_language)) return true;
  auto known = audio_languages.empty() ? subtitle_languages : audio_languages;
  if (known.empty()) return true;
  return std::any_of(known.begin(), known.end(), [&](const std::string& l) {
    return audio_language_match(audio_language, l) > 0;
  });
}

}  // namespace vc::playback
