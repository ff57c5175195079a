// The sound runs of a packaged play whose sound is converted: FFmpeg runs
// that write only the sound, from a start point on, as fragments of about a
// second. Each is indexed by its watcher every 100 ms; a request waits for
// the run that holds its segment's sound and cuts it at the packager's
// fragment bounds; sound well behind the player is deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "base/path.h"
#include "growing/shared.h"
#include "playback/decision/audio_target.h"
#include "playback/packaging/packager.h"
#include "playback/sessions/manager.h"
#include "playback/vod/run_launch.h"
#include "playback/vod/sound_runs.h"
#include "playback/vod/vod.h"
#include "playback/vod/vod_pieces.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

// Index times lie this far after title time: an index end of 70 s means the sound reaches 60 s of
// the title. It is taken off before a comparison with head_ or a trim limit.
constexpr int64_t kLeadUs = 10'000'000;
// How far before the wanted start a run begins. It must stay larger than kServedAfterUs, or a new
// run could not serve the very start it was made for.
constexpr int64_t kEarlierUs = 2'000'000;
constexpr int64_t kServedAfterUs = 500'000;
constexpr int64_t kKeepUs = 120'000'000;
// Starts one request may make, so that requests which keep replacing each other's run come to an
// end.
constexpr int kMostStarts = 3;
constexpr uint32_t kSoundFlags = 0x02000000;
constexpr Duration kSoundTick = 100ms;

// ⌈a × b ÷ c⌉ for c > 0, without overflow.
int64_t ceil_scaled(int64_t a, int64_t b, int64_t c) {
  __int128 n = static_cast<__int128>(a) * b;
  __int128 q = n / c;
  // Division drops the fraction toward zero, which for a negative n is already the ceiling: 7/2
  // gives 3 and needs one more, -7/2 gives -3 and does not.
  if (n % c != 0 && n > 0) ++q;
  return static_cast<int64_t>(q);
}

}  // namespace

// The references point into the state, which must outlive this object. An ahead or resume of zero
// or less falls back to its default; the other two settings are taken as given.
SoundRuns::SoundRuns(VodState& state, RunLaunch& launch, const VodState::Settings& settings)
    : state_(state),
      launch_(launch),
      m_(state.m_),
      s_(state.s_),
      ctx_(state.ctx_),
      spec_(state.spec_),
      bounds_(state.bounds_),
      log_(state.log_),
      ahead_(settings.ahead > Duration{0} ? settings.ahead : kDefaultAhead),
      resume_(settings.resume > Duration{0} ? settings.resume : kDefaultResume),
      wait_(settings.sound_wait),
      far_us_(us_of(settings.sound_far)),
      changed_(std::make_shared<RunChanges>()) {}

SoundRuns::~SoundRuns() = default;

std::shared_ptr<SoundRuns> SoundRuns::keep() {
  // The state owns its packager source, which owns the sound runs, for as
  // long as its session holds it.
  return std::shared_ptr<SoundRuns>(state_.keep(), this);
}

int64_t SoundRuns::segment_at(int64_t t) const {
  return state_.segment_at(t);
}

bool SoundRuns::failed_locked(const Run& run) const {
  return run.err || (run.done.closed() && run.exit_err);
}

