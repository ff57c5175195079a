#include "playback/commands/ffmpeg_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "platform/os.h"
#include "playback/commands/encoders.h"
#include "playback/commands/gpu.h"
#include "playback/decision/audio_target.h"

namespace vc::playback {
namespace {

using Args = std::vector<std::string>;

void append(Args& out, const Args& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// µs as seconds with exactly six decimals, in integers so nothing rounds.
std::string micro_seconds(int64_t us) {
  bool neg = us < 0;
  uint64_t a = neg ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  return fmt::format("{}{}.{:06}", neg ? "-" : "", a / 1'000'000, a % 1'000'000);
}

int64_t floor_div(int64_t a, int64_t n) {
  return a / n - (a % n < 0 ? 1 : 0);
}

// Sample n of a grid at `rate` as µs, to the nearest (before the file's 0
// too): FFmpeg's trim takes it back to the same sample.
int64_t sample_us(int64_t n, int64_t rate) {
  return floor_div(n * 1'000'000 + rate / 2, rate);
}

// An event run cut on the file's clock whose output does not begin at its
// picture's cut: its sound's start is the output's, and a converted picture
// is cut by a trim of its own.
bool sound_led(const Spec& s) {
  return !s.vod && !s.growing && s.event_cut_us >= 0 &&
         (s.event_sound || (s.event_from_file_start && !s.video.copy));
}

// Where such a run's output begins (µs of the file's time) and how long it
// lasts: a copied picture ends where its cut says, by the output's length;
// a converted one by its trim, the output lasting as long as the sound.
//
// A copied picture's output begins no later than its cut, where its
// keyframe decodes (an output start drops every packet decoded before it,
// and a copy then waits for the next keyframe), its sound cut by its own
// grid. A sound begun before the file's 0 begins a play whose first
// keyframe decodes before 0 too, by its reorder delay: the output begins
// well before both.
constexpr int64_t kBeforeZeroRoomUs = 1'000'000;
std::pair<int64_t, int64_t> event_output_span(const Spec& s) {
  if (!sound_led(s)) return {s.event_cut_us, s.event_run_us};
  int64_t from = 0;
  if (s.event_sound) from = sample_us(s.event_sound->from, s.event_sound->rate);
  if (s.video.copy) {
    from = std::min(from, s.event_cut_us);
    if (from < 0) from -= kBeforeZeroRoomUs;
  }
  int64_t len = s.event_cut_us + s.event_run_us - from;
  if (!s.video.copy && s.event_sound && s.event_sound->to >= 0)
    len = std::max(len,
                   sample_us(s.event_sound->to + s.event_sound->frame, s.event_sound->rate) - from);
  return {from, len};
}

// The shortest decimal text that reads back as the same double ("23.976").
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// FFmpeg opens an input with every protocol it knows unless told otherwise:
// a library file that is really a playlist would make it fetch what the
// playlist lists. Library inputs are plain files, the growing input a pipe.
void library_input(Args& out, std::string_view path) {
  append(out, {"-protocol_whitelist", "file", "-i", std::string(path)});
}

// How far into a growing input a run's output begins (µs). A converted
// picture is cut at its own time, so the output begins at the run's start
// on the recording's clock once the input's start there is measured; a
// copied one falls just short of its keyframe's decode time, which its
// input start was set by.
int64_t growing_ahead_us(const Spec& s) {
  if (!s.video.copy && s.growing_clock_us) return s.start_ms * 1000 - *s.growing_clock_us;
  return (s.start_ms - s.growing_input_start_ms) * 1000;
}

// The input is read from a point after its start: an input seek, or the
// output seek into a growing input that began earlier.
bool seeks(const Spec& s) {
  if (s.growing) return growing_ahead_us(s) > 0;
  return s.start_ms > 0;
}

struct Plan {
  const hwdevice::Capabilities& caps;
  std::string enc;
  std::string api;
  std::optional<int64_t> device;
  std::optional<Pipeline> pipe;
  bool convert = false;
  bool dv_tone_map = false;
  bool ten_bit_cpu = false;
  bool gpu = false;
  DeviceArgs dev;
  bool ten_bit_out = false;
  bool ten_bit_h264 = false;
  bool overlay = false;
  bool text_burn = false;
  bool file_burn = false;
  bool fps_grid = false;
};

Plan plan_of(const Spec& s, const hwdevice::Capabilities& current) {
  const hwdevice::Capabilities& caps = s.caps ? *s.caps : current;
  Plan p{.caps = caps};
  const VideoPlan& v = s.video;
  p.enc = encoder_for(s, current);
  p.api = std::string(hwaccel_of(p.enc));
  if (p.api == caps.hwaccel) p.device = caps.device;
  p.pipe = pipeline_on_os(p.api, p.device, platform::kOSName, render_node);
  p.convert = !v.copy;
  p.dv_tone_map = p.convert && v.tone_map && v.hdr == "dolbyvision";
  p.ten_bit_cpu = v.bit_depth >= 9 && !v.tone_map && caps.ten_bit_on_cpu;
  p.gpu = p.convert && !v.deinterlace && p.api == caps.hwaccel && p.pipe && caps.gpu_filters &&
          !p.dv_tone_map && !p.ten_bit_cpu && (!v.tone_map || caps.gpu_tone_map) &&
          (p.pipe->size_expr || v.width > 0 || v.height == 0);
  p.dev = encoder_device_args_on(p.enc, p.device, platform::kOSName, render_node);
  // x265 encodes at the source's depth: it converts only a copied play's
  // first pictures, which join copied ones of that depth.
  p.ten_bit_out = v.codec == "hevc" && ((!v.hdr.empty() && !v.tone_map) ||
                                        (p.enc == "libx265" && v.bit_depth > 8 && !v.tone_map));
  // x264 too, for the converted first run of a copied play of 10-bit H.264:
  // a decoder reading the runs as one stream goes on at the first run's
  // depth.
  p.ten_bit_h264 = v.codec == "h264" && p.enc == "libx264" && v.bit_depth > 8 && !v.tone_map &&
                   s.event_sets_in_band && !s.vod;
  p.ten_bit_out = p.ten_bit_out || p.ten_bit_h264;
  p.overlay = p.convert && s.burn_in >= 0 && s.burn_in_image && caps.overlay;
  p.text_burn = s.burn_in >= 0 && !s.burn_in_image && s.burn_in_file.empty() && caps.libass;
  p.file_burn = !s.burn_in_file.empty() && caps.libass;
  p.fps_grid = s.vod && !s.shared_key.empty() && s.reserve_slot && s.vod->frame_rate > 0;
  return p;
}

// The picture-subtitle input starts 30 s before the picture, moved by the
// person's timing shift.
void subtitle_input(Args& out, const Spec& s) {
  int64_t t = s.burn_in_timing_ms;
  int64_t p = std::max<int64_t>(0, s.start_ms - t - 30'000);
  if (s.vod) {
    if (t != 0) {
      if (p != 0) append(out, {"-ss", ffexec::seconds(p)});
      append(out, {"-itsoffset", ffexec::seconds(t)});
    } else {
      append(out, {"-ss", ffexec::seconds(p)});
    }
  } else {
    append(out, {"-noaccurate_seek", "-ss", ffexec::seconds(p), "-itsoffset",
                 ffexec::seconds(t + p - s.start_ms)});
  }
  library_input(out, s.path);
}

// Whether the input is read as an MPEG transport stream: the probed
// container says so, or it is a growing recording, which reaches FFmpeg
// through a pipe as one. A file's name tells nothing of what it holds (a
// recording being written ends in ".partial").
bool mpeg_ts(const Spec& s) {
  return s.growing || s.container == "mpegts";
}

// A Matroska block and a transport stream packet tell no distance to the
// next one: FFmpeg gives each packet one frame's length, also the last one
// before a hole in the file's times. FFmpeg's MP4 muxer begins each
// fragment where the last one ended by those lengths, so a fragment cut
// after a hole began that much early, its first sample lasting the hole:
// its picture and sound were served the hole's length before their time.
// Each packet of such an input's event runs lasts to the next one's decode
// time, so every fragment begins at its own first one.
bool lengths_to_next(const Spec& s) {
  return !s.vod && (mpeg_ts(s) || s.container == "matroska");
}

// NOTE: setts gives a packet its new decode time as its presentation time
// too unless told both.
constexpr std::string_view kLengthToNext =
    "setts=pts=PTS:dts=DTS:"
    "duration=if(eq(DTS\\,NOPTS)+lte(NEXT_DTS\\,DTS)\\,DURATION\\,NEXT_DTS-DTS)";

// Adds a bitstream filter to the stream's list in out after `from`: a later
// list would replace an earlier one.
void add_stream_filter(Args& out, size_t from, std::string_view flag, std::string_view filter) {
  auto at = std::find(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), flag);
  if (at != out.end() && at + 1 != out.end())
    *(at + 1) += "," + std::string(filter);
  else
    append(out, {std::string(flag), std::string(filter)});
}

Args copy_tags(const Spec& s, const hwdevice::Capabilities& caps) {
  const VideoPlan& v = s.video;
  Args out;
  std::vector<std::string> filters;
  if (v.keep_dv) {
    out = {"-tag:v", v.dv_profile == 5 ? "dvh1" : "hvc1", "-strict", "unofficial"};
  } else {
    if (v.codec == "hevc") append(out, {"-tag:v", "hvc1"});
    if (v.strip_dv && caps.dovi_strip) filters.emplace_back("dovi_rpu=strip=1");
  }
  // The copy begins on its keyframe, the first packet the filter sees:
  // what shows before it is that keyframe's leading pictures.
  if (s.event_drop_leading) filters.emplace_back("noise=drop=lt(pts\\,startpts)");
  if (!filters.empty()) append(out, {"-bsf:v", join(filters, ",")});
  return out;
}

// A copied event run's picture filters: its parameter sets written before
// each keyframe, and its pictures moved onto the first run's edit. An
// MP4 or Matroska picture's sets lie in the track's configuration, which
// only the run's own init carries; a transport stream's are in the stream.
// A run's times are moved by its first keyframe's composition offset
// scaled: the offset is the run's own edit (FFmpeg's muxer makes the first
// packet's offset the edit), the scale takes it to the first run's. Decode
// and shown times move alike, so the run's pictures keep their order and
// offsets; the server gives the run's init the first run's edit, under
// which they show at their times.
// NOTE: FFmpeg 5.1 hands a copied packet to the filter in the input's
// ticks but tells the frame rate's as its time base, so no time can be
// given in seconds; and setts takes a packet's new pts from its new dts
// unless told the pts too.
Args copied_event_filters(const Spec& s) {
  Args filters;
  if (s.event_sets_in_band && !mpeg_ts(s)) {
    // H.264's filter writes the sets before IDR pictures only: an open
    // GOP's keyframes are not, so each keyframe is given them once more.
    // HEVC's writes them before every random access picture.
    if (s.video.codec == "h264") append(filters, {"h264_mp4toannexb", "dump_extra"});
    if (s.video.codec == "hevc") filters.emplace_back("hevc_mp4toannexb");
  }
  if (s.event_picture_edit_us >= 0 && s.event_keyframe_lead_us > 0 && s.event_cut_us >= 0 &&
      !s.vod && !s.growing) {
    const double scale = static_cast<double>(s.event_keyframe_lead_us - s.event_picture_edit_us) /
                         static_cast<double>(s.event_keyframe_lead_us);
    const std::string by = fmt::format("round((STARTPTS-STARTDTS)*({:.6f}))", scale);
    filters.push_back(fmt::format("setts=pts=PTS-{0}:dts=DTS-{0}", by));
  }
  return filters;
}

// A converted event run's picture filters: its parameter sets written
// before each keyframe (the encoder gives them in Annex B form, as a
// keyframe holds them), and its pictures, encoded without B-frames, put
// under the play's picture edit: each decodes that long before it shows
// (an encoded packet's time base is the encoder's, which the filter is
// told).
Args converted_event_filters(const Spec& s) {
  Args filters;
  if (s.vod || s.growing || s.event_cut_us < 0) return filters;
  if (s.event_sets_in_band) filters.emplace_back("dump_extra");
  if (s.event_picture_edit_us > 0)
    filters.push_back(
        fmt::format("setts=pts=PTS:dts=DTS-round({}/TB)", micro_seconds(s.event_picture_edit_us)));
  return filters;
}

Args video_filters(const Spec& s, const Plan& p, int subtitle_input_index) {
  const VideoPlan& v = s.video;
  const hwdevice::Capabilities& caps = p.caps;
  bool burn = p.text_burn || p.file_burn || p.overlay;
  Args chain;
  // Its output beginning with its sound, a converted event run's picture
  // keeps its own cut: from just before its first picture to just before
  // the next run's.
  if (p.convert && sound_led(s))
    chain.push_back(fmt::format("trim=start={}:end={}", micro_seconds(s.event_cut_us),
                                micro_seconds(s.event_cut_us + s.event_run_us)));
  if (p.gpu) {
    append(chain, gpu_chain(burn, *p.pipe, v));
  } else {
    if (v.deinterlace) chain.emplace_back("bwdif=mode=send_field:parity=auto:deint=interlaced");
    bool dovi_cpu = p.dv_tone_map && caps.dovi_tone_map;
    if (dovi_cpu)
      chain.emplace_back(
          "tonemapx=tonemap=bt2390:desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=yuv420p");
    if (v.width >= 1 && v.height >= 1)
      chain.push_back(fmt::format("scale={}:{}", v.width, v.height));
    else if (v.height > 0)
      chain.push_back(fmt::format("scale=-2:'min(ih,{})'", v.height));
    if (v.tone_map && caps.zscale && !dovi_cpu) {
      if (p.dv_tone_map)
        chain.emplace_back(
            "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc");
      append(chain, tone_map_filters());
    }
    chain.emplace_back(p.ten_bit_out ? "format=p010le" : "format=yuv420p");
    // A player that keeps the first run's init reads the copied H.264 runs
    // after this one as one stream, and an open GOP's keyframe is no IDR
    // picture: FFmpeg's decoder would go on with this run's picture order
    // counts (and frame numbers) and drop the copied pictures that count
    // lower than its last, about a GOP; other parameter set ids do not
    // change that. It starts afresh on a keyframe whose parameter sets
    // tell another sample aspect ratio than the picture before, so square
    // pixels are told as not given here, which shows them alike (other
    // ratios are kept as they are).
    if (s.event_sets_in_band && v.codec == "h264" && !s.vod && !s.growing && s.event_cut_us >= 0)
      chain.emplace_back("setsar=sar='if(eq(sar,1),0,sar)'");
  }
  if (p.fps_grid)
    chain.push_back(fmt::format("fps={}:start_time={}", shortest(s.vod->frame_rate),
                                ffexec::seconds(s.start_ms)));
  if (p.text_burn)
    chain.push_back(fmt::format("subtitles={}:si={}", escape_filter_path(s.path), s.burn_in_sub));
  if (p.file_burn) chain.push_back("subtitles=" + escape_filter_path(s.burn_in_file));
  std::string upload;
  if (!p.gpu || burn) upload = encoder_upload_filter(p.enc, p.device, p.ten_bit_out);

  if (!p.overlay) {
    if (!upload.empty()) chain.push_back(upload);
    return {"-map", "0:v:0", "-vf", join(chain, ",")};
  }
  std::string graph = fmt::format("[0:v:0]{}[v];[v][{}:{}]overlay", join(chain, ","),
                                  subtitle_input_index, s.burn_in);
  if (!upload.empty()) graph += "," + upload;
  graph += "[out]";
  return {"-filter_complex", graph, "-map", "[out]"};
}

void vod_output(Args& out, std::string_view dir, const Spec& s) {
  if (s.init_only) {
    if (s.init_seconds > 0)
      append(out, {"-t", std::to_string(s.init_seconds)});
    else
      append(out, {"-frames:v", "1"});
  }
  // The first pictures are decoded from the file's 0 on; the copied sound
  // before it, which the file's edit list hides too, is left out.
  if (s.lead) append(out, {"-ss", "0", "-t", micro_seconds(s.lead->end_us)});
  std::string prefix = fmt::format("{}{}", s.sound_only ? "s" : "r", s.run);
  // No fragment carries a segment index: with one, FFmpeg gives a
  // fragment's first picture the time the last fragment's pictures ended
  // at, so an open GOP's keyframe, which shows after the leading pictures
  // decoded behind it, would take the time of one of them.
  std::string segment_options = "movie_timescale=1000000:movflags=+skip_sidx";
  if (s.lead && s.lead->timescale > 0)
    segment_options += fmt::format(":video_track_timescale={}", s.lead->timescale);
  // A track that starts after 0 (a Matroska picture at 21 ms, a seek) gets
  // an empty edit in movie ticks, rounded down: in milliseconds it would
  // move the run's frames up to a millisecond from the file's own times,
  // which the packager keeps. Microsecond movie ticks keep every track
  // tick.
  //
  // With B-frames FFmpeg starts the picture's media at its first frame's
  // composition offset (the edit list's media time), every offset at or
  // above zero: the server serves that edit, which browsers and FFmpeg
  // read alike, and the packager writes the same. Negative offsets would
  // make FFmpeg show the picture later than the sound by the largest one.
  append(out, {"-avoid_negative_ts",
               "disabled",
               "-f",
               "hls",
               "-hls_time",
               s.sound_only ? "1" : "0.001",
               "-hls_playlist_type",
               "event",
               "-hls_list_size",
               "0",
               "-hls_segment_type",
               "fmp4",
               "-hls_segment_options",
               segment_options,
               "-hls_fmp4_init_filename",
               prefix + "-init.mp4",
               "-hls_segment_filename",
               path::join(dir, prefix + "-%05d.m4s"),
               "-hls_flags",
               "independent_segments+temp_file",
               "-start_number",
               "0",
               path::join(dir, prefix + ".m3u8")});
}

void event_output(Args& out, std::string_view dir, const Spec& s) {
  int64_t chunk_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.event_chunk).count();
  // Cut at a file time, stream copy keeps the first keyframe shown there
  // and every packet decoded after it, and every sound packet from there;
  // the length stops each stream at the same time by its decode times, so
  // runs cut at the same bounds hold every packet once.
  // A converted run whose output begins at its sound's start leaves out
  // the sound an edit list hides before it, even from the file's start (a
  // copied picture would lose the keyframe it hides).
  const auto [out_from_us, out_len_us] = event_output_span(s);
  // A cut before 0 keeps the sound packet holding the file's time 0; the
  // output's times, which such a cut moves by it, are moved back.
  const bool before_zero = s.audio.copy && (s.event_sound_end_us >= 0 || !s.video.copy) &&
                           s.event_sound_from_us < 0 && out_from_us == 0 && sound_led(s);
  // Each run's times go on from the last run's, on the file's clock moved
  // by kEventClockUs: a player reading the runs as one stream (FFmpeg's HLS
  // reader hands them to one MP4 reader, which drops fragments whose times
  // go back) reads every run, and no run begins before 0, which FFmpeg
  // would move by its first packet's lead (a B-frame's reorder delay)
  // and set off from the others. hls.js places each run after a
  // discontinuity by its own first samples, whatever their times.
  int64_t output_from_us = 0;  // the file time the output's 0 stands for
  int64_t output_len_us = out_len_us;
  if (before_zero && !s.growing) {
    append(out, {"-ss", micro_seconds(s.event_sound_from_us)});
    output_from_us = s.event_sound_from_us;
    // The output still ends where the run does: counted from the earlier
    // start, it ended every stream that much before the run's cut, and the
    // sound packets between were in neither this run nor the next. Copied
    // pictures beside sound that ends on its own input keep the run's
    // length, which stops them at the cut by their decode times.
    if (s.event_sound_end_us < 0 || !s.video.copy)
      output_len_us += out_from_us - s.event_sound_from_us;
  } else if ((out_from_us > 0 || (sound_led(s) && (out_from_us < 0 || !s.video.copy))) &&
             !s.growing) {
    append(out, {"-ss", micro_seconds(out_from_us)});
    output_from_us = out_from_us;
  } else if (s.growing) {
    // A growing input counts from its own first packet, and the run's
    // output seek from there: the output's 0 is that far into the input on
    // the recording's clock.
    output_from_us = s.growing_clock_us.value_or(s.growing_input_start_ms * 1000) +
                     std::max<int64_t>(growing_ahead_us(s), 0);
  } else if (s.event_cut_us < 0) {
    output_from_us = s.start_ms * 1000;
  }
  if (output_len_us > 0)
    append(out, {"-t", micro_seconds(output_len_us)});
  else if (s.event_chunk > Duration::zero())
    append(out, {"-t", ffexec::seconds(chunk_ms)});
  append(out, {"-output_ts_offset", micro_seconds(output_from_us + kEventClockUs)});
  bool chunked = s.event_chunk > Duration::zero();
  // Each run's fragments start a timeline of their own (a discontinuity).
  // Browsers read no empty edits, so each track's first decode time goes
  // into its fragments (frag_discont): the picture's and the sound's keep
  // the file's relation, and a run's sound goes on where the last one's
  // ended. hls.js places a run after the last one's end, which it reckons
  // from the composition times of the track it places by, edit lists left
  // aside.
  //
  // Copied video with copied sound keeps one picture edit, as VOD runs do:
  // its media time is the reorder delay and every composition offset is at
  // or above zero, so each keyframe decodes when it shows and FFmpeg, which
  // shows a track with negative offsets later by the largest one, reads
  // picture and sound as the file has them. The run's sound begins where
  // its keyframe decodes, before it shows, so hls.js places the run by its
  // sound. Carrying the file's times with no edit instead would show every
  // picture of a B-frame source a reorder delay after its sound. The edit
  // is the run's own: a continuation begun on an open GOP's keyframe, whose
  // leading pictures show before it, has a deeper one, and plays right
  // under the init fetched at its own discontinuity.
  //
  // No fragment carries a segment index: with one, FFmpeg gives a
  // fragment's first picture the time the last fragment's pictures ended
  // at, so that the index adds up, and an open GOP's keyframe, which shows
  // after the leading pictures decoded behind it, would take the time of
  // one of them.
  //
  // Converted video's sound, and converted sound, begin with or
  // after the picture, by which hls.js would place the run, and the edit it
  // leaves aside would open a hole of the reorder delay at every join: the
  // first picture shows at its decode time through negative offsets.
  //
  // A growing input's runs are read the same way, on the recording's clock.
  //
  // A copied run cut on the file's clock begins its sound, converted or
  // not, just before its keyframe decodes: it keeps the copied form too
  // (negative offsets would show its picture later than its sound by the
  // reorder delay).
  //
  // Converted pictures under a picture edit have every offset at or above
  // zero too, and keep the copied form.
  const bool sound_first = s.audio.copy || (s.event_cut_us >= 0 && !s.growing);
  const bool on_edit =
      !s.video.copy && !s.vod && !s.growing && s.event_cut_us >= 0 && s.event_picture_edit_us > 0;
  const char* fragments = (s.video.copy || on_edit) && sound_first
                              ? "movflags=+frag_discont+skip_sidx"
                              : "movflags=+frag_discont+negative_cts_offsets+skip_sidx";
  append(out, {"-f",
               "hls",
               "-hls_time",
               "4",
               "-hls_playlist_type",
               "event",
               "-hls_list_size",
               "0",
               "-hls_segment_type",
               "fmp4",
               "-hls_fmp4_init_filename",
               std::string(kEventInitWriting),
               "-hls_segment_options",
               fragments,
               "-hls_segment_filename",
               path::join(dir, "seg%05d.m4s"),
               "-hls_flags",
               chunked ? "independent_segments+temp_file+append_list+omit_endlist"
                       : "independent_segments+temp_file",
               "-start_number",
               "0",
               path::join(dir, "index.m3u8")});
}

}  // namespace

std::string encoder_for(const Spec& spec, const hwdevice::Capabilities& current) {
  if (spec.video.copy) return "copy";
  if (!spec.video.encoder.empty()) return spec.video.encoder;
  return spec.caps ? spec.caps->encoder : current.encoder;
}

std::vector<std::string> first_picture_args(std::string_view path) {
  Args out = ffexec::ffmpeg_args({"-xerror"});
  library_input(out, path);
  append(out, {"-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"});
  return out;
}

std::vector<std::string> seek_landing_args(std::string_view path, int64_t start_ms,
                                           std::optional<int64_t> audio_index) {
  // The same input seek as a run's, so it lands where the run's does.
  Args out = ffexec::ffmpeg_args({"-ss", ffexec::seconds(start_ms)});
  library_input(out, path);
  append(out, {"-map", "0:v:0"});
  if (audio_index) append(out, {"-map", fmt::format("0:{}", *audio_index)});
  append(out, {"-c", "copy", "-copyts", "-start_at_zero", "-frames:v", "1", "-f", "framecrc", "-"});
  return out;
}

std::vector<std::string> pictures_from_keyframe_args(std::string_view path, int64_t keyframe_us,
                                                     int pictures) {
  // FFmpeg seeks a little before the time asked, and lands on the last
  // keyframe decoded before where it seeks: a time this far past the
  // keyframe lands on it unless the next one follows closer.
  Args out = ffexec::ffmpeg_args({"-ss", micro_seconds(keyframe_us + 300'000)});
  library_input(out, path);
  append(out, {"-map", "0:v:0", "-c", "copy", "-copyts", "-start_at_zero", "-frames:v",
               std::to_string(pictures), "-f", "framecrc", "-"});
  return out;
}

std::vector<std::string> first_shown_picture_args(std::string_view path, int64_t audio_index) {
  // The seek to 0 leaves out what an edit list hides. AVI has none, and a
  // seek in an AVI of pictures stored out of order loses its first GOP.
  Args out = ffexec::ffmpeg_args({});
  if (to_lower_ascii(path::ext(path)) != ".avi") append(out, {"-ss", ffexec::seconds(0)});
  library_input(out, path);
  // The decoder's times are the stream's own, not a frame rate's ticks.
  append(out, {"-map", "0:v:0", "-map", fmt::format("0:{}", audio_index), "-c:a", "copy",
               "-enc_time_base:v", "-1", "-copyts", "-start_at_zero", "-frames:v", "1", "-f",
               "framecrc", "-"});
  return out;
}

std::vector<std::string> growing_landing_args(GrowingListing listing, int audio_index) {
  // The input options of a growing run's, so FFmpeg reads the bytes as the
  // run does; stream copy keeps no picture before the first keyframe.
  Args out = ffexec::ffmpeg_args({"-fflags", "+genpts+discardcorrupt", "-f", "mpegts",
                                  "-protocol_whitelist", "pipe", "-i", "pipe:0"});
  if (listing == GrowingListing::Everything) {
    append(out, {"-map", "0:v?", "-map", "0:a?", "-c", "copy", "-copyts", "-f", "framecrc", "-"});
    return out;
  }
  append(out, {"-map", "0:v:0"});
  if (listing == GrowingListing::Decoded) {
    // On the stream's own time base: the encoder's default, one picture's
    // length, rounds each time to the frame rate's grid.
    append(out, {"-copyts", "-fps_mode", "passthrough", "-enc_time_base:v", "-1", "-f", "framecrc",
                 "-"});
    return out;
  }
  // FFmpeg counts a transport stream's start from the earliest first packet
  // of the streams it maps: a run mapping its sound, which often begins
  // before the picture in the bytes, counts from the sound's, so the same
  // streams are mapped here.
  if (listing == GrowingListing::PictureFromInputStart)
    append(out,
           {"-map", fmt::format("0:{}", audio_index), "-c", "copy", "-copyts", "-start_at_zero"});
  else
    append(out, {"-c", "copy", "-copyts"});
  if (listing != GrowingListing::EveryPicture) append(out, {"-frames:v", "1"});
  append(out, {"-f", "framecrc", "-"});
  return out;
}

std::vector<std::string> working_ffmpeg_args() {
  return ffexec::ffmpeg_args(
      {"-f", "lavfi", "-i", "color=size=16x16:duration=0.04", "-frames:v", "1", "-f", "null", "-"});
}

std::vector<std::string> args(std::string_view out_dir, const Spec& s,
                              const hwdevice::Capabilities& current) {
  Plan p = plan_of(s, current);
  const VideoPlan& v = s.video;
  Args out = ffexec::ffmpeg_args({"-y", "-progress", "pipe:1", "-stats_period", "2"});

  if (p.convert && !p.gpu) append(out, p.dev.input);
  if (p.convert && p.gpu) {
    append(out, p.pipe->decode);
    append(out, p.pipe->devices);
  }
  if (p.convert && !p.gpu && p.api == "videotoolbox") append(out, {"-hwaccel", "videotoolbox"});

  // A play whose first run converts the lead of a start-trimmed file is
  // read under that run's init by FFmpeg's HLS reader, which keeps the
  // first init it reads: its converted picture counts in the file's own
  // ticks (-enc_time_base -1), and so must its copied runs, for which
  // FFmpeg would pick ticks of the frame rate (24,000 a second for a
  // 23.976 file in 1/90000 s): read in the first run's, their times went
  // back and fell together.
  if (v.copy && s.event_sets_in_band && !s.vod && !s.growing) append(out, {"-copytb", "1"});
  if (s.vod) {
    if (s.start_ms > 0) append(out, {"-ss", ffexec::seconds(s.start_ms)});
    append(out, {"-copyts", "-start_at_zero"});
  }
  if (!s.vod && !s.growing && s.start_ms > 0) append(out, {"-ss", ffexec::seconds(s.start_ms)});
  // A run cut on the file's clock reads it as it is; its input seek lies
  // before the cut, wherever the container's seek lands.
  if (!s.vod && !s.growing && s.event_cut_us >= 0) append(out, {"-copyts", "-start_at_zero"});
  if (s.growing) {
    append(out, {"-fflags", "+genpts+discardcorrupt", "-f", "mpegts", "-protocol_whitelist", "pipe",
                 "-i", "pipe:0"});
    if (int64_t ahead = growing_ahead_us(s); ahead > 0)
      append(out,
             {"-ss", ahead % 1000 == 0 ? ffexec::seconds(ahead / 1000) : micro_seconds(ahead)});
  } else {
    library_input(out, s.path);
  }
  int subtitle_index = 0;
  if (p.overlay && (s.start_ms > 0 || s.burn_in_timing_ms != 0)) {
    subtitle_input(out, s);
    subtitle_index = 1;
  }
  // Copied sound that ends before the picture does is read from an input
  // of its own, bounded there: an output's length or frame count would end
  // the picture with it.
  int sound_input = 0;
  if (s.audio.copy && s.event_sound_end_us >= 0 && !s.vod && !s.growing && s.start_ms == 0) {
    append(out, {"-t", micro_seconds(s.event_sound_end_us)});
    library_input(out, s.path);
    sound_input = subtitle_index + 1;
  }

  if (!s.sound_only) {
    const size_t video_from = out.size();
    if (v.copy) {
      append(out, {"-map", "0:v:0", "-c:v", "copy"});
      Args tags = copy_tags(s, p.caps);
      if (Args filters = copied_event_filters(s); !filters.empty()) {
        // One list of filters: a later -bsf:v would replace an earlier one.
        auto at = std::find(tags.begin(), tags.end(), "-bsf:v");
        if (at != tags.end() && at + 1 != tags.end())
          *(at + 1) += "," + join(filters, ",");
        else
          append(tags, {"-bsf:v", join(filters, ",")});
      }
      append(out, tags);
    } else {
      append(out, video_filters(s, p, subtitle_index));
      append(out, {"-c:v", p.enc});
      append(out, p.dev.output);
      append(out, encoder_args(p.enc, s.max_bitrate, std::max(v.height, v.width * 9 / 16),
                               p.ten_bit_out));
      if (p.ten_bit_h264)
        if (auto at = std::find(out.rbegin(), out.rend(), "-profile:v");
            at != out.rend() && at != out.rbegin())
          *(at - 1) = "high10";
      // Players read HEVC in MP4 by its parameter sets in the sample entry.
      if (p.enc == "libx265")
        append(out, {"-preset", "veryfast", "-crf", "22", "-x265-params", "log-level=error",
                     "-tag:v", "hvc1"});
      if (s.lead) append(out, {"-x264-params", fmt::format("sps-id={}", s.lead->set_id)});
      if (Args filters = converted_event_filters(s); !filters.empty())
        append(out, {"-bsf:v", join(filters, ",")});
      std::string g = s.vod ? "180" : "120";
      int k = s.vod ? 6 : 4;
      append(out, {"-g", g, "-keyint_min", g, "-sc_threshold", "0", "-force_key_frames",
                   fmt::format("expr:gte(t,n_forced*{})", k)});
      // A constant rate would fill the time before the first picture (a
      // Matroska picture 21 ms after the sound) with a copy of it: one
      // picture more than the file has. Pictures keep their own times.
      if (p.fps_grid)
        append(out, {"-fps_mode", "passthrough"});
      else if (s.vod && s.start_ms == 0)
        append(out, {"-fps_mode", "vfr"});
      // An event run cut on the file's clock begins and ends on pictures'
      // times: each picture is encoded once at its own time (a constant
      // rate would repeat one at the run's edges), and without B-frames,
      // whose delay the fragments would show as pictures late against
      // their sound.
      // Its output begins between two pictures (just before its first, or
      // with its sound): the pictures' times count from there in the
      // file's own ticks, which the frame rate's would round to a whole
      // frame from that start.
      // An AVI's ticks are its frames: its pictures count in 90 kHz ticks,
      // which hold every frame time and the output's start alike.
      if (!s.vod && !s.growing && s.event_cut_us >= 0)
        append(out, {"-fps_mode", "passthrough", "-bf", "0", "-enc_time_base:v",
                     to_lower_ascii(path::ext(s.path)) == ".avi" ? "1:90000" : "-1"});
      // A growing recording's run is cut by its length from the start
      // asked, where its sound begins too: the same holds.
      if (!s.vod && s.growing) append(out, {"-fps_mode", "passthrough", "-bf", "0"});
    }
    // A copied picture keeps FFmpeg's own lengths: the filter holds each
    // packet back until the next one comes, and a copied picture whose
    // first decode time lies before 0 (B-frames) reaching the muxer after
    // converted sound is muxed a reorder delay off its edit. Its runs
    // begin and end on keyframes, and its fragments too: a hole inside a
    // GOP lies inside a fragment, whose sample lengths FFmpeg's muxer takes
    // from the packets' times.
    if (lengths_to_next(s) && !v.copy) add_stream_filter(out, video_from, "-bsf:v", kLengthToNext);
  }

  const size_t sound_from = out.size();
  append(out, {"-map", fmt::format("{}:{}", sound_input, s.audio.index)});
  if (s.audio.copy) {
    append(out, {"-c:a", "copy"});
    // MPEG-TS carries AAC in ADTS frames, which an MP4 segment cannot
    // hold: FFmpeg refuses the copy unless they are rewritten.
    if (s.audio.codec == "aac" && mpeg_ts(s)) append(out, {"-bsf:a", "aac_adtstoasc"});
    // A seek lands on the keyframe before the start. Converted video is
    // decoded from there and cut at the start, but copied sound would
    // begin at that keyframe, up to a GOP early: sound the previous run
    // already served, or sound ahead of the picture at a cold start. Its
    // packets before the start are left out, so the run's sound begins
    // within one frame after where its picture begins, and between a run
    // cut at a time and the one going on from there every packet is sent
    // once.
    // Copied video starts on the keyframe itself, and so does its sound.
    // A run cut on the file's clock needs no such rule: its output seek
    // leaves out every packet before its cut. FFmpeg's rule would count
    // from the input seek moved by the input's start, which for a clock
    // that wraps (a broadcast recording whose times FFmpeg reads from
    // below 0) lies seconds past the cut and leaves the run no sound.
    if (!s.sound_only && !v.copy && seeks(s) && !(!s.vod && !s.growing && s.event_cut_us >= 0))
      append(out, {"-copypriorss:a", "0"});
    // Sound begun after the picture's cut: each packet ended by then is
    // left out (a filter's times count from the output's start).
    // NOTE: FFmpeg 5.1 hands a copied sound packet to the filter in ticks
    // of its sample rate but tells the input stream's time base as its
    // own (a transport stream's 1/90000, a Matroska file's 1/1000): the
    // end is given in samples where the rate is known.
    if (s.event_sound_before_us >= 0 && !s.vod && !s.growing && s.event_cut_us >= 0) {
      const int64_t before_us = s.event_sound_before_us - event_output_span(s).first;
      const std::string drop =
          s.audio.source_rate > 0
              ? fmt::format("noise=drop=lte(pts+duration\\,{})",
                            floor_div(before_us * s.audio.source_rate + 500'000, 1'000'000))
              : fmt::format("noise=drop=lte((pts+duration)*tb\\,{})", micro_seconds(before_us));
      auto at = std::find(out.rbegin(), out.rend(), "-bsf:a");
      if (at != out.rend() && at != out.rbegin())
        *(at - 1) += "," + drop;
      else
        append(out, {"-bsf:a", drop});
    }
  } else if (s.vod) {
    append(out, vod_audio_encode_args(s.start_ms, v.copy && !s.sound_only, s.audio));
  } else if (auto grid = frames(s.audio); s.event_sound && !s.growing && grid) {
    // The output's time 0, in the grid's samples: the sound's first, or a
    // copied picture's cut before it.
    int64_t origin = s.event_sound->from;
    if (const int64_t at = event_output_span(s).first;
        sound_led(s) && at != sample_us(origin, grid->rate))
      origin = floor_div(at * grid->rate + 500'000, 1'000'000);
    append(out,
           event_audio_encode_args(s.audio, *grid, s.event_sound->from, s.event_sound->to, origin));
  } else if (s.event_sound && s.growing && s.growing_clock_us) {
    // A growing input's times count from its own start, the grid from the
    // recording's.
    const FrameGrid grid{s.event_sound->rate, s.event_sound->frame};
    const int64_t input_from =
        s.event_sound->from - floor_div(*s.growing_clock_us * grid.rate + 500'000, 1'000'000);
    append(out, event_audio_encode_args(s.audio, grid, input_from, -1, input_from));
  } else {
    append(out, audio_encode_args(s.audio));
  }
  if (lengths_to_next(s)) add_stream_filter(out, sound_from, "-bsf:a", kLengthToNext);
  out.emplace_back("-sn");

  if (s.vod)
    vod_output(out, out_dir, s);
  else
    event_output(out, out_dir, s);
  return out;
}

std::string escape_filter_path(std::string_view path) {
  std::string once;
  for (char c : path) {
    switch (c) {
      case '\\':
      case ':':
      case '\'':
      case '[':
      case ']':
      case ',':
      case ';':
        once += '\\';
        break;
      default:
        break;
    }
    once += c;
  }
  std::string out = "'";
  for (char c : once) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

}  // namespace vc::playback
