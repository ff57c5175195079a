/*
 * Talks to the OpenSubtitles API through two HTTP clients: one for API requests, which carries the
 * key and the token, and one for download links, which carries neither. Search, download and
 * status go through call(), which gets a token from login(), sends with send() and repeats once
 * after a rejected token. The credentials, token, account and remembered refusal share mu_, which
 * is released before a request goes out, so results are stored only after checking that the
 * credentials still match. Error replies travel as a StatusDetail, from whose code the callers
 * choose their next step.
 */
#include "opensubtitles/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "netguard/guard.h"

namespace vc::opensubtitles {
namespace {

// The facts of a reply with status 300 or above.
struct StatusDetail final : ErrorDetail {
  int code = 0;
  std::string message;
  Time reset_at;
};

// Null when the failure was not an HTTP error reply, for example a timeout, so callers check the
// pointer before reading the code.
const StatusDetail* status_of(const Error& err) {
  return err.as<StatusDetail>();
}

// An absent time and one that does not parse both become the zero Time, which the structs in the
// header define as "not known".
Time read_time(std::string_view text) {
  if (text.empty()) return Time{};
  auto t = parse_rfc3339(text);
  return t ? *t : Time{};
}

// Absent, JSON null and "v is not an object" all give nullptr, so the readers below need one
// check. The pointer points into v and is valid only while v lives.
const json::value* member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* m = v.get_object().if_contains(key);
  return m != nullptr && !m->is_null() ? m : nullptr;
}
std::string text_of(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}
// Accepts each numeric form the parser may pick; a fraction is cut toward zero, so 19.7 reads as
// 19. A string such as "19" reads as 0.
int64_t int_of(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  if (m == nullptr) return 0;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->get_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->get_double());
  return 0;
}
// A whole number like 25 is parsed as an integer, not a double, so the integer forms must be
// accepted too or an fps of 25 would read as 0.
double number_of(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  if (m == nullptr) return 0;
  if (m->is_double()) return m->get_double();
  if (m->is_int64()) return static_cast<double>(m->get_int64());
  if (m->is_uint64()) return static_cast<double>(m->get_uint64());
  return 0;
}
bool bool_of(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m != nullptr && m->is_bool() && m->get_bool();
}

Result<json::value> parse_reply(const std::string& body) {
  auto v = json::parse(body);
  if (!v) return fail(std::move(v).error().wrap("opensubtitles: decode"));
  return std::move(*v);
}

// The message of an error reply: `message`, else `errors` joined, else the
// first 200 bytes of the body.
std::string error_message(const std::string& body) {
  if (auto v = json::parse(body); v && v->is_object()) {
    std::string m = text_of(*v, "message");
    if (!m.empty()) return m;
    // Reached when `message` is absent or empty: {"message":"","errors":["one","two"]} gives "one;
    // two". Entries that are not strings are skipped, and an empty result falls through to the
    // body text.
    if (const json::value* errs = member(*v, "errors"); errs != nullptr && errs->is_array()) {
      std::string joined;
      for (const auto& e : errs->get_array()) {
        if (!e.is_string()) continue;
        if (!joined.empty()) joined += "; ";
        joined += std::string(e.get_string());
      }
      if (!joined.empty()) return joined;
    }
  }
  std::string_view t = trim(body);
  return std::string(t.substr(0, std::min<size_t>(t.size(), 200)));
}

Time reset_of(const std::string& body) {
  if (auto v = json::parse(body); v && v->is_object())
    return read_time(text_of(*v, "reset_time_utc"));
  return Time{};
}

// The detail keeps the service's bare sentence, while the error's own text gets the prefix. The
// message is copied into the detail, not moved, because the last line still needs it.
Error quota_error(std::string message, Time reset_at) {
  auto d = std::make_shared<QuotaDetail>();
  d->message = message;
  d->reset_at = reset_at;
  return Error(kErrQuotaUsed).with_message("opensubtitles: " + message).with_detail(std::move(d));
}

// Built from the sentinel so that is(kErrSignInFailed) holds, with the reason added to the text:
// "opensubtitles: sign-in failed: no token".
Error sign_in_error(std::string_view why) {
  return Error(kErrSignInFailed).with_message(fmt::format("{}: {}", kErrSignInFailed.message, why));
}

