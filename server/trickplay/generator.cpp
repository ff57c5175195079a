/*
 * Runs the job that turns library videos into seek-thumbnail sheets. The loop in run() waits for a
 * bus event, a wake request, an ended pass or the schedule, and runs one pass at a time as a task.
 * The pass lists files page by page; file() builds each set in a building folder, checks it,
 * renames it into place and then writes its row. Loop and pass meet in fields under mu_: waker_
 * ends the loop's wait, cancel_run_ ends the pass, and pass_result_ carries the outcome back.
 * work_ is held for a whole file and is taken before mu_.
 */
#include "trickplay/generator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/io.h"
#include "base/path.h"
#include "base/private_dirs.h"
#include "base/worker.h"
#include "bgwork/bgwork.h"
#include "db/queries.h"
#include "events/events.h"

namespace vc::trickplay {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMatchFinished = "match.finished";
// Sorts after every time text, so the first page starts at the newest file.
constexpr std::string_view kCursorStart = "\xef\xbf\xbf";
constexpr int64_t kPage = 50;

Duration until(Schedule::Time when, Schedule::Time now) {
  return when <= now ? Duration::zero() : std::chrono::duration_cast<Duration>(when - now);
}

// The nearest folder at or above p that exists, so a folder not made yet is
// judged by the disk it will be made on.
std::string nearest_existing(std::string p) {
  std::error_code ec;
  // An error from is_directory counts as "not a folder" and the climb goes on. The test below it
  // ends a climb that no longer changes the path, as at a root.
  while (!p.empty() && !fs::is_directory(p, ec)) {
    const std::string up(path::dir(p));
    if (up == p) break;
    p = up;
  }
  return p.empty() ? "." : p;
}

// Best effort: errors are dropped, and a path that does not exist is nothing to do.
void remove_tree(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // removes links themselves, never what they name
}

// Owner-only, like the rest of the data folder.
Status make_dirs(const std::string& p) {
  return io::make_private_dirs(p);
}

}  // namespace

// Later members read o_, because the parameter o has been moved from; o_ must therefore stay
// declared before dir_, ffmpeg_, layout_, clock_, log_ and enabled_.
Generator::Generator(
    db::Statements<db::FileExtraQueries, db::FileItemQueries, db::MediaFileQueries> q,
    events::Bus* bus, GeneratorOptions o)
    : q_(q),
      bus_(bus),
      o_(std::move(o)),
      dir_(o_.dir),
      ffmpeg_(o_.ffmpeg.empty() ? "ffmpeg" : o_.ffmpeg),
      layout_(o_.layout.or_default()),
      clock_(o_.clock ? *o_.clock : system_clock()),
      log_(o_.log.value_or(log::default_logger())),
      enabled_(o_.enabled) {
  if (!o_.make_sheet)
    o_.make_sheet = [this](const Context& ctx, const SheetJob& job) {
      return ffmpeg_sheet(ctx, ffmpeg_, layout_, job);
    };
}

void Generator::set_enabled(bool on) {
  // The exchange tells the change from off to on apart from a repeated on, which asks for no new
  // pass.
  const bool was = enabled_.exchange(on);
  if (on && !was) wake();
  if (!on) stop_run();
}

void Generator::wake() {
  std::lock_guard lock(mu_);
  // The flag is needed besides the cancel: when the loop is not waiting, waker_ is null, and the
  // loop finds the flag before its next wait.
  wake_ = true;
  if (waker_) waker_->cancel();
}

void Generator::played() {
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  last_busy_ = now;
}

bool Generator::play_since(Time t) {
  // The callback runs before mu_ is taken, so one that calls back into this object cannot deadlock
  // on mu_.
  const bool busy = o_.busy ? o_.busy() : false;
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  // Noted as the last sign of a play, so the wait before the next run
  // counts from here.
  if (busy) last_busy_ = now;
  return busy || last_busy_ >= t;
}

