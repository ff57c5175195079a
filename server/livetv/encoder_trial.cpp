/*
 * Decides whether a live conversion may use a hardware encoder by timing a real run of it.
 * select_live_encoder filters by encoder name and may then ask the process-wide EncoderTrials,
 * where the first asker for a key runs probe_live_pipeline while later ones wait on the same
 * Trial. The probe makes a sample with one ffmpeg run, feeds it to a second and checks the
 * playlist that comes out. mu_ guards the map and a Trial's own mutex guards its result; the two
 * are never held together.
 */
#include "livetv/encoder_trial.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/io.h"
#include "base/log.h"
#include "ffexec/ffexec.h"
#include "httpx/httpx.h"
#include "livetv/live_args.h"

namespace vc::livetv {
namespace {

std::string temp_root() {
  const char* t = ::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // nothing to tell if it fails
  }
};

}  // namespace

Result<Duration> probe_live_pipeline(const Context& parent, const std::string& ffmpeg,
                                     std::string_view encoder, std::optional<int64_t> device) {
  // One deadline spans both ffmpeg runs, and the caller's own cancellation still reaches them
  // through the parent.
  CancelSource limit(parent, kTrialDeadline);
  const Context& ctx = limit.context();
  std::string templ =
      (std::filesystem::path(temp_root()) / "vellumcast-live-probe-XXXXXX").string();
  // mkdtemp writes the real name over the X's in templ, so the paths below must be built after
  // this call.
  if (::mkdtemp(templ.data()) == nullptr)
    return fail(Error::from_errno(errno, "make folder in " + temp_root()));
  // Declared ahead of the readers, so it is destroyed after them, on early returns too.
  RemoveTree remove{templ};
  const std::string sample = templ + "/broadcast.ts";
  auto make = ffexec::command(
      ctx, ffmpeg,
      ffexec::ffmpeg_args({"-f",       "lavfi",  "-i",     "testsrc2=size=640x360:rate=30000/1001",
                           "-f",       "lavfi",  "-i",     "sine=frequency=440:sample_rate=48000",
                           "-t",       "3",      "-c:v",   "mpeg2video",
                           "-threads", "1",      "-flags", "+ilme+ildct",
                           "-top",     "1",      "-b:v",   "2000k",
                           "-c:a",     "ac3",    "-b:a",   "192k",
                           "-f",       "mpegts", sample}));
  if (auto st = make->run(); !st) return fail(st.error().wrap("make live sample"));
  int fd = ::open(sample.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + sample));
  io::FdReader in{io::Fd(fd)};
  const std::string hls = templ + "/hls";
  if (::mkdir(hls.c_str(), 0700) != 0) return fail(Error::from_errno(errno, "make folder " + hls));
  LivePlan plan;
  plan.mode = "video";
  plan.segment_format = "mpegts";
  auto run = ffexec::command(ctx, ffmpeg, hls_video_args(hls, encoder, 360, 1800, device, plan));
  run->Stdin = &in;
  // Timing starts once the sample exists: making it does not count against the encoder, while
  // starting the ffmpeg process does.
  auto start = std::chrono::steady_clock::now();
  auto st = run->run();
  Duration elapsed = std::chrono::steady_clock::now() - start;
  if (!st) return fail(st.error().wrap("live pipeline"));
  int pfd = ::open((hls + "/live.m3u8").c_str(), O_RDONLY | O_CLOEXEC);
  if (pfd < 0) return fail(kErrNoLivePlaylist);
  io::FdReader playlist_file{io::Fd(pfd)};
  // A successful exit is not enough. A playlist with just "#EXTM3U" lists no segment and counts as
  // a failure, as does one that can't be read within the limit.
  auto playlist = httpx::read_limited(playlist_file, kMaxLivePlaylist);
  if (!playlist || playlist->find("#EXTINF:") == std::string::npos ||
      playlist->find(".ts") == std::string::npos)
    return fail(kErrNoLivePlaylist);
  return elapsed;
}

std::string EncoderTrials::key(const std::string& ffmpeg, const hwdevice::Capabilities& caps) {
  return fmt::format("{}|{}|{}|{}", ffmpeg, caps.encoder, caps.device.value_or(-1),
                     caps.detected.unix_nano());
}

bool EncoderTrials::works(const Context& ctx, const std::string& ffmpeg,
                          const hwdevice::Capabilities& caps) {
  const std::string k = key(ffmpeg, caps);
  std::shared_ptr<Trial> trial;
  bool runner = false;
  {
    std::lock_guard lock(mu_);
    // The null placeholder avoids building a Trial when the key is already there; it is filled
    // before mu_ is released, so no other caller sees it.
    auto [it, inserted] = trials_.try_emplace(k, nullptr);
    if (inserted) it->second = std::make_shared<Trial>();
    trial = it->second;
    runner = inserted;
  }
  if (runner) {
    // Runs with no lock held, so other callers can find the entry and wait, and other keys can run
    // their own trials meanwhile.
    auto took = probe_live_pipeline(ctx, ffmpeg, caps.encoder, caps.device);
    // The sample lasts 3 s and the limit is 2.4 s, so passing means at least 1.25 times real time;
    // a run of 2.5 s is refused.
    bool ok = took && took->count() > 0 && *took <= kTrialLimit;
    if (took && !ok)
      log::info("live encoder trial too slow; converting with libx264",
                {{"encoder", caps.encoder}, {"elapsed", format_duration(*took)}});
    else if (!took)
      log::info("live encoder trial failed; converting with libx264",
                {{"encoder", caps.encoder}, {"err", took.error()}});
    {
      std::lock_guard lock(trial->mu);
      trial->ok = ok;
      trial->done = true;
    }
    trial->cv.notify_all();
    // A trial cut short says nothing of the encoder: the next asker tries again.
    if (ctx.done()) {
      // Callers already holding this Trial still get its result; erasing the entry affects later
      // askers.
      std::lock_guard lock(mu_);
      if (auto it = trials_.find(k); it != trials_.end() && it->second == trial) trials_.erase(it);
    }
  }
  // Registered before the lock is taken, because a context that has already ended runs the
  // callback at once and it locks the same mutex. The empty locked block keeps the notify from
  // falling between a waiter's check and its sleep.
  auto wake = ctx.on_done([trial] {
    { std::lock_guard lock(trial->mu); }
    trial->cv.notify_all();
  });
  std::unique_lock lock(trial->mu);
  trial->cv.wait(lock, [&] { return trial->done || ctx.done(); });
  // A finished verdict counts even if ctx has ended as well.
  return trial->done && trial->ok;
}

bool live_encoder_works(const Context& ctx, const std::string& ffmpeg,
                        const hwdevice::Capabilities& caps) {
  // Process-wide by design: the verdict belongs to the program and the
  // machine, and a fresh detection gives a fresh key.
  static EncoderTrials trials;
  return trials.works(ctx, ffmpeg, caps);
}

std::string select_live_encoder(const Context& ctx, const std::string& ffmpeg, bool has_profile,
                                const hwdevice::Capabilities& caps) {
  const std::string& e = caps.encoder;
  // Other encoders, such as h264_qsv, are turned down by name without a trial.
  if (e != "h264_amf" && e != "h264_nvenc" && e != "h264_videotoolbox") return "libx264";
  if (has_profile && !live_encoder_works(ctx, ffmpeg, caps)) return "libx264";
  return e;
}

}  // namespace vc::livetv
