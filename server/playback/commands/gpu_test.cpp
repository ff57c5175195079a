/*
 * Checks encoder rate arguments, adapter substitution, encoder device arguments and whole filter
 * chains against literal FFmpeg text. Stub lookups replace the render node scan and the operating
 * system is passed as a string, so results don't depend on the machine's GPUs or platform. The
 * table-driven tests build a pipeline per case and compare either its device text or its joined
 * chain, so a changed option order fails as well as a changed value.
 */
#include "playback/commands/gpu.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "playback/commands/encoders.h"

namespace vc::playback {
namespace {

using Args = std::vector<std::string>;

// Follows the numbering of render_node without touching the file system, and answers renderD128
// when no device is given.
std::string fixed_node(std::optional<int64_t> d) {
  return d ? "/dev/dri/renderD" + std::to_string(128 + *d) : "/dev/dri/renderD128";
}
// Stands for a machine on which the scan finds no node.
std::string no_node(std::optional<int64_t>) {
  return "";
}

TEST(Encoders, RateArguments) {
  // The buffer is twice the maximum rate: 4000000 gives 8000000. libx264 works by quality with a
  // cap, so it has -crf in place of the -b:v used by the hardware encoders below.
  EXPECT_EQ(h264_rate_args("libx264", 4'000'000),
            (Args{"-preset", "veryfast", "-crf", "22", "-maxrate", "4000000", "-bufsize", "8000000",
                  "-profile:v", "high"}));
  // HEVC encoder names get an empty list from the H.264 helper, whether hardware or software.
  EXPECT_TRUE(h264_rate_args("hevc_nvenc", 4'000'000).empty());
  EXPECT_TRUE(h264_rate_args("libx265", 4'000'000).empty());
  EXPECT_EQ(h264_rate_args("h264_qsv", 1000),
            (Args{"-preset", "veryfast", "-b:v", "1000", "-maxrate", "1000", "-bufsize", "2000"}));
  EXPECT_EQ(h264_rate_args("h264_vaapi", 1000),
            (Args{"-b:v", "1000", "-maxrate", "1000", "-bufsize", "2000"}));
  // A rate of 0 asks for a default chosen from the codec and height: 20000000 for HEVC at 2160
  // lines here, against 8000000 for libx264 at 1080 and 4000000 for h264_amf at 720 further down.
  Args hevc = encoder_args("hevc_nvenc", 0, 2160, true);
  EXPECT_EQ(hevc, (Args{"-preset", "p4", "-rc", "vbr", "-b:v", "20000000", "-maxrate", "20000000",
                        "-bufsize", "40000000", "-profile:v", "main10", "-tag:v", "hvc1"}));
  EXPECT_EQ(encoder_args("mpeg4", 0, 480, false), (Args{"-b:v", "2000000"}));
  // Indexes 5 and 9 pick out a bit rate by position, so an option inserted ahead of it moves the
  // value and these two lines must follow.
  EXPECT_EQ(encoder_args("libx264", 0, 1080, false)[5], "8000000");
  EXPECT_EQ(encoder_args("h264_amf", 0, 720, false)[9], "4000000");

  // The API is taken from the ending after a codec prefix. A bare "vaapi" has no prefix and counts
  // as software, as does libx265.
  const std::pair<std::string_view, std::string_view> accel[] = {
      {"libx265", "software"}, {"av1_vaapi", "vaapi"}, {"h264_amf", "amf"},
      {"av1_nvenc", "nvenc"},  {"vaapi", "software"},  {"h264_videotoolbox", "videotoolbox"}};
  for (const auto& [name, api] : accel) EXPECT_EQ(hwaccel_of(name), api) << name;
  EXPECT_EQ(encoder_on("software", "hevc"), nullptr);
  // Stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(encoder_on("qsv", "hevc"), nullptr);
  EXPECT_EQ(encoder_on("qsv", "hevc")->name, "hevc_qsv");
  // Has to be updated whenever an encoder is added to or removed from the table.
  EXPECT_EQ(encoder_table().size(), 13u);
}

TEST(Pipelines, AdapterChoice) {
  // With a device given, the real function just computes 128 + 3, so this holds on machines
  // without that node.
  EXPECT_EQ(render_node(3), "/dev/dri/renderD131");
  EXPECT_FALSE(pipeline_on_os("software", std::nullopt, "windows", fixed_node));
  struct Case {
    std::string api;
    std::optional<int64_t> device;
    std::string os;
    RenderNodeLookup lookup;
    std::string want;
  };
  // Without a device, nvenc and qsv keep the table's text, while vaapi still asks the lookup and
  // falls back to plain vaapi=va when it returns nothing. qsv 0 names a numbered D3D11 adapter on
  // Windows but a node path on Linux. rkmpp has no adapter form, so device 1 changes nothing.
  const Case cases[] = {
      {"nvenc", std::nullopt, "windows", fixed_node, "cuda=cu"},
      {"nvenc", 1, "windows", fixed_node, "cuda=cu:1"},
      {"qsv", 0, "windows", fixed_node, "qsv=qs:hw,child_device=0,child_device_type=d3d11va"},
      {"qsv", 0, "linux", fixed_node, "qsv=qs:hw,child_device=/dev/dri/renderD128"},
      {"qsv", std::nullopt, "linux", fixed_node, "qsv=qs"},
      {"vaapi", std::nullopt, "linux", fixed_node, "vaapi=va:/dev/dri/renderD128"},
      {"vaapi", std::nullopt, "linux", no_node, "vaapi=va"},
      {"vaapi", 2, "linux", fixed_node, "vaapi=va:/dev/dri/renderD130"},
      {"amf", 1, "windows", fixed_node, "d3d11va=dx:1"},
      {"rkmpp", 1, "linux", fixed_node, "rkmpp=rk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " " + c.os);
    auto p = pipeline_on_os(c.api, c.device, c.os, c.lookup);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->devices[1], c.want);
  }
  // Repeated after the cases that set adapter 1: if the substitution wrote to the shared table
  // rather than a copy, this would read cuda=cu:1.
  EXPECT_EQ(pipeline_on_os("nvenc", std::nullopt, "windows", fixed_node)->devices[1], "cuda=cu");
}

TEST(Pipelines, EncoderDevicesAndUploads) {
  // NVENC gets its adapter after the encoder, where the amf and vaapi cases below open a device
  // before the input.
  EXPECT_EQ(encoder_device_args_on("h264_nvenc", 2, "windows", fixed_node),
            (DeviceArgs{.output = {"-gpu", "2"}}));
  EXPECT_EQ(encoder_device_args_on("h264_nvenc", std::nullopt, "windows", fixed_node),
            DeviceArgs{});
  EXPECT_EQ(encoder_device_args_on("h264_amf", 1, "windows", fixed_node),
            (DeviceArgs{.input = {"-init_hw_device", "d3d11va=dx:1", "-filter_hw_device", "dx"}}));
  EXPECT_EQ(encoder_device_args_on("h264_vaapi", std::nullopt, "linux", fixed_node),
            (DeviceArgs{.input = {"-init_hw_device", "vaapi=va:/dev/dri/renderD128",
                                  "-filter_hw_device", "va"}}));
  // A software encoder ignores the adapter number and opens nothing.
  EXPECT_EQ(encoder_device_args_on("libx264", 1, "linux", fixed_node), DeviceArgs{});
  EXPECT_EQ(encoder_upload_filter("h264_qsv", 0, false), "format=nv12,hwupload=extra_hw_frames=64");
  EXPECT_EQ(encoder_upload_filter("hevc_amf", 0, true), "format=p010le,hwupload");
  // No device means no upload for amf, matching its empty device arguments, whereas vaapi uploads
  // in either case.
  EXPECT_EQ(encoder_upload_filter("h264_amf", std::nullopt, false), "");
  EXPECT_EQ(encoder_upload_filter("h264_vaapi", std::nullopt, false), "format=nv12,hwupload");
  // Empty even with a device and ten bits, because NVENC accepts frames from system memory.
  EXPECT_EQ(encoder_upload_filter("hevc_nvenc", 0, true), "");
  EXPECT_TRUE(needs_render_node("vaapi", "windows"));
  EXPECT_TRUE(needs_render_node("qsv", "linux"));
  EXPECT_FALSE(needs_render_node("qsv", "windows"));
}

TEST(Pipelines, GpuChains) {
  // A height alone becomes a cap when the scaler takes expressions and nothing when it doesn't; a
  // full size is written the same either way.
  EXPECT_EQ(size_options(true, {.height = 720}), (Args{"w=-2", "h='min(ih,720)'"}));
  EXPECT_TRUE(size_options(false, {.height = 720}).empty());
  EXPECT_EQ(size_options(false, {.width = 1280, .height = 720}), (Args{"w=1280", "h=720"}));

  // The one plan here that keeps HDR, so its chains end in p010le; sdr_tonemap also has an HDR
  // source but ends in nv12 because tone_map is set.
  VideoPlan hdr_hevc{
      .codec = "hevc", .width = 1920, .height = 1080, .hdr = "hdr10", .bit_depth = 10};
  VideoPlan sdr_tonemap{.codec = "h264", .height = 1080, .hdr = "hdr10", .tone_map = true};
  VideoPlan plain{.codec = "h264", .width = 1280, .height = 720};
  struct Case {
    std::string api;
    VideoPlan video;
    bool download;
    std::string want;
  };
  // Built with the real function, so the cases check where the options land in the chain and
  // needn't repeat their text.
  const std::string tm_nv12 = tone_map_options("nv12");
  // sdr_tonemap sets only a height, which shows the split between scalers: nvenc, videotoolbox,
  // vaapi and rkmpp write h='min(ih,1080)', while qsv and amf leave the size out. The videotoolbox
  // plan with no size gets no scaler at all, just the upload.
  const Case cases[] = {
      {"nvenc", hdr_hevc, false,
       "format=nv12|p010le|cuda,hwupload,scale_cuda=w=1920:h=1080:format=p010le"},
      {"nvenc", sdr_tonemap, true,
       "format=nv12|p010le|cuda,hwupload,scale_cuda=w=-2:h='min(ih,1080)',tonemap_cuda=" + tm_nv12 +
           ",hwdownload,format=nv12,format=yuv420p"},
      {"videotoolbox", VideoPlan{.codec = "h264"}, false,
       "format=nv12|p010le|videotoolbox_vld,hwupload"},
      {"videotoolbox", sdr_tonemap, true,
       "format=nv12|p010le|videotoolbox_vld,hwupload,scale_vt=w=-2:h='min(ih,1080)':color_matrix="
       "bt709:"
       "color_primaries=bt709:color_transfer=bt709,hwdownload,format=nv12,format=yuv420p"},
      {"qsv", plain, false,
       "format=nv12|p010le|qsv,hwupload=extra_hw_frames=64,vpp_qsv=w=1280:h=720:format=nv12"},
      {"qsv", sdr_tonemap, false,
       "format=nv12|p010le|qsv,hwupload=extra_hw_frames=64,vpp_qsv=format=nv12:tonemap=1:out_color_"
       "matrix="
       "bt709:out_color_primaries=bt709:out_color_transfer=bt709"},
      {"vaapi", sdr_tonemap, false,
       "format=nv12|p010le|vaapi,hwupload,scale_vaapi=w=-2:h='min(ih,1080)':format=p010,tonemap_"
       "vaapi="
       "format=nv12:t=bt709:m=bt709:p=bt709"},
      {"amf", plain, false,
       "format=nv12|p010le|d3d11,hwupload,hwmap=derive_device=opencl:mode=read,scale_opencl=w=1280:"
       "h=720:"
       "format=nv12,hwmap=derive_device=d3d11va:mode=write:reverse=1"},
      {"amf", sdr_tonemap, false,
       "format=nv12|p010le|d3d11,hwupload,hwmap=derive_device=opencl:mode=read,tonemap_opencl=" +
           tm_nv12 + ",hwmap=derive_device=d3d11va:mode=write:reverse=1"},
      {"rkmpp", sdr_tonemap, false,
       "format=nv12|p010le|drm_prime,hwupload,vpp_rkrga=w=-2:h='min(ih,1080)':format=p010,hwmap="
       "derive_"
       "device=opencl,tonemap_opencl=" +
           tm_nv12 + ",hwmap=derive_device=rkmpp:reverse=1,format=drm_prime"},
      {"rkmpp", hdr_hevc, true,
       "format=nv12|p010le|drm_prime,hwupload,vpp_rkrga=w=1920:h=1080:format=p010le,hwdownload,"
       "format=p010le,format=yuv420p10le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    // gpu_chain doesn't read the device text, so one operating system and an empty lookup serve
    // every API.
    auto p = pipeline_on_os(c.api, std::nullopt, "linux", no_node);
    ASSERT_TRUE(p);
    // Joined with commas as FFmpeg expects, which makes the filter order part of the comparison.
    EXPECT_EQ(join(gpu_chain(c.download, *p, c.video), ","), c.want);
  }
  EXPECT_EQ(join(tone_map_filters(), ","),
            "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
            "zscale=t=bt709:m=bt709:r=tv");
}

}  // namespace
}  // namespace vc::playback
