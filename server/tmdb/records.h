// Records decoded from TMDB's JSON replies. A member missing from a reply
// (or sent as null) leaves the field at its zero value; members not listed
// are ignored. Field names follow the catalogue's own vocabulary; the JSON
// member of each is given in its json_options.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vc::tmdb {

// One genre of a title or of the genre list.
struct Genre {
  int64_t id = 0;
  std::string name;
};
// Describes the members to code that walks them by reflection. A field added to the struct but not
// to this list stays invisible to such code, and this holds for each described struct below.
BOOST_DESCRIBE_STRUCT(Genre, (), (id, name))

struct Keyword {
  int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Keyword, (), (id, name))

struct Person {
  int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Person, (), (id, name))

// The collection a movie belongs to.
struct CollectionRef {
  int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(CollectionRef, (), (id, name))

// One movie search hit.
struct MovieResult {
  int64_t id = 0;
  std::string title;
  std::string original_title;
  // Dates stay as text, such as "1979-05-25", a form in which string order is also date order. An
  // empty string means that no date is known.
  std::string release_date;
  std::string overview;
  // A path relative to TMDB's image host, with its leading slash, such as "/alien.jpg"; empty when
  // there is no picture.
  std::string poster_path;
  std::string backdrop_path;
  double popularity = 0;
  double vote_average = 0;
};
BOOST_DESCRIBE_STRUCT(MovieResult, (),
                      (id, title, original_title, release_date, overview, poster_path,
                       backdrop_path, popularity, vote_average))

// One show search hit.
struct TVResult {
  int64_t id = 0;
  // Shows use name and first_air_date where movies use title and release_date, so the two kinds of
  // hit cannot share one struct.
  std::string name;
  std::string original_name;
  std::string first_air_date;
  std::string overview;
  std::string poster_path;
  std::string backdrop_path;
  double popularity = 0;
  double vote_average = 0;
  // A list, because a show can come from several countries.
  std::vector<std::string> origin_country;
};
BOOST_DESCRIBE_STRUCT(TVResult, (),
                      (id, name, original_name, first_air_date, overview, poster_path,
                       backdrop_path, popularity, vote_average, origin_country))

struct CastMember {
  int64_t id = 0;
  std::string name;
  std::string character;
  std::string profile_path;
  // Billing position counted from 0, so a missing value looks the same as the top-billed one.
  int64_t order = 0;
};
BOOST_DESCRIBE_STRUCT(CastMember, (), (id, name, character, profile_path, order))

struct CrewMember {
  int64_t id = 0;
  std::string name;
  // One job per entry: a person who both wrote and directed appears twice with the same id.
  std::string job;
};
BOOST_DESCRIBE_STRUCT(CrewMember, (), (id, name, job))

struct Credits {
  std::vector<CastMember> cast;
  std::vector<CrewMember> crew;
};
BOOST_DESCRIBE_STRUCT(Credits, (), (cast, crew))

// One release of a movie in a country; type 3 is the theatrical release.
struct Release {
  // May be empty even when the country has a release, so a reader should be ready to look at more
  // than the first entry.
  std::string certification;
  int64_t type = 0;
};
BOOST_DESCRIBE_STRUCT(Release, (), (certification, type))

struct CountryReleases {
  std::string country;
  std::vector<Release> releases;

  // Keyed by the C++ field name, so renaming a field means changing its entry too. TMDB uses
  // release_dates at two levels: a certification is found at
  // release_dates.results[].release_dates[].certification in the JSON, and at
  // release_dates.results[].releases[].certification here.
  static constexpr json::FieldOption json_options[] = {
      {"country", 0, "iso_3166_1"},
      {"releases", 0, "release_dates"},
  };
};
BOOST_DESCRIBE_STRUCT(CountryReleases, (), (country, releases))

struct ReleaseDates {
  std::vector<CountryReleases> results;
};
BOOST_DESCRIBE_STRUCT(ReleaseDates, (), (results))

struct ContentRating {
  std::string country;
  // A show has its rating directly on the country entry, with no inner list of releases as movies
  // have.
  std::string rating;

