// Deleting and replacing library media. The routes decide who may ask, turn
// the item into the exact set of library files (from the catalogue only,
// never from the request), split the server's own recordings off that set
// and hand each half to its owner: recordings to the recording service,
// the rest to the Radarr or Sonarr that manages it. A failure before either
// is asked leaves everything as it was.
#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/integration_answers.h"
#include "api/frame/library_rows.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/library/delete_routes.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "dvr/recording_files.h"
#include "library/library.h"
#include "settings/store.h"

namespace vc::api {
namespace {

// Stands where an app's connection name would in a delete's answer, for the files the recorder
// removed.
constexpr std::string_view kRecordingsEntry = "VellumCast recordings";

// The apps' own refusal (integrations::Off's on a server without them) as
// these routes answer it.
Status apps_usable(const DeleteDeps& d) {
  if (!d.integrations.available()) return fail(unavailable(integrations::kOff.message));
  return ok();
}

// Movies and episodes are the kinds the household setting may open to
// everyone; shows, seasons, replacing and the setting stay with admins.
bool widened(std::string_view kind) {
  // Compares exact kind strings, so an unknown kind counts as not widened and falls to the admin
  // check.
  return kind == "movie" || kind == "episode";
}

// Reads the setting straight from the store, for a server whose apps are unavailable. A read that
// fails counts as admins, so an error can't open deleting to everyone.
std::string_view stored_access(const Context& ctx, const DeleteDeps& d) {
  auto v = d.settings.get(ctx, integrations::kDeleteAccessKey, integrations::kAdmins);
  return v ? integrations::read_access(*v) : integrations::kAdmins;
}

// The admin check of these routes; a change away from home needs the
// password again. (An admin seeing the server as someone else may preview:
// the preview then keeps to that person's titles. Seeing as someone is
// read-only, so no delete gets this far.)
Status admin_check(const Call& call, std::string target, const DeleteDeps& d, bool changes) {
  // sign_in is dereferenced here, so it must be set wherever changes is true. The preview passes
  // false and needs only the plain admin check.
  if (changes) return require_confirmed(call, std::move(target), *d.sign_in);
  TRY(require_admin(call.ctx()));
  return ok();
}

// Who may delete this kind: without the apps only the server's own
// recordings can go, by the stored setting.
Status deleter_for(const Call& call, const DeleteDeps& d, std::string_view kind, int64_t id,
                   bool changes) {
  // Three cases. Apps off but recordings usable: the stored setting decides and the apps are not
  // required. Apps on, a movie or episode, and access set to everyone: being signed in is enough.
  // Otherwise the caller must be an admin, and the apps must be usable too.
  const Context& ctx = call.ctx();
  const bool apps = d.integrations.available().has_value();
  if (!apps && d.recordings.usable()) {
    if (widened(kind) && stored_access(ctx, d) == integrations::kEveryone) {
      TRY(current_user(ctx));
    } else {
      TRY(admin_check(call, std::to_string(id), d, changes));
    }
    return ok();
  }
  if (apps && widened(kind) &&
      integrations::read_access(d.integrations.delete_access(ctx)) == integrations::kEveryone) {
    TRY(current_user(ctx));
    return ok();
  }
  TRY(admin_check(call, std::to_string(id), d, changes));
  // Comes after the admin check, so someone who isn't an admin is refused before learning whether
  // the apps are available.
  TRY(apps_usable(d));
  return ok();
}

// Maps the recorder's known errors to HTTP problems and keeps their message; an error of another
// kind passes through unchanged.
Error recording_error(const Error& err) {
  if (err.is(dvr::kInvalidRecordingRequest)) return problem(422, err.message());
  if (err.is(dvr::kRecordingNotFound)) return problem(404, err.message());
  if (err.is(dvr::kRecordingUnavailable)) return problem(409, err.message());
  if (err.is(dvr::kRecordingPermission)) return problem(403, err.message());
  return err;
}

// Every app failed: the failure as the apps' errors are answered, with
// each app's own entry beside it.
Error apps_failed(const Error& err, const std::vector<integrations::DeleteDone>& apps) {
  // The problem is copied because as_problem gives only a const view of it. The copy is made
  // before answer is moved from, so p isn't used afterwards. Without a problem or without app
  // entries the plain answer goes back.
  Error answer = integration_error(err);
  const Problem* p = as_problem(answer);
  if (!p || apps.empty()) return answer;
  auto with_apps = std::make_shared<Problem>(*p);
  with_apps->extra.insert_or_assign("apps", json::to_value(apps));
  return std::move(answer).with_detail(std::move(with_apps));
}

// The target with what it left out: files that lie in none of the
// library's folders stay where they are and count as kept.
struct Built {
  integrations::DeleteTarget target;
  int64_t outside = 0;
  std::vector<db::MediaFile> movie_files;  // movies: every file, as read once for the target
};

// Whether path lies inside one of the library's roots.
bool in_roots(const std::vector<std::string>& roots, std::string_view path) {
  // With no roots this is false for every path, so a library without folders hands nothing on.
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& r) { return library::below(r, path).ok; });
}

