/*
 * Builds small MP4 files in memory, runs them through the layout and fragment functions, and
 * compares the result with the input. Spans name a source by number and offset, so a layout
 * becomes bytes only when it is given a table of readers indexed by that number; the tests keep
 * the source alive until then. samples_of reads a finished segment back into samples with their
 * times and payloads, which lets tests compare media before and after a cut however the fragments
 * were divided. The last fixture repeats this on media encoded by the ffmpeg program and has
 * ffprobe judge the joined files.
 */
#include "playback/container/fragments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4_testing.h"
#include "playback/container/layout.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace mp4test;

// The single reader lands at index 0, so this fits layouts whose file spans carry source number 0.
// The pointer does not own the reader, which has to outlive the returned vector.
std::vector<io::ReaderAt*> one(io::ReaderAt& src) {
  return {&src};
}

// Every sample of every traf of every fragment of a layout, with its bytes.
struct Seen {
  uint32_t track = 0;
  FragSample sample;
  std::string bytes;
};
// The result runs fragment by fragment, then traf by traf, then in sample order, so it is not
// sorted by time when a fragment holds two tracks. Callers that compare different cuts sort both
// sides first. Unreadable input fails at value() instead of giving a shorter list.
std::vector<Seen> samples_of(const std::string& seg) {
  std::vector<Seen> out;
  auto l = mem_layout(seg).value();
  for (size_t i = 0; i < l.boxes.size(); ++i) {
    auto f = l.fragment_at(i);
    // A box that does not begin a fragment, such as styp or the mdat itself, gives nothing here
    // and is passed over.
    if (!f) continue;
    auto kids = mp4_boxes(f->bytes, f->moof.body, f->moof.end).value();
    for (const auto& k : kids) {
      if (k.typ != "traf") continue;
      auto t = parse_traf(f->bytes, k, f->moof, f->mdat).value();
      for (const auto& s : t.samples) {
        std::vector<Span> spans;
        // The sample position counts from the start of the fragment bytes while the spans cover
        // just the mdat payload, so the payload's start is subtracted to get the number of bytes
        // to skip. The mdat is the box right after the moof, hence i + 1.
        append_spans(spans, l.boxes[i + 1].data, s.at - f->mdat.body, s.size);
        // An empty head makes bytes() return the sample's payload and nothing else.
        SegLayout one_box{{LayoutBox{"", spans}}};
        io::BytesReaderAt src(seg);
        out.push_back({t.id, s, one_box.bytes({&src}).value()});
      }
    }
  }
  return out;
}

TEST(Layout, ReadsFilesBoxByBoxAndPatches) {
  std::string styp = box("styp", "msdh");
  std::string sidx = box("sidx", std::string(24, '\0'));
  // Two samples start at decode time 100, each lasting 5, with sizes 3 and 4. The sizes add up to
  // the 7 payload bytes, so the second sample is the last 4 bytes of the fragment, which the final
  // check relies on.
  std::string frag =
      fragment(traf_box(1, tfdt_v1(100), {trun(0, 0x000301, 2, 0, {}, {{5, 3}, {5, 4}})},
                        tfhd(1, 0x020020, {0})),
               7);
  std::string file = styp + sidx + frag + box("free", "");
  io::BytesReaderAt src(file);
  // The 3 is the source number stamped on the spans. The reader table below therefore has the file
  // at index 3, and its null slots are never named by a span.
  auto l = read_layout(src, static_cast<int64_t>(file.size()), 3);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->boxes.size(), 5u);
  EXPECT_EQ(l->boxes[2].typ(), "moof");
  EXPECT_TRUE(l->boxes[2].data.empty());  // the whole moof is its head
  EXPECT_EQ(l->boxes[3].head.size(), 8u);
  ASSERT_EQ(l->boxes[3].data.size(), 1u);
  EXPECT_EQ(l->boxes[3].data[0].src, 3);
  EXPECT_EQ(l->boxes[3].data_len(), 7);
  EXPECT_TRUE(l->boxes[4].data.empty());  // a header-only box
  // Unchanged, it serves the very file.
  std::vector<io::ReaderAt*> srcs{nullptr, nullptr, nullptr, &src};
  EXPECT_EQ(l->bytes(srcs).value(), file);
  io::StringWriter w;
  EXPECT_EQ(l->write_to(w, srcs).value(), static_cast<int64_t>(file.size()));
  EXPECT_EQ(w.str(), file);

  Fmp4Init init;
  init.tracks[1] = {.timescale = 1000, .offset = 10'000};
  // patch consumes the layout, so l must not be used after this. The track's offset is added to
  // the tfdt in the track's own ticks: 100 + 10'000 gives the 10'100 checked below. Payload spans
  // still point into the original file, which is why the same reader table works again.
  auto patched = std::move(*l).patch(init);
  ASSERT_TRUE(patched) << patched.error().message();
  ASSERT_EQ(patched->boxes.size(), 3u);  // styp and sidx dropped
  EXPECT_EQ(patched->boxes[0].typ(), "moof");
  auto out = patched->bytes(srcs).value();
  auto seen = samples_of(out);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sample.dts, 10'100);
  EXPECT_EQ(seen[1].bytes, frag.substr(frag.size() - 4));
}

