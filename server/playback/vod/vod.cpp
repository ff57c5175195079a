/*
 * Serves a title on demand as segments cut at fixed bounds, from pieces that FFmpeg runs write
 * into the session's folder. VodState computes the bounds, owns the sources and passes calls on to
 * them. RunSource decides whether a request waits for the current run or starts another, then a
 * watch per run reads its playlist, places each listed piece in pieces_ sorted by start, joins its
 * sound to its neighbours' and wakes the waiting requests. A pause kills the run, and a later
 * request starts a new one where it stopped. Methods ending in _locked need mu_ held, and times
 * are µs unless a name says ms.
 */
#include "playback/vod/vod.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "growing/shared.h"
#include "playback/commands/copied_seek.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/container/sound_joins.h"
#include "playback/decision/audio_target.h"
#include "playback/packaging/packager.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/playlist_files.h"
#include "playback/vod/packager_source.h"
#include "playback/vod/run_launch.h"
#include "playback/vod/run_source.h"
#include "playback/vod/shared_renditions.h"
#include "playback/vod/sound_runs.h"
#include "playback/vod/vod_pieces.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinSegmentUs = 6'000'000;
constexpr int64_t kMinLastUs = 1'500'000;
// A segment starting at most this far past a run's reach counts as near: a request may wait for
// the run, and a paused run may go on for it.
constexpr int64_t kNearUs = 45'000'000;
constexpr int64_t kTrimBehindUs = 120'000'000;
// A run paused at the byte budget stays paused while the requested segment starts more than this
// before the run's reach and the bytes held are still over half the budget.
constexpr int64_t kStayPausedUs = 18'000'000;
constexpr int64_t kAnchorUs = 50'000;
constexpr int64_t kEarlierWalkUs = 10'000'000;
constexpr int64_t kLateSoundUs = 150'000;
// Bounds the chain of restarts in start_earlier_locked. The count is carried from run to run,
// since each restart makes a fresh Run.
constexpr int kMaxEarlier = 3;
constexpr Duration kWatchTick = 100ms;
constexpr Duration kLeastRefresh = 20ms;
constexpr Duration kCatchUpWait = 2s;

double fps_or(double fps, double fallback) {
  return fps > 0 ? fps : fallback;
}

void remove_file(const std::string& path) {
  (void)::unlink(path.c_str());  // a file already gone needs nothing
}

}  // namespace

int64_t us_of(Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Reads 12 from "r3-00012.m4s" with the prefix "r3-". Exactly five digits are taken, so an init
// segment, a playlist or another run's piece gives nullopt.
std::optional<int64_t> piece_number(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".m4s")) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.size() != 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Lists names in the order readdir gives them, "." and ".." included. A folder that cannot be
// opened gives an empty list, the same as one with no entries.
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}
// Returns the segment edges, with 0 first and the duration last, so segment i spans b[i] to
// b[i+1]. An encoded title of 20 s gives 0, 6, 12, 18, 20; one of 19 s gives 0, 6, 12, 19, because
// a last segment of 1 s would be under kMinLastUs and is merged into the one before.
std::vector<int64_t> vod_bounds(const VodOptions& opts, bool copied) {
  int64_t d = opts.duration_ms * 1000;
  std::vector<int64_t> b{0};
  if (copied) {
    // A copied picture can only be cut at keyframes. With keyframes at 0, 4, 8, 13 and 15 s and a
    // duration of 16 s, 8 s is the only inner bound: 4 and 13 come too soon after the bound
    // before, and 15 leaves just 1 s.
    for (int64_t k : opts.keyframes)
      if (k - b.back() >= kMinSegmentUs && d - k >= kMinLastUs) b.push_back(k);
  } else {
    for (int64_t t = kMinSegmentUs; d - t >= kMinLastUs; t += kMinSegmentUs) b.push_back(t);
  }
  b.push_back(d);
  return b;
}

// Fails without a known duration, or when the picture is copied and fewer than two keyframes are
// known. The parts are built in order of need: the sources hold references to the launch, and the
// packager source also to the run source.
Result<std::shared_ptr<VodState>> VodState::create(Manager& m, const std::shared_ptr<Session>& s,
                                                   const Context& session_ctx, const Spec& spec,
                                                   Settings settings) {
  if (!spec.vod || spec.vod->duration_ms <= 0) return fail(kUnknownDuration);
  if (spec.video.copy && spec.vod->keyframes.size() < 2) return fail(kNeedsKeyframes);
  std::vector<int64_t> bounds = vod_bounds(*spec.vod, spec.video.copy);
  std::shared_ptr<VodState> v(new VodState(m, s, session_ctx, spec, std::move(bounds)));
  v->launch_ = std::make_unique<RunLaunch>(*v);
  v->runs_source_ = std::make_unique<RunSource>(*v, *v->launch_, settings);
  if (spec.video.copy) {
    // A title the packager cannot take is no error: packaged_ stays null, the reason is logged and
    // FFmpeg copies the play instead.
    if (auto made = Packager::create(v->bounds_, spec, &m.packaged_sources_))
      v->packaged_ = std::make_unique<PackagerSource>(
          *v, *v->runs_source_, std::make_unique<SoundRuns>(*v, *v->launch_, settings),
          std::move(*made), m.ffmpeg_);
    else
      v->log_.info("ffmpeg copies the play", {{"session", s->id}, {"reason", made.error()}});
  }
  if (v->shares_rendition()) v->shared_ = std::make_unique<SharedRenditions>(*v, v->made_here());
  return v;
}

