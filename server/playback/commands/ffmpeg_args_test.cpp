/*
 * Checks the FFmpeg command lines that args() builds from a Spec and a set of hardware
 * capabilities. A golden case starts from base_spec(), lets its edit change the spec and the
 * capabilities, and compares the joined arguments with the whole text wanted; another test walks
 * the same cases to check how their inputs are opened. Smaller tests cover the choice of encoder,
 * the default rates and the escaping of paths. The last two tests run ffmpeg itself, and the last
 * one ffprobe too: they make clips in a temporary directory, run the built commands on them and
 * look at the files that come out.
 */
#include "playback/commands/ffmpeg_args.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

#include <filesystem>
#include <functional>

#include "base/text.h"
#include "ffexec/ffexec.h"
#include "platform/os.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kDir = "/s";
constexpr std::string_view kMovie = "/m/film.mkv";

// A remux of H.264 with AAC from the start, on a software-only server.
Spec base_spec() {
  // No vod options and no start are set, so a case that leaves them alone gets an event playlist
  // from 0. The sound plan's index is the stream's number in the file and comes out as -map 0:1,
  // while the picture is mapped by kind as 0:v:0.
  Spec s;
  s.path = std::string(kMovie);
  s.mode = Mode::Remux;
  s.video = VideoPlan{.codec = "h264", .copy = true};
  s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
  return s;
}

// Replaces both plans whole, which also drops the copy flags of base_spec(). An edit therefore
// calls this first and changes single fields afterwards; the other way round its changes would be
// lost. No encoder is named, so the capabilities decide it: libx264 with the defaults.
void transcode_720(Spec& s) {
  s.mode = Mode::Transcode;
  s.video = VideoPlan{.codec = "h264", .width = 1280, .height = 720};
  s.audio = AudioPlan{.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000};
}

