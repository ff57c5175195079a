// The recorder loop, starting captures, finishing and sealing them,
// settling captures a restart interrupted, and publishing finished files
// into the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "db/dvr_progress_reads.h"
#include "db/errors.h"
#include "db/queries.h"
#include "dvr/capture.h"
#include "dvr/naming.h"
#include "dvr/service.h"
#include "growing/shared.h"
#include "library/library.h"

namespace vc::dvr {

namespace fs = std::filesystem;

namespace {

// The reason of a recording stopped, or never started, because the free
// space would fall below the settings' reserve; "disk_full" stays for a
// write the disk itself refused.
constexpr std::string_view kBelowReserve = "below_reserve";

// Bounds the wait while a capture runs or a file awaits publishing, so progress and free space are
// looked at about every ten seconds.
constexpr auto kBusyPass = std::chrono::seconds(10);
// The wait after settings or the pending list could not be read.
constexpr auto kErrorPass = std::chrono::seconds(30);
// Caps each wait, however far off the next known moment is: with a start three hours away, a pass
// still runs after a minute.
constexpr auto kLongestWait = std::chrono::seconds(60);
// A start up to this late counts as on time and leaves no "started_late" gap.
constexpr auto kLateStart = std::chrono::seconds(5);
// A capture that would begin with less than this left of the programme,
// and less than it has already missed of it (a series set in an airing's
// last second), keeps nothing worth an episode: it is missed instead.
constexpr auto kShortestLateCapture = std::chrono::minutes(1);
// The by-time form gives whole minutes, so a slot set to start now starts
// up to this long before it was asked for.
constexpr auto kSlotStep = std::chrono::minutes(1);
// How many target names publish_sealed tries before it gives up for this pass.
constexpr int kPublishAttempts = 20;
// The rate assumed when judging whether a new capture will fit: one hour left asks for 3.6 GB
// above the reserve.
constexpr int64_t kBytesPerSecond = 1'000'000;

// Padding is in whole minutes: a start at 20:00 with pad_before 2 gives 19:58.
Time padded_start(const Record& r) {
  return r.rec.start.add(std::chrono::minutes(-r.rec.pad_before));
}
Time padded_end(const Record& r) {
  return r.rec.end.add(std::chrono::minutes(r.rec.pad_after));
}
Time earliest(Time a, Time b) {
  return b < a ? b : a;
}
// Counted on the programme's own times: padding is the recorder's margin,
// so a short programme begun in its padding before has missed nothing, and
// padding after is no programme left to keep.
bool too_little_left(const Record& r, Time t) {
  // For 20:00 to 20:30 at 20:29:30, 30 seconds are left and more was missed, so the answer is
  // true. A 40-second programme joined after 10 seconds has 30 left against 10 missed, so it is
  // still captured.
  const Duration left = r.rec.end.since(t);
  return left < kShortestLateCapture && t.since(r.rec.start) > left;
}
// When capture was due: the start, or for a slot set by time in the minute
// it starts, when it was asked for.
Time due_at(const Record& r) {
  const Time asked = Time::from_unix(r.x.created_at);
  // A slot starting at 20:15:00 but asked for at 20:15:40 is due at 20:15:40, so a capture begun
  // at 20:15:42 is two seconds late, not 42.
  if (r.rec.programme_id.empty() && r.rec.start < asked && asked.since(r.rec.start) < kSlotStep)
    return asked;
  return r.rec.start;
}
// Nanoseconds since the epoch. In file_mtime_nano, zero means the file has not been sealed or
// measured yet, and publish_sealed refuses such a record.
int64_t mtime_nano(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}
std::string utc_date(Time t) {
  const Time u = t.utc();
  return fmt::format("{:04d}-{:02d}-{:02d}", u.year(), u.month(), u.day());
}
// On a month's last day this passes a day such as 32, so it relies on from_civil carrying over
// into the next month.
Time next_midnight(Time t) {
  const Time u = t.utc();
  return Time::from_civil(u.year(), u.month(), u.day() + 1);
}
// Both numbers are needed, because inode numbers are unique only within one device.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The sealed file: a read handle opened before the writer closed, and its
// facts after the close.
struct Seal {
  // While this handle is open the inode cannot be reused, so finish can later compare it with
  // whatever then has the working name.
  growing::SharedFile file;
  struct stat info {};
};

// Proves that the path still names the file that was written: the path is opened for reading while
// the writer is open, and both must be the same regular file. Taking the descriptor by value ends
// the caller's ownership, whether sealing succeeds or not.
Result<Seal> seal_output(io::Fd write, const std::string& partial) {
  struct stat w {};
  if (::fstat(write.get(), &w) != 0) return fail(Error::from_errno(errno, "stat the recording"));
  auto read = growing::open_shared(partial);
  if (!read) return fail(Error::from_errno(read.error().sys_errno(), "open the recording"));
  struct stat r {};
  if (::fstat(read->descriptor(), &r) != 0)
    return fail(Error::from_errno(errno, "stat the recording"));
  if (!S_ISREG(r.st_mode) || !same_file(r, w)) return fail(kInvalidRecordingRequest);
  // Flushing before the close brings out write errors the kernel has put off, while they can still
  // fail the seal.
  if (::fsync(write.get()) != 0) return fail(Error::from_errno(errno, "flush the recording"));
  // release gives up ownership first, so the wrapper cannot close the same descriptor number a
  // second time.
  if (::close(write.release()) != 0) return fail(Error::from_errno(errno, "close the recording"));
  struct stat after {};
  if (::fstat(read->descriptor(), &after) != 0)
    return fail(Error::from_errno(errno, "stat the recording"));
  // A size other than the one seen before the flush means the file was changed in between, so its
  // facts cannot be relied on.
  if (!same_file(after, w) || after.st_size != w.st_size) return fail(kInvalidRecordingRequest);
  return Seal{.file = std::move(*read), .info = after};
}

}  // namespace

// The time becomes the row's updated_at, which tick later reads as the last moment a capture was
// known to run before a restart.
Status Service::put_at(const Context& ctx, const Record& r, Time t) const {
  return q_.get<db::RecordingQueries>().put_dvr_recording(ctx, row_of(r, t.unix()));
}

void Service::publish_changed() {
  if (bus_) bus_->publish(events::kLiveRecordingsChanged, json::object{});
}

void Service::scan(int64_t library_id, const std::string& path) {
  if (scan_) scan_(library_id, {path});
}

// Shared pointers are copied under mu_ and each output is then locked by itself, so mu_ is not
// held while waiting for a busy output. A capture may finish in between and still be listed.
std::vector<Recording> Service::activity(const Owner& actor) {
  std::vector<std::shared_ptr<CaptureOutput>> outs;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, out] : running_) outs.push_back(out);
  }
  std::vector<Recording> views;
  views.reserve(outs.size());
  for (auto& out : outs) {
    std::lock_guard lock(out->mu);
    views.push_back(view(out->r, actor));
  }
  return views;
}

