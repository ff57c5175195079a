// The statement areas one service or helper uses, named in its signature
// instead of the whole db::Queries. A Statements<...> is built from the query
// object (or a transaction's, or a wider Statements) and hands out each of
// its areas; its transactions run on the query object it was built from, and
// their bodies get that whole object, as Queries::transaction gives it.
//
//   class Keeper {
//    public:
//     using Reads = db::Statements<db::WatchStateQueries, db::MediaFileQueries>;
//     explicit Keeper(Reads q) : q_(q) {}        // callers pass their db::Queries
//     ...
//     auto file = q_.get<db::MediaFileQueries>().get_media_file(ctx, id);
//     takes_watch_state(ctx, q_);                // converts to one of its areas
//     TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status { ... }));
//    private:
//     Reads q_;
//   };
//
// Including this header (and the areas' own *_queries.h) instead of
// db/queries.h keeps a header's readers from rebuilding whenever any area
// gains a statement.
#pragma once

#include <functional>
#include <tuple>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

class Queries;
class QueryCore;  // exec and query_one/query_all, for statements written in place

// Queries::transaction and Queries::read_transaction, reachable where only
// the declaration of Queries is seen.
Status run_transaction(const Queries& q, const Context& ctx,
                       const std::function<Status(const Queries&)>& fn);
Status run_read_transaction(const Queries& q, const Context& ctx,
                            const std::function<Status(const Queries&)>& fn);
Status run_on_one_connection(const Queries& q, const Context& ctx,
                             const std::function<Status(const Queries&)>& fn);

template <class Area, class... Areas>
inline constexpr bool kOneOf = (std::is_same_v<Area, Areas> || ...);

template <class... Areas>
class Statements {
 public:
  // From the query object, or any object that is all of the areas and a
  // Queries (a transaction's).
  template <class Whole>
  requires((std::is_base_of_v<Areas, Whole> && ...) && std::is_base_of_v<Queries, Whole>)
      Statements(const Whole& q)  // NOLINT(google-explicit-constructor): callers pass q as they did
      : whole_(&q), areas_(static_cast<const Areas*>(&q)...) {}

  // From a wider set that holds every area of this one.
  template <class... Wider>
  requires(kOneOf<Areas, Wider...>&&...)
      Statements(const Statements<Wider...>& wider)  // NOLINT(google-explicit-constructor)
      : whole_(wider.whole_), areas_(&wider.template get<Areas>()...) {}

  template <class Area>
  requires kOneOf<Area, Areas...>
  const Area& get() const { return *std::get<const Area*>(areas_); }

  // One of the areas, for a helper that takes only that area.
  template <class Area>
  requires kOneOf<Area, Areas...>
  operator const Area&() const {  // NOLINT(google-explicit-constructor)
    return get<Area>();
  }

  // Queries::transaction on the query object this was built from.
  Status transaction(const Context& ctx, const std::function<Status(const Queries&)>& fn) const {
    return run_transaction(*whole_, ctx, fn);
  }
  // Queries::read_transaction on the query object this was built from.
  Status read_transaction(const Context& ctx,
                          const std::function<Status(const Queries&)>& fn) const {
    return run_read_transaction(*whole_, ctx, fn);
  }
  // Queries::one_connection on the query object this was built from.
  Status one_connection(const Context& ctx, const std::function<Status(const Queries&)>& fn) const {
    return run_on_one_connection(*whole_, ctx, fn);
  }

 private:
  template <class...>
  friend class Statements;

  const Queries* whole_;
  std::tuple<const Areas*...> areas_;
};

// For code that reads and writes only inside its own transactions.
using Transactions = Statements<>;

}  // namespace vc::db
