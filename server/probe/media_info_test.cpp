/*
 * Checks the stored probe record in both directions: the exact text encode writes, and what parse
 * makes of that text, of older records and of broken ones. full_record supplies one value with
 * most details filled in, which the first two tests encode whole or with parts changed. The last
 * test feeds parse handwritten JSON, so it also covers records that encode would not write itself.
 */
#include <gtest/gtest.h>

#include "probe/probe.h"

namespace vc::probe {
namespace {

// The values use both sides of the choices in encode: stream 1 has no commentary or descriptive
// flag and so gets no audio entry in "extra", while stream 2 has both. The bit_rate of 0 in stream
// 2 and the empty title of the second chapter show keys being left out.
MediaInfo full_record() {
  MediaInfo m;
  m.container = "matroska";
  m.format_name = "matroska,webm";
  m.duration_ms = 7200063;
  m.bit_rate = 22222222;
  m.size = 20000000000;
  VideoStream v;
  v.index = 0;
  v.codec = "hevc";
  v.profile = "Main 10";
  v.width = 3840;
  v.height = 2160;
  v.frame_rate = 23.976;
  v.pixel_format = "yuv420p10le";
  v.bit_depth = 10;
  v.hdr = "dolbyvision";
  v.dv_profile = 8;
  v.default_ = true;
  v.dv_compat = 1;
  v.dv_level = 6;
  v.codec_tag = "hvc1";
  v.field_order = "progressive";
  v.reorder_depth = 2;
  v.detailed = true;
  m.video.push_back(v);
  AudioStream a1{1, "eac3", "", 6, "5.1(side)", 48000, 640000, "eng", "", true, false, false};
  AudioStream a2{2, "aac", "LC", 2, "stereo", 44100, 0, "eng", "Director", false, true, true};
  m.audio = {a1, a2};
  m.subtitles = {{3, "subrip", "fre", "", false, true, false},
                 {4, "hdmv_pgs_subtitle", "", "Signs", true, false, true}};
  m.start_us = 7000;
  m.chapters = {{0, 312401, "Opening"}, {312401, 7200063, ""}};
  m.extended = true;
  return m;
}

// Compares the text byte for byte, so a renamed key, a changed field order or a newly written
// empty field fails here. Such a change matters because records already stored keep the old form.
TEST(StoredRecord, ExactText) {
  auto text = encode(full_record());
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"container":"matroska","formatName":"matroska,webm","durationMs":7200063,)"
      R"("bitRate":22222222,"size":20000000000,)"
      R"("video":[{"index":0,"codec":"hevc","profile":"Main 10","width":3840,"height":2160,)"
      R"("frameRate":23.976,"pixelFormat":"yuv420p10le","bitDepth":10,"hdr":"dolbyvision",)"
      R"("dvProfile":8,"default":true}],)"
      R"j("audio":[{"index":1,"codec":"eac3","channels":6,"channelLayout":"5.1(side)",)j"
      R"("sampleRate":48000,"bitRate":640000,"language":"eng","default":true},)"
      R"({"index":2,"codec":"aac","profile":"LC","channels":2,"channelLayout":"stereo",)"
      R"("sampleRate":44100,"language":"eng","title":"Director","default":false}],)"
      R"("subtitles":[{"index":3,"codec":"subrip","language":"fre","default":false,)"
      R"("forced":true,"image":false},{"index":4,"codec":"hdmv_pgs_subtitle","title":"Signs",)"
      R"("default":true,"forced":false,"image":true}],)"
      R"("extra":{"startUs":7000,"chapters":[{"startMs":0,"endMs":312401,"title":"Opening"},)"
      R"({"startMs":312401,"endMs":7200063}],)"
      R"("video":[{"index":0,"codecTag":"hvc1","dvCompat":1,"dvLevel":6,"fieldOrder":"progressive",)"
      R"("reorderDepth":2}],)"
      R"("audio":[{"index":2,"commentary":true,"descriptive":true}]}})");
}

