/*
 * Runs source inspection against two kinds of ffprobe: the one on the PATH, fed streams made by
 * FFmpeg, and shell scripts that print a fixed JSON answer so one rule can be tried at a time. A
 * test cuts a sample with head() or builds filler bytes, passes it to inspect_sample or an
 * InspectingReader, and checks the SourceInfo that comes back. The streams are shared by the suite
 * and must exist before file() is used. Script paths matter too, because the inspection code
 * remembers for the whole process which program path refused "-analyze_frames".
 */
#include "livetv/live_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "livetv/live_testing.h"
#include "testing/testing.h"

namespace vc::livetv {
namespace {

namespace lt = livetv::testing;

// The fixtures are made once: FFmpeg runs cost seconds.
class LiveSource : public ::testing::Test {
 protected:
  // The directory must come first, since file() goes through the fixtures pointer. A failed ASSERT
  // returns at once, so the streams after it are not made.
  static void SetUpTestSuite() {
    fixtures = new vc::testing::TempDir();
    ASSERT_TRUE(lt::make_mpeg2_1080i(file("mpeg2.ts")));
    ASSERT_TRUE(lt::make_h264_720p(file("h264.ts")));
    ASSERT_TRUE(lt::make_hevc_hdr10(file("hevc.ts")));
    ASSERT_TRUE(lt::make_hevc_fields(file("hevc-fields.ts")));
    ASSERT_TRUE(lt::make_two_languages(file("two.ts")));
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }
  static std::string file(const std::string& name) { return fixtures->file(name); }
  static std::string head(const std::string& name, size_t n = kLookAhead) {
    return lt::read_file(file(name)).substr(0, n);
  }
  // A stand-in ffprobe that swallows its input and prints answer.
  std::string fake_probe(const std::string& name, const std::string& answer,
                         const std::string& extra = "") {
    std::string path = tmp_.file(name);
    // The temporary ofstream closes at the end of this statement, so the answer is complete on
    // disk before a run can print it.
    std::ofstream(path + ".json") << answer;
    // extra comes first, so an exit inside it ends the run with no answer. Draining the input lets
    // the parent finish writing the sample instead of meeting a closed pipe. The path sits in
    // single quotes, so name must not contain one.
    lt::write_script(path, extra + "cat > /dev/null\ncat '" + path + ".json'");
    return path;
  }
  int calls(const std::string& probe) { return lt::count_lines(probe + ".calls"); }

