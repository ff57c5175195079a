/*
 * Checks keyframe look-up from the bytes up: hand-built Matroska files for the parser, plain lists
 * for the helpers that check and search them, then films made by FFmpeg for the `Keyframes` store.
 * A look-up in the store is answered from memory, from a JSON file named by `keyframes_key`, or
 * from the container's own index. When none of these serves, it fails with
 * `kKeyframeScanInProgress` while a background scan runs, and the caller asks again. The answers
 * look alike whichever way they came, so the tests read the recorded log to tell whether a scan
 * took place. Film times are in microseconds, but the Matroska parser's own results are in
 * nanoseconds.
 */
#include "playback/keyframes/keyframes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/io.h"
#include "base/json.h"
#include "ffexec/ffexec.h"
#include "playback/container/mkv_head.h"
#include "playback/container/mp4_edit_testing.h"
#include "probe/probe.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

// EBML writing for hand-made files: ids as their bytes, sizes as 8-byte
// vints unless a test needs the unknown size.
std::string id_bytes(uint32_t id) {
  // Writes the id from its high byte down and drops leading zero bytes, since an EBML id carries
  // its length in its own first bits: 0xBB becomes one byte and 0x4282 two. Zero bytes after the
  // first written one are kept.
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (auto b = static_cast<char>(id >> shift); b != 0 || !s.empty()) s += b;
  }
  return s;
}
std::string elem(uint32_t id, std::string_view body) {
  std::string s = id_bytes(id);
  // The byte 0x01 announces an 8-byte vint with its value in the seven bytes that follow. The
  // width never depends on the body, so a header is always the id plus 8 bytes and offsets can be
  // added up before the contents are final.
  s += '\x01';
  for (int shift = 48; shift >= 0; shift -= 8) s += static_cast<char>(body.size() >> shift);
  return s + std::string(body);
}
std::string unknown_size(uint32_t id, std::string_view body) {
  // 0xFF is a one-byte vint with all its value bits set, which EBML reserves for "size unknown". A
  // reader cannot step over such an element by its size.
  return id_bytes(id) + "\xFF" + std::string(body);
}
std::string uint_elem(uint32_t id, uint64_t v) {
  std::string body;
  // The value is always written as eight big-endian bytes, leading zeros included, so the element
  // is equally long for 0 and for a large offset. The seek heads built twice below rely on this.
  for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>(v >> shift);
  return elem(id, body);
}

const std::string kEbmlHeader = elem(0x1A45DFA3, elem(0x4282, "matroska"));
std::string tracks_of(std::initializer_list<std::pair<int, int>> number_type) {
  std::string body;
  // Each pair is a track's number and its type, where Matroska uses 1 for video and 2 for audio.
  // Cues refer to the number, so a test can tell a mix-up of the two by giving them different
  // tracks.
  for (auto [n, t] : number_type) body += elem(0xAE, uint_elem(0xD7, n) + uint_elem(0x83, t));
  return elem(0x1654AE6B, body);
}
std::string cue(uint64_t time, uint64_t track, uint64_t cluster) {
  // One cue point: a time in the segment's ticks, then the track it is for and its cluster's
  // position, counted from the start of the segment's body and not of the file.
  return elem(
      0xBB, uint_elem(0xB3, time) + elem(0xB7, uint_elem(0xF7, track) + uint_elem(0xF1, cluster)));
}
std::string seek(uint32_t id, uint64_t pos) {
  // The target id is stored as raw id bytes, not as a padded number, so `uint_elem` would not do
  // for it. The position counts from the segment's body, as in `cue`.
  return elem(0x4DBB, elem(0x53AB, id_bytes(id)) + uint_elem(0x53AC, pos));
}

Result<std::vector<int64_t>> keyframes_of(const std::string& file) {
  io::BytesReaderAt r(file);
  return matroska_keyframes(r);
}

