/*
 * Turns raw scores into what is stored and what is shown, driven by one constant table of sources.
 * On the way in, normalize() brings a score onto its source's own scale and comparison_score()
 * maps that to 0 to 100. On the way out, format_score() looks up the source and builds the texts
 * and the link; lead(), tmdb_score() and example() are narrow entries to it. Keys outside the
 * table can still be normalized and compared, but they have no display form.
 */
#include "ratings/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <cmath>

#include "base/text.h"
#include "ratings/sources.h"

namespace vc::ratings {
namespace {

// In the order of kSourceKeys.
constexpr std::array<Source, 10> kSources = {{
    {"tomatoes", "RT", "Rotten Tomatoes", "", 100, 0, true, false, "review", "reviews",
     "rottentomatoes.com", 92, 312, ""},
    {"popcorn", "RT Audience", "Rotten Tomatoes Audience", "Rotten Tomatoes audience", 100, 0, true,
     false, "rating", "ratings", "rottentomatoes.com", 88, 5214, ""},
    {"imdb", "IMDb", "IMDb", "", 10, 1, false, false, "vote", "votes", "imdb.com", 7.8, 184210, ""},
    {"metacritic", "Metacritic", "Metacritic", "", 100, 0, false, false, "review", "reviews",
     "metacritic.com", 73, 52, ""},
    {"metacriticuser", "Metacritic Users", "Metacritic Users", "Metacritic users", 10, 1, false,
     false, "rating", "ratings", "metacritic.com", 8.1, 1204, ""},
    {"letterboxd", "Letterboxd", "Letterboxd", "", 5, 1, false, false, "rating", "ratings",
     "letterboxd.com", 4.1, 90512, "films only"},
    {"trakt", "Trakt", "Trakt", "", 100, 0, true, false, "vote", "votes", "trakt.tv", 81, 12840,
     ""},
    {"tmdb", "TMDB", "The Movie Database", "", 10, 1, false, false, "vote", "votes",
     "themoviedb.org", 7.8, 1834, ""},
    {"rogerebert", "Roger Ebert", "Roger Ebert", "", 4, 1, false, true, "", "", "rogerebert.com",
     3.5, 0, ""},
    {"myanimelist", "MyAnimeList", "MyAnimeList", "", 10, 1, false, false, "rating", "ratings",
     "myanimelist.net", 8.6, 312455, ""},
}};

// Checked at compile time: a source added or moved in only one of the two lists stops the build.
static_assert([] {
  for (size_t i = 0; i < kSources.size(); ++i)
    if (kSources[i].key != kSourceKeys[i]) return false;
  return true;
}());

// Half away from zero, which std::round does.
double round_to(double value, int decimals) {
  // For 7.85 and one place, 78.5 rounds to 79 and gives 7.9.
  const double f = std::pow(10.0, decimals);
  return std::round(value * f) / f;
}

int64_t clamp_round(double v) {
  return static_cast<int64_t>(std::round(std::clamp(v, 0.0, 100.0)));
}

// The shortest text that reads back as the value ("3", "3.5", "10").
std::string fewest_digits(double v) {
  return fmt::format("{}", v);
}

}  // namespace

const Source* find_source(std::string_view key) {
  for (const Source& s : kSources)
    if (s.key == key) return &s;
  return nullptr;
}

// Sources shown with their scale drop a trailing zero, giving "3" and "3.5"; the others keep their
// fixed places, so 8 at IMDb becomes "8.0".
std::string Source::number(double value) const {
  const double rounded = round_to(value, decimals);
  if (out_of) return fewest_digits(rounded);
  return fmt::format("{:.{}f}", rounded, decimals);
}

std::string Source::display(double value) const {
  if (percent) return number(value) + "%";
  if (out_of) return number(value) + "/" + fewest_digits(scale);
  return number(value);
}

// The scale is spoken even where display() leaves it out, since "7.8" alone says little when
// heard.
std::string Source::say(double value) const {
  const std::string_view who = spoken.empty() ? name : spoken;
  if (percent) return fmt::format("{}, {} percent", who, number(value));
  return fmt::format("{}, {} out of {}", who, number(value), fewest_digits(scale));
}

// The checks run on the normalized URL, so upper-case schemes and hosts pass. A port is kept, and
// text that does not parse as an absolute URI gives an empty string.
std::string Source::link(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(trim(url));
  if (!parsed) return "";
  boost::urls::url u(*parsed);
  u.normalize();
  if (u.scheme() != "https" || u.has_userinfo()) return "";
  const std::string host = to_lower_ascii(u.encoded_host());
  // The leading dot makes the match end at a label boundary: a subdomain passes, but a host that
  // merely ends in the same letters does not.
  const std::string suffix = "." + std::string(site);
  if (host != site && !(host.size() > suffix.size() && host.ends_with(suffix))) return "";
  return std::string(u.buffer());
}

std::string thousands(int64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 12345 gets one before the 3.
    // The check for '-' keeps -123456 from becoming "-,123,456".
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// An unknown key has no scale to check against, so its value, or else its score, passes unchanged.
std::optional<double> normalize(std::string_view key, std::optional<double> value,
                                std::optional<double> score) {
  const Source* s = find_source(key);
  if (!s) {
    if (value) return value;
    return score;
  }
  // A score of 0 or above 100 counts as absent. A usable one replaces a value more than 2 points
  // away: IMDb 7.1 with 78 compares 71 to 78 and becomes 7.8, while 7.1 with 72 stays.
  if (score && *score > 0 && *score <= 100) {
    if (!value || std::fabs(*value / s->scale * 100 - *score) > 2) return s->scale * *score / 100;
  }
  if (value && *value >= 0) {
    if (*value > s->scale) {
      // Tries the larger scales in turn. Letterboxd 8.2 fits 10 and becomes 5 * 8.2 / 10 = 4.1;
      // Roger Ebert 75 fits only 100 and becomes 3; IMDb 120 fits none and is dropped.
      for (double other : {10.0, 100.0}) {
        if (other > s->scale && other >= *value) return s->scale * *value / other;
      }
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

int64_t comparison_score(std::string_view key, std::optional<double> score, double value) {
  // Times 100 first: 7.85 / 10 is just below 0.785 in binary, 785 / 10 is 78.5.
  if (const Source* s = find_source(key)) return clamp_round(value * 100 / s->scale);
  return score ? clamp_round(*score) : 0;
}

std::optional<Rating> format_score(std::string_view key, int64_t votes, std::string_view url,
                                   double value) {
  const Source* s = find_source(key);
  if (!s) return std::nullopt;
  Rating r{.source = std::string(s->key),
           .label = std::string(s->label),
           .name = std::string(s->name),
           .display = s->display(value),
           .spoken = s->say(value),
           .score = comparison_score(key, std::nullopt, value),
           .url = s->link(url)};
  // A source without a word for votes shows no count, whatever was passed in.
  if (votes > 0 && !s->vote.empty()) {
    r.votes = votes;
    r.votes_text = thousands(votes) + " " + std::string(votes == 1 ? s->vote : s->votes);
  }
  return r;
}

std::optional<Rating> lead(const std::optional<std::string>& source, std::optional<double> value) {
  if (!source || !value) return std::nullopt;
  return format_score(*source, 0, "", *value);
}

std::optional<Rating> tmdb_score(double value, int64_t votes) {
  // Written as a negation so that NaN is turned away too.
  if (!(value > 0)) return std::nullopt;
  return format_score("tmdb", votes, "", value);
}

std::optional<Rating> example(std::string_view key) {
  const Source* s = find_source(key);
  if (!s) return std::nullopt;
  return format_score(key, s->example_votes, "", s->example);
}

}  // namespace vc::ratings
