// What a person's hand matching works with: the line-up of a group of files
// against a chosen title, the result of matching the group, season rules
// (season line-ups remembered for a show folder), where a hand match sends
// a file, and the pure helpers of folders, placements, titles and dates.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/title_queries.h"
#include "metadata/ranking.h"
#include "parser/guess.h"
#include "tmdb/client.h"

namespace vc::metadata {

// One season of a line-up, as the files number it.
struct LineUpSeason {
  int64_t season = 0;
  int64_t files = 0;
  int64_t found = 0;    // files whose every episode TMDB's season count covers
  int64_t on_tmdb = 0;  // episodes TMDB lists for the season; 0 when it has none
};
BOOST_DESCRIBE_STRUCT(LineUpSeason, (), (season, files, found, on_tmdb))

// How a group of files would land on a chosen TMDB title; nothing written.
struct LineUp {
  int64_t total = 0;
  int64_t found = 0;
  int64_t unnumbered = 0;  // TV names with neither a date nor season and episodes
  int64_t dated = 0;
  int64_t dated_found = 0;  // of those, dated within the show's run on TMDB
  std::vector<LineUpSeason> seasons;
};
BOOST_DESCRIBE_STRUCT(LineUp, (), (total, found, unnumbered, dated, dated_found, seasons))

// What matching a group did; it stands beside an error too.
struct GroupResult {
  int64_t matched = 0;
  int64_t need_episodes = 0;  // TV files left unmatched under the chosen show
  std::string folder;         // the folder remembered for new files
  std::optional<int64_t> show_id;
  std::optional<int64_t> movie_id;