// ---- The loop ----

void Service::run(const Context& ctx) {
  // A failed refresh is only logged: the loop goes on with the schedule already stored.
  if (auto st = reconcile(ctx); !st)
    log_.warn("recording schedule refresh failed", {{"err", st.error()}});
  events::Subscription sub;
  if (bus_) sub = bus_->subscribe();
  const Context& dvr = dvr_ctx_.context();
  // Taking wake_mu_ before notifying keeps a cancellation from falling between the waiter's check
  // of its condition and its going to sleep, where the notice would be lost.
  auto wake_ctx = ctx.on_done([this] {
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  auto wake_dvr = dvr.on_done([this] {
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  std::string date;
  // Due at once, so the first pass does not wait.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // Waits for the timer, one of the library's events or a wake.
    for (;;) {
      if (ctx.done() || dvr.done()) {
        sub.cancel();
        close();
        return;
      }
      if (take_wake()) break;
      const auto left = due - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      if (bus_) {
        // Other events only end this one wait: the inner loop works out the remaining time again,
        // so they neither bring the pass forward nor put it off.
        auto ev = sub.next(ctx, std::chrono::duration_cast<Duration>(left));
        if (ev && (ev->type == "scan.finished" || ev->type == events::kLibraryChanged ||
                   ev->type == "match.finished"))
          break;
      } else {
        std::unique_lock lock(wake_mu_);
        // The condition only looks at the wake flag; take_wake at the top of the loop acts on it.
        wake_cv_.wait_for(lock, left, [&] { return wake_.load() || ctx.done() || dvr.done(); });
      }
    }
    const Time t = now();
    // date starts empty, so the first pass refreshes too; after that it happens once the UTC day
    // changes, which tick's midnight limit wakes the loop for.
    if (const std::string d = utc_date(t); d != date) {
      if (auto st = reconcile(ctx); !st)
        log_.warn("recording schedule refresh failed", {{"err", st.error()}});
      date = d;
    }
    const Time next = tick(ctx, t);
    // Measured against a fresh now(), since tick itself takes time. A moment two seconds past
    // becomes a wait of 1 ms, and one three hours away becomes 60 seconds.
    Duration wait = next.since(now());
    wait = std::clamp<Duration>(wait, std::chrono::milliseconds(1), kLongestWait);
    // The deadline is on the steady clock, so setting the wall clock does not stretch or shorten a
    // wait already begun.
    due = std::chrono::steady_clock::now() + wait;
  }
}

// Can be called again: cancelling happens once, while each call waits for the group. mu_ is
// released before the join, because work that needs it to wind up could otherwise never end. With
// closed_ set, begin starts nothing more.
void Service::close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      dvr_ctx_.cancel();
      for (auto& [key, p] : pipes_) p->cancel.cancel();
    }
  }
  wg_.join();
}

