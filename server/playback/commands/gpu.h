// FFmpeg arguments that open a GPU, decode on it, keep frames there through
// scaling and tone mapping, and hand them to the encoder; the adapter
// substitution; and the processor's HDR-to-SDR chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playback/decision/records.h"

namespace vc::playback {

enum class GpuChain { VideoToolbox, Cuda, QuickSync, Vaapi, OpenCl, Rga };

struct Pipeline {
  std::vector<std::string> decode;   // decode on the GPU and keep frames there
  std::vector<std::string> devices;  // "-init_hw_device", device text, "-filter_hw_device", name
  std::string upload;                // format and upload filter that begins every chain
  bool size_expr = false;            // the scaler takes "-2" widths and capped heights
  GpuChain chain = GpuChain::Cuda;
};

// The render node of a device ("/dev/dri/renderD" + 128 + N, unchecked), or
// without one the first of renderD128..135 that exists; empty when none.
using RenderNodeLookup = std::function<std::string(std::optional<int64_t>)>;
std::string render_node(std::optional<int64_t> device);

// The pipeline of an API with the adapter substituted; none for "software"
// and unknown APIs. `os` is "windows", "linux" or "darwin".
std::optional<Pipeline> pipeline_on_os(std::string_view api, std::optional<int64_t> device,
                                       std::string_view os, const RenderNodeLookup& lookup);
// For the running platform.
std::optional<Pipeline> pipeline_on(std::string_view api, std::optional<int64_t> device);

struct DeviceArgs {
  std::vector<std::string> input;   // before the input
  std::vector<std::string> output;  // after the encoder
  bool operator==(const DeviceArgs&) const = default;
};
// For frames that reach the encoder from the processor.
DeviceArgs encoder_device_args_on(std::string_view encoder, std::optional<int64_t> device,
                                  std::string_view os, const RenderNodeLookup& lookup);
DeviceArgs encoder_device_args(std::string_view encoder, std::optional<int64_t> device);
std::string encoder_upload_filter(std::string_view encoder, std::optional<int64_t> device,
                                  bool ten_bit);

// VA-API always, Quick Sync on Linux.
bool needs_render_node(std::string_view api, std::string_view os);

std::vector<std::string> size_options(bool expressions, const VideoPlan& video);
std::string tone_map_options(std::string_view format);
// The upload filter and the API's filters; with `download`, back to system
// memory in the encoder's pixel format. Callers join with commas.
std::vector<std::string> gpu_chain(bool download, const Pipeline& p, const VideoPlan& video);
std::vector<std::string> tone_map_filters();

}  // namespace vc::playback
