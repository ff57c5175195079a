/*
 * Copies one tuner stream to many takers: recordings, written to files, and live readers, fed
 * through bounded queues. Each Pipeline has a thread in Service::copy that reserves the source,
 * opens the tuner, hands out what it reads and reopens after a loss; clean_up then ends whoever is
 * left. LiveReader::close and the copy loop cancel a pipeline that has neither output nor
 * subscriber. Pipelines are found by source and channel under mu_, and by channel alone under
 * shared_mu_. Where locks nest, mu_ comes before shared_mu_ and a pipeline's mu, and that mu
 * before an output's or a reader's.
 */
#include "dvr/capture.h"

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "dvr/service.h"
#include "livetv/errors.h"

namespace vc::dvr {

namespace {

// The pause before another try at a reservation or at opening the tuner, unless the reopen flag is
// set.
constexpr auto kRetryWait = std::chrono::seconds(30);
constexpr auto kShortestGap = std::chrono::seconds(2);
constexpr size_t kBuffer = 64 * 1024;

const Sentinel kReaderOverflow{ErrorKind::Unavailable,
                               "live capture reader exceeded its bounded queue"};

// A start of 20:00 with pad_before 5 gives 19:55.
Time padded_start_of(const Record& r) {
  return r.rec.start.add(std::chrono::minutes(-r.rec.pad_before));
}

}  // namespace

// Ends an open gap at t, the time data came back. One of 1.9 s is forgotten and one of 2 s is
// recorded; either way the state is cleared, so the next loss starts afresh. The copy loop calls
// this with the output's mu held.
void CaptureOutput::close_gap(Time t) {
  if (!gap_start) return;
  if (t.since(*gap_start) >= kShortestGap)
    r.rec.gaps.push_back({.start = *gap_start, .end = t, .reason = gap_reason});
  gap_start.reset();
  gap_reason.clear();
}

// ---- Live readers ----

LiveReader::LiveReader(const Context& parent, bool coalesce, std::shared_ptr<Pipeline> p)
    : coalesce_(coalesce), cancel_(parent), p_(std::move(p)) {
  // Cancelling does not by itself wake a thread waiting on cv_. Taking mu_ before notifying closes
  // the moment between read() testing its condition and starting to wait, where the wake-up would
  // be lost.
  wake_ = cancel_.context().on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

// The pipeline keeps a raw pointer to this reader, so close() must take it out of subscribers
// before the members go.
LiveReader::~LiveReader() {
  close();
  wake_.reset();
}

// Called by the capture thread, which must not wait for a slow reader: a full queue gives false at
// once and the caller drops the reader. Without coalescing each call queues one chunk; with it,
// bytes gather in assembling_ until kChunk is reached, so small reads do not use up the queue's
// slots.
bool LiveReader::offer(std::span<const char> bytes) {
  auto queue = [&](std::string chunk) {
    std::lock_guard lock(mu_);
    if (chunks_.size() >= kQueue) return false;
    chunks_.push_back(std::move(chunk));
    cv_.notify_one();
    return true;
  };
  if (!coalesce_) return queue(std::string(bytes.data(), bytes.size()));
  while (!bytes.empty()) {
    if (assembling_.capacity() < kChunk) assembling_.reserve(kChunk);
    const size_t n = std::min(bytes.size(), kChunk - assembling_.size());
    assembling_.append(bytes.data(), n);
    bytes = bytes.subspan(n);
    if (assembling_.size() == kChunk) {
      if (!queue(std::move(assembling_))) return false;
      // A moved-from string has no specified content, and the next round relies on its size being
      // 0.
      assembling_ = std::string();
    }
  }
  return true;
}

// Chunks already queued are still delivered; read() returns 0 only once the queue is empty.
void LiveReader::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void LiveReader::drop(Error cause) {
  cancel_.cancel(std::move(cause));
}

// Setting active_ is what makes the copy loop start queueing for this reader. The rest of a chunk
// stays in pending_: with 100 bytes there and a buffer of 64, two calls return 64 and 36. A result
// of 0 for a non-empty buffer means the stream ended.
Result<size_t> LiveReader::read(std::span<char> buf) {
  active_.store(true);
  if (pending_at_ >= pending_.size()) {
    std::unique_lock lock(mu_);
    const Context& ctx = cancel_.context();
    cv_.wait(lock, [&] { return !chunks_.empty() || ended_ || ctx.done(); });
    // Tested before the queue, so a dropped reader gets the cause and not the chunks still
    // waiting.
    if (ctx.done()) return fail(ctx.err().value_or(Error(kReaderOverflow)));
    if (chunks_.empty()) return size_t{0};
    pending_ = std::move(chunks_.front());
    chunks_.pop_front();
    pending_at_ = 0;
  }
  const size_t n = std::min(buf.size(), pending_.size() - pending_at_);
  std::copy_n(pending_.data() + pending_at_, n, buf.data());
  pending_at_ += n;
  return n;
}

// Cancelling first wakes a blocked read(). The removal takes the pipeline's mu, which the copy
// loop holds while it offers, so the loop cannot be using this reader at that moment. The last
// taker to leave also cancels the pipeline.
void LiveReader::close() {
  std::call_once(once_, [this] {
    cancel_.cancel();
    std::lock_guard lock(p_->mu);
    p_->subscribers.erase(this);
    if (p_->subscribers.empty() && p_->outputs.empty()) {
      last_.store(true);
      p_->cancel.cancel();
    }
  });
}

// Waits only if this reader's close() ended the pipeline. By the time done closes, the source
// reservation is given back and the maps no longer hold the pipeline.
void LiveReader::wait_released() {
  if (last_.load()) p_->done.wait();
}

std::pair<std::string, int64_t> LiveReader::capture_identity() const {
  return {p_->id, p_->generation.load()};
}

Result<std::unique_ptr<LiveReader>> LiveReader::fork(const Context& ctx) {
  if (cancel_.context().done()) return fail(kRecordingNotFound);
  return p_->subscribe(ctx, true, p_);
}

Result<livetv::SourceInfo> LiveReader::inspect(const Context& ctx, const std::string& ffprobe) {
  return inspect_since(ctx, ffprobe, {});
}

// Accepts only a result stored after this call began, where inspect() takes one of any age.
Result<livetv::SourceInfo> LiveReader::inspect_fresh(const Context& ctx,
                                                     const std::string& ffprobe) {
  return inspect_since(ctx, ffprobe, std::chrono::system_clock::now());
}

// Collects stream bytes for a look at the format and estimates their bit rate. The time budget
// covers the whole sample, not each chunk; when it runs out, whatever has arrived is returned,
// even nothing.
Result<std::pair<std::string, int64_t>> LiveReader::sample(const Context& ctx) {
  active_.store(true);
  // On leaving, the reader goes idle again, so its queue does not fill up between the sample and
  // the first read().
  struct Idle {
    std::atomic<bool>& a;
    ~Idle() { a.store(false); }
  } idle{active_};
  using Wall = std::chrono::system_clock;
  const auto until = std::chrono::steady_clock::now() + livetv::kInspectBudget;
  std::string buf;
  std::optional<Wall::time_point> first, last;
  // What the sample took is read next, as a tuner's look-ahead is: a
  // viewer's encoder starts from the first bytes instead of seconds later.
  std::string taken = pending_.substr(std::min(pending_at_, pending_.size()));
  // Done in a destructor so that the failing returns put the bytes back too.
  struct Keep {
    LiveReader& r;
    std::string& taken;
    ~Keep() {
      r.pending_ = std::move(taken);
      r.pending_at_ = 0;
    }
  } keep{*this, taken};
  const Context& own = cancel_.context();
  // The constructor's callback covers the reader's own context; the caller's needs one as well to
  // end the wait below.
  auto wake = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  while (buf.size() < livetv::kMaxSample) {
    // The look-ahead of a tuner's own stream, over the same span of it.
    if (first && buf.size() >= livetv::kLookAhead && *last - *first >= livetv::kLookAheadSpan)
      break;
    std::string chunk;
    {
      std::unique_lock lock(mu_);
      const bool ready = cv_.wait_until(
          lock, until, [&] { return !chunks_.empty() || ended_ || own.done() || ctx.done(); });
      if (own.done()) return fail(own.err().value_or(Error(kCanceled)));
      if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));
      if (!ready) break;  // 3 s passed
      if (chunks_.empty()) return fail(livetv::kErrSourceUnknown);
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
    }
    const auto t = Wall::now();
    if (!first) first = t;
    last = t;
    // The sample is cut at kMaxSample, but taken keeps the whole chunk, so the later read() misses
    // nothing.
    buf.append(chunk, 0, std::min(chunk.size(), livetv::kMaxSample - buf.size()));
    taken += chunk;
  }
  int64_t rate = 0;
  if (first && last) {
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(*last - *first);
    // 2,500,000 bytes over 2 s give 10,000,000 bit/s. A span under 500 ms or over 10 s leaves the
    // rate at 0.
    if (span >= std::chrono::milliseconds(500) && span <= std::chrono::seconds(10))
      rate = static_cast<int64_t>(static_cast<long double>(buf.size()) * 8 * 1e9 / span.count());
  }
  return std::make_pair(std::move(buf), rate);
}