TEST(Layout, WalkFailures) {
  // A declared size of 4 is less than the 8-byte header it sits in, so a walk that accepted it
  // would step back into the same box.
  std::string bad_size = be(4) + "free";
  // In order: an empty box followed by 4 stray bytes, too few for a header; size 1, which promises
  // a 64-bit size after the type, with 2 of its 8 bytes present; the size below the header length;
  // and a 14-byte box cut to 12.
  const std::pair<std::string, std::string> cases[] = {
      {box("free", "") + "1234", "mp4: truncated box header"},
      {be(1) + "wide" + "12", "mp4: truncated large box header"},
      {bad_size, "mp4: box runs past its file"},
      {box("free", "abcdef").substr(0, 12), "mp4: box runs past its file"},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(error);
    io::BytesReaderAt src(file);
    auto l = read_layout(src, static_cast<int64_t>(file.size()), 0);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), error);
  }
}

TEST(Layout, AppendSpansMergesAdjacentFileRanges) {
  struct Case {
    const char* name;
    std::vector<Span> from;
    // skip counts payload bytes across the spans in from, not an offset in a source; count is how
    // many bytes to take after that.
    int64_t skip, count;
    std::vector<std::tuple<int, int64_t, int64_t, bool>> want;  // src, off, n, memory
  };
  // In the first case skipping 30 leaves bytes 30 to 49 of the first span, and the next 80 start
  // at 50, so both join into one range of 100. A different source number or a hole, as from 50 to
  // 60, keeps ranges apart. Memory spans stay separate too. Asking for more than exists yields
  // what there is, without an error.
  const Case cases[] = {
      {"one file", {{0, 0, 50}, {0, 50, 100}}, 30, 100, {{0, 30, 100, false}}},
      {"two files", {{0, 0, 50}, {1, 50, 100}}, 30, 100, {{0, 30, 20, false}, {1, 50, 80, false}}},
      {"gap", {{0, 0, 50}, {0, 60, 100}}, 0, 80, {{0, 0, 50, false}, {0, 60, 30, false}}},
      {"memory", {{0, 0, 4, "abcd"}, {0, 0, 4, "efgh"}}, 2, 4, {{0, 0, 2, true}, {0, 0, 2, true}}},
      {"more than there is", {{0, 0, 10}}, 5, 100, {{0, 5, 5, false}}},
      {"skip everything", {{0, 0, 10}}, 10, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Span> dst;
    append_spans(dst, c.from, c.skip, c.count);
    ASSERT_EQ(dst.size(), c.want.size());
    for (size_t i = 0; i < dst.size(); ++i) {
      auto [src, off, n, memory] = c.want[i];
      EXPECT_EQ(dst[i].src, src);
      EXPECT_EQ(dst[i].off, off);
      EXPECT_EQ(dst[i].n, n);
      // mem tells a memory span from a file range. Memory results have offset 0 even after a skip,
      // because the kept slice becomes the new span's own string.
      EXPECT_EQ(dst[i].mem.has_value(), memory);
    }
  }
  std::vector<Span> dst;
  // A memory span's offset indexes its string: the second span covers "fgh", not "efgh". Skipping
  // 2 leaves "cd" from the first, and the remaining 2 bytes are "fg".
  append_spans(dst, {{0, 0, 4, "abcd"}, {0, 1, 3, "efgh"}}, 2, 4);
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(*dst[0].mem, "cd");
  EXPECT_EQ(*dst[1].mem, "fg");
  // An earlier memory span is never extended by a file range.
  std::vector<Span> after_memory{{0, 0, 2, "xy"}};
  append_spans(after_memory, {{0, 0, 5}}, 0, 5);
  EXPECT_EQ(after_memory.size(), 2u);
}

TEST(Layout, ReaderAnswersAnyRange) {
  std::string file = "0123456789abcdefghijklmnopqrstuvwxyz";
  SegLayout l;
  // A memory span sits between two file ranges that are out of file order, so a read crossing the
  // joints has to switch between head, file and memory.
  l.boxes.push_back({"HEAD", {{0, 10, 5}, {0, 0, 3, "MEM"}, {0, 30, 6}}});
  // A box with no bytes must neither end a read early nor shift what follows it.
  l.boxes.push_back({"", {}});
  l.boxes.push_back({"h2", {{0, 0, 4}}});
  std::string whole =
      "HEAD"
      "abcde"
      "MEM"
      "uvwxyz"
      "h2"
      "0123";
  io::BytesReaderAt src(file);
  LayoutReader r(l, one(src));
  ASSERT_EQ(r.total(), static_cast<int64_t>(whole.size()));
  // The loop includes the offset equal to the total, where a read succeeds with 0 bytes. The
  // length 40 exceeds the 24-byte total, so reads that run off the end are covered as well and
  // return a short count, not an error.
  for (size_t off = 0; off <= whole.size(); ++off) {
    for (size_t len : {1u, 3u, 7u, 40u}) {
      std::string got(len, '\0');
      auto n = r.read_at(static_cast<int64_t>(off), got);
      ASSERT_TRUE(n);
      EXPECT_EQ(got.substr(0, *n), whole.substr(off, len)) << off << " " << len;
    }
  }
  char c;
  auto neg = r.read_at(-1, std::span<char>(&c, 1));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "layout: negative offset");

  // A source shorter than its spans says so rather than serve zeros.
  io::BytesReaderAt shrunk(std::string_view(file).substr(0, 32));
  // The source now has 32 bytes, but the last span of the first box needs bytes 30 to 35.
  auto short_read = l.bytes(one(shrunk));
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().is(io::kUnexpectedEof));
  io::StringWriter w;
  auto written = l.write_to(w, one(shrunk));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(io::kUnexpectedEof));
  // The head, the first range and the memory span had gone out before the failure. The two bytes
  // still available at offset 30 are not written, so output stops at a span boundary here.
  EXPECT_EQ(w.str(), "HEADabcdeMEM");  // what it could
}

