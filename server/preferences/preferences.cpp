/*
 * Turns one user's stored rows into a Preferences value, and a partial change back into rows.
 * Reading starts from the defaults and lets usable rows replace single fields; writing gathers the
 * rows of a patch in a map and upserts them in one transaction. The word lists below serve both
 * the check and the read, so a word dropped from a list is also ignored in rows already stored.
 * The save does not check modes, sizes, levels or minutes itself, so validate_preference_patch has
 * to run before it, as Store::change does.
 */
#include "preferences/preferences.h"

#include <fmt/format.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "db/queries.h"
#include "events/events.h"

namespace vc::preferences {
namespace {

// Each kind here except commercial needs its own branch in skip_of: a kind added without one would
// be read into the commercial field.
constexpr std::array<std::string_view, 5> kSegmentKinds = {"intro", "recap", "credits", "preview",
                                                           "commercial"};
constexpr std::array<std::string_view, 4> kSkipModes = {"none", "ask", "auto", "auto-delay"};
constexpr std::array<std::string_view, 3> kSubtitleModes = {"off", "forced", "on"};
constexpr std::array<std::string_view, 4> kSubtitleSizes = {"smaller", "normal", "larger",
                                                            "largest"};
constexpr std::array<std::string_view, 3> kLevels = {"off", "medium", "high"};
constexpr std::array<int64_t, 5> kReminderMinutes = {0, 1, 5, 10, 15};
// Counts the tags as given, before duplicates are dropped. The refusal in canonical_languages
// spells the number 16 out, so the two change together.
constexpr size_t kMaxLanguages = 16;

template <class List, class T>
bool one_of(const List& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Error invalid(std::string message) {
  return Error(ErrorKind::Invalid, std::move(message));
}

// Gives a reference into s, so assigning to the result changes the caller's record. Anything
// unrecognised lands on commercial, which is why load_preferences checks the kind against
// kSegmentKinds before calling.
std::string& skip_of(SkipPreferences& s, std::string_view kind) {
  if (kind == "intro") return s.intro;
  if (kind == "recap") return s.recap;
  if (kind == "credits") return s.credits;
  if (kind == "preview") return s.preview;
  return s.commercial;
}

const char* flag(bool on) {
  return on ? "true" : "false";
}

// The canonical text of one tag, or nothing when it is not a well-formed
// tag of a determined language.
std::optional<std::string> canonical_tag(const std::string& tag) {
  // The empty test comes first because front() and back() below are undefined on an empty string.
  if (tag.empty() || tag.size() > 64) return std::nullopt;
  if (is_unicode_space(static_cast<unsigned char>(tag.front())) ||
      is_unicode_space(static_cast<unsigned char>(tag.back())))
    return std::nullopt;
  // The strict parse refuses a tag it can only read in part ("en_US").
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(tag, st);
  // ICU calls do nothing when the status passed in already holds a failure, so st is tested before
  // each result is used.
  if (U_FAILURE(st) || loc.isBogus()) return std::nullopt;
  // Deprecated and legacy codes become their preferred values (iw → he,
  // BU → MM); the text comes out as language-Script-REGION.
  loc.canonicalize(st);
  if (U_FAILURE(st)) return std::nullopt;
  std::string text = loc.toLanguageTag<std::string>(st);
  if (U_FAILURE(st) || text.empty() || text == "und") return std::nullopt;
  return text;
}

}  // namespace

Result<std::vector<std::string>> canonical_languages(const std::vector<std::string>& tags,
                                                     std::string_view kind) {
  if (tags.size() > kMaxLanguages)
    return fail(invalid(fmt::format("choose at most 16 {} languages", kind)));
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& tag : tags) {
    auto canon = canonical_tag(tag);
    if (!canon)
      return fail(invalid(fmt::format("{} languages must be BCP 47 language tags", kind)));
    // Compares canonical forms: with "iw" and then "he", the first becomes "he" and is kept, the
    // second equals it and is dropped.
    if (!one_of(out, *canon)) out.push_back(std::move(*canon));
  }
  return out;
}

// One bad element loses the whole list, and the caller must look at the flag: an empty list with
// true is a stored "[]", with false it is unusable text.
std::pair<std::vector<std::string>, bool> stored_languages(std::string_view stored) {
  auto v = json::parse(stored);
  if (!v || !v->is_array()) return {{}, false};
  std::vector<std::string> tags;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return {{}, false};
    tags.emplace_back(e.as_string());
  }
  auto canon = canonical_languages(tags, "stored");
  if (!canon) return {{}, false};
  return {std::move(*canon), true};
}

