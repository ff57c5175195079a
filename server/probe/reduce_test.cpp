/*
 * Feeds small JSON reports through reduce_report and compares the resulting MediaInfo field by
 * field. Tables of cases cover the format section and single video streams, and one larger report
 * checks that streams, chapters and format work together. The remaining tests cover reports with
 * little or nothing usable in them, text that is not JSON, and the sorting of subtitle codecs into
 * text and image. Two helpers wrap a fragment into a full report, so each case spells out only the
 * keys it is about.
 */
#include <gtest/gtest.h>

#include "probe/probe.h"

namespace vc::probe {
namespace {

// A failed reduction is recorded but does not stop the test: the caller gets an empty MediaInfo
// and its own checks go on. Cases where failure is expected must therefore call reduce_report
// directly.
MediaInfo reduced(const std::string& report) {
  auto r = reduce_report(report);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(MediaInfo{});
}

// The fragment is pasted in as it stands, so it must be a complete JSON object.
std::string with_format(std::string_view format) {
  return R"({"format":)" + std::string(format) + R"(,"streams":[]})";
}

// Each row gives a format section and the values it must reduce to; a key left out of the JSON is
// expected as 0 or empty.
TEST(Reduce, FormatFields) {
  struct Case {
    const char* name;
    std::string format;
    const char* container;
    int64_t duration_ms, bit_rate, size, start_us;
  };
  // The rounding rows sit on exact halves: 0.0625 s is 62.5 ms and becomes 63, while a start of
  // -0.0000015 s is -1.5 µs and becomes -2, away from zero. The "N/A" row shows unreadable text
  // giving 0 without an error, and the flv row shows plain JSON numbers accepted beside text.
  const Case cases[] = {
      {"mp4 family", R"({"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"5.000000"})", "mov",
       5000, 0, 0, 0},
      {"matroska", R"({"format_name":"matroska,webm","duration":"1.5","bit_rate":"4000000",
         "size":"123456","start_time":"0.007000"})",
       "matroska", 1500, 4000000, 123456, 7000},
      {"half rounds up", R"({"format_name":"avi","duration":"0.0625","start_time":"0.0005"})",
       "avi", 63, 0, 0, 500},
      {"not a number", R"({"format_name":"mpegts","duration":"N/A","bit_rate":"N/A",
         "size":"x","start_time":"N/A"})",
       "mpegts", 0, 0, 0, 0},
      {"negative start", R"({"format_name":"mpegts","start_time":"-0.0000015"})", "mpegts", 0, 0, 0,
       -2},
      {"numbers not text", R"({"format_name":"flv","duration":2.25,"size":99})", "flv", 2250, 0, 99,
       0},
      {"missing", R"({})", "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    MediaInfo m = reduced(with_format(c.format));
    EXPECT_EQ(m.container, c.container);
    EXPECT_EQ(m.duration_ms, c.duration_ms);
    EXPECT_EQ(m.bit_rate, c.bit_rate);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.start_us, c.start_us);
    EXPECT_TRUE(m.extended);
  }
  // The container is cut at the first comma, but format_name must keep the full list.
  EXPECT_EQ(reduced(with_format(R"({"format_name":"mov,mp4,m4a"})")).format_name, "mov,mp4,m4a");
}

// The text goes straight between the array brackets, so several streams separated by commas work
// too.
std::string one_stream(std::string_view stream) {
  return R"({"format":{"format_name":"matroska,webm"},"streams":[)" + std::string(stream) + "]}";
}