void Generator::stop_run() {
  std::lock_guard lock(mu_);
  if (cancel_run_) cancel_run_->cancel();
}

ToneMapping Generator::tones() const {
  return o_.tone_mapping ? o_.tone_mapping() : ToneMapping{};
}

Result<uint64_t> Generator::free_space() const {
  const std::string at = nearest_existing(dir_);
  return o_.free ? o_.free(at) : bgwork::free_bytes(at);
}

void Generator::set_paused(std::string_view reason, uint64_t free_bytes) {
  std::lock_guard lock(mu_);
  paused_ = std::string(reason);
  free0_ = free_bytes;
}

void Generator::set_progress(std::optional<Progress> p) {
  std::lock_guard lock(mu_);
  current_ = p;
}

Status Generator::sleep(const Context& ctx, Duration d) {
  // The context's own error is passed on, which keeps a deadline distinct from a cancellation.
  if (!clock_.sleep(ctx, d)) return fail(ctx.err().value_or(Error(kCanceled)));
  return ok();
}

void Generator::run(const Context& ctx) {
  events::Subscription sub;
  if (bus_) sub = bus_->subscribe();
  const Timings& t = o_.timings;
  Schedule schedule(t.delay, t.every, t.sweep_every, clock_.steady_now());
  TaskSet tasks;
  bool running = false;
  auto start_pass = [&] {
    running = true;
    Context pass;
    {
      std::lock_guard lock(mu_);
      // Made before the task is spawned, so a switch-off that comes before the pass has begun
      // still reaches it. It is a child of ctx and ends with the loop too.
      cancel_run_.emplace(ctx);
      pass = cancel_run_->context();
    }
    tasks.spawn([this, pass] {
      Status st = o_.run_once ? o_.run_once(pass) : run_once(pass);
      // The result is stored and the waker cancelled under one lock, so the loop either sees the
      // result before it waits or is woken from the wait.
      std::lock_guard lock(mu_);
      pass_result_ = std::move(st);
      if (cancel_run_) cancel_run_->cancel();
      if (waker_) waker_->cancel();
    });
  };
  while (!ctx.done()) {
    std::optional<Status> ended;
    bool asked = false;
    std::vector<events::Event> evs;
    {
      CancelSource wake(ctx);
      {
        std::lock_guard lock(mu_);
        // A result or request may have arrived while the last round was being handled; the wait
        // then ends at once.
        if (pass_result_ || wake_)
          wake.cancel();
        else
          waker_ = &wake;
      }
      const Duration left = until(schedule.next_wake(), clock_.steady_now());
      if (bus_) {
        if (auto ev = sub.next(wake.context(), left)) evs.push_back(std::move(*ev));
      } else {
        (void)wake.context().wait_for(left);
      }
      std::lock_guard lock(mu_);
      // waker_ points at a local of this block and must be cleared before that local goes.
      waker_ = nullptr;
      ended = std::exchange(pass_result_, std::nullopt);
      asked = std::exchange(wake_, false);
    }
    if (ctx.done()) break;
    // Takes the rest of a burst, so that one round handles it all with the same time.
    if (bus_)
      while (auto ev = sub.try_next()) evs.push_back(std::move(*ev));
    const auto now = clock_.steady_now();
    for (const auto& ev : evs) {
      if (ev.type == events::kLibraryChanged || ev.type == kMatchFinished)
        schedule.changed(now, running);
      else if (ev.type == events::kActivityStarted || ev.type == events::kActivityStopped ||
               ev.type == events::kActivityUpdated)
        played();
    }
    if (asked) schedule.asked(now, running);
    if (ended) {
      running = false;
      {
        // From here stop_run finds nothing to cancel until the next pass starts.
        std::lock_guard lock(mu_);
        cancel_run_.reset();
      }
      // Switching off ends a pass with a Canceled error, which is no reason for a warning.
      if (!*ended && !ctx.done() && !ended->error().is(ErrorKind::Canceled) &&
          !ended->error().is(ErrorKind::DeadlineExceeded))
        log_.warn("seek thumbnails stopped", {{"err", ended->error()}});
      if (schedule.pass_ended(now)) sweep_logged(ctx);
    }
    const Schedule::Due due = schedule.due(now, running);
    if (due.sweep) sweep_logged(ctx);
    // While the switch is off a due pass is not started; set_enabled(true) asks for one again.
    if (due.pass && enabled()) start_pass();
  }
  // Joined before the lock is taken, since the ending pass needs mu_ to store its result.
  tasks.join();
  std::lock_guard lock(mu_);
  if (pass_result_ && !*pass_result_ && !pass_result_->error().is(ErrorKind::Canceled))
    log_.debug("seek thumbnails stopped", {{"err", pass_result_->error()}});
  pass_result_.reset();
  cancel_run_.reset();
}

