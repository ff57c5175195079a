// The one normal form of titles, used wherever a title read from a name is
// compared with a catalogue title (matching, the programme guide, the DVR).
#pragma once

#include <string>
#include <string_view>

namespace vc::metadata {

// Lower case, "&" as "and", "$" after a letter as "s", apostrophes dropped,
// accents dropped, everything but a–z and 0–9 as single spaces, and one
// leading "the " removed. The result holds only a–z, 0–9 and single spaces.
std::string normalize(std::string_view title);

}  // namespace vc::metadata
