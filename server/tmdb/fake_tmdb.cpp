/*
 * Answers HTTP requests the way TMDB does, from canned JSON, so a client can be tested against it
 * without the real service. A request reaches answer() through the fake server's fallback and is
 * sent to the image handler, to the fixture upload, or through the API layers: a scripted reply,
 * then the hook, then a body for the search text, then a body for the path, then a 404. Tests may
 * change these layers while requests arrive, so mu_ guards them. The log of requests is kept by
 * the server, and requests() and request_count() read it from there.
 */
#include "tmdb/fake_tmdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "base/text.h"

namespace vc::tmdb {

namespace {

// Has no closing slash, so stripping it from "/3/movie/348" leaves "/movie/348", which still
// begins with the slash that the fixture paths have. For the same reason answer() has to look at
// the character after it.
constexpr std::string_view kPrefix = "/3";
// Where a test in another process gives the fake its fixtures.
constexpr std::string_view kControl = "/_fake/";
// Must stay under kControl: requests() and request_count() leave out paths by that prefix, so an
// upload does not show among the calls a test counts.
constexpr std::string_view kFixturesPath = "/_fake/fixtures";
// The image service, as TMDB's: <prefix>/<size>/<file>.
constexpr std::string_view kImagePrefix = "/t/p/";
// Sizes are compared whole. A size that is not listed here gets a 404 from picture(), even when
// the file itself is known.
constexpr std::string_view kImageSizes[] = {"w92",  "w154", "w185",  "w300",    "w342",
                                            "w500", "w780", "w1280", "original"};

// A real 200×300 baseline JPEG of one dark blue, so browsers draw a poster
// of the right shape for every picture the fixtures name.
constexpr char kPosterJpeg[] =
    "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00"
    "\x43"
    "\x00\x08\x14\x14\x17\x14\x17\x1B\x1B\x1B\x1B\x1B\x1B\x20\x1E\x20\x21\x21\x21\x20\x20\x20\x20"
    "\x21"
    "\x21\x21\x24\x24\x24\x2A\x2A\x2A\x24\x24\x24\x21\x21\x24\x24\x28\x28\x2A\x2A\x2E\x2F\x2E\x2B"
    "\x2B"
    "\x2A\x2B\x2F\x2F\x32\x32\x32\x3C\x3C\x39\x39\x46\x46\x48\x56\x56\x67\xFF\xC4\x00\x4C\x00\x01"
    "\x01"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x06\x01\x01\x01\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\xFF"
    "\xC0\x00\x11\x08\x01\x2C\x00\xC8\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00\xFF\xDA\x00\x0C\x03"
    "\x01"
    "\x00\x02\x11\x03\x11\x00\x3F\x00\x84\x01\x45\x3C\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\xFF\xD9";

// Small replies in TMDB's shapes, with the nulls TMDB really sends.
struct Fixture {
  // Written without the "/3" prefix and without a query string, because it is compared for
  // equality with Seen::path.
  const char* path;
  // Sent as it stands. Keep it compact where it names a picture: names_picture() searches the text
  // for _path":"/ with no space after the colon.
  const char* body;
};
// One plain body per path, whatever the query string says, so a request for another page or
// language gets the same text. The constructor passes these to set() in order, and a path listed
// twice would keep the later body. Nothing here parses the bodies, so odd entries such as the part
// with id 0 in /collection/8091, "page":0 in /movie/popular or the padded " TV-MA " reach the
// client unchanged. Some ids lead nowhere: group 5200-gone and movie 8077 are named but have no
// fixture of their own, so asking for them gives a 404.
constexpr Fixture kFixtures[] =
    {
        {"/configuration",
         R"({"images":{"secure_base_url":"https://image.example/t/p/","poster_sizes":["w92","w500","original"]},"change_keys":[]})"},
        {"/search/movie",
         R"({"page":1,"total_pages":1,"total_results":3,"results":[
{"id":348,"title":"Alien","original_title":"Alien","release_date":"1979-05-25","overview":"A crew meets a deadly lifeform.","poster_path":"/alien.jpg","backdrop_path":null,"popularity":61.5,"vote_average":8.2,"adult":false},
{"id":679,"title":"Aliens","original_title":"Aliens","release_date":"1986-07-18","overview":"The lifeform returns.","poster_path":"/aliens.jpg","backdrop_path":"/aliens-b.jpg","popularity":45.1,"vote_average":7.9},
{"id":945961,"title":"Alien: Romulus","original_title":"Alien: Romulus","release_date":"","overview":"","poster_path":null,"popularity":120.25,"vote_average":7.1}]})"},
        {"/search/tv",
         R"({"page":1,"total_pages":1,"total_results":2,"results":[
{"id":2316,"name":"The Office","original_name":"The Office","first_air_date":"2005-03-24","overview":"Office life.","poster_path":"/office-us.jpg","popularity":210.5,"vote_average":8.6,"origin_country":["US"]},
{"id":2996,"name":"The Office","original_name":"The Office","first_air_date":"2001-07-09","overview":"The original.","poster_path":null,"popularity":40.0,"vote_average":8.1,"origin_country":["GB"]}]})"},
        {"/movie/348",
         R"({"id":348,"imdb_id":"tt0078748","title":"Alien","original_title":"Alien","release_date":"1979-05-25","overview":"A crew meets a deadly lifeform.","tagline":"In space no one can hear you scream.","runtime":117,
"genres":[{"id":27,"name":"Horror"},{"id":878,"name":"Science Fiction"}],"vote_average":8.2,"poster_path":"/alien.jpg","backdrop_path":null,"original_language":"en",
"belongs_to_collection":{"id":8091,"name":"Alien Collection","poster_path":"/c.jpg"},
"credits":{"cast":[{"id":10205,"name":"Sigourney Weaver","character":"Ripley","profile_path":null,"order":0}],"crew":[{"id":578,"name":"Ridley Scott","job":"Director"}]},
"release_dates":{"results":[{"iso_3166_1":"DE","release_dates":[{"certification":"16","type":3}]},{"iso_3166_1":"US","release_dates":[{"certification":"PG","type":4},{"certification":"R","type":3}]}]},
"keywords":{"keywords":[{"id":1,"name":"spaceship"}]},
"recommendations":{"page":1,"results":[{"id":679},{"id":8077},{"id":90001},{"id":90002},{"id":90003}]},
"videos":{"results":[{"key":"abc123","name":"Trailer","site":"YouTube","type":"Trailer","official":true,"size":1080,"iso_639_1":"en","published_at":"2019-04-01T00:00:00.000Z"}]}})"},
        {"/tv/1399",
         R"({"id":1399,"name":"Dragon Throne","original_name":"Dragon Throne","first_air_date":"2011-04-17","last_air_date":"2019-05-19","overview":"Houses fight over a throne.","status":"Ended",
"genres":[{"id":18,"name":"Drama"}],"vote_average":8.4,"poster_path":"/dt.jpg","backdrop_path":null,"number_of_seasons":2,"original_language":"en","next_episode_to_air":null,
"seasons":[{"id":3627,"season_number":0,"name":"Specials","air_date":null,"episode_count":3,"poster_path":null},{"id":3624,"season_number":1,"name":"Season 1","air_date":"2011-04-17","episode_count":10,"poster_path":"/s1.jpg"},{"id":3625,"season_number":2,"name":"Season 2","air_date":"2012-04-01","episode_count":10,"poster_path":"/s2.jpg"}],
"created_by":[{"id":9813,"name":"A Writer"}],
"credits":{"cast":[{"id":22970,"name":"An Actor","character":"A King","order":0}],"crew":[]},
"content_ratings":{"results":[{"iso_3166_1":"GB","rating":"15"},{"iso_3166_1":"US","rating":" TV-MA "}]},
"keywords":{"results":[{"id":818,"name":"based on novel"}]},
"recommendations":{"results":[{"id":1402}]}})"},
        {"/tv/1399/external_ids",
         R"({"id":1399,"imdb_id":"tt0944947","tvdb_id":121361,"facebook_id":null})"},
        {"/tv/1399/season/1",
         R"({"id":3624,"season_number":1,"name":"Season 1","overview":"","air_date":"2011-04-17","poster_path":"/s1.jpg","episodes":[
{"id":63056,"episode_number":1,"season_number":1,"name":"Winter","overview":"First.","air_date":"2011-04-17","still_path":null,"runtime":62,"vote_average":7.9},
{"id":63057,"episode_number":2,"season_number":1,"name":"The Road","overview":"Second.","air_date":"2011-04-24","still_path":"/e2.jpg","runtime":56,"vote_average":7.8}]})"},
        {"/find/tt0078748",
         R"({"movie_results":[{"id":348,"title":"Alien","original_title":"Alien","release_date":"1979-05-25","poster_path":"/alien.jpg","popularity":61.5}],"tv_results":[],"person_results":[]})"},
        {"/collection/8091",
         R"({"id":8091,"name":"Alien Collection","poster_path":"/c.jpg","backdrop_path":null,"parts":[
{"id":348,"title":"Alien","overview":"First.","release_date":"1979-05-25","poster_path":"/alien.jpg","popularity":61.5},
{"id":679,"title":"Aliens","overview":"Second.","release_date":"1986-07-18","poster_path":null,"popularity":45.1},
{"id":0,"title":"Broken entry"},
{"id":8077,"title":"Alien 3","media_type":"movie","release_date":"1992-05-22","poster_path":"/a3.jpg","popularity":30}]})"},
        {"/trending/all/day",
         R"({"page":1,"total_pages":7,"results":[
{"id":348,"media_type":"movie","title":"Alien","release_date":"1979-05-25","poster_path":"/alien.jpg","popularity":61.5},
{"id":287,"media_type":"person","name":"Some Person","popularity":99},
{"id":1399,"media_type":"tv","name":"Dragon Throne","first_air_date":"2011-04-17","poster_path":"/dt.jpg","popularity":300.5}]})"},
        {"/movie/popular",
         R"({"page":0,"total_pages":500,"results":[{"id":679,"title":"Aliens","release_date":"1986-07-18","poster_path":"/aliens.jpg","popularity":45.1}]})"},
        {"/tv/on_the_air",
         R"({"page":1,"total_pages":3,"results":[{"id":1399,"name":"Dragon Throne","first_air_date":"2011-04-17","popularity":300.5}]})"},
        {"/discover/movie",
         R"({"page":2,"total_pages":9,"results":[{"id":348,"title":"Alien","release_date":"1979-05-25","poster_path":"/alien.jpg","popularity":61.5}]})"},
        {"/list/1",
         R"({"id":"1","name":"Favourites","page":1,"total_pages":1,"items":[
{"id":348,"media_type":"movie","title":"Alien","release_date":"1979-05-25","popularity":61.5},
{"id":679,"title":"Aliens","release_date":"1986-07-18"},
{"id":1399,"media_type":"tv","name":"Dragon Throne","first_air_date":"2011-04-17"}]})"},
        {"/genre/movie/list",
         R"({"genres":[{"id":28,"name":"Action"},{"id":27,"name":"Horror"}]})"},
        // Hand matching: a second movie, a daily show whose seasons go by year
        // (two episodes on one date, a special beside a regular one), and a
        // 13 + 10 episode show with an alternative episode order.
        {"/movie/679",
         R"({"id":679,"imdb_id":"tt0090605","title":"Aliens","original_title":"Aliens","release_date":"1986-07-18","overview":"The lifeform returns.","tagline":"This time it's war.","runtime":137,"genres":[{"id":28,"name":"Action"}],"vote_average":7.9,"poster_path":"/aliens.jpg","backdrop_path":"/aliens-b.jpg","original_language":"en",
"belongs_to_collection":{"id":8091,"name":"Alien Collection","poster_path":"/c.jpg"},
"credits":{"cast":[{"id":10205,"name":"Sigourney Weaver","character":"Ripley","profile_path":"/weaver.jpg","order":0}],"crew":[]},"release_dates":{"results":[{"iso_3166_1":"US","release_dates":[{"certification":"R","type":3}]}]},"keywords":{"keywords":[{"id":1,"name":"spaceship"}]},"recommendations":{"page":1,"results":[{"id":348}]},"videos":{"results":[]}})"},
        {"/tv/5100",
         R"({"id":5100,"name":"Night Desk","original_name":"Night Desk","first_air_date":"2015-01-05","last_air_date":"2019-01-09","overview":"A late talk show.","status":"Returning Series","genres":[{"id":10767,"name":"Talk"}],"vote_average":6.5,"poster_path":"/nd.jpg","backdrop_path":null,"number_of_seasons":5,"original_language":"en","next_episode_to_air":null,"seasons":[{"id":51000,"season_number":0,"name":"Specials","air_date":"2019-01-09","episode_count":1,"poster_path":null},{"id":51001,"season_number":1,"name":"Season 1","air_date":"2015-01-05","episode_count":1,"poster_path":null},{"id":51002,"season_number":2,"name":"Season 2","air_date":"2016-01-04","episode_count":1,"poster_path":null},{"id":51003,"season_number":3,"name":"Season 3","air_date":"2017-01-09","episode_count":1,"poster_path":null},{"id":51004,"season_number":4,"name":"Season 4","air_date":"2018-01-08","episode_count":1,"poster_path":null},{"id":51005,"season_number":5,"name":"Season 5","air_date":"2019-01-07","episode_count":4,"poster_path":null}],"created_by":[],"credits":{"cast":[],"crew":[]},"content_ratings":{"results":[]},"keywords":{"results":[]},"recommendations":{"results":[]}})"},
        {"/tv/5100/season/1",
         R"({"id":51001,"season_number":1,"name":"Season 1","overview":"","air_date":"2015-01-05","poster_path":null,"episodes":[{"id":521001,"episode_number":1,"season_number":1,"name":"Pilot Desk","overview":"","air_date":"2015-01-05","still_path":null,"runtime":30,"vote_average":7.0}]})"},
        {"/tv/5100/season/5",
         R"({"id":51005,"season_number":5,"name":"Season 5","overview":"","air_date":"2019-01-07","poster_path":null,"episodes":[{"id":525001,"episode_number":1,"season_number":5,"name":"Opening Night","overview":"","air_date":"2019-01-07","still_path":null,"runtime":30,"vote_average":7.0},{"id":525002,"episode_number":2,"season_number":5,"name":"Storm Watch Part 1","overview":"","air_date":"2019-01-08","still_path":null,"runtime":30,"vote_average":7.0},{"id":525003,"episode_number":3,"season_number":5,"name":"Storm Watch Part 2","overview":"","air_date":"2019-01-08","still_path":null,"runtime":30,"vote_average":7.0},{"id":525004,"episode_number":4,"season_number":5,"name":"Late Call","overview":"","air_date":"2019-01-09","still_path":null,"runtime":30,"vote_average":7.0}]})"},
        {"/tv/5100/season/0",
         R"({"id":51000,"season_number":0,"name":"Specials","overview":"","air_date":"2019-01-09","poster_path":null,"episodes":[{"id":520001,"episode_number":1,"season_number":0,"name":"Gala Special","overview":"","air_date":"2019-01-09","still_path":null,"runtime":30,"vote_average":7.0}]})"},
        {"/tv/5200",
         R"({"id":5200,"name":"Split Harbour","original_name":"Split Harbour","first_air_date":"2010-02-01","last_air_date":"2012-05-01","overview":"A harbour town.","status":"Ended","genres":[{"id":18,"name":"Drama"}],"vote_average":7.2,"poster_path":"/sh.jpg","backdrop_path":null,"number_of_seasons":2,"original_language":"en","next_episode_to_air":null,"seasons":[{"id":52001,"season_number":1,"name":"Season 1","air_date":"2010-02-01","episode_count":13,"poster_path":null},{"id":52002,"season_number":2,"name":"Season 2","air_date":"2011-02-01","episode_count":10,"poster_path":null}],"created_by":[],"credits":{"cast":[],"crew":[]},"content_ratings":{"results":[]},"keywords":{"results":[]},"recommendations":{"results":[]}})"},
        {"/tv/5200/season/1",
         R"({"id":52001,"season_number":1,"name":"Season 1","overview":"","air_date":"2010-02-01","poster_path":null,"episodes":[{"id":521001,"episode_number":1,"season_number":1,"name":"Tide 1","overview":"","air_date":"2010-02-01","still_path":null,"runtime":30,"vote_average":7.0},{"id":521002,"episode_number":2,"season_number":1,"name":"Tide 2","overview":"","air_date":"2010-02-08","still_path":null,"runtime":30,"vote_average":7.0},{"id":521003,"episode_number":3,"season_number":1,"name":"Tide 3","overview":"","air_date":"2010-02-15","still_path":null,"runtime":30,"vote_average":7.0},{"id":521004,"episode_number":4,"season_number":1,"name":"Tide 4","overview":"","air_date":"2010-02-22","still_path":null,"runtime":30,"vote_average":7.0},{"id":521005,"episode_number":5,"season_number":1,"name":"Tide 5","overview":"","air_date":"2010-03-01","still_path":null,"runtime":30,"vote_average":7.0},{"id":521006,"episode_number":6,"season_number":1,"name":"Tide 6","overview":"","air_date":"2010-03-08","still_path":null,"runtime":30,"vote_average":7.0},{"id":521007,"episode_number":7,"season_number":1,"name":"Tide 7","overview":"","air_date":"2010-03-15","still_path":null,"runtime":30,"vote_average":7.0},{"id":521008,"episode_number":8,"season_number":1,"name":"Tide 8","overview":"","air_date":"2010-03-22","still_path":null,"runtime":30,"vote_average":7.0},{"id":521009,"episode_number":9,"season_number":1,"name":"Tide 9","overview":"","air_date":"2010-04-01","still_path":null,"runtime":30,"vote_average":7.0},{"id":521010,"episode_number":10,"season_number":1,"name":"Tide 10","overview":"","air_date":"2010-04-08","still_path":null,"runtime":30,"vote_average":7.0},{"id":521011,"episode_number":11,"season_number":1,"name":"Tide 11","overview":"","air_date":"2010-04-15","still_path":null,"runtime":30,"vote_average":7.0},{"id":521012,"episode_number":12,"season_number":1,"name":"Tide 12","overview":"","air_date":"2010-04-22","still_path":null,"runtime":30,"vote_average":7.0},{"id":521013,"episode_number":13,"season_number":1,"name":"Tide 13","overview":"","air_date":"2010-05-01","still_path":null,"runtime":30,"vote_average":7.0}]})"},
        {"/tv/5200/season/2",
         R"({"id":52002,"season_number":2,"name":"Season 2","overview":"","air_date":"2011-02-01","poster_path":null,"episodes":[{"id":522001,"episode_number":1,"season_number":2,"name":"Current 1","overview":"","air_date":"2011-02-01","still_path":null,"runtime":30,"vote_average":7.0},{"id":522002,"episode_number":2,"season_number":2,"name":"Current 2","overview":"","air_date":"2011-02-08","still_path":null,"runtime":30,"vote_average":7.0},{"id":522003,"episode_number":3,"season_number":2,"name":"Current 3","overview":"","air_date":"2011-02-15","still_path":null,"runtime":30,"vote_average":7.0},{"id":522004,"episode_number":4,"season_number":2,"name":"Current 4","overview":"","air_date":"2011-02-22","still_path":null,"runtime":30,"vote_average":7.0},{"id":522005,"episode_number":5,"season_number":2,"name":"Current 5","overview":"","air_date":"2011-03-01","still_path":null,"runtime":30,"vote_average":7.0},{"id":522006,"episode_number":6,"season_number":2,"name":"Current 6","overview":"","air_date":"2011-03-08","still_path":null,"runtime":30,"vote_average":7.0},{"id":522007,"episode_number":7,"season_number":2,"name":"Current 7","overview":"","air_date":"2011-03-15","still_path":null,"runtime":30,"vote_average":7.0},{"id":522008,"episode_number":8,"season_number":2,"name":"Current 8","overview":"","air_date":"2011-03-22","still_path":null,"runtime":30,"vote_average":7.0},{"id":522009,"episode_number":9,"season_number":2,"name":"Current 9","overview":"","air_date":"2011-04-01","still_path":null,"runtime":30,"vote_average":7.0},{"id":522010,"episode_number":10,"season_number":2,"name":"Current 10","overview":"","air_date":"2011-04-08","still_path":null,"runtime":30,"vote_average":7.0}]})"},
        // Listings enrichment: a show of two seasons whose episodes air a
        // day apart, some with stills (one under a path no server should
        // serve).
        {"/tv/7100/season/1",
         R"({"id":71001,"season_number":1,"name":"Season 1","overview":"","air_date":"2020-09-01","poster_path":null,"episodes":[{"id":711001,"episode_number":1,"season_number":1,"name":"Arrival","overview":"Ships come in.","air_date":"2020-09-01","still_path":"/hl-101.jpg","runtime":45,"vote_average":7.0},{"id":711002,"episode_number":2,"season_number":1,"name":"Low Tide","overview":"The water goes out.","air_date":"2020-09-02","still_path":null,"runtime":45,"vote_average":7.0}]})"},
        {"/tv/7100/season/2",
         R"({"id":71002,"season_number":2,"name":"Season 2","overview":"","air_date":"2021-09-06","poster_path":null,"episodes":[{"id":712001,"episode_number":1,"season_number":2,"name":"Return","overview":"Back again.","air_date":"2021-09-06","still_path":"/hl-201.jpg","runtime":45,"vote_average":7.0},{"id":712002,"episode_number":2,"season_number":2,"name":"Storm","overview":"Wind.","air_date":"2021-09-07","still_path":"/hl 202.jpg","runtime":45,"vote_average":7.0}]})"},
        {"/tv/5200/episode_groups",
         R"({"id":5200,"results":[{"id":"5200-broadcast","name":"Broadcast order","episode_count":23,"group_count":1,"type":1},{"id":"5200-gone","name":"Withdrawn","episode_count":0,"group_count":0,"type":2}]})"},
        {"/tv/episode_group/5200-broadcast",
         R"({"id":"5200-broadcast","name":"Broadcast order","groups":[{"name":"Run 1","order":0,"episodes":[{"name":"Tide 2","air_date":"2010-02-08","season_number":1,"episode_number":2,"order":1},{"name":"Tide 1","air_date":"2010-02-01","season_number":1,"episode_number":1,"order":0}]}]})"},
        // Poster choice: TMDB's posters for Alien (English, wordless and
        // French ones), for a show and for one of its seasons.
        {"/movie/348/images",
         R"({"id":348,"backdrops":[],"logos":[],"posters":[
{"file_path":"/alien-fr.jpg","width":1000,"height":1500,"iso_639_1":"fr","vote_average":5.5},
{"file_path":"/alien.jpg","width":1000,"height":1500,"iso_639_1":"en","vote_average":5.3},
{"file_path":"/alien-plain.jpg","width":2000,"height":3000,"iso_639_1":null,"vote_average":5.1},
{"file_path":"/alien-en2.jpg","width":1400,"height":2100,"iso_639_1":"en","vote_average":4.9}]})"},
        {"/tv/1399/images",
         R"({"id":1399,"backdrops":[],"posters":[
{"file_path":"/dt.jpg","width":1000,"height":1500,"iso_639_1":"en","vote_average":5.4},
{"file_path":"/dt-plain.jpg","width":1000,"height":1500,"iso_639_1":null,"vote_average":5.2}]})"},
        {"/tv/1399/season/1/images",
         R"({"id":3624,"posters":[
{"file_path":"/s1.jpg","width":1000,"height":1500,"iso_639_1":"en","vote_average":5.3},
{"file_path":"/s1-de.jpg","width":1000,"height":1500,"iso_639_1":"de","vote_average":5.0}]})"},
        // Titles alike: three films Alien recommends, each sharing its
        // keyword and genres, with searches that find them by name.
        {"/movie/90001",
         R"({"id":90001,"title":"Deep Station","original_title":"Deep Station","release_date":"1981-03-02","overview":"A mining crew finds something.","runtime":101,"genres":[{"id":27,"name":"Horror"},{"id":878,"name":"Science Fiction"}],"vote_average":6.9,"poster_path":"/deep.jpg","backdrop_path":null,"original_language":"en","credits":{"cast":[],"crew":[]},"release_dates":{"results":[]},"keywords":{"keywords":[{"id":1,"name":"spaceship"}]},"recommendations":{"page":1,"results":[{"id":348}]},"videos":{"results":[]}})"},
        {"/movie/90002",
         R"({"id":90002,"title":"Hive Moon","original_title":"Hive Moon","release_date":"1984-10-12","overview":"A colony goes quiet.","runtime":96,"genres":[{"id":878,"name":"Science Fiction"}],"vote_average":6.4,"poster_path":"/hive.jpg","backdrop_path":null,"original_language":"en","credits":{"cast":[],"crew":[]},"release_dates":{"results":[]},"keywords":{"keywords":[{"id":1,"name":"spaceship"}]},"recommendations":{"page":1,"results":[]},"videos":{"results":[]}})"},
        {"/movie/90003",
         R"({"id":90003,"title":"Long Dark Orbit","original_title":"Long Dark Orbit","release_date":"1990-06-01","overview":"A ship drifts home.","runtime":110,"genres":[{"id":27,"name":"Horror"}],"vote_average":6.1,"poster_path":"/orbit.jpg","backdrop_path":null,"original_language":"en","credits":{"cast":[],"crew":[]},"release_dates":{"results":[]},"keywords":{"keywords":[]},"recommendations":{"page":1,"results":[]},"videos":{"results":[]}})"},
};

