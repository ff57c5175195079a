// The sound effects a person may ask for (Boost dialogue, Reduce loud
// sounds) and the FFmpeg audio filter chain that carries them out for one
// source layout and output channel count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "hwdevice/hwcaps.h"
#include "playback/json_keys.h"

namespace vc::playback {

// Each effect is "medium", "high" or empty (off).
struct AudioEffects {
  std::string dialogue;
  std::string loudness;

  bool empty() const { return dialogue.empty() && loudness.empty(); }
  static constexpr json::FieldOption json_options[] = {
      {"dialogue", json::kOmitEmpty},
      {"loudness", json::kOmitEmpty},
  };
  bool operator==(const AudioEffects&) const = default;
};
BOOST_DESCRIBE_STRUCT(AudioEffects, (), (dialogue, loudness))

struct EffectsChain {
  std::string filter;              // empty when no effect applies
  std::vector<std::string> notes;  // added to a decision's reasons
};

// The chain for a source layout name (as the probe gives it, may be empty),
// its channel count (0 or less: unknown) and the channels sent (0 or less:
// as many as the source).
EffectsChain effects_filter(const AudioEffects& effects, std::string_view source_layout,
                            int64_t source_channels, int64_t output_channels,
                            const hwdevice::AudioFilters& filters);

// The name FFmpeg gives the usual layout of a channel count: "mono",
// "stereo", "5.1", "7.1"; empty for any other count.
std::string_view common_layout(int64_t channels);
// A channel count's layout name for aformat: common_layout, else "<n>c".
std::string target_layout(int64_t channels);

// A weight as pan expressions write it: rounded half up to three decimals,
// shortest form ("0.075", "1.26").
std::string pan_weight(double weight);

}  // namespace vc::playback
