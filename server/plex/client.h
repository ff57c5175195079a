// The one client through which the server speaks to Plex: the account
// service (sign-in PINs, device tokens, the account, its servers and
// people) and one Plex Media Server. A client is built for one origin and
// one token, lets only the paths of its allow-lists through, never follows a
// redirect, bounds every reply and never prints a secret.
//
//   auto c = TRY(plex::Client::create("https://plex.tv", token,
//                                     {.client_identifier = id, .http_client = http}));
//   auto account = TRY(c->account(ctx));
//
// Every failure of the package is a vc::Error carrying a plex::Error detail
// (found with plex::failure_of); error_kind gives the kind text of any error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/httpx.h"
#include "plex/secrets.h"

namespace vc::plex {

// What went wrong with a Plex call: a lower-case snake-case kind, the HTTP
// status of the reply that caused it (0: none), the wait the reply's
// Retry-After asked for, and for "transport" the redacted cause.
struct Error final : ErrorDetail {
  std::string kind;
  int status_code = 0;
  Duration retry_after{0};
  std::string cause;
};

// "plex: <kind>", or "plex: <kind> (HTTP <status>)" with a status.
vc::Error failure(std::string kind, int status = 0, Duration retry_after = Duration{0},
                  std::string cause = {});
// The Plex detail of err, or nullptr.
const Error* failure_of(const vc::Error& err);
// The kind of a Plex failure; else "canceled" or "timeout" for an ended
// context; else "unknown".
std::string error_kind(const vc::Error& err);
std::string error_kind(const Status& st);

// The wait a Retry-After header asks for: at most 24 hours, 0 when absent
// or unreadable.
Duration retry_after(std::string_view header, Time now);

inline constexpr int64_t kDefaultMaxResponse = int64_t{4} << 20;
inline constexpr int64_t kMaxResponseCap = int64_t{64} << 20;
inline constexpr std::string_view kDefaultProduct = "VellumCast compatibility probe";

struct Options {
  std::string client_identifier;
  std::string product;
  // Shared with every client built on it (its pool of connections and its
  // connect hook); absent: a plain client of our own with a 15 s time-out.
  std::shared_ptr<httpx::Client> http_client;
  int64_t max_response_bytes = 0;  // 0: 4 MiB
};

using Query = std::map<std::string, std::vector<std::string>>;

// ---- Records read from Plex (account service) -------------------------------

struct Account {
  int64_t id = 0;
  std::string uuid;
  std::string title;
  bool home_admin = false;
  bool restricted = false;
  bool subscription_active = false;
};

struct ResourceConnection {
  std::string uri;
  bool local = false;
  bool relay = false;
};

struct Resource {
  std::string machine_identifier;
  std::string name;
  bool owned = false;
  std::string product_version;
  std::vector<ResourceConnection> connections;
  Credential credential;  // the server's access token for this account
};

struct HomeUser {
  int64_t id = 0;
  std::string title;
  bool home = false;
  bool admin = false;
  bool guest = false;
  bool is_protected = false;
  bool restricted = false;
  bool has_login = false;
};

struct HistoryAccount {
  int64_t id = 0;  // the server's own account id; 0 is valid
  std::string key;
};

struct HistoryIdentity {
  int64_t plex_user_id = 0;
  int64_t pms_account_id = 0;
  std::string machine_identifier;
  std::string rule;
};

// ---- Records read from a Plex Media Server --------------------------------

struct ServerIdentity {
  std::string machine_identifier;
  std::string version;
  bool claimed = false;
};

struct LibrarySection {
  std::string id;  // the section key, a positive decimal
  std::string uuid;
  std::string title;
  std::string type;
  std::string agent;
};

struct ExternalIds {
  std::string tmdb;
  std::string tvdb;
  std::string imdb;
  bool conflict = false;
  bool unknown = false;
};

struct Item {
  std::string rating_key;
  std::string type;
  std::string library_section_id;
  std::string title;
  std::string guid;
  ExternalIds external_ids;
  std::optional<int64_t> view_count;
  std::optional<int64_t> view_offset_ms;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> last_viewed_at;
  std::string parent_rating_key;
  std::string grandparent_rating_key;
  std::optional<int64_t> season_number;
  std::optional<int64_t> episode_number;
  std::string edition_title;
  std::string show_ordering;
  std::string aired_on;
};

struct PageLimits {
  int64_t page_size = 0;  // 0: 200; at most 1000
  int64_t max_pages = 0;  // 0: 100; at most 1000
  int64_t max_items = 0;  // 0: 20,000; at most 100,000
};

// One entry of a listing as the server wrote it, before normalising.
struct RawMetadata {
  json::object fields;
};

struct Pages {
  std::vector<RawMetadata> entries;
  int64_t pages = 0;
};

enum class Paging { Items, History };

struct HistoryEvent {
  std::string history_key;
  int64_t account_id = 0;
  Time viewed_at;
  Item item;
};

struct HistoryRead {
  std::vector<HistoryEvent> events;
  int64_t pages = 0;
  int64_t skipped = 0;
};

// One page of one account's plays in one section, viewed in (since,
// until]; a zero since is no lower bound.
struct HistoryPageQuery {
  int64_t account_id = 0;
  std::string section_id;
  Time since;
  Time until;
  int64_t offset = 0;  // 0 to 10,000,000
  PageLimits limits;   // only page_size shapes the request
  // Leave accountID out of the query (a person's own token); every entry
  // must still be of the account.
  bool omit_account_filter = false;
};

struct HistoryPage {
  std::vector<HistoryEvent> events;
  int64_t next_offset = 0;  // entries of other types counted too
  int64_t total = 0;
  bool last = false;  // next_offset reached total
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> create(std::string_view origin, std::string token,
                                                Options options);