  static vc::testing::TempDir* fixtures;
  // GoogleTest builds a new fixture object for each test, so scripts and their call counts do not
  // carry over as the shared streams do.
  vc::testing::TempDir tmp_;
};
vc::testing::TempDir* LiveSource::fixtures = nullptr;

// video follows a trailing comma, so it needs at least one field or the JSON does not parse. more
// lands after the closed video object and must bring its own leading comma.
std::string streams(const std::string& video, const std::string& more = "") {
  return R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1280,"height":720,)" +
         video + "}" + more + "]}";
}

TEST_F(LiveSource, InspectsRealBroadcasts) {
  auto mpeg2 = inspect_sample(Context{}, "ffprobe", head("mpeg2.ts"), 0);
  ASSERT_TRUE(mpeg2) << mpeg2.error().message();
  EXPECT_EQ(mpeg2->video_codec, "mpeg2video");
  EXPECT_EQ(mpeg2->width, 1920);
  EXPECT_EQ(mpeg2->height, 1080);
  EXPECT_TRUE(mpeg2->interlaced);
  EXPECT_TRUE(mpeg2->scan_known);
  EXPECT_TRUE(mpeg2->square_pixels);
  EXPECT_EQ(mpeg2->hdr_type, "");
  EXPECT_EQ(mpeg2->audio_codec, "ac3");
  EXPECT_EQ(mpeg2->audio_channels, 6);
  EXPECT_EQ(mpeg2->audio_layout, "5.1(side)");
  EXPECT_TRUE(mpeg2->audio_present);
  EXPECT_EQ(mpeg2->generation, 0);
  // ffprobe gives only the sound's 384 kbit/s from a pipe sample; the
  // sample's own clock shows an 8 Mbit/s picture.
  EXPECT_GT(mpeg2->bitrate, 6'000'000);
  // No measured rate was passed and ffprobe gave the video none, so read_probe also weighs
  // pcr_bitrate of the same bytes, which beats the sound's 384,000.
  EXPECT_EQ(mpeg2->bitrate, pcr_bitrate(head("mpeg2.ts")));

  // A sample measured as it arrived keeps ffprobe's figures and the measure.
  auto h264 = inspect_sample(Context{}, "ffprobe", head("h264.ts"), 2'000'000);
  ASSERT_TRUE(h264) << h264.error().message();
  EXPECT_EQ(h264->video_codec, "h264");
  EXPECT_EQ(h264->width, 1280);
  EXPECT_EQ(h264->height, 720);
  EXPECT_FALSE(h264->interlaced);
  EXPECT_TRUE(h264->scan_known);
  EXPECT_EQ(h264->audio_codec, "aac");
  EXPECT_EQ(h264->audio_channels, 2);
  // A measured rate above 0 keeps the PCR rate out of the comparison. That matters here, as the
  // checks below let the PCR rate reach almost 2.6 Mbit/s.
  EXPECT_EQ(h264->bitrate, 2'000'000);
  int64_t pcr = pcr_bitrate(head("h264.ts"));
  EXPECT_GT(pcr, 1'500'000);
  EXPECT_LT(pcr, 2'600'000);

  // ffprobe 5.1 tells no HEVC stream's scan (it says "unknown", and
  // "progressive" for field pictures): the decoded key pictures do.
  struct HevcCase {
    std::string name, file;
    bool interlaced;
    std::string hdr;
  };
  // Each case needs a further ffprobe run: read_probe leaves scan_known false for hevc whatever
  // field_order says, so picture_scan decodes key pictures and the first one's interlaced_frame
  // decides.
  for (const HevcCase& c : {HevcCase{"HDR10 frames", "hevc.ts", false, "hdr10"},
                            HevcCase{"field pictures", "hevc-fields.ts", true, ""}}) {
    SCOPED_TRACE(c.name);
    auto hevc = inspect_sample(Context{}, "ffprobe", head(c.file), 0);
    ASSERT_TRUE(hevc) << hevc.error().message();
    EXPECT_EQ(hevc->video_codec, "hevc");
    EXPECT_TRUE(hevc->scan_known);
    EXPECT_EQ(hevc->interlaced, c.interlaced);
    EXPECT_EQ(hevc->hdr_type, c.hdr);
    EXPECT_EQ(hevc->audio_codec, "aac");
    EXPECT_GT(hevc->bitrate, 0);
  }
  // A stream header that names a scan the pictures contradict is not
  // believed for HEVC.
  std::string progressive = tmp_.file("ffprobe-progressive");
  // The wrapper calls the real ffprobe and inserts a progressive field_order into the video entry.
  // Its exit 1 passes on a refusal of "-analyze_frames", so the retry still happens. The picture
  // run prints no codec_type, so sed leaves that answer alone.
  lt::write_script(progressive,
                   "out=$(ffprobe \"$@\") || exit 1\nprintf '%s' \"$out\" | sed 's/\"codec_type\": "
                   "\"video\",/\"codec_type\": "
                   "\"video\", \"field_order\": \"progressive\",/'");
  auto fields = inspect_sample(Context{}, progressive, head("hevc-fields.ts"), 0);
  ASSERT_TRUE(fields) << fields.error().message();
  EXPECT_TRUE(fields->interlaced);

  auto two = inspect_sample(Context{}, "ffprobe", head("two.ts"), 0);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->audio_codec, "mp2");
  EXPECT_EQ(two->audio_language, "eng");
  EXPECT_TRUE(two->interlaced);
}

TEST_F(LiveSource, SampleBounds) {
  std::string probe =
      fake_probe("ffprobe", streams(R"("field_order":"progressive","bit_rate":"1")"));
  std::string mpeg2 = lt::read_file(file("mpeg2.ts"));
  for (size_t n : {size_t{0}, kMinSample - 1, kMaxSample + 1}) {
    SCOPED_TRACE(n);
    // The stream may be shorter than kMaxSample + 1, so filler stands in; the size is checked
    // before any content is looked at.
    std::string sample = n <= mpeg2.size() ? mpeg2.substr(0, n) : std::string(n, 'x');
    auto r = inspect_sample(Context{}, probe, sample, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrSourceUnknown));
  }
  EXPECT_EQ(calls(probe), 0);
  EXPECT_TRUE(inspect_sample(Context{}, probe, mpeg2.substr(0, kMinSample), 0));
  // Filler with no transport packets passes because the script ignores its input and reports a
  // video rate, so pcr_bitrate is not consulted.
  EXPECT_TRUE(inspect_sample(Context{}, probe, std::string(kMaxSample, 'x'), 0));
  // The real ffprobe on the 12,031-byte cut is never asked either.
  EXPECT_FALSE(inspect_sample(Context{}, "ffprobe", mpeg2.substr(0, kMinSample - 1), 0));
}