Result<std::string> encoded_languages(const std::vector<std::string>& tags, std::string_view kind) {
  auto canon = TRY(canonical_languages(tags, kind));
  json::array a;
  for (auto& t : canon) a.emplace_back(t);
  return json::serialize(a);
}

Result<Preferences> load_preferences(const Context& ctx, int64_t user_id,
                                     const db::SettingsQueries& q) {
  Preferences p;
  auto rows = TRY(q.list_user_preferences(ctx, user_id));
  for (const auto& [key, value] : rows) {
    if (key == "autoplayNext") {
      // A boolean row has no unusable value: anything but the exact text "true" reads as false,
      // even here where the default is true.
      p.autoplay_next = value == "true";
    } else if (key == "spoilers.hide") {
      p.hide_spoilers = value == "true";
    } else if (key == "subtitles.automaticDownload") {
      p.subtitles.automatic_download = value == "true";
    } else if (key == "subtitles.foreignAudio") {
      p.subtitles.foreign_audio = value == "true";
    } else if (key == "liveTV.reminderMinutes") {
      auto n = parse_int(value);
      if (n && one_of(kReminderMinutes, *n)) p.live_tv_reminder_minutes = *n;
    } else if (key == "subtitles.mode") {
      if (one_of(kSubtitleModes, value)) p.subtitles.mode = value;
    } else if (key == "subtitles.size") {
      if (one_of(kSubtitleSizes, value)) p.subtitles.size = value;
    } else if (key == "audio.dialogueBoost") {
      if (one_of(kLevels, value)) p.audio.dialogue_boost = value;
    } else if (key == "audio.reduceLoudSounds") {
      if (one_of(kLevels, value)) p.audio.reduce_loud_sounds = value;
    } else if (key == "subtitles.languages" || key == "audio.languages") {
      auto [langs, ok] = stored_languages(value);
      if (ok)
        (key == "audio.languages" ? p.audio.languages : p.subtitles.languages) = std::move(langs);
    } else if (key.starts_with("skip.")) {
      std::string_view kind = std::string_view(key).substr(5);
      if (one_of(kSegmentKinds, kind) && one_of(kSkipModes, value)) skip_of(p.skip, kind) = value;
    }
  }
  return p;
}

// Reports only the first problem found, in the order skip, minutes, subtitles, audio. Skip kinds
// come from a std::map, so among several bad ones the lowest in byte order is named.
Status validate_preference_patch(const UpdatePreferencesBody& patch) {
  if (patch.skip) {
    for (const auto& [kind, mode] : *patch.skip) {
      if (!one_of(kSegmentKinds, kind)) return fail(invalid("unknown segment kind " + kind));
      if (!one_of(kSkipModes, mode))
        return fail(invalid("unknown skip mode " + mode + " for " + kind));
    }
  }
  if (patch.live_tv_reminder_minutes && !one_of(kReminderMinutes, *patch.live_tv_reminder_minutes))
    return fail(invalid("liveTVReminderMinutes must be 0, 1, 5, 10 or 15"));
  if (const auto& s = patch.subtitles) {
    if (s->mode && !one_of(kSubtitleModes, *s->mode))
      return fail(invalid("subtitle mode must be off, forced or on"));
    if (s->languages) TRY(canonical_languages(*s->languages, "subtitle"));
    if (s->size && !one_of(kSubtitleSizes, *s->size))
      return fail(invalid("subtitle size must be smaller, normal, larger or largest"));
  }
  if (const auto& a = patch.audio) {
    if (a->languages) TRY(canonical_languages(*a->languages, "audio"));
    if (a->dialogue_boost && !one_of(kLevels, *a->dialogue_boost))
      return fail(invalid("dialogueBoost must be off, medium or high"));
    if (a->reduce_loud_sounds && !one_of(kLevels, *a->reduce_loud_sounds))
      return fail(invalid("reduceLoudSounds must be off, medium or high"));
  }
  return {};
}