// Makes one pass over the pending rows and returns when the next is wanted, at the latest the
// coming UTC midnight. Running captures are judged by their in-memory record, the others by their
// row. A row that cannot be read or stored is passed over, so it does not hold up the rest.
Time Service::tick(const Context& ctx, Time t) {
  Time next = next_midnight(t);
  auto s = settings(ctx);
  if (!s) return t.add(kErrorPass);
  // Planned before the rows are listed, so this pass already acts on the new plan.
  if (take_replan()) {
    std::lock_guard lock(mu_);
    if (auto st = plan_locked(ctx); !st) log_.warn("recording plan failed", {{"err", st.error()}});
  }
  auto rows = q_.get<db::RecordingQueries>().list_dvr_pending(ctx);
  if (!rows) return t.add(kErrorPass);
  std::vector<livetv::RecordingWarning> warnings;
  bool missed = false;
  for (const auto& row : *rows) {
    auto rec = read_record(row);
    if (!rec) continue;
    Record r = std::move(*rec);
    const Time start = padded_start(r), end = padded_end(r);
    std::shared_ptr<CaptureOutput> out;
    {
      // Held for the lookup only: finish and checkpoint take mu_ themselves and would deadlock if
      // it were still held.
      std::lock_guard lock(mu_);
      auto it = running_.find(r.rec.id);
      if (it != running_.end()) out = it->second;
    }
    if (out) {
      std::string reason;
      bool stop = false, finishing = false;
      Record cur;
      {
        // Copied together under the output's lock, so the decisions below rest on one consistent
        // state.
        std::lock_guard lock(out->mu);
        reason = out->reason;
        stop = out->stop;
        finishing = out->finishing;
        cur = out->r;
      }
      // Another call is already finishing this capture, so the pass leaves it alone and looks
      // again later.
      if (finishing) {
        next = earliest(next, t.add(kBusyPass));
        continue;
      }
      if (reason.empty() && !s->enabled) reason = "stopped";
      // The end comes from the capture's own record, not the listed row. Reaching it with an empty
      // reason lets finish store the recording as done.
      if (stop || t >= padded_end(cur) || !s->enabled) {
        finish(out, reason);
        continue;
      }
      next = earliest(earliest(next, padded_end(cur)), t.add(kBusyPass));
      if (free_bytes_) {
        auto free = free_bytes_(fs::path(cur.x.partial_path).parent_path().string());
        // Free space that cannot be read counts as too little.
        if (!free || *free < static_cast<uint64_t>(s->min_free_bytes)) {
          finish(out, kBelowReserve);
          continue;
        }
      }
      checkpoint(ctx, out);
      continue;
    }
    if (r.rec.state == kRecording) {
      // The stop was asked for before the restart, so the capture is settled and not resumed, with
      // the time still left noted as a gap.
      if (r.rec.reason == "stop_requested") {
        if (t < end) r.rec.gaps.push_back({.start = t, .end = end, .reason = "stopped"});
        finish_recovered(ctx, std::move(r));
        continue;
      }
      // checkpoint renews updated_at on each pass, so the gap starts close to the real break. Last
      // stored at 20:10 and back at 20:12 gives 20:10 to 20:12; back after the end, the gap stops
      // at the end.
      r.rec.gaps.push_back({.start = Time::from_unix(row.updated_at),
                            .end = earliest(t, end),
                            .reason = "server_restarted"});
      if (t < end && s->enabled) {
        // begin expects its caller to hold mu_.
        std::lock_guard lock(mu_);
        begin(ctx, true, std::move(r));
        next = earliest(next, t.add(kBusyPass));
      } else {
        finish_recovered(ctx, std::move(r));
      }
      continue;
    }
    // These wait until their end, since the listing may return or the plan may change. A conflict
    // keeps the reason it already had.
    if ((r.rec.state == kGone || r.rec.state == kConflict) && t >= end) {
      if (r.rec.state == kGone) r.rec.reason = "listing_gone";
      r.rec.state = std::string(kFailed);
      if (auto st = put_at(ctx, r, t); !st) continue;
      publish_changed();
      continue;
    }
    if (r.rec.state == kScheduled && s->enabled) {
      if (t < end && t < start) {
        // With a start at 19:58 and 60 warning seconds, the warning begins at 19:57. Zero seconds
        // makes this equal to the start and gives no warning.
        const Time warn_at = start.add(std::chrono::seconds(-s->warning_seconds));
        if (t < warn_at || s->warning_seconds == 0)
          next = earliest(next, warn_at);
        else
          warnings.push_back({.source_id = r.rec.source_id,
                              .channel_id = r.rec.channel_id,
                              .id = r.rec.id,
                              .title = r.rec.title,
                              .at = start,
                              .user_id = r.rec.user_id});
        next = earliest(next, start);
      } else if (t < end && !too_little_left(r, t)) {
        std::lock_guard lock(mu_);
        begin(ctx, false, std::move(r));
        next = earliest(next, t.add(kBusyPass));
      } else {
        // Reached once the end has passed or too little of the programme is left.
        r.rec.state = std::string(kFailed);
        r.rec.reason = "missed";
        if (auto st = put_at(ctx, r, t); !st) continue;
        publish_changed();
        missed = true;
      }
    }
  }
  // One new plan after the loop covers all missed recordings, however many there were.
  if (missed) {
    std::lock_guard lock(mu_);
    if (auto st = plan_locked(ctx); !st) log_.warn("recording plan failed", {{"err", st.error()}});
  }
  // Passes on the whole current list, even when it is empty.
  if (sessions_) sessions_->recording_warnings(std::move(warnings));
  if (link(ctx)) next = earliest(next, t.add(kBusyPass));
  return next;
}

