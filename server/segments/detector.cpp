/*
 * Turns a season's audio into stored intro and credits segments, and runs the loop that decides
 * when to do so. The loop in run waits on bus events, the schedule and requests, and hands each
 * pass to a task. A pass takes seasons one at a time through season, which gets fingerprints from
 * the cache or from FFmpeg, matches the episodes and stores a result for each listed file. Loop,
 * pass and requesters share the queue, the pass result and the waker under mu_. Failing to run
 * FFmpeg ends the pass, while a failed decode costs only its window.
 */
#include "segments/detector.h"

#include <algorithm>
#include <map>
#include <span>

#include "base/worker.h"
#include "db/queries.h"
#include "events/events.h"
#include "segments/fingerprint_cache.h"

namespace vc::segments {
namespace {

constexpr std::string_view kMatchFinished = "match.finished";

// A moment already past gives zero, so the wait is never handed a negative time.
Duration until(PassSchedule::Time when, PassSchedule::Time now) {
  return when <= now ? Duration::zero() : std::chrono::duration_cast<Duration>(when - now);
}

}  // namespace

Window intro_window(int64_t duration_ms) {
  return {0, std::min<int64_t>(duration_ms / 4, 600'000)};
}

// The later of two starts wins; they meet at 15 minutes, where both are 450'000. A 4-minute file
// starts at 120'000, its middle. The start is never before the middle, so this window cannot
// overlap the intro's quarter.
Window credits_window(int64_t duration_ms) {
  const int64_t start = std::max<int64_t>(duration_ms - 450'000, duration_ms / 2);
  return {start, duration_ms - start};
}

std::string season_language(const std::vector<std::optional<probe::MediaInfo>>& files) {
  for (const auto& f : files) {
    if (!f) continue;
    for (const auto& a : f->audio)
      if (a.default_ && !a.language.empty()) return a.language;
  }
  return "";
}

// Needs at least one audio stream, because the last line takes front(); season skips files without
// audio before calling this.
int64_t audio_index(const probe::MediaInfo& info, std::string_view language) {
  if (!language.empty())
    for (const auto& a : info.audio)
      if (a.language == language) return a.index;
  for (const auto& a : info.audio)
    if (a.default_) return a.index;
  return info.audio.front().index;
}

PassSchedule::PassSchedule(Duration delay, Duration every, Time now)
    : delay_(delay), every_(every), timer_(now + delay), tick_(now + every) {}

// Each idle call pushes the timer back, so a burst counts from its last event.
void PassSchedule::changed(Time now, bool running) {
  if (running)
    rerun_ = true;
  else
    timer_ = now + delay_;
}

void PassSchedule::pass_ended(Time now) {
  if (rerun_) timer_ = now + delay_;
  rerun_ = false;
}

bool PassSchedule::due(Time now, bool running) {
  // Missed ticks are skipped, not made up: with 6 hours between ticks and one due at 6 h, a call
  // at 13 h leaves the next at 18 h and asks for one pass. every_ must be positive or the inner
  // loop would not end.
  if (tick_ <= now) {
    while (tick_ <= now) tick_ += every_;
    if (running)
      rerun_ = true;
    else
      timer_ = now;
  }
  if (!timer_ || *timer_ > now) return false;
  // Using up the timer here makes one expiry give one yes, so due is not a plain query.
  timer_.reset();
  // The timer can run out during a pass that a request started; the mark keeps that trigger until
  // the pass has ended.
  if (running) {
    rerun_ = true;
    return false;
  }
  return true;
}

PassSchedule::Time PassSchedule::next_wake() const {
  return timer_ ? std::min(*timer_, tick_) : tick_;
}

// clock_ and log_ read o_, which works because o_ is declared before them and so is initialised
// first.
Detector::Detector(SegmentStatements q, db::Pool* pool, events::Bus& bus, DetectorOptions o)
    : q_(q),
      pool_(pool),
      bus_(bus),
      o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : system_clock()),
      log_(o_.log.value_or(log::default_logger())) {}

std::optional<Region> Detector::cached_region(const Context& ctx, const FileVersion& file,
                                              std::string_view name, Window window) {
  // The stream is not part of the key: a window stays valid while the file
  // does, whichever track a later pass would pick.
  auto row = q_.get<db::FileExtraQueries>().get_fingerprint(ctx, file.id, name);
  if (!row || row->algo_version != kFingerprintVersion || row->file_mtime != file.mtime ||
      row->file_size != file.size || row->start_ms != window.start_ms ||
      row->length_ms != window.length_ms)
    return std::nullopt;
  Region r{.start_ms = window.start_ms};
  r.points = unpack(row->data, words_in_window(window.length_ms));
  r.silences = parse_silences(row->silences);
  return r;
}

Result<Region> Detector::analysed(const Context& ctx, const FileVersion& file,
                                  std::string_view name, Window window,
                                  Result<std::vector<int16_t>> samples) {
  Region r{.start_ms = window.start_ms};
  if (!samples) {
    // Failing to run FFmpeg says nothing about this file, so it goes up to the caller. Any other
    // decode error leaves an empty region that is not written to the cache.
    if (samples.error().is(kCouldNotRunFfmpeg)) return fail(std::move(samples).error());
    log_.warn("could not decode audio for segment detection",
              {{"file", file.id}, {"err", samples.error()}});
    return r;
  }
  r.points = fingerprint(*samples);
  r.silences = silences(*samples);
  db::UpsertFingerprintParams p{.media_file_id = file.id,
                                .region = std::string(name),
                                .algo_version = kFingerprintVersion,
                                .file_mtime = file.mtime,
                                .file_size = file.size,
                                .start_ms = window.start_ms,
                                .length_ms = window.length_ms,
                                .data = pack(r.points),
                                .silences = silences_json(r.silences)};
  // The region is already in hand, so a failed write costs only another decode later.
  if (auto st = q_.get<db::FileExtraQueries>().upsert_fingerprint(ctx, p); !st)
    log_.warn("could not cache a fingerprint", {{"file", file.id}, {"err", st.error()}});
  return r;
}

Result<Region> Detector::region(const Context& ctx, const FileVersion& file,
                                const std::string& path, int64_t stream_index,
                                std::string_view name, Window window) {
  if (window.length_ms <= 0) return Region{.start_ms = window.start_ms};
  if (auto r = cached_region(ctx, file, name, window)) return std::move(*r);
  return analysed(ctx, file, name, window,
                  o_.decoder.pcm(ctx, path, stream_index, window.start_ms, window.length_ms));
}

namespace {

// A window of an episode that has to be decoded.
struct Pending {
  // Places rather than pointers, because episodes is still growing while these are made and growth
  // can move its elements. The two places differ once a file is skipped: with file 0 unusable,
  // file 1 is episode 0.
  size_t episode = 0;  // place in the season's usable episodes
  bool credits = false;
  size_t file = 0;  // place in the season's files
  int64_t stream = 0;
  Window window;
};

// The decode of one window on a thread of its own, so that FFmpeg works on
// the next window while the caller fingerprints and matches the one before.
class Decodes {
 public:
  Decodes(const Context& ctx, const Decoder& decoder) : scope_(ctx), decoder_(decoder) {}
  Decodes(const Decodes&) = delete;
  Decodes& operator=(const Decodes&) = delete;
  // A decode left running when the season ends early is stopped, not
  // waited out.
  ~Decodes() {
    scope_.cancel();
    // The task uses the caller's decoder by reference, so it must not outlive this object.
    tasks_.join();
  }

  // Holds one decode at a time: next_ is overwritten, so a wait has to come between two starts or
  // the first result is lost.
  void start(const std::string& path, int64_t stream, Window w) {
    auto slot = std::make_shared<Slot>();
    next_ = slot;
    tasks_.spawn([slot, ctx = scope_.context(), &decoder = decoder_, path, stream, w] {
      slot->samples = decoder.pcm(ctx, path, stream, w.start_ms, w.length_ms);
      slot->done.close();
    });
  }
  // The samples of the decode started last.
  Result<std::vector<int16_t>> wait() {
    // Takes the slot, so each start allows one wait; a second would find next_ null.
    std::shared_ptr<Slot> slot = std::move(next_);
    slot->done.wait();
    return std::move(slot->samples);
  }

 private:
  struct Slot {
    DoneSignal done;
    Result<std::vector<int16_t>> samples;  // set before done closes
  };
  CancelSource scope_;
  const Decoder& decoder_;
  TaskSet tasks_;
  std::shared_ptr<Slot> next_;
};

}  // namespace

// Analysis rows are written only at the end, so a return before that leaves the files unmarked,
// while windows already cached are kept for the next try.
Status Detector::season(const Context& ctx, int64_t season_id) {
  const auto started = clock_.steady_now();
  auto files =
      TRY_WRAP(q_.get<db::FileExtraQueries>().list_season_files_for_fingerprint(ctx, season_id),
               "list season files");
  std::vector<std::optional<probe::MediaInfo>> infos;
  for (const auto& f : files) {
    std::optional<probe::MediaInfo> info;
    if (f.probe)
      if (auto parsed = probe::parse(*f.probe)) info = std::move(*parsed);
    infos.push_back(std::move(info));
  }
  const std::string language = season_language(infos);

  std::vector<FileVersion> versions;
  std::vector<Episode> episodes;
  std::vector<Pending> pending;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // Recorded before the checks below, so that versions[i] belongs to files[i] even when the file
    // is skipped.
    versions.push_back({.id = f.id, .mtime = f.mtime, .size = f.size});
    const auto& info = infos[i];
    // A playlist would have FFmpeg read the files it names.
    if (!info || probe::is_playlist(*info) || info->duration_ms < kShortestEpisodeMs ||
        info->audio.empty())
      continue;
    const int64_t stream = audio_index(*info, language);
    const int64_t dur = info->duration_ms;
    Episode ep{.file_id = f.id, .duration_ms = dur};
    // Both windows of an episode are queued together, which puts pending in episode order;
    // match_ready relies on that below.
    for (bool credits : {false, true}) {
      const Window w = credits ? credits_window(dur) : intro_window(dur);
      Region& r = credits ? ep.credits : ep.intro;
      r.start_ms = w.start_ms;
      if (w.length_ms <= 0) continue;
      if (auto kept = cached_region(ctx, versions.back(), credits ? "credits" : "intro", w))
        r = std::move(*kept);
      else
        pending.push_back({episodes.size(), credits, i, stream, w});
    }
    // The pending entries named episodes.size() as this episode's place, so nothing may skip this
    // push once they are made.
    episodes.push_back(std::move(ep));
  }

  // Each episode is matched with the ones before it as soon as its windows
  // are in, while the next window decodes.
  SeasonMatches matches;
  size_t matched = 0;
  // Takes the number of leading episodes whose windows are all in. With nothing matched yet,
  // match_ready(2) matches episodes 0 and 1, and calling it again with 2 does nothing.
  auto match_ready = [&](size_t ready) {
    for (; matched < ready; ++matched)
      match_last(std::span<const Episode>(episodes).first(matched + 1), matches);
  };
  Decodes decodes(ctx, o_.decoder);
  if (!pending.empty())
    decodes.start(files[pending[0].file].path, pending[0].stream, pending[0].window);
  for (size_t k = 0; k < pending.size(); ++k) {
    const Pending& at = pending[k];
    auto samples = decodes.wait();
    if (!samples && samples.error().is(kCouldNotRunFfmpeg)) return fail(std::move(samples).error());
    if (k + 1 < pending.size())
      decodes.start(files[pending[k + 1].file].path, pending[k + 1].stream, pending[k + 1].window);
    match_ready(at.episode);
    Episode& ep = episodes[at.episode];
    (at.credits ? ep.credits : ep.intro) = TRY(analysed(
        ctx, versions[at.file], at.credits ? "credits" : "intro", at.window, std::move(samples)));
  }

  // A file without findings has no entry here; by_file[v.id] below then makes an empty list to
  // store for it.
  std::map<int64_t, std::vector<playback::Segment>> by_file;
  size_t found = 0;
  if (episodes.size() >= 2) {
    // Covers the last decoded episode and any fully cached ones after it, which the loop did not
    // reach.
    match_ready(episodes.size());
    for (const auto& f : detect_season(episodes, &matches)) {
      by_file[f.file_id].push_back({.kind = f.kind,
                                    .start_ms = f.start_ms,
                                    .end_ms = f.end_ms,
                                    .final = f.final,
                                    .confidence = f.confidence});
      ++found;
    }
  }
  // Every listed file gets its analysis row, so one that could not take
  // part is not tried again until it changes.
  for (const auto& v : versions)
    TRY_WRAP(
        replace_segments(ctx, pool_, q_, v, kFingerprintSource, by_file[v.id], kFingerprintVersion),
        "store segments");
  log_.info(
      "segments detected",
      {{"season", season_id},
       {"files", static_cast<int64_t>(files.size())},
       {"segments", static_cast<int64_t>(found)},
       {"took", std::chrono::duration_cast<Duration>(std::chrono::round<std::chrono::milliseconds>(
                    clock_.steady_now() - started))}});
  return ok();
}

Status Detector::season_in_pass(const Context& ctx, int64_t season_id) {
  if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));
  auto st = season(ctx, season_id);
  if (st) return ok();
  if (st.error().is(kCouldNotRunFfmpeg)) return st;
  // Once ctx has ended, the error is reported as the cancellation and not logged against the
  // season.
  if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));
  log_.warn("segment detection failed for a season", {{"season", season_id}, {"err", st.error()}});
  return ok();
}