struct HostPort {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> host_port(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  HostPort hp{.scheme = to_lower_ascii(u->scheme()), .host = to_lower_ascii(u->host_address())};
  if (u->has_port())
    hp.port = u->port_number();
  else
    hp.port = hp.scheme == "https" ? 443 : hp.scheme == "http" ? 80 : 0;
  return hp;
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Paths such as "/login" are appended directly to the base, so a trailing slash left here would be
// doubled.
std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The clients a Verify copy shares with the client that made it.
struct Client::Shared {
  std::unique_ptr<httpx::Client> api;
  std::unique_ptr<httpx::Client> link;
  // Shared so that a credentials check draws on the same request rate as ordinary traffic.
  std::shared_ptr<httpx::TokenBucket> limiter;
};

// Uses new because the constructor is private, out of reach of std::make_unique.
std::unique_ptr<Client> Client::create(Options options) {
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

Client::Client(Options options) : Client(options, nullptr) {}

Client::Client(Options options, std::shared_ptr<Shared> shared)
    : api_key_(std::string(trim(options.api_key))),
      user_agent_(options.user_agent),
      base_url_(strip_slashes(options.base_url.empty() ? std::string(kDefaultBaseURL)
                                                       : options.base_url)),
      clock_(options.clock != nullptr ? options.clock : &system_clock()),
      shared_(std::move(shared)) {
  if (shared_) return;
  shared_ = std::make_shared<Shared>();
  shared_->limiter =
      options.limiter ? options.limiter : std::make_shared<httpx::TokenBucket>(4.0, 4, *clock_);
  // API requests carry the key: a redirect is an error, never followed.
  shared_->api = std::make_unique<httpx::Client>(httpx::ClientOptions{
      .timeout = options.timeout, .max_redirects = 0, .user_agent = user_agent_});
  // The download link is the service's text: only public peers, except the
  // configured base's own host and port when that base is on loopback.
  std::optional<HostPort> base = host_port(base_url_);
  std::optional<uint16_t> own_port;
  if (base && loopback_host(base->host)) own_port = base->port;
  // With max_redirects at 0 a redirect comes back as a plain reply, which lets fetch_link check
  // its target first. The hook captures own_port by value because it outlives this constructor.
  shared_->link = std::make_unique<httpx::Client>(httpx::ClientOptions{
      .timeout = options.timeout,
      .max_redirects = 0,
      .user_agent = user_agent_,
      .connect_hook = [own_port](const std::string& address, uint16_t port) -> Status {
        // The hook is given a numeric address while the base may say "localhost", so both loopback
        // forms are accepted on the base's port.
        if (own_port && *own_port == port && (address == "127.0.0.1" || address == "::1"))
          return ok();
        // check_link sees only the text of the URL; this judges the address actually being
        // connected to, so an https name that leads to a private address is stopped here.
        if (netguard::Public(netguard::parse_hop(address))) return ok();
        return fail(ErrorKind::PermissionDenied,
                    "opensubtitles: download link: the address is not public");
      }});
}

// Token, API base, refusal and account all belong to the old credentials, so they are dropped
// under the same lock that installs the new ones.
void Client::set_credentials(std::string_view username, std::string password) {
  std::lock_guard lock(mu_);
  if (username == username_ && password == password_) return;
  username_ = std::string(trim(username));
  password_ = std::move(password);
  token_.clear();
  api_base_.clear();
  sign_in_.reset();
  account_.reset();
}

std::string Client::username() const {
  std::lock_guard lock(mu_);
  return username_;
}

std::optional<ProviderAccount> Client::cached() const {
  std::lock_guard lock(mu_);
  return account_;
}

// Sends one API request and returns the body of a reply below 300. Any other status becomes an
// error with a StatusDetail; a transport failure carries none.
Result<std::string> Client::send(const Context& ctx, std::string_view method,
                                 const std::string& url, const std::string& token,
                                 const std::string& body) {
  // Comes first, so sign-ins and repeats are paced as well, and a failed wait sends nothing.
  TRY(shared_->limiter->wait(ctx));
  httpx::Request req{.method = std::string(method), .url = url};
  req.headers = {
      {"Api-Key", api_key_}, {"User-Agent", user_agent_}, {"Accept", "application/json"}};
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  req.body = body;
  req.max_body = kMaxReplyBytes;
  auto res = shared_->api->send(ctx, req);
  if (!res) {
    if (res.error().is(httpx::kErrTooLarge) || res.error().is(ErrorKind::TooLarge))
      return fail(httpx::too_large(kMaxReplyBytes).wrap("opensubtitles"));
    return fail(httpx::redact(res.error()).wrap("opensubtitles"));
  }
  if (res->status < 300) return std::move(res->body);
  auto d = std::make_shared<StatusDetail>();
  d->code = res->status;
  d->message = error_message(res->body);
  d->reset_at = reset_of(res->body);
  // Callers that need more than the kind read the code from the detail: a 406 is merely
  // Unavailable here, and download turns it into the quota error.
  const ErrorKind kind = res->status == 401   ? ErrorKind::Unauthenticated
                         : res->status == 429 ? ErrorKind::Throttled
                                              : ErrorKind::Unavailable;
  // The text must be built before the next line moves d away.
  std::string text = fmt::format("opensubtitles: HTTP {}: {}", res->status, d->message);
  return fail(Error(kind, std::move(text)).with_detail(std::move(d)));
}

// Returns the token and base for the next request, from memory when possible. The lock covers only
// the reads at the start and the writes at the end, so a slow sign-in does not block username() or
// cached(); the copies user and pass show afterwards whether the credentials changed meanwhile.
Result<Client::SignIn> Client::login(const Context& ctx) {
  std::string user, pass;
  {
    std::lock_guard lock(mu_);
    if (username_.empty()) return SignIn{.base = base_url_};
    // A refusal is answered from memory until set_credentials clears it, so wrong credentials are
    // not sent again with each operation.
    if (sign_in_) return fail(*sign_in_);
    // The age must be below the lifetime: at exactly 23 hours a new sign-in is made.
    if (!token_.empty() && clock_->now().since(token_at_) < kTokenLifetime)
      return SignIn{.token = token_, .base = api_base_};
    user = username_;
    pass = password_;
  }
  json::object body;
  body["username"] = user;
  body["password"] = pass;
  auto reply = send(ctx, "POST", base_url_ + "/login", "", json::serialize(body));
  // Reads guarded fields, so it may be called only with mu_ held.
  auto same = [&] { return username_ == user && password_ == pass; };
  if (!reply) {
    const StatusDetail* st = status_of(reply.error());
    // Only 400 and 401 count as a refusal worth remembering. A 500 or a timeout leaves sign_in_
    // unset, and the next operation signs in again.
    if (st != nullptr && (st->code == 400 || st->code == 401)) {
      Error refused = sign_in_error(st->message);
      std::lock_guard lock(mu_);
      // If the credentials changed while the request ran, this refusal belongs to the old ones:
      // the caller still gets it, but it is not held against the new ones.
      if (same()) sign_in_ = refused;
      return fail(std::move(refused));
    }
    return fail(reply.error());
  }
  json::value v = TRY(parse_reply(*reply));
  const std::string token = text_of(v, "token");
  if (token.empty()) return fail(sign_in_error("no token"));

  std::string base = base_url_;
  const std::string moved = text_of(v, "base_url");
  std::optional<HostPort> pub = host_port(kDefaultBaseURL);
  std::optional<HostPort> own = host_port(base_url_);
  // The reply may move the API only when the configured base is the public host itself; with any
  // other base, such as a local server, base_url is ignored.
  if (!moved.empty() && pub && own && own->scheme == pub->scheme && own->host == pub->host) {
    std::string host = moved;
    if (host.starts_with("https://")) host = host.substr(8);
    if (host.ends_with('/')) host.pop_back();
    std::string candidate = "https://" + host + "/api/v1";
    // The key and the token go wherever this points: only the service's
    // own domain over https.
    std::optional<HostPort> hp = host_port(candidate);
    const std::string domain(kPublicDomain);
    // The dot in the suffix matters: "x.opensubtitles.com" passes, "xopensubtitles.com" does not,
    // and then the configured base stays in use.
    if (hp && hp->scheme == "https" && (hp->host == domain || hp->host.ends_with("." + domain)) &&
        hp->port == 443)
      base = candidate;
  }

  std::lock_guard lock(mu_);
  if (same()) {
    token_ = token;
    token_at_ = clock_->now();
    api_base_ = base;
    // An account already known is kept, because it may hold a remaining count from status or
    // download that this reply is not read for.
    if (!account_) {
      const json::value* u = member(v, "user");
      ProviderAccount a;
      if (u != nullptr) {
        a.level = text_of(*u, "level");
        a.vip = bool_of(*u, "vip");
        a.allowed_downloads = int_of(*u, "allowed_downloads");
      }
      account_ = a;
    }
  }
  return SignIn{.token = token, .base = base};
}

// Signs in if an account is set, sends, and repeats once after a 401 to a request that carried a
// token. With strict a failed sign-in is the result; without it the request goes out with no token
// to the configured base.
Result<std::string> Client::call(const Context& ctx, std::string_view method, std::string_view path,
                                 bool strict, const std::string& body) {
  for (int attempt = 0;; ++attempt) {
    SignIn in{.base = base_url_};
    if (!username().empty()) {
      auto s = login(ctx);
      if (s)
        in = std::move(*s);
      else if (strict)
        return fail(s.error());
    }
    auto res = send(ctx, method, in.base + std::string(path), in.token, body);
    if (!res && attempt == 0 && !in.token.empty()) {
      const StatusDetail* st = status_of(res.error());
      if (st != nullptr && st->code == 401) {
        std::lock_guard lock(mu_);
        // Another thread may have signed in again already; its newer token must not be thrown
        // away.
        if (token_ == in.token) {
          token_.clear();
          api_base_.clear();
        }
        continue;
      }
    }
    return res;
  }
}

std::string search_query(const Query& q) {
  tmdb::Params p;
  if (!q.languages.empty()) {
    std::vector<std::string> langs = q.languages;
    std::sort(langs.begin(), langs.end());
    std::string joined;
    // Sorting makes the order in which the caller lists languages irrelevant: {"pt-BR","en"} gives
    // "en,pt-br".
    for (const auto& l : langs) {
      if (!joined.empty()) joined += ",";
      joined += l;
    }
    p["languages"] = {to_lower_ascii(joined)};
  }
  if (!q.movie_hash.empty()) p["moviehash"] = {to_lower_ascii(q.movie_hash)};
  // The first group that is set wins: episode by parent id, movie by TMDB id, IMDb id, then free
  // text. Later groups are not a fallback, so an IMDb id that does not parse sends neither id nor
  // text.
  if (q.parent_tmdb_id > 0) {
    p["parent_tmdb_id"] = {std::to_string(q.parent_tmdb_id)};
    if (q.season > 0) p["season_number"] = {std::to_string(q.season)};
    if (q.episode > 0) p["episode_number"] = {std::to_string(q.episode)};
    p["type"] = {"episode"};
  } else if (q.tmdb_id > 0) {
    p["tmdb_id"] = {std::to_string(q.tmdb_id)};
    p["type"] = {"movie"};
  } else if (!q.imdb_id.empty()) {
    std::string id = to_lower_ascii(q.imdb_id);
    if (id.starts_with("tt")) id = id.substr(2);
    // "tt0133093" loses "tt" and its leading zero and is sent as 133093. An id of zeros alone
    // becomes empty and sends nothing.
    size_t z = id.find_first_not_of('0');
    id = z == std::string::npos ? "" : id.substr(z);
    auto n = parse_int(id);
    if (n && *n > 0) p["imdb_id"] = {std::to_string(*n)};
  } else {
    if (!q.text.empty()) p["query"] = {to_lower_ascii(q.text)};
    if (q.year > 0) p["year"] = {std::to_string(q.year)};
    if (q.season > 0) p["season_number"] = {std::to_string(q.season)};
    if (q.episode > 0) p["episode_number"] = {std::to_string(q.episode)};
  }
  std::string out = tmdb::encode_query(p);
  std::string fixed;
  // Turns the encoded comma back into ",". Skipping two here plus the loop's own step passes all
  // three characters of "%2C"; near the end compare sees a shorter piece and simply does not
  // match.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 3, "%2C") == 0) {
      fixed.push_back(',');
      i += 2;
    } else {
      fixed.push_back(out[i]);
    }
  }
  return fixed;
}

Result<std::vector<Hit>> Client::search(const Context& ctx, const Query& q) {
  if (!configured()) return fail(kErrNoApiKey);
  const std::string body = TRY(call(ctx, "GET", "/subtitles?" + search_query(q), false, ""));
  json::value v = TRY(parse_reply(body));
  std::vector<Hit> out;
  const json::value* data = member(v, "data");
  // A reply without a data array counts as no hits, not as an error.
  if (data == nullptr || !data->is_array()) return out;
  for (const auto& entry : data->get_array()) {
    const json::value* a = member(entry, "attributes");
    if (a == nullptr) continue;
    const json::value* files = member(*a, "files");
    // A Hit has room for one file_id, so entries with several files or none are left out.
    if (files == nullptr || !files->is_array() || files->get_array().size() != 1) continue;
    if (bool_of(*a, "machine_translated")) continue;
    const json::value& f = files->get_array()[0];
    Hit h{.file_id = int_of(f, "file_id"),
          .language = text_of(*a, "language"),
          .release = text_of(*a, "release"),
          .hearing_impaired = bool_of(*a, "hearing_impaired"),
          .foreign_parts_only = bool_of(*a, "foreign_parts_only"),
          .hash_match = bool_of(*a, "moviehash_match"),
          .trusted = bool_of(*a, "from_trusted"),
          .ai_translated = bool_of(*a, "ai_translated"),
          .downloads = int_of(*a, "download_count"),
          .fps = number_of(*a, "fps"),
          .uploaded = read_time(text_of(*a, "upload_date"))};
    if (h.release.empty()) h.release = text_of(f, "file_name");
    out.push_back(std::move(h));
  }
  // The flags are compared in turn and downloads decide last, so a trusted hit with 5 downloads
  // comes before an untrusted one with 900. Full ties keep the service's order.
  std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) {
    if (a.hash_match != b.hash_match) return a.hash_match;
    if (a.trusted != b.trusted) return a.trusted;
    if (a.ai_translated != b.ai_translated) return !a.ai_translated;
    return a.downloads > b.downloads;
  });
  return out;
}

