/*
 * Runs the name rules over tables of paths and compares the results with values written out by
 * hand. One table of movie and TV names feeds two tests: the first holds each guess to its exact
 * stored JSON, the second takes that JSON through decode and encode again. Three further tests pin
 * down the stored form with hand-made guesses and with text that must be refused. The rest cover
 * trailers, skipped folders and files, extensions and the title folder, with tables of their own.
 */
#include "parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"

namespace vc::parser {
namespace {

// The year the names below are read in: "Some Film 2099" needs one before 2098.
constexpr int kYear = 2026;

// json is compared as text, not as a value, so key order, spacing and the absence of empty fields
// are all part of what a row expects.
struct NameCase {
  std::string_view type;  // "movie" or "tv"
  std::string_view path;
  std::string_view json;  // the stored form of the expected guess
};

// "05.06.2020" is read day first and keeps the month-first reading as airDateAlt; "13.01.2020" has
// one valid reading and so no alternative; "02.30.2020" has none, which leaves the kind unknown. A
// range is filled in upwards: "E01-E04" gives 1 to 4, but "E05-E03" keeps just 5. Rows with byte
// escapes are ordinary literals, since a raw string would keep the backslashes; a hex escape there
// also takes in any hex digit right after it, so the next letter must not be one.
constexpr NameCase kNames[] = {
    // Movies.
    {"movie", "Iron Coast (1999)/Iron.Coast.1999.1080p.BluRay.x264-GRP.mkv",
     R"j({"kind":"movie","title":"Iron Coast","year":1999})j"},
    {"movie", "Iron.Coast.2010.1080p.BluRay.x264-SPARKS.mkv",
     R"j({"kind":"movie","title":"Iron Coast","year":2010,"resolution":"1080p","source":"BluRay","tags":["X264","group:SPARKS"]})j"},
    {"movie", "Harbour (1995)/Other Film (1996).mkv",
     R"j({"kind":"movie","title":"Harbour","year":1995,"fileTitle":"Other Film","fileYear":1996})j"},
    {"movie", "Films/Harbour (2010) [imdbid-tt0012345] {tmdb-4242}.mkv",
     R"j({"kind":"movie","title":"Harbour","year":2010,"tmdbId":4242,"imdbId":"tt0012345"})j"},
    {"movie", "Harbour.Directors.Cut.1979.1080p.WEB-DL.mkv",
     R"j({"kind":"movie","title":"Harbour","year":1979,"resolution":"1080p","source":"WEB-DL","tags":["group:DL"]})j"},
    {"movie", "Harbour 2019 (2019).mkv", R"j({"kind":"movie","title":"Harbour","year":2019})j"},
    {"movie", "2012.mkv", R"j({"kind":"movie","title":"2012"})j"},
    {"movie", "Some Film 2099.mkv", R"j({"kind":"movie","title":"Some Film 2099"})j"},
    {"movie", "Film.4K.HDR.mkv",
     R"j({"kind":"movie","title":"Film","resolution":"2160p","tags":["HDR"]})j"},
    {"movie", "Film.Name.[1080p].mkv",
     R"j({"kind":"movie","title":"Film Name","resolution":"1080p"})j"},
    {"movie", "Film.Name.(Extended).2010.mkv",
     R"j({"kind":"movie","title":"Film.Name. .","year":2010})j"},
    // Episodes.
    {"tv",
     "Harbour Lights (2005)/Season 01/Harbour.Lights.2005.S01E01E02.Rose.720p.HDTV.x264-FOV.mkv",
     R"j({"kind":"episode","title":"Harbour Lights","year":2005,"season":1,"episodes":[1,2],"episodeTitle":"Rose","resolution":"720p","source":"HDTV","tags":["X264","group:FOV"]})j"},
    {"tv", "Night Shift (US)/Season 2/02x05 Halloween.mkv",
     R"j({"kind":"episode","title":"Night Shift (US)","season":2,"episodes":[5],"episodeTitle":"Halloween"})j"},
    {"tv", "Show/Season 1/01 - Pilot.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[1],"episodeTitle":"Pilot"})j"},
    {"tv", "Show/01 - Pilot.mkv", R"j({"kind":"unknown","title":"Show"})j"},
    {"tv", "Show/Specials/Episode 3.mkv",
     R"j({"kind":"episode","title":"Show","season":0,"episodes":[3]})j"},
    {"tv", "Show/Part 1-3.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[1,2,3]})j"},
    {"tv", "Show/Show S01E05-E03.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[5]})j"},
    {"tv", "Show/Show.S01E01.S01E02.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[1],"episodeTitle":"S01E02"})j"},
    {"tv", "News/News 05.06.2020.mkv",
     R"j({"kind":"episode","title":"News","airDate":"2020-06-05","airDateAlt":"2020-05-06"})j"},
    {"tv", "News/News 13.01.2020.mkv",
     R"j({"kind":"episode","title":"News","airDate":"2020-01-13"})j"},
    {"tv", "Show/Show 2020-13-05.mkv",
     R"j({"kind":"episode","title":"Show","airDate":"2020-05-13"})j"},
    {"tv", "Show/Show 02.30.2020.mkv", R"j({"kind":"unknown","title":"Show"})j"},
    {"tv", "Daily Show/The.Daily.Show.2020.03.05.Guest.720p.WEB.h264.mkv",
     R"j({"kind":"episode","title":"Daily Show","episodeTitle":"Guest","airDate":"2020-03-05","fileTitle":"The Daily Show","resolution":"720p","source":"WEB-DL","tags":["H264"]})j"},
    {"tv", "Show.Name.S01E01.720p/show.name.s01e01.720p.mkv",
     R"j({"kind":"episode","title":"show name","season":1,"episodes":[1],"resolution":"720p"})j"},
    {"tv", "Show Name Complete/S01E01.mkv",
     R"j({"kind":"episode","title":"Show Name Complete","season":1,"episodes":[1]})j"},
    {"tv", "Show.Name.1080p/S01E01.mkv",
     R"j({"kind":"episode","title":"Show Name","season":1,"episodes":[1]})j"},
    {"tv", "Show [tvdbid-12345]/Season 1/S01E05.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[5],"tvdbId":12345})j"},
    {"tv", "S01E01.mkv", R"j({"kind":"episode","title":"S01E01","season":1,"episodes":[1]})j"},
    // More of the same rules.
    {"tv", "Show/Season 3/Show - 1x02 - Name.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[2],"episodeTitle":"Name"})j"},
    {"tv", "Show/Show Season 2 Episode 7.mkv",
     R"j({"kind":"episode","title":"Show","season":2,"episodes":[7]})j"},
    {"tv", "Show/Show S01E01-E04 Four Parts.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[1,2,3,4],"episodeTitle":"Four Parts"})j"},
    {"tv", "Show (2010)/Other Name 2011 S02E01.mkv",
     R"j({"kind":"episode","title":"Show","year":2010,"season":2,"episodes":[1],"fileTitle":"Other Name","fileYear":2011})j"},
    {"tv", "Show/Show 20200305.mkv",
     R"j({"kind":"episode","title":"Show","airDate":"2020-03-05"})j"},
    {"tv", "Show/Clip.1080p.WEB-DL.mkv",
     R"j({"kind":"unknown","title":"Show","resolution":"1080p","source":"WEB-DL","tags":["group:DL"]})j"},
    {"movie", "Harbour/Harbour.2010.mkv", R"j({"kind":"movie","title":"Harbour","year":2010})j"},
    {"movie", "Harbour Extended Edition (2004).mkv",
     R"j({"kind":"movie","title":"Harbour","year":2004})j"},
    {"movie", "Night Shift [GB] (2001).mkv",
     R"j({"kind":"movie","title":"Night Shift (GB)","year":2001})j"},
    // Decomposed accents are stored composed; invalid bytes become U+FFFD.
    {"movie", "Ame\xcc\x81lie (2001)/Ame\xcc\x81lie.mkv",
     "{\"kind\":\"movie\",\"title\":\"Am\xc3\xa9lie\",\"year\":2001}"},
    {"movie", "Caf\xff (2001)/x.mkv",
     "{\"kind\":\"movie\",\"title\":\"Caf\xef\xbf\xbd\",\"year\":2001,\"fileTitle\":\"x\"}"},
    // Overlong id digits read as no number: the next valid id of the kind wins.
    {"movie", "Film (2010) {tmdb-99999999999999999999999} {tmdb-7} [imdb-tt123].mkv",
     R"j({"kind":"movie","title":"Film","year":2010,"tmdbId":7})j"},
    {"tv", "Show {tvdb=123456789012345678901234567890}/S01E02.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[2]})j"},
    {"tv", "Show/Show S01E0000000000000000000001.mkv",
     R"j({"kind":"episode","title":"Show","season":1,"episodes":[0],"episodeTitle":"0000000000000000001"})j"},
};

// Any type other than "tv" is read as a movie. Passing kYear, not the one-argument forms, keeps
// the expected guesses independent of the year in which the tests run.
Guess parse(const NameCase& c) {
  return c.type == "tv" ? parse_episode(c.path, kYear) : parse_movie(c.path, kYear);
}

TEST(ParseNames, GivesTheExpectedGuessAndText) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(testing::Message() << c.type << ", " << c.path);
    EXPECT_EQ(json::encode(parse(c)), c.json);
  }
}

