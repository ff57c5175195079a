/*
 * Exercises the rendition checks on two kinds of input: boxes built byte by byte, bent in one
 * place to reach a given error, and files that FFmpeg encodes during the test. The small builders
 * nest: a decoder configuration goes into a descriptor, that into a sample entry, and that into an
 * init with a single track. The case tables share one pattern, a named case, the call, then the
 * value or the exact error text, so rewording a message breaks these tests. The last test needs a
 * working ffmpeg with libx264 and an AAC encoder.
 */
#include "playback/container/rendition_checks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4_testing.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace mp4test;

// High byte first, as MP4 stores its integers: 1280 is 0x0500 and becomes 05 00.
std::string be16s(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// An init whose one track holds the given sample entry.
std::string init_with(const std::string& entry, std::string_view handler = "vide") {
  // The be(1) is the entry count of stsd and has to agree with the one entry appended.
  const std::string stsd = box("stsd", full(0, 0) + be(1) + entry);
  // After the handler type come 12 reserved bytes and the zero that ends an empty name, 13 in all.
  std::string hdlr = box("hdlr", full(0, 0) + be(0) + std::string(handler) + std::string(13, '\0'));
  return box("moov", box("trak", tkhd(1) + box("mdia", clock_box("mdhd", 90000) + hdlr +
                                                           box("minf", box("stbl", stsd)))));
}

// The default avcC body is version 1, then profile, compatibility and level, the three bytes that
// reappear as 64001F in the codec text. Its length is passed explicitly because the 00 inside
// would otherwise end the string after two bytes.
std::string avc1(uint16_t w, uint16_t h,
                 std::string avcc_body = std::string("\x01\x64\x00\x1F", 4)) {
  // 24 + 2 + 2 + 50 makes the 78 bytes of fixed fields that a video sample entry has before its
  // child boxes. Width must sit at offset 24, height at 26 and avcC at 78.
  std::string body = std::string(24, '\0') + be16s(w) + be16s(h) + std::string(50, '\0');
  return box("avc1", body + box("avcC", avcc_body));
}

// The length goes into a single byte whose top bit would announce another length byte, so body
// must stay under 128 bytes. A two-byte configuration makes nested bodies of 2, 17 and 22 bytes.
std::string descriptor(uint8_t tag, const std::string& body) {
  return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(body.size())) +
         body;
}

// Nests descriptor 5 (the configuration) in 4 (the decoder, led by its object type) in 3 (the
// stream, led by a two-byte id and the flags). They are built from the inside out because each
// length counts what the descriptor holds.
std::string mp4a(const std::string& dsi, uint8_t object = 0x40, uint8_t es_flags = 0) {
  std::string dc = std::string(1, static_cast<char>(object)) + "\x15" + std::string(11, '\0') +
                   descriptor(5, dsi);
  std::string es =
      std::string("\x00\x01", 2) + std::string(1, static_cast<char>(es_flags)) + descriptor(4, dc);
  std::string esds = box("esds", full(0, 0) + descriptor(3, es));
  // The 28 zero bytes are the fixed fields of a version 0 audio sample entry; the esds box begins
  // right after them.
  return box("mp4a", std::string(28, '\0') + esds);
}

// An "mp4a" entry whose ES descriptor is its 3-byte header alone.
std::string es_only(uint8_t flags) {
  // A flag set here promises a further field, a URL length for 0x40 or a two-byte stream id for
  // 0x80, but the body ends with the flags, so a reader has to check the remaining length first.
  const std::string es = std::string("\x00\x01", 2) + std::string(1, static_cast<char>(flags));
  return box("mp4a", std::string(28, '\0') + box("esds", full(0, 0) + descriptor(3, es)));
}

// MSB-first bits.
struct Bits {
  std::string out;
  int used = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      // A byte is begun only when the next bit needs it, so 16 bits give two bytes and not a third
      // empty one. Unused low bits of the last byte stay zero.
      if (used % 8 == 0) out += '\0';
      if ((v >> i) & 1) out.back() = static_cast<char>(out.back() | (0x80 >> (used % 8)));
      ++used;
    }
  }
};

