/*
 * Gathers the server's route registrations into one table of named groups. The functions for
 * written areas share one signature: each takes the Api, the Router and the Areas, picks the
 * record its area needs and passes it to the matching register function. A caller can therefore
 * run any group without knowing which record it uses. Some groups share a record, and the AI group
 * also builds callbacks into other areas' services.
 */
#include "api/frame/registrars.h"

#include "aiviewing/scene/scene.h"
#include "api/areas.h"
#include "api/frame/related_records.h"
#include "playback/sessions/manager.h"
#include "preferences/preferences.h"

namespace vc::api {
namespace {

// Areas not written yet: they need no record.
template <void (*F)(Api&)>
void plain(Api& api, Router&, const Areas&) {
  F(api);
}
template <void (*F)(Api&, Router&)>
void with_router(Api& api, Router& router, const Areas&) {
  F(api, router);
}

// Written areas: each takes its record.
void system(Api& api, Router&, const Areas& a) {
  // The pattern for the functions below: the parameters are the same for all, so that each fits
  // the table, and the Router is left unnamed where the register function does not take it.
  register_system(api, a.system);
}
void auth(Api& api, Router&, const Areas& a) {
  register_auth(api, a.auth);
}
void limits(Api& api, Router&, const Areas& a) {
  register_limits(api, a.limits);
}
void events(Api& api, Router&, const Areas& a) {
  register_events(api, a.events);
}
void settings(Api& api, Router& router, const Areas& a) {
  register_settings(api, router, a.settings);
}
void preferences(Api& api, Router&, const Areas& a) {
  register_preferences(api, a.preferences);
}
void watch(Api& api, Router&, const Areas& a) {
  register_watch(api, a.watch);
}
void libraries(Api& api, Router&, const Areas& a) {
  // Two registrations, one for the libraries and one for their administration, work from the same
  // record.
  register_libraries(api, a.libraries);
  register_library_admin(api, a.libraries);
}
void library_folders(Api& api, Router&, const Areas& a) {
  register_library_folders(api, a.libraries);
}
// Hand matching: files, their groups, rematch searches and ignoring.
void files(Api& api, Router&, const Areas& a) {
  // This and the next four groups take the libraries record too, so a change to that record
  // reaches all of them.
  register_files(api, a.libraries);
}
void unmatched(Api& api, Router&, const Areas& a) {
  register_unmatched(api, a.libraries);
}
void rematch(Api& api, Router&, const Areas& a) {
  register_rematch(api, a.libraries);
}
void ignore(Api& api, Router&, const Areas& a) {
  register_ignore(api, a.libraries);
}
void season_line_ups(Api& api, Router&, const Areas& a) {
  register_season_line_ups(api, a.libraries);
}
void rows(Api& api, Router&, const Areas& a) {
  register_rows(api, a.rows);
}
void screen_rows(Api& api, Router&, const Areas& a) {
  register_screen_rows(api, a.screen_rows);
}
void browse(Api& api, Router&, const Areas& a) {
  register_browse(api, a.browse);
}
void related(Api& api, Router&, const Areas& a) {
  register_related(api, a.related);
}
void people(Api& api, Router&, const Areas& a) {
  // Shares the related record, which the AI group also reads to find a person's titles.
  register_people(api, a.related);
}
void collections(Api& api, Router&, const Areas& a) {
  // Collections and the titles by TMDB have no record of their own and use the one for browsing.
  register_collections(api, a.browse);
}
void titles_by_tmdb(Api& api, Router&, const Areas& a) {
  register_titles_by_tmdb(api, a.browse);
}
void search(Api& api, Router&, const Areas& a) {
  register_search(api, a.search);
}
void playback(Api& api, Router& router, const Areas& a) {
  // One group, three records: starting playback, streaming files and the media of a session. The
  // last registers on the router alone and takes no Api.
  register_playback(api, router, a.playback);
  register_file_stream(api, router, a.file_stream);
  register_session_media(router, a.session_media);
}
void offline(Api& api, Router& router, const Areas& a) {
  register_offline(api, router, a.offline);
}
void share_sign_ins(Api& api, Router&, const Areas& a) {
  register_shares(api, a.shares);
}
void posters(Api& api, Router&, const Areas& a) {
  register_posters(api, a.posters);
}
void sort_titles(Api& api, Router&, const Areas& a) {
  register_sort_titles(api, a.sort_titles);
}
void removal_counts(Api& api, Router&, const Areas& a) {
  register_removal_counts(api, a.removal);
}
void integrations_area(Api& api, Router& router, const Areas& a) {
  register_integrations(api, router, a.integrations);
}

void requests_area(Api& api, Router&, const Areas& a) {
  register_requests(api, a.requests);
}
// Listed as "delete" in the table, a word C++ keeps for itself and so cannot be the function's
// name.
void deleting(Api& api, Router&, const Areas& a) {
  register_delete(api, a.deleting);
}
void follows(Api& api, Router&, const Areas& a) {
  register_follows(api, a.follows);
}
void live_tv(Api& api, Router&, const Areas& a) {
  register_live_tv(api, a.live_tv);
}
void live_tv_recordings(Api& api, Router&, const Areas& a) {
  register_live_tv_recordings(api, a.live_tv_recordings);
}
void live_tv_sessions(Api& api, Router& router, const Areas& a) {
  register_live_tv_sessions(api, router, a.live_tv_sessions);
}
void live_tv_guide(Api& api, Router& router, const Areas& a) {
  register_live_tv_guide(api, router, a.live_tv_guide);
}
void live_tv_personal(Api& api, Router&, const Areas& a) {
  // Takes the guide's record, not one of its own.
  register_live_tv_personal(api, a.live_tv_guide);
}
void web_push(Api& api, Router&, const Areas& a) {
  register_web_push(api, a.web_push);
}
void activity(Api& api, Router&, const Areas& a) {
  register_activity(api, a.activity);
}
void media_lists(Api& api, Router&, const Areas& a) {
  register_media_lists(api, a.media_lists);
}

void watchlists(Api& api, Router&, const Areas& a) {
  register_watchlists(api, a.watchlists);
}
void updates(Api& api, Router&, const Areas& a) {
  register_updates(api, a.updates);
}
void segments(Api& api, Router&, const Areas& a) {
  register_segments(api, a.segments);
}
void passkeys(Api& api, Router&, const Areas& a) {
  register_passkeys(api, a.passkeys);
}
void pairing(Api& api, Router&, const Areas& a) {
  register_pairing(api, a.pairing);
}
void restore_keys(Api& api, Router&, const Areas& a) {
  register_restore_keys(api, a.restore_keys);
}
void cast(Api& api, Router&, const Areas& a) {
  register_cast(api, a.cast);
}
void review_scores(Api& api, Router&, const Areas& a) {
  // Here the function, the register call and the record go by different names: the table lists
  // this group as "ratings".
  register_ratings(api, a.ratings);
}
void seek_thumbnails(Api& api, Router& router, const Areas& a) {
  register_trickplay(api, router, a.trickplay);
}
void subtitles(Api& api, Router&, const Areas& a) {
  // The subtitles record also serves the plans, the show tracks and the subtitle timing below.
  register_subtitles(api, a.subtitles);
}
void plans(Api& api, Router&, const Areas& a) {
  register_plans(api, a.subtitles);
}
void show_tracks(Api& api, Router&, const Areas& a) {
  register_show_tracks(api, a.subtitles);
}
void subtitle_timing(Api& api, Router&, const Areas& a) {
  register_subtitle_timing(api, a.subtitles);
}
void plex(Api& api, Router&, const Areas& a) {
  register_plex(api, a.plex);
}

// The AI groups, with the play log between the settings and the viewing
// features, and with what the questions while watching read from other
// areas' services: the transcoder's abilities from the playback manager,
// the languages from the person's stored preferences, other titles from
// the people pages.
void ai_groups(Api& api, Router& router, const Areas& a) {
  // Filled in completely before it is passed to register_ai_viewing at the end. Each callback
  // reads from its service when it is called, not now.
  aiviewing::SceneDeps scene;
  // The manager is held by reference, so it must outlive this callback.
  scene.capabilities = [&m = a.playback.start.manager](const Context& ctx) {
    return m.capabilities_context(ctx);
  };
  // Without a preferences store the languages callback stays unset. With one, the pointer is
  // copied into the callback, so the store has to live as long as it does.
  if (auto read = a.playback.start.preferences)
    scene.languages = [read](const Context& ctx, int64_t user) -> Result<std::vector<std::string>> {
      // A name before :: is looked up only among namespaces, types and templates, so the function
      // preferences above does not get in the way. If loading fails, TRY returns that error from
      // the callback.
      const preferences::Preferences p = TRY(read->load(ctx, user));
      // Subtitle languages come first and audio languages follow, with repeats kept: subtitles en,
      // fr and audio en give en, fr, en.
      std::vector<std::string> out = p.subtitles.languages;
      out.insert(out.end(), p.audio.languages.begin(), p.audio.languages.end());
      return out;
    };
  // Captures its own copy of the related record, so it does not refer back to the Areas argument.
  scene.person_titles = [r = a.related](const Context& ctx,
                                        int64_t person) -> Result<aiviewing::PersonCards> {
    const PersonDetail detail = TRY(person_detail(ctx, r, person));
    // Copies the movies and shows out, since detail is gone when the call ends.
    return aiviewing::PersonCards{.movies = {detail.movies.begin(), detail.movies.end()},
                                  .shows = {detail.shows.begin(), detail.shows.end()}};
  };
  register_ai_settings(api, a.ai);
  register_play_log(api, a.play_log);
  register_ai_viewing(api, router, a.ai, scene);
}

}  // namespace

// The table is built on the first call and the same one is returned from then on, so callers may
// keep the reference. C++ makes that first building safe across threads.
const std::vector<RouteGroup>& route_groups() {
  // Each row pairs a group's name with its function. Writing a function above is not enough: a
  // group without a row here is not in the list callers get. Names need not match the functions,
  // as with "trickplay" and seek_thumbnails.
  static const std::vector<RouteGroup> groups{
      {"system", system},
      {"auth", auth},
      {"limits", limits},
      {"passkeys", passkeys},
      {"restore keys", restore_keys},
      {"cast", cast},
      {"pairing", pairing},
      {"watch", watch},
      {"search", search},
      {"events", events},
      {"libraries", libraries},
      {"library folders", library_folders},
      {"files", files},
      {"unmatched", unmatched},
      {"rematch", rematch},
      {"ignore", ignore},
      {"season line-ups", season_line_ups},
      {"preferences", preferences},
      {"segments", segments},
      {"browse", browse},
      {"rows", rows},
      {"screen rows", screen_rows},
      {"follows", follows},
      {"web push", web_push},
      {"show tracks", show_tracks},
      {"related", related},
      {"ratings", review_scores},
      {"people", people},
      {"collections", collections},
      {"titles by TMDB", titles_by_tmdb},
      {"media lists", media_lists},
      {"watchlists", watchlists},
      {"playback", playback},
      {"subtitles", subtitles},
      {"subtitle timing", subtitle_timing},
      {"plans", plans},
      {"activity", activity},
      {"settings", settings},
      {"shares", share_sign_ins},
      {"removal counts", removal_counts},
      {"updates", updates},
      {"integrations", integrations_area},
      {"plex", plex},
      {"requests", requests_area},
      {"delete", deleting},
      {"posters", posters},
      {"sort titles", sort_titles},
      {"trickplay", seek_thumbnails},
      {"offline", offline},
      {"live TV", live_tv},
      {"live TV sessions", live_tv_sessions},
      {"live TV guide", live_tv_guide},
      {"live TV personal", live_tv_personal},
      {"live TV recordings", live_tv_recordings},
      {"AI", ai_groups},
  };
  return groups;
}

}  // namespace vc::api
