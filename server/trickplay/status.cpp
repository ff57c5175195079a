// What the API asks of the generator: its status, whether a file's set is
// finished, where a sheet lies, and the reset.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/path.h"
#include "db/change_counters.h"
#include "db/queries.h"
#include "trickplay/generator.h"

namespace vc::trickplay {
namespace fs = std::filesystem;

// The last answer is kept and reused while neither change counter has moved. Without change
// counters, each call runs both queries. The lock covers just the cached copy, not the queries, so
// two callers may count at once and the later one's result stays.
Result<Generator::Counts> Generator::counts(const Context& ctx, ToneMapping can) {
  Counts c{.tones = can};
  if (o_.changes) {
    // Noted before the reads: a change during them reads again next time.
    c.files_version = o_.changes->version("media_files");
    c.rows_version = o_.changes->version("trickplay");
    std::lock_guard lock(counts_mu_);
    // The tone abilities are part of the match because count_trickplay takes them: the same rows
    // give other counts when they change.
    if (counts_ && counts_->files_version == c.files_version &&
        counts_->rows_version == c.rows_version && counts_->tones.cpu == can.cpu &&
        counts_->tones.dovi == can.dovi)
      return *counts_;
  }
  c.counts =
      TRY_WRAP(q_.get<db::FileExtraQueries>().count_trickplay(ctx, can.cpu, can.dovi, kAlgoVersion),
               "count seek thumbnails");
  c.bytes =
      TRY_WRAP(q_.get<db::FileExtraQueries>().trickplay_bytes(ctx), "sum seek thumbnail sizes");
  if (o_.changes) {
    std::lock_guard lock(counts_mu_);
    // A failed query has already returned above, so a partly filled result is never kept.
    counts_ = c;
  }
  return c;
}

Result<TrickplayStatus> Generator::status(const Context& ctx) {
  TrickplayStatus s;
  s.enabled = enabled();
  const Counts c = TRY(counts(ctx, tones()));
  s.files = c.counts.files;
  s.done = c.counts.done;
  s.failed = c.counts.failed;
  // Files 10, done 8 and failed 3 would give -1; the floor reports 0 instead.
  s.pending = std::max<int64_t>(0, s.files - s.done - s.failed);
  s.bytes = c.bytes;
  std::optional<Progress> current;
  {
    std::lock_guard lock(mu_);
    s.running = running_;
    s.paused = paused_;
    // free0_ is unsigned and the field signed, so a value above INT64_MAX is capped. Under another
    // pause reason the field stays 0.
    if (paused_ == "lowDisk")
      s.free_bytes = free0_ > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(free0_);
    // Copied under the lock so that the title query below runs without holding mu_.
    current = current_;
  }
  if (current && s.paused.empty()) {
    Current c{.file_id = current->file_id, .sheet = current->sheet, .sheets = current->sheets};
    // A failed lookup still reports the file id and sheet, with empty titles.
    if (auto item = q_.get<db::FileItemQueries>().get_file_item(ctx, current->file_id)) {
      // The file's base name stays only for an item with neither a movie id nor a show title.
      c.title = std::string(path::base(item->path));
      if (item->movie_id) {
        c.title = item->movie_title.value_or("");
      } else if (item->show_title) {
        c.show_title = *item->show_title;
        c.title = item->episode_title.value_or("");
        c.season_number = item->season_number.value_or(0);
        c.episode_number = item->episode_number.value_or(0);
      }
    }
    s.current = std::move(c);
  }
  return s;
}

Thumbnails& thumbnails_off() {
  // Built on the first call and shared by all callers, so the returned reference outlives the
  // call.
  static ThumbnailsOff off(Error(ErrorKind::Unavailable, "seek thumbnails are not available"));
  return off;
}

std::optional<playback::Trickplay> file_manifest(const Context& ctx, Generator& g, int64_t file_id,
                                                 int64_t size, std::string_view mtime) {
  auto [row, finished] = g.done(ctx, file_id, size, mtime);
  if (!finished) return std::nullopt;
  // The doubled braces come out of fmt as a literal {sheet}: file 7 gives /api/files/7/trickplay/,
  // the version, then /{sheet}.jpg.
  return playback::Trickplay{
      .interval_ms = row.interval_ms,
      .width = row.width,
      .height = row.height,
      .columns = row.columns,
      .rows = row.rows,
      .count = row.tiles,
      .sheets = row.sheets,
      .url = fmt::format("/api/files/{}/trickplay/{}/{{sheet}}.jpg", file_id, row.version)};
}

std::pair<db::Trickplay, bool> Generator::done(const Context& ctx, int64_t file_id, int64_t size,
                                               std::string_view mtime) {
  Result<db::Trickplay> row = q_.get<db::FileExtraQueries>().get_trickplay(ctx, file_id);
  if (!row) return {db::Trickplay{}, false};
  // Size and mtime tie the set to the file as it is now: a replaced file makes its old row
  // unfinished, as does a row of another algorithm version.
  const bool finished = row->status == "done" && row->algo_version == kAlgoVersion &&
                        row->file_size == size && row->file_mtime == mtime &&
                        is_version(row->version);
  if (!finished) return {std::move(*row), false};
  // The row alone does not prove the set exists: its manifest must also be on disk as a regular
  // file.
  struct stat st {};
  const std::string manifest = path::join(file_dir(dir_, file_id, row->version), "manifest.json");
  const bool there = ::stat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return {std::move(*row), there};
}

std::optional<std::string> Generator::sheet_path(const Context& ctx, int64_t file_id,
                                                 std::string_view ver, int64_t sheet) {
  if (!is_version(ver) || sheet < 0) return std::nullopt;
  Result<db::Trickplay> row = q_.get<db::FileExtraQueries>().get_trickplay(ctx, file_id);
  // Sheets count from 0 here, so a set of 2 accepts 0 and 1. Unlike done(), this checks neither
  // the source file's size and mtime nor the disk.
  if (!row || row->status != "done" || row->version != ver || sheet >= row->sheets)
    return std::nullopt;
  // Built from the row alone: the request's text has been compared, not used.
  return path::join(file_dir(dir_, file_id, row->version), sheet_name(sheet));
}

Status Generator::delete_all(const Context& ctx) {
  stop_run();
  {
    // sweep() takes the same lock, so the two never delete at once. Rows go before folders: if a
    // removal fails midway, the folders left have no row and a later sweep can clear them.
    std::lock_guard work(work_);
    TRY_WRAP(q_.get<db::FileExtraQueries>().delete_all_trickplay(ctx),
             "delete seek thumbnail rows");
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(Error::from_errno(ec.value(), "list " + dir_));
    // The names are gathered first because the standard does not say whether an open directory
    // iterator sees entries removed meanwhile.
    std::vector<fs::path> names;
    if (!ec)
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error::from_errno(ec.value(), "list " + dir_));
        names.push_back(it->path());
      }
    for (const auto& p : names) {
      // A link is removed as a link, never followed.
      fs::remove_all(p, ec);
      if (ec) return fail(Error::from_errno(ec.value(), "delete " + p.string()));
    }
  }
  // The block above has ended, so work_ is free again before the wake.
  if (enabled()) wake();
  return ok();
}

}  // namespace vc::trickplay