// Judges the URL text alone: https passes for any host, while http passes only for the scheme,
// host and port of a loopback base. The connect hook then judges the address.
Status Client::check_link(const std::string& link) const {
  std::optional<HostPort> hp = host_port(link);
  if (!hp) return fail(ErrorKind::Invalid, "opensubtitles: download link: not an address");
  if (hp->scheme == "https") return ok();
  std::optional<HostPort> base = host_port(base_url_);
  if (hp->scheme == "http" && base && loopback_host(base->host) && base->scheme == "http" &&
      hp->host == base->host && hp->port == base->port)
    return ok();
  return fail(ErrorKind::PermissionDenied, "opensubtitles: download link: not https");
}

// Follows redirects by hand so that each target passes check_link before it is requested. Only the
// User-Agent is sent, and the API's token bucket is not used.
Result<std::string> Client::fetch_link(const Context& ctx, const std::string& link) {
  std::string url = link;
  for (int hop = 0;; ++hop) {
    TRY(check_link(url));
    httpx::Request req{.url = url, .headers = {{"User-Agent", user_agent_}}};
    req.max_body = kMaxFileBytes;
    auto res = shared_->link->send(ctx, req);
    if (!res) {
      if (res.error().is(httpx::kErrTooLarge) || res.error().is(ErrorKind::TooLarge))
        return fail(httpx::too_large(kMaxFileBytes).wrap("opensubtitles: download link"));
      return fail(httpx::redact(res.error()).wrap("opensubtitles"));
    }
    // Redirects are followed at hops 0 to 4, five in all; a sixth falls through to the status
    // check and fails with its HTTP code.
    if (res->status >= 300 && res->status < 400 && hop < 5) {
      const std::string next = res->header("Location");
      if (next.empty()) break;
      url = next;
      continue;
    }
    if (res->status != 200)
      return fail(ErrorKind::Unavailable,
                  fmt::format("opensubtitles: download link: HTTP {}", res->status));
    return std::move(res->body);
  }
  return fail(ErrorKind::Unavailable, "opensubtitles: download link: too many redirects");
}