  static constexpr json::FieldOption json_options[] = {
      {"folder", json::kOmitEmpty}, {"show_id", json::kOmitEmpty}, {"movie_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(GroupResult, (), (matched, need_episodes, folder, show_id, movie_id))

// Files of a show folder numbered from from_season × from_episode on are
// TMDB show tmdb_id's to_season × to_episode on, in order, running on over
// the ends of TMDB seasons.
struct SeasonRule {
  int64_t from_season = 0;
  int64_t from_episode = 0;
  int64_t tmdb_id = 0;
  int64_t to_season = 0;
  int64_t to_episode = 0;

  bool operator==(const SeasonRule&) const = default;
};
BOOST_DESCRIBE_STRUCT(SeasonRule, (), (from_season, from_episode, tmdb_id, to_season, to_episode))

// The short reference to a TMDB show that clients are sent.
struct ShowRef {
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string poster_path;
  int64_t seasons = 0;  // seasons on TMDB, specials left out

  static constexpr json::FieldOption json_options[] = {{"year", json::kOmitEmpty},
                                                       {"poster_path", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ShowRef, (), (tmdb_id, title, year, poster_path, seasons))

// What moving a show's or a movie's files to another TMDB title would do;
// nothing written.
struct RematchPlan {
  int64_t files = 0;
  int64_t found = 0;         // files that land on the new title
  int64_t watched = 0;       // shows: episodes with watch state; movies: people with state
  int64_t watched_kept = 0;  // of those, what the new title keeps
};
BOOST_DESCRIBE_STRUCT(RematchPlan, (), (files, found, watched, watched_kept))

// What a rematch did; it stands beside an error too.
struct RematchResult {
  int64_t moved = 0;          // files re-linked and matched
  int64_t need_episodes = 0;  // show files whose episodes the new show lacks, left unmatched
  int64_t watched_kept = 0;
  int64_t watched_cleared = 0;
  std::string folder;  // the folder remembered for new files
  std::optional<int64_t> show_id;
  std::optional<int64_t> movie_id;

  static constexpr json::FieldOption json_options[] = {
      {"folder", json::kOmitEmpty}, {"show_id", json::kOmitEmpty}, {"movie_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(RematchResult, (),
                      (moved, need_episodes, watched_kept, watched_cleared, folder, show_id,
                       movie_id))

// A proposed season rule, with where its last file lands and why.
struct SeasonSuggestion {
  SeasonRule rule;
  ShowRef show;  // the rule's show
  int64_t last_season = 0;
  int64_t last_episode = 0;
  int64_t found = 0;
  std::string source;  // "order", "runOn", "names", "ownShow" or "neighbour"
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(SeasonSuggestion, (),
                      (rule, show, last_season, last_episode, found, source, detail))

// One season, as the files number it, that does not line up with TMDB.
struct SeasonLineUp {
  int64_t season = 0;
  int64_t from_episode = 0;  // the first file episode that does not line up
  int64_t last_episode = 0;
  std::vector<int64_t> file_ids;  // the files a line-up of this season covers
  int64_t on_tmdb = 0;            // the folder's show's episodes in this season; 0: none
  std::optional<SeasonSuggestion> suggestion;

  static constexpr json::FieldOption json_options[] = {{"suggestion", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SeasonLineUp, (),
                      (season, from_episode, last_episode, file_ids, on_tmdb, suggestion))

struct SeasonChoice {
  int64_t number = 0;
  std::string name;
  int64_t episode_count = 0;
  std::string air_date;

  static constexpr json::FieldOption json_options[] = {{"air_date", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SeasonChoice, (), (number, name, episode_count, air_date))

struct EpisodeChoice {
  int64_t season = 0;
  int64_t number = 0;
  std::string title;
  std::string air_date;

  static constexpr json::FieldOption json_options[] = {{"air_date", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(EpisodeChoice, (), (season, number, title, air_date))

// Where one file would land under a rule, or why it has no place.
struct PreviewFile {
  int64_t file_id = 0;
  std::optional<int64_t> season;  // read from the name
  std::vector<int64_t> episodes;  // read from the name
  std::vector<EpisodeChoice> to;  // empty when the file has no place
  std::string reason;

  static constexpr json::FieldOption json_options[] = {
      {"season", json::kOmitEmpty}, {"episodes", json::kOmitEmpty}, {"reason", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PreviewFile, (), (file_id, season, episodes, to, reason))

// Where a rule would put each file of a group; nothing written.
struct SeasonPreview {
  ShowRef show;
  std::vector<SeasonChoice> seasons;    // TMDB's, specials left out, by number
  std::vector<EpisodeChoice> episodes;  // of the rule's to_season
  std::vector<PreviewFile> files;       // in the given order
  int64_t found = 0;
};
BOOST_DESCRIBE_STRUCT(SeasonPreview, (), (show, seasons, episodes, files, found))

// A rule and the files it is applied to.
struct SeasonApply {
  SeasonRule rule;
  std::vector<db::MediaFile> files;
};

struct EpisodeNumber {
  int64_t season = 0;
  int64_t number = 0;
};

// Where a hand match sends a file: a movie, episodes of a show, or (empty)
// back to a state without a title.
struct Target {
  int64_t movie_tmdb_id = 0;
  int64_t show_tmdb_id = 0;
  std::vector<EpisodeNumber> episode_numbers;

  bool empty() const {
    return movie_tmdb_id == 0 && (show_tmdb_id == 0 || episode_numbers.empty());
  }
};

// A show's TMDB record with every season's episodes, ascending by season.
struct ShowSeasons {
  std::shared_ptr<const tmdb::TVShow> show;
  std::vector<tmdb::Season> seasons;
};

// Season number to TMDB's episode count, from the record's seasons 1 and
// up (a later summary of one number replaces an earlier one).
using SeasonSizes = std::map<int64_t, int64_t>;
SeasonSizes season_sizes(const tmdb::TVShow& show);

struct Placed {
  int64_t season = 0;
  std::vector<int> episodes;  // in the file's order
};
// Where a file's episode numbers land under a rule; none when the list is
// empty, a number is not placed, or the numbers straddle TMDB seasons.
std::optional<Placed> place_all(const SeasonRule& rule, const SeasonSizes& sizes,
                                std::span<const int> episodes);

ShowRef show_ref(const tmdb::TVShow& show);

// The file's parsed name; an unreadable record gives what was read, or an
// empty guess.
parser::Guess guess_of(const db::MediaFile& file);

// The path below root with forward slashes; the whole path when it is not
// below root.
std::string rel_path(std::string_view root, std::string_view p);
// The file's title folder under lib's path (its root), or empty.
std::string title_folder(const db::Library& lib, const db::MediaFile& file);
// The key range of every path inside the title folder under lib's path.
std::pair<std::string, std::string> folder_range(std::string_view folder, const db::Library& lib);
// The one title folder every file shares, each under its own root; empty
// at the first file without one or with another.
std::string shared_folder(std::span<const std::string> roots, std::span<const db::MediaFile> files,
                          const db::Library& lib);

// The last element of the path without its extension, in NFC; bytes that
// are not UTF-8 become U+FFFD.
std::string file_title(std::string_view p);
// One key for names that differ only in blanks, case or punctuation.
std::string name_key(std::string_view name);
// The part number a title ends in ("Part 2", "pt.2"); 0 when none.
int part_number(std::string_view title);
// The row whose title the name's episode title matches (score ≥ 0.8 and
// strictly above every other row); none when no row stands out.
std::optional<size_t> pick_by_title(std::string_view episode_title,
                                    std::span<const db::Episode> rows);

}  // namespace vc::metadata
