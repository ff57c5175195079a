/*
 * Sends requests to the MDBList API under one key and keeps what the replies say about that key
 * and its daily quota. Both call() and verify() go through send(), which adds the key, waits for
 * the limiter, lets exchange() follow redirects and turns the reply into JSON or an error. call()
 * adds the handling of a refused key on top, and scores() uses call() and has read_title() check
 * each element. The key, its refused mark, the quota and the daily allowance are shared between
 * threads under mu_, which is never held while a request runs.
 */
#include "mdblist/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cmath>
#include <mutex>

#include "base/io.h"
#include "base/text.h"

namespace vc::mdblist {
namespace {

constexpr httpx::ServiceDefaults kService{
    .base_url = kDefaultBaseURL, .rate = 2, .burst = 4, .timeout = std::chrono::seconds(20)};
constexpr int kMaxRedirects = 10;
constexpr Duration kMaxLimitWait = std::chrono::hours(24);
// Used when a limit that isn't daily comes without a positive Retry-After.
constexpr Duration kShortLimitWait = std::chrono::seconds(60);
// A source name we store and send on: MDBList's own names are short
// lower-case words, and a reply is outside input.
constexpr size_t kMaxSourceName = 32;
constexpr size_t kMaxScoresPerTitle = 32;

// The wait goes both on the error itself and in the LimitError detail, where limit_of() finds it
// together with the daily flag.
Error limit_error(Duration retry_after, bool daily) {
  auto detail = std::make_shared<LimitError>();
  detail->retry_after = retry_after;
  detail->daily = daily;
  std::string text = daily ? "MDBList's daily request limit is used up"
                           : "MDBList is turning requests away for a while";
  return Error(ErrorKind::Throttled, std::move(text))
      .with_retry_after(retry_after)
      .with_detail(std::move(detail));
}

// Built from the sentinel, so a caller can test for kErrUnreadable while the message tells which
// part failed and why.
Error unreadable(std::string_view what, std::string_view why) {
  return Error(kErrUnreadable)
      .with_message(fmt::format("{}: decode {}: {}", kErrUnreadable.message, what, why));
}

// Double quotes around a value are MDBList's, not part of the number.
std::string_view unquoted(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Expects a name already in lower case: "imdb" passes, "Imdb" and a name of 33 characters don't.
bool valid_source_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxSourceName) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Null only when the key is absent; a member that is present as JSON null gives a pointer to a
// null value, so callers test for both.
const json::value* member(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// The redirects exchange() may follow; other 3xx statuses, such as 304, go back to send() as
// ordinary replies.
bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const LimitError* limit_of(const Error& err) {
  return err.as<LimitError>();
}

// ---- Lenient values --------------------------------------------------------

Int read_int(const json::value& raw) {
  // An empty result is 0 here, so a caller can't tell a missing number from a real zero;
  // read_number() keeps the two apart.
  if (raw.is_int64()) return {raw.get_int64()};
  if (raw.is_uint64())
    return {static_cast<int64_t>(std::min<uint64_t>(raw.get_uint64(), INT64_MAX))};
  if (raw.is_double()) {
    // Cuts toward zero: 7.9 gives 7 and -7.9 gives -7. The bound of 9e18 stays inside int64_t,
    // because casting a double outside its range is undefined behaviour.
    const double d = std::trunc(raw.get_double());
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return {};
    return {static_cast<int64_t>(d)};
  }
  if (!raw.is_string()) return {};
  const std::string_view s = unquoted(raw.get_string());
  if (s.empty() || s == "null") return {};
  // Whole numbers are tried first to stay exact, since a double can't hold every integer above
  // 2^53. Text such as "12.7" falls through to the double and gives 12.
  if (auto n = parse_int(s)) return {*n};
  if (auto d = parse_double(s); d && std::isfinite(*d) && std::fabs(*d) < 9e18)
    return {static_cast<int64_t>(std::trunc(*d))};
  return {};
}

Number read_number(const json::value& raw) {
  if (raw.is_int64()) return {static_cast<double>(raw.get_int64())};
  if (raw.is_uint64()) return {static_cast<double>(raw.get_uint64())};
  if (raw.is_double()) return {raw.get_double()};
  if (!raw.is_string()) return {};
  const std::string_view s = unquoted(raw.get_string());
  if (s.empty() || s == "null") return {};
  // Text that parses to infinity or NaN counts as no value, so later comparisons with 0 stay
  // meaningful.
  if (auto d = parse_double(s); d && std::isfinite(*d)) return {*d};
  return {};
}

Text read_text(const json::value& raw) {
  if (raw.is_string()) return {std::string(raw.get_string())};
  return {};
}

json::value vc_to_json(const Int& x) {
  return json::value(x.v);
}
Status vc_from_json(const json::value& v, Int& out) {
  out = read_int(v);
  return ok();
}
json::value vc_to_json(const Number& x) {
  // An absent number is written as null, which read_number() reads back as absent, not as 0.
  return x.v ? json::value(*x.v) : json::value(nullptr);
}
Status vc_from_json(const json::value& v, Number& out) {
  out = read_number(v);
  return ok();
}
json::value vc_to_json(const Text& x) {
  return json::value(x.v);
}
Status vc_from_json(const json::value& v, Text& out) {
  out = read_text(v);
  return ok();
}

// ---- Times -----------------------------------------------------------------

Time next_midnight_utc(Time t) {
  // The date must be taken in UTC, or the day could be off by one near midnight. UTC has no clock
  // changes, so adding 24 hours lands on the next midnight.
  const Time u = t.utc();
  return Time::from_civil(u.year(), u.month(), u.day()).add(std::chrono::hours(24));
}

std::optional<Time> parse_reset(std::string_view value, Time now) {
  auto n = parse_int(trim(value));
  if (!n || *n <= 0) return std::nullopt;
  // "3600" means an hour from now, while "1700000000" is taken as a Unix time. Exactly 1000000000
  // still counts as seconds from now.
  if (*n > 1000000000) return Time::from_unix(*n);
  return now.add(std::chrono::seconds(*n));
}

// ---- Client ----------------------------------------------------------------

std::unique_ptr<Client> Client::create(Options options) {
  // The constructor is private, so std::make_unique couldn't reach it.
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

// link_ is given *clock_, so clock_ must stay declared before link_ in the class: members are
// initialised in declaration order.
Client::Client(Options o)
    : key_(std::string(trim(o.key))),
      clock_(o.clock ? o.clock : &system_clock()),
      link_(httpx::service_link(std::move(o.base_url), std::move(o.http), std::move(o.limiter),
                                *clock_, kService)) {}

std::string Client::key() const {
  std::shared_lock lock(mu_);
  return key_;
}

void Client::set_key(std::string_view key) {
  std::string k(trim(key));
  std::unique_lock lock(mu_);
  // Both sides are trimmed, so the same key with spaces around it keeps its quota. The numbers
  // belong to the key's account and say nothing about another one.
  if (k != key_) {
    quota_ = {};
    per_day_ = 0;
  }
  key_ = std::move(k);
  // With the mark gone, the next refusal makes call() ask /user again, even when the same key was
  // installed once more.
  refused_.clear();
}

bool Client::refused() const {
  std::shared_lock lock(mu_);
  // Both strings start out empty and would compare equal, so a client without a key must be ruled
  // out first.
  return !key_.empty() && key_ == refused_;
}

std::pair<Quota, bool> Client::quota() const {
  const Time now = clock_->now();
  std::shared_lock lock(mu_);
  return {quota_, !quota_.at.is_zero() && now < quota_.reset};
}

int64_t Client::per_day() const {
  std::shared_lock lock(mu_);
  return per_day_;
}

void Client::spend() {
  std::unique_lock lock(mu_);
  // Stops at 0, which is also the value while no quota has been noted.
  if (quota_.remaining > 0) --quota_.remaining;
}

void Client::note_headers(const httpx::Response& reply) {
  auto remaining = parse_int(trim(reply.header("X-RateLimit-Remaining")));
  // Without a usable remaining count the other two headers are ignored as well, and the earlier
  // quota stands.
  if (!remaining || *remaining < 0) return;
  const Time now = clock_->now();
  auto reset = parse_reset(reply.header("X-RateLimit-Reset"), now);
  auto limit = parse_int(trim(reply.header("X-RateLimit-Limit")));
  std::unique_lock lock(mu_);
  if (limit && *limit > 0) per_day_ = *limit;
  const bool current = !quota_.at.is_zero() && now < quota_.reset;
  // Replies can arrive out of order, so within one window the count only falls and the reset only
  // moves later. With 40 noted, a late reply saying 42 leaves 40. Once the reset has passed, the
  // new count is taken as it is.
  if (current) {
    quota_.remaining = std::min(quota_.remaining, *remaining);
    if (reset && *reset > quota_.reset) quota_.reset = *reset;
  } else {
    quota_.remaining = *remaining;
    quota_.reset = reset ? *reset : next_midnight_utc(now);
  }
  quota_.at = now;
}

void Client::note_key(const std::string& key, bool refused) {
  std::unique_lock lock(mu_);
  // The key may have been replaced while the request ran; a late answer about the old one must not
  // mark or clear the new one.
  if (key != key_) return;
  if (refused)
    refused_ = key;
  else
    refused_.clear();
}

// Unlike note_headers(), this sets the count outright, so it can also rise. An allowance of 1000
// with 1200 used gives 0, not -200. An allowance of 0 or less, as when the reply lacks it, changes
// nothing.
void Client::note_used(const std::string& key, int64_t per_day, int64_t used) {
  if (per_day <= 0) return;
  const Time now = clock_->now();
  std::unique_lock lock(mu_);
  if (key != key_) return;
  quota_.remaining = std::max<int64_t>(per_day - used, 0);
  quota_.reset = next_midnight_utc(now);
  quota_.at = now;
  per_day_ = per_day;
}

void Client::note_exhausted(Time until) {
  const Time now = clock_->now();
  std::unique_lock lock(mu_);
  quota_.remaining = 0;
  quota_.reset = until;
  quota_.at = now;
}

// Tells a used-up day from a short slow-down by the words of the reply. The caller must not hold
// mu_, since quota() and note_exhausted() each lock it.
Error Client::limited(const httpx::Response& reply, std::string_view text) {
  const Time now = clock_->now();
  Duration wait = httpx::retry_after(reply.header("Retry-After"), now, kMaxLimitWait)
                      .value_or(Duration::zero());
  const std::string lower = to_lower_ascii(text);
  // "API limit reached" counts as daily, "Rate limit reached" doesn't, and any text with "daily"
  // does.
  const bool daily =
      lower.find("daily") != std::string::npos ||
      (lower.find("limit reached") != std::string::npos && lower.find("rate") == std::string::npos);
  if (!daily) return limit_error(wait > Duration::zero() ? wait : kShortLimitWait, false);
  // With no Retry-After the wait runs to the noted reset. send() has called note_headers() by now,
  // so a reset in this same reply is already counted.
  if (wait <= Duration::zero()) {
    auto [q, current] = quota();
    wait = (current ? q.reset : next_midnight_utc(now)).since(now);
  }
  // Sets the count to 0 until the wait ends, whatever the headers said.
  note_exhausted(now.add(wait));
  return limit_error(wait, true);
}

// Resolves `location`, which may be relative, against `from` before any check, so the checks see
// the address that would really be requested.
Result<std::string> redirect_target(std::string_view from, std::string_view location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return fail(ErrorKind::Unavailable, "a redirect that couldn't be read");
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *ref, next))
    return fail(ErrorKind::Unavailable, "a redirect that couldn't be read");
  const std::string from_scheme = to_lower_ascii(base->scheme());
  const std::string to_scheme = to_lower_ascii(next.scheme());
  if (to_scheme != "http" && to_scheme != "https")
    return fail(ErrorKind::Unavailable, "a redirect to another kind of address was refused");
  if (from_scheme == "https" && to_scheme == "http")
    return fail(ErrorKind::Unavailable, "a redirect from https to http was refused");
  // The port as written or the scheme's own, so http://h and http://h:80 agree.
  auto port = [](const boost::urls::url_view& u) -> uint16_t {
    if (u.has_port()) return u.port_number();
    return to_lower_ascii(u.scheme()) == "https" ? 443 : 80;
  };
  if (to_lower_ascii(base->encoded_host()) != to_lower_ascii(next.encoded_host()) ||
      port(*base) != port(next))
    return fail(ErrorKind::Unavailable, "a redirect to another host was refused");
  return std::string(next.buffer());
}

// Follows redirects only on the same scheme-compatible host: the key is in
// the address, so it must never be handed to another host or sent in plain
// text after starting out encrypted.
Result<httpx::Response> Client::exchange(const Context& ctx, httpx::Request req) {
  // The HTTP client must not follow redirects itself, or the address would skip the checks in
  // redirect_target().
  req.max_redirects = 0;
  req.max_body = kMaxReplyBytes;
  for (int hop = 0;; ++hop) {
    auto res = link_.http->send(ctx, req);
    if (!res) return res;
    if (!redirect_status(res->status)) return res;
    const std::string location = res->header("Location");
    if (location.empty()) return res;
    // Ten redirects are followed, so at most eleven requests go out; the eleventh redirect fails.
    if (hop == kMaxRedirects) return fail(ErrorKind::Unavailable, "too many redirects");
    const std::string next = TRY(redirect_target(req.url, location));
    // These cases go on as a GET without a body, so its Content-Type goes too. 307 and 308 repeat
    // the method and body unchanged.
    if (res->status == 303 ||
        ((res->status == 301 || res->status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers,
                    [](const httpx::Header& h) { return iequals_ascii(h.name, "Content-Type"); });
    }
    // The next Location is resolved and checked against this address. Since each hop keeps the
    // host and port, the whole chain stays on the first one.
    req.url = next;
  }
}

Result<json::value> Client::send(const Context& ctx, const std::string& key,
                                 std::string_view method, std::string_view path, tmdb::Params query,
                                 const std::optional<json::value>& body) {
  if (key.empty()) return fail(kErrNoKey);
  // `query` is this function's own copy, so the key doesn't end up in the caller's parameters.
  query["apikey"] = {key};
  httpx::Request req;
  req.method = std::string(method);
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.body = json::serialize(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  // One token covers the whole exchange; redirect hops don't wait again.
  TRY(link_.limiter->wait(ctx));
  req.url = link_.base_url + std::string(path) + "?" + tmdb::encode_query(query);

  auto res = exchange(ctx, std::move(req));
  if (!res) {
    // The request address holds the key, so the error is redacted before any of it is wrapped or
    // returned.
    const Error err = httpx::redact(res.error());
    if (err.is(httpx::kErrTooLarge) || err.is(ErrorKind::TooLarge))
      return fail(httpx::too_large(kMaxReplyBytes).wrap(fmt::format("mdblist: read {}", path)));
    // The client's address errors are redacted above: no key in the text.
    return fail(err.wrap("mdblist"));
  }
  const httpx::Response& reply = *res;
  // Counts the request even if the reply has no quota headers. It must come before note_headers():
  // with 100 left and a header saying 99, this order gives 99, while the reverse would count the
  // request twice and give 98.
  spend();
  note_headers(reply);

  std::optional<bool> response;
  std::string error_text, detail_text;
  std::optional<json::value> parsed;
  // Error pages in HTML or plain text are not worth parsing. The body is read before the status is
  // looked at because failures carry their text in it too.
  if (trim(reply.body).starts_with('{') || trim(reply.body).starts_with('[')) {
    if (auto v = json::parse(reply.body)) {
      parsed = std::move(*v);
      if (parsed->is_object()) {
        const json::object& o = parsed->get_object();
        if (auto* r = member(o, "response"); r && r->is_bool()) response = r->get_bool();
        if (auto* e = member(o, "error"); e && e->is_string()) error_text = e->get_string();
        if (auto* d = member(o, "detail"); d && d->is_string()) detail_text = d->get_string();
      }
    }
  }

  switch (reply.status) {
    case 200: {
      // A 200 can still carry a failure. An absent or non-boolean "response" leaves the optional
      // empty, which doesn't equal false, so such a reply counts as a success.
      if (response == false) {
        const std::string text(trim(error_text));
        if (to_lower_ascii(text).find("limit") != std::string::npos)
          return fail(limited(reply, text));
        return fail(ErrorKind::Unavailable, fmt::format("mdblist: {}: {}", path, text));
      }
      if (!parsed) {
        // Parses again only to get the reason. A bare value such as null or 12 does parse but was
        // skipped above, hence the fixed text for that case.
        auto v = json::parse(reply.body);
        return fail(unreadable(path, v ? "not JSON" : v.error().message()));
      }
      return std::move(*parsed);
    }
    case 401:
    case 403:
      // Says only that this request was refused; call() finds out whether the key itself is at
      // fault.
      return fail(kErrRefused);
    case 404:
      return fail(kErrNotFound);
    case 429:
      return fail(limited(reply, std::string(trim(error_text + " " + detail_text))));
    default:
      return fail(ErrorKind::Unavailable,
                  fmt::format("mdblist: {} returned {}: {}", path, reply.status,
                              trim(error_text + " " + detail_text)));
  }
}

Result<json::value> Client::call(const Context& ctx, std::string_view method, std::string_view path,
                                 const tmdb::Params& query,
                                 const std::optional<json::value>& body) {
  // One copy serves the request and the bookkeeping after it, so the result is noted for the key
  // that was really sent.
  const std::string key = this->key();
  auto res = send(ctx, key, method, path, query, body);
  if (res) {
    note_key(key, false);
    return res;
  }
  // On a refusal, asks /user whether the key still works. If it does, only this request was
  // refused (kErrRefusedList); if not, the key gets marked.
  if (!res.error().is(kErrRefused)) return res;
  {
    // A key already marked is not checked again, which saves a request per refusal. The lock must
    // end with this block: verify() leads to functions that lock mu_ themselves, and a
    // std::shared_mutex can't be locked twice by one thread.
    std::shared_lock lock(mu_);
    if (!key.empty() && refused_ == key) return fail(kErrRefused);
  }
  auto checked = verify(ctx, key);
  if (checked) {
    note_key(key, false);
    return fail(kErrRefusedList);
  }
  // A check that failed for another reason, such as a time-out, proves nothing about the key, so
  // it stays unmarked and the next refusal checks again.
  if (checked.error().is(kErrRefused)) note_key(key, true);
  return fail(kErrRefused);
}

Status Client::verify(const Context& ctx, std::string_view key) {
  const std::string k(trim(key));
  // Uses send() and not call(), because call() runs verify() on a refusal and the two would call
  // each other.
  auto v = TRY(send(ctx, k, "GET", "/user", {}, std::nullopt));
  if (v.is_object()) {
    const json::object& o = v.get_object();
    const json::value* per_day = member(o, "api_requests");
    const json::value* used = member(o, "api_requests_count");
    // Missing members become 0, and an allowance of 0 makes note_used() leave the quota alone.
    note_used(k, per_day ? read_int(*per_day).v : 0, used ? read_int(*used).v : 0);
  }
  return ok();
}

Result<Quota> Client::usage(const Context& ctx) {
  const std::string key = this->key();
  if (auto st = verify(ctx, key); !st) {
    if (st.error().is(kErrRefused)) note_key(key, true);
    return fail(std::move(st).error());
  }
  note_key(key, false);
  return quota().first;
}

// ---- Scores ----------------------------------------------------------------

namespace {

// Has three outcomes: an error for a wrong shape, which fails the whole look-up, an empty optional
// for an element without a usable id, which scores() skips, and otherwise the title, perhaps with
// no scores.
Result<std::optional<Title>> read_title(const json::value& el) {
  if (!el.is_object()) return fail(unreadable("scores", "an element is not an object"));
  const json::object& o = el.get_object();
  Title t;
  // The first positive id wins, in the order "tmdbid", "tmdb_id", then "tmdb" inside "ids".
  for (std::string_view k : {"tmdbid", "tmdb_id"}) {
    if (t.tmdb_id > 0) break;
    if (auto* v = member(o, k)) t.tmdb_id = std::max<int64_t>(read_int(*v).v, 0);
  }
  if (auto* ids = member(o, "ids"); ids && !ids->is_null()) {
    if (!ids->is_object()) return fail(unreadable("scores", "\"ids\" is not an object"));
    if (t.tmdb_id <= 0) {
      if (auto* v = member(ids->get_object(), "tmdb")) t.tmdb_id = read_int(*v).v;
    }
  }
  const json::value* ratings = member(o, "ratings");
  // Checked before the missing id is, so a malformed list is an error even in an element that
  // would be skipped.
  if (ratings && !ratings->is_null() && !ratings->is_array())
    return fail(unreadable("scores", "\"ratings\" is not a list"));
  if (t.tmdb_id <= 0) return std::optional<Title>{};
  if (!ratings || ratings->is_null()) return std::optional<Title>{std::move(t)};
  for (const json::value& r : ratings->get_array()) {
    if (r.is_null()) continue;
    if (!r.is_object()) return fail(unreadable("scores", "a rating is not an object"));
    const json::object& ro = r.get_object();
    auto get = [&](std::string_view k) -> const json::value& {
      // Static because the lambda returns a reference. The lenient readers turn this null into an
      // empty value.
      static const json::value kNull;
      const json::value* v = member(ro, k);
      return v ? *v : kNull;
    };
    Score s;
    s.source = to_lower_ascii(trim(read_text(get("source")).v));
    // Renamed before the name check and before storing, so callers only ever see "popcorn".
    if (s.source == "tomatoesaudience") s.source = "popcorn";
    if (s.source.empty()) continue;
    s.value = read_number(get("value")).v;
    s.score = read_number(get("score")).v;
    s.votes = std::max<int64_t>(read_int(get("votes")).v, 0);
    s.url = std::string(trim(read_text(get("url")).v));
    if (!s.value && (!s.score || *s.score == 0)) continue;
    // Zeros without votes mean no rating, but a 0 with 12 votes is a real one and stays. So does a
    // score of 70 with no value and no votes.
    if ((!s.value || *s.value == 0) && (!s.score || *s.score == 0) && s.votes == 0) continue;
    // Outside input: only names shaped like MDBList's own, and only a few.
    if (!valid_source_name(s.source) || t.scores.size() == kMaxScoresPerTitle) continue;
    // At 32 scores the loop goes on without adding more, so the shape of later ratings is still
    // checked.
    t.scores.push_back(std::move(s));
  }
  return std::optional<Title>{std::move(t)};
}

}  // namespace

Result<std::vector<Title>> Client::scores(const Context& ctx, std::string_view kind,
                                          const std::vector<int64_t>& tmdb_ids) {
  // `kind` becomes part of the path, so nothing but these two words may get through.
  if (kind != "movie" && kind != "show")
    return fail(ErrorKind::Invalid, fmt::format("mdblist: no lookup for {}", quote(kind)));
  if (tmdb_ids.empty()) return std::vector<Title>{};
  // Too many ids are refused, not split; the caller sends them in groups.
  if (tmdb_ids.size() > kMaxScoreIds)
    return fail(ErrorKind::Invalid, fmt::format("mdblist: {} IDs in one lookup, past {}",
                                                tmdb_ids.size(), kMaxScoreIds));
  json::array ids;
  for (int64_t id : tmdb_ids) ids.emplace_back(id);
  json::object body;
  body["ids"] = std::move(ids);
  const std::string path = fmt::format("/tmdb/{}/", kind);
  auto reply = TRY(call(ctx, "POST", path, {}, json::value(std::move(body))));
  if (!reply.is_array()) return fail(unreadable(path, "not a list"));
  std::vector<Title> out;
  // The result follows the reply's order and may be shorter than the request, so match titles by
  // tmdb_id and not by position.
  for (const json::value& el : reply.get_array()) {
    auto t = TRY(read_title(el));
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace vc::mdblist