Status Generator::run_once(const Context& ctx) {
  if (!enabled()) return ok();
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  // Clears what the status shows on every way out of the pass, early error returns included.
  struct Idle {
    Generator* g;
    ~Idle() {
      std::lock_guard lock(g->mu_);
      g->running_ = false;
      g->paused_.clear();
      g->free0_ = 0;
      g->current_.reset();
    }
  } idle{this};
  const auto started = clock_.steady_now();
  const ToneMapping can = tones();
  std::string cursor(kCursorStart);
  int64_t cursor_id = INT64_MAX;
  int64_t made = 0;
  for (;;) {
    auto page = TRY_WRAP(q_.get<db::FileExtraQueries>().list_files_needing_trickplay(
                             ctx, kAlgoVersion, can.cpu, can.dovi, cursor, cursor_id, kPage),
                         "list files for seek thumbnails");
    if (page.empty()) break;
    for (const auto& f : page) {
      Status st = file(ctx, can, f);
      if (st) {
        ++made;
        continue;
      }
      // These errors concern the server or the whole pass, not this one file, so trying the next
      // file would be useless.
      if (st.error().is(kErrCouldNotRun) || ctx.done() || st.error().is(kErrThumbnailsOff))
        return st;
      log_.warn("could not make seek thumbnails", {{"file", f.id}, {"err", st.error()}});
    }
    // The cursor also moves past files that failed, so none is met twice in a pass. The id
    // separates files first seen at the same time.
    cursor = page.back().first_seen_at;
    cursor_id = page.back().id;
  }
  if (made > 0)
    log_.info(
        "seek thumbnails made",
        {{"files", made},
         {"took", std::chrono::duration_cast<Duration>(
                      std::chrono::round<std::chrono::seconds>(clock_.steady_now() - started))}});
  return ok();
}

