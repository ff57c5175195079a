// The session side of the manager: starting, the software retry, stopping,
// idle reaping, folder removal and the housekeeping loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "growing/shared.h"
#include "platform/notifier.h"
#include "playback/commands/encoders.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/container/frame_times.h"
#include "playback/container/iframes.h"
#include "playback/container/mp4_reader.h"
#include "playback/keyframes/keyframes_near.h"
#include "playback/packaging/packager.h"
#include "playback/sessions/event.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/master.h"
#include "playback/vod/vod.h"
#include "playback/vod/vod_family.h"

namespace vc::playback {
namespace fs = std::filesystem;

namespace {

constexpr Duration kStorageTick = std::chrono::milliseconds(250);
constexpr Duration kReapEvery = std::chrono::seconds(10);
constexpr Duration kVodIdleStop = std::chrono::hours(6);
constexpr Duration kPlaylistTick = std::chrono::milliseconds(100);
constexpr int kRemoveTries = 5;
constexpr Duration kDefaultEventWindow = std::chrono::seconds(32);
constexpr Duration kEventKeyframeWait = std::chrono::milliseconds(300);
// How long an event start waits for its keyframe once the budget above has
// run out (a busy machine's FFprobe).
constexpr Duration kEventStartKeyframeWait = std::chrono::seconds(20);
// The longest FFmpeg may take to tell where a copied start's seek lands.
constexpr Duration kSeekLandingWait = std::chrono::seconds(10);
// How far apart two listings may put one picture: FFprobe rounds its
// times to the microsecond, a packet listing's ticks are cut to it.
constexpr int64_t kListingRoundingUs = 1000;
// The longest the check of a file's first picture after a failed start runs.
constexpr Duration kReadCheckWait = std::chrono::seconds(15);

// Creates the folder and its missing parents with mode 0755 whatever the
// process's umask.
Status make_dir_0755(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir));
  if (::chmod(dir.c_str(), 0755) != 0) return fail(Error::from_errno(errno, "chmod " + dir));
  return ok();
}

bool has_encoder(const hwdevice::Capabilities& caps, std::string_view name) {
  return std::find(caps.encoders.begin(), caps.encoders.end(), name) != caps.encoders.end();
}

// The codec text of an MP4's picture as a stream copy writes it: its
// sample entry's parameter sets.
std::optional<std::string> copied_video_codecs(const std::string& path) {
  auto f = growing::open_shared(path);
  if (!f) return std::nullopt;
  auto size = f->size();
  auto tables = size ? read_mp4(*f, *size) : Result<std::vector<Mp4Table>>(fail(size.error()));
  (void)f->close();  // a read-only descriptor has nothing to flush
  if (!tables) return std::nullopt;
  for (const Mp4Table& t : *tables)
    if (t.handler == "vide") return video_config_codecs(t.description);
  return std::nullopt;
}

}  // namespace

// ---- tasks ----

void Manager::spawn(std::function<void()> fn) {
  tasks_.spawn(std::move(fn));
}

void Manager::join_tasks() {
  tasks_.join();
}

// ---- settings ----

void Manager::use_resource_limits(ResourceLimits limits) {
  {
    std::lock_guard lock(windows_mu_);
    event_ahead_ = limits.event_ahead;
    event_resume_ = std::min<Duration>(limits.event_ahead / 4, std::chrono::seconds(12));
    if (limits.vod_ahead > Duration{0}) {
      vod_ahead_ = limits.vod_ahead;
      vod_resume_ = limits.vod_ahead / 2;
    }
  }
  storage_.store(std::make_shared<TempStorage>(root_dir_, std::move(limits), *this, clock_, log_));
}

Duration Manager::event_ahead() const {
  std::lock_guard lock(windows_mu_);
  return event_ahead_;
}

Duration Manager::event_resume() const {
  std::lock_guard lock(windows_mu_);
  return event_resume_;
}

Status Manager::admit_storage() {
  return storage_.load()->admit();
}

void Manager::check_resources() {
  storage_.load()->check();
}

StorageSessions::OnDisk Manager::sessions_on_disk() {
  OnDisk out;
  std::lock_guard lock(mu_);
  for (const auto* map : {&sessions_, &retiring_})
    for (const auto& [id, s] : *map) {
      std::lock_guard sl(s->mu_);
      out.by_folder[fs::path(s->dir).filename().string()] = {
          .id = id, .storage_failed = s->resource_failure_.has_value(), .vod = s->is_vod()};
    }
  for (const auto& [name, count] : removing_) out.removing.insert(name);
  return out;
}

void Manager::catch_up(const std::string& session_id) {
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  // The VOD state's lock comes before mu_, so it is taken only here.
  if (s->vod_) s->vod_->catch_up();
}

bool Manager::stop_for_storage(const std::string& session_id, const Error& err) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  {
    std::lock_guard sl(it->second->mu_);
    if (it->second->resource_failure_) return false;
    it->second->resource_failure_ = err;
  }
  stop_locked(session_id, SessionEnd::Cause::Storage);
  return true;
}

std::optional<SessionEnd> Manager::session_end(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = ends_.find(id);
  if (it == ends_.end()) return std::nullopt;
  if (Duration{clock_.now().unix_nano() - it->second.at.unix_nano()} > kSessionEndMemory)
    return std::nullopt;
  SessionEnd end = it->second.end;
  const SessionPtr s = it->second.session.lock();
  end.ending = s && !s->finished();
  return end;
}

int64_t Manager::removals_pending() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [name, count] : removing_) n += count;
  return n;
}

// ---- lookup ----

std::optional<std::shared_ptr<Session>> Manager::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::shared_ptr<Session>> Manager::sessions() const {
  std::vector<SessionPtr> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionPtr& a, const SessionPtr& b) {
    return a->started < b->started;
  });
  return out;
}

// ---- starting ----