// Replaces the current run by one for segment k, with sound wanted from a (title time in µs). The
// caller holds mu_, also while the old process ends. If a later step fails, run_ still names the
// cancelled run.
Status SoundRuns::start_locked(int64_t k, int64_t a) {
  if (ctx_.done()) return fail(kErrSessionStopped);
  if (auto old = run_) {
    old->cancel->cancel();
    old->done.wait();  // the run's waiter never takes mu_
    // With the process gone the playlist is final: its last entries are indexed and stay servable,
    // and pieces it never listed are deleted.
    index_locked(*old);
    delete_unlisted(s_.dir, run_name(*old) + "-", old->listed);
  }
  if (!m_.reserve_run(s_)) return fail(m_.too_many());
  // Set up only after the reservation went through; it clears the flag on every way out below,
  // failed starts included.
  struct ClearStarting {
    Session& s;
    ~ClearStarting() { s.starting.store(false); }
  } clear{s_};
  auto slot = m_.acquire(ctx_);
  if (!slot) return fail(std::move(slot).error());
  ++runs_;
  auto run = std::make_shared<Run>();
  run->n = runs_;
  run->seg = k;
  // Example: a = 10.2 s with the segment's bound at 10 s starts the run at 8 s, served from 8.5 s;
  // a = 1 s starts it at 0.
  run->start_us = std::max<int64_t>(std::min(a, bounds_[k]) - kEarlierUs, 0);
  run->sound = std::make_unique<SoundIndex>();
  // A run from time 0 lies on the frame grid already; one from later is
  // moved onto it, and its first half second (FFmpeg's seek settling) is
  // never served.
  if (run->start_us > 0) {
    run->sound->from = run->start_us + kServedAfterUs;
    if (auto grid = frames(spec_.audio)) {
      run->sound->rate = grid->rate;
      run->sound->frame = grid->samples_per_frame;
    }
  }
  Spec rs = spec_;
  rs.start_ms = run->start_us / 1000;
  TRY(launch_.start(run, std::move(*slot), std::move(rs)));
  // Recorded before the watcher is spawned, because a watcher leaves as soon as its run is not in
  // all_.
  all_.push_back(run);
  run_ = run;
  changed_->fire();
  log_.info(
      "playback sound run started",
      {{"session", s_.id}, {"run", run->n}, {"segment", k}, {"start_ms", run->start_us / 1000}});
  auto self = keep();
  m_.spawn([self, run] { self->watch(run); });
  return ok();
}

// Follows a run until it ends or leaves all_. A paused run is still watched, so pieces listed
// while its process ends are indexed too.
void SoundRuns::watch(std::shared_ptr<Run> run) {
  auto kept = [&] { return std::find(all_.begin(), all_.end(), run) != all_.end(); };
  for (;;) {
    bool ended = run->done.wait_until(std::chrono::steady_clock::now() + kSoundTick);
    std::lock_guard l(mu_);
    // A run suspension or trimming let go has its files deleted.
    if (!kept()) return;
    if (ended) {
      index_locked(*run);
      changed_->fire();
      return;
    }
    size_t had = run->sound->samples.size();
    bool had_err = run->err.has_value();
    index_locked(*run);
    const SoundIndex& idx = *run->sound;
    // head_ is 0 until a segment is asked for, and no run is paused before that. Example: with
    // ahead_ at 45 s and head_ at 30 s, an index end of 90 s is 50 s ahead and pauses the run.
    if (!run->paused && head_ > 0 && !idx.samples.empty() &&
        idx.us(idx.end) - head_ - kLeadUs > us_of(ahead_)) {
      // Pausing ends the process for good; go_on_locked starts a new run when the viewer comes
      // near.
      run->paused = true;
      run->cancel->cancel();
      log_.info("playback sound run paused ahead of the player",
                {{"session", s_.id},
                 {"run", run->n},
                 {"reached_ms", (idx.us(idx.end) - kLeadUs) / 1000},
                 {"requested_ms", head_ / 1000}});
    }
    if (idx.samples.size() != had || had_err != run->err.has_value()) changed_->fire();
  }
}

// Takes up what the run has listed since the last call, under mu_. The first fault is kept in err,
// cancels the run and makes later calls return at once.
void SoundRuns::index_locked(Run& run) {
  if (run.err) return;
  bool ended = run.done.closed();
  auto failed = [&](Error err) {
    run.err = std::move(err);
    run.cancel->cancel();
    log_.error("playback sound run failed",
               {{"session", s_.id}, {"run", run.n}, {"err", *run.err}});
  };
  SoundIndex& idx = *run.sound;
  if (!run.init) {
    struct stat st {};
    // Without a playlist there is nothing to index yet, and an init read this early might be half
    // written and would fail the run for good.
    if (::stat(run_path(s_.dir, run, ".m3u8").c_str(), &st) != 0) return;
    auto bytes = growing::read_shared(run_path(s_.dir, run, "-init.mp4"));
    if (!bytes) return;
    auto parsed = parse_init(*bytes);
    std::optional<std::string> fault;
    if (!parsed)
      fault = parsed.error().message();
    else if (parsed->audio == 0 || !parsed->fragmented)
      fault = "ffmpeg did not finish it";
    if (fault) {
      failed(Error(kUnusableInit).with_message("unusable init segment: " + *fault));
      return;
    }
    run.init = std::move(*parsed);
    idx.scale = run.init->tracks.at(run.init->audio).timescale;
  }
  const std::string prefix = run_name(run) + "-";
  for (const RunEntry& e : new_run_entries(s_.dir, run)) {
    if (!piece_number(e.name, prefix)) {
      failed(Error::invalid(fmt::format("the sound run listed {}, not a file of its own", e.name)));
      return;
    }
    if (Status st = idx.add(path::join(s_.dir, e.name), *run.init); !st) {
      failed(std::move(st).error());
      return;
    }
    // Counted only once the piece is indexed, since start_locked deletes the pieces numbered from
    // here on.
    ++run.listed;
  }
  // Set after the last entries are in, because serving_locked lets a finished run answer any end
  // bound.
  idx.finished = ended && !run.exit_err && !run.stopped;
}

