/*
 * Checks the starting tracks against one made-up film and one client profile. The first test
 * covers the audio preference alone; the second runs the whole decision, where the audio
 * preference, the subtitle choice and the downloaded tracks come together. The stream indexes set
 * in film() reappear in the expected ids and reasons, so changing them means changing the tables
 * too.
 */
#include "playstart/tracks.h"

#include <gtest/gtest.h>

namespace vc::playstart {
namespace {

// English by default, French at index 2, a stream without a language at 3.
probe::MediaInfo film() {
  probe::MediaInfo info;
  info.container = "matroska";
  info.duration_ms = 3'600'000;
  info.video.push_back({.index = 0, .codec = "h264", .width = 1920, .height = 1080});
  info.audio.push_back(
      {.index = 1, .codec = "aac", .channels = 2, .language = "eng", .default_ = true});
  info.audio.push_back({.index = 2, .codec = "aac", .channels = 2, .language = "fre"});
  info.audio.push_back({.index = 3, .codec = "aac", .channels = 2, .language = ""});
  info.subtitles.push_back({.index = 4, .codec = "subrip", .language = "eng"});
  // Both forced and a picture track: the French preferences in "forced" mode pick it, and it can
  // only be shown by burning it in.
  info.subtitles.push_back(
      {.index = 5, .codec = "hdmv_pgs_subtitle", .language = "fre", .forced = true, .image = true});
  return info;
}

// Accepts the film's video and audio codecs and leaves the audio and subtitle tracks open, so each
// test fills in just what it is about.
playback::Request request() {
  playback::Request r;
  r.profile.containers = {"mkv"};
  r.profile.video_codecs = {"h264"};
  r.profile.audio_codecs = {"aac"};
  return r;
}

TEST(PreferredAudio, PicksAStreamOtherThanTheDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> languages;
    std::optional<int64_t> asked;
    std::optional<int64_t> want;
    std::string reason;
  };
  // "fr" matches the stream tagged "fre" at index 2. With {en, fr} the pick is stream 1, already
  // the default, so audio_index stays unset. An asked 1 is kept although "fr" alone would lead to
  // 2.
  const Case cases[] = {
      {"French from the languages",
       {"fr"},
       std::nullopt,
       2,
       "audio track 2 (fre) from the person's audio languages"},
      {"the default stream changes nothing", {"en", "fr"}, std::nullopt, std::nullopt, ""},
      {"an asked stream stays", {"fr"}, 1, 1, ""},
      {"no languages", {}, std::nullopt, std::nullopt, ""},
      {"no stream in the language", {"de"}, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playback::Request r = request();
    r.audio_index = c.asked;
    auto [reason, out] = with_preferred_audio(film(), c.languages, r);
    EXPECT_EQ(out.audio_index, c.want);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(DecideTracks, SubtitleChoiceAndDownloadedTracks) {
  const std::vector<playback::SubtitleTrack> downloaded{{.id = "d7",
                                                         .language = "en",
                                                         .format = "webvtt",
                                                         .external = true,
                                                         .source = "opensubtitles"}};
  TrackPreferences forced_french{.audio_languages = {"fr"}};
  forced_french.subtitles.mode = "forced";
  forced_french.subtitles.languages = {"fr"};
  struct Case {
    const char* name;
    std::string subtitle_id;
    std::string mode;
    std::string want;       // the decision's subtitleId
    bool burned;            // the forced picture track is burned in
    std::string asked_now;  // the request's subtitleId afterwards
  };
  // The unknown "s9" is cleared in the decision but stays in the request. In the last case the
  // request starts without a subtitle and ends with "s5", as burning it in takes a second decision
  // with the track named.
  const Case cases[] = {
      {"a named track wins", "s4", "auto", "s4", false, "s4"},
      {"a track nobody offers is off", "s9", "auto", "", false, "s9"},
      {"off never picks", "", "off", "", false, ""},
      {"preferences pick the forced picture track and burn it", "", "auto", "s5", true, "s5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playback::Request r = request();
    r.subtitle_id = c.subtitle_id;
    r.subtitle_mode = c.mode;
    auto t = decide_tracks(film(), ".mkv", {}, downloaded, r, {}, forced_french);
    EXPECT_EQ(t.decision.subtitle_id, c.want);
    EXPECT_EQ(t.decision.burn_in.has_value(), c.burned);
    EXPECT_EQ(t.request.subtitle_id, c.asked_now);
    // The request leaves the audio open in all four cases, so the French preference sets stream 2
    // whatever happens to the subtitles.
    EXPECT_EQ(t.request.audio_index, 2);
    ASSERT_FALSE(t.decision.subtitles.empty());
    EXPECT_EQ(t.decision.subtitles.back().id, "d7");  // after the file's own
    // The reason must also be present in the case that decides twice, where the first decision is
    // thrown away.
    EXPECT_EQ(t.decision.reasons.back(), "audio track 2 (fre) from the person's audio languages");
  }
}

}  // namespace
}  // namespace vc::playstart
