/*
 * The tests build small MP4 byte strings, hand them to the fmp4 readers and rewriters, and compare
 * the results with numbers worked out by hand. Init tests parse the served or split output a
 * second time, so the rewritten bytes are checked along with the returned fields. The parse_traf
 * tests pass through fragment(), which makes payload-relative data offsets relative to the moof,
 * and read_fragment(), which finds the boxes to hand over. Failures are compared by their full
 * message, so rewording an error breaks a case here. The offsets expected from parse_init include
 * a lead of ten seconds on the track's own clock.
 */
#include "playback/container/fmp4.h"

#include <gtest/gtest.h>

#include "playback/container/fmp4_testing.h"

namespace vc::playback {
namespace {

using namespace mp4test;

// Covers the three forms of a box size: a plain 32-bit size, 1 for a 64-bit size after the type,
// and 0 for a box that runs to the end of the range.
TEST(Mp4Boxes, WalkTable) {
  struct Case {
    const char* name;
    std::string buf;
    size_t boxes;  // when ok
    std::string error;
  };
  std::string large_empty;
  put_be32(large_empty, 1);
  large_empty += "wide";
  // The 64-bit size counts its own 16-byte header (size, type, large size), so 16 is the smallest
  // valid value and means an empty body.
  put_be64(large_empty, 16);
  std::string size4;
  // A size has to cover at least the 8 bytes of its own header; 4 would end the box in the middle
  // of it.
  put_be32(size4, 4);
  size4 += "free";
  std::string short_large;
  put_be32(short_large, 1);
  short_large += "wide";
  // Only four of the eight bytes of the 64-bit size: the buffer ends at 12 where the header needs
  // 16.
  short_large += "1234";
  std::string to_end;
  put_be32(to_end, 0);
  to_end += "mdat";
  to_end += "payload";
  const Case cases[] = {
      {"empty range", "", 0, ""},
      {"size 0 reaches the end", box("free", "x") + to_end, 2, ""},
      {"empty large box", large_empty, 1, ""},
      {"size below its header", size4, 0, "mp4: box \"free\" runs past its parent"},
      {"box past the end", box("free", "abcd").substr(0, 10), 0,
       "mp4: box \"free\" runs past its parent"},
      {"stray bytes", box("free", "") + "1234567", 0, "mp4: truncated box header"},
      {"short large header", short_large, 0, "mp4: truncated large box header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mp4_boxes(c.buf, 0, static_cast<int64_t>(c.buf.size()));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.boxes);
      // The last box must end where the buffer does. For size 0 this shows that the size was
      // resolved: 9 bytes of free and 15 of mdat end at 24.
      if (!got->empty()) {
        EXPECT_EQ(got->back().end, static_cast<int64_t>(c.buf.size()));
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  auto large = mp4_boxes(large_empty, 0, 16);
  ASSERT_TRUE(large);
  // The body starts after 16 header bytes here, not the usual 8.
  EXPECT_EQ((*large)[0].body, 16);
  EXPECT_EQ((*large)[0].end, 16);
}

TEST(ParseInit, EditListsGiveTheTrackOffsets) {
  // The picture: one empty edit of 1000 movie ticks, then media time 1024,
  // at 90 kHz. The sound: its encoder's priming, media time 1024 at 48 kHz.
  std::string video = trak(1, "vide", 90000, edts({{1000, -1}, {5000, 1024}}));
  std::string sound = trak(2, "soun", 48000, edts({{5000, 1024}}));
  std::string init = box("ftyp", "isom") + moov(1000, {video, sound}, true);
  auto got = parse_init(init);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->video, 1u);
  EXPECT_EQ(got->audio, 2u);
  EXPECT_TRUE(got->fragmented);
  const auto& v = got->tracks.at(1);
  // The media time of -1 marks the first edit as empty, so its 1000 ticks at 1000 a second become
  // the start; the media time comes from the second edit.
  EXPECT_EQ(v.start_us, 1'000'000);
  EXPECT_EQ(v.media_time, 1024);
  // The empty edit and ten seconds of lead; the picture's media time stays
  // in the served edit.
  EXPECT_EQ(v.offset, 990'000);
  // The sound keeps no edit in the served init, so its priming is folded into the offset instead:
  // ten seconds at 48 kHz less 1024 ticks.
  EXPECT_EQ(got->tracks.at(2).offset, 480'000 - 1024);

  // The served init keeps one edit, on the picture, from its media time;
  // its containers are re-measured and the rest is untouched.
  const std::string served_edit = edts({{0, 1024}});
  // An edts with one entry takes 36 bytes and with two 48, so the served init ends up 48 bytes
  // shorter than the input.
  EXPECT_EQ(got->served.size(), init.size() - edts({{1000, -1}, {5000, 1024}}).size() -
                                    edts({{5000, 1024}}).size() + served_edit.size());
  size_t at = got->served.find(served_edit);
  ASSERT_NE(at, std::string::npos);
  // The type of the edts just found sits at bytes 4 to 7, so a search from byte 8 can only meet a
  // second one.
  EXPECT_EQ(got->served.find("edts", at + 8), std::string::npos);
  EXPECT_LT(at, got->served.find("soun"));
  // A second pass must change nothing more. The empty edit is gone, so the picture's offset falls
  // from 990'000 to the bare lead of 900'000, and the bytes come out identical.
  auto again = parse_init(got->served);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->tracks.at(1).media_time, 1024);
  EXPECT_EQ(again->tracks.at(1).offset, 900'000);
  EXPECT_EQ(again->tracks.at(2).offset, 480'000);
  EXPECT_EQ(again->served, got->served);
}

// A run's edit that starts the picture later than its first keyframe's own
// offset keeps only that offset; the lead-in goes into the decode times.
TEST(ParseInit, KeepKeyframeEditLeavesOnlyTheReorderDelay) {
  // A cut at 12288 ticks a second: its edit starts the media 16384 ticks of
  // lead-in and 1024 of reorder delay in.
  const std::string raw =
      moov(1000, {trak(1, "vide", 12288, edts({{0, 17408}})), trak(2, "soun", 48000, "")}, true);
  struct Case {
    const char* name;
    int64_t first_cto;
    int64_t media_time, offset;
    std::string edit;
  };
  // With a first offset of 1024, below the edit's 17408, the difference of 16384 ticks leaves the
  // track offset and 1024 stays as the edit. When the first offset equals the edit, exceeds it or
  // is negative, the values from parse_init must stand. 122'880 is ten seconds at 12288 ticks a
  // second.
  const Case cases[] = {
      {"a lead-in", 1024, 1024, 122'880 - 16'384, edts({{0, 1024}})},
      {"no lead-in", 17408, 17408, 122'880, edts({{0, 17408}})},
      {"an offset past the edit", 20000, 17408, 122'880, edts({{0, 17408}})},
      {"a negative offset", -512, 17408, 122'880, edts({{0, 17408}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // keep_keyframe_edit changes the init in place, so each case needs a fresh parse.
    auto init = parse_init(raw);
    ASSERT_TRUE(init) << init.error().message();
    keep_keyframe_edit(*init, raw, c.first_cto);
    const Fmp4Track& v = init->tracks.at(1);
    EXPECT_EQ(v.media_time, c.media_time);
    EXPECT_EQ(v.offset, c.offset);
    EXPECT_EQ(init->tracks.at(2).offset, 480'000);
    EXPECT_NE(init->served.find(c.edit), std::string::npos);
    // The served bytes must carry the same media time as the track's field, or a player would see
    // a different edit from the one the offset was computed for.
    auto again = parse_init(init->served);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tracks.at(1).media_time, c.media_time);
  }
}

// The first sample's composition offset of a track in a run's segment, read
// signed from a version 1 trun.
TEST(FirstOffset, ReadsTheTracksFirstSample) {
  // Order of an entry with trun flags 0x400 and 0x800: the sample's flags, then its composition
  // offset.
  auto sample = [](uint32_t flags, uint32_t cto) { return std::vector<uint32_t>{flags, cto}; };
  std::string video =
      traf_box(1, tfdt_v1(0),
               {trun(1, 0x000001 | 0x000400 | 0x000800, 2, 0, {}, {sample(0, 1024), sample(7, 0)})},
               tfhd(1, 0x020000 | 0x08 | 0x10, {512, 10}));
  // 0xFFFFFE00 is -512 in two's complement.
  std::string negative = traf_box(
      1, tfdt_v1(0), {trun(1, 0x000001 | 0x000400 | 0x000800, 1, 0, {}, {sample(0, 0xFFFFFE00)})},
      tfhd(1, 0x020000 | 0x08 | 0x10, {512, 10}));
  std::string sound =
      traf_box(2, tfdt_v1(0), {trun(0, 0x000001, 1, 0, {}, {})}, tfhd(2, 0x020038, {1024, 5, 0}));
  std::string head = box("styp", "msdh") + box("sidx", std::string(24, '\0'));
  struct Case {
    const char* name;
    std::string segment;
    uint32_t track;
    std::optional<int64_t> want;
  };
  // The track is found by its id, not its place: the first case puts the sound's traf ahead of the
  // picture's. A missing track or moof gives nullopt, while a trun without composition offsets
  // gives 0.
  const Case cases[] = {
      {"after styp and sidx", head + fragment({sound, video}, 100), 1, 1024},
      {"a negative offset", fragment(negative, 100), 1, -512},
      {"no composition offsets", fragment(sound, 100), 2, 0},
      {"no such track", fragment(sound, 100), 1, std::nullopt},
      {"no fragment", head, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = first_offset(c.segment, c.track);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A moof must be followed directly by its mdat; a free box in that place is an error, not an
  // empty result.
  auto bad = first_offset(moof_box({video}) + box("free", ""), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mp4: moof without its mdat");
}

TEST(ParseInit, EdgeCases) {
  {
    SCOPED_TRACE("no mvhd: movie clock of 1000");
    // The moov is built by hand to leave out both mvhd and mvex. 500 ticks of the assumed clock
    // are half a second, 45'000 ticks at 90 kHz.
    std::string init = box("moov", trak(1, "vide", 90000, edts({{500, -1}, {0, 0}})));
    auto got = parse_init(init);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->tracks.at(1).start_us, 500'000);
    EXPECT_EQ(got->tracks.at(1).offset, 45'000 + 900'000);
    EXPECT_FALSE(got->fragmented);
  }
  {
    SCOPED_TRACE("no trak");
    auto got = parse_init(moov(1000, {}, true));
    ASSERT_TRUE(got);
    // Id 0 means that there is no such track.
    EXPECT_EQ(got->video, 0u);
    EXPECT_EQ(got->audio, 0u);
    EXPECT_TRUE(got->tracks.empty());
  }
  {
    SCOPED_TRACE("two video tracks");
    auto got = parse_init(moov(1000, {trak(3, "vide", 25, ""), trak(4, "vide", 25, "")}, true));
    ASSERT_TRUE(got);
    // The first video track in file order is chosen, but both stay in the track map.
    EXPECT_EQ(got->video, 3u);
    EXPECT_EQ(got->tracks.size(), 2u);
  }
  {
    SCOPED_TRACE(
        "a video edit of two frames is served, not folded; a picture without one has none");
    auto got = parse_init(moov(1000, {trak(1, "vide", 12800, edts({{5000, 1024}}))}, true));
    ASSERT_TRUE(got);
    // Just ten seconds at 12800 ticks. The edit's 1024 ticks must not be subtracted as well,
    // because the served edit already applies them.
    EXPECT_EQ(got->tracks.at(1).offset, 128'000);
    EXPECT_NE(got->served.find(edts({{0, 1024}})), std::string::npos);
    // A media time of 0 shifts nothing, so the edit is dropped rather than rewritten.
    auto none = parse_init(moov(1000, {trak(1, "vide", 12800, edts({{5000, 0}}))}, true));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->served.find("edts"), std::string::npos);
  }
  // The two zero timescales sit in the track's mdhd and in the mvhd. An mvhd that says 0 is an
  // error, unlike a missing one, which falls back to 1000.
  const std::pair<std::string, std::string> failures[] = {
      {box("ftyp", "isom"), "mp4: init segment has no moov"},
      {moov(1000, {box("trak", box("mdia", ""))}, false), "mp4: track without tkhd"},
      {moov(1000, {box("trak", tkhd(1))}, false), "mp4: track without mdia"},
      {moov(1000, {trak(1, "vide", 0, "")}, false), "mp4: zero timescale"},
      {moov(0, {trak(1, "vide", 90000, "")}, false), "mp4: zero timescale"},
  };
  for (const auto& [init, error] : failures) {
    SCOPED_TRACE(error);
    auto got = parse_init(init);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), error);
  }
}

// An empty edit comes onto the track's clock rounded half away from zero,
// as FFmpeg reads it. FFmpeg writes it rounded down in movie ticks: in
// microseconds that gives the track's tick back, in milliseconds it cannot.
TEST(ParseInit, EmptyEditsRoundOntoTheTrackClock) {
  struct Case {
    const char* name;
    uint32_t movie, track, empty;
    int64_t ticks, start_us;
  };
  // In the first row 20996 * 12288 / 1'000'000 = 257.9988, which rounds to 258. In the second, 20
  // * 12288 / 1000 = 245.76 gives 246. Truncation would give 257 and 245.
  const Case cases[] = {
      {"21 ms of a 24 fps clock (258 ticks) in microseconds", 1'000'000, 12288, 20996, 258, 20996},
      {"the same in milliseconds, as FFmpeg reads it", 1000, 12288, 20, 246, 20'000},
      {"one AAC frame in microseconds", 1'000'000, 48000, 21333, 1024, 21333},
      {"a whole factor is exact", 1000, 90000, 500, 45'000, 500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        parse_init(moov(c.movie, {trak(1, "vide", c.track, edts({{c.empty, -1}, {0, 0}}))}, true));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->tracks.at(1).offset, c.ticks + 10 * int64_t{c.track});
    // The start comes from the edit on the movie clock, not from the rounded ticks: 246 ticks
    // would be 20'019 microseconds, but 20'000 is expected.
    EXPECT_EQ(got->tracks.at(1).start_us, c.start_us);
  }
}

// The kept track keeps its id: it stays track 2 and is still the sound, with no video track beside
// it.
TEST(SplitInit, KeepsOneTrackAndItsTrex) {
  std::string init = box("ftyp", "isom") +
                     moov(1000, {trak(1, "vide", 90000, ""), trak(2, "soun", 48000, "")}, true);
  auto one = split_init(init, 2);
  ASSERT_TRUE(one) << one.error().message();
  auto got = parse_init(*one);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->tracks.size(), 1u);
  EXPECT_EQ(got->audio, 2u);
  EXPECT_EQ(got->video, 0u);
  EXPECT_TRUE(got->fragmented);
  // Exactly one trex, the kept track's: the other's 32 bytes are gone.
  auto top = mp4_boxes(*one, 0, static_cast<int64_t>(one->size()));
  ASSERT_TRUE(top);
  // The moov is the last top-level box here. A trex holds its track id after 4 bytes of version
  // and flags.
  auto mvex = child_box(*one, child_box(*one, top->back(), "mvex").value_or(Mp4Box{}), "trex");
  ASSERT_TRUE(mvex);
  EXPECT_EQ(be32(*one, mvex->body + 4), 2u);
  // The size shows that nothing else was dropped or added: one trak and one trex account for the
  // whole difference.
  EXPECT_EQ(one->size(), init.size() - trak(1, "vide", 90000, "").size() - trex(1).size());

  auto missing = split_init(init, 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "mp4: init segment has no track 7");
}

// patch_moof adds the track's offset to the decode time without widening the field. Version 1 has
// 64 bits, so the sum may pass 0xFFFFFFFF; in version 0 the same is an error. A negative sum is
// refused too: 999 - 1000 = -1.
TEST(PatchMoof, RetimesEveryTrafWithinItsField) {
  Fmp4Init init;
  init.tracks[1] = {.timescale = 90000, .offset = 900'000};
  init.tracks[2] = {.timescale = 48000, .offset = -1000};
  struct Case {
    const char* name;
    std::string moof;
    std::string error;
    uint64_t want = 0;  // the first traf's decode time after patching
  };
  // The short tfdt claims version 1 but has 4 bytes of time where 8 are needed; its length is
  // passed explicitly because the string holds zero bytes. The last case shows that the buffer
  // must be a single moof.
  const Case cases[] = {
      {"version 1", moof_box({traf_box(1, tfdt_v1(5), {})}), "", 900'005},
      {"version 1 has no upper limit", moof_box({traf_box(1, tfdt_v1(0xFFFFFFFFull), {})}), "",
       0xFFFFFFFFull + 900'000},
      {"version 0", moof_box({traf_box(1, tfdt_v0(7), {})}), "", 900'007},
      {"version 0 past 32 bits", moof_box({traf_box(1, tfdt_v0(0xFFFFFFFF - 10), {})}),
       "mp4: decode time out of range for a version 0 tfdt"},
      {"before zero", moof_box({traf_box(2, tfdt_v1(999), {})}), "mp4: decode time before zero"},
      {"unknown track", moof_box({traf_box(9, tfdt_v1(0), {})}),
       "mp4: fragment for unknown track 9"},
      {"no tfdt", moof_box({box("traf", tfhd(1, 0x020000, {}))}), "mp4: traf without tfdt"},
      {"short tfdt", moof_box({traf_box(1, box("tfdt", std::string("\x01\0\0\0\0\0\0\0", 8)), {})}),
       "mp4: short or unknown tfdt"},
      {"two boxes", moof_box({}) + box("free", ""), "mp4: bad moof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The patch is made in place, so it works on a copy of the const case.
    std::string buf = c.moof;
    auto st = patch_moof(buf, init);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    auto top = mp4_boxes(buf, 0, static_cast<int64_t>(buf.size()));
    ASSERT_TRUE(top);
    auto traf = child_box(buf, (*top)[0], "traf");
    auto tfdt = child_box(buf, *traf, "tfdt");
    // The first body byte is the version, which decides whether the time is read back as 64 or 32
    // bits.
    bool v1 = buf[tfdt->body] == 1;
    EXPECT_EQ(v1 ? be64(buf, tfdt->body + 4) : be32(buf, tfdt->body + 4), c.want);
  }
}

// A sample's flags can come from its trun entry, from the first-sample flags of the trun, or from
// the tfhd default. The first trun uses the last two, the second trun its own entries.
TEST(ParseTraf, SamplesTheirFlagsAndPositions) {
  // Defaults in the tfhd: duration 10, size 100, flags 0x10000 (non-sync).
  std::string head = tfhd(1, 0x020000 | 0x08 | 0x10 | 0x20, {10, 100, kSampleNonSync});
  // First trun: first-sample flags (sync), no per-sample fields, 3 samples.
  std::string t1 = trun(0, 0x000001 | 0x000004, 3, 0, {0}, {});
  // Second trun: per-sample flags and version 1 composition offsets.
  std::string t2 =
      trun(1, 0x000001 | 0x000400 | 0x000800, 2, 300, {}, {{0x2000000, 5}, {7, 0xFFFFFFFE}});
  // Five samples of 100 bytes fill the payload exactly; the last one ends on the mdat's end and
  // must still be accepted.
  std::string m = fragment(traf_box(1, tfdt_v1(1000), {t1, t2}, head), 500);
  auto f = read_fragment(m);
  auto got = parse_traf(m, f.traf, f.moof, f.mdat);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, 1u);
  // One trun with composition offsets is enough to set this for the whole traf; the first trun has
  // none.
  EXPECT_TRUE(got->cto);
  EXPECT_TRUE(got->signed_offsets);
  ASSERT_EQ(got->samples.size(), 5u);
  const uint32_t want_flags[] = {0, kSampleNonSync, kSampleNonSync, 0x2000000, 7};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got->samples[i].dts, 1000 + static_cast<int64_t>(i) * 10);  // runs on across truns
    EXPECT_EQ(got->samples[i].flags, want_flags[i]);
  }
  EXPECT_EQ(got->samples[0].at, f.mdat.body);
  EXPECT_EQ(got->samples[1].at - got->samples[0].at, 100);
  // The second trun's offset is its own, not continued from the first.
  EXPECT_EQ(got->samples[3].at, f.mdat.body + 300);
  // The offset is kept as raw bits; signed_offsets tells the user of the sample to take it as -2.
  EXPECT_EQ(got->samples[4].cto, 0xFFFFFFFEu);
  // The tfhd is kept whole, box header included, because write_fragment copies it as it is.
  EXPECT_EQ(got->tfhd, head);
}

TEST(ParseTraf, Failures) {
  const std::string good_tfhd = tfhd(1, 0x020000 | 0x08 | 0x10 | 0x20, {10, 100, 0});
  struct Case {
    const char* name;
    std::string traf;
    std::string error;
  };
  // A base data offset is refused even with the moof-relative flag 0x020000 beside it. The traf
  // without durations has no sample flags either, so that case also fixes the order of the checks:
  // durations are reported first. The last trun asks for 6 samples of 100 bytes from a payload of
  // 500.
  const Case cases[] = {
      {"base data offset", traf_box(1, tfdt_v1(0), {}, tfhd(1, 0x020001, {0, 0})),
       "mp4: fragment offsets are not relative to the moof"},
      {"not moof relative", traf_box(1, tfdt_v1(0), {}, tfhd(1, 0, {})),
       "mp4: fragment offsets are not relative to the moof"},
      {"short tfhd", traf_box(1, tfdt_v1(0), {}, tfhd(1, 0x020000 | 0x08 | 0x10, {10})),
       "mp4: short tfhd"},
      {"no tfdt", box("traf", good_tfhd), "mp4: traf without tfdt"},
      {"no data offset", traf_box(1, tfdt_v1(0), {trun(0, 0, 1, 0, {}, {})}, good_tfhd),
       "mp4: trun without a data offset"},
      {"short trun", traf_box(1, tfdt_v1(0), {trun(0, 0x000101, 2, 0, {}, {{10}})}, good_tfhd),
       "mp4: short trun"},
      {"no durations", traf_box(1, tfdt_v1(0), {trun(0, 1, 1, 0, {}, {})}, tfhd(1, 0x020010, {1})),
       "mp4: sample durations are not in the fragment"},
      {"no sizes", traf_box(1, tfdt_v1(0), {trun(0, 1, 1, 0, {}, {})}, tfhd(1, 0x020008, {1})),
       "mp4: sample sizes are not in the fragment"},
      {"no flags", traf_box(1, tfdt_v1(0), {trun(0, 1, 1, 0, {}, {})}, tfhd(1, 0x020018, {1, 1})),
       "mp4: sample flags are not in the fragment"},
      {"outside its mdat", traf_box(1, tfdt_v1(0), {trun(0, 1, 6, 0, {}, {})}, good_tfhd),
       "mp4: sample outside its mdat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string m = fragment(c.traf, 500);
    auto f = read_fragment(m);
    auto got = parse_traf(m, f.traf, f.moof, f.mdat);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vc::playback
