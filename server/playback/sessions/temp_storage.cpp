/*
 * Walks the session folders on disk, adds up their bytes, and refuses or stops sessions when a
 * limit is broken. resources() measures under resource_mu_ and publishes a copy, which
 * last_resources() serves while it is young; admit() and check() work from a new reading. check()
 * matches the folders against the session owner's list and hands the stops to that owner or to the
 * live callback, after letting go of resource_mu_. Removals take the same mutex, so they wait for
 * a measurement in progress.
 */
#include "playback/sessions/temp_storage.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/path.h"
#include "bgwork/bgwork.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;

constexpr Duration kReadingFresh = std::chrono::seconds(5);

int64_t ms_of(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Sessions come and go while a walk runs, so a path that disappears is treated as holding nothing
// instead of failing the measurement.
bool vanished(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

Error fs_error(const std::error_code& ec, std::string_view what) {
  return Error::from_errno(ec.value(), what);
}

// Built from the sentinel so that callers can test is(kErrStorageUnavailable); the reason follows
// its text, as in "playback temporary storage unavailable: cache byte limit".
Error storage_error(std::string_view reason) {
  return Error(kErrStorageUnavailable)
      .with_message(fmt::format("{}: {}", kErrStorageUnavailable.message, reason));
}

// The directories directly inside a folder; a missing folder has none.
Result<std::vector<fs::directory_entry>> folders_in(const std::string& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (vanished(ec)) return out;
    return fail(fs_error(ec, "list " + folder));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fs_error(ec, "list " + folder));
    std::error_code sec;
    // symlink_status looks at the link itself, so a link to a directory is not listed. If the
    // status cannot be read the type is not directory and the entry is skipped.
    if (it->symlink_status(sec).type() == fs::file_type::directory) out.push_back(*it);
  }
  // A failed increment makes the iterator equal to the end, which leaves the loop, so the error
  // has to be looked at again here.
  if (ec) return fail(fs_error(ec, "list " + folder));
  return out;
}

}  // namespace

TempStorage::TempStorage(std::string root, ResourceLimits limits, StorageSessions& sessions,
                         Clock& clock, log::Logger log)
    : root_(std::move(root)),
      limits_(std::move(limits)),
      sessions_(sessions),
      clock_(clock),
      log_(std::move(log)) {}

// Adds one folder's tree to both its own entry and the totals in snap. The entry is appended only
// at the end: after an error the totals include the files counted so far, but the folder is absent
// from snap.sessions.
Status TempStorage::scan_session(const std::string& folder, std::string kind, std::string id,
                                 ResourceSnapshot& snap) const {
  SessionResources entry{.kind = std::move(kind), .id = std::move(id)};
  // Depth-first over the folder's tree; links are counted as nothing and
  // never followed.
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (vanished(ec)) continue;
      return fail(fs_error(ec, "walk " + dir));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      fs::file_status st = it->symlink_status(sec);
      if (sec) {
        if (vanished(sec)) continue;
        return fail(fs_error(sec, "walk " + it->path().string()));
      }
      if (st.type() == fs::file_type::directory) {
        pending.push_back(it->path().string());
        continue;
      }
      if (st.type() != fs::file_type::regular) continue;
      // The count is the one in snap, so the limit spans all folders measured into the same
      // snapshot. It is tested before counting: file 100,001 fails the walk with 100,000 counted.
      if (snap.temporary_files >= kMaxScanFiles)
        return fail(Error::internal("playback cache scan file limit reached"));
      // This is the file's length, not the blocks it occupies, so a sparse file counts in full.
      uintmax_t size = fs::file_size(it->path(), sec);
      if (sec) {
        if (vanished(sec)) continue;
        return fail(fs_error(sec, "size " + it->path().string()));
      }
      entry.bytes += static_cast<int64_t>(size);
      entry.files += 1;
      snap.temporary_bytes += static_cast<int64_t>(size);
      snap.temporary_files += 1;
    }
    if (ec && !vanished(ec)) return fail(fs_error(ec, "walk " + dir));
  }
  snap.sessions.push_back(std::move(entry));
  return ok();
}