Status Generator::file(const Context& ctx, ToneMapping can,
                       const db::ListFilesNeedingTrickplayRow& f) {
  // Held for the whole file, including the waits for a turn between FFmpeg runs.
  std::lock_guard work(work_);
  struct Between {
    Generator* g;
    ~Between() { g->set_progress(std::nullopt); }
  } between{this};

  // The tone is part of the version, so a change in the server's abilities leads to a new set in a
  // new folder.
  const std::string tone = choose_tone(f.hdr, f.dv_profile, can);
  const std::string ver = version(f.size, f.mtime, tone);
  db::UpsertTrickplayParams row{.media_file_id = f.id,
                                .version = ver,
                                .algo_version = kAlgoVersion,
                                .file_size = f.size,
                                .file_mtime = f.mtime,
                                .tone_map = tone,
                                .interval_ms = layout_.interval_ms,
                                .columns = layout_.columns,
                                .rows = layout_.rows};
  const int64_t tiles = layout_.tiles(f.duration_ms);
  const int64_t sheets = layout_.sheets(tiles);
  const std::string building = tmp_dir(dir_, f.id, ver);
  TRY(make_dirs(building));

  // Returns ok once the failure is stored: the file then counts as dealt with. The building folder
  // goes first, so nothing of it is resumed.
  auto failed = [&](const Error& err) -> Status {
    remove_tree(building);
    row.status = "failed";
    row.error = err.message();
    return q_.get<db::FileExtraQueries>().upsert_trickplay(ctx, row);
  };

  auto sheet_file = [&](int64_t i) { return path::join(building, sheet_name(i)); };
  auto made_before = [&](int64_t i) {
    struct stat st {};
    // Links and empty files do not count as sheets; an empty one is made again.
    return ::lstat(sheet_file(i).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  };
  // One run makes every sheet still missing; it stops when a play begins,
  // keeping the sheets it finished, and the next run starts after them.
  // Sheets left by an interrupted pass are kept the same way.
  for (int64_t i = 0;;) {
    while (i < sheets && made_before(i)) ++i;
    // With sheets 0 and 1 of 6 already there, i is 2 here and the run below starts at sheet 2.
    if (i == sheets) break;
    TRY(wait_turn(ctx));
    set_progress(Progress{.file_id = f.id, .sheet = i + 1, .sheets = sheets});
    const int64_t first = i;
    // Taken after the wait, so a play that ended before this run does not stop it.
    const Time began = clock_.now();
    // The job covers everything from first on. For 250 tiles at 100 a sheet, a run from sheet 1
    // gets 150 tiles and 2 sheets.
    Status made = o_.make_sheet(
        ctx, SheetJob{.path = f.path,
                      .sheet = first,
                      .tiles = tiles - first * layout_.per_sheet(),
                      .tone = tone,
                      .out = sheet_file(first),
                      .sheets = sheets - first,
                      .go_on = [&](int64_t finished) {
                        // finished counts this run's sheets, and the next one is shown, up to the
                        // last: first 1 and finished 2 of 3 sheets give min(4, 3) = 3.
                        set_progress(Progress{.file_id = f.id,
                                              .sheet = std::min(first + finished + 1, sheets),
                                              .sheets = sheets});
                        return enabled() && !play_since(began);
                      }});
    // Done after a stopped or failed run as well, because its finished sheets may be kept.
    for (int64_t j = first; j < sheets && made_before(j); ++j)
      ::chmod(sheet_file(j).c_str(), 0600);  // FFmpeg made it under the process's umask
    if (made) {
      // A run that said it succeeded but left its first sheet missing
      // would start again forever.
      if (!made_before(first))
        return failed(
            Error(ErrorKind::Invalid, fmt::format("ffmpeg made no picture for sheet {}", first)));
      // Not yet the end: the loop looks at the disk again, and a run that made fewer sheets than
      // asked is followed by another.
      continue;
    }
    // Back to wait_turn, which waits out the play or returns kErrThumbnailsOff.
    if (made.error().is(kErrSheetsStopped) && !ctx.done()) continue;
    // Returned without failed(), so no row is written and the building folder stays for a later
    // pass.
    if (made.error().is(kErrCouldNotRun) || ctx.done()) return made;
    TRY(failed(made.error()));
    log_.warn("could not make seek thumbnails",
              {{"file", f.id}, {"sheet", first}, {"err", made.error()}});
    return ok();
  }

  Result<Finished> fin = finish(building, sheets);
  if (!fin) return failed(fin.error());
  row.status = "done";
  row.width = fin->width;
  row.height = fin->height;
  row.tiles = tiles;
  row.sheets = sheets;
  row.bytes = fin->bytes;
  // Written before the move, so a folder under its final name has its manifest from the start.
  TRY(io::write_file_atomic(path::join(building, "manifest.json"),
                            manifest_json({.interval_ms = layout_.interval_ms,
                                           .width = fin->width,
                                           .height = fin->height,
                                           .columns = layout_.columns,
                                           .rows = layout_.rows,
                                           .count = tiles,
                                           .sheets = sheets}),
                            0600));
  const std::string final_dir = file_dir(dir_, f.id, ver);
  TRY(make_dirs(std::string(path::dir(final_dir))));
  // A rename cannot replace a folder that has entries, so a leftover of the same version goes
  // first.
  remove_tree(final_dir);
  {
    std::error_code ec;
    fs::rename(building, final_dir, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "move " + building));
  }
  // The row follows the move, so it never names a folder that is not there yet. If it cannot be
  // stored, the folder goes again.
  if (Status st = q_.get<db::FileExtraQueries>().upsert_trickplay(ctx, row); !st) {
    remove_tree(final_dir);
    return st;
  }
  // Older sets go only now that the row names the new one.
  remove_other_versions(f.id, ver);
  if (bus_) bus_->publish(events::kTrickplayReady, Ready{.file_id = f.id}, events::Audience{});
  return ok();
}

