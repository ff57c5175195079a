// Every kind of channel a household receives, through the server's own
// start-up phases, its API and the real live worker over the fake tuner:
// a pairwise cut of picture × depth × transfer × scan × sound × player,
// each start judged by the output rules (mode and reason, tone mapping,
// picture and sound copied or converted, refused only where the transfer
// leaves the HDR kind open) and by its first served segment, which must
// decode to what those rules promise: the source's own picture and sound
// where copied, 8-bit SDR H.264 and AAC where converted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/server/live_server_testing.h"
#include "ffexec/ffexec.h"

namespace vc::cmd {
namespace {

// The axes, each value as the fake tuner's channel kind names it.
constexpr std::array<std::string_view, 3> kPictures{"h264", "hevc", "mpeg2"};
constexpr std::array<int, 2> kDepths{8, 10};
constexpr std::array<std::string_view, 5> kTransfers{"bt709", "smpte170m", "pq", "hlg", "none"};
constexpr std::array<std::string_view, 2> kScans{"p", "i"};
constexpr std::array<std::string_view, 4> kSounds{"aac", "ac3", "eac3", "mp2"};
// The web client as Chromium answers it (H.264 and AAC, both segment
// formats, stereo, no interlaced pictures), an HEVC player of an HDR10
// display that presents interlaced pictures itself, and a start without a
// profile.
enum class Player { Web, HevcHdr10, None };
constexpr std::array<Player, 3> kPlayers{Player::Web, Player::HevcHdr10, Player::None};

struct PlayerProfile {
  std::vector<std::string> video, ten_bit, audio, hdr;
  int64_t max_channels = 0;
  bool interlaced = false;
  std::string json;
};

PlayerProfile player_of(Player p) {
  switch (p) {
    case Player::Web:
      return {{"h264"},
              {},
              {"aac"},
              {},
              2,
              false,
              R"({"segmentFormats":["fmp4","mpegts"],"videoCodecs":["h264"],)"
              R"("tenBitVideoCodecs":[],"audioCodecs":["aac"],"maxAudioChannels":2,)"
              R"("interlaced":false})"};
    case Player::HevcHdr10:
      return {{"h264", "hevc"},
              {"hevc"},
              {"aac", "ac3", "eac3"},
              {"hdr10"},
              6,
              true,
              R"({"segmentFormats":["mpegts"],"videoCodecs":["h264","hevc"],)"
              R"("tenBitVideoCodecs":["hevc"],"audioCodecs":["aac","ac3","eac3"],)"
              R"("hdrTypes":["hdr10"],"maxAudioChannels":6,"interlaced":true})"};
    case Player::None:
      break;
  }
  return {};
}

std::string_view player_name(Player p) {
  switch (p) {
    case Player::Web:
      return "web";
    case Player::HevcHdr10:
      return "hevchdr10";
    case Player::None:
      break;
  }
  return "noprofile";
}

struct ChannelKind {
  std::string_view picture;
  int depth = 8;
  std::string_view transfer, scan, sound;
  Player player = Player::None;