// Equal values alone would not show a change in the text, and equal text alone would not show a
// field that the encoder drops, so both are checked.
TEST(ParseNames, StoredTextRoundTripsByteForByte) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(testing::Message() << c.type << ", " << c.path);
    Guess g = parse(c);
    std::string text = json::encode(g);
    auto back = json::decode<Guess>(text);
    // ASSERT leaves the test here because the lines below need a value in back; the rows after the
    // failing one are then not run.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, g);
    EXPECT_EQ(json::encode(*back), text);
    EXPECT_EQ(json::encode(parse(c)), text) << "a second parse must give the same bytes";
  }
}

// No row of the name table sets every field, so this guess is filled in by hand. A field that the
// JSON mapping drops comes back as its default and fails the comparison, provided the value given
// here is not the default.
TEST(ParseNames, EveryFieldSurvivesTheRoundTrip) {
  Guess g;
  g.kind = Kind::Episode;
  g.title = "A \"quoted\"\ttitle \\ \xe2\x80\x99";
  g.year = 1999;
  // Season 0 is a real season, as the "Specials" row of the table shows, so it must come back as
  // set and not as absent.
  g.season = 0;
  g.episodes = {1, 2};
  g.episode_title = "Rose";
  g.air_date = "2020-06-05";
  g.air_date_alt = "2020-05-06";
  g.file_title = "Other";
  g.file_year = 2000;
  g.tmdb_id = 9007199254740993;  // above 2^53: must stay an exact integer
  g.tvdb_id = 5;
  g.imdb_id = "tt0012345";
  g.resolution = "1080p";
  g.source = "BluRay";
  g.tags = {"X264", "group:GRP"};
  std::string text = json::encode(g);
  // The search starts at "tags" because the title before it holds spaces of its own. Neither tag
  // has one, so a space found from there on would come from the encoder.
  EXPECT_EQ(text.find(' ', text.find("tags")), std::string::npos);
  auto back = json::decode<Guess>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, g);
  EXPECT_EQ(json::encode(*back), text);
}

