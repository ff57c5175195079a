#include "playback/sessions/event.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/io.h"
#include "base/text.h"
#include "growing/growing.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/container/file_kinds_testing.h"
#include "playback/container/fmp4.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_test_peer.h"
#include "playback/sessions/master.h"
#include "playback/sessions/session_testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- playlist text ----

constexpr std::string_view kHead =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:3\n"
    "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n";

TEST(FilterEventPlaylist, RewritingTable) {
  std::string in = std::string(kHead) +
                   "#EXTINF:4.000000,\nseg00003.m4s\n"
                   "#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nseg00004.m4s\n"
                   "#EXTINF:3.999600,\nseg00005.m4s\n";
  struct Case {
    const char* name;
    std::string input;
    int64_t evicted;
    int64_t base;
    std::string start;
    std::string want;
  };
  // Each run's segments come under its own init, named by its
  // discontinuity sequence.
  const std::string independent = "#EXT-X-INDEPENDENT-SEGMENTS\n";
  const std::string run0 = "#EXT-X-MAP:URI=\"init.mp4\"\n";
  const std::string run1 = "#EXT-X-MAP:URI=\"init-00001.mp4\"\n";
  const Case cases[] = {
      {"nothing evicted keeps the sequence and writes no discontinuity sequence", in, 0, 0, "",
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:3\n" +
           independent + run0 + "#EXTINF:4.000000,\nseg00003.m4s\n#EXT-X-DISCONTINUITY\n" + run1 +
           "#EXTINF:4.000000,\nseg00004.m4s\n#EXTINF:3.999600,\nseg00005.m4s\n"},
      {"two evicted, the second after a discontinuity", in, 8000, 0, "",
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:5\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:1\n" +
           independent + run1 + "#EXTINF:3.999600,\nseg00005.m4s\n"},
      {"an end 1 ms after the evicted end stays listed", in, 7999, 0, "",
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:4\n" +
           independent + "#EXT-X-DISCONTINUITY\n" + run1 +
           "#EXTINF:4.000000,\nseg00004.m4s\n#EXTINF:3.999600,\nseg00005.m4s\n"},
      {"ends count from the base; 3.9996 s counts 4000 ms", in, 12000, 4000, "",
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:5\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:1\n" +
           independent + run1 + "#EXTINF:3.999600,\nseg00005.m4s\n"},
      {"the play's first segment, which FFmpeg marks as a discontinuity, follows none",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-MAP:URI=\"init.mp4.part\"\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nseg00000.m4s\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\n"
       "seg00001.m4s\n",
       0, 0, "",
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MEDIA-SEQUENCE:0\n" + run0 +
           "#EXTINF:4,\nseg00000.m4s\n#EXT-X-DISCONTINUITY\n" + run1 +
           "#EXTINF:4,\nseg00001.m4s\n"},
      {"start line after the header, end list carried, earlier sequence lines raised",
       "#EXTM3U\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-MEDIA-SEQUENCE:x\n#EXTINF:2.5,\n"
       "seg00000.m4s\n#EXTINF:2.5,\nseg00001.m4s\n#EXT-X-ENDLIST\n",
       2500, 0, "#EXT-X-START:TIME-OFFSET=1.500,PRECISE=YES\n",
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-START:TIME-OFFSET=1.500,PRECISE=YES\n"
       "#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXTINF:2.5,\nseg00001.m4s\n"
       "#EXT-X-ENDLIST\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_event_playlist(c.input, c.evicted, c.base, c.start), c.want);
  }
}

// The file FFmpeg appends to carries no discontinuity sequence (its append
// would drop the line and take it for a discontinuity of the next segment);
// the sequence is handed back and comes in again where the playlist is served.
TEST(FilterEventPlaylist, CompactionHandsTheDiscontinuitySequenceToTheServedPlaylist) {
  std::string in = std::string(kHead) +
                   "#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nseg00003.m4s\n"
                   "#EXTINF:4.000000,\nseg00004.m4s\n"
                   "#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nseg00005.m4s\n";
  const std::string tail_map = "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n";
  auto compacted = compact_event_playlist(in, 4000, 0, 2);
  EXPECT_EQ(compacted.discontinuities, 3);
  EXPECT_EQ(compacted.text,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:4\n" +
                tail_map +
                "#EXTINF:4.000000,\nseg00004.m4s\n#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\n"
                "seg00005.m4s\n");
  struct Case {
    const char* name;
    int64_t evicted;
    int64_t discontinuities;
    std::string want_sequence;
    std::string want_segments;  // each run's under the init of its sequence
  };
  const Case cases[] = {
      {"the kept sequence is written when nothing more leaves", 4000, 3,
       "#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n",
       "#EXT-X-MAP:URI=\"init-00003.mp4\"\n#EXTINF:4.000000,\nseg00004.m4s\n"
       "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-00004.mp4\"\n#EXTINF:4.000000,\n"
       "seg00005.m4s\n"},
      {"the first segment left after its own discontinuity", 8000, 3,
       "#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n",
       "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-00004.mp4\"\n#EXTINF:4.000000,\n"
       "seg00005.m4s\n"},
      {"a discontinuity leaving the head raises it", 12000, 3,
       "#EXT-X-MEDIA-SEQUENCE:6\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string served =
        filter_event_playlist(compacted.text, c.evicted, 4000, "", c.discontinuities);
    EXPECT_NE(served.find(c.want_sequence), std::string::npos) << served;
    EXPECT_TRUE(served.ends_with(c.want_segments)) << served;
    EXPECT_EQ(served.find("#EXT-X-MAP:"),
              c.want_segments.find("#EXT-X-MAP:") == std::string::npos
                  ? std::string::npos
                  : served.size() - c.want_segments.size() + c.want_segments.find("#EXT-X-MAP:"))
        << "no map before the first run's segments\n"
        << served;
  }
}

TEST(DropEventTail, LeavesOutSegmentsEndingAtOrAfterTheTail) {
  const std::string in =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXTINF:4.000000,\nseg00000.m4s\n#EXTINF:2.050781,\nseg00001.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nseg00002.m4s\n";
  struct Case {
    const char* name;
    int64_t tail_ms;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"nothing ends that late", 10'052, {"seg00000.m4s", "seg00001.m4s", "seg00002.m4s"}},
      {"the last one, with its discontinuity", 10'051, {"seg00000.m4s", "seg00001.m4s"}},
      {"two", 6'000, {"seg00000.m4s"}},
      {"an end exactly at the tail", 4'000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = drop_event_tail(in, 0, c.tail_ms);
    std::vector<std::string> kept;
    for (const auto& e : parse_event_playlist_at(out, 0).entries) kept.push_back(e.name);
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(out.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"init.mp4\"\n")) << out;
    // A discontinuity stays only with the segment it comes before.
    EXPECT_EQ(out.find("#EXT-X-DISCONTINUITY") != std::string::npos, c.kept.size() == 3) << out;
  }
}

// Segments listed at their media's lengths: only those timed change, to
// the µs, the rest of each line and every other line kept, and the target
// duration raised to hold the longest, rounded, as HLS asks (never
// lowered). FFmpeg then appends to it as to its own.
TEST(WithEventDurations, ListsTimedSegmentsAtTheirLengths) {
  const std::string in =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:0.101563,\nseg00000.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:2.000000,title\nseg00001.m4s\n#EXTINF:1.5,\nseg00002.m4s\n";
  struct Case {
    const char* name;
    std::map<std::string, int64_t, std::less<>> us;
    std::vector<int64_t> ends_ms;
    int64_t target;
  };
  const Case cases[] = {
      {"none timed", {}, {102, 2102, 3602}, 2},
      {"a run's last segment far longer than FFmpeg said",
       {{"seg00000.m4s", 3'966'667}},
       {3967, 5967, 7467},
       4},
      {"every one, shorter",
       {{"seg00000.m4s", 1}, {"seg00001.m4s", 1'200'400}, {"seg00002.m4s", 0}},
       {0, 1200, 1200},
       2},
      {"a name no segment has", {{"other.m4s", 9'000'000}}, {102, 2102, 3602}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = with_event_durations(in, c.us);
    std::vector<int64_t> ends;
    for (const auto& e : parse_event_playlist_at(out, 0).entries) ends.push_back(e.end_ms);
    EXPECT_EQ(ends, c.ends_ms) << out;
    EXPECT_NE(out.find(fmt::format("#EXT-X-TARGETDURATION:{}\n", c.target)), std::string::npos)
        << out;
    EXPECT_NE(out.find("#EXT-X-DISCONTINUITY\n#EXTINF:"), std::string::npos) << out;
    EXPECT_NE(out.find(",title\nseg00001.m4s\n"), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n")) << out;
    if (c.us.contains("seg00000.m4s"))
      EXPECT_NE(out.find(fmt::format("#EXTINF:{}.{:06},\nseg00000.m4s",
                                     c.us.at("seg00000.m4s") / 1'000'000,
                                     c.us.at("seg00000.m4s") % 1'000'000)),
                std::string::npos)
          << out;
  }
}

TEST(ParseEventPlaylist, EndsRoundEachSegmentBeforeSumming) {
  auto p = parse_event_playlist_at(
      " #EXTINF:3.9996,\r\nseg00000.m4s\r\n#EXTINF:bad\nseg00001.m4s\n#EXTINF:2.0004,\n"
      "seg00002.m4s \nother.m4s\n",
      1000);
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].end_ms, 5000);
  EXPECT_EQ(p.entries[1].end_ms, 5000);  // an unreadable duration adds nothing
  EXPECT_EQ(p.entries[2].end_ms, 7000);
  EXPECT_EQ(p.end_ms, 7000);
  EXPECT_EQ(p.ends.at("seg00002.m4s"), 7000);
}

TEST(PublishEventPlaylist, MovesOnlyACompleteTemporaryPlaylist) {
  struct Case {
    const char* name;
    std::optional<std::string> tmp;
    bool segment_on_disk;
    std::string err;  // empty: succeeds
    bool moved;
  };
  const Case cases[] = {
      {"no temporary playlist: nothing to do", std::nullopt, false, "", false},
      {"no segment listed", "#EXTM3U\n#EXTINF:4,\n", false, "unfinished event playlist", false},
      {"last segment not on disk", "#EXTINF:4,\nseg00000.m4s\n", false, "stat", false},
      {"last segment on disk", "#EXTINF:4,\nseg00000.m4s\n", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string index = dir.file("index.m3u8");
    ASSERT_TRUE(io::write_file_atomic(index, "old"));
    if (c.tmp) {
      ASSERT_TRUE(io::write_file_atomic(index + ".tmp", *c.tmp));
    }
    if (c.segment_on_disk) {
      ASSERT_TRUE(io::write_file_atomic(dir.file("seg00000.m4s"), "x"));
    }
    Status st = publish_event_playlist(index);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
    EXPECT_EQ(*io::read_file(index), c.moved ? *c.tmp : "old");
  }
}

// ---- sessions on the two-minute clip ----

using Messages = testing::LogRecorder;

constexpr Duration kWindow = 16s;

Spec transcode_spec(std::string path = clip()) {
  return {.file_id = 1,
          .play_id = "play",
          .user_id = 1,
          .path = std::move(path),
          .mode = Mode::Transcode,
          .video = {.codec = "h264", .width = 640, .height = 360},
          .audio = {
              .index = 0, .codec = "aac", .channels = 2, .bitrate = 128000, .source_rate = 48000}};
}

struct EventFixture {
  explicit EventFixture(Duration keep_behind, int64_t limit = 4, Duration window = kWindow)
      : lines(std::make_shared<Messages>()) {
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    m = std::make_unique<Manager>(
        "ffmpeg", dir.path(), 60s, limit, log::Logger(lines), caps,
        ManagerOptions{.clock = &clock,
                       .resources = {.event_ahead = window,
                                     .event_keep_behind = keep_behind,
                                     .free = [](const std::string&) -> Result<uint64_t> {
                                       return uint64_t{1} << 40;
                                     }}});
  }
  ~EventFixture() { m->stop_all(); }
  testing::TempDir dir;
  testing::FakeClock clock;
  std::shared_ptr<Messages> lines;
  std::unique_ptr<Manager> m;
};

bool closed(std::string_view playlist) {
  return playlist.find("#EXT-X-ENDLIST") != std::string_view::npos;
}

// An event play's first segment with its init, written as one file FFmpeg
// reads; empty when the play made no second segment within a minute.
std::string first_segment_file(const Session& s, const testing::TempDir& dir) {
  if (!eventually([&] { return fs::exists(s.dir + "/seg00001.m4s"); }, 60s)) return "";
  auto init = io::read_file(s.dir + "/init.mp4");
  auto first = io::read_file(s.dir + "/seg00000.m4s");
  std::string piece = dir.file("first.mp4");
  if (!init || !first || !io::write_file_atomic(piece, *init + *first)) return "";
  return piece;
}

// Plays like a player: reads the playlist and fetches every segment once it
// is listed, until the playlist closes or `until_ms` of session time has
// been served. Returns the last playlist served; `seen` gets every one.
std::string watch(Session& s, int64_t until_ms = INT64_MAX,
                  const std::function<void(const std::string&)>& seen = {}) {
  std::set<std::string, std::less<>> fetched;
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = s.event_playlist()) {
      last = *text;
      if (seen) seen(last);
      for (const auto& line : split(last, '\n')) {
        if (!line.starts_with("seg") || fetched.contains(line)) continue;
        if (s.event()->served_ms() >= until_ms) return last;
        fetched.insert(line);
        s.event_segment_requested(line);
      }
      if (closed(last) || s.event()->served_ms() >= until_ms) return last;
    }
    if (s.finished() && s.err()) return last;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// The duration FFprobe reads from the session's current playlist (a copy:
// reading the session's own file would take it away from the session).
double probed_seconds(Session& s) {
  auto text = s.read_playlist();
  EXPECT_TRUE(text);
  std::string playlist = s.dir + "/probe.m3u8";
  EXPECT_TRUE(io::write_file_atomic(playlist, text ? *text : ""));
  io::StringWriter out;
  auto cmd = ffexec::command(
      Context{}, "ffprobe",
      {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", playlist});
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  return std::atof(out.str().c_str());
}

// The session's current playlist as a file of its own beside the segments,
// for FFmpeg to read (reading the session's own file would take it away
// from the session).
std::string playlist_copy(Session& s) {
  auto text = s.read_playlist();
  EXPECT_TRUE(text);
  std::string playlist = s.dir + "/probe.m3u8";
  EXPECT_TRUE(io::write_file_atomic(playlist, text ? *text : ""));
  return playlist;
}

// The play's pictures as FFmpeg's HLS reader reads it whole, as one
// stream, copied into a file beside its segments.
std::string whole_pictures(Session& s) {
  const std::string whole = s.dir + "/whole.mkv";
  Status copied =
      ffexec::command(
          Context{}, "ffmpeg",
          ffexec::ffmpeg_args({"-y", "-i", playlist_copy(s), "-map", "0:v", "-c", "copy", whole}))
          ->run();
  EXPECT_TRUE(copied) << copied.error().message();
  return whole;
}

// The video and the sound of a file (or a playlist with its segments) as
// FFprobe reads them.
struct Track {
  int64_t packets = 0;
  double seconds = 0;  // the packets' durations added up
};

Track track(const std::string& file, std::string_view stream) {
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, "ffprobe",
                             {"-v", "error", "-select_streams", std::string(stream),
                              "-show_entries", "packet=duration_time", "-of", "csv=p=0", file});
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  Track t;
  for (const auto& line : split(out.str(), '\n')) {
    if (line.empty()) continue;
    ++t.packets;
    t.seconds += std::atof(line.c_str());
  }
  return t;
}

// Picture converted, sound copied: the case where a seek's keyframe before
// the start brings sound the picture does not show.
Spec copied_sound_spec(int64_t start_ms = 0) {
  return {.file_id = 1,
          .play_id = "play",
          .user_id = 1,
          .path = gop_clip(),
          .mode = Mode::Transcode,
          .start_ms = start_ms,
          .video = {.codec = "h264", .height = 144},
          .audio = {.index = 1, .codec = "aac", .copy = true}};
}

// Runs of 10 s on 4 s GOPs: most continuations start between keyframes
// (at 10 s the seek lands on 8 s). Read whole through its playlist, the
// play holds the source's picture and sound once.
TEST(EventSession, ContinuationsServeCopiedSoundOnce) {
  EventFixture f(0s, 4, 10s);
  auto s = f.m->start(Context{}, copied_sound_spec());
  ASSERT_TRUE(s) << s.error().message();
  std::string last = watch(**s);
  ASSERT_TRUE(closed(last)) << last;
  ASSERT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
  int64_t runs = f.lines->count("ffmpeg event run");
  EXPECT_GE(runs, 10);
  std::string playlist = playlist_copy(**s);
  for (std::string_view stream : {"v", "a"}) {
    SCOPED_TRACE(stream);
    Track source = track(gop_clip(), stream);
    Track served = track(playlist, stream);
    EXPECT_NEAR(served.seconds, source.seconds, 0.1);
    // Each run's cut may move the seam by at most one frame.
    EXPECT_LE(std::llabs(served.packets - source.packets), runs);
  }
}

// A start between keyframes: the first segment's sound begins where its
// picture does, not at the keyframe 2 s before. Players go by the
// fragments' times and the picture's one edit: the init holds no empty
// edit, which browsers would not read.
TEST(EventSession, StartBetweenKeyframesBeginsSoundWithThePicture) {
  EventFixture f(0s);
  auto s = f.m->start(Context{}, copied_sound_spec(30'000));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists((*s)->dir + "/seg00001.m4s"); }, 60s));
  auto init = parse_init(*io::read_file((*s)->dir + "/init.mp4"));
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_NE(init->video, 0u);
  ASSERT_NE(init->audio, 0u);
  auto seg = io::read_file((*s)->dir + "/seg00000.m4s");
  ASSERT_TRUE(seg);
  auto boxes = mp4_boxes(*seg, 0, static_cast<int64_t>(seg->size()));
  ASSERT_TRUE(boxes) << boxes.error().message();
  auto moof = std::find_if(boxes->begin(), boxes->end(), [](auto& b) { return b.typ == "moof"; });
  ASSERT_NE(moof, boxes->end());
  ASSERT_NE(moof + 1, boxes->end());
  ASSERT_EQ((moof + 1)->typ, "mdat");
  // When each track's first sample shows, in µs.
  std::map<uint32_t, int64_t> shown;
  auto trafs = mp4_boxes(*seg, moof->body, moof->end);
  ASSERT_TRUE(trafs) << trafs.error().message();
  for (const auto& child : *trafs) {
    if (child.typ != "traf") continue;
    auto traf = parse_traf(*seg, child, *moof, *(moof + 1));
    ASSERT_TRUE(traf) << traf.error().message();
    ASSERT_FALSE(traf->samples.empty());
    const FragSample& first = traf->samples.front();
    const Fmp4Track& t = init->tracks.at(traf->id);
    int64_t cto = traf->signed_offsets ? static_cast<int32_t>(first.cto) : first.cto;
    auto us = [&](int64_t ticks) { return ticks * 1'000'000 / t.timescale; };
    EXPECT_EQ(t.start_us, 0) << traf->id;
    shown[traf->id] = us(first.dts + cto - t.media_time);
  }
  ASSERT_EQ(shown.size(), 2u);
  const int64_t frame_us = 1'000'000 * 1024 / 48000;
  EXPECT_NEAR(shown[init->audio], shown[init->video], frame_us);
}

// What a player keeps from one refresh to the next: a segment's media
// sequence number and discontinuity number never change, and neither
// sequence goes back, while segments behind the viewer are deleted and
// every run rewrites the file it appends to.
TEST(EventSession, SegmentsKeepTheirSequenceNumbersAcrossRefreshes) {
  EventFixture f(8s, 4, 10s);
  auto s = f.m->start(Context{}, copied_sound_spec());
  ASSERT_TRUE(s) << s.error().message();
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> numbers;
  int64_t media_floor = 0, disc_floor = 0, snapshots = 0;
  auto check = [&](const std::string& playlist) {
    ++snapshots;
    int64_t media = 0, disc = 0;
    bool pending = false;
    for (const auto& line : split(playlist, '\n')) {
      if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:"))
        media = std::atoll(line.c_str() + line.find(':') + 1);
      else if (line.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:"))
        disc = std::atoll(line.c_str() + line.find(':') + 1);
    }
    EXPECT_GE(media, media_floor) << playlist;
    EXPECT_GE(disc, disc_floor) << playlist;
    media_floor = media;
    disc_floor = disc;
    int64_t msn = media, dn = disc;
    for (const auto& line : split(playlist, '\n')) {
      if (line == "#EXT-X-DISCONTINUITY") pending = true;
      if (!line.starts_with("seg")) continue;
      if (pending) ++dn;
      pending = false;
      auto [it, fresh] = numbers.try_emplace(line, msn, dn);
      if (!fresh) {
        EXPECT_EQ(it->second, std::make_pair(msn, dn)) << line << " in\n" << playlist;
      }
      ++msn;
    }
  };
  std::string last = watch(**s, INT64_MAX, check);
  ASSERT_TRUE(closed(last)) << last;
  EXPECT_GT((*s)->event()->evicted_ms(), 0);
  EXPECT_GT(disc_floor, 0);  // discontinuities did leave the head
  EXPECT_GT(snapshots, static_cast<int64_t>(numbers.size()) / 2);
}

TEST(EventSession, RunsAppendUntilTheEndListAndTheWholeTitlePlays) {
  EventFixture f(0s);
  auto s = f.m->start(Context{}, transcode_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  // The start returns once the first segment is listed.
  auto first = session.read_playlist();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("seg00000.m4s"), std::string::npos);
  EXPECT_LT(session.event()->prepared_ms(), 120000);

  std::string last = watch(session);
  ASSERT_TRUE(closed(last)) << last;
  EXPECT_TRUE(session.finished());
  EXPECT_FALSE(session.err().has_value()) << session.err()->message();
  EXPECT_NE(last.find("TIME-OFFSET=0.000"), std::string::npos);
  EXPECT_EQ(last.find("PLAYLIST-TYPE"), std::string::npos);
  // 120 s in windows of 16 s, the last one short.
  EXPECT_EQ(f.lines->count("ffmpeg event run"), 8);
  EXPECT_NEAR(session.event()->prepared_ms(), 120000, 1500);
  EXPECT_NEAR(probed_seconds(session), 120.0, 1.5);
  EXPECT_TRUE(fs::exists(session.dir + "/seg00000.m4s"));  // nothing is pruned with no keep-behind
}

// A copied play of a transport stream whose keyframes cannot be looked up
// (no prober), started part way in: its runs are cut by length from their
// seeks, and the one that meets the file's end is the last. FFmpeg lists a
// run begun past the end as 3 s of nothing, so one taken by its listed
// length went on for ever.
TEST(EventSession, RunsCutByLengthEndTheirPlaylistAtTheFilesEnd) {
  EventFixture f(0s, 4, 4s);
  const std::string film = f.dir.file("film.ts");
  make_lavfi_film(film, 10,
                  {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-f", "mpegts"});
  Spec spec = transcode_spec(film);
  spec.container = "mpegts";
  spec.mode = Mode::Remux;
  spec.start_ms = 2'500;
  spec.video = {.codec = "h264", .copy = true};
  spec.audio = {.index = 1, .codec = "aac", .copy = true};
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  const std::string last = watch(**s);
  ASSERT_TRUE(closed(last)) << last;
  EXPECT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
  // 7.5 s in runs of 4 s: the third meets the end, if the second has not.
  EXPECT_LE(f.lines->count("ffmpeg event run"), 3);
  EXPECT_LT(probed_seconds(**s), 12.0);
}

// Keyframes every 2 s, as the clip is made (the test checks this against
// the clip); the real finder's FFprobe runs are timed by their own tests,
// and a loaded machine could miss the start's keyframe wait.
class GopFinder final : public KeyframeFinder {
 public:
  Result<Keyframe> at_or_after(const Context&, int64_t t_us) override {
    return Keyframe{.us = (t_us + kGop - 1) / kGop * kGop};
  }
  Result<Keyframe> at_or_before(const Context&, int64_t t_us) override {
    return Keyframe{.us = t_us / kGop * kGop};
  }

 private:
  static constexpr int64_t kGop = 2'000'000;
};

// A finder whose every look-up takes `delay` (a busy machine's FFprobe).
class SlowFinder final : public KeyframeFinder {
 public:
  explicit SlowFinder(Duration delay) : delay_(delay) {}
  Result<Keyframe> at_or_after(const Context& ctx, int64_t t_us) override {
    if (ctx.wait_for(delay_)) return fail(*ctx.err());
    return gops_.at_or_after(ctx, t_us);
  }
  Result<Keyframe> at_or_before(const Context& ctx, int64_t t_us) override {
    if (ctx.wait_for(delay_)) return fail(*ctx.err());
    return gops_.at_or_before(ctx, t_us);
  }

 private:
  Duration delay_;
  GopFinder gops_;
};

// Found at once or slower than the start's budget for its look-ups, the
// start is the keyframe at or before the time asked and the first run ends
// on the keyframe the window reaches: a play placed by FFmpeg's seek
// instead would be cut by length in every run.
TEST(EventSession, CopiedStartMovesToTheKeyframeBeforeAndRunsEndOnKeyframes) {
  probe::Prober prober;
  auto real = new_keyframe_finder(prober, clip(), 0);
  for (int64_t t : {61'500'000, 77'500'000}) {
    auto want = real->at_or_before(Context{}, t);
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(*GopFinder().at_or_before(Context{}, t), *want);
  }
  for (Duration delay : {Duration{0}, Duration{std::chrono::milliseconds(400)}}) {
    SCOPED_TRACE(fmt::format("look-ups taking {} ms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    EventFixture f(0s);
    Spec spec = transcode_spec();
    spec.mode = Mode::Remux;
    spec.video = {.codec = "h264", .copy = true};
    spec.audio = {.index = 0, .copy = true};
    spec.start_ms = 61500;
    spec.keyframes = std::make_shared<SlowFinder>(delay);
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->start_ms, 60000);
    auto text = (*s)->event_playlist();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("#EXT-X-START:TIME-OFFSET=1.500,PRECISE=YES\n"), std::string::npos);
    // The first run stops just before the keyframe at or after 61.5 s + the
    // window (78 s): 18 s of media from 60 s.
    ASSERT_TRUE(eventually([&] { return !(*s)->run_active.load(); }, 60s));
    (void)(*s)->read_playlist();
    EXPECT_NEAR((*s)->event()->prepared_ms(), 18000, 100);
    std::string last = watch(**s);
    ASSERT_TRUE(closed(last)) << last;
    EXPECT_NEAR((*s)->event()->prepared_ms(), 60000, 1000);
  }
}

TEST(EventSession, PruningAndCompactionFollowTheViewer) {
  EventFixture f(8s);
  auto s = f.m->start(Context{}, transcode_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  // A viewer reported at 12 s keeps everything after 2 s, whatever is served.
  f.m->note_viewer("play", 1, 12000);
  watch(session, 30000);
  EXPECT_TRUE(fs::exists(session.dir + "/seg00000.m4s"));
  EXPECT_EQ(session.event()->evicted_ms(), 0);

  f.m->note_viewer("play", 1, 70000);
  std::string served = watch(session, 70000);
  EXPECT_FALSE(fs::exists(session.dir + "/seg00000.m4s"));
  int64_t evicted = session.event()->evicted_ms();
  EXPECT_GE(evicted, 70000 - 8000 - 4500);
  EXPECT_LE(evicted, 70000 - 8000 + 4500);
  EXPECT_EQ(served.find("seg00000.m4s"), std::string::npos);
  EXPECT_EQ(served.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos);
  // Every listed segment is still on disk.
  for (const auto& line : split(served, '\n')) {
    if (line.starts_with("seg")) {
      EXPECT_TRUE(fs::exists(session.dir + "/" + line)) << line;
    }
  }
  // A run after the pruning rewrites the file itself to what is left.
  ASSERT_TRUE(eventually(
      [&] {
        auto raw = session.read_playlist();
        return raw && raw->find("seg00000.m4s") == std::string::npos &&
               raw->find("#EXT-X-MEDIA-SEQUENCE:0\n") == std::string::npos;
      },
      60s));
  std::string last = watch(session);
  EXPECT_TRUE(closed(last)) << last;
  EXPECT_FALSE(session.err().has_value());
}

TEST(EventSession, ContinuationRefusedForSlotsResumesLater) {
  EventFixture f(0s, 1);
  auto s = f.m->start(Context{}, transcode_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_TRUE(eventually([&] { return !session.run_active.load(); }, 60s));
  (void)session.read_playlist();
  int64_t prepared = session.event()->prepared_ms();
  ASSERT_GT(prepared, 15000);

  auto blocker = ManagerTestPeer::add(*f.m, {.mode = Mode::Transcode, .play_id = "other"});
  watch(session, prepared);
  ASSERT_TRUE(
      eventually([&] { return f.lines->count("event continuation waits for resources") > 0; }));
  EXPECT_FALSE(session.run_active.load());
  EXPECT_FALSE(session.finished());

  blocker->run_active.store(false);
  std::string last = watch(session);
  EXPECT_TRUE(closed(last)) << last;
  EXPECT_NEAR(session.event()->prepared_ms(), 120000, 1500);
  blocker->done.close();
}

// A transport stream's clock wraps every 2^33 ticks of 90 kHz; FFmpeg reads
// each input on from its own first packet, below 0 or past 2^33 too.
TEST(StreamClock, TimesAgainstTheRecordingsStartTakeTheNearerReading) {
  constexpr int64_t kWrapUs = 95'443'717'689;  // 2^33 ticks, to the µs
  const struct {
    std::string_view what;
    int64_t us, from_us, want;
  } cases[] = {
      {"the same instant", 5'000'000, 5'000'000, 0},
      {"later, no wrap between", 7'500'000, 5'000'000, 2'500'000},
      {"earlier, no wrap between", 5'000'000, 7'500'000, -2'500'000},
      {"read past the wrap against a start before it", 2'000'000, kWrapUs - 3'000'000, 5'000'000},
      {"read before the wrap against a start past it", kWrapUs - 1'000'000, 2'000'000, -3'000'000},
      {"read unwrapped past 2^33 by FFmpeg", kWrapUs + 2'000'000, kWrapUs - 3'000'000, 5'000'000},
      {"read below 0 by FFmpeg", -1'000'000, 4'000'000, -5'000'000},
      {"a whole wrap apart", kWrapUs + 4'000'000, 4'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(stream_clock_since_us(c.us, c.from_us), c.want, 1);
  }
}

TEST(EventSession, GrowingInputIsReadAsTransportStreamOnStandardInput) {
  testing::TempDir media;
  std::string ts = media.file("recording.ts");
  ASSERT_TRUE(ffexec::command(Context{}, "ffmpeg",
                              ffexec::ffmpeg_args({"-y", "-i", clip(), "-t", "30", "-c", "copy",
                                                   "-f", "mpegts", ts}))
                  ->run());
  CancelSource finished(Context{});
  finished.cancel();  // the recording is complete
  std::mutex mu;
  std::vector<int64_t> opened;
  EventFixture f(0s);
  Spec spec = transcode_spec("/nonexistent/recording.ts");
  spec.growing = [&](const Context& ctx, int64_t start_ms) -> Result<GrowingInput> {
    {
      std::lock_guard l(mu);
      opened.push_back(start_ms);
    }
    auto stream = TRY(growing::open(ctx, ts, 0, finished.context()));
    return GrowingInput{.reader = std::move(stream), .start_ms = 0};
  };
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  std::string last = watch(**s);
  ASSERT_TRUE(closed(last)) << last;
  EXPECT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
  EXPECT_NEAR(probed_seconds(**s), 30.0, 1.5);
  // The runs' inputs at 0 and where the first run ended, and the
  // recording's first bytes once more, where its clock begins.
  std::lock_guard l(mu);
  EXPECT_EQ(opened, (std::vector<int64_t>{0, 0, 16000}));
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

// A 48 s B-frame H.264 + AAC Matroska film with a 4 s GOP, its picture
// 21 ms after its sound: an input seek asked for one of its keyframes'
// own time lands on the keyframe before.
const std::string& bframe_film() {
  static testing::TempDir dir;
  static std::string path = [] {
    std::string mp4 = dir.file("bframes.mp4");
    make_lavfi_film(
        mp4, 48,
        {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "96", "-keyint_min", "96",
         "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    std::string mkv = dir.file("bframes.mkv");
    Status st = ffexec::command(Context{}, "ffmpeg",
                                ffexec::ffmpeg_args({"-y", "-i", mp4, "-c", "copy", mkv}))
                    ->run();
    EXPECT_TRUE(st) << st.error().message();
    return mkv;
  }();
  return path;
}

// The film's own keyframes and their decode leads as FFprobe lists them,
// answered at once: a loaded machine could miss the start's keyframe wait.
class ListedFinder final : public KeyframeFinder {
 public:
  explicit ListedFinder(const std::string& film) {
    std::istringstream in(ffprobe_out({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "packet=pts_time,dts_time,flags", "-of", "csv", film}));
    std::string line;
    while (std::getline(in, line)) {
      auto f = split(line, ',');
      if (f.size() < 4 || !f[3].starts_with("K")) continue;
      int64_t pts = std::llround(std::atof(f[1].c_str()) * 1e6);
      int64_t dts = std::llround(std::atof(f[2].c_str()) * 1e6);
      k_.push_back({.us = pts, .lead_us = std::max<int64_t>(pts - dts, 0)});
    }
    std::sort(k_.begin(), k_.end(),
              [](const Keyframe& a, const Keyframe& b) { return a.us < b.us; });
  }
  size_t size() const { return k_.size(); }
  const std::vector<Keyframe>& all() const { return k_; }
  Result<Keyframe> at_or_after(const Context&, int64_t t_us) override {
    auto it = std::find_if(k_.begin(), k_.end(), [&](const Keyframe& k) { return k.us >= t_us; });
    if (it == k_.end()) return fail(kErrNoKeyframeNear);
    return *it;
  }
  Result<Keyframe> at_or_before(const Context&, int64_t t_us) override {
    auto it = std::find_if(k_.rbegin(), k_.rend(), [&](const Keyframe& k) { return k.us <= t_us; });
    if (it == k_.rend()) return fail(kErrNoKeyframeNear);
    return *it;
  }

 private:
  std::vector<Keyframe> k_;
};

Spec bframe_remux(int64_t start_ms) {
  Spec spec = transcode_spec();
  spec.path = bframe_film();
  spec.mode = Mode::Remux;
  spec.start_ms = start_ms;
  spec.video = {.codec = "h264", .copy = true};
  spec.audio = {.index = 1, .codec = "aac", .copy = true};
  auto finder = std::make_shared<ListedFinder>(bframe_film());
  EXPECT_EQ(finder->size(), 12u);
  spec.keyframes = finder;
  return spec;
}

// The MD5 of the first picture FFmpeg decodes from a file, from `from_ms`
// on when given.
std::string first_picture(const std::string& file, std::optional<int64_t> from_ms = {}) {
  std::vector<std::string> a;
  if (from_ms) a = {"-ss", ffexec::seconds(*from_ms)};
  for (std::string_view s :
       {"-i", file.c_str(), "-map", "0:v:0", "-frames:v", "1", "-f", "framemd5", "-"})
    a.emplace_back(s);
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(a));
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  for (const auto& line : split(out.str(), '\n'))
    if (!line.empty() && line[0] != '#') return std::string(trim(line.substr(line.rfind(',') + 1)));
  return "";
}

// The start's look-ahead for the keyframe that ends the first run misses
// its wait (FFprobe slow on a loaded machine), as the real finder can; every
// later look-up answers.
class FirstLookAheadMisses final : public KeyframeFinder {
 public:
  explicit FirstLookAheadMisses(std::shared_ptr<KeyframeFinder> inner) : inner_(std::move(inner)) {}
  Result<Keyframe> at_or_after(const Context& ctx, int64_t t_us) override {
    if (!missed_.exchange(true)) return fail(ErrorKind::DeadlineExceeded, "keyframe wait ran out");
    return inner_->at_or_after(ctx, t_us);
  }
  Result<Keyframe> at_or_before(const Context& ctx, int64_t t_us) override {
    return inner_->at_or_before(ctx, t_us);
  }

 private:
  std::shared_ptr<KeyframeFinder> inner_;
  std::atomic<bool> missed_{false};
};

// Each sound packet of a file, by the MD5 of its bytes, in reading order.
std::vector<std::string> sound_packet_md5s(const std::string& file) {
  io::StringWriter text;
  auto cmd = ffexec::command(
      Context{}, "ffmpeg",
      ffexec::ffmpeg_args({"-i", file, "-map", "0:a:0", "-c", "copy", "-f", "framemd5", "-"}));
  cmd->Stdout = &text;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  std::vector<std::string> out;
  for (const auto& line : split(text.str(), '\n')) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, ',');
    if (f.size() >= 6) out.emplace_back(trim(f[5]));
  }
  return out;
}

// Every continuation of a copied play begins on a keyframe and the run
// before it ends before that keyframe decodes: read whole, the play holds
// the source's packets once, and shows each picture once. A seek landing on
// the keyframe before would repeat a whole GOP at every join; a run cut at
// the keyframe's presentation time instead of its decode time repeats the
// keyframe and the picture after it, and their sound. Windows of two GOPs
// have each run's end looked up at a keyframe's own time, where FFprobe
// seeks right onto it and (Matroska) tells no decode time, as the server's
// own finder meets it. When the first run's end is not known in time, that
// run stops part way into a GOP: the part it made of that GOP is never
// served, and the next run makes it whole.
TEST(EventSession, CopiedContinuationsRepeatNoPicture) {
  const auto source_pictures = picture_md5s(bframe_film(), false);
  const auto source_sound = sound_packet_md5s(bframe_film());
  ASSERT_EQ(source_pictures.size(), 48u * 24u);
  for (bool first_end_known : {true, false}) {
    SCOPED_TRACE(first_end_known ? "first run ends on a keyframe" : "first run cut by length");
    probe::Prober prober;
    EventFixture f(0s, 4, 8s);
    Spec spec = bframe_remux(0);
    spec.keyframes = new_keyframe_finder(prober, bframe_film(), std::nullopt);
    if (!first_end_known) spec.keyframes = std::make_shared<FirstLookAheadMisses>(spec.keyframes);
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    // Once listed, a segment keeps its name and length in every later
    // playlist.
    std::map<std::string, std::string, std::less<>> listed;
    std::vector<std::string> changed;
    std::string last = watch(**s, INT64_MAX, [&](const std::string& text) {
      std::string inf;
      for (const auto& line : split(text, '\n')) {
        if (line.starts_with("#EXTINF:")) inf = line;
        if (!line.starts_with("seg")) continue;
        auto [it, added] = listed.emplace(line, inf);
        if (!added && it->second != inf) changed.push_back(line);
      }
    });
    ASSERT_TRUE(closed(last)) << last;
    ASSERT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
    EXPECT_EQ(changed, std::vector<std::string>{});
    for (const auto& [name, inf] : listed) EXPECT_NE(last.find(name), std::string::npos) << name;
    EXPECT_GE(f.lines->count("ffmpeg event run"), 5);  // four joins at least
    // Read as a viewer's FFmpeg reads it: `ffmpeg -i index.m3u8 -c copy`.
    // (FFmpeg decoding the playlist itself leaves out the first GOP of a
    // run after a discontinuity as before its edit; a copy keeps it.)
    std::string playlist = playlist_copy(**s);
    std::string whole = (*s)->dir + "/whole.mkv";
    Status copied =
        ffexec::command(
            Context{}, "ffmpeg",
            ffexec::ffmpeg_args({"-y", "-i", playlist, "-map", "0", "-c", "copy", whole}))
            ->run();
    ASSERT_TRUE(copied) << copied.error().message();
    for (std::string_view stream : {"v", "a"}) {
      SCOPED_TRACE(stream);
      const int64_t packets = track(bframe_film(), stream).packets;
      EXPECT_EQ(track(playlist, stream).packets, packets);
      EXPECT_EQ(track(whole, stream).packets, packets);
    }
    const auto served_pictures = picture_md5s(whole, false);
    ASSERT_EQ(served_pictures.size(), source_pictures.size());
    for (size_t i = 0; i < source_pictures.size(); ++i)
      ASSERT_EQ(served_pictures[i].first, source_pictures[i].first)
          << "picture " << i << " at " << source_pictures[i].second << " s";
    EXPECT_EQ(sound_packet_md5s(whole), source_sound);
  }
}

// A file whose first keyframe is its first picture hides no lead, however
// two listings round that picture's time (a fragmented MP4's at 307 ticks
// of 1/15360 s: 19,987 µs in FFprobe's listing, 19,986 µs in FFmpeg's
// packet listing): its play from the start copies every picture, once. Its
// first run was converted as a start-trimmed file's, and FFmpeg read the
// play with its decode times going back: 300 of its 400 pictures.
TEST(EventSession, APlayFromTheStartOfAFileHidingNoLeadCopiesEveryPicture) {
  using namespace kinds;
  testing::TempDir made;
  const Kind kind{.container = Container::FragmentedMp4,
                  .time_base = TimeBase::T15360,
                  .rate = Rate::R50,
                  .b_frames = BFrames::Two,
                  .picture = Picture::H264TenBit};
  auto film = source(made.path(), kind);
  ASSERT_TRUE(film) << film.error().message();
  probe::Prober prober;
  EventFixture f(0s, 4, 3s);
  Spec spec = transcode_spec(*film);
  spec.mode = Mode::Remux;
  spec.video = {.codec = "h264", .copy = true, .bit_depth = 10};
  spec.audio = {.index = 1, .codec = "aac", .copy = true};
  spec.keyframes = new_keyframe_finder(prober, *film, std::nullopt);
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  const std::string last = watch(**s);
  ASSERT_TRUE(closed(last)) << last;
  ASSERT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
  EXPECT_GE(f.lines->count("ffmpeg event run"), 3);  // two joins at least
  const auto source_pictures = picture_md5s(*film, false);
  const auto served_pictures = picture_md5s(whole_pictures(**s), false);
  ASSERT_EQ(served_pictures.size(), source_pictures.size());
  for (size_t i = 0; i < source_pictures.size(); ++i)
    ASSERT_EQ(served_pictures[i].first, source_pictures[i].first)
        << "picture " << i << " at " << source_pictures[i].second << " s";
}

// A start-trimmed file's play from the start converts its first run, and
// FFmpeg's HLS reader reads the copied runs after it under that run's init,
// as one stream: the converted picture keeps the file's ticks and depth,
// and so do the copied runs. Copied in ticks of the frame rate (24,000 a
// second for a 23.976 file in 1/90000 s) they were read with their times
// going back, 48 of 208 pictures lost; after an 8-bit first run the 10-bit
// pictures decoded as others.
TEST(EventSession, CopiedRunsAfterAConvertedLeadReadAsOneStream) {
  using namespace kinds;
  testing::TempDir made;
  const Kind kind{.container = Container::Mov,
                  .time_base = TimeBase::T90000,
                  .rate = Rate::R23976,
                  .picture = Picture::H264TenBit,
                  .sound = Sound::Pcm,
                  .start = Start::Trimmed};
  auto film = source(made.path(), kind);
  ASSERT_TRUE(film) << film.error().message();
  probe::Prober prober;
  EventFixture f(0s, 4, 2s);
  Spec spec = transcode_spec(*film);
  spec.mode = Mode::Audio;
  spec.video = {.codec = "h264", .copy = true, .bit_depth = 10};
  spec.audio = {.index = 1, .codec = "pcm_s16le", .channels = 2, .source_rate = 48000};
  spec.keyframes = new_keyframe_finder(prober, *film, std::nullopt);
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  const std::string last = watch(**s);
  ASSERT_TRUE(closed(last)) << last;
  ASSERT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
  const auto source_pictures = picture_md5s(*film, false);
  const auto served_pictures = picture_md5s(whole_pictures(**s), false);
  ASSERT_EQ(served_pictures.size(), source_pictures.size());
  // The last 4 s are copied: each the source's own picture.
  for (size_t i = source_pictures.size() - 96; i < source_pictures.size(); ++i)
    ASSERT_EQ(served_pictures[i].first, source_pictures[i].first)
        << "picture " << i << " at " << source_pictures[i].second << " s";
}

// Each run of a play (the segments between two discontinuities) with its
// init, as a closed playlist of its own beside the segments, and where the
// run begins on the play's clock (its playlist durations added up, in s).
struct RunPlaylist {
  std::string path;
  double at = 0;
};

std::vector<RunPlaylist> run_playlists(Session& s) {
  auto text = s.read_playlist();
  EXPECT_TRUE(text);
  std::vector<RunPlaylist> runs;
  std::string body;
  double at = 0, inf = 0, run_at = 0;
  auto close_run = [&] {
    if (body.empty()) return;
    std::string path = fmt::format("{}/run{}.m3u8", s.dir, runs.size());
    std::string whole =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\n" +
        body + "#EXT-X-ENDLIST\n";
    EXPECT_TRUE(io::write_file_atomic(path, whole));
    runs.push_back({path, run_at});
    body.clear();
  };
  for (const auto& line : split(text ? *text : "", '\n')) {
    if (line == "#EXT-X-DISCONTINUITY") close_run();
    if (line.starts_with("#EXTINF:")) inf = std::atof(line.c_str() + 8);
    if (!line.starts_with("seg")) continue;
    if (body.empty()) run_at = at;
    body += fmt::format("#EXTINF:{:.6f},\n{}\n", inf, line);
    at += inf;
  }
  close_run();
  return runs;
}

// The presentation times FFprobe reads for one stream ("v", "a"), sorted,
// each with its duration.
std::vector<std::pair<double, double>> stream_times(const std::string& file,
                                                    std::string_view stream) {
  std::vector<std::pair<double, double>> out;
  for (const auto& line :
       split(ffprobe_out({"-v", "error", "-select_streams", std::string(stream), "-show_entries",
                          "packet=pts_time,duration_time", "-of", "csv=p=0", file}),
             '\n')) {
    auto f = split(line, ',');
    if (f.size() < 2 || f[0] == "N/A") continue;
    out.emplace_back(std::atof(f[0].c_str()), std::atof(f[1].c_str()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The earliest time of a file's stream, in seconds, as FFprobe reads its
// packets or decodes its frames; -1 when it has none.
double first_time(const std::string& file, std::string_view stream, bool decoded) {
  const std::string entries = decoded ? "frame=pts_time" : "packet=pts_time";
  double first = -1;
  for (const auto& line : split(ffprobe_out({"-v", "error", "-select_streams", std::string(stream),
                                             "-show_entries", entries, "-of", "csv=p=0", file}),
                                '\n')) {
    // Only time lines: a side-data section or a missing time is no time.
    std::string_view t = trim(line);
    if (t.empty() || (t[0] != '-' && (t[0] < '0' || t[0] > '9'))) continue;
    const double v = std::atof(std::string(t).c_str());
    if (first < 0 || v < first) first = v;
  }
  return first;
}

// FFmpeg reads each run of a copied play with its picture after its sound
// as the file has them: run by run, the run's first picture (a keyframe of
// the file) placed at that keyframe's time puts the run's first sound on a
// sound frame of the file no earlier than the keyframe decodes, and every
// run's sound goes on where the last one's ended. (Negative composition
// offsets made FFmpeg show each run's picture two frames late.)
TEST(EventSession, CopiedRunsKeepPictureAndSoundAsTheFileDoes) {
  for (bool first_end_known : {true, false}) {
    SCOPED_TRACE(first_end_known ? "first run ends on a keyframe" : "first run cut by length");
    EventFixture f(0s, 4, 10s);
    Spec spec = bframe_remux(0);
    auto finder = std::static_pointer_cast<ListedFinder>(spec.keyframes);
    if (!first_end_known) spec.keyframes = std::make_shared<FirstLookAheadMisses>(spec.keyframes);
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    std::string last = watch(**s);
    ASSERT_TRUE(closed(last)) << last;
    ASSERT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
    std::vector<RunPlaylist> runs = run_playlists(**s);
    ASSERT_GE(runs.size(), 3u);
    auto source_sound = stream_times(bframe_film(), "a");
    ASSERT_FALSE(source_sound.empty());
    const double frame = source_sound[1].first - source_sound[0].first;
    double sound_end = -1;
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(fmt::format("run {} at {:.3f} s", i, runs[i].at));
      auto picture = stream_times(runs[i].path, "v");
      auto sound = stream_times(runs[i].path, "a");
      ASSERT_FALSE(picture.empty() || sound.empty());
      // The keyframe the run begins on: the one nearest its place.
      const Keyframe* key = &finder->all().front();
      for (const auto& k : finder->all())
        if (std::abs(k.us / 1e6 - runs[i].at) < std::abs(key->us / 1e6 - runs[i].at)) key = &k;
      double to_file = key->us / 1e6 - picture.front().first;
      double first_sound = sound.front().first + to_file;
      EXPECT_GE(first_sound, (key->us - key->lead_us) / 1e6 - 1e-3);
      EXPECT_LE(first_sound, key->us / 1e6 + 1e-3);
      double nearest = 1e9;
      for (const auto& [t, d] : source_sound)
        nearest = std::min(nearest, std::abs(t - first_sound));
      EXPECT_LE(nearest, 1e-3);
      if (sound_end >= 0) {
        EXPECT_NEAR(first_sound, sound_end, frame / 2);
      }
      sound_end = sound.back().first + sound.back().second + to_file;
    }
  }
}

// The look-up for the keyframe at or before a start answers nothing: a
// keyframe further back than it looks, or its wait ran out.
class NoKeyframeBefore final : public KeyframeFinder {
 public:
  NoKeyframeBefore(std::shared_ptr<KeyframeFinder> inner, Error answer)
      : inner_(std::move(inner)), answer_(std::move(answer)) {}
  Result<Keyframe> at_or_after(const Context& ctx, int64_t t_us) override {
    return inner_->at_or_after(ctx, t_us);
  }
  Result<Keyframe> at_or_before(const Context&, int64_t) override { return fail(answer_); }

 private:
  std::shared_ptr<KeyframeFinder> inner_;
  Error answer_;
};

// A copied play's start is the stream's own: the first picture served is
// the source's picture at the session's start, and the start line adds up
// to the time asked, whether or not the start's keyframe was found before
// the run (a seek FFmpeg lands on the keyframe before all the same).
TEST(EventSession, CopiedStartIsTheFirstPictureServed) {
  enum class Finder { Listed, None, TooFarBack, OutOfTime };
  struct Case {
    const char* name;
    int64_t want_ms;
    int64_t start_ms;
    Finder finder = Finder::Listed;
  };
  const Case cases[] = {
      {"between keyframes", 21'000, 20'021},
      {"on a keyframe", 32'021, 32'021},
      {"no finder", 21'000, 20'021, Finder::None},
      {"no keyframe near before", 23'500, 20'021, Finder::TooFarBack},
      {"the look-up out of time", 9'000, 8'021, Finder::OutOfTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventFixture f(0s);
    Spec spec = bframe_remux(c.want_ms);
    if (c.finder == Finder::None) spec.keyframes = nullptr;
    if (c.finder == Finder::TooFarBack)
      spec.keyframes =
          std::make_shared<NoKeyframeBefore>(spec.keyframes, Error(kErrNoKeyframeNear));
    if (c.finder == Finder::OutOfTime)
      spec.keyframes = std::make_shared<NoKeyframeBefore>(
          spec.keyframes, Error(ErrorKind::DeadlineExceeded, "keyframe wait ran out"));
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->start_ms, c.start_ms);
    auto text = (*s)->event_playlist();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(fmt::format("#EXT-X-START:TIME-OFFSET={:.3f},PRECISE=YES\n",
                                     static_cast<double>(c.want_ms - c.start_ms) / 1000)),
              std::string::npos)
        << *text;
    const std::string piece = first_segment_file(**s, f.dir);
    ASSERT_FALSE(piece.empty()) << "no first segment within a minute";
    // Just before the start, so that an exact seek takes the start's own
    // picture in.
    EXPECT_EQ(first_picture(piece), first_picture(bframe_film(), c.start_ms - 1));
  }
}

// A 30 s recording as a tuner's transport stream: B-frame H.264 (a
// keyframe each 60 pictures, 2.5 s) and AAC.
void make_recording(const std::string& ts) {
  make_lavfi_film(ts, 30,
                  {"-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-keyint_min", "60",
                   "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"});
}

// A recording's keyframes: when each shows and decodes on its stream's own
// clock, the byte each begins at, and when it shows from where that clock
// starts (the earliest packet).
struct RecordingKey {
  double pts = 0, dts = 0;
  int64_t pos = 0;
  int64_t from_origin_us = 0;
};
std::vector<RecordingKey> recording_keyframes(const std::string& ts) {
  double origin = 0;
  std::vector<RecordingKey> keyframes;
  std::istringstream in(
      ffprobe_out({"-v", "error", "-select_streams", "v:0", "-show_entries",
                   "packet=pts_time,dts_time,pos,flags:format=start_time", "-of", "csv", ts}));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ',');
    if (f[0] == "packet" && f.size() >= 5 && f[4].starts_with("K"))
      keyframes.push_back({.pts = std::atof(f[1].c_str()),
                           .dts = std::atof(f[2].c_str()),
                           .pos = std::atoll(f[3].c_str())});
    if (f[0] == "format" && f.size() >= 2) origin = std::atof(f[1].c_str());
  }
  for (RecordingKey& k : keyframes) k.from_origin_us = std::llround((k.pts - origin) * 1e6);
  return keyframes;
}

// A growing recording's opener as the recording routes' is: at the byte
// the recording's rate puts the start at.
GrowingOpener recording_opener(const std::string& ts, const Context& finished) {
  const int64_t size = static_cast<int64_t>(fs::file_size(ts));
  return [ts, size, finished](const Context& ctx, int64_t start_ms) -> Result<GrowingInput> {
    auto stream =
        TRY(growing::open(ctx, ts, growing::seek_offset(size, 30'000, start_ms), finished));
    return GrowingInput{.reader = std::move(stream), .start_ms = start_ms};
  };
}

// A copied play of a growing recording from start_ms.
Spec growing_copy_spec(const std::string& ts, int64_t start_ms, const Context& finished) {
  Spec spec = transcode_spec("/nonexistent/recording.ts");
  spec.mode = Mode::Remux;
  spec.start_ms = start_ms;
  spec.video = {.codec = "h264", .copy = true};
  spec.audio = {.index = 1, .codec = "aac", .copy = true};
  spec.growing = recording_opener(ts, finished);
  return spec;
}

// A recording read while it grows begins at a byte guessed from its rate,
// as the recording routes open it, and copied video at the first keyframe
// after that byte: the session starts at that picture's own time on the
// recording's clock, and the first picture served is the recording's
// picture there.
TEST(EventSession, CopiedGrowingStartIsTheFirstPictureServed) {
  testing::TempDir media;
  const std::string ts = media.file("recording.ts");
  make_recording(ts);
  const int64_t size = static_cast<int64_t>(fs::file_size(ts));
  const std::vector<RecordingKey> keyframes = recording_keyframes(ts);
  const std::vector<std::pair<double, double>> source_sound = stream_times(ts, "a:0");
  ASSERT_GE(source_sound.size(), 2u);
  const double sound_frame = source_sound[1].first - source_sound[0].first;
  ASSERT_GE(keyframes.size(), 10u) << "a keyframe each 60 pictures";
  CancelSource finished(Context{});
  finished.cancel();
  for (int64_t want_ms : {13'500, 22'000}) {
    SCOPED_TRACE(want_ms);
    const int64_t offset = growing::seek_offset(size, 30'000, want_ms);
    auto kf = std::find_if(keyframes.begin(), keyframes.end(),
                           [&](const RecordingKey& k) { return k.pos >= offset; });
    ASSERT_NE(kf, keyframes.end());
    const int64_t picture_ms = (kf->from_origin_us + 999) / 1000;

    EventFixture f(0s);
    auto s = f.m->start(Context{}, growing_copy_spec(ts, want_ms, finished.context()));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->start_ms, picture_ms);
    auto text = (*s)->event_playlist();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(fmt::format(
                  "#EXT-X-START:TIME-OFFSET={:.3f},PRECISE=YES\n",
                  static_cast<double>(std::max<int64_t>(want_ms - picture_ms, 0)) / 1000)),
              std::string::npos)
        << *text;
    const std::string piece = first_segment_file(**s, f.dir);
    ASSERT_FALSE(piece.empty()) << "no first segment within a minute";
    EXPECT_EQ(first_picture(piece), first_picture(ts, picture_ms - 1));
    // Picture and sound as the recording has them, read from the packets
    // and from what decodes: the first picture placed at its keyframe's own
    // time puts the first sound on a sound frame of the recording, from
    // where that keyframe decodes (a stream copy keeps the sound from
    // there, as every copied run's), not up to a GOP (2.5 s) before it
    // where the input's first byte happened to be, nor two pictures off as
    // FFmpeg read negative composition offsets.
    for (bool decoded : {false, true}) {
      SCOPED_TRACE(decoded ? "decoded" : "packets");
      const double picture = first_time(piece, "v:0", decoded);
      const double sound = first_time(piece, "a:0", decoded);
      ASSERT_TRUE(picture >= 0 && sound >= 0);
      const double first_sound = sound + (kf->pts - picture);
      EXPECT_GE(first_sound, kf->dts - 1e-3);
      EXPECT_LT(first_sound, kf->dts + sound_frame);
      double nearest = 1e9;
      for (const auto& [t, d] : source_sound)
        nearest = std::min(nearest, std::abs(t - first_sound));
      EXPECT_LE(nearest, 1e-3);
    }
    // The segment holds as much of one as of the other within the
    // picture's reorder delay, which the sound begins ahead of it and the
    // segment's cut before the next keyframe takes back.
    auto span = [&](std::string_view stream) {
      double sum = 0;
      for (auto [pts, duration] : stream_times(piece, stream)) sum += duration;
      return sum;
    };
    const double video = span("v:0");
    ASSERT_GT(video, 1.0);
    EXPECT_NEAR(span("a:0"), video, kf->pts - kf->dts);
  }
}

// A converted play of a growing recording entered part way begins on the
// recording's picture shown at or before the time asked, as a file's
// does, wherever the input's first byte falls (after that GOP's keyframe
// too): the start answers that picture's time, not the time asked, and
// the first segment shows a picture first at that time on the session's
// clock.
TEST(EventSession, ConvertedGrowingStartIsThePictureShownAtTheTimeAsked) {
  testing::TempDir media;
  const std::string ts = media.file("recording.ts");
  make_recording(ts);
  const double origin = std::atof(
      ffprobe_out({"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", ts})
          .c_str());
  std::vector<double> pictures;
  for (const auto& [pts, duration] : stream_times(ts, "v:0")) pictures.push_back(pts - origin);
  std::sort(pictures.begin(), pictures.end());
  ASSERT_GE(pictures.size(), 600u);
  CancelSource finished(Context{});
  finished.cancel();
  // Between two pictures just after a keyframe (at 12.5 s), on a picture's
  // own millisecond, and late in a GOP.
  for (int64_t want_ms : {12'510, 13'500, 14'990}) {
    SCOPED_TRACE(want_ms);
    const auto after = std::upper_bound(pictures.begin(), pictures.end(), want_ms / 1000.0 + 1e-6);
    ASSERT_NE(after, pictures.begin());
    const double picture = *(after - 1);
    const int64_t picture_ms = static_cast<int64_t>(std::floor(picture * 1000 + 1e-3));

    Spec spec = transcode_spec("/nonexistent/recording.ts");
    spec.start_ms = want_ms;
    spec.audio = {.index = 1, .codec = "aac", .copy = true};
    spec.growing = recording_opener(ts, finished.context());
    EventFixture f(0s);
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->start_ms, picture_ms) << "the picture at " << picture << " s";
    const std::string piece = first_segment_file(**s, f.dir);
    ASSERT_FALSE(piece.empty()) << "no first segment within a minute";
    EXPECT_NEAR(first_time(piece, "v:0", true), picture + kEventClockUs / 1e6, 1e-3);
  }
}

// Each run going on from a growing recording's copied run begins on the
// keyframe the last one's kept segments ended on, found on the recording's
// clock, whatever byte the recording's rate puts it at: read whole, the
// play holds the recording's packets from its first picture once, no GOP
// repeated or missing at a seam.
TEST(EventSession, CopiedGrowingRunsJoinWithoutARepeatedOrMissingGop) {
  testing::TempDir media;
  const std::string ts = media.file("recording.ts");
  make_recording(ts);
  const int64_t size = static_cast<int64_t>(fs::file_size(ts));
  const std::vector<RecordingKey> keyframes = recording_keyframes(ts);
  ASSERT_GE(keyframes.size(), 10u);
  CancelSource finished(Context{});
  finished.cancel();
  for (int64_t want_ms : {0, 4'000}) {
    SCOPED_TRACE(want_ms);
    const int64_t offset = want_ms == 0 ? 0 : growing::seek_offset(size, 30'000, want_ms);
    auto kf = std::find_if(keyframes.begin(), keyframes.end(),
                           [&](const RecordingKey& k) { return k.pos >= offset; });
    ASSERT_NE(kf, keyframes.end());
    EventFixture f(0s, 4, 7s);
    auto s = f.m->start(Context{}, growing_copy_spec(ts, want_ms, finished.context()));
    ASSERT_TRUE(s) << s.error().message();
    std::string last = watch(**s);
    ASSERT_TRUE(closed(last)) << last;
    ASSERT_FALSE((*s)->err().has_value()) << (*s)->err()->message();
    const int64_t runs = f.lines->count("ffmpeg event run");
    EXPECT_GE(runs, 3);
    EXPECT_EQ(f.lines->count("growing run: the keyframe to go on from is not found"), 0);
    const std::string playlist = playlist_copy(**s);
    // The recording's pictures from the first served, and its sound from
    // where that picture decodes.
    int64_t pictures = 0, sounds = 0;
    for (auto [pts, d] : stream_times(ts, "v:0")) pictures += pts >= kf->pts - 1e-3;
    for (auto [pts, d] : stream_times(ts, "a:0")) sounds += pts >= kf->dts - 1e-3;
    // Each run's cut may move the seam by at most one frame.
    EXPECT_LE(std::llabs(track(playlist, "v").packets - pictures), runs);
    EXPECT_LE(std::llabs(track(playlist, "a").packets - sounds), runs);
  }
}

// A converted play starts on the source's own picture at its start: the
// first picture decoded from its first segment is the clip's picture at the
// session's start, within one frame (the clip has 24 a second, from 0).
TEST(EventSession, ConvertedStartIsTheSourcePictureAtTheStart) {
  for (int64_t want_ms : {20'500, 7'000}) {
    SCOPED_TRACE(want_ms);
    EventFixture f(0s);
    Spec spec = transcode_spec();
    spec.start_ms = want_ms;
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    const int64_t start_ms = (*s)->start_ms;
    const std::string piece = first_segment_file(**s, f.dir);
    ASSERT_FALSE(piece.empty()) << "no first segment within a minute";
    auto served = small_pictures(piece, 1);
    ASSERT_EQ(served.size(), 1u);
    auto source = small_pictures(clip(), static_cast<int>((start_ms + 2'000) * 24 / 1000));
    ASSERT_GT(source.size(), static_cast<size_t>(start_ms * 24 / 1000));
    const double best_ms = static_cast<double>(closest(source, served[0])) * 1000 / 24;
    EXPECT_NEAR(best_ms, static_cast<double>(start_ms), 1000.0 / 24)
        << "session start " << start_ms;
  }
}

// An event play's master names the video as its stream's parameter sets
// do once its first segment is made: a constrained baseline picture is
// 42C0 at the level the encoder chose, not the 42E01E a profile table
// gave; the sound's entry stays as decided.
TEST(EventSession, TheMasterNamesTheVideoByItsParameterSets) {
  testing::TempDir films;
  const std::string film = films.file("baseline.mp4");
  make_lavfi_film(film, 6,
                  {"-c:v", "libx264", "-profile:v", "baseline", "-g", "48", "-c:a", "aac"});
  const int level = std::atoi(
      std::string(trim(ffprobe_out({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=level", "-of", "csv=p=0", film})))
          .c_str());
  ASSERT_GT(level, 0);
  EventFixture f(0s);
  Spec spec = transcode_spec(film);
  spec.mode = Mode::Remux;
  spec.video = {.codec = "h264", .copy = true};
  spec.audio = {.index = 1, .codec = "aac", .copy = true};
  spec.event_master = std::make_shared<const OneVariant>(
      OneVariant{.media = "index.m3u8", .bandwidth = 500'000, .codecs = "avc1.42E01E,mp4a.40.2"});
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE((*s)->event_master().find(fmt::format("CODECS=\"avc1.42C0{:02X},mp4a.40.2\"", level)),
            std::string::npos)
      << (*s)->event_master();
}

}  // namespace
}  // namespace vc::playback
