#include "api/playback/session_media.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "activity/tracker.h"
#include "api/frame/links_off.h"
#include "api/people_fixture.h"
#include "auth/request_credentials.h"
#include "base/io.h"
#include "base/text.h"
#include "http/server.h"
#include "httpx/httpx.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_off.h"
#include "playback/sessions/session_testing.h"
#include "playback/vod/rendition_cache.h"
#include "playback/vod/vod.h"
#include "probe/probe.h"
#include "trickplay/generator.h"
#include "trickplay/trickplay_testing.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sent;

// The links of a server without an upload limiter or a subtitle converter.
UploadPacingOff no_pacing;
// Used by tests that call the routes without a frame, which would otherwise supply this link.
PacedPlaysOff no_paced_plays;
SubtitleConverterOff no_converter;
// Reports that no transcoder is available, so the session route answers "404 page not found"
// before it looks for a session.
playback::TranscoderOff no_transcoder;
// The downloads of a server without online subtitles: none.
const DownloadedSubtitles kNoDownloads = [](const Context&, int64_t, int64_t) {
  // With no download found, a track named d and a number is a 404.
  return std::optional<DownloadedSubtitle>();
};

// Makes the missing parent folders first and replaces a file that is already there.
void write_file(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The event route appends the name to the session's folder, so this check is what keeps a request
// inside it. It must match whole names: a prefix or suffix match would let "index.m3u8.tmp" or a
// path with ".." through.
TEST(SessionMediaName, OnlyWholeNamesOfTheListPass) {
  struct Case {
    std::string_view name;
    bool served;
  };
  // The served names cover both kinds of session, so a name that passes here can still be a 404
  // later: a VOD play has no seg00000.m4s. The newline case catches a pattern whose end anchor
  // also matches before a final line break.
  const Case cases[] = {
      {"index.m3u8", true},
      {"init.mp4", true},
      {"seg00000.m4s", true},
      {"seg12345.m4s", true},
      {"master.m3u8", true},
      {"video.m3u8", true},
      {"audio.m3u8", true},
      {"audio-init.mp4", true},
      {"v00007.m4s", true},
      {"a99999.m4s", true},
      {"sub-s3.m3u8", true},
      {"sub-x0.m3u8", true},
      {"sub-d120.m3u8", true},
      {"sub-s3-00004.vtt", true},
      {"iframes.m3u8", true},
      {"iframes.mp4", true},
      {"lead-init.mp4", true},
      {"init-00001.mp4", true},
      {"init-12345.mp4", true},
      // Near misses: digit counts, letters, case, suffixes and prefixes.
      {"seg0001.m4s", false},
      {"init-00000.mp4", false},
      {"init-0001.mp4", false},
      {"init-000001.mp4", false},
      {"init.mp4.part", false},
      {"init-00001.mp4.part", false},
      {"seg000001.m4s", false},
      {"seg0000a.m4s", false},
      {"b00001.m4s", false},
      {"Index.m3u8", false},
      {"index.m3u8.tmp", false},
      {"index.m3u8.snapshot-0123456789abcdef", false},
      {"xindex.m3u8", false},
      {"index.m3u8 ", false},
      {"index.m3u8\n", false},
      {"sub-s.m3u8", false},
      {"sub-q1.m3u8", false},
      {"sub-s1-0001.vtt", false},
      {"sub-s1-00001-00001.vtt", false},
      {"sub-s1.vtt", false},
      {"notes.txt", false},
      {"", false},
      // Ways out of the session folder.
      {"..", false},
      {"../index.m3u8", false},
      {"index.m3u8/..", false},
      {"/etc/passwd", false},
      {"..%2findex.m3u8", false},
      {"seg00001.m4s/../../x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(session_media_name(c.name), c.served);
  }
}

// A player fetches the URIs of a playlist without the header or query that admitted the playlist
// itself, so the token must travel on each of them, inside quoted attributes as well as on plain
// lines.
TEST(TokenizePlaylist, EveryUriCarriesTheToken) {
  struct Case {
    std::string_view name;
    std::string_view playlist;
    std::string_view token;
    std::string_view want;
  };
  // The escaping case has to keep the token whole inside a query: a space becomes +, and / + = &
  // become %2F %2B %3D %26, while ~ . _ - stay. Unescaped, the & would end the token early. Its
  // input has no final line break, and none is added.
  const Case cases[] = {
      {"uri lines and the map's quoted uri",
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2.000,\nseg00000.m4s\n", "m1.abc",
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4?access_token=m1.abc\"\n#EXTINF:2.000,\n"
       "seg00000.m4s?access_token=m1.abc\n"},
      {"crlf line ends become lf; empty lines stay",
       "#EXTM3U\r\n\r\nseg00000.m4s\r\n#EXT-X-ENDLIST\r\n", "t",
       "#EXTM3U\n\nseg00000.m4s?access_token=t\n#EXT-X-ENDLIST\n"},
      {"a uri with a query gets &", "#EXTM3U\nvideo.m3u8?rung=2\n", "t",
       "#EXTM3U\nvideo.m3u8?rung=2&access_token=t\n"},
      {"several quoted attributes, others left alone",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,NAME=\"English\",URI=\"sub-s3.m3u8\"\n"
       "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframes.m3u8?x=1\"\n",
       "t",
       "#EXT-X-MEDIA:TYPE=SUBTITLES,NAME=\"English\",URI=\"sub-s3.m3u8?access_token=t\"\n"
       "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframes.m3u8?x=1&access_token=t\"\n"},
      {"an unquoted or unclosed uri attribute is not touched",
       "#EXT-X-KEY:URI=key.bin\n#EXT-X-MAP:URI=\"init.mp4\n", "t",
       "#EXT-X-KEY:URI=key.bin\n#EXT-X-MAP:URI=\"init.mp4\n"},
      {"the token is escaped as a query value", "seg00000.m4s", "a b/c+d=e&f~g.h_i-j",
       "seg00000.m4s?access_token=a+b%2Fc%2Bd%3De%26f~g.h_i-j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(tokenize_playlist(c.playlist, c.token), c.want);
  }
}

// An answer counts when it carried the file's last byte in full. For "bytes 500-999/1000" three
// things must agree with a file of 1000 bytes: the end 999 is 1000 - 1, the total is 1000, and the
// body is 999 - 500 + 1 = 500 bytes long. With 499 bytes sent it does not count.
TEST(DeliveredToEnd, ContentRangeMustEndAtTheLastByteAndMatchTheBody) {
  struct Case {
    std::string_view name;
    bool cancelled;
    int status;
    std::string_view range;
    // The body bytes that went out, which can be fewer than the range announced.
    int64_t bytes;
    bool want;
  };
  const Case cases[] = {
      {"whole body", false, 200, "", 1000, true},
      {"cancelled", true, 200, "", 1000, false},
      {"refused", false, 416, "", 1000, false},
      {"not modified", false, 304, "", 0, false},
      {"first half", false, 206, "bytes 0-499/1000", 500, false},
      {"the rest", false, 206, "bytes 500-999/1000", 500, true},
      {"the rest, cut short", false, 206, "bytes 500-999/1000", 499, false},
      {"another size", false, 206, "bytes 500-999/1001", 500, false},
      {"another unit", false, 206, "items 500-999/1000", 500, false},
      {"unknown size", false, 206, "bytes 500-999/*", 500, false},
      {"no range", false, 206, "bytes /1000", 500, false},
      {"signed numbers", false, 206, "bytes +500-999/1000", 500, false},
      {"a range on a 200 does not count", false, 200, "bytes 500-999/1000", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The last argument is the size of the file itself, so a Content-Range that names 1001 is
    // caught.
    EXPECT_EQ(delivered_to_end(c.cancelled, c.status, c.range, c.bytes, 1000), c.want);
  }
}

// One file of 1000 known bytes, served through serve_shared. Its result matters to the event
// route, which reports a segment as requested to the session only when this returns true.
class ServeShared : public ::testing::Test {
 protected:
  void SetUp() override {
    // The letters repeat every 26 bytes, so a slice that starts a few bytes off differs from the
    // expected one. The byte at 500 is 'g', since 500 % 26 = 6.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    write_file(path_, content_);
  }
  vc::testing::TempDir dir_;
  // Declared after dir_, because members are initialised in order of declaration and this one
  // needs the folder.
  std::string path_ = dir_.file("seg00003.m4s");
  std::string content_;
};

TEST_F(ServeShared, DeliveryCountsOnlyAnAnswerThatReachedTheLastByte) {
  struct Case {
    std::string_view name;
    std::string_view range;
    int status;
    // With length, the slice of the file the body must equal: "bytes=-10" means the last ten
    // bytes, so it starts at 990.
    size_t first;
    size_t length;
    bool delivered;
  };
  const Case cases[] = {
      {"whole file", "", 200, 0, 1000, true},
      {"first half", "bytes=0-499", 206, 0, 500, false},
      {"then the rest", "bytes=500-999", 206, 500, 500, true},
      {"the rest, open ended", "bytes=500-", 206, 500, 500, true},
      {"the last bytes", "bytes=-10", 206, 990, 10, true},
      {"the middle", "bytes=100-199", 206, 100, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    testing::TestRequest treq{.target = "/x"};
    // An empty range sends no header at all, which is what asks for the whole file.
    if (!c.range.empty()) treq.headers.emplace_back("Range", std::string(c.range));
    http::Request req = testing::make_request(treq);
    http::ResponseRecorder w;
    // The half that starts at 0 is served correctly and still returns false; the half that ends at
    // byte 999 returns true on its own, whether or not the first was ever asked for.
    EXPECT_EQ(serve_shared(req, w, path_), c.delivered);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), content_.substr(c.first, c.length));
  }
}

TEST_F(ServeShared, CancelledMissingAndNotModifiedAreNotDelivered) {
  {
    SCOPED_TRACE("cancelled");
    http::Request req = testing::make_request({.target = "/x"});
    // The request gets a context that is already cancelled, as when the client left before the
    // answer was sent.
    CancelSource gone(req.context());
    gone.cancel();
    req.set_context(gone.context());
    http::ResponseRecorder w;
    // The result is false even though the file is there and readable.
    EXPECT_FALSE(serve_shared(req, w, path_));
  }
  {
    SCOPED_TRACE("not modified");
    http::ResponseRecorder first;
    http::Request req = testing::make_request({.target = "/x"});
    // A plain request first, to learn the time stamp the server gives the file; sent back
    // unchanged, it must produce a 304.
    ASSERT_TRUE(serve_shared(req, first, path_));
    const std::string stamp(first.headers().get("Last-Modified"));
    ASSERT_FALSE(stamp.empty());
    http::Request again =
        testing::make_request({.target = "/x", .headers = {{"If-Modified-Since", stamp}}});
    http::ResponseRecorder w;
    // A 304 carries no bytes, so it is no delivery, though the client may hold the file already.
    EXPECT_FALSE(serve_shared(again, w, path_));
    EXPECT_EQ(w.status(), 304);
  }
  {
    SCOPED_TRACE("missing");
    http::Request req = testing::make_request({.target = "/x"});
    http::ResponseRecorder w;
    // The event route looks for the file before it serves it, so there this 500 can arise only
    // when the file vanishes in between.
    EXPECT_FALSE(serve_shared(req, w, dir_.file("seg00004.m4s")));
    EXPECT_EQ(w.status(), 500);
    EXPECT_NE(w.body().find("seg00004.m4s"), std::string::npos) << w.body();
  }
}

// The length has to be known before the first byte is sent, so it is added up from the layout:
// HEAD 4, five bytes of the file, TAIL 4 and three bytes from memory make 16.
TEST(SendBody, LengthComesFromTheLayoutAndTheBodyIsClosed) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("piece.mp4");
  write_file(path, "0123456789");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<io::Fd> files;
  // The descriptor now belongs to the list and moves into the body with it; the test must not
  // close it.
  files.emplace_back(fd);
  playback::SegLayout layout;
  // Offset 2 and length 5 of "0123456789" are the bytes 23456.
  layout.boxes.push_back({.head = "HEAD", .data = {{.src = 0, .off = 2, .n = 5}}});
  // This span names no file: its bytes come from mem.
  layout.boxes.push_back({.head = "TAIL", .data = {{.n = 3, .mem = "xyz"}}});
  int done = 0;
  // The callback runs when the body is given up, which is where its holder can release what the
  // files needed. It is counted, because running it twice would be as wrong as not running it.
  playback::Body body(std::move(layout), std::move(files), [&] { ++done; });
  http::ResponseRecorder w;
  ASSERT_TRUE(send_body(w, body, "video/mp4").has_value());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "video/mp4");
  EXPECT_EQ(w.headers().get("Content-Length"), "16");
  EXPECT_EQ(w.body(), "HEAD23456TAILxyz");
  // The file span reached the response as a file range, not as bytes.
  EXPECT_EQ(w.files_sent(), (std::vector<http::FileRange>{{.offset = 2, .length = 5}}));
  (void)body.close();
  EXPECT_EQ(done, 1);
}

// Builds a box as MP4 stores it: a 32-bit size, highest byte first, that counts its own 8 header
// bytes, then the four-letter type and the payload. "styp" with "msdh" has size 12, written 00 00
// 00 0c.
std::string mp4_box(std::string_view type, std::string_view payload) {
  const uint32_t size = static_cast<uint32_t>(8 + payload.size());
  std::string out;
  // Shifts of 24, 16, 8 and 0 write the highest byte first, whatever the byte order of the
  // machine.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  out += type;
  out += payload;
  return out;
}

TEST(SendBody, FileSpansSentAsRangesGiveTheSameBytesAsTheLayout) {
  vc::testing::TempDir dir;
  // Two pieces, each a run of boxes with payloads large enough to span
  // several of the writer's pieces; the second's head is patched in memory.
  const std::string first = mp4_box("styp", "msdh") + mp4_box("moof", std::string(40, 'm')) +
                            mp4_box("mdat", std::string(200'000, 'a'));
  // An odd length, so the end does not fall on a round piece size.
  std::string payload(150'001, '\0');
  // The value moves by 7 per byte and comes round after 256 bytes, so a lost or doubled piece of
  // most sizes shows up.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string second = mp4_box("moof", std::string(24, 'n')) + mp4_box("mdat", payload);
  std::vector<io::Fd> files;
  playback::SegLayout layout;
  // Doubles as the file's place in the list: each layout is told which descriptor its spans refer
  // to, so the number must grow in step with the files pushed.
  int src = 0;
  for (const std::string& piece : {first, second}) {
    const std::string path = dir.file(fmt::format("r0-0000{}.m4s", src));
    write_file(path, piece);
    io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Reads through a borrowed descriptor; the file itself is handed over only after the layout is
    // read.
    io::FdReaderAt reader(fd.get());
    auto part = playback::read_layout(reader, static_cast<int64_t>(piece.size()), src++);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    // The boxes of both pieces are joined into one layout, which is then sent as one body.
    for (auto& b : part->boxes) layout.boxes.push_back(std::move(b));
    files.push_back(std::move(fd));
  }
  // Boxes 0 to 2 are the first piece, so box 3 is the second's moof. Head byte 8 is the first
  // after the box header: an 'n' in the file, a 'P' only in memory. Sending the file's own bytes
  // for this box would lose the change.
  layout.boxes[3].head[8] = 'P';
  const int64_t file_bytes = static_cast<int64_t>(first.size() + second.size());
  playback::Body body(std::move(layout), std::move(files), [] {});
  // Reads the whole body into memory first; the same body is sent afterwards, so reading must not
  // use it up.
  auto whole = body.bytes();
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_EQ(static_cast<int64_t>(whole->size()), file_bytes);
  EXPECT_EQ(whole->substr(0, first.size()), first);
  EXPECT_EQ((*whole)[first.size() + 8], 'P');

  http::ResponseRecorder w;
  ASSERT_TRUE(send_body(w, body, "video/mp4").has_value());
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(file_bytes));
  // Compared as a truth value, so that a failure does not print two strings of some 350,000 bytes.
  EXPECT_TRUE(w.body() == *whole) << "the sent body differs from the layout's bytes";
  // Every payload byte went as a file range; only heads were written.
  uint64_t ranged = 0;
  for (const http::FileRange& r : w.files_sent()) ranged += r.length;
  EXPECT_GE(ranged, 200'000u + 150'001u);
  // The file bytes outside the two mdat payloads are 12 + 48 + 8 + 32 + 8 = 108, so with the
  // payloads sent as ranges the rest stays below 200.
  EXPECT_LT(file_bytes - static_cast<int64_t>(ranged), 200);
}

// The choice between "ask again" and "failed" hangs on which error it is, not on its words or its
// kind. Wrapping adds "segment 3: " in front and must not hide the identity, while an error with
// the same text but another identity gets no Retry-After.
TEST(VodErrorAnswer, ErrorsMapByIdentityThroughWrapping) {
  struct Case {
    std::string_view name;
    Error err;
    // In order: the status, the text and the Retry-After value, empty when the header is not sent.
    MediaAnswer want;
    // Whether the caller should write a warning of its own. In this table that goes with the 503s
    // that have no Retry-After; the route notes the others as refusals.
    bool logged;
  };
  // The route deals with a stopped session before it asks this function, so there the player hears
  // how the play ended; the answer listed here is the one given without that knowledge.
  const Case cases[] = {
      {"unknown name",
       Error(playback::kVodNotFound).wrap("sub-s9.m3u8"),
       {404, "404 page not found", ""},
       false},
      {"a piece file gone from the folder",
       Error::from_errno(ENOENT, "open r0-00003.m4s"),
       {404, "404 page not found", ""},
       false},
      {"session stopped",
       Error(playback::kErrSessionStopped).wrap("segment 3"),
       {404, "playback session not found", ""},
       false},
      {"too many sessions",
       Error(playback::kErrTooManySessions).wrap("segment 3"),
       {503, "playback failed: segment 3: too many playback sessions", "5"},
       false},
      {"rendition cache busy",
       Error(playback::kErrRenditionBusy).wrap("segment 3"),
       {503, "playback failed: segment 3: rendition cache busy", "5"},
       false},
      {"ladder over its budget",
       Error(playback::kErrLadderBudget),
       {503, "playback failed: VOD ladder cannot meet its preparation budget", "5"},
       false},
      {"busy words without the identity",
       Error(ErrorKind::Busy, "rendition cache busy"),
       {503, "playback failed: rendition cache busy", ""},
       true},
      {"not found, but not a missing name",
       Error(playback::kNoSuchTrack),
       {503, "playback failed: no such track in the output", ""},
       true},
      {"a segment that waited too long",
       Error(playback::kSegmentNotReady).with_message("segment 4 not ready after 30s"),
       {503, "playback failed: segment 4 not ready after 30s", ""},
       true},
      {"anything else",
       Error::internal("segment 3 could not be made"),
       {503, "playback failed: segment 3 could not be made", ""},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Starts as the opposite of what is wanted, so the function has to set it in each case, also
    // when the answer is false.
    bool logged = !c.logged;
    EXPECT_EQ(vod_error_answer(c.err, &logged), c.want);
    EXPECT_EQ(logged, c.logged);
  }
}

// A converter that answers from a table and records what it was asked.
class StandInConverter final : public SubtitleConverter {
 public:
  Result<std::string> embedded(const Context&, int64_t file_id, const std::string&,
                               int64_t stream_index, std::string_view format) override {
    // Noted apart from the call text, so that a test can check which file was meant without
    // knowing its ID beforehand.
    files.push_back(file_id);
    return reply(fmt::format("embedded {} {}", stream_index, format));
  }
  Result<std::string> sidecar(const Context&, int64_t file_id, int64_t n, std::string_view format,
                              const playback::Sidecar& file) override {
    files.push_back(file_id);
    return reply(
        fmt::format("sidecar {} {} {}", n, format, fs::path(file.path).filename().string()));
  }
  // Takes no file ID, so nothing is added to files; which file a download belongs to has been
  // checked by then.
  Result<std::string> downloaded(const Context&, int64_t download_id, const std::string& path,
                                 std::string_view format) override {
    return reply(fmt::format("downloaded {} {} {}", download_id, path, format));
  }

  // Only records the jobs; failure has no effect on it.
  void prepare(int64_t file_id, const std::string& path, std::vector<SubtitleJob> jobs) override {
    prepared.emplace_back(fmt::format("{} {}", file_id, path), std::move(jobs));
  }

  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::vector<SubtitleJob>>> prepared;
  std::vector<int64_t> files;  // the file id of each call that names one
  // Once set, each conversion fails with it until a test clears it.
  std::optional<Error> failure;
  std::string text = "WEBVTT\n\n00:01:00.000 --> 00:02:30.000\nhello\n\n";

 private:
  Result<std::string> reply(std::string call) {
    // Recorded before the failure is looked at, so a failed conversion still shows up among the
    // calls.
    calls.push_back(std::move(call));
    if (failure) return fail(*failure);
    return text;
  }
};

// Picks the tracks worth converting before the player asks. Of the seven, only s3 and s4 qualify:
// s5 is a picture, s6 is burnt into the video, sX has no stream number, and x0 and d12 are not
// embedded. A VOD play also needs s3 as WebVTT, beside its own ASS; s4 is WebVTT already and is
// not listed twice.
TEST(SubtitleJobs, EmbeddedTextTracksAheadWithWebVttForVodPlays) {
  auto track = [](std::string id, std::string format, std::string source = "embedded") {
    return playback::SubtitleTrack{
        .id = std::move(id), .format = std::move(format), .source = std::move(source)};
  };
  playback::Decision d;
  d.subtitles = {track("s3", "ass"),
                 track("s4", "webvtt"),
                 track("s5", "image"),
                 track("s6", "webvtt"),
                 track("x0", "webvtt", "sidecar"),
                 track("sX", "webvtt"),
                 track("d12", "webvtt", "opensubtitles")};
  // The track would qualify but for this: drawn into the picture, it is not fetched by the player.
  d.burn_in = track("s6", "webvtt");
  struct Case {
    std::string_view playlist;
    std::vector<SubtitleJob> want;
  };
  const Case cases[] = {
      {"event", {{3, "ass"}, {4, "webvtt"}}},
      {"vod", {{3, "ass"}, {3, "webvtt"}, {4, "webvtt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.playlist));
    d.playlist = std::string(c.playlist);
    EXPECT_EQ(subtitle_jobs(d), c.want);
  }
  StandInConverter conv;
  db::MediaFile f{.id = 7, .path = "/m/a.mkv"};
  // The loop left the playlist at "vod", hence the three jobs expected below.
  prepare_subtitles(&conv, f, d);
  ASSERT_EQ(conv.prepared.size(), 1u);
  EXPECT_EQ(conv.prepared[0].first, "7 /m/a.mkv");
  EXPECT_EQ(conv.prepared[0].second.size(), 3u);
  prepare_subtitles(nullptr, f, d);  // no converter: nothing to hand it
}

// The frame over the real sign-in and limits services, with a playback
// manager, the stand-in converter and a library folder on disk.
class SessionMediaRoutes : public testing::PeopleRoutes {
 protected:
  void SetUp() override {
    PeopleRoutes::SetUp();
    // Only the software H.264 encoder is listed, so the tests do not depend on the machine's
    // graphics hardware.
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    manager_ = std::make_unique<playback::Manager>(
        "ffmpeg", dir_.file("transcode"), 60s, 4,
        log::Logger(std::make_shared<vc::testing::LogRecorder>()), caps,
        playback::ManagerOptions{.clock = &clock_,
                                 // The machine's free space is not what these tests are about.
                                 .resources = {.free = [](const std::string&) -> Result<uint64_t> {
                                   // Reports 2^40 free bytes each time, so a nearly full disk
                                   // cannot stop a session in the middle of a test.
                                   return uint64_t{1} << 40;
                                 }}});
    // Shared with the frame, so a test can read the calls and set failures while the routes use
    // the same object.
    converter_ = std::make_shared<StandInConverter>();
    rebuild(converter_);

    media_ = dir_.file("media");
    const int64_t lib = library("movie", media_);
    // One title the child may see and one it may not; the grown-up tests use the first as well.
    shown_ = file_of(lib, 901, "Quiet Brook", "G");
    hidden_ = file_of(lib, 902, "Harsh Night", "R");
    // Lies beside the video with its name as prefix, which makes it the sidecar track x0.
    write_file(media_ + "/Quiet Brook/Quiet Brook.en.srt", "1\n");
    probe::MediaInfo info;
    // One text track, one picture track, and one whose codec is text but which is marked as a
    // picture: the mark must win, so s5 is not served.
    info.subtitles = {{.index = 3, .codec = "subrip"},
                      {.index = 4, .codec = "hdmv_pgs_subtitle", .image = true},
                      {.index = 5, .codec = "subrip", .image = true}};
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?",
                         *probe::encode(info), shown_.id)
                    .has_value());
    // The copy made by file_of is older than the probe just stored, and the subtitle code reads
    // the tracks from the row it is given.
    shown_ = *q_->get_media_file(ctx_, shown_.id);
    // The kid's view takes in the new titles.
    ASSERT_TRUE(limits_->rebuild_all(ctx_).has_value());
  }

  // Builds a new frame around the same manager, people and limits, so sessions already started
  // stay known while the converter is exchanged.
  void rebuild(std::shared_ptr<SubtitleConverter> converter) {
    Deps d = server_set();
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.access = limits_.get();
    d.bus = &bus_;
    d.playback = manager_.get();
    // Without one, the Off form of a server that converts no subtitles.
    d.subtitles =
        converter ? std::move(converter)
                  : std::shared_ptr<SubtitleConverter>(std::make_shared<SubtitleConverterOff>());
    frame_ = New(std::move(d));
  }

  // Makes a title whole: the movie and its rating, a file on disk in a folder of its own, the
  // file's row and the link between them. The rating takes effect for the accounts only after the
  // limits are rebuilt.
  db::MediaFile file_of(int64_t lib, int64_t tmdb_id, std::string_view title,
                        std::string_view rating) {
    db::Movie m = movie(lib, tmdb_id, title);
    rated(m.id, "movies", rating);
    const std::string path = fmt::format("{}/{}/{}.mkv", media_, title, title);
    // The content is never decoded; the file merely has to exist where its row says.
    write_file(path, "video");
    db::MediaFile f = file(lib, path);
    link_movie(f.id, m.id);
    return f;
  }

  // write_subtitle on its own, with the stand-in and downloads of file 1.
  Sent subtitle(std::string_view track, std::string query = "") {
    // The route's own checks, whether the file is present and visible, are skipped here:
    // write_subtitle gets the shown file directly, so a 404 comes from the track's name or the
    // file's path.
    SessionMediaDeps d{.playback = no_transcoder,
                       .queries = *q_,
                       .tracker = activity::off(),
                       .upload = no_pacing,
                       .paced = no_paced_plays,
                       .subtitles = converter_,
                       .downloads = kNoDownloads};
    // Download 12 is of the shown file, 13 of the hidden one.
    d.downloads = [of = std::map<int64_t, int64_t>{{12, shown_.id}, {13, hidden_.id}}](
                      const Context&, int64_t file_id,
                      int64_t id) -> std::optional<DownloadedSubtitle> {
      auto it = of.find(id);
      // The download must belong to the file asked about. Download 13 exists, but for the hidden
      // file, so d13 asked of the shown one finds nothing.
      if (it == of.end() || it->second != file_id) return std::nullopt;
      return DownloadedSubtitle{.id = id,
                                .path = fmt::format("/data/subtitles-downloaded/{}.srt", id)};
    };
    http::Request req = testing::make_request({.target = "/x" + query});
    http::ResponseRecorder w;
    write_subtitle(req, w, track, d, shown_);
    return {.status = w.status(), .headers = w.headers(), .body = w.body()};
  }

  std::unique_ptr<playback::Manager> manager_;
  std::shared_ptr<StandInConverter> converter_;
  std::string media_;
  db::MediaFile shown_, hidden_;
};

// A track is a letter for its source, a number and a format: s for a stream in the file, x for a
// sidecar, d for a download. The format the converter is asked for is "webvtt" where the name says
// vtt.
TEST_F(SessionMediaRoutes, SubtitleTracksByNameTable) {
  struct Case {
    std::string_view track;
    int status;
    std::string_view call;  // what the converter was asked; "" for nothing
    std::string_view type;
  };
  // The twenty nines do not fit a 64-bit number and must be refused, not cut down to some other
  // stream. The names with a sign, a capital, a doubled suffix or a path in front are refused too.
  const Case cases[] = {
      {"s3.ass", 200, "embedded 3 ass", "text/x-ssa; charset=utf-8"},
      {"s3.vtt", 200, "embedded 3 webvtt", "text/vtt; charset=utf-8"},
      {"s4.vtt", 404, "", ""},  // a picture subtitle
      {"s5.vtt", 404, "", ""},  // marked as a picture whatever its codec
      {"s9.vtt", 404, "", ""},
      {"x0.vtt", 200, "sidecar 0 webvtt Quiet Brook.en.srt", "text/vtt; charset=utf-8"},
      {"x1.vtt", 404, "", ""},
      {"d12.vtt", 200, "downloaded 12 /data/subtitles-downloaded/12.srt webvtt",
       "text/vtt; charset=utf-8"},
      {"d13.vtt", 404, "", ""},  // another file's download
      {"S3.vtt", 404, "", ""},
      {"s3.srt", 404, "", ""},
      {"s.vtt", 404, "", ""},
      {"s3.vtt.vtt", 404, "", ""},
      {"s-3.vtt", 404, "", ""},
      {"s99999999999999999999.vtt", 404, "", ""},
      {"../s3.vtt", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.track));
    // Emptied for each case, or a call left over from the one before would pass for this one's.
    converter_->calls.clear();
    converter_->files.clear();
    Sent s = subtitle(c.track);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.call.empty()) {
      // A refused name must not cost a conversion, so the converter is not even asked.
      EXPECT_TRUE(converter_->calls.empty());
      EXPECT_EQ(s.body, "404 page not found\n");
    } else {
      EXPECT_EQ(converter_->calls, std::vector<std::string>{std::string(c.call)});
      for (int64_t id : converter_->files) EXPECT_EQ(id, shown_.id);
      EXPECT_EQ(s.headers.get("Content-Type"), c.type);
      EXPECT_EQ(s.headers.get("Cache-Control"), "private, max-age=3600");
      EXPECT_EQ(s.body, converter_->text);
    }
  }
}

TEST_F(SessionMediaRoutes, ConverterFailuresAnswerBusyOrBadGateway) {
  // Wrapped on purpose: the route has to recognise the error by identity. The player then gets a
  // fixed sentence without the "convert s3" prefix.
  converter_->failure = Error(playback::kErrTooManySubtitleConversions).wrap("convert s3");
  Sent busy = subtitle("s3.vtt");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.get("Retry-After"), "2");
  EXPECT_EQ(busy.body, "too many subtitle conversions; try again shortly\n");

  // An error without that identity is answered with its own text and no Retry-After, as waiting is
  // not known to help.
  converter_->failure = Error::internal("ffmpeg: exit status 1");
  Sent failed = subtitle("s3.vtt");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.headers.get("Retry-After"), "");
  EXPECT_EQ(failed.body, "ffmpeg: exit status 1\n");
}

// A play that starts partway into a file has its own clock from zero, so its cues have to move
// back by as much.
TEST_F(SessionMediaRoutes, ShiftMovesCuesEarlierOnlyWhenAboveZero) {
  converter_->text =
      "WEBVTT\n\n00:01:00.000 --> 00:02:30.000\nfirst\n\n"
      "00:01:40.000 --> 00:01:50.000\nended at 110 s\n\n"
      "00:01:50.000 --> 00:02:00.000\nended at 120 s\n\n";
  // 120000 ms is 120 s. The first cue, from 60 s to 150 s, becomes -60 to 30 and is cut to start
  // at 0. The second ends at 110 s and the third at exactly 120 s, so neither has anything left to
  // show and both are dropped.
  Sent shifted = subtitle("s3.vtt", "?shift=120000");
  EXPECT_EQ(shifted.body, "WEBVTT\n\n00:00:00.000 --> 00:00:30.000\nfirst\n\n");
  // Zero, a negative number and text that is not a whole number all leave the cues as they were,
  // rather than refusing the request.
  for (std::string_view q : {"", "?shift=0", "?shift=-5000", "?shift=soon", "?shift=1e5"}) {
    SCOPED_TRACE(std::string(q));
    EXPECT_EQ(subtitle("s3.vtt", std::string(q)).body, converter_->text);
  }
}

// The file is settled before the track is looked at, and all three refusals read the same, so the
// child cannot tell a hidden file from one that does not exist.
TEST_F(SessionMediaRoutes, SubtitleRouteChecksTheFileBeforeTheTrack) {
  struct Case {
    std::string_view name;
    int64_t who;
    std::string target;
  };
  const Case cases[] = {
      {"bad id", kid_, "/api/files/x1/subtitles/s3.vtt"},
      {"unknown file", grown_up_, "/api/files/999/subtitles/s3.vtt"},
      {"hidden file", kid_, fmt::format("/api/files/{}/subtitles/s3.vtt", hidden_.id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    converter_->calls.clear();
    Sent s = call(c.who, "GET", c.target);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "404 page not found\n");
    EXPECT_TRUE(converter_->calls.empty());
  }
  // The same child and track with a file it may see: without this, the 404s above could have
  // another cause.
  Sent seen = call(kid_, "GET", fmt::format("/api/files/{}/subtitles/s3.vtt", shown_.id));
  EXPECT_EQ(seen.status, 200) << seen.body;

  // The row remains but its status is no longer "present", which the route refuses before it asks
  // the converter.
  set_missing(shown_.id);
  Sent missing = call(kid_, "GET", fmt::format("/api/files/{}/subtitles/s3.vtt", shown_.id));
  EXPECT_EQ(missing.status, 404);
}

TEST_F(SessionMediaRoutes, AFileOutsideItsLibraryFolderIsNotServed) {
  // A link inside the library that leads out of it.
  const std::string outside = dir_.file("elsewhere");
  // The target really exists, so the 404s below are not those of a missing file.
  fs::create_directories(outside);
  write_file(outside + "/Leak.mkv", "video");
  fs::create_symlink(outside, media_ + "/Leak");
  // By its text the path lies in the library; only following the link shows that it leads out.
  // Just the copy in memory is changed, which is enough, as subtitle() hands over that copy.
  shown_.path = media_ + "/Leak/Leak.mkv";
  Sent linked = subtitle("s3.vtt");
  EXPECT_EQ(linked.status, 404);
  // The same file by way of "..", where the text starts with the library folder but the resolved
  // path does not.
  shown_.path = media_ + "/../elsewhere/Leak.mkv";
  Sent dotted = subtitle("s3.vtt");
  EXPECT_EQ(dotted.status, 404);
  EXPECT_TRUE(converter_->calls.empty());
}

TEST_F(SessionMediaRoutes, WithoutAConverterTheRouteAnswers404AndPreparesNothing) {
  rebuild(nullptr);
  Sent s = call(grown_up_, "GET", fmt::format("/api/files/{}/subtitles/s3.vtt", shown_.id));
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "404 page not found\n");
  EXPECT_TRUE(converter_->calls.empty());
}

// Copies the H.264 picture and the first sound track instead of encoding them. A test that counts
// bytes must begin its play under the same play ID, as that is how the route names the play to the
// tracker.
playback::Spec remux_spec(int64_t file_id, int64_t user_id) {
  playback::Spec s{.file_id = file_id,
                   .play_id = "p1",
                   .user_id = user_id,
                   .path = playback::clip(),
                   .mode = playback::Mode::Remux};
  s.video = {.codec = "h264", .copy = true};
  s.audio = {.index = 0, .copy = true};
  return s;
}

// The real server on loopback in front of the frame, and an event session of
// the clip made by the real FFmpeg.
class SessionMediaOverHttp : public SessionMediaRoutes {
 protected:
  void SetUp() override {
    SessionMediaRoutes::SetUp();
    // Takes the handler of the frame as built by now; calling rebuild later is no way to change
    // what this server answers.
    auto server = http::Server::create({.host = "127.0.0.1"}, frame_.router->handler());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    http_ = std::move(*server);
    // Started at the manager itself, so no start route and none of its checks are involved.
    auto s = manager_->start(ctx_, remux_spec(shown_.id, grown_up_));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    session_ = *s;
    // The token comes from the grown-up's sign-in and therefore stands for that person in a URL.
    auto token = auth_->media_token_for(ctx_, tokens_[grown_up_]);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    media_token_ = token->token;
  }
  void TearDown() override {
    // The sessions end first, so a request still waiting for one of their files is answered
    // instead of holding up the shutdown, which gets five seconds.
    manager_->stop_all();
    // The server is missing when SetUp failed before it was made; TearDown still runs then.
    if (http_) (void)http_->shutdown(std::chrono::steady_clock::now() + 5s);
  }

  std::string url(std::string_view session, std::string_view name) const {
    return fmt::format("http://127.0.0.1:{}/api/playback/{}/{}", http_->port(), session, name);
  }
  // Person 0 sends no Authorization header, for requests admitted by a token in the URL or by
  // nothing. A transport error fails the test here and gives an empty answer, so callers need no
  // check of their own.
  httpx::Response fetch(std::string method, std::string target, int64_t who = 0) {
    httpx::Request r{.method = std::move(method), .url = std::move(target)};
    if (who != 0) r.headers.push_back({"Authorization", "Bearer " + tokens_[who]});
    auto got = client_.send(ctx_, r);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : httpx::Response{};
  }

  std::unique_ptr<http::Server> http_;
  httpx::Client client_;
  std::shared_ptr<playback::Session> session_;
  std::string media_token_;
};

TEST_F(SessionMediaOverHttp, EventPlaylistAndSegmentsCarryTheMediaTokenThatAdmittedThem) {
  const std::string query = "?access_token=" + media_token_;
  // May arrive before FFmpeg has written a playlist; the route then holds the request until there
  // is one, so no wait is needed here.
  httpx::Response list = fetch("GET", url(session_->id, "index.m3u8") + query);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.header("Cache-Control"), "no-store");
  const std::string suffix = "access_token=" + media_token_;
  std::string init, first;
  int uris = 0;
  for (const std::string& line : split(list.body, '\n')) {
    if (line.empty()) continue;
    // Has to come before the line that skips everything starting with #, as the map line is a tag
    // that carries a URI.
    if (line.starts_with("#EXT-X-MAP:")) {
      const std::string want = "URI=\"init.mp4?" + suffix + "\"";
      EXPECT_NE(line.find(want), std::string::npos) << line;
      init = "init.mp4?" + suffix;
      continue;
    }
    if (line.starts_with('#')) continue;
    ++uris;
    EXPECT_TRUE(line.ends_with("?" + suffix)) << line;
    // Kept with its query, exactly as a player would request it.
    if (first.empty()) first = line;
  }
  ASSERT_GT(uris, 0) << list.body;
  ASSERT_FALSE(init.empty()) << list.body;

  vc::testing::TempDir out;
  std::string both;
  for (const std::string& name : {init, first}) {
    SCOPED_TRACE(name);
    // No sign-in is sent: the query taken from the playlist has to be enough.
    httpx::Response part = fetch("GET", url(session_->id, name));
    ASSERT_EQ(part.status, 200) << part.body;
    EXPECT_EQ(part.header("Content-Type"), "video/mp4");
    // A continuation may replace the init: it is asked for again each run.
    EXPECT_EQ(part.header("Cache-Control"), name == init ? "no-cache" : "private, max-age=3600");
    EXPECT_EQ(part.header("Content-Length"), std::to_string(part.body.size()));
    // A fragment cannot be decoded without the init, so the two are joined in this order.
    both += part.body;
  }
  // The init and the first segment make a playable piece of the clip.
  write_file(out.file("piece.mp4"), both);
  probe::Prober prober;
  auto info = prober.probe(ctx_, out.file("piece.mp4"));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  ASSERT_FALSE(info->video.empty());
  EXPECT_EQ(info->video[0].codec, "h264");
  EXPECT_EQ(info->video[0].width, 640);
}

