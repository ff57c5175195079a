// The wire form of one person's limits: UserLimits is the body of the check
// and save operations and the limits member of their replies; the records
// around it describe the rules by name, the folders as the person sees them
// and the counts the editor shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"

namespace vc::api {

// One rule by name; requests read only type, tmdb_id and allow.
struct LimitTitle {
  std::string type;  // "movie" or "show"
  // The default 0 is below the minimum of 1 set in api_fields, so 0 never stands for a real title.
  int64_t tmdb_id = 0;
  // False is a rule in its own right: an entry left at the default hides the title. To have no
  // rule for a title, leave it out of the list.
  bool allow = false;
  // Replies, filled from the library:
  std::optional<int64_t> id;  // absent when the library no longer has the title
  std::optional<std::string> title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> rating;
  bool no_files = false;  // allowed, but no file is within the folders and quality
  // The string names the C++ member, so renaming no_files means changing it here, in api_fields
  // and in the describe list below.
  static constexpr json::FieldOption json_options[] = {{"no_files", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "type", .one_of = "movie|show", .doc = "Kind of title."},
      {.member = "tmdb_id", .minimum = 1, .doc = "The title's TMDB id."},
      {.member = "allow", .doc = "True allows the title whatever its rating; false hides it."},
      {.member = "no_files",
       .optional = true,
       .doc = "Allowed by name, but none of its files is within the folders and quality, so it "
              "stays absent."},
  };
};
// Boost.Describe shows reflecting code only the members listed here. A field added to the struct
// but not to this list stays invisible to such code, with no compile error to tell of it.
BOOST_DESCRIBE_STRUCT(LimitTitle, (),
                      (type, tmdb_id, allow, id, title, year, poster_path, rating, no_files))

struct UserLimits {
  // While this is true the two folder lists below have no meaning; they count only when it is
  // false.
  bool all_folders = true;
  std::vector<int64_t> folder_ids;
  // Kept apart from folder_ids so that a folder nobody has decided on is not mistaken for a
  // refused one. With all_folders false, folder_ids {3, 5} and undecided_folder_ids {8}, a save
  // ticks 3 and 5, leaves 8 undecided and records any other folder, say 9, as unticked. A client
  // that drops this list when saving therefore turns the undecided folders into unticked ones.
  std::vector<int64_t> undecided_folder_ids;
  // Empty means no ceiling, the same choice LimitQuality spells "any".
  std::string max_quality;
  // Matters only beside a max_quality, since without a ceiling no file lies above it.
  bool convert_above = false;
  // Empty means no rating limit, and the two highest ratings below count only with "custom". The
  // named bands add up, so olderKids covers G and PG for movies. A band is not always a plain cut
  // of the order listed for highest_show_rating: littleKids takes TV-Y and TV-G but leaves TV-Y7,
  // listed between them, to olderKids.
  std::string rating_band;
  std::string highest_movie_rating;
  std::string highest_show_rating;
  // Optional, so that a list nobody filled in differs from one that is present but empty.
  std::optional<std::vector<std::string>> movie_ratings;  // replies only
  std::optional<std::vector<std::string>> show_ratings;   // replies only
  bool hide_unrated = false;
  // Optional, so that a request that says nothing about live TV can be told from one that turns it
  // off; a plain bool would merge the two.
  std::optional<bool> live_tv;  // absent when saving keeps it on
  std::vector<LimitTitle> titles;
  // A client sends back the number it received with the limits it edited, so a save states which
  // version it started from. For example, limits opened at version 4 are saved with 4, and a
  // person's first limits with 0.
  int64_t version = 0;
  std::string saved_at;
  std::string saved_by;
  // all_folders, live_tv and titles are left out of this table on purpose to read it correctly: a
  // false all_folders and an empty titles list carry meaning and have no omit option.
  static constexpr json::FieldOption json_options[] = {
      {"folder_ids", json::kOmitEmpty},
      {"undecided_folder_ids", json::kOmitEmpty},
      {"max_quality", json::kOmitEmpty},
      {"convert_above", json::kOmitEmpty},
      {"rating_band", json::kOmitEmpty},
      {"highest_movie_rating", json::kOmitEmpty},
      {"highest_show_rating", json::kOmitEmpty},
      {"movie_ratings", json::kOmitEmpty},
      {"show_ratings", json::kOmitEmpty},
      {"hide_unrated", json::kOmitEmpty},
      {"version", json::kOmitEmpty},
      {"saved_at", json::kOmitEmpty},
      {"saved_by", json::kOmitEmpty},
  };
  // Entries are keyed by C++ member name, while the doc texts speak of folderIds and maxQuality,
  // the spelling API users see. The accepted words for max_quality and rating_band stand only in
  // the doc text, not in a one_of, so a new quality or band has to be written into these texts by
  // hand.
  static constexpr FieldRule api_fields[] = {
      {.member = "all_folders",
       .doc = "Every folder, now and later. False: only the folders in folderIds, and a folder "
              "added later starts kept back."},
      {.member = "folder_ids", .doc = "The folders ticked, when allFolders is false."},
      {.member = "undecided_folder_ids",
       .doc = "When allFolders is false. Replies: the folders added since the person's folders "
              "were chosen, kept back until an admin decides. Saving: the folders to leave "
              "undecided; every other folder not in folderIds is saved as unticked."},
      {.member = "max_quality",
       .doc = "The highest quality the person can play: SD, 720p, 1080p or 4K. Absent: any."},
      {.member = "convert_above",
       .doc = "Offer files above maxQuality, converted down as they play."},
      {.member = "rating_band",
       .doc = "littleKids (G, TV-Y, TV-G), olderKids (adds PG, TV-Y7, TV-PG), teens (adds "
              "PG-13, TV-14) or custom. Absent: no rating limit."},
      {.member = "highest_movie_rating",
       .doc = "With custom only: the highest US movie rating allowed (G, PG, PG-13, R, NC-17)."},
      {.member = "highest_show_rating",
       .doc = "With custom only: the highest US TV rating allowed (TV-Y, TV-Y7, TV-G, TV-PG, "
              "TV-14, TV-MA)."},
      {.member = "movie_ratings", .doc = "Replies: the movie ratings allowed."},
      {.member = "show_ratings", .doc = "Replies: the TV ratings allowed."},
      {.member = "hide_unrated",
       .doc = "Hide titles with no US rating, unmatched files and recordings."},
      {.member = "live_tv",
       .doc = "Whether the person can watch live TV, beside the household's switch. Absent when "
              "saving keeps it on."},
      {.member = "titles",
       .doc = "Titles allowed or hidden by name; they win over the rating, never over the "
              "folders or the quality."},
      {.member = "version",
       .doc = "Replies: the limits' version. Saving: the version that was opened, 0 when the "
              "person had none."},
      {.member = "saved_at", .doc = "Replies: when they were last saved."},
      {.member = "saved_by", .doc = "Replies: the name of the admin who last saved them."},
  };
};
BOOST_DESCRIBE_STRUCT(UserLimits, (),
                      (all_folders, folder_ids, undecided_folder_ids, max_quality, convert_above,
                       rating_band, highest_movie_rating, highest_show_rating, movie_ratings,
                       show_ratings, hide_unrated, live_tv, titles, version, saved_at, saved_by))

// One library folder as the person sees it.
struct LimitFolder {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string library_name;
  // Libraries say "tv" where LimitTitle and LimitTitleRef say "show", so the two kinds of value
  // can't be compared directly.
  std::string library_type;  // "movie" or "tv"
  std::string path;
  int64_t files = 0;
  int64_t movies = 0;
  int64_t shows = 0;
  // An undecided folder is kept back just as an unticked one is; undecided tells the two apart, so
  // an editor can ask for a decision.
  bool allowed = true;
  bool undecided = false;  // added since the person's folders were chosen
  static constexpr json::FieldOption json_options[] = {{"undecided", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LimitFolder, (),
                      (id, library_id, library_name, library_type, path, files, movies, shows,
                       allowed, undecided))

struct LimitCounts {
  // One shape serves the whole library, the stages of the check and the rows per band and quality,
  // so the numbers can be set side by side. Episodes are counted beside their shows, not in place
  // of them.
  int64_t movies = 0;
  int64_t shows = 0;
  int64_t episodes = 0;
};
BOOST_DESCRIBE_STRUCT(LimitCounts, (), (movies, shows, episodes))

// The reply of the operations that read or change one person's limits.
struct UserLimitsState {
  int64_t user_id = 0;
  // Absent differs from a UserLimits with default values: the first means the person has no limits
  // at all, the second is a set of limits that happens to allow every folder, quality and rating.
  std::optional<UserLimits> limits;  // absent: no limits
  std::vector<LimitFolder> folders;
  int64_t undecided_folders = 0;
  LimitCounts visible;
  LimitCounts library;
  static constexpr json::FieldOption json_options[] = {{"limits", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(UserLimitsState, (),
                      (user_id, limits, folders, undecided_folders, visible, library))

// The path of the operations on one person's limits.
struct UserPathInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The person's account id."},
  };
};
BOOST_DESCRIBE_STRUCT(UserPathInput, (), (id))

struct UserLimitsInput {
  // Only id is marked as coming from the path; the limits themselves travel in body.
  int64_t id = 0;
  UserLimits body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The person's account id."},
  };
};
BOOST_DESCRIBE_STRUCT(UserLimitsInput, (), (id, body))

struct UserLimitTitleBody {
  std::string type;
  int64_t tmdb_id = 0;
  // A word and not a bool because there are three outcomes: "allow" matches a LimitTitle with
  // allow true, "hide" one with allow false, and "clear" means the title has no entry.
  std::string rule;
  static constexpr FieldRule api_fields[] = {
      {.member = "type", .one_of = "movie|show"},
      {.member = "tmdb_id", .minimum = 1},
      {.member = "rule",
       .one_of = "allow|hide|clear",
       .doc = "allow shows the title whatever its rating; hide hides it; clear goes back to the "
              "rating."},
  };
};
BOOST_DESCRIBE_STRUCT(UserLimitTitleBody, (), (type, tmdb_id, rule))

struct UserLimitTitleInput {
  int64_t id = 0;
  UserLimitTitleBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The person's account id."},
  };
};
BOOST_DESCRIBE_STRUCT(UserLimitTitleInput, (), (id, body))

// The path of the viewers operations: a movie's or show's local id.
struct TitlePathInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(TitlePathInput, (), (id))

// One account in the answer of who can watch a title.
struct TitleViewer {
  int64_t user_id = 0;
  std::string name;
  bool is_admin = false;
  bool can_watch = false;
  // No one_of here, unlike rule, because the list of reasons is open and clients are told to show
  // values they don't know.
  std::string reason;
  // Separate from reason because a rule by name does not win over folders or quality: a title can
  // carry "allow" and still be out of reach. Absent when no rule names the title, so "clear" is
  // not a value here.
  std::optional<std::string> rule;
  static constexpr json::FieldOption json_options[] = {{"rule", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "reason",
       .doc = "admin, noLimits, withinLimits, allowedByName, hiddenByName, rating (above "
              "theirs), unrated (they hide titles with none), folders (no file in their "
              "folders), quality (only above their quality) or notInLibrary; show unknown "
              "values as they are."},
      {.member = "rule",
       .one_of = "allow|hide",
       .doc = "The title is allowed or hidden for them by name."},
  };
};
BOOST_DESCRIBE_STRUCT(TitleViewer, (), (user_id, name, is_admin, can_watch, reason, rule))

struct TitleViewerList {
  std::vector<TitleViewer> items;
};
BOOST_DESCRIBE_STRUCT(TitleViewerList, (), (items))

// What one rating band would leave.
struct LimitBand {
  // "none" is the row without a rating limit, which UserLimits writes as an empty rating_band. The
  // "custom" band has no row.
  std::string band;  // "littleKids", "olderKids", "teens" or "none"
  std::vector<std::string> movie_ratings;
  std::vector<std::string> show_ratings;
  LimitCounts counts;
};
BOOST_DESCRIBE_STRUCT(LimitBand, (), (band, movie_ratings, show_ratings, counts))

// What one highest quality would leave, before the rating.
struct LimitQuality {
  // "any" is the row without a ceiling, which UserLimits writes as an empty max_quality.
  std::string quality;  // "SD", "720p", "1080p", "4K" or "any"
  // Taken before the rating applies, so these are not the numbers the person would end up with
  // when a rating band is set too.
  LimitCounts counts;
};
BOOST_DESCRIBE_STRUCT(LimitQuality, (), (quality, counts))

// A title at the line.
struct LimitTitleRef {
  std::string type;
  // Plain here but optional in LimitTitle: a rule by name can outlive its title in the library,
  // while these entries are titles the library holds.
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  // Absent for a title that has no rating, as the entries of LimitsCheck's unrated_shown are.
  std::optional<std::string> rating;
  static constexpr json::FieldOption json_options[] = {
      {"year", json::kOmitEmpty},
      {"poster_path", json::kOmitEmpty},
      {"rating", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {{.member = "type", .one_of = "movie|show"}};
};
BOOST_DESCRIBE_STRUCT(LimitTitleRef, (), (type, id, tmdb_id, title, year, poster_path, rating))

struct LimitProblem {
  // Meant for programs to match on; message is the text to fall back to when the code is new to
  // the client.
  std::string code;
  std::string message;
  static constexpr FieldRule api_fields[] = {
      {.member = "code", .doc = "Show message for codes you do not know."},
  };
};
BOOST_DESCRIBE_STRUCT(LimitProblem, (), (code, message))

// What saving would stop on the person's devices.
struct LimitStops {
  int64_t plays = 0;
  int64_t downloads = 0;
  int64_t continue_watching = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "plays", .doc = "Plays of titles that would be hidden; they stop on save."},
      {.member = "downloads",
       .doc = "Downloads of titles that would be hidden, removed from the device at its next "
              "sync."},
      {.member = "continue_watching",
       .doc = "Titles that would leave Continue watching, their place kept."},
  };
};
BOOST_DESCRIBE_STRUCT(LimitStops, (), (plays, downloads, continue_watching))

// The dry run of limits before they are saved.
struct LimitsCheck {
  // The counts follow the order in which the limits narrow the library: folders, then quality,
  // then rating. visible is kept apart from after_rating because rules by name win over the
  // rating, so it can be higher when a title is allowed by name or lower when one is hidden.
  LimitCounts library;
  LimitCounts after_folders;
  LimitCounts after_quality;
  LimitCounts after_rating;
  LimitCounts visible;
  LimitCounts quality_only;
  LimitCounts unrated;
  std::vector<LimitBand> bands;
  std::vector<LimitQuality> qualities;
  std::vector<LimitFolder> folders;
  // The rules by name, where no_files marks an allowed title that stays absent because of the
  // folders or the quality.
  std::vector<LimitTitle> titles;
  std::vector<LimitTitleRef> hidden_by_rating;
  std::vector<LimitTitleRef> unrated_shown;
  LimitStops stops;
  std::vector<LimitProblem> problems;
};
BOOST_DESCRIBE_STRUCT(LimitsCheck, (),
                      (library, after_folders, after_quality, after_rating, visible, quality_only,
                       unrated, bands, qualities, folders, titles, hidden_by_rating, unrated_shown,
                       stops, problems))

// One limited person's limits in short, for the account list.
struct LimitSummary {
  int64_t movies = 0;
  int64_t shows = 0;
  bool all_folders = true;
  // Has no omit option, so a person left with 0 folders is still reported as such.
  int64_t folders = 0;
  int64_t undecided_folders = 0;
  std::string max_quality;
  std::string rating_band;
  bool hide_unrated = false;
  // A count here, whereas UserLimits and LimitsCheck hold the list itself under the same name.
  int64_t titles = 0;
  // A plain bool, unlike the optional in UserLimits: a summary states the outcome and has no
  // unsaid case.
  bool live_tv = true;
  // The five members left out when empty are the same five marked optional in api_fields; keep the
  // two tables in step, or the published schema will promise a member that replies omit.
  static constexpr json::FieldOption json_options[] = {
      {"undecided_folders", json::kOmitEmpty},
      {"max_quality", json::kOmitEmpty},
      {"rating_band", json::kOmitEmpty},
      {"hide_unrated", json::kOmitEmpty},
      {"titles", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "folders", .doc = "Folders they can watch from."},
      {.member = "undecided_folders", .optional = true},
      {.member = "max_quality", .optional = true},
      {.member = "rating_band", .optional = true},
      {.member = "hide_unrated", .optional = true},
      {.member = "titles", .optional = true, .doc = "Titles allowed or hidden by name."},
  };
};
BOOST_DESCRIBE_STRUCT(LimitSummary, (),
                      (movies, shows, all_folders, folders, undecided_folders, max_quality,
                       rating_band, hide_unrated, titles, live_tv))

}  // namespace vc::api