constexpr std::string_view kOutsideRoots =
    "delete: a file lies outside its library's folders; left alone";

// Turns a kind and an id into the files a delete may touch, filling b_ step by step. The result is
// moved out of b_ at the end, so a builder serves one build call; it also holds references to the
// context and the dependencies, which must outlive it. Both callers use it as a temporary.
class TargetBuilder {
 public:
  TargetBuilder(const Context& ctx, const DeleteDeps& d) : ctx_(ctx), d_(d) {}

  // season_number matters only for the kind "season": an episode replaces it with its own season's
  // number, and movies and shows ignore it. A kind other than "movie" goes to show().
  Result<Built> build(std::string_view kind, int64_t id, int64_t season_number) {
    const access::Viewer v = viewer_param(ctx_);
    // A limited person learns nothing of a title they may not see: the
    // check comes before the row is read.
    if (v.limited()) {
      if (kind == "movie" && !v.movie(id)) return fail(problem(404, "movie not found"));
      if (kind == "episode" && !v.episode(id)) return fail(problem(404, "episode not found"));
      if ((kind == "show" || kind == "season") && !v.show(id))
        return fail(problem(404, "show not found"));
    }
    b_.target.kind = std::string(kind);
    if (kind == "movie") return movie(id);
    return show(kind, id, season_number, v);
  }

 private:
  // Must run before keep(), which tests paths against the roots stored here. If the roots can't be
  // read the build fails, so no path is judged against an empty list.
  Status rooted(int64_t library_id) {
    const db::Library lib = TRY(get_library(ctx_, library_id, d_.queries));
    b_.target.library_id = lib.id;
    b_.target.roots = TRY(library::roots(ctx_, d_.queries, lib));
    return ok();
  }

  // Whether the path may be handed on; one that lies outside every root
  // is left alone and logged by its file id only.
  bool keep(std::string_view path, int64_t file_id) {
    if (in_roots(b_.target.roots, path)) return true;
    ++b_.outside;
    d_.log.warn(kOutsideRoots, {{"file", file_id}});
    return false;
  }

  Result<Built> movie(int64_t id) {
    auto m = d_.queries.get<db::TitleQueries>().get_movie(ctx_, id);
    if (!m) return fail(not_found(m.error(), "movie not found"));
    TRY(rooted(m->library_id));
    auto& t = b_.target;
    // The year is added only when known: "Heat (1995)", else just "Heat".
    t.title = m->year ? fmt::format("{} ({})", m->title, *m->year) : m->title;
    t.tmdb_id = m->tmdb_id;
    // All rows are kept in movie_files, present or not, because folder_quality filters by status
    // itself. Only present files inside a root become paths to delete.
    b_.movie_files = TRY(d_.queries.get<db::TitleQueries>().list_movie_files(ctx_, id));
    for (const db::MediaFile& f : b_.movie_files)
      if (f.status == "present" && keep(f.path, f.id)) t.paths.push_back(f.path);
    for (const auto& f :
         TRY(d_.queries.get<db::MediaFileQueries>().list_movie_trailer_files(ctx_, id)))
      if (keep(f.path, f.id)) t.trailers.push_back(f.path);
    return std::move(b_);
  }

