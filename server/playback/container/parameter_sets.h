// The H.264 parameter sets of an init's picture track (its "avcC"), and an
// init whose configuration lists a second stream's sets beside its own.
// Pictures re-encoded into a copied play need parameter sets of their own;
// a reader that keeps the first init it meets (FFmpeg's HLS reader skips a
// later "moov") then still decodes the copied pictures after them when the
// first init lists both, under ids that differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::playback {

struct AvcParameterSets {
  std::vector<std::string> sps;  // NAL units without their length fields
  std::vector<std::string> pps;
};

// The parameter sets of track video_id's "avcC" in init.
Result<AvcParameterSets> avc_parameter_sets(std::string_view init, uint32_t video_id);

// The id an SPS or PPS NAL unit declares (for a PPS its own, not its SPS's).
Result<int> parameter_set_id(std::string_view nal);

// The smallest id, 0 to 31, that no SPS and no PPS of sets declares.
Result<int> unused_parameter_set_id(const AvcParameterSets& sets);

// init with track video_id's "avcC" listing extra's sets after its own;
// every box around it is sized again. Fails when an id of extra is one
// init's sets already declare, or when the lists would outgrow the record.
Result<std::string> with_parameter_sets(std::string_view init, uint32_t video_id,
                                        const AvcParameterSets& extra);

}  // namespace vc::playback