std::optional<Spec> Manager::software_spec(const Spec& spec) const {
  if (!spec.caps || !has_encoder(*spec.caps, "libx264")) return std::nullopt;
  Spec out = spec;
  out.video.codec = "h264";
  out.video.encoder = "libx264";
  out.video.tone_map = !spec.video.hdr.empty();
  if (spec.video.height > 1080) {
    if (spec.video.width > 0)
      out.video.width = std::max<int64_t>(spec.video.width * 1080 / spec.video.height / 2 * 2, 2);
    out.video.height = 1080;
  }
  return out;
}

Result<std::shared_ptr<Session>> Manager::start(const Context& ctx, Spec spec) {
  auto made = start_tried(ctx, spec);
  if (made || ctx.done()) return made;
  // Whatever failed, failed because the server stops.
  if (root_.context().done()) return fail(manager_stopping());
  return fail(unreadable_or(ctx, spec, std::move(made).error()));
}

Error Manager::unreadable_or(const Context& ctx, const Spec& spec, Error err) {
  // Refusals of the server's own limits and stops say nothing of the file.
  for (const Sentinel* own : {&kErrSessionStopped, &kErrTooManySessions, &kErrStorageUnavailable,
                              &kErrRenditionBusy, &kErrLadderBudget})
    if (err.is(*own)) return err;
  if (spec.growing || spec.path.empty()) return err;
  CancelSource limit(ctx, kReadCheckWait);
  Status read = ffexec::command(limit.context(), ffmpeg_, first_picture_args(spec.path))->run();
  if (limit.context().done()) return err;
  if (read) {
    // The file reads, yet its first run made nothing from the start on.
    if (!err.is(kErrNoEventSegments) || spec.start_ms <= 0) return err;
    log_.info("playback could not start: nothing of the picture lies after the start",
              {{"file", spec.file_id}, {"start_ms", spec.start_ms}});
    return Error(kErrStartPastPicture);
  }
  // An FFmpeg that decodes nothing at all (a broken build, a missing
  // library) says nothing of the file.
  Status works = ffexec::command(limit.context(), ffmpeg_, working_ffmpeg_args())->run();
  if (!works) return err;
  log_.warn("playback could not start: ffmpeg cannot read the file's video",
            {{"file", spec.file_id}, {"err", err}, {"read", read.error()}});
  return Error(kErrUnreadableVideo);
}

Result<std::shared_ptr<Session>> Manager::start_tried(const Context& ctx, Spec spec) {
  // Every step of this start, the retry included, sees one snapshot.
  if (!spec.caps) spec.caps = std::make_shared<const hwdevice::Capabilities>(current_caps());
  // Copied video shares only with copied sound; converted video only from
  // a software encoder, whose bytes do not depend on the device. A software
  // retry keeps this key, which a hardware encoder never got.
  const bool shareable =
      spec.video.copy ? spec.audio.copy : hwaccel_of(encoder_for(spec, *spec.caps)) == "software";
  if (spec.shared_output && !spec.download && spec.vod && !spec.growing && shareable &&
      spec.burn_in < 0 && spec.burn_in_file.empty())
    spec.shared_key = TRY(rendition_key(spec));
  auto first = start_once(ctx, spec);
  if (first) return first;
  Error hw = std::move(first).error();
  if (!hw.as<ffexec::ExitError>() || ctx.done()) return fail(std::move(hw));
  std::string enc = encoder_for(spec, current_caps());
  if (hwaccel_of(enc) == "software") return fail(std::move(hw));
  auto soft = software_spec(spec);
  if (!soft) return fail(std::move(hw));
  log_.warn("hardware transcode failed; starting again in software",
            {{"file", spec.file_id}, {"encoder", enc}, {"err", hw}});
  auto second = start_once(ctx, *soft);
  if (!second) {
    std::string both = fmt::format("{}; in software: {}", hw.message(), second.error().message());
    return fail(std::move(hw).with_message(std::move(both)));
  }
  {
    std::lock_guard lock((*second)->mu_);
    (*second)->fallback_ = fmt::format("{} failed, so the transcode runs in software", enc);
  }
  return second;
}

Result<std::shared_ptr<Session>> Manager::start_once(const Context& ctx, const Spec& spec) {
  if (spec.vod) return start_vod(ctx, spec);
  return start_event(ctx, spec);
}

Result<std::shared_ptr<VodState>> Manager::make_vod(const SessionPtr& s, const Context& sctx,
                                                    const Spec& spec) {
  VodState::Settings settings{.wait = options_.segment_wait,
                              .sound_wait = options_.sound_wait,
                              .sound_far = options_.sound_far};
  {
    std::lock_guard lock(windows_mu_);
    settings.ahead = vod_ahead_;
    settings.resume = vod_resume_;
  }
  int64_t per_session = storage().limits().max_session_bytes;
  // Pieces stay well inside the session's limit, which stops the session.
  if (per_session > 0)
    settings.budget = static_cast<int64_t>(0.75 * static_cast<double>(per_session));
  return VodState::create(*this, s, sctx, spec, settings);
}

void Manager::watch_vod(const SessionPtr& s) {
  // A held session costs no thread: the wait for its runs starts when it
  // ends, on a task that lasts no longer than they do. The hook runs on
  // the thread that ends the session, often under mu_, so it only spawns.
  s->ended_ = s->cancel_.context().on_done([this, s] {
    spawn([s] {
      s->vod_->wait_stopped();
      s->done.close();
    });
  });
}