Status Detector::run_queued(const Context& ctx) {
  for (;;) {
    int64_t id = 0;
    {
      // The lock covers only the pop, so request is not held up while a season is analysed. The id
      // has left the queue by then, so the same season can be queued again meanwhile.
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ok();
      id = queue_.front();
      queue_.pop_front();
    }
    TRY(season_in_pass(ctx, id));
  }
}

Status Detector::run_once(const Context& ctx) {
  auto seasons =
      TRY_WRAP(q_.get<db::FileExtraQueries>().list_seasons_to_fingerprint(ctx, kFingerprintVersion),
               "list seasons to fingerprint");
  for (int64_t id : seasons) {
    // Asked-for seasons go first, also when they come during a pass.
    TRY(run_queued(ctx));
    TRY(season_in_pass(ctx, id));
  }
  return ok();
}

// The last drain picks up seasons asked for while the final listed season was being worked on.
Status Detector::pass(const Context& ctx) {
  TRY(run_queued(ctx));
  TRY(o_.run_once ? o_.run_once(ctx) : run_once(ctx));
  return run_queued(ctx);
}

Detector::Queued Detector::request(int64_t season_id) {
  std::lock_guard lock(mu_);
  // Comes before the size check, so a season already waiting in a full queue gives AlreadyWaiting,
  // not Full.
  if (std::find(queue_.begin(), queue_.end(), season_id) != queue_.end())
    return Queued::AlreadyWaiting;
  if (queue_.size() >= kMaxQueuedSeasons) return Queued::Full;
  queue_.push_back(season_id);
  // Null while the loop is not waiting; the loop then looks at the queue before its next wait.
  // Holding mu_ keeps the source alive during the call, as run clears the pointer under the same
  // lock before the source is destroyed.
  if (waker_) waker_->cancel();
  return Queued::Added;
}

