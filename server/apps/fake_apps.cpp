/*
 * Runs an HTTP server that imitates Radarr, Sonarr or Seerr, with titles, queue, notifications,
 * users and requests kept in memory as JSON objects. The constructor fills in the options, seeds
 * that state and then installs handle, which serves the /fake/ control paths itself and passes
 * other requests to answer. From there a request is logged, given a scripted reply if one waits,
 * checked for prefix and key, and routed by arr or seerr. The mutex mu_ guards the shared lists
 * while requests are served, and it must be free whenever a webhook is posted, because the
 * receiver may call this server before it answers. Two of the delete routes remove real files
 * below options_.root.
 */
#include "apps/fake_apps.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "httpx/httpx.h"

namespace vc::apps {
namespace {

using httpx::FakeReply;
using json::array;
using json::object;
using json::value;

FakeReply json_reply(int status, const value& v) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = json::serialize(v)};
}

FakeReply message_reply(int status, std::string_view text) {
  return json_reply(status, object{{"message", text}});
}

// The validation answer of Radarr and Sonarr.
FakeReply errors_reply(std::string_view text) {
  // The body is an array of failures, not an object with a message, so a client has to read
  // errorMessage from an element.
  return json_reply(
      400, array{object{{"propertyName", ""}, {"errorMessage", text}, {"severity", "error"}}});
}