TEST_F(SessionMediaOverHttp, OnlyTheOwnerOfAVisibleFilesSessionIsServed) {
  // The manager starts it although the child may not see the file, so the refusal below has to
  // come from the media route.
  auto hidden = manager_->start(ctx_, remux_spec(hidden_.id, kid_));
  ASSERT_TRUE(hidden.has_value()) << hidden.error().message();
  struct Case {
    std::string_view name;
    std::string method;
    std::string target;
    int64_t who;
    int status;
    std::string_view body;
  };
  const std::string token = "?access_token=" + media_token_;
  // The checks run from the name to the session to the file. A name outside the list is "page not
  // found" even for the owner; an unknown session, someone else's, a download's or one of a hidden
  // file all read alike, so none of them is given away.
  const Case cases[] = {
      {"the owner", "GET", url(session_->id, "index.m3u8"), grown_up_, 200, ""},
      {"an admin who is not the owner", "GET", url(session_->id, "index.m3u8"), owner_, 404,
       "playback session not found\n"},
      {"another person", "GET", url(session_->id, "init.mp4"), kid_, 404,
       "playback session not found\n"},
      {"the owner of a session of a hidden file", "GET", url((*hidden)->id, "index.m3u8"), kid_,
       404, "playback session not found\n"},
      {"an unknown session", "GET", url("0123456789abcdef", "index.m3u8"), grown_up_, 404,
       "playback session not found\n"},
      {"a download's session", "GET", url("o-" + session_->id, "index.m3u8"), grown_up_, 404,
       "playback session not found\n"},
      {"a name outside the list", "GET", url(session_->id, "index.m3u8.tmp"), grown_up_, 404,
       "404 page not found\n"},
      {"a media token on a POST", "POST", url(session_->id, "index.m3u8") + token, 0, 401, ""},
      {"a signed-in POST", "POST", url(session_->id, "index.m3u8"), grown_up_, 404,
       "404 page not found\n"},
      {"no credential", "GET", url(session_->id, "index.m3u8"), 0, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    httpx::Response r = fetch(c.method, c.target, c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expectation means the text is not compared: a playlist changes as FFmpeg writes,
    // and the 401 is not this route's.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      // A refusal names no caching time, unlike the segments, which may be kept for an hour.
      EXPECT_EQ(r.header("Cache-Control"), "");
    }
  }
}

// A play the storage check stopped tells its owner why, and when to try
// again, for a while after the stop; nobody else learns it existed.
TEST_F(SessionMediaOverHttp, AStopForStorageIsToldToItsPlayerForAWhile) {
  // Copied, because the manager forgets the session on the next line.
  const std::string id = session_->id;
  manager_->storage().stop_for_storage(id, "the session's files pass its limit");
  // The session is gone at once, so the answers below come from the record of its end, not from
  // the session.
  ASSERT_FALSE(manager_->get(id));
  struct Case {
    std::string_view name;
    std::string file;
    int64_t who;
    int status;
    std::string_view body;
    std::string_view retry_after;
  };
  const Case now[] = {
      {"the owner's playlist", "index.m3u8", grown_up_, 503, "temporary storage unavailable\n",
       "10"},
      {"the owner's segment", "init.mp4", grown_up_, 503, "temporary storage unavailable\n", "10"},
      {"another person", "index.m3u8", kid_, 404, "playback session not found\n", ""},
  };
  for (const auto& c : now) {
    SCOPED_TRACE(std::string(c.name));
    httpx::Response r = fetch("GET", url(id, c.file), c.who);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Retry-After"), c.retry_after);
  }
  // One second short of the limit the record still counts; the two seconds that follow pass it by
  // one, and the owner then gets the answer for a session nobody knows.
  clock_.advance(playback::kSessionEndMemory - 1s);
  EXPECT_EQ(fetch("GET", url(id, "index.m3u8"), grown_up_).status, 503);
  clock_.advance(2s);
  httpx::Response later = fetch("GET", url(id, "index.m3u8"), grown_up_);
  EXPECT_EQ(later.status, 404);
  EXPECT_EQ(later.body, "playback session not found\n");
}

// A play stopped a moment ago is told how it ended, for a while, instead of
// being a session its player never knew: ended, it is told so (410); stopped
// by the storage check or by the server's stop, it is refused for now (503
// with Retry-After, which a player tries again). Each refusal is a warning
// that says it in words, never an error line. Nobody else learns of it.
TEST_F(SessionMediaOverHttp, AStoppedPlayIsToldHowItEndedForAWhile) {
  struct Case {
    std::string_view name;
    std::string id, file;
    int64_t who;
    int status;
    std::string_view body;
    std::string_view retry_after;
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(std::string(c.name));
    // Made anew for each request, so that exactly one refusal can be expected below.
    testing::LogCapture logs;
    httpx::Response r = fetch("GET", url(c.id, c.file), c.who);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Retry-After"), c.retry_after);
    EXPECT_TRUE(logs.with_message("request failed").empty());
    auto refused = logs.with_message("request refused");
    // A 404 or 410 is an ordinary answer and leaves no refusal in the log.
    if (c.status < 500) {
      EXPECT_TRUE(refused.empty());
      return;
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, static_cast<int>(log::Level::Warn));
    // The log has the sentence alone, while the answer ends it with a line break.
    EXPECT_EQ(refused[0].attr("err") + "\n", c.body);
  };

  const std::string ended = session_->id;
  manager_->stop(ended);
  // Stopping is not instant: while FFmpeg is still going, the answer would be 503 "is ending". The
  // 410 expected below needs the end to be complete.
  ASSERT_TRUE(vc::testing::eventually([&] { return session_->finished(); }));
  auto stored = manager_->start(ctx_, remux_spec(shown_.id, grown_up_));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  const std::string for_storage = (*stored)->id;
  // The first session's record must survive the end of this one, as the table asks about both.
  manager_->storage().stop_for_storage(for_storage, "the session's files pass its limit");
  const Case now[] = {
      {"the owner's segment of an ended play", ended, "init.mp4", grown_up_, 410,
       "playback session ended\n", ""},
      {"the owner's playlist of an ended play", ended, "index.m3u8", grown_up_, 410,
       "playback session ended\n", ""},
      {"another person", ended, "init.mp4", kid_, 404, "playback session not found\n", ""},
      {"a play stopped for storage", for_storage, "init.mp4", grown_up_, 503,
       "temporary storage unavailable\n", "10"},
  };
  for (const auto& c : now) check(c);

  // The server stops: its plays' players come back once it is up again.
  auto running = manager_->start(ctx_, remux_spec(shown_.id, grown_up_));
  ASSERT_TRUE(running.has_value()) << running.error().message();
  const std::string stopped_with_server = (*running)->id;
  CancelSource server(Context{});
  // The manager's loop ends when its context does and stops the running plays as part of the
  // server's stop, which is what the record then says.
  std::thread runner([&] { manager_->run(server.context()); });
  server.cancel();
  // Waits for the loop to finish, so the play is stopped before it is asked about.
  runner.join();
  check({"a play the server's stop ended", stopped_with_server, "init.mp4", grown_up_, 503,
         "the server is stopping; try again in a moment\n", "5"});

  // Past the memory by one second, even the earlier 410 becomes a plain 404.
  clock_.advance(playback::kSessionEndMemory + 1s);
  check({"long after", ended, "init.mp4", grown_up_, 404, "playback session not found\n", ""});
}

// The session route on a router of its own, signed in as `who`, with a short
// wait for FFmpeg's files.
struct DirectRoute {
  // Puts the person straight into each request's context, so no sign-in service is asked and no
  // media token is present; playlists come back without tokens.
  DirectRoute(const SessionMediaDeps& deps, int64_t who) {
    router.use([who](http::Handler next) -> http::Handler {
      return [who, next](http::Request& req, http::ResponseWriter& w) {
        req.set_context(auth::with_sign_in(req.context(), auth::User{.id = who}, "session"));
        next(req, w);
      };
    });
    // The routes keep a copy of the deps, so event_wait and event_poll must be set before this
    // object is made.
    register_session_media(router, deps);
  }
  Sent get(const std::string& target) { return testing::run(router.handler(), {.target = target}); }
  Router router;
};

TEST_F(SessionMediaOverHttp, EventNamesWaitForFFmpegThenServeOrGiveUp) {
  SessionMediaDeps deps{.playback = *manager_,
                        .queries = *q_,
                        .tracker = activity::off(),
                        .upload = no_pacing,
                        .paced = no_paced_plays,
                        .subtitles = no_converter,
                        .downloads = kNoDownloads};
  // Looks often, so the waits below end soon after the file appears.
  deps.event_poll = 5ms;
  const std::string base = "/api/playback/" + session_->id + "/";
  {
    SCOPED_TRACE("never written within the wait");
    deps.event_wait = 100ms;
    DirectRoute route(deps, grown_up_);
    // A name of the right form that this short clip never reaches. The request gives up at the
    // deadline, or sooner if FFmpeg is done; both end in the same 404, while an init at the
    // deadline would get a 503.
    Sent s = route.get(base + "seg09999.m4s");
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "404 page not found\n");
  }
  {
    SCOPED_TRACE("written while the request waits");
    // An upper limit only: the request returns as soon as the file is there.
    deps.event_wait = 20s;
    DirectRoute route(deps, grown_up_);
    // Declared before the request is made, so the file is written while the request waits in this
    // thread; the writer is joined at the end of the block.
    std::jthread writer([&] {
      std::this_thread::sleep_for(50ms);
      write_file(session_->dir + "/seg09998.m4s.part", "late bytes");
      // Written under another name and renamed, as FFmpeg does. The route serves the first
      // non-empty file it sees, so one written in place could go out half finished.
      fs::rename(session_->dir + "/seg09998.m4s.part", session_->dir + "/seg09998.m4s");
    });
    Sent s = route.get(base + "seg09998.m4s");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "late bytes");
    EXPECT_EQ(s.headers.get("Content-Type"), "video/mp4");
  }
  {
    SCOPED_TRACE("every served request marks the session used");
    DirectRoute route(deps, grown_up_);
    clock_.advance(1h);
    // Makes sure the mark really is old; otherwise the check after the request would pass without
    // one.
    ASSERT_NE(session_->last_used_ns(), clock_.now().unix_nano());
    EXPECT_EQ(route.get(base + "index.m3u8").status, 200);
    EXPECT_EQ(session_->last_used_ns(), clock_.now().unix_nano());
  }
  {
    SCOPED_TRACE("the bytes are counted for the session's play");
    activity::Tracker tracker({.clock = &clock_});
    // Carries the play ID of remux_spec; bytes counted under an ID with no begun play would not
    // show up in this list.
    auto begun = tracker.begin(ctx_, {.id = "p1", .user_id = grown_up_, .file_id = shown_.id});
    ASSERT_TRUE(begun.has_value()) << begun.error().message();
    SessionMediaDeps counted = deps;
    counted.tracker = &tracker;
    DirectRoute route(counted, grown_up_);
    Sent init = route.get(base + "init.mp4");
    Sent seg = route.get(base + "seg00000.m4s");
    ASSERT_EQ(init.status, 200);
    ASSERT_EQ(seg.status, 200);
    activity::LiveView live = tracker.live(grown_up_, true);
    ASSERT_EQ(live.plays.size(), 1u);
    // Just the two bodies: status lines and headers are not in the sum. The count is final here
    // because the route finishes its counting writer as it returns.
    EXPECT_EQ(live.plays[0].bytes_sent, static_cast<int64_t>(init.body.size() + seg.body.size()));
  }
  {
    SCOPED_TRACE("without a playback manager");
    DirectRoute route(SessionMediaDeps{.playback = no_transcoder,
                                       .queries = *q_,
                                       .tracker = activity::off(),
                                       .upload = no_pacing,
                                       .paced = no_paced_plays,
                                       .subtitles = no_converter,
                                       .downloads = kNoDownloads},
                      grown_up_);
    // The text tells the cases apart: "playback session not found" would mean that the session had
    // been looked up.
    EXPECT_EQ(route.get(base + "index.m3u8").body, "404 page not found\n");
  }
}