  std::string stream() const {
    return fmt::format("kind-{}-{}-{}-{}-{}", picture, depth, transfer, scan, sound);
  }
  // A test name takes letters, digits and "_" only.
  std::string name() const {
    std::string n = fmt::format("{}_{}", stream().substr(5), player_name(player));
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
  }
};

// A case prints as its name.
std::ostream& operator<<(std::ostream& os, const ChannelKind& k) {
  return os << k.name();
}

// MPEG-2 is 8-bit only.
bool possible(const ChannelKind& k) {
  return k.picture != "mpeg2" || k.depth == 8;
}

// The axes' values of a case as indexes, for the pair count.
std::array<int, 6> indexes(const ChannelKind& k) {
  auto at = [](const auto& axis, const auto& v) {
    return static_cast<int>(std::find(axis.begin(), axis.end(), v) - axis.begin());
  };
  return {at(kPictures, k.picture), at(kDepths, k.depth), at(kTransfers, k.transfer),
          at(kScans, k.scan),       at(kSounds, k.sound), at(kPlayers, k.player)};
}

// A pairwise cut: greedily the case that covers most pairs of values not
// yet covered, until every possible pair is; deterministic, so a case's
// name is the same in every run.
std::vector<ChannelKind> pairwise_cut() {
  std::vector<ChannelKind> all;
  for (auto picture : kPictures)
    for (int depth : kDepths)
      for (auto transfer : kTransfers)
        for (auto scan : kScans)
          for (auto sound : kSounds)
            for (Player player : kPlayers) {
              ChannelKind k{picture, depth, transfer, scan, sound, player};
              if (possible(k)) all.push_back(k);
            }
  using Pair = std::array<int, 4>;  // axis, value, axis, value
  auto pairs_of = [](const ChannelKind& k) {
    const auto v = indexes(k);
    std::vector<Pair> out;
    for (int a = 0; a < 6; ++a)
      for (int b = a + 1; b < 6; ++b) out.push_back({a, v[a], b, v[b]});
    return out;
  };
  std::set<Pair> open;
  for (const auto& k : all)
    for (const auto& p : pairs_of(k)) open.insert(p);
  std::vector<ChannelKind> cut;
  while (!open.empty()) {
    size_t best = 0, best_new = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      size_t n = 0;
      for (const auto& p : pairs_of(all[i])) n += open.contains(p);
      if (n > best_new) {
        best = i;
        best_new = n;
      }
    }
    for (const auto& p : pairs_of(all[best])) open.erase(p);
    cut.push_back(all[best]);
  }
  return cut;
}

// What the output rules promise a start of this kind.
struct Promise {
  bool refused = false;  // fails "source_unsupported" before an encoder starts
  std::string mode, reason;
  bool tone_map = false;
  bool picture_copied = false, sound_copied = false;
  int64_t sound_channels = 0;  // of converted sound
};

Promise promised(const ChannelKind& k) {
  const std::string codec = k.picture == "mpeg2" ? "mpeg2video" : std::string(k.picture);
  const int64_t channels = k.sound == "ac3" || k.sound == "eac3" ? 6 : 2;
  // The HDR kind the transfer names; a deep picture that names none may be
  // HDR of a kind nobody can tell.
  const std::string hdr = k.transfer == "pq"                    ? "hdr10"
                          : k.transfer == "hlg"                 ? "hlg"
                          : k.depth > 8 && k.transfer == "none" ? "unknown"
                                                                : "";
  Promise p;
  p.mode = "video";
  p.tone_map = hdr == "hdr10" || hdr == "hlg";
  p.sound_channels = 2;
  if (k.player == Player::None) {
    p.reason = "legacy_client";
    p.refused = hdr == "unknown";
    return p;
  }
  const PlayerProfile pl = player_of(k.player);
  auto listed = [](const std::vector<std::string>& l, std::string_view v) {
    return std::find(l.begin(), l.end(), v) != l.end();
  };
  if (hdr == "unknown") {
    p.reason = "source_unknown";
    p.refused = true;
    return p;
  }
  const bool sound_fits =
      listed(pl.audio, k.sound) && (pl.max_channels == 0 || channels <= pl.max_channels);
  p.sound_copied = sound_fits;
  if (!sound_fits && pl.max_channels >= 6 && channels > 2)
    p.sound_channels = std::min<int64_t>(channels, 6);
  if (!hdr.empty() && !listed(pl.hdr, hdr)) {
    p.reason = "hdr_unsupported";
  } else if (k.scan == "i" && !pl.interlaced) {
    p.reason = "deinterlace_required";
  } else if (!listed(pl.video, codec) ||
             (hdr.empty() && k.depth > 8 && !listed(pl.ten_bit, codec))) {
    p.reason = "video_unsupported";
  } else {
    p.tone_map = false;
    p.picture_copied = true;
    p.mode = sound_fits ? "original" : "audio";
    p.reason = sound_fits ? "compatible_source" : "audio_unsupported";
  }
  return p;
}

// How many frames of each kind the file's streams decode to.
struct Decoded {
  int64_t video = 0, audio = 0;
};
Decoded decoded(const std::string& path) {
  auto got = ffexec::command(Context{}, "ffprobe",
                             {"-v", "error", "-count_frames", "-print_format", "json",
                              "-show_entries", "stream=codec_type,nb_read_frames", path})
                 ->output();
  Decoded d;
  EXPECT_TRUE(got.status) << got.status.error().message();
  if (!got.status) return d;
  auto v = json::parse(got.out);
  if (!v || !v->is_object() || !v->as_object().contains("streams")) return d;
  for (const auto& s : v->at("streams").as_array()) {
    const auto& o = s.as_object();
    const auto* n = o.if_contains("nb_read_frames");
    const int64_t frames = n && n->is_string() ? std::stoll(std::string(n->as_string())) : 0;
    if (o.at("codec_type").as_string() == "video") d.video += frames;
    if (o.at("codec_type").as_string() == "audio") d.audio += frames;
  }
  return d;
}

class LiveChannelKinds : public testing::LiveServerTest,
                         public ::testing::WithParamInterface<ChannelKind> {};

TEST_P(LiveChannelKinds, PlaysAsTheRulesSay) {
  const ChannelKind& k = GetParam();
  const Promise want = promised(k);
  start_server({}, {entry("2.1", k.stream())}, {{"VELLUMCAST_FFMPEG_PATH", recording_ffmpeg()}});
  if (HasFatalFailure()) return;
  const std::string profile =
      k.player == Player::None ? "" : fmt::format(R"(,"profile":{})", player_of(k.player).json);
  Sent s = live("2.1", "r1", profile);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(field(s, "mode"), want.mode) << s.body;
  EXPECT_EQ(field(s, "modeReason"), want.reason) << s.body;
  if (want.refused) {
    EXPECT_EQ(field(s, "state"), "failed") << s.body;
    EXPECT_EQ(field(s, "reason"), "source_unsupported") << s.body;
    EXPECT_TRUE(live_run(field(s, "id")).empty()) << "no encoder was started";
    return;
  }
  ASSERT_EQ(field(s, "state"), "playing") << s.body;
  const auto args = live_run(field(s, "id"));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(after(args, "-c:v"), want.picture_copied ? "copy" : "libx264");
  EXPECT_EQ(after(args, "-vf").find("tonemap=") != std::string::npos, want.tone_map)
      << after(args, "-vf");

  const std::string path = dir_.file("first.ts");
  ASSERT_TRUE(fetch_first_segment(s, path));
  probe::Prober prober;
  auto served = prober.probe(ctx_, path);
  ASSERT_TRUE(served.has_value()) << served.error().message();
  ASSERT_EQ(served->video.size(), 1u);
  ASSERT_EQ(served->audio.size(), 1u);
  const auto& v = served->video[0];
  const auto& a = served->audio[0];
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 360);
  if (want.picture_copied) {
    EXPECT_EQ(v.codec, k.picture == "mpeg2" ? "mpeg2video" : std::string(k.picture));
    EXPECT_EQ(v.bit_depth, k.depth);
    EXPECT_EQ(v.hdr, k.transfer == "pq" ? "hdr10" : k.transfer == "hlg" ? "hlg" : "");
  } else {
    EXPECT_EQ(v.codec, "h264");
    EXPECT_EQ(v.bit_depth, 8);
    EXPECT_EQ(v.hdr, "");
  }
  if (want.sound_copied) {
    EXPECT_EQ(a.codec, std::string(k.sound));
    EXPECT_EQ(a.channels, k.sound == "ac3" || k.sound == "eac3" ? 6 : 2);
  } else {
    EXPECT_EQ(a.codec, "aac");
    EXPECT_EQ(a.channels, want.sound_channels);
  }
  // The segment decodes: pictures and sound, a whole segment's worth.
  const Decoded d = decoded(path);
  EXPECT_GE(d.video, 25) << "pictures decoded of about two seconds";
  EXPECT_GT(d.audio, 0);
}