// Answers for one search text of a path.
struct QueryFixture {
  // Also without "/3". Both paths used in the table below have a plain entry in kFixtures too,
  // which answers search texts not listed here.
  const char* path;
  // Compared with the request's decoded "query" parameter as a whole, ignoring ASCII case.
  // "harbour lights" finds "Harbour Lights", but "harbour" does not.
  const char* query;
  const char* body;
};
// Loaded after kFixtures, since set() drops the query answers of its path. A search for "Deep
// Station" on /search/movie gets its single hit from here, while a search for "Alien" finds no
// entry and falls back to the three results of the plain fixture.
constexpr QueryFixture kQueryFixtures[] = {
    {"/search/tv", "Harbour Lights",
     R"({"page":1,"total_pages":1,"total_results":2,"results":[
{"id":7100,"name":"Harbour Lights","original_name":"Harbour Lights","first_air_date":"2020-09-01","overview":"A port at night.","poster_path":"/hl.jpg","backdrop_path":"/hl-b.jpg","popularity":20.5,"vote_average":7.4,"origin_country":["GB"]},
{"id":7199,"name":"Harbour Lights","original_name":"Harbour Lights","first_air_date":"2024-01-10","overview":"A later remake.","poster_path":null,"backdrop_path":null,"popularity":3.5,"vote_average":6.0,"origin_country":["US"]}]})"},
    // A title TMDB does not know: the nearest hit is far from the name, so
    // nothing matches with confidence.
    {"/search/movie", "Iron Coast",
     R"({"page":1,"total_pages":1,"total_results":1,"results":[
{"id":348,"title":"Alien","original_title":"Alien","release_date":"1979-05-25","overview":"A crew meets a deadly lifeform.","poster_path":"/alien.jpg","backdrop_path":null,"popularity":61.5,"vote_average":8.2}]})"},  // The films Alien recommends, found by name.
    {"/search/movie", "Deep Station",
     R"({"page":1,"total_pages":1,"total_results":1,"results":[{"id":90001,"title":"Deep Station","original_title":"Deep Station","release_date":"1981-03-02","overview":"","poster_path":"/deep.jpg","popularity":12.5,"vote_average":6.9}]})"},
    {"/search/movie", "Hive Moon",
     R"({"page":1,"total_pages":1,"total_results":1,"results":[{"id":90002,"title":"Hive Moon","original_title":"Hive Moon","release_date":"1984-10-12","overview":"","poster_path":"/hive.jpg","popularity":11.5,"vote_average":6.4}]})"},
    {"/search/movie", "Long Dark Orbit",
     R"({"page":1,"total_pages":1,"total_results":1,"results":[{"id":90003,"title":"Long Dark Orbit","original_title":"Long Dark Orbit","release_date":"1990-06-01","overview":"","poster_path":"/orbit.jpg","popularity":10.5,"vote_average":6.1}]})"},
};