  Result<Built> show(std::string_view kind, int64_t id, int64_t season_number,
                     const access::Viewer& v) {
    auto& t = b_.target;
    int64_t show_id = id;
    int64_t episode_number = 0;
    // An episode is resolved upwards first: its row gives the show and its season row gives the
    // number. From there on, the show lookup and the season loop are the same for all three kinds.
    if (kind == "episode") {
      auto e = d_.queries.get<db::TitleQueries>().get_episode(ctx_, id);
      if (!e) return fail(not_found(e.error(), "episode not found"));
      const db::Season s = TRY(d_.queries.get<db::TitleQueries>().get_season(ctx_, e->season_id));
      show_id = e->show_id;
      season_number = s.number;
      episode_number = e->number;
    }
    auto sh = d_.queries.get<db::TitleQueries>().get_show(ctx_, show_id);
    if (!sh) return fail(not_found(sh.error(), "show not found"));
    TRY(rooted(sh->library_id));
    t.title = sh->title;
    t.tmdb_id = sh->tmdb_id;
    const auto seasons = TRY(d_.queries.get<db::TitleQueries>().list_seasons(ctx_, show_id));
    // The newest season has to be known before the loop below, because airing() treats an undated
    // episode differently there. Starting from 0 means a show with only season 0 has that one as
    // its newest.
    int64_t highest = 0;
    for (const auto& row : seasons) highest = std::max(highest, row.season.number);
    // Keeps the date part of the formatted time, the first ten characters, which airing() compares
    // as text with the episodes' air dates.
    const std::string today = db::format_time(d_.clock.now()).substr(0, 10);

    bool selected = false;
    // Starts true for a viewer without limits. For a limited one it turns true once a file row
    // belongs to an episode they may see. Only the season kind reads it, as build() has already
    // checked shows and episodes by id.
    bool visible = !v.limited();
    for (const auto& row : seasons) {
      const db::Season& s = row.season;
      // For a season or an episode, seasons with another number are skipped, which also spares
      // reading their files. A show takes every season.
      if (kind != "show" && s.number != season_number) continue;
      selected = true;
      for (const auto& f :
           TRY(d_.queries.get<db::TitleQueries>().list_season_episode_files(ctx_, s.id))) {
        // Checked before the status filter, so a file that is no longer present still shows that
        // the viewer may see the season.
        if (v.limited() && v.episode(f.episode_id)) visible = true;
        if (f.status != "present" || (kind == "episode" && f.episode_id != id)) continue;
        // A file that holds several episodes is listed once.
        if (std::find(t.paths.begin(), t.paths.end(), f.path) != t.paths.end()) continue;
        if (keep(f.path, f.file_id)) t.paths.push_back(f.path);
      }
      // Once a matching row is found to be airing, a later one can't reset it.
      if (kind == "season" && !t.airing) {
        t.airing = TRY(airing(*sh, s, s.number == highest, today));
      }
    }
    if (kind == "season") {
      // A season that doesn't exist and one the viewer may not see get the same 404, so the answer
      // doesn't tell them apart.
      if (!selected || !visible) return fail(problem(404, "season not found"));
      t.season = season_number;
      t.title += fmt::format(" \u00b7 Season {}", season_number);
    } else if (kind == "episode") {
      t.season = season_number;
      t.episode = episode_number;
      // Both numbers are padded to two digits: season 3, episode 7 adds "S03E07".
      t.title += fmt::format(" \u00b7 S{:02}E{:02}", season_number, episode_number);
    }
    return std::move(b_);
  }

  // A season still airs unless the show has ended: some episode airs
  // after today, or this is the newest season and an episode has no date.
  Result<bool> airing(const db::Show& show, const db::Season& s, bool newest,
                      const std::string& today) {
    // A missing status counts as not ended, so the episodes' dates decide.
    const std::string status = show.status.value_or("");
    if (status == "Ended" || status == "Canceled") return false;
    for (const db::Episode& e :
         TRY(d_.queries.get<db::TitleQueries>().list_season_episodes(ctx_, s.id))) {
      const std::string date = e.air_date.value_or("");
      // Only later dates count: an episode dated today doesn't keep the season airing. The text
      // comparison works because year, month and day stand in that order.
      if (!date.empty() && date > today) return true;
      // With seasons 1 to 3, an undated episode in season 3 means more is to come, while one in
      // season 2 is just a gap in the data and is passed over.
      if (newest && date.empty()) return true;
    }
    return false;
  }

  const Context& ctx_;
  const DeleteDeps& d_;
  Built b_;
};