TEST(Matroska, VariableLengthIntegers) {
  struct Case {
    std::string bytes;
    bool id;
    int64_t value;
    int len;
  };
  // An id keeps its length marker and a size loses it: 0xBB stays 0xBB as an id, while 0x81 is 1
  // and 0x40 0x02 is 2 as sizes. A size whose value bits are all ones reads as -1, the unknown
  // size, at any width. `len` is the number of bytes taken, which a caller must add to reach what
  // follows.
  const Case cases[] = {
      {"\x81", false, 1, 1},
      {"\xFF", false, -1, 1},
      {std::string("\x40\x02", 2), false, 2, 2},
      {"\x7F\xFF", false, -1, 2},
      {std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), false, -1, 8},
      {"\x1A\x45\xDF\xA3", true, 0x1A45DFA3, 4},
      {"\xBB", true, 0xBB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    io::BytesReaderAt r(c.bytes);
    auto v = read_vint(r, 0, c.id);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->len, c.len);
  }
  // A first byte of zero has no marker bit, so it gives no length. 0x08 has its marker in the
  // fifth bit, which means five bytes, one more than an id may have; all five are present, so the
  // refusal is about the length and not a short read.
  for (auto [bytes, id] : {std::pair<std::string, bool>{std::string(1, '\0'), false},
                           {"\x08\x01\x02\x03\x04", true}}) {
    io::BytesReaderAt r(bytes);
    auto v = read_vint(r, 0, id);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "mkv: bad variable-length integer");
  }
}

TEST(Matroska, CuesAfterTheClustersAreFoundThroughTheSeekHead) {
  // Segment: SeekHead, Info, Tracks, Cluster ..., Cues. Positions count from
  // the segment's body.
  std::string info = elem(0x1549A966, uint_elem(0x2AD7B1, 1'000'000));
  std::string tracks = tracks_of({{1, 1}, {2, 2}});
  std::string cluster = elem(0x1F43B675, std::string(100, 'c'));
  std::string cues =
      elem(0x1C53BB6B, cue(0, 1, 0) + cue(1000, 2, 10) + cue(2000, 1, 50) + cue(4000, 1, 80));
  // The seek head's own length is fixed by its 8-byte sizes, so its entries
  // can point past it; an entry for another element is ignored.
  std::string probe_head = elem(0x114D9B74, seek(0x1C53BB6B, 0) + seek(0x1254C367, 0));
  uint64_t cues_at = probe_head.size() + info.size() + tracks.size() + cluster.size();
  std::string seek_head = elem(0x114D9B74, seek(0x1C53BB6B, cues_at) + seek(0x1254C367, 3));
  std::string segment_body = seek_head + info + tracks + cluster + cues;
  std::string file = kEbmlHeader + elem(0x18538067, segment_body);

  auto got = keyframes_of(file);
  // The timestamp scale in `info` is 1,000,000 ns a tick, so the cue at tick 2000 comes out as
  // 2,000,000,000 ns.
  ASSERT_TRUE(got) << got.error().message();
  // The cue naming only the sound track is skipped.
  EXPECT_EQ(*got, (std::vector<int64_t>{0, 2'000'000'000, 4'000'000'000}));

  io::BytesReaderAt r(file);
  auto head = read_matroska_head(r).value();
  // 12 is the segment's 4-byte id plus its 8-byte size. The positions in the parsed head are
  // offsets in the file, so this start is added to each one stored in the segment.
  auto segment_start = static_cast<int64_t>(kEbmlHeader.size() + 12);
  EXPECT_EQ(head.segment.data_start, segment_start);
  EXPECT_EQ(head.first_cluster,
            segment_start + static_cast<int64_t>(seek_head.size() + info.size() + tracks.size()));
  auto entries = head.track_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].typ, 2);
  // Only track 1's cues are returned, so index 1 is the cue at tick 2000 with cluster position 50.
  // Were the sound cue at tick 1000 counted, it would stand here with position 10.
  auto cue_points = head.cue_points(1).value();
  EXPECT_EQ(cue_points[1].pos, segment_start + 50);
}

