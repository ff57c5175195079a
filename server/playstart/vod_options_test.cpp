#include "playstart/vod_options.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/media_file_queries.h"

namespace vc::playstart {
namespace {

probe::MediaInfo source(int64_t bit_rate, std::string container = "matroska") {
  probe::MediaInfo info;
  info.container = std::move(container);
  info.duration_ms = 3'600'000;
  info.bit_rate = bit_rate;
  info.video.push_back({.codec = "h264", .width = 1920, .height = 1080, .frame_rate = 24});
  info.audio.push_back(
      {.index = 1, .codec = "aac", .channels = 2, .bit_rate = 128'000, .language = "eng"});
  return info;
}

playback::Decision transcode_to(int64_t width, int64_t height, bool audio_copied) {
  playback::Decision d;
  d.protocol = "hls";
  d.mode = playback::Mode::Transcode;
  d.video = {.codec = "h264", .copy = false, .width = width, .height = height};
  d.audio = {.index = 1, .codec = "aac", .copy = audio_copied, .channels = 2, .bitrate = 0};
  return d;
}

TEST(VodBandwidth, AnnouncedPeaks) {
  playback::Decision copied;
  copied.video.copy = true;
  struct Case {
    const char* name;
    probe::MediaInfo info;
    playback::Decision decision;
    playback::Profile profile;
    int64_t want;
  };
  const Case cases[] = {
      {"copied 10 Mbit/s: three times", source(10'000'000), copied, {}, 30'000'000},
      {"copied at an unknown rate", source(0), copied, {}, 40'000'000},
      {"copied 500 kbit/s: the floor", source(500'000), copied, {}, 2'000'000},
      {"720p with the 128 kbit/s audio copied",
       source(0),
       transcode_to(1280, 720, true),
       {},
       8'256'000},
      {"1920x800 counts as 1080", source(0), transcode_to(1920, 800, false), {}, 16'256'000},
      {"the profile's cap is the video allowance", source(0), transcode_to(1920, 1080, false),
       playback::Profile{.max_bitrate = 3'000'000}, 6'256'000},
      {"below 700 lines", source(0), transcode_to(854, 480, false), {}, 4'256'000},
      {"2000 lines and more", source(0), transcode_to(3840, 2160, false), {}, 40'256'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vod_bandwidth(c.info, c.decision, c.profile), c.want);
  }
}

TEST(RenditionSubtitles, TwentyTracksOnATelevisionAreCutTo16ImportantFirst) {
  playback::Decision d = transcode_to(1280, 720, true);
  for (int i = 0; i < 20; ++i) {
    d.subtitles.push_back(
        {.id = fmt::format("s{}", i + 2), .language = i < 10 ? "fre" : "ger", .format = "webvtt"});
  }
  d.subtitles[15].forced = true;
  d.subtitles[16].default_ = true;
  d.subtitles[17].external = true;
  d.subtitles.push_back({.id = "s30", .language = "eng", .format = "image"});  // never listed
  d.subtitle_id = "s19";  // German: every German track is wanted

  const auto all = rendition_subtitles("fre", 0, d);
  EXPECT_EQ(all.size(), 20u);
  const auto cut = rendition_subtitles("", 16, d);
  ASSERT_EQ(cut.size(), 16u);
  // The ten German tracks (selected, forced, default, or wanted by the
  // selected one's language), then six French ones in list order.
  std::vector<std::string> ids;
  for (const auto& t : cut) ids.push_back(t.id);
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) want.push_back(fmt::format("s{}", i + 2));
  for (int i = 10; i < 20; ++i) want.push_back(fmt::format("s{}", i + 2));
  EXPECT_EQ(ids, want);

  d.burn_in = d.subtitles[0];
  EXPECT_EQ(rendition_subtitles("", 0, d).front().id, "s3");
}

TEST(SubtitleName, TitleLanguageOrFallbackAndForced) {
  struct Case {
    playback::SubtitleTrack track;
    std::string want;
  };
  const Case cases[] = {
      {{.language = "eng", .title = "Commentary"}, "Commentary"},
      {{.language = "en"}, "English"},
      {{.language = "xx"}, "Subtitles"},
      {{.language = "en", .title = "English", .forced = true}, "English (forced)"},
      {{.language = "en", .title = "English FORCED", .forced = true}, "English FORCED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(subtitle_name(c.track), c.want);
  }
}

TEST(EventMaster, OnlyApplePlayersAndClosedCaptionsUnlessCopiedMpegTs) {
  playback::Spec spec;
  spec.video = {.width = 1280, .height = 720};
  playback::Decision copied = transcode_to(1280, 720, true);
  copied.video.copy = true;
  struct Case {
    const char* name;
    std::string profile;
    std::string container;
    playback::Decision decision;
    std::optional<bool> no_cc;  // none: no master
  };
  const Case cases[] = {
      {"web players get none", "web", "matroska", copied, std::nullopt},
      {"ios, copied MPEG-TS recording", "ios", "mpegts", copied, false},
      {"ios, copied Matroska", "ios", "matroska", copied, true},
      {"tvos, transcoded MPEG-TS", "tvos", "mpegts", transcode_to(1280, 720, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playback::Request req;
    req.profile.name = c.profile;
    auto m = event_master(source(10'000'000, c.container), req, c.decision, spec);
    ASSERT_EQ(m.has_value(), c.no_cc.has_value());
    if (!m) continue;
    EXPECT_EQ(m->no_closed_captions, *c.no_cc);
    EXPECT_EQ(m->media, "index.m3u8");
    EXPECT_EQ(m->audio_language, "en");
    EXPECT_TRUE(m->audio);
    EXPECT_EQ(m->width, 1280);
  }
}

// A keyframe index with one list for every file; it remembers the start
// time it was last asked with.
class ListedIndex final : public playback::KeyframeIndex {
 public:
  bool available() const override { return true; }
  Result<playback::KeyframeList> get(const Context&, const std::string&, int64_t,
                                     const std::string&) override {
    asked_from.reset();
    return list();
  }
  Result<playback::KeyframeList> get_from(const Context&, const std::string&, int64_t,
                                          const std::string&, int64_t start_us) override {
    asked_from = start_us;
    return list();
  }
  playback::NearKeyframes* near() override { return nullptr; }
  std::optional<int64_t> asked_from;

 private:
  static playback::KeyframeList list() {
    return std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{0, 2'000'000});
  }
};

TEST(VodOptions, NoSubtitleRenditionsWithoutAConverter) {
  const probe::MediaInfo info = source(10'000'000);
  const db::MediaFile file{.id = 4, .path = "/movies/a.mkv"};
  playback::Decision d = transcode_to(1280, 720, false);
  d.subtitles.push_back({.id = "s2", .language = "eng", .format = "webvtt"});
  playback::Request req;
  req.profile.name = "ios";
  const VodInputs without{.info = info, .file = file, .decision = d, .request = req};
  auto plain = vod_options(Context{}, without);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_TRUE(plain->subtitles.empty());
  EXPECT_FALSE(plain->subtitle);
  EXPECT_EQ(plain->duration_ms, 3'600'000);
  EXPECT_EQ(plain->bandwidth, 2 * 4'000'000 + 256'000);
  EXPECT_EQ(plain->declared_audio, "en");
  EXPECT_TRUE(plain->no_closed_captions);

  VodSubtitleSource converter{.subtitle = [](const Context&, const std::string& id) {
    return Result<std::string>("WEBVTT\n\n" + id);
  }};
  VodInputs with = without;
  with.subtitles = &converter;
  auto listed = vod_options(Context{}, with);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->subtitles.size(), 1u);
  EXPECT_EQ(listed->subtitles[0].name, "English");
  EXPECT_EQ(listed->subtitles[0].language, "en");
  ASSERT_TRUE(listed->subtitle);

  // Copied video needs the keyframe index; over its Off form there is no
  // VOD play.
  playback::Decision copied = d;
  copied.video.copy = true;
  const VodInputs no_index{.info = info, .file = file, .decision = copied, .request = req};
  auto refused = vod_options(Context{}, no_index);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kNoVodPlaylist));
  // With one, its list is cut on, asked with the stored start time when the
  // probe is extended.
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended probe" : "plain probe");
    probe::MediaInfo probed = info;
    probed.extended = extended;
    probed.start_us = 1'000;
    ListedIndex index;
    const VodInputs indexed{
        .info = probed, .file = file, .decision = copied, .request = req, .keyframes = index};
    auto cut = vod_options(Context{}, indexed);
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    EXPECT_EQ(cut->keyframes, (std::vector<int64_t>{0, 2'000'000}));
    EXPECT_EQ(index.asked_from, extended ? std::optional<int64_t>(1'000) : std::nullopt);
  }
  probe::MediaInfo audio_only = info;
  audio_only.video.clear();
  EXPECT_FALSE(
      vod_options(Context{}, {.info = audio_only, .file = file, .decision = d, .request = req})
          .has_value());
}

TEST(AdaptiveRungs, TwoRungsFromTheBudget) {
  const probe::MediaInfo info = source(0);
  playback::Request req;
  req.adaptive = true;
  req.quality = "auto";
  req.profile.video_codecs = {"h264"};
  req.profile.audio_codecs = {"aac"};
  playback::Spec spec;
  spec.mode = playback::Mode::Transcode;
  spec.video = {.codec = "h264", .width = 1920, .height = 1080};
  spec.audio = {.index = 1, .codec = "aac", .channels = 6};
  spec.burn_in = -1;
  spec.vod = std::make_shared<const playback::VodOptions>(playback::VodOptions{.frame_rate = 24});

  auto rungs = adaptive_rungs(info, 4'000'000, true, req, spec);
  ASSERT_TRUE(rungs.has_value());
  struct Want {
    const playback::Spec& rung;
    int64_t width, height, max_bitrate, bandwidth;
  };
  for (const Want& w : {Want{rungs->top, 1280, 720, 1'872'000, 4'000'000},
                        Want{rungs->low, 640, 360, 624'000, 1'504'000}}) {
    SCOPED_TRACE(w.height);
    EXPECT_EQ(w.rung.video.width, w.width);
    EXPECT_EQ(w.rung.video.height, w.height);
    EXPECT_EQ(w.rung.video.encoder, "libx264");
    EXPECT_EQ(w.rung.max_bitrate, w.max_bitrate);
    ASSERT_TRUE(w.rung.vod);
    EXPECT_EQ(w.rung.vod->bandwidth, w.bandwidth);
    EXPECT_EQ(w.rung.vod->codecs, "avc1.64001f,mp4a.40.2");
    EXPECT_EQ(w.rung.audio.channels, 2);
    EXPECT_EQ(w.rung.audio.index, 1);
  }

  struct Refused {
    const char* name;
    int64_t bitrate;
    std::function<void(playback::Request&, playback::Spec&)> change;
  };
  const Refused refused[] = {
      {"272 kbit/s is below 300", 800'000, [](auto&, auto&) {}},
      {"copied video", 4'000'000, [](auto&, playback::Spec& s) { s.video.copy = true; }},
      {"no aac", 4'000'000, [](playback::Request& r, auto&) { r.profile.audio_codecs = {"ac3"}; }},
      {"not automatic", 4'000'000, [](playback::Request& r, auto&) { r.quality = "1080"; }},
      {"a burned-in track", 4'000'000, [](auto&, playback::Spec& s) { s.burn_in = 3; }},
      {"50 frames/s", 4'000'000,
       [](auto&, playback::Spec& s) {
         s.vod =
             std::make_shared<const playback::VodOptions>(playback::VodOptions{.frame_rate = 50});
       }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    playback::Request rq = req;
    playback::Spec sp = spec;
    r.change(rq, sp);
    EXPECT_FALSE(adaptive_rungs(info, r.bitrate, true, rq, sp).has_value());
  }
  EXPECT_FALSE(adaptive_rungs(info, 4'000'000, false, req, spec).has_value());
}

}  // namespace
}  // namespace vc::playstart
