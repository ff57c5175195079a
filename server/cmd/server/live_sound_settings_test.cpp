// A person's sound settings on live TV, through the server's own start-up
// phases and its API: the live encoder of a 5.1 AC-3 channel gets the same
// dialogue and loudness chain as a file play of that broadcast for the
// same person, with a player that describes itself (whose copied sound is
// then converted) and with one that does not. The server's
// FFmpeg is a wrapper that keeps each run's arguments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "cmd/server/live_server_testing.h"
#include "db/media_file_queries.h"
#include "probe/probe.h"

namespace vc::cmd {
namespace {

using namespace std::chrono_literals;

class LiveSoundSettings : public testing::LiveServerTest {
 protected:
  void SetUp() override {
    runs_ = dir_.file("runs");
    std::filesystem::create_directories(runs_);
    const std::string wrapper = dir_.file("ffmpeg");
    ASSERT_TRUE(io::write_file_atomic(
        wrapper,
        "#!/bin/sh\nf=\"" + runs_ +
            "/$$\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$f\"\nexec ffmpeg \"$@\"\n",
        0755));
    start_server({}, {entry("2.1", "mpeg2-1080i"), entry("3.1", "hevc")},
                 {{"VELLUMCAST_FFMPEG_PATH", wrapper}});
    if (HasFatalFailure()) return;
    Sent prefs = send("PUT", "/api/me/preferences",
                      R"({"audio":{"dialogueBoost":"high","reduceLoudSounds":"high"}})");
    ASSERT_EQ(prefs.status, 200) << prefs.body;
  }

  // Every recorded run's arguments.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(runs_)) {
      std::ifstream in(e.path());
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      out.push_back(std::move(args));
    }
    return out;
  }
  // The "-af" of the run whose arguments hold `mark`; empty when none.
  std::string audio_filter_of(std::string_view mark) const {
    for (const auto& args : runs()) {
      if (std::find(args.begin(), args.end(), mark) == args.end() &&
          std::none_of(args.begin(), args.end(),
                       [&](const std::string& a) { return a.ends_with(mark); }))
        continue;
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-af") return args[i + 1];
    }
    return "";
  }
  // What a chain does before it resamples: the sound settings' part.
  static std::string effects_part(const std::string& af) {
    const size_t at = af.find("aresample=");
    std::string head = af.substr(0, at);
    if (head.ends_with(",")) head.pop_back();
    return head;
  }

  // A file play of one of the tuner's own broadcast clips for a browser
  // that takes stereo AAC: its "-af".
  std::string file_play_filter(const std::string& clip) {
    const std::string movies = dir_.file("Movies");
    std::filesystem::create_directories(movies);
    const std::string path = movies + "/" + clip + " (2020).ts";
    std::filesystem::copy_file(clips_.path() + "/fake-tuner-" + clip + ".ts", path);
    if (!library_) {
      auto lib = s_.queries->create_library(ctx_, "movie", "Movies", movies);
      EXPECT_TRUE(lib.has_value());
      if (!lib) return "";
      library_ = lib->id;
    }
    db::UpsertMediaFileParams p;
    p.library_id = library_;
    p.path = path;
    p.size = static_cast<int64_t>(std::filesystem::file_size(path));
    p.mtime = "2026-01-01T00:00:00.000Z";
    p.last_seen_at = p.mtime;
    p.added_at = p.mtime;
    p.height = 1080;
    auto f = s_.queries->upsert_media_file(ctx_, p);
    EXPECT_TRUE(f.has_value());
    if (!f) return "";
    probe::Prober prober;
    auto info = prober.probe(ctx_, path);
    EXPECT_TRUE(info.has_value());
    if (!info) return "";
    EXPECT_TRUE(s_.queries
                    ->exec(ctx_, "UPDATE media_files SET probe = ?, duration_ms = ? WHERE id = ?",
                           *probe::encode(*info), info->duration_ms, f->id)
                    .has_value());
    Sent play =
        send("POST", fmt::format("/api/files/{}/playback", f->id),
             R"({"profile":{"containers":["mp4"],"videoCodecs":["h264"],"audioCodecs":["aac"],)"
             R"("maxAudioChannels":2,"hdr":false,"subtitleFormats":[]}})");
    EXPECT_EQ(play.status, 200) << play.body;
    std::string af;
    vc::testing::eventually([&] { return !(af = audio_filter_of(path)).empty(); }, 30s);
    if (const std::string id = field(play, "sessionId"); !id.empty())
      send("DELETE", "/api/playback/" + id);
    return af;
  }

  std::string runs_;
  int64_t library_ = 0;
};

TEST_F(LiveSoundSettings, TheLiveEncoderCarriesTheFilePlaysChain) {
  struct Case {
    std::string name;
    std::string number;
    std::string profile;  // the start's "profile" member, or nothing
    std::string mode;
    std::string mode_reason;
  } cases[] = {
      {"MPEG-2 to a player that describes nothing", "2.1", "", "video", "legacy_client"},
      // It would take the broadcast's sound as it comes, but the picture
      // (8 Mbit/s) is over the step's rate: the converted picture's sound
      // is converted too, not copied.
      {"MPEG-2 to a player that takes the broadcast's sound", "2.1",
       R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["mpeg2video"],)"
       R"("audioCodecs":["ac3"],"hdrTypes":[],"interlaced":true})",
       "video", "bitrate_limit"},
      {"HEVC to a player that describes nothing", "3.1", "", "video", "legacy_client"},
      // A browser that takes the HEVC picture as it comes, not its 5.1 sound.
      {"HEVC to a player that decodes it", "3.1",
       R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["h264","hevc"],)"
       R"("audioCodecs":["aac"],"hdrTypes":[],"maxAudioChannels":2})",
       "audio", "audio_unsupported"},
  };
  std::map<std::string, std::string> clips{{"2.1", "mpeg2-1080i"}, {"3.1", "hevc"}};
  std::map<std::string, std::string> file;  // by channel: the file play's chain
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = live(c.number, fmt::format("r{}", ++n), c.profile);
    ASSERT_EQ(field(s, "state"), "playing") << s.body;
    EXPECT_EQ(field(s, "mode"), c.mode) << s.body;
    EXPECT_EQ(field(s, "modeReason"), c.mode_reason) << s.body;
    const std::string af = audio_filter_of(field(s, "id") + "/live.m3u8");
    ASSERT_EQ(send("DELETE", "/api/live-tv/sessions/" + field(s, "id")).status, 204);
    // The clip is there once the channel has streamed.
    if (!file.contains(c.number)) {
      file[c.number] = effects_part(file_play_filter(clips.at(c.number)));
      ASSERT_NE(file[c.number].find("alimiter"), std::string::npos) << file[c.number];
      ASSERT_NE(file[c.number].find("pan="), std::string::npos) << file[c.number];
    }
    EXPECT_EQ(effects_part(af), file[c.number]) << af;
    EXPECT_TRUE(af.ends_with("aresample=async=1:first_pts=0")) << af;
  }
}

}  // namespace
}  // namespace vc::cmd
