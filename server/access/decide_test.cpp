/*
 * Checks the access rules against one small library, and then the Viewer built from them. Each
 * test makes its own library with tiny() and varies a Limits value, often through band(). The
 * table test runs decide and explain on the same limits and demands that they agree, while the
 * others pin counts, lists, boundaries and single answers. The expected numbers follow from the
 * files in tiny(), so a change there shifts many of them at once.
 */
#include "access/decide.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/viewer.h"

namespace vc::access {
namespace {

// A tiny library: four folders (two nested, one written with slashes),
// movies across the rating scales and quality steps, two shows, a file of
// two episodes and a file of no title.
Library tiny() {
  Library lib;
  // Folder 2 lies inside folder 1 to test that the longest match wins. Folder 3 is written with
  // slashes while its file uses backslashes.
  lib.folders = {{1, 1, "D:\\Shows"}, {2, 1, "D:\\Shows\\Kids"}, {3, 2, "D:/Media"}, {4, 3, "/m"}};
  // Stored certifications go through rating(), so "NR" and "pg" end up empty and " PG-13 " loses
  // its spaces.
  auto movie = [&](int64_t id, int64_t tmdb, std::string name, std::optional<std::string> stored) {
    lib.movies[id] = {"movie", id, tmdb, std::move(name), 2000 + id, "", rating(stored)};
  };
  movie(10, 100, "G movie", "G");
  movie(11, 110, "R movie", "R");
  movie(12, 120, "Spaced", " PG-13 ");
  movie(13, 130, "TV rated movie", "TV-PG");
  movie(14, 140, "Not rated", "NR");
  // TMDB id 0 means that no rule by name can reach this movie.
  movie(15, 0, "Lower case", "pg");
  movie(16, 160, "Two files", "PG");
  // In the catalogue but without a file entry, so it counts as not in the library.
  movie(17, 170, "No files", "G");
  lib.shows[20] = {"show", 20, 200, "Kids show", 2010, "", "TV-Y"};
  lib.shows[21] = {"show", 21, 210, "Mature show", 2011, "", "TV-MA"};
  // File id 10 appears twice, once for each of its two episodes. Movie 16 has one file above 1080p
  // and one within it, the file of movie 14 has an unknown height, and the file in D:\MediaX lies
  // in no folder.
  lib.files = {
      {.id = 1, .path = "/m/g.mkv", .height = 1080, .movie_id = 10},
      {.id = 2, .path = "/m/r.mkv", .height = 1080, .movie_id = 11},
      {.id = 3, .path = "/m/pg13.mkv", .height = 2160, .movie_id = 12},
      {.id = 4, .path = "D:\\Media\\tvpg.mkv", .height = 720, .movie_id = 13},
      {.id = 5, .path = "/m/nr.mkv", .height = 0, .movie_id = 14},
      {.id = 6, .path = "D:\\MediaX\\x.mkv", .height = 1080, .movie_id = 15},
      {.id = 7, .path = "/m/two-4k.mkv", .height = 2160, .movie_id = 16},
      {.id = 8, .path = "/m/two-1080.mkv", .height = 1080, .movie_id = 16},
      {.id = 9, .path = "D:\\Shows\\Kids\\a.mkv", .height = 1080, .episode_id = 201, .show_id = 20},
      {.id = 10,
       .path = "D:\\Shows\\Kids\\b.mkv",
       .height = 1080,
       .episode_id = 202,
       .show_id = 20},
      {.id = 10,
       .path = "D:\\Shows\\Kids\\b.mkv",
       .height = 1080,
       .episode_id = 203,
       .show_id = 20},
      {.id = 11, .path = "D:\\Shows\\m1.mkv", .height = 1080, .episode_id = 211, .show_id = 21},
      {.id = 12, .path = "D:\\Shows\\m2.mkv", .height = 2160, .episode_id = 212, .show_id = 21},
      {.id = 13, .path = "/m/unmatched.mkv", .height = 1080},
  };
  return lib;
}

// For "custom" band_lists gives nothing, so both lists stay absent and a test can fill in just the
// one it is about.
Limits band(std::string_view name) {
  Limits l;
  l.rating_band = std::string(name);
  if (auto b = band_lists(name)) {
    l.movie_ratings = b->movies;
    l.show_ratings = b->shows;
  }
  return l;
}

// One expected answer. The visible flag is checked twice: against explain and against the sets of
// decide.
struct Expect {
  std::string_view kind;
  int64_t id;
  bool visible;
  std::string_view reason;
};

TEST(Decide, ExplainAgreesWithTheDecisionForEveryCase) {
  Limits older = band("olderKids");
  Limits hide_unrated;
  hide_unrated.hide_unrated = true;
  Limits max720;
  max720.max_quality = "720p";
  Limits max720_convert = max720;
  max720_convert.convert_above = true;
  Limits max1080;
  max1080.max_quality = "1080p";
  Limits empty_movies = band("custom");
  // Present but empty, so a movie rated on the movie scale is refused. Movie 13 still passes,
  // because its "TV-PG" is judged by the absent show list.
  empty_movies.movie_ratings = std::vector<std::string>{};
  Limits tv_y_only = band("custom");
  tv_y_only.show_ratings = std::vector<std::string>{"TV-Y"};
  Limits teens_allow_r = band("teens");
  // R is not in the lists of this band, so only the rule can let movie 11 in.
  teens_allow_r.titles = {{"movie", 110, true}};
  Limits allow_r_outside = teens_allow_r;
  allow_r_outside.all_folders = false;
  // Movie 11 lies under /m, which is folder 4, so the folder test ends the matter before its allow
  // rule is asked.
  allow_r_outside.folders = {{3, true}};
  Limits hide_g;
  // Two opposite rules for the same movie: the first one hides it and the second is never reached.
  hide_g.titles = {{"movie", 100, false}, {"movie", 100, true}};
  Limits shows_only_outer;  // the kids' files belong to the longer, unticked folder
  shows_only_outer.all_folders = false;
  shows_only_outer.folders = {{1, true}, {2, false}};
  Limits undecided_kids = shows_only_outer;
  // Folder 2 has no entry at all here, which must act like the unticked one above.
  undecided_kids.folders = {{1, true}};
  Limits slashed_media;
  slashed_media.all_folders = false;
  // The file of movie 13 matches across the two kinds of separator; D:\MediaX only shares the
  // beginning of the name and stays outside.
  slashed_media.folders = {{3, true}};
  Limits mature_allowed = band("teens");
  mature_allowed.max_quality = "1080p";
  // Show 21 stays visible through episode 211 at 1080, although its other episode exists only at
  // 2160.
  mature_allowed.titles = {{"show", 210, true}};

  struct Case {
    std::string_view name;
    Limits limits;
    std::vector<Expect> expect;
  } cases[] = {
      {"no limits",
       {},
       {{"movie", 11, true, "withinLimits"},
        {"movie", 15, true, "withinLimits"},
        {"movie", 17, false, "notInLibrary"},
        {"movie", 999, false, "notInLibrary"},
        {"show", 21, true, "withinLimits"}}},
      {"height bounds under 720p",
       max720,
       {{"movie", 16, false, "quality"},
        {"movie", 12, false, "quality"},
        {"movie", 13, true, "withinLimits"},
        {"movie", 14, true, "withinLimits"}}},
      {"convert-down hides nothing by quality",
       max720_convert,
       {{"movie", 16, true, "withinLimits"}}},
      {"a movie with one file within the maximum", max1080, {{"movie", 16, true, "withinLimits"}}},
      {"olderKids with a spaced rating and a TV rating on a movie",
       older,
       {{"movie", 12, false, "rating"},
        {"movie", 13, true, "withinLimits"},
        {"movie", 16, true, "withinLimits"},
        {"show", 20, true, "withinLimits"},
        {"show", 21, false, "rating"},
        {"movie", 14, true, "withinLimits"}}},
      {"NR and lower case are unrated",
       hide_unrated,
       {{"movie", 14, false, "unrated"}, {"movie", 15, false, "unrated"}}},
      {"a present empty movie list",
       empty_movies,
       {{"movie", 10, false, "rating"},
        {"movie", 13, true, "withinLimits"},
        {"movie", 14, true, "withinLimits"}}},
      {"custom band: absent movie list, TV-Y shows",
       tv_y_only,
       {{"movie", 11, true, "withinLimits"},
        {"show", 20, true, "withinLimits"},
        {"show", 21, false, "rating"}}},
      {"an allow rule beats the rating", teens_allow_r, {{"movie", 11, true, "allowedByName"}}},
      {"an allow rule never beats the folders", allow_r_outside, {{"movie", 11, false, "folders"}}},
      {"the first hide rule decides under no band", hide_g, {{"movie", 10, false, "hiddenByName"}}},
      {"the longest folder holds the file",
       shows_only_outer,
       {{"show", 20, false, "folders"}, {"show", 21, true, "withinLimits"}}},
      {"an undecided folder is kept back", undecided_kids, {{"show", 20, false, "folders"}}},
      {"slash and backslash alike, letter case counts",
       slashed_media,
       {{"movie", 13, true, "withinLimits"}, {"movie", 15, false, "folders"}}},
      {"an allowed show keeps only episodes within quality",
       mature_allowed,
       {{"show", 21, true, "allowedByName"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, so that no folder index is carried over from the one before.
    Library lib = tiny();
    const Decision d = decide(lib, c.limits);
    for (const auto& e : c.expect) {
      SCOPED_TRACE(fmt::format("{} {}", e.kind, e.id));
      // Tests the reason along with the flag, so a title hidden at the wrong stage fails too.
      EXPECT_EQ(explain(lib, c.limits, e.kind, e.id), (Explanation{e.visible, e.reason}));
      const auto& set = e.kind == "movie" ? d.movies : d.shows;
      // The same flag must hold for the decision, which ties the two separate passes over the
      // files together.
      EXPECT_EQ(set.contains(e.id), e.visible);
    }
  }
}

TEST(Decide, CountsPerStage) {
  Library lib = tiny();
  Limits l = band("olderKids");
  l.max_quality = "1080p";
  const Decision d = decide(lib, l);
  // Every movie with a file (16 has two), both shows and all five episodes.
  EXPECT_EQ(d.all, (Counts{7, 2, 5}));
  // No folders were chosen, so the first stage drops nothing.
  EXPECT_EQ(d.after_folders, d.all);
  // 12 exists only in 4K; episode 212 too.
  EXPECT_EQ(d.after_quality, (Counts{6, 2, 4}));
  // Movie 16 is not among them, because its second file is within 1080p.
  EXPECT_EQ(d.quality_only, (Counts{1, 0, 1}));
  // R (11) and TV-MA (21, its one episode left) go.
  EXPECT_EQ(d.after_rating, (Counts{5, 1, 3}));
  // Without rules by name the last two stages must be equal.
  EXPECT_EQ(d.final_counts, d.after_rating);
  EXPECT_EQ(d.final_counts.movies, static_cast<int64_t>(d.movies.size()));
  // Movies 14 and 15, whose stored "NR" and "pg" are on neither scale.
  EXPECT_EQ(d.unrated, (Counts{2, 0, 0}));

  Limits converted = l;
  converted.convert_above = true;
  const Decision c = decide(lib, converted);
  // With convert-down on, the quality stage cuts nothing.
  EXPECT_EQ(c.after_quality, c.after_folders);
  // This count is taken as if convert-down were off, so the switch must not change it.
  EXPECT_EQ(c.quality_only, d.quality_only);

  Limits mature = l;
  // The rule lifts the TV-MA rating for the whole show, but episode 212 was already cut by quality
  // and does not come back.
  mature.titles = {{"show", 210, true}};
  const Decision m = decide(lib, mature);
  EXPECT_TRUE(m.episodes.contains(211));
  EXPECT_FALSE(m.episodes.contains(212));
}

TEST(Decide, WhatIfCountsLeaveTheLimitsAlone) {
  Library lib = tiny();
  Limits l = band("teens");
  l.hide_unrated = true;
  // Kept to compare field by field at the end, since both what-if functions work on changed
  // limits.
  const Limits before = l;
  auto bands = band_counts(lib, l);
  // Three fixed bands, then the empty one last.
  ASSERT_EQ(bands.size(), 4u);
  EXPECT_EQ(bands[0].first, "littleKids");
  EXPECT_EQ(bands[0].second, (Counts{1, 1, 3}));  // G movie and the TV-Y show
  EXPECT_EQ(bands[3].first, "");
  EXPECT_EQ(bands[3].second, (Counts{5, 2, 5}));  // everything rated
  auto steps = quality_counts(lib, l);
  // Four steps, then the empty one for no maximum.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].first, "SD");
  EXPECT_EQ(steps[0].second, (Counts{1, 0, 0}));  // only the file of unknown height
  // An empty maximum passes each file, and this stage comes before ratings, so hiding unrated
  // titles makes no difference.
  EXPECT_EQ(steps[4].second, decide(lib, l).after_folders);
  EXPECT_EQ(l, before);

  auto folders = folder_counts(lib);
  EXPECT_EQ(folders[2], (FolderCount{3, 0, 1}));  // the two-episode file counts twice
  EXPECT_EQ(folders[0], (FolderCount{1, 1, 0}));  // D:\MediaX is no folder
  // Only the two files of the mature show: the kids' files lie below this folder too but belong to
  // the nested one.
  EXPECT_EQ(folders[1], (FolderCount{2, 0, 1}));
}

TEST(Decide, HiddenListsSkipRulesByName) {
  Library lib = tiny();
  Limits l = band("littleKids");
  // Movie 11 would be hidden by its R rating anyway; with a rule of its own it must be missing
  // from both lists.
  l.titles = {{"movie", 110, false}};
  auto sort_text = [](std::string_view, int64_t, std::string_view name) {
    return std::string(name);
  };
  HiddenTitles h = hidden(lib, l, sort_text);
  std::vector<std::string> by_rating, unrated;
  for (const auto& t : h.by_rating) by_rating.push_back(t.name);
  for (const auto& t : h.unrated) unrated.push_back(t.name);
  // Compared in lower case, "tv rated movie" comes before "two files" because v sorts before w.
  // Movies and shows share the one list.
  EXPECT_EQ(by_rating,
            (std::vector<std::string>{"Mature show", "Spaced", "TV rated movie", "Two files"}));
  EXPECT_EQ(unrated, (std::vector<std::string>{"Lower case", "Not rated"}));
  l.hide_unrated = true;
  // Titles without a rating are now hidden, not shown, so they leave this list.
  EXPECT_TRUE(hidden(lib, l, sort_text).unrated.empty());
}

TEST(Decide, ScalesStepsAndFolders) {
  // Each bound is tested on both sides: 2000 is "4K" and 1999 is not. Zero and negative heights
  // count as unknown.
  const std::pair<int64_t, std::string_view> steps[] = {
      {2000, "4K"}, {1999, "1080p"}, {1000, "1080p"}, {999, "720p"}, {700, "720p"},
      {699, "SD"},  {1, "SD"},       {0, ""},         {-5, ""}};
  for (auto [h, step] : steps) {
    SCOPED_TRACE(h);
    EXPECT_EQ(quality_step(h), step);
  }
  const std::pair<std::optional<std::string>, std::string_view> ratings[] = {
      {" PG-13 ", "PG-13"}, {"pg-13", ""},      {"NR", ""},
      {"Unrated", ""},      {std::nullopt, ""}, {"TV-14", "TV-14"}};
  for (const auto& [stored, want] : ratings) {
    SCOPED_TRACE(stored.value_or("(absent)"));
    EXPECT_EQ(rating(stored), want);
  }
  // The first text is the folder, the second the path. A folder holds itself, but not its own name
  // with just a separator added.
  const std::tuple<std::string_view, std::string_view, bool> paths[] = {
      {"D:/Media", "D:\\Media\\x.mkv", true},
      {"D:\\Media", "D:\\MediaX\\x.mkv", false},
      {"D:\\Media", "d:\\media\\x.mkv", false},
      {"D:\\Shows\\", "D:\\Shows\\a.mkv", true},
      {"/m", "/m", true},
      {"/m", "/m/", false},
      {"/m/", "/m/a", true},
      {"/m", "/mx/a", false}};
  for (auto [folder, path, want] : paths) {
    SCOPED_TRACE(fmt::format("{} in {}", path, folder));
    EXPECT_EQ(under(folder, path), want);
  }
  Library lib = tiny();
  // Folders 1 and 2 both hold this path, and the longer one wins.
  EXPECT_EQ(lib.folder_of("D:\\Shows\\Kids\\a.mkv"), 2);
  EXPECT_EQ(lib.folder_of("D:\\Shows\\a.mkv"), 1);
  EXPECT_EQ(lib.folder_of("/elsewhere/a.mkv"), 0);
}

// A default Viewer stands for no limits, so even an absurd height and ids of 0 are accepted.
TEST(Viewer, AbsentViewerAnswersYesAndKeepsTheList) {
  const Viewer none;
  EXPECT_FALSE(none.limited());
  EXPECT_TRUE(none.file("/anywhere", 4000, 0, 0));
  EXPECT_TRUE(none.file_allowed("/anywhere", std::nullopt));
  EXPECT_TRUE(none.movie(1) && none.show(1) && none.episode(1) && none.present_file(1));
  EXPECT_TRUE(none.live_tv());
  EXPECT_EQ(none.max_quality(), "");
  EXPECT_EQ(none.max_height(), 0);
  std::vector<int> items = {1, 2, 3};
  // Taken before the move. Finding the same address afterwards proves that the list's storage was
  // handed through.
  const int* data = items.data();
  // A limited viewer drops the kind "season", as the next test shows, so keeping these items means
  // the kinds are not judged here.
  auto kept = filter(none, std::move(items), [](int i) { return std::pair{"season", i}; });
  EXPECT_EQ(kept.data(), data);  // the very list, not a copy
}

TEST(Viewer, AnswersFromItsDecision) {
  Library lib = tiny();
  Limits l;
  l.max_quality = "1080p";
  l.hide_unrated = true;
  // Allows the kids' show by name, whose rating would have passed as well.
  l.titles = {{"show", 200, true}};
  Viewer v = preview(7, l, lib);
  EXPECT_TRUE(v.limited());
  EXPECT_EQ(v.user_id(), 7);
  // The limit is read from the viewer's own state, not from a copy that
  // dies when the call returns.
  EXPECT_EQ(v.max_quality(), "1080p");
  EXPECT_EQ(v.max_quality().data(), v.limits()->max_quality.data());
  // Without chosen folders the list is absent, which differs from the present but empty list
  // further down.
  EXPECT_FALSE(v.folders().has_value());
  EXPECT_FALSE(v.file_allowed("/m/x.mkv", 2160));
  // An unknown height passes the maximum, as it does in the decision.
  EXPECT_TRUE(v.file_allowed("/m/x.mkv", std::nullopt));
  EXPECT_FALSE(v.file("/m/x.mkv", 1080, 0, 0));  // no title while unrated is hidden
  // This file belongs to no title, so no visible movie or episode can vouch for it.
  EXPECT_FALSE(v.present_file(13));
  EXPECT_TRUE(v.present_file(1));
  EXPECT_FALSE(v.present_file(3));  // 4K only
  // The nominal height of the step "1080p".
  EXPECT_EQ(v.max_height(), 1080);

  // A file of two episodes is playable while one of them is visible.
  Library lib2 = tiny();
  lib2.files[10].show_id = 21;  // episode 203 now belongs to the mature show
  Limits one_episode;
  one_episode.titles = {{"show", 210, false}};
  Viewer w = preview(8, one_episode, lib2);
  EXPECT_TRUE(w.present_file(10));
  // Path and height are the same in both calls, so the episode id alone turns the answer.
  EXPECT_TRUE(w.file("D:\\Shows\\Kids\\b.mkv", 1080, 0, 202));
  EXPECT_FALSE(w.file("D:\\Shows\\Kids\\b.mkv", 1080, 0, 203));

  // Chosen folders with none ticked: a present, empty list refuses every path.
  Limits none_ticked;
  none_ticked.all_folders = false;
  none_ticked.folders = {{1, false}};
  Viewer n = preview(9, none_ticked, lib);
  ASSERT_TRUE(n.folders().has_value());
  EXPECT_TRUE(n.folders()->empty());
  // The path lies in folder 4, which has no entry, and its height would have been fine.
  EXPECT_FALSE(n.file_allowed("/m/g.mkv", 1080));

  Limits sd;
  sd.max_quality = "SD";
  sd.convert_above = true;
  Viewer s = preview(10, sd, lib);
  // Convert-down does not lift the maximum: 480 is still reported, while the file above it is let
  // through below.
  EXPECT_EQ(s.max_height(), 480);
  EXPECT_TRUE(s.file_allowed("/m/x.mkv", 2160));

  // Filter: the empty kind always stays, "tv" is "show", other kinds never.
  struct Item {
    std::string kind;
    int64_t id;
  };
  // Movie 12 and episode 212 exist only at 2160 and must go, while movie 10 and show 21 are within
  // the limits.
  std::vector<Item> items = {{"", 0},       {"season", 20}, {"tv", 20},      {"show", 21},
                             {"movie", 12}, {"movie", 10},  {"episode", 212}};
  // The list is passed without a move this time, so filter must leave the original as it was.
  auto kept = filter(v, items, [](const Item& i) { return std::pair{i.kind, i.id}; });
  std::vector<std::string> got;
  for (const auto& i : kept) got.push_back(fmt::format("{}:{}", i.kind, i.id));
  EXPECT_EQ(got, (std::vector<std::string>{":0", "tv:20", "show:21", "movie:10"}));
  EXPECT_EQ(items.size(), 7u);  // the caller's copy is untouched
}

}  // namespace
}  // namespace vc::access