// asc(2, 2) packs 00010 0011 0010 000 into the bytes 11 90. With sbr_present set, 28 more bits
// follow, 44 in all, so the result is six bytes with four bits of padding. An empty sbr_present
// writes no extension block, which is a different input from a block that says 0.
std::string asc(uint32_t object, uint32_t channels, std::optional<uint32_t> sbr_present = {}) {
  Bits b;
  b.put(object, 5);
  b.put(3, 4);  // 48 kHz
  b.put(channels, 4);
  b.put(0, 3);  // GASpecificConfig
  if (sbr_present) {
    b.put(0x2B7, 11);
    b.put(5, 5);
    b.put(*sbr_present, 1);
    b.put(3, 4);
    b.put(0, 7);
  }
  return b.out;
}

TEST(RenditionChecks, VideoSampleEntry) {
  EXPECT_EQ(encoded_video_codec(init_with(avc1(1280, 720)), 1280, 720).value(), "avc1.64001F");
  // Two lines of height are enough to be refused, and hls_video_init reports it in the words of
  // the ladder's check.
  EXPECT_EQ(hls_video_init(init_with(avc1(1280, 720)), 1280, 718).error().message(),
            "VOD ladder encoded resolution does not match its contract");
  // The coded size matches here, so it is the first configuration byte, 2 instead of 1, that gets
  // the entry refused.
  EXPECT_EQ(encoded_video_codec(init_with(avc1(64, 64, std::string("\x02\x64\x00\x1F", 4))), 64, 64)
                .error()
                .message(),
            "VOD ladder H.264 configuration is unavailable");
  EXPECT_EQ(encoded_video_codec(init_with(mp4a(asc(2, 2)), "soun"), 64, 64).error().message(),
            "VOD ladder has no encoded avc1 sample entry");
}

