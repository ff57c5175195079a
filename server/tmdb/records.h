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
  int64_t ID = 0;
  std::string Name;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
  };
};
BOOST_DESCRIBE_STRUCT(Genre, (), (ID, Name))

struct Keyword {
  int64_t ID = 0;
  std::string Name;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
  };
};
BOOST_DESCRIBE_STRUCT(Keyword, (), (ID, Name))

struct Person {
  int64_t ID = 0;
  std::string Name;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
  };
};
BOOST_DESCRIBE_STRUCT(Person, (), (ID, Name))

// The collection a movie belongs to.
struct CollectionRef {
  int64_t ID = 0;
  std::string Name;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
  };
};
BOOST_DESCRIBE_STRUCT(CollectionRef, (), (ID, Name))

// One movie search hit.
struct MovieResult {
  int64_t ID = 0;
  std::string Title;
  std::string OriginalTitle;
  std::string ReleaseDate;
  std::string Overview;
  std::string PosterPath;
  std::string BackdropPath;
  double Popularity = 0;
  double VoteAverage = 0;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Title", 0, "title"},
      {"OriginalTitle", 0, "original_title"},
      {"ReleaseDate", 0, "release_date"},
      {"Overview", 0, "overview"},
      {"PosterPath", 0, "poster_path"},
      {"BackdropPath", 0, "backdrop_path"},
      {"Popularity", 0, "popularity"},
      {"VoteAverage", 0, "vote_average"},
  };
};
BOOST_DESCRIBE_STRUCT(MovieResult, (),
                      (ID, Title, OriginalTitle, ReleaseDate, Overview, PosterPath, BackdropPath,
                       Popularity, VoteAverage))

// One show search hit.
struct TVResult {
  int64_t ID = 0;
  std::string Name;
  std::string OriginalName;
  std::string FirstAirDate;
  std::string Overview;
  std::string PosterPath;
  std::string BackdropPath;
  double Popularity = 0;
  double VoteAverage = 0;
  std::vector<std::string> OriginCountry;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
      {"OriginalName", 0, "original_name"},
      {"FirstAirDate", 0, "first_air_date"},
      {"Overview", 0, "overview"},
      {"PosterPath", 0, "poster_path"},
      {"BackdropPath", 0, "backdrop_path"},
      {"Popularity", 0, "popularity"},
      {"VoteAverage", 0, "vote_average"},
      {"OriginCountry", 0, "origin_country"},
  };
};
BOOST_DESCRIBE_STRUCT(TVResult, (),
                      (ID, Name, OriginalName, FirstAirDate, Overview, PosterPath, BackdropPath,
                       Popularity, VoteAverage, OriginCountry))

struct CastMember {
  int64_t ID = 0;
  std::string Name;
  std::string Character;
  std::string ProfilePath;
  int64_t Order = 0;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
      {"Character", 0, "character"},
      {"ProfilePath", 0, "profile_path"},
      {"Order", 0, "order"},
  };
};
BOOST_DESCRIBE_STRUCT(CastMember, (), (ID, Name, Character, ProfilePath, Order))

struct CrewMember {
  int64_t ID = 0;
  std::string Name;
  std::string Job;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
      {"Job", 0, "job"},
  };
};
BOOST_DESCRIBE_STRUCT(CrewMember, (), (ID, Name, Job))

struct Credits {
  std::vector<CastMember> Cast;
  std::vector<CrewMember> Crew;

  static constexpr json::FieldOption json_options[] = {
      {"Cast", 0, "cast"},
      {"Crew", 0, "crew"},
  };
};
BOOST_DESCRIBE_STRUCT(Credits, (), (Cast, Crew))

// One release of a movie in a country; type 3 is the theatrical release.
struct Release {
  std::string Certification;
  int64_t Type = 0;

  static constexpr json::FieldOption json_options[] = {
      {"Certification", 0, "certification"},
      {"Type", 0, "type"},
  };
};
BOOST_DESCRIBE_STRUCT(Release, (), (Certification, Type))

struct CountryReleases {
  std::string Country;
  std::vector<Release> Releases;

  static constexpr json::FieldOption json_options[] = {
      {"Country", 0, "iso_3166_1"},
      {"Releases", 0, "release_dates"},
  };
};
BOOST_DESCRIBE_STRUCT(CountryReleases, (), (Country, Releases))

struct ReleaseDates {
  std::vector<CountryReleases> Results;

  static constexpr json::FieldOption json_options[] = {
      {"Results", 0, "results"},
  };
};
BOOST_DESCRIBE_STRUCT(ReleaseDates, (), (Results))