// The cut, dealt into shards: each shard is a suite of its own, which
// ctest runs beside the others.
constexpr size_t kShards = 6;
std::vector<ChannelKind> shard(size_t n) {
  std::vector<ChannelKind> out;
  const auto cut = pairwise_cut();
  for (size_t i = n; i < cut.size(); i += kShards) out.push_back(cut[i]);
  return out;
}
std::string case_name(const ::testing::TestParamInfo<ChannelKind>& info) {
  return info.param.name();
}

INSTANTIATE_TEST_SUITE_P(Kinds0, LiveChannelKinds, ::testing::ValuesIn(shard(0)), case_name);
INSTANTIATE_TEST_SUITE_P(Kinds1, LiveChannelKinds, ::testing::ValuesIn(shard(1)), case_name);
INSTANTIATE_TEST_SUITE_P(Kinds2, LiveChannelKinds, ::testing::ValuesIn(shard(2)), case_name);
INSTANTIATE_TEST_SUITE_P(Kinds3, LiveChannelKinds, ::testing::ValuesIn(shard(3)), case_name);
INSTANTIATE_TEST_SUITE_P(Kinds4, LiveChannelKinds, ::testing::ValuesIn(shard(4)), case_name);
INSTANTIATE_TEST_SUITE_P(Kinds5, LiveChannelKinds, ::testing::ValuesIn(shard(5)), case_name);

// The cut covers every pair of values that can go together, and no case
// is one that cannot be made.
TEST(LiveChannelKindsCut, CoversEveryPossiblePair) {
  std::vector<ChannelKind> cut;
  for (size_t n = 0; n < kShards; ++n) {
    auto s = shard(n);
    cut.insert(cut.end(), s.begin(), s.end());
  }
  std::set<std::array<int, 4>> covered;
  std::set<std::string> names;
  for (const auto& k : cut) {
    EXPECT_TRUE(possible(k)) << k.name();
    names.insert(k.name());
    const auto v = indexes(k);
    for (int a = 0; a < 6; ++a)
      for (int b = a + 1; b < 6; ++b) covered.insert({a, v[a], b, v[b]});
  }
  EXPECT_EQ(names.size(), cut.size()) << "every case once";
  const int sizes[] = {3, 2, 5, 2, 4, 3};
  for (int a = 0; a < 6; ++a)
    for (int b = a + 1; b < 6; ++b)
      for (int x = 0; x < sizes[a]; ++x)
        for (int y = 0; y < sizes[b]; ++y) {
          // MPEG-2 at 10 bits cannot be made.
          if (a == 0 && b == 1 && x == 2 && y == 1) continue;
          EXPECT_TRUE(covered.contains({a, x, b, y})) << a << "=" << x << " " << b << "=" << y;
        }
}

}  // namespace
}  // namespace vc::cmd