// The target's paths split into those a finished recording owns (with
// their bytes) and the others, both in the target's order.
struct Split {
  std::vector<std::string> owned;
  int64_t owned_bytes = 0;
  std::vector<std::string> others;
};

// Asks the recorder who owns each path and sorts the paths into two lists that together hold each
// input path once. If the recorder can't be used, all paths go to others. An error from it ends
// the split, so a delete stops before anything is removed.
Result<Split> split_recordings(const Context& ctx, const DeleteDeps& d,
                               const std::vector<std::string>& paths) {
  Split s;
  if (!d.recordings.usable() || paths.empty()) {
    s.others = paths;
    return s;
  }
  for (const std::string& p : paths) {
    // One path is asked about at a time, so the records that come back belong to that path and
    // need no matching.
    const auto recs = TRY(d.recordings.owned_paths(ctx, std::span<const std::string>(&p, 1)));
    auto it = std::find_if(recs.begin(), recs.end(), [](const dvr::OwnedRecording& r) {
      // Only a recording in one of these two states makes the path the recorder's; with any other
      // state the path goes to others.
      return r.state == "done" || r.state == "partial";
    });
    if (it == recs.end()) {
      s.others.push_back(p);
    } else {
      s.owned.push_back(p);
      s.owned_bytes += it->bytes;
    }
  }
  return s;
}

// The apps are asked only when there is something left for them.
bool apps_asked(const DeleteDeps& d, const Split& s) {
  // With 2 recordings and no other files the apps are left out; with 2 recordings and 1 other file
  // they are asked about that one. An item with no files at all still goes to them, since owned is
  // empty.
  return d.integrations.available() && (s.owned.empty() || !s.others.empty());
}

integrations::DeleteOptions options_of(const DeleteOptions& o) {
  return {.record_again = o.record_again,
          .keep = o.keep,
          .exclude = o.exclude,
          .keep_monitored = o.keep_monitored,
          .connections = o.connections};
}

// Follows the same steps as delete_item, from the access check through the target to the split, so
// that it describes what a delete would do. Here the access check runs with changes false, and the
// recorder and the apps are only read.
Result<integrations::DeletePreview> preview(const Call& call, const DeleteDeps& d,
                                            const PreviewDeleteInput& in) {
  const Context& ctx = call.ctx();
  TRY(deleter_for(call, d, in.type, in.id, false));
  Built b = TRY(TargetBuilder(ctx, d).build(in.type, in.id, in.season));
  const Split split = TRY(split_recordings(ctx, d, b.target.paths));
  integrations::DeletePreview out;
  // This first count stands only when the apps aren't asked; otherwise their whole preview
  // replaces it. Say an item has 5 files, 2 recorded and 1 outside the roots. Without apps, kept
  // is 2 for the others plus 1 outside, so 3.
  out.kept = static_cast<int64_t>(split.others.size());
  if (apps_asked(d, split)) {
    // The apps get a copy that holds only the files the recorder doesn't own; b.target stays whole
    // for the trailer count below.
    integrations::DeleteTarget t = b.target;
    t.paths = split.others;
    out = d.integrations.preview_delete(ctx, t);
  }
  out.kept += b.outside;
  // Added after the apps' preview was assigned to out, which would otherwise overwrite it.
  // Recordings make the item managed even when no app holds it.
  if (!split.owned.empty()) {
    out.recording = true;
    out.managed = true;
    out.files += static_cast<int64_t>(split.owned.size());
    out.size += split.owned_bytes;
  }
  // Trailers are counted only when something would delete the item; an unmanaged item keeps them.
  if (out.managed) out.trailers = static_cast<int64_t>(b.target.trailers.size());
  // The movie's files, read once for the target, serve every app's folder.
  for (auto& app : out.apps) app.quality = folder_quality(b.movie_files, app.local_folder);
  return out;
}

