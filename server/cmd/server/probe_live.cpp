/*
 * Plans a live stream for a sample the way the server would and prints the result as one JSON
 * report. The flags are parsed first, then the sample is inspected, and its details, the device
 * profile and the detected hardware decide the plan, the encoder and the ffmpeg arguments. On
 * request the same stream is then fed to ffmpeg for a limited time, and the hardware encoder is
 * given a timed trial. The report is written only at the very end, so a step that fails the
 * command leaves no partial output.
 */
#include "cmd/server/probe_live.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/worker.h"
#include "cmd/server/commands.h"
#include "ffexec/ffexec.h"
#include "livetv/encoder_trial.h"
#include "livetv/live_args.h"
#include "livetv/live_plan.h"
#include "livetv/live_source.h"
#include "playback/commands/hardware_probe.h"
#include "playback/decision/auto_quality.h"

namespace vc::cmd {
namespace {

// An empty profile path means a player that describes nothing. Zero run_seconds and an empty out
// both mean that no run was asked for.
struct LiveFlags {
  std::string profile;
  std::string quality = "1080";
  playback::AudioEffects effects;
  int64_t run_seconds = 0;
  std::string out;
  bool trial = false;
  std::string sample;
};

// These messages carry the command's name already, so they are returned without passing through
// failed().
Error usage(std::string message) {
  return usage_error(fmt::format("probe-live: {} (usage: probe-live {})", message, kProbeLiveArgs));
}

// Empty is accepted too, so "dialogue=" leaves that effect without a level.
bool level_ok(std::string_view v) {
  return v.empty() || v == "medium" || v == "high";
}

// Flags and the sample may come in any order, and a repeated flag overrides the earlier one,
// except that effects add up by key.
Result<LiveFlags> parse_flags(std::span<const std::string> args) {
  LiveFlags f;
  bool have_sample = false;
  bool flags_over = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is a sample (standard input), and after "--" so is a name that begins with a
    // dash. The size check also guards the a[1] read below.
    if (flags_over || a == "-" || a.size() < 2 || a[0] != '-') {
      if (have_sample) return fail(usage("one sample only"));
      f.sample = std::string(a);
      have_sample = true;
      continue;
    }
    if (a == "--") {
      flags_over = true;
      continue;
    }
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first "=" splits, so "--effects=dialogue=high" gives the name "effects" and the
    // value "dialogue=high".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "trial") {
      if (value) return fail(usage("--trial takes no value"));
      f.trial = true;
      continue;
    }
    if (name != "profile" && name != "quality" && name != "effects" && name != "run" &&
        name != "out")
      return fail(usage("unknown flag " + quote(a)));
    if (!value) {
      if (i + 1 >= args.size())
        return fail(usage("flag needs an argument: --" + std::string(name)));
      // The next argument is taken whatever it looks like: "--out --trial" names a folder
      // "--trial" and asks for no trial.
      value = args[++i];
    }
    if (name == "profile") {
      f.profile = *value;
    } else if (name == "quality") {
      if (*value != "1080" && *value != "720" && *value != "480" && *value != "360")
        return fail(usage("quality is one of 1080, 720, 480 or 360"));
      f.quality = *value;
    } else if (name == "effects") {
      for (std::string_view part : split(*value, ',')) {
        auto eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view level = eq == std::string_view::npos ? "" : part.substr(eq + 1);
        if (eq == std::string_view::npos || !level_ok(level) ||
            (key != "dialogue" && key != "loudness"))
          return fail(usage("effects are dialogue=LEVEL,loudness=LEVEL with medium or high"));
        (key == "dialogue" ? f.effects.dialogue : f.effects.loudness) = std::string(level);
      }
    } else if (name == "run") {
      auto n = parse_int(*value);
      // Zero is refused here, which lets run_seconds == 0 stand for "not given".
      if (!n || *n <= 0 || *n > 3600) return fail(usage("--run takes 1 to 3600 seconds"));
      f.run_seconds = *n;
    } else {
      f.out = *value;
    }
  }
  if (!have_sample) return fail(usage("a sample file or - is needed"));
  if ((f.run_seconds > 0) != !f.out.empty()) return fail(usage("--run and --out go together"));
  return f;
}