// ---- Starting ----

void Service::fail_start(const Context& ctx, std::string_view reason, Record r) {
  // Needs mu_ held for plan_locked; begin's callers take it.
  r.rec.state = std::string(kFailed);
  r.rec.reason = std::string(reason);
  r.rec.ended_at = now();
  if (auto st = put_at(ctx, r, now()); !st)
    log_.warn("recording state not stored", {{"id", r.rec.id}, {"err", st.error()}});
  if (auto st = plan_locked(ctx); !st) log_.warn("recording plan failed", {{"err", st.error()}});
  publish_changed();
}

// A new capture that cannot start has nothing to keep and simply fails. A resumed one may have a
// file from before, so the remaining time becomes a gap with this reason and finish_recovered
// settles what is there.
void Service::fail_begin(const Context& ctx, bool resume, std::string_view reason, Record r) {
  if (!resume) return fail_start(ctx, reason, std::move(r));
  const Time t = now();
  if (t < padded_end(r))
    r.rec.gaps.push_back({.start = t, .end = padded_end(r), .reason = std::string(reason)});
  finish_recovered(ctx, std::move(r));
}

// Called with mu_ held. The record is read again because the caller's row was listed before the
// lock was taken and may be stale, for example after a cancellation. A resume then goes on with
// the given record, as it carries the restart gap that is not stored yet.
void Service::begin(const Context& ctx, bool resume, Record given) {
  auto stored = get_record(ctx, given.rec.id);
  if (!stored || closed_) return;
  Record r;
  if (!resume) {
    if (stored->rec.state != kScheduled) return;
    r = std::move(*stored);
  } else {
    if (stored->rec.state != kRecording || stored->rec.reason == "stop_requested") return;
    r = std::move(given);
  }
  auto s = settings(ctx);
  if (!s) return;
  // Takes r by reference, so a failure is stored with the changes made to it up to that point,
  // such as a newly chosen folder.
  auto fail_with = [&](std::string_view reason) { fail_begin(ctx, resume, reason, r); };
  std::error_code ec;
  // The working file is gone and the final one is there: publishing had already moved it, so
  // nothing is left to append to. symlink_status does not follow links, so even a dangling link
  // counts as present.
  if (resume && !r.x.partial_path.empty() &&
      !fs::exists(fs::symlink_status(r.x.partial_path, ec)) && !r.x.path.empty() &&
      fs::exists(fs::symlink_status(r.x.path, ec)))
    return finish_recovered(ctx, std::move(r));
  const bool movie = r.x.kind == "movie";
  std::string folder = resume ? r.x.path : s->tv_path;
  if (!resume) {
    // A film keeps the folder it was scheduled into while that folder is
    // still a root of its library; else it takes the settings' one.
    const bool kept = movie && !r.x.folder.empty() &&
                      validate_folder(ctx, r.x.library_id, r.x.folder, "movie").has_value();
    if (kept) {
      folder = r.x.folder;
    } else if (movie) {
      if (s->movie_path.empty() || s->movie_library_id == 0) return fail_with("folder_unavailable");
      r.x.library_id = s->movie_library_id;
      folder = r.x.folder = s->movie_path;
    } else {
      r.x.library_id = s->tv_library_id;
    }
  }
  auto lib = q_.get<db::LibraryQueries>().get_library(ctx, r.x.library_id);
  // The library must hold films exactly when the recording is a film; a mismatch is treated like
  // an unusable folder.
  if (!lib || (lib->type == "movie") != movie) return fail_with("folder_unavailable");
  auto root = library_root_at(ctx, q_, r.x.library_id, folder);
  if (!root) return fail_with("folder_unavailable");
  auto free = free_bytes_(*root);
  if (!free || *free < static_cast<uint64_t>(s->min_free_bytes)) return fail_with(kBelowReserve);
  const Time t = now();
  if (!resume) {
    // With 30 minutes left, 1800 times 1,000,000 asks for 1.8 GB above the reserve. The
    // subtraction cannot wrap, since the check above made sure free space is at least the reserve.
    const auto left = std::max<int64_t>(0, padded_end(r).since(t) / std::chrono::seconds(1));
    if (static_cast<int64_t>(*free - static_cast<uint64_t>(s->min_free_bytes)) <
        left * kBytesPerSecond)
      return fail_with(kBelowReserve);
    auto path = recording_path(ctx, q_, *root, r);
    if (!path) return fail_with("folder_unavailable");
    r.x.path = *path;
    r.x.partial_path = partial_path_of(*path);
  }
  if (!safe_parent(*root, r.x.partial_path, true)) return fail_with("folder_unavailable");
  if (resume && !validate_owned(ctx, q_, r.x.partial_path, false, r)) {
    // A working file someone took away is made afresh below; anything
    // else in its place is not the recording's.
    std::error_code lec;
    if (fs::exists(fs::symlink_status(r.x.partial_path, lec))) return fail_with("output_changed");
  }
  // O_EXCL makes a new capture fail rather than write into a file that already has the name;
  // O_APPEND makes a resumed one continue after the bytes already there.
  const int flags = O_WRONLY | O_CLOEXEC | O_CREAT | (resume ? O_APPEND : O_EXCL);
  io::Fd fd(::open(r.x.partial_path.c_str(), flags, 0600));
  if (!fd) return fail_with("folder_unavailable");
  const Time started = now();
  // A resumed recording keeps the time it first started.
  if (!r.rec.started_at) r.rec.started_at = started;
  // A programme at 20:00 first captured at 20:07 gets a gap from 20:00 to 20:07. A capture begun
  // in its padding before is early, so the difference is negative and adds none.
  if (!resume && started.since(due_at(r)) > kLateStart)
    r.rec.gaps.push_back({.start = r.rec.start, .end = started, .reason = "started_late"});
  r.rec.state = std::string(kRecording);
  r.rec.reason.clear();
  r.rec.ended_at.reset();
  struct stat st {};
  // For a resumed file the size on disk replaces the stored count, which may lag behind it.
  if (::fstat(fd.get(), &st) == 0) r.rec.bytes = st.st_size;
  // Stored before the capture is entered in running_, so no capture runs without its row saying
  // so.
  if (auto put = put_at(ctx, r, started); !put) {
    log_.warn("recording state not stored", {{"id", r.rec.id}, {"err", put.error()}});
    return;
  }
  auto out = std::make_shared<CaptureOutput>();
  out->r = r;
  out->file = std::move(fd);
  out->last_data = started;
  running_[r.rec.id] = out;
  const std::pair<std::string, std::string> key{r.rec.source_id, r.rec.channel_id};
  std::shared_ptr<Pipeline> p;
  if (auto it = pipes_.find(key); it != pipes_.end()) p = it->second;
  bool added = false;
  if (p && p->alive() && (!sessions_ || sessions_->protect_recording(p->id))) {
    std::lock_guard lock(p->mu);
    // Checked again under the pipeline's lock, because it may have closed since the test above; an
    // output added then would get no data.
    if (!p->closed && p->alive()) {
      p->outputs[r.rec.id] = out;
      added = true;
    }
  }
  if (added) {
    std::lock_guard lock(out->mu);
    out->p = p;
  } else {
    auto id = new_id();
    auto np = std::make_shared<Pipeline>("dvr:" + id.value_or(r.rec.id),
                                         SourceKey{key.first, key.second}, dvr_ctx_.context());
    // Gives the new pipeline a way to tell when the former one for the same channel has ended.
    if (p) np->predecessor = p->done;
    // The output and its link back to the pipeline are in place before the start, so the first
    // data already has somewhere to go.
    np->outputs[r.rec.id] = out;
    {
      std::lock_guard lock(out->mu);
      out->p = np;
    }
    if (sessions_) sessions_->protect_recording(np->id);
    start_pipeline_locked(np);
  }
  publish_changed();
}

