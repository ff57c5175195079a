#include "api/registrars.h"

namespace vc::api {
namespace {

// Areas not written yet: they need nothing from Deps.
template <void (*F)(Api&)>
void plain(Api& api, Router&, const Deps&) {
  F(api);
}
template <void (*F)(Api&, Router&)>
void with_router(Api& api, Router& router, const Deps&) {
  F(api, router);
}

// Written areas: each takes exactly the services it uses.
void system(Api& api, Router&, const Deps& d) {
  std::optional<std::string> cast_app;
  if (d.cast.enabled) cast_app = d.cast.app_id;
  register_system(api, {.version = d.version,
                        .host = d.host,
                        .clock = *d.clock,
                        .net = d.net,
                        .install_kind = d.install_kind,
                        .tmdb_configured = d.tmdb_configured,
                        .settings = d.settings,
                        .auth = d.auth,
                        .challenge = d.challenge,
                        .cast_app_id = std::move(cast_app)});
}
LimitsDeps limits_deps(const Deps& d) {
  return {.queries = d.queries,
          .access = d.access,
          .bus = d.bus,
          .plays = d.running_plays,
          .live_sessions = d.live_sessions,
          .sign_in = d.auth,
          .articles = d.articles,
          .log = d.log.value_or(log::default_logger())};
}
void auth(Api& api, Router&, const Deps& d) {
  register_auth(api, {.service = d.auth_service,
                      .bus = d.bus,
                      .log = d.log.value_or(log::default_logger()),
                      .queries = d.queries,
                      .sign_in = d.auth,
                      .limits = limits_deps(d),
                      .plays = d.running_plays,
                      .ai_keys = d.ai_keys,
                      .seerr = d.seerr});
}
void limits(Api& api, Router&, const Deps& d) {
  register_limits(api, limits_deps(d));
}
void events(Api& api, Router&, const Deps& d) {
  register_events(api, {.bus = d.bus, .auth = d.auth, .net = d.net, .clock = *d.clock});
}

void settings(Api& api, Router& router, const Deps& d) {
  register_settings(api, router,
                    {.settings = d.settings,
                     .conn = d.conn,
                     .tmdb = d.tmdb,
                     .matcher = d.matcher,
                     .scanner = d.scanner,
                     .playback = d.playback,
                     .upload = d.upload ? d.upload->limiter() : nullptr,
                     .net = d.net,
                     .sign_in = d.auth,
                     .articles = d.articles,
                     .bus = d.bus,
                     .you_tube = d.you_tube_switch,
                     .remote_admin_config = d.remote_admin_config,
                     .tmdb_key_from_config = d.tmdb_key_from_config,
                     .default_hw_accel = d.default_hw_accel,
                     .default_hw_device = d.default_hw_device,
                     .data_dir = d.data_dir,
                     .config_file = d.config_file,
                     .cast = d.cast,
                     .log = d.log,
                     .announcement = d.announcement});
}
void preferences(Api& api, Router&, const Deps& d) {
  register_preferences(api, {.queries = d.queries, .bus = d.bus});
}
void watch(Api& api, Router&, const Deps& d) {
  register_watch(api, {.queries = d.queries,
                       .watch = d.watch,
                       .plays = d.plays,
                       .clock = d.clock,
                       .log = d.log.value_or(log::default_logger())});
}
LibrariesDeps libraries_deps(const Deps& d) {
  return {.queries = *d.queries,
          .log = d.log.value_or(log::default_logger()),
          .bus = d.bus,
          .scanner = d.scanner,
          .matcher = d.matcher,
          .settings = d.settings,
          .sign_in = d.auth.get(),
          .roots = d.folder_roots};
}
void libraries(Api& api, Router&, const Deps& d) {
  if (!d.queries) return;
  const LibrariesDeps deps = libraries_deps(d);
  register_libraries(api, deps);
  register_library_admin(api, deps);
}
void library_folders(Api& api, Router&, const Deps& d) {
  if (d.queries) register_library_folders(api, libraries_deps(d));
}
void rows(Api& api, Router&, const Deps& d) {
  register_rows(api, {.queries = d.queries,
                      .clock = d.clock ? *d.clock : system_clock(),
                      .articles = d.articles,
                      .snapshots = d.snapshots});
}
BrowseDeps browse_deps(const Deps& d) {
  return {.queries = *d.queries,
          .clock = d.clock ? *d.clock : system_clock(),
          .articles = d.articles,
          .you_tube = d.you_tube,
          .snapshots = d.snapshots};
}
// The catalogue areas need the database; a frame built without one (for its
// document only) leaves them out.
void browse(Api& api, Router&, const Deps& d) {
  if (d.queries) register_browse(api, browse_deps(d));
}
void collections(Api& api, Router&, const Deps& d) {
  if (d.queries) register_collections(api, browse_deps(d));
}
void titles_by_tmdb(Api& api, Router&, const Deps& d) {
  if (d.queries) register_titles_by_tmdb(api, browse_deps(d));
}
void search(Api& api, Router&, const Deps& d) {
  if (d.queries) register_search(api, {.queries = *d.queries, .snapshots = d.snapshots});
}
void playback(Api& api, Router& router, const Deps& d) {
  register_playback(api, router,
                    {.queries = d.queries,
                     .conn = d.conn,
                     .log = d.log.value_or(log::default_logger()),
                     .clock = *d.clock,
                     .manager = d.playback,
                     .prober = d.prober,
                     .sidecars = sidecar_names(d.sidecars),
                     .keyframes = d.keyframes,
                     .tracker = d.activity,
                     .upload = d.upload ? d.upload->limiter() : nullptr,
                     .watch = d.watch,
                     .auth = d.auth_service,
                     .adaptive_hls = d.adaptive_hls});
  if (d.queries) register_file_stream(api, router, file_stream_deps(d));
  register_session_media(router, session_media_deps(d));
}
void sort_titles(Api& api, Router&, const Deps& d) {
  register_sort_titles(api, {.queries = d.queries, .bus = d.bus});
}

}  // namespace

const std::vector<RouteGroup>& route_groups() {
  static const std::vector<RouteGroup> groups{
      {"system", system},
      {"auth", auth},
      {"limits", limits},
      {"passkeys", plain<register_passkeys>},
      {"restore keys", plain<register_restore_keys>},
      {"cast", plain<register_cast>},
      {"pairing", plain<register_pairing>},
      {"watch", watch},
      {"search", search},
      {"events", events},
      {"libraries", libraries},
      {"library folders", library_folders},
      {"files", plain<register_files>},
      {"unmatched", plain<register_unmatched>},
      {"rematch", plain<register_rematch>},
      {"ignore", plain<register_ignore>},
      {"season line-ups", plain<register_season_line_ups>},
      {"preferences", preferences},
      {"segments", plain<register_segments>},
      {"browse", browse},
      {"rows", rows},
      {"screen rows", plain<register_screen_rows>},
      {"follows", plain<register_follows>},
      {"web push", plain<register_web_push>},
      {"show tracks", plain<register_show_tracks>},
      {"related", plain<register_related>},
      {"ratings", plain<register_ratings>},
      {"people", plain<register_people>},
      {"collections", collections},
      {"titles by TMDB", titles_by_tmdb},
      {"media lists", plain<register_media_lists>},
      {"watchlists", plain<register_watchlists>},
      {"playback", playback},
      {"subtitles", plain<register_subtitles>},
      {"subtitle timing", plain<register_subtitle_timing>},
      {"plans", plain<register_plans>},
      {"activity", plain<register_activity>},
      {"settings", settings},
      {"shares", plain<register_shares>},
      {"removal counts", plain<register_removal_counts>},
      {"updates", plain<register_updates>},
      {"integrations", with_router<register_integrations>},
      {"plex", plain<register_plex>},
      {"requests", plain<register_requests>},
      {"delete", plain<register_delete>},
      {"posters", plain<register_posters>},
      {"sort titles", sort_titles},
      {"trickplay", with_router<register_trickplay>},
      {"offline", with_router<register_offline>},
      {"live TV", plain<register_live_tv>},
      {"live TV sessions", with_router<register_live_tv_sessions>},
      {"live TV guide", with_router<register_live_tv_guide>},
      {"live TV personal", plain<register_live_tv_personal>},
      {"live TV recordings", plain<register_live_tv_recordings>},
      {"AI", with_router<register_ai>},
  };
  return groups;
}

}  // namespace vc::api