// Decodes one key or value of a form-encoded query in a single pass. "Harbour+Lights" and
// "Harbour%20Lights" both give "Harbour Lights", and "%2B" gives a literal plus, which is not
// looked at again and so does not turn into a space.
std::string form_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // In form encoding a plus stands for a space. This would be wrong for the path part of a
      // URL, so use this function for query text only.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both characters were checked as hex digits above, so stoi cannot throw here. The casts to
      // unsigned char in that check matter, because isxdigit has undefined behaviour for negative
      // values, which bytes of UTF-8 text can be where char is signed.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own step then passes the percent sign. For "%41b" the
      // index goes from 0 to 2, then to 3, where "b" is read.
      i += 2;
    } else {
      // Also takes a percent sign that no two hex digits follow, so "100%" and "%zz" come through
      // unchanged instead of failing.
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits first and unescapes afterwards, so an escaped separator stays inside its value:
// "query=a%26b&page=2" gives query "a&b" and page "2". Repeated keys gather their values in the
// order sent, and "a=1&a=2" gives a the list 1, 2.
Params decode_query(std::string_view q) {
  Params out;
  // Leaves the map empty for a request without a query, whatever split() makes of empty text.
  // Otherwise an empty part would be stored as a parameter with an empty name.
  if (q.empty()) return out;
  for (const auto& part : split(q, '&')) {
    // Finds the first equals sign only, so "k=a=b" has the key "k" and the value "a=b".
    auto eq = part.find('=');
    // Without an equals sign eq is npos, and substr(0, npos) takes the whole part as the key.
    // "flag" thus becomes a key with one empty value, just as "flag=" does.
    std::string key = form_unescape(std::string_view(part).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : form_unescape(part.substr(eq + 1));
    out[key].push_back(std::move(value));
  }
  return out;
}

// Turns the server's record of a request into the form tests and hooks see. answer() and
// requests() both use it, so a hook and a later check of the log see the same path and parameters
// for one request.
FakeTmdb::Seen seen_of(const httpx::FakeRequest& r) {
  FakeTmdb::Seen s;
  std::string_view p = r.path;
  // Only the path loses the prefix; the target is copied as received. A path that lacks the
  // prefix, such as that of an image request, stays whole, so it can be told from an API path in
  // requests().
  if (p.starts_with(kPrefix)) p.remove_prefix(kPrefix.size());
  s.target = r.target;
  s.path = std::string(p);
  s.query = r.query;
  s.params = decode_query(r.query);
  s.headers = r.headers;
  return s;
}

// Whether a fixture body names the picture "/<file>" in one of its
// *_path members (posters, backdrops, stills, profiles, logos).
bool names_picture(std::string_view body, std::string_view file) {
  // Looks for the member's ending and its full value, quotes included. For "alien.jpg" the text
  // searched for is _path":"/alien.jpg", which fits poster_path, still_path and file_path alike.
  // The closing quote keeps "alien.jp" from matching, and a null path has no quoted value to
  // match.
  const std::string quoted = fmt::format("_path\":\"/{}\"", file);
  return body.find(quoted) != std::string_view::npos;
}

// Doubled braces are fmt's escape for literal ones; the two single pairs take the code and the
// message. The message is serialized as a JSON string, which adds the quotes and escapes what is
// inside, so the template must not put quotes around it.
std::string error_body(int code, std::string_view message) {
  return fmt::format(R"({{"success":false,"status_code":{},"status_message":{}}})", code,
                     json::serialize(json::value(message)));
}

}  // namespace

// Compares names without regard to ASCII case, as HTTP header names require, and returns the first
// match. An absent header and one with an empty value both give an empty string; look in headers
// itself to tell them apart.
std::string FakeTmdb::Seen::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return {};
}

