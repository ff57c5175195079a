#include "livetv/live_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "ffexec/ffexec.h"
#include "livetv/errors.h"
#include "livetv/live_args.h"
#include "livetv/live_family.h"
#include "livetv/live_output.h"
#include "livetv/live_plan.h"
#include "livetv/live_source.h"
#include "playback/sessions/temp_storage.h"
#include "tuner/errors.h"

namespace vc::livetv {

std::string_view reservation_reason(const Error& err) {
  return err.is(playback::kErrStorageUnavailable) ||
                 err.message().find(playback::kErrStorageUnavailable.message) != std::string::npos
             ? "storage_limit"
             : "server_busy";
}

std::string reason_of_open(const Error& err) {
  if (auto kind = tuner::stream_error_of(err)) return std::string(tuner::to_string(*kind));
  return "tuner_unavailable";
}

QualityCaps quality_caps(std::string_view quality) {
  if (quality == "2160") return {2160, 20'000'000};
  if (quality == "1080") return {1080, 8'000'000};
  if (quality == "720") return {720, 4'000'000};
  if (quality == "480") return {480, 2'000'000};
  if (quality == "360") return {360, 1'000'000};
  return {};
}

namespace {

// The stream as the feeder reads it: the inspected sample first, then the
// rest; the first failed or empty read marks the source as ended.
class StreamReader final : public io::Reader {
 public:
  StreamReader(io::Reader& in, std::string head) : in_(in), head_(std::move(head)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      head_.copy(buf.data(), n, pos_);
      pos_ += n;
      return n;
    }
    auto n = in_.read(buf);
    if (!n || *n == 0) ended_ = true;
    if (!n && failed_with(n.error(), kErrTimelineChanged)) timeline_changed_ = true;
    return n;
  }
  bool ended() const { return ended_.load(); }
  bool timeline_changed() const { return timeline_changed_.load(); }

 private:
  io::Reader& in_;
  std::string head_;
  size_t pos_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<bool> timeline_changed_{false};
};

// A capture's reader is dropped by the recorder once a few reads wait in
// its queue, so an encoder that falls a moment behind would lose its
// input. This reads the capture at once on a thread of its own into a
// bounded buffer of ours (16 MiB: seconds of a broadcast) that the encoder
// drains at its own pace; overflowing it ends the stream.
class PumpedReader final : public io::Reader {
 public:
  static constexpr size_t kLimit = 16 << 20;
  // The pump ends once the capture is closed (at the latest when the
  // session's context ends).
  explicit PumpedReader(io::Reader& in) : in_(in) {
    pump_ = std::thread([this] { pump(); });
  }
  ~PumpedReader() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    pump_.join();
  }
  Result<size_t> read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || end_.has_value() || closing_; });
    if (chunks_.empty()) {
      if (end_ && *end_) return fail(**end_);
      return size_t{0};
    }
    std::string& front = chunks_.front();
    const size_t n = std::min(buf.size(), front.size() - at_);
    std::copy_n(front.data() + at_, n, buf.data());
    at_ += n;
    if (at_ == front.size()) {
      held_ -= front.size();
      chunks_.pop_front();
      at_ = 0;
    }
    return n;
  }

 private:
  void pump() {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = in_.read(std::span<char>(buf));
      std::lock_guard lock(mu_);
      if (closing_) return;
      if (!n || *n == 0) {
        end_ = n ? std::optional<Error>() : std::optional<Error>(n.error());
        cv_.notify_all();
        return;
      }
      if (held_ + *n > kLimit) {
        end_ =
            std::optional<Error>(Error::internal("live encoder fell too far behind its capture"));
        cv_.notify_all();
        return;
      }
      chunks_.emplace_back(buf.data(), *n);
      held_ += *n;
      cv_.notify_all();
    }
  }

  io::Reader& in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;           // guarded by mu_
  size_t at_ = 0;                            // guarded by mu_
  size_t held_ = 0;                          // guarded by mu_
  std::optional<std::optional<Error>> end_;  // guarded by mu_: set once the capture ended
  bool closing_ = false;                     // guarded by mu_
  std::thread pump_;
};

}  // namespace