// Runs in two stages, recordings first and then the apps, with no way back between them. All
// checks and reads come before the first stage, so a failure there changes nothing. A recorder
// failure ends the call before the apps are asked.
Result<integrations::DeleteResult> delete_item(const Call& call, const DeleteDeps& d,
                                               std::string_view kind, int64_t id,
                                               int64_t season_number, const DeleteOptions& opts) {
  const Context& ctx = call.ctx();
  TRY(deleter_for(call, d, kind, id, true));
  const auth::User user = TRY(current_user(ctx));
  Built b = TRY(TargetBuilder(ctx, d).build(kind, id, season_number));
  const Split split = TRY(split_recordings(ctx, d, b.target.paths));

  int64_t deleted = 0;
  int64_t deleted_bytes = 0;
  if (!split.owned.empty()) {
    dvr::DeletedRecordings out = d.recordings.delete_paths(ctx, split.owned, opts.record_again);
    // The recorder may have removed some files before it failed. The caller gets the error alone,
    // so the count goes to the log.
    if (out.error) {
      if (out.count > 0) {
        d.log.warn("delete: recordings were deleted before a failure",
                   {{"recordings", out.count}, {"err", *out.error}});
      }
      return fail(recording_error(*out.error));
    }
    deleted = out.count;
    deleted_bytes = out.bytes;
  }

  integrations::DeleteResult result;
  if (apps_asked(d, split)) {
    integrations::DeleteTarget t = b.target;
    t.paths = split.others;
    // Names who asked. The admin flag comes from effective_admin for this request, not from the
    // stored user alone.
    const integrations::Person person{
        .id = user.id, .name = user.name, .admin = effective_admin(ctx, user)};
    integrations::MediaDeleted out = d.integrations.delete_media(ctx, person, t, options_of(opts));
    // The order of these branches matters. An app error becomes a success only if recordings were
    // deleted: either no app manages the item, or the per-app entries carry the failures. With
    // nothing deleted by the recorder, the error always goes back to the caller.
    if (!out.error) {
      result = std::move(out.result);
    } else if (deleted > 0 && out.error->is(integrations::kNotManaged)) {
      // Only recordings held the item: that is a delete, not a failure.
    } else if (deleted > 0 && !out.result.apps.empty()) {
      result = std::move(out.result);  // each app says what went wrong
    } else {
      // The recordings are already gone and stay gone although the call fails, so the log notes
      // how many.
      if (deleted > 0) {
        d.log.warn("delete: recordings were deleted before a failure",
                   {{"recordings", deleted}, {"err", *out.error}});
      }
      return fail(apps_failed(*out.error, out.result.apps));
    }
  }
  if (deleted > 0) {
    // Appended after the apps' result was moved into place, which would otherwise replace it. This
    // entry belongs to no app connection and has id 0.
    result.apps.push_back({.connection_id = 0,
                           .connection = std::string(kRecordingsEntry),
                           .files = deleted,
                           .size = deleted_bytes});
  }
  return result;
}

// Builds the target from the file's own row; the request supplies nothing but the id. The file
// must be present, matched to a title and inside its library's roots, or no app hears of it.
Result<integrations::ReplaceTarget> replace_target(const Context& ctx, const DeleteDeps& d,
                                                   int64_t file_id) {
  auto row = d.queries.get<db::FileItemQueries>().get_file_item(ctx, file_id);
  if (!row) return fail(not_found(row.error(), "file not found"));
  if (row->status != "present") return fail(problem(404, "file not found"));
  const db::Library lib = TRY(get_library(ctx, row->library_id, d.queries));
  integrations::ReplaceTarget t;
  t.library_id = lib.id;
  t.roots = TRY(library::roots(ctx, d.queries, lib));
  t.path = row->path;
  // A movie link is looked at before a show link. A title without a TMDB id is handed on with 0,
  // and one without a name with an empty title.
  if (row->movie_id) {
    t.kind = "movie";
    t.tmdb_id = row->movie_tmdb_id.value_or(0);
    t.title = row->movie_title.value_or("");
  } else if (row->show_id) {
    t.kind = "episode";
    t.tmdb_id = row->show_tmdb_id.value_or(0);
    t.title = row->show_title.value_or("");
  } else {
    return fail(problem(422, "this file isn't matched to a movie or an episode"));
  }
  // A file outside every folder of its library is never handed on.
  if (!in_roots(t.roots, t.path)) {
    d.log.warn(kOutsideRoots, {{"file", file_id}});
    return fail(problem(404, "file not found"));
  }
  return t;
}

constexpr std::string_view kDeleteHow =
    " The app unmonitors the item first and deletes to its recycling bin when one is set; "
    "open requests for it are closed, Seerr is told (a Seerr failure never fails the delete) "
    "and the folder is rescanned once the files are gone. When several apps hold it, each "
    "goes ahead even if another fails. Files the server recorded itself are deleted by the "
    "recorder first.";

}  // namespace