// The first check also fixes the defaults of a new Guess. Setting season to 0 then adds it to the
// text: it is left out for being unset, not for being zero.
TEST(ParseNames, EmptyFieldsAreLeftOutButKindAndTitleStay) {
  Guess g;
  EXPECT_EQ(json::encode(g), R"j({"kind":"unknown","title":""})j");
  g.season = 0;
  EXPECT_EQ(json::encode(g), R"j({"kind":"unknown","title":"","season":0})j");
}

// A number of 24 digits does not fit in 64 bits, and decode has to fail, not cut it short. Parsing
// a path is more lenient: there an overlong id counts as no id and the rest of the name is kept. A
// kind word outside the known set is refused too.
TEST(ParseNames, OverlongIdInStoredTextIsRefused) {
  auto back =
      json::decode<Guess>(R"j({"kind":"movie","title":"x","tmdbId":123456789012345678901234})j");
  EXPECT_FALSE(back.has_value());
  auto kind = json::decode<Guess>(R"j({"kind":"film","title":"x"})j");
  EXPECT_FALSE(kind.has_value());
}

struct ExtraCase {
  std::string_view path;
  bool ok;
  std::string_view folder;
  std::string_view title;
};

// A trailer is known by its parent folder or by its own name, and the folder returned is the one
// above "Trailers". The words before "-trailer" become the title, as with "Harbour", but a plain
// "movie" gives none. For a file at the top of the library the folder is empty while ok is still
// true.
TEST(ParseExtra, FindsTrailersAndTheirMovieFolder) {
  static constexpr ExtraCase kCases[] = {
      {"Film (2010)/Trailers/teaser.mkv", true, "Film (2010)", ""},
      {"Film (2010)/trailer.mp4", true, "Film (2010)", ""},
      {"Film (2010)/movie-trailer.mkv", true, "Film (2010)", ""},
      {"Film (2010)/Harbour-trailer.mkv", true, "Film (2010)", "Harbour"},
      {"Film (2010)/Film.mkv", false, "", ""},
      {"Film (2010)\\TRAILERS\\teaser.mkv", true, "Film (2010)", ""},
      {"Movies/Film (2010)/ _Trailer_ .mkv", true, "Movies/Film (2010)", ""},
      {"trailer.mkv", true, "", ""},
      {"Trailers/teaser.mkv", true, "", ""},
      {"Film (2010)/trailers.mkv", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Extra e = parse_extra(c.path);
    EXPECT_EQ(e.ok, c.ok);
    EXPECT_EQ(e.kind, c.ok ? "trailer" : "");
    EXPECT_EQ(e.folder, c.folder);
    EXPECT_EQ(e.title, c.title);
  }
}

// Folders higher up decide as well: "Movie/Trailers" is walked, but "Movie/Extras/Trailers" is
// skipped because of "Extras". The empty path and "." stand for the library itself and are walked.
// Slashes at either end make no difference.
TEST(SkipDir, WalksTrailersButNothingBelowIgnoredFolders) {
  static constexpr struct {
    std::string_view path;
    bool skip;
  } kCases[] = {
      {"Movie/Trailers", false},
      {"Trailers/X", true},
      {"Extras", true},
      {"Movie/Extras/Trailers", true},
      {"Show/_old", true},
      {"", false},
      {".", false},
      {"Show/Season 1", false},
      {"Show\\@eaDir", true},
      {"/Show/Specials/", false},
      {"Show/.hidden/Season 1", true},
      {"Show/Lost+Found", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(skip_dir(c.path), c.skip);
  }
}

// The two answers differ for names such as "movie-trailer.mkv", which is ignored but not skipped.
// A bare "trailer.mkv" is neither, because that word needs a separator before it, and
// "samples.mkv" passes because "sample" has to stand as a word of its own.
TEST(IgnoreFile, SamplesAndTrailers) {
  static constexpr struct {
    std::string_view name;
    bool ignore, skip;
  } kCases[] = {
      {"sample.mkv", true, true},
      {"movie-sample.mkv", true, true},
      {"movie.sample.mkv", true, true},
      {"Sample-movie.mkv", true, true},
      {"movie-trailer.mkv", true, false},
      {"samples.mkv", false, false},
      {"trailer.mkv", false, false},
      {".hidden.mkv", true, true},
      {".mkv", true, true},
      {"Film.mkv", false, false},
      {"Film SAMPLE.mp4", true, true},
      {"Film_Trailer.mkv", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ignore_file(c.name), c.ignore);
    EXPECT_EQ(skip_file(c.name), c.skip);
  }
}

// Just the last extension of the last path part counts: "a.tar.ts" is a video, while "a.mkv.part"
// and "a.mkv/b" are not. "mkv" without a dot has no extension.
TEST(NameTests, VideoExtensionsAndIgnoredFolders) {
  static constexpr struct {
    std::string_view name;
    bool video;
  } kVideo[] = {
      {"a.mkv", true},    {"a.MKV", true},       {"dir/a.M2TS", true}, {"a.divx", true},
      {"a.srt", false},   {"mkv", false},        {"a.mkv/b", false},   {"a.tar.ts", true},
      {"a\\b.mp4", true}, {"a.mkv.part", false},
  };
  for (const auto& c : kVideo) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_video(c.name), c.video);
  }
  // ignore_dir is true for "Trailers" although skip_dir walks that folder, so one cannot stand in
  // for the other.
  static constexpr struct {
    std::string_view name;
    bool ignore;
  } kDirs[] = {
      {"Extras", true},       {"BEHIND THE SCENES", true},
      {"$RECYCLE.BIN", true}, {".git", true},
      {"_old", true},         {"System Volume Information", true},
      {"Season 1", false},    {"Other Films", false},
      {"Trailers", true},
  };
  for (const auto& c : kDirs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ignore_dir(c.name), c.ignore);
  }
  EXPECT_TRUE(trailers_dir("TrAiLeRs"));
  EXPECT_FALSE(trailers_dir("Trailer"));
}