// Takes two steps: the API grants a link, then fetch_link gets the bytes. The call is strict, so
// with an account set a failed sign-in ends the download instead of trying it anonymously.
Result<Download> Client::download(const Context& ctx, int64_t file_id) {
  if (!configured()) return fail(kErrNoApiKey);
  json::object req;
  req["file_id"] = file_id;
  auto reply = call(ctx, "POST", "/download", true, json::serialize(req));
  if (!reply) {
    const StatusDetail* st = status_of(reply.error());
    if (st != nullptr && st->code == 406) return fail(quota_error(st->message, st->reset_at));
    return fail(reply.error());
  }
  json::value v = TRY(parse_reply(*reply));
  const Time reset_at = read_time(text_of(v, "reset_time_utc"));
  const std::string link = text_of(v, "link");
  // A success reply without a link is also treated as a used-up allowance, with the service's
  // message as the text.
  if (link.empty()) return fail(quota_error(text_of(v, "message"), reset_at));
  Download out{.bytes = TRY(fetch_link(ctx, link)),
               .file_name = text_of(v, "file_name"),
               .remaining = int_of(v, "remaining"),
               .reset_at = reset_at};
  std::lock_guard lock(mu_);
  // No account is invented for an anonymous download; only a known one gets the new count.
  if (account_) {
    account_->remaining_downloads = out.remaining;
    account_->reset_at = reset_at;
  }
  return out;
}