TEST(RenditionChecks, AudioSampleEntry) {
  // A want of 0 can stand for an error because no accepted entry has zero channels. The version 1
  // entry also lacks an esds box, yet the version error is expected, so the version has to be
  // looked at before the configuration. Its 8 + 2 + 18 bytes are the usual 28, with the version at
  // offset 8.
  struct Case {
    std::string name;
    std::string entry;
    int64_t want;  // 0: error
    std::string err;
  } cases[] = {
      {"stereo AAC-LC", mp4a(asc(2, 2)), 2, ""},
      {"5.1", mp4a(asc(2, 6)), 6, ""},
      {"configuration 7 is 8 channels", mp4a(asc(2, 7)), 8, ""},
      {"SBR object type", mp4a(asc(5, 2)), 0, "VOD ladder common audio must be AAC-LC"},
      {"SBR extension present", mp4a(asc(2, 2, 1)), 0,
       "VOD ladder common audio has an unsupported SBR extension"},
      {"SBR extension not present", mp4a(asc(2, 2, 0)), 2, ""},
      {"channel configuration 0", mp4a(asc(2, 0)), 0,
       "VOD ladder AAC rate or channel configuration is unsupported"},
      {"not MPEG-4 audio", mp4a(asc(2, 2), 0x6B), 0, "VOD ladder common audio is not MPEG-4 AAC"},
      {"URL flag without its length", es_only(0x40), 0,
       "VOD ladder audio URL descriptor is truncated"},
      {"dependency flag past the end", es_only(0x80), 0,
       "VOD ladder audio ES descriptor is truncated"},
      {"no esds", box("mp4a", std::string(28, '\0')), 0,
       "VOD ladder AAC configuration is unavailable"},
      {"version 1 entry", box("mp4a", std::string(8, '\0') + be16s(1) + std::string(18, '\0')), 0,
       "VOD ladder audio sample entry version is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> got = encoded_audio_channels(init_with(c.entry, "soun"));
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(hls_audio_init(init_with(mp4a(asc(2, 2)), "soun"), 2));
  // The table above accepts the same 5.1 entry, so this refusal comes from the contract's channel
  // count alone.
  EXPECT_EQ(hls_audio_init(init_with(mp4a(asc(2, 6)), "soun"), 2).error().message(),
            "HLS audio channel layout differs from contract");
}

TEST(RenditionChecks, Descriptors) {
  EXPECT_EQ(audio_descriptor("\x05\x02\xAA\xBB", 5).value(), "\xAA\xBB");
  // The length may be padded: 80 80 02 holds the 7-bit groups 0, 0 and 2, where a set top bit
  // means that another group follows. The body is still two bytes.
  EXPECT_EQ(audio_descriptor(std::string("\x05\x80\x80\x02\xAA\xBB", 6), 5).value(), "\xAA\xBB");
  EXPECT_EQ(audio_descriptor("\x05\x03\xAA", 5).error().message(),
            "VOD ladder audio descriptor is truncated");
  // Four length bytes in a row ask for another one, and nothing follows the final 01, so no body
  // can be found however the length is read.
  EXPECT_EQ(audio_descriptor("\x05\x80\x80\x80\x80\x01", 5).error().message(),
            "VOD ladder audio descriptor is truncated");
  // The literal's zero byte ends the view, leaving 04 01. The wrong tag is reported ahead of the
  // missing body.
  EXPECT_EQ(audio_descriptor("\x04\x01\x00", 5).error().message(),
            "VOD ladder audio descriptor is unavailable");
  EXPECT_EQ(audio_descriptor("\x05", 5).error().message(),
            "VOD ladder audio descriptor is unavailable");
}

TEST(RenditionChecks, VideoBoundary) {
  const std::string video = moov(1000, {trak(1, "vide", 90000, "")}, true);
  const std::string both =
      moov(1000, {trak(1, "vide", 90000, ""), trak(2, "soun", 48000, "")}, true);
  constexpr uint32_t kSync = 0x02000000;     // depends on nothing, sync
  constexpr uint32_t kDepends = 0x01000000;  // depends on others
  auto frag = [](std::string tfhd_box, std::string trun_box) {
    // 900000 ticks on the track's 90000 clock are 10 s, the 10'000'000 µs that the passing cases
    // expect.
    return fragment({traf_box(1, tfdt_v0(900000), {std::move(trun_box)}, std::move(tfhd_box))}, 16);
  };
  // Carries no default sample flags, so a case built on it gets its flags from the trun or from
  // nowhere in the fragment.
  const std::string plain_tfhd = tfhd(1, 0x020000, {});
  // Flags can come from three places, and the passing cases use one each. In the first, the tfhd
  // default 0x10000 says "not a sync sample" and the trun's first-sample flags have to win over
  // it. Where the fragment has no flags, the frame must not be taken as independent. The last case
  // carries good flags and fails through the second track in its init.
  struct Case {
    std::string name;
    std::string init;
    std::string fragment;
    bool passes;
  } cases[] = {
      {"first-sample flags say sync", video,
       frag(tfhd(1, 0x020020, {0x10000}), trun(0, 0x000005, 1, 0, {kSync}, {})), true},
      {"sample entry flags say sync", video,
       frag(plain_tfhd, trun(0, 0x000401, 1, 0, {}, {{kSync}})), true},
      {"tfhd default flags say sync", video,
       frag(tfhd(1, 0x020020, {kSync}), trun(0, 0x000001, 1, 0, {}, {})), true},
      {"depends on others", video, frag(plain_tfhd, trun(0, 0x000005, 1, 0, {kDepends}, {})),
       false},
      {"no flags anywhere", video, frag(plain_tfhd, trun(0, 0x000001, 1, 0, {}, {})), false},
      {"init with a sound track", both, frag(plain_tfhd, trun(0, 0x000005, 1, 0, {kSync}, {})),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> got = hls_video_boundary(c.init, c.fragment);
    if (c.passes) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 10'000'000);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "HLS video fragment has no independent capture boundary");
    }
  }
  // A fault in the fragment's structure comes through with its own text, not the boundary message.
  EXPECT_EQ(hls_video_boundary(video, box("free", "")).error().message(),
            "rendition segment has no media fragment");
  EXPECT_EQ(validate_rendition_fragment(box("mdat", "x")).error().message(),
            "rendition media payload has no fragment");
  EXPECT_EQ(validate_rendition_fragment(moof_box({}) + box("mdat", "")).error().message(),
            "rendition fragment has no complete media payload");
}