TEST_F(LiveSource, CaptionsAndTheOldFfprobe) {
  const std::string answer = streams(R"("field_order":"tt","closed_captions":1,"bit_rate":"9")");
  std::string modern = fake_probe("modern", answer);
  auto r = inspect_sample(Context{}, modern, head("h264.ts", kMinSample), 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->captions);
  EXPECT_TRUE(r->captions_known);
  // One run suffices: the option was accepted and "tt" settles the scan for h264, so neither the
  // retry nor the picture run takes place.
  EXPECT_EQ(calls(modern), 1);
  EXPECT_NE(lt::read_file(modern + ".calls").find("-v error -analyze_frames -print_format json"),
            std::string::npos);

  // The real ffprobe 5.1 refuses the option: the second run answers, and
  // later inspections ask once.
  for (int i = 0; i < 2; ++i) {
    auto real = inspect_sample(Context{}, "ffprobe", head("h264.ts"), 0);
    ASSERT_TRUE(real) << real.error().message();
    EXPECT_FALSE(real->captions_known);
  }

  // The message holds both texts refused_frame_analysis looks for, "Option not found" and
  // "analyze_frames", and the script exits before printing its answer.
  std::string old =
      fake_probe("old", answer,
                 "case \"$*\" in *analyze_frames*) echo \"Failed to set value '-i' for option "
                 "'analyze_frames': Option not found\" >&2; exit 1;; esac\n");
  for (int i = 0; i < 3; ++i) {
    auto o = inspect_sample(Context{}, old, head("h264.ts", kMinSample), 0);
    ASSERT_TRUE(o);
    // The answer still says closed_captions 1, but read_probe ignores that field when the run was
    // made without "-analyze_frames".
    EXPECT_FALSE(o->captions_known);
    EXPECT_FALSE(o->captions);
  }
  EXPECT_EQ(calls(old), 4);  // two the first time, one after

  // Any other failure is not remembered: each inspection tries twice.
  std::string broken = fake_probe("broken", answer, "echo 'Invalid data' >&2; exit 1\n");
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(inspect_sample(Context{}, broken, head("h264.ts", kMinSample), 0));
  EXPECT_EQ(calls(broken), 4);
}

