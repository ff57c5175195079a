/*
 * Runs the playback decision for a list of files and returns the results without starting a play.
 * What holds for the whole request, the hardware capabilities and the person's preferences, is
 * read once; each file is then checked, given its audio languages and decided on its own. An
 * unplayable file is skipped, while a failed preference read ends the call with no plans.
 */
#include "playstart/plans.h"

#include <set>

#include "access/file_checks.h"
#include "base/path.h"
#include "playback/decision/decide.h"
#include "playback/decision/sidecar_files.h"
#include "playback/sessions/manager.h"
#include "playstart/extras.h"
#include "playstart/playable_file.h"
#include "playstart/tracks.h"
#include "preferences/preferences.h"

namespace vc::playstart {

Result<std::vector<Plan>> plan_files(const Context& ctx, std::span<const int64_t> file_ids,
                                     const playback::Profile& profile, bool tracks,
                                     int64_t person_id, const access::Viewer& viewer,
                                     const Services& d) {
  // Asked with a background context: a client that leaves must not cut the
  // first hardware detection short for everyone waiting on it.
  const hwdevice::Capabilities caps = d.manager.capabilities_context(Context::background());
  // Stays at its defaults without a person or a preferences service; the languages and effects
  // taken from it are then the defaults too.
  preferences::Preferences loaded;
  playback::AudioEffects effects;
  if (person_id > 0 && d.preferences) {
    loaded = TRY(d.preferences->load(ctx, person_id));
    // Values other than "medium" and "high" become the empty string.
    auto effect = [](const std::string& v) {
      return v == "medium" || v == "high" ? v : std::string();
    };
    effects.dialogue = effect(loaded.audio.dialogue_boost);
    effects.loudness = effect(loaded.audio.reduce_loud_sounds);
  }
  std::vector<Plan> out;
  std::set<int64_t> seen;
  for (int64_t id : file_ids) {
    // Recorded before the file is checked, so 7, 3, 7 yields 7, 3 and an unplayable id is not
    // tried twice.
    if (!seen.insert(id).second) continue;
    auto pf = playable_file(ctx, id, viewer, d);
    if (!pf) continue;
    std::vector<playback::Sidecar> sidecars;
    // d.sidecars is dereferenced here, so it must be set when tracks are asked for.
    if (tracks) sidecars = playback::sidecars_for(*d.sidecars, pf->file.path);
    // A fresh copy for each file: one show's remembered tracks must not carry over to the next
    // file in the list.
    std::vector<std::string> audio_languages = loaded.audio.languages;
    if (person_id > 0) {
      TrackPreferences prefs = TRY(with_show_tracks(
          ctx, person_id, id,
          TrackPreferences{.audio_languages = audio_languages, .subtitles = loaded.subtitles}, d));
      audio_languages = std::move(prefs.audio_languages);
    }
    playback::Request req;
    req.profile = access::cap_to_viewer(viewer, pf->file.height.value_or(0), profile);
    req.effects = effects;
    auto [reason, chosen] = with_preferred_audio(pf->info, audio_languages, std::move(req));
    playback::Decision decision =
        playback::decide(pf->info, path::ext(pf->file.path), sidecars, chosen, caps);
    if (!reason.empty()) decision.reasons.push_back(reason);
    if (tracks) {
      // Added after decide, so downloaded subtitles have no influence on the decision. The URLs
      // are cleared afterwards to cover these as well.
      for (auto& t : downloaded_subtitles(ctx, id, d)) decision.subtitles.push_back(std::move(t));
      for (auto& t : decision.subtitles) t.url.clear();
    } else {
      decision.audio_tracks.clear();
      decision.subtitles.clear();
    }
    out.push_back({.file_id = id, .decision = std::move(decision)});
  }
  return out;
}

}  // namespace vc::playstart
