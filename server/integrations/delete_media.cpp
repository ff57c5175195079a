// Deleting and replacing library media through the apps that hold it: what
// each app would delete (its plan), the preview of every plan, the delete
// itself with the bookkeeping after it (trailers, requests, Seerr, the
// index, rescans once the files are gone), and replacing one bad file with
// its release blocked.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "integrations/delete_plans.h"
#include "integrations/service.h"

namespace vc::integrations {
namespace {

// Counted anew for each app. The preview asks the apps one after another, so three slow ones can
// take about 30 seconds together.
constexpr auto kPreviewLimit = std::chrono::seconds(10);

// These kinds can remove the app's item with its folder. For the others the item stays and only
// listed files go.
bool whole(const DeleteTarget& t) {
  return t.kind == "movie" || t.kind == "show";
}

// Everything but a movie goes to Sonarr: shows, seasons and episodes.
std::string_view app_kind(std::string_view target_kind) {
  return target_kind == "movie" ? apps::kRadarr : apps::kSonarr;
}

// The app's own name in messages, whatever the connection is called.
std::string app_name(std::string_view kind) {
  return kind == apps::kRadarr ? "Radarr" : "Sonarr";
}

// A listed file's key relative to the item's folder, in slash form.
std::string rel_key(std::string_view folder, std::string_view app_path, std::string_view rel) {
  // The app's relative path is used when there is one. When it is empty, the key is cut from the
  // full path: folder "/tv/Show" and file "/tv/Show/Season 1/a.mkv" give "Season 1/a.mkv". A path
  // outside the folder is kept whole.
  std::string out(rel);
  if (out.empty() && !folder.empty()) {
    const std::string p = apps::slashed(app_path);
    // The added slash keeps "/tv/Show 2/a.mkv" from counting as a file of "/tv/Show".
    const std::string prefix = apps::slashed(folder) + "/";
    out = p.starts_with(prefix) ? p.substr(prefix.size()) : p;
  }
  std::string key = out.empty() ? out : apps::slashed(out);
  // "./a.srt" and "a.srt" must give the same key, as the keys are compared as plain text.
  if (key.starts_with("./")) key.erase(0, 2);
  return key;
}

// The folder of an app path, in slash form.
std::string app_dir(std::string_view app_path) {
  return std::string(path::dir(apps::slashed(app_path), '/'));
}

}  // namespace

// Which local files a delete takes: anything inside a folder, or exactly
// the listed files (by local key).
struct Service::Covers {
  // When this is set it decides alone, and the keys aren't looked at.
  std::string folder;
  // Holds apps::local_key forms, so a path has to go through the same function before it is looked
  // up.
  std::set<std::string> keys;
  bool takes(std::string_view p) const {
    if (!folder.empty()) return inside(p, folder);
    return keys.contains(apps::local_key(p));
  }
  // Leaves the folder empty, so takes() matches exact files. An empty list covers nothing.
  static Covers listed_in(const std::vector<std::string>& paths) {
    Covers c;
    for (const auto& p : paths) c.keys.insert(apps::local_key(p));
    return c;
  }
};

// What one app would delete, worked out by plan() before anything changes. Once error is set the
// other fields may be half filled, so delete_in must not run with it.
struct Service::Plan {
  Hit hit;
  DeleteApp app;
  std::vector<int64_t> file_ids;
  // Episodes to unmonitor, filled only for a season or an episode.
  std::vector<int64_t> episode_ids;
  std::vector<std::string> scan;   // local paths to rescan once gone
  std::vector<std::string> files;  // local paths of the listed files
  Covers covers;
  std::optional<Error> error;
};

// Only reads from the app, so the preview and the delete can share it. A failed read ends the plan
// with its error set. A show or movie goes on to the folder part at the end, while a season or an
// episode returns earlier with just its listed files.
Service::Plan Service::plan(const Context& ctx, const apps::ArrClient& client,
                            const std::shared_ptr<Conn>& c, int64_t item,
                            const DeleteTarget& target) const {
  Plan p{.hit = {c->row.id, item},
         .app = {.connection_id = c->row.id, .connection = c->row.name, .kind = client.kind()}};
  apps::PathMap map;
  {
    // The path maps are copied under the lock, so the slow calls to the app below run without
    // holding mu_.
    std::shared_lock lock(mu_);
    map = c->maps;
  }
  auto mm = client.media_management(ctx);
  if (!mm) {
    p.error = mm.error();
    return p;
  }
  p.app.recycle_bin = mm->recycle_bin;
  // Without a recycle bin the days are given as 0, whatever number the app still has in its
  // settings.
  p.app.recycle_days = mm->recycle_bin.empty() ? 0 : mm->recycle_bin_cleanup_days;

  // Keys of the files the app knows about, relative to the item's folder. What the folder holds
  // beyond them is looked for by unlisted() at the end.
  std::set<std::string> listed;
  // Keeps the count, the size, the ids and the local paths in step, so a file to be deleted should
  // be added only through here.
  auto take = [&](int64_t id, int64_t size, const std::string& app_path) {
    ++p.app.files;
    p.app.size += size;
    p.file_ids.push_back(id);
    p.files.push_back(apps::to_local(map, app_path));
  };
  if (target.kind == "show") {
    auto s = client.series_by_id(ctx, item);
    if (!s) {
      p.error = s.error();
      return p;
    }
    auto files = client.episode_files(ctx, item);
    if (!files) {
      p.error = files.error();
      return p;
    }
    p.app.folder = s->path;
    for (const auto& f : *files) {
      take(f.id, f.size, f.path);
      listed.insert(rel_key(s->path, f.path, f.relative_path));
    }
  } else if (target.kind == "movie") {
    auto m = client.movie(ctx, item);
    if (!m) {
      p.error = m.error();
      return p;
    }
    p.app.folder = m->path;
    // A movie without a file still gets a plan, with its folder and no files, so the item itself
    // can be removed.
    if (m->movie_file && m->movie_file->id > 0) {
      take(m->movie_file->id, m->movie_file->size, m->movie_file->path);
      listed.insert(rel_key(m->path, m->movie_file->path, m->movie_file->relative_path));
    }
  } else {
    auto files = client.episode_files(ctx, item);
    if (!files) {
      p.error = files.error();
      return p;
    }
    auto eps = client.episodes(ctx, item);
    if (!eps) {
      p.error = eps.error();
      return p;
    }
    // Points into *files, which must stay unchanged while this list is in use.
    std::vector<const apps::EpisodeFile*> concerned;
    if (target.kind == "season") {
      for (const auto& f : *files)
        if (f.season_number == target.season) concerned.push_back(&f);
    } else {
      std::set<std::string> wanted;
      // Both sides are compared as local keys: the app's path is first mapped to a local one,
      // since the app may see the same file under another path.
      for (const auto& t : target.paths) wanted.insert(apps::local_key(t));
      for (const auto& f : *files)
        if (wanted.contains(apps::local_key(apps::to_local(map, f.path)))) concerned.push_back(&f);
      // Used when no path matches. The episode is then found by its numbers: if season 2 episode 5
      // points at file id 40, file 40 is taken.
      if (concerned.empty())
        for (const auto& e : *eps) {
          if (e.season_number != target.season || e.episode_number != target.episode ||
              e.episode_file_id <= 0)
            continue;
          for (const auto& f : *files)
            if (f.id == e.episode_file_id) concerned.push_back(&f);
        }
    }
    std::vector<std::string> folders;
    for (const apps::EpisodeFile* f : concerned) {
      take(f->id, f->size, f->path);
      folders.push_back(app_dir(f->path));
    }
    // One file can hold several episodes. Deleting the file of episode 5 that also holds episode 6
    // puts both in episode_ids, so both get unmonitored, and "6" in other_episodes, so the person
    // can be told.
    for (const auto& e : *eps) {
      if (e.episode_file_id <= 0 ||
          std::find(p.file_ids.begin(), p.file_ids.end(), e.episode_file_id) == p.file_ids.end())
        continue;
      p.episode_ids.push_back(e.id);
      if (target.kind == "episode" &&
          (e.season_number != target.season || e.episode_number != target.episode))
        p.app.other_episodes.push_back(std::to_string(e.episode_number));
    }
    // An episode without a file is still concerned: it is unmonitored.
    if (target.kind == "episode" && p.episode_ids.empty())
      for (const auto& e : *eps)
        if (e.season_number == target.season && e.episode_number == target.episode) {
          p.episode_ids.push_back(e.id);
          break;
        }
    p.app.folder = common_dir(folders);
    if (!p.app.folder.empty()) p.app.local_folder = apps::to_local(map, p.app.folder);
    p.scan = p.files;
    // The common folder is not put into the covers: it may hold other episodes that stay, so just
    // the listed files count as taken.
    p.covers = Covers::listed_in(p.files);
    return p;
  }

  p.app.local_folder = p.app.folder.empty() ? "" : apps::to_local(map, p.app.folder);
  // For a whole item the folder is rescanned instead of each file, because the app removes the
  // folder along with the item.
  if (!p.app.local_folder.empty()) p.scan.push_back(p.app.local_folder);
  // An app folder that maps to nothing covers nothing.
  p.covers.folder = p.app.local_folder;
  // Without a local folder the cover falls back to the files the app listed.
  if (p.covers.folder.empty()) p.covers = Covers::listed_in(p.files);
  auto extras = client.extra_files(ctx, item);
  bool no_list = false;
  if (!extras) {
    // A not-found answer doesn't fail the plan. The folder is still walked, and unlisted() is told
    // that there was no list of extras. Any other error ends the plan.
    if (!apps::is_not_found(extras.error())) {
      p.error = extras.error();
      return p;
    }
    no_list = true;
  } else {
    for (const auto& x : *extras) listed.insert(rel_key("", "", x.relative_path));
  }
  // Only a folder strictly inside a root is walked: never the root itself,
  // never a folder outside the libraries.
  const std::string root = apps::root_key(target.roots, p.app.local_folder);
  // With the root "/movies", the folder "/movies/Heat" is walked and "/movies" is not.
  if (!p.app.local_folder.empty() && !root.empty() && root != apps::local_key(p.app.local_folder))
    p.app.extra = unlisted(p.app.local_folder, listed, no_list);
  return p;
}

// The returned pointer keeps the connection alive after the lock is released, even if it is taken
// out of conns_ meanwhile. Null means there is no such connection.
std::shared_ptr<Service::Conn> Service::conn_of(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

// Runs the same plan() as the delete but stops before delete_in. An app whose plan failed is still
// listed with its error, yet adds nothing to the totals or the covers.
DeletePreview Service::preview_delete(const Context& ctx, const DeleteTarget& target) {
  DeletePreview out;
  const auto hits = find_all(app_kind(target.kind), target.roots, target.tmdb_id, target.paths);
  std::vector<Covers> covers;
  for (const Hit& h : hits) {
    auto c = conn_of(h.connection_id);
    if (!c || !c->arr) continue;
    // Made inside the loop, so one slow app doesn't use up the time of the next.
    const CancelSource limit(ctx, kPreviewLimit);
    Plan p = plan(limit.context(), *c->arr, c, h.item, target);
    if (p.error) {
      p.app.error = p.error->message();
      deps_.log.debug("delete preview", {{"integration", c->row.name}, {"err", p.app.error}});
    } else {
      out.files += p.app.files;
      out.size += p.app.size;
      covers.push_back(std::move(p.covers));
      // Said before the delete is asked for, as the delete would refuse it.
      if (target.kind == "movie" || target.kind == "show")
        if (auto whole = whole_delete_allowed(app_name(c->arr->kind()), p.app.local_folder,
                                              target.roots, false);
            !whole)
          p.app.refused = whole.error().message();
    }
    out.apps.push_back(std::move(p.app));
  }
  // Stays true when every plan failed: the item is held by an app, even if that app can't be
  // reached now.
  out.managed = !hits.empty();
  if (out.managed)
    if (auto s = seerr_conn()) out.seerr = s->row.name;
  // Counts the item's files that no working plan takes. With three paths of which the apps list
  // two, kept is 1. Files of an app whose plan failed count as kept too.
  for (const auto& f : target.paths)
    if (std::none_of(covers.begin(), covers.end(), [&](const Covers& c) { return c.takes(f); }))
      ++out.kept;
  // The same default that delete_media uses when the option isn't given: a show that is still
  // airing keeps its season monitored.
  if (target.kind == "season") out.choices.keep_monitored = out.choices.airing = target.airing;
  return out;
}

// Each branch unmonitors before it deletes, so the app doesn't start looking for the files again
// once they are gone. The first failing step returns its error, so when unmonitoring fails nothing
// is deleted.
Status Service::delete_in(const Context& ctx, const apps::ArrClient& client, bool keep_monitored,
                          const DeleteTarget& target, const DeleteOptions& options, const Plan& p) {
  const int64_t item = p.hit.item;
  if (target.kind == "movie" || target.kind == "show") {
    // Removing the app's item with its files removes its folder: never a
    // library's root.
    TRY(whole_delete_allowed(app_name(client.kind()), p.app.local_folder, target.roots,
                             options.keep));
  }
  if (target.kind == "movie") {
    TRY(client.set_movies_monitored(ctx, {item}, false));
    if (options.keep) {
      // A file the app no longer knows counts as deleted, so a repeated delete can still succeed.
      for (int64_t id : p.file_ids)
        if (auto st = client.delete_movie_file(ctx, id); !st && !apps::is_not_found(st.error()))
          return st;
      return ok();
    }
    TRY(client.delete_movie(ctx, item, true, options.exclude));
    // The item leaves the index at once, without waiting for the refresh that delete_media asks
    // for later.
    unindex(p.hit.connection_id, item);
    return ok();
  }
  if (target.kind == "show") {
    TRY(client.set_series_monitored(ctx, item, false));
    if (options.keep) {
      // With no files there is nothing to ask for. The show then just stays in the app,
      // unmonitored.
      if (!p.file_ids.empty()) TRY(client.delete_episode_files(ctx, p.file_ids));
      return ok();
    }
    TRY(client.delete_series(ctx, item, true, options.exclude));
    unindex(p.hit.connection_id, item);
    return ok();
  }
  // Unmonitoring the season also covers its episodes that haven't come out yet. With
  // keep_monitored only the episodes whose files go are unmonitored: if 1 to 4 have files and 5 is
  // still to air, 5 stays monitored. A single episode takes the second branch whatever the flag
  // says.
  if (target.kind == "season" && !keep_monitored) {
    TRY(client.monitor_seasons(ctx, item, {target.season}, false));
  } else if (!p.episode_ids.empty()) {
    TRY(client.set_episodes_monitored(ctx, p.episode_ids, false));
  }
  if (!p.file_ids.empty()) TRY(client.delete_episode_files(ctx, p.file_ids));
  return ok();
}

// Takes mu_ exclusively, so the caller must not hold it. A connection that is gone or has no index
// yet is left alone.
void Service::unindex(int64_t connection_id, int64_t item) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(connection_id);
  if (it == conns_.end() || !it->second->index) return;
  Index& idx = *it->second->index;
  idx.movies.erase(item);
  idx.series.erase(item);
  // The map is keyed by folder, so the entries of this item have to be found by their value.
  std::erase_if(idx.by_folder, [&](const auto& e) { return e.second == item; });
  // One id can list several items, so just this item is taken out. The entry stays, perhaps with
  // an empty list.
  for (auto& [_, ids] : idx.by_tmdb) std::erase(ids, item);
}

// Returns how many trailers are gone, whether an app took them, they were missing already or they
// were removed here. The covers must come from deletes that worked, since a covered trailer is
// counted without looking at the disk.
int64_t Service::delete_trailers(const std::vector<Covers>& covers, const DeleteTarget& target) {
  int64_t out = 0;
  for (const auto& t : target.trailers) {
    if (std::any_of(covers.begin(), covers.end(), [&](const Covers& c) { return c.takes(t); })) {
      ++out;
      continue;
    }
    // A trailer outside every library root is neither touched nor counted.
    if (std::none_of(target.roots.begin(), target.roots.end(),
                     [&](const std::string& r) { return inside(t, r); }))
      continue;
    // Only a regular file is removed here, never what a link points at.
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails the regular file check below. A
    // file that doesn't exist counts as deleted.
    if (::lstat(t.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        ++out;
        deps_.log.info("deleted a trailer with its movie", {{"movie", target.title}, {"file", t}});
      } else {
        deps_.log.warn("could not delete a trailer with its movie",
                       {{"movie", target.title},
                        {"file", t},
                        {"err", std::error_code(errno, std::generic_category()).message()}});
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      deps_.log.warn("could not delete a trailer with its movie",
                     {{"movie", target.title}, {"file", t}, {"err", "not a regular file"}});
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(t, ec);
    // A file that disappears between the check and the removal still counts as deleted.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      deps_.log.warn("could not delete a trailer with its movie",
                     {{"movie", target.title}, {"file", t}, {"err", ec.message()}});
      continue;
    }
    ++out;
    deps_.log.info("deleted a trailer with its movie", {{"movie", target.title}, {"file", t}});
  }
  return out;
}

// Finds the apps that hold the item, plans and deletes in each in turn, then settles trailers,
// requests, Seerr and rescans. out.error is set only when no app deleted anything. When some did,
// each failure stands in its own app's entry in out.result.apps.
MediaDeleted Service::delete_media(const Context& ctx, const Person& person,
                                   const DeleteTarget& target, const DeleteOptions& options) {
  MediaDeleted out;
  auto hits = find_all(app_kind(target.kind), target.roots, target.tmdb_id, target.paths);
  if (hits.empty()) {
    out.error = Error(kNotManaged);
    return out;
  }
  // An empty list means every app that holds the item.
  if (!options.connections.empty()) {
    std::erase_if(hits, [&](const Hit& h) {
      return std::find(options.connections.begin(), options.connections.end(), h.connection_id) ==
             options.connections.end();
    });
    if (hits.empty()) {
      out.error = Error::invalid("none of those apps holds this");
      return out;
    }
  }
  // The last point where a cancelled request stops the delete. Nothing has been changed yet.
  if (auto st = ctx.check(); !st) {
    out.error = st.error();
    return out;
  }
  // Once an app deletes, the rest of the delete and its bookkeeping go on
  // even when the person leaves: each call is bounded by the patient
  // client's 120 s instead.
  const Context work = ctx.detach();
  const bool keep_monitored = options.keep_monitored.value_or(target.airing);
  std::vector<Covers> covers;
  std::vector<std::string> rescan;
  // Returned as the overall error if no app succeeds.
  std::optional<Error> first;
  bool all_ok = true;
  for (const Hit& h : hits) {
    auto c = conn_of(h.connection_id);
    if (!c || !c->arr) continue;
    const apps::ArrClient client = c->arr->patient();
    // Planned again and not taken from the preview, since the app's files may have changed in
    // between.
    Plan p = plan(work, client, c, h.item, target);
    Status st = ok();
    if (p.error)
      st = fail(*p.error);
    else
      st = delete_in(work, client, keep_monitored, target, options, p);
    // The files and size come from the plan, so next to an error they show what was meant to go.
    DeleteDone done{.connection_id = c->row.id,
                    .connection = c->row.name,
                    .files = p.app.files,
                    .size = p.app.size};
    if (!st) {
      all_ok = false;
      done.error = st.error().message();
      deps_.log.warn("delete failed", {{"by", person.name},
                                       {"item", target.title},
                                       {"integration", c->row.name},
                                       {"err", done.error}});
      if (!first) first = st.error();
    } else {
      const bool removed = whole(target) && !options.keep;
      // With keep the item and its folder stay, so only the listed files are covered and
      // rescanned. A trailer in that folder is then not covered, and delete_trailers has to remove
      // it itself.
      if (whole(target) && options.keep) {
        rescan.insert(rescan.end(), p.files.begin(), p.files.end());
        covers.push_back(Covers::listed_in(p.files));
      } else {
        rescan.insert(rescan.end(), p.scan.begin(), p.scan.end());
        covers.push_back(p.covers);
      }
      deps_.log.info("deleted", {{"by", person.name},
                                 {"item", target.title},
                                 {"integration", c->row.name},
                                 {"folder", p.app.folder},
                                 {"files", p.app.files},
                                 {"bytes", p.app.size},
                                 {"removed", removed},
                                 {"exclusion", removed && options.exclude},
                                 {"recycle_bin", p.app.recycle_bin}});
    }
    // Done after a failure as well, because some steps may have gone through before the one that
    // failed.
    forget(*c, target.kind == "movie" ? 0 : h.item);
    request_refresh(c->row.id);
    out.result.apps.push_back(std::move(done));
  }
  // Each success adds one cover, so none means no app deleted, and the bookkeeping below must not
  // run. If every connection was skipped there is no first error, and the item counts as not
  // managed.
  if (covers.empty()) {
    out.error = first ? *first : Error(kNotManaged);
    return out;
  }
  // Trailers go only with the last copy of the movie. If it has two files and the apps took one of
  // them, the other copy keeps its trailers. One failed app also leaves them in place.
  if (target.kind == "movie" && all_ok &&
      std::all_of(target.paths.begin(), target.paths.end(), [&](const std::string& f) {
        return std::any_of(covers.begin(), covers.end(),
                           [&](const Covers& c) { return c.takes(f); });
      })) {
    out.result.trailers = delete_trailers(covers, target);
    rescan.insert(rescan.end(), target.trailers.begin(), target.trailers.end());
  }
  // These calls use the detached context, so they still run when the person has left.
  out.result.requests = close_requests(work, person, target);
  out.result.seerr = tell_seerr(work, person, target);
  rescans_.rescan_when_gone(target.library_id, target.roots, rescan);
  return out;
}

// Finds the app that lists the file, blocks the release it came from, deletes the file and
// searches for another. All the checks come before the first change. Trouble with blocking or
// searching only ends up in the note, while a failed delete is returned as an error.
Result<ReplaceResult> Service::replace_file(const Context& ctx, const Person& person,
                                            const ReplaceTarget& target) {
  const std::string_view kind = app_kind(target.kind == "episode" ? "episode" : "movie");
  const auto hits = find_all(kind, target.roots, target.tmdb_id, {target.path});
  std::shared_ptr<Conn> c;
  int64_t item = 0;
  apps::PathMap map;
  {
    // The connection, the item and its path maps are taken under one lock, so they belong
    // together. The first hit whose folder holds the file wins.
    std::shared_lock lock(mu_);
    for (const Hit& h : hits) {
      auto it = conns_.find(h.connection_id);
      if (it == conns_.end() || !it->second->index || !it->second->arr) continue;
      const Conn& cand = *it->second;
      std::string folder;
      if (auto m = cand.index->movies.find(h.item); m != cand.index->movies.end())
        folder = m->second.path;
      else if (auto s = cand.index->series.find(h.item); s != cand.index->series.end())
        folder = s->second.path;
      if (folder.empty()) continue;
      const std::string local = apps::to_local(cand.maps, folder);
      // An item whose folder maps to no local path can't be shown to hold the file, so it is
      // passed over.
      if (local.empty() || !inside(target.path, local)) continue;
      c = it->second;
      item = h.item;
      map = cand.maps;
      break;
    }
  }
  if (!c) return fail(Error(kNotManaged));
  const apps::ArrClient client = c->arr->patient();
  const std::string name = app_name(client.kind());
  ReplaceResult out{.connection = c->row.name};
  const std::string key = apps::local_key(target.path);

  std::string app_path;
  Result<std::vector<apps::HistoryRecord>> history = fail(Error(ErrorKind::Internal, "not read"));
  // The two apps differ in how they delete and search, so each branch stores its own calls here
  // and the blocking and bookkeeping below are shared. File ids and episode ids are captured by
  // value, because the branch's variables are gone when the steps run.
  std::function<Status()> delete_step;
  std::function<Status()> search_step;
  if (kind == apps::kRadarr) {
    auto m = client.movie(ctx, item);
    if (!m) return fail(m.error());
    // The delete goes by file id, so the app's current file must be this very path. Otherwise a
    // newer file of the same movie could be deleted instead.
    if (!m->movie_file || m->movie_file->id <= 0 ||
        apps::local_key(apps::to_local(map, m->movie_file->path)) != key)
      return fail(Error::invalid(
          fmt::format("{} doesn't list this file as the movie's, so it can't replace it", name)));
    app_path = m->movie_file->path;
    history = client.movie_history(ctx, item);
    const int64_t file_id = m->movie_file->id;
    const bool monitored = m->monitored;
    delete_step = [&, file_id] { return client.delete_movie_file(ctx, file_id); };
    search_step = [&, monitored]() -> Status {
      // A movie that was unmonitored is turned on before the search, and it stays monitored
      // afterwards.
      if (!monitored) TRY(client.set_movies_monitored(ctx, {item}, true));
      return client.search_movies(ctx, {item});
    };
  } else {
    auto files = client.episode_files(ctx, item);
    if (!files) return fail(files.error());
    const apps::EpisodeFile* file = nullptr;
    for (const auto& f : *files)
      if (apps::local_key(apps::to_local(map, f.path)) == key) {
        file = &f;
        break;
      }
    if (file == nullptr)
      return fail(
          Error::invalid(fmt::format("{} doesn't list this file, so it can't replace it", name)));
    auto eps = client.episodes(ctx, item);
    if (!eps) return fail(eps.error());
    std::vector<int64_t> ids;
    // A file with two episodes gives two ids, and both are monitored and searched for again.
    for (const auto& e : *eps)
      if (e.episode_file_id == file->id) ids.push_back(e.id);
    if (ids.empty())
      return fail(Error::invalid(fmt::format("{} lists no episode for this file", name)));
    app_path = file->path;
    // One episode's history is read even if the file holds several. failed_grab gets the file's
    // path to find the record in it.
    history = client.episode_history(ctx, ids.front());
    const int64_t file_id = file->id;
    delete_step = [&, file_id] { return client.delete_episode_files(ctx, {file_id}); };
    search_step = [&, ids]() -> Status {
      TRY(client.set_episodes_monitored(ctx, ids, true));
      return client.search_episodes(ctx, ids);
    };
  }

  // Not being able to block the release doesn't stop the replacement. The note tells the person
  // that the same release isn't blocked.
  if (!history) {
    out.note = fmt::format("{}'s history couldn't be read ({}), so the release isn't blocked.",
                           name, history.error().message());
  } else if (const int64_t grab = apps::failed_grab(*history, app_path); grab > 0) {
    // Has to come before the search, or the search could pick the same release again.
    if (auto st = client.mark_failed(ctx, grab); st)
      out.blocklisted = true;
    else
      out.note = fmt::format("{} couldn't mark the release failed ({}), so it isn't blocked.", name,
                             st.error().message());
  } else {
    out.note = fmt::format(
        "{} has no record of downloading this file (it may have been imported by hand), so no "
        "release is blocked.",
        name);
  }

  // If this fails the function returns here, and no search for another file is started.
  TRY(delete_step());
  forget(*c, kind == apps::kRadarr ? 0 : item);
  request_refresh(c->row.id);
  rescans_.rescan_when_gone(target.library_id, target.roots, {target.path});
  deps_.log.info("replaced file", {{"by", person.name},
                                   {"item", target.title},
                                   {"integration", c->row.name},
                                   {"file", target.path},
                                   {"blocklisted", out.blocklisted}});
  // The file is already gone, so a failed search is reported in the note and not as an error. trim
  // removes the leading space that is left when there was no earlier note.
  if (auto st = search_step(); !st) {
    out.note = std::string(trim(
        fmt::format("{} The file is deleted, but the search for another failed ({}): search in {}.",
                    out.note, st.error().message(), name)));
  }
  return out;
}

}  // namespace vc::integrations
