// The server's one client of the MDBList API, shared by the review scores
// and the media lists. Every request goes through one frame: the key in the
// query (so no address with it reaches an error or a log), one pace of 2
// requests a second with bursts of 4 for the whole server, replies read up
// to 8 MiB, the day's request quota read from the rate-limit headers, and
// the bookkeeping of a key MDBList refused.
//
//   auto client = vc::mdblist::Client::create({.key = key, .base_url = cfg.mdblist.base_url});
//   auto titles = client->scores(ctx, "movie", {348, 603});
//   if (!titles && vc::mdblist::limit_of(titles.error())) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/httpx.h"
#include "httpx/service_link.h"
#include "httpx/token_bucket.h"
#include "tmdb/client.h"

namespace vc::mdblist {

// Compared by identity, also through wrapping.
inline const Sentinel kErrNoKey{ErrorKind::Unavailable, "mdblist: no key"};
inline const Sentinel kErrRefused{ErrorKind::Unauthenticated, "mdblist: the key was refused"};
inline const Sentinel kErrNotFound{ErrorKind::NotFound, "mdblist: not found"};
// A request was refused although MDBList accepts the key itself.
inline const Sentinel kErrRefusedList{ErrorKind::PermissionDenied,
                                      "mdblist: refused with a key it accepts"};
// A successful reply that does not have the expected shape; always with more words.
inline const Sentinel kErrUnreadable{ErrorKind::Unavailable,
                                     "mdblist: a reply that couldn't be read"};

// The public API's address, used when the configured one is empty.
inline constexpr std::string_view kDefaultBaseURL = "https://api.mdblist.com";
inline constexpr int64_t kMaxReplyBytes = int64_t{8} << 20;
// Titles one scores look-up may carry.
inline constexpr size_t kMaxScoreIds = 100;

// MDBList turned a request away for its limits: the day's requests are used
// up (daily) or it asks for fewer for a while. Carried as the error's detail.
struct LimitError final : ErrorDetail {
  Duration retry_after{0};
  bool daily = false;
};
// The limit a failure is or wraps; null for any other failure.
const LimitError* limit_of(const Error& err);

// The last known daily quota; a zero `at` means none was noted.
struct Quota {
  int64_t remaining = 0;
  Time reset;
  Time at;
};

// Lenient JSON values for the members MDBList sends in varying forms; none
// ever fails to decode, a value that does not fit is empty.
struct Int {
  int64_t v = 0;
};
struct Number {
  std::optional<double> v;
};
struct Text {
  std::string v;
};
Int read_int(const json::value& raw);
Number read_number(const json::value& raw);
Text read_text(const json::value& raw);
json::value vc_to_json(const Int& x);
Status vc_from_json(const json::value& v, Int& out);
json::value vc_to_json(const Number& x);
Status vc_from_json(const json::value& v, Number& out);
json::value vc_to_json(const Text& x);
Status vc_from_json(const json::value& v, Text& out);

// One source's score of a title as MDBList sent it.
struct Score {
  std::string source;           // lower case; "popcorn" for the audience score
  std::optional<double> value;  // on the source's own scale
  std::optional<double> score;  // MDBList's 0 to 100
  int64_t votes = 0;            // never negative
  std::string url;
};

struct Title {
  int64_t tmdb_id = 0;
  std::vector<Score> scores;
};

// The client's key as Settings shows and changes it: the Client, or the Off
// form of a server without one, which shows no key and refuses a change.
class KeySetting {
 public:
  virtual ~KeySetting() = default;
  // ok while a key can be shown and changed; the refusal when not.
  virtual Status usable() const = 0;
  virtual std::string key() const = 0;
  // The current key is known to be refused.
  virtual bool refused() const = 0;
  // Checks a key (not necessarily the stored one) with GET /user: ok, or
  // kErrRefused, or the frame's other failures.
  virtual Status verify(const Context& ctx, std::string_view key) = 0;
  // Installs a key (trimmed); a different key forgets the quota and the
  // daily allowance. The refused mark is cleared in every case.
  virtual void set_key(std::string_view key) = 0;
};

// The client as the list sources reach it: whether it has a key, and one
// request through its frame. The Client, or the lists' Off form of a server
// without one (no key, so nothing is ever sent).
class Requests {
 public:
  virtual ~Requests() = default;
  virtual bool configured() const = 0;
  // One request with the stored key; the reply's JSON.
  virtual Result<json::value> call(const Context& ctx, std::string_view method,
                                   std::string_view path, const tmdb::Params& query,
                                   const std::optional<json::value>& body) = 0;
};

class Client final : public KeySetting, public Requests {
 public:
  struct Options {
    std::string key;       // trimmed; empty: not configured
    std::string base_url;  // empty: kDefaultBaseURL; trailing "/" removed
    // Absent: one with a 20 s exchange time-out.
    std::shared_ptr<httpx::Client> http;
    // Absent: 2 requests a second with bursts of 4, starting full.
    std::shared_ptr<httpx::TokenBucket> limiter;
    Clock* clock = nullptr;  // absent: the system clock
  };

  static std::unique_ptr<Client> create(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status usable() const override { return ok(); }
  std::string key() const override;
  bool configured() const override { return !key().empty(); }
  void set_key(std::string_view key) override;
  bool refused() const override;
  // The last noted quota and whether it is current (noted, reset not passed).
  std::pair<Quota, bool> quota() const;
  // Requests a day on the key's account as MDBList last said; 0 unknown.
  int64_t per_day() const;
  const std::string& base_url() const { return link_.base_url; }

  Status verify(const Context& ctx, std::string_view key) override;
  // Checks the stored key and gives the day's quota as then noted.
  Result<Quota> usage(const Context& ctx);

  // The scores of titles by TMDB id; kind "movie" or "show", at most
  // kMaxScoreIds ids. One unreadable element fails the whole call.
  Result<std::vector<Title>> scores(const Context& ctx, std::string_view kind,
                                    const std::vector<int64_t>& tmdb_ids);

  // One request with the stored key and the refused-key bookkeeping; the
  // reply's JSON. Query values are sent in key order.
  Result<json::value> call(const Context& ctx, std::string_view method, std::string_view path,
                           const tmdb::Params& query,
                           const std::optional<json::value>& body) override;

 private:
  explicit Client(Options options);

  Result<json::value> send(const Context& ctx, const std::string& key, std::string_view method,
                           std::string_view path, tmdb::Params query,
                           const std::optional<json::value>& body);
  Result<httpx::Response> exchange(const Context& ctx, httpx::Request req);
  Error limited(const httpx::Response& reply, std::string_view text);
  void spend();
  void note_headers(const httpx::Response& reply);
  void note_key(const std::string& key, bool refused);
  void note_used(const std::string& key, int64_t per_day, int64_t used);
  void note_exhausted(Time until);

  mutable std::shared_mutex mu_;
  std::string key_;      // guarded by mu_
  std::string refused_;  // guarded by mu_
  Quota quota_;          // guarded by mu_
  int64_t per_day_ = 0;  // guarded by mu_
  Clock* clock_;
  httpx::ServiceLink link_;
};

// Where a redirect from `from` to `location` leads, when it may be followed
// with the key in the address: the same host and port, http or https, and
// never from https to http. A refusal names no address.
Result<std::string> redirect_target(std::string_view from, std::string_view location);

// The next midnight UTC after t (a time exactly at midnight gives the next).
Time next_midnight_utc(Time t);
// X-RateLimit-Reset: whole seconds from now, or a Unix time above 1e9; none
// for anything else.
std::optional<Time> parse_reset(std::string_view value, Time now);

}  // namespace vc::mdblist