  static constexpr json::FieldOption json_options[] = {
      {"country", 0, "iso_3166_1"},
  };
};
BOOST_DESCRIBE_STRUCT(ContentRating, (), (country, rating))

struct ContentRatings {
  std::vector<ContentRating> results;
};
BOOST_DESCRIBE_STRUCT(ContentRatings, (), (results))

struct Recommendation {
  // Only the id is decoded; anything else about the recommended title has to come from another
  // source.
  int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(Recommendation, (), (id))

struct Recommendations {
  std::vector<Recommendation> results;
};
BOOST_DESCRIBE_STRUCT(Recommendations, (), (results))

struct Video {
  // The video's id on its site. The trailers code checks it with valid_key before keeping it.
  std::string key;
  std::string name;
  // Compared without regard to case when trailers are chosen, whereas type must match exactly.
  std::string site;
  std::string type;
  // A video that does not say counts as unofficial and ranks after the official ones.
  bool official = false;
  // Vertical resolution, such as 720 or 1080; the larger one ranks first among otherwise equal
  // trailers.
  int64_t size = 0;
  // Empty when TMDB gives no language; trailer choice accepts that but ranks it after "en".
  std::string language;
  // Compared as text to put later videos first, which works only while the values share one form.
  std::string published_at;

  static constexpr json::FieldOption json_options[] = {
      {"language", 0, "iso_639_1"},
  };
};
BOOST_DESCRIBE_STRUCT(Video, (), (key, name, site, type, official, size, language, published_at))

struct Videos {
  std::vector<Video> results;
};
BOOST_DESCRIBE_STRUCT(Videos, (), (results))

// A movie's keywords arrive under "keywords".
struct MovieKeywords {
  std::vector<Keyword> keywords;
};
BOOST_DESCRIBE_STRUCT(MovieKeywords, (), (keywords))

// A show's keywords arrive under "results".
struct TVKeywords {
  std::vector<Keyword> results;
};
BOOST_DESCRIBE_STRUCT(TVKeywords, (), (results))

// A movie with the parts asked for through append_to_response.
struct Movie {
  int64_t id = 0;
  std::string imdb_id;
  std::string title;
  std::string original_title;
  std::string release_date;
  std::string overview;
  std::string tagline;
  // Minutes; 0 stands for unknown.
  int64_t runtime = 0;
  std::vector<Genre> genres;
  double vote_average = 0;
  std::string poster_path;
  std::string backdrop_path;
  // Credits, release dates, keywords, recommendations and videos come only when the request
  // appends them. A part that was not asked for decodes as empty, just like a movie that has none.
  tmdb::Credits credits;
  tmdb::ReleaseDates release_dates;
  // Optional, so that a movie outside any collection is distinct from a collection with zero
  // fields.
  std::optional<CollectionRef> collection;
  std::string original_language;
  MovieKeywords keywords;
  tmdb::Recommendations recommendations;
  tmdb::Videos videos;

  static constexpr json::FieldOption json_options[] = {
      {"collection", 0, "belongs_to_collection"},
  };
};
BOOST_DESCRIBE_STRUCT(Movie, (),
                      (id, imdb_id, title, original_title, release_date, overview, tagline, runtime,
                       genres, vote_average, poster_path, backdrop_path, credits, release_dates,
                       collection, original_language, keywords, recommendations, videos))

struct SeasonSummary {
  int64_t id = 0;
  // Season 0 holds the specials in TMDB's numbering, so zero is a real value here.
  int64_t season_number = 0;
  std::string name;
  std::string overview;
  std::string air_date;
  std::string poster_path;
  int64_t episode_count = 0;
};
BOOST_DESCRIBE_STRUCT(SeasonSummary, (),
                      (id, season_number, name, overview, air_date, poster_path, episode_count))

struct EpisodeRef {
  std::string air_date;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(EpisodeRef, (), (air_date, season_number, episode_number, name))

// A show with the parts asked for through append_to_response.
struct TVShow {
  int64_t id = 0;
  std::string name;
  std::string original_name;
  std::string first_air_date;
  std::string overview;
  std::string status;
  std::vector<Genre> genres;
  double vote_average = 0;
  std::string poster_path;
  std::string backdrop_path;
  int64_t number_of_seasons = 0;
  // Summaries only: each gives an episode count, and the episodes themselves are in Season.
  std::vector<SeasonSummary> seasons;
  std::string last_air_date;
  // Empty when TMDB sends null because no further episode is scheduled.
  std::optional<EpisodeRef> next_episode;
  tmdb::Credits credits;
  // The counterpart of a movie's release_dates: the age ratings of a show by country.
  tmdb::ContentRatings content_ratings;
  std::vector<Person> created_by;
  std::string original_language;
  TVKeywords keywords;
  tmdb::Recommendations recommendations;

