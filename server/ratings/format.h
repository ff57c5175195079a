// Review scores as people read them: each source's scale and words, the
// score MDBList sent brought into the source's own scale, the 0 to 100
// comparison score, and the wording for screens and screen readers. Pure
// functions over the built-in table of sources.h; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vc::ratings {

// One source of the built-in table.
struct Source {
  std::string_view key;
  std::string_view label;   // before the number on a screen
  std::string_view name;    // the full name
  std::string_view spoken;  // for screen readers; empty: name
  double scale = 0;         // the top of the source's scale
  int decimals = 0;         // 0 or 1
  bool percent = false;     // shown as "92%"
  bool out_of = false;      // shown as "3.5/4"
  std::string_view vote;    // one vote; empty: no vote counts
  std::string_view votes;
  std::string_view site;  // the only host (and its subdomains) whose links are kept
  double example = 0;
  int64_t example_votes = 0;
  std::string_view note;

  // The value rounded half away from zero to the shown places.
  std::string number(double value) const;
  std::string display(double value) const;
  std::string say(double value) const;
  // The link in normal form when it is https on the source's site without
  // user information; empty otherwise.
  std::string link(std::string_view url) const;
};

// The source of a key (exact); null for keys not in the table.
const Source* find_source(std::string_view key);

// A score ready to show.
struct Rating {
  std::string source;
  std::string label;
  std::string name;
  std::string display;
  std::string spoken;
  int64_t score = 0;  // 0 to 100
  int64_t votes = 0;
  std::string votes_text;
  std::string url;
  friend bool operator==(const Rating&, const Rating&) = default;
};

// A positive count with commas between groups of three digits.
std::string thousands(int64_t n);

// The value to store for one score as MDBList sent it (value on the
// source's scale, its own 0 to 100 score); none drops the score.
std::optional<double> normalize(std::string_view key, std::optional<double> value,
                                std::optional<double> score);
// The 0 to 100 comparison score: from the value for a known source, else
// MDBList's own score clamped (0 without one).
int64_t comparison_score(std::string_view key, std::optional<double> score, double value);
// A stored score in words; none for an unknown key.
std::optional<Rating> format_score(std::string_view key, int64_t votes, std::string_view url,
                                   double value);
// A title's lead score (no votes, no link); none when either part is absent.
std::optional<Rating> lead(const std::optional<std::string>& source, std::optional<double> value);
// TMDB's own average and vote count; none unless the average is above 0.
std::optional<Rating> tmdb_score(double value, int64_t votes);
// The source's example score for the settings preview; none when unknown.
std::optional<Rating> example(std::string_view key);

}  // namespace vc::ratings
