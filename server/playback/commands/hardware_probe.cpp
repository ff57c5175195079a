/*
 * Finds out which FFmpeg encoders and filters work on this machine and how fast they convert, by
 * running short FFmpeg commands on synthetic video. Detection lists encoders, test-encodes with
 * the hardware ones, selects a backend, then checks and times its whole pipeline. A HardwareProbe
 * carries the state shared by these steps: the listing, the generated inputs and the diagnostics
 * that record() appends. Speeds come from FFmpeg progress lines, whose arrival times the runner
 * captures and pipeline_fps turns into a rate. GPU checks and benchmarks run while holding the
 * process-wide ProbeSlot, so they don't distort each other's timings.
 */
#include "playback/commands/hardware_probe.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "hwdevice/backends.h"
#include "platform/os.h"
#include "playback/commands/encoders.h"
#include "playback/decision/effects.h"

namespace vc::playback {
namespace {

using Args = std::vector<std::string>;
// Limits the listing commands, the one-frame encodes and the inputs built at normal priority; the
// benchmarks set their own limits.
constexpr Duration kListLimit = std::chrono::seconds(15);

// Collects a run's standard output and the arrival time of each newline.
class LineClock final : public io::Writer {
 public:
  // The clock starts at construction, so build it just before the command runs. Only differences
  // between arrival times enter the rate, so process start-up is not counted.
  LineClock() : start_(std::chrono::steady_clock::now()) {}
  Status write(std::string_view data) override {
    auto since = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start_);
    // Newlines that arrive in one write share one time. The vector gets one entry per newline, so
    // at[i] is the time at which line i of the text was completed; pipeline_fps relies on that
    // pairing.
    for (char c : data)
      if (c == '\n') at.push_back(since);
    text.append(data);
    return ok();
  }
  std::string text;
  std::vector<Duration> at;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Recipe for a synthetic clip: the lavfi source, the software encoder that writes it, its frame
// count and extra encoder arguments. The name serves as both file name and cache key, so it must
// differ between recipes.
struct ProbeInput {
  std::string_view name;
  std::string_view encoder;
  std::string_view source;
  int frames;
  std::vector<std::string_view> args;
  bool low_priority;
};

const ProbeInput kH264Input = {"h264.mkv",
                               "libx264",
                               "color=black:s=512x288:r=24",
                               2,
                               {"-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                               false};
// Ten-bit counterpart of the H.264 clip. The x265 parameters keep it to one pool thread and one
// frame thread, so building it does not spread over the processor's cores.
const ProbeInput kHevc10Input = {"hevc10.mkv",
                                 "libx265",
                                 "color=black:s=512x288:r=24",
                                 2,
                                 {"-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params",
                                  "pools=1:frame-threads=1:log-level=error"},
                                 false};
// The setparams filter only labels the frames as BT.2020 PQ and does not convert their colours.
// The same labels are repeated for x265 and for the output stream, so that the decoder reports HDR
// and the tone-mapping filters accept the input.
const ProbeInput kHdrInput = {
    "hevc10-hdr.mkv",
    "libx265",
    "testsrc2=s=3840x2160:r=24",
    12,
    {"-preset", "ultrafast", "-vf",
     "format=yuv420p10le,setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc",
     "-pix_fmt", "yuv420p10le", "-x265-params",
     "pools=1:frame-threads=1:log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix="
     "bt2020nc",
     "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"},
    true};
// The temporal noise changes each frame, so the decoder and encoder get real work instead of a
// picture that is mostly skipped blocks.
const ProbeInput k1080Input = {"h264-1080p.mkv",
                               "libx264",
                               "testsrc2=s=1920x1080:r=24,noise=alls=6:allf=t",
                               24,
                               {"-preset", "superfast", "-bf", "0", "-crf", "18", "-maxrate", "20M",
                                "-bufsize", "20M", "-pix_fmt", "yuv420p"},
                               true};

// Needs a space on both sides of the name, so "libx264" does not match "libx264rgb" and "tonemap"
// does not match "tonemapx". A name right at the start of the text or directly before a newline is
// not found.
bool lists_word(std::string_view listing, std::string_view name) {
  return listing.find(fmt::format(" {} ", name)) != std::string_view::npos;
}

// Discards the encoded video and has FFmpeg write progress blocks to standard output about every
// 0.05 s, so a run of 0.4 s still yields several reports to time. The frame count must equal the
// one later given to pipeline_fps, which rejects a finished run with any other total.
Args benchmark_output(int frames) {
  return {"-frames:v",
          std::to_string(frames),
          "-g",
          "120",
          "-progress",
          "pipe:1",
          "-stats_period",
          "0.05",
          "-nostats",
          "-f",
          "null",
          "-"};
}

// Gives the filter graph a first element that accepts what the decoder emits:
// "-hwaccel_output_format cuda" becomes "format=cuda". Without that option it is the pass-through
// "null", so callers can put a comma after it in either case.
std::string lead_filter(const Args& decode) {
  for (size_t i = 0; i + 1 < decode.size(); ++i)
    if (decode[i] == "-hwaccel_output_format") return "format=" + decode[i + 1];
  return "null";
}

std::vector<std::string_view> candidates(std::string_view os) {
  if (os == "darwin") return {"videotoolbox"};
  if (os == "windows") return {"nvenc", "qsv", "amf"};
  return {"nvenc", "qsv", "vaapi", "rkmpp"};
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The working record of one probe; it belongs to the task that runs it.
class HardwareProbe {
 public:
  HardwareProbe(const Context& ctx, std::string ffmpeg, std::optional<int64_t> device,
                const ProbeEnv& env)
      : ctx_(ctx), ffmpeg_(std::move(ffmpeg)), device_(device), env_(env) {
    if (env_.os.empty()) env_.os = "windows";
    if (!env_.render_node) env_.render_node = render_node;
  }
  // Not copyable, because the destructor deletes the temporary folder and a second copy would lose
  // its inputs.
  HardwareProbe(const HardwareProbe&) = delete;
  HardwareProbe& operator=(const HardwareProbe&) = delete;
  ~HardwareProbe() { remove_inputs(); }

  const log::Logger& logger() const { return env_.log ? *env_.log : log::default_logger(); }
  const std::string& os() const { return env_.os; }
  std::optional<int64_t> device() const { return device_; }
  std::string render_node_for(std::optional<int64_t> d) const { return env_.render_node(d); }
  const RenderNodeLookup& lookup() const { return env_.render_node; }
  ProbeResult run(const Args& args, Duration limit) const { return env_.run(ctx_, args, limit); }

  // Raw text of the encoder listing. It must be set before fixture() is called, which refuses to
  // build an input whose encoder is not listed here.
  std::string encoders;
  std::vector<hwdevice::HardwareDiagnostic> diagnostics;

  // Appends one diagnostic and returns whether the run succeeded, so callers can branch on the
  // call itself. A Status converts to true on success; the detail text is filled in on failure
  // only, with the probe folder and the FFmpeg path replaced by short names.
  bool record(std::string_view encoder, std::string_view stage, double fps, const ProbeResult& r) {
    hwdevice::HardwareDiagnostic d{.encoder = std::string(encoder),
                                   .stage = std::string(stage),
                                   .ok = bool(r.err),
                                   .device = device_,
                                   .fps = fps};
    if (!r.err)
      d.detail = probe_detail(r.err.error().message(), dir_, ffmpeg_, encoder, env_.os,
                              render_node_for(device_));
    diagnostics.push_back(std::move(d));
    return bool(r.err);
  }

  // Returns the path of the clip, building it on first use. Both success and failure are cached by
  // name, so a clip that could not be built is not tried again by a later check, and its "fixture"
  // diagnostic appears once.
  Result<std::string> fixture(const ProbeInput& p) {
    if (!lists_word(encoders, p.encoder))
      return fail(Error::internal(
          fmt::format("{} is unavailable; cannot create the synthetic decoder input", p.encoder)));
    if (auto it = inputs_.find(std::string(p.name)); it != inputs_.end()) {
      if (!it->second) return fail(it->second.error());
      return path::join(dir_, p.name);
    }
    if (dir_.empty()) {
      std::error_code ec;
      // mkdtemp replaces the X characters in place, so the template needs its own writable string.
      // The folder is created with the first clip; a probe that needs none leaves nothing on disk.
      std::string tmpl =
          (std::filesystem::temp_directory_path(ec) / "vellumcast-hardware-XXXXXX").string();
      if (ec) return fail(Error::internal("temporary folder: " + ec.message()));
      if (!::mkdtemp(tmpl.data())) return fail(Error::from_errno(errno, "create probe folder"));
      dir_ = tmpl;
    }
    std::string out = path::join(dir_, p.name);
    // The -y option matters for the second attempt below, which has to overwrite the partial file
    // left by the one that timed out.
    Args args = {"-y",
                 "-f",
                 "lavfi",
                 "-i",
                 std::string(p.source),
                 "-frames:v",
                 std::to_string(p.frames),
                 "-an",
                 "-c:v",
                 std::string(p.encoder)};
    for (auto a : p.args) args.emplace_back(a);
    args.insert(args.end(), {"-f", "matroska", out});
    ProbeResult r;
    if (p.low_priority) {
      r = env_.run_low(ctx_, args, std::chrono::seconds(20));
      // Only a timeout of this run earns a second try at normal priority, with 60 s instead of 20
      // s. Other errors would recur, and if the caller's own context has ended there is no one to
      // build it for.
      if (!r.err && r.err.error().is(kDeadlineExceeded) && !ctx_.done()) {
        logger().info("probe input timed out below normal priority; building it at normal priority",
                      {{"input", std::string(p.name)}});
        r = env_.run(ctx_, args, std::chrono::seconds(60));
      }
    } else {
      r = env_.run(ctx_, args, kListLimit);
    }
    // A zero exit status is not taken as proof: the clip must also exist as a regular file and
    // have content, or the later checks would blame the hardware for a bad input.
    if (r.err) {
      struct stat st {};
      if (::stat(out.c_str(), &st) != 0)
        r.err = fail(Error::from_errno(errno, "stat " + out));
      else if (!S_ISREG(st.st_mode) || st.st_size == 0)
        r.err = fail(Error::internal("synthetic input was not written"));
    }
    // Drops a partial clip. The error code is ignored, since the folder is removed with its
    // contents later.
    if (!r.err) {
      std::error_code ec;
      std::filesystem::remove(out, ec);
    }
    inputs_.emplace(std::string(p.name), r.err);
    record(p.encoder, "fixture", 0, r);
    if (!r.err) return fail(r.err.error());
    return out;
  }

  // Call it after the last check: inputs_ keeps its entries, so fixture() would go on returning
  // paths into the removed folder. A second call does nothing, which lets the destructor repeat
  // it.
  void remove_inputs() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  // Encodes a single black frame of the given size and discards it. Encoders whose name starts
  // with "hevc_" are tested with ten-bit P010 input and the main10 profile, the others with NV12,
  // so an HEVC encoder limited to eight bits does not pass.
  Args encoder_probe_args_at(std::string_view encoder, std::string_view size) const {
    DeviceArgs dev = encoder_device_args_on(encoder, device_, env_.os, env_.render_node);
    bool ten_bit = encoder.starts_with("hevc_");
    std::string filter = encoder_upload_filter(encoder, device_, ten_bit);
    // An empty upload filter means the encoder takes frames from system memory, so only the pixel
    // format has to be set.
    if (filter.empty()) filter = ten_bit ? "format=p010le" : "format=nv12";
    Args args = dev.input;
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("color=black:s={}:d=0.1", size),
                             "-frames:v", "1", "-vf", filter, "-c:v", std::string(encoder)});
    if (ten_bit) args.insert(args.end(), {"-profile:v", "main10"});
    args.insert(args.end(), dev.output.begin(), dev.output.end());
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
  }

  // Sends one frame through decoder, GPU filters and encoder together. FFmpeg applies options by
  // position: the decode and device arguments must come before -i and the encoder's device
  // arguments after it.
  Args gpu_check_args(std::string_view encoder, const std::string& input, const Pipeline& p,
                      const VideoPlan& video) const {
    Args args = p.decode;
    args.insert(args.end(), p.devices.begin(), p.devices.end());
    std::string graph = lead_filter(p.decode) + "," + join(gpu_chain(false, p, video), ",");
    args.insert(args.end(),
                {"-i", input, "-frames:v", "1", "-an", "-vf", graph, "-c:v", std::string(encoder)});
    DeviceArgs dev = encoder_device_args_on(encoder, device_, env_.os, env_.render_node);
    args.insert(args.end(), dev.output.begin(), dev.output.end());
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
  }

  // Runs a one-frame check on the given clip and records it under the stage name. If the clip
  // can't be built the check fails too, but *ran is then false, so the caller can tell "not
  // tested" from "tested and failed".
  bool gpu_check(std::string_view encoder, std::string_view stage, const ProbeInput& input,
                 const Pipeline& p, const VideoPlan& video, bool* ran = nullptr) {
    auto path = fixture(input);
    if (!path) {
      record(encoder, stage, 0, ProbeResult{.err = fail(path.error())});
      if (ran) *ran = false;
      return false;
    }
    if (ran) *ran = true;
    return record(encoder, stage, 0, run(gpu_check_args(encoder, *path, p, video), kListLimit));
  }

  // Builds the benchmark command for 1080p or 4K HDR from what the earlier checks stored in caps,
  // so those must be complete first.
  Args pipeline_args(const std::string& input, const hwdevice::Capabilities& caps,
                     bool four_k) const {
    auto p = pipeline_on_os(caps.hwaccel, caps.device, env_.os, env_.render_node);
    // The GPU path needs a pipeline and a passed scaling check, and for 4K a passed tone-mapping
    // check as well. Otherwise frames are filtered on the processor and uploaded if the encoder
    // wants them there.
    bool gpu = p && caps.gpu_filters && (!four_k || caps.gpu_tone_map);
    Args args;
    std::string graph;
    if (gpu) {
      args = p->decode;
      args.insert(args.end(), p->devices.begin(), p->devices.end());
      VideoPlan v = four_k
                        ? VideoPlan{.codec = "h264",
                                    .width = 3840,
                                    .height = 2160,
                                    .hdr = "hdr10",
                                    .bit_depth = 10,
                                    .tone_map = true}
                        : VideoPlan{.codec = "h264", .width = 1920, .height = 1080, .bit_depth = 8};
      graph = lead_filter(p->decode) + "," + join(gpu_chain(false, *p, v), ",");
    } else {
      // Only the input half of the device arguments is taken here; the output half is appended
      // below for both paths.
      args = encoder_device_args_on(caps.encoder, caps.device, env_.os, env_.render_node).input;
      graph = four_k ? "scale=3840:2160," + join(tone_map_filters(), ",") + ",format=yuv420p"
                     : "scale=1920:1080,format=yuv420p";
      if (auto up = encoder_upload_filter(caps.encoder, caps.device, false); !up.empty())
        graph += "," + up;
    }
    // The clips are shorter than the benchmark and therefore loop: 12 HDR frames run four times to
    // give 48, and 24 frames of 1080p run ten times to give 240.
    args.insert(args.end(),
                {"-stream_loop", "-1", "-i", input, "-an", "-vf", graph, "-c:v", caps.encoder});
    Args rate = four_k ? encoder_args(caps.encoder, 20'000'000, 2160, false)
                       : encoder_args(caps.encoder, 0, 1080, false);
    args.insert(args.end(), rate.begin(), rate.end());
    DeviceArgs dev = encoder_device_args_on(caps.encoder, caps.device, env_.os, env_.render_node);
    args.insert(args.end(), dev.output.begin(), dev.output.end());
    Args out = benchmark_output(four_k ? 48 : 240);
    args.insert(args.end(), out.begin(), out.end());
    return args;
  }

  // Only rkmpp is screened; other backends go straight to the benchmark. When it returns false, a
  // "4k-pipeline" diagnostic has already been recorded with the reason, so the caller need not add
  // one.
  bool four_k_worth_testing(const hwdevice::Capabilities& caps) {
    if (caps.hwaccel != "rkmpp") return true;
    if (!caps.gpu_tone_map) {
      record(caps.encoder, "4k-pipeline", 0,
             {.err = fail(Error::internal("not run: HDR can't be tone mapped on this board's GPU, "
                                          "and the processor is far too slow to map 4K"))});
      return false;
    }
    if (record(caps.encoder, "encode-2160p", 0,
               run(encoder_probe_args_at(caps.encoder, "3840x2160"), kListLimit)))
      return true;
    record(caps.encoder, "4k-pipeline", 0,
           {.err = fail(Error::internal("not run: the encoder can't encode a 2160p picture"))});
    return false;
  }

  // Returns the 4K HDR rate, or 0 if it could not be measured. A run cut off by its 30 s limit
  // counts as a failure here, whereas speed_1080 rates it from the frames it reported.
  double speed_4k(const hwdevice::Capabilities& caps) {
    auto input = fixture(kHdrInput);
    // Without GPU tone mapping the command falls back to processor filters, which need zscale.
    // This stops the run early with a clear reason instead of an FFmpeg filter error.
    if (input && !caps.gpu_tone_map && !caps.zscale)
      input = fail(Error::internal("no HDR-to-SDR filter path is available"));
    if (!input) {
      record(caps.encoder, "4k-pipeline", 0, {.err = fail(input.error())});
      return 0;
    }
    ProbeResult r = run(pipeline_args(*input, caps, true), std::chrono::seconds(30));
    double rate = 0;
    if (r.err) {
      auto fps = pipeline_fps(r.output, r.at, r.err, 48);
      if (fps)
        rate = *fps;
      else
        r.err = fail(fps.error());
    }
    record(caps.encoder, "4k-pipeline", rate, r);
    return r.err ? rate : 0;
  }

  // Returns the 1080p rate, or 0 on failure. A slow machine is still rated when the time limit
  // stops it: finishing 240 frames within the software limit of 5 s takes 48 fps, and anything
  // slower is judged by its progress reports so far.
  double speed_1080(const hwdevice::Capabilities& caps) {
    auto input = fixture(k1080Input);
    if (!input) {
      record(caps.encoder, "1080p-pipeline", 0, {.err = fail(input.error())});
      return 0;
    }
    bool software = caps.hwaccel == "software";
    const Duration limit = software ? std::chrono::seconds(5) : std::chrono::seconds(10);
    Args args;
    if (software) {
      args = {
          "-stream_loop", "-1",     "-i", *input, "-an", "-vf", "scale=1920:1080,format=yuv420p",
          "-c:v",         "libx264"};
      Args rate = encoder_args("libx264", 0, 1080, false);
      args.insert(args.end(), rate.begin(), rate.end());
      Args out = benchmark_output(240);
      args.insert(args.end(), out.begin(), out.end());
    } else {
      args = pipeline_args(*input, caps, false);
    }
    ProbeResult r = run(args, limit);
    // The context test separates the run's own limit from a caller that gave up; a cancelled probe
    // must not be rated as a slow machine.
    bool cut_short = !r.err && r.err.error().is(kDeadlineExceeded) && !ctx_.done();
    double rate = 0;
    Status err = r.err;
    if (r.err || cut_short) {
      auto fps = pipeline_fps(r.output, r.at, r.err, 240);
      if (fps) {
        rate = *fps;
        err = ok();
      } else {
        err = fail(fps.error());
      }
    }
    // Software that reported too little to be timed before the limit gets 1 fps and an ok status,
    // so it differs from the 0 returned for a failed run. Hardware in the same position keeps its
    // error.
    bool fallback = software && cut_short && !err;
    if (fallback) {
      rate = 1;
      err = ok();
    }
    r.err = err;
    record(caps.encoder, "1080p-pipeline", rate, r);
    // Set after record(), which leaves the detail of a successful run empty; back() is the entry
    // it has just appended.
    if (fallback)
      diagnostics.back().detail =
          fmt::format("too few frames were converted in {} to time them; counted as {} fps",
                      format_duration(limit), 1);
    return rate;
  }

 private:
  Context ctx_;
  std::string ffmpeg_;
  std::optional<int64_t> device_;
  ProbeEnv env_;
  // Empty until the first clip is built and again after remove_inputs().
  std::string dir_;
  // Outcome of each clip already attempted, by name; an error here is handed to later callers
  // unchanged.
  std::map<std::string, Status> inputs_;
};

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string repair_utf8(std::string_view s) {
  // Advances one byte after a bad one, so a broken sequence can give several marks. A text ending
  // in E2 82 gets two: E2 announces three bytes that are not there, and 82 can't start a
  // character.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool good = len > 0 && i + len <= s.size() && valid_utf8(s.substr(i, len));
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text. If it did not, replacing "ffmpeg" by "ffmpeg",
  // which happens when the command has no path, would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Turns an error into text for a diagnostic: shortens paths, adds a hint about device permissions
// where the backend and message fit, repairs the UTF-8 and limits the length.
std::string probe_detail(std::string text, std::string_view dir, std::string_view ffmpeg,
                         std::string_view encoder, std::string_view os,
                         const std::string& render_node_path) {
  if (!dir.empty()) replace_all(text, dir, "<hardware-probe>");
  replace_all(text, ffmpeg, "ffmpeg");
  std::string_view api = hwaccel_of(encoder);
  // The search omits the first letter so that it finds both "Permission denied" and "permission
  // denied".
  if ((api == "vaapi" || (api == "qsv" && os == "linux")) &&
      text.find("ermission denied") != std::string::npos && !render_node_path.empty())
    text += fmt::format(
        " (the server's user cannot open {}: it needs the group that owns the device, or in "
        "Docker pass --device /dev/dri and let the entrypoint add the group)",
        render_node_path);
  if (api == "rkmpp" && (text.find("MPP context") != std::string::npos ||
                         text.find("ermission denied") != std::string::npos))
    text +=
        " (on a Rockchip board, MPP needs /dev/mpp_service, /dev/rga, /dev/dma_heap and /dev/dri, "
        "and HDR tone mapping /dev/mali0: in Docker pass each with --device and start the "
        "container with --security-opt systempaths=unconfined and --security-opt "
        "apparmor=unconfined; the entrypoint adds the server's user to the groups that own them, "
        "elsewhere it needs those groups)";
  // The error may end in a tail cut at a byte count, mid-character.
  text = repair_utf8(text);
  // Keeps at most 2000 characters, counted as code points. Continuation bytes (10xxxxxx) are
  // skipped, so the cut falls on the first byte of character 2001 and never splits one. That holds
  // only because the text was repaired first.
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points++ == 2000) {
      text.resize(i);
      break;
    }
  }
  return text;
}

ProbeSlot& ProbeSlot::instance() {
  // One slot for the whole process: the GPU checks and benchmarks of every
  // probe and the software speed check share the machine.
  static ProbeSlot slot;
  return slot;
}

// Waits until the slot is free or the context ends. On success the caller must call release()
// exactly once; on failure it holds nothing and must not.
Status ProbeSlot::acquire(const Context& ctx) {
  // Wakes the waiter when the context ends. Taking the mutex before notifying prevents the wake-up
  // from falling between the waiter's test and its sleep. The hook is declared before the lock, so
  // on return the mutex is released before the hook is destroyed.
  auto hook = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_ || ctx.done(); });
  // An ended context wins even if the slot has just come free, so a cancelled caller does not
  // start work.
  if (!held_ && !ctx.done()) {
    held_ = true;
    return ok();
  }
  return fail(ctx.err().value_or(Error(kCanceled)));
}