VodState::~VodState() = default;

VodState::VodState(Manager& m, const std::shared_ptr<Session>& s, const Context& session_ctx,
                   const Spec& spec, std::vector<int64_t> bounds)
    : m_(m),
      owner_(s),
      s_(*s),
      ctx_(session_ctx),
      viewer_(session_ctx),
      spec_(spec),
      opts_(*spec.vod),
      bounds_(std::move(bounds)),
      log_(m.log_),
      segment_work_(spec.shared_output && spec.reserve_slot
                        ? std::make_unique<OneAtATime>(session_ctx)
                        : nullptr),
      cues_(s->id, m.log_),
      startup_index_(segment_at(spec.start_ms * 1000)) {}

std::shared_ptr<VodState> VodState::keep() {
  // Only a holder of the session calls into the state, so the session is
  // there to lock; the aliasing pointer shares the session's ownership.
  return std::shared_ptr<VodState>(owner_.lock(), this);
}

// Gives the segment that holds t, a bound belonging to the segment it starts. With bounds 0, 6,
// 12, 19 s, 12 s is segment 2; 19 s would be 3 and is clamped to 2, and a time below 0 gives 0.
int64_t VodState::segment_at(int64_t t) const {
  auto it = std::upper_bound(bounds_.begin(), bounds_.end(), t);
  int64_t i = static_cast<int64_t>(it - bounds_.begin()) - 1;
  return std::clamp<int64_t>(i, 0, segments() - 1);
}

// The runs ask the state's facts; what the runs answer the state passes on.
void VodState::requested(int64_t i) {
  runs_source_->requested(i);
}
bool VodState::has_live_run() const {
  return launch_->live() > 0;
}
int VodState::live_runs() const {
  return launch_->live();
}
void VodState::catch_up() {
  runs_source_->catch_up();
}
// The picture runs and the sound runs in turn, never one under the
// other's lock.
bool VodState::suspend_idle(Time now, Duration idle) {
  // Both answers are taken before they are combined; a short-circuit would leave the sound runs
  // going whenever the picture runs were suspended.
  bool runs = runs_source_->suspend_idle(now, idle);
  bool sound = packaged_ && packaged_->sound().suspend_idle(now, idle);
  return runs || sound;
}
void VodState::suspend() {
  runs_source_->suspend();
  if (packaged_) packaged_->sound().suspend();
}
void VodState::wait_stopped() {
  runs_source_->wait_stopped();
  if (packaged_) packaged_->sound().wait_stopped();
}
Preparation VodState::preparation() const {
  return runs_source_->preparation();
}
std::pair<int64_t, int64_t> VodState::seek_target(int64_t a) const {
  return runs_source_->seek_target(a);
}
void VodState::refuse_start(int64_t keyframe) {
  runs_source_->refuse_start(keyframe);
}
int64_t VodState::anchor(int64_t t) const {
  return runs_source_->anchor(t);
}
int64_t VodState::frame_tolerance() const {
  return runs_source_->frame_tolerance();
}

// An ahead or resume that is not positive falls back to its default. A negative budget becomes 0,
// which refresh_run takes as no budget at all.
RunSource::RunSource(VodState& state, RunLaunch& launch, const VodState::Settings& settings)
    : state_(state),
      launch_(launch),
      m_(state.m_),
      s_(state.s_),
      ctx_(state.ctx_),
      spec_(state.spec_),
      opts_(state.opts_),
      bounds_(state.bounds_),
      log_(state.log_),
      segment_work_(state.segment_work_.get()),
      ahead_(settings.ahead > Duration{0} ? settings.ahead : kDefaultAhead),
      resume_(settings.resume > Duration{0} ? settings.resume : kDefaultResume),
      budget_(std::max<int64_t>(settings.budget, 0)),
      wait_(settings.wait) {}

std::shared_ptr<RunSource> RunSource::keep() {
  // The state owns the runs for as long as its session holds it.
  return std::shared_ptr<RunSource>(state_.keep(), this);
}

int64_t RunSource::segment_at(int64_t t) const {
  return state_.segment_at(t);
}

// Allows 1.2 frames of drift and at least kSamePlaceUs: 50 ms at 24 fps, 120 ms when the rate is
// unknown and 10 fps is assumed.
int64_t RunSource::frame_tolerance() const {
  return std::max<int64_t>(kSamePlaceUs,
                           static_cast<int64_t>(1'200'000 / fps_or(opts_.frame_rate, 10)));
}

// Needs p.run to be set. The answer may change once the run's init is read, since start_us and
// audio_from are filled in from it.
bool RunSource::partial(const Piece& p) const {
  const Run& r = *p.run;
  return is_partial(p.start,
                    {.ragged = r.ragged, .start_us = r.start_us, .audio_from = r.audio_from});
}

// True when p is a partial piece of another run and the current run, still going without a fault,
// started at or before p and is within kNearUs of it, so that it will write that span itself.
bool RunSource::replaceable_locked(const Piece& p) const {
  if (!p.run || !run_ || p.run == run_ || run_->done.closed() || run_->err) return false;
  if (!partial(p) || run_->seg > segment_at(p.start) || run_->start_us > p.start) return false;
  return p.start - std::max(run_->reached, run_->start_us) <= kNearUs;
}

