// Pieces of the FFprobe report reading shared by the reduction and the runs.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "probe/probe.h"

namespace vc::probe {

// Nearest integer, halves away from zero; 0 for values out of range.
int64_t round_half_away(double x);
int64_t cut_toward_zero(double x);
// A finite decimal number, or nothing ("N/A", empty, garbage).
std::optional<double> read_number(std::string_view s);

// "parse ffprobe output: …" when the text is not JSON.
Result<boost::json::value> parse_report(std::string_view report);
MediaInfo reduce(const boost::json::value& report);
std::vector<Chapter> chapters_of(const boost::json::value& report);
int64_t start_us_of(const boost::json::value& report);

}  // namespace vc::probe