// For an ended run the answer depends on its last entries, so those are indexed first.
bool SoundRuns::stopped_locked(Run& run) {
  if (!run.done.closed()) return run.paused || run_.get() != &run;
  index_locked(run);
  return !run.sound->finished;
}

void SoundRuns::go_on_locked(Run& run, int64_t a) {
  const SoundIndex& idx = *run.sound;
  if (idx.samples.empty() || !stopped_locked(run)) return;
  int64_t e = idx.us(idx.end);
  // Example: an index end of 100 s is 90 s of the title; with resume_ at 20 s, requests from 70 s
  // on start the next run.
  if (a < e - us_of(resume_) - kLeadUs) return;
  int64_t b = e - kLeadUs;
  for (const auto& other : all_) {
    // No new run is needed when another that begins by b reaches past it, has finished, or is the
    // current one still at work.
    if (other.get() == &run || failed_locked(*other)) continue;
    const SoundIndex& o = *other->sound;
    if (o.from > b) continue;
    bool working = other == run_ && !other->paused && !other->done.closed();
    if (o.us(o.end) - kLeadUs > b || o.finished || working) return;
  }
  int64_t k = segment_at(b);
  // A failure is only logged: this request may still be served from what the stopped run has made.
  if (Status st = start_locked(k, bounds_[k]); !st) {
    log_.warn("playback sound run could not go on",
              {{"session", s_.id}, {"segment", k}, {"err", st.error()}});
    return;
  }
  log_.info("playback sound run goes on",
            {{"session", s_.id}, {"run", run_->n}, {"segment", k}, {"requested_ms", a / 1000}});
}

// Here a is title time in µs and b an end in sound ticks. The newest run that holds the sound up
// to b, or has finished, wins; otherwise the current run if it is still at work, which the caller
// must wait for. Null means a run has to be started.
std::shared_ptr<VodRun> SoundRuns::serving_locked(int64_t a, int64_t b) const {
  for (auto it = all_.rbegin(); it != all_.rend(); ++it) {
    const Run& r = **it;
    if (failed_locked(r) || r.sound->from > a) continue;
    if (r.sound->end >= b || r.sound->finished) return *it;
  }
  const auto& cur = run_;
  if (cur && !failed_locked(*cur) && !cur->paused && !cur->done.closed() && cur->sound->from <= a)
    return cur;
  return nullptr;
}

// Returns a run with l held, so the caller can go on using its index; every error leaves l
// unlocked.
Result<std::shared_ptr<VodRun>> SoundRuns::wait(const Context& ctx, std::unique_lock<std::mutex>& l,
                                                int64_t k, int64_t a, int64_t b) {
  // One timer for the whole wait, however often runs start or move.
  auto deadline = std::chrono::steady_clock::now() + wait_;
  int starts = 0;
  for (;;) {
    if (!l.owns_lock()) l.lock();
    // A run that has ended is indexed to its end here: its watcher may not
    // have looked yet, and a run seen ended but short of the segment would
    // count as stopped and be started again for nothing.
    if (run_ && run_->done.closed() && !run_->sound->finished) index_locked(*run_);
    auto run = serving_locked(a, b);
    bool far = false;
    if (run && run == run_ && !run->paused && !run->sound->samples.empty())
      far = a > run->sound->us(run->sound->end) + far_us_;
    if (!run || far) {
      // A failure ends this request only after it has started a run itself; an earlier run's
      // failure is answered with a new start.
      if (run_ && starts > 0 && failed_locked(*run_)) {
        Error err = run_->err ? *run_->err : *run_->exit_err;
        l.unlock();
        return fail(std::move(err).wrap(fmt::format("segment {}", k)));
      }
      if (starts == kMostStarts) {
        l.unlock();
        return fail(Error(kSegmentNotMade)
                        .with_message(fmt::format("segment {}: the sound run was replaced {} times",
                                                  k, kMostStarts)));
      }
      Status st = start_locked(k, a);
      l.unlock();
      if (!st) return fail(std::move(st).error());
      ++starts;
      continue;
    }
    go_on_locked(*run, a);
    const SoundIndex& idx = *run->sound;
    if (failed_locked(*run) || a < idx.from || (idx.end < b && !idx.finished)) {
      // Read before mu_ is let go: changes fire under mu_, so one that comes between the unlock
      // and the wait still counts as new.
      uint64_t seen = changed_->seen();
      l.unlock();
      bool moved = TRY(wait_run_change(changed_, ctx, ctx_, seen, deadline));
      if (!moved)
        return fail(
            Error(kSegmentNotReady)
                .with_message(fmt::format("segment {}: the sound was not converted in time", k)));
      continue;
    }
    return run;
  }
}