// ---- Finishing ----

void Service::finish(const std::shared_ptr<CaptureOutput>& out, std::string_view reason) {
  // A background context lets the file be sealed and the row stored even when the caller's context
  // has ended.
  const Context ctx = Context::background();
  std::shared_ptr<Pipeline> p;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(out->r.rec.id);
    {
      std::lock_guard ol(out->mu);
      if (it == running_.end() || it->second != out || out->finishing) return;
      // Set under both locks, so of several calls for one capture only the first goes on.
      out->finishing = true;
      p = out->p;
    }
    if (p) {
      std::lock_guard pl(p->mu);
      p->outputs.erase(out->r.rec.id);
      // The last recording has left but viewers remain: the pipeline runs on for them, and
      // sessions_ gets a callback for taking it back.
      if (p->outputs.empty() && !p->subscribers.empty() && sessions_)
        sessions_->borrowed_recording(p->id, p->key.channel, [this, p] { take_back(p); });
    }
  }
  const Time ended = now();
  Record r;
  io::Fd file;
  {
    std::lock_guard ol(out->mu);
    // An open gap is closed no later than the padded end: finishing at 21:05:08 with an end of
    // 21:05 closes it at 21:05.
    out->close_gap(earliest(ended, padded_end(out->r)));
    r = out->r;
    file = std::move(out->file);
  }
  // The count kept while writing. If sealing fails, measure_closed accepts the file only when its
  // size is exactly this.
  const int64_t counted = r.rec.bytes;
  r.x.file_mtime_nano = 0;
  std::optional<growing::SharedFile> sealed;
  if (auto seal = seal_output(std::move(file), r.x.partial_path); seal) {
    r.rec.bytes = seal->info.st_size;
    r.x.file_mtime_nano = mtime_nano(seal->info);
    sealed.emplace(std::move(seal->file));
  } else {
    log_.warn("recording not sealed", {{"id", r.rec.id}, {"err", seal.error()}});
    r.rec.bytes = counted;
    (void)measure_closed(ctx, r);
  }
  r.rec.ended_at = ended;
  // On shutdown the row keeps its recording state, so the first pass after the next start finds it
  // and resumes or settles it.
  if (dvr_ctx_.context().done()) {
    (void)put_at(ctx, r, ended);
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(r.rec.id);
      if (it != running_.end() && it->second == out) running_.erase(it);
    }
    out->done.close();
    out->ended.cancel();
    return;
  }
  // An empty reason and no gaps give done. Stopped for "below_reserve" at 20:40 with an end of
  // 21:05, it becomes partial with a gap from 20:40 to 21:05.
  if (r.rec.bytes > 0) {
    r.rec.state = std::string(kDone);
    r.rec.reason = std::string(reason);
    if (!reason.empty() && ended < padded_end(r))
      r.rec.gaps.push_back({.start = ended, .end = padded_end(r), .reason = std::string(reason)});
    if (!reason.empty() || !r.rec.gaps.empty()) r.rec.state = std::string(kPartial);
    if (auto st = publish_sealed(ctx, r); !st) {
      log_.warn("recording not published yet", {{"id", r.rec.id}, {"err", st.error()}});
      // The data is kept and link tries the publishing again on later passes.
      r.rec.state = std::string(kPartial);
      r.rec.reason = "finish_pending";
    } else {
      scan(r.x.library_id, r.x.path);
    }
  } else {
    r.rec.state = std::string(kFailed);
    r.rec.reason = std::string(reason);
    // Only the file this capture wrote is removed: anything that took its
    // name meanwhile stays.
    struct stat now_there {};
    if (sealed && ::lstat(r.x.partial_path.c_str(), &now_there) == 0) {
      struct stat ours {};
      if (::fstat(sealed->descriptor(), &ours) == 0 && S_ISREG(now_there.st_mode) &&
          same_file(now_there, ours))
        ::unlink(r.x.partial_path.c_str());
      else
        log_.warn("recording's working file left in place", {{"id", r.rec.id}});
    } else if (!sealed) {
      log_.warn("recording's working file left in place", {{"id", r.rec.id}});
    }
  }
  if (auto st = put_at(ctx, r, ended); !st)
    log_.warn("recording state not stored", {{"id", r.rec.id}, {"err", st.error()}});
  {
    std::lock_guard lock(mu_);
    // Erased only if the entry is still this capture, and before planning, so that the new plan no
    // longer sees it as running.
    auto it = running_.find(r.rec.id);
    if (it != running_.end() && it->second == out) running_.erase(it);
    if (auto st = plan_locked(ctx); !st) log_.warn("recording plan failed", {{"err", st.error()}});
  }
  // Closed only after the row is stored and the running_ entry erased: source looks again once
  // this is closed and must then find the final record.
  out->done.close();
  out->ended.cancel();
  if (p) {
    std::lock_guard pl(p->mu);
    // The pipeline ends only when neither a recording nor a viewer uses it.
    if (p->outputs.empty() && p->subscribers.empty()) p->cancel.cancel();
  }
  publish_changed();
  signal();
}