// Climbs one parent at a time until stat succeeds: for "/a/b/c" with only "/a" present the answer
// is "/a". The climb ends where a path is its own parent, so the result may be a path that stat
// could not read.
std::string nearest_existing(const std::string& folder) {
  std::string at = path::clean(folder);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) return at;
    std::string parent(path::dir(at));
    if (parent.empty()) parent = ".";
    if (parent == at) return at;
    at = parent;
  }
}

// The caller holds resource_mu_, which guards live_root_. An error is returned beside the partial
// snapshot, and scan_complete turns true only after both the walk and the free-space query
// succeed.
ResourceReading TempStorage::resources_locked() {
  ResourceReading out;
  ResourceSnapshot& s = out.snapshot;
  s.at = clock_.now();
  s.max_cache_bytes = limits_.max_cache_bytes;
  s.max_session_bytes = limits_.max_session_bytes;
  s.min_free_bytes = limits_.min_free_bytes;
  s.event_ahead_ms = ms_of(limits_.event_ahead);
  s.event_keep_behind_ms = ms_of(limits_.event_keep_behind);

  auto measure = [&]() -> Status {
    std::string live = live_root_.empty() ? "" : path::clean(live_root_);
    for (const auto& e : TRY(folders_in(root_))) {
      std::string p = e.path().string();
      // The live folder may lie inside the root. Without this skip its bytes would be counted
      // twice, once as a single "file" entry and once per output below.
      if (!live.empty() && path::clean(p) == live) continue;
      TRY(scan_session(p, "file", e.path().filename().string(), s));
    }
    if (!live.empty())
      for (const auto& e : TRY(folders_in(live_root_)))
        TRY(scan_session(e.path().string(), "live", e.path().filename().string(), s));
    return ok();
  };
  if (Status st = measure(); !st) {
    out.err = std::move(st).error();
    return out;
  }
  // check() relies on this order to break ties between equal sizes; "file" sorts before "live".
  std::stable_sort(s.sessions.begin(), s.sessions.end(), [](const auto& a, const auto& b) {
    return std::tie(a.kind, a.id) < std::tie(b.kind, b.id);
  });
  std::string volume = nearest_existing(root_);
  auto free = limits_.free ? limits_.free(volume) : bgwork::free_bytes(volume);
  if (!free) {
    out.err = std::move(free).error();
    return out;
  }
  s.free_bytes = *free;
  s.scan_complete = true;
  return out;
}

ResourceReading TempStorage::resources() {
  ResourceReading reading;
  {
    std::lock_guard lock(resource_mu_);
    reading = resources_locked();
  }
  last_.store(std::make_shared<const ResourceReading>(reading));
  return reading;
}

// The comparison is strict: a reading 4 s old is served, one of exactly 5 s is replaced. A
// remembered reading that carries an error is served in the same way.
ResourceReading TempStorage::last_resources() {
  auto last = last_.load();
  if (last && clock_.now().since(last->snapshot.at) < kReadingFresh) return *last;
  return resources();
}

// Reaching the cache limit is enough to refuse here, while check() stops sessions only above it.
// Free space equal to the reserve is still admitted.
Status TempStorage::admit() {
  ResourceReading r = resources();
  if (r.err) return fail(storage_error("measure temporary volume: " + r.err->message()));
  const ResourceSnapshot& s = r.snapshot;
  if (limits_.max_cache_bytes > 0 && s.temporary_bytes >= limits_.max_cache_bytes)
    return fail(storage_error("cache byte limit"));
  // The reserve is tested for being positive before the cast, since a negative one would turn into
  // a huge unsigned number.
  if (s.free_bytes && limits_.min_free_bytes > 0 &&
      *s.free_bytes < static_cast<uint64_t>(limits_.min_free_bytes))
    return fail(storage_error("free-space reserve"));
  return ok();
}