std::string RunSource::run_path(const Run& run, std::string_view suffix) const {
  return playback::run_path(s_.dir, run, suffix);
}

void RunSource::fire_locked() {
  changed_->fire();
}

Result<bool> RunSource::wait_changed(const Context& ctx, uint64_t seen,
                                     std::chrono::steady_clock::time_point deadline) {
  return wait_run_change(changed_, ctx, ctx_, seen, deadline);
}

// ---- placement ----

std::pair<int64_t, int64_t> RunSource::seek_target(int64_t a) const {
  std::lock_guard l(mu_);
  return seek_target_locked(a);
}

void RunSource::refuse_start(int64_t keyframe) {
  std::lock_guard l(mu_);
  no_start_.insert(keyframe);
}

// Picks where a run for segment a starts, as {keyframe, seek time}. An encoded run, or one from 0,
// seeks to the bound itself. A copying run aims past its keyframe but before the next one, so a
// keyframe with too short an interval, or one in no_start_, gives way to an earlier one. At 24 fps
// the shortest interval is 500 ms: with keyframes at 8, 10 and 10.2 s, a bound at 10 s has only
// 200 ms, so the walk moves to 8 s with its 2 s.
std::pair<int64_t, int64_t> RunSource::seek_target_locked(int64_t a) const {
  int64_t t = bounds_[a];
  if (!spec_.video.copy || t <= 0) return {t, t};
  const auto& k = opts_.keyframes;
  auto j = static_cast<size_t>(std::upper_bound(k.begin(), k.end(), t) - k.begin());
  auto after = [&](size_t idx) { return idx + 1 < k.size() ? k[idx + 1] - k[idx] : 1'000'000; };
  int64_t interval = j < k.size() ? k[j] - t : 1'000'000;
  int64_t shortest =
      std::max<int64_t>(320'000, static_cast<int64_t>(12'000'000 / fps_or(opts_.frame_rate, 24)));
  bool refused = no_start_.contains(t);
  if (interval < shortest || refused) {
    // A refused keyframe sets the bar at 0, so an allowed earlier one with any interval beats it.
    // A short one gives way only to a longer interval. The walk stops at the first that is long
    // enough, which keeps the start as late as possible.
    int64_t best = refused ? 0 : interval;
    std::optional<size_t> cand;
    for (size_t idx = j; idx-- > 0;) {
      int64_t g = k[idx];
      if (g < t - kEarlierWalkUs) break;
      if (g == t || no_start_.contains(g)) continue;
      if (after(idx) > best) {
        cand = idx;
        best = after(idx);
        if (best >= shortest) break;
      }
    }
    if (cand) {
      t = k[*cand];
      interval = after(*cand);
    }
  }
  // The walk may have ended at the title's first keyframe, which needs no seek.
  if (t <= 0) return {0, 0};
  int64_t lead = copied_seek_us(t, t + interval);
  // The seek is moved to a sound frame's time when that still lies kLateSoundUs or more past the
  // keyframe; nearer than that, the plain lead is kept.
  auto frame = frame_at_or_before(spec_.audio, lead);
  if (frame && *frame >= t + kLateSoundUs) return {t, *frame};
  return {t, lead};
}

// Snaps the start an init tells to the place it stands for, so that pieces of different runs get
// equal times. A copied start goes to the nearest keyframe within 50 ms. An encoded one goes to a
// bound from 50 ms before it to frame_tolerance after it: with a bound at 12 s, 11.97 s becomes 12
// s, while 12.3 s at 24 fps stays as it is.
int64_t RunSource::anchor(int64_t t) const {
  if (spec_.video.copy) {
    const auto& k = opts_.keyframes;
    auto it = std::upper_bound(k.begin(), k.end(), t);
    std::optional<int64_t> best;
    if (it != k.begin()) best = *std::prev(it);
    if (it != k.end() && (!best || *it - t < t - *best)) best = *it;
    if (best && std::llabs(*best - t) <= kAnchorUs) return *best;
    return t;
  }
  int64_t b = bounds_[segment_at(t + kAnchorUs)];
  if (t < b - kAnchorUs) return t;
  if (t <= b + frame_tolerance()) return b;
  return t;
}

// Leaves the current run alone when it will reach segment i soon enough, and otherwise replaces it
// with one started for i. A run past the segment's end is not waited for, except on the last
// segment, nor is one that began after i.
Status RunSource::ensure_locked(int64_t i) {
  int64_t si = bounds_[i];
  int64_t ei = bounds_[i + 1];
  // A live run that passed the title's end is about to close it with the
  // pieces the last segment also takes (see chain_locked): wait for it.
  const bool closing = i == segments() - 1;
  if (run_ && !run_->done.closed() && i >= run_->seg && (run_->reached < ei || closing)) {
    int64_t r = std::max(run_->reached, run_->start_us);
    bool near = si - r <= kNearUs;
    bool wait = near;
    // Here waiting must also pay off: the run must already be at the segment's start, or get to
    // its end within 15 s at its measured speed. At speed 0.5 that is 7.5 s of title, so a run at
    // 20 s is replaced for a segment ending at 30 s; at speed 1 it is waited for.
    if (spec_.shared_output && spec_.reserve_slot && i != run_->seg) {
      double c = s_.speed();
      // An unknown or absurd speed counts as 1, and so does a faster one, which keeps the reach at
      // 15 s or less.
      if (!std::isfinite(c) || c <= 0 || c > 1) c = 1;
      double w = 15'000'000.0 * c;
      wait = near && (r + frame_tolerance() >= si || w >= static_cast<double>(ei - r));
    }
    if (wait) return ok();
  }
  drop_ahead_locked(i);
  return start_run_locked(i);
}

void RunSource::drop_ahead_locked(int64_t i) {
  int64_t limit = bounds_[i + 1] + us_of(ahead_);
  for (auto it = pieces_.begin(); it != pieces_.end();) {
    if ((*it)->start > limit) {
      drop_locked(*it);
      it = pieces_.erase(it);
    } else {
      ++it;
    }
  }
}

// A run started past 0 may have a partial first piece. When the piece before segment i is held but
// no whole one for i is, the run starts one segment earlier: its partial piece then falls on the
// held one and is discarded, and i comes out whole.
int64_t RunSource::run_from_locked(int64_t i) const {
  if (i == 0) return 0;
  int64_t si = bounds_[i];
  for (const auto& p : pieces_)
    if (p->start >= si - kSamePlaceUs && p->start <= si + frame_tolerance() && !partial(*p))
      return i;
  for (const auto& p : pieces_)
    if (std::llabs(p->end - si) <= kSamePlaceUs) return i - 1;
  return i;
}

// Drops the partial pieces beyond the start of the run about to be launched, which can then write
// whole ones there. Pieces within frame_tolerance of the start stay.
void RunSource::drop_partial_ahead_locked(int64_t a) {
  int64_t from = bounds_[a] + frame_tolerance();
  for (auto it = pieces_.begin(); it != pieces_.end();) {
    if ((*it)->start > from && partial(**it)) {
      drop_locked(*it);
      it = pieces_.erase(it);
      forget_joined_locked(nullptr);
    } else {
      ++it;
    }
  }
}

// Replaces a run whose init FFmpeg left unfinished with one from an earlier keyframe. Returns true
// once the new run is current, after which the caller must not go on with the old one. Returns
// false for an encoded run, a start at 0, after kMaxEarlier tries or when no other keyframe is
// near.
bool RunSource::start_earlier_locked(Run& run) {
  if (!spec_.video.copy || run.from <= 0 || run.tries >= kMaxEarlier) return false;
  no_start_.insert(run.from);
  auto [from, start] = seek_target_locked(run.seg);
  // seek_target_locked falls back to the bound's own keyframe when its walk finds nothing, so a
  // refused one coming back means there is nowhere else to start.
  if (no_start_.contains(from)) return false;
  int64_t old_n = run.n, old_from = run.from;
  int tries = run.tries;
  if (Status st = start_run_locked(run.seg); !st) {
    log_.warn("playback run could not start earlier",
              {{"session", s_.id}, {"run", old_n}, {"err", st.error()}});
    return false;
  }
  run_->tries = tries + 1;
  log_.warn("playback run's first piece had no audio; started again from the keyframe before",
            {{"session", s_.id},
             {"run", old_n},
             {"keyframe_ms", old_from / 1000},
             {"again", run_->n},
             {"start_ms", start / 1000}});
  return true;
}

// ---- runs ----

Status RunSource::start_run_locked(int64_t i) {
  if (ctx_.done()) return fail(kErrSessionStopped);
  if (run_) retire_locked();
  int64_t a = run_from_locked(i);
  if (!m_.reserve_run(s_)) return fail(m_.too_many());
  drop_partial_ahead_locked(a);
  // Clears the session's starting flag on each way out from here, a failed slot or launch
  // included.
  struct ClearStarting {
    Session& s;
    ~ClearStarting() { s.starting.store(false); }
  } clear{s_};
  auto slot = m_.acquire(ctx_);
  if (!slot) return fail(std::move(slot).error());
  if (auto t = s_.timing.load()) t->mark("process_slot");
  ++runs_;
  auto [from, start] = seek_target_locked(a);
  auto run = std::make_shared<Run>();
  run->n = runs_;
  run->seg = a;
  run->from = from;
  // The bound is only a first estimate: refresh_locked replaces both with the start read from the
  // run's init.
  run->start_us = run->next = bounds_[a];
  run->ragged = start / 1000 > 0;
  Spec rs = spec_;
  rs.start_ms = start / 1000;
  TRY(launch_.start(run, std::move(*slot), std::move(rs)));
  run_ = run;
  fire_locked();
  log_.info("playback run started", {{"session", s_.id},
                                     {"run", run->n},
                                     {"segment", a},
                                     {"start_ms", start / 1000},
                                     {"encoder", s_.encoder}});
  auto self = keep();
  // The watch holds the state through self. Its first refresh needs mu_, so it cannot see the run
  // before the caller lets the lock go.
  m_.spawn([self, run] { self->watch(run); });
  return ok();
}

void RunSource::retire_locked() {
  // The cancel kills the run's process group at once, but its end (the
  // kernel tearing down a large FFmpeg, the last output drained) can take
  // a tenth of a second or more on a busy machine: the next run starts
  // without waiting for it. A replaced run is never taken in again, so the
  // pieces it listed are final; the files it wrote past them are deleted
  // once it ended, and the session's end still waits for it.
  auto old = std::exchange(run_, nullptr);
  old->cancel->cancel();
  // Signals of runs that have ended are swept out here, so that the list does not grow with each
  // replacement.
  std::erase_if(stopping_, [](const DoneSignal& d) { return d.closed(); });
  stopping_.push_back(old->done);
  launch_.delete_later({old->done}, {}, {{fmt::format("r{}-", old->n), old->listed}});
}

void RunSource::watch(std::shared_ptr<Run> run) {
  // A notice of the run's playlist write wakes the watch at once, so a
  // request waiting for a segment sees it when FFmpeg lists it; refreshes
  // stay kLeastRefresh apart however fast a copying run lists, and the tick
  // bounds how late a run's end or a folder that cannot be watched is seen.
  std::unique_ptr<platform::Notifier> notices;
  if (auto n = platform::new_notifier(); n && (*n)->add(s_.dir)) notices = std::move(*n);
  const std::string playlist = run_path(*run, ".m3u8");
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    bool ended = false;
    if (notices) {
      ended = run->done.closed();
      if (!ended) {
        wait_for_write(*notices, playlist, kWatchTick);
        // Waits out the rest of kLeastRefresh since the last refresh, yet returns at once when the
        // run ends.
        ended =
            run->done.wait_until(std::max(std::chrono::steady_clock::now(), last + kLeastRefresh));
      }
    } else {
      ended = run->done.wait_until(std::chrono::steady_clock::now() + kWatchTick);
    }
    last = std::chrono::steady_clock::now();
    // ended was read before this refresh, so the last one comes after the run's end and sees its
    // complete playlist. A false result means another run took over or the runs were suspended.
    if (!refresh_run(run, ended) || ended) return;
  }
}