Result<std::shared_ptr<Session>> Manager::start_vod(const Context& ctx, const Spec& spec) {
  TRY(admit_storage());
  mark_start(ctx, "storage");
  std::string encoder = encoder_for(spec, current_caps());
  // A first play of a file version reads its tables here, not under the
  // lock every session look-up takes; held until the play has found them.
  std::shared_ptr<PackagedSource> read_ahead;
  if (spec.video.copy && !lead_gop_end(spec))
    read_ahead = Packager::open_ahead(spec, packaged_sources_);
  SessionPtr s;
  {
    std::unique_lock lock(mu_);
    auto made = TRY(new_session_locked(encoder, spec));
    s = std::move(made.first);
    s->start_ms = spec.start_ms;
    auto vod = make_vod(s, made.second, spec);
    if (!vod) {
      s->cancel_.cancel(Error(kErrSessionStopped));
      lock.unlock();
      (void)storage_.load()->remove_output_dir(s->dir);  // the start's error is the one to report
      return fail(std::move(vod).error());
    }
    s->vod_ = std::move(*vod);
    s->starting.store(true);
    sessions_[s->id] = s;
  }
  watch_vod(s);
  int64_t first = s->vod_->segment_at(spec.start_ms * 1000);
  log_.info("playback session started", {{"session", s->id},
                                         {"file", s->file_id},
                                         {"mode", std::string(mode_text(s->mode))},
                                         {"playlist", "vod"},
                                         {"segments", s->vod_->segments()},
                                         {"first", first},
                                         {"encoder", s->encoder}});
  mark_start(ctx, "session");
  s->timing.store(start_timing_of(ctx));
  struct ClearTiming {
    Session& s;
    ~ClearTiming() { s.timing.store(nullptr); }
  } clear{*s};
  // A shared rendition's start-up comes through the cache, which records how
  // long making it took.
  Status st = spec.shared_key.empty() ? s->vod_->prepare(ctx, first) : s->vod_->shared_startup(ctx);
  if (!st) {
    stop(s->id);
    return fail(std::move(st).error());
  }
  mark_start(ctx, "first_segment");
  if (!s->vod_->has_live_run()) s->starting.store(false);
  return s;
}

namespace {
// A download's id names its folder: letters, digits, '-' and '_' only, so
// no id can reach outside the sessions root.
bool safe_folder_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}
}  // namespace

Result<std::shared_ptr<Session>> Manager::open_download(Spec spec) {
  TRY(admit_storage());
  if (!spec.caps) spec.caps = std::make_shared<const hwdevice::Capabilities>(current_caps());
  if (spec.session_id.empty() || !spec.vod)
    return fail(Error::invalid("a download session needs its ID and a VOD playlist"));
  if (!safe_folder_id(spec.session_id))
    return fail(Error::invalid("a download session's ID has letters, digits, '-' and '_' only"));
  spec.download = true;
  spec.play_id.clear();
  SessionPtr s;
  {
    std::unique_lock lock(mu_);
    if (auto it = sessions_.find(spec.session_id); it != sessions_.end()) return it->second;
    if (root_.context().done()) return fail(kErrSessionStopped);
    std::string suffix = TRY(new_id());
    std::string dir = root_dir_ + "/" + spec.session_id + "-" + suffix;
    TRY(make_dir_0755(dir));
    s = std::make_shared<Session>();
    s->id = spec.session_id;
    s->file_id = spec.file_id;
    s->user_id = spec.user_id;
    s->mode = spec.mode;
    s->encoder = encoder_for(spec, current_caps());
    s->video = spec.video;
    s->dir = dir;
    s->started = clock_.now();
    s->download = true;
    s->cancel_ = CancelSource(root_.context());
    s->touch(clock_.now());
    auto vod = make_vod(s, s->cancel_.context(), spec);
    if (!vod) {
      s->cancel_.cancel(Error(kErrSessionStopped));
      lock.unlock();
      (void)storage_.load()->remove_output_dir(dir);  // the error to report is the state's
      return fail(std::move(vod).error());
    }
    s->vod_ = std::move(*vod);
    sessions_[s->id] = s;
  }
  watch_vod(s);
  log_.info("download session made", {{"session", s->id},
                                      {"file", s->file_id},
                                      {"mode", std::string(mode_text(s->mode))},
                                      {"segments", s->vod_->segments()},
                                      {"encoder", s->encoder}});
  return s;
}

Result<std::pair<std::shared_ptr<Session>, Context>> Manager::new_session_locked(
    const std::string& encoder, const Spec& spec) {
  if (root_.context().done()) return fail(kErrSessionStopped);
  if (!spec.preserve_previous && !spec.play_id.empty()) {
    std::vector<std::string> earlier;
    for (const auto& [id, s] : sessions_)
      if (s->play_id == spec.play_id && s->user_id == spec.user_id && s->file_id == spec.file_id)
        earlier.push_back(id);
    for (const auto& id : earlier) stop_locked(id);
  }
  bool counts = converts(spec.mode) || spec.reserve_slot;
  if (counts && (spec.shared_key.empty() || spec.reserve_slot) &&
      claimed_locked(nullptr) >= limit() && !yield_locked())
    return fail(too_many());
  if (active_locked(nullptr) >= slots()) return fail(too_many_processes());
  std::string id = TRY(new_id());
  std::string dir = root_dir_ + "/" + id;
  TRY(make_dir_0755(dir));
  auto s = std::make_shared<Session>();
  s->id = id;
  s->file_id = spec.file_id;
  s->play_id = spec.play_id;
  s->user_id = spec.user_id;
  s->mode = spec.mode;
  s->encoder = encoder;
  s->video = spec.video;
  s->dir = dir;
  s->started = clock_.now();
  s->reserved_ = spec.reserve_slot;
  if (spec.event_master && !spec.vod) s->event_master_ = spec.event_master->playlist();
  s->cancel_ = CancelSource(root_.context());
  s->touch(clock_.now());
  Context sctx = s->cancel_.context();
  return std::pair{std::move(s), std::move(sctx)};
}