// Each row sets one or two keys and expects the other facts to stay at 0 or empty, which also
// shows that one key does not leak into another field.
TEST(Reduce, VideoStreamFacts) {
  struct Case {
    const char* name;
    std::string stream;
    double frame_rate;
    int64_t bit_depth;
    const char* hdr;
    int64_t dv_profile, dv_compat, dv_level;
    const char* codec_tag;
  };
  // Rows come in groups. Rates: "30" has no slash, so the second rate is used, and 30000/1001
  // becomes 29.97. Depth: an explicit 12 beats the 10 in the pixel format name. Dolby Vision: a
  // profile given as the text "5" reads as 0, while the level 4.9 is cut to 4. Tags: a wrong
  // length or a character that is no letter or digit gives an empty tag.
  const Case cases[] = {
      {"ntsc film rate", R"({"codec_type":"video","avg_frame_rate":"24000/1001"})", 23.976, 0, "",
       0, 0, 0, ""},
      {"real rate when average is 0/0",
       R"({"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1"})", 25, 0, "", 0, 0, 0,
       ""},
      {"no rate", R"({"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"0/0"})", 0, 0, "",
       0, 0, 0, ""},
      {"rate without slash",
       R"({"codec_type":"video","avg_frame_rate":"30","r_frame_rate":"30000/1001"})", 29.97, 0, "",
       0, 0, 0, ""},
      {"ten-bit pixel format", R"({"codec_type":"video","pix_fmt":"yuv420p10le"})", 0, 10, "", 0, 0,
       0, ""},
      {"eight-bit pixel format", R"({"codec_type":"video","pix_fmt":"yuv420p"})", 0, 0, "", 0, 0, 0,
       ""},
      {"raw sample bits win",
       R"({"codec_type":"video","pix_fmt":"yuv420p10le","bits_per_raw_sample":"12"})", 0, 12, "", 0,
       0, 0, ""},
      {"pq transfer", R"({"codec_type":"video","color_transfer":"smpte2084"})", 0, 0, "hdr10", 0, 0,
       0, ""},
      {"hlg transfer", R"({"codec_type":"video","color_transfer":"arib-std-b67"})", 0, 0, "hlg", 0,
       0, 0, ""},
      {"dolby vision beats pq",
       R"({"codec_type":"video","color_transfer":"smpte2084","side_data_list":[
           {"side_data_type":"Mastering display metadata"},
           {"side_data_type":"DOVI configuration record","dv_profile":8,
            "dv_bl_signal_compatibility_id":1,"dv_level":6}]})",
       0, 0, "dolbyvision", 8, 1, 6, ""},
      {"dolby vision named in words, numbers as text ignored",
       R"({"codec_type":"video","side_data_list":[{"side_data_type":"Dolby Vision RPU",
           "dv_profile":"5","dv_level":4.9}]})",
       0, 0, "dolbyvision", 0, 0, 4, ""},
      {"codec tag", R"({"codec_type":"video","codec_tag_string":"hvc1"})", 0, 0, "", 0, 0, 0,
       "hvc1"},
      {"codec tag upper", R"({"codec_type":"video","codec_tag_string":"HEV1"})", 0, 0, "", 0, 0, 0,
       "hev1"},
      {"codec tag bracketed", R"({"codec_type":"video","codec_tag_string":"[0][0][0][0]"})", 0, 0,
       "", 0, 0, 0, ""},
      {"codec tag short", R"({"codec_type":"video","codec_tag_string":"avc"})", 0, 0, "", 0, 0, 0,
       ""},
      {"codec tag sign", R"({"codec_type":"video","codec_tag_string":"mp4."})", 0, 0, "", 0, 0, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaInfo m = reduced(one_stream(c.stream));
    // Must be ASSERT, because the next line indexes the list. A failure here ends the whole test,
    // so later rows do not run.
    ASSERT_EQ(m.video.size(), 1u);
    const VideoStream& v = m.video[0];
    // The expected rates are decimal literals and the code divides a whole number by 1000, so the
    // comparison allows the few last-place units that EXPECT_DOUBLE_EQ permits.
    EXPECT_DOUBLE_EQ(v.frame_rate, c.frame_rate);
    EXPECT_EQ(v.bit_depth, c.bit_depth);
    EXPECT_EQ(v.hdr, c.hdr);
    EXPECT_EQ(v.dv_profile, c.dv_profile);
    EXPECT_EQ(v.dv_compat, c.dv_compat);
    EXPECT_EQ(v.dv_level, c.dv_level);
    EXPECT_EQ(v.codec_tag, c.codec_tag);
    EXPECT_TRUE(v.detailed);
  }
}

