/*
 * Serves the online subtitle calls for a media file: an automatic attempt for a running play, a
 * search, a download and a removal. Each handler finds the signed-in user first and then checks
 * what that user may do. The automatic route hands automatic_attempt to d.automatic, which runs
 * it. That attempt reuses a subtitle the file already has when the track decision picks one, and
 * otherwise searches and downloads, with still_allowed asked on both sides of the download. The
 * manual and automatic paths both use d.online to download and return a track with the same form
 * of URL.
 */
#include "api/playback/subtitle_routes.h"

#include <fmt/format.h>

#include "activity/tracker.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "base/path.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "onlinesubs/service.h"
#include "opensubtitles/client.h"
#include "playback/decision/language.h"
#include "playback/decision/preferences.h"
#include "playback/decision/sidecar_files.h"
#include "playstart/extras.h"
#include "playstart/playable_file.h"
#include "playstart/tracks.h"
#include "preferences/preferences.h"

namespace vc::api {
namespace {

constexpr std::string_view kSearchDescription =
    "Searches OpenSubtitles by the file's TMDB IDs (or its name when unmatched) and its hash. "
    "Free, and cached for a day per file and languages, so players call it in the background "
    "once playback starts. Provider failures come back in `error` with no results.";
constexpr std::string_view kDownloadDescription =
    "Spends one of the server's OpenSubtitles downloads, unless this result was downloaded for "
    "the file before. Returns the new track; select it with a new playback decision (subtitleId) "
    "or load its URL directly. 429 when the day's downloads are used up.";
constexpr std::string_view kNotAvailable = "online subtitles are not available on this server";
constexpr std::string_view kNoSuchDownload = "no such downloaded subtitle";

// A file that exists but that file_seen refuses gets the same 404 text as a missing one, so the
// answer doesn't tell the two apart.
Result<db::MediaFile> subtitle_file(const Context& ctx, FileReads q, int64_t id) {
  auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, id);
  if (!f) return fail(not_found(f.error(), "file not found"));
  if (!file_seen(ctx, q, *f)) return fail(problem(404, "file not found"));
  return std::move(*f);
}

// Only the setting "admins" restricts downloads; with any other value every signed-in user may
// download. Admins pass before the setting is read.
bool may_download(const Context& ctx, const auth::User& user,
                  const onlinesubs::OnlineSubtitles& online) {
  return effective_admin(ctx, user) || online.downloads(ctx) != "admins";
}

SubtitleQuota quota_of(const onlinesubs::Quota& q) {
  return {.signed_in = q.signed_in, .remaining = q.remaining, .reset_at = q.reset_at};
}

// The person's own subtitle languages in the provider's form, when the
// request names none.
Result<std::vector<std::string>> search_languages(const Context& ctx, const SubtitlesDeps& d,
                                                  const auth::User& user, std::string_view asked) {
  // Languages named in the request replace the saved ones entirely.
  if (!asked.empty()) return onlinesubs::parse_languages(asked);
  const preferences::Preferences prefs =
      TRY(preferences::load_preferences(ctx, user.id, d.queries));
  // The saved tags are joined into one comma-separated list so that they go through the same
  // parser as a request's. For example, "pt-BR" and "zh-TW" become "pt-br,zh-tw".
  std::string joined;
  for (const auto& tag : prefs.subtitles.languages) {
    if (!joined.empty()) joined += ",";
    joined += provider_subtitle_language(tag);
  }
  return onlinesubs::parse_languages(joined);
}

// Turns a failed download into the answer for the client: 429 for a used-up quota, 404 for an
// unknown result and 502 for the rest. Only the 502 cases reach note_failure.
Error download_error(const Context& ctx, const Error& err, int64_t file, const std::string& id) {
  if (err.is(opensubtitles::kErrQuotaUsed)) {
    // The reset time travels in the error's detail. Without that detail a zero time is passed, and
    // the sentence then names no hour.
    const auto* q = err.as<opensubtitles::QuotaDetail>();
    return problem(429, quota_sentence(q != nullptr ? q->reset_at : Time{}));
  }
  if (err.is(onlinesubs::kErrNoSuchResult)) return problem(404, err.message());
  std::string text;
  // A refused account gets a fixed text that tells an admin where to go and is not logged here;
  // other failures are logged with the file and result.
  if (err.is(opensubtitles::kErrSignInFailed)) {
    text =
        "OpenSubtitles refused the server's account; an admin can fix it in Settings › Subtitles.";
  } else {
    log::warn("subtitle download", {{"file", file}, {"result", id}, {"err", err}});
    text = "could not download the subtitle: " + err.message();
  }
  note_failure(ctx, text);
  return problem(502, text);
}

constexpr std::string_view kAutomaticDescription =
    "Call in the background after playback starts, only while automatic subtitle selection "
    "remains active. Validates the original sign-in, active play, current preferences and "
    "download permission. Searches the first preferred language and downloads only a hash "
    "match. Repeated calls share and reuse one attempt. Send cancel true after a manual subtitle "
    "choice to prevent a pending search spending quota; cancellation does not contact the "
    "provider and remains available if download permission changes. A provider download already "
    "started cannot be unspent. Provider failures return an error note without failing playback. "
    "A player must discard a late result after any manual subtitle choice, play change or "
    "sign-out. Cast and media tokens cannot call this quota-spending route.";

// The play id alone is not enough: the tracker is asked for this id together with the user and the
// file.
bool play_running(const SubtitlesDeps& d, const std::string& play_id, int64_t user, int64_t file) {
  return d.start.tracker.known(play_id, user, file).has_value();
}

// Finds the chosen audio track by its stream index, not its place in the list. The result is empty
// when no listed track has that index.
std::string audio_language_of(const playback::Decision& decision) {
  for (const auto& t : decision.audio_tracks)
    if (t.index == decision.audio.index) return t.language;
  return "";
}

// A first check made before the audio language is known, so it lets through modes that may still
// turn out to need no subtitle. It also ensures there is a first language for automatic_attempt to
// read.
bool wants_automatic(const playback::SubtitlePreferences& s) {
  return s.automatic_download && !s.languages.empty() &&
         (s.mode == "on" || (s.mode == "forced" && s.foreign_audio));
}

// Every step must still hold, else nothing is spent or given out.
bool still_allowed(const Context& ctx, const SubtitlesDeps& d, int64_t file,
                   const std::string& play_id, const std::string& wanted,
                   const std::string& audio_language, auth::User user) {
  // Searching and downloading take time, during which the play can end or the person can sign out
  // or change settings. So nothing is carried over from the checks made at the start of the
  // attempt.
  if (!play_running(d, play_id, user.id, file)) return false;
  // The fresh sign-in record replaces the by-value copy of the user, so the permission check below
  // sees current rights. The sign-in id and kind are carried over from the original user.
  auto now = d.auth->validate_sign_in(ctx, user.sign_in_id);
  if (!now || now->id != user.id) return false;
  now->sign_in_id = user.sign_in_id;
  now->kind = user.kind;
  user = *now;
  if (!may_download(ctx, user, d.online)) return false;
  auto prefs = preferences::load_preferences(ctx, user.id, d.queries);
  // The searched language must still be the first one. If "en, fr" was reordered to "fr, en"
  // meanwhile, an attempt for "en" stops here.
  if (!prefs || !prefs->subtitles.automatic_download || prefs->subtitles.languages.empty() ||
      prefs->subtitles.languages[0] != wanted)
    return false;
  // Uses the audio language found at the start of the attempt, but the preferences as they are
  // now.
  if (playback::starting_subtitles(audio_language, prefs->audio.languages, prefs->subtitles).mode !=
      "on")
    return false;
  // The last word is with the automatic plays themselves, asked with the refreshed user.
  return d.automatic->still_eligible(file, play_id, user);
}

// Makes one attempt and reports failures inside the result, never as an error that could disturb
// playback. An empty result means there is nothing to offer; a note in .error means a step failed
// or no downloads are left.
onlinesubs::AutomaticSubtitleResult automatic_attempt(const Context& ctx, const SubtitlesDeps& d,
                                                      int64_t file, const std::string& play_id,
                                                      const auth::User& user,
                                                      const playback::Request& request) {
  auto prefs = preferences::load_preferences(ctx, user.id, d.queries);
  if (!prefs) return {.error = "Couldn't check your subtitle preferences."};
  if (!wants_automatic(prefs->subtitles)) return {};
  auto pf = playstart::playable_file(ctx, file, viewer_param(ctx), d.start);
  if (!pf) return {};
  // Sidecar files and earlier downloads take part in the decision, so a subtitle that is already
  // there can be chosen without a search.
  const auto sidecars = playback::sidecars_for(*d.start.sidecars, pf->file.path);
  const auto downloaded = playstart::downloaded_subtitles(ctx, file, d.start);
  const playstart::TrackPreferences tp{.audio_languages = prefs->audio.languages,
                                       .subtitles = prefs->subtitles};
  const playback::Decision decision =
      playstart::decide_tracks(pf->info, path::ext(pf->file.path), sidecars, downloaded, request,
                               hwdevice::Capabilities{}, tp)
          .decision;
  const std::string audio = audio_language_of(decision);
  // Now that the audio language is known, the preferences can be settled for this file. Any mode
  // but "on" ends the attempt before the provider is asked.
  if (playback::starting_subtitles(audio, tp.audio_languages, tp.subtitles).mode != "on") return {};
  // Takes the track by value, so the URL is set on a copy and the decision's own list stays as it
  // was.
  auto with_url = [file](playback::SubtitleTrack t) {
    t.url = fmt::format("/api/files/{}/subtitles/{}.vtt", file, t.id);
    return t;
  };
  // The decision already picked a subtitle, so this branch always returns and nothing is searched
  // or spent. An image track gives an empty result, as the URL built here is for a .vtt file.
  if (!decision.subtitle_id.empty()) {
    for (const auto& t : decision.subtitles)
      if (t.id == decision.subtitle_id) {
        if (t.format == "image") return {};
        return {.track = with_url(t)};
      }
    return {};
  }
  // wants_automatic has already refused an empty list, so the first entry exists. Only this
  // language is searched; the others are not tried.
  const std::string wanted = prefs->subtitles.languages[0];
  onlinesubs::SearchAnswer found = d.online.search(ctx, file, {provider_subtitle_language(wanted)});
  if (!found.error.empty()) return {.error = "Couldn't search for an automatic subtitle."};
  const onlinesubs::Found* pick = nullptr;
  int pick_match = 0;
  for (const auto& r : found.results) {
    // Without a hash match a result is skipped however well its language fits, because nobody is
    // there to judge it.
    if (!r.hit.hash_match) continue;
    const int m = playback::language_match(r.hit.language, wanted);
    if (m <= 0) continue;
    // A full subtitle beats one with foreign parts only, whatever their language matches. Between
    // two of the same kind the higher match wins, and a tie keeps the earlier one. Say a
    // foreign-parts result matches at 3 and a full one at 1: the full one is taken, and a later
    // full one at 1 does not replace it.
    const bool better =
        pick == nullptr || (pick->hit.foreign_parts_only && !r.hit.foreign_parts_only) ||
        (pick->hit.foreign_parts_only == r.hit.foreign_parts_only && m > pick_match);
    if (better) {
      // This points into found.results, so that list must stay unchanged until the download below
      // has used it.
      pick = &r;
      pick_match = m;
    }
  }
  if (pick == nullptr) return {};
  // Asked right before the download, the step that can spend quota.
  if (!still_allowed(ctx, d, file, play_id, wanted, audio, user)) return {};
  // A result that already has a track id was downloaded for the file before, so it goes ahead even
  // with 0 left.
  if (found.quota.remaining == 0 && pick->track_id.empty())
    return {.error = "No subtitle downloads left today."};
  auto row = d.online.download(ctx, file, std::to_string(pick->hit.file_id), user.id);
  if (!row) {
    // The quota can run out between the search and the download, so this gives the same note as
    // the check above. It is not logged, unlike other failures.
    if (row.error().is(opensubtitles::kErrQuotaUsed))
      return {.error = "No subtitle downloads left today."};
    log::warn("automatic subtitle download failed", {{"file", file}, {"err", row.error()}});
    return {.error = "Couldn't download an automatic subtitle."};
  }
  // Kept with the file even when the play no longer wants it.
  if (!still_allowed(ctx, d, file, play_id, wanted, audio, user)) return {};
  return {.track = with_url(playstart::downloaded_track(*row))};
}

// Takes exactly 16 characters, digits or a to f. "0123456789abcdef" passes; the same id in
// capitals does not.
bool hex_play_id(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The automatic plays' refusals as the problems players know: 409 for a
// play that may not ask, 503 while too many attempts run.
Error automatic_answer(const Error& err) {
  // Kinds other than these two are passed on unchanged.
  if (err.is(ErrorKind::Conflict)) return problem(409, err.message());
  if (err.is(ErrorKind::Unavailable)) return unavailable(err.message());
  return err;
}

}  // namespace

// The four regional tags are matched before parsing because the parsed result is cut down to its
// language, which would lose the region. So "pt-BR" gives "pt-br", other tags give the language
// alone, and one that can't be parsed gives "und".
std::string provider_subtitle_language(std::string_view tag) {
  const std::string lower = to_lower_ascii(tag);
  if (lower == "zh-cn" || lower == "zh-tw" || lower == "pt-br" || lower == "pt-pt") return lower;
  auto parsed = playback::parse_language(tag);
  if (!parsed) return "und";
  return parsed->language;
}

// A zero time means the reset is unknown, so no hour is named. Otherwise the time is shown in UTC
// with two digits each, such as 07:05.
std::string quota_sentence(Time reset_at) {
  if (reset_at.is_zero()) return "No subtitle downloads left today.";
  const Time utc = reset_at.utc();
  return fmt::format("No subtitle downloads left today; they resume at {:02}:{:02} UTC.",
                     utc.hour(), utc.minute());
}

// The returned function keeps a pointer to the service, which must therefore outlive it. Any
// failed lookup, not just a missing row, comes back as no subtitle.
DownloadedSubtitles downloaded_subtitles(onlinesubs::OnlineSubtitles& online) {
  return [online = &online](const Context& ctx, int64_t file_id,
                            int64_t download_id) -> std::optional<DownloadedSubtitle> {
    auto row = online->get(ctx, file_id, download_id);
    if (!row) return std::nullopt;
    return DownloadedSubtitle{.id = row->id, .path = row->path};
  };
}

void register_subtitles(Api& api, const SubtitlesDeps& d) {
  api.op<AutomaticSubtitleInput, onlinesubs::AutomaticSubtitleResult>(
      {.method = "POST",
       .path = "/api/files/{id}/subtitles/automatic",
       .id = "automaticSubtitle",
       .summary = "Try one exact-file subtitle download for an opted-in active play",
       .description = std::string(kAutomaticDescription),
       .tags = {"playback"},
       .errors = {401, 403, 409, 422, 503}},
      [d](Call& call,
          const AutomaticSubtitleInput& in) -> Result<onlinesubs::AutomaticSubtitleResult> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        // The form of the id is checked before the tracker is asked, so a malformed id gets 422
        // and a well-formed one that isn't running gets 409.
        if (!hex_play_id(in.body.play_id))
          return fail(problem(422, "playId must be 16 lower-case hexadecimal digits"));
        if (!play_running(d, in.body.play_id, user.id, in.id))
          return fail(problem(409, "this play is no longer active"));
        // Handled ahead of the availability and permission checks below, so a pending attempt can
        // still be stopped when either of them would now refuse. A missing cancel field counts as
        // false.
        if (in.body.cancel.value_or(false)) {
          if (auto st = d.automatic->cancel(in.id, in.body.play_id, user); !st)
            return fail(automatic_answer(st.error()));
          return onlinesubs::AutomaticSubtitleResult{};
        }
        if (!d.online.available()) return fail(unavailable(kNotAvailable));
        if (!may_download(ctx, user, d.online))
          return fail(problem(403, "only admins can download subtitles on this server"));
        const int64_t file = in.id;
        const std::string play_id = in.body.play_id;
        // The lambda holds copies of everything it needs, and it works with the context that run
        // passes to it, not the one of this request.
        auto result = d.automatic->run(
            ctx, file, play_id, user,
            [d, file, play_id, user](const Context& c, const playback::Request& request) {
              return automatic_attempt(c, d, file, play_id, user, request);
            });
        if (!result) return fail(automatic_answer(result.error()));
        return result;
      });