Result<int64_t> Manager::seek_landing_us(const Context& ctx, const Spec& spec) {
  CancelSource limit(ctx, kSeekLandingWait);
  std::optional<int64_t> first;
  FrameTimes packets([&](int64_t us) {
    if (!first) first = us;
  });
  auto cmd = ffexec::command(limit.context(), ffmpeg_, seek_landing_args(spec.path, spec.start_ms));
  cmd->Stdout = &packets;
  TRY(cmd->run());
  if (!first) return fail(ErrorKind::NotFound, "no video packet after the seek");
  return *first;
}

namespace {

// The first picture's time as a converted run from the file's start shows
// it, its sound mapped too: a start-trimmed MP4's edit list hides the
// keyframe a stream copy reads first, and the run's length counts from
// the picture its encoder is given first.
Result<int64_t> read_first_run_picture_us(const Context& ctx, const std::string& ffmpeg,
                                          const Spec& spec, int64_t* sound_from_us,
                                          int64_t* priming_us) {
  CancelSource limit(ctx, kSeekLandingWait);
  std::optional<int64_t> first;
  // The sound packet that holds the file's time 0: the last one at or
  // before it, known once one after it is seen. The one before it when
  // that is the file's first and the sound the file shows begins at 0 with
  // the next: the encoder's priming, which a decoder needs.
  std::optional<int64_t> at_zero, priming;
  int before_zero = 0;
  bool after_zero = false;
  FrameTimes packets([&](const FramePacket& p) {
    if (!first && p.stream == "0") first = p.time_us();
    if (p.stream == "1" && p.pts_us && !after_zero) {
      if (*p.pts_us <= 0) {
        if (at_zero) priming = at_zero;
        at_zero = *p.pts_us;
        ++before_zero;
      } else {
        after_zero = true;
      }
    }
  });
  auto cmd = ffexec::command(limit.context(), ffmpeg,
                             first_shown_picture_args(spec.path, spec.audio.index));
  cmd->Stdout = &packets;
  TRY(cmd->run());
  if (!first) return fail(ErrorKind::NotFound, "no video packet in the file");
  if (sound_from_us) *sound_from_us = after_zero && at_zero ? *at_zero : 0;
  if (priming_us)
    *priming_us =
        after_zero && at_zero == 0 && priming && *priming < 0 && before_zero == 2 ? *priming : 0;
  return *first;
}

// Whether the file is an MP4 or QuickTime file, by its name: the
// containers whose edit list can hide a GOP's lead.
bool mp4_family(std::string_view path) {
  const std::string e = to_lower_ascii(path::ext(path));
  return e == ".mp4" || e == ".m4v" || e == ".mov";
}

// Hands FFmpeg the input's bytes and keeps them, up to a bound, after which
// the input ends for FFmpeg.
class KeptReader final : public io::Reader {
 public:
  KeptReader(io::Reader& in, std::string& kept, size_t most)
      : in_(in), kept_(kept), most_(kept.size() + most) {}
  // Ends the input for FFmpeg from the next read on: what it listed is
  // enough.
  void enough() { enough_.store(true); }
  Result<size_t> read(std::span<char> buf) override {
    if (kept_.size() >= most_ || enough_.load()) return size_t{0};
    size_t n = TRY(in_.read(buf.first(std::min(buf.size(), most_ - kept_.size()))));
    kept_.append(buf.data(), n);
    return n;
  }

 private:
  io::Reader& in_;
  std::string& kept_;
  size_t most_;
  std::atomic<bool> enough_{false};
};

// FFmpeg reads a few seconds of a stream before it copies any of it.
constexpr size_t kPictureBytes = 32u << 20;
// A recording's first second, or more, at any rate a tuner sends.
constexpr size_t kOriginBytes = 1u << 20;

// Runs FFmpeg's listing over source, handing on each packet it lists.
Status growing_listing(const Context& ctx, const std::string& ffmpeg, std::vector<std::string> args,
                       io::Reader& source, const std::function<void(const FramePacket&)>& packet) {
  CancelSource limit(ctx, kSeekLandingWait);
  FrameTimes packets(packet);
  auto cmd = ffexec::command(limit.context(), ffmpeg, std::move(args));
  cmd->Stdout = &packets;
  cmd->Stdin = &source;
  return cmd->run();
}

// The earliest packet time of a listing.
Result<int64_t> growing_packet_us(const Context& ctx, const std::string& ffmpeg,
                                  GrowingListing listing, io::Reader& source) {
  std::optional<int64_t> first;
  TRY(growing_listing(ctx, ffmpeg, growing_landing_args(listing), source,
                      [&](const FramePacket& p) {
                        if (!first || p.time_us() < *first) first = p.time_us();
                      }));
  if (!first) return fail(ErrorKind::NotFound, "no packet FFmpeg could read in the recording");
  return *first;
}

}  // namespace

Result<Manager::GrowingPicture> Manager::growing_first_picture(
    const Context& ctx, io::Reader& in, std::string& read, int audio_index,
    std::optional<int64_t> at_or_after_us) {
  const size_t before = read.size();
  KeptReader kept(in, read, kPictureBytes);
  // The first picture the run keeps, and the one it is to begin on: the
  // same unless a keyframe at or after a time is asked for, which is
  // looked for until it is listed.
  std::optional<FramePacket> first, wanted;
  auto listing = at_or_after_us ? growing_landing_args(GrowingListing::EveryPicture)
                                : growing_landing_args(GrowingListing::Picture);
  TRY(growing_listing(ctx, ffmpeg_, std::move(listing), kept, [&](const FramePacket& p) {
    if (!p.pts_us || !p.key || wanted) return;
    if (!first) first = p;
    if (!at_or_after_us || stream_clock_since_us(*p.pts_us, *at_or_after_us) >= 0) {
      wanted = p;
      kept.enough();
    }
  }));
  if (!first || !wanted) return fail(ErrorKind::NotFound, "no keyframe FFmpeg could read there");
  // The same bytes again: FFmpeg's own start of them, not a guess at it.
  // Stream copy keeps a picture from its decode time, so that is where the
  // run's seek must fall.
  io::StringReader again(read.substr(before));
  std::optional<FramePacket> from_start;
  TRY(growing_listing(ctx, ffmpeg_,
                      growing_landing_args(GrowingListing::PictureFromInputStart, audio_index),
                      again, [&](const FramePacket& p) {
                        if (p.stream == "0" && p.pts_us && !from_start) from_start = p;
                      }));
  if (!from_start)
    return fail(ErrorKind::NotFound, "no picture FFmpeg could read in the recording");
  // Both listings hold the run's first picture: the difference is where
  // the input starts on the stream's clock.
  const int64_t input_start_us = *first->pts_us - *from_start->pts_us;
  GrowingPicture out;
  out.stream_us = *wanted->pts_us;
  out.decode_from_input_us = (wanted->dts_us ? *wanted->dts_us : *wanted->pts_us) - input_start_us;
  out.input_start_us = input_start_us;
  return out;
}

