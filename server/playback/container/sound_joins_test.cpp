/*
 * Checks how the sound of two neighbouring pieces, A and the B served after it, is made to meet.
 * Fragments built in memory go through read_piece_sound, which notes where a piece's sound starts
 * and ends; join_after compares A's end with B's start and picks an outcome, and apply_join
 * rewrites B's layout by the resulting join. samples_of then parses the served bytes again, so the
 * tests compare real samples and not just box fields. The JoinDecisions fixture skips the parsing
 * and sets the records by hand, while FfmpegJoins encodes two real runs once and measures the seam
 * with ffprobe.
 */
#include "playback/container/sound_joins.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4_testing.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace mp4test;

constexpr uint32_t kVideo = 1;
constexpr uint32_t kSound = 2;
constexpr int64_t kFrame = 1024;  // AAC frame, ticks of a 48 kHz clock

// A fragment with, optionally, two 100-byte video samples and `count` sound
// samples of 10 bytes from decode time `from`.
std::string piece_fragment(bool video, int64_t from, uint32_t count, uint32_t seq = 1) {
  std::vector<std::string> trafs;
  uint32_t video_bytes = 0;
  if (video) {
    // Flags 0x000701 say that the run carries a data offset and, for each sample, a duration, a
    // size and flags, which is the order of the three numbers in an entry. The second sample's
    // 0x10000 marks it as not a sync sample.
    trafs.push_back(traf_box(kVideo, tfdt_v1(0),
                             {trun(0, 0x000701, 2, 0, {}, {{512, 100, 0}, {512, 100, 0x10000}})}));
    video_bytes = 200;
  }
  std::vector<std::vector<uint32_t>> entries(count, {static_cast<uint32_t>(kFrame), 10, 0});
  // Sound lies behind the video in the same mdat, so its run starts at video_bytes: 200 with
  // video, 0 without. The fragment's payload size below must be the sum of both, 200 + 5 * 10 =
  // 250 for five sound samples with video.
  trafs.push_back(
      traf_box(kSound, tfdt_v1(static_cast<uint64_t>(from)),
               {trun(0, 0x000701, count, static_cast<int32_t>(video_bytes), {}, entries)}));
  std::string f = fragment(trafs, video_bytes + 10 * count);
  // fragment() numbers every moof 1; the lead must take over the real one.
  auto top = mp4_boxes(f, 0, static_cast<int64_t>(f.size())).value();
  auto mfhd = child_box(f, top[0], "mfhd").value();
  // The body of mfhd opens with four bytes of version and flags; the sequence number follows them.
  // It is overwritten in place, so no box size or data offset changes.
  set_be32(f, mfhd.body + 4, seq);
  return f;
}

// Equality covers track, decode time and bytes together. A comparison of two lists therefore fails
// on a wrong tfdt or a wrong data offset as well as on a missing or misplaced sample.
struct Sample {
  uint32_t track = 0;
  int64_t dts = 0;
  std::string bytes;
  bool operator==(const Sample&) const = default;
};

// Every sample of every fragment of a buffer, with its bytes.
std::vector<Sample> samples_of(std::string_view buf) {
  std::vector<Sample> out;
  auto top = mp4_boxes(buf, 0, static_cast<int64_t>(buf.size())).value();
  // A moof counts only together with the mdat directly behind it. Writing the bound as i + 1 <
  // size keeps an empty buffer from wrapping below zero.
  for (size_t i = 0; i + 1 < top.size(); ++i) {
    if (top[i].typ != "moof" || top[i + 1].typ != "mdat") continue;
    auto kids = mp4_boxes(buf, top[i].body, top[i].end).value();
    for (const auto& k : kids) {
      if (k.typ != "traf") continue;
      auto t = parse_traf(buf, k, top[i], top[i + 1]).value();
      for (const auto& s : t.samples)
        out.push_back({t.id, s.dts, std::string(buf.substr(static_cast<size_t>(s.at), s.size))});
    }
  }
  return out;
}

// Keeps the order of the samples, which the tests rely on when they compare a tail of this list
// with what was served.
std::vector<Sample> only(const std::vector<Sample>& all, uint32_t track) {
  std::vector<Sample> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const Sample& s) { return s.track == track; });
  return out;
}

