// transcoder.json: the last detected capabilities with the facts they were
// made for (the FFmpeg file, the hardware preference, the machine), so a
// start with the same facts serves them at once while detecting again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "hwdevice/hwcaps.h"

namespace vc::hwdevice {

inline constexpr int64_t kCapsRevision = 6;

// Compared whole: a stored record applies only when every field is equal.
// The zero key means none could be made; nothing is read or written then.
struct CapsKey {
  int64_t revision = 0;
  int64_t device = 0;  // -1 for none
  std::string path;    // absolute path of the FFmpeg file found
  int64_t size = 0;
  int64_t mod_time = 0;  // nanoseconds since 1970
  std::string version;   // first line of "-version", trimmed
  std::string pref;      // the hardware preference as stored
  int64_t cpus = 0;
  int64_t cpu_quota = 0;  // always 0 here

  bool zero() const { return *this == CapsKey{}; }
  static constexpr json::FieldOption json_options[] = {
      {"cpus", json::kOmitEmpty},
      {"cpu_quota", json::kOmitEmpty},
  };
  bool operator==(const CapsKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(CapsKey, (),
                      (revision, device, path, size, mod_time, version, pref, cpus, cpu_quota))

// The zero key on any failure (FFmpeg not found, unreadable, -version failing
// within 15 s).
CapsKey caps_key_for_device(const Context& ctx, const std::string& ffmpeg, std::string_view pref,
                            std::optional<int64_t> device);
std::optional<Capabilities> load_caps(const std::string& file, const CapsKey& key);
// Writes beside the target under "<name>.<random>.tmp" and renames it into
// place; failures are silent and leave no temporary file.
void store_caps(const std::string& file, const CapsKey& key, const Capabilities& caps);

}  // namespace vc::hwdevice