// Turns '+' into a space and %XX into one byte, so "a%20b+c" gives "a b c". A '%' too close to the
// end, or followed by text such as "zz", stays in the output as it stands instead of failing the
// request.
std::string decode_component(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // The end pointer has to be checked as well: for "%2x" from_chars stops after the 2 and
      // still reports success.
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        // This skips the two digits; the loop's own ++i then steps past the '%'.
        i += 2;
      } else {
        out.push_back('%');
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' and at the first '=' before decoding, so an encoded %26 or %3D stays inside its
// value. A key without '=' gets an empty value. When a key repeats, emplace keeps the first:
// "a=1&a=2" gives 1.
std::map<std::string, std::string> params(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = decode_component(pair.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : decode_component(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(val));
    // After the last pair amp is npos, and npos + 1 wraps to 0. Without this break nothing would
    // be removed and the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The whole text has to be one number in range: "12" gives 12, while "", "12a" and a value too
// large for int64_t give the fallback.
int64_t to_int(std::string_view s, int64_t fallback = 0) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : fallback;
}

// The decimal id after prefix ("/movie/" in "/movie/12"), else -1.
int64_t id_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return -1;
  std::string_view rest = path.substr(prefix.size());
  // A second slash marks a deeper route, so "/movie/lookup/tmdb" holds no id. A word such as
  // "editor" ends as -1 too, through the fallback of to_int, which lets such paths reach the
  // routes tested later.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return -1;
  return to_int(rest, -1);
}

// Accepts the three number kinds the parser can produce and cuts off the fraction of a double, so
// 8.9 reads as 8. A missing key or a value of another kind reads as 0, so callers can't tell those
// from a real 0.
int64_t num(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

// A missing key and a value that is not a string both read as "", which the callers treat as not
// given.
std::string str(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The result points into the vector, so it is valid only until the list grows or loses an element;
// the callers hold mu_ while they use it. Since num reads a missing key as 0, a search for 0 also
// matches an object without that key.
object* find_by(std::vector<object>& list, std::string_view key, int64_t id) {
  for (auto& o : list)
    if (num(o, key) == id) return &o;
  return nullptr;
}

// Copies the objects, so the array can still be used after the lock on the list has been released.
array to_array(const std::vector<object>& list) {
  array a;
  for (const auto& o : list) a.push_back(o);
  return a;
}

struct Title {
  std::string_view title;
  int64_t year;
  int64_t tmdb;
  std::string_view imdb;
  const char* availability;  // nullptr: the lookup holds no minimumAvailability
};

// Order matters: seed takes entries 0 and 1 as the titles already in the library. The other two
// can be found through the TMDb lookup until a client adds them.
constexpr Title kMovies[] = {
    {"Alien", 1979, 348, "tt0078748", "released"},
    {"Blade Runner", 1982, 78, "tt0083658", "released"},
    {"Heat", 1995, 949, "tt0113277", "inCinemas"},
    {"The Matrix", 1999, 603, "tt0133093", nullptr},
};

// Builds a movie without an id or a file. seed adds those for library titles, while the lookup
// route passes an empty root and erases the path again. The folder name joins title and year, as
// in "Alien (1979)".
object movie_object(const Title& t, const std::string& root) {
  const std::string folder = fmt::format("{} ({})", t.title, t.year);
  object o{
      {"title", t.title},
      {"originalTitle", t.title},
      {"alternateTitles", array{}},
      {"sortTitle", to_lower_ascii(t.title)},
      {"sizeOnDisk", 0},
      {"status", "released"},
      {"overview", fmt::format("The fake's {}.", t.title)},
      {"images",
       array{object{{"coverType", "poster"}, {"remoteUrl", "https://image.example/poster.jpg"}}}},
      {"year", t.year},
      {"path", path::join(root, folder)},
      {"qualityProfileId", 1},
      {"hasFile", false},
      {"monitored", true},
      {"isAvailable", true},
      {"folderName", path::join(root, folder)},
      {"runtime", 117},
      {"tmdbId", t.tmdb},
      {"imdbId", t.imdb},
      {"titleSlug", fmt::format("{}-{}", t.tmdb, t.year)},
      {"genres", array{"Science Fiction"}},
      {"tags", array{}},
      {"added", "2024-01-01T00:00:00Z"},
      {"ratings", object{{"tmdb", object{{"votes", 14000}, {"value", 8.1}, {"type", "user"}}}}},
      {"popularity", 55.25}};
  // A null availability leaves the key out altogether instead of writing a JSON null, so clients
  // also meet a lookup without it.
  if (t.availability != nullptr) o["minimumAvailability"] = t.availability;
  return o;
}

struct Show {
  std::string_view title;
  int64_t year;
  int64_t tvdb;
  int64_t tmdb;
  std::string_view imdb;
  int seasons;
};

// seed puts entry 0 into the library; the other show can be reached through the lookup by TVDB id.
constexpr Show kShows[] = {
    {"Game of Thrones", 2011, 121361, 1399, "tt0944947", 2},
    {"Breaking Bad", 2008, 81189, 1396, "tt0903747", 4},
};

// Builds a series without an id, numbering its seasons from 1. The episode totals follow from the
// season count alone at ten a season, so two seasons give an episodeCount of 20, whatever is in
// episodes_.
object series_object(const Show& s, const std::string& root) {
  array seasons;
  for (int n = 1; n <= s.seasons; ++n)
    seasons.push_back(object{{"seasonNumber", n},
                             {"monitored", true},
                             {"statistics", object{{"episodeFileCount", 0},
                                                   {"episodeCount", 10},
                                                   {"totalEpisodeCount", 10},
                                                   {"sizeOnDisk", 0},
                                                   {"percentOfEpisodes", 0.0}}}});
  return object{{"title", s.title},
                {"sortTitle", to_lower_ascii(s.title)},
                {"status", "ended"},
                {"ended", true},
                {"overview", fmt::format("The fake's {}.", s.title)},
                {"network", "HBO"},
                {"images", array{}},
                {"seasons", std::move(seasons)},
                {"year", s.year},
                {"path", path::join(root, s.title)},
                {"qualityProfileId", 1},
                {"seasonFolder", true},
                {"monitored", true},
                {"monitorNewItems", "all"},
                {"useSceneNumbering", false},
                {"runtime", 55},
                {"tvdbId", s.tvdb},
                {"tmdbId", s.tmdb},
                {"imdbId", s.imdb},
                {"seriesType", "standard"},
                {"titleSlug", to_lower_ascii(s.title)},
                {"genres", array{"Drama"}},
                {"tags", array{}},
                {"added", "2024-01-01T00:00:00Z"},
                {"ratings", object{{"votes", 100}, {"value", 9.1}}},
                {"statistics", object{{"seasonCount", s.seasons},
                                      {"episodeFileCount", 0},
                                      {"episodeCount", 10 * s.seasons},
                                      {"sizeOnDisk", 0}}}};
}

// Lists the event switches that a notification carries. Each app gets twelve names: eight are
// shared and four depend on whether the app manages movies or series.
array switches(bool radarr) {
  std::vector<std::string> on = {"onGrab", "onDownload", "onUpgrade", "onRename"};
  if (radarr) {
    for (const char* k :
         {"onMovieAdded", "onMovieDelete", "onMovieFileDelete", "onMovieFileDeleteForUpgrade"})
      on.emplace_back(k);
  } else {
    for (const char* k :
         {"onSeriesAdd", "onSeriesDelete", "onEpisodeFileDelete", "onEpisodeFileDeleteForUpgrade"})
      on.emplace_back(k);
  }
  for (const char* k :
       {"onHealthIssue", "onHealthRestored", "onApplicationUpdate", "onManualInteractionRequired"})
    on.emplace_back(k);
  array out;
  for (const auto& k : on) out.emplace_back(k);
  return out;
}

// Builds a notification with its switches off and a matching "supports" flag set for each of them.
// It has no id yet: seed, the schema route and save_notification set one where it is needed.
object notification(std::string_view implementation, std::string_view name, bool radarr,
                    array fields) {
  object o;
  for (const auto& k : switches(radarr)) o[k.get_string()] = false;
  o["includeHealthWarnings"] = false;
  for (const auto& k : switches(radarr)) {
    std::string key(k.get_string());
    // Raising the first letter makes the joined key right: "onGrab" becomes "supportsOnGrab".
    key[0] = 'O';
    o["supports" + key] = true;
  }
  o["name"] = name;
  o["fields"] = std::move(fields);
  o["implementationName"] = implementation;
  o["implementation"] = implementation;
  o["configContract"] = std::string(implementation) + "Settings";
  o["tags"] = array{};
  return o;
}

// The values are parameters because the schema shows them as null while a saved hook holds
// strings. field_text reads null and "" alike as empty. The method value 1 is one that post_event
// sends as POST.
array webhook_fields(value url, value user, value password) {
  return array{
      object{{"order", 0}, {"name", "url"}, {"label", "Webhook URL"}, {"value", url}},
      object{{"order", 1}, {"name", "method"}, {"label", "Method"}, {"value", 1}},
      object{{"order", 2}, {"name", "username"}, {"value", user}},
      object{{"order", 3}, {"name", "password"}, {"value", password}, {"privacy", "password"}},
      object{{"order", 4}, {"name", "headers"}, {"value", array{}}}};
}

// Finds a setting in the list of name and value pairs and returns it as text. An integer is
// converted, so a method of 2 and one of "2" compare the same in post_event. A missing list, an
// unknown name or a value of another kind gives "".
std::string field_text(const object& n, std::string_view name) {
  const value* fields = n.if_contains("fields");
  if (fields == nullptr || !fields->is_array()) return {};
  for (const auto& f : fields->get_array()) {
    if (!f.is_object() || str(f.get_object(), "name") != name) continue;
    const value* v = f.get_object().if_contains("value");
    if (v == nullptr) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
  }
  return {};
}

object seerr_user(int64_t id, std::string name, int64_t permissions) {
  return object{{"id", id},
                {"email", fmt::format("{}@example.test", to_lower_ascii(name))},
                {"plexUsername", to_lower_ascii(name)},
                {"jellyfinUsername", nullptr},
                {"username", to_lower_ascii(name)},
                {"userType", 1},
                {"permissions", permissions},
                {"avatar", "/avatar.png"},
                {"createdAt", "2024-01-01T00:00:00.000Z"},
                {"requestCount", 0},
                {"displayName", name}};
}

// Seerr's catalogue: Alien known (available), Heat unknown to it, a title it
// refuses, and Game of Thrones partly available with a download running.
object seerr_movie(int64_t tmdb) {
  if (tmdb == 348)
    return object{{"id", 348},
                  {"title", "Alien"},
                  {"releaseDate", "1979-05-25"},
                  {"overview", "In space no one can hear you scream."},
                  {"posterPath", "/alien.jpg"},
                  {"popularity", 60.5},
                  {"mediaInfo", object{{"id", 10},
                                       {"tmdbId", 348},
                                       {"mediaType", "movie"},
                                       {"status", 5},
                                       {"requests", array{}},
                                       {"downloadStatus", array{}}}}};
  if (tmdb == 949)
    return object{{"id", 949},
                  {"title", "Heat"},
                  {"releaseDate", "1995-12-15"},
                  {"overview", "A crime saga."},
                  {"posterPath", "/heat.jpg"},
                  {"popularity", 40.0}};
  if (tmdb == FakeApps::kRefusedTmdb)
    return object{{"id", FakeApps::kRefusedTmdb},
                  {"title", "Star Wars"},
                  {"releaseDate", "1977-05-25"},
                  {"popularity", 80.0}};
  // An empty object means that the id is unknown. Callers that take the id from a client test
  // empty() and answer 404.
  return {};
}

// Knows one show and returns an empty object for other ids. Its two seasons have different
// statuses, 5 and 3, under a show status of 4, so a client has to look at the seasons one by one.
// The running download has 500000000 of 2000000000 bytes left, which is 75 percent done.
object seerr_tv(int64_t tmdb) {
  if (tmdb != 1399) return {};
  return object{
      {"id", 1399},
      {"name", "Game of Thrones"},
      {"firstAirDate", "2011-04-17"},
      {"overview", "Winter is coming."},
      {"posterPath", "/got.jpg"},
      {"popularity", 90.0},
      {"seasons", array{object{{"seasonNumber", 1},
                               {"name", "Season 1"},
                               {"episodeCount", 10},
                               {"airDate", "2011-04-17"}},
                        object{{"seasonNumber", 2},
                               {"name", "Season 2"},
                               {"episodeCount", 10},
                               {"airDate", "2012-04-01"}}}},
      {"mediaInfo",
       object{{"id", 11},
              {"tmdbId", 1399},
              {"mediaType", "tv"},
              {"status", 4},
              {"seasons", array{object{{"seasonNumber", 1}, {"status", 5}},
                                object{{"seasonNumber", 2}, {"status", 3}}}},
              {"requests", array{}},
              {"downloadStatus",
               array{object{{"status", "downloading"},
                            {"size", 2000000000.0},
                            {"sizeLeft", 500000000.0},
                            {"estimatedCompletionTime", "2030-01-01T00:00:00.000Z"},
                            {"episode", object{{"seasonNumber", 2}, {"episodeNumber", 1}}}}}}}}};
}

}  // namespace

FakeApps::FakeApps(FakeAppsOptions options)
    : FakeApps(std::move(options), std::make_unique<httpx::FakeServer>()) {}

// The order of the steps matters. Version and root must be settled before seed, which builds file
// paths from the root.
FakeApps::FakeApps(FakeAppsOptions options, std::unique_ptr<httpx::FakeServer> server)
    : options_(std::move(options)), server_(std::move(server)) {
  const bool radarr = options_.app == "radarr";
  if (options_.version.empty())
    options_.version = radarr ? "5.14.0" : options_.app == "sonarr" ? "4.0.9" : "3.0.1";
  // Trailing slashes are cut so that joined paths come out alike: "/movies//" becomes "/movies".
  // The size test keeps a root of "/" from becoming empty.
  if (options_.root.empty()) options_.root = radarr ? "/movies" : "/tv";
  while (options_.root.size() > 1 && options_.root.back() == '/') options_.root.pop_back();
  seed();
  // Installed last, so that handle can't run against lists that are still being filled. The
  // handler captures this, so the object must stay at its address for as long as the server runs.
  server_->fallback([this](const httpx::FakeRequest& req) { return handle(req); });
}

// Checks the app name before the port is opened, so a wrong name leaves no listening server
// behind. An error from opening the port is passed on to the caller. The object is built on the
// heap, so the pointer captured by the handler stays valid when the unique_ptr is moved.
Result<std::unique_ptr<FakeApps>> FakeApps::listen(uint16_t port, FakeAppsOptions options) {
  if (options.app != "radarr" && options.app != "sonarr" && options.app != "seerr")
    return fail(Error::invalid(fmt::format("unknown app \"{}\"", options.app)));
  auto server = TRY(httpx::FakeServer::listen(port));
  return std::unique_ptr<FakeApps>(new FakeApps(std::move(options), std::move(server)));
}

// The server has to stop before the members go away, because its handler uses mu_ and the lists
// through this. After an explicit stop() this is a second call.
FakeApps::~FakeApps() {
  server_->stop();
}

void FakeApps::stop() {
  server_->stop();
}

std::string FakeApps::base_url() const {
  return server_->url();
}

// Runs in the constructor before the handler is installed, so it takes no lock. With
// options_.empty the titles, files, episodes and history are left out, but the queue and the
// notifications are still filled. Ids are fixed numbers here, and the records refer to one another
// by them.
void FakeApps::seed() {
  const std::string& root = options_.root;
  if (options_.app == "radarr") {
    if (!options_.empty) {
      object alien = movie_object(kMovies[0], root);
      // The file path is built from the movie's own folder, so it lies below the root. The movie
      // file delete route tests that before it removes anything from disk.
      const std::string file = path::join(alien["path"].get_string(), "Alien (1979).mkv");
      alien["id"] = 1;
      alien["hasFile"] = true;
      alien["sizeOnDisk"] = 8000000000;
      alien["movieFileId"] = 1;
      alien["movieFile"] =
          object{{"movieId", 1},
                 {"relativePath", "Alien (1979).mkv"},
                 {"path", file},
                 {"size", 8000000000},
                 {"dateAdded", "2024-01-02T00:00:00Z"},
                 {"quality", object{{"quality", object{{"name", "Bluray-1080p"}}}}},
                 {"id", 1}};
      titles_.push_back(std::move(alien));
      object blade = movie_object(kMovies[1], root);
      blade["id"] = 2;
      titles_.push_back(std::move(blade));
      // The two rows share a downloadId, which lets a client match the import of a file to the
      // grab that started it.
      history_ = {object{{"id", 1},
                         {"movieId", 1},
                         {"sourceTitle", "Alien.1979.1080p.BluRay"},
                         {"eventType", "grabbed"},
                         {"downloadId", "ABC123"},
                         {"date", "2024-01-01T00:00:00Z"},
                         {"data", object{{"indexer", "Fake"}, {"size", "8000000000"}}}},
                  object{{"id", 2},
                         {"movieId", 1},
                         {"sourceTitle", "Alien.1979.1080p.BluRay"},
                         {"eventType", "downloadFolderImported"},
                         {"downloadId", "ABC123"},
                         {"date", "2024-01-02T00:00:00Z"},
                         {"data", object{{"importedPath", file},
                                         {"droppedPath", "/downloads/Alien.mkv"}}}}};
    }
  } else if (options_.app == "sonarr") {
    if (!options_.empty) {
      object got = series_object(kShows[0], root);
      got["id"] = 1;
      titles_.push_back(std::move(got));
      const std::string file =
          path::join(root, "Game of Thrones/Season 01/Game of Thrones - S01E01-E02.mkv");
      episode_files_.push_back(
          object{{"seriesId", 1},
                 {"seasonNumber", 1},
                 {"relativePath", "Season 01/Game of Thrones - S01E01-E02.mkv"},
                 {"path", file},
                 {"size", 3000000000},
                 {"id", 21}});
      struct Ep {
        int64_t id, season, number, file;
      };
      // Episodes 11 and 12 share file 21, the double episode added above. A file of 0 means none
      // and makes hasFile false. The air date is put together from the numbers: season 2, episode
      // 1 gives 2012-04-11, because the day is the episode number plus 10.
      for (const Ep& e :
           {Ep{11, 1, 1, 21}, Ep{12, 1, 2, 21}, Ep{13, 1, 3, 0}, Ep{14, 2, 1, 0}, Ep{15, 2, 2, 0}})
        episodes_.push_back(
            object{{"seriesId", 1},
                   {"episodeFileId", e.file},
                   {"seasonNumber", e.season},
                   {"episodeNumber", e.number},
                   {"title", fmt::format("Episode {}", e.number)},
                   {"airDateUtc", fmt::format("201{}-04-{:02}T01:00:00Z", e.season, e.number + 10)},
                   {"hasFile", e.file != 0},
                   {"monitored", true},
                   {"id", e.id}});
      history_ = {object{{"id", 1},
                         {"episodeId", 11},
                         {"seriesId", 1},
                         {"sourceTitle", "Game.of.Thrones.S01E01-E02.1080p"},
                         {"eventType", "grabbed"},
                         {"downloadId", "GOT1"},
                         {"date", "2024-01-01T00:00:00Z"},
                         {"data", object{{"indexer", "Fake"}}}},
                  object{{"id", 2},
                         {"episodeId", 11},
                         {"seriesId", 1},
                         {"sourceTitle", "Game.of.Thrones.S01E01-E02.1080p"},
                         {"eventType", "downloadFolderImported"},
                         {"downloadId", "GOT1"},
                         {"date", "2024-01-02T00:00:00Z"},
                         {"data", object{{"importedPath", file}}}}};
    }
  } else {
    // options_.users is the total, counted with these three: 5 adds "User 0004" and "User 0005",
    // while 2 drops Bob. The ids run from 1 without gaps, and user 1 is the one that seerr falls
    // back to when a request names nobody.
    users_.push_back(seerr_user(1, "Admin", 2));
    users_.push_back(seerr_user(2, "Alice", 32));
    users_.push_back(seerr_user(3, "Bob", 262144));
    for (int64_t i = 4; i <= options_.users; ++i)
      users_.push_back(seerr_user(i, fmt::format("User {:04}", i), 32));
    // The clamp to 0 comes before the cast, since a negative count would turn into a huge size_t.
    if (options_.users < 3)
      users_.resize(static_cast<size_t>(std::max<int64_t>(0, options_.users)));
  }
  const bool radarr = options_.app == "radarr";
  if (options_.app != "seerr") {
    // Each entry has 250000000 of 1000000000 bytes left, so a client should show 75 percent. The
    // key is "sizeleft" in lower case here, whereas the Seerr download data uses "sizeLeft".
    for (int64_t i = 1; i <= options_.queue; ++i) {
      object q{{"id", i},
               {"title", fmt::format("Download.{}.1080p", i)},
               {"size", 1000000000.0},
               {"sizeleft", 250000000.0},
               {"timeleft", "00:05:00"},
               {"estimatedCompletionTime", "2030-01-01T00:00:00Z"},
               {"status", "downloading"},
               {"trackedDownloadStatus", "ok"},
               {"trackedDownloadState", "downloading"},
               {"errorMessage", ""},
               {"downloadId", fmt::format("Q{}", i)},
               {"protocol", "torrent"},
               {"downloadClient", "Fake"}};
      // The entries belong to records that are seeded without a file: movie 2, or episode 13 in
      // season 1. With options_.empty the queue still names these ids although no such title is in
      // the library.
      if (radarr) {
        q["movieId"] = 2;
      } else {
        q["seriesId"] = 1;
        q["episodeId"] = 13;
        q["seasonNumber"] = 1;
      }
      queue_.push_back(std::move(q));
    }
    notifications_.push_back(notification(
        "Discord", "Discord", radarr,
        array{object{{"name", "webHookUrl"}, {"value", "https://discord.example/hook"}}}));
    object other = notification("Webhook", "Home hook", radarr,
                                webhook_fields("http://home.example/hook", "", ""));
    other["onDownload"] = true;
    notifications_.push_back(std::move(other));
    // This entry has the name that send_event looks for but another implementation, and the one
    // before it has the implementation but another name. Neither matches, so a client must save
    // its own webhook before events can be sent, and must not take either of these for its own.
    notifications_.push_back(notification("Slack", "VellumCast", radarr, array{}));
    for (size_t i = 0; i < notifications_.size(); ++i)
      notifications_[i]["id"] = static_cast<int64_t>(i + 1);
  }
}

std::vector<FakeAppsRequest> FakeApps::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Matches method and path exactly. The query string is logged in a field of its own, so path must
// be given without it, but with the /api prefix.
std::vector<FakeAppsRequest> FakeApps::requests(std::string_view method,
                                                std::string_view path) const {
  std::vector<FakeAppsRequest> out;
  std::lock_guard lock(mu_);
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// Adds to the replies still waiting for this path, which answer hands out one by one from the
// front. Once they are used up, the path gets its normal answer again. The method plays no part in
// the match.
void FakeApps::script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  auto& q = scripts_[path];
  for (auto& r : replies) q.push_back(std::move(r));
}

json::array FakeApps::notifications() const {
  std::lock_guard lock(mu_);
  return to_array(notifications_);
}

// Copies the matching notification under the lock and posts after releasing it, so that the
// receiver can call this server while it handles the event. The loop does not stop at the first
// match, so of several matching hooks the last in the list is used.
Result<int> FakeApps::send_event(const json::value& body) {
  std::optional<object> hook;
  {
    std::lock_guard lock(mu_);
    for (const auto& n : notifications_)
      if (str(n, "implementation") == "Webhook" && str(n, "name") == "VellumCast") hook = n;
  }
  if (!hook) return fail(Error::not_found("no VellumCast notification is saved"));
  return post_event(*hook, body);
}

// Takes no lock itself and must be called without mu_ held, since it waits for the receiver. A
// status such as 500 is still a successful result here, and the caller judges it; errors stand for
// a hook without a url or a failed exchange. With no redirects followed, a 3xx answer comes back
// as it is.
Result<int> FakeApps::post_event(const object& n, const json::value& body) {
  static httpx::Client client(
      httpx::ClientOptions{.timeout = std::chrono::seconds(10), .max_redirects = 0});
  httpx::Request req;
  // field_text makes the number 2 and the text "2" equal. Other values, and a hook without a
  // method field, mean POST.
  req.method = field_text(n, "method") == "2" ? "PUT" : "POST";
  req.url = field_text(n, "url");
  req.body = json::serialize(body);
  req.headers.push_back({"Content-Type", "application/json"});
  const std::string user = field_text(n, "username");
  const std::string password = field_text(n, "password");
  // One of the two is enough for the header to be sent. A user "bob" without a password is encoded
  // as "bob:", because the colon has to be there for the receiver to split the pair.
  if (!user.empty() || !password.empty())
    req.headers.push_back(
        {"Authorization",
         "Basic " + crypto::base64_encode(user + ":" + password, crypto::Padding::Padded)});
  if (req.url.empty()) return fail(Error::invalid("the webhook has no url"));
  auto res = TRY(client.send(Context::background(), req));
  return res.status;
}

// The /fake/ paths steer the server and are kept apart from the imitated API: they need no key,
// are not logged and get no configured delay. Other paths go through answer and then receive a
// delay.
FakeReply FakeApps::handle(const httpx::FakeRequest& req) {
  const std::string& p = req.path;
  if (p.starts_with("/fake/")) {
    if (req.method == "GET" && p == "/fake/requests")
      return json_reply(200, json::to_value(requests()));
    // A body of {"path":"/api/v3/queue","replies":[{"status":503,"delayMs":100}]} queues one 503
    // with a delay of 100 ms. The path needs its /api prefix, since answer looks up the full
    // request path. Entries of the list that are not objects are skipped.
    if (req.method == "POST" && p == "/fake/script") {
      auto v = json::parse(req.body);
      if (!v || !v->is_object()) return message_reply(400, "a script is an object");
      const object& o = v->get_object();
      std::vector<FakeReply> replies;
      if (const value* list = o.if_contains("replies"); list && list->is_array())
        for (const auto& r : list->get_array()) {
          if (!r.is_object()) continue;
          const object& ro = r.get_object();
          FakeReply reply;
          reply.status = static_cast<int>(num(ro, "status"));
          // num gives 0 for an absent status, so a script may leave it out and get 200.
          if (reply.status == 0) reply.status = 200;
          reply.body = str(ro, "body");
          reply.delay = std::chrono::milliseconds(num(ro, "delayMs"));
          if (const value* hs = ro.if_contains("headers"); hs && hs->is_array())
            for (const auto& h : hs->get_array())
              if (h.is_object())
                reply.headers.push_back(
                    {str(h.get_object(), "name"), str(h.get_object(), "value")});
          replies.push_back(std::move(reply));
        }
      script(str(o, "path"), std::move(replies));
      return {.status = 204};
    }
    if (req.method == "POST" && p == "/fake/slow") {
      auto v = json::parse(req.body);
      if (!v || !v->is_object()) return message_reply(400, "a slow path is an object");
      slow(str(v->get_object(), "path"),
           std::chrono::milliseconds(num(v->get_object(), "delayMs")));
      return {.status = 204};
    }
    // The outer 200 means that the event was delivered; the status that the receiver gave is in
    // the body. A 502 covers both a hook that has not been saved and a failed exchange.
    if (req.method == "POST" && p == "/fake/event") {
      auto v = json::parse(req.body);
      if (!v) return message_reply(400, "an event is JSON");
      auto sent = send_event(*v);
      if (!sent) return message_reply(502, sent.error().message());
      return json_reply(200, object{{"status", *sent}});
    }
    return message_reply(404, "NotFound");
  }

  FakeReply r = answer(req);
  // A delay set by a script wins. A reply with none takes the delay of its path, or else the
  // general one, so a scripted delay of 0 does not switch off a slow path.
  if (r.delay == Duration::zero()) r.delay = slow_for(p);
  return r;
}

// The steps are ordered on purpose. Logging comes first, so calls that are refused or scripted
// show up in requests() too. A scripted reply comes before the prefix and key checks, so it can
// replace the answer for a path outside the API or a call with a wrong key. An unknown prefix
// gives 404 even when the key is wrong.
FakeReply FakeApps::answer(const httpx::FakeRequest& req) {
  const std::string& p = req.path;
  const bool key_matched = req.header("X-Api-Key") == options_.key;
  {
    // The lock must end with this block, because arr and seerr take mu_ again for themselves.
    std::lock_guard lock(mu_);
    log_.push_back({req.method, p, req.query, req.header("X-Api-User"), key_matched, req.body});
    if (auto it = scripts_.find(p); it != scripts_.end() && !it->second.empty()) {
      FakeReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
  }
  const bool seerr_app = options_.app == "seerr";
  const std::string_view prefix = seerr_app ? "/api/v1" : "/api/v3";
  if (!p.starts_with(prefix)) return {.status = 404, .body = "Not Found"};
  // A wrong key gets the apps' bare 401.
  if (!key_matched) return {.status = 401};
  // Cutting a view keeps rest pointing into req.path; substr on the string itself would return a
  // temporary and leave the view dangling. "/api/v3/movie/12" becomes "/movie/12".
  std::string_view rest = std::string_view(p).substr(prefix.size());
  return seerr_app ? seerr(req, rest) : arr(req, rest);
}

// A wait of zero or less removes the entry, so the path goes back to the general delay in
// options_.slow. A control request without delayMs therefore clears it.
void FakeApps::slow(const std::string& path, Duration wait) {
  std::lock_guard lock(mu_);
  if (wait > Duration::zero())
    slow_[path] = wait;
  else
    slow_.erase(path);
}

Duration FakeApps::slow_for(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (auto it = slow_.find(path); it != slow_.end()) return it->second;
  return options_.slow;
}

// Tests the routes from top to bottom and ends in a 404 when none fits. The notification routes
// have to stay above the lock, because notifications() and save_notification take mu_ themselves.
// Below it the lock is held until the return, which keeps the pointers and iterators into the
// lists valid.
FakeReply FakeApps::arr(const httpx::FakeRequest& req, std::string_view path) {
  const bool radarr = options_.app == "radarr";
  const auto q = params(req.query);
  const std::string& m = req.method;
  auto param = [&](std::string_view k) {
    auto it = q.find(std::string(k));
    return it == q.end() ? std::string() : it->second;
  };
  // Gives nullopt both for text that does not parse and for JSON that is not an object, so the
  // routes need one test before they use the fields.
  auto body_object = [&]() -> std::optional<object> {
    auto v = json::parse(req.body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(v->get_object());
  };

  if (m == "GET" && path == "/system/status")
    return json_reply(200, object{{"appName", radarr ? "Radarr" : "Sonarr"},
                                  {"instanceName", radarr ? "Radarr" : "Sonarr"},
                                  {"version", options_.version},
                                  {"buildTime", "2024-01-01T00:00:00Z"},
                                  {"isDebug", false},
                                  {"osName", "debian"},
                                  {"urlBase", ""},
                                  {"authentication", "forms"}});

  if (path.starts_with("/notification")) {
    if (m == "GET" && path == "/notification") return json_reply(200, notifications());
    // The templates show what can be created, with null in the webhook's url, username and
    // password. The webhook is not the first entry, so a client has to search by implementation
    // instead of taking the first one.
    if (m == "GET" && path == "/notification/schema") {
      array templates;
      templates.push_back(notification("Slack", "", radarr, array{}));
      templates.push_back(
          notification("Webhook", "", radarr, webhook_fields(nullptr, nullptr, nullptr)));
      templates.back().get_object()["id"] = 0;
      return json_reply(200, templates);
    }
    if (m == "POST" && path == "/notification") return save_notification(req, 0);
    // An id of 0 is turned away here, because save_notification takes 0 to mean that a new entry
    // is to be created.
    if (int64_t id = id_after(path, "/notification/"); m == "PUT" && id > 0)
      return save_notification(req, id);
    return message_reply(404, "NotFound");
  }

  const std::string title_path = radarr ? "/movie" : "/series";
  std::lock_guard lock(mu_);
  if (m == "GET" && path == title_path) return json_reply(200, to_array(titles_));
  if (m == "GET" && path == "/movie/lookup/tmdb" && radarr) {
    int64_t tmdb = to_int(param("tmdbId"));
    // A title in the library is returned as stored, with its id and path. One known only from the
    // table has neither, which is how a client can tell the two apart.
    if (object* have = find_by(titles_, "tmdbId", tmdb)) return json_reply(200, *have);
    for (const auto& t : kMovies)
      if (t.tmdb == tmdb) {
        object o = movie_object(t, "");
        o.erase("path");  // a title not added has no folder yet
        return json_reply(200, o);
      }
    return message_reply(404, "Movie with TMDb ID " + std::to_string(tmdb) + " does not exist");
  }
  // Understands terms such as "tvdb:81189"; the 5 is the length of that prefix. Other terms and
  // unknown ids give an empty list with status 200, unlike the movie lookup, which answers 404.
  if (m == "GET" && path == "/series/lookup" && !radarr) {
    std::string term = param("term");
    array out;
    if (term.starts_with("tvdb:")) {
      int64_t tvdb = to_int(std::string_view(term).substr(5));
      if (object* have = find_by(titles_, "tvdbId", tvdb)) {
        out.push_back(*have);
      } else {
        for (const auto& s : kShows)
          if (s.tvdb == tvdb) {
            object o = series_object(s, "");
            o.erase("path");
            out.push_back(std::move(o));
          }
      }
    }
    return json_reply(200, out);
  }
  if (m == "POST" && path == title_path) {
    auto o = body_object();
    if (!o) return errors_reply("the body must be an object");
    const char* id_key = radarr ? "tmdbId" : "tvdbId";
    // The duplicate check comes before the root folder check, so a title that is already there
    // reports that even if the rest of the body is incomplete.
    if (find_by(titles_, id_key, num(*o, id_key)) != nullptr)
      return errors_reply(radarr ? "This movie has already been added"
                                 : "This series has already been added");
    if (str(*o, "rootFolderPath").empty())
      return errors_reply("'Root Folder Path' must not be empty.");
    const std::string folder =
        radarr ? fmt::format("{} ({})", str(*o, "title"), num(*o, "year")) : str(*o, "title");
    // A path sent by the client is kept. Otherwise the folder is derived: for Radarr the title
    // "Heat" and year 1995 give "Heat (1995)" below the root folder sent, for Sonarr the title
    // alone. The object is then stored as sent, so fields that the client left out stay absent.
    if (str(*o, "path").empty()) (*o)["path"] = path::join(str(*o, "rootFolderPath"), folder);
    (*o)["id"] = next_id_++;
    titles_.push_back(*o);
    return json_reply(201, *o);
  }
  // id_after gives -1 for "/movie/editor", so that path goes on to its own route below. A method
  // other than the three handled here also falls through, to the final 404.
  if (int64_t id = id_after(path, title_path + "/"); id >= 0) {
    auto it = std::find_if(titles_.begin(), titles_.end(),
                           [&](const object& o) { return num(o, "id") == id; });
    if (it == titles_.end()) return message_reply(404, "NotFound");
    if (m == "GET") return json_reply(200, *it);
    // The body replaces the whole stored object, so a client has to send back the fields it wants
    // to keep. The id from the path overrides the one in the body.
    if (m == "PUT") {
      auto o = body_object();
      if (!o) return errors_reply("the body must be an object");
      (*o)["id"] = id;
      *it = std::move(*o);
      return json_reply(202, *it);
    }
    if (m == "DELETE") {
      if (param("deleteFiles") == "true") {
        // Only a folder inside the root is ever removed.
        const std::string folder = path::clean(str(*it, "path"));
        // The root is ruled out by a test of its own, so a title stored with the root as its path
        // loses its entry but does not take the whole library with it.
        if (folder != path::clean(options_.root) && path::is_within(folder, options_.root)) {
          // The error_code overload keeps a failed removal from throwing. The title leaves the
          // list whether or not its folder could be deleted.
          std::error_code ec;
          std::filesystem::remove_all(folder, ec);
        }
      }
      titles_.erase(it);
      return json_reply(200, object{});
    }
  }
  if (m == "PUT" && path == "/movie/editor" && radarr) {
    auto o = body_object();
    if (!o) return errors_reply("the body must be an object");
    array changed;
    if (const value* ids = o->if_contains("movieIds"); ids && ids->is_array())
      for (const auto& v : ids->get_array())
        if (object* t = find_by(titles_, "id", v.is_int64() ? v.get_int64() : -1)) {
          (*t)["monitored"] = (*o)["monitored"].is_bool() && (*o)["monitored"].get_bool();
          changed.push_back(*t);
        }
    return json_reply(202, changed);
  }
  // A movie file is stored inside its title, so the titles are searched for the file id. The title
  // itself stays, marked as having no file. On disk the file is removed only if it lies within the
  // root, and a failed removal does not change the answer.
  if (int64_t id = id_after(path, "/moviefile/"); m == "DELETE" && id >= 0 && radarr) {
    for (auto& t : titles_) {
      const value* f = t.if_contains("movieFile");
      if (f == nullptr || !f->is_object() || num(f->get_object(), "id") != id) continue;
      // The path is copied out now because f points into t, and the erase below ends its life.
      const std::string file = path::clean(str(f->get_object(), "path"));
      if (path::is_within(file, options_.root)) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
      }
      t.erase("movieFile");
      t["hasFile"] = false;
      t["movieFileId"] = 0;
      return json_reply(200, object{});
    }
    return message_reply(404, "NotFound");
  }
  if (m == "GET" && path == "/history/movie" && radarr) {
    array out;
    for (const auto& h : history_)
      if (num(h, "movieId") == to_int(param("movieId"))) out.push_back(h);
    return json_reply(200, out);
  }
  // Sonarr's history is wrapped in a page object, where the movie route above returns a bare
  // array. The page size and sort values are echoed from the query; they neither cut nor reorder
  // the rows.
  if (m == "GET" && path == "/history" && !radarr) {
    array out;
    for (const auto& h : history_)
      if (num(h, "episodeId") == to_int(param("episodeId"))) out.push_back(h);
    // Counted before out is moved into the reply, since its size can't be relied on after that.
    const auto total = static_cast<int64_t>(out.size());
    return json_reply(200, object{{"page", 1},
                                  {"pageSize", to_int(param("pageSize"), 10)},
                                  {"sortKey", param("sortKey")},
                                  {"sortDirection", param("sortDirection")},
                                  {"totalRecords", total},
                                  {"records", std::move(out)}});
  }
  // Checks that the history record exists and changes nothing; a client sees the effect only in
  // the request log.
  if (int64_t id = id_after(path, "/history/failed/"); m == "POST" && id >= 0) {
    if (find_by(history_, "id", id) == nullptr) return message_reply(404, "NotFound");
    return json_reply(200, object{});
  }
  // The subtitle is made up for title 1 and depends on that title still being in the library, so
  // it disappears once the title is deleted.
  if (m == "GET" && path == "/extrafile") {
    int64_t id = to_int(param(radarr ? "movieId" : "seriesId"));
    array out;
    if (radarr && id == 1 && find_by(titles_, "id", 1) != nullptr)
      out.push_back(object{{"movieId", 1},
                           {"movieFileId", 1},
                           {"relativePath", "Alien (1979).en.srt"},
                           {"extension", ".srt"},
                           {"type", "subtitle"},
                           {"id", 1}});
    if (!radarr && id == 1 && find_by(titles_, "id", 1) != nullptr)
      out.push_back(object{{"seriesId", 1},
                           {"episodeFileId", 21},
                           {"relativePath", "Season 01/Game of Thrones - S01E01-E02.en.srt"},
                           {"extension", ".srt"},
                           {"type", "subtitle"},
                           {"id", 1}});
    return json_reply(200, out);
  }
  // Pages count from 1, and both numbers are raised to at least 1. With 12 entries, page 2 at size
  // 10 covers indexes 10 to 19 and returns two records, while totalRecords stays 12. A page past
  // the end gives an empty list.
  if (m == "GET" && path == "/queue") {
    int64_t page = std::max<int64_t>(1, to_int(param("page"), 1));
    int64_t size = std::max<int64_t>(1, to_int(param("pageSize"), 10));
    array records;
    for (int64_t i = (page - 1) * size; i < page * size && i < static_cast<int64_t>(queue_.size());
         ++i)
      records.push_back(queue_[static_cast<size_t>(i)]);
    return json_reply(200, object{{"page", page},
                                  {"pageSize", size},
                                  {"sortKey", "timeleft"},
                                  {"totalRecords", static_cast<int64_t>(queue_.size())},
                                  {"records", std::move(records)}});
  }
  // Nothing is run: the command is answered as queued, with the received body echoed. Its id comes
  // from the counter that new titles and notifications also use, so ids are not consecutive within
  // one kind.
  if (m == "POST" && path == "/command") {
    auto o = body_object();
    if (!o || str(*o, "name").empty()) return errors_reply("'Name' must not be empty.");
    return json_reply(
        201,
        object{{"id", next_id_++}, {"name", str(*o, "name")}, {"status", "queued"}, {"body", *o}});
  }
  if (m == "GET" && path == "/rootfolder")
    return json_reply(200, array{object{{"path", options_.root},
                                        {"accessible", true},
                                        {"freeSpace", 500000000000},
                                        {"unmappedFolders", array{}},
                                        {"id", 1}}});
  if (m == "GET" && path == "/qualityprofile")
    return json_reply(200,
                      array{object{{"name", "Any"}, {"upgradeAllowed", true}, {"id", 1}},
                            object{{"name", "HD-1080p"}, {"upgradeAllowed", true}, {"id", 4}}});
  if (m == "GET" && path == "/config/mediamanagement")
    return json_reply(200, object{{"autoUnmonitorPreviouslyDownloaded", false},
                                  {"recycleBin", "/recycle"},
                                  {"recycleBinCleanupDays", 7},
                                  {"id", 1}});
  if (!radarr) {
    if (m == "GET" && path == "/episode") {
      array out;
      for (const auto& e : episodes_)
        if (num(e, "seriesId") == to_int(param("seriesId"))) out.push_back(e);
      return json_reply(200, out);
    }
    if (m == "PUT" && path == "/episode/monitor") {
      auto o = body_object();
      if (!o) return errors_reply("the body must be an object");
      // A monitored value that is absent or not a boolean counts as false. operator[] inserts an
      // absent key, which can move the object's contents, so it has to be read before a pointer
      // into the object is taken.
      bool on = (*o)["monitored"].is_bool() && (*o)["monitored"].get_bool();
      if (const value* ids = o->if_contains("episodeIds"); ids && ids->is_array())
        for (const auto& v : ids->get_array())
          if (object* e = find_by(episodes_, "id", v.is_int64() ? v.get_int64() : -1))
            (*e)["monitored"] = on;
      return json_reply(202, array{});
    }
    if (m == "GET" && path == "/episodefile") {
      array out;
      for (const auto& f : episode_files_)
        if (num(f, "seriesId") == to_int(param("seriesId"))) out.push_back(f);
      return json_reply(200, out);
    }
    // Removes the file records and detaches the episodes that used them: deleting file 21 clears
    // both episode 11 and episode 12. Unlike the movie file route, it leaves the disk alone.
    if (m == "DELETE" && path == "/episodefile/bulk") {
      auto o = body_object();
      if (!o) return errors_reply("the body must be an object");
      if (const value* ids = o->if_contains("episodeFileIds"); ids && ids->is_array())
        for (const auto& v : ids->get_array()) {
          int64_t id = v.is_int64() ? v.get_int64() : -1;
          std::erase_if(episode_files_, [&](const object& f) { return num(f, "id") == id; });
          for (auto& e : episodes_)
            if (num(e, "episodeFileId") == id) {
              e["episodeFileId"] = 0;
              e["hasFile"] = false;
            }
        }
      return json_reply(200, object{});
    }
  }
  return message_reply(404, "NotFound");
}

// Creates a notification for id 0 and replaces one otherwise. A webhook first has to accept a test
// event, and if it does not, nothing is stored. The work falls into three parts, a check under the
// lock, the test without it and the change under it again, because the receiver may call this
// server before it answers the test.
FakeReply FakeApps::save_notification(const httpx::FakeRequest& req, int64_t id) {
  auto v = json::parse(req.body);
  if (!v || !v->is_object()) return errors_reply("the body must be an object");
  object n = std::move(v->get_object());
  {
    std::lock_guard lock(mu_);
    // Looked up early so that an unknown id gets its 404 without a test event being sent.
    if (id > 0 && find_by(notifications_, "id", id) == nullptr)
      return message_reply(404, "NotFound");
  }
  if (str(n, "implementation") == "Webhook") {
    const bool radarr = options_.app == "radarr";
    object test{{"eventType", "Test"}, {"instanceName", radarr ? "Radarr" : "Sonarr"}};
    if (radarr)
      test["movie"] = object{{"id", 1},
                             {"title", "Test Title"},
                             {"year", 1970},
                             {"folderPath", "C:\\testpath"},
                             {"tmdbId", 0}};
    else
      test["series"] =
          object{{"id", 1}, {"title", "Test Title"}, {"path", "C:\\testpath"}, {"tvdbId", 1234}};
    auto sent = post_event(n, test);
    if (!sent)
      return errors_reply("Unable to send test message: " + httpx::redact(sent.error()).message());
    // Success means 200 to 299. A redirect counts as a failure, as post_event does not follow it.
    if (*sent < 200 || *sent > 299)
      return errors_reply(
          fmt::format("Unable to send test message: the server answered {}", *sent));
  }
  std::lock_guard lock(mu_);
  if (id > 0) {
    // Searched again because the lock was released during the test. Another request may have added
    // an entry meanwhile, and a pointer from the first search could then dangle.
    object* have = find_by(notifications_, "id", id);
    if (have == nullptr) return message_reply(404, "NotFound");
    n["id"] = id;
    *have = n;
    return json_reply(202, n);
  }
  // The new id overrides one sent in the body, such as the 0 copied from the schema template.
  n["id"] = next_id_++;
  notifications_.push_back(n);
  return json_reply(201, n);
}

// Holds mu_ from here to the return, so no route below may call a method that takes it again. The
// routes are tested in turn and end in a 404.
FakeReply FakeApps::seerr(const httpx::FakeRequest& req, std::string_view path) {
  const auto q = params(req.query);
  const std::string& m = req.method;
  auto param = [&](std::string_view k) {
    auto it = q.find(std::string(k));
    return it == q.end() ? std::string() : it->second;
  };
  std::lock_guard lock(mu_);
  // Without the header the call acts as user 1. A value that is no number becomes 0, which belongs
  // to no user, so acting is null and the routes that need a user answer 403.
  const int64_t as_user = req.header("X-Api-User").empty() ? 1 : to_int(req.header("X-Api-User"));
  object* acting = find_by(users_, "id", as_user);

  if (m == "GET" && path == "/status")
    return json_reply(200, object{{"version", options_.version},
                                  {"commitTag", "fake"},
                                  {"updateAvailable", false},
                                  {"commitsBehind", 0}});
  if (m == "GET" && path == "/auth/me") {
    if (acting == nullptr) return message_reply(403, "You do not have permission");
    return json_reply(200, *acting);
  }
  if (m == "GET" && path == "/user") {
    // take is at least 1, which also keeps the page arithmetic below from dividing by zero. With
    // 25 users, take 10 and skip 20, there are (25 + 9) / 10 = 3 pages, this is page 20 / 10 + 1 =
    // 3, and five users are returned.
    int64_t take = std::max<int64_t>(1, to_int(param("take"), 10));
    int64_t skip = std::max<int64_t>(0, to_int(param("skip"), 0));
    array results;
    for (int64_t i = skip; i < skip + take && i < static_cast<int64_t>(users_.size()); ++i)
      results.push_back(users_[static_cast<size_t>(i)]);
    const auto total = static_cast<int64_t>(users_.size());
    return json_reply(200, object{{"pageInfo", object{{"pages", (total + take - 1) / take},
                                                      {"pageSize", take},
                                                      {"results", total},
                                                      {"page", skip / take + 1}}},
                                  {"results", std::move(results)}});
  }
  if (int64_t id = id_after(path, "/movie/"); m == "GET" && id >= 0) {
    object o = seerr_movie(id);
    if (o.empty()) return message_reply(404, "Unable to retrieve movie.");
    return json_reply(200, o);
  }
  if (int64_t id = id_after(path, "/tv/"); m == "GET" && id >= 0) {
    object o = seerr_tv(id);
    if (o.empty()) return message_reply(404, "Unable to retrieve series.");
    return json_reply(200, o);
  }
  if (m == "GET" && path == "/search") {
    // The match is a substring search without regard to case. An empty query matches everything,
    // because an empty text is found at position 0. "alien" gives the movie and also the person
    // entry, so a client has to look at mediaType before it reads a result.
    const std::string text = to_lower_ascii(param("query"));
    array results;
    for (object o : {seerr_movie(348), seerr_movie(949), seerr_movie(kRefusedTmdb)}) {
      if (to_lower_ascii(str(o, "title")).find(text) == std::string::npos) continue;
      o["mediaType"] = "movie";
      results.push_back(std::move(o));
    }
    object tv = seerr_tv(1399);
    if (to_lower_ascii(str(tv, "name")).find(text) != std::string::npos) {
      tv["mediaType"] = "tv";
      results.push_back(std::move(tv));
    }
    // A person who made Alien, found by either name.
    if (std::string("ridley scott alien").find(text) != std::string::npos)
      results.push_back(object{{"id", 578}, {"mediaType", "person"}, {"name", "Ridley Scott"}});
    const auto n = static_cast<int64_t>(results.size());
    return json_reply(
        200,
        object{
            {"page", 1}, {"totalPages", 1}, {"totalResults", n}, {"results", std::move(results)}});
  }
  if (m == "POST" && path == "/request") {
    auto v = json::parse(req.body);
    if (!v || !v->is_object()) return message_reply(400, "the body must be an object");
    const object& b = v->get_object();
    if (acting == nullptr) return message_reply(403, "You do not have permission");
    const std::string type = str(b, "mediaType");
    const int64_t tmdb = num(b, "mediaId");
    // This refusal has the success status 202 and a message in place of a request, and nothing is
    // stored. A client that looks at the status alone would take it for a created request.
    if (tmdb == kRefusedTmdb) return message_reply(202, "No seasons available to request");
    // Types other than "tv" are looked up as movies.
    object media = type == "tv" ? seerr_tv(tmdb) : seerr_movie(tmdb);
    if (media.empty()) return message_reply(404, "Unable to retrieve media.");
    array seasons;
    // The season numbers are taken over as sent. If seasons is absent or not an array, the request
    // is stored with an empty list.
    if (const value* s = b.if_contains("seasons"); s && s->is_array())
      for (const auto& n : s->get_array())
        seasons.push_back(object{{"id", next_id_++}, {"seasonNumber", n}, {"status", 1}});
    // Either of the bits 2 and 16 approves the request at once with status 2. The seeded Admin has
    // 2, so 2 & 18 is not zero; Alice has 32 and Bob 262144, which both give 0 and leave their
    // requests at status 1.
    const int64_t perms = num(*acting, "permissions");
    object made{
        {"id", next_id_++},
        {"status", (perms & (2 | 16)) != 0 ? 2 : 1},
        {"createdAt", "2024-06-01T00:00:00.000Z"},
        {"type", type},
        {"is4k", b.contains("is4k") && b.at("is4k").is_bool() && b.at("is4k").get_bool()},
        {"requestedBy", *acting},
        {"seasons", std::move(seasons)},
        {"media",
         object{{"id", tmdb + 1000}, {"tmdbId", tmdb}, {"mediaType", type}, {"status", 2}}}};
    requests_made_.push_back(made);
    return json_reply(201, made);
  }
  if (m == "GET" && path == "/request") {
    int64_t by = to_int(param("requestedBy"));
    int64_t take = std::max<int64_t>(1, to_int(param("take"), 10));
    array results;
    // New requests are appended, so walking backwards lists the newest first. A requestedBy of 0
    // or none means no filter, and the filter runs before the limit, so requests of other users do
    // not use up take.
    for (auto it = requests_made_.rbegin(); it != requests_made_.rend(); ++it) {
      const value& who = it->at("requestedBy");
      if (by != 0 && num(who.get_object(), "id") != by) continue;
      if (static_cast<int64_t>(results.size()) >= take) break;
      results.push_back(*it);
    }
    // This counts the rows in this answer, after filter and limit, not the stored requests.
    const auto n = static_cast<int64_t>(results.size());
    return json_reply(200, object{{"pageInfo", object{{"pages", 1}, {"results", n}}},
                                  {"results", std::move(results)}});
  }
  if (int64_t id = id_after(path, "/request/"); m == "DELETE" && id >= 0) {
    auto it = std::find_if(requests_made_.begin(), requests_made_.end(),
                           [&](const object& o) { return num(o, "id") == id; });
    if (it == requests_made_.end()) return message_reply(404, "Request not found.");
    // Deleting takes ownership or bit 2. Alice may delete her own request but not Bob's, while
    // Admin may delete both. Bit 16, which is enough for approval above, does not help here.
    const bool own = num(it->at("requestedBy").get_object(), "id") == as_user;
    const bool admin = acting != nullptr && (num(*acting, "permissions") & 2) != 0;
    if (!own && !admin)
      return message_reply(403, "You do not have permission to delete this request.");
    requests_made_.erase(it);
    return {.status = 204};
  }
  if (m == "GET" && path == "/request/count") {
    int64_t pending = 0;
    // Status 1 counts as pending and anything else as approved, in line with the two values that
    // POST /request sets.
    for (const auto& r : requests_made_) pending += num(r, "status") == 1 ? 1 : 0;
    const auto total = static_cast<int64_t>(requests_made_.size());
    return json_reply(200, object{{"total", total},
                                  {"pending", pending},
                                  {"approved", total - pending},
                                  {"processing", 0},
                                  {"available", 0}});
  }
  if (m == "POST" && path == "/issue") {
    auto v = json::parse(req.body);
    if (!v || !v->is_object()) return message_reply(400, "the body must be an object");
    object issue = v->get_object();
    const int64_t media = num(issue, "mediaId");
    // 10 and 11 are the mediaInfo ids of the movie and the show in the catalogue. An issue has to
    // use these and not the TMDb ids.
    if (media != 10 && media != 11) return message_reply(404, "Media does not exist.");
    issue["id"] = next_id_++;
    issue["createdBy"] = acting != nullptr ? value(*acting) : value(nullptr);
    issues_.push_back(issue);
    return json_reply(200, issue);
  }
  // Answers as if the media had been removed, but the catalogue is fixed, so a later lookup still
  // shows its mediaInfo.
  if (int64_t id = id_after(path, "/media/"); m == "DELETE" && id >= 0) {
    if (id != 10 && id != 11) return message_reply(404, "Media not found.");
    return {.status = 204};
  }
  if (m == "POST" && path.starts_with("/settings/jobs/") && path.ends_with("/run")) {
    // 15 is the length of "/settings/jobs/" and 4 that of "/run", so
    // "/settings/jobs/plex-sync/run" gives "plex-sync". In "/settings/jobs/run" the two share a
    // slash: the count wraps round, substr stops at the end of the text with "run", and the answer
    // is 404.
    std::string_view job = path.substr(15, path.size() - 15 - 4);
    static constexpr std::string_view kJobs[] = {"sonarr-scan", "radarr-scan", "plex-sync"};
    if (std::find(std::begin(kJobs), std::end(kJobs), job) == std::end(kJobs))
      return message_reply(404, "Job not found.");
    return json_reply(200, object{{"id", job}, {"name", job}, {"running", true}});
  }
  if (m == "GET" && path == "/settings/public")
    return json_reply(200, object{{"initialized", true},
                                  {"applicationTitle", "Seerr"},
                                  {"applicationUrl", "http://seerr.example"},
                                  {"movieEnabled", true},
                                  {"series4kEnabled", false}});
  return message_reply(404, "Not found");
}

}  // namespace vc::apps
