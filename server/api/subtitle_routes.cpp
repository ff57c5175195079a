/*
 * Registers the routes that search an online provider for a media file's subtitles, download one
 * of the results, and remove a download. Each handler first settles who is asking, then whether
 * that person may see the file, and only then searches, downloads or removes. A download must also
 * pass the server's rule on who may download, before the file is read. Provider failures travel
 * two ways: a search returns them inside a normal answer, while a failed download becomes an HTTP
 * problem.
 */
#include "api/subtitle_routes.h"

#include <fmt/format.h>

#include "api/auth_guards.h"
#include "api/limits_checks.h"
#include "api/preferences.h"
#include "api/problem.h"
#include "api/registrars.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "onlinesubs/service.h"
#include "opensubtitles/client.h"
#include "playback/decision/language.h"
#include "playstart/extras.h"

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

// A file that exists but fails file_seen gets the same wording as a missing one, so the handlers
// need no separate case for it.
Result<db::MediaFile> subtitle_file(const Context& ctx, const db::Queries& q, int64_t id) {
  auto f = q.get_media_file(ctx, id);
  if (!f) return fail(not_found(f.error(), "file not found"));
  if (!file_seen(ctx, q, *f)) return fail(problem(404, "file not found"));
  return std::move(*f);
}

// Admins pass without the setting being read; for others, any value except exactly "admins" allows
// the download.
bool may_download(const Context& ctx, const auth::User& user, const onlinesubs::Service& online) {
  return effective_admin(ctx, user) || online.downloads(ctx) != "admins";
}

SubtitleQuota quota_of(const onlinesubs::Quota& q) {
  return {.signed_in = q.signed_in, .remaining = q.remaining, .reset_at = q.reset_at};
}

// The person's own subtitle languages in the provider's form, when the
// request names none.
Result<std::vector<std::string>> search_languages(const Context& ctx, const SubtitlesDeps& d,
                                                  const auth::User& user, std::string_view asked) {
  if (!asked.empty()) return onlinesubs::parse_languages(asked);
  const Preferences prefs = TRY(load_preferences(ctx, user.id, *d.queries));
  std::string joined;
  for (const auto& tag : prefs.subtitles.languages) {
    if (!joined.empty()) joined += ",";
    joined += provider_subtitle_language(tag);
  }
  // Preferences take the same parser as a typed list: the tags pt-BR and one that cannot be parsed
  // arrive as "pt-br,und". With no preferred languages the parser gets an empty string.
  return onlinesubs::parse_languages(joined);
}

// Turns a failed download into the answer's status. A used-up quota (429) and an unknown result
// (404) return early, so they are neither logged nor noted as failures; what remains is a 502.
Error download_error(const Context& ctx, const Error& err, int64_t file, const std::string& id) {
  if (err.is(opensubtitles::kErrQuotaUsed)) {
    const auto* q = err.as<opensubtitles::QuotaDetail>();
    // The detail may be absent even when the error matches; a default Time then stands in for the
    // reset time.
    return problem(429, quota_sentence(q != nullptr ? q->reset_at : Time{}));
  }
  if (err.is(onlinesubs::kErrNoSuchResult)) return problem(404, err.message());
  std::string text;
  if (err.is(opensubtitles::kErrSignInFailed)) {
    text =
        "OpenSubtitles refused the server's account; an admin can fix it in Settings › Subtitles.";
  } else {
    log::warn("subtitle download", {{"file", file}, {"result", id}, {"err", err}});
    text = "could not download the subtitle: " + err.message();
  }
  // Both kinds of 502 are noted here, though only the unexpected kind was also logged above.
  note_failure(ctx, text);
  return problem(502, text);
}

}  // namespace

// Keeps the region only for the four Chinese and Portuguese tags below, in lower case, so "pt-BR"
// gives "pt-br". Other tags shrink to their parsed language, and one that does not parse becomes
// "und" instead of an error.
std::string provider_subtitle_language(std::string_view tag) {
  const std::string lower = to_lower_ascii(tag);
  if (lower == "zh-cn" || lower == "zh-tw" || lower == "pt-br" || lower == "pt-pt") return lower;
  auto parsed = playback::parse_language(tag);
  if (!parsed) return "und";
  return parsed->language;
}