// A VOD session of the two-minute clip, its video copied in 6 s segments cut
// at the clip's 2 s keyframes, behind the real server on loopback.
class SessionMediaVod : public SessionMediaOverHttp {
 protected:
  void SetUp() override {
    SessionMediaOverHttp::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would run with no session or server.
    if (HasFatalFailure()) return;
    auto vod = std::make_shared<playback::VodOptions>();
    vod->duration_ms = 120'000;
    // Times in microseconds, at 0, 2, 4 up to 118 s: 60 keyframes. Cuts each 6 s fall on every
    // third one, which gives 120 / 6 = 20 segments, v00000 to v00019.
    for (int64_t us = 0; us < 120'000'000; us += 2'000'000) vod->keyframes.push_back(us);
    vod->frame_rate = 24;
    playback::Spec spec = remux_spec(shown_.id, grown_up_);
    // A play of its own, beside the event session "p1" that the base fixture started.
    spec.play_id = "p2";
    spec.vod = vod;
    auto s = manager_->start(ctx_, spec);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE((*s)->is_vod());
    vod_ = *s;
  }
  std::shared_ptr<playback::Session> vod_;
};

// A VOD play lists all its segments from the start, before they are made, so the last one, v00019,
// is already in the first playlist.
TEST_F(SessionMediaVod, NamesAreServedFromTheVodStateWithTheLayoutsBytes) {
  const std::string query = "?access_token=" + media_token_;
  httpx::Response list = fetch("GET", url(vod_->id, "video.m3u8") + query);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.header("Cache-Control"), "no-cache");
  EXPECT_NE(list.body.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\nv00019.m4s?access_token="), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("URI=\"init.mp4?access_token="), std::string::npos) << list.body;

  // Over the server's file path, a segment is byte for byte what its
  // layout reads in memory.
  for (const std::string name : {"init.mp4", "v00001.m4s"}) {
    SCOPED_TRACE(name);
    httpx::Response got = fetch("GET", url(vod_->id, name), grown_up_);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.header("Content-Type"), "video/mp4");
    EXPECT_EQ(got.header("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    // Asks the session for the same piece without HTTP, to compare what was sent as file ranges
    // with what the layout gives in memory.
    auto laid_out = vod_->vod_file(ctx_, name);
    ASSERT_TRUE(laid_out.has_value()) << laid_out.error().message();
    // Rules out two empty or stunted bodies that happen to agree.
    EXPECT_GT(got.body.size(), 1000u);
    EXPECT_TRUE(got.body == laid_out->first) << "served bytes differ from the layout's";
  }

  struct Case {
    std::string_view name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"v00020.m4s", 404, "404 page not found\n"},    // past the last segment
      {"audio.m3u8", 404, "404 page not found\n"},    // sound is not separate
      {"sub-s3.m3u8", 404, "404 page not found\n"},   // a track the play lacks
      {"seg00000.m4s", 404, "404 page not found\n"},  // an event name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    httpx::Response r = fetch("GET", url(vod_->id, c.name), grown_up_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // None of these names will ever exist for this play, so the player is not told to try again.
    EXPECT_EQ(r.header("Retry-After"), "");
  }
}

