/*
 * Checks the playlists as exact text, the subtitle cache through a scripted converter, and the
 * finished playlists through a real HLS parser. The text tests fix attribute order and rounding,
 * so a deliberate change of format has to be made in them too. The cache tests count how often the
 * converter is asked, which shows whether an answer came from kept cues. The parser test needs
 * node and the script in the source tree, and writes its playlists to a temporary folder.
 */
#include "playback/vod/vod_playlists.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

TEST(VodPlaylists, MediaPlaylists) {
  // Three bounds make two segments, of 6 and 1.6 seconds. The longest is a whole number of
  // seconds, so the target stays 6 and is not rounded up to 7.
  const std::vector<int64_t> converted{0, 6'000'000, 7'600'000};
  EXPECT_EQ(vod_media(converted),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:6.000000,\nv00000.m4s\n#EXTINF:1.600000,\nv00001.m4s\n#EXT-X-ENDLIST\n");
  // Converted first pictures: their segment on an init of its own, the
  // copied ones on theirs, their times going on (no discontinuity).
  const std::vector<int64_t> lead{0, 2'666'667, 9'000'000, 10'000'000};
  // The longest segment is the second, 9'000'000 - 2'666'667 = 6'333'333 µs, so the target is 7.
  // The map changes once, before v00001, and holds for v00002.
  EXPECT_EQ(vod_media(lead, true),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MAP:URI=\"lead-init.mp4\"\n#EXTINF:2.666667,\nv00000.m4s\n"
            "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:6.333333,\nv00001.m4s\n"
            "#EXTINF:1.000000,\nv00002.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(vod_media(converted, false), vod_media(converted));
  const std::vector<int64_t> copied{0, 10'010'000, 12'000'000};
  auto audio = vod_audio_media(copied);
  // 10.01 seconds round up to 11; rounding to the nearest second would give 10, shorter than the
  // segment itself.
  EXPECT_NE(audio.find("#EXT-X-TARGETDURATION:11\n"), std::string::npos);
  EXPECT_NE(audio.find("#EXT-X-MAP:URI=\"audio-init.mp4\"\n#EXTINF:10.010000,\na00000.m4s\n"),
            std::string::npos);
  VodOptions opts;
  opts.subtitles = {{.id = "s3", .name = "English"}};
  auto sub = subtitle_playlist(opts, converted, "s3");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->find("#EXT-X-MAP"), std::string::npos);
  EXPECT_NE(sub->find("\nsub-s3-00001.vtt\n"), std::string::npos);
  // The id is well formed but not among the options, so there is no playlist at all, not an empty
  // one.
  EXPECT_FALSE(subtitle_playlist(opts, converted, "s4"));
}

TEST(VodPlaylists, Master) {
  VodOptions o;
  // Zero here and in the I-frame stream below brings out the two different fallbacks, 20000000 and
  // 1.
  o.bandwidth = 0;
  o.codecs = "avc1.640028,mp4a.40.2";
  o.supplemental_codecs = "dvh1.08.06/db1p";
  o.frame_rate = 23.976;
  o.video_range = "PQ";
  // Neither an audio language nor a declared one is set, so the expected audio line has no
  // LANGUAGE.
  o.separate_audio = true;
  o.audio_channels = 6;
  o.no_closed_captions = true;
  o.subtitles = {{.id = "s2", .name = "English", .language = "en"},
                 {.id = "x5", .name = "English", .language = "en", .forced = true},
                 {.id = "d9", .name = ""}};
  o.iframes = IFrameStream{.bandwidth = 0, .codecs = "avc1.640028", .width = 320, .height = 180};
  EXPECT_EQ(
      vod_master(o, 1920, 1080),
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=NO,"
      "AUTOSELECT=YES,FORCED=NO,URI=\"sub-s2.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English (2)\",LANGUAGE=\"en\","
      "DEFAULT=NO,AUTOSELECT=YES,FORCED=YES,URI=\"sub-x5.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Subtitles\",DEFAULT=NO,"
      "AUTOSELECT=YES,FORCED=NO,URI=\"sub-d9.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",CHANNELS=\"6\",DEFAULT=YES,"
      "AUTOSELECT=YES,URI=\"audio.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=20000000,CODECS=\"avc1.640028,mp4a.40.2\","
      "SUPPLEMENTAL-CODECS=\"dvh1.08.06/db1p\",RESOLUTION=1920x1080,FRAME-RATE=23.976,"
      "VIDEO-RANGE=PQ,AUDIO=\"audio\",SUBTITLES=\"subs\",CLOSED-CAPTIONS=NONE\n"
      "video.m3u8\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.640028\",RESOLUTION=320x180,"
      "VIDEO-RANGE=SDR,URI=\"iframes.m3u8\"\n");

  VodOptions muxed;
  muxed.bandwidth = 4'000'000;
  muxed.supplemental_codecs = "dvh1.08.06/db1p";  // never without CODECS
  muxed.declared_audio = "fr\"\nX";               // a tag from a file cannot break a line
  // Zero width and height leave RESOLUTION out, and the supplemental codecs set above don't appear
  // because codecs is empty. The declared language loses its quote and line break, and its line
  // has no URI.
  EXPECT_EQ(vod_master(muxed, 0, 0),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main\",LANGUAGE=\"frX\","
            "DEFAULT=YES,AUTOSELECT=YES\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=4000000,AUDIO=\"audio\"\nvideo.m3u8\n");

  // The stream's own video codec text replaces the decided one of its
  // family; one of another family leaves the list alone.
  VodOptions decided;
  decided.bandwidth = 1'000'000;
  decided.codecs = "hvc1.1.6.L93.B0,mp4a.40.2";
  struct Case {
    std::string_view stream;
    std::string_view want;
  };
  // No stream text keeps the list. "hvc1" and "hev1" count as one family, so either replaces the
  // video entry; "avc1" does not. The audio entry stays in every case.
  const Case cases[] = {
      {"", "hvc1.1.6.L93.B0,mp4a.40.2"},
      {"hvc1.1.6.L93.90", "hvc1.1.6.L93.90,mp4a.40.2"},
      {"hev1.1.6.L93.90", "hev1.1.6.L93.90,mp4a.40.2"},
      {"avc1.42C01F", "hvc1.1.6.L93.B0,mp4a.40.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stream));
    // The closing quote is part of the search, so a list with something left over after the wanted
    // text would fail.
    EXPECT_NE(vod_master(decided, 0, 0, c.stream).find("CODECS=\"" + std::string(c.want) + "\""),
              std::string::npos);
  }
}

// Recording stand-ins for the converter: what was asked, and scripted answers.
struct Converter {
  std::vector<std::pair<int64_t, int64_t>> windows;
  int whole_calls = 0;
  // Left empty, it makes install() set no window function, which is how a test gets the options of
  // a play that can't cut windows.
  std::function<Result<SubtitleWindowText>()> window_answer;
  std::string track = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nwhole\n";

  // The functions hold this, so the converter must outlive the options and any copy of them. Set
  // window_answer before the call, since it decides whether the window function is installed.
  void install(VodOptions& o) {
    o.subtitle = [this](const Context&, const std::string&) -> Result<std::string> {
      ++whole_calls;
      return track;
    };
    if (window_answer) {
      o.subtitle_window = [this](const Context&, const std::string&, int64_t start,
                                 int64_t end) -> Result<SubtitleWindowText> {
        windows.emplace_back(start, end);
        return window_answer();
      };
    }
  }
};

TEST(VodPlaylists, SubtitleSegmentsFromWindowsThenTheWholeTrack) {
  // Four segments: two of 6 s, one of 58 s and one of 2 s, in a title of 72 s. That is long enough
  // for a 60 s window to end inside it as well as be stopped by its end.
  const std::vector<int64_t> bounds{0, 6'000'000, 12'000'000, 70'000'000, 72'000'000};
  VodOptions o;
  o.subtitles = {{.id = "s1"}};
  Converter conv;
  conv.window_answer = [] {
    // The false says these cues are only a window, so they must not be kept as the whole track.
    return Result<SubtitleWindowText>(
        SubtitleWindowText{"WEBVTT\n\n00:00:07.000 --> 00:00:08.000\nwindow\n", false});
  };
  conv.install(o);
  auto [log, rec] = testing::LogRecorder::make();
  SubtitleCues cues("abc", log);
  auto seg = cues.segment(Context(), o, bounds, "s1", 1);
  ASSERT_TRUE(seg) << seg.error().message();
  EXPECT_NE(seg->find("window"), std::string::npos);
  ASSERT_EQ(conv.windows.size(), 1u);
  // Segment 1 starts at 6 s, so the cut asks for 60 s from there, to 66 s, and not just to the
  // segment's end at 12 s.
  EXPECT_EQ(conv.windows[0], (std::pair<int64_t, int64_t>{6'000'000, 66'000'000}));
  // Inside the window: no second cut.
  ASSERT_TRUE(cues.segment(Context(), o, bounds, "s1", 0));
  EXPECT_EQ(conv.windows.size(), 2u);  // segment 0 starts before the window
  // The second cut ran from 0 to 60 s and took the first one's place, so asking for segment 0
  // again is answered from it and the count stays at 2.
  ASSERT_TRUE(cues.segment(Context(), o, bounds, "s1", 0));
  EXPECT_EQ(conv.windows.size(), 2u);
  // Near the end the window stops at the title's end, never before the
  // segment's own end.
  ASSERT_TRUE(cues.segment(Context(), o, bounds, "s1", 3));
  // Sixty seconds from 70 s would be 130 s; the last bound stops it at 72 s, which is also this
  // segment's end.
  EXPECT_EQ(conv.windows.back(), (std::pair<int64_t, int64_t>{70'000'000, 72'000'000}));
  // Windows answered everything so far, so the whole track was never converted and nothing was
  // logged.
  EXPECT_EQ(conv.whole_calls, 0);
  EXPECT_TRUE(rec->messages().empty());

  // Five bounds end at segment 3, so index 4 is past the end; "s2" is an id the options don't
  // list.
  for (auto [i, id] : {std::pair<size_t, std::string>{4, "s1"}, {0, "s2"}}) {
    auto missing = cues.segment(Context(), o, bounds, id, i);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(kVodNotFound));
  }
  VodOptions no_converter = o;
  // The window function is still set in this copy, yet the missing whole-track converter alone
  // makes the answer not found.
  no_converter.subtitle = nullptr;
  EXPECT_TRUE(cues.segment(Context(), no_converter, bounds, "s1", 0).error().is(kVodNotFound));
}

TEST(VodPlaylists, SubtitleSegmentsFallBackToTheWholeTrack) {
  const std::vector<int64_t> bounds{0, 6'000'000, 12'000'000};
  struct Case {
    const char* name;
    std::function<Result<SubtitleWindowText>()> window;
    bool warned;
  };
  // The four ways to a whole track: no window function, a quiet refusal, a real failure, and a
  // window that turns out to be everything. Only the real failure should warn.
  const Case cases[] = {
      {"no window function", nullptr, false},
      {"not cut from the video", [] { return Result<SubtitleWindowText>(fail(kSubtitleNotCut)); },
       false},
      {"window failed", [] { return Result<SubtitleWindowText>(fail(Error::internal("boom"))); },
       true},
      {"the window is the whole track",
       [] {
         return Result<SubtitleWindowText>(
             SubtitleWindowText{"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nwhole\n", true});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VodOptions o;
    o.subtitles = {{.id = "s1"}};
    Converter conv;
    conv.window_answer = c.window;
    conv.install(o);
    auto [log, rec] = testing::LogRecorder::make();
    SubtitleCues cues("abc", log);
    // Segment 0 comes first and fills the cache, then another segment and a repeat must be served
    // from it.
    for (size_t i : {0u, 1u, 0u}) {
      auto seg = cues.segment(Context(), o, bounds, "s1", i);
      ASSERT_TRUE(seg) << seg.error().message();
      // The cue lasts from 1 s to 2 s, so it belongs to segment 0 only. Segment 1 still succeeds,
      // just without the cue.
      EXPECT_EQ(seg->find("whole") != std::string::npos, i == 0);
    }
    // The whole track is kept once known: later segments ask nothing more.
    EXPECT_LE(conv.whole_calls, 1);
    EXPECT_LE(conv.windows.size(), 1u);
    // One warning for three requests, because after the first the kept track answers before the
    // window function is tried.
    EXPECT_EQ(rec->messages().size(), c.warned ? 1u : 0u);
  }
  // A failing window on a request that has ended answers the request's end.
  VodOptions o;
  o.subtitles = {{.id = "s1"}};
  Converter conv;
  conv.window_answer = [] { return Result<SubtitleWindowText>(fail(Error::internal("boom"))); };
  conv.install(o);
  CancelSource gone(Context::background());
  // Cancelled before the call, so the failing window meets a request that is already over. The
  // same failure on a live request above led to the whole track.
  gone.cancel();
  SubtitleCues cues("abc", log::default_logger());
  auto seg = cues.segment(gone.context(), o, bounds, "s1", 0);
  ASSERT_FALSE(seg);
  EXPECT_TRUE(seg.error().is(kCanceled));
  // The request's end is returned before the fallback, so no whole conversion is started for a
  // viewer who has gone.
  EXPECT_EQ(conv.whole_calls, 0);
}

// A standard HLS parser (the one web players build on) reads every playlist
// a VOD play hands out without a warning, and sees what was meant.
TEST(VodPlaylists, StandardParserReadsThem) {
  testing::TempDir dir;
  // Segments of 6.006, 6.006 and 2.488 seconds: fractions show whether the durations survive the
  // parser, and the target must round up to 7.
  const std::vector<int64_t> bounds{0, 6'006'000, 12'012'000, 14'500'000};
  VodOptions o;
  o.bandwidth = 6'000'000;
  o.codecs = "avc1.640028,mp4a.40.2";
  o.frame_rate = 23.976;
  o.separate_audio = true;
  o.audio_language = "en";
  o.audio_channels = 2;
  o.subtitles = {{.id = "s2", .name = "English", .language = "en"},
                 {.id = "s3", .name = "English", .language = "en", .forced = true}};
  const std::pair<std::string, std::string> files[] = {
      {"master.m3u8", vod_master(o, 1280, 720)},
      {"video.m3u8", vod_media(bounds)},
      {"audio.m3u8", vod_audio_media(bounds)},
      {"sub-s2.m3u8", *subtitle_playlist(o, bounds, "s2")},
  };
  // The script comes first and the playlist paths after it; its JSON answer is keyed by those
  // paths, which is why later lookups use dir.file(name).
  std::vector<std::string> args{testing::source_dir() + "/tools/hls-check/parse.mjs"};
  for (const auto& [name, text] : files) {
    ASSERT_TRUE(io::write_file_atomic(dir.file(name), text));
    args.push_back(dir.file(name));
  }
  auto run = ffexec::command(Context(), "node", args)->output();
  ASSERT_TRUE(run.status) << run.status.error().message();
  auto parsed = json::parse(run.out);
  ASSERT_TRUE(parsed) << run.out;
  const auto& all = parsed->as_object();
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    // An empty list is required for each file; on failure the parser's own warnings are printed.
    EXPECT_TRUE(all.at(dir.file(name)).as_object().at("warnings").as_array().empty())
        << json::serialize(all.at(dir.file(name)).at("warnings"));
  }
  const auto& master = all.at(dir.file("master.m3u8")).as_object();
  const auto& variant = master.at("playlists").as_array().at(0).as_object();
  EXPECT_EQ(variant.at("uri").as_string(), "video.m3u8");
  const auto& attrs = variant.at("attributes").as_object();
  EXPECT_EQ(attrs.at("BANDWIDTH").to_number<int64_t>(), 6'000'000);
  EXPECT_EQ(attrs.at("RESOLUTION").at("width").to_number<int64_t>(), 1280);
  EXPECT_EQ(attrs.at("AUDIO").as_string(), "audio");
  EXPECT_EQ(attrs.at("SUBTITLES").as_string(), "subs");
  const auto& groups = master.at("mediaGroups").as_object();
  const auto& subs = groups.at("SUBTITLES").at("subs").as_object();
  // The parser keys renditions by name within a group, so two tracks both called "English" would
  // share one key. Finding both shows that the numbering keeps them apart.
  EXPECT_TRUE(subs.contains("English"));
  EXPECT_TRUE(subs.contains("English (2)"));
  EXPECT_TRUE(subs.at("English (2)").at("forced").as_bool());
  // The separate audio must carry its own playlist address, or a player would look for the sound
  // in the video segments.
  EXPECT_EQ(groups.at("AUDIO").at("audio").at("Audio").at("uri").as_string(), "audio.m3u8");

  const auto& video = all.at(dir.file("video.m3u8")).as_object();
  EXPECT_EQ(video.at("targetDuration").to_number<int64_t>(), 7);
  EXPECT_TRUE(video.at("endList").as_bool());
  const auto& segments = video.at("segments").as_array();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_DOUBLE_EQ(segments[0].at("duration").to_number<double>(), 6.006);
  // 14'500'000 - 12'012'000 = 2'488'000 µs.
  EXPECT_DOUBLE_EQ(segments[2].at("duration").to_number<double>(), 2.488);
  EXPECT_EQ(segments[1].at("uri").as_string(), "v00001.m4s");
  EXPECT_EQ(segments[0].at("map").at("uri").as_string(), "init.mp4");
  const auto& sub = all.at(dir.file("sub-s2.m3u8")).as_object();
  EXPECT_EQ(sub.at("segments").as_array().at(2).at("uri").as_string(), "sub-s2-00002.vtt");
  // Complements the video check above: media segments carry their init, subtitle segments must
  // have none.
  EXPECT_FALSE(sub.at("segments").as_array().at(0).as_object().contains("map"));
}

}  // namespace
}  // namespace vc::playback