Error failed(const Error& err) {
  return Error(err).wrap("probe-live");
}

// No path gives an empty optional, which is a success and differs from a profile that fails to
// decode or validate.
Result<std::optional<livetv::LiveProfile>> read_profile(const std::string& path) {
  if (path.empty()) return std::optional<livetv::LiveProfile>{};
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(Error::from_errno(errno, "read " + path));
  std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  auto p = json::decode<livetv::LiveProfile>(text);
  if (!p) return fail(livetv::kErrDeviceProfile);
  std::optional<livetv::LiveProfile> profile = std::move(*p);
  TRY(livetv::validate_live_profile(profile));
  return profile;
}

// The rest of the stream into ffmpeg for at most the given time, taking the
// playlist every 250 ms as a session does.
Result<json::object> run_output(const Context& parent, const std::string& ffmpeg,
                                io::Reader& stream, const std::vector<std::string>& args,
                                const std::string& dir, int64_t seconds) {
  // Ends on the time limit, on the parent's end or when the waiter cancels it; each of these also
  // ends the polling loop.
  CancelSource limit(parent, std::chrono::seconds(seconds));
  const Context& ctx = limit.context();
  auto cmd = ffexec::command(ctx, ffmpeg, args);
  cmd->Stdin = &stream;
  TRY(cmd->start());
  std::string latest;
  bool ready = false;
  int64_t target = 0;
  // Set when ffmpeg ended before the time limit: only then is its exit
  // status the run's outcome (the limit kills it on purpose).
  std::atomic<bool> by_itself{false};
  // Written by the waiter's thread and read only after the join, so it needs no lock.
  Status ran;
  TaskSet waiter;
  waiter.spawn([&] {
    ran = cmd->wait();
    // Must be read before the cancel on the next line, after which ctx is done in every case.
    by_itself = !ctx.done();
    limit.cancel();
  });
  auto take = [&] {
    // A playlist without a segment is ignored, so latest keeps the last useful one. Readiness,
    // once reached, stays set even if a later playlist would not qualify.
    auto p = livetv::take_named_playlist(dir, "live.m3u8");
    if (!p || p->find("#EXTINF:") == std::string::npos) return;
    latest = std::move(*p);
    ready = ready || livetv::live_startup_ready(latest);
    target = livetv::live_target_duration_ms(latest);
  };
  while (!ctx.wait_for(std::chrono::milliseconds(250))) take();
  // The join makes sure ffmpeg has ended; the take after it picks up what was written since the
  // last poll.
  waiter.join();
  take();
  // The last playlist goes back where ffmpeg wrote it, for a player or ffprobe.
  if (!latest.empty()) std::ofstream(dir + "/live.m3u8", std::ios::binary) << latest;
  // Lines that are neither blank nor tags are the segment names. This counts what the last
  // playlist lists, not everything ffmpeg produced.
  int64_t segments = 0;
  for (std::string_view line : split(latest, '\n'))
    if (!trim(line).empty() && !trim(line).starts_with("#")) ++segments;
  // A run stopped by the limit or by the parent still reports what it gathered.
  if (!ran && by_itself.load() && !parent.done()) return fail(ran.error());
  json::object run;
  run.emplace("ready", ready);
  run.emplace("targetDurationMs", target);
  run.emplace("segments", segments);
  return run;
}

}  // namespace

