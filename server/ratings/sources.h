// The review score sources the server knows, under the names MDBList gives
// them (the names stored in settings and spoken by the API), and the check
// of an admin's chosen list.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::ratings {

// Every source, in the order every listing of all of them uses.
inline constexpr std::array<std::string_view, 10> kSourceKeys = {
    "tomatoes",   "popcorn", "imdb", "metacritic", "metacriticuser",
    "letterboxd", "trakt",   "tmdb", "rogerebert", "myanimelist"};

// The sources shown until an admin chooses.
inline constexpr std::array<std::string_view, 4> kDefaultSources = {"tomatoes", "popcorn", "imdb",
                                                                    "metacritic"};

// More than the table holds, so a list can be refused for its length before
// its names are read.
inline constexpr size_t kMaxChosenSources = 20;

// Exact, case-sensitive.
bool known(std::string_view key);
std::vector<std::string> all();
std::vector<std::string> default_sources();

// An admin's chosen list: not empty, at most kMaxChosenSources, every name
// known and none twice. The refusal's text is meant for the admin as it is.
Status validate(const std::vector<std::string>& keys);

}  // namespace vc::ratings