TEST(RenditionChecks, SharedStartupValue) {
  const std::string ftyp = box("ftyp", "isom" + be(0));
  const std::string both =
      ftyp + moov(1000, {trak(1, "vide", 90000, ""), trak(2, "soun", 48000, "")}, true);
  const std::string picture = ftyp + moov(1000, {trak(1, "vide", 90000, "")}, true);
  const std::string segment = fragment(traf_box(1, tfdt_v0(0), {}), 100);
  const std::string value = pack_rendition_startup(both, segment);
  // The parts are views into value, which has to stay alive while they are compared.
  const auto parts = split_rendition_startup(value);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->init, both);
  EXPECT_EQ(parts->segment, segment);

  // The cases go through the checks in turn: the bare length, its range, the init's boxes, its
  // tracks, the fragments. be(100) + "x" claims 100 bytes where one is present. The picture-only
  // init appears twice with the same bytes, and the sound flag alone decides the outcome.
  struct Case {
    const char* name;
    std::string bytes;
    bool sound;
    std::string want;  // empty: valid
  } cases[] = {
      {"four bytes", std::string(4, '\0'), false, "rendition startup is truncated"},
      {"no init", pack_rendition_startup("", segment), false,
       "rendition startup has invalid lengths"},
      {"an init longer than the value", be(100) + "x", false,
       "rendition startup has invalid lengths"},
      {"no file type",
       pack_rendition_startup(moov(1000, {trak(1, "vide", 90000, "")}, true), segment), false,
       "rendition init is missing file type or movie metadata"},
      {"no sound where one is needed", pack_rendition_startup(picture, segment), true,
       "rendition startup has incompatible tracks"},
      {"no sound and none needed", pack_rendition_startup(picture, segment), false, ""},
      {"no fragment after the init", pack_rendition_startup(both, box("free", "x")), true,
       "rendition segment has no media fragment"},
      {"init, sound and a fragment", pack_rendition_startup(both, segment), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validate_rendition_startup(c.bytes, c.sound);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }
}

// FFmpeg's own inits and fragments: a 1280×720 H.264 rung, and AAC sound
// in 2 and 6 channels.
std::string encode(const testing::TempDir& dir, std::string name, std::vector<std::string> args) {
  const std::string out = dir.file(name);
  // Output options belong after the inputs, with the file name last. empty_moov puts an init
  // without samples at the front for split_first to cut off, and frag_keyframe begins a fragment
  // at each video keyframe.
  args.insert(args.end(),
              {"-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", out});
  args.insert(args.begin(), "-y");
  EXPECT_TRUE(ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(args))->run());
  return io::read_file(out).value_or("");
}

// The init is whatever precedes the first moof. The fragment runs from that moof to the end of the
// next box, taken to be its mdat, so a box must follow it. Without a moof the whole file is
// returned as the init.
std::pair<std::string, std::string> split_first(const std::string& file) {
  auto top = mp4_boxes(file, 0, static_cast<int64_t>(file.size())).value();
  for (size_t i = 0; i < top.size(); ++i)
    if (top[i].typ == "moof")
      return {file.substr(0, top[i].start),
              file.substr(top[i].start, top[i + 1].end - top[i].start)};
  return {file, ""};
}

TEST(RenditionChecks, FfmpegOutputs) {
  testing::TempDir dir;
  // Ten frames a second with a keyframe at least every ten: the first fragment opens on a
  // keyframe, as the boundary check demands.
  const std::string video =
      encode(dir, "v.mp4",
             {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=10:duration=2", "-c:v", "libx264",
              "-preset", "ultrafast", "-g", "10"});
  auto [vinit, vfrag] = split_first(video);
  Result<std::string> codec = hls_video_init(vinit, 1280, 720);
  ASSERT_TRUE(codec) << codec.error().message();
  EXPECT_EQ(codec->substr(0, 5), "avc1.");
  // "avc1." and six hex digits. Profile and level are the encoder's choice, so the test checks the
  // shape alone.
  EXPECT_EQ(codec->size(), 11u);
  EXPECT_FALSE(hls_video_init(vinit, 1280, 718));
  Result<int64_t> start = hls_video_boundary(vinit, vfrag);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(*start, 0);

  for (int channels : {2, 6}) {
    SCOPED_TRACE(channels);
    const std::string sound = encode(
        dir, fmt::format("a{}.mp4", channels),
        {"-f", "lavfi", "-i", "sine=duration=1", "-ac", std::to_string(channels), "-c:a", "aac"});
    auto [ainit, afrag] = split_first(sound);
    Result<int64_t> n = encoded_audio_channels(ainit);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, channels);
    // Both layouts pass the codec check; a contract of two channels takes the first and refuses
    // the second.
    EXPECT_EQ(static_cast<bool>(hls_audio_init(ainit, 2)), channels == 2);
  }
}

}  // namespace
}  // namespace vc::playback
