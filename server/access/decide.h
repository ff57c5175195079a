// One person's limits and the one rule that decides what they may see.
//
// An admin limits a person along four lines: the folders files come from,
// the highest quality of a file, the content ratings of titles, and single
// titles allowed or hidden by name. Folders and quality decide which files
// exist for the person; ratings and rules by name decide which titles. A
// rule by name wins over the rating but never brings back a title that has
// no file left.
//
// Everything here is pure computation over a Library snapshot in memory:
// nothing fails and nothing touches the database. The limits service loads
// the snapshot, stores the decision and caches the Viewer built from it, so
// SQL cuts and in-memory checks always come from the same Decision.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vc::access {

// The US certifications, lowest first.
inline constexpr std::array<std::string_view, 5> kMovieScale = {"G", "PG", "PG-13", "R", "NC-17"};
inline constexpr std::array<std::string_view, 6> kTvScale = {"TV-Y",  "TV-Y7", "TV-G",
                                                             "TV-PG", "TV-14", "TV-MA"};
// Quality steps, lowest first; a file of unknown height has the step "".
inline constexpr std::array<std::string_view, 4> kQualitySteps = {"SD", "720p", "1080p", "4K"};
// The bands with fixed lists, in the order the editor shows them.
inline constexpr std::array<std::string_view, 3> kFixedBands = {"littleKids", "olderKids", "teens"};
inline constexpr std::string_view kCustomBand = "custom";

using RatingList = std::optional<std::vector<std::string>>;

// The normalised rating of a stored certification: trimmed, and "" unless it
// is exactly one of the two scales (NR, Unrated and lower case count as none).
std::string rating(const std::optional<std::string>& stored);
bool on_movie_scale(std::string_view r);
bool on_tv_scale(std::string_view r);

// "4K" from 2000 pixels, "1080p" from 1000, "720p" from 700, "SD" from 1,
// "" (unknown) for 0 or less.
std::string_view quality_step(int64_t height);
// 2160, 1080, 720, 480 for the four steps; 0 for "" and any other text.
int64_t nominal_height(std::string_view step);

// The allowed ratings of a fixed band ("littleKids", "olderKids", "teens"),
// or both absent for "" (no band); nothing for "custom" and unknown bands.
struct BandLists {
  RatingList movies;
  RatingList shows;
};
std::optional<BandLists> band_lists(std::string_view band);

struct TitleRule {
  std::string kind;  // "movie" or "show"
  int64_t tmdb_id = 0;
  bool allow = false;
  friend bool operator==(const TitleRule&, const TitleRule&) = default;
};

// One person's limits as an admin saved them.
struct Limits {
  bool all_folders = true;
  // Read only without all_folders: true ticked, false unticked, no entry
  // undecided (kept back like unticked, so a folder added later starts hidden).
  std::map<int64_t, bool> folders;
  std::string max_quality;  // a step of kQualitySteps, or "" for none
  bool convert_above = false;
  std::string rating_band;   // the band chosen; the tests read only the lists
  RatingList movie_ratings;  // absent: no limit; present and empty: none allowed
  RatingList show_ratings;
  bool hide_unrated = false;
  bool live_tv = true;
  std::vector<TitleRule> titles;
  int64_t version = 0;  // 1 after the first save
  std::optional<int64_t> saved_by;
  std::string saved_at;