// Lets one caller at a time look at the stream; the others wait for it and then go through the
// cached result again. The result is tied to the generation it was taken in.
Result<livetv::SourceInfo> LiveReader::inspect_since(
    const Context& ctx, const std::string& ffprobe,
    std::chrono::system_clock::time_point earliest) {
  using Wall = std::chrono::system_clock;
  // Only these fields decide whether the format changed; a difference in any other one starts no
  // new generation.
  const auto same = [](const livetv::SourceInfo& a, const livetv::SourceInfo& b) {
    return a.video_codec == b.video_codec && a.audio_codec == b.audio_codec && a.width == b.width &&
           a.height == b.height && a.audio_channels == b.audio_channels &&
           a.interlaced == b.interlaced && a.square_pixels == b.square_pixels &&
           a.hdr_type == b.hdr_type;
  };
  for (;;) {
    int64_t g = p_->generation.load();
    std::optional<DoneSignal> running;
    {
      std::lock_guard lock(p_->format_mu);
      if (const auto& f = p_->format; f && f->generation == g && f->at >= earliest) {
        // A success describes its generation; a format change is found by
        // the look behind it, which this reader does not wait for.
        if (f->info) {
          if (Wall::now() - f->at >= kRecheckAfter && !p_->inspecting) recheck_locked(ffprobe);
          return f->info;
        }
        // A failure is also served from the cache, for 10 s, so that repeated callers do not each
        // start another look.
        if (Wall::now() - f->at < std::chrono::seconds(10)) return f->info;
      }
      if (p_->inspecting) {
        running = *p_->inspecting;
      } else {
        p_->inspecting.emplace();
      }
    }
    if (running) {
      // Polled, because the wait must also end when the pipeline dies or the caller's context
      // does.
      while (!running->closed()) {
        if (!p_->alive()) return fail(livetv::kErrSourceUnknown);
        if (ctx.wait_for(std::chrono::milliseconds(50))) return fail(ctx.err().value());
      }
      continue;
    }
    Result<livetv::SourceInfo> info = fail(livetv::kErrSourceUnknown);
    if (auto s = sample(ctx); !s)
      info = fail(s.error());
    else
      info = livetv::inspect_sample(ctx, ffprobe, s->first, s->second);
    std::lock_guard lock(p_->format_mu);
    Result<livetv::SourceInfo> answer = fail(livetv::kErrSourceUnknown);
    // If the tuner was reopened during the look, the sample may mix two streams: nothing is stored
    // and the caller gets kErrSourceUnknown.
    if (p_->generation.load() == g) {
      const bool known = p_->format && p_->format->generation == g && p_->format->info;
      // A differing success in generation 4 moves the pipeline to 5 and is stored under 5, so
      // capture_identity() changes with the format.
      if (info && known && !same(*p_->format->info, *info)) g = p_->generation.fetch_add(1) + 1;
      if (info) info->generation = g;
      // A failed look (one across the change itself, or a busy machine's)
      // leaves the last success to serve and to compare with.
      if (info || !known)
        p_->format = Pipeline::Format{.info = info, .at = Wall::now(), .generation = g};
      answer = info;
    }
    // Closed with format_mu still held, so a waiter that wakes now reads the cache only after the
    // new result is in it.
    p_->inspecting->close();
    p_->inspecting.reset();
    return answer;
  }
}