// Gives the first value when a name was sent more than once; the others are in params. A missing
// parameter reads as an empty string, which is also what answer() then uses as the search text for
// a request with no "query".
std::string FakeTmdb::Seen::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() || it->second.empty() ? std::string() : it->second.front();
}

// Makes its own default server and leaves the rest to the constructor below, so both ways of
// creating the fake load fixtures and register the handler alike.
FakeTmdb::FakeTmdb(Fixtures fixtures) : FakeTmdb(std::make_unique<httpx::FakeServer>(), fixtures) {}

// Takes over a server that already exists, which is how listen() hands in one bound to a port. The
// fallback handler registered here captures this, so the object must stay at its address for as
// long as the server can call it.
FakeTmdb::FakeTmdb(std::unique_ptr<httpx::FakeServer> server, Fixtures fixtures)
    : server_(std::move(server)) {
  // The plain fixtures must go in first. set() erases the query answers of its path, so with the
  // loops swapped, the plain /search/tv and /search/movie bodies would wipe out the answers for
  // single search texts. With any other choice of fixtures the maps start empty and API paths give
  // a 404 until a test fills them.
  if (fixtures == Fixtures::Builtin) {
    for (const auto& f : kFixtures) set(f.path, f.body);
    for (const auto& f : kQueryFixtures) set_for_query(f.path, f.query, f.body);
  }
  // Every path goes through answer(), so the hook sees paths nobody set.
  server_->fallback([this](const httpx::FakeRequest& r) { return answer(r); });
}

