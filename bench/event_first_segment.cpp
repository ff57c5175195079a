// The first segment of an event play against FFmpeg alone on the same
// command line, driven by bench/event_first_segment.sh:
//   vc_event_first_segment <remux film> <converted film> <work dir> [rounds]
//
// Each round starts, through the real manager and a keyframe finder over
// one look-up memo as the play start gives it, three event plays and stops
// each once its start returns (its first segment listed):
//   remux      the remux film for a client that takes its codecs but not its
//              container, from its start;
//   transcode  the converted film (a codec the client lacks) from its start;
//   resume     the converted film from a place no round asked before,
//              between two keyframes, as a resume or a seek lands.
// Beside the first two, FFmpeg alone runs the arguments the play's first run
// was given (as its start logs them), from a fresh folder, until its
// playlist lists a segment. Rounds alternate which goes first, so both meet
// the same machine. The first round warms what a server keeps (the keyframe
// look-ups, the first picture's time) and is not counted.
// Prints one "name value" line per figure, medians over the rounds.
#include <fmt/format.h>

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
#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/commands/hardware_probe.h"
#include "playback/decision/decide.h"
#include "playback/keyframes/keyframes_near.h"
#include "playback/sessions/manager.h"
#include "probe/probe.h"

namespace {

using namespace vc;
using namespace vc::playback;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes the arguments of each event run as its start logs them, joined by
// spaces (the script's folders and films hold none).
class RunArgs final : public log::Handler {
 public:
  bool enabled(int level) const override { return level >= static_cast<int>(log::Level::Debug); }
  void handle(const log::Record& r) override {
    if (r.message != "ffmpeg event run") return;
    for (const auto& a : r.attrs) {
      const auto* joined = std::get_if<std::string>(&a.value);
      if (a.key != "args" || joined == nullptr) continue;
      std::vector<std::string> args;
      for (const auto& part : split(*joined, ' ')) args.emplace_back(part);
      std::lock_guard l(mu_);
      if (first_.empty()) first_ = std::move(args);
    }
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu_);
    return std::exchange(first_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> first_;  // the first run's since the last taken()
};

Profile client(std::vector<std::string> containers) {
  return {.name = "bench",
          .containers = std::move(containers),
          .video_codecs = {"h264"},
          .audio_codecs = {"aac"},
          .max_width = 0,
          .max_height = 0,
          .max_bitrate = 0,
          .max_audio_channels = 2};
}

struct Play {
  double start_ms = 0;
  std::vector<std::string> args;  // the first run's
  std::string dir;                // the session's
  std::string steps;              // the start's own steps
};

struct Bench {
  Manager& m;
  RunArgs& runs;
  probe::Prober prober;
  hwdevice::Capabilities caps;
  NearKeyframes memo;
  std::string work;

  Result<Spec> spec(const std::string& path, const Profile& p, int64_t start_ms) {
    auto info = TRY(prober.probe(Context{}, path));
    Request r;
    r.profile = p;
    r.start_ms = start_ms;
    Decision d = decide(info, path::ext(path), {}, r, caps);
    Spec s{.file_id = 1,
           .play_id = "bench",
           .user_id = 1,
           .path = path,
           .mode = d.mode,
           .start_ms = start_ms,
           .video = d.video,
           .audio = d.audio,
           .max_bitrate = d.bitrate,
           .caps = d.caps};
    s.keyframes = std::shared_ptr<KeyframeFinder>(new_keyframe_finder(
        prober, path, info.extended ? std::optional(info.start_us) : std::nullopt, &memo));
    return s;
  }

  // From the call of Start to its return; the session is stopped.
  Result<Play> start(const std::string& path, const Profile& p, int64_t start_ms) {
    Spec s = TRY(spec(path, p, start_ms));
    runs.taken();
    auto timing = std::make_shared<StartTiming>(system_clock());
    Context ctx = with_start_timing(Context{}, timing);
    auto t0 = Steady::now();
    auto session = TRY(m.start(ctx, s));
    Play out{.start_ms = ms_since(t0), .args = runs.taken(), .dir = session->dir};
    for (const auto& step : timing->finish().steps)
      out.steps += fmt::format(" {}={}", step.name, step.ms);
    m.stop(session->id);
    if (out.args.empty()) return fail(Error(ErrorKind::Internal, "no event run was seen"));
    return out;
  }