Result<Generator::Finished> Generator::finish(const std::string& building, int64_t sheets) const {
  const std::string first = path::join(building, sheet_name(0));
  io::Fd fd(::open(first.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(Error::from_errno(errno, "open " + first));
  std::string head(64 * 1024, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "read the first sheet"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file shorter than 64 KiB ends the loop early; the unread zero bytes are cut off.
  head.resize(got);
  Result<PictureSize> size = jpeg_size(head);
  if (!size) return fail(std::move(size).error().wrap("read the first sheet"));
  // Whole division: 3200 × 1800 in a 10 × 10 grid gives 320 × 180, while a sheet 9 wide gives 0
  // and is refused.
  Finished out{.width = size->width / layout_.columns, .height = size->height / layout_.rows};
  if (out.width == 0 || out.height == 0)
    return fail(ErrorKind::Invalid,
                fmt::format("first sheet is {} × {}", size->width, size->height));
  for (int64_t i = 0; i < sheets; ++i) {
    const std::string p = path::join(building, sheet_name(i));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat " + p));
    out.bytes += st.st_size;
  }
  return out;
}

void Generator::remove_other_versions(int64_t id, std::string_view ver) const {
  const std::string bucket(path::dir(file_dir(dir_, id, ver)));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bucket, ec)) {
    const auto name = parse_folder(e.path().filename().string());
    // Several files can share a bucket, so the id must match as well. A bucket that cannot be
    // opened gives an empty loop.
    if (name && name->id == id && name->version != ver) remove_tree(e.path().string());
  }
}

Status Generator::wait_turn(const Context& ctx) {
  const Timings& t = o_.timings;
  for (;;) {
    TRY(ctx.check());
    if (!enabled()) return fail(kErrThumbnailsOff);
    const Time now = clock_.now();
    const bool busy = o_.busy ? o_.busy() : false;
    Duration left{0};
    bool seen = false;
    {
      std::lock_guard lock(mu_);
      // A play seen at the last check but not at this one is taken to have lasted until now, as
      // its true end is not known.
      if (busy || was_busy_) last_busy_ = now;
      was_busy_ = busy;
      // Zero means that no play was ever noted, so there is nothing to wait out.
      seen = !last_busy_.is_zero();
      left = last_busy_.add(t.resume).since(now);
    }
    if (busy || (seen && left > Duration::zero())) {
      set_paused("playing", 0);
      TRY(sleep(ctx, busy ? t.poll : std::min(left, t.poll)));
      continue;
    }
    Result<uint64_t> free = free_space();
    // Exactly the minimum is enough, and a failed reading does not hold the job up.
    if (!free || *free >= kMinFreeBytes) {
      set_paused("", 0);
      return ok();
    }
    set_paused("lowDisk", *free);
    // The loop then starts over, so cancellation, the switch and plays are checked again before
    // the disk.
    TRY(sleep(ctx, t.disk_poll));
  }
}

}  // namespace vc::trickplay