// Takes in what the run has written and then decides whether it must pause. Returns false when the
// run is not the current one. That is checked again after refresh_locked, which may itself have
// replaced the run with an earlier start.
bool RunSource::refresh_run(const std::shared_ptr<Run>& run, bool ended) {
  std::lock_guard l(mu_);
  if (run_ != run) return false;
  int64_t listed = run->listed;
  bool had_init = run->init.has_value();
  bool had_err = run->err.has_value();
  refresh_locked();
  if (run_ != run) return false;
  // A run that was stopped may leave a piece it was still writing. Only after its end can no
  // further file appear.
  if (ended && run->stopped) drop_unlisted_locked(*run);
  // Waiters are woken only when something they could wait for has changed: a new piece, the init,
  // a fault or the end.
  if (ended || listed != run->listed || had_init != run->init.has_value() ||
      had_err != run->err.has_value())
    fire_locked();
  if (budget_ > 0 && bytes_ > budget_) fit_budget_locked(*run);
  // With an ahead of 60 s and a last requested segment ending at 30 s, the run is stopped once it
  // passes 90 s. Before the first request head_ is 0 and nothing is paused for distance.
  if (!ended && !run->paused && head_ > 0 && run->reached - head_ > us_of(ahead_)) {
    run->paused = true;
    run->cancel->cancel();
    log_.info("playback run paused ahead of the player", {{"session", s_.id},
                                                          {"run", run->n},
                                                          {"reached_ms", run->reached / 1000},
                                                          {"requested_ms", head_ / 1000}});
  }
  return true;
}

