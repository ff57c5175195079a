// The server's one client of the OpenSubtitles REST API v1: it signs in
// with the server's account when one is set (anonymously otherwise),
// searches subtitles for a video, downloads one subtitle file, reads the
// account's allowance, checks credentials before they are saved, and
// computes the movie hash of a local file. Every API request waits on one
// token bucket (4 a second, bursts of 4).
//
// The application key is configuration only (opensubtitles.api_key): a key
// fixed into a public build would be a published key. It goes only as the
// Api-Key header to the configured base address and never into an error or
// a log line; without it every network operation fails with kErrNoApiKey
// before anything is sent.
//
//   auto c = opensubtitles::Client::create({.api_key = key, .user_agent = ua});
//   auto hits = c->search(ctx, {.tmdb_id = 603, .languages = {"en"}});
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpx/httpx.h"
#include "httpx/token_bucket.h"
#include "tmdb/client.h"

namespace vc::opensubtitles {

inline const Sentinel kErrNoApiKey{ErrorKind::Unavailable,
                                   "opensubtitles: no API key in this build"};
inline const Sentinel kErrQuotaUsed{ErrorKind::Throttled, "opensubtitles: download quota used up"};
inline const Sentinel kErrSignInFailed{ErrorKind::Unauthenticated, "opensubtitles: sign-in failed"};

// The public API's address, used when the configured one is empty.
inline constexpr std::string_view kDefaultBaseURL = "https://api.opensubtitles.com/api/v1";
// The public service's domain: the login reply may move the API only to a
// host that is this one or under it.
inline constexpr std::string_view kPublicDomain = "opensubtitles.com";
inline constexpr int64_t kMaxReplyBytes = int64_t{4} << 20;
inline constexpr int64_t kMaxFileBytes = int64_t{8} << 20;
// A sign-in's token is used this long.
inline constexpr Duration kTokenLifetime = std::chrono::hours(23);

// The account's allowance, as the settings page and search answers show it.
struct ProviderAccount {
  std::string level;
  bool vip = false;
  int64_t allowed_downloads = 0;
  int64_t remaining_downloads = -1;  // -1 until the service reported it
  Time reset_at;                     // zero: not known
};

// One search hit.
struct Hit {
  int64_t file_id = 0;  // what a download asks for
  std::string language;
  std::string release;
  bool hearing_impaired = false;
  bool foreign_parts_only = false;
  bool hash_match = false;
  bool trusted = false;
  bool ai_translated = false;
  bool machine_translated = false;
  int64_t downloads = 0;
  double fps = 0;
  Time uploaded;
};

// Carried by the kErrQuotaUsed error: the service's sentence and when the
// allowance comes back (zero when it gave none).
struct QuotaDetail final : ErrorDetail {
  std::string message;
  Time reset_at;
};

// What a search asks for; exactly one group of ids is sent (see search).
struct Query {
  int64_t tmdb_id = 0;
  std::string imdb_id;
  int64_t parent_tmdb_id = 0;
  int64_t season = 0;
  int64_t episode = 0;
  std::string text;
  int64_t year = 0;
  std::string movie_hash;
  std::vector<std::string> languages;
};

struct Download {
  std::string bytes;
  std::string file_name;
  int64_t remaining = 0;
  Time reset_at;
};

class Client {
 public:
  struct Options {
    std::string api_key;  // trimmed; empty: nothing is ever sent
    std::string user_agent;
    std::string base_url;                         // empty: kDefaultBaseURL; trailing "/" removed
    std::shared_ptr<httpx::TokenBucket> limiter;  // absent: 4 a second, burst 4
    Clock* clock = nullptr;                       // absent: the system clock
    Duration timeout = std::chrono::seconds(20);
  };
  static std::unique_ptr<Client> create(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool configured() const { return !api_key_.empty(); }
  const std::string& base_url() const { return base_url_; }

  // Installs the account; the same values again change nothing, others
  // drop the token, the account and a remembered refusal.
  void set_credentials(std::string_view username, std::string password);
  std::string username() const;

  // Results kept only when they are one file and not machine-translated,
  // sorted stably: hash matches, trusted, not AI-translated, most
  // downloaded first. A failed sign-in searches anonymously.
  Result<std::vector<Hit>> search(const Context& ctx, const Query& q);
  // The file's bytes. A used-up allowance is kErrQuotaUsed with a
  // QuotaDetail; the link is fetched with the User-Agent alone, over
  // https from a public address only (or, when the base address itself is
  // on loopback, from that same host and port).
  Result<Download> download(const Context& ctx, int64_t file_id);
  // The account as the service reads it; none without an account.
  Result<std::optional<ProviderAccount>> status(const Context& ctx);
  // The last known account; sends nothing.
  std::optional<ProviderAccount> cached() const;
  // Signs in with these credentials without touching this client's own
  // account state; shares the bucket and the connections.
  Status verify(const Context& ctx, std::string_view username, std::string password);

 private:
  explicit Client(Options options);
  struct Shared;
  Client(Options options, std::shared_ptr<Shared> shared);

  struct SignIn {
    std::string token;
    std::string base;
  };
  Result<std::string> send(const Context& ctx, std::string_view method, const std::string& url,
                           const std::string& token, const std::string& body);
  Result<SignIn> login(const Context& ctx);
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view path,
                           bool strict, const std::string& body);
  Result<std::string> fetch_link(const Context& ctx, const std::string& link);
  Status check_link(const std::string& link) const;

  const std::string api_key_;
  const std::string user_agent_;
  const std::string base_url_;
  Clock* clock_;
  std::shared_ptr<Shared> shared_;  // the HTTP clients and the bucket

  mutable std::mutex mu_;
  std::string username_;                    // guarded by mu_
  std::string password_;                    // guarded by mu_
  std::string token_;                       // guarded by mu_
  Time token_at_;                           // guarded by mu_
  std::string api_base_;                    // guarded by mu_
  std::optional<Error> sign_in_;            // guarded by mu_: the remembered refusal
  std::optional<ProviderAccount> account_;  // guarded by mu_
};

// The published OpenSubtitles movie hash: 16 lower-case hex digits; empty
// for files of 131,072 bytes or less and of 9,000,000,000 bytes or more.
Result<std::string> hash(const std::string& path);

// The query text a search sends (parameters by name, "," unescaped).
std::string search_query(const Query& q);

}  // namespace vc::opensubtitles
