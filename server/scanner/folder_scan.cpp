// One folder of one library for one scope: narrow the scope, list, compare
// with the stored rows, leave files still being written for later, probe
// the rest on the probe slots, store the results in batches, mark restored
// and missing rows, and tell the rest of the server.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/path.h"
#include "base/worker.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "library/library.h"
#include "parser/parser.h"
#include "scanner/listing.h"
#include "scanner/scanner.h"
#include "scanner/spelling.h"
#include "scanner/sync.h"
#include "scanner/trailers.h"

namespace vc::scanner {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBatchSize = 500;
constexpr size_t kSliceSize = 500;
constexpr int64_t kAnnounceOver = 200;
constexpr auto kFlushAfter = 1s;
constexpr auto kProgressEvery = 200ms;
// A failed probe (a slow share timing out) is tried again by a whole-folder
// scan once its row is this old, so a good file is not left without codecs
// for good.
constexpr auto kReprobeFailedAfter = std::chrono::hours(24);

enum class Kind { Unchanged, Unstable, Probed, Abandoned };

struct Job {
  Entry entry;
  std::optional<db::ListScanFilesRow> existing;
};

struct ScanResult {
  Entry entry;
  Kind kind = Kind::Unchanged;
  std::optional<db::ListScanFilesRow> existing;
  db::UpsertMediaFileParams params;
  std::optional<Error> probe_err;
  std::string parsed;  // a changed guess of an unchanged file
  bool extra = false;  // the extra kind of an unchanged file changed
};

std::string parse(std::string_view rel, const db::Library& lib) {
  const auto g = lib.type == "tv" ? parser::parse_episode(rel) : parser::parse_movie(rel);
  return json::encode(g);
}

Time added_at(Time mtime, Time now, bool first_scan) {
  if (!first_scan) return now;
  if (mtime == Time() || mtime.unix_nano() > now.unix_nano()) return now;
  return mtime;
}

std::string unreadable_error(const std::string& root, const std::vector<std::string>& folders) {
  auto b = library::below(root, folders.front());
  const std::string shown = b.ok ? b.rest : folders.front();
  if (folders.size() == 1) return fmt::format("couldn't read the folder {}", shown);
  return fmt::format("couldn't read {} folders, such as {}", folders.size(), shown);
}

Status set_extra(const Context& ctx, const db::Queries& q, int64_t id, const Entry& e) {
  std::optional<std::string_view> kind;
  if (!e.extra.empty()) kind = e.extra;
  TRY(q.set_media_file_extra(ctx, kind, id));
  return q.delete_episode_files_for_file(ctx, id);
}

// What a file's guess depends on besides its path: a folder whose every
// present file was named under the same one needs none named again.
std::string parsed_with(const db::Library& lib, const std::string& root) {
  return fmt::format("{} {} {}", parser::fingerprint(), lib.type, root);
}

struct Counters {
  ScanFinished* fin;
  std::vector<db::MediaFile>* added_rows;
  bool* guess_lost;  // a changed guess of an unchanged file was not saved
  // Why the first batch that did not commit was lost (a full disk, a
  // database locked past its wait): the scan's failure.
  std::optional<Error>* lost;
};

// One transaction per batch; counted only once it commits. A file whose
// write failed counts as failed, and so does every file of a batch that did
// not commit: the scan must never report a library complete when it is not.
void write(const Context& ctx, db::Transactions q, const log::Logger& flog,
           std::vector<ScanResult>& batch, Counters c) {
  if (batch.empty()) return;
  int64_t updated = 0, reparsed = 0, failed = 0;
  std::vector<db::MediaFile> added;
  auto st = q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    updated = reparsed = failed = 0;
    added.clear();
    for (auto& r : batch) {
      if (r.kind == Kind::Probed) {
        auto row = tx.upsert_media_file(ctx, r.params);
        if (!row) {
          flog.error("upsert media file", {{"file", r.entry.rel}, {"err", row.error()}});
          *c.guess_lost = true;
          ++failed;
          continue;
        }
        if (r.existing && r.existing->extra_kind.value_or("") != r.entry.extra) {
          if (auto se = set_extra(ctx, tx, row->id, r.entry); !se) {
            flog.error("set extra kind", {{"file", r.entry.rel}, {"err", se.error()}});
            ++failed;
            continue;
          }
        }
        if (r.probe_err) ++failed;
        if (r.existing)
          ++updated;
        else
          added.push_back(std::move(*row));
      } else {
        if (!r.parsed.empty()) {
          if (auto up = tx.update_media_file_parsed(ctx, r.parsed, r.existing->id); !up) {
            flog.error("update parsed name", {{"file", r.entry.rel}, {"err", up.error()}});
            *c.guess_lost = true;
            ++failed;
            continue;
          }
        }
        if (r.extra) {
          if (auto se = set_extra(ctx, tx, r.existing->id, r.entry); !se) {
            flog.error("set extra kind", {{"file", r.entry.rel}, {"err", se.error()}});
            ++failed;
            continue;
          }
        }
        ++reparsed;
      }
    }
    return ok();
  });
  if (!st) {
    // A full disk is the machine's state, not a fault of the scan: said
    // once a scan, as a warning (the scan's failure names it), not for
    // every batch it goes on refusing.
    const bool full = db::is_disk_full(st.error()) || st.error().is(ErrorKind::DiskFull);
    if (!ctx.done() && full && !*c.lost)
      flog.warn("save scanned files",
                {{"files", static_cast<int64_t>(batch.size())}, {"err", st.error()}});
    else if (!ctx.done() && !full)
      flog.error("save scanned files",
                 {{"files", static_cast<int64_t>(batch.size())}, {"err", st.error()}});
    c.fin->failed += static_cast<int64_t>(batch.size());
    *c.guess_lost = true;
    if (!ctx.done() && !*c.lost) *c.lost = st.error();
    return;
  }
  c.fin->reparsed += reparsed;
  c.fin->updated += updated;
  c.fin->failed += failed;
  c.fin->added += static_cast<int64_t>(added.size());
  for (auto& a : added) c.added_rows->push_back(std::move(a));
}