void ProbeSlot::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

// Returns a function that runs FFmpeg under the caller's context with an added time limit. Output
// and line times are returned after a failure too, because a benchmark that timed out is rated
// from them.
ProbeRun probe_runner(std::string ffmpeg, bool low_priority) {
  return [ffmpeg = std::move(ffmpeg), low_priority](const Context& ctx, const Args& args,
                                                    Duration limit) {
    CancelSource run_ctx(ctx, limit);
    auto cmd = ffexec::command(run_ctx.context(), ffmpeg, ffexec::ffmpeg_args(args));
    cmd->low_priority = low_priority;
    LineClock clock;
    cmd->Stdout = &clock;
    Status st = cmd->run();
    ProbeResult r{.output = std::move(clock.text), .at = std::move(clock.at), .err = ok()};
    // The context's error takes precedence over the command's own: a process stopped at the limit
    // would otherwise look like an ordinary failure, and the callers' tests for kDeadlineExceeded
    // would not match.
    if (auto e = run_ctx.context().err())
      r.err = fail(*e);
    else
      r.err = st;
    return r;
  };
}

// Computes frames per second between the first progress report with a frame and the last report,
// which leaves out start-up time. With 8 frames at 0.5 s and 48 at 1.2 s, 40 frames in 0.7 s give
// 57.14, returned as 57.1.
Result<double> pipeline_fps(std::string_view output, const std::vector<Duration>& at,
                            const Status& err, int64_t frames) {
  bool timed_out = !err && err.error().is(kDeadlineExceeded);
  int64_t current = 0;
  bool have_first = false, ended = false;
  int64_t first_frames = 0, last_frames = 0;
  Duration first_time{0}, last_time{0};
  auto lines = split(output, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    if (line.starts_with("frame=")) {
      // FFmpeg writes frame= before the progress= line that closes a block, so the count is held
      // until that line supplies the time.
      current = parse_int(trim(line.substr(6))).value_or(0);
    } else if (line.starts_with("progress=") && i < at.size()) {
      if (!have_first && current > 0) {
        have_first = true;
        first_frames = current;
        first_time = at[i];
      }
      last_time = at[i];
      last_frames = current;
      ended = line.substr(9) == "end";
    }
  }
  // Accepts a run that ended with exactly the requested frames, or one that the time limit stopped
  // before it ended. An early end with fewer frames is an error, not a slow result.
  if (!((ended && last_frames == frames) || (!ended && timed_out)))
    return fail(
        Error::internal(fmt::format("the pipeline did not report all {} encoded frames", frames)));
  if (!have_first)
    return fail(Error::internal("the pipeline encoded no frame in the time the test allows"));
  // Needs two reports that differ in both count and time; this also keeps the division below from
  // dividing by zero.
  if (first_frames == last_frames || last_time <= first_time)
    return fail(Error::internal(fmt::format(
        "the pipeline reported {} frames at once, so they could not be timed", last_frames)));
  double seconds = std::chrono::duration<double>(last_time - first_time).count();
  double rate = static_cast<double>(last_frames - first_frames) / seconds;
  // Rounds down to a tenth, so a rate just under a threshold does not reach it: 47.96 becomes 47.9
  // and stays below the 48 asked for 4K.
  return std::floor(rate * 10) / 10;
}