void Detector::run(const Context& ctx) {
  events::Subscription sub = bus_.subscribe();
  PassSchedule schedule(o_.delay, o_.every, clock_.steady_now());
  TaskSet tasks;
  bool running = false;
  auto start_pass = [&] {
    running = true;
    tasks.spawn([this, ctx] {
      Status st = pass(ctx);
      std::lock_guard lock(mu_);
      pass_result_ = std::move(st);
      if (waker_) waker_->cancel();
    });
  };
  while (!ctx.done()) {
    std::optional<Status> ended;
    bool asked = false;
    std::optional<events::Event> ev;
    {
      CancelSource wake(ctx);
      {
        std::lock_guard lock(mu_);
        // Catches what came while waker_ was null, which would otherwise wait for the next event
        // or wake time. A queue that fills during a pass does not count: the pass drains it
        // itself, and waking for it would make the loop spin.
        if (pass_result_ || (!running && !queue_.empty()))
          wake.cancel();
        else
          waker_ = &wake;
      }
      const auto now = clock_.steady_now();
      ev = sub.next(wake.context(), until(schedule.next_wake(), now));
      std::lock_guard lock(mu_);
      waker_ = nullptr;
      ended = std::exchange(pass_result_, std::nullopt);
      asked = !queue_.empty();
    }
    if (ctx.done()) break;
    const auto now = clock_.steady_now();
    // A burst of events needs one pass, Delay after the last of it.
    for (; ev; ev = sub.try_next())
      if (ev->type == events::kLibraryChanged || ev->type == kMatchFinished)
        schedule.changed(now, running);
    // Handled after the events, which still saw running as true: an event in the same turn sets
    // the mark, and pass_ended turns it into a timer.
    if (ended) {
      running = false;
      if (!*ended && !ctx.done()) log_.warn("segment detection failed", {{"err", ended->error()}});
      schedule.pass_ended(now);
    }
    // due stands first so that it is called on every turn that gets here and moves the tick and
    // timer on, even when a request alone would start the pass.
    if (schedule.due(now, running) || (asked && !running)) start_pass();
  }
  // The task uses this object and mu_, so the loop may not return before it has ended.
  tasks.join();
  std::lock_guard lock(mu_);
  if (pass_result_ && !*pass_result_)
    log_.debug("segment detection stopped", {{"err", pass_result_->error()}});
  pass_result_.reset();
}

}  // namespace vc::segments