// A spec that holds these options makes a VOD run: files named by the run's number, the file's own
// clock kept with -copyts, and keyframes forced every 6 s instead of 4. A frame rate of 0 stands
// for an unknown one and adds no fps filter. The duration shows up in none of the wanted command
// lines.
std::shared_ptr<const VodOptions> vod(double frame_rate = 0) {
  return std::make_shared<const VodOptions>(
      VodOptions{.duration_ms = 600'000, .frame_rate = frame_rate});
}

// Makes one line that can be compared and read in a failure. No quotes are added, so a path with
// blanks stands in the wanted text just as it is.
std::string text(const Args& a) {
  return join(a, " ");
}

// Ends in a blank, as kX264At720 and kAac do, so that the next piece can be appended directly. The
// comparison is exact, and one blank too many or too few fails a case.
const std::string kPrefix =
    "-nostdin -hide_banner -loglevel error -y -progress pipe:1 -stats_period 2 ";
// The end of an event command line, hence no blank after it. It differs from kCopiedEvent in one
// flag, negative_cts_offsets, so a case that names the wrong one of the two fails on that flag
// alone.
const std::string kEvent =
    "-f hls -hls_time 4 -hls_playlist_type event -hls_list_size 0 -hls_segment_type fmp4 "
    "-hls_fmp4_init_filename init.mp4.part -hls_segment_options "
    "movflags=+frag_discont+negative_cts_offsets+skip_sidx -hls_segment_filename /s/seg%05d.m4s "
    "-hls_flags "
    "independent_segments+temp_file -start_number 0 /s/index.m3u8";
// Copied video keeps the file's times, its composition offsets at or above
// zero, with no edit.
const std::string kCopiedEvent =
    "-f hls -hls_time 4 -hls_playlist_type event -hls_list_size 0 -hls_segment_type fmp4 "
    "-hls_fmp4_init_filename init.mp4.part -hls_segment_options "
    "movflags=+frag_discont+skip_sidx "
    "-hls_segment_filename /s/seg%05d.m4s -hls_flags "
    "independent_segments+temp_file -start_number 0 /s/index.m3u8";
// The encoder's part for 1280x720: the buffer is twice the rate, and the keyframe distance is 30
// frames for each second of a segment, 4 * 30 = 120. VOD runs have 6 * 30 = 180 in the same place,
// also at 23.976 frames a second, where the forced keyframes come first.
const std::string kX264At720 =
    "-c:v libx264 -preset veryfast -crf 22 -maxrate 4000000 -bufsize 8000000 -profile:v high "
    "-g 120 -keyint_min 120 -sc_threshold 0 -force_key_frames expr:gte(t,n_forced*4) ";
// Converted stereo sound and the end of the stream choice: -sn keeps subtitle streams out of the
// output. A case that filters the sound or reads it from another input spells this part out
// itself.
const std::string kAac = "-map 0:1 -c:a aac -b:a 192k -ac 2 -sn ";
// A transport stream's packet lasts to the next one's decode time.
const std::string kToNext =
    "setts=pts=PTS:dts=DTS:"
    "duration=if(eq(DTS\\,NOPTS)+lte(NEXT_DTS\\,DTS)\\,DURATION\\,NEXT_DTS-DTS)";

// One golden case. The edit gets the capabilities as well as the spec, because some arguments
// depend on what the FFmpeg build or the graphics card can do.
struct Case {
  std::string name;
  std::function<void(Spec&, hwdevice::Capabilities&)> edit;
  std::string want;  // the whole command line, arguments joined by blanks
};

// Builds the table anew at each call, so the two tests that walk it share no state. The wanted
// texts put shared pieces together with what is special to the case; changing a shared piece
// changes every case that uses it.
std::vector<Case> golden_cases() {
  return {
      {"vod copy run of hevc from the start",
       [](Spec& s, hwdevice::Capabilities&) {
         // Copied HEVC is tagged hvc1. The frame rate leaves no trace here, since no picture is
         // encoded.
         s.video.codec = "hevc";
         s.vod = vod(23.976);
         // The run's number goes into all its names: r3.m3u8, r3-init.mp4 and r3-%05d.m4s. Runs of
         // one play can so share a directory without overwriting each other. With -hls_time 0.001
         // a segment ends at the next keyframe, however close it is.
         s.run = 3;
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy "
           "-tag:v hvc1 -map 0:1 -c:a copy -sn -avoid_negative_ts disabled -f hls -hls_time 0.001 "
           "-hls_playlist_type event -hls_list_size 0 -hls_segment_type fmp4 "
           "-hls_segment_options movie_timescale=1000000:movflags=+skip_sidx "
           "-hls_fmp4_init_filename r3-init.mp4 "
           "-hls_segment_filename /s/r3-%05d.m4s -hls_flags "
           "independent_segments+temp_file -start_number 0 /s/r3.m3u8"},
      {"event seek without growing input",
       [](Spec& s, hwdevice::Capabilities&) { s.start_ms = 95'000; },
       kPrefix +
           "-ss 95.000 -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy -map 0:1 "
           "-c:a copy -sn " +
           "-output_ts_offset 105.000000 " + kCopiedEvent},
      {"event run copying the picture and converting the sound",
       [](Spec& s, hwdevice::Capabilities&) {
         // The picture stays copied in this mode, yet the command ends with kEvent: without a cut
         // on the file's clock, converted sound is enough to leave the copied form of the muxer
         // flags.
         s.mode = Mode::Audio;
         s.audio = AudioPlan{.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000};
       },
       kPrefix + "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy " + kAac +
           "-output_ts_offset 10.000000 " + kEvent},
      {"event seek into a growing input that began earlier",
       [](Spec& s, hwdevice::Capabilities&) {
         // A pipe cannot be sought, so the seek stands after -i and counts from the input's own
         // beginning: 95.000 - 90.000 = 5.000. The output offset still follows the start position,
         // 95 + 10 = 105 s.
         s.start_ms = 95'000;
         // That growing is set at all turns the input into an MPEG transport stream on pipe:0. The
         // input returned here is empty, and the spec's path does not appear in the command line.
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
         s.growing_input_start_ms = 90'000;
       },
       kPrefix +
           "-fflags +genpts+discardcorrupt -f mpegts -protocol_whitelist pipe -i pipe:0 -ss 5.000 "
           "-map 0:v:0 -c:v copy -map 0:1 -c:a copy -bsf:a aac_adtstoasc," +
           kToNext + " -sn -output_ts_offset 105.000000 " + kCopiedEvent},
      {"growing input seek whose input start is measured goes on on the recording's clock",
       [](Spec& s, hwdevice::Capabilities&) {
         s.start_ms = 95'000;
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
         s.growing_input_start_ms = 90'000;
         // The measured start, 90.012345 s, replaces the rounded 90 s in the offset: 90.012345 + 5
         // + 10 = 105.012345. The seek stays at 5.000, because a copied picture can begin at a
         // keyframe but not at an arbitrary time.
         s.growing_clock_us = 90'012'345;
       },
       kPrefix +
           "-fflags +genpts+discardcorrupt -f mpegts -protocol_whitelist pipe -i pipe:0 -ss 5.000 "
           "-map 0:v:0 -c:v copy -map 0:1 -c:a copy -bsf:a aac_adtstoasc," +
           kToNext + " -sn -output_ts_offset 105.012345 " + kCopiedEvent},
      {"growing input's converted sound lies on the recording's grid of whole frames",
       [](Spec& s, hwdevice::Capabilities&) {
         s.mode = Mode::Audio;
         // No source rate is given; the 48000 in the filter comes from event_sound below.
         s.audio = AudioPlan{.index = 1, .codec = "aac", .channels = 2};
         s.start_ms = 95'000;
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
         s.growing_input_start_ms = 90'000;
         // Sample numbers in event_sound count from the recording's zero, those in the filter from
         // the input's start. 95 s is sample 4'560'000, or 4453.125 frames of 1024, so the next
         // grid point is 4454 * 1024 = 4'560'896. Less the 90 * 48'000 = 4'320'000 samples before
         // the input, that gives first_pts=240896. The packet with n equal to 0, the encoder's
         // first, is dropped.
         s.growing_clock_us = 90'000'000;
         // The keyframe decodes at 95 s: the first grid point after it.
         s.event_sound = Spec::EventSound{.rate = 48'000, .frame = 1024, .from = 4'560'896};
       },
       kPrefix +
           "-fflags +genpts+discardcorrupt -f mpegts -protocol_whitelist pipe -i pipe:0 -ss 5.000 "
           "-map 0:v:0 -c:v copy -map 0:1 -af aresample=48000:min_comp=0:first_pts=240896 -c:a "
           "aac -b:a 192k -ac 2 -bsf:a noise=drop=eq(n\\,0)," +
           kToNext + " -sn -output_ts_offset 105.000000 " + kEvent},
      {"growing input that begins at the start position",
       [](Spec& s, hwdevice::Capabilities&) {
         s.start_ms = 95'000;
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
         // The input begins where the run does, so the difference is 0 and the command has no -ss.
         s.growing_input_start_ms = 95'000;
       },
       kPrefix +
           "-fflags +genpts+discardcorrupt -f mpegts -protocol_whitelist pipe -i pipe:0 "
           "-map 0:v:0 -c:v copy -map 0:1 -c:a copy -bsf:a aac_adtstoasc," +
           kToNext + " -sn -output_ts_offset 105.000000 " + kCopiedEvent},
      {"event transcode at the default rate for 720 lines",
       [](Spec& s, hwdevice::Capabilities&) { transcode_720(s); },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf scale=1280:720,format=yuv420p " +
           kX264At720 + kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"event transcode from 95 s leaves out copied sound from before the start",
       [](Spec& s, hwdevice::Capabilities&) {
         // The picture is decoded and cut exactly at 95 s, but copied packets can only be kept or
         // left out whole. -copypriorss:a 0 leaves out those before the start; without it the
         // sound would begin earlier than the picture.
         transcode_720(s);
         s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
         s.start_ms = 95'000;
       },
       kPrefix +
           "-ss 95.000 -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf "
           "scale=1280:720,format=yuv420p " +
           kX264At720 + "-map 0:1 -c:a copy -copypriorss:a 0 -sn " +
           "-output_ts_offset 105.000000 " + kEvent},
      {"event transcode from the start copies all the sound",
       [](Spec& s, hwdevice::Capabilities&) {
         // From 0 there is nothing before the start, so -copypriorss is absent.
         transcode_720(s);
         s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf scale=1280:720,format=yuv420p " +
           kX264At720 + "-map 0:1 -c:a copy -sn " + "-output_ts_offset 10.000000 " + kEvent},
      {"growing input seek with converted picture and copied sound",
       [](Spec& s, hwdevice::Capabilities&) {
         // Both streams get kToNext. On the sound it follows aac_adtstoasc, which takes the ADTS
         // headers off; on the picture it comes with -bf 0, so that frames leave the encoder in
         // the order they are shown.
         transcode_720(s);
         s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
         s.start_ms = 95'000;
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
         s.growing_input_start_ms = 90'000;
       },
       kPrefix +
           "-fflags +genpts+discardcorrupt -f mpegts -protocol_whitelist pipe -i pipe:0 -ss 5.000 "
           "-map 0:v:0 -vf scale=1280:720,format=yuv420p " +
           kX264At720 + "-fps_mode passthrough -bf 0 -bsf:v " + kToNext +
           " -map 0:1 -c:a copy -bsf:a aac_adtstoasc," + kToNext +
           " -copypriorss:a 0 -sn -output_ts_offset 105.000000 " + kEvent},
      {"growing converted run whose input start is measured begins at its start exactly",
       [](Spec& s, hwdevice::Capabilities&) {
         transcode_720(s);
         s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
         s.start_ms = 95'000;
         s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
         s.growing_input_start_ms = 90'000;
         // A decoded picture can be cut anywhere, so here the measured clock moves the seek and
         // not the offset: 95 - 89.987655 = 5.012345, with the offset at exactly 105. For a copied
         // picture it is the other way round.
         s.growing_clock_us = 89'987'655;
       },
       kPrefix +
           "-fflags +genpts+discardcorrupt -f mpegts -protocol_whitelist pipe -i pipe:0 -ss "
           "5.012345 -map 0:v:0 -vf scale=1280:720,format=yuv420p " +
           kX264At720 + "-fps_mode passthrough -bf 0 -bsf:v " + kToNext +
           " -map 0:1 -c:a copy -bsf:a aac_adtstoasc," + kToNext +
           " -copypriorss:a 0 -sn -output_ts_offset 105.000000 " + kEvent},
      {"height-only plan scales with a capped expression",
       [](Spec& s, hwdevice::Capabilities&) {
         // With the width at 0 the scaler works it out: -2 keeps the shape and rounds to an even
         // number, and min(ih,720) keeps a smaller source from being enlarged. The quotes protect
         // the comma, which would otherwise end the filter.
         transcode_720(s);
         s.video.width = 0;
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf "
           "scale=-2:'min(ih,720)',format=yuv420p " +
           kX264At720 + kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"plan without a size adds no scale filter",
       [](Spec& s, hwdevice::Capabilities&) {
         // With neither side given, the pixel format is the one filter left. The spec's limit of
         // 3'000'000 takes the place of the default rate, and the buffer follows it at twice that,
         // 6'000'000.
         transcode_720(s);
         s.video.width = 0;
         s.video.height = 0;
         s.max_bitrate = 3'000'000;
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf format=yuv420p -c:v libx264 "
           "-preset veryfast -crf 22 -maxrate 3000000 -bufsize 6000000 -profile:v high -g 120 "
           "-keyint_min 120 -sc_threshold 0 -force_key_frames expr:gte(t,n_forced*4) " +
           kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"hdr10 hevc kept as ten-bit",
       [](Spec& s, hwdevice::Capabilities&) {
         // Ten bits without tone mapping must agree in two places: the p010le pixel format that is
         // handed to the encoder and the main10 profile it writes. The encoder named in the plan
         // is used although the capabilities still name the software one.
         transcode_720(s);
         s.video.codec = "hevc";
         s.video.hdr = "hdr10";
         s.video.bit_depth = 10;
         s.video.encoder = "hevc_nvenc";
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf scale=1280:720,format=p010le "
           "-c:v hevc_nvenc -preset p4 -rc vbr -b:v 4000000 -maxrate 4000000 -bufsize 8000000 "
           "-profile:v main10 -tag:v hvc1 -g 120 -keyint_min 120 -sc_threshold 0 "
           "-force_key_frames expr:gte(t,n_forced*4) " +
           kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"hdr10 hevc tone-mapped on the processor",
       [](Spec& s, hwdevice::Capabilities& c) {
         // Tone mapping needs linear light, so the chain goes to floating-point RGB first, maps,
         // and then returns to BT.709 in eight bits. That is why the profile is main here and not
         // main10, although the plan still says ten bits.
         transcode_720(s);
         s.video.codec = "hevc";
         s.video.hdr = "hdr10";
         s.video.bit_depth = 10;
         s.video.tone_map = true;
         s.video.encoder = "hevc_nvenc";
         // The chain is built on the zscale filter, which not every FFmpeg build has; the case has
         // to switch the capability on.
         c.zscale = true;
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf scale=1280:720,"
           "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
           "zscale=t=bt709:m=bt709:r=tv,format=yuv420p -c:v hevc_nvenc -preset p4 -rc vbr "
           "-b:v 4000000 -maxrate 4000000 -bufsize 8000000 -profile:v main -tag:v hvc1 -g 120 "
           "-keyint_min 120 -sc_threshold 0 -force_key_frames expr:gte(t,n_forced*4) " +
           kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"picture subtitle in an event run from 95 s",
       [](Spec& s, hwdevice::Capabilities& c) {
         // Picture subtitles are read through a second input that begins 30 s earlier, at 65 s, so
         // that one already showing at 95 s is found. Each input's clock is set to 0 at its own
         // seek, and -itsoffset -30.000 puts the second one back in step: a picture at 95 s has
         // time 30 there and must land at 0.
         transcode_720(s);
         s.start_ms = 95'000;
         // Used as the stream's number in the file: [1:3] is stream 3 of the second input.
         s.burn_in = 3;
         s.burn_in_image = true;
         c.overlay = true;
       },
       kPrefix +
           "-ss 95.000 -protocol_whitelist file -i /m/film.mkv -noaccurate_seek -ss 65.000 "
           "-itsoffset -30.000 -protocol_whitelist file -i /m/film.mkv -filter_complex "
           "[0:v:0]scale=1280:720,format=yuv420p[v];[v][1:3]overlay[out] -map [out] " +
           kX264At720 + kAac + "-output_ts_offset 105.000000 " + kEvent},
      {"picture subtitle in a vod run from 95 s",
       [](Spec& s, hwdevice::Capabilities& c) {
         // With -copyts both inputs keep the file's clock, so the second one needs no -itsoffset,
         // unlike in the event run. The sound is trimmed on whole frames of 1024 samples:
         // 4'566'016 is 4459 * 1024, a little after 95 s, which is sample 4'560'000.
         transcode_720(s);
         s.start_ms = 95'000;
         s.burn_in = 3;
         s.burn_in_image = true;
         s.vod = vod();
         s.run = 1;
         c.overlay = true;
       },
       kPrefix +
           "-ss 95.000 -copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -ss 65.000 "
           "-protocol_whitelist file -i /m/film.mkv -filter_complex "
           "[0:v:0]scale=1280:720,format=yuv420p[v];[v][1:3]overlay[out] -map [out] -c:v libx264 "
           "-preset veryfast -crf 22 -maxrate 4000000 -bufsize 8000000 -profile:v high -g 180 "
           "-keyint_min 180 -sc_threshold 0 -force_key_frames expr:gte(t,n_forced*6) -map 0:1 "
           "-af aresample=48000,atrim=start_pts=4566016 -c:a aac -b:a 192k -ac 2 -sn "
           "-avoid_negative_ts disabled -f hls -hls_time 0.001 -hls_playlist_type event "
           "-hls_list_size 0 -hls_segment_type fmp4 -hls_segment_options "
           "movie_timescale=1000000:movflags=+skip_sidx "
           "-hls_fmp4_init_filename r1-init.mp4 "
           "-hls_segment_filename /s/r1-%05d.m4s -hls_flags independent_segments+temp_file "
           "-start_number 0 /s/r1.m3u8"},
      {"picture subtitle from the start reads the first input",
       [](Spec& s, hwdevice::Capabilities& c) {
         // Nothing lies before 0, so no second input is opened, and the overlay takes stream 2 of
         // the first.
         transcode_720(s);
         s.burn_in = 2;
         s.burn_in_image = true;
         c.overlay = true;
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -filter_complex "
           "[0:v:0]scale=1280:720,format=yuv420p[v];[v][0:2]overlay[out] -map [out] " +
           kX264At720 + kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"text subtitle of a path that needs escaping",
       [](Spec& s, hwdevice::Capabilities& c) {
         // The path appears twice in different forms: plain after -i, which takes it as one
         // argument, and escaped inside the filter text, where colons, brackets, commas and
         // backslashes have a meaning of their own.
         transcode_720(s);
         s.path = "C:\\Media\\Film [2019], Cut.mkv";
         s.burn_in = 4;
         // The subtitles filter counts subtitle streams alone, so si=1 comes from this field and
         // not from burn_in, which is 4.
         s.burn_in_sub = 1;
         c.libass = true;
       },
       kPrefix +
           "-protocol_whitelist file -i C:\\Media\\Film [2019], Cut.mkv -map 0:v:0 -vf "
           "scale=1280:720,format=yuv420p,subtitles='C\\:\\\\Media\\\\Film \\[2019\\]\\, "
           "Cut.mkv':si=1 " +
           kX264At720 + kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"event run cut by the window",
       [](Spec& s, hwdevice::Capabilities&) { s.event_chunk = std::chrono::seconds(30); },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy -map 0:1 -c:a copy -sn "
           "-t 30.000 -output_ts_offset 10.000000 -f hls -hls_time 4 -hls_playlist_type event "
           "-hls_list_size 0 "
           "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4.part -hls_segment_options "
           "movflags=+frag_discont+skip_sidx "
           "-hls_segment_filename /s/seg%05d.m4s -hls_flags "
           "independent_segments+temp_file+append_list+omit_endlist "
           "-start_number 0 /s/index.m3u8"},
      {"event run of an exact length",
       [](Spec& s, hwdevice::Capabilities&) {
         // When both lengths are set, the exact one gives -t, 30.500000 instead of 30.000. The
         // window still has its effect on the playlist: append_list lets a later run go on with
         // it, and omit_endlist leaves it open.
         s.event_chunk = std::chrono::seconds(30);
         s.event_run_us = 30'500'000;
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy -map 0:1 -c:a copy -sn "
           "-t 30.500000 -output_ts_offset 10.000000 -f hls -hls_time 4 -hls_playlist_type event "
           "-hls_list_size 0 "
           "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4.part -hls_segment_options "
           "movflags=+frag_discont+skip_sidx "
           "-hls_segment_filename /s/seg%05d.m4s -hls_flags "
           "independent_segments+temp_file+append_list+omit_endlist "
           "-start_number 0 /s/index.m3u8"},
      {"exact length without a window keeps the playlist closed",
       [](Spec& s, hwdevice::Capabilities&) { s.event_run_us = 1'000'001; },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy -map 0:1 -c:a copy -sn "
           "-t 1.000001 " +
           "-output_ts_offset 10.000000 " + kCopiedEvent},
      {"vod transcode from the start on a shared frame grid",
       [](Spec& s, hwdevice::Capabilities&) {
         // The known frame rate gives an fps filter that starts at the run's own position, 12.000,
         // and -fps_mode passthrough keeps the encoder's side from changing that grid again. Sound
         // begins at sample 582'656 = 569 * 1024, the grid being counted from the file's zero and
         // not from the seek.
         transcode_720(s);
         s.vod = vod(23.976);
         s.shared_key = "k";
         s.reserve_slot = true;
         s.start_ms = 12'000;
       },
       kPrefix +
           "-ss 12.000 -copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 "
           "-vf scale=1280:720,format=yuv420p,fps=23.976:start_time=12.000 -c:v libx264 -preset "
           "veryfast -crf 22 -maxrate 4000000 -bufsize 8000000 -profile:v high -g 180 -keyint_min "
           "180 -sc_threshold 0 -force_key_frames expr:gte(t,n_forced*6) -fps_mode passthrough "
           "-map 0:1 -af aresample=48000,atrim=start_pts=582656 -c:a aac -b:a 192k -ac 2 -sn "
           "-avoid_negative_ts disabled -f hls -hls_time 0.001 -hls_playlist_type event "
           "-hls_list_size 0 -hls_segment_type fmp4 -hls_segment_options "
           "movie_timescale=1000000:movflags=+skip_sidx "
           "-hls_fmp4_init_filename r0-init.mp4 "
           "-hls_segment_filename /s/r0-%05d.m4s -hls_flags independent_segments+temp_file "
           "-start_number 0 /s/r0.m3u8"},
      {"vod transcode seek with copied sound",
       [](Spec& s, hwdevice::Capabilities&) {
         // Copied sound takes no filter, so the trim to a sample gives way to -copypriorss:a 0,
         // which works on whole packets. The file's clock is kept, so no output offset is needed.
         transcode_720(s);
         s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
         s.vod = vod();
         s.start_ms = 12'000;
         s.run = 2;
       },
       kPrefix +
           "-ss 12.000 -copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 "
           "-vf scale=1280:720,format=yuv420p -c:v libx264 -preset veryfast -crf 22 -maxrate "
           "4000000 -bufsize 8000000 -profile:v high -g 180 -keyint_min 180 -sc_threshold 0 "
           "-force_key_frames expr:gte(t,n_forced*6) -map 0:1 -c:a copy -copypriorss:a 0 -sn "
           "-avoid_negative_ts disabled -f hls -hls_time 0.001 -hls_playlist_type event "
           "-hls_list_size 0 -hls_segment_type fmp4 -hls_segment_options "
           "movie_timescale=1000000:movflags=+skip_sidx "
           "-hls_fmp4_init_filename r2-init.mp4 "
           "-hls_segment_filename /s/r2-%05d.m4s -hls_flags independent_segments+temp_file "
           "-start_number 0 /s/r2.m3u8"},
      {"vod transcode from zero keeps a constant rate",
       [](Spec& s, hwdevice::Capabilities&) {
         // At 0 with no known frame rate the command carries -fps_mode vfr, which the runs that
         // seek do not have. The sound's trim point is then 0 as well.
         transcode_720(s);
         s.vod = vod();
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf "
           "scale=1280:720,format=yuv420p -c:v libx264 -preset veryfast -crf 22 -maxrate 4000000 "
           "-bufsize 8000000 -profile:v high -g 180 -keyint_min 180 -sc_threshold 0 "
           "-force_key_frames expr:gte(t,n_forced*6) -fps_mode vfr -map 0:1 -af "
           "aresample=48000,atrim=start_pts=0 -c:a aac -b:a 192k -ac 2 -sn -avoid_negative_ts "
           "disabled -f hls -hls_time 0.001 -hls_playlist_type event -hls_list_size 0 "
           "-hls_segment_type fmp4 -hls_segment_options "
           "movie_timescale=1000000:movflags=+skip_sidx "
           "-hls_fmp4_init_filename r0-init.mp4 -hls_segment_filename "
           "/s/r0-%05d.m4s -hls_flags independent_segments+temp_file -start_number 0 /s/r0.m3u8"},
      {"vod sound run skips the video",
       [](Spec& s, hwdevice::Capabilities&) {
         // A run with sound_only set maps no picture at all, whatever the video plan says. Its
         // files begin with s instead of r, and its segments last 1 s: every sound packet can
         // start a segment, so 0.001 would make one for nearly each packet.
         transcode_720(s);
         s.video.copy = true;
         s.vod = vod();
         s.sound_only = true;
         s.run = 2;
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:1 -af "
           "aresample=48000,atrim=start_pts=0 -c:a aac -b:a 192k -ac 2 -sn -avoid_negative_ts "
           "disabled -f hls -hls_time 1 -hls_playlist_type event -hls_list_size 0 "
           "-hls_segment_type fmp4 -hls_segment_options "
           "movie_timescale=1000000:movflags=+skip_sidx "
           "-hls_fmp4_init_filename s2-init.mp4 -hls_segment_filename "
           "/s/s2-%05d.m4s -hls_flags independent_segments+temp_file -start_number 0 /s/s2.m3u8"},
      {"vod run converting a copied play's first pictures",
       [](Spec& s, hwdevice::Capabilities&) {
         // The mode stays Remux; it is the plan without copy that makes the picture be encoded.
         // Without a size the rate falls to the lowest default, 2'000'000.
         s.video = VideoPlan{.codec = "h264", .encoder = "libx264"};
         s.vod = vod();
         s.run = 3;
         // The converted pictures have to fit in front of copied ones. The length stops them at
         // 2.666667 s, the set id gives their parameter sets a number of their own (sps-id=1), and
         // the timescale makes the track count in the same ticks, 12288 a second.
         s.lead = Spec::LeadGop{.end_us = 2'666'667, .set_id = 1, .timescale = 12288};
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf "
           "format=yuv420p -c:v libx264 -preset veryfast -crf 22 -maxrate 2000000 -bufsize "
           "4000000 -profile:v high -x264-params sps-id=1 -g 180 -keyint_min 180 -sc_threshold 0 "
           "-force_key_frames expr:gte(t,n_forced*6) -fps_mode vfr -map 0:1 -c:a copy -sn -ss 0 -t "
           "2.666667 -avoid_negative_ts disabled -f hls -hls_time 0.001 -hls_playlist_type event "
           "-hls_list_size 0 -hls_segment_type fmp4 -hls_segment_options "
           "movie_timescale=1000000:movflags=+skip_sidx:video_track_timescale=12288 "
           "-hls_fmp4_init_filename r3-init.mp4 -hls_segment_filename "
           "/s/r3-%05d.m4s -hls_flags independent_segments+temp_file -start_number 0 /s/r3.m3u8"},
      {"init-only run of one frame with kept dolby vision",
       [](Spec& s, hwdevice::Capabilities&) {
         // Kept Dolby Vision of this profile is tagged dvh1 instead of hvc1, and FFmpeg writes it
         // when -strict unofficial allows it.
         s.video = VideoPlan{.codec = "hevc", .copy = true, .dv_profile = 5, .keep_dv = true};
         s.vod = vod();
         // One frame is enough to make the muxer write the init file, which is all such a run is
         // for.
         s.init_only = true;
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy "
           "-tag:v dvh1 -strict unofficial -map 0:1 -c:a copy -sn -frames:v 1 -avoid_negative_ts "
           "disabled -f hls -hls_time 0.001 -hls_playlist_type event -hls_list_size 0 "
           "-hls_segment_type fmp4 -hls_segment_options "
           "movie_timescale=1000000:movflags=+skip_sidx "
           "-hls_fmp4_init_filename r0-init.mp4 -hls_segment_filename "
           "/s/r0-%05d.m4s -hls_flags independent_segments+temp_file -start_number 0 /s/r0.m3u8"},
      {"stripped dolby vision copy",
       [](Spec& s, hwdevice::Capabilities& c) {
         // Once the Dolby Vision data is taken out, the stream is tagged as plain HEVC, hvc1. The
         // filter is used when the capabilities say that this FFmpeg has it.
         s.video = VideoPlan{.codec = "hevc", .copy = true, .strip_dv = true};
         c.dovi_strip = true;
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy -tag:v hvc1 -bsf:v "
           "dovi_rpu=strip=1 -map 0:1 -c:a copy -sn " +
           "-output_ts_offset 10.000000 " + kCopiedEvent},
      {"copied event run leaving out its keyframe's leading pictures, dolby vision stripped",
       [](Spec& s, hwdevice::Capabilities& c) {
         // Both bitstream filters go into one -bsf:v, joined by a comma, since a second option for
         // the same stream would replace the first. The added one drops packets shown before the
         // first packet's time, pictures that need frames from before the cut.
         s.video = VideoPlan{.codec = "hevc", .copy = true, .strip_dv = true};
         c.dovi_strip = true;
         s.event_drop_leading = true;
       },
       kPrefix +
           "-protocol_whitelist file -i /m/film.mkv -map 0:v:0 -c:v copy -tag:v hvc1 -bsf:v "
           "dovi_rpu=strip=1,noise=drop=lt(pts\\,startpts) -map 0:1 -c:a copy -sn " +
           "-output_ts_offset 10.000000 " + kCopiedEvent},
      {"event run on the file's clock with its sound converted on the frame grid",
       [](Spec& s, hwdevice::Capabilities&) {
         // The sound starts at sample 188'416, 3.925333 s, ahead of the picture's cut at 3.937666,
         // so the output begins with the sound: -ss 3.925333 and offset 13.925333. The length runs
         // to the picture's end, 7.937666 - 3.925333 = 4.012333. Sound packets are dropped from
         // half a frame before the last sample: (380'928 - 188'416 - 512) / 48'000 = 4.0 s. The
         // half frame keeps rounded times from tipping a packet over the limit.
         s.mode = Mode::Audio;
         s.audio = AudioPlan{.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000};
         // In the cases cut from part way in, the input seek lies about a second before the
         // output's beginning, so the reader has a keyframe and sound to start from before the
         // second -ss cuts exactly.
         s.start_ms = 2'925;
         s.event_cut_us = 3'937'666;
         s.event_run_us = 4'000'000;
         s.event_sound =
             Spec::EventSound{.rate = 48000, .frame = 1024, .from = 188'416, .to = 380'928};
       },
       kPrefix +
           "-ss 2.925 -copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 "
           "-c:v copy -map 0:1 -af aresample=48000:min_comp=0:first_pts=188416 -c:a aac -b:a "
           "192k -ac 2 -bsf:a noise=drop=eq(n\\,0)+gte(pts*tb\\,4.000000) -sn -ss 3.925333 -t "
           "4.012333 " +
           "-output_ts_offset 13.925333 " + kCopiedEvent},
      {"gpu event run on the file's clock begun with its sound keeps its picture's cut",
       [](Spec& s, hwdevice::Capabilities& c) {
         // The output begins with the sound, 191'488 / 48'000 = 3.989333 s, so -ss and -t cannot
         // mark the picture's cut as well. The trim filter does that instead, from 4.001333 to
         // 4.001333 + 4 = 8.001333, ahead of the upload to the card. The length of 4.021334
         // reaches 8.010667, one sound frame past the end sample 383'488, and so cuts neither
         // stream short.
         transcode_720(s);
         c.hwaccel = "nvenc";
         c.encoder = "h264_nvenc";
         c.device = 1;
         c.gpu_filters = true;
         s.start_ms = 2'989;
         s.event_cut_us = 4'001'333;
         s.event_run_us = 4'000'000;
         s.event_sound =
             Spec::EventSound{.rate = 48000, .frame = 1024, .from = 191'488, .to = 383'488};
       },
       kPrefix +
           "-hwaccel cuda -hwaccel_device cu -hwaccel_output_format cuda -init_hw_device cuda=cu:1 "
           "-filter_hw_device cu -ss 2.989 -copyts -start_at_zero -protocol_whitelist file -i "
           "/m/film.mkv -map 0:v:0 -vf trim=start=4.001333:end=8.001333,format=nv12|p010le|cuda,"
           "hwupload,scale_cuda=w=1280:h=720:format=nv12 -c:v h264_nvenc -gpu 1 -preset p4 -rc vbr "
           "-b:v 4000000 -maxrate 4000000 -bufsize 8000000 -profile:v high -g 120 -keyint_min 120 "
           "-sc_threshold 0 -force_key_frames expr:gte(t,n_forced*4) -fps_mode passthrough -bf 0 "
           "-enc_time_base:v -1 -map 0:1 -af aresample=48000:min_comp=0:first_pts=191488 -c:a aac "
           "-b:a 192k -ac 2 -bsf:a noise=drop=eq(n\\,0)+gte(pts*tb\\,3.989333) -sn -ss 3.989333 "
           "-t 4.021334 " +
           "-output_ts_offset 13.989333 " + kEvent},
      {"gpu pipeline of the detected api",
       [](Spec& s, hwdevice::Capabilities& c) {
         // The device number has to reach both sides: cuda=cu:1 opens the card for decoding and
         // filters, -gpu 1 picks it for the encoder. The format list takes frames that are already
         // on the card as well as those decoded in memory, which hwupload then moves there.
         transcode_720(s);
         c.hwaccel = "nvenc";
         c.encoder = "h264_nvenc";
         c.device = 1;
         c.gpu_filters = true;
       },
       kPrefix +
           "-hwaccel cuda -hwaccel_device cu -hwaccel_output_format cuda -init_hw_device cuda=cu:1 "
           "-filter_hw_device cu -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf "
           "format=nv12|p010le|cuda,hwupload,scale_cuda=w=1280:h=720:format=nv12 -c:v h264_nvenc "
           "-gpu 1 -preset p4 -rc vbr -b:v 4000000 -maxrate 4000000 -bufsize 8000000 -profile:v "
           "high -g 120 -keyint_min 120 -sc_threshold 0 -force_key_frames expr:gte(t,n_forced*4) " +
           kAac + "-output_ts_offset 10.000000 " + kEvent},
      {"open-GOP continuation moved onto the first run's picture edit",
       [](Spec& s, hwdevice::Capabilities&) {
         // The keyframe is shown 0.208333 s after it decodes, but the first run's edit leaves room
         // for 0.083333 s. Both times move earlier by the difference, written as a share of the
         // keyframe's own lead: 1 - 83'333 / 208'333 = 0.600001. Taking the share from STARTPTS
         // and STARTDTS makes it work in whatever ticks the stream uses.
         s.video = VideoPlan{.codec = "hevc", .copy = true};
         s.start_ms = 2'790;
         s.event_cut_us = 3'790'666;
         s.event_run_us = 4'000'000;
         s.event_picture_edit_us = 83'333;
         s.event_keyframe_lead_us = 208'333;
       },
       kPrefix +
           "-ss 2.790 -copyts -start_at_zero -protocol_whitelist file -i /m/film.mkv -map 0:v:0 "
           "-c:v copy -tag:v hvc1 -bsf:v "
           "setts=pts=PTS-round((STARTPTS-STARTDTS)*(0.600001)):dts=DTS-round((STARTPTS-"
           "STARTDTS)*(0.600001)) -map 0:1 -c:a copy -sn -ss 3.790666 -t 4.000000 "
           "-output_ts_offset 13.790666 " +
           kCopiedEvent},
      {"copied run after converted first pictures carries its parameter sets at its keyframes "
       "and counts in the file's ticks",
       [](Spec& s, hwdevice::Capabilities&) {
         s.path = "/m/film.mp4";
         s.start_ms = 1'666;
         s.event_cut_us = 2'666'000;
         s.event_run_us = 4'000'000;
         // For a copied picture this flag adds two things: -copytb 1, which keeps the input's time
         // base, and a filter chain that turns the stream into Annex B form and repeats the
         // parameter sets at keyframes. A decoder coming from the converted pictures needs the
         // sets again, as those had different ones.
         s.event_sets_in_band = true;
       },
       kPrefix +
           "-copytb 1 -ss 1.666 -copyts -start_at_zero -protocol_whitelist file -i /m/film.mp4 "
           "-map 0:v:0 "
           "-c:v copy -bsf:v h264_mp4toannexb,dump_extra -map 0:1 -c:a copy -sn -ss 2.666000 -t "
           "4.000000 "
           "-output_ts_offset 12.666000 " +
           kCopiedEvent},
      // The picture's output begins a second before the silence, so its
      // keyframe, which decodes before 0, is kept; the sound is judged from
      // there.
      {"copied mp4 picture from the file's start begins its converted sound a frame before 0",
       [](Spec& s, hwdevice::Capabilities&) {
         // The output starts at -1 s less one sound frame, -1.021333, which also gives the offset,
         // 10 - 1.021333 = 8.978667, and the length, 1.915667 + 1.021333 = 2.937. Sound times
         // count from there, so the drop limit is 91'136 / 48'000 + 1.021333 less half a frame,
         // 2.909333.
         s.path = "/m/film.mp4";
         s.container = "mov";
         s.mode = Mode::Audio;
         s.audio = AudioPlan{.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000};
         s.event_cut_us = 0;
         s.event_run_us = 1'915'667;
         s.event_from_file_start = true;
         s.event_sound =
             Spec::EventSound{.rate = 48000, .frame = 1024, .from = -1024, .to = 91'136};
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mp4 -map 0:v:0 -c:v copy "
           "-map 0:1 -af aresample=48000:min_comp=0:first_pts=-1024 -c:a aac -b:a 192k -ac 2 "
           "-bsf:a noise=drop=eq(n\\,0)+gte(pts*tb\\,2.909333) -sn -ss -1.021333 -t 2.937000 "
           "-output_ts_offset 8.978667 " +
           kCopiedEvent},
      {"copied sound from part way in begins with the packet before its keyframe shows",
       [](Spec& s, hwdevice::Capabilities&) {
         // Sound that ends by 1.999 s belongs to what came before. On the output's clock, which
         // starts at the cut, that is 1.999 - 1.915667 = 0.083333, and a packet goes when its end,
         // not its start, is at or before it. A packet that straddles the limit is kept whole.
         s.path = "/m/film.mp4";
         s.container = "mov";
         s.start_ms = 915;
         s.event_cut_us = 1'915'667;
         s.event_run_us = 2'000'000;
         s.event_sound_before_us = 1'999'000;
       },
       kPrefix +
           "-ss 0.915 -copyts -start_at_zero -protocol_whitelist file -i /m/film.mp4 -map 0:v:0 "
           "-c:v copy -map 0:1 -c:a copy -bsf:a noise=drop=lte((pts+duration)*tb\\,0.083333) "
           "-sn -ss 1.915667 -t 2.000000 -output_ts_offset 11.915667 " +
           kCopiedEvent},
      {"a transport stream's copied sound from part way in is left out by its samples",
       [](Spec& s, hwdevice::Capabilities&) {
         // The same rule counted in samples: 0.083333 s at 48'000 is 4000. The order in the chain
         // matters: the ADTS headers go first, then packets are dropped by their original
         // durations, and setts rewrites the durations of those that are left.
         s.path = "/m/film.ts";
         s.container = "mpegts";
         s.audio.source_rate = 48000;
         s.start_ms = 915;
         s.event_cut_us = 1'915'667;
         s.event_run_us = 2'000'000;
         s.event_sound_before_us = 1'999'000;
       },
       kPrefix +
           "-ss 0.915 -copyts -start_at_zero -protocol_whitelist file -i /m/film.ts -map 0:v:0 "
           "-c:v copy -map 0:1 -c:a copy -bsf:a aac_adtstoasc,noise=drop=lte(pts+duration\\,4000),"
           "setts=pts=PTS:dts=DTS:duration=if(eq(DTS\\,NOPTS)+lte(NEXT_DTS\\,DTS)\\,DURATION\\,"
           "NEXT_"
           "DTS-DTS) -sn -ss 1.915667 -t 2.000000 -output_ts_offset 11.915667 " +
           kCopiedEvent},
      {"event transcode cut from the file's start copies its sound from the encoder's priming",
       [](Spec& s, hwdevice::Capabilities&) {
         // The sound's first packet lies before 0, at -0.021333 s, one frame of 1024 samples at
         // 48'000. The output begins there, so the length grows to 3.996 + 0.021333 = 4.017333 and
         // the offset shrinks to 9.978667, while trim still starts the picture at 0.
         transcode_720(s);
         s.path = "/m/film.mp4";
         s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
         s.event_cut_us = 0;
         s.event_run_us = 3'996'000;
         s.event_from_file_start = true;
         s.event_sound_from_us = -21'333;
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mp4 -map 0:v:0 -vf "
           "trim=start=0.000000:end=3.996000,scale=1280:720,format=yuv420p " +
           kX264At720 +
           "-fps_mode passthrough -bf 0 -enc_time_base:v -1 -map 0:1 -c:a copy -sn -ss -0.021333 "
           "-t 4.017333 -output_ts_offset 9.978667 " +
           kEvent},
      {"converted first pictures of a copied play carry their sets and the copied keyframes' edit",
       [](Spec& s, hwdevice::Capabilities&) {
         // The sound must stop a little before the picture, at 2.582333 instead of 2.583333. As -t
         // on the output would cut both, the file is opened a second time with its own -t, and the
         // sound is mapped from there as 1:1.
         s.path = "/m/film.mp4";
         s.video = VideoPlan{.codec = "h264", .encoder = "libx264"};
         s.event_cut_us = 0;
         s.event_run_us = 2'583'333;
         s.event_from_file_start = true;
         s.event_sound_end_us = 2'582'333;
         s.event_sound_from_us = -21'333;
         // With an encoded picture the flag gives just dump_extra; the Annex B filter and -copytb
         // of the copied case are absent.
         s.event_sets_in_band = true;
         // Moves the decode times 0.083333 s earlier and leaves the display times alone, so the
         // encoder's pictures, made without B-frames, get the same lead as the copied keyframes
         // that follow.
         s.event_picture_edit_us = 83'333;
       },
       kPrefix +
           "-copyts -start_at_zero -protocol_whitelist file -i /m/film.mp4 -t 2.582333 "
           "-protocol_whitelist file -i /m/film.mp4 -map 0:v:0 -vf "
           "trim=start=0.000000:end=2.583333,format=yuv420p,setsar=sar='if(eq(sar,1),0,sar)' "
           "-c:v libx264 -preset veryfast -crf 22 -maxrate 2000000 -bufsize 4000000 -profile:v "
           "high "
           "-bsf:v dump_extra,setts=pts=PTS:dts=DTS-round(0.083333/TB) -g 120 -keyint_min 120 "
           "-sc_threshold 0 -force_key_frames expr:gte(t,n_forced*4) -fps_mode passthrough -bf 0 "
           "-enc_time_base:v -1 -map 1:1 -c:a copy -sn -ss -0.021333 -t 2.604666 "
           "-output_ts_offset 9.978667 " +
           kCopiedEvent},
  };
}

// Each case gets a fresh spec and fresh default capabilities, so one edit cannot leak into the
// next. The trace puts the case's name on a failure, since the failing line is the same for all of
// them.
TEST(FfmpegArgs, Goldens) {
  for (const Case& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    Spec s = base_spec();
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    c.edit(s, caps);
    EXPECT_EQ(text(args(kDir, s, caps)), c.want);
  }
}

// The snapshot of the spec wins over the current capabilities.
TEST(FfmpegArgs, SpecSnapshotWins) {
  // The spec's snapshot names h264_qsv and the capabilities passed to args() do not, so the value
  // after -c:v tells which of the two was read. The plan itself must name no encoder, or it would
  // settle the matter first.
  Spec s = base_spec();
  transcode_720(s);
  hwdevice::Capabilities snap = hwdevice::default_caps("ffmpeg");
  snap.encoder = "h264_qsv";
  s.caps = std::make_shared<const hwdevice::Capabilities>(snap);
  Args a = args(kDir, s, hwdevice::default_caps("ffmpeg"));
  auto it = std::find(a.begin(), a.end(), "-c:v");
  ASSERT_NE(it, a.end());
  EXPECT_EQ(*(it + 1), "h264_qsv");
}

// An encoder outside the table gets only a bitrate, and its API (found by
// its name's ending) opens the running platform's device for it.
TEST(FfmpegArgs, UnknownEncoder) {
  // The plan names an encoder that the capabilities do not. Device 0 becomes renderD128 or child
  // device 0, depending on the platform. GPU filters stay off, so scaling happens in memory and
  // frames are uploaded at the end of the chain.
  Spec s = base_spec();
  transcode_720(s);
  s.video.encoder = "av1_qsv";
  hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
  caps.hwaccel = "qsv";
  caps.device = 0;
  std::string device = platform::kOSName == "windows"
                           ? "qsv=qs:hw,child_device=0,child_device_type=d3d11va"
                           : "qsv=qs:hw,child_device=/dev/dri/renderD128";
  EXPECT_EQ(text(args(kDir, s, caps)),
            kPrefix + "-init_hw_device " + device +
                " -filter_hw_device qs -protocol_whitelist file -i /m/film.mkv -map 0:v:0 -vf "
                "scale=1280:720,format=yuv420p,format=nv12,hwupload=extra_hw_frames=64 -c:v "
                "av1_qsv -b:v 4000000 -g 120 -keyint_min 120 -sc_threshold 0 -force_key_frames "
                "expr:gte(t,n_forced*4) " +
                kAac + "-output_ts_offset 10.000000 " + kEvent);
}

// The default rate follows the larger of the height and the width's 16:9
// height.
TEST(FfmpegArgs, DefaultRates) {
  struct Rate {
    int64_t width, height;
    std::string rate, buffer;
  };
  // The second row is the one that tells the rule apart: 1920x800 is only 800 lines high, but 1920
  // * 9 / 16 = 1080, so it gets the rate of 1080 lines, 8'000'000. The buffer is twice the rate in
  // every row.
  const Rate rates[] = {{3840, 2160, "20000000", "40000000"},
                        {1920, 800, "8000000", "16000000"},
                        {1280, 720, "4000000", "8000000"},
                        {640, 360, "2000000", "4000000"}};
  for (const Rate& r : rates) {
    SCOPED_TRACE(fmt::format("{}x{}", r.width, r.height));
    Spec s = base_spec();
    transcode_720(s);
    s.video.width = r.width;
    s.video.height = r.height;
    Args a = args(kDir, s, hwdevice::default_caps("ffmpeg"));
    // Finds the value that follows a flag. A missing flag, or one with nothing after it, gives an
    // empty string, which fails the comparison instead of reading past the end.
    auto at = [&](std::string_view key) {
      auto it = std::find(a.begin(), a.end(), key);
      return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(at("-maxrate"), r.rate);
    EXPECT_EQ(at("-bufsize"), r.buffer);
  }
}

// Every input FFmpeg opens is limited to one protocol: a library file to
// plain files, the growing input to the pipe.
TEST(FfmpegArgs, EveryInputHasAProtocolWhitelist) {
  // Walks the golden cases again, so a new case is checked here without any further work. Cases
  // with two inputs matter most: options before -i hold for that input alone, and the second one
  // needs a whitelist of its own.
  for (const Case& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    Spec s = base_spec();
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    c.edit(s, caps);
    Args a = args(kDir, s, caps);
    int inputs = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != "-i") continue;
      ++inputs;
      // Stops before a[i - 2] could wrap round, since the index is unsigned.
      ASSERT_GE(i, 2u);
      ASSERT_LT(i + 1, a.size());
      EXPECT_EQ(a[i - 2], "-protocol_whitelist");
      EXPECT_EQ(a[i - 1], a[i + 1] == "pipe:0" ? "pipe" : "file");
    }
    // Without this a command line with no input would pass, the loop having checked nothing.
    EXPECT_GE(inputs, 1);
  }
}

TEST(FfmpegArgs, EscapeFilterPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Media\\Film [2019], Cut.mkv", "'C\\:\\\\Media\\\\Film \\[2019\\]\\, Cut.mkv'"},
      {"it's.srt", "'it\\'\\''s.srt'"},
      {"/a;b.ass", "'/a\\;b.ass'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escape_filter_path(in), want);
  }
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

// The command lines run as they are with the server's FFmpeg: an event
// remux cut by the window and a VOD transcode run with converted sound.
TEST(FfmpegArgs, RunWithRealFfmpeg) {
  // Needs an ffmpeg with libx264 that can be started by name. The clip has the picture as stream 0
  // and the sound as stream 1, which the index in base_spec() relies on. At 24 frames a second, -g
  // 48 puts a keyframe at least every 2 s, so the window of 2 s holds whole segments.
  testing::TempDir dir;
  std::string clip = dir.file("clip.mkv");
  Context ctx;
  auto make = ffexec::command(
      ctx, "ffmpeg",
      ffexec::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=4", "-f",
                           "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "libx264",
                           "-preset", "ultrafast", "-g", "48", "-c:a", "aac", clip}));
  Status made = make->run();
  ASSERT_TRUE(made) << made.error().message();

  // A command to run and the files that must exist afterwards. Their contents are not looked at
  // here, just that FFmpeg accepts the arguments and writes under the expected names.
  struct Run {
    std::string name;
    std::function<void(Spec&)> edit;
    std::vector<std::string> files;
  };
  // The init file of the event run is looked for under its .part name, as nothing in this test
  // renames it. The source rate of 44100 is what FFmpeg's sine source makes when no rate is given.
  const Run runs[] = {
      {"event remux cut by the window",
       [](Spec& s) { s.event_chunk = std::chrono::seconds(2); },
       {"index.m3u8", "init.mp4.part", "seg00000.m4s"}},
      {"vod transcode run",
       [](Spec& s) {
         s.mode = Mode::Transcode;
         s.video = VideoPlan{.codec = "h264", .height = 120};
         s.audio = AudioPlan{.index = 1, .codec = "aac", .channels = 2, .source_rate = 44100};
         s.vod = std::make_shared<const VodOptions>(VodOptions{.duration_ms = 4000});
         s.start_ms = 1000;
         s.run = 4;
       },
       {"r4-init.mp4", "r4-00000.m4s"}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    // A directory for each run, declared before the command so that it outlives it; files left by
    // one run cannot satisfy the checks of the next.
    testing::TempDir out;
    Spec s = base_spec();
    s.path = clip;
    r.edit(s);
    auto cmd =
        ffexec::command(ctx, "ffmpeg", args(out.path(), s, hwdevice::default_caps("ffmpeg")));
    cmd->dir = out.path();
    Status st = cmd->run();
    ASSERT_TRUE(st) << st.error().message();
    for (const auto& f : r.files) EXPECT_TRUE(std::filesystem::exists(out.file(f))) << f;
  }
}

// The times (s) of one stream's packets in a file, as FFprobe reads them.
std::vector<double> packet_times(const std::string& file, std::string_view stream) {
  // Reads one time per line and skips blank lines and N/A, so packets without a time are not
  // counted. atof stops at the first character that does not belong to a number, such as a
  // trailing comma. The checks are EXPECT because ASSERT cannot be used in a function that returns
  // a value; after a failure the caller gets whatever was read.
  io::StringWriter text;
  auto cmd = ffexec::command(Context{}, "ffprobe",
                             {"-v", "error", "-select_streams", std::string(stream),
                              "-show_entries", "packet=pts_time", "-of", "csv=p=0", file});
  cmd->Stdout = &text;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  std::vector<double> out;
  for (const auto& line : split(text.str(), '\n'))
    if (!trim(line).empty() && trim(line) != "N/A") out.push_back(std::atof(line.c_str()));
  return out;
}

// Where a file's clock starts (s), as FFmpeg's -start_at_zero counts from.
double clock_start(const std::string& file) {
  // The value may be below 0, as for a clock that wraps. Text that is not a number, such as N/A,
  // reads as 0.
  io::StringWriter text;
  auto cmd = ffexec::command(
      Context{}, "ffprobe",
      {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", file});
  cmd->Stdout = &text;
  EXPECT_TRUE(cmd->run());
  return std::atof(text.str().c_str());
}

// A transport stream keeps its AAC sound in ADTS frames, which an MP4
// segment cannot hold as they are: copied, they are rewritten for it, in
// event and VOD runs alike, chosen by the probed container, whatever the
// file is called, and for a recording still being written, which FFmpeg
// reads through a pipe (its file named ".<name>.ts.partial"). The filter
// was chosen by the name: a growing recording with AAC made no segment.
// And a converted run cut on the file's clock from part way in copies all
// its sound, as many packets as the source holds in its span, whether or
// not the file's clock wraps (a broadcaster's 33-bit clock, which FFmpeg
// reads from below 0): FFmpeg's rule for sound before an input seek
// counted from the seek moved by that start and left the wrapped run none.
TEST(FfmpegArgs, CopiedAacOfATransportStreamIsServedWhole) {
  // Makes three transport streams, runs five kinds of play on them, joins what each run wrote into
  // one file and compares its number of sound packets with the source's.
  testing::TempDir dir;
  Context ctx;
  // The extra arguments go after the codecs and before the file's name, so they act as output
  // options. The format is forced with -f mpegts, because neither .partial nor .mpg would make
  // FFmpeg choose a transport stream.
  auto make = [&](const std::string& file, std::vector<std::string> more) {
    std::vector<std::string> a{
        "-f",   "lavfi",   "-i",      "testsrc2=size=320x240:rate=24:duration=12",
        "-f",   "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=12",
        "-c:v", "libx264", "-preset", "ultrafast",
        "-g",   "24",      "-c:a",    "aac"};
    a.insert(a.end(), more.begin(), more.end());
    a.insert(a.end(), {"-f", "mpegts", file});
    Status made = ffexec::command(ctx, "ffmpeg", ffexec::ffmpeg_args(a))->run();
    EXPECT_TRUE(made) << made.error().message();
  };
  // Named as a recorder names the file it is still writing, and as a
  // program stream, which it is not.
  const std::string clip = dir.file(".clip.ts.partial");
  const std::string misnamed = dir.file("clip.mpg");
  // Its clock passes 2^33 ticks of 90 kHz about 8 s in.
  const std::string wrapped = dir.file("wrapped.ts");
  make(clip, {});
  make(misnamed, {});
  // A clock of 33 bits at 90 kHz wraps after 8'589'934'592 / 90'000 = 95443.7 s. An offset of
  // 95434.3 leaves 9.4 s, of which the muxer's own start delay takes about 1.4, so the wrap falls
  // inside the 12 s clip.
  make(wrapped, {"-output_ts_offset", "95434.3"});
  // Failures inside the lambda do not end the test by themselves; this does, before a missing clip
  // leads to confusing errors further on.
  ASSERT_FALSE(HasFailure());
  const double wrap_start = clock_start(wrapped);
  // Makes sure the clip really shows the case meant. If its clock were read from 0 or above, the
  // run on a wrapped clock would test the same as the other one.
  ASSERT_LT(wrap_start, 0) << "FFmpeg reads the wrapped clock from below 0";

  // The kind decides below how the spec is changed, whether the file goes in through standard
  // input, and how exactly the packets must match.
  enum class Kind { EventRemux, VodRemux, Growing, CutTranscode };
  struct Run {
    std::string name;
    std::string file;
    Kind kind;
  };
  const Run runs[] = {
      {"event remux of a file not named as what it is", misnamed, Kind::EventRemux},
      {"vod remux run", misnamed, Kind::VodRemux},
      {"a growing recording read through a pipe", clip, Kind::Growing},
      {"a converted continuation on a clock that does not wrap", misnamed, Kind::CutTranscode},
      {"a converted continuation on a clock that wraps", wrapped, Kind::CutTranscode},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    testing::TempDir out;
    Spec s = base_spec();
    s.path = r.file;
    s.container = "mpegts";
    std::vector<std::string> files{"init.mp4.part"};
    // The span of the source's sound the run serves (s from its clock's
    // start); an empty span: all of it.
    double from = 0, to = 1e9;
    switch (r.kind) {
      case Kind::EventRemux:
        break;
      case Kind::VodRemux:
        s.vod = std::make_shared<const VodOptions>(VodOptions{.duration_ms = 12000});
        s.run = 2;
        files = {"r2-init.mp4"};
        break;
      case Kind::Growing:
        // The container is cleared to show that a growing input needs none: being set, growing
        // already says that it is a transport stream.
        s.container.clear();
        s.growing = [](const Context&, int64_t) -> Result<GrowingInput> { return GrowingInput{}; };
        break;
      case Kind::CutTranscode:
        // Seeks to 2 s, cuts at 3 s and runs for 4 s, so the sound wanted lies from 3 to 7 s. The
        // copied sound plan must come after transcode_720(), which sets a converted one.
        transcode_720(s);
        s.audio = AudioPlan{.index = 1, .codec = "aac", .copy = true};
        s.start_ms = 2'000;
        s.event_cut_us = 3'000'000;
        s.event_run_us = 4'000'000;
        s.event_chunk = std::chrono::seconds(4);
        from = 3;
        to = 7;
        break;
    }
    auto cmd =
        ffexec::command(ctx, "ffmpeg", args(out.path(), s, hwdevice::default_caps("ffmpeg")));
    cmd->dir = out.path();
    // Declared outside the branch because the command holds a plain pointer to the reader, which
    // has to live until run() returns.
    std::unique_ptr<io::FdReader> input;
    if (r.kind == Kind::Growing) {
      const int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      input = std::make_unique<io::FdReader>(io::Fd(fd));
      cmd->Stdin = input.get();
    }
    Status st = cmd->run();
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> segments;
    for (const auto& e : std::filesystem::directory_iterator(out.path()))
      if (e.path().extension() == ".m4s") segments.push_back(e.path().filename().string());
    // A directory is listed in no certain order, and segments joined out of order would not make a
    // proper file. The numbers are padded to five digits, so sorting by name sorts by number.
    std::sort(segments.begin(), segments.end());
    ASSERT_FALSE(segments.empty());
    // A fragmented MP4 is its init file followed by its segments, so plain joining gives a file
    // that ffprobe can read as one stream.
    std::string whole;
    for (const auto& f : files) whole += io::read_file(out.file(f)).value_or("");
    for (const auto& f : segments) whole += io::read_file(out.file(f)).value_or("");
    const std::string served = out.file("served.mp4");
    ASSERT_TRUE(io::write_file_atomic(served, whole));

    // Packet times are on the file's own clock, which may start below 0, whereas the span counts
    // from that start. Subtracting the origin brings the two together.
    const double origin = clock_start(r.file);
    size_t want = 0;
    // The margin of 1e-4 s absorbs the rounding of printed times: a packet at 3 s counts as inside
    // and one at 7 s as outside. At 48'000 samples a second and 1024 a packet, 4 s hold 187.5
    // packets, so about 187 or 188 are expected for a cut run.
    for (double t : packet_times(r.file, "a:0"))
      if (t - origin >= from - 1e-4 && t - origin < to - 1e-4) ++want;
    // An empty span would let a run that lost all its sound pass with 0 equal to 0.
    ASSERT_GT(want, 0u);
    const size_t got = packet_times(served, "a:0").size();
    if (r.kind == Kind::CutTranscode) {
      // The cut's own rounding may take one packet more or less at an end.
      EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), 1.0);
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace vc::playback