Result<int64_t> Manager::growing_picture_at_or_before(const Context& ctx, io::Reader& in,
                                                      std::string& read, int64_t at_us) {
  KeptReader kept(in, read, kPictureBytes);
  // The pictures a converted run would decode, not the packets a stream
  // copy keeps: a decoder makes pictures before the first packet the
  // demuxer marks as a keyframe. They come in the order they show.
  std::optional<int64_t> shown;
  TRY(growing_listing(ctx, ffmpeg_, growing_landing_args(GrowingListing::Decoded), kept,
                      [&](const FramePacket& p) {
                        const int64_t us = p.time_us();
                        if (stream_clock_since_us(us, at_us) > 0) {
                          kept.enough();
                          return;
                        }
                        if (!shown || stream_clock_since_us(us, *shown) > 0) shown = us;
                      }));
  if (!shown) return fail(ErrorKind::NotFound, "no picture FFmpeg could read there");
  return *shown;
}

Result<int64_t> Manager::growing_origin_us(const Context& ctx, io::Reader& in) {
  std::string read;
  KeptReader kept(in, read, kOriginBytes);
  return growing_packet_us(ctx, ffmpeg_, GrowingListing::Everything, kept);
}

namespace {

// The start of an event play: its keyframe at or before the wanted start
// looked up within the start's budget, and waited for when that runs out,
// since a play placed by FFmpeg's seek instead is cut by length in every
// run and loses or repeats a GOP at its joins on a busy machine. The
// first run looks up its own end when the plan has none.
EventStartPlan exact_start_plan(const Context& ctx, KeyframeFinder& finder, int64_t start_ms,
                                Duration window) {
  EventStartPlan kp = event_start_plan(ctx, finder, start_ms, window, kEventKeyframeWait);
  if (kp.placed || ctx.done()) return kp;
  CancelSource limit(ctx, kEventStartKeyframeWait);
  auto before = finder.at_or_before(limit.context(), start_ms * 1000);
  if (!before) return kp;
  return {.start_us = before->us, .placed = true, .start_lead_us = before->lead_us};
}

}  // namespace

Result<int64_t> Manager::first_run_picture_us(const Context& ctx, const Spec& spec,
                                              int64_t* sound_from_us, int64_t* priming_us) {
  std::string key;
  struct stat st {};
  if (::stat(spec.path.c_str(), &st) == 0) {
    key = fmt::format("{}\x1f{}\x1f{}.{}\x1f{}", spec.path, st.st_size, st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, spec.audio.index);
    if (auto known = first_pictures_.get(key)) {
      if (sound_from_us) *sound_from_us = known->sound_from_us;
      if (priming_us) *priming_us = known->priming_us;
      return known->picture_us;
    }
  }
  int64_t sound_from = 0, priming = 0;
  const int64_t picture = TRY(read_first_run_picture_us(ctx, ffmpeg_, spec, &sound_from, &priming));
  if (!key.empty())
    first_pictures_.set(
        key, {.picture_us = picture, .sound_from_us = sound_from, .priming_us = priming});
  if (sound_from_us) *sound_from_us = sound_from;
  if (priming_us) *priming_us = priming;
  return picture;
}

// Whether FFmpeg has the encoder a start-trimmed file's converted lead
// needs (libx265 for HEVC, libx264 for H.264). Without it the play copies
// from the hidden keyframe, as it would with no conversion, rather than
// fail its first run. Before any detection answered, the software
// defaults hold, which convert as ever.
bool Manager::lead_encoder_present(const Spec& spec) const {
  const hwdevice::Capabilities caps = spec.caps ? *spec.caps : current_caps();
  const std::string_view encoder = lead_encoder(spec.video.codec);
  if (caps.detected.is_zero() || has_encoder(caps, encoder)) return true;
  log_.warn("event play: the start-trimmed file's hidden lead is copied, not converted",
            {{"file", spec.file_id},
             {"encoder", std::string(encoder)},
             {"reason", "ffmpeg lists no such encoder"}});
  return false;
}

