/*
 * Turns uname's two strings into a Host, applies the platform rule to it and wraps the outcome in
 * a report. Parsing, rule and report are separate steps, so each can be fed made-up values; only
 * current touches the real machine. A failure to read the host travels on as a Result and ends up
 * as the report's reason.
 */
#include "tray/platform_check.h"

#include <sys/utsname.h>

#include <charconv>

#include "base/io.h"

namespace vc::tray {
namespace {

// The leading number of text, moving text past it and one dot.
std::optional<uint32_t> number(std::string_view& text) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // No leading digit, or a number too big for 32 bits.
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  if (text.starts_with('.')) text.remove_prefix(1);
  return n;
}

}  // namespace

// A higher major passes with any minor: 7.0 is allowed, 6.0 is not.
bool allowed(const Host& h) {
  return h.native_machine == kMachineX64 && h.product_type == 1 &&
         (h.major > 6 || (h.major == 6 && h.minor >= 1));
}

Result<Host> host_from(std::string_view release, std::string_view machine) {
  std::string_view rest = release;
  auto major = number(rest);
  auto minor = number(rest);
  if (!major || !minor)
    return fail(Error::invalid("read the kernel version: " + std::string(release)));
  // "6.1.0-13-amd64" gives 6, 1 and 0, stopping at the dash. A missing third number counts as 0,
  // and only the low 16 bits are kept, so 65537 becomes 1.
  Host h{.major = *major, .minor = *minor, .build = number(rest).value_or(0) & 0xFFFF};
  if (machine == "x86_64") h.native_machine = kMachineX64;
  if (machine == "aarch64") h.native_machine = kMachineArm64;
  return h;
}

Result<Host> current() {
  utsname u{};
  if (::uname(&u) != 0) return fail(Error::from_errno(errno, "uname"));
  return host_from(u.release, u.machine);
}

Report inspect(const Result<Host>& host) {
  Report r;
  // allowed and desktop_supported keep their default of false here.
  if (!host) {
    r.reason = "Could not check this PC: " + host.error().message() + "\n\n" +
               std::string(kPlatformReason);
    return r;
  }
  r.host = *host;
  r.desktop_supported = allowed(*host);
  r.allowed = r.desktop_supported;
  if (!r.allowed) r.reason = std::string(kPlatformReason);
  return r;
}

Report inspect() {
  return inspect(current());
}

Status write_report(const Report& r, const std::string& path) {
  return io::write_file_atomic(path, json::serialize_indented(json::to_value(r), 2) + "\n", 0600);
}

}  // namespace vc::tray