// A report shaped as FFprobe writes one: a film with a cover picture, two
// audio tracks, subtitles of both kinds and a data stream.
constexpr const char* kFilm = R"j({
  "streams": [
    {"index":0,"codec_name":"hevc","profile":"Main 10","codec_type":"video","codec_tag_string":"[0][0][0][0]",
     "width":3840,"height":2160,"pix_fmt":"yuv420p10le","color_transfer":"smpte2084","field_order":"progressive",
     "has_b_frames":2,"r_frame_rate":"24000/1001","avg_frame_rate":"24000/1001","bit_rate":"N/A",
     "disposition":{"default":1,"attached_pic":0},"tags":{"language":"eng","title":"Main"}},
    {"index":1,"codec_name":"eac3","profile":"Dolby Digital Plus","codec_type":"audio","sample_rate":"48000",
     "channels":6,"channel_layout":"5.1(side)","bit_rate":"640000",
     "disposition":{"default":1,"comment":0},"tags":{"language":"eng"}},
    {"index":2,"codec_name":"aac","codec_type":"audio","sample_rate":"44100","channels":2,
     "disposition":{"default":0,"comment":1,"visual_impaired":1},"tags":{"language":"eng","title":"Director"}},
    {"index":3,"codec_name":"subrip","codec_type":"subtitle","disposition":{"default":0,"forced":1},
     "tags":{"language":"fre"}},
    {"index":4,"codec_name":"hdmv_pgs_subtitle","codec_type":"subtitle","disposition":{"default":1}},
    {"index":5,"codec_name":"bin_data","codec_type":"data"},
    {"index":6,"codec_name":"mjpeg","codec_type":"video","width":600,"height":900,
     "disposition":{"attached_pic":1},"tags":{"filename":"cover.jpg"}}
  ],
  "chapters": [
    {"id":0,"start_time":"0.000000","end_time":"312.4005","tags":{"title":"  Opening \n"}},
    {"id":1,"start_time":"312.4005","end_time":"N/A"}
  ],
  "format": {"format_name":"matroska,webm","duration":"7200.0625","size":"20000000000","bit_rate":"22222222",
             "start_time":"0.000000"}
})j";

// The seven streams must come out as one video, two audio and two subtitle entries; the data
// stream appears in no list.
TEST(Reduce, WholeFilm) {
  MediaInfo m = reduced(kFilm);
  EXPECT_EQ(m.container, "matroska");
  // 7200.0625 s is 7200062.5 ms, a half that rounds up.
  EXPECT_EQ(m.duration_ms, 7200063);
  // Larger than 32 bits can hold, so this also guards the width of the size field.
  EXPECT_EQ(m.size, 20000000000);

  ASSERT_EQ(m.video.size(), 1u);  // the cover picture is left out
  const VideoStream& v = m.video[0];
  EXPECT_EQ(v.index, 0);
  EXPECT_EQ(v.codec, "hevc");
  EXPECT_EQ(v.profile, "Main 10");
  EXPECT_EQ(v.width, 3840);
  EXPECT_EQ(v.height, 2160);
  EXPECT_DOUBLE_EQ(v.frame_rate, 23.976);
  // The stream has no bits_per_raw_sample, so the depth comes from "yuv420p10le".
  EXPECT_EQ(v.bit_depth, 10);
  EXPECT_EQ(v.hdr, "hdr10");
  // The report says "N/A" here, which reads as 0.
  EXPECT_EQ(v.bit_rate, 0);
  EXPECT_EQ(v.language, "eng");
  EXPECT_EQ(v.title, "Main");
  EXPECT_TRUE(v.default_);
  EXPECT_EQ(v.field_order, "progressive");
  EXPECT_EQ(v.reorder_depth, 2);
  EXPECT_EQ(v.codec_tag, "");

  ASSERT_EQ(m.audio.size(), 2u);
  EXPECT_EQ(m.audio[0].codec, "eac3");
  EXPECT_EQ(m.audio[0].channels, 6);
  EXPECT_EQ(m.audio[0].channel_layout, "5.1(side)");
  EXPECT_EQ(m.audio[0].sample_rate, 48000);
  EXPECT_EQ(m.audio[0].bit_rate, 640000);
  EXPECT_TRUE(m.audio[0].default_);
  EXPECT_FALSE(m.audio[0].commentary);
  // index is the stream's number in the report, not its place in this list: the second audio track
  // is stream 2.
  EXPECT_EQ(m.audio[1].index, 2);
  EXPECT_EQ(m.audio[1].title, "Director");
  EXPECT_FALSE(m.audio[1].default_);
  EXPECT_TRUE(m.audio[1].commentary);
  EXPECT_TRUE(m.audio[1].descriptive);

  ASSERT_EQ(m.subtitles.size(), 2u);
  EXPECT_EQ(m.subtitles[0].codec, "subrip");
  EXPECT_EQ(m.subtitles[0].language, "fre");
  EXPECT_TRUE(m.subtitles[0].forced);
  EXPECT_FALSE(m.subtitles[0].image);
  // This stream has no tags at all, yet its kind and its default flag are still read.
  EXPECT_TRUE(m.subtitles[1].image);
  EXPECT_TRUE(m.subtitles[1].default_);

  ASSERT_EQ(m.chapters.size(), 2u);
  // 312.4005 s is 312400.5 ms and rounds to 312401. The spaces and the newline around the title
  // are trimmed.
  EXPECT_EQ(m.chapters[0], (Chapter{0, 312401, "Opening"}));
  // The end was "N/A" and the tags are missing, so the chapter is kept with an end of 0 and an
  // empty title.
  EXPECT_EQ(m.chapters[1], (Chapter{312401, 0, ""}));
}