void LiveWorker::run(Sessions& reg, const std::shared_ptr<LiveSession>& s) const {
  const Context& ctx = s->ctx();
  const std::string folder = (std::filesystem::path(opts_.dir) / s->id).string();

  // The start deadline counts from the start, whatever step is running.
  CancelSource deadline_stop(ctx);
  Duration since_start =
      std::chrono::nanoseconds(Time::now().unix_nano() - s->view.started_at.unix_nano());
  since_start = std::clamp<Duration>(since_start, Duration::zero(), opts_.start_deadline);
  std::thread deadline([&] {
    if (!deadline_stop.context().wait_for(opts_.start_deadline - since_start))
      reg.fail_if_starting(*s, "stream_stalled");
  });
  // The start's steps, logged once: when it first plays, else at its end.
  playback::StartTiming timing(system_clock());
  std::string mode;
  bool timed = false;
  auto log_timing = [&](bool failed) {
    if (std::exchange(timed, true)) return;
    const log::Logger logger = log::default_logger();
    auto rec = playback::log_start(&timing, &logger, system_clock(),
                                   {.threshold = kSlowLiveStart,
                                    .kind = "live",
                                    .mode = mode,
                                    .failed = failed,
                                    .attrs = {{"session", s->id}}});
    if (opts_.record_start) opts_.record_start(std::move(rec));
  };
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    log_timing(true);
    deadline_stop.cancel();
    deadline.join();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }};

  // A process slot now; a conversion only once the plan converts (below), so
  // a start that copies never waits for one nor is refused for want of it.
  std::unique_ptr<playback::LiveReservation> slot;
  // A ladder encodes two pictures: it takes a second slot (given back first).
  std::unique_ptr<playback::LiveReservation> ladder_slot;
  if (opts_.reserve) {
    auto r = opts_.reserve(ctx);
    if (!r) return reg.fail_session(*s, reservation_reason(r.error()));
    slot = std::move(*r);
    if (s->output_kind == "ladder") {
      auto second = opts_.reserve(ctx);
      if (!second) return reg.fail_session(*s, reservation_reason(second.error()));
      ladder_slot = std::move(*second);
    }
  }
  timing.mark("reserve");
  // A producer serves viewers whose own starts were checked.
  if (!s->producer && !reg.start_allowed(*s)) return;
  // The stream handed in at the start (a shared capture), else the
  // recording's capture for a session that shares one, else the tuner.
  std::unique_ptr<io::Reader> opened_stream;
  io::Reader* stream = s->input.get();
  if (!stream && s->shared) {
    auto opened = reg.open_recording(*s);
    if (!opened) {
      if (!ctx.done()) reg.fail_session(*s, reason_of_open(opened.error()));
      return;
    }
    stream = *opened;
  } else if (!stream) {
    if (!opts_.open) return reg.fail_session(*s, "tuner_unavailable");
    auto opened = opts_.open(ctx, *s);
    if (!opened) {
      if (!ctx.done()) reg.fail_session(*s, reason_of_open(opened.error()));
      return;
    }
    opened_stream = std::move(*opened);
    stream = opened_stream.get();
  }
  auto* capture = dynamic_cast<LiveCapture*>(stream);
  // A capture's blocked read returns once it is closed.
  auto close_capture = ctx.on_done([capture] {
    if (capture) capture->close();
  });
  timing.mark("tuner");

  // Every start looks at its source, a player without a profile too: its
  // plan converts the picture, and an HDR picture converted unknown would
  // go out as 8-bit still tagged PQ (wrong colours) instead of tone-mapped
  // or refused; the owner's sound effects follow the source's channel
  // layout, as a file play's do. A capture inspects itself (one look
  // shared by all its readers).
  const bool effects = !s->owner.effects.empty();
  std::string head;
  SourceInfo info;
  LivePlan plan = choose_live_plan(s->profile, s->view.quality, info);
  if (capture) {
    if (auto got = capture->inspect(ctx, opts_.ffprobe)) {
      info = *got;
      plan = choose_live_plan(s->profile, s->view.quality, info);
    }
  } else {
    auto sample = read_sample(*stream);
    if (sample) {
      head = std::move(sample->bytes);
      if (auto got = inspect_sample(ctx, opts_.ffprobe, head, sample->bps, opts_.inspect_budget)) {
        info = *got;
        plan = choose_live_plan(s->profile, s->view.quality, info);
      }
    }
  }
  if (ctx.done()) return;
  // A ladder is built on what the inspection found; a single output goes
  // on without it as a session's own would (the plan converts).
  const bool ladder = s->output_kind == "ladder";
  if (ladder && info.video_codec.empty()) return reg.fail_session(*s, "source_unsupported");
  timing.mark("inspect");
  // The owner's sound effects only ever turn a copy's sound into a
  // conversion of sound: the picture's plan is known here.
  if (plan.mode == "video" || ladder) {
    for (auto* r : {slot.get(), ladder_slot.get()}) {
      if (!r) continue;
      if (auto claimed = r->converts(); !claimed) {
        reg.set_output(*s, ladder ? "video" : plan.mode, ladder ? "adaptive_family" : plan.reason);
        return reg.fail_session(*s, reservation_reason(claimed.error()));
      }
    }
  }
  // What the transcoder can do matters to a conversion, a ladder and the
  // owner's sound effects (which filters it has).
  hwdevice::Capabilities caps;
  if (plan.mode == "video" || ladder || effects) {
    if (opts_.capabilities) caps = opts_.capabilities(ctx);
    if (ctx.done()) return;
  }
  plan = plan.with_effects(s->owner.effects, caps.audio_filters(), s->profile, info);
  mode = plan.mode;
  reg.set_output(*s, plan.mode, plan.reason);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || ::chmod(folder.c_str(), 0700) != 0) return reg.fail_session(*s, "storage_error");
  // An HDR picture is tone-mapped on the processor: its type must be known
  // and the transcoder must have the zscale filter.
  if (plan.mode == "video" && !plan.hdr_type.empty() &&
      (plan.hdr_type == "unknown" || !caps.cpu_tone_map()))
    return reg.fail_session(*s, "source_unsupported");

  // A producer's output must suit every viewer of its key: the software encoder.
  std::string encoder = "libx264";
  if (plan.mode == "video" && opts_.encoder && !s->producer)
    encoder = opts_.encoder(ctx, s->profile.has_value(), caps);
  // The device the transcoder was set to belongs to its own encoder only.
  const std::optional<int64_t> device =
      encoder == caps.encoder ? caps.device : std::optional<int64_t>();
  reg.set_source(*s, info, live_captions_flag(plan.mode, encoder, info));
  QualityCaps limits = quality_caps(s->view.quality);
  if (s->producer && s->profile) {
    auto lower = [](int64_t cap, int64_t limit) {
      return limit > 0 && cap > 0 ? std::min(cap, limit) : cap;
    };
    limits.height = lower(limits.height, s->profile->max_height);
    limits.bitrate = lower(limits.bitrate, s->profile->max_bitrate);
  }
  // A ladder output runs the family's own ffmpeg: two video renditions and
  // one sound rendition that only go out once verified.
  std::optional<LiveFamily> family;
  if (ladder) {
    auto made = LiveFamily::create(s->profile, s->view.quality, info);
    if (!made) {
      log::warn("live ladder cannot be built",
                {{"session", s->id}, {"quality", s->view.quality}, {"err", made.error()}});
      return reg.fail_session(*s, "source_unsupported");
    }
    family.emplace(std::move(*made));
    playback::AdaptiveStream renditions;
    for (const auto& r : family->rungs())
      renditions.renditions.push_back(
          {.width = r.width, .height = r.height, .bitrate = rung_bandwidth(r.bitrate)});
    reg.set_renditions(*s, std::move(renditions));
    mode = "video";
    reg.set_output(*s, "video", "adaptive_family");
    family->sound = plan;
    if (!info.audio_language.empty()) family->language = info.audio_language;
    const int flag = live_captions_flag("video", "libx264", info);
    family->captions = flag == 2   ? LiveCaptions::Cc1
                       : flag == 1 ? LiveCaptions::None
                                   : LiveCaptions::Unknown;
    encoder = "libx264";
  }
  auto args = ladder ? family->args(folder)
                     : hls_args_for_plan(folder, encoder, limits.height, limits.bitrate / 1000,
                                         device, plan);

  // A capture is drained into a buffer of ours as fast as it comes.
  std::optional<PumpedReader> pumped;
  if (capture) pumped.emplace(*stream);
  StreamReader feed(pumped ? static_cast<io::Reader&>(*pumped) : *stream, std::move(head));
  // An automatic session's output (or the producer it views) reports its
  // speed: the quality policy steps down when the encoder falls behind.
  LiveProgressWriter progress(reg.clock(), s->encoder_speed, s->encoder_progress_at);
  const bool reports = !s->parent_id.empty() || s->producer;
  if (reports && !args.empty())
    args.insert(args.end() - 1, {"-progress", "pipe:1", "-stats_period", "0.5", "-nostats"});
  auto cmd = ffexec::command(ctx, opts_.ffmpeg, std::move(args));
  cmd->Stdin = &feed;  // fed by the runner's copier, which closes the input at the end
  if (reports) cmd->Stdout = &progress;
  if (auto started = cmd->start(); !started) {
    log::error("live encoder could not start",
               {{"session", s->id}, {"encoder", encoder}, {"err", started.error()}});
    return reg.fail_session(*s, "encoder_failed");
  }
  timing.mark("encoder");
  // The waiter: ffmpeg's exit (and the copier's end), then why the output ended.
  std::atomic<bool> exited{false};
  std::string exit_reason;
  std::thread waiter([&] {
    auto status = cmd->wait();
    if (!status && !ctx.done())
      log::error("live encoder failed",
                 {{"session", s->id}, {"encoder", encoder}, {"err", status.error()}});
    if (feed.timeline_changed())
      log::warn("live output stopped after capture generation changed", {{"session", s->id}});
    exit_reason = feed.ended() ? "signal_lost" : "encoder_failed";
    exited = true;
  });

  auto steady = [] { return std::chrono::steady_clock::now(); };
  auto last_change = steady();
  std::optional<std::chrono::steady_clock::time_point> last_measure;
  std::optional<std::chrono::steady_clock::time_point> last_progress_log;
  constexpr Duration kProgressLog = std::chrono::seconds(15);
  std::string published;
  bool failed = false;
  while (!ctx.done() && !exited.load()) {
    ctx.wait_for(kPublishTick);
    if (ctx.done() || exited.load()) break;
    auto now = steady();
    if (family) {
      const auto mono =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      auto got =
          family->update(folder, Time::from_unix(mono / 1'000'000'000, mono % 1'000'000'000));
      if (!got) {
        log::error("live family stopped before publishing invalid output",
                   {{"session", s->id},
                    {"err", got.error()},
                    {"encoder_speed", s->encoder_speed.load()},
                    {"stderr", cmd->tail().last(ffexec::Tail::kSize)}});
        reg.fail_session(*s, "ladder_not_ready");
        failed = true;
        break;
      }
      if (const int64_t at = s->encoder_progress_at.load();
          at != 0 && (!last_progress_log || now - *last_progress_log >= kProgressLog)) {
        last_progress_log = now;
        log::debug(
            "private live encoder progress",
            {{"session", s->id},
             {"encoder_speed", s->encoder_speed.load()},
             {"progress_age", std::chrono::nanoseconds(reg.clock().now().unix_nano() - at)}});
      }
      if (*got && (**got != published || family->advanced())) {
        published = **got;
        last_change = now;
        reg.publish_family(*s, std::make_shared<const std::string>(published), family->next(),
                           std::make_shared<const std::string>(family->apple_next()));
        if (!timed && s->ready.context().done()) {
          timing.mark("first_segment");
          log_timing(false);
        }
      }
    } else if (auto bytes = take_named_playlist(folder, "live.m3u8");
               bytes && bytes->find("#EXTINF:") != std::string::npos && *bytes != published) {
      published = *bytes;
      last_change = now;
      reg.publish(*s, std::make_shared<const std::string>(published),
                  live_startup_ready(published));
      if (!timed && s->ready.context().done()) {
        timing.mark("first_segment");
        log_timing(false);
      }
    }
    if (now - last_change > opts_.stall_limit) {
      reg.fail_session(*s, "stream_stalled");
      failed = true;
      break;
    }
    if (!last_measure || now - *last_measure >= std::chrono::seconds(1)) {
      last_measure = now;
      auto size = directory_bytes(folder);
      reg.set_buffer_bytes(*s, size.value_or(0));
      if (!size || *size > kMaxLiveFolderBytes) {
        reg.fail_session(*s, "storage_limit");
        failed = true;
        break;
      }
    }
  }
  if (!failed && exited.load() && !ctx.done()) reg.fail_session(*s, exit_reason);
  // Ends ffmpeg (tied to the context) and unblocks the tuner read.
  s->cancel.cancel();
  waiter.join();
  close_capture.reset();
  if (capture) capture->close();
}

}  // namespace vc::livetv
