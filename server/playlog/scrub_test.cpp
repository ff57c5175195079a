/*
 * Tables of inputs and expected results pin down the scrubbing, the path helpers, the key list and
 * the area words. Each test walks its table and compares one call per row, so a new rule is mostly
 * a new row.
 */
#include "playlog/scrub.h"

#include <gtest/gtest.h>

namespace vc::playlog {
namespace {

struct Case {
  std::string_view in, want;
};

TEST(ScrubTest, CleanText) {
  // Many rows mix two rules in one line, to show that neighbouring words are cleaned
  // independently. The rows that come out unchanged matter as much: clock times and host names
  // with a port must not be taken for addresses.
  const Case cases[] = {
      {"remote_addr=192.168.1.20:51234", "remote_addr=at home"},
      {"from [fe80::1%eth0]:8096", "from at home"},
      {"peer 127.0.0.1, then 8.8.8.8:443.", "peer at home, then away."},
      {"client [2001:db8::1]:443 and ::ffff:10.1.2.3", "client away and at home"},
      {R"(opening "C:\Media\My Films\Heat (1995).mkv": no such file)",
       R"(opening "Heat (1995).mkv": no such file)"},
      {"'/srv/media/a b/c.mkv' and 'user=Anna said'", "'c.mkv' and 'user=… said'"},
      {"signed in as user=Anna", "signed in as user=…"},
      {"api_key=abc token=xyz user_id=7", "api_key=… token=… user_id=7"},
      {"a=b=c", "a=b=c"},
      {"GET /api/playback/abc/seg-12.m4s?token=x", "GET seg-12.m4s"},
      {"fetch https://example.com/a/list.m3u8?x=1 from https://example.com",
       "fetch list.m3u8 from …"},
      {"what? why?", "what? why?"},
      {"(...) stays", "(...) stays"},
      {"  runs \t of\n spaces\u00a0too ", "runs of spaces too"},
      {R"(share \\nas\films\Heat.mkv)", "share Heat.mkv"},
      {"(see /media/x.mkv), then", "(see x.mkv), then"},
      {"a lone / stays", "a lone / stays"},
      {"12:30 and 1:05 are no addresses, nor is example.com:80",
       "12:30 and 1:05 are no addresses, nor is example.com:80"},
      {"unclosed \"quote /a/b.mkv", "unclosed \"quote b.mkv"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message; EXPECT_EQ does not stop the loop, so the remaining
    // rows still run.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_text(c.in), c.want);
  }
}

TEST(ScrubTest, BaseAndPaths) {
  const Case bases[] = {
      {"", "."},
      {"/", "\\"},
      {"C:", "\\"},
      {"C:\\a\\b\\", "b"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\x.mkv", "x.mkv"},
      {"a/b", "b"},
      {"/media/films/", "films"},
  };
  for (const auto& c : bases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base(c.in), c.want);
  }
  EXPECT_TRUE(looks_like_path("/a"));
  // A lone slash is no path here, although base accepts it and gives a backslash.
  EXPECT_FALSE(looks_like_path("/"));
  EXPECT_TRUE(looks_like_path("D:/films"));
  EXPECT_TRUE(looks_like_path(R"(\\nas)"));
  // Without a separator after the colon, a drive is not taken for a path.
  EXPECT_FALSE(looks_like_path("D:"));
}

TEST(ScrubTest, DroppedKeysAndAreas) {
  // Near misses stand beside hits: user_id and user_name, remote_addr and Remote, keyframes and
  // api_key.
  const std::pair<std::string_view, bool> keys[] = {
      {"req.user", true},       {"api_key", true},  {"Authorization", true}, {"x.Token", true},
      {"session_cookie", true}, {"user_id", false}, {"remote_addr", false},  {"Remote", true},
      {"user_name", true},      {"play", false},    {"apikey2", true},       {"keyframes", false},
  };
  for (auto [key, want] : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(dropped(key), want);
  }
  // Some rows hold words of two areas and so fix the order of the tests: "init segment written"
  // has to stay serve. "output truncated" is convert because run is found inside truncated.
  const Case areas[] = {
      {"Seek past the end", "seek"},
      {"ladder step down: quality 720", "quality"},
      {"playback segment not ready", "serve"},
      {"init segment written", "serve"},
      {"playback session started", "decide"},
      {"transcode running", "convert"},
      {"output truncated", "convert"},
      {"ffmpeg exited", "convert"},
      {"player reported", "play"},
  };
  for (const auto& c : areas) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(area_of(c.in), c.want);
  }
}

}  // namespace
}  // namespace vc::playlog