TEST(Matroska, HeadFailures) {
  std::string tracks = tracks_of({{1, 1}});
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // Each file lacks one thing and is otherwise good enough to get that far, so the message tells
  // which check refused it. In the unknown-size case the Cues are present, but without a seek head
  // they can only be reached by stepping over the cluster, which has no length to step by.
  const Case cases[] = {
      {"not ebml", elem(0x18538067, ""), "mkv: not an EBML file"},
      {"no segment", kEbmlHeader + elem(0x1F43B675, ""), "mkv: no segment"},
      {"no cues", kEbmlHeader + elem(0x18538067, tracks), "mkv: no Cues index"},
      {"cluster of unknown size ends the walk",
       kEbmlHeader + elem(0x18538067,
                          tracks + unknown_size(0x1F43B675, "x") + elem(0x1C53BB6B, cue(0, 1, 0))),
       "mkv: no Cues index"},
      {"no video track",
       kEbmlHeader + elem(0x18538067, tracks_of({{2, 2}}) + elem(0x1C53BB6B, cue(0, 2, 0))),
       "mkv: no video track"},
      {"only sound cues",
       kEbmlHeader + elem(0x18538067, tracks + elem(0x1C53BB6B, cue(0, 2, 0) + cue(5, 3, 0))),
       "mkv: Cues list no video keyframes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = keyframes_of(c.file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  {
    SCOPED_TRACE("a seek entry for the Cues that points at the cluster is skipped");
    std::string probe = elem(0x114D9B74, seek(0x1C53BB6B, 0));
    // The entry's position is the seek head's length plus the tracks', which is exactly where the
    // cluster begins. The element found there has the wrong id, so the entry counts for nothing
    // and the result is the same as for a file with no Cues.
    std::string file =
        kEbmlHeader +
        elem(0x18538067, elem(0x114D9B74, seek(0x1C53BB6B, probe.size() + tracks.size())) + tracks +
                             elem(0x1F43B675, "x"));
    auto got = keyframes_of(file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "mkv: no Cues index");
  }
  // Cues of unknown size reached through the seek head cannot be read.
  std::string head_probe = elem(0x114D9B74, seek(0x1C53BB6B, 0));
  std::string cluster = unknown_size(0x1F43B675, "");
  std::string file =
      kEbmlHeader +
      elem(0x18538067, elem(0x114D9B74, seek(0x1C53BB6B, head_probe.size() + tracks.size())) +
                           tracks + unknown_size(0x1C53BB6B, cue(0, 1, 0)));
  auto got = keyframes_of(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mkv: header element too large or of unknown size");
}

TEST(KeyframeLists, Check) {
  const auto limit = std::chrono::seconds(20);
  // The list may arrive in any order and with repeats; it comes back sorted, each time once.
  // Repeats are dropped before counting, which is why {7, 7} below fails as fewer than two.
  auto sorted = check_keyframes({4'004'000, 0, 2'002'000, 2'002'000}, limit);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<int64_t>{0, 2'002'000, 4'004'000}));
  // The limit is inclusive: a gap of exactly 20 s passes and one microsecond more fails, although
  // the message rounds that end to 20.0s as well.
  EXPECT_TRUE(check_keyframes({0, 20'000'000}, limit));
  const std::pair<std::vector<int64_t>, std::string> failures[] = {
      {{5}, "fewer than two keyframes listed"},
      {{7, 7}, "fewer than two keyframes listed"},
      {{0, 20'000'001}, "no keyframe listed between 0.0s and 20.0s"},
      {{0, 1'000'000, 26'500'000}, "no keyframe listed between 1.0s and 26.5s"},
  };
  for (const auto& [list, error] : failures) {
    SCOPED_TRACE(error);
    auto got = check_keyframes(list, limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), error);
  }
}