Result<std::unique_ptr<FakeTmdb>> FakeTmdb::listen(uint16_t port, Fixtures fixtures) {
  // If the server cannot listen, TRY returns that error to the caller at once and no fake is
  // built.
  auto server = TRY(httpx::FakeServer::listen(port));
  return std::unique_ptr<FakeTmdb>(new FakeTmdb(std::move(server), fixtures));
}

// Ends in "/3" without a slash, so a client adds paths that begin with one, such as "/movie/348".
std::string FakeTmdb::base_url() const {
  return server_->url(kPrefix);
}

// Replaces everything stored for a path, the answers for single search texts included. After
// set("/search/movie", ...) each search on that path gets the new body, until set_for_query() adds
// exceptions again. Scripted replies and the hook are left alone and still come first.
void FakeTmdb::set(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  fixtures_[path] = std::move(body);
  query_fixtures_.erase(path);
}

// Adds or replaces the answer for one search text and leaves the plain body of the path in place
// for the others. Call it after set() for the same path, not before.
void FakeTmdb::set_for_query(const std::string& path, std::string_view query, std::string body) {
  std::lock_guard lock(mu_);
  // The key is stored in lower case because answer() lowers the request's text before looking it
  // up; the two must change together.
  query_fixtures_[path][to_lower_ascii(query)] = std::move(body);
}

