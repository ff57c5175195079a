/*
 * Answers three tool subcommands by writing a report to the caller's output and returning a
 * Status. The adapter listing and the probe take an optional scanner, which may be null or empty,
 * while the folder listing reads the server's database directly. Each call builds its own state,
 * so the commands share nothing. Both hardware commands write their JSON before they check for
 * cancellation, so a caller can receive a complete report together with an error.
 */
#include "cmd/server/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <set>

#include "base/json.h"
#include "base/log_handlers.h"
#include "base/text.h"
#include "cmd/server/commands.h"
#include "db/pool.h"
#include "db/queries.h"
#include "hwdevice/backends.h"
#include "library/library.h"
#include "platform/os.h"
#include "playback/commands/hardware_probe.h"

namespace vc::cmd {
namespace {

struct Folder {
  std::string path;
  std::string library;
  bool write = false;
  static constexpr json::FieldOption json_options[] = {
      {"write", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Folder, (), (path, library, write))

std::string own_executable() {
  char buf[4096];
  // readlink does not end the buffer with a null, so the string is built from the returned length.
  // A failed call returns -1 and yields an empty text.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

#if defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "amd64";
#endif

struct ProbeFlags {
  // Resolved when the struct is built. A value given with -ffmpeg replaces it and is used exactly
  // as typed, without another lookup beside the program.
  std::string ffmpeg = config::resolve_tool("ffmpeg");
  std::string hwaccel = "auto";
  // probe_command turns -1 into an absent device, so typing "-device -1" equals leaving the flag
  // out.
  int64_t device = -1;
  bool help = false;
  size_t rest = 0;  // arguments left after the flags
};

std::string probe_usage() {
  return "Usage of probe-transcoder:\n"
         "  -device int\n"
         "    \tbackend-specific adapter index; -1 uses its default (default -1)\n"
         "  -ffmpeg string\n"
         "    \tFFmpeg binary to test (bundled binary preferred) (default " +
         quote(config::resolve_tool("ffmpeg")) +
         ")\n"
         "  -hwaccel string\n"
         "    \t" +
         hwdevice::backend_list() + " (default \"auto\")\n";
}

// Flags with one or two dashes, the value after "=" or as the next
// argument; parsing stops at the first word that is not a flag or at "--".
// Usage goes to err for help and for every parse error.
Result<ProbeFlags> parse_probe_flags(std::span<const std::string> args, io::Writer& err) {
  ProbeFlags f;
  auto usage_error = [&](std::string message) -> Result<ProbeFlags> {
    (void)err.write(message + "\n" + probe_usage());  // best effort, the error is returned
    return fail(cmd::usage_error(std::move(message)));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      // Steps over the "--" itself so that it is not counted in rest.
      ++i;
      break;
    }
    // A lone "-" is too short to be a flag, so it ends parsing and counts as a leftover argument.
    if (a.size() < 2 || a[0] != '-') break;
    // Strips one or two dashes. "---x" leaves "-x" here, which the next check rejects as bad
    // syntax.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return usage_error("bad flag syntax: " + std::string(a));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // The value has to be copied before name is cut at the "=". "--hwaccel=auto" gives "auto"
      // and then "hwaccel"; "-ffmpeg=" gives a present but empty value, so the next argument is
      // not consumed.
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      (void)err.write(probe_usage());  // best effort: help has no error to return
      // Help ends parsing at once: later arguments are not looked at, but a bad flag before it has
      // already failed.
      f.help = true;
      return f;
    }
    if (name != "ffmpeg" && name != "hwaccel" && name != "device")
      return usage_error("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= args.size()) return usage_error("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, which is what lets "-device -1" work.
      value = args[++i];
    }
    if (name == "ffmpeg") {
      f.ffmpeg = *value;
    } else if (name == "hwaccel") {
      f.hwaccel = *value;
    } else {
      auto n = parse_int(*value);
      if (!n)
        return usage_error("invalid value " + quote(*value) + " for flag -device: parse error");
      f.device = *n;
    }
  }
  // For {"-device", "2", "x"} the loop stops with i at 2, so rest is 1 and probe_command refuses
  // the call.
  f.rest = args.size() - i;
  return f;
}

}  // namespace

hwdevice::Scanner new_adapter_scanner() {
  return hwdevice::new_scanner(own_executable());
}

Status gpu_adapters_command(const Context& ctx, std::span<const std::string> args, io::Writer& out,
                            const hwdevice::Scanner* scanner) {
  if (args.size() == 2 && args[0] == "--native") {
    auto listing = TRY(hwdevice::write_native(args[1]));
    return out.write(listing + "\n");
  }
  if (!args.empty()) return fail(usage_error("gpu-adapters takes no flags"));
  hwdevice::Inventory inv;
  // Without a usable scanner the default inventory is printed rather than an error.
  if (scanner && *scanner) inv = (*scanner)(ctx);
  TRY(out.write(json::serialize_indented(json::to_value(inv)) + "\n"));
  return ctx.check();
}

Status folders_command(const Context& ctx, const config::Env& env, io::Writer& out) {
  auto cfg = TRY(config::load(env));
  const std::string db_path = cfg.layout().database();
  struct stat st {};
  // Checked before the pool is opened, so that a folder without a database is reported as having
  // no server.
  if (::stat(db_path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "stat " + db_path).wrap("no server in " + cfg.data_dir));
  auto pool = TRY(db::open_busy(db_path, std::chrono::seconds(5)));
  db::Queries q(*pool);
  auto entries = library::each_folder(ctx, q);
  if (!entries) {
    pool->close();
    return fail(entries.error());
  }
  std::set<int64_t> recording;
  // The recording settings are optional: a failed read, an empty value or text that is not a JSON
  // object just leaves the set empty, and no folder is marked.
  if (auto raw = q.get_setting(ctx, "livetv.recording.settings"); raw && !raw->empty()) {
    if (auto v = json::parse(*raw); v && v->is_object()) {
      for (const char* key : {"tvLibraryId", "movieLibraryId"}) {
        if (const auto* id = v->as_object().if_contains(key)) {
          // A parsed JSON number can be held as any of three kinds, for example 7 as a signed
          // integer and 7.0 as a double. Other kinds of value are ignored.
          if (id->is_int64())
            recording.insert(id->as_int64());
          else if (id->is_uint64())
            recording.insert(static_cast<int64_t>(id->as_uint64()));
          else if (id->is_double())
            recording.insert(static_cast<int64_t>(id->as_double()));
        }
      }
    }
  }
  pool->close();
  std::vector<Folder> list;
  for (const auto& e : *entries) {
    if (e.path.empty()) continue;
    list.push_back({e.path, e.name, recording.contains(e.id)});
  }
  return out.write(json::serialize_indented(json::to_value(list)) + "\n");
}

Status probe_command(const Context& parent, std::span<const std::string> args, io::Writer& out,
                     io::Writer& err, const hwdevice::Scanner* scanner) {
  auto flags = parse_probe_flags(args, err);
  if (!flags) return fail(flags.error());
  if (flags->help) return ok();
  if (flags->ffmpeg.empty()) return fail(Error::invalid("FFmpeg path must not be empty"));
  if (flags->rest > 0) return fail(Error::invalid("probe-transcoder takes flags only"));
  if (!hwdevice::known(flags->hwaccel))
    return fail(Error::invalid("unknown hardware backend " + quote(flags->hwaccel)));
  std::optional<int64_t> device;
  if (flags->device != -1) device = flags->device;
  TRY(hwdevice::validate(flags->hwaccel, device));

  // One 120-second limit covers the adapter scan and the FFmpeg detection together, and cancelling
  // the parent ends both.
  CancelSource src(parent, std::chrono::seconds(120));
  const Context& ctx = src.context();
  std::optional<hwdevice::Inventory> adapters;
  if (scanner && *scanner) adapters = (*scanner)(ctx);
  // The deleter does nothing because the caller owns err; the logger must therefore not outlive
  // this call.
  auto sink = std::shared_ptr<io::Writer>(&err, [](io::Writer*) {});
  log::Logger logger = log::new_logger("info", "text", sink);
  hwdevice::Capabilities caps =
      playback::detect_on_device(ctx, flags->ffmpeg, flags->hwaccel, device, logger);

  json::object report;
  report.emplace("version", std::string(kVersion));
  report.emplace("platform", std::string(platform::kOSName) + "/" + std::string(kArch));
  report.emplace("preference", flags->hwaccel);
  if (device) report.emplace("requestedDevice", *device);
  report.emplace("capabilities", json::to_value(caps));
  report.emplace("diagnostics", json::to_value(caps.diagnostics));
  // The key is absent when no scanner was supplied, which differs from a scan that found nothing.
  if (adapters) report.emplace("hardwareAdapters", json::to_value(*adapters));
  TRY(out.write(json::serialize_indented(report) + "\n"));
  TRY(ctx.check());
  // The report is already written at this point, so its diagnostics are available when the chosen
  // encoder is not among the detected ones.
  if (std::find(caps.encoders.begin(), caps.encoders.end(), caps.encoder) == caps.encoders.end())
    return fail(Error::internal("no usable H.264 encoder; inspect the probe diagnostics"));
  return ok();
}

}  // namespace vc::cmd
