// The query object: every named statement of the server is a method of
// Queries, which runs over the pool or over one transaction (DBTX).
//
//   db::Queries q(*pool);                         // built once, shared
//   auto lib = q.get_library(ctx, 3);             // one row or db::kNoRows
//   TRY(q.transaction(ctx, [&](const db::Queries& tx) -> vc::Status {
//     TRY(tx.exec(ctx, "UPDATE libraries SET name = ? WHERE id = ?", name, 3));
//     return vc::ok();
//   }));
//
// ADDING AN AREA'S STATEMENTS (one header and one source of your own, plus
// one line in the base list of Queries below):
//
//   // server/db/library_queries.h   (any server/db/*_queries.h is included here
//   //                                automatically; re-run cmake after adding it)
//   #pragma once
//   #include <boost/describe.hpp>
//   #include "base/context.h"
//   namespace vc::db {
//   struct Library {                 // row record: one member per column, in order
//     int64_t id = 0;
//     std::string name;
//     std::optional<std::string> last_scanned_at;
//   };
//   BOOST_DESCRIBE_STRUCT(Library, (), (id, name, last_scanned_at))
//   class LibraryQueries {           // no data members
//    public:
//     Result<Library> get_library(const Context& ctx, int64_t id) const;
//     Result<std::vector<Library>> list_libraries(const Context& ctx) const;
//   };
//   }  // namespace vc::db
//
//   // server/db/library_queries.cpp
//   #include "db/queries.h"
//   namespace vc::db {
//   Result<Library> LibraryQueries::get_library(const Context& ctx, int64_t id) const {
//     return self(this).query_one<Library>(
//         ctx, "SELECT id, name, last_scanned_at FROM libraries WHERE id = ?", id);
//   }
//   ...
//
//   // and in this file, in the base list of Queries:
//   //     , public LibraryQueries          <- the one line
//
// Statement helpers (QueryCore): query_one<T> (the row, or kNoRows), query_all<T>
// (every row, or the first error: never a partial list), query_each<T> (each
// row handed on as it is read), exec (success or the
// error), exec_rows (rows changed). Parameters are positional `?` bound from
// C++ values (see Arg in value.h); db::Ids(ids) fills the statement's /*IDS*/
// marker. Errors are SQLite's own, unprefixed; nothing here retries or logs.
// While a statement runs, the end of ctx interrupts it and the statement
// returns ctx's error.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/errors.h"
#include "db/pool.h"
#include "db/query_areas.h"  // generated: every server/db/*_queries.h
#include "db/scan.h"
#include "db/value.h"

namespace vc::db {

// The statement helpers every area's statements are written with.
class QueryCore {
 public:
  explicit QueryCore(DBTX& db) : db_(&db) {}

  DBTX& db() const { return *db_; }

  // The first row as T; kNoRows when nothing matches.
  template <class T, class... A>
  Result<T> query_one(const Context& ctx, std::string_view sql, const A&... args) const {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    auto rows = TRY(db_->query_row_context(ctx, sql, bound));
    return scan<T>(rows.row());
  }

  // Every row as T, in the order the statement gives them.
  template <class T, class... A>
  Result<std::vector<T>> query_all(const Context& ctx, std::string_view sql,
                                   const A&... args) const {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    auto rows = TRY(db_->query_context(ctx, sql, bound));
    std::vector<T> out;
    while (TRY(rows.next())) out.push_back(TRY(scan<T>(rows.row())));
    return out;
  }

  // Every row as T handed to each (a Status function of const T&) in the
  // statement's order, with no list of them all: for reads whose rows are
  // made into something smaller at once. Stops at the first error, each's
  // own too.
  template <class T, class Each, class... A>
  Status query_each(const Context& ctx, std::string_view sql, const Each& each,
                    const A&... args) const {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    auto rows = TRY(db_->query_context(ctx, sql, bound));
    while (TRY(rows.next())) {
      const T row = TRY(scan<T>(rows.row()));
      TRY(each(row));
    }
    return ok();
  }

  // A statement run for its effect.
  template <class... A>
  Status exec(const Context& ctx, std::string_view sql, const A&... args) const {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    TRY(db_->exec_context(ctx, sql, bound));
    return ok();
  }

  // A statement run for its effect; the number of rows it changed.
  template <class... A>
  Result<int64_t> exec_rows(const Context& ctx, std::string_view sql, const A&... args) const {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return db_->exec_context(ctx, sql, bound);
  }

 private:
  DBTX* db_;
};

// clang-format off
class Queries : public QueryCore
    // One line per area of named statements (see the recipe above):
    , public SettingsQueries
    , public LibraryQueries
    , public LibraryMoveQueries
    , public MediaFileQueries
    , public TitleQueries
    , public BrowseQueries
    , public SearchQueries
    , public FileItemQueries
    , public PosterQueries
    , public SeasonMapQueries
    , public MatchQueries
    , public TrackQueries
    , public RelatedQueries
    , public CastQueries
    , public TitlePageQueries
    , public FileExtraQueries
    , public RatingQueries
    , public UserQueries
    , public WatchStateQueries
    , public ViewerLimitQueries
    , public ContinueWatchingQueries
    , public ShowFollowQueries
    , public OfflineDownloadQueries
    , public PasskeyQueries
    , public RestoreKeyQueries
    , public PushSubscriptionQueries
    , public MatchChangeQueries
    , public PlexSendQueries
    , public PlexSendWorkerQueries
    , public PlexSendStatusQueries
    , public PlexConnectionQueries
    , public PlexIndexQueries
    , public PlexRunQueries
    , public ActivityQueries
    , public HistoryQueries
    , public ActivityStatsQueries
    , public MediaListQueries
    , public WatchlistQueries
    , public PlayLogQueries
    , public AiQueries
    , public LiveTvQueries
    , public LiveTvGuideQueries
    , public IntegrationQueries
    , public RequestQueries
    , public RecordingQueries
{
  // clang-format on
 public:
  explicit Queries(DBTX& db) : QueryCore(db) {}

  // Runs fn in a new transaction (BEGIN IMMEDIATE) on the pool: commits when
  // fn succeeds, rolls back when fn fails (returning fn's error unchanged) or
  // throws (rethrowing after the rollback). On a Queries that already sits on
  // a transaction it fails with "queries do not own a transaction-capable
  // connection" and does not call fn: transactions never nest.
  Status transaction(const Context& ctx, const std::function<Status(const Queries&)>& fn) const;
  // Runs fn in one read snapshot (BEGIN DEFERRED), which is always rolled
  // back, whatever fn returns: several counts that must agree see the same
  // rows while writers keep committing (an IMMEDIATE transaction would hold
  // them, the scanner among them, until fn ends). On a Queries that already
  // sits on a transaction, fn runs on it directly: it is one snapshot
  // already.
  Status read_transaction(const Context& ctx,
                          const std::function<Status(const Queries&)>& fn) const;
  // Runs fn with its statements on one pooled connection (OneConnection),
  // each still committing on its own: several short statements in a row
  // meet the pool's lock once. fn must not ask the pool for a connection
  // of its own while the one is held (a snapshot that may rebuild, a
  // transaction). On a Queries that already sits on one connection, fn
  // runs on it directly.
  Status one_connection(const Context& ctx, const std::function<Status(const Queries&)>& fn) const;
};

// From an area's statement method to the query object it is part of:
//   return self(this).query_one<Library>(ctx, kSql, id);
template <class Area>
const Queries& self(const Area* area) {
  static_assert(std::is_base_of_v<Area, Queries>, "list the area in the bases of Queries");
  return static_cast<const Queries&>(*area);
}

}  // namespace vc::db