struct ContentRating {
  std::string Country;
  std::string Rating;

  static constexpr json::FieldOption json_options[] = {
      {"Country", 0, "iso_3166_1"},
      {"Rating", 0, "rating"},
  };
};
BOOST_DESCRIBE_STRUCT(ContentRating, (), (Country, Rating))

struct ContentRatings {
  std::vector<ContentRating> Results;

  static constexpr json::FieldOption json_options[] = {
      {"Results", 0, "results"},
  };
};
BOOST_DESCRIBE_STRUCT(ContentRatings, (), (Results))

struct Recommendation {
  int64_t ID = 0;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
  };
};
BOOST_DESCRIBE_STRUCT(Recommendation, (), (ID))

struct Recommendations {
  std::vector<Recommendation> Results;

  static constexpr json::FieldOption json_options[] = {
      {"Results", 0, "results"},
  };
};
BOOST_DESCRIBE_STRUCT(Recommendations, (), (Results))

struct Video {
  std::string Key;
  std::string Name;
  std::string Site;
  std::string Type;
  bool Official = false;
  int64_t Size = 0;
  std::string Language;
  std::string PublishedAt;

  static constexpr json::FieldOption json_options[] = {
      {"Key", 0, "key"},
      {"Name", 0, "name"},
      {"Site", 0, "site"},
      {"Type", 0, "type"},
      {"Official", 0, "official"},
      {"Size", 0, "size"},
      {"Language", 0, "iso_639_1"},
      {"PublishedAt", 0, "published_at"},
  };
};
BOOST_DESCRIBE_STRUCT(Video, (), (Key, Name, Site, Type, Official, Size, Language, PublishedAt))

struct Videos {
  std::vector<Video> Results;

  static constexpr json::FieldOption json_options[] = {
      {"Results", 0, "results"},
  };
};
BOOST_DESCRIBE_STRUCT(Videos, (), (Results))

// A movie's keywords arrive under "keywords".
struct MovieKeywords {
  std::vector<Keyword> Keywords;

  static constexpr json::FieldOption json_options[] = {
      {"Keywords", 0, "keywords"},
  };
};
BOOST_DESCRIBE_STRUCT(MovieKeywords, (), (Keywords))

// A show's keywords arrive under "results".
struct TVKeywords {
  std::vector<Keyword> Results;

  static constexpr json::FieldOption json_options[] = {
      {"Results", 0, "results"},
  };
};
BOOST_DESCRIBE_STRUCT(TVKeywords, (), (Results))

// A movie with the parts asked for through append_to_response.
struct Movie {
  int64_t ID = 0;
  std::string IMDBID;
  std::string Title;
  std::string OriginalTitle;
  std::string ReleaseDate;
  std::string Overview;
  std::string Tagline;
  int64_t Runtime = 0;
  std::vector<Genre> Genres;
  double VoteAverage = 0;
  std::string PosterPath;
  std::string BackdropPath;
  tmdb::Credits Credits;
  tmdb::ReleaseDates ReleaseDates;
  std::optional<CollectionRef> Collection;
  std::string OriginalLanguage;
  MovieKeywords Keywords;
  tmdb::Recommendations Recommendations;
  tmdb::Videos Videos;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"IMDBID", 0, "imdb_id"},
      {"Title", 0, "title"},
      {"OriginalTitle", 0, "original_title"},
      {"ReleaseDate", 0, "release_date"},
      {"Overview", 0, "overview"},
      {"Tagline", 0, "tagline"},
      {"Runtime", 0, "runtime"},
      {"Genres", 0, "genres"},
      {"VoteAverage", 0, "vote_average"},
      {"PosterPath", 0, "poster_path"},
      {"BackdropPath", 0, "backdrop_path"},
      {"Credits", 0, "credits"},
      {"ReleaseDates", 0, "release_dates"},
      {"Collection", 0, "belongs_to_collection"},
      {"OriginalLanguage", 0, "original_language"},
      {"Keywords", 0, "keywords"},
      {"Recommendations", 0, "recommendations"},
      {"Videos", 0, "videos"},
  };
};
BOOST_DESCRIBE_STRUCT(Movie, (),
                      (ID, IMDBID, Title, OriginalTitle, ReleaseDate, Overview, Tagline, Runtime,
                       Genres, VoteAverage, PosterPath, BackdropPath, Credits, ReleaseDates,
                       Collection, OriginalLanguage, Keywords, Recommendations, Videos))