  api.op<SearchSubtitlesInput, SubtitleSearch>(
      {.method = "GET",
       .path = "/api/files/{id}/subtitles/search",
       .id = "searchSubtitles",
       .summary = "Find subtitles online for a file",
       .description = std::string(kSearchDescription),
       .tags = {"playback"},
       .errors = {401, 404}},
      [d](Call& call, const SearchSubtitlesInput& in) -> Result<SubtitleSearch> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const db::MediaFile f = TRY(subtitle_file(ctx, d.queries, in.id));
        SubtitleSearch out{.attribution = std::string(onlinesubs::kAttribution)};
        // When the service isn't usable the search still succeeds, with the attribution and no
        // results. The download route answers 503 instead when its own check fails.
        if (!d.online.usable()) return out;
        std::vector<std::string> langs = TRY(search_languages(ctx, d, user, in.languages));
        onlinesubs::SearchAnswer found = d.online.search(ctx, f.id, std::move(langs));
        out.available = found.available;
        out.languages = std::move(found.languages);
        for (const auto& r : found.results)
          out.results.push_back({.id = std::to_string(r.hit.file_id),
                                 .language = r.hit.language,
                                 .release = r.hit.release,
                                 .hash_match = r.hit.hash_match,
                                 .hearing_impaired = r.hit.hearing_impaired,
                                 .forced = r.hit.foreign_parts_only,
                                 .trusted = r.hit.trusted,
                                 .ai_translated = r.hit.ai_translated,
                                 .downloads = r.hit.downloads,
                                 .track_id = r.track_id});
        // Tells the player whether to offer a download to this user, by the same permission rule
        // that the download route enforces.
        out.can_download = found.available && may_download(ctx, user, d.online);
        out.quota = quota_of(found.quota);
        // A provider failure is passed on as a field of a successful answer, so the client has to
        // look at it.
        out.error = std::move(found.error);
        return out;
      });

  api.op<DownloadSubtitleInput, playback::SubtitleTrack>(
      {.method = "POST",
       .path = "/api/files/{id}/subtitles/download",
       .id = "downloadSubtitle",
       .summary = "Download a subtitle found online and keep it for the file",
       .description = std::string(kDownloadDescription),
       .tags = {"playback"},
       .errors = {401, 403, 404, 429, 502, 503}},
      [d](Call& call, const DownloadSubtitleInput& in) -> Result<playback::SubtitleTrack> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        if (!d.online.available()) return fail(unavailable(kNotAvailable));
        // Refused before the file is even read.
        if (!may_download(ctx, user, d.online))
          return fail(problem(403, "only admins can download subtitles on this server"));
        // From here on the file's own record supplies the id, after its visibility has been
        // checked.
        const db::MediaFile f = TRY(subtitle_file(ctx, d.queries, in.id));
        const std::string id(trim(in.body.result_id));
        auto row = d.online.download(ctx, f.id, id, user.id);
        if (!row) return fail(download_error(ctx, row.error(), f.id, in.body.result_id));
        playback::SubtitleTrack t = playstart::downloaded_track(*row);
        // For file 7 and a track with id d12 this gives /api/files/7/subtitles/d12.vtt.
        t.url = fmt::format("/api/files/{}/subtitles/{}.vtt", f.id, t.id);
        return t;
      });

  api.op<DeleteSubtitleInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/files/{id}/subtitles/{track}",
       .id = "deleteSubtitle",
       .summary = "Remove a downloaded subtitle (admins, or whoever downloaded it)",
       .tags = {"playback"},
       .status = 204,
       .errors = {401, 403, 404}},
      [d](Call& call, const DeleteSubtitleInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        // Only ids made of "d" and a number name a downloaded subtitle: "d12" gives 12. A lone
        // "d", or "12" without the letter, leaves n empty and ends in the 404 below.
        std::optional<int64_t> n;
        if (in.track.size() >= 2 && in.track[0] == 'd')
          n = parse_int(std::string_view(in.track).substr(1));
        // A malformed track id and a file the user can't see give the same answer. This check also
        // has to come before n is dereferenced.
        if (!n || !file_seen_by_id(ctx, d.queries, in.id))
          return fail(problem(404, std::string(kNoSuchDownload)));
        // The row is read before anything is removed because it says who downloaded the subtitle,
        // and that person may remove it without being an admin.
        auto row = d.online.get(ctx, in.id, *n);
        if (!row) return fail(not_found(row.error(), std::string(kNoSuchDownload)));
        if (!effective_admin(ctx, user) && row->downloaded_by != user.id)
          return fail(problem(403, "only admins or whoever downloaded it can remove it"));
        TRY(d.online.remove(ctx, in.id, *n));
        return NoBody{};
      });
}

}  // namespace vc::api