// File ranges can leave without passing through the writer as bytes, so this checks that the
// counting writer includes them too.
TEST_F(SessionMediaVod, SegmentBytesAreCountedForThePlay) {
  activity::Tracker tracker({.clock = &clock_});
  auto begun = tracker.begin(ctx_, {.id = "p2", .user_id = grown_up_, .file_id = shown_.id});
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  SessionMediaDeps deps{.playback = *manager_,
                        .queries = *q_,
                        .tracker = tracker,
                        .upload = no_pacing,
                        .paced = no_paced_plays,
                        .subtitles = no_converter,
                        .downloads = kNoDownloads};
  DirectRoute route(deps, grown_up_);
  const std::string base = "/api/playback/" + vod_->id + "/";
  Sent init = route.get(base + "init.mp4");
  Sent seg = route.get(base + "v00000.m4s");
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_EQ(seg.status, 200) << seg.body;
  EXPECT_EQ(seg.headers.get("Content-Length"), std::to_string(seg.body.size()));
  activity::LiveView live = tracker.live(grown_up_, true);
  ASSERT_EQ(live.plays.size(), 1u);
  EXPECT_EQ(live.plays[0].bytes_sent, static_cast<int64_t>(init.body.size() + seg.body.size()));
}

// A VOD play whose master offers seek thumbnails as an I-frame track.
class SessionMediaIFrames : public SessionMediaOverHttp {
 protected:
  // Starts a VOD play with the given I-frame track. A failed start is reported here and returns
  // null, so callers stop on it.
  std::shared_ptr<playback::Session> vod_with(playback::IFrameStream iframes) {
    auto vod = std::make_shared<playback::VodOptions>();
    vod->duration_ms = 120'000;
    for (int64_t us = 0; us < 120'000'000; us += 2'000'000) vod->keyframes.push_back(us);
    vod->frame_rate = 24;
    vod->iframes = std::move(iframes);
    playback::Spec spec = remux_spec(shown_.id, grown_up_);
    // Numbered, because one test starts several plays and each needs an ID of its own.
    spec.play_id = fmt::format("i{}", ++plays_);
    spec.vod = vod;
    auto s = manager_->start(ctx_, spec);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : nullptr;
  }
  int plays_ = 0;
};

