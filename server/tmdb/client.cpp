/*
 * Fetches film and show data from TMDB's HTTP API. Each endpoint method builds a path and its
 * parameters and hands them to get_as, which has get fetch and parse the JSON and then converts it
 * to the endpoint's type. get takes one copy of the key under mu_, waits on the limiter before
 * every send, retries a few kinds of failure and turns the rest into errors. The two certification
 * functions at the end send nothing: they pick a country's rating out of replies already fetched.
 */
#include "tmdb/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/io.h"
#include "base/text.h"

namespace vc::tmdb {

namespace {

constexpr httpx::ServiceDefaults kService{
    .base_url = kDefaultBaseURL, .rate = 20, .burst = 10, .timeout = std::chrono::seconds(20)};
constexpr Duration kDefaultBackoff = std::chrono::seconds(1);

// Version 4 read access tokens are JSON Web Tokens, whose text always begins
// with the encoding of '{"'.
bool is_bearer_token(std::string_view key) {
  return key.size() >= 3 && key.substr(0, 3) == "eyJ";
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// past 127 could give.
bool form_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Appends one byte as % and two hex digits, high half first: '/' is 0x2F, so the indexes are 2 and
// 15 and the result is "%2F". The byte must be unsigned for the shift to stay within kHex.
void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Escapes for a query string, byte by byte, so a UTF-8 letter becomes several escapes: "a b&c"
// gives "a+b%26c", and the two bytes C3 A9 give "%C3%A9". The '+' for a space holds only in a
// query; paths use escape_path_segment.
std::string form_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (form_unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      percent(out, c);
  }
  return out;
}

std::function<double()> default_random() {
  struct Source {
    std::mutex mu;
    std::mt19937_64 engine{std::random_device{}()};
  };
  // Shared because std::function must be copyable and a mutex is not. Copies of the function, such
  // as the one verify gives its probe, draw from the same engine under the same lock.
  auto src = std::make_shared<Source>();
  return [src] {
    std::lock_guard lock(src->mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(src->engine);
  };
}

// The error for a sleep cut short: the context's own one, or kCanceled when it reports none.
Error context_error(const Context& ctx) {
  return ctx.err().value_or(Error(kCanceled));
}

// The configuration reply, read only to tell that TMDB accepted a key: its
// "images" must be an object.
struct Configuration {
  std::map<std::string, json::value> images;
};
BOOST_DESCRIBE_STRUCT(Configuration, (), (images))

}  // namespace

// ---- Encoding --------------------------------------------------------------

std::string encode_query(const Params& params) {
  std::string out;
  for (const auto& [key, values] : params) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += form_escape(key);
      out.push_back('=');
      out += form_escape(v);
    }
  }
  return out;
}

// Unlike form_escape, keeps the marks a path segment may hold and writes a space as "%20". '/',
// '?' and '%' are escaped, so an id stays one segment: "a/b c" gives "a%2Fb%20c".
std::string escape_path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (form_unreserved(c) ||
        std::string_view("$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      percent(out, c);
  }
  return out;
}

// ---- Client ----------------------------------------------------------------

