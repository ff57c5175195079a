/*
 * Turns operations on a Radarr or Sonarr server into HTTP calls through one AppClient and decodes
 * the answers. Small helpers build each Call, and TRY hands a failure straight to the caller.
 * Plain reads fill typed records, while objects that are changed and sent back stay raw JSON,
 * because a typed record would drop the keys it does not name. A client holds just its kind and
 * its AppClient, both set at creation, and its methods are const.
 */
#include "apps/arr_client.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vc::apps {
namespace {

constexpr int kQueuePageSize = 250;
// Bounds queue to 20 requests, 20 × 250 = 5000 items at the page size asked for, even if the app's
// total is never reached.
constexpr int kQueueMaxPages = 20;

// Query values are strings, so a flag has to be spelt out.
std::string yes_no(bool b) {
  return b ? "true" : "false";
}

json::array id_array(const std::vector<int64_t>& ids) {
  json::array a;
  a.reserve(ids.size());
  for (int64_t id : ids) a.emplace_back(id);
  return a;
}

// A JSON number as an integer, a fraction cut off; anything else is 0.
int64_t as_int(const json::value* v) {
  // if_contains gives null for a missing key, so callers can pass its result straight in.
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    // Casting a double outside the range of int64_t is undefined. The range ends near 9.223e18, so
    // the cut at 9.2e18 stays inside it; infinity and NaN give 0 too.
    if (!std::isfinite(d) || std::abs(d) > 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool listed(const std::vector<int64_t>& numbers, int64_t n) {
  return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

// The method is left at Call's default, GET. The delete methods reuse this for path and query and
// then overwrite the method.
Call get(std::string path, const Query& query = {}) {
  Call c;
  c.path = std::move(path);
  c.query = encode_query(query);
  return c;
}

// Setting a body also makes the client send a JSON Content-Type, which calls built by get do not
// carry.
Call with_body(std::string method, std::string path, json::value body) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.body = std::move(body);
  return c;
}

}  // namespace

// The result is rebuilt from the parsed URL and not cut from the typed text: the scheme HTTP
// becomes http, and a path "/radarr//" ends as "/radarr". Nothing is sent, so success says only
// that the form is right.
Result<std::string> base_url(std::string_view address) {
  const Error bad = Error::invalid("the address must be http:// or https:// with a host");
  auto u = boost::urls::parse_uri(trim(address));
  if (!u) return fail(bad);
  boost::urls::url url(*u);
  const std::string scheme = to_lower_ascii(url.scheme());
  // "localhost:8989" parses, with "localhost" as its scheme, so it is refused here and not by the
  // parser.
  if ((scheme != "http" && scheme != "https") || url.host().empty()) return fail(bad);
  if (url.has_userinfo())
    return fail(Error::invalid("put the API key in its own field, not in the address"));
  // The app's paths are put after the address, so a query would end up in
  // the middle of every call's address.
  if (url.has_query())
    return fail(
        Error::invalid("the address can't have a query (?…); enter the app's address alone"));
  // A fragment is not sent to a server, so it can be dropped without an error, unlike a query.
  url.remove_fragment();
  url.set_scheme(scheme);
  // The paths put after this start with "/", so one left at the end would be doubled.
  std::string out(url.buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The order of the records decides. With import d2, grab d2 (id 9), import d1, grab d1 (id 5) and
// no path, the result is 9; with a path that only d1's import has, d2's import is passed over and
// the result is 5.
int64_t failed_grab(const std::vector<HistoryRecord>& records, std::string_view imported_path) {
  const HistoryRecord* import = nullptr;
  for (const auto& r : records) {
    // The download id is the only link from an import to its grab, so an import without one is
    // skipped and the search goes on.
    if (r.event_type != "downloadFolderImported" || r.download_id.empty()) continue;
    if (!imported_path.empty()) {
      auto it = r.data.find("importedPath");
      // Only a known, different path rules a record out; one without a path still counts.
      if (it != r.data.end() && !it->second.empty() && it->second != imported_path) continue;
    }
    import = &r;
    break;
  }
  if (import == nullptr) return 0;
  for (const auto& r : records)
    if (r.event_type == "grabbed" && r.download_id == import->download_id) return r.id;
  // This also covers an import whose grab is not among the records.
  return 0;
}

// Works on a copy. For season 1 on, season 2 off and numbers {2}, keep_others leaves both on;
// without it season 1 goes off and season 2 on.
json::value monitor_seasons(const json::value& seasons, const std::vector<int64_t>& numbers,
                            bool keep_others) {
  // The null that callers pass for a missing key becomes an empty list, which can be written back
  // as seasons.
  if (!seasons.is_array()) return json::array{};
  json::array out = seasons.get_array();
  for (auto& e : out) {
    if (!e.is_object()) continue;
    auto& o = e.get_object();
    // A missing or non-numeric seasonNumber reads as 0, so such an entry is treated as season 0.
    bool on = listed(numbers, as_int(o.if_contains("seasonNumber")));
    if (on)
      o["monitored"] = true;
    else if (!keep_others)
      o["monitored"] = false;
  }
  return out;
}

// No season is switched on here: with numbers {2}, a season 1 that was off stays off.
json::value unmonitor_seasons(const json::value& seasons, const std::vector<int64_t>& numbers) {
  if (!seasons.is_array()) return json::array{};
  json::array out = seasons.get_array();
  for (auto& e : out) {
    if (!e.is_object()) continue;
    auto& o = e.get_object();
    if (listed(numbers, as_int(o.if_contains("seasonNumber")))) o["monitored"] = false;
  }
  return out;
}

// Makes no request, so success does not show that the app answers; status does that. The address
// is checked before the kind, and the kind must match exactly: "Radarr" with a capital is unknown.
Result<ArrClient> ArrClient::create(std::string_view kind, std::string_view address,
                                    std::string_view key, std::shared_ptr<httpx::Client> http) {
  auto base = TRY(base_url(address));
  std::string app;
  if (kind == kRadarr)
    app = "Radarr";
  else if (kind == kSonarr)
    app = "Sonarr";
  else
    return fail(Error::invalid(fmt::format("unknown kind \"{}\"", kind)));
  // Blanks around a pasted key would otherwise become part of the header's value.
  AppClient api(std::move(app), base + "/api/v3", std::string(trim(key)), std::move(http),
                kArrMaxBody);
  return ArrClient(std::string(kind), std::move(api));
}

ArrClient ArrClient::patient() const {
  return ArrClient(kind_, api_.patient());
}

// The checks go from an answer that is not the API, to the wrong app, to a reply with no version.
// The wrong app is tested before the version so that the error can name what was found.
Result<SystemStatus> ArrClient::status(const Context& ctx) const {
  SystemStatus s;
  const std::string not_the_app = fmt::format("that address doesn't answer as {}", api_.app());
  if (auto st = api_.send(ctx, get("/system/status"), s); !st) {
    // A page that is not the API: what answers there is not the app.
    if (!foreign_app(st.error()).empty()) return fail(Error::invalid(not_the_app));
    // A failure for which foreign_app gives no text goes up unchanged, with its status.
    return fail(std::move(st).error());
  }
  // The apps write their names with a capital while kind_ is lower case, so case is ignored. An
  // empty name is left to the version check.
  if (!s.app_name.empty() && !iequals_ascii(s.app_name, kind_)) {
    // The detail lets a caller see which app answered without parsing the message.
    auto detail = std::make_shared<OtherApp>();
    detail->seen = s;
    return fail(Error::invalid(fmt::format("that address is {}, not {}", s.app_name, kind_))
                    .with_detail(std::move(detail)));
  }
  // JSON from some other service can decode as well and leave the fields empty; the missing
  // version gives it away.
  if (s.version.empty()) return fail(Error::invalid(not_the_app));
  return s;
}

Result<std::vector<Movie>> ArrClient::movies(const Context& ctx) const {
  std::vector<Movie> out;
  TRY(api_.send(ctx, get("/movie"), out));
  return out;
}

Result<Movie> ArrClient::movie(const Context& ctx, int64_t id) const {
  Movie out;
  TRY(api_.send(ctx, get(fmt::format("/movie/{}", id)), out));
  return out;
}

// Keeps the reply as raw JSON for a later put_object. A 204 leaves v null, which fails as "not an
// object" like any other kind of value.
Result<json::object> ArrClient::read_object(const Context& ctx, const std::string& path) const {
  json::value v;
  TRY(api_.send(ctx, get(path), v));
  if (!v.is_object()) return fail(api_.unexpected(path, Error::invalid("not an object")));
  return std::move(v.get_object());
}

// obj should be the whole object as read, with the changes in it, and not the changed keys alone.
// The app's reply is not decoded.
Status ArrClient::put_object(const Context& ctx, const std::string& path, json::object obj) const {
  TRY(api_.send(ctx, with_body("PUT", path, std::move(obj))));
  return ok();
}

// Takes two requests: the lookup returns the app's own description of the title, which is
// completed here and posted back. The result is the movie as the app stored it, with its new id.
Result<Movie> ArrClient::add_movie(const Context& ctx, int64_t tmdb_id,
                                   std::string_view root_folder, int64_t quality_profile_id) const {
  const std::string lookup = "/movie/lookup/tmdb";
  json::value v;
  TRY(api_.send(ctx, get(lookup, {{"tmdbId", std::to_string(tmdb_id)}}), v));
  if (!v.is_object()) return fail(api_.unexpected(lookup, Error::invalid("not an object")));
  json::object o = std::move(v.get_object());
  o["qualityProfileId"] = quality_profile_id;
  o["rootFolderPath"] = root_folder;
  o["monitored"] = true;
  // The lookup's own value wins; this only fills a gap.
  if (!o.contains("minimumAvailability")) o["minimumAvailability"] = "released";
  // The app is told to search as part of adding, so no separate command follows.
  o["addOptions"] = json::object{{"searchForMovie", true}};
  // The POST makes a new entry, and its id is for the app to give.
  o.erase("id");
  Movie added;
  TRY(api_.send(ctx, with_body("POST", "/movie", std::move(o)), added));
  return added;
}

Status ArrClient::set_movies_monitored(const Context& ctx, const std::vector<int64_t>& ids,
                                       bool monitored) const {
  // The editor takes the ids and the changed field alone, so the movies need not be read first, as
  // a series is in set_series_monitored.
  json::object body{{"movieIds", id_array(ids)}, {"monitored", monitored}};
  TRY(api_.send(ctx, with_body("PUT", "/movie/editor", std::move(body))));
  return ok();
}

Status ArrClient::search_movies(const Context& ctx, const std::vector<int64_t>& ids) const {
  return command(ctx, "MoviesSearch", {{"movieIds", id_array(ids)}});
}

Status ArrClient::delete_movie(const Context& ctx, int64_t id, bool delete_files,
                               bool exclude) const {
  Call c = get(fmt::format("/movie/{}", id),
               {{"addImportExclusion", yes_no(exclude)}, {"deleteFiles", yes_no(delete_files)}});
  c.method = "DELETE";
  TRY(api_.send(ctx, c));
  return ok();
}

Status ArrClient::delete_movie_file(const Context& ctx, int64_t id) const {
  Call c = get(fmt::format("/moviefile/{}", id));
  c.method = "DELETE";
  TRY(api_.send(ctx, c));
  return ok();
}

// Asks for no sort order, so the records come as the app orders them, which matters to
// failed_grab.
Result<std::vector<HistoryRecord>> ArrClient::movie_history(const Context& ctx,
                                                            int64_t movie_id) const {
  std::vector<HistoryRecord> out;
  TRY(api_.send(ctx, get("/history/movie", {{"movieId", std::to_string(movie_id)}}), out));
  return out;
}

Result<std::vector<Series>> ArrClient::series(const Context& ctx) const {
  std::vector<Series> out;
  TRY(api_.send(ctx, get("/series"), out));
  return out;
}

Result<Series> ArrClient::series_by_id(const Context& ctx, int64_t id) const {
  Series out;
  TRY(api_.send(ctx, get(fmt::format("/series/{}", id)), out));
  return out;
}

// Looks the series up, completes the first hit and posts it. Of the seasons the app lists, those
// in the argument are monitored and the rest are not; a number the app does not list adds nothing.
Result<Series> ArrClient::add_series(const Context& ctx, int64_t tvdb_id,
                                     std::string_view root_folder, int64_t quality_profile_id,
                                     const std::vector<int64_t>& seasons) const {
  const std::string lookup = "/series/lookup";
  json::value v;
  TRY(api_.send(ctx, get(lookup, {{"term", fmt::format("tvdb:{}", tvdb_id)}}), v));
  if (!v.is_array() && !v.is_null())
    return fail(api_.unexpected(lookup, Error::invalid("not a list")));
  // No hit is a valid answer of the app, so it becomes a 404 that is_not_found recognises. Null,
  // which v also keeps on a 204, counts as no hit.
  if (v.is_null() || v.get_array().empty())
    return fail(
        app_error("Sonarr", 404, fmt::format("Sonarr found no series with TVDB ID {}", tvdb_id)));
  json::value& first = v.get_array().front();
  if (!first.is_object()) return fail(api_.unexpected(lookup, Error::invalid("not an object")));
  json::object o = std::move(first.get_object());
  o["qualityProfileId"] = quality_profile_id;
  o["rootFolderPath"] = root_folder;
  o["monitored"] = true;
  o["seasonFolder"] = true;
  const json::value* have = o.if_contains("seasons");
  // The apps:: prefix is needed because the member function of the same name hides the free one.
  // Asking for {1} out of seasons 0, 1 and 2 leaves 0 and 2 off.
  o["seasons"] = apps::monitor_seasons(have ? *have : json::value(), seasons, false);
  o["addOptions"] =
      json::object{{"ignoreEpisodesWithFiles", true}, {"searchForMissingEpisodes", true}};
  o.erase("id");
  Series added;
  TRY(api_.send(ctx, with_body("POST", "/series", std::move(o)), added));
  return added;
}

// Reads the series, rewrites its flags and puts the whole object back, so it takes two requests,
// and a failed read means that nothing is written.
Status ArrClient::monitor_seasons(const Context& ctx, int64_t series_id,
                                  const std::vector<int64_t>& seasons, bool monitor) const {
  const std::string path = fmt::format("/series/{}", series_id);
  json::object o = TRY(read_object(ctx, path));
  const json::value* have = o.if_contains("seasons");
  // This is a copy because setting o["monitored"] may add a key and move the object's entries,
  // which would leave the pointer dangling.
  const json::value current = have ? *have : json::value();
  if (monitor) {
    // The series' own flag goes on with its seasons; switching seasons off leaves it as it was.
    o["monitored"] = true;
    o["seasons"] = apps::monitor_seasons(current, seasons, true);
  } else {
    o["seasons"] = unmonitor_seasons(current, seasons);
  }
  return put_object(ctx, path, std::move(o));
}

// Gives the series and its seasons the same flag, so switching a series on also switches on
// seasons that were off before.
Status ArrClient::set_series_monitored(const Context& ctx, int64_t series_id,
                                       bool monitored) const {
  const std::string path = fmt::format("/series/{}", series_id);
  json::object o = TRY(read_object(ctx, path));
  o["monitored"] = monitored;
  // The pointer is taken after the assignment above, which may move the object's entries.
  if (auto* s = o.if_contains("seasons"); s && s->is_array())
    for (auto& e : s->get_array())
      if (e.is_object()) e.get_object()["monitored"] = monitored;
  return put_object(ctx, path, std::move(o));
}

Result<std::vector<Episode>> ArrClient::episodes(const Context& ctx, int64_t series_id) const {
  std::vector<Episode> out;
  TRY(api_.send(ctx, get("/episode", {{"seriesId", std::to_string(series_id)}}), out));
  return out;
}

Status ArrClient::set_episodes_monitored(const Context& ctx, const std::vector<int64_t>& ids,
                                         bool monitored) const {
  // With nothing to change, this succeeds without a request.
  if (ids.empty()) return ok();
  json::object body{{"episodeIds", id_array(ids)}, {"monitored", monitored}};
  TRY(api_.send(ctx, with_body("PUT", "/episode/monitor", std::move(body))));
  return ok();
}

Status ArrClient::search_episodes(const Context& ctx, const std::vector<int64_t>& ids) const {
  // An empty list fails here, unlike in set_episodes_monitored, because success would say that a
  // search had started.
  if (ids.empty()) return fail(Error::invalid("no episodes to search for"));
  return command(ctx, "EpisodeSearch", {{"episodeIds", id_array(ids)}});
}

Status ArrClient::search_season(const Context& ctx, int64_t series_id, int64_t season) const {
  return command(ctx, "SeasonSearch", {{"seriesId", series_id}, {"seasonNumber", season}});
}

Result<std::vector<EpisodeFile>> ArrClient::episode_files(const Context& ctx,
                                                          int64_t series_id) const {
  std::vector<EpisodeFile> out;
  TRY(api_.send(ctx, get("/episodefile", {{"seriesId", std::to_string(series_id)}}), out));
  return out;
}

Status ArrClient::delete_episode_files(const Context& ctx, const std::vector<int64_t>& ids) const {
  if (ids.empty()) return ok();
  json::object body{{"episodeFileIds", id_array(ids)}};
  // This DELETE carries its ids in a body, so it is not built from get like the other deletes.
  TRY(api_.send(ctx, with_body("DELETE", "/episodefile/bulk", std::move(body))));
  return ok();
}

Status ArrClient::delete_series(const Context& ctx, int64_t id, bool delete_files,
                                bool exclude) const {
  // The key is addImportListExclusion here but addImportExclusion in delete_movie, so the two
  // queries can't be shared.
  Call c = get(fmt::format("/series/{}", id), {{"addImportListExclusion", yes_no(exclude)},
                                               {"deleteFiles", yes_no(delete_files)}});
  c.method = "DELETE";
  TRY(api_.send(ctx, c));
  return ok();
}

namespace {
// These records live in an unnamed namespace, so they declare the apps' key
// case for themselves.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// Takes only the list out of the app's page; episode_history asks for a single page and needs no
// total.
struct HistoryPage {
  std::vector<HistoryRecord> records;
};
BOOST_DESCRIBE_STRUCT(HistoryPage, (), (records))

struct QueuePage {
  // Read from totalRecords. When the app leaves it out, the 0 ends queue after its first page.
  int64_t total_records = 0;
  std::vector<QueueItem> records;
};
BOOST_DESCRIBE_STRUCT(QueuePage, (), (total_records, records))
}  // namespace

Result<std::vector<HistoryRecord>> ArrClient::episode_history(const Context& ctx,
                                                              int64_t episode_id) const {
  // One request brings up to 50 records, newest first, so that failed_grab meets the latest import
  // before older ones.
  HistoryPage page;
  TRY(api_.send(ctx,
                get("/history", {{"episodeId", std::to_string(episode_id)},
                                 {"pageSize", "50"},
                                 {"sortDirection", "descending"},
                                 {"sortKey", "date"}}),
                page));
  return std::move(page.records);
}

Result<std::vector<ExtraFile>> ArrClient::extra_files(const Context& ctx, int64_t id) const {
  std::vector<ExtraFile> out;
  // create admits two kinds only, so what is not Radarr is Sonarr.
  const std::string key = kind_ == kRadarr ? "movieId" : "seriesId";
  TRY(api_.send(ctx, get("/extrafile", {{key, std::to_string(id)}}), out));
  return out;
}

Result<std::vector<QueueItem>> ArrClient::queue(const Context& ctx) const {
  std::vector<QueueItem> out;
  for (int page = 1; page <= kQueueMaxPages; ++page) {
    QueuePage p;
    TRY(api_.send(ctx,
                  get("/queue", {{"page", std::to_string(page)},
                                 {"pageSize", std::to_string(kQueuePageSize)}}),
                  p));
    // An empty page ends the loop even if the total claims more; otherwise requests would go on up
    // to the page limit.
    if (p.records.empty()) break;
    for (auto& r : p.records) out.push_back(std::move(r));
    // With 600 items the list grows to 250, 500 and 600, and page 3 is the last one asked for.
    if (static_cast<int64_t>(out.size()) >= p.total_records) break;
  }
  return out;
}

// The id belongs in the path and there is no body, so the Call is filled by hand; with_body would
// add one. failed_grab yields an id that fits.
Status ArrClient::mark_failed(const Context& ctx, int64_t history_id) const {
  Call c;
  c.method = "POST";
  c.path = fmt::format("/history/failed/{}", history_id);
  TRY(api_.send(ctx, c));
  return ok();
}

// For search_season the body is name, seriesId and seasonNumber side by side in one object. A
// field called "name" would replace the command's name. Success means that the app took the
// command, not that its work is done.
Status ArrClient::command(const Context& ctx, std::string_view name,
                          const json::object& fields) const {
  json::object body{{"name", name}};
  for (const auto& kv : fields) body[kv.key()] = kv.value();
  TRY(api_.send(ctx, with_body("POST", "/command", std::move(body))));
  return ok();
}

Result<std::vector<RootFolder>> ArrClient::root_folders(const Context& ctx) const {
  std::vector<RootFolder> out;
  TRY(api_.send(ctx, get("/rootfolder"), out));
  return out;
}

Result<std::vector<QualityProfile>> ArrClient::quality_profiles(const Context& ctx) const {
  std::vector<QualityProfile> out;
  TRY(api_.send(ctx, get("/qualityprofile"), out));
  return out;
}

Result<MediaManagement> ArrClient::media_management(const Context& ctx) const {
  MediaManagement out;
  TRY(api_.send(ctx, get("/config/mediamanagement"), out));
  return out;
}

// Picks the entry made earlier or else the app's template, then treats both alike: event switches
// first, then address and login. Whether the object still has a numeric id decides at the end
// between updating and creating.
Status ArrClient::connect_webhook(const Context& ctx, std::string_view hook_url,
                                  std::string_view user, std::string_view password) const {
  // A missing key or a value that is not a string counts as no match.
  auto is_text = [](const json::object& o, std::string_view key, std::string_view want) {
    const json::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() && v->get_string() == want;
  };
  json::value all;
  TRY(api_.send(ctx, get("/notification"), all));
  std::optional<json::object> hook;
  if (all.is_array())
    for (auto& e : all.get_array())
      if (e.is_object() && is_text(e.get_object(), "implementation", "Webhook") &&
          is_text(e.get_object(), "name", "VellumCast")) {
        hook = std::move(e.get_object());
        break;
      }
  // Reached when no entry matches, and also when the reply was not a list.
  if (!hook) {
    json::value schema;
    TRY(api_.send(ctx, get("/notification/schema"), schema));
    if (schema.is_array())
      for (auto& e : schema.get_array())
        if (e.is_object() && is_text(e.get_object(), "implementation", "Webhook")) {
          hook = std::move(e.get_object());
          break;
        }
    if (!hook) return fail(Error::invalid("this version has no webhook connection"));
    (*hook)["name"] = "VellumCast";
    // A numeric id left from the template would turn the POST at the end into a PUT.
    hook->erase("id");
  }

  // Every switch the app supports goes on, but not the app's own health,
  // update and manual-intervention news, which the server has no use for.
  static constexpr std::string_view kOff[] = {"onHealthIssue", "onHealthRestored",
                                              "onApplicationUpdate", "onManualInteractionRequired"};
  // Only values are changed and no key is added, so the iteration and the pointers into the object
  // stay valid.
  for (auto& kv : *hook) {
    std::string_view key = kv.key();
    if (!key.starts_with("on") || key.size() < 3 || !kv.value().is_bool()) continue;
    // "onGrab" gives "supportsonGrab"; raising the letter at index 8, just after "supports", makes
    // it "supportsOnGrab".
    std::string partner = "supports" + std::string(key);
    partner[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(partner[8])));
    const json::value* supported = hook->if_contains(partner);
    // A switch whose support is not stated keeps its value.
    if (supported == nullptr || !supported->is_bool()) continue;
    bool off = std::find(std::begin(kOff), std::end(kOff), key) != std::end(kOff);
    // An event the app does not support is switched off, even if it was on before.
    kv.value() = off ? false : supported->get_bool();
  }
  // Each entry is an object with a name and a value. Names not handled below keep their value, and
  // a field the list lacks is not added.
  if (auto* fields = hook->if_contains("fields"); fields && fields->is_array()) {
    for (auto& f : fields->get_array()) {
      if (!f.is_object()) continue;
      auto& o = f.get_object();
      const json::value* n = o.if_contains("name");
      if (n == nullptr || !n->is_string()) continue;
      std::string_view name = n->get_string();
      if (name == "url")
        o["value"] = hook_url;
      else if (name == "method")
        o["value"] = 1;
      else if (name == "username")
        o["value"] = user;
      else if (name == "password")
        o["value"] = password;
    }
  }
  const json::value* id = hook->if_contains("id");
  // The template lost its id above, so a number here means that the entry was found in the app's
  // list.
  if (id != nullptr && id->is_number())
    return put_object(ctx, fmt::format("/notification/{}", as_int(id)), std::move(*hook));
  TRY(api_.send(ctx, with_body("POST", "/notification", std::move(*hook))));
  return ok();
}

}  // namespace vc::apps