Status probe_live_command(const Context& ctx, std::span<const std::string> args,
                          const config::Env& env, io::Reader& in, io::Writer& out) {
  LiveFlags f = TRY(parse_flags(args));
  auto cfg = config::load(env);
  if (!cfg) return fail(failed(cfg.error()));
  const std::string ffmpeg = cfg->ffmpeg.ffmpeg, ffprobe = cfg->ffmpeg.ffprobe;
  auto profile = read_profile(f.profile);
  if (!profile) return fail(failed(profile.error()));

  std::unique_ptr<io::Reader> body;
  if (f.sample == "-") {
    // The inspecting reader takes ownership of its source, but in belongs to the caller, so this
    // wrapper is owned in its place and only forwards reads.
    struct Borrowed final : io::Reader {
      io::Reader& r;
      explicit Borrowed(io::Reader& r) : r(r) {}
      Result<size_t> read(std::span<char> buf) override { return r.read(buf); }
    };
    body = std::make_unique<Borrowed>(in);
  } else {
    int fd = ::open(f.sample.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(failed(Error::from_errno(errno, "open " + f.sample)));
    body = std::make_unique<io::FdReader>(io::Fd(fd));
  }
  // One reader serves both the inspection and the later run, because standard input cannot be
  // opened a second time.
  livetv::InspectingReader stream(std::move(body));
  auto info = stream.inspect(ctx, ffprobe);
  if (!info) return fail(failed(info.error()));

  log::Logger quiet{nullptr};  // the detection's notes are not the report
  hwdevice::Capabilities caps =
      playback::detect_on_device(ctx, ffmpeg, "auto", std::nullopt, quiet);
  livetv::LivePlan plan = livetv::choose_live_plan(*profile, f.quality, *info)
                              .with_effects(f.effects, caps.audio, *profile, *info);
  // Encoder selection is done only when the picture is converted; other modes pass a fixed name.
  std::string encoder = plan.mode == "video"
                            ? livetv::select_live_encoder(ctx, ffmpeg, profile->has_value(), caps)
                            : std::string("libx264");
  // The device belongs to the detected encoder, so it is dropped when another one was selected.
  std::optional<int64_t> device = encoder == caps.encoder ? caps.device : std::nullopt;
  // Dereferenced unchecked: parse_flags lets through only four qualities, and a new one there
  // needs a matching step.
  const playback::Step step = *playback::find_step(f.quality);
  // Without --out the name only fills the printed arguments; no folder is made, since a run
  // requires --out.
  std::string dir = f.out.empty() ? std::string("live-out") : f.out;
  std::vector<std::string> argv = livetv::hls_args_for_plan(dir, encoder, step.max_height,
                                                            step.max_bitrate / 1000, device, plan);

  json::object report;
  report.emplace("source", json::to_value(*info));
  json::object p;
  p.emplace("mode", plan.mode);
  p.emplace("reason", plan.reason);
  p.emplace("segmentFormat", plan.segment_format);
  p.emplace("copyAudio", plan.copy_audio);
  p.emplace("audioChannels", plan.audio_channels);
  report.emplace("plan", std::move(p));
  report.emplace("encoder", encoder);
  report.emplace("args", json::to_value(argv));
  if (f.run_seconds > 0) {
    std::error_code ec;
    std::filesystem::create_directories(f.out, ec);
    if (ec) return fail(failed(Error::internal("make folder " + f.out + ": " + ec.message())));
    auto run = run_output(ctx, ffmpeg, stream, argv, f.out, f.run_seconds);
    if (!run) return fail(failed(run.error()));
    report.emplace("run", std::move(*run));
  }
  if (f.trial) {
    // Tries the detected encoder, which can differ from the one reported for the plan. A failed
    // trial is recorded in the report and does not fail the command.
    auto took = livetv::probe_live_pipeline(ctx, ffmpeg, caps.encoder, caps.device);
    json::object t;
    t.emplace("encoder", caps.encoder);
    t.emplace("ok", took && took->count() > 0 && *took <= livetv::kTrialLimit);
    t.emplace("elapsedMs",
              took ? std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() : 0);
    if (!took) t.emplace("error", took.error().message());
    report.emplace("trial", std::move(t));
  }
  return out.write(json::serialize(report) + "\n");
}

}  // namespace vc::cmd