TEST(Body, ClosesFilesOnceAndRunsDone) {
  testing::TempDir dir;
  ASSERT_TRUE(io::write_file_atomic(dir.file("a"), "abcdef"));
  int a = ::open(dir.file("a").c_str(), O_RDONLY);
  int b = ::open(dir.file("a").c_str(), O_RDONLY);
  int done = 0;
  std::vector<io::Fd> files;
  // The vector's order sets the source numbers: a is 0 and b is 1. Both descriptors are owned by
  // the vector from here and then by the Body.
  files.emplace_back(a);
  files.emplace_back(b);
  SegLayout l;
  // Source 1 gives "bcd" and source 0 gives "ef", so a mix-up of the two descriptors' roles in
  // closing is separate from the bytes, which come from the same file opened twice.
  l.boxes.push_back({"<", {{1, 1, 3}, {0, 4, 2}}});
  Body body(std::move(l), std::move(files), [&] { ++done; });
  EXPECT_EQ(body.len(), 6);
  EXPECT_EQ(body.bytes().value(), "<bcdef");
  io::StringWriter w;
  EXPECT_EQ(body.write_to(w).value(), 6);
  EXPECT_EQ(w.str(), "<bcdef");
  ::close(b);  // closed elsewhere
  // Closing b a second time fails while a closes normally, so the message is a single line. The
  // done callback runs despite the failure. No descriptor may be opened between the two closes,
  // since it could take over b's number and make this close succeed.
  auto st = body.close();
  ASSERT_FALSE(st);
  EXPECT_EQ(split(st.error().message(), '\n').size(), 1u);
  EXPECT_EQ(done, 1);
  // A second close reports success, not the earlier error, and does not run the callback again.
  EXPECT_TRUE(body.close());
  EXPECT_EQ(done, 1);

  auto empty = Body::from_bytes("");
  EXPECT_EQ(empty.len(), 0);
  io::StringWriter nothing;
  EXPECT_EQ(empty.write_to(nothing).value(), 0);
  EXPECT_EQ(nothing.str(), "");
  // Declared outside the block because the callback holds a reference to it and runs from the
  // Body's destructor.
  int dropped = 0;
  {
    Body gone(SegLayout{}, {}, [&] { ++dropped; });
  }
  EXPECT_EQ(dropped, 1);  // a body never closed by hand still releases
}