  static constexpr json::FieldOption json_options[] = {
      {"next_episode", 0, "next_episode_to_air"},
  };
};
BOOST_DESCRIBE_STRUCT(TVShow, (),
                      (id, name, original_name, first_air_date, overview, status, genres,
                       vote_average, poster_path, backdrop_path, number_of_seasons, seasons,
                       last_air_date, next_episode, credits, content_ratings, created_by,
                       original_language, keywords, recommendations))

struct Episode {
  int64_t id = 0;
  int64_t episode_number = 0;
  int64_t season_number = 0;
  std::string name;
  std::string overview;
  std::string air_date;
  std::string still_path;
  int64_t runtime = 0;
  double vote_average = 0;
};
BOOST_DESCRIBE_STRUCT(Episode, (),
                      (id, episode_number, season_number, name, overview, air_date, still_path,
                       runtime, vote_average))

struct Season {
  int64_t id = 0;
  int64_t season_number = 0;
  std::string name;
  std::string overview;
  std::string air_date;
  std::string poster_path;
  std::vector<Episode> episodes;
};
BOOST_DESCRIBE_STRUCT(Season, (),
                      (id, season_number, name, overview, air_date, poster_path, episodes))

struct Score {
  double vote_average = 0;
  // Tells an unrated title from a badly rated one: with 0 votes the average of 0 says nothing.
  int64_t vote_count = 0;
};
BOOST_DESCRIBE_STRUCT(Score, (), (vote_average, vote_count))

struct FindResults {
  // Movies and shows arrive in separate arrays, and either or both may be empty.
  std::vector<MovieResult> movie_results;
  std::vector<TVResult> tv_results;
};
BOOST_DESCRIBE_STRUCT(FindResults, (), (movie_results, tv_results))

struct EpisodeGroupSummary {
  // Text, unlike the numeric ids of titles, seasons and episodes.
  std::string id;
  std::string name;
  int64_t episode_count = 0;
  int64_t group_count = 0;
};
BOOST_DESCRIBE_STRUCT(EpisodeGroupSummary, (), (id, name, episode_count, group_count))

struct EpisodeGroupEpisode {
  std::string name;
  std::string air_date;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  // Position within its group. The season and episode numbers beside it keep the regular
  // numbering, so the two can disagree.
  int64_t order = 0;
};
BOOST_DESCRIBE_STRUCT(EpisodeGroupEpisode, (),
                      (name, air_date, season_number, episode_number, order))

struct EpisodeGroupPart {
  std::string name;
  int64_t order = 0;
  std::vector<EpisodeGroupEpisode> episodes;
};
BOOST_DESCRIBE_STRUCT(EpisodeGroupPart, (), (name, order, episodes))

struct EpisodeGroup {
  std::string id;
  std::string name;
  std::vector<EpisodeGroupPart> groups;
};
BOOST_DESCRIBE_STRUCT(EpisodeGroup, (), (id, name, groups))

struct Poster {
  std::string file_path;
  int64_t width = 0;
  int64_t height = 0;
  // Empty for a poster that TMDB ties to no language, typically one without text.
  std::string language;
  double vote_average = 0;

  static constexpr json::FieldOption json_options[] = {
      {"language", 0, "iso_639_1"},
  };
};
BOOST_DESCRIBE_STRUCT(Poster, (), (file_path, width, height, language, vote_average))

struct CollectionPart {
  int64_t id = 0;
  std::string title;
  std::string overview;
  std::string release_date;
  std::string poster_path;
};
BOOST_DESCRIBE_STRUCT(CollectionPart, (), (id, title, overview, release_date, poster_path))

struct CollectionDetails {
  int64_t id = 0;
  std::string name;
  std::string poster_path;
  std::string backdrop_path;
  // Parts as TMDB lists them; one without a picture is kept, with an empty poster_path.
  std::vector<CollectionPart> parts;
};
BOOST_DESCRIBE_STRUCT(CollectionDetails, (), (id, name, poster_path, backdrop_path, parts))

}  // namespace vc::tmdb
