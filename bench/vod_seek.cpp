// A converted seek inside a VOD play against FFmpeg alone, driven by
// bench/vod_seek_bench.sh: vc_vod_seek <60-minute file> <work dir> [rounds].
//
// Each round starts a VOD play of the file at 0 (1080p converted for a
// client capped at 720p), lets its first run work, then asks for the
// segment at 45:00 and takes the whole body; beside it, FFmpeg alone runs
// the same arguments the server gives that seek's run, from a fresh folder,
// until its playlist lists the first piece (what the segment needs).
// Rounds alternate which goes first, so both meet the same machine.
//
// Where the seek's time goes, from the request on:
//   run_started   the old run stopped and awaited, a process slot, FFmpeg started
//   piece_written the run's first piece closed by FFmpeg (its file's time)
//   served        the whole body in hand
// Prints one "name value" line per figure, medians over the rounds.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "ffexec/ffexec.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/commands/hardware_probe.h"
#include "playback/decision/decide.h"
#include "playback/sessions/manager.h"
#include "probe/probe.h"

namespace {

using namespace vc;
using namespace vc::playback;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr int64_t kSeekMs = 45 * 60 * 1000;

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// When each "playback run started" line was logged.
class RunStarts final : public log::Handler {
 public:
  bool enabled(int level) const override { return level >= static_cast<int>(log::Level::Info); }
  void handle(const log::Record& r) override {
    if (r.message != "playback run started") return;
    std::lock_guard l(mu_);
    at_.push_back(Steady::now());
  }
  std::vector<Steady::time_point> taken() {
    std::lock_guard l(mu_);
    return std::exchange(at_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Steady::time_point> at_;
};

// A file's modification time on the steady clock, through the wall clock
// read beside it.
std::optional<Steady::time_point> written_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto wall = Wall::time_point(std::chrono::duration_cast<Wall::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return Steady::now() - (Wall::now() - wall);
}

Profile capped_client() {
  return {.name = "bench",
          .containers = {"mkv", "mp4"},
          .video_codecs = {"h264"},
          .audio_codecs = {"aac"},
          .max_width = 1280,
          .max_height = 720,
          .max_bitrate = 0,
          .max_audio_channels = 2};
}

struct Round {
  double seek_ms = 0;
  double run_started_ms = 0;
  double piece_written_ms = 0;
  double served_after_piece_ms = 0;
  double alone_ms = 0;
};

struct SeekBench {
  Manager& m;
  RunStarts& starts;
  Spec spec;  // the play, from 0
  std::string work;

  // The seek inside a play, with its steps; the session is stopped.
  Result<Round> seek() {
    starts.taken();
    auto session = TRY(m.start(Context{}, spec));
    int64_t i = session->vod()->segment_at(kSeekMs * 1000);
    // The first run works on ahead of the viewer, as it does when a person
    // drags the slider a moment after the picture came.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Steady::now();
    auto body = session->vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    auto t1 = Steady::now();
    std::vector<Steady::time_point> started = starts.taken();
    // The seek's run is the last one started; its first piece is "-00000".
    std::optional<Steady::time_point> piece;
    for (const auto& e : fs::directory_iterator(session->dir)) {
      std::string name = e.path().filename().string();
      if (name.ends_with("-00000.m4s") && name != "r1-00000.m4s")
        piece = written_at(e.path().string());
    }
    m.stop(session->id);
    if (!body) return fail(std::move(body).error());
    if (started.size() < 2 || !piece)
      return fail(Error(ErrorKind::Internal, "the seek started no run of its own"));
    return Round{.seek_ms = ms_between(t0, t1),
                 .run_started_ms = ms_between(t0, started.back()),
                 .piece_written_ms = ms_between(t0, *piece),
                 .served_after_piece_ms = ms_between(*piece, t1)};
  }

  // FFmpeg alone with the seek run's own arguments: until its playlist
  // lists a piece.
  Result<double> alone(int n) {
    std::string dir = fmt::format("{}/alone-{}", work, n);
    fs::create_directories(dir);
    Spec rs = spec;
    rs.start_ms = kSeekMs;
    rs.run = 1;
    std::vector<std::string> argv = args(dir, rs, m.current_caps());
    CancelSource stop{Context{}};
    auto cmd = ffexec::command(stop.context(), "ffmpeg", argv);
    cmd->dir = dir;
    const std::string playlist = dir + "/r1.m3u8";
    auto t0 = Steady::now();
    TRY(cmd->start());
    std::optional<double> took;
    while (!took && ms_between(t0, Steady::now()) < 60'000) {
      std::ifstream in(playlist);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(".m4s\n") != std::string::npos)
        took = ms_between(t0, Steady::now());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.cancel();
    (void)cmd->wait();  // killed: its exit says so
    fs::remove_all(dir);
    if (!took) return fail(Error(ErrorKind::Timeout, "ffmpeg listed no piece in 60 s"));
    return *took;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const std::string& hour, const std::string& work, int rounds) {
  auto starts = std::make_shared<RunStarts>();
  log::Logger logger(starts);
  hwdevice::Capabilities caps =
      detect_on_device(Context{}, "ffmpeg", "software", std::nullopt, logger);
  Manager m("ffmpeg", work, std::chrono::minutes(1), 8, logger, caps);
  probe::Prober prober;
  auto info = prober.probe(Context{}, hour);
  if (!info) {
    std::fprintf(stderr, "probe: %s\n", info.error().message().c_str());
    return 1;
  }
  Request r;
  r.profile = capped_client();
  Decision d = decide(*info, ".mkv", {}, r, caps);
  if (d.video.copy) {
    std::fprintf(stderr, "the play does not convert the video\n");
    return 1;
  }
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = info->duration_ms;
  vod->frame_rate = 24;
  Spec spec{.file_id = 1,
            .play_id = "vod-seek",
            .user_id = 1,
            .path = hour,
            .mode = d.mode,
            .video = d.video,
            .audio = d.audio,
            .max_bitrate = d.bitrate,
            .caps = d.caps};
  spec.vod = vod;
  SeekBench b{.m = m, .starts = *starts, .spec = spec, .work = work};

  std::vector<Round> got;
  for (int n = 0; n < rounds; ++n) {
    Result<double> alone = 0.0;
    Result<Round> seek = Round{};
    if (n % 2 == 0) {
      alone = b.alone(n);
      seek = b.seek();
    } else {
      seek = b.seek();
      alone = b.alone(n);
    }
    if (!alone || !seek) {
      std::fprintf(stderr, "round %d: %s\n", n,
                   (!alone ? alone.error() : seek.error()).message().c_str());
      return 1;
    }
    seek->alone_ms = *alone;
    std::fprintf(stderr,
                 "round %d: seek %.0f ms (run started %.0f, piece %.0f, served +%.0f), "
                 "ffmpeg alone %.0f ms\n",
                 n, seek->seek_ms, seek->run_started_ms, seek->piece_written_ms,
                 seek->served_after_piece_ms, seek->alone_ms);
    got.push_back(*seek);
  }
  m.stop_all();
  while (m.removals_pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto of = [&](double Round::*f) {
    std::vector<double> v;
    for (const auto& g : got) v.push_back(g.*f);
    return median(v);
  };
  std::vector<double> ratios;
  for (const auto& g : got) ratios.push_back(g.seek_ms / g.alone_ms);
  std::printf("vod_converted_seek_45m_ms %.0f\n", of(&Round::seek_ms));
  std::printf("ffmpeg_alone_45m_ms %.0f\n", of(&Round::alone_ms));
  std::printf("seek_over_ffmpeg %.2f\n", median(ratios));
  std::printf("seek_run_started_ms %.0f\n", of(&Round::run_started_ms));
  std::printf("seek_piece_written_ms %.0f\n", of(&Round::piece_written_ms));
  std::printf("seek_served_after_piece_ms %.0f\n", of(&Round::served_after_piece_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: vc_vod_seek <60-minute file> <work dir> [rounds]\n");
    return 2;
  }
  int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
  // Absolute, since FFmpeg runs in a folder of its own.
  return run(fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string(), rounds);
}