  // FFmpeg alone with a play's first-run arguments, in a folder of its own:
  // until its playlist lists a segment.
  Result<double> alone(const Play& play, int n) {
    const std::string dir = fmt::format("{}/alone-{}", work, n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> argv = play.args;
    for (auto& a : argv)
      for (size_t at = a.find(play.dir); at != std::string::npos; at = a.find(play.dir))
        a.replace(at, play.dir.size(), dir);
    CancelSource stop{Context{}};
    auto cmd = ffexec::command(stop.context(), "ffmpeg", argv);
    cmd->dir = dir;
    const std::string playlist = dir + "/index.m3u8";
    auto t0 = Steady::now();
    TRY(cmd->start());
    std::optional<double> took;
    while (!took && ms_since(t0) < 60'000) {
      if (read_text(playlist).find(".m4s\n") != std::string::npos)
        took = ms_since(t0);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.cancel();
    (void)cmd->wait();  // killed: its exit says so
    fs::remove_all(dir);
    if (!took) return fail(Error(ErrorKind::Timeout, "ffmpeg listed no segment in 60 s"));
    return *took;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run(const std::string& remux_film, const std::string& converted_film, const std::string& work,
        int rounds) {
  auto runs = std::make_shared<RunArgs>();
  log::Logger logger(runs);
  hwdevice::Capabilities caps =
      detect_on_device(Context{}, "ffmpeg", "software", std::nullopt, logger);
  Manager m("ffmpeg", work, std::chrono::minutes(1), 8, logger, caps);
  Bench b{.m = m, .runs = *runs, .prober = {}, .caps = caps, .memo = {}, .work = work};
  const Profile no_mkv = client({"mp4"});
  const Profile h264_only = client({"mkv", "mp4"});

  // The warm-up, which also gives the first runs' arguments (the same for
  // every play from the start).
  auto remux_warm = b.start(remux_film, no_mkv, 0);
  auto transcode_warm = b.start(converted_film, h264_only, 0);
  if (!remux_warm || !transcode_warm) {
    std::fprintf(stderr, "warm-up: %s\n",
                 (!remux_warm ? remux_warm.error() : transcode_warm.error()).message().c_str());
    return 1;
  }
  std::vector<double> remux, remux_alone, transcode, transcode_alone, resume;
  for (int n = 1; n <= rounds; ++n) {
    // A place between two keyframes no round asked before.
    const int64_t resume_ms = 20'000 + n * 3'000 + 1'700;
    Result<double> ra = 0.0, ta = 0.0;
    Result<Play> r = Play{}, t = Play{};
    if (n % 2 == 0) {
      ra = b.alone(*remux_warm, n);
      r = b.start(remux_film, no_mkv, 0);
      ta = b.alone(*transcode_warm, n);
      t = b.start(converted_film, h264_only, 0);
    } else {
      r = b.start(remux_film, no_mkv, 0);
      ra = b.alone(*remux_warm, n);
      t = b.start(converted_film, h264_only, 0);
      ta = b.alone(*transcode_warm, n);
    }
    Result<Play> s = b.start(converted_film, h264_only, resume_ms);
    for (const auto* e : {&ra, &ta})
      if (!*e) {
        std::fprintf(stderr, "round %d: %s\n", n, e->error().message().c_str());
        return 1;
      }
    for (const auto* e : {&r, &t, &s})
      if (!*e) {
        std::fprintf(stderr, "round %d: %s\n", n, e->error().message().c_str());
        return 1;
      }
    std::fprintf(stderr,
                 "round %d: remux %.0f ms (ffmpeg alone %.0f), transcode %.0f ms (ffmpeg alone "
                 "%.0f), resume at %.1f s %.0f ms\n  remux:%s\n  transcode:%s\n  resume:%s\n",
                 n, r->start_ms, *ra, t->start_ms, *ta, resume_ms / 1000.0, s->start_ms,
                 r->steps.c_str(), t->steps.c_str(), s->steps.c_str());
    remux.push_back(r->start_ms);
    remux_alone.push_back(*ra);
    transcode.push_back(t->start_ms);
    transcode_alone.push_back(*ta);
    resume.push_back(s->start_ms);
  }
  m.stop_all();
  while (m.removals_pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::printf("event_remux_first_segment_ms %.0f\n", median(remux));
  std::printf("ffmpeg_alone_remux_first_segment_ms %.0f\n", median(remux_alone));
  std::printf("event_transcode_first_segment_ms %.0f\n", median(transcode));
  std::printf("ffmpeg_alone_transcode_first_segment_ms %.0f\n", median(transcode_alone));
  std::printf("event_resume_first_segment_ms %.0f\n", median(resume));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: vc_event_first_segment <remux film> <converted film> <work dir> "
                 "[rounds]\n");
    return 2;
  }
  const int rounds = argc == 5 ? std::max(1, std::atoi(argv[4])) : 5;
  // Absolute, since FFmpeg alone runs in a folder of its own.
  return run(fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string(),
             fs::absolute(argv[3]).string(), rounds);
}