// Labels a folder by its tallest present file: with files of 1080 and 2160 lines, the second being
// hdr10, it gives "4K HDR10". The pointer to the best file refers into files, so the list must not
// change during the scan.
std::string folder_quality(const std::vector<db::MediaFile>& files, std::string_view folder) {
  const db::MediaFile* best = nullptr;
  // Starts below 0 so that a file without a known height, counted as 0, can still be picked.
  int64_t best_height = -1;
  for (const db::MediaFile& f : files) {
    if (f.status != "present" || !integrations::inside(f.path, folder)) continue;
    const int64_t h = f.height.value_or(0);
    if (h >= best_height) {  // of equal heights the later file wins
      best = &f;
      best_height = h;
    }
  }
  // No present file in the folder gives an empty label, as does an unknown height.
  if (!best) return "";
  std::string label = best_height >= 2000   ? "4K"
                      : best_height >= 1000 ? "1080p"
                      : best_height >= 700  ? "720p"
                      : best_height > 0     ? "SD"
                                            : "";
  // Returns before the HDR suffixes, so an unknown height doesn't yield a label such as " HDR10"
  // alone.
  if (label.empty()) return label;
  if (best->hdr == "hdr10") label += " HDR10";
  if (best->hdr == "dolbyvision") label += " Dolby Vision";
  if (best->hdr == "hlg") label += " HLG";
  return label;
}

