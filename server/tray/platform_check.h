// The desktop platform rule: what this machine reports (kernel version and
// processor, through uname), whether the desktop app may run here, and the
// report written for installers.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vc::tray {

inline constexpr uint16_t kMachineX64 = 34404;    // 0x8664
inline constexpr uint16_t kMachineArm64 = 43620;  // 0xAA64

inline constexpr std::string_view kPlatformReason =
    "VellumCast requires Linux 6.1 or later on an x64 PC.\n\nUpdate the system or use a "
    "supported PC to run the desktop app.";

struct Host {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;           // the kernel's patch level
  uint8_t product_type = 1;     // a workstation
  uint16_t native_machine = 0;  // x86_64 34404, aarch64 43620, else 0
};
BOOST_DESCRIBE_STRUCT(Host, (), (major, minor, build, product_type, native_machine))

struct Report {
  Host host;
  bool desktop_supported = false;
  bool ci_only = false;  // always false
  bool allowed = false;
  std::string reason;  // left out when allowed
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Report, (), (host, desktop_supported, ci_only, allowed, reason))
constexpr json::KeyCase json_key_case(const Host*) {
  return json::KeyCase::LowerCamel;
}
constexpr json::KeyCase json_key_case(const Report*) {
  return json::KeyCase::LowerCamel;
}

// Kernel 6.1 or later on x64.
bool allowed(const Host& h);
// The host from uname's release ("6.1.0-13-amd64") and machine.
Result<Host> host_from(std::string_view release, std::string_view machine);
// This machine's host.
Result<Host> current();
// The report for a host or the failure to read it.
Report inspect(const Result<Host>& host);
Report inspect();

// The report as two-space JSON and a line feed, written 0600.
Status write_report(const Report& r, const std::string& path);

}  // namespace vc::tray