// Runs the numbered steps in order, each building on what earlier ones stored in caps. Failures
// become diagnostics, not errors: the caller always gets capabilities, possibly little more than
// the defaults.
hwdevice::Capabilities detect_hardware_on(const Context& ctx, const std::string& ffmpeg,
                                          std::string_view preference,
                                          std::optional<int64_t> device, const ProbeEnv& env) {
  // A device of -1 means that none was chosen.
  if (device && *device == -1) device.reset();
  hwdevice::Capabilities caps = hwdevice::default_caps(ffmpeg);
  caps.detected = Time::now();
  HardwareProbe probe(ctx, ffmpeg, device, env);
  const std::string pref(preference);
  // Copies the diagnostics into the result, so it has to be called after the last record().
  auto finish = [&] {
    caps.diagnostics = probe.diagnostics;
    probe.remove_inputs();
    return caps;
  };

  // 1. Validation.
  if (Status st = hwdevice::validate_on(pref, device, probe.os()); !st) {
    probe.record(pref, "device", 0, {.err = st});
    return finish();
  }
  // 2. Encoder list.
  ProbeResult listed = probe.run({"-encoders"}, kListLimit);
  probe.encoders = listed.output;
  if (!listed.err) probe.record("ffmpeg", "encoders", 0, listed);
  // 3. Encoder tests.
  for (const auto& row : encoder_table()) {
    if (ctx.done()) break;
    if (!lists_word(probe.encoders, row.name)) continue;
    if (device && row.accel != "software" && row.accel != pref) continue;
    if (needs_render_node(row.accel, probe.os()) && probe.render_node_for(device).empty()) {
      std::string why =
          device ? fmt::format(
                       "/dev/dri/renderD{} does not exist; the render node number counts "
                       "from 0 at renderD128",
                       *device + 128)
                 : "no /dev/dri render node is visible; in Docker start the container with "
                   "--device /dev/dri";
      probe.record(row.name, "device", 0, {.err = fail(Error::internal(why))});
      continue;
    }
    // A listed hardware encoder only shows that FFmpeg was built with it, so it must encode a
    // frame on this machine. Software encoders are accepted from the listing.
    if (row.accel != "software") {
      ProbeResult r = probe.run(probe.encoder_probe_args_at(row.name, "256x256"), kListLimit);
      if (!probe.record(row.name, "encode", 0, r)) {
        probe.logger().info("hardware encoder not usable",
                            {{"encoder", std::string(row.name)}, {"err", r.err.error()}});
        continue;
      }
    }
    caps.encoders.emplace_back(row.name);
  }
  // No conversion of a play picks libx265, but a copied HEVC play's first
  // pictures, which a copy cannot begin on, are converted with it.
  if (lists_word(probe.encoders, "libx265")) caps.encoders.emplace_back("libx265");
  // 4. Filters.
  ProbeResult filters = probe.run({"-filters"}, kListLimit);
  if (!filters.err) probe.record("ffmpeg", "filters", 0, filters);
  caps.zscale = lists_word(filters.output, "zscale") && lists_word(filters.output, "tonemap");
  caps.tone_map = caps.zscale;
  caps.libass = lists_word(filters.output, "subtitles");
  caps.overlay = lists_word(filters.output, "overlay");
  caps.audio = hwdevice::audio_filters_from(filters.output);
  // 5. Dolby Vision tone mapping.
  if (lists_word(filters.output, "tonemapx")) {
    ProbeResult help = probe.run({"-h", "filter=tonemapx"}, kListLimit);
    // help.err converts to true on success, so this requires both a working help command and the
    // option in its text.
    caps.dovi_tone_map = help.err && help.output.find("apply_dovi") != std::string::npos;
  }
  // 6. Bitstream filters.
  {
    ProbeResult bsfs = probe.run({"-bsfs"}, kListLimit);
    // Compares whole words instead of using lists_word, because this listing puts a name directly
    // before the newline.
    std::istringstream words(bsfs.output);
    for (std::string w; words >> w;)
      if (w == "dovi_rpu") caps.dovi_strip = true;
  }
  // 7. Selection.
  auto select = [&](std::string_view api) {
    const auto* row = encoder_on(api, "h264");
    if (!row || !contains(caps.encoders, row->name)) return false;
    caps.encoder = std::string(row->name);
    caps.hwaccel = std::string(api);
    return true;
  };
  if (pref.empty() || pref == "auto") {
    for (auto api : candidates(probe.os()))
      if (select(api)) break;
  } else if (!select(pref) && pref != "software") {
    probe.logger().warn("requested hardware encoder unavailable; using software",
                        {{"requested", pref}});
    probe.record(pref, "selection", 0,
                 {.err = fail(Error::internal(
                      "requested hardware backend is unavailable on the selected adapter"))});
  }
  // 8. No H.264 encoder at all.
  if (caps.hwaccel == "software" && !contains(caps.encoders, "libx264")) {
    probe.record("libx264", "selection", 0,
                 {.err = fail(Error::internal(
                      "FFmpeg has no usable H.264 encoder; transcoding is unavailable"))});
    probe.logger().warn("ffmpeg has no usable H.264 encoder");
  }
  // 9. The GPU checks and benchmarks hold the probe slot.
  if (caps.hwaccel == "software" || ctx.done()) return finish();
  ProbeSlot& slot = ProbeSlot::instance();
  if (Status st = slot.acquire(ctx); !st) {
    probe.record(caps.encoder, "selection", 0, {.err = st});
    return finish();
  }
  // Declared only after acquire() succeeded, so the early return above can't release a slot that
  // someone else holds.
  struct Release {
    ProbeSlot& slot;
    ~Release() { slot.release(); }
  } release{slot};
  // 10. GPU checks.
  caps.device = device;
  if (auto p = pipeline_on_os(caps.hwaccel, device, probe.os(), probe.lookup())) {
    caps.gpu_filters =
        probe.gpu_check(caps.encoder, "decode-scale", kH264Input, *p,
                        {.codec = "h264", .width = 256, .height = 144, .bit_depth = 8});
    // The ten-bit and tone-mapping checks run only if plain scaling works.
    if (caps.gpu_filters) {
      bool ran = false;
      bool passed =
          probe.gpu_check(caps.encoder, "decode-scale-10bit", kHevc10Input, *p,
                          {.codec = "h264", .width = 256, .height = 144, .bit_depth = 10}, &ran);
      // Set only when the ten-bit check really ran and failed; a clip that could not be built says
      // nothing about the GPU.
      caps.ten_bit_on_cpu = ran && !passed;
      caps.gpu_tone_map = probe.gpu_check(caps.encoder, "decode-tonemap", kHdrInput, *p,
                                          {.codec = "h264",
                                           .width = 640,
                                           .height = 360,
                                           .hdr = "hdr10",
                                           .bit_depth = 10,
                                           .tone_map = true});
    }
    if (caps.gpu_tone_map) caps.tone_map = true;
  }
  // 11. HEVC encoder of the same API.
  if (const auto* row = encoder_on(caps.hwaccel, "hevc"); row && contains(caps.encoders, row->name))
    caps.hevc_encoder = std::string(row->name);
  // 12-14. Speed.
  if (probe.four_k_worth_testing(caps)) caps.speed4k = probe.speed_4k(caps);
  // 48 fps is twice the 24 fps of the test clip, so 2160p is allowed only with that much headroom
  // over real time.
  if (caps.speed4k >= 48.0) caps.max_height = 2160;
  // The 1080p benchmark is needed only when 4K gave no rate at all; even a slow 4K result skips
  // it.
  if (caps.speed4k == 0 && !ctx.done()) caps.speed1080 = probe.speed_1080(caps);
  return finish();
}

