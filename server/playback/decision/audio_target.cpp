/*
 * Decides what a converted audio track becomes and turns that decision into FFmpeg arguments.
 * audio_target fills an AudioPlan, and the other functions read that plan without changing it. It
 * leaves the effects unset, so they must be put in the plan before arguments are asked for. frames
 * gives the sample rate and frame size that frame_grid and frame_at_or_before count in; all runs
 * of one play need the same plan, or their frame bounds will not meet.
 */
#include "playback/decision/audio_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/text.h"
#include "playback/decision/effects.h"

namespace vc::playback {
namespace {

constexpr std::array<int64_t, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::array<int64_t, 3> kAc3Rates = {48000, 44100, 32000};
// Not in ascending order, so flac_frame looks at the whole list instead of stopping at the first
// size that is too big.
constexpr std::array<int64_t, 12> kFlacSizes = {576,  1152, 2304, 4608, 256,   512,
                                                1024, 2048, 4096, 8192, 16384, 32768};
constexpr int64_t kFlacFloor = 192;
constexpr int64_t kLargestFlacFrame = 31744;
constexpr int64_t kSurroundBitrate = 640000;
constexpr int64_t kGridLeadMs = 125;

bool lossless(const probe::AudioStream& s) {
  if (s.codec.starts_with("pcm_")) return true;
  if (s.codec == "dts" && s.profile.starts_with("DTS-HD MA")) return true;
  static constexpr std::string_view kNames[] = {"ape",  "mlp",    "tta",    "alac",
                                                "flac", "truehd", "wavpack"};
  return std::find(std::begin(kNames), std::end(kNames), s.codec) != std::end(kNames);
}

bool lists(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return iequals_ascii(e, name); });
}

bool roomy(const Profile& p) {
  return p.max_bitrate == 0 || p.max_bitrate >= 4'000'000;
}

// The largest FLAC frame size at most `limit` samples that players take.
int64_t flac_frame(int64_t limit, int64_t channels) {
  // The size must also fit times channels times 3. With a limit of 5040, stereo gets 4608 (27648
  // in all), while six channels get 1152, as 2048 * 6 * 3 = 36864 is over. If nothing fits, the
  // floor is used.
  int64_t best = 0;
  for (int64_t size : kFlacSizes)
    if (size <= limit && size * std::max<int64_t>(channels, 1) * 3 <= kLargestFlacFrame)
      best = std::max(best, size);
  return best > 0 ? best : kFlacFloor;
}

template <size_t N>
int64_t nearest(const std::array<int64_t, N>& rates, int64_t rate) {
  // The comparison is strict, so a tie keeps the earlier entry, which is the higher rate in these
  // descending lists. For AC-3, 96000 becomes 48000 and 22050 becomes 32000.
  int64_t best = rates.front();
  for (int64_t r : rates)
    if (std::llabs(r - rate) < std::llabs(best - rate)) best = r;
  return best;
}

std::vector<std::string> audio_args(const std::string& filter, int64_t frame_size,
                                    const AudioPlan& plan) {
  std::vector<std::string> args;
  if (!filter.empty()) args.insert(args.end(), {"-af", filter});
  if (plan.codec == "ac3" || plan.codec == "eac3") {
    args.insert(args.end(),
                {"-c:a", plan.codec, "-b:a", fmt::format("{}k", kSurroundBitrate / 1000)});
  } else if (plan.codec == "flac") {
    // Callers without a grid pass 0. The 5040 used here equals the limit frames works out for 48
    // kHz (48000 * 105 / 1000).
    if (frame_size <= 0) frame_size = flac_frame(5040, plan.channels);
    args.insert(args.end(), {"-c:a", "flac", "-frame_size:a", std::to_string(frame_size)});
  } else {
    // Any codec name not handled above is encoded as AAC, at 192k when the plan has no bit rate.
    int64_t rate = plan.bitrate > 0 ? plan.bitrate : 192000;
    args.insert(args.end(), {"-c:a", "aac", "-b:a", fmt::format("{}k", rate / 1000)});
  }
  if (plan.channels > 0) args.insert(args.end(), {"-ac", std::to_string(plan.channels)});
  return args;
}

}  // namespace