size_t moofs(std::string_view buf) {
  auto top = mp4_boxes(buf, 0, static_cast<int64_t>(buf.size())).value();
  return static_cast<size_t>(
      std::count_if(top.begin(), top.end(), [](const Mp4Box& b) { return b.typ == "moof"; }));
}

// Spans that a join left alone are read from src here, rewritten ones come from memory, so src
// must be the reader the layout was read from and must still be alive.
std::string serve(const SegLayout& l, io::ReaderAt& src) {
  return l.bytes({&src}).value();
}

// A piece of two fragments: video with 5 sound samples from 40 frames, then
// 5 sound samples alone.
std::string two_fragment_piece() {
  // The second fragment holds no video on purpose: once all its sound is cut nothing is left in
  // it. The numbers 7 and 8 differ from the 1 that fragment() writes, so a copied number can be
  // told from a default one.
  return piece_fragment(true, 40 * kFrame, 5, 7) + piece_fragment(false, 45 * kFrame, 5, 8);
}

// The ten samples are frames 40 to 49, so the end is 50 frames: the last decode time plus its
// duration. The tail spans the fragment border, taking 42 to 44 from the first fragment and 45 to
// 49 from the second.
TEST(PieceSound, ReadsBothEndsAndTheTailBytes) {
  testing::TempDir dir;
  std::string piece = two_fragment_piece();
  ASSERT_TRUE(io::write_file_atomic(dir.file("r2-00001.m4s"), piece));
  auto snd = read_piece_sound(dir.file("r2-00001.m4s"), kSound, TailBytes::Read);
  ASSERT_TRUE(snd) << snd.error().message();
  EXPECT_EQ(snd->from, 40 * kFrame);
  EXPECT_EQ(snd->to, 50 * kFrame);
  EXPECT_EQ(snd->tr.id, kSound);
  ASSERT_EQ(snd->head.size(), 5u);  // only the first fragment's
  ASSERT_EQ(snd->tail.size(), 8u);  // the last 8 over both fragments
  EXPECT_EQ(snd->tail.front().dts, 42 * kFrame);
  EXPECT_EQ(snd->tail.back().dts, 49 * kFrame);
  std::string want;
  // The kept data is the tail samples' bytes run together in decode order, without the video bytes
  // that share the first mdat.
  for (const auto& s : only(samples_of(piece), kSound))
    if (s.dts >= 42 * kFrame) want += s.bytes;
  EXPECT_EQ(snd->data, want);

  auto no_bytes = read_piece_sound(dir.file("r2-00001.m4s"), kSound, TailBytes::Skip);
  ASSERT_TRUE(no_bytes);
  EXPECT_TRUE(no_bytes->data.empty());

  auto silent = read_piece_sound(dir.file("r2-00001.m4s"), 9, TailBytes::Skip);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "no sound in the piece");
  EXPECT_FALSE(read_piece_sound(dir.file("missing.m4s"), kSound, TailBytes::Skip));

  // A sample no sound frame comes near is not read into memory.
  constexpr uint32_t kHuge = 9 << 20;
  // One sample of 9 MiB. With Skip only its times are needed and the read succeeds; with Read its
  // bytes would have to be kept, and the size is refused with an error.
  std::string huge = fragment(
      traf_box(kSound, tfdt_v1(0), {trun(0, 0x000701, 1, 0, {}, {{1024, kHuge, 0}})}), kHuge);
  ASSERT_TRUE(io::write_file_atomic(dir.file("huge.m4s"), huge));
  EXPECT_TRUE(read_piece_sound(dir.file("huge.m4s"), kSound, TailBytes::Skip));
  auto refused = read_piece_sound(dir.file("huge.m4s"), kSound, TailBytes::Read);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mp4: sound samples too large to keep");
}

// Joins decided on sound records: B's run clock is A's plus 4800 ticks.
class JoinDecisions : public ::testing::Test {
 protected:
  // Tracks of one timescale but different offsets: a time on A's clock is carried to B's by adding
  // 484800 - 480000 = 4800 ticks. A decision that compared the raw decode times would be off by
  // more than four frames.
  Fmp4Track a_track_{.timescale = 48000, .offset = 480000 + 4800};
  Fmp4Track b_track_{.timescale = 48000, .offset = 480000};