// Writes err only when it returns true. The fault found in the init comes first, because it
// cancels the run and the exit error would then only be a result of that.
bool RunSource::run_failed_locked(const Run& run, Error* err) const {
  if (run.err) {
    *err = *run.err;
    return true;
  }
  if (run.done.closed() && run.exit_err) {
    *err = *run.exit_err;
    return true;
  }
  return false;
}

// Reads the init once, then each playlist entry not yet taken in. Returns early, to try again on
// the next refresh, while the playlist, the init or a needed first piece is not there yet.
void RunSource::refresh_locked() {
  auto run = run_;
  if (!run || run->err) return;
  // Taken before the playlist is read: if the run ends in between, video_end_ is left to the next
  // refresh, which sees all of its entries. A run that was stopped or failed does not tell where
  // the title ends.
  bool finished = run->done.closed() && !run->stopped && !run->exit_err;
  if (!run->init) {
    struct stat st {};
    if (::stat(run_path(*run, ".m3u8").c_str(), &st) != 0) return;
    auto bytes = growing::read_shared(run_path(*run, "-init.mp4"));
    if (!bytes) return;
    auto parsed = parse_init(*bytes);
    std::optional<std::string> fault;
    bool unfinished = false;
    if (!parsed) {
      fault = parsed.error().message();
    } else if (parsed->video == 0) {
      fault = "no video track";
    } else if (!parsed->fragmented) {
      fault = "ffmpeg did not finish it";
      unfinished = true;
    }
    if (fault) {
      if (unfinished && start_earlier_locked(*run)) return;
      run->err = Error(kUnusableInit).with_message("unusable init segment: " + *fault);
      run->cancel->cancel();
      log_.error("playback run failed", {{"session", s_.id}, {"run", run->n}, {"err", *run->err}});
      return;
    }
    if (Fmp4Track& v = parsed->tracks.at(parsed->video); v.media_time > 0) {
      // The run's first keyframe tells its reorder delay apart from a
      // lead-in the source's edit list hides.
      auto first = growing::read_shared(run_path(*run, "-00000.m4s"));
      // While the run goes on, the first piece may still come. Once it has ended the init is used
      // without this correction.
      if (!first && !run->done.closed()) return;
      auto cto = first ? first_offset(*first, parsed->video) : std::optional<int64_t>();
      if (cto && *cto) keep_keyframe_edit(*parsed, *bytes, **cto);
    }
    run->init = std::move(*parsed);
    const Fmp4Init& in = *run->init;
    // Piece times are summed from this start, so an error here would shift every piece of the run.
    run->start_us = run->next = anchor(in.tracks.at(in.video).start_us);
    if (in.audio != 0) run->audio_from = in.tracks.at(in.audio).start_us;
    if (run->seg == 0) video_start_ = run->start_us;
    // The first run's init is the one kept for the session. A later one that differs is only
    // logged, and only once.
    if (!init_) {
      init_ = in.served;
      video_ = in.video;
      audio_ = in.audio;
    } else if (*init_ != in.served && !warn_init_) {
      warn_init_ = true;
      log_.warn("playback run's init segment differs from the first run's",
                {{"session", s_.id}, {"run", run->n}});
    }
  }
  for (const RunEntry& e : new_run_entries(s_.dir, *run)) take_entry_locked(run, e);
  if (finished && run->listed > 0) video_end_ = run->next;
}