Result<std::shared_ptr<Session>> Manager::start_event(const Context& ctx, const Spec& spec) {
  TRY(admit_storage());
  mark_start(ctx, "storage");
  std::string encoder = encoder_for(spec, current_caps());
  Duration window = event_ahead();
  if (window <= Duration{0}) window = storage().limits().event_ahead;
  if (window <= Duration{0}) window = kDefaultEventWindow;

  EventState::Plan plan{.window = window,
                        .resume = event_resume(),
                        .keep_behind = storage().limits().event_keep_behind,
                        .want_ms = spec.start_ms,
                        .start_us = spec.start_ms * 1000};
  Spec aligned = spec;
  // Runs of copied video can only begin on keyframes; a growing input has
  // no index to find them in.
  if (spec.video.copy && !spec.growing && spec.keyframes) {
    EventStartPlan kp = exact_start_plan(ctx, *spec.keyframes, spec.start_ms, window);
    if (kp.placed) {
      plan.finder = spec.keyframes;
      plan.start_us = kp.start_us;
      plan.start_lead_us = kp.start_lead_us;
      plan.first_end = kp.first_end;
      aligned.start_ms = (kp.start_us + 999) / 1000;
      // A start-trimmed MP4 (cut by a stream copy) begins on a keyframe
      // its edit list hides: a copied run from there would show the hidden
      // pictures, and browsers drop a GOP whose keyframe lies before the
      // start, so the first run converts the picture from the first one
      // the file shows up to its end keyframe. The file then has no
      // keyframe it shows at its time 0, and its first shown picture lies
      // before the first keyframe it shows.
      if (spec.start_ms == 0 && (spec.video.codec == "h264" || spec.video.codec == "hevc") &&
          !spec.sound_only && mp4_family(spec.path)) {
        CancelSource limit(ctx, kEventStartKeyframeWait);
        auto at_start = spec.keyframes->at_or_before(limit.context(), 0);
        if (!at_start || at_start->us < 0) {
          auto shown_key = spec.keyframes->at_or_after(limit.context(), 0);
          if (shown_key && shown_key->us > 0) {
            int64_t sound_from = 0;
            // The keyframe itself, read by two listings, is no picture
            // before it (a picture at 307 ticks of 1/15360 s is listed at
            // 19,987 µs by one and 19,986 µs by the other).
            if (auto first = first_run_picture_us(ctx, spec, &sound_from);
                first && *first < shown_key->us - kListingRoundingUs &&
                lead_encoder_present(spec)) {
              plan.first_picture_us = *first;
              plan.lead_sound_from_us = sound_from;
              plan.convert_lead = true;
            }
          }
        }
      }
    } else if (ctx.done()) {
      return fail(*ctx.err());
    }
    mark_start(ctx, "keyframes");
  }
  // Converted runs are cut on the keyframes' times, each a picture's: a
  // converted run's output can begin and end only on a picture's time
  // without losing or repeating one at a join. A play past the file's
  // start begins on the picture shown at or before its start: the encoder
  // makes a keyframe of it, so the output begins where it was asked to
  // (one begun on the keyframe before showed up to a GOP the viewer did not
  // ask for, and its first playlist did not list the segment holding the
  // time asked, for which a player then waited a whole reload). Only its
  // end and the runs after it lie on the file's keyframes.
  if (!spec.video.copy && !spec.growing && spec.keyframes && !spec.sound_only) {
    // The picture is looked up beside the keyframes, the start waiting for
    // the slower.
    std::optional<Result<int64_t>> shown;
    TaskSet picture_task;
    if (spec.start_ms > 0)
      picture_task.spawn([&] {
        CancelSource limit(ctx, kEventStartKeyframeWait);
        shown = spec.keyframes->picture_at_or_before(limit.context(), spec.start_ms * 1000);
      });
    EventStartPlan kp = exact_start_plan(ctx, *spec.keyframes, spec.start_ms, window);
    picture_task.join();
    // The first run of a play from the start begins on the first picture,
    // which a transport stream's keyframe look-up may land past: FFmpeg
    // reads it from the file's start.
    Result<int64_t> first = kp.start_us;
    int64_t sound_from = 0;
    if (!kp.placed)
      first = fail(kErrNoKeyframeNear);
    else if (spec.start_ms == 0)
      first = first_run_picture_us(ctx, spec, nullptr, &sound_from);
    else if (shown && *shown && **shown >= kp.start_us)
      first = **shown;
    if (first) {
      plan.finder = spec.keyframes;
      plan.start_us = spec.start_ms > 0 ? *first : kp.start_us;
      plan.first_end = kp.first_end;
      plan.first_picture_us = *first;
      plan.lead_sound_from_us = sound_from;
      aligned.start_ms = (plan.start_us + 999) / 1000;
    } else if (ctx.done()) {
      return fail(*ctx.err());
    }
    mark_start(ctx, "keyframes");
  }
  // The run's seek still lands on the keyframe at or before the start, the
  // stream's first picture: FFmpeg tells which when the look-up cannot.
  if (spec.video.copy && !spec.growing && spec.start_ms > 0 && !plan.finder) {
    auto landed = seek_landing_us(ctx, spec);
    if (landed) {
      aligned.start_ms = std::max<int64_t>(*landed + 999, 0) / 1000;
    } else {
      if (ctx.done()) return fail(*ctx.err());
      log_.warn("event start: where the seek lands is not known",
                {{"file", spec.file_id}, {"start_ms", spec.start_ms}, {"err", landed.error()}});
    }
    mark_start(ctx, "seek_landing");
  }

  SessionPtr s;
  bool convert_lead = false;
  {
    std::lock_guard lock(mu_);
    auto made = TRY(new_session_locked(encoder, aligned));
    s = std::move(made.first);
    s->start_ms = aligned.start_ms;
    convert_lead = plan.convert_lead;
    s->event_ = std::make_shared<EventState>(*this, s, *s, aligned, std::move(plan));
    s->starting.store(true);
    sessions_[s->id] = s;
  }
  spawn([s] { s->event_->shutdown(); });
  mark_start(ctx, "session");
  s->timing.store(start_timing_of(ctx));
  struct ClearTiming {
    Session& s;
    ~ClearTiming() { s.timing.store(nullptr); }
  } clear{*s};
  if (Status st = s->event_->start_run(ctx); !st) {
    stop(s->id);
    return fail(std::move(st).error());
  }
  log_.info("playback session started", {{"session", s->id},
                                         {"file", s->file_id},
                                         {"mode", std::string(mode_text(s->mode))},
                                         {"start_ms", s->start_ms.load()},
                                         {"encoder", s->encoder}});
  if (Status st = wait_for_playlist(ctx, *s); !st) {
    stop(s->id);
    return fail(std::move(st).error());
  }
  mark_start(ctx, "first_segment");
  if (spec.event_master) {
    // With the stream's init made, its parameter sets name the video's
    // profile, constraints and level, not a table of profile names.
    if (auto init = io::read_file(path::join(s->dir, "init.mp4")))
      if (auto video = video_config_codecs(*init)) {
        // A converted first run's x264 parameter sets are not those of the
        // copied runs after it: the master names what covers both.
        if (convert_lead)
          if (auto copied = copied_video_codecs(spec.path)) *video = covering_avc(*video, *copied);
        OneVariant master = *spec.event_master;
        master.codecs = with_stream_video(master.codecs, *video);
        std::lock_guard lock(s->mu_);
        s->event_master_ = master.playlist();
      }
  }
  return s;
}