// The caller holds format_mu, which guards both flags. At most one recheck runs at a time, on a
// reader of its own, so nobody's stream is disturbed.
void LiveReader::recheck_locked(const std::string& ffprobe) {
  if (p_->rechecking || p_->checks_closed || !p_->alive()) return;
  p_->rechecking = true;
  // The capture loop joins the checks before it lets the pipeline go.
  Pipeline* p = p_.get();
  std::shared_ptr<Pipeline> self = p_;
  p->checks.spawn([p, self = std::move(self), ffprobe]() mutable {
    {
      auto r = p->subscribe(p->ctx(), true, self);
      // From here the reader alone holds a reference, and it goes at the end of this block. The
      // task therefore cannot be the one to destroy the pipeline, and with it the group it runs
      // in.
      self.reset();
      if (r) {
        (void)(*r)->inspect_fresh(p->ctx(), ffprobe);
        (*r)->close();
      }
    }
    std::lock_guard lock(p->format_mu);
    p->rechecking = false;
  });
}

// clean_up sets closed and ends the subscribers under this same mu, so a new reader is either
// refused here or ended there, and none is left waiting.
Result<std::unique_ptr<LiveReader>> Pipeline::subscribe(const Context& ctx, bool coalesce,
                                                        const std::shared_ptr<Pipeline>& self) {
  std::lock_guard lock(mu);
  if (!alive() || ctx.done() || closed) return fail(kRecordingNotFound);
  auto r = std::make_unique<LiveReader>(ctx, coalesce, self);
  subscribers.insert(r.get());
  return r;
}