// Without a username it returns an empty optional and sends nothing. Otherwise the reply replaces
// the cached account as a whole.
Result<std::optional<ProviderAccount>> Client::status(const Context& ctx) {
  if (!configured()) return fail(kErrNoApiKey);
  if (username().empty()) return std::optional<ProviderAccount>();
  const std::string body = TRY(call(ctx, "GET", "/infos/user", true, ""));
  json::value v = TRY(parse_reply(body));
  ProviderAccount a;
  if (const json::value* d = member(v, "data"); d != nullptr) {
    a.level = text_of(*d, "level");
    a.vip = bool_of(*d, "vip");
    a.allowed_downloads = int_of(*d, "allowed_downloads");
    a.remaining_downloads = int_of(*d, "remaining_downloads");
    a.reset_at = read_time(text_of(*d, "reset_time_utc"));
  }
  std::lock_guard lock(mu_);
  account_ = a;
  return std::optional<ProviderAccount>(a);
}

// Runs login on a temporary client with its own credentials, token and lock, so neither a refusal
// nor a token from it reaches this client.
Status Client::verify(const Context& ctx, std::string_view username, std::string password) {
  if (!configured()) return fail(kErrNoApiKey);
  Client other(
      Options{
          .api_key = api_key_, .user_agent = user_agent_, .base_url = base_url_, .clock = clock_},
      shared_);
  other.set_credentials(username, std::move(password));
  TRY(other.login(ctx));
  return ok();
}