Status save_preference_patch(const Context& ctx, int64_t user_id,
                             const UpdatePreferencesBody& patch, db::Transactions q) {
  // Keys in ascending byte order, the order they are written in.
  std::map<std::string, std::string> rows;
  if (patch.skip)
    for (const auto& [kind, mode] : *patch.skip) rows["skip." + kind] = mode;
  if (patch.autoplay_next) rows["autoplayNext"] = flag(*patch.autoplay_next);
  if (patch.hide_spoilers) rows["spoilers.hide"] = flag(*patch.hide_spoilers);
  if (patch.live_tv_reminder_minutes)
    rows["liveTV.reminderMinutes"] = std::to_string(*patch.live_tv_reminder_minutes);
  bool audio_languages = false;
  if (const auto& s = patch.subtitles) {
    if (s->languages)
      rows["subtitles.languages"] = TRY(encoded_languages(*s->languages, "subtitle"));
    if (s->mode) rows["subtitles.mode"] = *s->mode;
    if (s->foreign_audio) rows["subtitles.foreignAudio"] = flag(*s->foreign_audio);
    if (s->automatic_download) rows["subtitles.automaticDownload"] = flag(*s->automatic_download);
    if (s->size) rows["subtitles.size"] = *s->size;
  }
  if (const auto& a = patch.audio) {
    if (a->languages) {
      rows["audio.languages"] = TRY(encoded_languages(*a->languages, "audio"));
      // Clearing the list does not count as choosing audio languages, so it never brings in the
      // foreign audio default below.
      audio_languages = !a->languages->empty();
    }
    if (a->dialogue_boost) rows["audio.dialogueBoost"] = *a->dialogue_boost;
    if (a->reduce_loud_sounds) rows["audio.reduceLoudSounds"] = *a->reduce_loud_sounds;
  }
  // A patch such as {"subtitles":{}} names a group but no field and ends here without a
  // transaction.
  if (rows.empty()) return {};
  // A choice made in this same patch counts too: the extra row is then not added and cannot
  // overwrite the value sent.
  const bool subtitle_choice_given =
      rows.contains("subtitles.mode") || rows.contains("subtitles.foreignAudio");
  return q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    if (audio_languages && !subtitle_choice_given) {
      // Someone who first saves audio languages and never chose a subtitle
      // mode gets subtitles for foreign audio.
      auto stored = TRY(tx.list_user_preferences(ctx, user_id));
      // The presence of a row decides, not its value: a stored subtitles.foreignAudio of "false"
      // is a choice and stays. With neither row stored, a patch of audio languages ["fr"] writes
      // audio.languages and also subtitles.foreignAudio as "true".
      const bool chosen = std::any_of(stored.begin(), stored.end(), [](const auto& r) {
        return r.key == "subtitles.mode" || r.key == "subtitles.foreignAudio";
      });
      if (!chosen) rows["subtitles.foreignAudio"] = "true";
    }
    for (const auto& [key, value] : rows) TRY(tx.upsert_user_preference(ctx, user_id, key, value));
    return {};
  });
}

Result<Preferences> Store::load(const Context& ctx, int64_t user_id) const {
  return load_preferences(ctx, user_id, q_);
}

// Publishing comes after the save, so a client that reloads on the event finds the new value. An
// error from the final load reaches the caller when the change is already stored.
Result<Preferences> Store::change(const Context& ctx, int64_t user_id,
                                  const UpdatePreferencesBody& patch) const {
  TRY(validate_preference_patch(patch));
  TRY(save_preference_patch(ctx, user_id, patch, q_));
  // Sent whenever the patch carries the minutes, even when they equal the stored value.
  if (patch.live_tv_reminder_minutes && bus_)
    bus_->publish("live.reminders.changed", json::object{},
                  events::Audience{.user_id = user_id, .private_ = true});
  return load(ctx, user_id);
}

}  // namespace vc::preferences