// Installs one hook for API requests, replacing the one before it. It is asked after the scripts
// and before the fixtures, and by giving no reply it lets a request go on to the fixtures.
void FakeTmdb::answer_with(Answer hook) {
  std::lock_guard lock(mu_);
  // An empty function is stored as a null pointer, since answer() tests the pointer and not the
  // function inside it; passing an empty one thus removes the hook. Sharing ownership lets
  // answer() go on running a hook that another thread replaces meanwhile.
  hook_ = hook ? std::make_shared<const Answer>(std::move(hook)) : nullptr;
}

// Queues replies that are used once each, in order, before the hook or a fixture is asked. Calling
// it again for the same path appends: two replies and then one more answer three requests, and the
// fourth falls through to the later layers.
void FakeTmdb::script(const std::string& path, std::vector<httpx::FakeReply> replies) {
  std::lock_guard lock(mu_);
  auto& q = scripts_[path];
  for (auto& r : replies) q.push_back(std::move(r));
}

// Removes the slash that kImagePrefix ends with, so the result ends in "/t/p" and the caller adds
// "/w500/alien.jpg".
std::string FakeTmdb::image_base_url() const {
  std::string url = server_->url(kImagePrefix);
  url.pop_back();
  return url;
}

// Serves the same JPEG for each picture that some stored fixture names, and a 404 for the rest, so
// a client asking for a wrong file or size is noticed.
httpx::FakeReply FakeTmdb::picture(std::string_view path) const {
  const httpx::FakeReply missing{
      .status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "Not Found"};
  // Relies on answer() having checked the prefix. For "/t/p/w500/alien.jpg" this leaves
  // "w500/alien.jpg", which is cut at the slash into the size "w500" and the file "alien.jpg".
  path.remove_prefix(kImagePrefix.size());
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return missing;
  const std::string_view size = path.substr(0, slash);
  const std::string_view file = path.substr(slash + 1);
  // Refuses an empty file name and deeper paths such as "w500/a/b.jpg", as pictures lie directly
  // under their size.
  if (file.empty() || file.find('/') != std::string_view::npos ||
      std::find(std::begin(kImageSizes), std::end(kImageSizes), size) == std::end(kImageSizes))
    return missing;
  bool known = false;
  {
    // Held while the bodies are searched, since set() may replace the very strings being read.
    std::lock_guard lock(mu_);
    // Reads the bodies as they are now, so replacing a fixture also withdraws the pictures that
    // only it named. Pictures named only in a scripted reply or by the hook are not found here and
    // give a 404. Once one body matches, the short circuit skips the text search for those left.
    for (const auto& [_, body] : fixtures_) known = known || names_picture(body, file);
    for (const auto& [_, answers] : query_fixtures_)
      for (const auto& [__, body] : answers) known = known || names_picture(body, file);
  }
  if (!known) return missing;
  // The body is built with an explicit length because the image holds zero bytes, at which a plain
  // C string would end. The minus one leaves out the terminator that the compiler adds to the
  // literal.
  return {.status = 200,
          .headers = {{"Content-Type", "image/jpeg"}},
          .body = std::string(kPosterJpeg, sizeof kPosterJpeg - 1)};
}

