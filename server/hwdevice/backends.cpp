/*
 * Looks backend names up in kBackends and decides whether an explicit adapter index may go with a
 * backend on a platform. The name lookup runs through index, and validate is validate_on with the
 * running platform filled in.
 */
#include "hwdevice/backends.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/os.h"

namespace vc::hwdevice {

int index(std::string_view backend) {
  for (size_t i = 0; i < kBackends.size(); ++i)
    if (kBackends[i] == backend) return static_cast<int>(i);
  return -1;
}

bool known(std::string_view backend) {
  return index(backend) != -1;
}

std::string backend_list() {
  std::string out;
  for (size_t i = 0; i < kBackends.size(); ++i) {
    // Only the last name meets i + 1 == size, so it is joined with " or " and the earlier ones
    // with a comma.
    if (i > 0) out += i + 1 == kBackends.size() ? " or " : ", ";
    out += kBackends[i];
  }
  return out;
}

Status validate(std::string_view backend, std::optional<int64_t> device) {
  return validate_on(backend, device, platform::kOSName);
}

Status validate_on(std::string_view backend, std::optional<int64_t> device,
                   std::string_view platform) {
  // An unknown name fails here even when no device is given.
  if (!backend.empty() && !known(backend))
    return fail(Error::invalid("unknown hardware backend " + quote(backend)));
  if (!device || *device == -1) return ok();
  // The upper bound is the largest signed 32-bit value, so 2147483648 is refused.
  if (*device < 0 || *device > 2147483647)
    return fail(
        Error::invalid("hardware device must be -1 (default) or a nonnegative adapter index"));
  if (backend == "amf") {
    if (platform == "windows") return ok();
    return fail(Error::invalid(
        fmt::format("explicit {} adapter indices are supported on Windows only", backend)));
  }
  if (backend == "qsv") {
    if (platform == "windows" || platform == "linux") return ok();
    return fail(Error::invalid(fmt::format(
        "explicit {} adapter indices are supported on Windows and Linux only", backend)));
  }
  if (backend == "nvenc") return ok();
  if (backend == "vaapi") {
    if (platform == "linux") return ok();
    return fail(Error::invalid(
        fmt::format("explicit {} render nodes are supported on Linux only", backend)));
  }
  // Reached by auto, software, videotoolbox, rkmpp and the empty backend once an index of 0 or
  // more is given.
  return fail(
      Error::invalid("an explicit adapter requires nvenc, qsv, vaapi or amf; choose a hardware "
                     "backend before its device"));
}

}  // namespace vc::hwdevice