// Gives a listed piece its place on the timeline by adding its duration to the end of the one
// before. Where a piece is already held at that place, it stays, unless it is partial and the new
// one is whole.
void RunSource::take_entry_locked(const std::shared_ptr<Run>& run_ptr, const RunEntry& e) {
  Run& run = *run_ptr;
  int64_t start = run.next;
  int64_t end = start + std::llround(e.dur * 1'000'000);
  run.next = end;
  // An entry counts as listed even when its file is missing, since this count also tells which
  // files deletion treats as unlisted.
  ++run.listed;
  run.reached = std::max(run.reached, end);
  std::string prefix = fmt::format("r{}-", run.n);
  struct stat st {};
  std::string file = path::join(s_.dir, e.name);
  if (!piece_number(e.name, prefix) || ::stat(file.c_str(), &st) != 0) {
    run.trimmed = true;
    return;
  }
  auto p = std::make_shared<Piece>();
  p->start = start;
  p->end = end;
  p->file = file;
  p->run = run_ptr;
  p->size = st.st_size;
  // pieces_ is sorted by start, so this finds the first piece that could be the same place, up to
  // kSamePlaceUs early; the next test checks the late side.
  auto it = std::lower_bound(pieces_.begin(), pieces_.end(), start - kSamePlaceUs,
                             [](const auto& q, int64_t t) { return q->start < t; });
  if (it != pieces_.end() && (*it)->start <= start + kSamePlaceUs) {
    const auto& held = *it;
    if (!held->run || !partial(*held) || partial(*p)) {
      // Must come before the file is removed, because the tail is read out of it.
      keep_tail_locked(run, file, static_cast<size_t>(it - pieces_.begin()));
      remove_file(file);
      return;
    }
    // held refers to the slot itself, so the old piece has to be dropped before the slot is
    // overwritten.
    drop_locked(held);
    *it = p;
    bytes_ += p->size;
    forget_joined_locked(nullptr);
    join_locked(static_cast<size_t>(it - pieces_.begin()));
    return;
  }
  it = pieces_.insert(it, p);
  bytes_ += p->size;
  join_locked(static_cast<size_t>(it - pieces_.begin()));
}

void RunSource::drop_unlisted_locked(const Run& run) {
  delete_unlisted(s_.dir, run_name(run) + "-", run.listed);
}