std::unique_ptr<Client> Client::new_with(Options options) {
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

// Members are initialised in the order the class declares them, so clock_ must stay declared
// before link_, whose initialiser dereferences it. A zero or negative backoff means the default
// second. A clock passed in is kept by pointer and must outlive the client.
Client::Client(Options o)
    : api_key_(std::string(trim(o.key))),
      backoff_(o.backoff > Duration::zero() ? o.backoff : kDefaultBackoff),
      clock_(o.clock ? o.clock : &system_clock()),
      random_(o.random ? std::move(o.random) : default_random()),
      link_(httpx::service_link(std::move(o.base_url), std::move(o.http), std::move(o.limiter),
                                *clock_, kService)) {}

std::string Client::key() const {
  std::shared_lock lock(mu_);
  return api_key_;
}

// Trims before locking, so readers wait only for the move. A request under way keeps the copy of
// the key it took; a blank key makes later requests fail with kErrNoApiKey.
void Client::set_api_key(std::string_view key) {
  std::string k(trim(key));
  std::unique_lock lock(mu_);
  api_key_ = std::move(k);
}

// Tries the key on a temporary client, leaving this one's key alone. The probe takes over this
// client's limiter, so its requests count against the same limit.
Status Client::verify(const Context& ctx, std::string_view key) const {
  Options o;
  o.key = std::string(key);
  o.base_url = link_.base_url;
  o.limiter = link_.limiter;
  o.backoff = backoff_;
  o.http = link_.http;
  o.clock = clock_;
  o.random = random_;
  auto probe = new_with(std::move(o));
  TRY(probe->get_as<Configuration>(ctx, "/configuration"));
  return ok();
}

// Doubles the base per attempt, then spreads it from half to just under one and a half times: with
// a 1 s base, attempt 1 has d = 2 s and waits from 1 s up to 3 s. The clamp holds a supplied
// random function to that range.
Duration Client::backoff_for(int attempt) const {
  Duration d = backoff_ * (int64_t{1} << attempt);
  double r = std::clamp(random_(), 0.0, std::nextafter(1.0, 0.0));
  return d / 2 + std::chrono::duration_cast<Duration>(d * r);
}

Result<json::value> Client::get(const Context& ctx, const std::string& path, Params params) const {
  const std::string key = this->key();
  if (key.empty()) return fail(kErrNoApiKey);
  const bool bearer = is_bearer_token(key);
  // Replaces any api_key the caller put in params; a bearer token goes in a header instead and
  // stays out of the address.
  if (!bearer) params["api_key"] = {key};
  const std::string url = link_.base_url + path + "?" + encode_query(params);

  httpx::Request req;
  req.url = url;
  req.headers.push_back({"Accept", "application/json"});
  if (bearer) req.headers.push_back({"Authorization", "Bearer " + key});
  req.max_body = kMaxReplyBytes;
  // The key travels in the address or a header: a redirect is answered as
  // an error, never followed, so the key reaches only the configured address.
  req.max_redirects = 0;

  // Sleeps between attempts; when the context ends first, TRY at the call leaves get with that
  // error, so no further request is sent.
  auto pause = [&](Duration d) -> Status {
    if (!clock_->sleep(ctx, d)) return fail(context_error(ctx));
    return ok();
  };

  // One counter serves every kind of retry: a timeout is retried only at attempt 0, a 5xx at 0 and
  // 1, a 429 at 0 to 2, so there are at most four sends. After two 429s, a 500 arrives at attempt
  // 2 and is final.
  for (int attempt = 0;; ++attempt) {
    TRY(link_.limiter->wait(ctx));
    // New for each attempt, so the check below for a partly read body sees this attempt's bytes
    // only.
    io::StringWriter body;
    auto res = link_.http->send_to(ctx, req, body);
    if (!res) {
      const Error& err = res.error();
      // Tested before the partial body below, since a reply over the limit may have delivered
      // bytes too and would otherwise be reported as a failed read.
      if (err.is(httpx::kErrTooLarge) || err.is(ErrorKind::TooLarge))
        return fail(httpx::too_large(kMaxReplyBytes).wrap("tmdb: read " + path));
      // Part of the body arrived: TMDB answered and reading its reply
      // failed, which is never retried.
      if (!body.str().empty()) return fail(httpx::redact(err).wrap("tmdb: read " + path));
      // A context that is already done may be the cause of the timeout itself, so trying again
      // would be pointless.
      if (attempt == 0 && !ctx.done() && err.is(ErrorKind::Timeout)) {
        TRY(pause(backoff_for(0)));
        continue;
      }
      // The client already strips the query (and so the key) from the address.
      return fail(httpx::redact(err).wrap("tmdb"));
    }
    httpx::Response& reply = *res;
    reply.body = body.take();
    // Only 200 is a success; other statuses without a branch of their own, such as 204 or 400, end
    // in the error at the bottom.
    if (reply.status == 200) {
      auto v = json::parse(reply.body);
      if (!v) return fail(std::move(v).error().wrap("tmdb: decode " + path));
      return std::move(*v);
    }
    if (reply.status == 401) return fail(kErrInvalidApiKey);
    if (reply.status == 404) return fail(kErrNotFound);
    if (reply.status == 429 && attempt < 3) {
      // The current time is passed because Retry-After may hold a date instead of seconds. Without
      // a usable header the wait is twice the base, with no random part.
      auto wait = httpx::retry_after(reply.header("Retry-After"), clock_->now(), kMaxRetryAfter);
      TRY(pause(wait ? *wait : 2 * backoff_));
      continue;
    }
    if (reply.status >= 500 && attempt < 2) {
      TRY(pause(backoff_for(attempt)));
      continue;
    }
    // Stays empty when the body is not a JSON object or has no text under status_message; the
    // error then still names the path and status.
    std::string message;
    if (auto body = json::parse(reply.body); body && body->is_object()) {
      if (auto* m = body->get_object().if_contains("status_message"); m && m->is_string())
        message = std::string(m->get_string());
    }
    Error refused(ErrorKind::Unavailable,
                  fmt::format("tmdb: {} returned {}: {}", path, reply.status, message));
    // Reached only once the 429 retries are used up; the Outage detail lets callers tell this from
    // other refusals, which share the same error kind.
    if (reply.status == 429)
      return fail(std::move(refused).with_detail(std::make_shared<Outage>()));
    return fail(std::move(refused));
  }
}

// Errors from get pass through unchanged; only a failed conversion is wrapped here. As the
// template's body is in this source file, other files cannot instantiate it for new types.
template <class T>
Result<T> Client::get_as(const Context& ctx, const std::string& path, Params params) const {
  auto v = TRY(get(ctx, path, std::move(params)));
  T out{};
  auto st = json::from_value(v, out);
  if (!st) return fail(std::move(st).error().wrap("tmdb: decode " + path));
  return out;
}

// ---- Title endpoints ---------------------------------------------------------

namespace {

// These structs are the outer objects of replies, from which the methods below hand on just the
// inner list or value. Their member names are the JSON names, so renaming one changes what is
// read.
struct MovieSearch {
  std::vector<MovieResult> results;
  int64_t total_results = 0;
};
BOOST_DESCRIBE_STRUCT(MovieSearch, (), (results, total_results))

struct TVSearch {
  std::vector<TVResult> results;
  int64_t total_results = 0;
};
BOOST_DESCRIBE_STRUCT(TVSearch, (), (results, total_results))

struct ExternalIDs {
  int64_t tvdb_id = 0;
};
BOOST_DESCRIBE_STRUCT(ExternalIDs, (), (tvdb_id))

struct EpisodeGroupList {
  std::vector<EpisodeGroupSummary> results;
};
BOOST_DESCRIBE_STRUCT(EpisodeGroupList, (), (results))

struct Images {
  std::vector<Poster> posters;
};
BOOST_DESCRIBE_STRUCT(Images, (), (posters))

std::string num(int64_t n) {
  return std::to_string(n);
}

}  // namespace

Result<std::vector<MovieResult>> Client::search_movies(const Context& ctx, std::string_view query,
                                                       int year) const {
  Params p{{"query", {std::string(query)}}, {"include_adult", {"false"}}};
  // Zero or a negative year searches all years.
  if (year > 0) p["year"] = {num(year)};
  auto r = TRY(get_as<MovieSearch>(ctx, "/search/movie", std::move(p)));
  return std::move(r.results);
}

Result<std::vector<TVResult>> Client::search_tv(const Context& ctx, std::string_view query,
                                                int year) const {
  Params p{{"query", {std::string(query)}}, {"include_adult", {"false"}}};
  // The show search has its own name for the year filter, unlike the film search.
  if (year > 0) p["first_air_date_year"] = {num(year)};
  auto r = TRY(get_as<TVSearch>(ctx, "/search/tv", std::move(p)));
  return std::move(r.results);
}

Result<Movie> Client::get_movie(const Context& ctx, int64_t id) const {
  // append_to_response brings the related lists inside the one reply, sparing a request, and a
  // limiter wait, for each.
  return get_as<Movie>(
      ctx, "/movie/" + num(id),
      {{"append_to_response", {"credits,release_dates,videos,keywords,recommendations"}},
       {"include_video_language", {"en,null"}}});
}

Result<TVShow> Client::get_tv(const Context& ctx, int64_t id) const {
  return get_as<TVShow>(
      ctx, "/tv/" + num(id),
      {{"append_to_response", {"credits,content_ratings,keywords,recommendations"}}});
}

Result<Season> Client::get_season(const Context& ctx, int64_t show_id, int64_t number) const {
  return get_as<Season>(ctx, fmt::format("/tv/{}/season/{}", show_id, number));
}

Result<Score> Client::get_score(const Context& ctx, std::string_view kind, int64_t id) const {
  // Any kind other than "show" is asked for as a film, an empty one included.
  return get_as<Score>(ctx, (kind == "show" ? "/tv/" : "/movie/") + num(id));
}

Result<Videos> Client::get_movie_videos(const Context& ctx, int64_t id) const {
  return get_as<Videos>(ctx, "/movie/" + num(id) + "/videos",
                        {{"include_video_language", {"en,null"}}});
}

Result<ReleaseDates> Client::get_movie_release_dates(const Context& ctx, int64_t id) const {
  return get_as<ReleaseDates>(ctx, "/movie/" + num(id) + "/release_dates");
}

Result<ContentRatings> Client::get_tv_content_ratings(const Context& ctx, int64_t id) const {
  return get_as<ContentRatings>(ctx, "/tv/" + num(id) + "/content_ratings");
}

Result<int64_t> Client::tvdb_id(const Context& ctx, int64_t id) const {
  auto r = TRY(get_as<ExternalIDs>(ctx, "/tv/" + num(id) + "/external_ids"));
  return r.tvdb_id;
}

Result<FindResults> Client::find(const Context& ctx, std::string_view external_id,
                                 std::string_view source) const {
  // The id goes into the path and the source into the query, so each gets its own escaping; get_as
  // escapes the query part.
  return get_as<FindResults>(ctx, "/find/" + escape_path_segment(external_id),
                             {{"external_source", {std::string(source)}}});
}

Result<std::vector<EpisodeGroupSummary>> Client::get_episode_groups(const Context& ctx,
                                                                    int64_t show_id) const {
  auto r = TRY(get_as<EpisodeGroupList>(ctx, fmt::format("/tv/{}/episode_groups", show_id)));
  return std::move(r.results);
}

Result<EpisodeGroup> Client::get_episode_group(const Context& ctx,
                                               std::string_view group_id) const {
  return get_as<EpisodeGroup>(ctx, "/tv/episode_group/" + escape_path_segment(group_id));
}

Result<std::vector<Poster>> Client::posters(const Context& ctx, const std::string& path) const {
  auto r = TRY(get_as<Images>(ctx, path));
  return std::move(r.posters);
}

Result<std::vector<Poster>> Client::get_movie_posters(const Context& ctx, int64_t id) const {
  return posters(ctx, "/movie/" + num(id) + "/images");
}

Result<std::vector<Poster>> Client::get_tv_posters(const Context& ctx, int64_t id) const {
  return posters(ctx, "/tv/" + num(id) + "/images");
}

Result<std::vector<Poster>> Client::get_season_posters(const Context& ctx, int64_t show_id,
                                                       int64_t number) const {
  return posters(ctx, fmt::format("/tv/{}/season/{}/images", show_id, number));
}

Result<CollectionDetails> Client::get_collection(const Context& ctx, int64_t id) const {
  return get_as<CollectionDetails>(ctx, "/collection/" + num(id));
}

// ---- Certifications ----------------------------------------------------------

std::string certification(const ReleaseDates& dates, std::string_view country) {
  // Only the first entry for the country is looked at, ignoring ASCII case.
  auto it = std::find_if(dates.results.begin(), dates.results.end(), [&](const CountryReleases& r) {
    return iequals_ascii(r.country, country);
  });
  if (it == dates.results.end()) return {};
  // A first pass wants a non-blank certification of type 3, a second takes the first non-blank of
  // any type: type 1 "PG" then type 3 " R " gives "R", but "PG" if the type 3 one is blank.
  // Nothing usable gives an empty string.
  for (const auto& rel : it->releases) {
    auto c = trim(rel.certification);
    if (!c.empty() && rel.type == 3) return std::string(c);
  }
  for (const auto& rel : it->releases) {
    auto c = trim(rel.certification);
    if (!c.empty()) return std::string(c);
  }
  return {};
}

// The first entry for the country decides, even when its rating is blank; no match also gives an
// empty string, so callers cannot tell the two apart.
std::string certification(const ContentRatings& ratings, std::string_view country) {
  for (const auto& r : ratings.results)
    if (iequals_ascii(r.country, country)) return std::string(trim(r.rating));
  return {};
}

}  // namespace vc::tmdb