void Manager::note_viewer(const std::string& play_id, int64_t user_id, int64_t position_ms) {
  if (play_id.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_)
    if (s->event_ && s->play_id == play_id && s->user_id == user_id)
      s->event_->note_viewer(position_ms - s->start_ms);
}

Status Manager::wait_for_playlist(const Context& ctx, Session& s) {
  auto deadline = std::chrono::steady_clock::now() + options_.first_segment_wait;
  Context sctx = s.cancel_.context();
  // The first segment counts from when FFmpeg lists it, so a notice of the
  // playlist's write ends the wait at once; the tick stays the bound on
  // seeing a stop, the request's end, or a folder that cannot be watched.
  std::unique_ptr<platform::Notifier> watch;
  if (auto n = platform::new_notifier(); n && (*n)->add(s.dir)) watch = std::move(*n);
  const std::string playlist = path::join(s.dir, "index.m3u8");
  for (;;) {
    // A segment of 0 s (FFmpeg's when nothing of the picture follows the
    // seek) is no first segment: the run's end tells what went wrong.
    if (auto text = s.read_playlist(); text && parse_event_playlist_at(*text, 0).end_ms > 0)
      return ok();
    if (s.done.closed()) {
      std::lock_guard lock(s.mu_);
      if (s.err_) return fail(*s.err_);
      if (sctx.done()) return fail(kErrSessionStopped);
      return ok();
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(ErrorKind::Timeout, fmt::format("ffmpeg produced no segments within {}",
                                                  format_duration(options_.first_segment_wait)));
    if (watch) {
      wait_for_write(*watch, playlist, kPlaylistTick);
      if (ctx.done()) return fail(*ctx.err());
    } else if (ctx.wait_for(kPlaylistTick)) {
      return fail(*ctx.err());
    }
  }
}

// ---- stopping ----

void Manager::stop(const std::string& id) {
  std::lock_guard lock(mu_);
  stop_locked(id);
}

void Manager::stop_play(const std::string& play_id, int64_t user_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, s] : sessions_)
    if (s->play_id == play_id && s->user_id == user_id) ids.push_back(id);
  for (const auto& id : ids) stop_locked(id);
}

void Manager::release_play(const std::string& play_id, int64_t user_id) {
  std::lock_guard lock(mu_);
  for (const auto* map : {&sessions_, &retiring_})
    for (const auto& [id, s] : *map)
      if (s->play_id == play_id && s->user_id == user_id) s->reserved_ = false;
}

Result<std::unique_ptr<ProducerLease>> Manager::lease_producer(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->id);
  if (it == sessions_.end() || it->second != s) return fail(kErrSessionStopped);
  if (s->producers_++ == 0) s->producer_done_ = DoneSignal();
  return std::unique_ptr<ProducerLease>(new ProducerLease(*this, s));
}

void ProducerLease::release() {
  std::call_once(once_, [&] { m_.end_lease(s_); });
}

void Manager::end_lease(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  if (--s->producers_ > 0) return;
  if (s->producer_done_) s->producer_done_->close();
  auto it = retiring_.find(s->id);
  if (it != retiring_.end() && it->second == s) {
    retiring_.erase(it);
    s->cancel_.cancel(Error(kErrSessionStopped));
  }
}

int64_t Manager::retiring() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(retiring_.size());
}

void Manager::stop_locked(const std::string& id, SessionEnd::Cause cause) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // The members of a ladder live and die together.
  if (std::shared_ptr<VodFamily> family = it->second->ladder_.load()) {
    for (const std::string& member : family->member_ids()) stop_one_locked(member, cause);
    return;
  }
  stop_one_locked(id, cause);
}

void Manager::touch(Session& s) {
  const Time now = clock_.now();
  if (std::shared_ptr<VodFamily> family = s.ladder_.load()) {
    for (const auto& member : family->members()) member->touch(now);
  }
  s.touch(now);
}

void Manager::stop_one_locked(const std::string& id, SessionEnd::Cause cause) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  SessionPtr s = it->second;
  sessions_.erase(it);
  // Remembered before the stop reaches the session: a request that finds
  // it stopped then finds how it ended.
  const Time now = clock_.now();
  std::erase_if(ends_, [&](const auto& e) {
    return Duration{now.unix_nano() - e.second.at.unix_nano()} > kSessionEndMemory;
  });
  if (ends_.size() >= kSessionEndsKept) {
    auto oldest = std::min_element(ends_.begin(), ends_.end(), [](const auto& a, const auto& b) {
      return a.second.at.unix_nano() < b.second.at.unix_nano();
    });
    ends_.erase(oldest);
  }
  if (root_.context().done()) cause = SessionEnd::Cause::ServerStop;
  ends_[id] = {.session = s,
               .end = {.user_id = s->user_id, .file_id = s->file_id, .cause = cause},
               .at = now};
  if (s->vod_) s->vod_->stop_viewer();
  std::optional<DoneSignal> producers;
  if (s->producers_ > 0) {
    // Other plays still take a shared rendition from it: it goes on until
    // the last lease ends.
    retiring_[id] = s;
    producers = s->producer_done_;
  } else {
    // Kills FFmpeg's whole process group through the runner's hook.
    s->cancel_.cancel(Error(kErrSessionStopped));
  }
  std::string base = fs::path(s->dir).filename().string();
  ++removing_[base];
  spawn([this, s, base, producers] {
    s->done.wait();
    if (producers) producers->wait();
    remove_dir(s->dir);
    std::lock_guard lock(mu_);
    if (--removing_[base] < 1) removing_.erase(base);
    removed_cv_.notify_all();
  });
}

