#include <gtest/gtest.h>

#include "probe/probe.h"

namespace vc::probe {
namespace {

MediaInfo full_record() {
  MediaInfo m;
  m.Container = "matroska";
  m.FormatName = "matroska,webm";
  m.DurationMs = 7200063;
  m.BitRate = 22222222;
  m.Size = 20000000000;
  VideoStream v;
  v.Index = 0;
  v.Codec = "hevc";
  v.Profile = "Main 10";
  v.Width = 3840;
  v.Height = 2160;
  v.FrameRate = 23.976;
  v.PixelFormat = "yuv420p10le";
  v.BitDepth = 10;
  v.HDR = "dolbyvision";
  v.DVProfile = 8;
  v.Default = true;
  v.DVCompat = 1;
  v.DVLevel = 6;
  v.CodecTag = "hvc1";
  v.FieldOrder = "progressive";
  v.Detailed = true;
  m.Video.push_back(v);
  AudioStream a1{1, "eac3", "", 6, "5.1(side)", 48000, 640000, "eng", "", true, false, false};
  AudioStream a2{2, "aac", "LC", 2, "stereo", 44100, 0, "eng", "Director", false, true, true};
  m.Audio = {a1, a2};
  m.Subtitles = {{3, "subrip", "fre", "", false, true, false},
                 {4, "hdmv_pgs_subtitle", "", "Signs", true, false, true}};
  m.StartUs = 7000;
  m.Chapters = {{0, 312401, "Opening"}, {312401, 7200063, ""}};
  m.Extended = true;
  return m;
}

TEST(StoredRecord, ExactText) {
  auto text = Encode(full_record());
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
      R"("video":[{"index":0,"codecTag":"hvc1","dvCompat":1,"dvLevel":6,"fieldOrder":"progressive"}],)"
      R"("audio":[{"index":2,"commentary":true,"descriptive":true}]}})");
}

TEST(StoredRecord, RoundTrips) {
  struct Case {
    const char* name;
    MediaInfo info;
  };
  MediaInfo plain = full_record();
  plain.Extended = false;
  plain.StartUs = 0;
  plain.Chapters.clear();
  plain.Video[0].Detailed = false;
  plain.Video[0].DVCompat = plain.Video[0].DVLevel = 0;
  plain.Video[0].CodecTag = plain.Video[0].FieldOrder = "";
  plain.Audio[1].Commentary = plain.Audio[1].Descriptive = false;
  MediaInfo no_chapters = full_record();
  no_chapters.Chapters.clear();
  MediaInfo whole_rates = full_record();
  whole_rates.Video[0].FrameRate = 25;
  const Case cases[] = {
      {"extended", full_record()},
      {"without extra", plain},
      {"extended without chapters", no_chapters},
      {"whole frame rate", whole_rates},
      {"empty", MediaInfo{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Encode(c.info);
    ASSERT_TRUE(text);
    EXPECT_EQ(c.info.Extended, text->find("\"extra\"") != std::string::npos);
    auto back = Parse(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.info);
    EXPECT_EQ(Encode(*back).value(), *text);
  }
}

TEST(StoredRecord, OlderAndOddRecords) {
  // A record written before the extra details: nothing detailed.
  auto old = Parse(R"({"container":"mov","formatName":"mov,mp4","durationMs":10,)"
                   R"("video":[{"index":0,"codec":"h264","width":1,"height":2,"default":true}]})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->Extended);
  EXPECT_FALSE(old->Video[0].Detailed);
  EXPECT_TRUE(old->Audio.empty());

  // Extra entries for streams that do not exist are ignored; matching ones
  // mark every stream of that index.
  auto stray =
      Parse(R"({"video":[{"index":0,"codec":"h264"}],"audio":null,)"
            R"("extra":{"startUs":5,"chapters":null,"video":[{"index":9,"codecTag":"avc1"},)"
            R"({"index":0,"dvLevel":3}],"audio":[{"index":4,"commentary":true}]}})");
  ASSERT_TRUE(stray) << stray.error().message();
  EXPECT_TRUE(stray->Extended);
  EXPECT_EQ(stray->StartUs, 5);
  EXPECT_TRUE(stray->Chapters.empty());
  ASSERT_EQ(stray->Video.size(), 1u);
  EXPECT_TRUE(stray->Video[0].Detailed);
  EXPECT_EQ(stray->Video[0].DVLevel, 3);
  EXPECT_EQ(stray->Video[0].CodecTag, "");

  struct Bad {
    const char* text;
    const char* message_start;
  };
  static const Bad bad[] = {
      {"", "json: "},
      {R"({"durationMs":"long"})", "durationMs: "},
      {R"({"extra":{"startUs":"x"}})", "extra: startUs: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = Parse(b.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(b.message_start)) << r.error().message();
  }
}

}  // namespace
}  // namespace vc::probe