TEST(Reduce, CoverOnlyAndEmptyReports) {
  // Passes two streams in one string, to show that dropping the cover leaves the audio stream
  // after it in place.
  MediaInfo cover = reduced(one_stream(
      R"({"codec_type":"video","codec_name":"png","disposition":{"attached_pic":1}},
         {"codec_type":"audio","codec_name":"flac","channels":2})"));
  EXPECT_TRUE(cover.video.empty());
  EXPECT_EQ(cover.audio.size(), 1u);

  MediaInfo empty = reduced("{}");
  EXPECT_TRUE(empty.video.empty());
  EXPECT_TRUE(empty.audio.empty());
  EXPECT_TRUE(empty.subtitles.empty());
  EXPECT_TRUE(empty.chapters.empty());
  // Compares the whole encoded string, so a change in key names, key order or which empty fields
  // are written shows up here. The lists are written even when empty.
  EXPECT_EQ(
      encode(empty).value(),
      R"({"container":"","formatName":"","durationMs":0,"video":[],"audio":[],"subtitles":[],)"
      R"("extra":{"startUs":0,"chapters":[]}})");

  // Wrong shapes read as absent rather than failing the probe.
  MediaInfo odd = reduced(R"({"format":[],"streams":{"a":1},"chapters":"none"})");
  // An object where the stream array belongs gives no streams, and its members are not walked.
  EXPECT_TRUE(odd.video.empty());
  EXPECT_TRUE(odd.chapters.empty());

  auto bad = reduce_report("not json");
  // Stops the test before error() is called on a result that holds a value.
  ASSERT_FALSE(bad);
  // Only the prefix added by parse_report is checked; the parser's own wording after it may change
  // freely.
  EXPECT_TRUE(bad.error().message().starts_with("parse ffprobe output: ")) << bad.error().message();
}

// Three answers are possible in these rows: "text", "image", or empty for a name that is not
// known. Matching is case-sensitive, so "SUBRIP" is unknown although "subrip" is text. reduce()
// marks a stream as an image only on "image", so an unknown codec is not marked.
TEST(SubtitleKind, Names) {
  struct Case {
    const char* codec;
    const char* kind;
  };
  static const Case cases[] = {
      {"ass", "text"},
      {"srt", "text"},
      {"ssa", "text"},
      {"text", "text"},
      {"subrip", "text"},
      {"webvtt", "text"},
      {"mov_text", "text"},
      {"xsub", "image"},
      {"dvb_subtitle", "image"},
      {"dvd_subtitle", "image"},
      {"hdmv_pgs_subtitle", "image"},
      {"SUBRIP", ""},
      {"eia_608", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    EXPECT_EQ(subtitle_kind(c.codec), c.kind);
  }
}

}  // namespace
}  // namespace vc::probe