void Manager::remove_dir(const std::string& dir) {
  for (int attempt = 1; attempt <= kRemoveTries; ++attempt) {
    if (storage_.load()->remove_output_dir(dir)) return;
    if (attempt < kRemoveTries) clock_.sleep(Context{}, options_.removal_retry);
  }
}

void Manager::stop_all() {
  std::vector<DoneSignal> waits;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto* map : {&sessions_, &retiring_})
      for (const auto& [id, s] : *map) {
        waits.push_back(s->done);
        if (s->producers_ > 0 && s->producer_done_) waits.push_back(*s->producer_done_);
        s->cancel_.cancel(Error(kErrSessionStopped));
        if (map == &sessions_) ids.push_back(id);
      }
    for (const auto& id : ids) stop_locked(id, SessionEnd::Cause::ServerStop);
  }
  auto deadline = std::chrono::steady_clock::now() + options_.stop_all_wait;
  for (const auto& d : waits) {
    if (!d.wait_until(deadline)) {
      log_.warn("playback sessions still stopping", {{"after", options_.stop_all_wait}});
      return;
    }
  }
}

std::vector<std::string> Manager::idle_plays_over_locked(Time now) const {
  struct Held {
    int64_t last_ns;
    int64_t user_id;
    std::string id;
  };
  std::vector<Held> held;
  std::set<const VodFamily*> families;
  for (const auto& [id, s] : sessions_) {
    Duration quiet{now.unix_nano() - s->last_used_ns()};
    if (!s->is_vod() || s->download || quiet <= idle_timeout_ || quiet > kVodIdleStop) continue;
    // A ladder's members are touched and stopped together: one play.
    if (std::shared_ptr<VodFamily> family = s->ladder_.load())
      if (!families.insert(family.get()).second) continue;
    held.push_back({s->last_used_ns(), s->user_id, id});
  }
  // The most recently used are kept.
  std::sort(held.begin(), held.end(),
            [](const Held& a, const Held& b) { return a.last_ns > b.last_ns; });
  const int64_t per_person = std::max<int64_t>(options_.idle_plays_per_person, 1);
  const int64_t in_all = std::max<int64_t>(options_.idle_plays, 1);
  std::map<int64_t, int64_t> kept_of;
  int64_t kept = 0;
  std::vector<std::string> over;
  for (const Held& h : held) {
    int64_t& mine = kept_of[h.user_id];
    if (mine < per_person && kept < in_all) {
      ++mine;
      ++kept;
    } else {
      over.push_back(h.id);
    }
  }
  std::reverse(over.begin(), over.end());
  return over;
}

void Manager::reap_once(Time now) {
  std::vector<SessionPtr> suspend;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> idle;
    int64_t now_ns = now.unix_nano();
    for (const auto& [id, s] : sessions_) {
      Duration quiet{now_ns - s->last_used_ns()};
      if (s->is_vod()) {
        // Shorter idle spans suspend the on-demand state's runs instead.
        if (quiet > kVodIdleStop)
          idle.push_back(id);
        else if (quiet > idle_timeout_)
          suspend.push_back(s);
      } else if (quiet > idle_timeout_) {
        log_.info("playback session idle; stopping", {{"session", id}, {"file", s->file_id}});
        idle.push_back(id);
      }
    }
    for (const auto& id : idle_plays_over_locked(now)) {
      const SessionPtr& s = sessions_.at(id);
      log_.info("too many idle plays held; stopping the one idle longest",
                {{"session", id}, {"file", s->file_id}, {"user", s->user_id}});
      idle.push_back(id);
    }
    for (const auto& id : idle) stop_locked(id);
    // What was stopped is not suspended as well.
    std::erase_if(suspend, [&](const SessionPtr& s) { return !sessions_.contains(s->id); });
  }
  // A VOD state's lock comes before mu_: each is only tried, never waited
  // for, once mu_ is released.
  for (const auto& s : suspend)
    if (s->vod_->suspend_idle(now, idle_timeout_))
      log_.info("playback session idle; stopping ffmpeg and deleting its pieces",
                {{"session", s->id}, {"file", s->file_id}});
}

// ---- the housekeeping loop ----

void Manager::run(const Context& ctx) {
  auto next_reap = std::chrono::steady_clock::now() + kReapEvery;
  while (!ctx.wait_for(kStorageTick)) {
    check_resources();
    if (std::chrono::steady_clock::now() >= next_reap) {
      next_reap += kReapEvery;
      Time now = clock_.now();
      reap_once(now);
      renditions_->sweep(now);
      packaged_sources_.drop_idle(now);
    }
  }
  stop_detections();
  stop_all();
  renditions_->close();
  // Within the shutdown budget, the stopped sessions' folders go too, so a
  // clean stop leaves the sessions root empty.
  auto deadline = std::chrono::steady_clock::now() + options_.removal_retry * kRemoveTries;
  std::unique_lock lock(mu_);
  if (!removed_cv_.wait_until(lock, deadline, [&] { return removing_.empty(); }))
    log_.warn("playback session folders still being removed", {{"folders", removing_.size()}});
}

}  // namespace vc::playback