void keep_moved_dates(const Context& ctx, db::Statements<db::MediaFileQueries> q,
                      const log::Logger& log, Time now, int64_t library_id,
                      const std::vector<db::MediaFile>& added) {
  const std::string since = db::format_time(now.add(-std::chrono::hours(720)));
  auto missing = q.get<db::MediaFileQueries>().list_recently_missing_files(ctx, library_id, since);
  if (!missing) {
    log.error("list missing files", {{"library", library_id}, {"err", missing.error()}});
    return;
  }
  if (missing->empty()) return;
  std::map<std::pair<int64_t, std::string>, std::vector<std::string>> dates;
  for (const auto& m : *missing) dates[{m.size, m.mtime}].push_back(m.added_at);
  std::map<std::pair<int64_t, std::string>, size_t> taken;
  auto st = q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    taken.clear();
    for (const auto& row : added) {
      const auto key = std::make_pair(row.size, row.mtime);
      auto it = dates.find(key);
      if (it == dates.end()) continue;
      size_t& next = taken[key];
      if (next >= it->second.size()) continue;
      if (auto s = tx.set_media_file_added_at(ctx, it->second[next++], row.id); !s)
        log.error("keep added date", {{"file", row.path}, {"err", s.error()}});
    }
    return ok();
  });
  if (!st) log.error("keep added dates", {{"library", library_id}, {"err", st.error()}});
}