  // A's sound ending at `to` of B's clock.
  PieceSound a_ending(int64_t to) const {
    PieceSound a;
    // The inverse of that carrying. An end at frame 100 of B's clock, 102400, is stored as 97600
    // on A's own.
    a.to = to - a_track_.offset + b_track_.offset;
    a.from = a.to - 40 * kFrame;
    return a;
  }
  // B's sound of 8 head samples from `from`.
  static PieceSound b_from(int64_t from) {
    PieceSound b;
    b.from = from;
    // Eight samples are as far as a cut can look: join_after sees B's opening sound only through
    // head, although b.to claims 40 frames.
    for (int i = 0; i < 8; ++i)
      b.head.push_back(
          {.dts = from + i * kFrame, .dur = static_cast<uint32_t>(kFrame), .size = 10});
    b.to = from + 40 * kFrame;
    return b;
  }
};

// A head frame is left out when its middle lies at or before A's end. Starting 2.5 frames early,
// the middles lie 2, 1 and 0 frames before the end, so three go. An offset of exactly half a
// frame, either way, is tolerated and nothing is cut. Starting 9 frames early, all eight known
// frames lie under A's sound and no frame is known to resume from, so B is served whole.
TEST_F(JoinDecisions, RepeatedSoundIsLeftOutUpToEightFrames) {
  const int64_t to = 100 * kFrame;
  struct Case {
    const char* name;
    int64_t from;
    JoinOutcome outcome;
    int64_t cut;
  } cases[] = {
      {"3 frames early: 3 cut", to - 3 * kFrame, JoinOutcome::Cut, 3},
      {"2.5 frames early: the third middle lies on the end", to - 5 * kFrame / 2, JoinOutcome::Cut,
       3},
      {"within half a frame early", to - kFrame / 2, JoinOutcome::Untouched, 0},
      {"within half a frame late", to + kFrame / 2, JoinOutcome::Untouched, 0},
      {"all 8 early: served as it is", to - 9 * kFrame, JoinOutcome::RepeatsTooMuch, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSound a = a_ending(to);
    PieceSound b = b_from(c.from);
    auto d = join_after(&a, &a_track_, 5'000'000, &b, &b_track_, nullptr);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_FALSE(d.tail_used);
    if (c.outcome != JoinOutcome::Cut) {
      // An absent join has two meanings, nothing to do or nothing possible, and sound_follows is
      // what tells them apart.
      EXPECT_FALSE(d.join);
      // Without a join, B's sound goes on exactly when nothing was to be done.
      EXPECT_EQ(sound_follows(&a, &a_track_, &b, &b_track_, nullptr),
                c.outcome == JoinOutcome::Untouched);
      continue;
    }
    ASSERT_TRUE(d.join);
    EXPECT_EQ(d.join->cut, c.cut);
    EXPECT_EQ(d.frames, c.cut);
    // The join's start is the decode time of the first frame that stays. With a cut of 3 that is
    // head[3], which the cut limit keeps inside the eight head samples.
    EXPECT_EQ(d.join->from, b.head[static_cast<size_t>(c.cut)].dts);
    EXPECT_TRUE(d.join->lead.samples.empty());
    // The same pair gives both answers: the sound does not follow as the pieces stand, and does
    // once the join is taken into account.
    EXPECT_FALSE(sound_follows(&a, &a_track_, &b, &b_track_, nullptr));
    EXPECT_TRUE(sound_follows(&a, &a_track_, &b, &b_track_, &*d.join));
  }
  EXPECT_EQ(join_log(JoinOutcome::RepeatsTooMuch).message,
            "playback run's sound repeats more of another run's than it can leave out");
  EXPECT_TRUE(join_log(JoinOutcome::RepeatsTooMuch).warn);
  EXPECT_EQ(join_log(JoinOutcome::Cut).count_key, "frames_left_out");
}

TEST_F(JoinDecisions, ClocksThatCannotBeComparedJoinNothing) {
  // On the fixture's own clocks this pair repeats three frames and would be cut, so Untouched in
  // the first case comes from the timescales alone. When the times cannot be compared,
  // sound_follows also answers true, so that no break is reported on a guess.
  PieceSound a = a_ending(100 * kFrame);
  PieceSound b = b_from(97 * kFrame);
  Fmp4Track other_rate{.timescale = 44100, .offset = b_track_.offset};
  Fmp4Track no_rate{.timescale = 0, .offset = a_track_.offset};
  struct Case {
    const char* name;
    const Fmp4Track* a;
    const Fmp4Track* b;
  } cases[] = {{"timescales differ", &a_track_, &other_rate},
               {"no timescale", &no_rate, &no_rate},
               {"no sound track in A's init", nullptr, &b_track_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_after(&a, c.a, 0, &b, c.b, nullptr).outcome, JoinOutcome::Untouched);
    EXPECT_TRUE(sound_follows(&a, c.a, &b, c.b, nullptr));
  }
  EXPECT_EQ(join_after(nullptr, &a_track_, 0, &b, &b_track_, nullptr).outcome,
            JoinOutcome::Untouched);
}

TEST_F(JoinDecisions, AGapIsFilledOnlyFromAMeetingTailThatReachesTheLaterSound) {
  const int64_t from = 100 * kFrame;
  // The gap is 102400 - 99228 = 3172 ticks, a little over three frames. The odd 100 ticks put A's
  // end off the frame grid, as separate encoder runs would.
  const int64_t to = 97 * kFrame - 100;  // 3 frames short of B, A's clock carried
  PieceSound a = a_ending(to);
  PieceSound b = b_from(from);
  // The duplicate's last 8 samples, 92..99 frames, end where B starts.
  auto tail = [&](int64_t end) {
    auto s = std::make_shared<PieceSound>();
    s->tr.id = kSound;
    // Frame k starts at k * 1024, so a tail ending at frame 100 holds 92 to 99. Each sample's four
    // bytes spell its frame number, which lets the test read from the lead's data which frames
    // were taken.
    for (int64_t k = end / kFrame - 8; k < end / kFrame; ++k) {
      // Every sample has at = 0, so the right bytes can only be found by adding up the sizes
      // within data: frame 97 comes after five samples, at byte 20.
      s->tail.push_back(
          {.dts = k * kFrame, .dur = static_cast<uint32_t>(kFrame), .size = 4, .at = 0});
      s->data += fmt::format("{:04d}", k);
    }
    return s;
  };
  const int64_t a_end = 4'000'000;
  // The tail's piece ends 20'000 after A's, which still counts as meeting it; the first unfilled
  // case below ends 30'000 after and does not.
  RunTail good{.start = 3'000'000, .end = a_end + 20'000, .snd = tail(from)};
  auto d = join_after(&a, &a_track_, a_end, &b, &b_track_, &good);
  ASSERT_EQ(d.outcome, JoinOutcome::Filled);
  ASSERT_TRUE(d.join);
  EXPECT_TRUE(d.tail_used);
  EXPECT_EQ(d.frames, 3);
  EXPECT_EQ(d.join->cut, 0);
  EXPECT_EQ(d.join->from, 97 * kFrame);
  // Frame 96 has its middle at 98816, before A's end at 99228, and is dropped; frame 97 has its at
  // 99840 and is the first one kept. The lead then runs 97, 98, 99 and ends exactly where B
  // begins, so B itself loses nothing.
  ASSERT_EQ(d.join->lead.samples.size(), 3u);  // 92..96 lie under A's sound
  // The lead refers to its track by plain pointer, and the join holds the track it points to, so
  // lead_tr has to be kept for as long as the lead is used.
  EXPECT_EQ(d.join->lead.tr, d.join->lead_tr.get());
  ASSERT_EQ(d.join->lead.data.size(), 1u);
  EXPECT_EQ(d.join->lead.data[0].mem, "009700980099");
  EXPECT_TRUE(sound_follows(&a, &a_track_, &b, &b_track_, &*d.join));

  struct Case {
    const char* name;
    // Each row breaks one condition and leaves the others met. The second ends level with A, yet
    // its sound stops at frame 98: frame 97 could be placed, but two frames of silence would
    // remain before B, so nothing is filled.
    RunTail last;
  } unfilled[] = {
      {"the tail's piece does not meet A", {.end = a_end + 30'000, .snd = tail(from)}},
      {"the tail ends 2 frames before B", {.end = a_end, .snd = tail(from - 2 * kFrame)}},
      {"no sound kept", {.end = a_end}},
  };
  for (const auto& c : unfilled) {
    SCOPED_TRACE(c.name);
    auto g = join_after(&a, &a_track_, a_end, &b, &b_track_, &c.last);
    EXPECT_EQ(g.outcome, JoinOutcome::GapUnfilled);
    EXPECT_FALSE(g.join);
    EXPECT_FALSE(g.tail_used);
  }
  EXPECT_EQ(join_after(&a, &a_track_, a_end, &b, &b_track_, nullptr).outcome,
            JoinOutcome::GapUnfilled);
  EXPECT_TRUE(join_log(JoinOutcome::GapUnfilled).warn);
}

// Times are in microseconds, as 11'400'000 against 11'000'000 is the 400 ms of the case's name. A
// piece 20 ms after a ragged run's start still counts as its first, one a second later does not.
// Sound that begins before the piece covers its start, so only the late one makes it partial.
TEST(PartialPieces, SoundThatDoesNotCoverTheStart) {
  struct Case {
    const char* name;
    int64_t start;
    RunShape run;
    bool partial;
  } cases[] = {
      {"first piece of a ragged run", 10'020'000, {true, 10'000'000, 0}, true},
      {"second piece of a ragged run", 11'000'000, {true, 10'000'000, 0}, false},
      {"a run from the title's start", 0, {false, 0, 0}, false},
      {"sound starting 400 ms into the piece", 11'000'000, {false, 10'000'000, 11'400'000}, true},
      {"sound starting 300 ms before the piece",
       11'000'000,
       {false, 10'000'000, 10'700'000},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_partial(c.start, c.run), c.partial);
  }
}

// The sound is split 5 + 5 over the fragments. A cut of 3 or 5 ends within the first, a cut of 7
// takes two more from the second, and a cut of 10 empties both. At 5 the first fragment stays,
// since it still has video; at 10 the second has nothing left and goes, leaving one moof.
TEST(ApplyJoin, CutsRewriteOnlyTheFragmentsTheyTouch) {
  std::string piece = two_fragment_piece();
  io::BytesReaderAt src(piece);
  const auto before = samples_of(piece);
  const auto sound = only(before, kSound);
  struct Case {
    int64_t cut;
    size_t moofs;
  } cases[] = {{3, 2}, {5, 2}, {7, 2}, {10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    auto l = read_layout(src, static_cast<int64_t>(piece.size()), 0).value();
    // Copied before the layout is moved into apply_join, because l must not be read after that.
    auto second_head = l.boxes[2].head;
    auto joined = apply_join(std::move(l), PieceJoin{.cut = c.cut}, kSound);
    ASSERT_TRUE(joined) << joined.error().message();
    std::string out = serve(*joined, src);
    auto got = samples_of(out);
    EXPECT_EQ(only(got, kVideo), only(before, kVideo));  // video stays whole
    // The first sample left keeps its own decode time: the rewritten fragment has to start later
    // by the cut, or the remaining sound would play early.
    EXPECT_EQ(only(got, kSound),
              std::vector<Sample>(sound.begin() + c.cut, sound.end()));  // decode times kept
    EXPECT_EQ(moofs(out), c.moofs);  // all sound cut and nothing else: the fragment goes
    if (c.cut <= 5) {
      // The second fragment is untouched: the same head, its bytes still in the file.
      ASSERT_GE(joined->boxes.size(), 4u);
      // Boxes run moof, mdat, moof, mdat, so 2 and 3 are the second fragment. An unset mem means
      // that the span is still read from the file and was not copied.
      EXPECT_EQ(joined->boxes[2].head, second_head);
      ASSERT_EQ(joined->boxes[3].data.size(), 1u);
      EXPECT_FALSE(joined->boxes[3].data[0].mem);
    }
  }
}

TEST(ApplyJoin, ALeadGoesInFrontWithTheFirstFragmentsNumber) {
  testing::TempDir dir;
  // The duplicate of B's run ends where B starts; its last 3 samples fill
  // the gap after A.
  std::string dup = piece_fragment(true, 88 * kFrame, 8) + piece_fragment(false, 96 * kFrame, 4);
  // The duplicate's sound runs from frame 88 to 99 over two fragments and this piece's from 100 to
  // 104. Only this one is numbered 7, the duplicate's fragments keep 1, so a 7 on the lead can
  // only come from here.
  std::string b_piece = piece_fragment(true, 100 * kFrame, 5, 7);
  ASSERT_TRUE(io::write_file_atomic(dir.file("dup.m4s"), dup));
  ASSERT_TRUE(io::write_file_atomic(dir.file("b.m4s"), b_piece));
  auto kept = read_piece_sound(dir.file("dup.m4s"), kSound, TailBytes::Read);
  auto b = read_piece_sound(dir.file("b.m4s"), kSound, TailBytes::Skip);
  ASSERT_TRUE(kept && b);
  Fmp4Track clock{.timescale = 48000, .offset = 480000};
  PieceSound a;
  // Both sides use one clock here, so A's end needs no carrying over and the gap is the same as in
  // the JoinDecisions test: frames 97 to 99 are wanted.
  a.to = 97 * kFrame - 100;
  RunTail last{.end = 1'000'000, .snd = std::make_shared<PieceSound>(std::move(*kept))};
  auto d = join_after(&a, &clock, 1'000'000, &*b, &clock, &last);
  ASSERT_EQ(d.outcome, JoinOutcome::Filled);

  io::BytesReaderAt src(b_piece);
  auto l = read_layout(src, static_cast<int64_t>(b_piece.size()), 0).value();
  auto joined = apply_join(std::move(l), *d.join, kSound);
  ASSERT_TRUE(joined) << joined.error().message();
  std::string out = serve(*joined, src);
  auto dup_sound = only(samples_of(dup), kSound);
  std::vector<Sample> want(dup_sound.end() - 3, dup_sound.end());
  for (const auto& s : only(samples_of(b_piece), kSound)) want.push_back(s);
  EXPECT_EQ(only(samples_of(out), kSound), want);
  EXPECT_EQ(only(samples_of(out), kVideo), only(samples_of(b_piece), kVideo));
  auto top = mp4_boxes(out, 0, static_cast<int64_t>(out.size())).value();
  ASSERT_EQ(top.size(), 4u);
  // moof_mfhd takes exactly one moof, hence the cut at top[0].end. It returns the whole box, so
  // the sequence number sits at 12: eight bytes of header, then four of version and flags.
  auto lead_mfhd = moof_mfhd(std::string_view(out).substr(0, top[0].end)).value();
  EXPECT_EQ(be32(lead_mfhd, 12), 7u);
}

TEST(ApplyJoin, DamagedFragmentsFail) {
  std::string piece = piece_fragment(true, 0, 5);
  // Without its mfhd the moof cannot be written anew.
  auto top = mp4_boxes(piece, 0, static_cast<int64_t>(piece.size())).value();
  auto mfhd = child_box(piece, top[0], "mfhd").value();
  std::string no_mfhd = piece;
  // The type follows the four size bytes. Renaming the box and not removing it keeps every size
  // and offset valid, so read_layout still succeeds and the error appears only when the cut has to
  // rewrite the moof.
  no_mfhd.replace(static_cast<size_t>(mfhd.start + 4), 4, "free");
  io::BytesReaderAt src(no_mfhd);
  auto l = read_layout(src, static_cast<int64_t>(no_mfhd.size()), 0).value();
  auto cut = apply_join(std::move(l), PieceJoin{.cut = 1}, kSound);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "mp4: moof without mfhd");

  EXPECT_EQ(moof_mfhd(piece).error().message(), "mp4: bad moof");  // a moof and an mdat
  EXPECT_EQ(moof_mfhd(box("moof", box("traf", ""))).error().message(), "mp4: moof without mfhd");
}

// ---- on FFmpeg's own pieces ----

// Two runs over one source, the second started 2.025 s in, as VOD runs are
// started: copied timestamps, a piece per keyframe. The second run's audio
// frames lie 40 ms later than the first's, so where their pieces meet the
// sound repeats one way and leaves a gap the other.
class FfmpegJoins : public ::testing::Test {
 protected:
  // Encoding is slow, so the source and both runs are made once for the suite. The tests share
  // this directory and only read the pieces in it; probe.mp4 is the one file they write.
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    Context ctx;
    Status made =
        ffexec::command(ctx, "ffmpeg",
                        ffexec::ffmpeg_args(
                            {"-f", "lavfi", "-i", "testsrc=duration=6:rate=25:size=160x120", "-f",
                             "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "libx264",
                             "-g", "25", "-c:a", "aac", "-shortest", dir->file("src.mkv")}))
            ->run();
    ASSERT_TRUE(made) << made.error().message();
    for (int run = 1; run <= 2; ++run) {
      std::string p = fmt::format("r{}", run);
      // Copied timestamps, with negative ones left unshifted, keep both runs on the source's
      // clock, without which their pieces could not be compared. A target length of 1 ms is
      // shorter than any stretch between keyframes, so every keyframe opens a piece. The init's
      // name is given without a directory because FFmpeg puts it beside the playlist, where run()
      // looks for it.
      Status st = ffexec::command(ctx, "ffmpeg",
                                  ffexec::ffmpeg_args({"-ss",
                                                       run == 1 ? "0" : "2.025",
                                                       "-copyts",
                                                       "-start_at_zero",
                                                       "-i",
                                                       dir->file("src.mkv"),
                                                       "-map",
                                                       "0:v",
                                                       "-map",
                                                       "0:a",
                                                       "-c:v",
                                                       "libx264",
                                                       "-g",
                                                       "25",
                                                       "-c:a",
                                                       "aac",
                                                       "-avoid_negative_ts",
                                                       "disabled",
                                                       "-f",
                                                       "hls",
                                                       "-hls_time",
                                                       "0.001",
                                                       "-hls_playlist_type",
                                                       "event",
                                                       "-hls_list_size",
                                                       "0",
                                                       "-hls_segment_type",
                                                       "fmp4",
                                                       "-hls_fmp4_init_filename",
                                                       p + "-init.mp4",
                                                       "-hls_segment_filename",
                                                       dir->file(p + "-%05d.m4s"),
                                                       "-start_number",
                                                       "0",
                                                       dir->file(p + ".m3u8")}))
                      ->run();
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  struct Run {
    Fmp4Init init;
    // Points into this Run's own init, so the Run has to outlive the pointer; the tests keep both
    // runs as locals for that reason.
    const Fmp4Track* sound() const { return &init.tracks.at(init.audio); }
  };
  static Run run(int n) {
    auto bytes = io::read_file(dir->file(fmt::format("r{}-init.mp4", n))).value();
    return Run{parse_init(bytes).value()};
  }
  static std::string piece(int run, int i) {
    return dir->file(fmt::format("r{}-{:05d}.m4s", run, i));
  }

  // A's piece re-timed, then B's joined and re-timed, behind A's init:
  // what a player is served across the seam.
  static std::string served(int a_run, int a_piece, int b_run, int b_piece,
                            const std::optional<PieceJoin>& join) {
    Run a = run(a_run), b = run(b_run);
    std::string out = a.init.served;
    for (auto [r, i, init] : {std::tuple{a_run, a_piece, &a.init}, {b_run, b_piece, &b.init}}) {
      std::string bytes = io::read_file(piece(r, i)).value();
      io::BytesReaderAt src(bytes);
      auto l = read_layout(src, static_cast<int64_t>(bytes.size()), 0).value();
      // B is recognised by its run number, so a_run and b_run must differ or the join would be
      // applied to A's piece as well. It has to come before patch: the cut and the lead are in B's
      // own decode times, and patch then re-times lead and piece together.
      if (r == b_run && join) l = apply_join(std::move(l), *join, init->audio).value();
      auto patched = std::move(l).patch(*init).value();
      out += patched.bytes({&src}).value();
    }
    return out;
  }

  struct Packet {
    double pts = 0;
    double dur = 0;
  };
  static std::vector<Packet> audio_packets(const std::string& bytes) {
    // Each call overwrites the same file, so a result has to be read out before the next call, as
    // it is here.
    std::string file = dir->file("probe.mp4");
    EXPECT_TRUE(io::write_file_atomic(file, bytes));
    Context ctx;
    auto out = ffexec::command(ctx, "ffprobe",
                               {"-v", "error", "-select_streams", "a", "-show_entries",
                                "packet=pts_time,duration_time", "-of", "csv=p=0", file})
                   ->output();
    EXPECT_TRUE(out.status);
    std::vector<Packet> packets;
    for (const auto& line : split(out.out, '\n')) {
      auto f = split(line, ',');
      if (f.size() < 2 || f[0].empty() || f[0] == "N/A") continue;
      // FFmpeg leaves the first packet's duration unknown at times: AAC's.
      double dur = f[1] == "N/A" ? 1024.0 / 48000 : std::stod(f[1]);
      packets.push_back({std::stod(f[0]), dur});
    }
    return packets;
  }
  // The worst distance between one packet's end and the next one's start.
  static double worst_seam(const std::vector<Packet>& p) {
    double worst = 0;
    for (size_t i = 1; i < p.size(); ++i)
      worst = std::max(worst, std::abs(p[i].pts - (p[i - 1].pts + p[i - 1].dur)));
    return worst;
  }

  static testing::TempDir* dir;
};
testing::TempDir* FfmpegJoins::dir = nullptr;

constexpr double kHalfFrame = 1024.0 / 48000 / 2;

TEST_F(FfmpegJoins, RepeatedFramesAreLeftOut) {
  // Run 2's piece 1 ends 40 ms of sound after run 1's piece 4 begins.
  Run a = run(2), b = run(1);
  auto a_snd = read_piece_sound(piece(2, 1), a.init.audio, TailBytes::Skip);
  auto b_snd = read_piece_sound(piece(1, 4), b.init.audio, TailBytes::Skip);
  ASSERT_TRUE(a_snd && b_snd);
  // The control: without a join the seam must be off by more than the tolerance, otherwise the
  // check after the cut would pass without proving anything.
  ASSERT_GT(worst_seam(audio_packets(served(2, 1, 1, 4, std::nullopt))), kHalfFrame);
  auto d = join_after(&*a_snd, a.sound(), 0, &*b_snd, b.sound(), nullptr);
  ASSERT_EQ(d.outcome, JoinOutcome::Cut);
  EXPECT_GE(d.frames, 1);
  auto packets = audio_packets(served(2, 1, 1, 4, d.join));
  EXPECT_LE(worst_seam(packets), kHalfFrame);
  EXPECT_TRUE(sound_follows(&*a_snd, a.sound(), &*b_snd, b.sound(), &*d.join));
}

TEST_F(FfmpegJoins, AGapIsFilledFromTheRunsDuplicate) {
  // Run 1's piece 2 is held; run 2's piece 0 duplicates it and is thrown
  // away, its tail kept; run 2's piece 1 then starts two frames late.
  Run a = run(1), b = run(2);
  auto a_snd = read_piece_sound(piece(1, 2), a.init.audio, TailBytes::Skip);
  auto b_snd = read_piece_sound(piece(2, 1), b.init.audio, TailBytes::Skip);
  auto dup = read_piece_sound(piece(2, 0), b.init.audio, TailBytes::Read);
  ASSERT_TRUE(a_snd && b_snd && dup);
  ASSERT_GT(worst_seam(audio_packets(served(1, 2, 2, 1, std::nullopt))), kHalfFrame);
  // The same pieces without a kept tail stay unfilled, which shows that the duplicate is the only
  // source of the sound added below.
  EXPECT_EQ(join_after(&*a_snd, a.sound(), 0, &*b_snd, b.sound(), nullptr).outcome,
            JoinOutcome::GapUnfilled);
  // The end of 0 equals the 0 passed as A's end, so the tail counts as meeting A and only the
  // sound's own times decide.
  RunTail last{.end = 0, .snd = std::make_shared<PieceSound>(std::move(*dup))};
  auto d = join_after(&*a_snd, a.sound(), 0, &*b_snd, b.sound(), &last);
  ASSERT_EQ(d.outcome, JoinOutcome::Filled);
  EXPECT_GE(d.frames, 1);
  auto packets = audio_packets(served(1, 2, 2, 1, d.join));
  EXPECT_LE(worst_seam(packets), kHalfFrame);
}

}  // namespace
}  // namespace vc::playback