// A reset at 05:07 UTC reads "they resume at 05:07 UTC"; a zero time means the reset is unknown,
// and the sentence leaves it out.
std::string quota_sentence(Time reset_at) {
  if (reset_at.is_zero()) return "No subtitle downloads left today.";
  const Time utc = reset_at.utc();
  return fmt::format("No subtitle downloads left today; they resume at {:02}:{:02} UTC.",
                     utc.hour(), utc.minute());
}

// Without a service the result is an empty function, which a caller must test for before calling.
// Otherwise the function keeps the bare pointer, so the service has to outlive it.
DownloadedSubtitles downloaded_subtitles(onlinesubs::Service* online) {
  if (online == nullptr) return nullptr;
  return [online](const Context& ctx, int64_t file_id,
                  int64_t download_id) -> std::optional<DownloadedSubtitle> {
    auto row = online->get(ctx, file_id, download_id);
    // A failed lookup of any kind reads as "no such download"; the error itself is dropped.
    if (!row) return std::nullopt;
    return DownloadedSubtitle{.id = row->id, .path = row->path};
  };
}

// Each handler captures its own copy of d, so the caller's record need not outlive registration,
// but anything it merely points at must.
void register_subtitles(Api& api, const SubtitlesDeps& d) {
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
        TRY(needed(d.queries, "the catalogue is not available"));
        const db::MediaFile f = TRY(subtitle_file(ctx, *d.queries, in.id));
        SubtitleSearch out{.attribution = std::string(onlinesubs::kAttribution)};
        // Tested after the file lookup, so a hidden or missing file is still a 404 on a server
        // without the service. The answer then carries just the attribution and defaults.
        if (d.online == nullptr) return out;
        std::vector<std::string> langs = TRY(search_languages(ctx, d, user, in.languages));
        // The search returns a plain answer, not a Result: a provider failure sits in found.error
        // and the request still succeeds.
        onlinesubs::SearchAnswer found = d.online->search(ctx, f.id, std::move(langs));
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
        out.can_download = found.available && may_download(ctx, user, *d.online);
        out.quota = quota_of(found.quota);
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
        // The null test comes before available() is called on the pointer. This also fixes the
        // order of refusals: 401, then 503, 403 and 404.
        if (d.online == nullptr || !d.online->available() || d.queries == nullptr)
          return fail(unavailable(kNotAvailable));
        // Refused before the file is even read.
        if (!may_download(ctx, user, *d.online))
          return fail(problem(403, "only admins can download subtitles on this server"));
        const db::MediaFile f = TRY(subtitle_file(ctx, *d.queries, in.id));
        const std::string id(trim(in.body.result_id));
        auto row = d.online->download(ctx, f.id, id, user.id);
        if (!row) return fail(download_error(ctx, row.error(), f.id, in.body.result_id));
        playback::SubtitleTrack t = playstart::downloaded_track(*row);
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
        std::optional<int64_t> n;
        // Downloaded tracks are named by "d" and a number: "d12" gives 12, while "d" alone or "12"
        // leaves n unset and ends in the 404 below.
        if (in.track.size() >= 2 && in.track[0] == 'd')
          n = parse_int(std::string_view(in.track).substr(1));
        // A malformed track, an absent service and an unseen file share one answer. The null test
        // on queries must stay ahead of the call that dereferences it.
        if (!n || d.online == nullptr || d.queries == nullptr ||
            !file_seen_by_id(ctx, *d.queries, in.id))
          return fail(problem(404, std::string(kNoSuchDownload)));
        auto row = d.online->get(ctx, in.id, *n);
        if (!row) return fail(not_found(row.error(), std::string(kNoSuchDownload)));
        // The row is read before anything is removed because it holds who downloaded it.
        if (!effective_admin(ctx, user) && row->downloaded_by != user.id)
          return fail(problem(403, "only admins or whoever downloaded it can remove it"));
        TRY(d.online->remove(ctx, in.id, *n));
        return NoBody{};
      });
}

}  // namespace vc::api