// For a segment starting at 300 s, pieces that ended before 180 s are dropped.
void RunSource::trim_locked(int64_t i) {
  int64_t limit = bounds_[i] - kTrimBehindUs;
  for (auto it = pieces_.begin(); it != pieces_.end();) {
    if ((*it)->end < limit) {
      drop_locked(*it);
      it = pieces_.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops the oldest pieces until bytes_ fits limit, but keeps the last requested segment and the
// one before it. With bounds 0, 6, 12, 18 s and head_ at 18 s, the requested segment is 2, so only
// pieces ending by 6 s may go.
void RunSource::shed_behind_locked(int64_t limit) {
  if (head_ <= 0) return;
  int64_t k = std::max<int64_t>(0, segment_at(head_ - 1) - 1);
  int64_t b = bounds_[k];
  for (auto it = pieces_.begin(); it != pieces_.end() && bytes_ > limit;) {
    if ((*it)->end <= b) {
      drop_locked(*it);
      it = pieces_.erase(it);
    } else {
      ++it;
    }
  }
}

// Brings the session back under its budget, first by shedding played pieces down to half of it,
// then by dropping the furthest unplayed ones. The run is paused only when the first step was not
// enough.
void RunSource::fit_budget_locked(Run& run) {
  shed_behind_locked(budget_ / 2);
  bool dropped = false;
  if (bytes_ > budget_) {
    while (bytes_ > budget_ && !pieces_.empty() && pieces_.back()->start >= head_) {
      drop_locked(pieces_.back());
      pieces_.pop_back();
      dropped = true;
    }
    // A new run goes on from reached, so it is lowered to the end of the last piece still held
    // from this run; otherwise the dropped span would be left as a gap.
    int64_t furthest = run.start_us;
    for (const auto& p : pieces_)
      if (p->run.get() == &run) furthest = std::max(furthest, p->end);
    if (furthest < run.reached) {
      run.reached = furthest;
      run.next = std::max(run.next, furthest);
    }
  }
  if (!run.paused && (dropped || bytes_ > budget_)) {
    run.paused = run.full = true;
    run.cancel->cancel();
    log_.info("playback run paused at the session's byte budget",
              {{"session", s_.id},
               {"run", run.n},
               {"reached_ms", run.reached / 1000},
               {"requested_ms", head_ / 1000},
               {"bytes", bytes_},
               {"byte_budget", budget_}});
  }
}

// Gives up a piece's bytes and, when nobody has it pinned, its file. A pinned piece keeps its file
// and is marked dropped. The caller takes it out of pieces_.
void RunSource::drop_locked(const std::shared_ptr<Piece>& p) {
  bytes_ -= p->size;
  if (p->run) p->run->trimmed = true;
  if (p->pins == 0) {
    remove_file(p->file);
  } else {
    p->dropped = true;
    forget_joined_locked(p.get());
  }
}

// Records the end of segment i as the player's place and, when the paused run's reach is near
// enough, starts a new run there. With a resume of 30 s and a run paused at 120 s, a request at 80
// s changes nothing, one at 90 s starts the run, and one at 170 s is beyond kNearUs.
void RunSource::requested(int64_t i) {
  std::lock_guard l(mu_);
  head_ = bounds_[i + 1];
  if (!run_ || !run_->paused) return;
  Error err;
  if (run_failed_locked(*run_, &err)) return;
  int64_t s = bounds_[i];
  int64_t r = run_->reached;
  if (s < r - us_of(resume_) || s > r + kNearUs) return;
  // After a budget pause, room is made first. If the bytes stay over half the budget, the run
  // waits until the player is within kStayPausedUs of its reach, then goes on regardless so that
  // the player does not run dry.
  if (run_->full) {
    int64_t b = budget_ / 2;
    if (bytes_ > b) shed_behind_locked(b);
    if (bytes_ > b && s < r - kStayPausedUs) return;
  }
  if (Status st = start_run_locked(segment_at(r)); !st) {
    log_.warn("playback run could not go on",
              {{"session", s_.id}, {"segment", segment_at(r)}, {"err", st.error()}});
    return;
  }
  log_.info("playback run goes on",
            {{"session", s_.id}, {"segment", run_->seg}, {"requested_ms", head_ / 1000}});
}

// ---- suspension ----

Preparation RunSource::preparation() const {
  std::vector<std::pair<int64_t, int64_t>> pieces;
  int64_t head = 0;
  {
    std::lock_guard lock(mu_);
    pieces.reserve(pieces_.size());
    for (const auto& p : pieces_)
      if (!p->dropped) pieces.emplace_back(p->start, p->end);
    head = head_;
  }
  return vod_preparation(pieces, head, launch_.live());
}

bool RunSource::suspend_idle(Time now, Duration idle) {
  // A held lock means the runs are in use, so this gives up rather than wait for it.
  std::unique_lock l(mu_, std::try_to_lock);
  if (!l.owns_lock()) return false;
  if (Duration{now.unix_nano() - s_.last_used_ns()} <= idle) return false;
  if (!run_ && pieces_.empty()) return false;
  suspend_locked();
  return true;
}

void RunSource::suspend() {
  std::lock_guard l(mu_);
  suspend_locked();
}

// Lets go of the run and all pieces. Unpinned files are handed to the launch, to be deleted once
// the run has ended, and pinned pieces are only marked dropped. The run's signal also goes to
// stopping_, for wait_stopped.
void RunSource::suspend_locked() {
  forget_joined_locked(nullptr);
  std::vector<DoneSignal> waits;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, int64_t>> unlisted;
  if (run_) {
    run_->cancel->cancel();
    waits.push_back(run_->done);
    stopping_.push_back(run_->done);
    unlisted.emplace_back(fmt::format("r{}-", run_->n), run_->listed);
    files.push_back(run_path(*run_, ".m3u8"));
    run_ = nullptr;
  }
  for (const auto& p : pieces_) {
    if (p->run) p->run->trimmed = true;
    if (p->pins == 0)
      files.push_back(p->file);
    else
      p->dropped = true;
  }
  pieces_.clear();
  bytes_ = 0;
  fire_locked();
  launch_.delete_later(std::move(waits), std::move(files), std::move(unlisted));
}

// Takes in what the current run has written without waiting for its watch. A paused run gets up to
// kCatchUpWait to end, so that its last listed pieces are taken in too. The wait is made without
// mu_, which the run's watch needs.
void RunSource::catch_up() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard l(mu_);
    run = run_;
  }
  if (!run) return;
  bool ended = run->done.closed();
  if (!refresh_run(run, ended) || ended) return;
  bool paused;
  {
    std::lock_guard l(mu_);
    paused = run->paused;
  }
  if (paused && run->done.wait_until(std::chrono::steady_clock::now() + kCatchUpWait))
    (void)refresh_run(run, true);  // a run no longer current has nothing left to take in
}

// Cancels nothing itself: a current run that was not stopped beforehand is waited for until it
// finishes. The signals are copied so that mu_ is free during the wait.
void RunSource::wait_stopped() {
  std::shared_ptr<Run> run;
  std::vector<DoneSignal> stopping;
  {
    std::lock_guard l(mu_);
    run = run_;
    stopping = stopping_;
  }
  if (run) run->done.wait();
  for (const auto& d : stopping) d.wait();
}

// ---- sound joins ----

namespace {
// The sound track of a run's init, none without one.
const Fmp4Track* sound_track(const RunSource::Run& run);
}  // namespace

// Reads the piece's sound on first use and keeps the result. snd_read is set before the read, so a
// failed one is not repeated.
const PieceSound* RunSource::sound_locked(Piece& p) {
  if (!p.snd_read) {
    p.snd_read = true;
    // A piece that cannot be read, or holds no sound, counts as going on.
    if (sound_track(*p.run))
      if (auto got = read_piece_sound(p.file, p.run->init->audio, TailBytes::Skip))
        p.snd = std::move(*got);
  }
  return p.snd ? &*p.snd : nullptr;
}

// Saves the sound of a duplicate that is about to be deleted, under the times of the piece kept in
// its place. join_after_locked can later use it to join the run's next piece to that one.
void RunSource::keep_tail_locked(Run& run, const std::string& duplicate, size_t held) {
  const Piece& h = *pieces_[held];
  std::optional<int64_t> next;
  if (held + 1 < pieces_.size()) next = pieces_[held + 1]->start;
  if (!keep_duplicate_tail(sound_track(run) != nullptr, h.end, next)) return;
  auto snd = read_piece_sound(duplicate, run.init->audio, TailBytes::Read);
  if (!snd) return;  // nothing kept: a later gap stays unfilled
  run.last = RunTail{
      .start = h.start, .end = h.end, .snd = std::make_shared<const PieceSound>(std::move(*snd))};
}

bool RunSource::follows_locked(Piece& a, Piece& b) {
  const PieceSound* sa = sound_locked(a);
  const PieceSound* sb = sound_locked(b);
  return sound_follows(sa, sound_track(*a.run), sb, sound_track(*b.run), b.join.get());
}

// Decides how b's sound goes on from a's, where a comes directly before b, and stores the join on
// b. A kept tail is let go once used, so that it serves one join only.
void RunSource::join_after_locked(Piece& a, Piece& b) {
  const PieceSound* sa = sound_locked(a);
  const PieceSound* sb = sound_locked(b);
  Run& br = *b.run;
  JoinDecision d = join_after(sa, sound_track(*a.run), a.end, sb, sound_track(br),
                              br.last ? &*br.last : nullptr);
  if (d.join) b.join = std::make_shared<const PieceJoin>(std::move(*d.join));
  if (d.tail_used) br.last.reset();
  JoinLog line = join_log(d.outcome);
  if (line.message.empty()) return;
  if (line.warn)
    log_.warn(line.message, {{"session", s_.id}, {"run", br.n}, {"at_ms", b.start / 1000}});
  else
    log_.info(line.message, {{"session", s_.id},
                             {"run", br.n},
                             {"at_ms", b.start / 1000},
                             {std::string(line.count_key), d.frames}});
}

// Settles the sound on both sides of the piece just placed at i. It is joined to the piece before;
// a piece after it whose sound does not go on may be dropped, if the run is still working and will
// write that span again.
void RunSource::join_locked(size_t i) {
  auto p = pieces_[i];
  Run& r = *p->run;
  if (!sound_track(r) || partial(*p)) return;
  auto neighbour = [&](const Piece& q) {
    return Neighbour{.start = q.start, .end = q.end, .run = q.run->n, .partial = partial(q)};
  };
  Neighbour placed = neighbour(*p);
  if (i > 0 && joins_before(placed, neighbour(*pieces_[i - 1])))
    join_after_locked(*pieces_[i - 1], *p);
  if (i + 1 >= pieces_.size()) return;
  auto n = pieces_[i + 1];
  // A run's exit error is only set once it ended, so an open run has failed
  // only through err.
  bool working = p->run == run_ && !r.paused && !r.done.closed() && !r.err;
  if (!may_remake_after(placed, neighbour(*n), working) || follows_locked(*p, *n)) return;
  // The run goes on over that span anyway: let it make the piece again, its
  // sound then going on from this one's.
  drop_locked(n);
  pieces_.erase(pieces_.begin() + static_cast<ptrdiff_t>(i + 1));
  log_.info("playback piece made again where its sound did not go on from the run's",
            {{"session", s_.id}, {"run", r.n}, {"at_ms", n->start / 1000}});
}

// Hands l over and takes back the joined layout; after a failure l must not be used. A piece
// without a join leaves it untouched.
Status RunSource::apply_join(const Piece& piece, SegLayout& l) {
  if (!piece.join) return ok();
  l = TRY(playback::apply_join(std::move(l), *piece.join, piece.run->init->audio));
  return ok();
}

namespace {
// Null while the init is unread, when it has no sound, or when its sound track is not in the map.
// The pointer is into run.init and lives no longer than that.
const Fmp4Track* sound_track(const RunSource::Run& run) {
  if (!run.init || run.init->audio == 0) return nullptr;
  auto it = run.init->tracks.find(run.init->audio);
  return it == run.init->tracks.end() ? nullptr : &it->second;
}
}  // namespace

}  // namespace vc::playback