TEST(Fragments, WrittenFragmentsReadBackSampleForSample) {
  std::string m = av_fragment(30, 100, 12, 20, 5120, 48000);
  auto before = samples_of(m);
  auto l = mem_layout(m).value();
  auto f = l.fragment_at(0).value();
  // With a target of 0 the payload size does not shorten the pieces, so their length is the 400 ms
  // given here.
  auto cut = cut_fragment(f.bytes, f.moof, f.mdat, l.boxes[1].data, av_init(),
                          std::chrono::microseconds(400'000), 0);
  ASSERT_TRUE(cut) << cut.error().message();
  io::BytesReaderAt src(m);
  auto out = cut->bytes(one(src)).value();
  auto after = samples_of(out);
  // 30 frames at 25 fps in 400 ms pieces: 1.2 s, three pieces of ten.
  EXPECT_EQ(cut->boxes.size(), 6u);
  ASSERT_EQ(after.size(), before.size());
  // Cutting changes the reading order: the source lists one track and then the other, while the
  // pieces alternate between tracks. Sorting both lists by track and decode time lines up the same
  // samples, since decode times do not repeat within a track.
  std::sort(after.begin(), after.end(), [](const Seen& a, const Seen& b) {
    return std::tie(a.track, a.sample.dts) < std::tie(b.track, b.sample.dts);
  });
  std::sort(before.begin(), before.end(), [](const Seen& a, const Seen& b) {
    return std::tie(a.track, a.sample.dts) < std::tie(b.track, b.sample.dts);
  });
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].track, before[i].track);
    EXPECT_EQ(after[i].sample.dts, before[i].sample.dts);
    EXPECT_EQ(after[i].sample.dur, before[i].sample.dur);
    EXPECT_EQ(after[i].sample.flags, before[i].sample.flags);
    EXPECT_EQ(after[i].sample.cto, before[i].sample.cto);
    EXPECT_EQ(after[i].bytes, before[i].bytes);
  }
  // Each piece: the source's mfhd, a version 1 tfdt at its first sample,
  // one trun per track with every field explicit.
  std::string mfhd = box("mfhd", full(0, 0) + be(1));
  auto pieces = mem_layout(out).value();
  // The result consists of moof and mdat pairs, so stepping by 2 visits the moofs. A moof is held
  // whole in its head, which lets the head be parsed as a file of its own starting at 0.
  for (size_t i = 0; i + 1 < pieces.boxes.size(); i += 2) {
    const auto& head = pieces.boxes[i].head;
    EXPECT_NE(head.find(mfhd), std::string::npos);
    auto moof = mp4_boxes(head, 0, static_cast<int64_t>(head.size())).value()[0];
    auto kids = mp4_boxes(head, moof.body, moof.end).value();
    for (const auto& k : kids) {
      if (k.typ != "traf") continue;
      auto trun_box = child_box(head, k, "trun").value();
      // The tfhd body opens with 4 bytes of version and flags, and the track id follows them.
      uint32_t id = be32(head, child_box(head, k, "tfhd")->body + 4);
      // The mask drops the version byte and keeps the 24 flag bits. The two expected values differ
      // in 0x800, the bit for composition offsets, which the video track carries and the sound
      // track does not.
      EXPECT_EQ(be32(head, trun_box.body) & 0xFFFFFF, id == 1 ? 0x000F01u : 0x000701u);
      EXPECT_EQ(head[child_box(head, k, "tfdt")->body], 1);
    }
  }
}