// Tries lossless FLAC first, then E-AC-3 or AC-3 surround, then AAC, which has no conditions and
// so ends every other case. An unknown channel count is taken as two.
AudioPlan audio_target(bool video_copied, Flac flac, const probe::AudioStream& stream,
                       const Profile& profile) {
  AudioPlan plan;
  plan.index = stream.index;
  plan.source_rate = stream.sample_rate;
  int64_t channels = stream.channels > 0 ? stream.channels : 2;
  // The smaller of the two channel limits, where 0 means none: limits of 8 and 2 give 2, and 0 and
  // 6 give 6. It binds the FLAC and AAC results; the surround branch checks max_audio_channels
  // alone.
  int64_t decoded_cap = profile.max_audio_channels;
  if (profile.max_pcm_channels > 0 &&
      (profile.max_audio_channels == 0 || profile.max_pcm_channels < profile.max_audio_channels))
    decoded_cap = profile.max_pcm_channels;

  if (lossless(stream) && lists(profile.audio_codecs, "flac") && video_copied &&
      profile.max_bitrate == 0 && flac == Flac::Allowed) {
    int64_t m = std::min<int64_t>(channels, 8);
    if (decoded_cap > 0) m = std::min(m, decoded_cap);
    // FLAC is taken if no channel is lost or at least six remain. Eight channels capped to 6 stay
    // FLAC, but six capped to 2 fall through, where surround may still keep them.
    if (m == channels || m >= 6) {
      plan.codec = "flac";
      plan.channels = m;
      int64_t rate = stream.sample_rate > 0 ? stream.sample_rate : 48000;
      // The source's bit rate holds only for the same number of channels. Otherwise 14.4 bits a
      // sample are assumed: 6 * 48000 * 14.4 = 4147200.
      plan.bitrate =
          stream.bit_rate > 0 && stream.channels == m ? stream.bit_rate : m * rate * 144 / 10;
      return plan;
    }
  }
  if (channels > 2 && roomy(profile) &&
      (profile.max_audio_channels == 0 || profile.max_audio_channels >= 6)) {
    // E-AC-3 comes first, so it wins when the profile lists both.
    for (std::string_view codec : {"eac3", "ac3"}) {
      if (!lists(profile.audio_codecs, codec)) continue;
      plan.codec = std::string(codec);
      plan.channels = std::min<int64_t>(channels, 6);
      plan.bitrate = kSurroundBitrate;
      return plan;
    }
  }
  plan.codec = "aac";
  plan.channels = std::min<int64_t>(channels, 6);
  if (decoded_cap > 0) plan.channels = std::min(plan.channels, decoded_cap);
  // A bit rate limit below 4'000'000 brings AAC down to stereo, at 192000. Six channels would take
  // 64000 * 6 = 384000.
  if (!roomy(profile)) plan.channels = std::min<int64_t>(plan.channels, 2);
  plan.bitrate = plan.channels <= 2 ? 192000 : 64000 * plan.channels;
  return plan;
}

// A change to AAC gives an empty string, so callers must expect to have no note.
std::string audio_reason(const AudioPlan& plan) {
  if (plan.codec == "ac3" || plan.codec == "eac3")
    return fmt::format("audio converted to {} {}, which keeps it surround",
                       to_upper_ascii(plan.codec), channel_layout(plan.channels));
  if (plan.codec == "flac")
    return fmt::format("audio converted to FLAC {}, which keeps it lossless",
                       channel_layout(plan.channels));
  return "";
}

std::string channel_layout(int64_t channels) {
  const std::string_view name = common_layout(channels);
  return name.empty() ? fmt::format("{} channels", channels) : std::string(name);
}

std::string effects_filter_of(const AudioPlan& plan) {
  // Copied sound never passes through a filter, so effects on a copying plan are ignored.
  if (plan.copy || !plan.effects || plan.effects->empty()) return "";
  return effects_filter(*plan.effects, plan.source_layout, plan.source_channels, plan.channels,
                        plan.filters)
      .filter;
}

std::vector<std::string> audio_encode_args(const AudioPlan& plan) {
  return audio_args(effects_filter_of(plan), 0, plan);
}

// Effects run before the grid's resampling and trim, so the trim counts samples at the encoder's
// rate. The comma is added when both filters exist, since an empty element would spoil the chain.
std::vector<std::string> vod_audio_encode_args(int64_t start_ms, bool exact,
                                               const AudioPlan& plan) {
  std::string effects = effects_filter_of(plan);
  RunGrid grid = frame_grid(plan, start_ms, exact);
  std::string filter = effects;
  if (!effects.empty() && !grid.filter.empty())
    filter = effects + "," + grid.filter;
  else if (effects.empty())
    filter = grid.filter;
  return audio_args(filter, grid.flac_frame, plan);
}

