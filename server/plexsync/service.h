// The Plex sync service: the one object through which the server talks to
// Plex. It owns the HTTP clients for the account service and for Plex Media
// Servers, the folder of grant files and the sign-ins held in memory, and
// answers the connection, sign-in and mapping operations of the API.
//
// A connection is opened as its owner afresh for every operation that needs
// Plex (open_owner): the grant file gives the device key, a token is
// renewed from it, the account must still be the owner and still own the
// server, and the server must answer as itself. When Plex has withdrawn the
// grant, the connection loses it and asks for a new sign-in.
//
// Locks: mu_ guards the in-memory maps only and is never held while the
// database or Plex is asked; each connection has a renewal lock that
// open_owner holds from the grant read to its return.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/library_queries.h"
#include "db/plex_connection_queries.h"
#include "db/plex_history_reads.h"
#include "db/plex_index_queries.h"
#include "db/plex_run_queries.h"
#include "db/plex_send_status_queries.h"
#include "db/plex_send_worker_queries.h"
#include "db/settings_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/user_queries.h"
#include "db/watch_state_queries.h"
#include "events/events.h"
#include "plex/client.h"
#include "plexsync/addresses.h"
#include "plexsync/cred_store.h"
#include "plexsync/errors.h"
#include "plexsync/history.h"
#include "plexsync/json_keys.h"
#include "plexsync/matcher.h"
#include "plexsync/people.h"
#include "plexsync/preview.h"
#include "plexsync/runs.h"
#include "plexsync/send_pace.h"
#include "plexsync/sending.h"
#include "watchstate/service.h"