// mu_ is held until the row is written, and finish needs mu_ to mark the capture as finishing. A
// progress row therefore cannot land on top of the final one.
void Service::checkpoint(const Context& ctx, const std::shared_ptr<CaptureOutput>& out) {
  std::lock_guard lock(mu_);
  auto it = running_.find(out->r.rec.id);
  if (it == running_.end() || it->second != out) return;
  Record r;
  {
    std::lock_guard ol(out->mu);
    if (out->finishing) return;
    r = out->r;
  }
  if (auto st = put_at(ctx, r, now()); !st)
    log_.warn("recording progress not stored", {{"id", r.rec.id}, {"err", st.error()}});
}

// Settles a recording that has no writer by what is on disk: the outcome follows from whether the
// working file is there, is still the recording's own and has any bytes.
void Service::finish_recovered(const Context& ctx, Record r) {
  const Time t = now();
  r.rec.ended_at = t;
  struct stat st {};
  if (::lstat(r.x.partial_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // The working file may be gone because it was published just before the restart. That is
      // believed only if the record has a size and modification time and the file at the final
      // path passes validate_owned.
      if (r.rec.bytes > 0 && r.x.file_mtime_nano != 0 && !r.x.path.empty() &&
          validate_owned(ctx, q_, r.x.path, true, r)) {
        r.rec.state = std::string(kPartial);
        r.rec.reason = "server_restarted";
        scan(r.x.library_id, r.x.path);
      } else {
        r.rec.state = std::string(kFailed);
        r.rec.reason = "output_missing";
      }
    } else {
      // The lookup failed for some reason other than absence, so the file may well exist and is
      // not reported as missing.
      r.rec.state = std::string(kFailed);
      r.rec.reason = "folder_unavailable";
    }
  } else if (!S_ISREG(st.st_mode) || !validate_owned(ctx, q_, r.x.partial_path, false, r) ||
             (r.rec.reason == "finish_pending" &&
              (r.x.file_mtime_nano == 0 || !validate_owned(ctx, q_, r.x.partial_path, true, r)))) {
    // Whatever has the name is left untouched. A finish that was pending must also match the facts
    // stored for it.
    r.rec.state = std::string(kFailed);
    r.rec.reason = "output_changed";
  } else {
    // Taken from disk, so bytes written after the last checkpoint count as well.
    r.rec.bytes = st.st_size;
    r.x.file_mtime_nano = mtime_nano(st);
    if (r.rec.bytes > 0) {
      r.rec.state = std::string(kPartial);
      r.rec.reason = "server_restarted";
      if (auto pub = publish_sealed(ctx, r); !pub) {
        r.rec.reason = "finish_pending";
      } else {
        scan(r.x.library_id, r.x.path);
      }
    } else {
      r.rec.state = std::string(kFailed);
      r.rec.reason = "server_restarted";
    }
  }
  if (auto put = put_at(ctx, r, t); !put)
    log_.warn("recording state not stored", {{"id", r.rec.id}, {"err", put.error()}});
  publish_changed();
}