TEST(KeyframeLists, Nearest) {
  const std::vector<int64_t> list{0, 2'000'000};
  struct Case {
    int64_t t, tolerance;
    size_t index;
    bool within;
  };
  // The tolerance is inclusive too: 9,000,000 lies exactly 7,000,000 after the last keyframe and
  // is within. 1,990,000 is 10,000 from index 1 and passes at 25,000, but 1,500,000 is 500,000
  // from both and does not. Times before the first keyframe are matched by distance as well.
  const Case cases[] = {
      {1'000'000, 1'000'000, 0, true},  // a tie goes to the earlier
      {1'990'000, 25'000, 1, true},    {1'500'000, 25'000, 0, false}, {-5, 10, 0, true},
      {9'000'000, 7'000'000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto got = nearest_keyframe(list, c.t, c.tolerance);
    EXPECT_EQ(got.within, c.within);
    // The index means something only when `within` is true, so it is not compared otherwise.
    if (c.within) {
      EXPECT_EQ(got.index, c.index);
    }
  }
  EXPECT_FALSE(nearest_keyframe({}, 0, 100).within);
}

TEST(KeyframeLists, KeysNameFileVersions) {
  // The key depends on path, size and modification time alone, so equal inputs find the same index
  // file after a restart, while a file changed in either size or time gets a key of its own and
  // its old list is not used.
  auto a = keyframes_key("/m/a.mkv", 100, "2026-01-02T03:04:05Z");
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a, keyframes_key("/m/a.mkv", 100, "2026-01-02T03:04:05Z"));
  EXPECT_NE(a, keyframes_key("/m/a.mkv", 101, "2026-01-02T03:04:05Z"));
  EXPECT_NE(a, keyframes_key("/m/a.mkv", 100, "2026-01-02T03:04:06Z"));
  // The separators keep "ab" + "1" apart from "a" + "b1".
  EXPECT_NE(keyframes_key("ab", 1, ""), keyframes_key("a", 1, "b"));
}

class KeyframeStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One folder for the whole suite, so each clip is encoded once and files a test adds stay
    // there for later tests; new tests need names not yet taken. FFmpeg picks the container from
    // the extension, and the upper-case one also checks that the store finds the Cues whatever the
    // case.
    media = new testing::TempDir();
    // 10 s at 24 fps with a keyframe every 2 s, in two containers.
    for (const char* name : {"clip.ts", "clip.MKV"}) {
      Context ctx;
      auto cmd = ffexec::command(
          ctx, "ffmpeg",
          ffexec::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=24:duration=10",
                               "-c:v", "libx264", "-preset", "ultrafast", "-g", "48", "-keyint_min",
                               "48", "-sc_threshold", "0", media->file(name)}));
      Status st = cmd->run();
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }

  // get until the scan has finished (scans run on a task of their own).
  static Result<KeyframeList> settle(Keyframes& k, const std::string& path) {
    // Starts empty, as there is no answer before the first call. Only "in progress" keeps the loop
    // going; a list or any other error ends it and is handed to the caller. The first call may
    // itself start the scan.
    std::optional<Result<KeyframeList>> got;
    if (!testing::eventually(
            [&] {
              got.emplace(k.get(Context(), path, 1, "t"));
              return got->has_value() || !got->error().is(kKeyframeScanInProgress);
            },
            std::chrono::seconds(30)))
      return fail(Error::internal("scan never finished"));
    return std::move(*got);
  }

  static testing::TempDir* media;
  // Made anew for each test, unlike `media`, so no test finds another's index files. It must stay
  // declared before `dir_`, whose initializer uses it.
  testing::TempDir data_;
  std::string dir_ = data_.file("keyframes");
};
testing::TempDir* KeyframeStore::media = nullptr;

// 10 s at 24 pictures a second is 240 pictures; a keyframe every 48 gives pictures 0, 48, 96, 144
// and 192. The next would be picture 240, which does not exist, so the list ends at 8 s.
const std::vector<int64_t> kEveryTwoSeconds{0, 2'000'000, 4'000'000, 6'000'000, 8'000'000};