  // An empty rating passes unless unrated titles are hidden; a rating on the
  // TV scale is judged by show_ratings whatever the title's kind.
  bool rating_allows(std::string_view normalised) const;
  // The first rule for (kind, tmdb_id) decides; else the rating.
  bool title_allows(std::string_view kind, int64_t tmdb_id, std::string_view normalised) const;
  bool folder_allows(int64_t folder_id) const;
  bool quality_allows(std::string_view step) const;
  // The rule by name for a title, if any (never for TMDB id 0).
  const TitleRule* rule_for(std::string_view kind, int64_t tmdb_id) const;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// Whether path is folder or lies inside it. Bytes are compared (case
// counts); slashes and backslashes are alike; a sibling whose name extends
// the folder's is outside.
bool under(std::string_view folder, std::string_view path);

struct Folder {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string path;
};

// One present, non-extra file, once per episode it is linked to.
struct File {
  int64_t id = 0;
  std::string path;
  int64_t height = 0;  // 0 when unknown
  int64_t movie_id = 0;
  int64_t episode_id = 0;
  int64_t show_id = 0;
  int64_t folder = -1;  // filled by Library::index: the holding folder, 0 for none
};

struct Title {
  std::string kind;  // "movie" or "show"
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string name;
  int64_t year = 0;
  std::string poster;
  std::string rating;  // normalised; "" when unrated
};

// The library as one decision sees it. Built for one job and used by one
// thread at a time.
struct Library {
  std::vector<Folder> folders;  // by library, position, id
  std::vector<File> files;
  std::unordered_map<int64_t, Title> movies;
  std::unordered_map<int64_t, Title> shows;

  // The id of the longest folder that holds path (the first of equally long
  // ones), 0 when none does.
  int64_t folder_of(std::string_view path) const;
  // Works out every file's folder once; the decisions call it first.
  void index();
  // The folder of one file entry (from the index when it has been built).
  int64_t folder_of(const File& f) const;
};

struct Counts {
  int64_t movies = 0;
  int64_t shows = 0;
  int64_t episodes = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct Decision {
  std::unordered_set<int64_t> movies;
  std::unordered_set<int64_t> shows;
  std::unordered_set<int64_t> episodes;
  Counts all;
  Counts after_folders;
  Counts after_quality;
  Counts after_rating;  // before the rules by name
  Counts final_counts;  // the sizes of the three sets
  // Movies and episodes in the allowed folders that exist only above the
  // maximum quality (whether or not they are converted down); shows stay 0.
  Counts quality_only;
  // Titles without a rating within the folders and quality.
  Counts unrated;
};

Decision decide(Library& lib, const Limits& limits);

// What-if counts for the editor: the final counts per band ("littleKids", "olderKids",
// "teens", then "" for no band) and those after the quality limit per maximum ("SD" … "4K",
// then ""). The person's own limits are not changed.
std::vector<std::pair<std::string, Counts>> band_counts(Library& lib, const Limits& limits);
std::vector<std::pair<std::string, Counts>> quality_counts(Library& lib, const Limits& limits);

struct FolderCount {
  int64_t files = 0;
  int64_t movies = 0;
  int64_t shows = 0;
  friend bool operator==(const FolderCount&, const FolderCount&) = default;
};
// Per folder (0 for files in none), ignoring limits; folders without files
// are left out.
std::map<int64_t, FolderCount> folder_counts(Library& lib);

// Why one title is or is not visible: "notInLibrary", "folders", "quality",
// "allowedByName", "hiddenByName", "withinLimits", "rating" or "unrated".
struct Explanation {
  bool visible = false;
  std::string_view reason;
  friend bool operator==(const Explanation&, const Explanation&) = default;
};
Explanation explain(Library& lib, const Limits& limits, std::string_view kind, int64_t id);

// The text to sort a title by, given its kind, id and name.
using SortText = std::function<std::string(std::string_view kind, int64_t id, std::string_view)>;
// Sorted by the lower-cased sort text, then year.
void sort_titles(std::vector<Title>& titles, const SortText& sort_text);

// The two lists the editor shows: titles the rating hides, and titles shown
// without a rating (empty when unrated titles are hidden). Titles with a
// rule by name are in neither.
struct HiddenTitles {
  std::vector<Title> by_rating;
  std::vector<Title> unrated;
};
HiddenTitles hidden(Library& lib, const Limits& limits, const SortText& sort_text);

}  // namespace vc::access