// ---- Publishing ----

Status Service::measure_closed(const Context& ctx, Record& r) {
  TRY(validate_owned(ctx, q_, r.x.partial_path, false, r));
  struct stat st {};
  if (::lstat(r.x.partial_path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "stat the recording"));
  // On a mismatch the modification time stays unset, which keeps publish_sealed from accepting the
  // file.
  if (st.st_size != r.rec.bytes) return fail(kInvalidRecordingRequest);
  r.x.file_mtime_nano = mtime_nano(st);
  return ok();
}

// Moves the sealed working file to its final name. Before each attempt a "finish_pending" row with
// the target path is stored, so if the process dies right after the move, link can still find the
// file there. r itself keeps its outcome, for the caller to store.
Status Service::publish_sealed(const Context& ctx, Record& r) {
  if (r.rec.bytes <= 0 || r.x.file_mtime_nano == 0) return fail(kInvalidRecordingRequest);
  TRY(validate_owned(ctx, q_, r.x.partial_path, true, r));
  // Keeps the real outcome for link to restore. On a retry the reason is already "finish_pending",
  // and saving that would lose it.
  if (r.rec.reason != "finish_pending") {
    r.x.final_state = r.rec.state;
    r.x.final_reason = r.rec.reason;
  }
  for (int i = 0; i < kPublishAttempts; ++i) {
    Record pending = r;
    pending.rec.state = std::string(kPartial);
    pending.rec.reason = "finish_pending";
    TRY(put_at(ctx, pending, now()));
    auto moved = publish_file(r.x.partial_path, r.x.path);
    if (moved) return ok();
    // Only a name already taken is worth another try; r then carries the new path, which the
    // callers also pass to scan.
    if (moved.error().sys_errno() != EEXIST) return fail(moved.error());
    r.x.path = TRY(free_name(ctx, q_, r.x.path));
  }
  return fail(kRecordingUnavailable);
}

// Waits 10, 20, 40, 80, 160 and 320 seconds, then 600, as doubling 320 would pass the ten-minute
// limit.
void Service::back_off(const std::string& id, Time t) {
  Retry& e = retry_at_[id];
  e.delay = e.delay == Duration::zero() ? Duration(std::chrono::seconds(10))
                                        : std::min<Duration>(e.delay * 2, std::chrono::minutes(10));
  e.at = t.add(e.delay);
}