// Times the libx264 conversion under the gate and returns the rate with its diagnostics. A
// benchmark that fails still returns successfully with 0 fps, and the diagnostics hold the reason.
Result<SoftwareSpeed> measure_software_speed(const Context& ctx, const std::string& ffmpeg,
                                             const log::Logger& logger, const ProbeRun& run,
                                             const bgwork::Gate& gate) {
  SoftwareSpeed kept;
  Status st = gate.run(ctx, [&](const Context& attempt) -> Status {
    ProbeSlot& slot = ProbeSlot::instance();
    TRY(slot.acquire(attempt));
    // Declared before the probe, so it is destroyed after it: the clips are deleted while the slot
    // is still held.
    struct Release {
      ProbeSlot& slot;
      ~Release() { slot.release(); }
    } release{slot};
    HardwareProbe probe(attempt, ffmpeg, std::nullopt,
                        ProbeEnv{.run = run, .run_low = run, .log = &logger});
    // Stands in for the listing step. The spaces are required, because lists_word() looks for the
    // name with one on each side.
    probe.encoders = " libx264 ";
    hwdevice::Capabilities caps;
    caps.encoder = "libx264";
    caps.hwaccel = "software";
    double fps = probe.speed_1080(caps);
    // Checked after the benchmark and before the result is kept, so a rate measured while
    // foreground work competed for the processor is dropped.
    if (gate.busy && gate.busy()) return fail(bgwork::kErrForegroundWork);
    kept = SoftwareSpeed{.fps = fps, .diagnostics = probe.diagnostics};
    return ok();
  });
  if (!st) return fail(st.error());
  return kept;
}

// Entry point with the real environment: a normal and a low-priority FFmpeg runner, the platform's
// name and a render node lookup that touches the file system.
hwdevice::Capabilities detect_on_device(const Context& ctx, const std::string& ffmpeg,
                                        std::string_view backend, std::optional<int64_t> device,
                                        const log::Logger& logger) {
  ProbeEnv env{.run = probe_runner(ffmpeg, false),
               .run_low = probe_runner(ffmpeg, true),
               .os = std::string(platform::kOSName),
               // An explicit device's node is checked here, so a missing one
               // is reported instead of failing later in FFmpeg.
               .render_node =
                   [](std::optional<int64_t> d) {
                     // The empty string is what the encoder tests in detect_hardware_on() take as
                     // "no render node". Without an explicit device the path is passed on
                     // unchecked.
                     std::string p = render_node(d);
                     std::error_code ec;
                     if (d && !std::filesystem::exists(p, ec)) return std::string();
                     return p;
                   },
               .log = &logger};
  return detect_hardware_on(ctx, ffmpeg, backend, device, env);
}

}  // namespace vc::playback