// For a movie the year must be in the folder name: "Harbour/Harbour.1995.mkv" gives nothing, and
// the 1999 in "[tmdbid-1999]" is part of an id. For TV the top folder is taken unless it carries
// an episode marker or a date itself, since it then names an episode and not a show.
TEST(MatchFolder, NamesTheTitleFolder) {
  static constexpr struct {
    std::string_view type, path, folder;
  } kCases[] = {
      {"movie", "Harbour (1995)/Harbour.mkv", "Harbour (1995)"},
      {"movie", "Harbour/Harbour.1995.mkv", ""},
      {"movie", "Films/Harbour (1995)/Harbour.mkv", "Films/Harbour (1995)"},
      {"movie", "Harbour [tmdbid-1999]/Harbour.mkv", ""},
      {"tv", "Show/Season 1/x.mkv", "Show"},
      {"tv", "Show.S01E01/x.mkv", ""},
      {"tv", "News 2020-03-05/x.mkv", ""},
      {"tv", "x.mkv", ""},
      {"movie", "x.mkv", ""},
      {"other", "Harbour (1995)/x.mkv", "Harbour (1995)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.type << ", " << c.path);
    EXPECT_EQ(match_folder(c.type, c.path), c.folder);
  }
}

}  // namespace
}  // namespace vc::parser
