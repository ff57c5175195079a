#include "dvr/capture.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "dvr/service.h"
#include "livetv/errors.h"

namespace vc::dvr {

namespace {

constexpr auto kRetryWait = std::chrono::seconds(30);
constexpr auto kShortestGap = std::chrono::seconds(2);
constexpr size_t kBuffer = 64 * 1024;

const Sentinel kReaderOverflow{ErrorKind::Unavailable,
                               "live capture reader exceeded its bounded queue"};

Time padded_start_of(const Record& r) {
  return r.rec.start.add(std::chrono::minutes(-r.rec.pad_before));
}

}  // namespace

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
  wake_ = cancel_.context().on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

LiveReader::~LiveReader() {
  close();
  wake_.reset();
}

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
      assembling_ = std::string();
    }
  }
  return true;
}

void LiveReader::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void LiveReader::drop(Error cause) {
  cancel_.cancel(std::move(cause));
}

Result<size_t> LiveReader::read(std::span<char> buf) {
  active_.store(true);
  if (pending_at_ >= pending_.size()) {
    std::unique_lock lock(mu_);
    const Context& ctx = cancel_.context();
    cv_.wait(lock, [&] { return !chunks_.empty() || ended_ || ctx.done(); });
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

void LiveReader::close() {
  std::call_once(once_, [this] {
    cancel_.cancel();
    std::lock_guard lock(p_->mu);
    p_->subscribers.erase(this);
    if (p_->subscribers.empty() && p_->outputs.empty()) p_->cancel.cancel();
  });
}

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

bool Service::wait_retry(Pipeline& p) {
  if (p.reopen.exchange(false)) return p.alive();
  return !p.ctx().wait_for(kRetryWait);
}

void Service::copy(const std::shared_ptr<Pipeline>& p) {
  struct Done {
    Service* s;
    const std::shared_ptr<Pipeline>& p;
    ~Done() {
      s->clean_up(p);
      p->done.close();
    }
  } done{this, p};
  if (p->predecessor) {
    while (!p->predecessor->closed())
      if (p->ctx().wait_for(std::chrono::milliseconds(100))) return;
  }
  livetv::Sessions::Release release = std::move(p->reserved);
  bool reserved = static_cast<bool>(release) || sessions_ == nullptr;
  while (!reserved && p->alive()) {
    std::optional<livetv::RecordingWarning> warning;
    {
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
    if (attempt > 0) p->generation.fetch_add(1);
    auto at = std::make_shared<CancelSource>(p->ctx());
    {
      std::lock_guard lock(p->attempt_mu);
      p->attempt = at;
    }
    auto stream = live_.open_tuner(at->context(), p->key.source, p->key.channel);
    if (stream) {
      while (p->alive()) {
        auto n = (*stream)->read(std::span<char>(buf));
        if (!n || *n == 0) break;
        const Time t = now();
        std::lock_guard lock(p->mu);
        for (auto& [id, out] : p->outputs) {
          std::lock_guard ol(out->mu);
          out->close_gap(t);
          const ssize_t w = ::write(out->file.get(), buf.data(), *n);
          if (w > 0) out->r.rec.bytes += w;
          out->last_data = t;
          if (w < 0 || static_cast<size_t>(w) < *n) {
            out->stop = true;
            out->reason = "disk_full";
          }
        }
        for (auto it = p->subscribers.begin(); it != p->subscribers.end();) {
          LiveReader* r = *it;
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

void Service::clean_up(const std::shared_ptr<Pipeline>& p) {
  p->cancel.cancel();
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
    if (it != pipes_.end() && it->second == p) pipes_.erase(it);
  }
  {
    std::lock_guard lock(shared_mu_);
    auto it = shared_.find(p->key.channel);
    if (it != shared_.end() && it->second == p) shared_.erase(it);
  }
  if (p->started_at.is_zero()) return;
  log_.info("live source group ended",
            {{"source", p->key.source},
             {"channel", p->key.channel},
             {"group", p->id},
             {"duration", format_duration(Time::now().since(p->started_at))}});
}

void Service::start_pipeline_locked(const std::shared_ptr<Pipeline>& p) {
  pipes_[{p->key.source, p->key.channel}] = p;
  {
    std::lock_guard lock(shared_mu_);
    shared_[p->key.channel] = p;
  }
  wg_.spawn([this, p] { copy(p); });
}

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
  return p && p->alive();
}

Result<std::unique_ptr<io::Reader>> Service::live_input(const Context& ctx,
                                                        std::string_view channel_id) {
  auto p = shared_pipeline(channel_id);
  if (!p) return fail(kRecordingNotFound);
  auto r = TRY(p->subscribe(ctx, false, p));
  return std::unique_ptr<io::Reader>(std::move(r));
}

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
        auto r = p->subscribe(ctx, false, p);
        if (!r) {
          p->cancel.cancel();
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
      ending = p->done;
    }
    while (!ending->closed())
      if (ctx.wait_for(std::chrono::milliseconds(100))) return fail(ctx.err().value());
  }
}

void Service::sources_changed(std::string_view source_id, std::string_view channel_id,
                              std::string_view reason) {
  if (reason == livetv::kAccessChanged) return;
  {
    std::lock_guard lock(shared_mu_);
    for (auto& [channel, p] : shared_) {
      if (!source_id.empty() && p->key.source != source_id) continue;
      if (!channel_id.empty() && p->key.channel != channel_id) continue;
      p->reopen.store(true);
      std::lock_guard al(p->attempt_mu);
      if (p->attempt) p->attempt->cancel();
    }
  }
  replan_.store(true);
  signal();
}

}  // namespace vc::dvr
