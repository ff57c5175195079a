// Playback start and throughput with the real manager and FFmpeg, driven by
// bench/playback_bench.sh: vc_playback_start <media dir> <transcode dir>.
// Prints the first transcode start's steps, then one "name value" line per
// figure, last.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "playback/commands/hardware_probe.h"
#include "playback/decision/decide.h"
#include "playback/sessions/manager.h"
#include "probe/probe.h"

namespace {

using namespace vc;
using namespace vc::playback;
using Steady = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time can't bend a figure. The cast drops the
// fraction: 1999 µs counts as 1 ms.
int64_t ms_since(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// What the play start makes of a decision for an event play.
Spec spec_of(const Decision& d, const std::string& path, int64_t start_ms, std::string play_id) {
  // The file and user ids are fixed at 1 for every play here, so the play id is what tells the
  // concurrent viewers apart. Everything about the output comes from the decision, none of it from
  // the profile directly.
  return {.file_id = 1,
          .play_id = std::move(play_id),
          .user_id = 1,
          .path = path,
          .mode = d.mode,
          .start_ms = start_ms,
          .video = d.video,
          .audio = d.audio,
          .max_bitrate = d.bitrate,
          .caps = d.caps};
}

// Builds a viewer that takes H.264 and AAC in stereo, so the containers, the height and the
// bitrate are what steer the decision.
Profile client(std::vector<std::string> containers, int64_t max_height, int64_t max_bitrate) {
  // The width follows from the height at 16:9, multiplying before the integer division: 720 * 16 /
  // 9 = 1280. A height of 0 gives a width of 0 as well.
  return {.name = "bench",
          .containers = std::move(containers),
          .video_codecs = {"h264"},
          .audio_codecs = {"aac"},
          .max_width = max_height > 0 ? max_height * 16 / 9 : 0,
          .max_height = max_height,
          .max_bitrate = max_bitrate,
          .max_audio_channels = 2};
}

// Measures event plays. It borrows the manager, which must outlive it, and keeps its own copy of
// the capabilities, so each decision is made for the same hardware the manager was given.
struct Bench {
  Manager& m;
  probe::Prober prober;
  hwdevice::Capabilities caps;

  // Probes the file anew on each call, with no cache here. Callers run it before they start their
  // clock, so the probe's cost stays out of the figures.
  Result<Decision> decision(const std::string& path, const Profile& p, int64_t start_ms) {
    auto info = TRY(prober.probe(Context{}, path));
    Request r;
    r.profile = p;
    r.start_ms = start_ms;
    return decide(info, ".mkv", {}, r, caps);
  }

  // Milliseconds from calling Start to its return; the session is stopped.
  Result<int64_t> first_segment(const std::string& path, const Profile& p, int64_t start_ms,
                                bool print_steps) {
    Decision d = TRY(decision(path, p, start_ms));
    // The timing travels inside the context, so the manager can record its steps without another
    // parameter. The shared pointer keeps it readable here once start has returned.
    auto timing = std::make_shared<StartTiming>(system_clock());
    Context ctx = with_start_timing(Context{}, timing);
    auto t0 = Steady::now();
    auto s = TRY(m.start(ctx, spec_of(d, path, start_ms, "bench")));
    // Taken before the printing and the stop, so neither counts towards the result.
    int64_t took = ms_since(t0);
    if (print_steps) {
      auto done = timing->finish();
      std::printf("start steps (%s, %s):", std::string(mode_text(d.mode)).c_str(),
                  s->encoder.c_str());
      for (const auto& step : done.steps)
        std::printf(" %s=%lldms", step.name.c_str(), static_cast<long long>(step.ms));
      std::printf("\n");
    }
    // Each measured session ends before the next one starts, so the single starts don't compete
    // with each other for the processor.
    m.stop(s->id);
    return took;
  }
};

// The same start as a VOD play: the whole title's playlist, its keyframes
// (read before the clock starts, as the play start takes them from the
// keyframe store) for copied video.
struct VodBench {
  Bench& b;

  // Does all the slow reading up front: a probe for the duration, a second one inside the decision
  // and, for copied video, the keyframe scan. Callers start their clock after it returns.
  Result<Spec> spec(const std::string& path, const Profile& p, int64_t start_ms) {
    auto info = TRY(b.prober.probe(Context{}, path));
    Decision d = TRY(b.decision(path, p, start_ms));
    auto vod = std::make_shared<VodOptions>();
    vod->duration_ms = info.duration_ms;
    vod->frame_rate = 24;
    if (d.video.copy) vod->keyframes = TRY(b.prober.keyframes(Context{}, path));
    Spec s = spec_of(d, path, start_ms, "vod-bench");
    s.vod = vod;
    return s;
  }

  // Milliseconds from calling Start (which makes the first segment) to its
  // return; the session is stopped.
  Result<int64_t> first_segment(const std::string& path, const Profile& p) {
    Spec s = TRY(spec(path, p, 0));
    auto t0 = Steady::now();
    auto session = TRY(b.m.start(Context{}, s));
    int64_t took = ms_since(t0);
    b.m.stop(session->id);
    return took;
  }

  // A play started at 0 whose viewer then asks for the segment at `at_ms`:
  // milliseconds from the request to its whole body.
  Result<int64_t> seek(const std::string& path, const Profile& p, int64_t at_ms) {
    Spec s = TRY(spec(path, p, 0));
    auto session = TRY(b.m.start(Context{}, s));
    // segment_at is given microseconds: minute 50 is 3,000,000 ms, passed as 3,000,000,000.
    int64_t i = session->vod()->segment_at(at_ms * 1000);
    // The clock starts once the play is running and the segment's index is known, so the figure
    // holds the wait for the far segment and not the start at 0.
    auto t0 = Steady::now();
    // The index is padded to five digits to form the segment's name: 750 gives v00750.m4s.
    auto body = session->vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    int64_t took = ms_since(t0);
    // Stops before the body is checked, so a failed request doesn't leave a session running beside
    // the next measurement.
    b.m.stop(session->id);
    if (!body) return fail(std::move(body).error());
    return took;
  }
};

// Fetches every segment once listed until the playlist closes.
double watched_speed(Session& s, Steady::time_point t0) {
  // Each poll returns the playlist with lines already seen. insert().second is true the first time
  // a name appears, so a segment is requested once however often it is listed.
  std::set<std::string> fetched;
  for (;;) {
    if (auto text = s.event_playlist()) {
      for (const auto& line : split(*text, '\n'))
        if (line.starts_with("seg") && fetched.insert(line).second) s.event_segment_requested(line);
      // The HLS end tag means no more segments will be added. It is looked for after the lines, so
      // segments that arrive together with the tag are still requested.
      if (text->find("#EXT-X-ENDLIST") != std::string::npos) break;
    }
    // A session that ended in an error may never close its playlist. Returning 0 ends the loop and
    // shows up as the lowest speed.
    if (s.finished() && s.err()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double wall = static_cast<double>(ms_since(t0));
  // Media time prepared over wall time: 60,000 ms prepared in 20,000 ms is 3.0, three times real
  // time. The wall time runs to the poll that saw the end, so it can include up to one sleep.
  return wall > 0 ? static_cast<double>(s.event()->prepared_ms()) / wall : 0;
}

int run(const std::string& media, const std::string& transcode) {
  log::Logger quiet = log::default_logger();
  hwdevice::Capabilities caps =
      detect_on_device(Context{}, "ffmpeg", "software", std::nullopt, quiet);
  Manager m("ffmpeg", transcode, std::chrono::minutes(1), 8, quiet, caps);
  Bench b{.m = m, .prober = {}, .caps = caps};
  const std::string movie = media + "/movie.mkv";
  const std::string hour = media + "/hour.mkv";
  const Profile capped = client({"mkv", "mp4"}, 720, 0);
  const Profile no_mkv = client({"mp4"}, 0, 0);

  // Five starts, so that one slow run doesn't set the figure. Sorted, index 2 is the median: 900,
  // 410, 400, 420, 405 gives 410.
  std::vector<int64_t> transcode_ms;
  for (int i = 0; i < 5; ++i) {
    auto t = b.first_segment(movie, capped, 0, i == 0);
    if (!t) {
      std::fprintf(stderr, "transcode start: %s\n", t.error().message().c_str());
      return 1;
    }
    transcode_ms.push_back(*t);
  }
  std::sort(transcode_ms.begin(), transcode_ms.end());
  // These three are measured once each, unlike the starts around them, so expect more noise in
  // them. Both seeks start at minute 50, which is 3,000,000 ms.
  auto remux = b.first_segment(movie, no_mkv, 0, false);
  auto seek_transcode = b.first_segment(hour, capped, 50 * 60 * 1000, false);
  auto seek_remux = b.first_segment(hour, no_mkv, 50 * 60 * 1000, false);
  if (!remux || !seek_transcode || !seek_remux) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }

  VodBench vb{b};
  std::vector<int64_t> vod_remux_ms;
  for (int i = 0; i < 5; ++i) {
    auto t = vb.first_segment(movie, no_mkv);
    if (!t) {
      std::fprintf(stderr, "vod remux start: %s\n", t.error().message().c_str());
      return 1;
    }
    vod_remux_ms.push_back(*t);
  }
  std::sort(vod_remux_ms.begin(), vod_remux_ms.end());
  // Five far seeks, each in a play of its own, to different places.
  std::vector<int64_t> vod_seek_ms;
  for (int minute : {50, 40, 30, 20, 10}) {
    auto t = vb.seek(hour, capped, int64_t{minute} * 60 * 1000);
    if (!t) {
      std::fprintf(stderr, "vod seek: %s\n", t.error().message().c_str());
      return 1;
    }
    vod_seek_ms.push_back(*t);
  }
  std::sort(vod_seek_ms.begin(), vod_seek_ms.end());

  // Four 1080p transcodes at once, each with a viewer fetching every segment.
  auto d = b.decision(movie, client({"mkv", "mp4"}, 0, 8'000'000), 0);
  if (!d) return 1;
  std::vector<std::thread> viewers;
  // One slot per viewer, sized before the threads start, so each writes its own element without a
  // lock. A viewer whose start fails leaves its 0, which then becomes the reported minimum.
  std::vector<double> speeds(4, 0);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays valid, as the threads are joined before run returns.
    viewers.emplace_back([&, i] {
      auto t0 = Steady::now();
      auto s = m.start(Context{}, spec_of(*d, movie, 0, fmt::format("viewer{}", i)));
      if (!s) return;
      speeds[i] = watched_speed(**s, t0);
      m.stop((*s)->id);
    });
  }
  // Joining comes first: it makes the speeds complete and ensures that no viewer still uses the
  // manager when everything is stopped. The wait after that lets pending removals finish before
  // the results are printed.
  for (auto& t : viewers) t.join();
  m.stop_all();
  while (m.removals_pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::printf("concurrent_mode %s %lldx%lld\n", std::string(mode_text(d->mode)).c_str(),
              static_cast<long long>(d->video.width), static_cast<long long>(d->video.height));
  std::printf("transcode_first_segment_ms %lld\n", static_cast<long long>(transcode_ms[2]));
  std::printf("remux_first_segment_ms %lld\n", static_cast<long long>(*remux));
  // Reports the slower of the two seeks, so neither path can hide behind the other.
  std::printf("seek_first_segment_ms %lld\n",
              static_cast<long long>(std::max(*seek_transcode, *seek_remux)));
  std::printf("vod_remux_first_segment_ms %lld\n", static_cast<long long>(vod_remux_ms[2]));
  std::printf("vod_transcode_far_seek_ms %lld (fastest %lld, slowest %lld)\n",
              static_cast<long long>(vod_seek_ms[2]), static_cast<long long>(vod_seek_ms.front()),
              static_cast<long long>(vod_seek_ms.back()));
  std::printf("concurrent_min_speed %.2f\n", *std::min_element(speeds.begin(), speeds.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong call exits with 2, a failed measurement with 1, so a script can tell them apart.
  if (argc != 3) {
    std::fprintf(stderr, "usage: vc_playback_start <media dir> <transcode dir>\n");
    return 2;
  }
  return run(argv[1], argv[2]);
}