// True when the library's scan time (and with it its cleared error) was
// stored.
bool set_scanned(const Context& ctx, const db::LibraryQueries& q, const log::Logger& flog, Time now,
                 int64_t library_id, int64_t folder_id) {
  const std::string at = db::format_time(now);
  if (folder_id != 0) {
    if (auto s = q.set_library_folder_scanned_at(ctx, at, folder_id); !s)
      flog.error("set scanned_at", {{"folder", folder_id}, {"err", s.error()}});
  }
  if (auto s = q.set_library_scanned_at(ctx, at, library_id); !s) {
    flog.error("set scanned_at", {{"err", s.error()}});
    return false;
  }
  auto folders = q.list_library_folders(ctx, library_id);
  if (!folders) {
    flog.error("read folders", {{"err", folders.error()}});
    return true;
  }
  for (const auto& f : *folders) {
    if (f.id == folder_id || !f.last_scan_error) continue;
    if (auto s = q.set_library_scan_error(ctx, f.last_scan_error, f.last_scan_error_at, library_id);
        !s)
      flog.error("keep scan error", {{"err", s.error()}});
    break;
  }
  return true;
}

template <class Fn>
void in_slices(const std::vector<int64_t>& ids, Fn fn) {
  for (size_t i = 0; i < ids.size(); i += kSliceSize) {
    const size_t n = std::min(kSliceSize, ids.size() - i);
    fn(std::span<const int64_t>(ids.data() + i, n));
  }
}

}  // namespace

void Scanner::set_scan_error(const Context& ctx, int64_t library_id, int64_t folder_id,
                             const std::string& text) {
  const std::string at = db::format_time(now());
  if (folder_id != 0) {
    if (auto s =
            q_.get<db::LibraryQueries>().set_library_folder_scan_error(ctx, text, at, folder_id);
        !s)
      log_.error("set scan error",
                 {{"library", library_id}, {"folder", folder_id}, {"err", s.error()}});
  }
  if (auto s = q_.get<db::LibraryQueries>().set_library_scan_error(ctx, text, at, library_id); !s) {
    log_.error("set scan error", {{"library", library_id}, {"err", s.error()}});
    // Still the library's last error: the admin hears it from here.
    std::lock_guard lock(mu_);
    unsaved_[library_id] = {.text = text, .at = now()};
    return;
  }
  forget_unsaved(library_id);
}

void Scanner::forget_unsaved(int64_t library_id) {
  std::lock_guard lock(mu_);
  unsaved_.erase(library_id);
}

std::optional<UnsavedScanError> Scanner::unsaved_error(int64_t library_id) const {
  std::lock_guard lock(mu_);
  auto it = unsaved_.find(library_id);
  if (it == unsaved_.end()) return std::nullopt;
  return it->second;
}

Result<ScanFinished> Scanner::fail_scan(const Context& ctx, const log::Logger& flog,
                                        const db::Library& lib, const db::LibraryFolder& folder,
                                        const std::string& root, const Error& err, FailLog logging,
                                        FailRecord record) {
  if (logging == FailLog::Warn) flog.warn("scan skipped", {{"reason", err.message()}});
  bus_.publish(kScanFailed, ScanFailed{lib.id, root, err.message()});
  // A scan stopped by the shutdown is no fault of the folder.
  if (record == FailRecord::Always || !ctx.done())
    set_scan_error(ctx, lib.id, folder.id, err.message());
  return fail(err);
}