TEST_F(KeyframeStore, ScansOnceThenAnswersFromMemoryAndDisk) {
  auto [log, rec] = testing::LogRecorder::make();
  // A transport stream has no index of its own: its keyframes are scanned.
  std::string path = media->file("clip.ts");
  std::string index = dir_ + "/" + keyframes_key(path, 1, "t") + ".json";
  {
    Keyframes k("", dir_, log);
    auto first = k.get(Context(), path, 1, "t");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(kKeyframeScanInProgress));
    // A look-up while the scan runs gets the same answer and starts no second scan, which the
    // single "keyframe scan finished" below confirms.
    auto second = k.get(Context(), path, 1, "t");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(kKeyframeScanInProgress));
    auto got = settle(k, path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(**got, kEveryTwoSeconds);
    EXPECT_EQ(io::read_file(index).value(), "[0,2000000,4000000,6000000,8000000]");
    // Owner-only, like the rest of the data folder, whatever the umask.
    struct stat st {};
    ASSERT_EQ(::stat(index.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto finished = rec->messages();
    EXPECT_EQ(std::count(finished.begin(), finished.end(), "keyframe scan finished"), 1);
  }
  {
    SCOPED_TRACE("after a restart the index file answers at once");
    // A new store has nothing in memory, so a list from its very first call can only have come
    // from the index file.
    Keyframes k("", dir_, log);
    auto got = k.get(Context(), path, 1, "t");
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, kEveryTwoSeconds);
  }
  // All three are valid JSON but not a usable list: empty, null and an object. Each round needs a
  // new store, since one that already holds the list would not show whether the file was read. The
  // scan then writes the good list over the bad one.
  for (const char* bad : {"[]", "null", "{\"a\":1}"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(io::write_file_atomic(index, bad));
    Keyframes k("", dir_, log);
    auto got = k.get(Context(), path, 1, "t");
    ASSERT_FALSE(got);  // a bad index counts as none: scanned again
    ASSERT_TRUE(settle(k, path));
    EXPECT_EQ(io::read_file(index).value(), "[0,2000000,4000000,6000000,8000000]");
  }
  // No temporary files are left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
}

TEST_F(KeyframeStore, MatroskaCuesAnswerAtOnce) {
  auto [log, rec] = testing::LogRecorder::make();
  Keyframes k("", dir_, log);
  std::string path = media->file("clip.MKV");
  auto got = k.get(Context(), path, 1, "t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(**got, kEveryTwoSeconds);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + keyframes_key(path, 1, "t") + ".json"));
  // A known start time is taken as given: FFprobe is not asked.
  auto shifted = k.get_from(Context(), path, 2, "t", 1'000'000);
  ASSERT_TRUE(shifted);
  EXPECT_EQ((*shifted)->front(), -1'000'000);
  EXPECT_TRUE(rec->messages().empty());
}

// The film FFmpeg makes of args (lavfi picture and sound, 6 s).
Status make(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> a{
      "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=24:duration=6",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6"};
  // FFmpeg applies options to the next file named, so `args` goes after both inputs and before the
  // output path to act as output options.
  a.insert(a.end(), args.begin(), args.end());
  a.push_back(path);
  return ffexec::command(Context(), "ffmpeg", ffexec::ffmpeg_args(a))->run();
}

// What a keyframe scan of the file stores: FFprobe's packet listing.
std::vector<int64_t> scanned(const std::string& path) {
  probe::Prober prober;
  auto listed = prober.keyframes(Context(), path);
  EXPECT_TRUE(listed) << listed.error().message();
  if (!listed) return {};
  // A day's limit lets any gap in these short films pass, leaving just the sorting and the removal
  // of repeats. On failure the function returns an empty list, which the callers' own checks then
  // catch.
  auto checked = check_keyframes(std::move(*listed), std::chrono::hours(24));
  EXPECT_TRUE(checked) << checked.error().message();
  return checked ? *checked : std::vector<int64_t>{};
}

// A file's own index (an MP4's sample tables, a Matroska file's Cues)
// answers the first look-up at once with the list a scan would store, for
// each way FFmpeg writes H.264 into those containers.
TEST_F(KeyframeStore, AFilesOwnIndexAnswersAtOnceAsTheScanWould) {
  const std::vector<std::string> h264{"-c:v",     "libx264", "-preset", "ultrafast",
                                      "-pix_fmt", "yuv420p", "-c:a",    "aac"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = h264;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"MP4, B-frames, an edit list", "edit.mp4", with({"-bf", "3", "-g", "24"})},
      {"MP4, B-frames, no edit list", "plain.mp4",
       with({"-bf", "3", "-g", "24", "-use_editlist", "0"})},
      {"MP4, no B-frames", "nob.mp4", with({"-bf", "0", "-g", "36"})},
      {"MP4, its index first", "fast.m4v",
       with({"-bf", "3", "-g", "24", "-movflags", "+faststart"})},
      {"MP4, 30000/1001 pictures a second", "ntsc.mp4",
       with({"-bf", "2", "-r", "30000/1001", "-g", "15"})},
      {"QuickTime, B-frames", "film.mov", with({"-bf", "3", "-g", "48"})},
      {"Matroska, B-frames", "film.mkv", with({"-bf", "3", "-g", "24"})},
      {"MP4, HEVC with open GOPs",
       "hevc.mp4",
       {"-c:v", "libx265", "-x265-params",
        "open-gop=1:keyint=24:min-keyint=24:bframes=3:log-level=error", "-tag:v", "hvc1", "-c:a",
        "aac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = media->file(c.file);
    ASSERT_TRUE(make(path, c.args));
    const std::vector<int64_t> want = scanned(path);
    // The widest spacing here is 48 pictures: 6 s at 24 a second has 144, so keyframes at 0, 2 and
    // 4 s, three in all. It also stops an empty list from a failed `scanned` from being compared.
    ASSERT_GE(want.size(), 3u);
    auto [log, rec] = testing::LogRecorder::make();
    Keyframes k("", dir_, log);
    auto got = k.get(Context(), path, 1, c.file);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(**got, want);
    EXPECT_EQ(io::read_file(dir_ + "/" + keyframes_key(path, 1, c.file) + ".json").value(),
              json::encode(want));
    // With the start time the stored probe gives, the same list.
    auto info = probe::Prober().probe(Context(), path);
    ASSERT_TRUE(info);
    // Size 2 gives a key of its own, so the file's tables are read again with the given start
    // instead of the stored list being returned.
    auto from = k.get_from(Context(), path, 2, c.file, info->start_us);
    ASSERT_TRUE(from) << from.error().message();
    EXPECT_EQ(**from, want);
    EXPECT_TRUE(rec->messages().empty());
  }
}

// A file whose own index is missing, damaged or one FFmpeg reads otherwise
// than its tables say is scanned as before, never answered from the tables.
TEST_F(KeyframeStore, AMissingOrDamagedIndexIsScanned) {
  const std::string good = media->file("good.mp4");
  ASSERT_TRUE(make(
      good, {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "3", "-g", "24", "-c:a", "aac"}));
  const std::string bytes = io::read_file(good).value();
  auto damaged = [&](std::function<std::string(std::string)> damage) {
    // `damage` is copied because the parameter is gone once `damaged` returns, while `bytes` is
    // taken by reference and has to outlive the cases.
    return [&bytes, damage](const std::string& path) {
      return io::write_file_atomic(path, damage(bytes));
    };
  };
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> write;
    const char* reason;  // what the refusal of the tables says
  };
  const Case cases[] = {
      {"its index cut off the end",
       damaged([](std::string b) { return b.substr(0, b.rfind("moov") - 4); }), "mp4: no moov"},
      {"a sync-sample table that overruns its box", damaged([](std::string b) {
         // After the type come four bytes of version and flags, then the entry count, hence 8. The
         // new count of 2,147,483,647 entries at four bytes each cannot fit the box. In the case
         // before, the 4 taken off is the size field in front of "moov", so the cut falls on the
         // box's edge.
         b.replace(b.find("stss") + 8, 4, std::string("\x7f\xff\xff\xff", 4));
         return b;
       }),
       "mp4: unreadable stss"},
      {"open-GOP sample groups", damaged([](std::string b) {
         // Every picture in one "rap " group, which FFmpeg counts as keyframes.
         const std::string rap =
             mp4test::box("sbgp", mp4test::full(0, 0) + "rap " + mp4test::be(1) + mp4test::be(144) +
                                      mp4test::be(1));
         return mp4test::edit(b, {{"moov"}, {"trak"}, {"mdia"}, {"minf"}, {"stbl"}, {"stss"}},
                              mp4test::put_before(rap))
             .value();
       }),
       "mp4: open-GOP sample groups"},
      {"a transport stream named .mp4",
       [](const std::string& path) {
         // `-f mpegts` overrides the extension. A transport stream begins with the sync byte 0x47,
         // which read as the top byte of a box size gives over 1.1 billion bytes, far past the
         // file's end.
         return make(path, {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-c:a", "aac",
                            "-f", "mpegts"});
       },
       "mp4: box runs past its file"},
      {"a cut whose edit list starts past its first keyframe",
       [&good](const std::string& path) {
         // Copied video has to begin on a keyframe, and `good` has one each second, so the cut
         // starts at the one at 1 s and an edit list hides the half second up to 1.5 s.
         return ffexec::command(Context(), "ffmpeg",
                                ffexec::ffmpeg_args({"-ss", "1.5", "-i", good, "-c", "copy", path}))
             ->run();
       },
       "mp4: the edit list trims the start of the video"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number gives each case its own path and so its own key; with a shared one, a list stored
    // by an earlier case would answer for the next.
    const std::string path = media->file(fmt::format("damaged-{}.mp4", n++));
    ASSERT_TRUE(c.write(path));
    auto [log, rec] = testing::LogRecorder::make();
    Keyframes k("", dir_, log);
    auto first = k.get(Context(), path, 1, "t");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(kKeyframeScanInProgress));
    ASSERT_EQ(rec->count("no usable keyframe index; scanning the file"), 1);
    std::string reason;
    for (const auto& r : rec->records())
      for (const auto& a : r.attrs)
        if (a.key == "reason") reason = std::get<std::string>(a.value);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The scan's answer is FFprobe's, whatever it makes of the file.
    ASSERT_TRUE(testing::eventually(
        [&] {
          return rec->count("keyframe scan finished") + rec->count("keyframe scan failed") > 0;
        },
        std::chrono::seconds(30)));
    // FFprobe may be unable to read a damaged file at all, as without its moov. The scan then ends
    // as failed, and only the refusal checked above counts for that case.
    if (rec->count("keyframe scan finished") == 1) {
      auto got = k.get(Context(), path, 1, "t");
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(**got, scanned(path));
    }
  }
}

TEST_F(KeyframeStore, CloseStopsARunningScanQuietly) {
  // An FFprobe that never answers: the scan only ends when the store closes.
  std::string slow = data_.file("slow-ffprobe");
  // `exec` replaces the shell with the sleep, so ending the process that was started ends the
  // sleep as well and no child is left running. Mode 0755 makes the script executable.
  ASSERT_TRUE(io::write_file_atomic(slow, "#!/bin/sh\nexec sleep 600\n", 0755));
  auto [log, rec] = testing::LogRecorder::make();
  auto k = std::make_unique<Keyframes>(slow, dir_, log);
  // None of these files exists, so there is no index to read and each look-up falls through to a
  // scan that cannot finish by itself.
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    auto got = k->get(Context(), media->file(name), 1, "t");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kKeyframeScanInProgress));
  }
  k->close();  // returns only once every scan task has ended
  auto after = k->get(Context(), media->file("d.mp4"), 1, "t");
  EXPECT_TRUE(after.error().is(kKeyframeScanInProgress));
  // Destroys a store that is already closed, which has to work after an explicit `close`. The log
  // is read only afterwards, so it covers the whole shutdown: a scan stopped by closing must not
  // be reported as failed.
  k.reset();
  for (const auto& m : rec->messages()) EXPECT_NE(m, "keyframe scan failed");
}

}  // namespace
}  // namespace vc::playback
