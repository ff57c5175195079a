/*
 * Keeps detected capabilities in a JSON file and hands them back only while the facts they were
 * stored under still hold. caps_key_for_device gathers those facts, store_caps writes them beside
 * the record, and load_caps compares them as a whole before it returns anything. Failures surface
 * as a zero key or an empty optional, not as an error.
 */
#include "hwdevice/caps_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "platform/process.h"

namespace vc::hwdevice {
namespace {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// The file's members: the record's JSON form, then its private facts under
// keys of their own.
struct CapsFile {
  CapsKey key;
  Capabilities caps;
  // Capabilities does not describe these members for JSON, so encoding caps alone would lose them.
  // A new one has to be added here, in the describe list, in load_caps and in store_caps, or it
  // comes back as its default.
  bool zscale = false;
  bool gpu_tone_map = false;
  bool dovi_strip = false;
  bool ten_bit_on_cpu = false;
  AudioFilters audio_filters;
  double speed1080 = 0;
  std::vector<HardwareDiagnostic> diagnostics;

  static constexpr json::FieldOption json_options[] = {
      {"ten_bit_on_cpu", json::kOmitEmpty, "tenBitOnCPU"},
      {"speed1080", json::kOmitEmpty},
      {"diagnostics", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(CapsFile, (),
                      (key, caps, zscale, gpu_tone_map, dovi_strip, ten_bit_on_cpu, audio_filters,
                       speed1080, diagnostics))

}  // namespace

CapsKey caps_key_for_device(const Context& ctx, const std::string& ffmpeg, std::string_view pref,
                            std::optional<int64_t> device) {
  auto found = platform::look_path(ffmpeg);
  if (!found) return {};
  std::string path = *found;
  std::error_code ec;
  // If the path can't be made absolute, the path as found is used.
  if (auto abs = std::filesystem::absolute(path, ec); !ec) path = abs.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  CancelSource limit(ctx, std::chrono::seconds(15));
  auto cmd = ffexec::command(limit.context(), ffmpeg, ffexec::ffmpeg_args({"-version"}));
  auto out = cmd->output();
  if (!out.status) return {};
  std::string_view text = out.out;
  // Only the first line enters the key; output without a line break is taken whole.
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  // A missing device becomes -1, so it gives the same key as an explicit -1. The modification time
  // joins seconds and nanoseconds: 2 s and 5 ns become 2000000005.
  return CapsKey{
      .revision = kCapsRevision,
      .device = device.value_or(-1),
      .path = path,
      .size = static_cast<int64_t>(st.st_size),
      .mod_time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .version = std::string(trim(text)),
      .pref = std::string(pref),
      .cpus = static_cast<int64_t>(std::thread::hardware_concurrency()),
  };
}

std::optional<Capabilities> load_caps(const std::string& file, const CapsKey& key) {
  if (file.empty() || key.zero()) return std::nullopt;
  auto text = io::read_file(file);
  if (!text) return std::nullopt;
  auto stored = json::decode<CapsFile>(*text);
  // A record without an encoder is refused even when its key matches.
  if (!stored || stored->key != key || stored->caps.encoder.empty()) return std::nullopt;
  Capabilities caps = std::move(stored->caps);
  // The decoded caps hold only defaults for these members, so they are filled from the file's own
  // keys.
  caps.zscale = stored->zscale;
  caps.gpu_tone_map = stored->gpu_tone_map;
  caps.dovi_strip = stored->dovi_strip;
  caps.ten_bit_on_cpu = stored->ten_bit_on_cpu;
  caps.audio = stored->audio_filters;
  caps.speed1080 = stored->speed1080;
  caps.diagnostics = std::move(stored->diagnostics);
  return caps;
}

void store_caps(const std::string& file, const CapsKey& key, const Capabilities& caps) {
  if (file.empty() || key.zero()) return;
  CapsFile out{.key = key,
               .caps = caps,
               .zscale = caps.zscale,
               .gpu_tone_map = caps.gpu_tone_map,
               .dovi_strip = caps.dovi_strip,
               .ten_bit_on_cpu = caps.ten_bit_on_cpu,
               .audio_filters = caps.audio,
               .speed1080 = caps.speed1080,
               .diagnostics = caps.diagnostics};
  // A lost store only costs a detection at the next start.
  (void)io::write_file_atomic(file, json::encode(out), 0600);
}

}  // namespace vc::hwdevice