TEST(StoredRecord, RoundTrips) {
  struct Case {
    const char* name;
    MediaInfo info;
  };
  // encode writes none of the extra details when extended is false, so each field that lives only
  // there has to go back to its default, or the comparison after parse would fail. reorder_depth
  // becomes 0, not kReorderUnknown, because parse sets the latter only for an "extra" entry
  // without the key.
  MediaInfo plain = full_record();
  plain.extended = false;
  plain.start_us = 0;
  plain.chapters.clear();
  plain.video[0].detailed = false;
  plain.video[0].dv_compat = plain.video[0].dv_level = 0;
  plain.video[0].codec_tag = plain.video[0].field_order = "";
  plain.video[0].reorder_depth = 0;
  plain.audio[1].commentary = plain.audio[1].descriptive = false;
  MediaInfo no_chapters = full_record();
  no_chapters.chapters.clear();
  // A rate without a fraction must still read back as the same double.
  MediaInfo whole_rates = full_record();
  whole_rates.video[0].frame_rate = 25;
  const Case cases[] = {
      {"extended", full_record()},
      {"without extra", plain},
      {"extended without chapters", no_chapters},
      {"whole frame rate", whole_rates},
      {"empty", MediaInfo{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = encode(c.info);
    ASSERT_TRUE(text);
    EXPECT_EQ(c.info.extended, text->find("\"extra\"") != std::string::npos);
    auto back = parse(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.info);
    // Encoding the parsed value again must give the same bytes, which comparing the structs alone
    // would not show.
    EXPECT_EQ(encode(*back).value(), *text);
  }
}

TEST(StoredRecord, OlderAndOddRecords) {
  // A record written before the extra details: nothing detailed.
  auto old = parse(R"({"container":"mov","formatName":"mov,mp4","durationMs":10,)"
                   R"("video":[{"index":0,"codec":"h264","width":1,"height":2,"default":true}]})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->extended);
  EXPECT_FALSE(old->video[0].detailed);
  EXPECT_TRUE(old->audio.empty());

  // Extra entries for streams that do not exist are ignored; matching ones
  // mark every stream of that index.
  auto stray =
      parse(R"({"video":[{"index":0,"codec":"h264"}],"audio":null,)"
            R"("extra":{"startUs":5,"chapters":null,"video":[{"index":9,"codecTag":"avc1"},)"
            R"({"index":0,"dvLevel":3}],"audio":[{"index":4,"commentary":true}]}})");
  ASSERT_TRUE(stray) << stray.error().message();
  EXPECT_TRUE(stray->extended);
  EXPECT_EQ(stray->start_us, 5);
  EXPECT_TRUE(stray->chapters.empty());
  ASSERT_EQ(stray->video.size(), 1u);
  // An entry marks its stream detailed even when it names one field only. The others take their
  // defaults, so codec_tag stays empty, and the "avc1" of index 9 reaches no stream.
  EXPECT_TRUE(stray->video[0].detailed);
  EXPECT_EQ(stray->video[0].dv_level, 3);
  EXPECT_EQ(stray->video[0].codec_tag, "");

  // A record stored before the pictures' order was probed does not tell
  // it; one stored since tells it, 0 too.
  struct Depth {
    const char* name;
    std::string extra_video;
    int64_t want;
  };
  const Depth depths[] = {
      {"stored before it was probed", R"({"index":0,"fieldOrder":"progressive"})", kReorderUnknown},
      {"none", R"({"index":0,"reorderDepth":0})", 0},
      {"two", R"({"index":0,"reorderDepth":2})", 2},
  };
  for (const auto& d : depths) {
    SCOPED_TRACE(d.name);
    auto r = parse(R"({"video":[{"index":0,"codec":"h264"}],"extra":{"startUs":0,"chapters":[],)"
                   R"("video":[)" +
                   d.extra_video + "]}}");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->video.size(), 1u);
    EXPECT_EQ(r->video[0].reorder_depth, d.want);
    // A second trip shows that unknown stays unknown: encode leaves the key out for -1, and parse
    // turns the missing key into -1 again.
    auto again = parse(encode(*r).value());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->video[0].reorder_depth, d.want);
  }

  struct Bad {
    const char* text;
    const char* message_start;
  };
  // The message leads to the bad value: the field's key comes first, and parse puts "extra" before
  // it for a field inside the details.
  static const Bad bad[] = {
      {"", "json: "},
      {R"({"durationMs":"long"})", "durationMs: "},
      {R"({"extra":{"startUs":"x"}})", "extra: startUs: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = parse(b.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(b.message_start)) << r.error().message();
  }
}

}  // namespace
}  // namespace vc::probe