TEST(Fragments, PieceLengthFollowsThePayload) {
  // 2 s of video, 10 MiB, cut for 2 MiB pieces: 400 ms each, five pieces.
  std::string m = av_fragment(50, 209'716, 0, 0);
  auto l = mem_layout(m).value();
  ASSERT_GT(l.boxes[1].data_len(), 10 * 1024 * 1024 - 100);
  auto f = l.fragment_at(0).value();
  // Pieces of a full second would hold about 5 MiB, so the payload target is the tighter bound: 10
  // MiB over 2 s at 2 MiB a piece gives 400 ms, or ten frames.
  auto cut = cut_fragment(f.bytes, f.moof, f.mdat, l.boxes[1].data, av_init(), kMaxPiece,
                          kFragmentLimit / 2);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->boxes.size(), 10u);
  // Nothing of the media was copied: each piece's payload is one span of
  // the source.
  for (size_t i = 1; i < cut->boxes.size(); i += 2) EXPECT_EQ(cut->boxes[i].data.size(), 1u);
}

TEST(Fragments, FitCutsOnlyAboveTheLimit) {
  const auto init = av_init();
  struct Case {
    const char* name;
    std::string frag;
    size_t boxes;
  };
  // Exactly 4 MiB of payload stays as it is; one byte more is cut.
  const Case cases[] = {
      {"at the limit", av_fragment(32, 131'072, 0, 0), 2},
      {"one byte more", av_fragment(32, 131'072, 1, 1), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = mem_layout(c.frag).value();
    // fit takes its layout by value, so l itself stays uncut. The larger case has 32 frames at 25
    // fps, 1.28 s, which takes two pieces of at most a second and so four boxes.
    auto fitted = fit(l, kFragmentLimit, kMaxPiece, init);
    EXPECT_EQ(fitted.boxes.size(), c.boxes);
  }
  // A fragment that cannot be cut (base data offsets) is served unchanged.
  std::string odd =
      fragment(traf_box(1, tfdt_v1(0), {trun(0, 0x000301, 1, 0, {}, {{512, 4'194'305}})},
                        tfhd(1, 0x020001, {0, 0})),
               4'194'305);
  auto l = mem_layout(odd).value();
  // The payload is one byte over the limit, so fit does attempt the cut. It returns a layout and
  // not a Result, so a fragment it cannot cut shows up as unchanged bytes and never as an error.
  auto fitted = fit(l, kFragmentLimit, kMaxPiece, init);
  io::BytesReaderAt src(odd);
  EXPECT_EQ(fitted.bytes(one(src)).value(), odd);
}

TEST(Fragments, OneTrackOutOfInterleavedRuns) {
  // Video and sound runs interleaved: v a v a.
  std::vector<std::vector<uint32_t>> v1{{512, 10}, {512, 10}}, v2{{512, 10}};
  // The runs tile the 40-byte payload: video at 0 to 19, sound at 20 to 24, video at 25 to 34,
  // sound at 35 to 39. The sound is thus in two places and its data offsets have to be rewritten
  // once the video is gone.
  std::vector<std::vector<uint32_t>> a1{{1024, 5}}, a2{{1024, 5}};
  std::string video =
      traf_box(1, tfdt_v1(0), {trun(0, 0x000301, 2, 0, {}, v1), trun(0, 0x000301, 1, 25, {}, v2)},
               tfhd(1, 0x020020, {0}));
  std::string sound =
      traf_box(2, tfdt_v1(0), {trun(0, 0x000301, 1, 20, {}, a1), trun(0, 0x000301, 1, 35, {}, a2)},
               tfhd(2, 0x020020, {0}));
  std::string frag = fragment(std::vector<std::string>{video, sound}, 40);
  std::string seg = box("styp", "msdh") + frag;
  auto got = split_fragment(seg, 2);
  ASSERT_TRUE(got) << got.error().message();
  auto seen = samples_of(*got);
  ASSERT_EQ(seen.size(), 2u);
  auto want = samples_of(frag);
  // samples_of lists the video traf's three samples first, so the sound samples are entries 3 and
  // 4.
  EXPECT_EQ(seen[0].bytes, want[3].bytes);
  EXPECT_EQ(seen[1].bytes, want[4].bytes);
  // Only the wanted runs, back to back after the styp it kept.
  auto l = mem_layout(*got).value();
  EXPECT_EQ(l.boxes[0].typ(), "styp");
  EXPECT_EQ(l.boxes.back().data_len(), 10);

  // A track that is absent is not an error; its fragments vanish and the other boxes remain.
  auto none = split_fragment(seg, 7);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, box("styp", "msdh"));  // moof and mdat both left out

  auto lone_mdat = split_fragment(box("mdat", "xx"), 1);
  ASSERT_FALSE(lone_mdat);
  EXPECT_EQ(lone_mdat.error().message(), "mp4: mdat without a moof");
  auto lone_moof = split_fragment(moof_box({video}), 1);
  ASSERT_FALSE(lone_moof);
  EXPECT_EQ(lone_moof.error().message(), "mp4: moof without its mdat");
}

TEST(Fragments, InitNames) {
  // The last "-segment-" splits the name, so an earlier one stays in the prefix. A name that
  // starts with "segment-" has no dash before it and falls back to the plain init name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"low-segment-12.m4s", "low-init.mp4"},
      {"segment-12.m4s", "init.mp4"},
      {"seg00001.m4s", "init.mp4"},
      {"index.m3u8", ""},
      {"a-segment-b-segment-3.m4s", "a-segment-b-init.mp4"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(init_for(name), want);
  }
}

TEST(Fragments, OpenSegmentRecutsLargeFragmentsWhenItsInitIsThere) {
  testing::TempDir dir;
  std::string init = moov(1000, {trak(1, "vide", 12800, ""), trak(2, "soun", 48000, "")}, true);
  // 40 frames of 110'000 bytes make 4'400'000, above the 4'194'304 limit, so the file qualifies
  // for cutting.
  std::string seg = box("styp", "msdh") + av_fragment(40, 110'000, 0, 0);
  ASSERT_TRUE(io::write_file_atomic(dir.file("segment-3.m4s"), seg));
  ASSERT_TRUE(io::write_file_atomic(dir.file("seg00003.m4s"), seg));

  {
    SCOPED_TRACE("no init: served as it is");
    // This has to run before init.mp4 is written below. Without an init the large file is still
    // served as it is, and opening it does not fail.
    auto f = open_segment(dir.file("segment-3.m4s"));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->size, static_cast<int64_t>(seg.size()));
  }
  ASSERT_TRUE(io::write_file_atomic(dir.file("init.mp4"), init));
  auto f = open_segment(dir.file("segment-3.m4s"));
  ASSERT_TRUE(f) << f.error().message();
  // Another moof and mdat header are added by the cut, so the size must be taken from the returned
  // struct and not from the file on disk.
  EXPECT_NE(f->size, static_cast<int64_t>(seg.size()));
  std::string got(static_cast<size_t>(f->size), '\0');
  ASSERT_TRUE(io::read_full_at(*f->reader, 0, got));
  auto l = mem_layout(got).value();
  EXPECT_EQ(l.boxes[0].typ(), "styp");  // FFmpeg's own boxes stay
  // Uncut, the segment would have exactly three boxes: styp, moof and mdat.
  EXPECT_GT(l.boxes.size(), 3u);
  EXPECT_EQ(samples_of(got).size(), 40u);

  auto missing = open_segment(dir.file("nothing.m4s"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

// FFmpeg's own fragmented MP4: the init is understood, segments re-time,
// re-cut and split into what FFmpeg itself reads back frame for frame.
class FfmpegFragments : public ::testing::Test {
 protected:
  // Encoding is slow, so it is done once for the suite and the directory is shared through the
  // static pointer until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    Context ctx;
    // A keyframe interval of 50 at 25 fps puts a keyframe every 2 s, which matches the segment
    // length. Four seconds therefore give two segments, numbered 0 and 1, and 100 video frames;
    // the loop and the packet counts below depend on these values.
    auto cmd = ffexec::command(ctx, "ffmpeg",
                               ffexec::ffmpeg_args({"-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc2=size=320x240:rate=25:duration=4",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=frequency=440:duration=4",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-g",
                                                    "50",
                                                    "-c:a",
                                                    "aac",
                                                    "-f",
                                                    "hls",
                                                    "-hls_segment_type",
                                                    "fmp4",
                                                    "-hls_time",
                                                    "2",
                                                    "-hls_playlist_type",
                                                    "vod",
                                                    "-hls_segment_filename",
                                                    dir->file("segment-%d.m4s"),
                                                    dir->file("index.m3u8")}));
    Status st = cmd->run();
    ASSERT_TRUE(st) << st.error().message();
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Packets ffprobe counts per stream type in a file.
  static std::string packets(const std::string& file) {
    Context ctx;
    auto cmd = ffexec::command(ctx, "ffprobe",
                               {"-v", "error", "-count_packets", "-show_entries",
                                "stream=codec_type,nb_read_packets", "-of", "csv=p=0", file});
    auto out = cmd->output();
    // A failed run is recorded but does not stop the helper, so the caller still gets whatever was
    // printed.
    EXPECT_TRUE(out.status) << out.status.error().message();
    return out.out;
  }

  // Each stream's start time in seconds, in stream order.
  static std::vector<double> start_times(const std::string& file) {
    Context ctx;
    auto out = ffexec::command(
                   ctx, "ffprobe",
                   {"-v", "error", "-show_entries", "stream=start_time", "-of", "csv=p=0", file})
                   ->output();
    EXPECT_TRUE(out.status);
    std::vector<double> times;
    for (const auto& line : split(out.out, '\n')) {
      // The output ends in a newline, which leaves an empty last piece to skip. std::stod throws
      // on text that is not a number.
      if (!line.empty()) times.push_back(std::stod(line));
    }
    return times;
  }

  static testing::TempDir* dir;
};
testing::TempDir* FfmpegFragments::dir = nullptr;

TEST_F(FfmpegFragments, RetimeRecutAndSplit) {
  auto init_bytes = io::read_file(dir->file("init.mp4")).value();
  auto init = parse_init(init_bytes);
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_NE(init->video, 0u);
  ASSERT_NE(init->audio, 0u);
  EXPECT_TRUE(init->fragmented);

  // Both files start with the served init because they receive patched fragments. The video-only
  // file below pairs the raw init with raw segments, so its times are not shifted and just its
  // packets are compared.
  std::string joined = init->served, recut = init->served;
  std::string video_only = split_init(init_bytes, init->video).value();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string seg = io::read_file(dir->file(fmt::format("segment-{}.m4s", i))).value();
    io::BytesReaderAt src(seg);
    auto l = read_layout(src, static_cast<int64_t>(seg.size()), 0).value();
    auto patched = std::move(l).patch(*init);
    ASSERT_TRUE(patched) << patched.error().message();
    joined += patched->bytes(one(src)).value();
    // A limit far below FFmpeg's fragments forces every one to be re-cut.
    auto fitted = fit(*patched, 4096, std::chrono::microseconds(200'000), *init);
    EXPECT_GT(fitted.boxes.size(), patched->boxes.size());
    recut += fitted.bytes(one(src)).value();
    video_only += split_fragment(seg, init->video).value();
  }
  ASSERT_TRUE(io::write_file_atomic(dir->file("joined.mp4"), joined));
  ASSERT_TRUE(io::write_file_atomic(dir->file("recut.mp4"), recut));
  ASSERT_TRUE(io::write_file_atomic(dir->file("video.mp4"), video_only));
  std::string want = packets(dir->file("joined.mp4"));
  EXPECT_NE(want.find("video,100"), std::string::npos) << want;
  EXPECT_EQ(packets(dir->file("recut.mp4")), want);
  // The whole output is compared, so a leftover sound stream would fail here as a second line.
  EXPECT_EQ(packets(dir->file("video.mp4")), "video,100\n");
  // Re-timed fragments run ten seconds ahead with the edit lists folded
  // in: every stream starts where FFmpeg's own init and segments put it
  // (its video behind an empty edit), plus ten seconds.
  ASSERT_TRUE(io::write_file_atomic(
      dir->file("raw.mp4"), init_bytes + io::read_file(dir->file("segment-0.m4s")).value()));
  // The first segment is enough, since a stream's start time is set by its earliest packets.
  auto raw = start_times(dir->file("raw.mp4"));
  auto shifted = start_times(dir->file("joined.mp4"));
  ASSERT_EQ(raw.size(), 2u);
  ASSERT_EQ(shifted.size(), 2u);
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(shifted[i], raw[i] + 10.0, 1e-4) << i;
  EXPECT_GT(raw[0], 0.0);  // the empty edit the init's video carries
}

}  // namespace
}  // namespace vc::playback
