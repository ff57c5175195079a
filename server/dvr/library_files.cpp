// Finished recordings as library files: which paths a recording owns,
// deleting a recording's own file (by id or by catalogue path), keeping a
// series rule within its Keep, the provenance the file views show, and the
// files the ad-break finder still has to look at.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "db/queries.h"
#include "dvr/naming.h"
#include "dvr/service.h"

namespace vc::dvr {

namespace fs = std::filesystem;

namespace {

// The analysis the ad-break finder writes for a file.
constexpr int64_t kAdAnalysisVersion = 2;
constexpr int64_t kAdCandidateBatch = 50;

// Removes the folders a deleted recording leaves empty, from its own up to
// (never including) the library root. rmdir takes only an empty folder, so
// one that holds anything else (another recording, a sidecar, a person's
// own file) stops the climb where it stands.
void remove_empty_folders(const std::string& root, const std::string& file) {
  const fs::path top = fs::path(root).lexically_normal();
  fs::path dir = fs::path(file).lexically_normal().parent_path();
  while (!dir.empty() && dir != top) {
    const fs::path rel = dir.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") return;  // not below the root
    if (::rmdir(dir.c_str()) != 0) return;
    dir = dir.parent_path();
  }
}

bool finished(const Record& r) {
  return r.rec.state == kDone || r.rec.state == kPartial;
}

// The recording at exactly path; none when no row holds it.
Result<std::optional<Record>> recording_at(const Context& ctx, const db::RecordingQueries& q,
                                           const std::string& path) {
  auto row = q.get_dvr_recording_by_path(ctx, path);
  if (!row) {
    if (row.error().is(db::kNoRows)) return std::optional<Record>{};
    return fail(row.error());
  }
  return std::optional<Record>(TRY(read_record(*row)));
}

// The path as the log shows it: inside its root, else its file name.
std::string shown_name(const std::string& root, const std::string& path) {
  const fs::path rel = fs::path(path).lexically_relative(root);
  if (rel.empty() || rel.native().starts_with("..")) return fs::path(path).filename().string();
  return rel.string();
}

}  // namespace

int64_t recorded_ms(const Recording& r, Time now) {
  const Time begin = r.started_at ? *r.started_at : r.start;
  const Time padded_end = r.end.add(std::chrono::minutes(r.pad_after));
  const Time until = now.unix_nano() < padded_end.unix_nano() ? now : padded_end;
  const int64_t ms = until.unix_milli() - begin.unix_milli();
  return ms < 0 ? 0 : ms;
}

Result<std::vector<OwnedRecording>> Service::owned_paths(const Context& ctx,
                                                         std::span<const std::string> paths) {
  std::vector<OwnedRecording> out;
  for (const auto& path : paths) {
    auto r = TRY(recording_at(ctx, q_, path));
    if (!r || !finished(*r)) continue;
    out.push_back({.path = path, .state = r->rec.state, .bytes = r->rec.bytes});
  }
  return out;
}

DeletedRecordings Service::delete_paths(const Context& ctx, std::span<const std::string> paths,
                                        bool record_again) {
  std::lock_guard lock(mu_);
  DeletedRecordings out;
  for (const auto& path : paths) {
    // Only an exact row match counts, and nothing on disk is opened before
    // the row is found.
    auto r = recording_at(ctx, q_, path);
    if (!r) {
      out.error = r.error();
      return out;
    }
    if (!*r || !finished(**r)) continue;
    const int64_t bytes = (*r)->rec.bytes;
    if (auto st = delete_owned(ctx, record_again, std::move(**r)); !st) {
      out.error = st.error();
      return out;
    }
    ++out.count;
    out.bytes += bytes;
  }
  return out;
}

Status Service::delete_recording(const Context& ctx, std::string_view id, bool record_again) {
  std::lock_guard lock(mu_);
  Record r = TRY(get_record(ctx, id));
  if (r.rec.state == kDeleted) return ok();
  return delete_owned(ctx, record_again, std::move(r));
}

Status Service::delete_owned(const Context& ctx, bool record_again, Record r) {
  if (r.rec.reason == "finish_pending" || !finished(r)) return fail(kInvalidRecordingRequest);
  const std::string path = r.x.path;
  const std::string root = TRY(library_root_at(ctx, q_, r.x.library_id, path));
  if (auto owned = validate_owned(ctx, q_, path, true, r); !owned) {
    if (!missing(owned.error())) return fail(owned.error());
    // Gone: by hand (the root is there) or with its drive (it is not).
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kRecordingUnavailable);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(errno, "remove the recording"));
  } else {
    remove_empty_folders(root, path);
  }
  r.rec.state = std::string(kDeleted);
  r.x.record_again = record_again;
  TRY(put(ctx, q_, r));
  log_.info("recording deleted", {{"id", r.rec.id}, {"file", shown_name(root, path)}});
  scan(r.x.library_id, path);
  signal();
  return ok();
}

void Service::retention(const Context& ctx, std::string_view rule_id) {
  if (rule_id.empty()) return;
  auto rule_row = q_.get<db::RecordingQueries>().get_dvr_rule(ctx, rule_id);
  if (!rule_row) return;
  auto rule = read_rule(*rule_row);
  if (!rule || rule->r.keep < 1) return;
  auto rows = q_.get<db::RecordingQueries>().list_dvr_by_rule(ctx, std::string(rule_id));
  if (!rows) return;
  std::vector<Record> candidates;
  for (const auto& row : *rows) {
    auto r = read_record(row);
    if (r && finished(*r)) candidates.push_back(std::move(*r));
  }
  // Oldest first; one that cannot go (still publishing, replaced, on a
  // missing drive) still counts as handled and is tried again next time.
  const size_t keep = static_cast<size_t>(rule->r.keep);
  for (size_t i = 0; candidates.size() - i > keep; ++i) {
    if (auto st = delete_owned(ctx, false, candidates[i]); !st)
      log_.debug("series retention passed over a recording",
                 {{"id", candidates[i].rec.id}, {"err", st.error()}});
  }
}

Result<std::map<int64_t, Provenance>> Service::metadata(
    const Context& ctx, std::span<const int64_t> media_file_ids) const {
  std::map<int64_t, Provenance> out;
  if (media_file_ids.empty()) return out;
  json::array ids;
  for (int64_t id : media_file_ids) ids.push_back(id);
  const auto rows =
      TRY(q_.get<db::RecordingQueries>().list_dvr_file_metadata(ctx, json::serialize(ids)));
  const Settings s = TRY(settings(ctx));
  for (const auto& row : rows) {
    const Record r = TRY(read_record(row.recording));
    if (!r.rec.media_file_id || r.rec.state == kDeleted) continue;
    std::string ads = "none";
    if (row.has_ads)
      ads = "found";
    else if (!row.analyzed && s.find_ads)
      ads = "finding";
    out[*r.rec.media_file_id] = Provenance{.channel = r.rec.channel_name,
                                           .number = r.rec.number,
                                           .started_at = r.rec.started_at.value_or(r.rec.start),
                                           .gaps = r.rec.gaps,
                                           .rule_id = r.rec.rule_id,
                                           .ad_breaks = std::move(ads)};
  }
  return out;
}

Result<std::vector<db::MediaFile>> Service::ad_candidates(const Context& ctx) const {
  return q_.get<db::RecordingQueries>().list_dvr_ad_candidates(ctx, "", kAdAnalysisVersion,
                                                               kAdCandidateBatch);
}

}  // namespace vc::dvr