// ---- The capture loop ----

void Service::mark_gap(Pipeline& p, std::string_view reason) {
  const Time t = now();
  std::lock_guard lock(p.mu);
  for (auto& [id, out] : p.outputs) {
    std::lock_guard ol(out->mu);
    if (out->gap_start) continue;
    out->gap_start = out->last_data.is_zero() ? t : out->last_data;
    out->gap_reason = std::string(reason);
  }
}

// True means try again. The exchange uses up the reopen flag, so one change skips one wait.
bool Service::wait_retry(Pipeline& p) {
  if (p.reopen.exchange(false)) return p.alive();
  return !p.ctx().wait_for(kRetryWait);
}

void Service::copy(const std::shared_ptr<Pipeline>& p) {
  // Each capture runs on a thread of its own; the name tells it apart in
  // thread listings and lets its processor time be measured.
  pthread_setname_np(pthread_self(), kCaptureThreadName);
  // Declared first and so destroyed last: the reservation is returned before clean_up runs, and
  // done closes after both.
  struct Done {
    Service* s;
    const std::shared_ptr<Pipeline>& p;
    ~Done() {
      s->clean_up(p);
      p->done.close();
    }
  } done{this, p};
  // The capture named as predecessor has to finish completely before this one reserves or opens
  // anything.
  if (p->predecessor) {
    while (!p->predecessor->closed())
      if (p->ctx().wait_for(std::chrono::milliseconds(100))) return;
  }
  // join_live reserves before it starts the thread and passes the release along; with no sessions_
  // there is nothing to reserve.
  livetv::Sessions::Release release = std::move(p->reserved);
  bool reserved = static_cast<bool>(release) || sessions_ == nullptr;
  while (!reserved && p->alive()) {
    std::optional<livetv::RecordingWarning> warning;
    {
      // Built anew on each try, since the outputs may have changed during the wait.
      std::lock_guard lock(p->mu);
      if (!p->outputs.empty()) {
        auto& out = p->outputs.begin()->second;
        std::lock_guard ol(out->mu);
        const Record& r = out->r;
        warning = livetv::RecordingWarning{.source_id = r.rec.source_id,
                                           .channel_id = r.rec.channel_id,
                                           .id = r.rec.id,
                                           .title = r.rec.title,
                                           .at = padded_start_of(r),
                                           .user_id = r.rec.user_id};
      }
    }
    auto got = sessions_->reserve_recording(p->ctx(), p->id, p->key.source, warning);
    if (got) {
      release = std::move(*got);
      reserved = true;
      break;
    }
    mark_gap(*p, "tuners_busy");
    if (!wait_retry(*p)) return;
  }
  if (!reserved) return;
  struct Give {
    livetv::Sessions::Release& r;
    ~Give() {
      if (r) r();
    }
  } give{release};
  std::vector<char> buf(kBuffer);
  for (int attempt = 0; p->alive(); ++attempt) {
    // A reopened stream may have another format, so the cached one must not describe it.
    if (attempt > 0) {
      p->generation.fetch_add(1);
      std::lock_guard lock(p->format_mu);
      p->format.reset();
    }
    // A child of the pipeline's context: sources_changed can cancel this one attempt and leave the
    // pipeline running.
    auto at = std::make_shared<CancelSource>(p->ctx());
    {
      std::lock_guard lock(p->attempt_mu);
      p->attempt = at;
    }
    auto stream = live_.open_tuner(at->context(), p->key.source, p->key.channel);
    if (!stream && p->alive())
      log_.warn("recording stream could not be opened", {{"group", p->id},
                                                         {"source", p->key.source},
                                                         {"channel", p->key.channel},
                                                         {"err", stream.error()}});
    if (stream) {
      while (p->alive()) {
        auto n = (*stream)->read(std::span<char>(buf));
        if (!n || *n == 0) break;
        const Time t = now();
        // Held for the whole round, so each buffer goes to one fixed set of outputs and
        // subscribers.
        std::lock_guard lock(p->mu);
        for (auto& [id, out] : p->outputs) {
          std::lock_guard ol(out->mu);
          out->close_gap(t);
          const ssize_t w = ::write(out->file.get(), buf.data(), *n);
          if (w > 0) out->r.rec.bytes += w;
          out->last_data = t;
          // A short write counts as a full disk too; the bytes that did get written have been
          // added above.
          if (w < 0 || static_cast<size_t>(w) < *n) {
            out->stop = true;
            out->reason = "disk_full";
          }
        }
        for (auto it = p->subscribers.begin(); it != p->subscribers.end();) {
          LiveReader* r = *it;
          // A reader that is not active is passed over without an offer, so it cannot overflow.
          if (!r->active() || r->offer(std::span<const char>(buf.data(), *n))) {
            ++it;
            continue;
          }
          log_.warn("live source reader exceeded buffered capacity",
                    {{"group", p->id}, {"coalesced", r->coalesce()}});
          r->drop(Error(kReaderOverflow));
          it = p->subscribers.erase(it);
        }
        if (p->outputs.empty() && p->subscribers.empty()) p->cancel.cancel();
      }
      // Lets go of the tuner stream now, not after the retry wait.
      stream->reset();
    }
    {
      std::lock_guard lock(p->attempt_mu);
      p->attempt.reset();
    }
    at->cancel();
    if (!p->alive()) return;
    mark_gap(*p, "signal_lost");
    if (!wait_retry(*p)) return;
  }
}