void TempStorage::stop_for_storage(const std::string& session_id, std::string_view reason) {
  Error err = storage_error(reason);
  // The owner answers false when the session already has a storage failure, so a repeated stop is
  // not logged again.
  if (!sessions_.stop_for_storage(session_id, err)) return;
  log_.warn("playback session stopped for temporary storage",
            {{"session", session_id}, {"reason", reason}});
}

void TempStorage::check() {
  std::lock_guard watch(watch_mu_);
  ResourceReading r = resources();
  if (r.err) {
    log_.warn("cannot measure playback temporary storage", {{"err", *r.err}});
    return;
  }
  ResourceSnapshot& s = r.snapshot;
  std::function<void(const std::string&)> stop_live;
  {
    // The callback is copied under the lock and called later without it. The mutex is not
    // recursive, so a callback that removes a folder through this object would otherwise deadlock.
    std::lock_guard lock(resource_mu_);
    stop_live = stop_live_;
  }
  StorageSessions::OnDisk on_disk = sessions_.sessions_on_disk();

  struct Candidate {
    // Points into s.sessions, which must not grow or be reordered while candidates exist; the
    // second scan below therefore fills a snapshot of its own.
    const SessionResources* entry;
    std::optional<StoredSession> session;  // none: a live TV output
    int64_t bytes;
  };
  std::vector<Candidate> candidates;
  // Bytes that are in the reading but already on their way out. Counting them keeps a slow removal
  // from causing further stops on the next check.
  int64_t released = 0;
  std::set<std::string> live_present;
  for (const SessionResources& e : s.sessions) {
    if (e.kind == "file") {
      auto it = on_disk.by_folder.find(e.id);
      if (it == on_disk.by_folder.end()) {
        // A folder without a session still counts towards the cache but is no candidate, as there
        // is nobody to stop.
        if (on_disk.removing.contains(e.id)) released += e.bytes;
      } else if (it->second.storage_failed) {
        released += e.bytes;
      } else {
        candidates.push_back({&e, it->second, e.bytes});
      }
    } else {
      live_present.insert(e.id);
      if (stopped_live_.contains(e.id))
        released += e.bytes;
      else if (stop_live)
        candidates.push_back({&e, std::nullopt, e.bytes});
    }
  }
  // Forgetting an id once its folder is gone lets a later output of the same name be stopped
  // again.
  std::erase_if(stopped_live_, [&](const std::string& id) { return !live_present.contains(id); });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.bytes > b.bytes; });

  auto stop = [&](const Candidate& c, std::string_view reason) {
    released += c.bytes;
    if (c.session) {
      stop_for_storage(c.session->id, reason);
      return;
    }
    log_.warn("live TV session stopped for temporary storage",
              {{"session", c.entry->id}, {"bytes", c.bytes}, {"reason", reason}});
    stopped_live_.insert(c.entry->id);
    stop_live(c.entry->id);
  };

  std::vector<Candidate> rest;
  for (Candidate& c : candidates) {
    // A VOD session over its limit gets a second look: after catch_up its folder is scanned again.
    // With a limit of 512 MiB, one that shrinks from 600 to 100 MiB stays, and the total drops by
    // 500 MiB. If the scan fails, the old size stands.
    if (limits_.max_session_bytes > 0 && c.bytes > limits_.max_session_bytes && c.session &&
        c.session->vod) {
      sessions_.catch_up(c.session->id);
      ResourceSnapshot again;
      if (scan_session(path::join(root_, c.entry->id), "file", c.entry->id, again)) {
        s.temporary_bytes += again.temporary_bytes - c.bytes;
        c.bytes = again.temporary_bytes;
      }
    }
    if (limits_.max_session_bytes > 0 && c.bytes > limits_.max_session_bytes)
      stop(c, "session byte limit");
    else
      rest.push_back(c);
  }
  // Judges by what will remain after the stops so far. With 8 GiB free and a reserve of 10 GiB,
  // two stops of 1 GiB each give 10, which is no longer below the reserve.
  auto over = [&] {
    if (limits_.max_cache_bytes > 0 && s.temporary_bytes - released > limits_.max_cache_bytes)
      return true;
    return s.free_bytes && limits_.min_free_bytes > 0 &&
           static_cast<int64_t>(*s.free_bytes) + released < limits_.min_free_bytes;
  };
  for (const Candidate& c : rest) {
    if (!over()) break;
    stop(c, "cache byte limit or free-space reserve");
  }
}