struct SeasonSummary {
  int64_t ID = 0;
  int64_t SeasonNumber = 0;
  std::string Name;
  std::string Overview;
  std::string AirDate;
  std::string PosterPath;
  int64_t EpisodeCount = 0;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"SeasonNumber", 0, "season_number"},
      {"Name", 0, "name"},
      {"Overview", 0, "overview"},
      {"AirDate", 0, "air_date"},
      {"PosterPath", 0, "poster_path"},
      {"EpisodeCount", 0, "episode_count"},
  };
};
BOOST_DESCRIBE_STRUCT(SeasonSummary, (),
                      (ID, SeasonNumber, Name, Overview, AirDate, PosterPath, EpisodeCount))

struct EpisodeRef {
  std::string AirDate;
  int64_t SeasonNumber = 0;
  int64_t EpisodeNumber = 0;
  std::string Name;

  static constexpr json::FieldOption json_options[] = {
      {"AirDate", 0, "air_date"},
      {"SeasonNumber", 0, "season_number"},
      {"EpisodeNumber", 0, "episode_number"},
      {"Name", 0, "name"},
  };
};
BOOST_DESCRIBE_STRUCT(EpisodeRef, (), (AirDate, SeasonNumber, EpisodeNumber, Name))

// A show with the parts asked for through append_to_response.
struct TVShow {
  int64_t ID = 0;
  std::string Name;
  std::string OriginalName;
  std::string FirstAirDate;
  std::string Overview;
  std::string Status;
  std::vector<Genre> Genres;
  double VoteAverage = 0;
  std::string PosterPath;
  std::string BackdropPath;
  int64_t NumberOfSeasons = 0;
  std::vector<SeasonSummary> Seasons;
  std::string LastAirDate;
  std::optional<EpisodeRef> NextEpisode;
  tmdb::Credits Credits;
  tmdb::ContentRatings ContentRatings;
  std::vector<Person> CreatedBy;
  std::string OriginalLanguage;
  TVKeywords Keywords;
  tmdb::Recommendations Recommendations;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
      {"OriginalName", 0, "original_name"},
      {"FirstAirDate", 0, "first_air_date"},
      {"Overview", 0, "overview"},
      {"Status", 0, "status"},
      {"Genres", 0, "genres"},
      {"VoteAverage", 0, "vote_average"},
      {"PosterPath", 0, "poster_path"},
      {"BackdropPath", 0, "backdrop_path"},
      {"NumberOfSeasons", 0, "number_of_seasons"},
      {"Seasons", 0, "seasons"},
      {"LastAirDate", 0, "last_air_date"},
      {"NextEpisode", 0, "next_episode_to_air"},
      {"Credits", 0, "credits"},
      {"ContentRatings", 0, "content_ratings"},
      {"CreatedBy", 0, "created_by"},
      {"OriginalLanguage", 0, "original_language"},
      {"Keywords", 0, "keywords"},
      {"Recommendations", 0, "recommendations"},
  };
};
BOOST_DESCRIBE_STRUCT(TVShow, (),
                      (ID, Name, OriginalName, FirstAirDate, Overview, Status, Genres, VoteAverage,
                       PosterPath, BackdropPath, NumberOfSeasons, Seasons, LastAirDate, NextEpisode,
                       Credits, ContentRatings, CreatedBy, OriginalLanguage, Keywords,
                       Recommendations))

struct Episode {
  int64_t ID = 0;
  int64_t EpisodeNumber = 0;
  int64_t SeasonNumber = 0;
  std::string Name;
  std::string Overview;
  std::string AirDate;
  std::string StillPath;
  int64_t Runtime = 0;
  double VoteAverage = 0;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"EpisodeNumber", 0, "episode_number"},
      {"SeasonNumber", 0, "season_number"},
      {"Name", 0, "name"},
      {"Overview", 0, "overview"},
      {"AirDate", 0, "air_date"},
      {"StillPath", 0, "still_path"},
      {"Runtime", 0, "runtime"},
      {"VoteAverage", 0, "vote_average"},
  };
};
BOOST_DESCRIBE_STRUCT(Episode, (),
                      (ID, EpisodeNumber, SeasonNumber, Name, Overview, AirDate, StillPath, Runtime,
                       VoteAverage))