Result<SoundRuns::SoundCut> SoundRuns::parts(const Context& ctx, int64_t k, const Packager& pkg,
                                             const std::vector<PkgFragment>& frags) {
  if (frags.empty()) return SoundCut{};
  const PkgTrack& v = pkg.video();
  const int64_t vts = v.scale;
  const int64_t ats = pkg.audio().scale;
  // Picture ticks to sound ticks, rounded up: 3003 at 90000 per second is 1601.6, so 1602 at
  // 48000. Neighbouring fragments share a bound, so no sample lands in both.
  auto bound = [&](int64_t video_ticks) { return ceil_scaled(ats, v.served(video_ticks), vts); };
  const size_t n = frags.size();
  std::vector<int64_t> b(n + 1);
  // The first segment also takes sound that begins before the picture, and the last fragment takes
  // all that is left.
  b[0] = k == 0 ? std::numeric_limits<int64_t>::min() : bound(frags[0].video.front().dts);
  for (size_t j = 1; j < n; ++j) b[j] = bound(frags[j].video.front().dts);
  b[n] = frags.back().last ? std::numeric_limits<int64_t>::max() : bound(frags.back().next);
  int64_t start = 0;
  if (k != 0)
    start = static_cast<int64_t>(
        static_cast<__int128>(v.served(frags[0].video.front().dts) - v.start) * 1'000'000 / vts);

  std::unique_lock l(mu_, std::defer_lock);
  auto run = TRY(wait(ctx, l, k, start, b[n]));
  // Held from the wait until every file is open, so trimming cannot delete
  // one in between.
  struct Unlock {
    std::unique_lock<std::mutex>& l;
    ~Unlock() {
      if (l.owns_lock()) l.unlock();
    }
  } unlock{l};
  const SoundIndex& idx = *run->sound;
  if (idx.scale != ats)
    return fail(Error::internal(
        fmt::format("the sound run's timescale is {}, the init's {}", idx.scale, ats)));
  SoundCut out;
  std::map<int, int> source;  // index file → span source
  for (size_t j = 0; j < n; ++j) {
    FragPart part;
    part.tr = &pkg.sound_track();
    for (size_t s = idx.first_at(b[j]); s < idx.samples.size() && idx.samples[s].dts < b[j + 1];
         ++s) {
      const SoundSample& x = idx.samples[s];
      const std::string& name = idx.files[static_cast<size_t>(x.file)];
      if (name.empty())
        return fail(Error(kSegmentPiecesWent)
                        .with_message(fmt::format("segment {}: its sound was deleted", k)));
      auto it = source.find(x.file);
      if (it == source.end()) {
        auto f = TRY(growing::open_shared(name));
        out.files.push_back(std::move(f).release());
        // Numbered after the push, so the first file opened is source 1.
        it = source.emplace(x.file, static_cast<int>(out.files.size())).first;
      }
      part.samples.push_back({.dts = x.dts,
                              .dur = x.dur,
                              .size = x.size,
                              .flags = kSoundFlags,
                              .cto = 0,
                              .at = x.off});
      // Samples that touch in one file become one span: 400 bytes at 1000 and 380 at 1400 are read
      // as 780 at 1000.
      auto& data = part.data;
      if (!data.empty() && data.back().src == it->second &&
          data.back().off + data.back().n == x.off)
        data.back().n += x.size;
      else
        data.push_back(Span{.src = it->second, .off = x.off, .n = x.size});
    }
    out.parts.push_back(std::move(part));
  }
  // Comes after the opens: a file deleted now can still be read through its open descriptor. The
  // earlier position counts, so a request behind the head does not lose its sound.
  trim_locked(std::min(start, head_));
  return out;
}

