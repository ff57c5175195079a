/*
 * Translates between the online subtitle service's types and the settings API's records. Reading
 * takes one status from the service and moves its parts into the answer. Saving applies the fields
 * that are present one after another and stops at the first failure, without undoing earlier
 * steps: if storing the languages fails, a new account stays.
 */
#include "api/settings/settings_subtitles.h"

#include "api/frame/problem.h"
#include "onlinesubs/service.h"
#include "opensubtitles/client.h"
#include "settings/store.h"

namespace vc::api {

SubtitleStatus read_subtitles(const Context& ctx, onlinesubs::OnlineSubtitles& online) {
  onlinesubs::SubtitleStatus st = online.status(ctx);
  SubtitleStatus out{.available = st.available,
                     .username = std::move(st.username),
                     .error = std::move(st.error),
                     .languages = std::move(st.languages),
                     .downloads = std::move(st.downloads)};
  if (st.account) {
    const auto& a = *st.account;
    out.account = SubtitleAccount{.level = a.level,
                                  .vip = a.vip,
                                  .allowed_downloads = a.allowed_downloads,
                                  .remaining_downloads = a.remaining_downloads};
    // A zero time leaves the field unset, so a reader sees no reset time instead of a zero date.
    if (!a.reset_at.is_zero()) out.account->reset_at = a.reset_at;
  }
  return out;
}

Status save_subtitles(const Context& ctx, const SubtitlesUpdate& in,
                      onlinesubs::OnlineSubtitles& online, const settings::Store& store) {
  TRY(online.usable());
  // A password sent without a username is ignored; a username without a password is tried with an
  // empty one.
  if (in.username) {
    auto st = online.set_account(ctx, *in.username, in.password.value_or(""));
    if (!st) {
      const Error& err = st.error();
      if (err.is(opensubtitles::kErrSignInFailed))
        return fail(problem(422, "OpenSubtitles refused that username and password."));
      if (err.is(opensubtitles::kErrNoApiKey))
        return fail(unavailable("this build has no OpenSubtitles API key"));
      // A failed write of the settings is the server's own error.
      if (err.sqlite_code() != 0) return fail(err);
      // Whatever matched none of the tests above ends here as a 502.
      const std::string text = "could not reach OpenSubtitles: " + err.message();
      note_failure(ctx, text);
      return fail(problem(502, text));
    }
  }
  if (in.languages) {
    std::string joined;
    for (const auto& l : *in.languages) {
      if (!joined.empty()) joined += ",";
      joined += l;
    }
    std::string parsed;
    // Stores the parser's result, not the raw input: "en" and "de" are parsed as "en,de", then
    // joined again.
    for (const auto& l : onlinesubs::parse_languages(joined)) {
      if (!parsed.empty()) parsed += ",";
      parsed += l;
    }
    TRY(store.set(ctx, onlinesubs::kLanguagesKey, parsed));
  }
  if (in.downloads) TRY(store.set(ctx, onlinesubs::kDownloadsKey, *in.downloads));
  return ok();
}

}  // namespace vc::api
