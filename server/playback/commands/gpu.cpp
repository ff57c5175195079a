/*
 * Turns an API name and an adapter number into FFmpeg device arguments, and a video plan into a
 * filter chain that runs on that device. pipeline_on_os copies a table row and rewrites its device
 * text; gpu_chain then starts from that row's upload step, adds scaling and tone mapping for its
 * chain kind and can bring frames back to system memory. Frames that come from system memory take
 * another path: encoder_device_args opens the device and encoder_upload_filter moves them onto it.
 * The table is the one piece of shared state and stays constant once built.
 */
#include "playback/commands/gpu.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "base/text.h"
#include "platform/os.h"
#include "playback/commands/encoders.h"

namespace vc::playback {
namespace {

// A row's short device name, such as cu, must match in -init_hw_device, -filter_hw_device and,
// where present, -hwaccel_device, because FFmpeg links them by it. The upload formats list the GPU
// format beside nv12 and p010le, so frames already on the GPU pass through hwupload while
// software-decoded ones are uploaded.
const std::map<std::string, Pipeline, std::less<>>& pipelines() {
  static const std::map<std::string, Pipeline, std::less<>> table = {
      {"videotoolbox",
       {{"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox_vld"},
        {"-init_hw_device", "videotoolbox=vt", "-filter_hw_device", "vt"},
        "format=nv12|p010le|videotoolbox_vld,hwupload",
        true,
        GpuChain::VideoToolbox}},
      {"nvenc",
       {{"-hwaccel", "cuda", "-hwaccel_device", "cu", "-hwaccel_output_format", "cuda"},
        {"-init_hw_device", "cuda=cu", "-filter_hw_device", "cu"},
        "format=nv12|p010le|cuda,hwupload",
        true,
        GpuChain::Cuda}},
      {"qsv",
       {{"-hwaccel", "qsv", "-hwaccel_device", "qs", "-hwaccel_output_format", "qsv"},
        {"-init_hw_device", "qsv=qs", "-filter_hw_device", "qs"},
        "format=nv12|p010le|qsv,hwupload=extra_hw_frames=64",
        false,
        GpuChain::QuickSync}},
      {"vaapi",
       {{"-hwaccel", "vaapi", "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"},
        {"-init_hw_device", "vaapi=va", "-filter_hw_device", "va"},
        "format=nv12|p010le|vaapi,hwupload",
        true,
        GpuChain::Vaapi}},
      {"amf",
       {{"-hwaccel", "d3d11va", "-hwaccel_device", "dx", "-hwaccel_output_format", "d3d11"},
        {"-init_hw_device", "d3d11va=dx", "-filter_hw_device", "dx"},
        "format=nv12|p010le|d3d11,hwupload",
        false,
        GpuChain::OpenCl}},
      {"rkmpp",
       {{"-hwaccel", "rkmpp", "-hwaccel_device", "rk", "-hwaccel_output_format", "drm_prime"},
        {"-init_hw_device", "rkmpp=rk", "-filter_hw_device", "rk"},
        "format=nv12|p010le|drm_prime,hwupload",
        true,
        GpuChain::Rga}},
  };
  return table;
}

std::string with_options(std::string_view filter, const std::vector<std::string>& options) {
  return std::string(filter) + "=" + join(options, ":");
}

// Both the GPU format and the final download format in gpu_chain depend on this test, so they stay
// ten-bit or eight-bit together.
bool keeps_hdr(const VideoPlan& v) {
  return v.codec == "hevc" && !v.hdr.empty() && !v.tone_map;
}

struct ChainResult {
  std::vector<std::string> filters;
  std::string download;
};

// f is the format the frames should end in. The size options are empty when the plan sets no
// usable size, so a branch that adds nothing to them checks first; otherwise with_options would
// write a filter name with a bare equals sign.
ChainResult chain_filters(GpuChain chain, const VideoPlan& v, bool tone_map, const std::string& f) {
  ChainResult out;
  out.download = f;
  auto plus = [](std::vector<std::string> o, std::initializer_list<std::string> more) {
    o.insert(o.end(), more);
    return o;
  };
  switch (chain) {
    case GpuChain::VideoToolbox: {
      auto o = size_options(true, v);
      if (tone_map)
        out.filters.push_back(with_options(
            "scale_vt",
            plus(o, {"color_matrix=bt709", "color_primaries=bt709", "color_transfer=bt709"})));
      else if (!o.empty())
        out.filters.push_back(with_options("scale_vt", o));
      // scale_vt is given no format option, so the download format follows the plan's bit depth
      // instead of f: 10 gives p010le, 8 gives nv12.
      out.download = v.bit_depth > 8 ? "p010le" : "nv12";
      break;
    }
    case GpuChain::Cuda: {
      auto o = size_options(true, v);
      if (tone_map) {
        // No format is set on the scaler here, so ten-bit input reaches tonemap_cuda at full depth
        // and the conversion to f happens there.
        if (!o.empty()) out.filters.push_back(with_options("scale_cuda", o));
        out.filters.push_back("tonemap_cuda=" + tone_map_options(f));
      } else {
        out.filters.push_back(with_options("scale_cuda", plus(o, {"format=" + f})));
      }
      break;
    }
    case GpuChain::QuickSync: {
      // One vpp_qsv pass does size, format and tone mapping. Expressions are off, so a plan with a
      // height but no width keeps the source size.
      auto o = plus(size_options(false, v), {"format=" + f});
      if (tone_map)
        o = plus(o, {"tonemap=1", "out_color_matrix=bt709", "out_color_primaries=bt709",
                     "out_color_transfer=bt709"});
      out.filters.push_back(with_options("vpp_qsv", o));
      break;
    }
    case GpuChain::Vaapi: {
      auto o = size_options(true, v);
      if (tone_map) {
        if (!o.empty())
          out.filters.push_back(with_options("scale_vaapi", plus(o, {"format=p010"})));
        out.filters.push_back("tonemap_vaapi=format=" + f + ":t=bt709:m=bt709:p=bt709");
      } else {
        out.filters.push_back(with_options("scale_vaapi", plus(o, {"format=" + f})));
      }
      break;
    }
    case GpuChain::OpenCl: {
      auto o = size_options(false, v);
      // The frames are D3D11 surfaces and the filters are OpenCL, so they are mapped across first
      // and mapped back with reverse=1 at the end, which gives the encoder D3D11 frames again.
      out.filters.push_back("hwmap=derive_device=opencl:mode=read");
      if (tone_map) {
        if (!o.empty()) out.filters.push_back(with_options("scale_opencl", o));
        out.filters.push_back("tonemap_opencl=" + tone_map_options(f));
      } else {
        out.filters.push_back(with_options("scale_opencl", plus(o, {"format=" + f})));
      }
      out.filters.push_back("hwmap=derive_device=d3d11va:mode=write:reverse=1");
      break;
    }
    case GpuChain::Rga: {
      auto o = size_options(true, v);
      if (tone_map) {
        // Runs even when there is no size to set, since the p010 format option is still needed
        // ahead of the OpenCL tone mapper.
        out.filters.push_back(with_options("vpp_rkrga", plus(o, {"format=p010"})));
        out.filters.push_back("hwmap=derive_device=opencl");
        out.filters.push_back("tonemap_opencl=" + tone_map_options(f));
        out.filters.push_back("hwmap=derive_device=rkmpp:reverse=1");
        out.filters.push_back("format=drm_prime");
      } else {
        out.filters.push_back(with_options("vpp_rkrga", plus(o, {"format=" + f})));
      }
      break;
    }
  }
  return out;
}

}  // namespace

std::string render_node(std::optional<int64_t> device) {
  // Device 3 gives renderD131. The path is returned even if no such node exists.
  if (device) return fmt::format("/dev/dri/renderD{}", 128 + *device);
  for (int n = 128; n <= 135; ++n) {
    std::string p = fmt::format("/dev/dri/renderD{}", n);
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so the scan
    // moves on to the next node.
    if (std::filesystem::exists(p, ec)) return p;
  }
  return "";
}

std::optional<Pipeline> pipeline_on_os(std::string_view api, std::optional<int64_t> device,
                                       std::string_view os, const RenderNodeLookup& lookup) {
  const auto& table = pipelines();
  auto it = table.find(api);
  if (it == table.end()) return std::nullopt;
  // A copy, because the table is shared by all callers and the device text is replaced below.
  Pipeline p = it->second;
  std::string text;
  // Comes before the check for a missing device because VA-API asks the lookup even then; an empty
  // answer leaves plain vaapi=va.
  if (api == "vaapi") {
    text = "vaapi=va";
    if (std::string node = lookup(device); !node.empty()) text += ":" + node;
  } else if (!device) {
    return p;
  } else if (api == "nvenc") {
    text = fmt::format("cuda=cu:{}", *device);
  } else if (api == "qsv" && os == "linux") {
    text = "qsv=qs:hw,child_device=" + lookup(device);
  } else if (api == "qsv") {
    text = fmt::format("qsv=qs:hw,child_device={},child_device_type=d3d11va", *device);
  } else if (api == "amf") {
    text = fmt::format("d3d11va=dx:{}", *device);
  } else {
    return p;
  }
  // Index 1 is the text after -init_hw_device. Each replacement keeps the row's device name, which
  // the neighbouring arguments still refer to.
  p.devices[1] = text;
  return p;
}

std::optional<Pipeline> pipeline_on(std::string_view api, std::optional<int64_t> device) {
  return pipeline_on_os(api, device, platform::kOSName, render_node);
}

DeviceArgs encoder_device_args_on(std::string_view encoder, std::optional<int64_t> device,
                                  std::string_view os, const RenderNodeLookup& lookup) {
  std::string_view api = hwaccel_of(encoder);
  if (!device && api != "vaapi") return {};
  auto p = pipeline_on_os(api, device, os, lookup);
  if (!p || api == "software") return {};
  // NVENC picks its adapter through an encoder option, so it goes in the output arguments and no
  // device is opened for it.
  if (api == "nvenc") return DeviceArgs{.output = {"-gpu", std::to_string(device.value_or(0))}};
  return DeviceArgs{.input = p->devices};
}

DeviceArgs encoder_device_args(std::string_view encoder, std::optional<int64_t> device) {
  return encoder_device_args_on(encoder, device, platform::kOSName, render_node);
}

std::string encoder_upload_filter(std::string_view encoder, std::optional<int64_t> device,
                                  bool ten_bit) {
  std::string_view api = hwaccel_of(encoder);
  // Same condition as in encoder_device_args_on: hwupload needs the device opened there, so
  // without one no upload is requested either.
  if (!device && api != "vaapi") return "";
  std::string format = ten_bit ? "format=p010le" : "format=nv12";
  if (api == "amf" || api == "vaapi") return format + ",hwupload";
  if (api == "qsv") return format + ",hwupload=extra_hw_frames=64";
  return "";
}

// Mirrors the branches of pipeline_on_os that call the lookup; change them together.
bool needs_render_node(std::string_view api, std::string_view os) {
  return api == "vaapi" || (api == "qsv" && os == "linux");
}

std::vector<std::string> size_options(bool expressions, const VideoPlan& v) {
  if (v.width > 0 && v.height > 0)
    return {fmt::format("w={}", v.width), fmt::format("h={}", v.height)};
  // A width of -2 follows the aspect ratio, rounded to an even number. With 720, a 1080-line
  // source shrinks to 720 and a 480-line one stays at 480. The quotes stop the comma in min() from
  // ending the filter.
  if (expressions && v.height > 0) return {"w=-2", fmt::format("h='min(ih,{})'", v.height)};
  return {};
}

std::string tone_map_options(std::string_view format) {
  return "tonemap=bt2390:desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=" + std::string(format);
}

std::vector<std::string> gpu_chain(bool download, const Pipeline& p, const VideoPlan& v) {
  std::string f = keeps_hdr(v) ? "p010le" : "nv12";
  auto [filters, d] = chain_filters(p.chain, v, v.tone_map, f);
  std::vector<std::string> out = {p.upload};
  out.insert(out.end(), filters.begin(), filters.end());
  if (download) {
    out.push_back("hwdownload");
    // hwdownload must be followed by the format the surface really holds; the conversion to a
    // planar format is a separate step. HDR HEVC goes p010le then yuv420p10le.
    out.push_back("format=" + d);
    out.emplace_back(keeps_hdr(v) ? "format=yuv420p10le" : "format=yuv420p");
  }
  return out;
}

// The order matters: the curve works on linear light in floating point, so the transfer is undone
// first and BT.709 transfer and limited range are applied last.
std::vector<std::string> tone_map_filters() {
  return {"zscale=t=linear:npl=100", "format=gbrpf32le", "zscale=p=bt709",
          "tonemap=tonemap=hable:desat=0", "zscale=t=bt709:m=bt709:r=tv"};
}

}  // namespace vc::playback
