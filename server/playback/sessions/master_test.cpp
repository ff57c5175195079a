/*
 * Compares the master playlist text and its parts with literal expected strings, so a change of
 * attribute order, quoting or line ends fails here. The cases are tables run in loops: whole
 * playlists, the caption line by language, and the codec text that covers two H.264 streams. The
 * functions under test work on strings alone, so no files or sessions are set up.
 */
#include "playback/sessions/master.h"

#include <gtest/gtest.h>

namespace vc::playback {
namespace {

// Fields a row leaves out keep the defaults of OneVariant, so each row shows just what its own
// fields add to the text.
TEST(OneVariant, Playlists) {
  struct Case {
    std::string name;
    OneVariant v;
    std::string want;
  };
  // The bare row has bandwidth 0, which is written as 1. The row with width 1920 but no height
  // expects no RESOLUTION, since both must be above zero. In the last row two double quotes, the
  // CR and the LF are dropped from the language, which leaves en,X=1#EVIL inside one quoted
  // string.
  const Case cases[] = {
      {"bare variant", OneVariant{.media = "index.m3u8"},
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n"},
      {"everything declared",
       OneVariant{.media = "index.m3u8",
                  .bandwidth = 5'000'000,
                  .codecs = "avc1.640028,mp4a.40.2",
                  .width = 1920,
                  .height = 1080,
                  .audio = true,
                  .audio_language = "de",
                  .cc1 = true,
                  .captions_language = "en"},
       "#EXTM3U\n#EXT-X-VERSION:7\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main\",LANGUAGE=\"de\",DEFAULT=YES,"
       "AUTOSELECT=YES\n"
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"English\",LANGUAGE=\"en\","
       "DEFAULT=NO,AUTOSELECT=YES,INSTREAM-ID=\"CC1\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=5000000,CODECS=\"avc1.640028,mp4a.40.2\","
       "RESOLUTION=1920x1080,AUDIO=\"audio\",CLOSED-CAPTIONS=\"cc\"\nindex.m3u8\n"},
      {"sound without a language is und",
       OneVariant{.media = "m.m3u8", .bandwidth = 10, .audio = true},
       "#EXTM3U\n#EXT-X-VERSION:7\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main\",LANGUAGE=\"und\",DEFAULT=YES,"
       "AUTOSELECT=YES\n#EXT-X-STREAM-INF:BANDWIDTH=10,AUDIO=\"audio\"\nm.m3u8\n"},
      {"captions win over no captions",
       OneVariant{.media = "m.m3u8", .no_closed_captions = true, .cc1 = true},
       "#EXTM3U\n#EXT-X-VERSION:7\n"
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"Captions\",DEFAULT=NO,"
       "AUTOSELECT=YES,INSTREAM-ID=\"CC1\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,CLOSED-CAPTIONS=\"cc\"\nm.m3u8\n"},
      {"no captions declared",
       OneVariant{.media = "m.m3u8", .width = 1920, .no_closed_captions = true},
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-STREAM-INF:BANDWIDTH=1,CLOSED-CAPTIONS=NONE\n"
       "m.m3u8\n"},
      {"a language from file metadata cannot break out of its quotes",
       OneVariant{.media = "m.m3u8", .audio = true, .audio_language = "en\",X=\"1\r\n#EVIL"},
       "#EXTM3U\n#EXT-X-VERSION:7\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main\",LANGUAGE=\"en,X=1#EVIL\","
       "DEFAULT=YES,AUTOSELECT=YES\n#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"audio\"\nm.m3u8\n"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.playlist(), c.want);
  }
}

TEST(OneVariant, CaptionRenditions) {
  // The second text is the part of the line that depends on the language, with its trailing comma.
  // "und" and the empty tag expect no LANGUAGE at all, while "xx", which has no known name, keeps
  // its tag beside the fallback name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"en", "NAME=\"English\",LANGUAGE=\"en\","},
      {"und", "NAME=\"Captions\","},
      {"", "NAME=\"Captions\","},
      {"xx", "NAME=\"Captions\",LANGUAGE=\"xx\","},
  };
  for (const auto& [lang, attrs] : cases) {
    SCOPED_TRACE(lang);
    // The fixed head and tail are joined around the row's attributes, so the whole line is
    // compared, line feed included.
    EXPECT_EQ(cc1_rendition(lang), "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\"," +
                                       std::string(attrs) +
                                       "DEFAULT=NO,AUTOSELECT=YES,INSTREAM-ID=\"CC1\"\n");
  }
}

// A play whose first run is encoded by x264 and whose later runs copy the
// file's picture declares what covers both.
TEST(CoveringAvc, TheHigherProfileAndLevelWithTheConstraintsBothKeep) {
  struct Case {
    const char* name;
    std::string_view a, b, want;
  };
  // In the third row the profile is max(42, 4D) = 4D, the constraints are E0 & C0 = C0 and the
  // level is max(1E, 1F) = 1F. The last row's second text has the right length and prefix, so it
  // is turned down only when its middle byte "zz" is parsed as hex.
  const Case cases[] = {
      {"x264's high 3.0 and the file's main 4.0 with its constraint", "avc1.64001E", "avc1.4D4028",
       "avc1.640028"},
      {"the same stream", "avc1.640028", "avc1.640028", "avc1.640028"},
      {"constraints both keep stay", "avc1.42E01E", "avc1.4DC01F", "avc1.4DC01F"},
      {"not H.264 keeps the first", "hvc1.1.6.L93.90", "avc1.640028", "hvc1.1.6.L93.90"},
      {"an unreadable second keeps the first", "avc1.64001E", "avc1.64zz1E", "avc1.64001E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covering_avc(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace vc::playback
