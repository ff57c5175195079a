/*
 * Turns a requested dialogue boost and loudness reduction into one comma-joined FFmpeg audio
 * filter chain. effects_filter drops what the available filters cannot do, settles the channel
 * counts, picks a dialogue method by whether the source has a centre channel, then adds the
 * compressor and the limiter. The helpers append to a shared list of parts whose order is the
 * processing order, so the channel numbers in a pan expression must fit what the part before it
 * puts out. When no effect is left the chain stays empty, and then no channel conversion is
 * written either.
 */
#include "playback/decision/effects.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/text.h"

namespace vc::playback {
namespace {

// FFmpeg's named layouts the effects understand, name to channels in order.
// A std::map, so a search for a channel list meets names in byte order.
const std::map<std::string, std::string, std::less<>>& layout_table() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"mono", "FC"},
      {"stereo", "FL+FR"},
      {"2.1", "FL+FR+LFE"},
      {"3.0", "FL+FR+FC"},
      {"3.0(back)", "FL+FR+BC"},
      {"4.0", "FL+FR+FC+BC"},
      {"quad", "FL+FR+BL+BR"},
      {"quad(side)", "FL+FR+SL+SR"},
      {"3.1", "FL+FR+FC+LFE"},
      {"5.0", "FL+FR+FC+BL+BR"},
      {"5.0(side)", "FL+FR+FC+SL+SR"},
      {"4.1", "FL+FR+FC+LFE+BC"},
      {"5.1", "FL+FR+FC+LFE+BL+BR"},
      {"5.1(side)", "FL+FR+FC+LFE+SL+SR"},
      {"6.0", "FL+FR+FC+BC+SL+SR"},
      {"6.0(front)", "FL+FR+FLC+FRC+SL+SR"},
      {"3.1.2", "FL+FR+FC+LFE+TFL+TFR"},
      {"hexagonal", "FL+FR+FC+BL+BR+BC"},
      {"6.1", "FL+FR+FC+LFE+BC+SL+SR"},
      {"6.1(back)", "FL+FR+FC+LFE+BL+BR+BC"},
      {"6.1(front)", "FL+FR+LFE+FLC+FRC+SL+SR"},
      {"7.0", "FL+FR+FC+BL+BR+SL+SR"},
      {"7.0(front)", "FL+FR+FC+FLC+FRC+SL+SR"},
      {"7.1", "FL+FR+FC+LFE+BL+BR+SL+SR"},
      {"7.1(wide)", "FL+FR+FC+LFE+BL+BR+FLC+FRC"},
      {"7.1(wide-side)", "FL+FR+FC+LFE+FLC+FRC+SL+SR"},
      {"5.1.2", "FL+FR+FC+LFE+SL+SR+TFL+TFR"},
      {"5.1.2(back)", "FL+FR+FC+LFE+BL+BR+TFL+TFR"},
      {"octagonal", "FL+FR+FC+BL+BR+BC+SL+SR"},
      {"7.1.2", "FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR"},
      {"5.1.4", "FL+FR+FC+LFE+SL+SR+TFL+TFR+TBL+TBR"},
      {"7.1.4", "FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR"},
  };
  return table;
}

// Closes each non-empty chain, because the centre gain and the compressor's makeup gain can push
// peaks over full scale. level=false turns off the filter's own automatic levelling.
constexpr std::string_view kLimiter = "alimiter=limit=-1dB:level=false";
// Named apart from kMedium because the path without dialoguenhance uses it at both strengths.
constexpr std::string_view kMediumEqualiser = "highpass=f=100,equalizer=f=2500:t=o:w=2:g=6";

// One strength's settings. Loudness reduction reads only the compressor; the dialogue paths read
// the rest. Each effect looks up its own strength, so medium dialogue can be combined with a high
// compressor.
struct Strength {
  std::string_view compressor;
  std::string_view equaliser;
  double centre_gain;
  double other_gain;
  double front;
  double centre;
  double surround;
  int enhance;
  double enhance_centre;
  double narrowing;
};

constexpr Strength kMedium = {
    "acompressor=threshold=-28dB:ratio=4:attack=5:release=250:makeup=8dB:link=maximum",
    kMediumEqualiser,
    1.26,
    0.79,
    0.25,
    0.55,
    0.2,
    2,
    0.6,
    0.7,
};
constexpr Strength kHigh = {
    "acompressor=threshold=-32dB:ratio=6:attack=5:release=250:makeup=10dB:link=maximum",
    "highpass=f=120,equalizer=f=2500:t=o:w=2:g=9",
    1.41,
    0.63,
    0.2,
    0.65,
    0.15,
    3,
    0.65,
    0.6,
};

// Any text other than "high" counts as medium, the empty one included, so callers test for an
// effect that is off first.
const Strength& strength_of(std::string_view level) {
  return level == "high" ? kHigh : kMedium;
}