// Lets another process do what set() and set_for_query() do within this one. The reply is 405 for
// a method other than PUT, 400 with a plain text reason for a list that cannot be used, and 204
// once the fixtures are stored.
httpx::FakeReply FakeTmdb::take_fixtures(const httpx::FakeRequest& request) {
  const auto refused = [](std::string message) {
    return httpx::FakeReply{
        .status = 400, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(message)};
  };
  if (request.method != "PUT")
    return {.status = 405, .headers = {{"Allow", "PUT"}}, .body = "PUT a JSON array of fixtures"};
  auto given = json::decode<std::vector<FakeFixture>>(request.body);
  if (!given) return refused(given.error().message());
  // Checks the whole list before the first one is stored. Paths are given without "/3": one sent
  // as "/3/movie/348" passes this check but would answer only requests for "/3/3/movie/348".
  // Control paths are refused because answer() never looks them up among the fixtures.
  for (const auto& f : *given)
    if (!f.path.starts_with('/') || f.path.starts_with(kControl) || !f.body.is_object())
      return refused("each fixture needs a path beginning with \"/\" and an object as its body");
  // All or none, so a refused list leaves the fixtures as they were.
  for (const auto& f : *given) {
    // Order within the list counts, because an entry without a query goes to set(), which clears
    // the query answers of its path. Put the plain entry for a path before those with a query.
    if (f.query)
      set_for_query(f.path, *f.query, json::serialize(f.body));
    else
      set(f.path, json::serialize(f.body));
  }
  return {.status = 204};
}