void TempStorage::watch(const Context& ctx) {
  while (!ctx.wait_for(kStorageCheckInterval)) check();
}

// Folder and callback change under one lock, so a measurement never sees a half-made change. With
// an empty callback live output is measured but not stopped.
void TempStorage::set_live_cache(std::string folder,
                                 std::function<void(const std::string&)> stop_live) {
  std::lock_guard lock(resource_mu_);
  live_root_ = std::move(folder);
  stop_live_ = std::move(stop_live);
}

Status TempStorage::remove_output_dir(const std::string& folder) {
  std::string root = path::clean(root_);
  std::string target = path::clean(folder);
  // Only the server's own folders: never the root, never outside it, so a
  // bad name cannot turn a removal onto the library.
  if (target == root || !path::is_within(target, root))
    return fail(Error::invalid("remove " + folder + ": not a folder of the sessions root"));
  std::lock_guard lock(resource_mu_);
  std::error_code ec;
  // remove_all deletes a link itself, never what it points to.
  fs::remove_all(target, ec);
  if (ec) return fail(fs_error(ec, "remove " + folder));
  return ok();
}

// Guards the deletions in clean(): an unreadable folder, an entry that is not a regular file or an
// unknown name all answer no. "r3-00012.m4s.tmp" matches; "seg1.m4s" does not, because five digits
// are required.
bool only_session_files(const std::string& folder) {
  static const std::regex kSessionFile(
      R"(^(index\.m3u8|init\.mp4|seg\d{5}\.m4s|r\d+(\.m3u8|-init\.mp4|-\d{5}\.m4s))(\.tmp)?$)");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular || sec) return false;
    if (!std::regex_match(it->path().filename().string(), kSessionFile)) return false;
  }
  // An increment that failed ends the loop with entries unseen, so the answer is yes only without
  // an error.
  return !ec;
}

Status TempStorage::clean() {
  std::error_code ec;
  {
    std::lock_guard lock(resource_mu_);
    fs::remove_all(root_, ec);
  }
  if (ec) return fail(fs_error(ec, "remove " + root_));
  fs::create_directories(root_, ec);
  if (ec) return fail(fs_error(ec, "create " + root_));
  // The mode given at creation is subject to the umask, so it is set explicitly.
  fs::permissions(root_, fs::perms(0755), ec);
  if (ec) return fail(fs_error(ec, "chmod " + root_));

  static const std::regex kSessionId("^[0-9a-f]{16}$");
  std::string transcode(path::dir(path::clean(root_)));
  // Collected first and removed afterwards, so that the directory does not change while it is
  // being listed.
  std::vector<fs::directory_entry> old;
  fs::directory_iterator it(transcode, ec);
  if (ec) return fail(fs_error(ec, "list " + transcode));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fs_error(ec, "list " + transcode));
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) old.push_back(*it);
  }
  for (const auto& e : old) {
    std::string p = e.path().string();
    // Both tests must pass: a name of 16 lowercase hex digits and contents that are session files
    // only.
    if (!std::regex_match(e.path().filename().string(), kSessionId) || !only_session_files(p))
      continue;
    std::error_code rec;
    std::lock_guard lock(resource_mu_);
    // A folder that cannot go is left behind; it is not the server's to fail on.
    fs::remove_all(p, rec);
  }
  return ok();
}

}  // namespace vc::playback