TEST_F(LiveSource, ReadsTheProbeAnswer) {
  // Two audio streams show that the first one wins, and " ENG " shows the trimming and
  // lower-casing. The leading comma joins the text to the video object in streams().
  const std::string audio =
      R"(,{"codec_type":"audio","codec_name":"ac3","channels":6,)"
      R"("channel_layout":"5.1","bit_rate":"192000","tags":{"language":" ENG "}})"
      R"(,{"codec_type":"audio","codec_name":"aac","channels":2,"tags":{"language":"fre"}})";
  struct Row {
    const char* name;
    std::string answer;
    bool valid;
    int64_t bitrate;
    const char* hdr;
    int64_t depth = 0;
  };
  // A deep picture's transfer: one named SDR is SDR, PQ and HLG are HDR,
  // and only a missing or unrecognised one leaves the kind open.
  const auto deep = [](const char* pix, const char* transfer) {
    // A null transfer leaves the key out, which text_of reads as an empty name; that is a separate
    // case from the literal "unknown".
    std::string fields =
        R"("field_order":"tt","bit_rate":"1","pix_fmt":")" + std::string(pix) + "\"";
    if (transfer) fields += R"(,"color_transfer":")" + std::string(transfer) + "\"";
    return streams(fields);
  };
  // Stream rates are summed, then compared with the format's: 3,000,000 + 192,000 gives 3,192,000,
  // while a format rate of 5,000,000 beats 3,000,000. "-5" and "fast" count as 0, leaving 2. In
  // the format row, substr(1) drops the opening brace so both halves form one object. An unknown
  // or absent field_order starts the picture run, which gets the same scripted answer, finds no
  // frames array and leaves the scan unknown, so the inspection fails. Without pix_fmt the depth
  // is 0.
  const Row rows[] = {
      {"sum of streams", streams(R"("field_order":"progressive","bit_rate":"3000000")", audio),
       true, 3'192'000, ""},
      {"format larger",
       R"({"format":{"bit_rate":"5000000"},)" +
           streams(R"("field_order":"tb","bit_rate":"3000000")").substr(1),
       true, 5'000'000, ""},
      {"negative and text rates",
       streams(R"("field_order":"bb","bit_rate":"-5")",
               R"(,{"codec_type":"data","bit_rate":"fast"},)"
               R"({"codec_type":"data","bit_rate":"2"})"),
       true, 2, ""},
      {"rate above 10^12", streams(R"("field_order":"bt","bit_rate":"1000000000001")"), false, 0,
       ""},
      {"unknown field order", streams(R"("field_order":"unknown","bit_rate":"1")"), false, 0, ""},
      {"no field order", streams(R"("bit_rate":"1")"), false, 0, ""},
      {"PQ",
       streams(
           R"("field_order":"tt","bit_rate":"1","color_transfer":"smpte2084","pix_fmt":"yuv420p10le")"),
       true, 1, "hdr10", 10},
      {"HLG", streams(R"("field_order":"tt","bit_rate":"1","color_transfer":"arib-std-b67")"), true,
       1, "hlg"},
      {"10-bit BT.709", deep("yuv420p10le", "bt709"), true, 1, "", 10},
      {"10-bit SMPTE 170M", deep("yuv420p10le", "smpte170m"), true, 1, "", 10},
      {"10-bit BT.470 B/G", deep("yuv420p10le", "gamma28"), true, 1, "", 10},
      {"10-bit BT.2020", deep("yuv420p10le", "bt2020-10"), true, 1, "", 10},
      {"P010 BT.709", deep("p010le", "bt709"), true, 1, "", 10},
      {"10-bit PQ", deep("yuv420p10le", "smpte2084"), true, 1, "hdr10", 10},
      {"8-bit PQ", deep("yuv420p", "smpte2084"), true, 1, "hdr10", 8},
      {"10-bit HLG", deep("yuv420p10le", "arib-std-b67"), true, 1, "hlg", 10},
      {"10-bit without a transfer", deep("yuv420p10le", nullptr), true, 1, "unknown", 10},
      {"10-bit of an unspecified transfer", deep("yuv420p10le", "unknown"), true, 1, "unknown", 10},
      {"10-bit linear", deep("yuv420p10le", "linear"), true, 1, "unknown", 10},
      {"12-bit", deep("yuv444p12le", nullptr), true, 1, "unknown", 12},
      {"12-bit BT.709", deep("yuv444p12le", "bt709"), true, 1, "", 12},
      {"8-bit without a transfer", deep("yuv420p", nullptr), true, 1, "", 8},
      {"no video", R"({"streams":[{"codec_type":"audio","codec_name":"aac","bit_rate":"1"}]})",
       false, 0, ""},
      {"no size",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","field_order":"tt","bit_rate":"1"}]})",
       false, 0, ""},
      {"not JSON", "streams: yes", false, 0, ""},
      {"no rate at all", streams(R"("field_order":"tt")"), false, 0, ""},
  };
  // A sample without program clocks, so no rate of its own joins in.
  const std::string sample(kMinSample, '\0');
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string probe = fake_probe("p" + std::to_string(n++), r.answer);
    auto info = inspect_sample(Context{}, probe, sample, 0);
    ASSERT_EQ(info.has_value(), r.valid);
    if (!r.valid) {
      EXPECT_TRUE(info.error().is(kErrSourceUnknown));
      continue;
    }
    EXPECT_EQ(info->bitrate, r.bitrate);
    EXPECT_EQ(info->hdr_type, r.hdr);
    EXPECT_EQ(info->bit_depth, r.depth);
  }
  auto first = inspect_sample(Context{}, fake_probe("audio", rows[0].answer), sample, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->audio_codec, "ac3");
  EXPECT_EQ(first->audio_channels, 6);
  EXPECT_EQ(first->audio_layout, "5.1");
  EXPECT_EQ(first->audio_language, "eng");
  // A measured rate above ffprobe's wins.
  auto measured = inspect_sample(Context{}, fake_probe("m", rows[0].answer), sample, 4'000'000);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->bitrate, 4'000'000);
}

TEST_F(LiveSource, OutputOverTheLimitFails) {
  // The answer would be accepted if it were shorter: the x field alone fills the 65,536 bytes and
  // the JSON around it goes over, in the retry as well.
  std::string big = streams(R"("field_order":"tt","bit_rate":"1","x":")" +
                            std::string(kMaxProbeOutput, 'x') + "\"");
  EXPECT_FALSE(inspect_sample(Context{}, fake_probe("big", big), std::string(kMinSample, '\0'), 0));
}

