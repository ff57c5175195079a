/*
 * Checks that the subtitle source of a library film serves both an embedded stream and a sidecar
 * as converted text, and that just the embedded one can be asked for in time windows. Film builds
 * real input with ffmpeg, so the test needs that program with libx264, aac and lavfi. The test
 * then goes through one VodSubtitleSource in order: full reads by key, refused keys, and last the
 * windows. The window step depends on the earlier full read having filled the converter's cache.
 */
#include "playstart/extras.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "playback/sessions/manager_off.h"
#include "playback/subtitles/converter.h"
#include "playstart/playable_file.h"
#include "testing/testing.h"

namespace vc::playstart {
namespace {

playback::TranscoderOff no_transcoder;

using ::testing::HasSubstr;

// A film with a SubRip stream (2) and a sidecar beside it.
struct Film {
  // Declared before the paths because their initialisers call dir.file, and members are
  // initialised in declaration order.
  testing::TempDir dir;
  std::string path = dir.file("film.mkv");
  std::string sidecar = dir.file("film.en.srt");
  Film() {
    const std::string srt = dir.file("in.srt");
    EXPECT_TRUE(io::write_file_atomic(srt, "1\n00:00:01,000 --> 00:00:02,000\nembedded words\n\n"));
    EXPECT_TRUE(
        io::write_file_atomic(sidecar, "1\n00:00:03,000 --> 00:00:04,000\nsidecar words\n\n"));
    // The three inputs are mapped in order, so the video becomes stream 0, the tone stream 1 and
    // the SubRip text stream 2. The key "s2" in the test rests on that order.
    auto cmd = ffexec::command(Context{}, "ffmpeg",
                               ffexec::ffmpeg_args({"-y",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc2=size=64x36:rate=5:duration=5",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=duration=5",
                                                    "-i",
                                                    srt,
                                                    "-map",
                                                    "0",
                                                    "-map",
                                                    "1",
                                                    "-map",
                                                    "2",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-c:a",
                                                    "aac",
                                                    "-c:s",
                                                    "srt",
                                                    path}));
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // ffmpeg run is recorded here and the test body still goes on.
    EXPECT_TRUE(cmd->run());
  }
};

TEST(VodSubtitleSource, ConvertsEmbeddedAndSidecarTracksAndCutsOnlyEmbeddedOnes) {
  Film film;
  testing::TempDir cache;
  // The converter gets a directory of its own, apart from the film's, so its output cannot be
  // mistaken for a sidecar.
  playback::Subtitles conv({.ffmpeg = "ffmpeg", .dir = cache.file("subtitles")});
  PlayableFile pf;
  pf.file.id = 9;
  pf.file.path = film.path;
  const std::vector<playback::Sidecar> sidecars = {
      {.path = film.sidecar, .language = "en", .codec = "subrip"}};

  EXPECT_FALSE(vod_subtitle_source(
      pf, sidecars, Services{.manager = no_transcoder}));  // no converter, no renditions
  const Services d{.manager = no_transcoder, .subtitles = conv};
  std::optional<VodSubtitleSource> src = vod_subtitle_source(pf, sidecars, d);
  // Stops the test here, since src is dereferenced from now on.
  ASSERT_TRUE(src);

  // "s2" names the embedded stream by its index in the file; "x0" below names the sidecar by its
  // place in the list, counted from 0.
  Result<std::string> embedded = src->subtitle(Context{}, "s2");
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_THAT(*embedded, HasSubstr("embedded words"));
  Result<std::string> side = src->subtitle(Context{}, "x0");
  ASSERT_TRUE(side) << side.error().message();
  EXPECT_THAT(*side, HasSubstr("sidecar words"));
  // With one sidecar, "x1" is one past the end of the list, and "s" has a prefix but no index.
  // Malformed and unknown keys get the same NotFound.
  for (const char* missing : {"x1", "d4", "s", "q2"}) {
    SCOPED_TRACE(missing);
    Result<std::string> r = src->subtitle(Context{}, missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  }

  Result<playback::SubtitleWindowText> whole = src->subtitle_window(Context{}, "s2", 0, 3'000'000);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(whole->whole);  // cached by the conversion above
  // The sidecar was converted in full above as well, yet a window of it is still refused, so a
  // finished conversion does not lift the refusal.
  Result<playback::SubtitleWindowText> sidecar_cut =
      src->subtitle_window(Context{}, "x0", 0, 3'000'000);
  ASSERT_FALSE(sidecar_cut);
  EXPECT_TRUE(sidecar_cut.error().is(playback::kSubtitleNotCut));
}

}  // namespace
}  // namespace vc::playstart
