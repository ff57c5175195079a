// The list service: the list sources by kind, whether a kind can be used
// now, checking and fetching a list from its source, storing a list with
// its entries, and the refresh loop that fetches stored lists again in the
// background (only those a screen showed lately), backing off after
// failures. It also keeps the library generation the list caches are keyed
// by: every library, scan, match or review-score event the loop sees raises
// it.
//
// mu_ guards fetching_ and wanted_ and is never held across a database call
// or a source's fetch; a list is fetched by one caller at a time, whether
// the loop or a route asks (kErrFetching at once for the second).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/browse_queries.h"
#include "db/media_list_queries.h"
#include "db/statements.h"
#include "lists/importer.h"
#include "lists/model.h"
#include "lists/resolver.h"
#include "lists/source.h"

namespace vc::db {
class Queries;
}
namespace vc::events {
class Bus;
}
namespace vc::tmdb {
class Client;
}
namespace vc::mdblist {
class Requests;
}

namespace vc::lists {

// The MDBList client of a service given none: no key (MdblistOff,
// lists/mdblist_source.h), so nothing is sent. One for every such service.
mdblist::Requests& mdblist_off();

struct ServiceOptions {
  const tmdb::Client* tmdb = nullptr;  // absent: no key
  mdblist::Requests& mdb = mdblist_off();
  events::Bus* bus = nullptr;
  std::optional<log::Logger> log;  // absent: the process logger
  bool disabled = false;           // lists from outside services turned off
  // Called with the list's row after a fetch changed its entries.
  std::function<void(const db::MediaList&)> changed;
  Clock* clock = nullptr;  // absent: the system clock

  Duration delay = std::chrono::seconds(60);  // the first pass after Run starts
  Duration every = std::chrono::minutes(15);  // from the end of one pass to the next
  int batch = 20;                             // lists one pass fetches at most
  int parallel = 3;                           // fetches at once at most
  int import_workers = 4;                     // titles of one import matched at once
  Duration wanted_for = std::chrono::hours(24 * 14);
};

// The callback that announces lists.changed for a list whose fetch changed it.
std::function<void(const db::MediaList&)> lists_changed_publisher(events::Bus* bus);

class Service {
 public:
  Service(db::Statements<db::BrowseQueries, db::MediaListQueries> q, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Whether lists of the kind can be made and fetched now, and the words
  // why not.
  struct Readiness {
    bool ready = false;
    std::string reason;
  };
  Readiness ready(std::string_view kind) const;
  // The registered source of the kind, or null.
  const Source* source(std::string_view kind) const;
  // The words after "From" for a list: its source's name, else the kind.
  std::string source_name(const db::MediaList& list) const;

  // Checks the options and fetches the titles without storing anything;
  // a library list gives no entries (they are read when it is shown).
  Result<FetchResult> collect(const Context& ctx, std::string_view kind,
                              const Request& request) const;
  // Stores a new list with its entries, in one transaction; `check`, when
  // given, runs first inside it (a count that must still hold) and its
  // failure stores nothing.
  Result<db::MediaList> create(const Context& ctx, const db::NewMediaList& row,
                               std::span<const Entry> entries,
                               const std::function<Status(const db::Queries&)>& check = {}) const;
  Result<std::vector<Entry>> entries(const Context& ctx, int64_t list_id) const;
  // Stores a fetched result in one transaction, writing entry rows only
  // when they differ; true when they did.
  Result<bool> replace(const Context& ctx, const db::MediaList& list, const FetchResult& result,
                       Time fetched_at) const;

  // Fetches one stored list from its source now and stores the result or
  // the failure; the row afterwards. kErrFetching while another fetch of it
  // runs, kErrNotFetched for kinds never fetched, kErrDisabled for outside
  // kinds while they are off.
  struct Fetched {
    db::MediaList list;
    std::optional<Error> error;
  };
  Result<Fetched> fetch(const Context& ctx, int64_t list_id);
  bool fetching(int64_t list_id) const;
  // Notes that screens show these lists (at most one write an hour per
  // list); a due list among them wakes the refresh loop.
  void want(const Context& ctx, std::span<const db::MediaList> rows);
  // The refresh loop, until ctx ends.
  void run(const Context& ctx);
  // One pass: the lists fetched without error. Lists that ask an outside
  // source the same (kind, options, media type and limit) share one
  // fetch within the pass, each storing its answer.
  Result<int> run_once(const Context& ctx);

  // True while run runs: the list caches are used only then.
  bool running() const { return running_.load(); }
  // Raised by every library, scan, match or review-score event run sees.
  uint64_t library_generation() const { return lib_gen_.load(); }
  Clock& clock() const { return clock_; }
  // The MDBList client the list sources use (mdblist_off() without one).
  mdblist::Requests& mdblist() const { return o_.mdb; }

 private:
  class Shared;

  bool begin(int64_t id);
  void end(int64_t id);
  Result<Fetched> fetch_with(const Context& ctx, int64_t list_id, Shared* shared);
  void record_failure(const Context& ctx, const Error& err, Time now, const db::MediaList& row);
  void wake();
  Result<FetchResult> fetch_source(const Context& ctx, const db::MediaList& row,
                                   Shared* shared) const;

  db::Statements<db::BrowseQueries, db::MediaListQueries> q_;
  ServiceOptions o_;
  Clock& clock_;
  log::Logger log_;
  // The shared id resolver: before the sources that hold it.
  std::unique_ptr<Resolver> resolver_;
  std::map<std::string, std::unique_ptr<Source>, std::less<>> sources_;
  const Importer* importer_ = nullptr;  // in sources_

  mutable std::mutex mu_;
  std::unordered_set<int64_t> fetching_;      // guarded by mu_
  std::unordered_map<int64_t, Time> wanted_;  // guarded by mu_
  bool wake_pending_ = false;                 // guarded by mu_
  std::shared_ptr<CancelSource> waiting_;     // guarded by mu_: the loop's wait, cut by a wake

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> lib_gen_{0};
};

}  // namespace vc::lists
