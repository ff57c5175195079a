// The hardware encoding backends a transcode may ask for, and the check of a
// backend together with an explicit adapter index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vc::hwdevice {

// In this order; messages and indexes depend on it.
inline constexpr std::array<std::string_view, 8> kBackends = {
    "auto", "software", "videotoolbox", "nvenc", "qsv", "vaapi", "amf", "rkmpp"};

// Position in kBackends, or -1.
int index(std::string_view backend);
bool known(std::string_view backend);
// "auto, software, videotoolbox, nvenc, qsv, vaapi, amf or rkmpp".
std::string backend_list();

// validate_on for the running platform (platform::kOSName).
Status validate(std::string_view backend, std::optional<int64_t> device);
// Checks a backend and an optional adapter index for a platform ("windows",
// "linux", "darwin"…). An empty backend and an absent or -1 device pass.
Status validate_on(std::string_view backend, std::optional<int64_t> device,
                   std::string_view platform);

}  // namespace vc::hwdevice