std::vector<std::string> event_audio_encode_args(const AudioPlan& plan, const FrameGrid& grid,
                                                 int64_t from, int64_t to, int64_t origin) {
  // The sound starts at `from` whatever the input holds there: what lies
  // before it is left out and a later start is filled with silence, so the
  // encoder's frames lie on the grid. Only the start is moved; the sound
  // keeps its own times after it.
  std::string filter = fmt::format("aresample={}:min_comp=0:first_pts={}", grid.rate, from);
  // Effects go first here too, leaving the resampler to set the start of what reaches the encoder.
  if (std::string effects = effects_filter_of(plan); !effects.empty())
    filter = effects + "," + filter;
  std::vector<std::string> args = audio_args(filter, 0, plan);
  // The first frame is the encoder's priming, which the last run's sound
  // already covers; each frame lies half a frame off the bound it is
  // judged by, whatever the rounding of its time.
  std::string drop = "eq(n\\,0)";
  // With AAC at 48000, origin 0 and `to` at 96256 (94 frames of 1024), the bound is (96256 - 512)
  // / 48000 = 1.994667 s. Frame 94 at 2.005333 s is dropped and frame 93 at 1.984 s is kept. A
  // negative `to` adds no bound.
  if (to >= 0)
    drop += fmt::format("+gte(pts*tb\\,{:.6f})",
                        static_cast<double>(to - origin - grid.samples_per_frame / 2) /
                            static_cast<double>(grid.rate));
  // The commas inside the expression are escaped, as FFmpeg would otherwise read them as
  // separators between bitstream filters.
  args.insert(args.end(), {"-bsf:a", "noise=drop=" + drop});
  return args;
}

std::optional<FrameGrid> frames(const AudioPlan& plan) {
  if (plan.copy || plan.source_rate <= 0) return std::nullopt;
  if (plan.codec == "ac3" || plan.codec == "eac3")
    return FrameGrid{nearest(kAc3Rates, plan.source_rate), 1536};
  // FLAC keeps the source rate, so its frame size is limited by time, 105 ms: 44100 gives a limit
  // of 4630 and, in stereo, frames of 4608.
  if (plan.codec == "flac")
    return FrameGrid{plan.source_rate, flac_frame(plan.source_rate * 105 / 1000, plan.channels)};
  return FrameGrid{nearest(kAacRates, plan.source_rate), 1024};
}

// Rounds the start up to a whole frame, so a run begins on a bound that others count too. Without
// a grid the result is empty and adds no filter.
RunGrid frame_grid(const AudioPlan& plan, int64_t start_ms, bool exact) {
  auto grid = frames(plan);
  if (!grid) return {};
  RunGrid out;
  if (plan.codec == "flac") out.flac_frame = grid->samples_per_frame;
  int64_t start_sample = 0;
  if (start_ms > 0) {
    // An inexact start is moved 125 ms later before rounding. For AAC at 48000 and 6000 ms, an
    // exact start gives frame 282 (sample 288768), an inexact one frame 288 (sample 294912).
    int64_t ms = exact ? start_ms : start_ms + kGridLeadMs;
    int64_t per_frame_ms = grid->samples_per_frame * 1000;
    int64_t num = ms * grid->rate;
    start_sample = grid->samples_per_frame * ((num + per_frame_ms - 1) / per_frame_ms);
  }
  out.filter = fmt::format("aresample={},atrim=start_pts={}", grid->rate, start_sample);
  return out;
}

// Rounds down, unlike frame_grid. For AAC at 48000, 1'000'000 µs is sample 48000, within frame 46,
// which starts at sample 47104, or 981333 µs. Positions at or below zero give nullopt, as does a
// plan without a grid.
std::optional<int64_t> frame_at_or_before(const AudioPlan& plan, int64_t position_us) {
  auto grid = frames(plan);
  if (!grid || position_us <= 0) return std::nullopt;
  int64_t sample = position_us * grid->rate / 1'000'000;
  int64_t frame = sample / grid->samples_per_frame;
  return frame * grid->samples_per_frame * 1'000'000 / grid->rate;
}

}  // namespace vc::playback