// checks_closed is set before the join, so no recheck can be added behind it, and format_mu is
// released first because a running check takes it to finish. The outputs are copied out so that
// finish() runs without the pipeline's mu.
void Service::clean_up(const std::shared_ptr<Pipeline>& p) {
  p->cancel.cancel();
  {
    std::lock_guard lock(p->format_mu);
    p->checks_closed = true;
  }
  p->checks.join();
  std::vector<std::shared_ptr<CaptureOutput>> outs;
  {
    std::lock_guard lock(p->mu);
    p->closed = true;
    for (LiveReader* r : p->subscribers) r->end();
    for (auto& [id, out] : p->outputs) outs.push_back(out);
  }
  for (auto& out : outs) finish(out, "signal_lost");
  {
    std::lock_guard lock(mu_);
    auto it = pipes_.find({p->key.source, p->key.channel});
    // Another pipeline may already hold this key, and its entry must stay.
    if (it != pipes_.end() && it->second == p) pipes_.erase(it);
  }
  {
    std::lock_guard lock(shared_mu_);
    auto it = shared_.find(p->key.channel);
    if (it != shared_.end() && it->second == p) shared_.erase(it);
  }
  // Only join_live sets started_at, so a pipeline begun otherwise logs no end here.
  if (p->started_at.is_zero()) return;
  log_.info("live source group ended",
            {{"source", p->key.source},
             {"channel", p->key.channel},
             {"group", p->id},
             {"duration", format_duration(Time::now().since(p->started_at))}});
}