// Chooses the reply for each request the server passes to its fallback. The order of the steps is
// the order of precedence, so moving one changes which of a test's settings wins.
httpx::FakeReply FakeTmdb::answer(const httpx::FakeRequest& request) {
  const std::string_view raw = request.path;
  // Pictures and the upload path are dealt with before scripts and the hook, so neither can change
  // those replies.
  if (raw.starts_with(kImagePrefix)) return picture(raw);
  if (raw == kFixturesPath) return take_fixtures(request);
  // The prefix must be a whole path segment: "/3" and "/3/movie/348" pass, while "/30/movie" does
  // not. Other paths under "/_fake/" end here as well.
  if (!raw.starts_with(kPrefix) || (raw.size() > kPrefix.size() && raw[kPrefix.size()] != '/'))
    return problem(404, "The resource you requested could not be found.");
  const Seen seen = seen_of(request);
  std::shared_ptr<const Answer> hook;
  {
    std::lock_guard lock(mu_);
    // A queue that has been used up stays in the map, hence the test for empty as well as for
    // presence. The reply is moved out and removed under one lock, so two requests at once cannot
    // both get it.
    if (auto it = scripts_.find(seen.path); it != scripts_.end() && !it->second.empty()) {
      httpx::FakeReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    // Copies the pointer only, so the hook can be called after the lock is released. A hook may
    // then call set() or script(), which take mu_ themselves, and a slow one does not hold up
    // other requests.
    hook = hook_;
  }
  if (hook)
    if (auto reply = (*hook)(seen)) return std::move(*reply);
  // Locked anew after the hook has run, so fixtures that the hook has just set are already used
  // for this request. The lock must last until ok() has its own copy of the body.
  std::lock_guard lock(mu_);
  // Only the "query" parameter is compared; others, such as a page, play no part. A search text
  // without an entry goes on to the plain body of the path.
  if (auto it = query_fixtures_.find(seen.path); it != query_fixtures_.end())
    if (auto q = it->second.find(to_lower_ascii(seen.param("query"))); q != it->second.end())
      return ok(q->second);
  if (auto it = fixtures_.find(seen.path); it != fixtures_.end()) return ok(it->second);
  return problem(404, "The resource you requested could not be found.");
}

// Lists what the client asked for, picture requests included and uploads left out. Requests that
// got a 404 are in it too, as the reply is not considered.
std::vector<FakeTmdb::Seen> FakeTmdb::requests() const {
  std::vector<Seen> out;
  for (const auto& r : server_->requests())
    if (!r.path.starts_with(kControl)) out.push_back(seen_of(r));
  return out;
}

// Applies the same filter as requests(), so keep the two in step. It counts the raw records and
// spares the decoding of each query.
size_t FakeTmdb::request_count() const {
  const auto all = server_->requests();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const httpx::FakeRequest& r) {
    return !r.path.starts_with(kControl);
  }));
}

// Uses one number both as the HTTP status and as "status_code" in the JSON body. Scripts and hooks
// can use it to build an error that a client reads like TMDB's own.
httpx::FakeReply FakeTmdb::problem(int code, std::string message) {
  return {.status = code,
          .headers = {{"Content-Type", "application/json"}},
          .body = error_body(code, message)};
}

// The header value is sent as given and not checked, so a test can pass seconds, a date or
// nonsense. Without a value the header is missing altogether, which is a separate case from an
// empty one.
httpx::FakeReply FakeTmdb::too_many(std::optional<std::string> retry_after) {
  httpx::FakeReply r = problem(429, "Your request count is over the allowed limit.");
  if (retry_after) r.headers.push_back({"Retry-After", *retry_after});
  return r;
}

httpx::FakeReply FakeTmdb::ok(std::string body) {
  return {
      .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Changes only the delay of a finished reply, so it combines with the other builders, as in
// slow(problem(500, "x"), delay).
httpx::FakeReply FakeTmdb::slow(httpx::FakeReply reply, Duration delay) {
  reply.delay = delay;
  return reply;
}

}  // namespace vc::tmdb