TEST_F(SessionMediaIFrames, TheTrackIsServedByRangeAndItsFailuresAnswered) {
  // A finished set of the 1010 s clip: 101 tiles on 2 sheets.
  trickplay::fixtures::Clip clip;
  // Reads finished sets from this folder; the test makes the sheets itself instead of letting the
  // generator do it.
  trickplay::Generator gen(*q_, nullptr,
                           trickplay::GeneratorOptions{.dir = dir_.file("trickplay")});
  // The numbers must fit the sheets made below: 1010 s at one tile each 10 s is 101 tiles, and 10
  // x 10 tiles per sheet leave one tile for the second sheet.
  const db::Trickplay row{.media_file_id = shown_.id,
                          .version = "abcdef01",
                          .status = "done",
                          .interval_ms = 10000,
                          .width = 320,
                          .height = 180,
                          .columns = 10,
                          .rows = 10,
                          .tiles = 101,
                          .sheets = 2,
                          .bytes = 50'000};
  // The folder is named by file and version, the same way the generator finds it, so a different
  // version here would leave it without sheets.
  const std::string set = trickplay::file_dir(gen.dir(), shown_.id, row.version);
  std::filesystem::create_directories(set);
  for (int64_t i = 0; i < 2; ++i)
    ASSERT_TRUE(trickplay::ffmpeg_sheet(ctx_, "ffmpeg", trickplay::kDefaultLayout,
                                        {.path = clip.path,
                                         .sheet = i,
                                         .tiles = trickplay::kDefaultLayout.tiles_in(101, i),
                                         .out = set + "/" + trickplay::sheet_name(i)}));
  auto s = vod_with(gen.iframe_stream(1'010'000, row));
  ASSERT_TRUE(s);
  httpx::Response master = fetch("GET", url(s->id, "master.m3u8"), grown_up_);
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_NE(master.body.find("#EXT-X-I-FRAME-STREAM-INF:"), std::string::npos) << master.body;
  EXPECT_NE(master.body.find("CODECS=\"avc1.4D401E\""), std::string::npos) << master.body;
  httpx::Response list = fetch("GET", url(s->id, "iframes.m3u8"), grown_up_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("#EXT-X-I-FRAMES-ONLY"), std::string::npos) << list.body;

  // The generator's own track gives the place of each frame, which the test needs to ask for them
  // one by one.
  auto track = gen.iframes(ctx_, row);
  ASSERT_TRUE(track) << track.error().message();
  const auto& t = **track;
  ASSERT_EQ(t.frames.size(), 101u);
  httpx::Response whole = fetch("GET", url(s->id, "iframes.mp4"), grown_up_);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(whole.body, *io::read_file(t.path));
  // Each frame's range with the init is one picture.
  for (size_t i = 0; i < t.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = t.frames[i];
    httpx::Request r{.method = "GET", .url = url(s->id, "iframes.mp4")};
    // The end of a byte range is included, hence the minus one: a frame of 500 bytes at 1000 is
    // "bytes=1000-1499".
    r.headers = {{"Authorization", "Bearer " + tokens_[grown_up_]},
                 {"Range", fmt::format("bytes={}-{}", f.offset, f.offset + f.size - 1)}};
    auto got = client_.send(ctx_, r);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 206);
    ASSERT_EQ(got->body.size(), static_cast<size_t>(f.size));
    // All 101 ranges are checked for status and size, but just frames 0, 20, 40, 60, 80 and 100
    // are decoded, as each costs an ffprobe run.
    if (i % 20 != 0 && i + 1 != t.frames.size()) continue;  // decode a spread of them
    const std::string one = dir_.file("one.mp4");
    // The init holds the decoder's setup and the range one picture; joined, they must decode to
    // exactly one frame, with nothing needed from its neighbours.
    ASSERT_TRUE(io::write_file_atomic(one, whole.body.substr(0, t.init_size) + got->body));
    auto cmd = ffexec::command(ctx_, "ffprobe",
                               {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", one});
    ffexec::Captured probed = cmd->output();
    ASSERT_TRUE(probed.status) << probed.status.error().message();
    EXPECT_EQ(trim(probed.out), "1");
  }

  // A play without a track, and one whose track fails.
  auto none = vod_with({.bandwidth = 8000, .codecs = "avc1.4D401E", .width = 320, .height = 180});
  ASSERT_TRUE(none);
  httpx::Response missing = fetch("GET", url(none->id, "iframes.mp4"), grown_up_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Here the function exists and fails when the request comes, so the answer is a 503 that names
  // the cause.
  playback::IFrameStream failing{.bandwidth = 8000, .codecs = "avc1.4D401E"};
  failing.track = [](const Context&) -> Result<std::shared_ptr<const playback::IFrameTrack>> {
    return fail(ErrorKind::Internal, "made 100 frames for 101 tiles");
  };
  auto broken = vod_with(std::move(failing));
  ASSERT_TRUE(broken);
  httpx::Response failed = fetch("GET", url(broken->id, "iframes.mp4"), grown_up_);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "seek thumbnails failed: made 100 frames for 101 tiles\n");
}

}  // namespace
}  // namespace vc::api