// The caller holds mu_, which guards pipes_.
void Service::start_pipeline_locked(const std::shared_ptr<Pipeline>& p) {
  pipes_[{p->key.source, p->key.channel}] = p;
  {
    std::lock_guard lock(shared_mu_);
    shared_[p->key.channel] = p;
  }
  wg_.spawn([this, p] { copy(p); });
}

// Returns once the capture is fully over. The caller must not hold mu_, which clean_up needs
// before done can close, and must not be the capture thread itself.
void Service::take_back(const std::shared_ptr<Pipeline>& p) {
  if (sessions_) sessions_->stop_shared_channel(p->key.channel, "recording");
  p->cancel.cancel();
  p->done.wait();
}

std::shared_ptr<Pipeline> Service::shared_pipeline(std::string_view channel_id) {
  std::lock_guard lock(shared_mu_);
  auto it = shared_.find(channel_id);
  return it == shared_.end() ? nullptr : it->second;
}

bool Service::sharing(std::string_view channel_id) {
  auto p = shared_pipeline(channel_id);
  // An entry stays in the map while its pipeline winds down, hence the second test.
  return p && p->alive();
}

Result<std::unique_ptr<io::Reader>> Service::live_input(const Context& ctx,
                                                        std::string_view channel_id) {
  auto p = shared_pipeline(channel_id);
  if (!p) return fail(kRecordingNotFound);
  auto r = TRY(p->subscribe(ctx, false, p));
  return std::unique_ptr<io::Reader>(std::move(r));
}

// Joins the running capture of the channel or starts one. mu_ is held from the lookup to the
// registration, so two callers cannot both start it.
Result<std::unique_ptr<io::Reader>> Service::join_live(const Context& ctx,
                                                       std::string_view source_id,
                                                       std::string_view channel_id) {
  for (;;) {
    std::optional<DoneSignal> ending;
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx.done() || sessions_ == nullptr) return fail(kRecordingNotFound);
      auto it = pipes_.find({std::string(source_id), std::string(channel_id)});
      if (it == pipes_.end()) {
        const std::string id = "live:" + TRY(new_id());
        auto release = TRY(sessions_->reserve_viewer_source(ctx, id, source_id));
        auto p = std::make_shared<Pipeline>(
            id, SourceKey{std::string(source_id), std::string(channel_id)}, dvr_ctx_.context());
        p->started_at = Time::now();
        p->reserved = std::move(release);
        // Subscribed before the thread starts: a loop that finds no taker after its first read
        // cancels the pipeline.
        auto r = p->subscribe(ctx, false, p);
        if (!r) {
          p->cancel.cancel();
          // The thread that would give the reservation back never starts, so it is done here.
          p->reserved();
          return fail(r.error());
        }
        start_pipeline_locked(p);
        sessions_->borrowed_recording(id, channel_id, [this, p] { take_back(p); });
        log_.info("live source group started",
                  {{"source", source_id}, {"channel", channel_id}, {"group", id}});
        return std::unique_ptr<io::Reader>(std::move(*r));
      }
      auto p = it->second;
      if (p->alive()) {
        auto r = p->subscribe(ctx, false, p);
        if (r) return std::unique_ptr<io::Reader>(std::move(*r));
      }
      // This pipeline is ending. The wait happens outside mu_, since clean_up needs that lock to
      // remove the entry; the next round then starts anew.
      ending = p->done;
    }
    while (!ending->closed())
      if (ctx.wait_for(std::chrono::milliseconds(100))) return fail(ctx.err().value());
  }
}

// An empty source or channel id matches every pipeline.
void Service::sources_changed(std::string_view source_id, std::string_view channel_id,
                              std::string_view reason) {
  if (reason == livetv::kAccessChanged) return;
  {
    std::lock_guard lock(shared_mu_);
    for (auto& [channel, p] : shared_) {
      if (!source_id.empty() && p->key.source != source_id) continue;
      if (!channel_id.empty() && p->key.channel != channel_id) continue;
      // Set before the cancel, so that when the copy loop gets to wait_retry it finds the flag and
      // reopens without the 30 s pause.
      p->reopen.store(true);
      std::lock_guard al(p->attempt_mu);
      if (p->attempt) p->attempt->cancel();
    }
  }
  replan_.store(true);
  signal();
}

}  // namespace vc::dvr