Result<ScanFinished> Scanner::scan_folder(const Context& ctx,
                                          const std::vector<std::string>& other_roots,
                                          const Scope& scope, const db::Library& lib,
                                          const db::LibraryFolder& folder) {
  const Time start = now();
  const auto steady_start = clock_->steady_now();
  const std::string root = path::clean(folder.path);
  ScanFinished fin;
  fin.library_id = lib.id;

  // Narrow a path scope to this folder.
  bool whole = scope.full;
  std::vector<std::string> kept;
  if (!whole) {
    for (const auto& p : scope.paths) {
      auto b = library::below(root, p);
      if (!b.ok || in_ignored_dir(b.rest)) continue;
      if (b.rest.empty()) {
        whole = true;
        break;
      }
      kept.push_back(p);
    }
    if (!whole && kept.empty()) {
      fin.partial = true;
      return fin;
    }
  }
  fin.partial = !whole;
  const log::Logger flog = log_.with({{"library", lib.id}, {"path", root}});

  if (opts_.reach) {
    if (auto r = opts_.reach(ctx, root); !r)
      return fail_scan(ctx, flog, lib, folder, root, r.error(), FailLog::Warn,
                       FailRecord::UnlessStopped);
  }
  {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      // The whole system error, path and reason, so the admin sees which
      // folder and why.
      const Error e = Error::from_errno(errno, "stat " + root);
      return fail_scan(ctx, flog, lib, folder, root,
                       Error(ErrorKind::NotFound,
                             fmt::format("library root is not accessible: {}", e.message())),
                       FailLog::Warn, FailRecord::Always);
    }
    if (!S_ISDIR(st.st_mode))
      return fail_scan(ctx, flog, lib, folder, root,
                       Error(ErrorKind::Invalid, "library root is not accessible"), FailLog::Warn,
                       FailRecord::Always);
  }

  // List.
  std::vector<Entry> entries;
  std::vector<std::string> handled, unreadable;
  bool root_empty = false;
  if (whole) {
    auto c = collect(ctx, root, root, opts_.sidecars);
    if (!c)
      return fail_scan(ctx, flog, lib, folder, root, c.error(), FailLog::Quiet,
                       FailRecord::UnlessStopped);
    entries = std::move(c->entries);
    unreadable = std::move(c->unreadable);
    root_empty = c->root_empty;
    // Listed: what the folder held is known from here, while its files
    // are still being probed.
    std::lock_guard lock(mu_);
    walked_[root] = steady_start;
  } else {
    auto c =
        collect_paths(ctx, root, spell_paths(ctx, q_, log_, lib.id, root, kept), opts_.sidecars);
    if (!c)
      return fail_scan(ctx, flog, lib, folder, root, c.error(), FailLog::Quiet,
                       FailRecord::UnlessStopped);
    entries = std::move(c->entries);
    handled = std::move(c->handled);
  }

  // Known rows, minus those of the library's other folders.
  std::unordered_map<std::string, db::ListScanFilesRow> known;
  {
    std::vector<db::ListScanFilesRow> rows;
    if (whole) {
      rows = TRY(q_.get<db::MediaFileQueries>().list_scan_files(ctx, lib.id));
    } else {
      std::set<int64_t> seen_ids;
      for (const auto& p : handled) {
        auto under = TRY(q_.get<db::MediaFileQueries>().list_scan_files_under(
            ctx, lib.id, p, path::range_start(p), path::range_end(p)));
        for (auto& r : under)
          if (seen_ids.insert(r.id).second) rows.push_back(std::move(r));
      }
    }
    for (auto& r : rows) {
      bool other = false;
      for (const auto& o : other_roots)
        if (library::below(o, r.path).ok) other = true;
      if (!other) known.emplace(r.path, std::move(r));
    }
  }

  // An unmounted disk or share leaves an empty mount point: its rows are not
  // gone, the folder is out of reach.
  if (whole && root_empty) {
    const bool present_below = std::any_of(known.begin(), known.end(), [&](const auto& kv) {
      return kv.second.status == "present" && library::below(root, kv.first).ok;
    });
    if (present_below)
      return fail_scan(
          ctx, flog, lib, folder, root,
          Error(ErrorKind::NotFound, "library root is not accessible: the folder is empty"),
          FailLog::Warn, FailRecord::Always);
  }

  std::set<std::string> seen;
  for (const auto& e : entries) seen.insert(e.path);

  const int64_t total = static_cast<int64_t>(entries.size());
  const bool announced_scan = whole || total > kAnnounceOver;
  struct ClearProgress {
    Scanner* s;
    int64_t id;
    bool on;
    ~ClearProgress() {
      if (on) s->clear_progress(id);
    }
  } clear_at_end{this, lib.id, announced_scan};
  if (announced_scan) {
    flog.info("scan started", {{"files", total}, {"partial", !whole}});
    set_progress(lib.id, 0, total, "");
    bus_.publish(kScanStarted, ScanStarted{lib.id, total});
  }

  const int64_t token = start.unix_nano();
  const bool first_scan = !folder.last_scanned_at.has_value();
  // Naming a file is most of what an unchanged rescan costs: an unchanged
  // present file keeps its guess while the folder was last named under
  // what names it now. Anything else is named again and its guess compared.
  const std::string naming = parsed_with(lib, root);
  bool names_current = false;
  if (folder.id != 0) {
    auto stored = q_.get<db::LibraryQueries>().get_library_folder_parsed_with(ctx, folder.id);
    if (!stored) flog.error("read folder naming", {{"err", stored.error()}});
    names_current = stored && *stored == naming;
  }
  bool guess_lost = false;
  std::optional<Error> lost;
  const Time now_at_start = start;

  // The pipeline: a feeder, Workers probing workers, results here.
  Channel<Job> jobs(1);
  Channel<ScanResult> results(1);
  auto process = [&](Job job) -> ScanResult {
    ScanResult r;
    r.entry = std::move(job.entry);
    r.existing = std::move(job.existing);
    const Duration age = now().since(r.entry.mtime);
    const Duration neg_age = r.entry.mtime.since(now());
    if (opts_.stable_for > Duration::zero() &&
        ((age > Duration::zero() && age < opts_.stable_for) ||
         (neg_age >= Duration::zero() && neg_age < opts_.stable_for))) {
      r.kind = Kind::Unstable;
      return r;
    }
    r.kind = Kind::Probed;
    const Time t = now();
    auto& p = r.params;
    p.library_id = lib.id;
    p.path = r.entry.path;
    p.size = r.entry.size;
    p.mtime = db::format_time(r.entry.mtime);
    p.added_at = db::format_time(added_at(r.entry.mtime, t, first_scan));
    p.parsed = parse(r.entry.rel, lib);
    p.last_seen_at = db::format_time(t);
    p.seen_in_scan = token;
    if (!r.entry.extra.empty()) p.extra_kind = r.entry.extra;
    if (!probes_.acquire(ctx)) {
      r.kind = Kind::Abandoned;
      return r;
    }
    auto info = probe_.probe(ctx, r.entry.path);
    probes_.release();
    if (!info) {
      r.probe_err = info.error();
      p.probe_error = info.error().message();
      return r;
    }
    if (auto enc = probe::encode(*info)) p.probe = *enc;
    p.container = info->container;
    p.duration_ms = info->duration_ms;
    if (!info->video.empty()) {
      const auto& v = info->video.front();
      p.video_codec = v.codec;
      p.width = v.width;
      p.height = v.height;
      p.hdr = v.hdr;
      if (v.hdr == "dolbyvision") p.dv_profile = v.dv_profile;
    }
    if (!info->audio.empty()) p.audio_codec = info->audio.front().codec;
    return r;
  };
  auto unchanged = [&](const Entry& e, const db::ListScanFilesRow& k) {
    if (k.size != e.size || k.mtime != db::format_time(e.mtime)) return false;
    if (k.hdr == "dolbyvision" && (!k.dv_profile || k.dv_outdated == 1)) return false;
    if (whole && !k.unprobed_since.empty() &&
        now_at_start.since(db::parse_time(k.unprobed_since)) >= kReprobeFailedAfter)
      return false;
    return true;
  };

  // The scan's own tasks, all joined before it returns.
  TaskSet workers;
  for (int64_t i = 0; i < opts_.workers; ++i) {
    workers.spawn([&] {
      while (auto job = jobs.receive(std::nullopt)) {
        if (!results.send(ctx, process(std::move(*job)))) {
          // Results are no longer read once the scan ended; drain the jobs.
          continue;
        }
      }
    });
  }
  // Unchanged files need no worker: they are settled on this thread (below)
  // while the workers probe the rest, so an unchanged rescan hands nothing
  // between threads.
  std::vector<const db::ListScanFilesRow*> unchanged_rows(entries.size(), nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto it = known.find(entries[i].path);
    if (it != known.end() && unchanged(entries[i], it->second)) unchanged_rows[i] = &it->second;
  }
  TaskSet feeder;
  feeder.spawn([&] {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (ctx.done()) break;
      if (unchanged_rows[i]) continue;
      const Entry& e = entries[i];
      auto it = known.find(e.path);
      std::optional<db::ListScanFilesRow> row;
      if (it != known.end()) row = it->second;
      if (!jobs.send(ctx, Job{e, std::move(row)})) break;
    }
    jobs.close();
    workers.join();
    results.close();
  });

  std::vector<ScanResult> batch;
  std::optional<std::chrono::steady_clock::time_point> flush_at;
  std::vector<db::MediaFile> added_rows;
  std::vector<int64_t> restore_ids;
  std::vector<std::string> skipped_paths;
  std::optional<Time> latest_skipped;
  int64_t handled_count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_progress;
  const Counters counters{&fin, &added_rows, &guess_lost, &lost};
  // After each file: a full batch is written, a started one within
  // kFlushAfter; progress now and then.
  auto after_file = [&](const std::string& rel) {
    if (batch.size() >= kBatchSize) {
      write(ctx, q_, flog, batch, counters);
      batch.clear();
      flush_at.reset();
    } else if (!batch.empty() && !flush_at) {
      flush_at = std::chrono::steady_clock::now() + kFlushAfter;
    }
    ++handled_count;
    if (announced_scan) {
      const auto t = clock_->steady_now();
      if (!last_progress || t - *last_progress > kProgressEvery || handled_count == total) {
        last_progress = t;
        set_progress(lib.id, handled_count, total, rel);
      }
    }
  };
  for (size_t i = 0; i < entries.size() && !ctx.done(); ++i) {
    const db::ListScanFilesRow* k = unchanged_rows[i];
    if (!k) continue;
    const Entry& e = entries[i];
    ++fin.unchanged;
    if (k->status != "present") restore_ids.push_back(k->id);
    // A changed guess (the parser learnt something) or extra kind is written.
    std::string reparsed;
    if (!names_current || k->status != "present") {
      std::string fresh = parse(e.rel, lib);
      if (fresh != k->parsed) reparsed = std::move(fresh);
    }
    const bool extra = k->extra_kind.value_or("") != e.extra;
    if (!reparsed.empty() || extra) {
      ScanResult r;
      r.entry = e;
      r.kind = Kind::Unchanged;
      r.existing = *k;
      r.parsed = std::move(reparsed);
      r.extra = extra;
      batch.push_back(std::move(r));
    }
    after_file(e.rel);
  }
  for (;;) {
    bool timed_out = false;
    auto r = results.receive(flush_at, &timed_out);
    if (!r) {
      if (timed_out) {
        write(ctx, q_, flog, batch, counters);
        batch.clear();
        flush_at.reset();
        continue;
      }
      break;
    }
    const std::string rel = r->entry.rel;
    switch (r->kind) {
      case Kind::Unchanged:  // settled before the loop; never sent
        break;
      case Kind::Unstable:
        ++fin.skipped;
        skipped_paths.push_back(r->entry.path);
        if (!latest_skipped || r->entry.mtime.unix_nano() > latest_skipped->unix_nano())
          latest_skipped = r->entry.mtime;
        break;
      case Kind::Probed:
        if (r->probe_err)
          flog.warn("probe failed", {{"file", r->entry.rel}, {"err", *r->probe_err}});
        batch.push_back(std::move(*r));
        break;
      case Kind::Abandoned:
        break;
    }
    after_file(rel);
  }
  feeder.join();
  write(ctx, q_, flog, batch, counters);
  batch.clear();
  if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));

  // Restored and missing rows.
  const std::string seen_at = db::format_time(now());
  in_slices(restore_ids, [&](std::span<const int64_t> ids) {
    auto n = q_.get<db::MediaFileQueries>().mark_media_files_seen(ctx, seen_at, token, ids);
    if (!n)
      flog.error("mark present", {{"files", static_cast<int64_t>(ids.size())}, {"err", n.error()}});
    else
      fin.restored += *n;
  });
  std::vector<int64_t> gone;
  for (const auto& [p, k] : known) {
    if (k.status != "present" || seen.contains(p)) continue;
    // Rows below a sub-folder that could not be read are not known to be gone.
    bool unread = false;
    for (const auto& u : unreadable)
      if (library::below(u, p).ok) unread = true;
    if (!unread) gone.push_back(k.id);
  }
  std::sort(gone.begin(), gone.end());
  in_slices(gone, [&](std::span<const int64_t> ids) {
    auto n = q_.get<db::MediaFileQueries>().mark_media_files_missing(ctx, ids);
    if (!n)
      flog.error("mark missing", {{"err", n.error()}});
    else
      fin.missing += *n;
  });

  if (!added_rows.empty() && folder.last_scanned_at)
    keep_moved_dates(ctx, q_, log_, now(), lib.id, added_rows);

  fin.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady_now() - steady_start)
          .count();
  if (whole) {
    if (set_scanned(ctx, q_, flog, now(), lib.id, folder.id)) forget_unsaved(lib.id);
    // Every present file below is now named as this build names it: those
    // listed were named or kept, those not listed are missing. Rows below a
    // sub-folder that could not be read were neither.
    if (!names_current && !guess_lost && unreadable.empty() && folder.id != 0) {
      if (auto s =
              q_.get<db::LibraryQueries>().set_library_folder_parsed_with(ctx, naming, folder.id);
          !s)
        flog.error("set folder naming", {{"err", s.error()}});
    }
    if (!unreadable.empty())
      set_scan_error(ctx, lib.id, folder.id, unreadable_error(root, unreadable));
  }
  // Files the database did not keep: the scan failed for them, and the
  // library says so until a scan stores them (they still differ from the
  // stored rows, so the next one does).
  if (lost) {
    const std::string why =
        db::is_disk_full(*lost)
            ? std::string(
                  "could not save the scanned files: the server's disk is full: free "
                  "some space on the disk that holds its data folder, then scan again")
            : fmt::format("could not save the scanned files: {}", lost->message());
    bus_.publish(kScanFailed, ScanFailed{lib.id, root, why});
    set_scan_error(ctx, lib.id, folder.id, why);
  }

  const int64_t writes = fin.added + fin.updated + fin.reparsed;
  const bool changed = writes > 0 || fin.restored + fin.missing > 0;
  if (changed && lib.type == "movie") {
    if (auto lt = link_trailers(ctx, q_, lib); !lt && !ctx.done())
      flog.error("link trailers", {{"err", lt.error()}});
  }
  if (changed) {
    fin.announced = writes == 0 || !opts_.matches_after || !opts_.matches_after();
  }
  if (whole || changed || fin.failed + fin.skipped > 0) {
    flog.info("scan finished", {{"partial", fin.partial},
                                {"added", fin.added},
                                {"updated", fin.updated},
                                {"unchanged", fin.unchanged},
                                {"reparsed", fin.reparsed},
                                {"restored", fin.restored},
                                {"missing", fin.missing},
                                {"skipped", fin.skipped},
                                {"failed", fin.failed},
                                {"dur", std::chrono::duration_cast<Duration>(
                                            std::chrono::milliseconds(fin.duration_ms))}});
    bus_.publish_local(kScanFinished, fin);
  }
  if (fin.announced) bus_.publish(events::kLibraryChanged, LibraryChanged{lib.id});

  if (!skipped_paths.empty() && opts_.stable_for > Duration::zero()) {
    const Duration age = now().since(*latest_skipped);
    Duration delay = std::clamp(opts_.stable_for - age, Duration::zero(), 2 * opts_.stable_for);
    delay += 250ms;
    const int64_t id = lib.id;
    start_timer(delay, [this, id, paths = std::move(skipped_paths)]() mutable {
      request_paths(id, std::move(paths));
    });
  }
  return fin;
}

}  // namespace vc::scanner