// Carries finished recordings through two stages, normally on separate passes: pending files are
// published first, and published ones are tied to their library file once it is known. Returns
// true while a publish is waiting for a retry, so that tick comes back soon.
bool Service::link(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto rows = q_.get<db::RecordingQueries>().list_dvr_unlinked(ctx);
  if (!rows) {
    carry_left_over_progress(ctx);
    return false;
  }
  bool waiting = false;
  const Time t = now();
  for (const auto& row : *rows) {
    auto rec = read_record(row);
    if (!rec) continue;
    Record r = std::move(*rec);
    if (r.rec.reason == "finish_pending") {
      if (auto it = retry_at_.find(r.rec.id); it != retry_at_.end() && t < it->second.at) {
        waiting = true;
        continue;
      }
      // Sealing failed earlier, so the closed file is measured now; without a modification time
      // publishing would be refused.
      if (r.x.file_mtime_nano == 0) (void)measure_closed(ctx, r);
      auto pub = publish_sealed(ctx, r);
      const bool sealed = r.rec.bytes > 0 && r.x.file_mtime_nano != 0;
      // An absent working file is no failure if the final path holds the recording's own file: the
      // move had worked and only the row was left behind.
      const bool done = sealed && (pub || missing(pub.error())) &&
                        validate_owned(ctx, q_, r.x.path, true, r).has_value();
      if (!done) {
        back_off(r.rec.id, t);
        waiting = true;
        continue;
      }
      retry_at_.erase(r.rec.id);
      // Brings back the outcome saved before publishing. If none was saved, partial is stored
      // without a reason.
      if (r.x.final_state == kDone || r.x.final_state == kPartial) {
        r.rec.state = r.x.final_state;
        r.rec.reason = r.x.final_reason;
      } else {
        r.rec.state = std::string(kPartial);
        r.rec.reason.clear();
      }
      (void)put_at(ctx, r, t);
      scan(r.x.library_id, r.x.path);
      publish_changed();
      continue;
    }
    // Until the library has an entry for this path the row stays unlinked and is looked up again
    // on a later pass.
    auto file = q_.get<db::RecordingQueries>().dvr_file_at_path(ctx, r.x.path);
    if (!file) continue;
    r.rec.media_file_id = *file;
    if (auto st = put_at(ctx, r, t); !st) continue;
    // Carry-over errors are left for the next pass, which tries again.
    (void)transfer_progress(ctx, r);
    retention(ctx, r.rec.rule_id);
    publish_changed();
  }
  carry_left_over_progress(ctx);
  return waiting;
}

void Service::carry_left_over_progress(const Context& ctx) {
  // Places whose carry-over failed, or waited for the file to be matched.
  auto linked = db::list_dvr_linked_with_progress(q_, ctx, kLeftOverCarries);
  if (!linked) return;
  // A row that cannot be read or carried over is passed by, and the rest still get their turn.
  for (const auto& row : *linked)
    if (auto r = read_record(row)) (void)transfer_progress(ctx, *r);
}

// ---- Readers of recordings ----

Result<RecordingSource> Service::source(const Context& ctx, std::string_view id) {
  // Goes round again when the capture finishes between the lookup and the ownership check, since
  // the working path it picked has then been replaced by the final one.
  for (;;) {
    Record r = TRY(get_record(ctx, id));
    std::shared_ptr<CaptureOutput> out;
    {
      std::lock_guard lock(mu_);
      if (auto it = running_.find(id); it != running_.end()) out = it->second;
    }
    RecordingSource src;
    if (out) {
      std::lock_guard ol(out->mu);
      // The in-memory record is ahead of the stored one, which is only as fresh as the last
      // checkpoint.
      r = out->r;
      src.path = r.x.partial_path;
      src.done = out->done;
      src.finished = out->ended.context();
    } else {
      // While a finish is pending the file may be at either path, so it is not offered to readers.
      if (r.rec.reason == "finish_pending" || (r.rec.state != kDone && r.rec.state != kPartial))
        return fail(kRecordingUnavailable);
      src.path = r.x.path;
      // A finished recording gets a closed signal and a cancelled context, so readers handle it
      // like a capture that has just ended and do not wait for more data.
      src.done.close();
      CancelSource ended(Context::background());
      ended.cancel();
      src.finished = ended.context();
    }
    src.recording = view(r, Owner{.admin = true});
    if (validate_owned(ctx, q_, src.path, !out, r)) return src;
    // done is closed after the final row is stored, so the next round reads that row and uses the
    // final path. A capture still running that fails the check is an error.
    if (out && out->done.closed()) continue;
    return fail(kRecordingUnavailable);
  }
}

// Gives a pair of zeros when the path has no recording, its record cannot be read or it belongs to
// another library. The second number is zero in every case.
std::pair<int64_t, int64_t> Service::hint(const db::Library& lib, const std::string& path) const {
  auto row = q_.get<db::RecordingQueries>().get_dvr_recording_by_path(Context::background(), path);
  if (!row) return {0, 0};
  auto r = read_record(*row);
  if (!r || r->x.library_id != lib.id) return {0, 0};
  return {r->x.tmdb_id, 0};
}

}  // namespace vc::dvr