  const std::string& origin() const { return origin_; }
  const std::string& host() const { return host_; }
  const std::string& client_identifier() const { return client_id_; }
  const std::string& product() const { return product_; }
  bool has_token() const { return !token_.empty(); }
  const std::string& token_text() const { return token_; }
  int64_t max_response_bytes() const { return max_response_; }
  // The same client without its token.
  std::unique_ptr<Client> without_token() const;

  // The allow-list gate in front of send: GET and POST of the listed paths
  // only; anything else is "unsupported_operation" and sends nothing.
  Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path,
                         const Query& query, const std::optional<json::value>& body) const;
  Result<std::string> send(const Context& ctx, std::string_view method, std::string_view path,
                           const Query& query, const std::optional<json::value>& body) const;
  // A GET through the gate, the reply parsed as JSON ("invalid_response").
  Result<json::value> get(const Context& ctx, std::string_view path, const Query& query) const;

  // ---- Device sign-in and tokens (device_sign_in.cpp) ----
  Result<Pin> create_pin(const Context& ctx, const DeviceKey& key, Time now) const;
  struct Poll {
    std::string token;
    bool linked = false;
  };
  Result<Poll> poll_pin(const Context& ctx, const DeviceKey& key, const Pin& pin, Time now) const;
  Result<Credential> refresh_jwt(const Context& ctx, const DeviceKey& key, Time now) const;

  // ---- Account service reads (account_reads.cpp) ----
  Result<Account> account(const Context& ctx) const;
  Result<std::vector<Resource>> resources(const Context& ctx) const;
  Result<std::vector<HomeUser>> auth_users(const Context& ctx, std::string_view path) const;
  Result<std::vector<int64_t>> shared_server_users(const Context& ctx,
                                                   std::string_view machine_identifier) const;
  Result<Credential> shared_user_credential(const Context& ctx, std::string_view machine_identifier,
                                            int64_t user_id) const;
  Result<Credential> switch_home_user(const Context& ctx, int64_t user_id,
                                      std::string_view pin) const;
  Result<Credential> owner_device_credential(const Context& ctx, const Account& account,
                                             const Resource& server) const;
  Result<std::vector<HistoryAccount>> history_accounts(const Context& ctx) const;

  // ---- Server reads (server_reads.cpp) ----
  Result<ServerIdentity> identity(const Context& ctx) const;
  Result<ServerIdentity> verify_identity(const Context& ctx,
                                         std::string_view machine_identifier) const;
  Result<std::vector<LibrarySection>> libraries(const Context& ctx) const;
  Result<Pages> metadata_pages(const Context& ctx, std::string_view path, Query query,
                               PageLimits limits, Paging mode, std::string_view section) const;
  Result<HistoryRead> history(const Context& ctx, int64_t account_id, std::string_view section,
                              Time since, PageLimits limits) const;
  Result<HistoryPage> history_page(const Context& ctx, const HistoryPageQuery& query) const;
  // The section's default episode ordering ("" when it names none).
  Result<std::string> section_ordering(const Context& ctx, std::string_view section_id) const;
  // Every movie of a movie section, every episode of a show section.
  Result<std::pair<std::vector<Item>, int64_t>> snapshot(const Context& ctx, PageLimits limits,
                                                         const LibrarySection& section) const;
  // One item by its rating key.
  Result<Item> metadata(const Context& ctx, std::string_view rating_key) const;
  // Marks the item played: the one write ever sent to a server.
  Status mark_played(const Context& ctx, std::string_view rating_key,
                     std::string_view method) const;

 private:
  Client() = default;
  Result<std::map<int64_t, std::vector<std::string>>> shared_servers(
      const Context& ctx, std::string_view machine_identifier) const;

  std::string origin_;  // scheme://host[:port]
  std::string host_;    // without the port
  std::string token_;
  std::string client_id_;
  std::string product_;
  std::shared_ptr<httpx::Client> http_;
  Duration timeout_{0};
  int64_t max_response_ = kDefaultMaxResponse;
};

// A Plex machine identifier: 1 to 256 of A-Z, a-z, 0-9, "_", "-".
bool valid_machine_identifier(std::string_view id);
// Not empty, no leading "0", digits only, fits int64 and above 0.
bool positive_id(std::string_view text);
// Whether a write may go out: PUT or GET of exactly "/:/scrobble" with one
// positive `key` and `identifier` "com.plexapp.plugins.library", nothing else.
bool write_allowed(std::string_view method, std::string_view path, const Query& query);
// The outside ids named by Plex GUID texts.
ExternalIds normalize_guids(const std::vector<std::string>& guids);
// One entry normalised; rating key required or optional.
Result<Item> to_item(const RawMetadata& raw, bool rating_key_required);
// Whether a history inventory has no negative or repeated id and every key
// is "/accounts/<id>".
bool valid_history_inventory(const std::vector<HistoryAccount>& inventory);
// Under which server account the plays of one Plex person are recorded.
Result<HistoryIdentity> resolve_history_identity(const Account& account, const Resource& server,
                                                 int64_t plex_user_id,
                                                 const std::vector<HistoryAccount>& inventory);

}  // namespace vc::plex
