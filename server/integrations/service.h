// The one owner of the server's connections to Radarr, Sonarr and Seerr.
// Each connection lives in memory, built from its row: the stored settings,
// the app's client, its path mappings and request targets, the status of
// the last call, and for Radarr and Sonarr an index of the app's whole
// library, read at start, every 15 minutes and soon after app events. The
// index answers the matcher's question of which title a file belongs to
// (`hint`) without asking any app.
//
// One reader/writer lock guards every connection; no app is called while it
// is held. A connection's settings and clients never change once built: a
// change builds a new one that replaces it.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/arr_client.h"
#include "apps/event.h"
#include "apps/paths.h"
#include "apps/seerr_client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/integration_queries.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/request_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/user_queries.h"
#include "integrations/deleter.h"
#include "integrations/requests.h"
#include "integrations/rescans.h"
#include "integrations/title_state.h"
#include "memo/memo.h"

namespace vc::db {
class Queries;
}
namespace vc::settings {
class SecretBox;
class Store;
}  // namespace vc::settings
namespace vc::tmdb {
class Client;
}
namespace vc::events {
class Bus;
}

namespace vc::integrations {

inline const Sentinel kNotFound{ErrorKind::NotFound, "integration not found"};
// A saved key asked for an address other than its own.
inline const Sentinel kKeyElsewhere{ErrorKind::Invalid,
                                    "enter the API key to test another address"};
// Seerr refused what a person asked for: the answer keeps Seerr's status
// (its AppFailure) and the refusal's reason as its message.
inline const Sentinel kRefused{ErrorKind::PermissionDenied, "Seerr refused the request"};
Error refused(int status, std::string reason);
bool is_refused(const Error& err);

// Where requests for one library go in this app.
struct Target {
  int64_t library_id = 0;
  std::string root_folder;  // one of the app's root folders, as the app sees it
  int64_t quality_profile_id = 0;
};
BOOST_DESCRIBE_STRUCT(Target, (), (library_id, root_folder, quality_profile_id))

struct WebhookStatus {
  std::optional<Time> last_event_at;
  std::optional<Time> last_test_at;
  int64_t outside = 0;  // events for folders outside every library
  static constexpr json::FieldOption json_options[] = {{"last_event_at", json::kOmitEmpty},
                                                       {"last_test_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(WebhookStatus, (), (last_event_at, last_test_at, outside))

struct ConnectionStatus {
  bool ok = false;  // the last call to the app worked
  std::string app_name;
  std::string version;
  std::string error;  // why the last call failed
  std::optional<Time> checked_at;
  int64_t items = 0;  // movies or series; for Seerr, its users
  WebhookStatus webhook;
  static constexpr json::FieldOption json_options[] = {{"app_name", json::kOmitEmpty},
                                                       {"version", json::kOmitEmpty},
                                                       {"error", json::kOmitEmpty},
                                                       {"checked_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ConnectionStatus, (),
                      (ok, app_name, version, error, checked_at, items, webhook))

// The admin's view of a connection: never the key, only its last four.
struct Connection {
  int64_t id = 0;
  std::string kind;
  std::string name;
  std::string url;
  std::string api_key_hint;
  apps::PathMap path_map;
  std::vector<Target> targets;
  ConnectionStatus status;
};
BOOST_DESCRIBE_STRUCT(Connection, (),
                      (id, kind, name, url, api_key_hint, path_map, targets, status))

// An app's root folder as an admin maps it.
struct DetailsRootFolder {
  std::string path;        // as the app sees it
  std::string local_path;  // after the path mappings
  int64_t library_id = 0;  // the library whose folder holds it; 0: none
  int64_t items = 0;       // the app's movies or series in it
  static constexpr json::FieldOption json_options[] = {{"library_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(DetailsRootFolder, (), (path, local_path, library_id, items))

// What an admin needs to map an app's folders onto the libraries.
struct Details {
  std::vector<DetailsRootFolder> root_folders;
  std::vector<apps::QualityProfile> quality_profiles;
  std::vector<apps::Mapping> suggestions;  // mappings that would bring roots into a library
  std::string recycle_bin;                 // empty: the app deletes for good
  static constexpr json::FieldOption json_options[] = {{"recycle_bin", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Details, (), (root_folders, quality_profiles, suggestions, recycle_bin))

// A Seerr user as admins see it when linking people.
struct SeerrUser {
  int64_t id = 0;
  std::string name;                // Seerr's display name
  std::vector<std::string> names;  // user name, Plex, Jellyfin, e-mail: for suggesting links
  bool can_request = false;        // Seerr lets them request movies or shows
};
BOOST_DESCRIBE_STRUCT(SeerrUser, (), (id, name, names, can_request))

// What a create or an update gives; absent fields keep what is stored.
struct ConnectionFields {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> api_key;
  std::optional<apps::PathMap> path_map;
  std::optional<std::vector<Target>> targets;
};

// What an app says of itself when checked.
struct CheckResult {
  std::string app_name;
  std::string instance_name;
  std::string version;
};

// The last four characters of a key without its trailing "=".
std::string api_key_hint(std::string_view key);
// Up to three leading decimal numbers of a version ("4.0.9.2100" is 4, 0,
// 9); what cannot be read is 0.
std::array<int64_t, 3> version_parts(std::string_view version);
// Which library takes each of an event's paths: the first folder of a
// library of the app's kind holding its local form; the rest are counted.
struct ScanPlan {
  std::map<int64_t, std::vector<std::string>> paths;  // by library id, in event order
  int64_t outside = 0;
};
ScanPlan scan_paths(const std::vector<db::Library>& folders, std::string_view kind,
                    const apps::PathMap& map, const std::vector<std::string>& paths);

// The address an app calls on its events: the server's address (as the
// app reaches it) with the connection's webhook path.
Result<std::string> hook_url(std::string_view address, int64_t id);

// How a webhook call fares before its body is read.
enum class Admission { Admitted, Unauthorized, Throttled };

// Whether VellumCast works with this version of the app.
Status supported(std::string_view kind, std::string_view version);
Status seerr_supported(std::string_view version);
// The mappings and targets an admin may store.
Status validate(const apps::PathMap& map, const std::vector<Target>& targets);

// The admin's side of the connections and the apps' webhook, as the
// routes use them. A server without integrations has integrations::Off.
class Connections {
 public:
  virtual ~Connections() = default;
  // ok while the connections can be used; kOff on a server without them.
  virtual Status available() const = 0;
  virtual std::vector<Connection> list() const = 0;
  virtual std::optional<Connection> get(int64_t id) const = 0;
  // Tests an app without storing anything.
  virtual Result<CheckResult> check(const Context& ctx, std::string_view kind,
                                    std::string_view address, std::string_view key) const = 0;
  // Checks an address with the key saved for connection id. The saved key
  // goes only to the address it was saved for: another address is refused
  // before any call.
  virtual Result<CheckResult> check_saved(const Context& ctx, int64_t id, std::string_view kind,
                                          std::string_view address) const = 0;
  virtual Result<Connection> create_connection(const Context& ctx, std::string_view kind,
                                               const ConnectionFields& fields) = 0;
  virtual Result<Connection> update(const Context& ctx, int64_t id,
                                    const ConnectionFields& fields) = 0;
  virtual Status remove(const Context& ctx, int64_t id) = 0;
  // Writes the server's webhook into a Radarr or Sonarr as its notification.
  virtual Status connect_webhook(const Context& ctx, int64_t id,
                                 std::string_view server_address) = 0;
  // Seerr's users, read now and kept on the connection for the access
  // checks; "Seerr isn't connected" without a Seerr connection.
  virtual Result<std::vector<SeerrUser>> seerr_users(const Context& ctx) = 0;
  // The app's root folders with their libraries, its quality profiles,
  // suggested mappings and recycle bin, read now; a Seerr has none of them.
  virtual Result<Details> details(const Context& ctx, int64_t id) const = 0;
  // A webhook call's credentials (its Authorization header): the Basic
  // password must be the connection's token (any user name), and one of the
  // connection's 5-a-second tokens (50 at most) is taken. A refused call
  // changes nothing.
  virtual Admission admit_webhook(int64_t id, std::string_view authorization) = 0;
  // An admitted event: the index patched, the touched paths rescanned, a
  // refresh asked for events that change the library.
  virtual void handle_event(const Context& ctx, int64_t id, const apps::Event& event) = 0;
  // Links an account to a Seerr user (none: removes the link, without
  // asking Seerr).
  virtual Status link_seerr_user(const Context& ctx, int64_t user_id,
                                 std::optional<int64_t> seerr_user) = 0;
};

// Requests, problem reports and the Sonarr season actions, as the request
// routes and the viewing features use them. A server without integrations
// has integrations::Off.
class RequestDesk : public TitleRequests {
 public:
  // ok while requests can be taken; kOff on a server without them.
  virtual Status available() const = 0;
  // Whether a Seerr is connected.
  virtual bool seerr() const = 0;
  // What a person may ask Seerr for, from the linked Seerr user's bits.
  virtual SeerrAccess seerr_access(const Context& ctx, const Person& person) const = 0;
  // Whether some Radarr (.first) and some Sonarr (.second) has a library
  // target, so takes requests.
  virtual std::pair<bool, bool> takes_requests() const = 0;
  // Whether any Radarr or Sonarr is connected.
  virtual bool has_arr() const = 0;
  // "admins" (the default) or "everyone": who may request without approval.
  virtual std::string approval(const Context& ctx) const = 0;
  virtual Status set_approval(const Context& ctx, std::string_view value) = 0;
  // Open reports; 0 when the count fails.
  virtual int64_t open_problems(const Context& ctx) const = 0;
  // Titles found in Seerr for the person (their linked Seerr user's
  // requests marked mine); "Seerr isn't connected" without Seerr.
  virtual Result<std::vector<SeerrFound>> seerr_search(const Context& ctx, const Person& person,
                                                       std::string_view query) = 0;
  // kNotFound when Seerr does not know the title.
  virtual Result<SeerrFound> seerr_lookup(const Context& ctx, const Person& person,
                                          std::string_view media_type, int64_t tmdb_id) = 0;
  virtual Result<Asked> ask(const Context& ctx, const Person& person, std::string_view media_type,
                            int64_t tmdb_id, std::vector<int64_t> seasons) = 0;
  // The person's requests, newest first, at most 200.
  virtual Result<std::vector<Request>> mine(const Context& ctx, const Person& person) = 0;
  virtual Status cancel(const Context& ctx, const Person& person, int64_t id) = 0;
  // The admins' inbox: pending, failed, then approved, each oldest first.
  virtual Result<std::vector<Request>> open(const Context& ctx, const Person& person) = 0;
  virtual Result<std::vector<Problem>> problems(const Context& ctx) = 0;
  // The Seerr part of the inbox; none without Seerr.
  virtual std::optional<SeerrInbox> seerr_inbox(const Context& ctx) = 0;
  virtual Result<Request> decide(const Context& ctx, const Person& person, int64_t id, bool approve,
                                 std::string_view note) = 0;
  // file_id 0 or less: none.
  virtual Result<Problem> report(const Context& ctx, const Person& person,
                                 std::string_view item_type, int64_t item_id, int64_t file_id,
                                 std::string_view kind, std::string_view note) = 0;
  virtual Status resolve(const Context& ctx, const Person& person, int64_t id) = 0;
  // Asks Sonarr to search a season's (or those episodes') missing files,
  // monitoring them first.
  virtual Status search_missing(const Context& ctx, int64_t season,
                                const std::vector<int64_t>& episodes, const LocalTitle& title) = 0;
  // Monitors or stops monitoring a season (or those episodes) in Sonarr.
  virtual Status set_monitored(const Context& ctx, int64_t season,
                               const std::vector<int64_t>& episodes, bool monitored,
                               const LocalTitle& title) = 0;
};

// The four faces as one, as the server's composition holds them: the
// service, or Off on a server without integrations.
class Faces : public Connections, public RequestDesk, public TitleStates, public Deleter {};

class Service final : public Faces {
 public:
  using Statements =
      db::Statements<db::IntegrationQueries, db::LibraryQueries, db::MediaFileQueries,
                     db::RequestQueries, db::TitleQueries, db::UserQueries>;
  struct Deps {
    Statements queries;
    std::shared_ptr<const settings::SecretBox> box;
    Clock& clock;
    log::Logger log;
    std::shared_ptr<httpx::Client> http;  // null: the apps' own client
    // Asks the scanner to rescan those paths of a library; absent: nothing
    // is rescanned.
    std::function<void(int64_t library_id, std::vector<std::string> paths)> request_paths;
    // Where "requests.approval" is kept; absent: it reads "admins" and
    // cannot be changed.
    const settings::Store* settings = nullptr;
  };
  static Result<std::unique_ptr<Service>> create(Deps deps);
  ~Service() override;

  // Builds every stored connection; a row that cannot be built (one whose
  // secrets do not open) is left out with a warning.
  Status load(const Context& ctx);

  // Always ok: the service is the integrations of a server that has them.
  Status available() const override;

  // ---- Connections ----
  std::vector<Connection> list() const override;
  std::optional<Connection> get(int64_t id) const override;
  Result<CheckResult> check(const Context& ctx, std::string_view kind, std::string_view address,
                            std::string_view key) const override;
  Result<Connection> create_connection(const Context& ctx, std::string_view kind,
                                       const ConnectionFields& fields) override;
  Result<Connection> update(const Context& ctx, int64_t id,
                            const ConnectionFields& fields) override;
  Status remove(const Context& ctx, int64_t id) override;
  Admission admit_webhook(int64_t id, std::string_view authorization) override;
  void handle_event(const Context& ctx, int64_t id, const apps::Event& event) override;
  Status connect_webhook(const Context& ctx, int64_t id, std::string_view server_address) override;
  Result<CheckResult> check_saved(const Context& ctx, int64_t id, std::string_view kind,
                                  std::string_view address) const override;
  Result<std::vector<SeerrUser>> seerr_users(const Context& ctx) override;
  Result<Details> details(const Context& ctx, int64_t id) const override;
  Status link_seerr_user(const Context& ctx, int64_t user_id,
                         std::optional<int64_t> seerr_user) override;

  // Refreshes one connection now: its status and, for Radarr and Sonarr,
  // its index. A failure keeps the last index and is logged.
  void refresh(const Context& ctx, int64_t id);
  // Asks the refresher for a refresh soon; never blocks (dropped when 16
  // are waiting).
  void request_refresh(int64_t id);
  // The refresher: every connection at start and every 15 minutes, asked
  // ones gathered for 3 s and refreshed once each. Returns when ctx ends.
  void run(const Context& ctx);

  // The (TMDB id, TVDB id) of the title an app keeps in the file's folder or
  // one of its parents below the library's root; (0, 0) when none does.
  std::pair<int64_t, int64_t> hint(const db::Library& library, std::string_view file_path) const;

  // ---- Title states ----
  std::optional<MovieState> movie(const Context& ctx, const LocalTitle& title) override;
  std::optional<SeriesState> series(const Context& ctx, const LocalTitle& title) override;
  SeasonFlags series_seasons(const LocalTitle& title) const override;

  // ---- Requests ----
  // The TMDB client and the bus, once at start-up after load; before it
  // every ask fails "this server has no TMDB key" and nothing is announced.
  void configure(const tmdb::Client* tmdb, events::Bus* bus);
  Status search_missing(const Context& ctx, int64_t season, const std::vector<int64_t>& episodes,
                        const LocalTitle& title) override;
  Status set_monitored(const Context& ctx, int64_t season, const std::vector<int64_t>& episodes,
                       bool monitored, const LocalTitle& title) override;
  std::string approval(const Context& ctx) const override;
  Status set_approval(const Context& ctx, std::string_view value) override;
  std::pair<bool, bool> takes_requests() const override;
  bool has_arr() const override;
  bool seerr() const override;
  Result<Asked> ask(const Context& ctx, const Person& person, std::string_view media_type,
                    int64_t tmdb_id, std::vector<int64_t> seasons) override;
  Result<Request> decide(const Context& ctx, const Person& person, int64_t id, bool approve,
                         std::string_view note) override;
  Status cancel(const Context& ctx, const Person& person, int64_t id) override;
  Result<std::vector<Request>> mine(const Context& ctx, const Person& person) override;
  Result<std::vector<Request>> open(const Context& ctx, const Person& person) override;
  std::vector<RequestState> for_media(const Context& ctx, const Person& person,
                                      std::string_view media_type, int64_t tmdb_id) override;
  // Whether the library holds the title: a movie with a present file; for
  // a show, every asked season with episodes available, at least as many
  // as have aired.
  Result<bool> in_library(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                          const std::vector<int64_t>& seasons) const;

  // ---- Problems ----
  Result<Problem> report(const Context& ctx, const Person& person, std::string_view item_type,
                         int64_t item_id, int64_t file_id, std::string_view kind,
                         std::string_view note) override;
  Result<std::vector<Problem>> problems(const Context& ctx) override;
  Status resolve(const Context& ctx, const Person& person, int64_t id) override;
  int64_t open_problems(const Context& ctx) const override;

  // ---- Seerr ----
  SeerrAccess seerr_access(const Context& ctx, const Person& person) const override;
  std::optional<SeerrInbox> seerr_inbox(const Context& ctx) override;
  Result<std::vector<SeerrFound>> seerr_search(const Context& ctx, const Person& person,
                                               std::string_view query) override;
  Result<SeerrFound> seerr_lookup(const Context& ctx, const Person& person,
                                  std::string_view media_type, int64_t tmdb_id) override;
  // Clears Seerr's record of a title (or, with seasons, of a show whose
  // seasons went) after it was deleted, so it can be asked for again.
  Status seerr_forget(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                      const std::vector<int64_t>& seasons);
  // An app item holding some of a library item: its connection and the
  // app's movie or series id.
  struct Hit {
    int64_t connection_id = 0;
    int64_t item = 0;
    friend bool operator==(const Hit&, const Hit&) = default;
  };
  // Every app item of the kind holding the title, connections ascending:
  // per connection the items under the TMDB id whose folder lies inside a
  // root, then for each file the first item folder found walking up from
  // it strictly inside its root (the root itself never looked up); each
  // hit once. Never calls an app.
  std::vector<Hit> find_all(std::string_view kind, const std::vector<std::string>& roots,
                            int64_t tmdb_id, const std::vector<std::string>& files) const;
  // Who may delete movies and episodes: "admins" (also when the setting
  // cannot be read) or "everyone".
  std::string delete_access(const Context& ctx) override;
  Status set_delete_access(const Context& ctx, std::string_view access) override;
  // What every app holding the target would delete, each asked within 10 s.
  DeletePreview preview_delete(const Context& ctx, const DeleteTarget& target) override;
  // Deletes through every app holding the target (or the chosen ones), one
  // after another; once one succeeded, the trailers no app takes, the open
  // requests, Seerr and rescans of what went are seen to.
  MediaDeleted delete_media(const Context& ctx, const Person& person, const DeleteTarget& target,
                            const DeleteOptions& options) override;
  // Blocks the release that brought the file in, deletes the file in its
  // app and has the app search for another.
  Result<ReplaceResult> replace_file(const Context& ctx, const Person& person,
                                     const ReplaceTarget& target) override;
  // The one poller of the paths deletes leave; serve runs it as a worker.
  RescanPoller& rescans() { return rescans_; }
  // After an item was deleted: its open requests cancelled with the note
  // "Deleted from the library by <name>", or for a season or an episode
  // that season taken out of them (cancelled when none is left). The
  // number closed or trimmed.
  int64_t close_requests(const Context& ctx, const Person& person, const DeleteTarget& target);
  // After an item was deleted: Seerr's record of it cleared; none without
  // Seerr.
  std::optional<SeerrDone> tell_seerr(const Context& ctx, const Person& person,
                                      const DeleteTarget& target);

 private:
  struct Index {
    Time at;
    std::unordered_map<int64_t, apps::Movie> movies;
    std::unordered_map<int64_t, apps::Series> series;
    std::unordered_map<std::string, int64_t> by_folder;
    std::unordered_map<int64_t, std::vector<int64_t>> by_tmdb;
  };
  // Webhook calls of one connection: 5 a second, 50 at most.
  struct Bucket {
    double tokens = 50;
    std::optional<std::chrono::steady_clock::time_point> at;  // the last take
  };
  // An app's list as last read; fresh for 15 s after it was read or tried.
  template <class V>
  struct Cached {
    std::optional<std::chrono::steady_clock::time_point> at;
    V v;
    std::optional<Error> err;
  };
  struct MediaAnswer {
    std::optional<apps::Media> media;
    std::optional<Error> err;
    bool ok() const { return !err.has_value(); }
  };
  struct SeerrTitle {
    std::string title;
    int64_t year = 0;
    std::string poster;
  };
  struct Conn {
    db::Integration row;  // the secrets opened
    apps::PathMap maps;
    std::vector<Target> targets;
    std::optional<apps::ArrClient> arr;
    std::optional<apps::SeerrClient> seerr;
    std::vector<apps::SeerrUser> seerr_users;  // the last read; under mu_
    std::string seerr_address;  // Seerr's own public address, when it gave one; under mu_
    // Seerr's answers about titles by "type:tmdb id": answers 60 s, errors
    // 15 s. Safe from any thread.
    std::shared_ptr<memo::Map<std::string, MediaAnswer>> media;
    // Mutable state, under mu_:
    ConnectionStatus status;
    std::shared_ptr<Index> index;  // patched by events under the write lock
    std::optional<Error> down;
    Bucket bucket;
    Cached<std::vector<apps::QueueItem>> queue;
    std::map<int64_t, Cached<std::vector<apps::Episode>>> episodes;  // by series id
    std::optional<std::chrono::steady_clock::time_point> nudged;     // the last refresh nudge
  };
  struct Found {
    std::shared_ptr<Conn> conn;
    int64_t item = 0;  // the app's movie or series id
  };

  explicit Service(Deps deps);
  Result<std::shared_ptr<Conn>> build(db::Integration row) const;
  Result<db::Integration> open_row(db::Integration row) const;
  Connection view(const Conn& c) const;
  static void add_movie(Index& idx, const apps::PathMap& map, apps::Movie m);
  static void add_series(Index& idx, const apps::PathMap& map, apps::Series s);
  Result<std::shared_ptr<Index>> read_index(const Context& ctx, const Conn& c) const;
  void refresh_each(const Context& ctx, const std::vector<int64_t>& ids);
  bool fresh(const std::optional<std::chrono::steady_clock::time_point>& at) const;
  // Whether the app may be called; a down app nudges the refresher at most
  // every 15 s instead.
  bool reachable(Conn& c);
  std::vector<apps::QueueItem> queue(const Context& ctx, const std::shared_ptr<Conn>& c);
  std::vector<apps::Episode> episodes(const Context& ctx, const std::shared_ptr<Conn>& c,
                                      int64_t series_id);
  void forget(Conn& c, int64_t series_id);
  std::optional<Found> find(std::string_view kind, const LocalTitle& title) const;
  std::vector<int64_t> episode_ids(const Context& ctx, const std::shared_ptr<Conn>& c,
                                   int64_t series_id, int64_t season,
                                   const std::vector<int64_t>& numbers);

  // Requests' own steps.
  Result<Request> view(const Context& ctx, const Person& person, const db::RequestRow& row);
  std::string settle(const Context& ctx, const db::RequestRow& row);
  void carry_out(const Context& ctx, int64_t id);
  // The connection used (0: none) and the first error.
  std::pair<int64_t, Status> send(const Context& ctx, const db::RequestRow& row);
  std::optional<Found> by_tmdb(std::string_view kind, int64_t tmdb_id) const;
  std::optional<std::pair<std::shared_ptr<Conn>, Target>> target(std::string_view kind) const;
  std::optional<Download> request_download(const Context& ctx, const db::RequestRow& row);
  struct Looked {
    std::string title;
    std::optional<int64_t> year;
    std::optional<std::string> poster;
  };
  Result<Looked> lookup(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                        const std::vector<int64_t>& seasons) const;
  void announce(int64_t request_id, int64_t user_id, std::string_view status) const;
  void announce_problem(int64_t problem_id) const;
  std::shared_ptr<Conn> seerr_conn() const;
  struct SeerrLink {
    int64_t id = 0;  // the linked Seerr user's id; 0: none
    std::optional<apps::SeerrUser> user;
    bool linked = false;
  };
  SeerrLink seerr_user_of(const Context& ctx, const Conn& c, const Person& person) const;
  struct ItemTitle {
    std::string title;
    int64_t show_id = 0;
    int64_t season = 0;
  };
  Result<ItemTitle> title_of(const Context& ctx, std::string_view item_type, int64_t item_id) const;
  Problem problem_of(const Context& ctx, const db::ProblemRow& row) const;
  // Seerr's requests.
  // How long a look-up of Seerr's record of a title may wait: a page's
  // short wait, shared with others asking the same, or a person's own
  // request's.
  enum class MediaWait { Page, Asked };
  Result<apps::Media> seerr_media(const Context& ctx, const std::shared_ptr<Conn>& c,
                                  std::string_view media_type, int64_t tmdb_id,
                                  MediaWait wait = MediaWait::Page);
  void drop_seerr(std::string_view media_type, int64_t tmdb_id);
  void remember(const apps::Media& m);
  SeerrTitle info_for(const Context& ctx, const std::shared_ptr<Conn>& c,
                      std::string_view media_type, int64_t tmdb_id);
  RequestState seerr_state(const Context& ctx, int64_t seerr_user, std::string_view media_type,
                           int64_t tmdb_id, const apps::MediaRequest& r) const;
  Request seerr_request(const Context& ctx, const std::shared_ptr<Conn>& c, int64_t seerr_user,
                        std::string_view media_type, int64_t tmdb_id, const apps::MediaRequest& r);
  SeerrFound found(const Context& ctx, const apps::Media& m, int64_t seerr_user) const;
  Result<Asked> ask_seerr(const Context& ctx, const std::shared_ptr<Conn>& c, const Person& person,
                          std::string_view media_type, int64_t tmdb_id,
                          std::vector<int64_t> seasons);
  Result<std::vector<Request>> mine_seerr(const Context& ctx, const std::shared_ptr<Conn>& c,
                                          const Person& person);
  Status cancel_seerr(const Context& ctx, const std::shared_ptr<Conn>& c, const Person& person,
                      int64_t id);
  std::vector<RequestState> seerr_for_media(const Context& ctx, const std::shared_ptr<Conn>& c,
                                            const Person& person, std::string_view media_type,
                                            int64_t tmdb_id);
  // The report as a Seerr issue; none when Seerr cannot take it.
  std::optional<Problem> report_seerr(const Context& ctx, const std::shared_ptr<Conn>& c,
                                      const Person& person, std::string_view item_type,
                                      int64_t item_id, std::string_view kind, std::string_view note,
                                      std::string_view details);
  // Deletes' own steps.
  struct Covers;
  struct Plan;
  std::shared_ptr<Conn> conn_of(int64_t id) const;
  Plan plan(const Context& ctx, const apps::ArrClient& client, const std::shared_ptr<Conn>& c,
            int64_t item, const DeleteTarget& target) const;
  Status delete_in(const Context& ctx, const apps::ArrClient& client, bool keep_monitored,
                   const DeleteTarget& target, const DeleteOptions& options, const Plan& p);
  // Drops a removed app item from the connection's index.
  void unindex(int64_t connection_id, int64_t item);
  int64_t delete_trailers(const std::vector<Covers>& covers, const DeleteTarget& target);

  // Holds one title's ask (its checks, walk and insert) against another
  // ask of the same title, so two at once never make two rows.
  class AskHold;

  Deps deps_;
  RescanPoller rescans_{deps_.clock, deps_.request_paths};
  const tmdb::Client* tmdb_ = nullptr;  // guarded by mu_
  events::Bus* bus_ = nullptr;          // guarded by mu_
  std::mutex asking_mu_;
  std::condition_variable asking_cv_;
  std::vector<std::string> asking_;  // titles being asked for; guarded by asking_mu_
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<Conn>> conns_;  // guarded by mu_

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<int64_t> queue_;  // guarded by queue_mu_

  // Titles of Seerr's items, for listing their requests.
  memo::Map<std::string, SeerrTitle> titles_{Duration(0), 5000};
  // The title pages' loads of queues and episode lists, shared by key; last,
  // so its loads end before the connections they write go.
  memo::Group flight_{std::chrono::seconds(2)};
};

}  // namespace vc::integrations
