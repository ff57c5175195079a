// The sweep: brings the thumbnail folder and the table back in step with
// the catalogue.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/path.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "trickplay/generator.h"

namespace vc::trickplay {
namespace fs = std::filesystem;
namespace {

// 720 hours are 30 days.
constexpr auto kLongMissing = std::chrono::hours(720);

// Takes the row's last update as the time the file went missing. A time that parses to zero
// answers false, so an unreadable date never costs a file its thumbnails.
bool long_missing(std::string_view status, std::string_view updated_at, Time cutoff) {
  if (status != "missing") return false;
  const Time t = db::parse_time(updated_at);
  return !t.is_zero() && t < cutoff;
}

// An entry's names without following links; a missing folder is empty.
Result<std::vector<fs::directory_entry>> entries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::directory_entry>{};
  if (ec) return fail(Error::from_errno(ec.value(), "list " + dir));
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_errno(ec.value(), "list " + dir));
    out.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is found here. Without this check a partial list would pass as complete.
  if (ec) return fail(Error::from_errno(ec.value(), "list " + dir));
  return out;
}

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status reports a link as a link, so the sweep does not descend through one to a folder
  // elsewhere. An error also answers false.
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// A link is removed as a link; a failure is tried again next time.
bool removed(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

}  // namespace

Result<int64_t> Generator::sweep(const Context& ctx) {
  std::lock_guard work(work_);
  return sweep_locked(ctx);
}

// Expects work_ to be held, as sweep() does. The result counts removed folders, finished and
// temporary, but not deleted rows. An error ends the sweep early and leaves the work done so far
// in place.
Result<int64_t> Generator::sweep_locked(const Context& ctx) {
  auto rows = TRY_WRAP(q_.get<db::FileExtraQueries>().list_trickplay_for_sweep(ctx),
                       "list seek thumbnails");
  const Time cutoff = clock_.now().add(-std::chrono::duration_cast<Duration>(kLongMissing));
  std::map<int64_t, std::string> kept;  // finished versions
  for (const auto& r : rows) {
    if (long_missing(r.file_status, r.file_updated_at, cutoff)) {
      TRY_WRAP(q_.get<db::FileExtraQueries>().delete_trickplay(ctx, r.media_file_id),
               "delete seek thumbnails");
      // The row is not added to kept, so the loop over the folders below removes its folder in
      // this same sweep.
      continue;
    }
    if (r.status == "done") kept[r.media_file_id] = r.version;
  }

  int64_t count = 0;
  std::set<int64_t> seen;
  for (const auto& bucket : TRY(entries(dir_))) {
    // Buckets have two-character names, which also skips "tmp", handled separately below.
    if (!is_real_dir(bucket) || bucket.path().filename().string().size() != 2) continue;
    for (const auto& e : TRY(entries(bucket.path().string()))) {
      const auto name = parse_folder(e.path().filename().string());
      // A name that does not parse is left alone here, while under tmp it is removed.
      if (!name) continue;
      auto k = kept.find(name->id);
      // Only the version in the finished row stays: if file 7 has version A, its folder for
      // version B goes.
      if (k != kept.end() && k->second == name->version) {
        seen.insert(name->id);
        continue;
      }
      if (removed(e.path())) ++count;
    }
  }
  // A finished row whose folder was not seen claims thumbnails that are not there, so it is
  // deleted.
  for (const auto& [id, ver] : kept)
    if (!seen.contains(id))
      TRY_WRAP(q_.get<db::FileExtraQueries>().delete_trickplay(ctx, id),
               "delete seek thumbnails without a folder");

  for (const auto& e : TRY(entries(path::join(dir_, "tmp")))) {
    const auto name = parse_folder(e.path().filename().string());
    bool keep = false;
    if (name) {
      if (auto f = q_.get<db::MediaFileQueries>().get_media_file(ctx, name->id)) {
        bool current = false;
        // The version is computed from size, mtime and tone. The tone is not known here, so the
        // folder is current if any of them gives its version.
        for (std::string_view tone : kTones)
          if (version(f->size, f->mtime, tone) == name->version) current = true;
        auto k = kept.find(name->id);
        const bool finished = k != kept.end() && k->second == name->version;
        // Unfinished work is worth keeping only while the file is unchanged, has no finished set
        // of this version and is not long missing.
        keep = current && !finished && !long_missing(f->status, f->updated_at, cutoff);
      }
    }
    if (!keep && removed(e.path())) ++count;
  }
  return count;
}

void Generator::sweep_logged(const Context& ctx) {
  // A failure is only logged, so the caller goes on; a sweep that removed nothing logs nothing.
  Result<int64_t> n = sweep(ctx);
  if (!n)
    log_.warn("could not sweep seek thumbnails", {{"err", n.error()}});
  else if (*n > 0)
    log_.info("swept seek thumbnails", {{"folders", *n}});
}

}  // namespace vc::trickplay