// Adds the file size and the first and last 64 KiB, read as 64-bit little-endian words, with the
// sum wrapping at 2^64. A size out of range is a success with an empty string; a file that cannot
// be opened or read is an error.
Result<std::string> hash(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  const int64_t size = st.st_size;
  constexpr int64_t kChunk = 65536;
  // Above 131,072 bytes the two windows cannot overlap: at 131,073 they start at 0 and 65,537.
  if (size <= 2 * kChunk || size >= 9'000'000'000) return std::string();
  uint64_t sum = static_cast<uint64_t>(size);
  std::array<unsigned char, kChunk> buf{};
  for (int64_t offset : {int64_t{0}, size - kChunk}) {
    int64_t got = 0;
    // pread may return less than asked, so it repeats until the window is full; an interrupted
    // read is tried again, and 0 means the file ended early.
    while (got < kChunk) {
      const ssize_t n = ::pread(fd, buf.data() + got, static_cast<size_t>(kChunk - got),
                                static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno, "read " + path));
      }
      if (n == 0) break;
      got += n;
    }
    for (int64_t i = 0; i + 8 <= got; i += 8) {
      uint64_t word = 0;
      // Starting from the highest byte makes the first byte the lowest one whatever the machine's
      // own byte order: 03 0a 11 18 1f 26 2d 34 gives 0x342d261f18110a03.
      for (int b = 7; b >= 0; --b) word = (word << 8) | buf[static_cast<size_t>(i + b)];
      sum += word;
    }
  }
  return fmt::format("{:016x}", sum);
}

}  // namespace vc::opensubtitles