// Channel names in stream order, or an empty list when they can't be relied on. A known layout
// name or a written "FL+FR+..." list comes first, and the count decides only when neither gives
// channels.
std::vector<std::string> source_channels(std::string_view layout, int64_t count) {
  std::string channels;
  const auto& table = layout_table();
  if (auto it = table.find(layout); it != table.end())
    channels = it->second;
  else if (layout.find('+') != std::string_view::npos)
    channels = std::string(layout);
  if (channels.empty()) {
    switch (count) {
      case 1:
        channels = table.at("mono");
        break;
      case 2:
        channels = table.at("stereo");
        break;
      case 6:
        channels = table.at("5.1");
        break;
      case 8:
        channels = table.at("7.1");
        break;
      default:
        return {};
    }
  }
  auto names = split(channels, '+');
  // A layout that contradicts the count is dropped: "5.1" with 8 channels gives six names, so the
  // result is empty and the caller takes a path that needs no channel positions.
  if (count <= 0 || count == static_cast<int64_t>(names.size())) return names;
  return {};
}

// Finds the FFmpeg name by comparing the whole ordered list, so the same channels in another order
// don't match and get the count form, such as "6c".
std::string layout_name_of(const std::vector<std::string>& names) {
  std::string joined = join(names, "+");
  for (const auto& [name, channels] : layout_table())
    if (channels == joined) return name;
  return fmt::format("{}c", names.size());
}

// Boosts speech in a signal that is already stereo; callers with more channels must convert first.
// The output is mono when output is 1, otherwise stereo.
void add_dialogue_stereo(const Strength& s, int64_t output, const hwdevice::AudioFilters& filters,
                         std::vector<std::string>& parts, std::vector<std::string>& notes) {
  if (filters.no_dialogue_enhance) {
    // Blending each side with the other strengthens what both share, which is where speech usually
    // sits. The two weights add up to 1: a narrowing of 0.7 gives 0.7*c0+0.3*c1 on the left and
    // the mirror image on the right.
    double a = s.narrowing;
    parts.push_back(fmt::format("pan=stereo|c0={}*c0+{}*c1|c1={}*c0+{}*c1", pan_weight(a),
                                pan_weight(1 - a), pan_weight(1 - a), pan_weight(a)));
    parts.emplace_back(kMediumEqualiser);
    if (output == 1) parts.emplace_back("pan=mono|c0=0.5*c0+0.5*c1");
    notes.emplace_back("dialogue boosted without dialoguenhance, which the server's ffmpeg lacks");
    return;
  }
  // dialoguenhance takes stereo and puts out left, right and centre, which is why the pan that
  // follows can read c2.
  parts.push_back(fmt::format("dialoguenhance=original=1:enhance={}:voice=8", s.enhance));
  // The centre gets w and the sides share the rest. With w = 0.6, mono is 0.2*c0+0.2*c1+0.6*c2,
  // and each stereo side is 0.4 of its own channel plus 0.6 of the centre.
  double w = s.enhance_centre;
  if (output == 1)
    parts.push_back(fmt::format("pan=mono|c0={}*c0+{}*c1+{}*c2", pan_weight((1 - w) / 2),
                                pan_weight((1 - w) / 2), pan_weight(w)));
  else
    parts.push_back(fmt::format("pan=stereo|c0={}*c0+{}*c2|c1={}*c1+{}*c2", pan_weight(1 - w),
                                pan_weight(w), pan_weight(1 - w), pan_weight(w)));
}