// from_chars skips no leading space and stops at the first non-digit, so " 5" fails outright and
// "12a" is refused for not reaching the end. The twenty nines overflow int64_t, which is reported
// as an error and gives 0.
TEST(Bitrate, ReadsOnlyPlainDecimals) {
  const std::pair<const char*, int64_t> rows[] = {{"384000", 384000},
                                                  {"0", 0},
                                                  {"-1", 0},
                                                  {"12a", 0},
                                                  {"", 0},
                                                  {" 5", 0},
                                                  {"1000000000000", 1'000'000'000'000},
                                                  {"1000000000001", 0},
                                                  {"99999999999999999999", 0}};
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(bitrate(text), want);
  }
}

// A stream that takes a step of the fake clock for each read.
class PacedReader final : public io::Reader {
 public:
  PacedReader(std::string data, vc::testing::FakeClock& clock, Duration per_read)
      : data_(std::move(data)), clock_(clock), per_read_(per_read) {}
  Result<size_t> read(std::span<char> buf) override {
    // Advancing before the bytes are handed over makes the first read count towards the time of
    // the look.
    clock_.advance(per_read_);
    // The cap of 65,536 bytes makes the 262,144-byte look take exactly four reads, which the rows
    // and the expected rate below depend on.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{65536}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  vc::testing::FakeClock& clock_;
  Duration per_read_;
};

TEST_F(LiveSource, InspectingReaderKeepsEveryByte) {
  const std::string stream = lt::read_file(file("h264.ts"));
  ASSERT_GT(stream.size(), kLookAhead);
  std::string probe = fake_probe("ffprobe", streams(R"("field_order":"progressive")"));
  struct Row {
    const char* name;
    Duration per_read;
    bool measured;
  };
  // Four reads take 4 x 250 ms = 1 s, inside the window of 0.5 to 3 s; 0.2 s and 4 s fall outside
  // it and leave the measured rate at 0.
  const Row rows[] = {
      {"a 1 s look counts", std::chrono::milliseconds(250), true},
      {"a 0.2 s look does not", std::chrono::milliseconds(50), false},
      {"a 4 s look does not", std::chrono::seconds(1), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vc::testing::FakeClock clock;
    InspectingReader reader(std::make_unique<PacedReader>(stream, clock, r.per_read), clock);
    auto info = reader.inspect(Context{}, probe);
    ASSERT_TRUE(info) << info.error().message();
    int64_t pcr = pcr_bitrate(stream.substr(0, kLookAhead));
    if (r.measured) {
      auto took = std::chrono::duration<double>(r.per_read * 4).count();
      // For the 1 s look this is 262,144 x 8 / 1 = 2,097,152 bit/s; the scripted answer carries no
      // rate that could compete.
      EXPECT_EQ(info->bitrate, static_cast<int64_t>(kLookAhead * 8 / took));
    } else {
      EXPECT_EQ(info->bitrate, pcr);  // only the sample's own clock is left
    }
    std::string all;
    char buf[10000];
    while (true) {
      // The buffered look comes out first, its 27th piece holding just 2,144 bytes, because read
      // does not join buffered bytes with new ones from the body.
      auto n = reader.read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      all.append(buf, *n);
    }
    EXPECT_EQ(all, stream);
  }
  // A stream shorter than the look: the shorter sample is used, and ends.
  vc::testing::FakeClock clock;
  // 20,000 bytes still exceed kMinSample. Nothing advances the clock here, so there is no measured
  // rate and the scripted 7 supplies one.
  InspectingReader shortr(std::make_unique<io::StringReader>(stream.substr(0, 20000)), clock);
  EXPECT_TRUE(shortr.inspect(Context{},
                             fake_probe("rated", streams(R"("field_order":"tt","bit_rate":"7")"))));
  // The same bytes come back because inspect consumed none, and the end already met keeps peek
  // from reading the body again.
  EXPECT_EQ(shortr.peek(kLookAhead).size(), 20000u);
  shortr.close();
  char b[10];
  // The closed check comes before the buffer and the end mark, so a closed reader gives an error,
  // not a size of 0.
  EXPECT_FALSE(shortr.read(b));
}

}  // namespace
}  // namespace vc::livetv