void SoundRuns::trim_locked(int64_t a) {
  const int64_t c = a - kKeepUs;
  for (auto it = all_.begin(); it != all_.end();) {
    Run& r = **it;
    SoundIndex& idx = *r.sound;
    // With a = 300 s, c is 180 s: any run but the current one goes whole if it failed, holds no
    // samples or ends before that.
    if (*it != run_ && (failed_locked(r) || idx.samples.empty() || idx.us(idx.end) - kLeadUs < c)) {
      remove_files_locked(r);
      // A paused run may still be ending: the session's end waits for it.
      if (!r.done.closed()) stopping_.push_back(r.done);
      it = all_.erase(it);
      continue;
    }
    // Never the newest file of a run that stays: FFmpeg may still list
    // samples after it.
    const int last = static_cast<int>(idx.files.size()) - 1;
    size_t lead = 0;
    while (lead < idx.samples.size()) {
      const SoundSample& s = idx.samples[lead];
      if (s.file == last || idx.us(s.dts + s.dur) - kLeadUs >= c) break;
      ++lead;
    }
    // lead is now the first sample to keep, so its file stays even when it begins before c.
    if (lead > 0 && lead < idx.samples.size()) idx.drop_files(idx.samples[lead].file);
    ++it;
  }
}

void SoundRuns::remove_files_locked(Run& run) {
  const std::string name = run_name(run);
  // The dash or the playlist suffix must follow the name, so that run 1 does not match the files
  // of run 10.
  for (const auto& f : dir_names(s_.dir)) {
    if (f.starts_with(name + "-") || f.starts_with(name + ".m3u8"))
      (void)::unlink(path::join(s_.dir, f).c_str());  // gone already is fine
  }
  // Names are blanked, not erased, so file numbers keep their meaning; parts reads a blank name as
  // deleted.
  for (auto& f : run.sound->files) f.clear();
  run.sound->samples.clear();
}

// Lets go of every run without waiting, as mu_ is held: processes are only cancelled, and their
// files are left to a task that runs after they ended.
void SoundRuns::stop_locked(bool wake) {
  std::vector<DoneSignal> waits;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, int64_t>> unlisted;
  for (const auto& r : all_) {
    r->cancel->cancel();
    waits.push_back(r->done);
    stopping_.push_back(r->done);
    // From number 0 on, so every piece goes, listed or not.
    unlisted.emplace_back(run_name(*r) + "-", 0);
    files.push_back(run_path(s_.dir, *r, ".m3u8"));
    files.push_back(run_path(s_.dir, *r, "-init.mp4"));
  }
  all_.clear();
  run_ = nullptr;
  // Requests waiting for sound start a run again after a suspension; after
  // a drop the runs serve them.
  if (wake) changed_->fire();
  if (!waits.empty()) launch_.delete_later(std::move(waits), std::move(files), std::move(unlisted));
}

void SoundRuns::stop() {
  std::lock_guard l(mu_);
  stop_locked(false);
}

void SoundRuns::suspend() {
  std::lock_guard l(mu_);
  stop_locked(true);
}

bool SoundRuns::suspend_idle(Time now, Duration idle) {
  // A held lock means the runs are in use. Trying also keeps the caller from standing behind a
  // start that waits for a process to end.
  std::unique_lock l(mu_, std::try_to_lock);
  if (!l.owns_lock()) return false;
  if (Duration{now.unix_nano() - s_.last_used_ns()} <= idle) return false;
  if (all_.empty()) return false;
  stop_locked(true);
  return true;
}

// Cancels nothing itself, so runs still in all_ are waited for until their processes end. The
// signals are copied so that the wait happens outside mu_.
void SoundRuns::wait_stopped() {
  std::vector<DoneSignal> stopping;
  {
    std::lock_guard l(mu_);
    std::erase_if(stopping_, [](const DoneSignal& d) { return d.closed(); });
    stopping = stopping_;
    for (const auto& r : all_) stopping.push_back(r->done);
  }
  for (const auto& d : stopping) d.wait();
}

void SoundRuns::requested(int64_t i) {
  std::lock_guard l(mu_);
  // The end of segment i; bounds_ has one entry more than there are segments, so i + 1 is valid
  // for the last one too.
  head_ = bounds_[i + 1];
}

}  // namespace vc::playback