// Boosts speech through the source's own centre channel. names must describe the incoming channels
// in order, since their positions become the c numbers in the pan expressions.
void add_centre_dialogue(const Strength& s, const std::vector<std::string>& names, int64_t output,
                         std::vector<std::string>& parts) {
  const auto n = static_cast<int64_t>(names.size());
  // With three or more channels sent, the source layout is kept while the centre is raised and the
  // others lowered. Any reduction comes afterwards, because the gains are numbered by source
  // channel.
  if (output >= 3) {
    std::string pan = "pan=" + layout_name_of(names);
    for (int64_t i = 0; i < n; ++i)
      pan += fmt::format("|c{}={}*c{}", i,
                         pan_weight(names[i] == "FC" ? s.centre_gain : s.other_gain), i);
    parts.push_back(std::move(pan));
    if (output < n) parts.push_back("aformat=channel_layouts=" + target_layout(output));
    return;
  }
  // Results follow the order of wanted first and stream order second, so in 7.1 the left surrounds
  // are BL (4) and then SL (6).
  auto positions = [&](std::initializer_list<std::string_view> wanted) {
    std::vector<int64_t> out;
    for (auto w : wanted)
      for (int64_t i = 0; i < n; ++i)
        if (names[i] == w) out.push_back(i);
    return out;
  };
  auto left_front = positions({"FL"});
  auto right_front = positions({"FR"});
  auto centre = positions({"FC"});
  auto left_surround = positions({"BL", "SL"});
  auto right_surround = positions({"BR", "SR"});
  auto back_centre = positions({"BC"});
  double front = s.front;
  double surround = s.surround;
  // Without surround channels their share moves to the front, so that the weights still add up to
  // 1: medium 3.0 gives 0.25 + 0.2 = 0.45 front and 0.55 centre.
  if (left_surround.empty() && right_surround.empty() && back_centre.empty()) {
    front += surround;
    surround = 0;
  }
  // Builds one side of the stereo mix. Surrounds are taken by value because the back centre is
  // added to them, feeding both sides. Each group's weight is split evenly: medium 6.1 gives c5
  // (SL) and c4 (BC) 0.1 each. Channels in none of the groups, such as LFE, are left out of the
  // mix.
  auto side = [&](const std::vector<int64_t>& fronts, std::vector<int64_t> surrounds) {
    surrounds.insert(surrounds.end(), back_centre.begin(), back_centre.end());
    std::vector<std::string> terms;
    for (auto i : fronts)
      terms.push_back(fmt::format("{}*c{}", pan_weight(front / fronts.size()), i));
    for (auto i : centre) terms.push_back(fmt::format("{}*c{}", pan_weight(s.centre), i));
    for (auto i : surrounds)
      terms.push_back(fmt::format("{}*c{}", pan_weight(surround / surrounds.size()), i));
    return join(terms, "+");
  };
  parts.push_back("pan=stereo|c0=" + side(left_front, left_surround) +
                  "|c1=" + side(right_front, right_surround));
  if (output == 1) parts.emplace_back("pan=mono|c0=0.5*c0+0.5*c1");
}

}  // namespace

// Three decimals hide binary noise such as 0.30000000000000004. A split weight may be slightly off
// in sum: 0.2 over three surrounds is written as 0.067 each.
std::string pan_weight(double weight) {
  double rounded = std::floor(weight * 1000 + 0.5) / 1000;
  return fmt::format("{}", rounded);
}

std::string_view common_layout(int64_t channels) {
  switch (channels) {
    case 1:
      return "mono";
    case 2:
      return "stereo";
    case 6:
      return "5.1";
    case 8:
      return "7.1";
    default:
      return {};
  }
}

std::string target_layout(int64_t channels) {
  const std::string_view name = common_layout(channels);
  return name.empty() ? fmt::format("{}c", channels) : std::string(name);
}

EffectsChain effects_filter(const AudioEffects& effects, std::string_view source_layout,
                            int64_t source_count, int64_t output,
                            const hwdevice::AudioFilters& filters) {
  std::string dialogue = effects.dialogue;
  std::string loudness = effects.loudness;
  // Both effects rely on the closing limiter, so its absence switches both off. A missing
  // compressor costs only the loudness effect.
  if (filters.no_limiter) {
    dialogue.clear();
    loudness.clear();
  } else if (!loudness.empty() && filters.no_compressor) {
    loudness.clear();
  }
  EffectsChain chain;
  if (dialogue.empty() && loudness.empty()) return chain;

  std::vector<std::string> parts;
  std::string layout(source_layout);
  // With an unknown source the chain first forces a definite layout, as many channels as are sent
  // or else stereo, so that the later channel numbers have a known meaning.
  if (source_count <= 0) {
    source_count = output > 0 ? output : 2;
    layout = target_layout(source_count);
    parts.push_back("aformat=channel_layouts=" + layout);
  }
  // Channels are never added: a 6-channel source with 8 requested stays at 6.
  if (output <= 0 || output > source_count) output = source_count;
  auto names = source_channels(layout, source_count);

  if (!dialogue.empty()) {
    const Strength& s = strength_of(dialogue);
    // Mono also names its single channel FC, so the count check below keeps it out of the centre
    // path and leaves it to the equaliser.
    bool has_centre = std::find(names.begin(), names.end(), "FC") != names.end();
    if (has_centre && source_count >= 3) {
      add_centre_dialogue(s, names, output, parts);
    } else if (source_count == 1) {
      parts.emplace_back(s.equaliser);
    } else if (source_count == 2) {
      add_dialogue_stereo(s, output, filters, parts, chain.notes);
    } else if (output <= 2) {
      parts.emplace_back("aformat=channel_layouts=stereo");
      add_dialogue_stereo(s, output, filters, parts, chain.notes);
    } else {
      parts.emplace_back(s.equaliser);
      if (output < source_count)
        parts.push_back("aformat=channel_layouts=" + target_layout(output));
    }
  } else if (output < source_count) {
    parts.push_back("aformat=channel_layouts=" + target_layout(output));
  }
  // Comes after the dialogue and channel steps, so the compressor works on the mix that will be
  // sent.
  if (!loudness.empty()) parts.emplace_back(strength_of(loudness).compressor);
  parts.emplace_back(kLimiter);
  chain.filter = join(parts, ",");
  return chain;
}

}  // namespace vc::playback