// Each handler captures its own copy of d, so the caller's struct may go away after registering;
// whatever its members refer to must live as long as the routes.
void register_delete(Api& api, const DeleteDeps& d) {
  // Not wrapped in admin_op, and neither are the movie and episode deletes: the household setting
  // may open them to everyone, so deleter_for decides on each call. The other operations here are
  // wrapped.
  api.op<PreviewDeleteInput, integrations::DeletePreview>(
      {.method = "GET",
       .path = "/api/delete/preview",
       .id = "previewDelete",
       .summary = "Say what deleting a movie, show, season or episode would do",
       .description = "Deletes nothing. Lists each Radarr or Sonarr that holds the item with its "
                      "folder, files, size and recycling bin, the files no app holds (they stay) "
                      "and the server's own recordings among them. Admins only, unless the "
                      "household lets everyone delete movies and episodes.",
       .tags = {"delete"},
       .errors = {403, 404, 503}},
      [d](Call& call, const PreviewDeleteInput& in) { return preview(call, d, in); });
  api.op<DeleteItemInput, integrations::DeleteResult>(
      {.method = "POST",
       .path = "/api/movies/{id}/delete",
       .id = "deleteMovie",
       .summary = "Delete a movie in the Radarrs that hold it",
       .description = std::string("Deletes the movie's files through every Radarr that holds it "
                                  "(or the chosen connections), its trailers too when none of "
                                  "its files stays.") +
                      std::string(kDeleteHow),
       .tags = {"delete"},
       .errors = {403, 404, 409, 502, 503}},
      [d](Call& call, const DeleteItemInput& in) {
        // The 0 is a filler for the season number, which movies don't use.
        return delete_item(call, d, "movie", in.id, 0, in.body);
      });
  api.op<DeleteItemInput, integrations::DeleteResult>(
      admin_op({.method = "POST",
                .path = "/api/shows/{id}/delete",
                .id = "deleteShow",
                .summary = "Delete a show in the Sonarrs that hold it",
                .description = std::string("Deletes every file of the show through the Sonarrs "
                                           "that hold it (or the chosen connections).") +
                               std::string(kDeleteHow),
                .tags = {"delete"},
                .errors = {403, 404, 409, 502, 503}}),
      [d](Call& call, const DeleteItemInput& in) {
        return delete_item(call, d, "show", in.id, 0, in.body);
      });
  api.op<DeleteSeasonInput, integrations::DeleteResult>(
      admin_op({.method = "POST",
                .path = "/api/shows/{id}/seasons/{number}/delete",
                .id = "deleteSeason",
                .summary = "Delete a season's files in Sonarr",
                .description = std::string("Deletes the season's files; a season still airing "
                                           "stays monitored unless keepMonitored is false.") +
                               std::string(kDeleteHow),
                .tags = {"delete"},
                .errors = {403, 404, 409, 502, 503}}),
      [d](Call& call, const DeleteSeasonInput& in) {
        // in.id is the show's id, not a season's; the season is found by its number within that
        // show.
        return delete_item(call, d, "season", in.id, in.number, in.body);
      });
  api.op<DeleteItemInput, integrations::DeleteResult>(
      {.method = "POST",
       .path = "/api/episodes/{id}/delete",
       .id = "deleteEpisode",
       .summary = "Delete an episode's file in Sonarr",
       .description = std::string("Deletes the episode's file; other episodes in the same file go "
                                  "with it.") +
                      std::string(kDeleteHow),
       .tags = {"delete"},
       .errors = {403, 404, 409, 502, 503}},
      [d](Call& call, const DeleteItemInput& in) {
        // Here too 0 is a filler: the builder reads the season number from the episode's own
        // season.
        return delete_item(call, d, "episode", in.id, 0, in.body);
      });
  api.op<ReplaceFileInput, integrations::ReplaceResult>(
      admin_op({.method = "POST",
                .path = "/api/files/{id}/replace",
                .id = "replaceFile",
                .summary = "Replace a file: block its release, delete it and search again",
                .description = "Through the Radarr or Sonarr that lists the file: marks the "
                               "release that brought it in as failed, deletes the file, rescans "
                               "the folder and searches for another copy. The item is gone from "
                               "the library until the new copy arrives.",
                .tags = {"delete"},
                .errors = {403, 404, 422, 502, 503}}),
      [d](Call& call, const ReplaceFileInput& in) -> Result<integrations::ReplaceResult> {
        const Context& ctx = call.ctx();
        // The access check and the apps check come before the file lookup, so a caller who is
        // refused doesn't learn whether the file exists.
        TRY(admin_check(call, std::to_string(in.id), d, true));
        TRY(apps_usable(d));
        const auth::User user = TRY(current_user(ctx));
        const integrations::ReplaceTarget t = TRY(replace_target(ctx, d, in.id));
        const integrations::Person person{
            .id = user.id, .name = user.name, .admin = effective_admin(ctx, user)};
        auto r = d.integrations.replace_file(ctx, person, t);
        if (!r) return fail(integration_error(r.error()));
        return std::move(*r);
      });
  api.op<NoInput, DeleteSettings>(
      admin_op({.method = "GET",
                .path = "/api/settings/deleting",
                .id = "getDeleteSettings",
                .summary = "Who may delete episodes and movies (admin)",
                .tags = {"delete"},
                .errors = {403, 503}}),
      [d](Call& call, const NoInput&) -> Result<DeleteSettings> {
        TRY(apps_usable(d));
        // The stored value goes through read_access, as it does in deleter_for, so the answer
        // shows the access the deletes go by.
        return DeleteSettings{.access = std::string(integrations::read_access(
                                  d.integrations.delete_access(call.ctx())))};
      });
  api.op<DeleteSettingsInput, DeleteSettings>(
      admin_op({.method = "PUT",
                .path = "/api/settings/deleting",
                .id = "updateDeleteSettings",
                .summary = "Change who may delete episodes and movies (admin)",
                .description = "admins (the default) or everyone: with everyone any signed-in "
                               "person may delete movies and episodes; shows, seasons, replacing "
                               "files and this setting stay with admins.",
                .tags = {"delete"},
                .errors = {403, 422, 503}}),
      [d](Call& call, const DeleteSettingsInput& in) -> Result<DeleteSettings> {
        const Context& ctx = call.ctx();
        // The setting belongs to no item, so the confirmation gets an empty target.
        TRY(admin_check(call, "", d, true));
        TRY(apps_usable(d));
        // Only the two exact words are accepted; another spelling gets 422 and the stored value
        // stays as it was.
        if (in.body.access != integrations::kAdmins && in.body.access != integrations::kEveryone)
          return fail(problem(422, "access is admins or everyone"));
        if (auto st = d.integrations.set_delete_access(ctx, in.body.access); !st)
          return fail(integration_error(st.error()));
        // Reads the setting back after storing it, so the answer shows what now applies rather
        // than repeating the request.
        return DeleteSettings{
            .access = std::string(integrations::read_access(d.integrations.delete_access(ctx)))};
      });
}

}  // namespace vc::api