struct Season {
  int64_t ID = 0;
  int64_t SeasonNumber = 0;
  std::string Name;
  std::string Overview;
  std::string AirDate;
  std::string PosterPath;
  std::vector<Episode> Episodes;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"SeasonNumber", 0, "season_number"},
      {"Name", 0, "name"},
      {"Overview", 0, "overview"},
      {"AirDate", 0, "air_date"},
      {"PosterPath", 0, "poster_path"},
      {"Episodes", 0, "episodes"},
  };
};
BOOST_DESCRIBE_STRUCT(Season, (), (ID, SeasonNumber, Name, Overview, AirDate, PosterPath, Episodes))

struct Score {
  double VoteAverage = 0;
  int64_t VoteCount = 0;

  static constexpr json::FieldOption json_options[] = {
      {"VoteAverage", 0, "vote_average"},
      {"VoteCount", 0, "vote_count"},
  };
};
BOOST_DESCRIBE_STRUCT(Score, (), (VoteAverage, VoteCount))

struct FindResults {
  std::vector<MovieResult> MovieResults;
  std::vector<TVResult> TVResults;

  static constexpr json::FieldOption json_options[] = {
      {"MovieResults", 0, "movie_results"},
      {"TVResults", 0, "tv_results"},
  };
};
BOOST_DESCRIBE_STRUCT(FindResults, (), (MovieResults, TVResults))

struct EpisodeGroupSummary {
  std::string ID;
  std::string Name;
  int64_t EpisodeCount = 0;
  int64_t GroupCount = 0;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
      {"EpisodeCount", 0, "episode_count"},
      {"GroupCount", 0, "group_count"},
  };
};
BOOST_DESCRIBE_STRUCT(EpisodeGroupSummary, (), (ID, Name, EpisodeCount, GroupCount))

struct EpisodeGroupEpisode {
  std::string Name;
  std::string AirDate;
  int64_t SeasonNumber = 0;
  int64_t EpisodeNumber = 0;
  int64_t Order = 0;

  static constexpr json::FieldOption json_options[] = {
      {"Name", 0, "name"},
      {"AirDate", 0, "air_date"},
      {"SeasonNumber", 0, "season_number"},
      {"EpisodeNumber", 0, "episode_number"},
      {"Order", 0, "order"},
  };
};
BOOST_DESCRIBE_STRUCT(EpisodeGroupEpisode, (), (Name, AirDate, SeasonNumber, EpisodeNumber, Order))

struct EpisodeGroupPart {
  std::string Name;
  int64_t Order = 0;
  std::vector<EpisodeGroupEpisode> Episodes;

  static constexpr json::FieldOption json_options[] = {
      {"Name", 0, "name"},
      {"Order", 0, "order"},
      {"Episodes", 0, "episodes"},
  };
};
BOOST_DESCRIBE_STRUCT(EpisodeGroupPart, (), (Name, Order, Episodes))

struct EpisodeGroup {
  std::string ID;
  std::string Name;
  std::vector<EpisodeGroupPart> Groups;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
      {"Groups", 0, "groups"},
  };
};
BOOST_DESCRIBE_STRUCT(EpisodeGroup, (), (ID, Name, Groups))

struct Poster {
  std::string FilePath;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Language;
  double VoteAverage = 0;

  static constexpr json::FieldOption json_options[] = {
      {"FilePath", 0, "file_path"},
      {"Width", 0, "width"},
      {"Height", 0, "height"},
      {"Language", 0, "iso_639_1"},
      {"VoteAverage", 0, "vote_average"},
  };
};
BOOST_DESCRIBE_STRUCT(Poster, (), (FilePath, Width, Height, Language, VoteAverage))

struct CollectionPart {
  int64_t ID = 0;
  std::string Title;
  std::string Overview;
  std::string ReleaseDate;
  std::string PosterPath;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Title", 0, "title"},
      {"Overview", 0, "overview"},
      {"ReleaseDate", 0, "release_date"},
      {"PosterPath", 0, "poster_path"},
  };
};
BOOST_DESCRIBE_STRUCT(CollectionPart, (), (ID, Title, Overview, ReleaseDate, PosterPath))

struct CollectionDetails {
  int64_t ID = 0;
  std::string Name;
  std::string PosterPath;
  std::string BackdropPath;
  std::vector<CollectionPart> Parts;

  static constexpr json::FieldOption json_options[] = {
      {"ID", 0, "id"},
      {"Name", 0, "name"},
      {"PosterPath", 0, "poster_path"},
      {"BackdropPath", 0, "backdrop_path"},
      {"Parts", 0, "parts"},
  };
};
BOOST_DESCRIBE_STRUCT(CollectionDetails, (), (ID, Name, PosterPath, BackdropPath, Parts))

}  // namespace vc::tmdb