namespace vc::plexsync {

inline constexpr std::string_view kProduct = "VellumCast";
inline constexpr std::string_view kDefaultClientsUrl = "https://clients.plex.tv";
inline constexpr std::string_view kDefaultAccountUrl = "https://plex.tv";
inline constexpr std::string_view kDefaultSignInUrl = "https://app.plex.tv";
inline constexpr size_t kMaxSignIns = 8;

// Who started a sign-in (or, later, a preview): the admin and the SHA-256
// of their session token in lower-case hex ("" without one).
struct Requester {
  int64_t user_id = 0;
  std::string session;
  friend bool operator==(const Requester&, const Requester&) = default;
};

// A connection as the admin sees it.
struct PlexConnection {
  int64_t id = 0;
  std::string machine_identifier;
  std::string name;
  std::string origin;
  std::string server_version;
  std::string status;  // "connected", "needs_reconnect", "needs_authorization"
  std::string problem;
  std::string history_capability;
  bool sync_enabled = false;
  bool has_approved_import = false;
  int64_t generation = 0;
  int64_t linked_users = 0;
  int64_t linked_libraries = 0;
  static constexpr json::FieldOption json_options[] = {{"problem", json::kOmitEmpty},
                                                       {"has_approved_import", json::kNotRequired}};
};
BOOST_DESCRIBE_STRUCT(PlexConnection, (),
                      (id, machine_identifier, name, origin, server_version, status, problem,
                       history_capability, sync_enabled, has_approved_import, generation,
                       linked_users, linked_libraries))

struct PlexAddress {
  std::string url;
  bool local = false;
};
BOOST_DESCRIBE_STRUCT(PlexAddress, (), (url, local))
struct PlexServer {
  std::string machine_identifier;
  std::string name;
  std::string version;
  std::vector<PlexAddress> addresses;
  static constexpr json::FieldOption json_options[] = {{"version", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexServer, (), (machine_identifier, name, version, addresses))
struct PlexSignIn {
  std::string id;
  std::string status;  // "pending" or "ready"
  std::string auth_url;
  Time expires_at;
  std::vector<PlexServer> servers;
  static constexpr json::FieldOption json_options[] = {{"auth_url", json::kOmitEmpty},
                                                       {"servers", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexSignIn, (), (id, status, auth_url, expires_at, servers))

struct PlexSection {
  int64_t section_id = 0;
  std::string title;
  std::string type;
  int64_t linked_library_id = 0;
  static constexpr json::FieldOption json_options[] = {{"linked_library_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexSection, (), (section_id, title, type, linked_library_id))

struct PlexUserLink {
  int64_t plex_user_id = 0;
  int64_t user_id = 0;
};
BOOST_DESCRIBE_STRUCT(PlexUserLink, (), (plex_user_id, user_id))
struct PlexLibraryLink {
  int64_t section_id = 0;
  int64_t library_id = 0;
};
BOOST_DESCRIBE_STRUCT(PlexLibraryLink, (), (section_id, library_id))
struct PlexLinks {
  int64_t generation = 0;
  std::vector<PlexUserLink> users;
  std::vector<PlexLibraryLink> libraries;
};
BOOST_DESCRIBE_STRUCT(PlexLinks, (), (generation, users, libraries))

template <class T>
struct Generational {
  int64_t generation = 0;
  std::vector<T> items;
};

// A connection opened as its owner; lives for one operation.
struct Owner {
  db::PlexConnection conn;
  plex::Options cloud_opts;
  plex::Options server_opts;
  plex::Credential cloud;  // the fresh account token
  plex::Account account;
  plex::Resource resource;
  std::shared_ptr<plex::Client> pms;
  plex::Credential pms_token;
  std::vector<plex::LibrarySection> sections;
};

// One library read as the owner that a durable run hands on for indexing.
struct IndexRead {
  plex::LibrarySection section;
  int64_t library_id = 0;
  std::vector<plex::Item> items;
};
// Filled by the reader of a durable run: the matcher it used (with the
// owner's client it reads through) and the owner's library reads.
struct IndexCollector {
  std::shared_ptr<plex::Client> client;
  std::unique_ptr<Matcher> matcher;
  std::vector<IndexRead> reads;
};
// The sections readIndex tried (noted before the read) and how it ended.
struct IndexReadOutcome {
  std::vector<std::string> attempted;
  Status status;
};

// One watched mark imports must leave alone; the display fields are read,
// never saved.
struct PlexExclusion {
  int64_t user_id = 0;
  std::string item_type;
  int64_t item_id = 0;
  std::string title;
  std::string show;
  int64_t season = 0;
  int64_t episode = 0;
  std::string user_name;
  static constexpr json::FieldOption json_options[] = {{"title", json::kOmitEmpty},
                                                       {"show", json::kOmitEmpty},
                                                       {"season", json::kOmitEmpty},
                                                       {"episode", json::kOmitEmpty},
                                                       {"user_name", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexExclusion, (),
                      (user_id, item_type, item_id, title, show, season, episode, user_name))

// What undoing a run would take back: only marks still exactly as it left
// them.
struct PlexUndoPreview {
  std::string id;
  int64_t run_id = 0;
  Time expires_at;
  int64_t will_undo = 0;
  int64_t local_kept = 0;
};
BOOST_DESCRIBE_STRUCT(PlexUndoPreview, (), (id, run_id, expires_at, will_undo, local_kept))
struct PlexUndoResult {
  int64_t undone = 0;
  int64_t local_kept = 0;
};
BOOST_DESCRIBE_STRUCT(PlexUndoResult, (), (undone, local_kept))
// Undo previews alive at a time, over every admin and connection.
inline constexpr size_t kMaxUndoPreviews = 8;

// At most this many exclusions per connection.
inline constexpr size_t kMaxExclusions = 10000;

// The local item as watch state and the matcher compare it.
Result<watchstate::Target> target_for(const Context& ctx,
                                      db::Statements<db::TitleQueries, db::WatchStateQueries> q,
                                      std::string_view item_type, int64_t item_id);

// The statements the sync reads and writes outside its transactions;
// QueryCore for the history's statements written in place
// (db/plex_history_reads.h).
using Statements =
    db::Statements<db::LibraryQueries, db::PlexConnectionQueries, db::PlexIndexQueries,
                   db::PlexRunQueries, db::PlexSendStatusQueries, db::PlexSendWorkerQueries,
                   db::QueryCore, db::SettingsQueries, db::TitleQueries, db::UserQueries,
                   db::WatchStateQueries>;
// What the history's cut-offs are read with.
using CutoffReads = db::Statements<db::QueryCore, db::SettingsQueries>;

struct ServiceOptions {
  std::optional<Statements> queries;  // required
  // The one writer of watch state: previews evaluate through it, runs import
  // through it. Absent: previews fail.
  const watchstate::Service* watch = nullptr;
  std::string credentials_dir;  // config::DataLayout::plex_credentials
  std::string clients_url;      // empty: Plex's own
  std::string account_url;
  std::string signin_url;
  std::shared_ptr<httpx::Client> cloud_client;  // absent: a plain one
  std::optional<ServerClients> server_clients;  // absent: server_http_clients()
  std::optional<log::Logger> log;
  Clock* clock = nullptr;      // absent: the system clock
  events::Bus* bus = nullptr;  // absent: nothing is announced
  Context base;
  // The least gap between the send worker's Plex requests; 0: 200 ms.
  Duration send_spacing{0};
  // History pages one run may read; 0: kHistoryPages.
  int64_t history_pages = 0;
};

// Why a queued mark cannot be decided now: the hold reason, the least
// wait before its next try (0: the back-off alone) and whether the hold
// covers every later row of the batch too.
struct SendHold {
  std::string reason;
  Duration after{0};
  bool all = false;
  friend bool operator==(const SendHold&, const SendHold&) = default;
};
// The hold a failure comes to: "unavailable" with Plex's wait for a
// retryable one, the connection's own state for a sync error naming it,
// else the fallback; always the whole batch.
SendHold hold_for(const vc::Error& err, std::string_view fallback);

// What the API asks of Plex sync: sign-in and connecting, links, imports,
// sending and each person's imported history. Service is it on a server
// with Plex sync; the API refuses every call of a server without.
class Sync {
 public:
  virtual ~Sync() = default;
  virtual Result<std::vector<PlexConnection>> connections(const Context& ctx) = 0;
  virtual Status disconnect(const Context& ctx, int64_t id) = 0;
  virtual Result<PlexSignIn> start_sign_in(const Context& ctx, const Requester& who) = 0;
  virtual Result<PlexSignIn> sign_in_status(const Context& ctx, const Requester& who,
                                            const std::string& id) = 0;
  virtual Status cancel_sign_in(const Requester& who, const std::string& id) = 0;
  virtual Result<PlexConnection> connect(const Context& ctx, const Requester& who,
                                         const std::string& sign_in_id,
                                         const std::string& machine_identifier,
                                         const std::string& origin) = 0;
  virtual Result<Generational<PlexPerson>> people(const Context& ctx, int64_t connection_id) = 0;
  virtual Result<Generational<PlexSection>> libraries(const Context& ctx,
                                                      int64_t connection_id) = 0;
  virtual Result<PlexConnection> save_links(const Context& ctx, int64_t connection_id,
                                            const PlexLinks& links) = 0;
  virtual Result<PlexPreview> start_preview_for(const Context& ctx, int64_t connection_id,
                                                const Requester& who) = 0;
  virtual Result<PlexPreview> get_preview(const Context& ctx, int64_t connection_id,
                                          const std::string& preview_id) = 0;
  virtual Result<PlexRun> start_run(const Context& ctx, int64_t connection_id, const Requester& who,
                                    const PlexRunStart& start) = 0;
  virtual Result<PlexRun> get_run(const Context& ctx, int64_t connection_id, int64_t run_id) = 0;
  virtual Result<PlexRunPage> run_page(const Context& ctx, int64_t connection_id, int64_t limit,
                                       int64_t before) = 0;
  virtual Result<PlexRun> cancel_run(const Context& ctx, int64_t connection_id, int64_t run_id) = 0;
  virtual Result<PlexRun> retry_run(const Context& ctx, int64_t connection_id, int64_t run_id) = 0;
  virtual Result<PlexConnection> set_sync_for(const Context& ctx, int64_t connection_id,
                                              const Requester& who, int64_t generation,
                                              bool enabled) = 0;
  virtual Result<Generational<PlexExclusion>> exclusions(const Context& ctx,
                                                         int64_t connection_id) = 0;
  virtual Result<Generational<PlexExclusion>> save_exclusions(
      const Context& ctx, int64_t connection_id, int64_t generation,
      const std::vector<PlexExclusion>& items) = 0;
  virtual Result<PlexUndoPreview> preview_undo(const Context& ctx, int64_t connection_id,
                                               int64_t run_id, const Requester& who) = 0;
  virtual Result<PlexUndoResult> undo(const Context& ctx, int64_t connection_id, int64_t run_id,
                                      const Requester& who, const std::string& preview_id) = 0;
  virtual Result<PlexConnection> rebaseline(const Context& ctx, int64_t connection_id,
                                            int64_t generation) = 0;
  virtual Result<PlexSending> sending(const Context& ctx, int64_t connection_id) = 0;
  virtual Result<PlexSending> set_sending(const Context& ctx, int64_t connection_id,
                                          const Requester& who, int64_t generation,
                                          const std::vector<PlexSendingSwitch>& people) = 0;
  virtual Result<int64_t> retry_sending(const Context& ctx, int64_t connection_id,
                                        const std::vector<int64_t>& user_ids) = 0;
  virtual Result<MyPlexSending> my_sending(const Context& ctx, int64_t user_id) = 0;
  virtual Result<MyPlexSending> set_my_sending(const Context& ctx, int64_t user_id, bool on) = 0;
  virtual Result<PlexSendCheck> start_send_check(const Context& ctx, int64_t connection_id,
                                                 const Requester& who,
                                                 const std::vector<int64_t>& user_ids) = 0;
  virtual Result<PlexSendCheck> get_send_check(const Context& ctx, int64_t connection_id,
                                               const std::string& check_id) = 0;
  virtual Result<int64_t> send_checked(const Context& ctx, int64_t connection_id,
                                       const Requester& who, const std::string& check_id) = 0;
  virtual Result<PlexHistoryList> history(const Context& ctx, int64_t user_id, int64_t limit,
                                          int64_t before) = 0;
  virtual Status delete_history(const Context& ctx, int64_t user_id, int64_t id) = 0;
  // A person who does not exist: the database's no-rows error.
  virtual Status clear_history(const Context& ctx, int64_t user_id) = 0;
};

class Service final : public Sync {
 public:
  // Opens the grant folder and removes grants no connection names (at
  // least 60 s old); an error of either stops the build.
  static Result<std::unique_ptr<Service>> create(ServiceOptions options);
  ~Service();
  // Refuses new background work, cancels the previews and waits for every
  // task; a second call does nothing.
  void close();

  // ---- Connections ----
  Result<std::vector<PlexConnection>> connections(const Context& ctx) override;
  Status disconnect(const Context& ctx, int64_t id) override;
  Result<db::PlexConnection> connection(const Context& ctx, int64_t id);
  bool authorized(const Context& ctx, const db::PlexConnection& row);
  Result<PlexConnection> view(const Context& ctx, const db::PlexConnection& row);
  Result<Owner> open_owner(const Context& ctx, const db::PlexConnection& row);
  // Clears the grant with the reason (only while the row still names the
  // same one) and answers Conflict "needs_reconnect".
  vc::Error lose(const Context& ctx, std::string_view reason, const db::PlexConnection& row);

  // ---- Sign-in and connecting ----
  Result<PlexSignIn> start_sign_in(const Context& ctx, const Requester& who) override;
  Result<PlexSignIn> sign_in_status(const Context& ctx, const Requester& who,
                                    const std::string& id) override;
  Status cancel_sign_in(const Requester& who, const std::string& id) override;
  Result<PlexConnection> connect(const Context& ctx, const Requester& who,
                                 const std::string& sign_in_id,
                                 const std::string& machine_identifier,
                                 const std::string& origin) override;

  // ---- People and libraries ----
  Result<Generational<PlexPerson>> people(const Context& ctx, int64_t connection_id) override;
  Result<Generational<PlexSection>> libraries(const Context& ctx, int64_t connection_id) override;
  Result<PlexConnection> save_links(const Context& ctx, int64_t connection_id,
                                    const PlexLinks& links) override;
  // strict: a retryable failure to read the history accounts fails the call.
  Result<std::vector<PlexPerson>> read_people(const Context& ctx, const Owner& owner, bool strict);
  Result<std::unique_ptr<plex::Client>> person_client(const Context& ctx, const Owner& owner,
                                                      const PlexPerson& person);
  Result<std::unique_ptr<plex::Client>> person_server(const std::string& origin,
                                                      const plex::Credential& token,
                                                      const Owner& owner);

  // ---- Announcements and what other parts share ----
  void publish_admins(const Context& ctx, int64_t connection_id);
  void publish_sending(const Context& ctx, int64_t connection_id,
                       const std::vector<int64_t>& user_ids);
  // Cancels and forgets the connection's preview and send check; they are
  // kept by the imports and sending parts, so there is nothing to drop yet.
  void drop_preview(int64_t connection_id);
  std::string history_capability(const Context& ctx, const plex::Client& server, Time now);

  // ---- Previews (preview.cpp) ----
  Result<PlexPreview> start_preview_for(const Context& ctx, int64_t connection_id,
                                        const Requester& who) override;
  // Any admin may read any preview of the connection.
  Result<PlexPreview> get_preview(const Context& ctx, int64_t connection_id,
                                  const std::string& preview_id) override;
  // Reads the linked people's watched marks as each of them.
  Result<PreviewRead> run_preview(const Context& ctx, const std::vector<db::PlexUserLink>& users,
                                  const std::vector<db::ListPlexLibraryLinksRow>& libraries,
                                  const PreviewOptions& options);
  // Fills the person's counts and examples from the verdicts.
  Status evaluate(const Context& ctx, int64_t connection_id, int64_t user_id,
                  const std::vector<Found>& verdicts, PlexPreviewUser& user);

  // ---- Import runs (runs.cpp, execute.cpp) ----
  // Turns the connection's current, complete preview into a queued run.
  Result<PlexRun> start_run(const Context& ctx, int64_t connection_id, const Requester& who,
                            const PlexRunStart& start) override;
  Result<PlexRun> get_run(const Context& ctx, int64_t connection_id, int64_t run_id) override;
  Result<PlexRunPage> run_page(const Context& ctx, int64_t connection_id, int64_t limit,
                               int64_t before) override;
  Result<PlexRun> cancel_run(const Context& ctx, int64_t connection_id, int64_t run_id) override;
  Result<PlexRun> retry_run(const Context& ctx, int64_t connection_id, int64_t run_id) override;
  // The worker: a tick at once, then every 5 s or on wake, until ctx ends;
  // then closes the service.
  void run(const Context& ctx);
  // One pass: at most one run claimed and executed.
  Status tick(const Context& ctx);
  // Switches the 15-minute sync on or off in the requester's name; off
  // also cancels the connection's queued and running runs.
  Result<PlexConnection> set_sync_for(const Context& ctx, int64_t connection_id,
                                      const Requester& who, int64_t generation,
                                      bool enabled) override;
  // The same in the name of the connection's authorizing admin.
  Result<PlexConnection> set_sync(const Context& ctx, int64_t connection_id, int64_t generation,
                                  bool enabled);
  // Queues a scheduled run for every due connection with sync on.
  Status schedule(const Context& ctx);
  // Makes the worker tick at once; never blocks.
  void wake();
  // What a claimed run does with its attempt.
  RunResult execute(const Context& ctx, const db::PlexSyncRun& run);

  // ---- Exclusions and rebaseline (controls.cpp) ----
  Result<Generational<PlexExclusion>> exclusions(const Context& ctx,
                                                 int64_t connection_id) override;
  // Replaces the whole list and raises the generation.
  Result<Generational<PlexExclusion>> save_exclusions(
      const Context& ctx, int64_t connection_id, int64_t generation,
      const std::vector<PlexExclusion>& items) override;
  Result<PlexUndoPreview> preview_undo(const Context& ctx, int64_t connection_id, int64_t run_id,
                                       const Requester& who) override;
  // Pauses the sync, cancels active runs and takes back the previewed
  // marks, all in watch state's one transaction.
  Result<PlexUndoResult> undo(const Context& ctx, int64_t connection_id, int64_t run_id,
                              const Requester& who, const std::string& preview_id) override;
  // After a known restore of Plex: its keys name other items now. Pauses,
  // takes a new source epoch, clears the item index.
  Result<PlexConnection> rebaseline(const Context& ctx, int64_t connection_id,
                                    int64_t generation) override;

  // ---- Sending marks back to Plex (send.cpp) ----
  // Finishes waiting rows queued over 7 days ago as "couldnt_send", 500 in
  // a transaction (announced per connection and person after each), then
  // deletes done rows finished over 7 days ago; their counts stay.
  Status expire_sends(const Context& ctx);
  // Whether the row may still go, read now: its link with the admin's
  // switch on, the person's own switch not off, the item still watched
  // here under a local guard (or none) at least as new as the row.
  Result<bool> wanted(const Context& ctx, const db::PlexSendQueue& row);
  // Ends one row with the outcome, inside tx; counted only when the row was
  // still waiting or being sent.
  Status finish_send(const Context& ctx, const db::Queries& tx, std::string_view outcome,
                     const std::vector<std::string>& keys, const db::PlexSendQueue& row,
                     const std::string& now);
  // Leases one batch of the person's rows on the connection for 10 min:
  // their "sending" rows whose lease ran out first, then due waiting rows,
  // at most 100 in all, each lease one more attempt.
  Result<std::vector<db::PlexSendQueue>> lease_send_batch(const Context& ctx, int64_t connection_id,
                                                          int64_t user_id);
  // Puts a leased row back to wait for hold_wait with the reason; a newer
  // waiting row of the same item takes its place instead.
  Status hold_send(const Context& ctx, std::string_view reason, Duration after,
                   const db::PlexSendQueue& row);
  // The send worker: releases every lease, then a pass at once, every 15 s
  // and on wake_sending, until ctx ends.
  void send_loop(const Context& ctx);
  // One pass: expiry, then up to 1,000 batches, each for the person of the
  // earliest due row (else of the earliest lapsed lease); announces after
  // each batch.
  Status send_due(const Context& ctx);
  // One batch of the person's rows on the connection; false when nothing
  // was leased.
  Result<bool> send_batch(const Context& ctx, int64_t connection_id, int64_t user_id);
  // Asks the send worker for a pass; never blocks, one waiting ask is enough.
  void wake_sending();

  // ---- Sending switches and status (sending.cpp) ----
  Result<PlexSending> sending(const Context& ctx, int64_t connection_id) override;
  // The admin's switches against the links' generation; turning someone on
  // asks Plex that they are ready, off never does. Drops what may no
  // longer go, announces and wakes the worker.
  Result<PlexSending> set_sending(const Context& ctx, int64_t connection_id, const Requester& who,
                                  int64_t generation,
                                  const std::vector<PlexSendingSwitch>& people) override;
  // Send again: the people's marks that could not be sent (none named:
  // everyone's) wait again; answers how many.
  Result<int64_t> retry_sending(const Context& ctx, int64_t connection_id,
                                const std::vector<int64_t>& user_ids) override;
  Result<MyPlexSending> my_sending(const Context& ctx, int64_t user_id) override;
  // Off drops the person's waiting marks everywhere; on queues nothing.
  Result<MyPlexSending> set_my_sending(const Context& ctx, int64_t user_id, bool on) override;

  // ---- The check of earlier marks (send_check.cpp) ----
  // Starts the connection's check in the background for the people with
  // sending on (narrowed to user_ids when given).
  Result<PlexSendCheck> start_send_check(const Context& ctx, int64_t connection_id,
                                         const Requester& who,
                                         const std::vector<int64_t>& user_ids) override;
  // Judged stale at every read once the links or switches changed.
  Result<PlexSendCheck> get_send_check(const Context& ctx, int64_t connection_id,
                                       const std::string& check_id) override;
  // Queues the check's will-send marks once, from the sign-in that made it.
  Result<int64_t> send_checked(const Context& ctx, int64_t connection_id, const Requester& who,
                               const std::string& check_id) override;
  // The work of a check.
  Result<std::pair<std::vector<PlexSendCheckPerson>, std::vector<CheckedMark>>> run_send_check(
      const Context& ctx, const std::vector<db::ListPlexSendLinksRow>& links,
      const db::PlexConnection& conn);
  // "user:plex;" for every link with sending on, in Plex user order.
  Result<std::string> send_switches(const Context& ctx, int64_t connection_id);

  // ---- Imported history (history.cpp, history_import.cpp) ----
  // The history half of a run: each linked person's plays, page by page
  // within the run's page budget, resuming where the last run stopped.
  HistoryOutcome import_history(const Context& ctx, const std::vector<db::PlexUserLink>& users,
                                const std::vector<db::ListPlexLibraryLinksRow>& libraries,
                                const db::PlexSyncRun& run, const db::PlexConnection& conn);
  // The window to read for the person and library in this run.
  Result<db::PlexHistoryCheckpoint> history_checkpoint(const Context& ctx,
                                                       const db::PlexSyncRun& run,
                                                       const db::PlexUserLink& link,
                                                       const db::ListPlexLibraryLinksRow& library);
  // The activity retention's cut-off (the epoch when it keeps everything).
  Time retention_cutoff(const Context& ctx, const db::SettingsQueries& q);
  // The later of the person's own cut-off and the retention's: nothing
  // viewed at or before it is imported or listed.
  Result<Time> history_cutoff(const Context& ctx, CutoffReads q, int64_t user_id);
  // The person's imported viewings, newest first, ids below before (<= 0:
  // no bound), limit 1 to 200 (else 50).
  Result<PlexHistoryList> history(const Context& ctx, int64_t user_id, int64_t limit,
                                  int64_t before) override;
  // Deletes one of the person's viewings and keeps it from coming back.
  Status delete_history(const Context& ctx, int64_t user_id, int64_t id) override;
  // Deletes all of them; nothing viewed until now comes back.
  Status clear_history(const Context& ctx, int64_t user_id) override;
  // At most hourly: viewings and suppressions past the retention, then the
  // private details of finished runs.
  Status cleanup(const Context& ctx);
  // The private details of finished runs past the horizon (the later of a
  // week ago and the retention's cut-off), in q (a transaction's too).
  Status cleanup_scope(const Context& ctx, CutoffReads q);
  // The run's record with the history windows it read.
  Result<PlexRun> coverage(const Context& ctx, const db::PlexSyncRun& row);

  // ---- The item index (index.cpp) ----
  // Stores one section's entries under the epoch it was read in; nothing
  // when the connection was rebaselined since. Unchanged rows stay.
  Status save_index(const Context& ctx, int64_t connection_id, const std::string& source_epoch,
                    int64_t library_id, const plex::LibrarySection& section,
                    const std::vector<IndexEntry>& entries);
  // Indexes the owner's reads of a durable run; logs its first failure.
  void index_run(const Context& ctx, IndexCollector* collector, const db::PlexConnection& conn);
  // The links whose index must be read again, in their order.
  Result<std::vector<db::ListPlexLibraryLinksRow>> stale_index(
      const Context& ctx, const std::vector<db::ListPlexLibraryLinksRow>& links,
      const db::PlexConnection& conn);
  // A section may be read for the index once in ten minutes.
  bool may_read_index(int64_t connection_id, const std::string& section_id);
  void note_index_read(int64_t connection_id, const std::string& section_id);
  // Reads the links' sections again as the owner and saves their index.
  IndexReadOutcome read_index(const Context& ctx, const Owner& owner, Matcher& matcher,
                              const std::vector<db::ListPlexLibraryLinksRow>& links);

 private:
  struct SignIn {
    std::string id;
    Requester who;
    std::string client_id;
    plex::DeviceKey key;
    plex::Pin pin;
    std::optional<plex::Account> account;
    std::vector<plex::Resource> servers;
    bool busy = false;
  };
  using Release = std::function<void()>;

  explicit Service(ServiceOptions options, CredStore store);
  void sweep_sign_ins();  // with mu_ held
  // Forgets the sign-in when it is who's own; an unknown one is left alone.
  void forget_sign_in(const Requester& who, const std::string& id);
  Result<std::pair<std::shared_ptr<SignIn>, Release>> take(const Requester& who,
                                                           const std::string& id);
  PlexSignIn sign_in_view(const SignIn& s) const;
  std::unique_lock<std::mutex> renewal(int64_t connection_id);

  plex::Options cloud_options(std::string client_id) const;
  plex::Options server_options(const plex::Options& from, const std::string& origin) const;
  Result<plex::Account> verify_account(const Context& ctx, const plex::Options& options,
                                       const plex::Credential& token);
  Result<Owner> owner_server(const Context& ctx, const plex::Options& options,
                             const plex::Credential& token, const plex::Account& account,
                             const std::string& machine_identifier, const std::string& origin);
  Status verify_server(const Context& ctx, const std::string& origin,
                       const std::string& machine_identifier, const plex::Options& server_opts);
  Result<std::pair<std::shared_ptr<plex::Client>, std::vector<plex::LibrarySection>>> server_client(
      const Context& ctx, const std::string& origin, const plex::Credential& token,
      const plex::Options& server_opts);
  Status drop_unsendable(const db::Queries& tx, const Context& ctx, int64_t connection_id,
                         int64_t user_id, const std::string& now);
  std::vector<int64_t> admin_ids(const Context& ctx);

  friend class SendBatch;

  Statements q_;
  CredStore store_;
  std::string clients_;
  std::string account_;
  std::string signin_;
  std::shared_ptr<httpx::Client> cloud_;
  ServerClients server_;
  log::Logger log_;
  Clock& clock_;
  events::Bus* bus_;
  Context base_;
  // Spaces the send worker's requests on both HTTP clients.
  Pacer pacer_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SignIn>> sign_ins_;  // guarded by mu_
  std::map<int64_t, std::shared_ptr<std::mutex>> renewals_;  // guarded by mu_
  std::map<std::string, Time> index_reads_;                  // guarded by mu_
  struct Preview {
    std::unique_ptr<CancelSource> cancel;
    PlexPreview result;
    DoneSignal done;
    std::vector<ScopeCandidate> scope;
    Requester requester;
    bool consumed = false;
  };
  std::map<int64_t, std::shared_ptr<Preview>> previews_;  // guarded by mu_
  bool closing_ = false;                                  // guarded by mu_
  struct UndoPreview {
    PlexUndoPreview view;
    Requester who;
    int64_t connection_id = 0;
    int64_t generation = 0;
    std::vector<watchstate::UndoRequest> requests;
  };
  std::map<std::string, UndoPreview> undo_previews_;  // guarded by mu_
  struct SendCheck {
    std::unique_ptr<CancelSource> cancel;
    PlexSendCheck result;
    Requester requester;
    std::string switches;
    std::vector<CheckedMark> marks;
  };
  std::map<int64_t, std::shared_ptr<SendCheck>> send_checks_;  // guarded by mu_
  void preview_task(std::shared_ptr<Preview> p, int64_t connection_id, const Context& task_ctx,
                    std::vector<db::PlexUserLink> users,
                    std::vector<db::ListPlexLibraryLinksRow> libraries, db::PlexConnection conn);
  Result<db::PlexSyncRun> run_row(const Context& ctx, int64_t connection_id, int64_t run_id);
  Status valid_run(const Context& ctx, const db::PlexRunQueries& q, const db::PlexSyncRun& run);
  Status valid_scope(const Context& ctx, const db::Queries& tx, const db::PlexSyncRun& run,
                     const db::PlexRunScope& row);
  using KeySet = std::set<std::string>;
  struct SourceItem {
    int64_t user = 0;
    int64_t section = 0;
    std::string key;
    std::string fresh;
    std::string approved;
  };
  Result<std::pair<KeySet, KeySet>> source_changes(const Context& ctx,
                                                   const std::vector<SourceItem>& items,
                                                   const db::PlexSyncRun& run);
  Status apply_batch(const Context& ctx, const std::vector<db::PlexRunScope>& batch,
                     const std::map<std::string, ScopeCandidate>& candidates,
                     const KeySet& exclusions, const KeySet& changed, const db::PlexSyncRun& run);
  // A scheduled run's own scope: only what it will try gets a row, the rest
  // is counted at once. Answers how many rows it planned.
  Result<size_t> plan_scheduled(const Context& ctx,
                                const std::map<std::string, ScopeCandidate>& candidates,
                                const KeySet& exclusions, const db::PlexSyncRun& run);
  Status finish_run(const Context& ctx, const db::PlexSyncRun& run, const RunResult& result);
  // One page of a person's plays in one library, with its checkpoint,
  // coverage and cursor, in one transaction; counts the viewings whose
  // item changed in Plex into changed.
  Status write_history_page(const Context& ctx, const db::PlexSyncRun& run,
                            const db::PlexUserLink& link,
                            const db::ListPlexLibraryLinksRow& library,
                            const std::vector<plex::HistoryEvent>& events,
                            const std::vector<Found>& found, const db::PlexHistoryCheckpoint& next,
                            int64_t& changed);
  void publish_history(int64_t user_id, json::value payload);
  const int64_t history_pages_;
  Time last_cleanup_;  // guarded by mu_
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;  // guarded by wake_mu_
  std::mutex send_wake_mu_;
  std::condition_variable send_wake_cv_;
  bool send_wake_pending_ = false;  // guarded by send_wake_mu_
  const watchstate::Service* watch_;
  // Last: joined before anything its tasks use goes.
  TaskSet work_;
};

}  // namespace vc::plexsync
