// Small readings shared by the enrichment's steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vc::enrich {

// Days since 1970-01-01 of a YYYY-MM-DD date; none for anything else.
std::optional<int64_t> parse_date(std::string_view text);
// The first four characters as a year; 0 when they are not a number.
int leading_year(std::string_view date);
// Code points of UTF-8 text.
size_t characters(std::string_view text);

}  // namespace vc::enrich
