// Tonight: a person's daily row on Home of about twelve titles from their
// own library, picked once a local day by a model with a reason each. This
// holds whether a person has it and in which state, turning it on and off,
// their Tonight list (an ordinary media list of source kind "tonight"),
// the row as screens draw it and its reply, and the day's pick job that
// the shared viewing state runs in the background.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/gateway.h"
#include "aiviewing/records.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/screen_row.h"
#include "catalogue/viewing.h"
#include "db/statements.h"
#include "db/tonight_reads.h"
#include "integrations/request_states.h"
#include "screens/row_catalogue.h"

namespace vc::db {
class BrowseQueries;
class CastQueries;
class ContinueWatchingQueries;
class LibraryQueries;
class MediaListQueries;
class PosterQueries;
class QueryCore;
class RequestQueries;
class SearchQueries;
class ShowFollowQueries;
class WatchlistQueries;
class WatchStateQueries;
}  // namespace vc::db
namespace vc::catalogue {
class CatalogueSnapshots;
}
namespace vc::events {
class Bus;
}
namespace vc::sorting {
class Articles;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::tmdb {
class Client;
}

namespace vc::aiviewing {

class ViewingState;

// A title worth asking for, with why the picks suggested it.
struct TonightAsk : integrations::Requestable {
  std::string reason;
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
};
BOOST_DESCRIBE_STRUCT(TonightAsk, (integrations::Requestable),
                      (media_type, tmdb_id, title, year, overview, poster_path, state, movie_id,
                       show_id, request, seasons, watchlisted, reason))

// The body of both Tonight routes.
struct Tonight {
  std::string state;  // off, offer, on or stale
  std::string day;
  bool evening = false;
  std::optional<Time> picked_at;
  std::vector<TonightAsk> requestable;
  std::optional<ai::Failure> failure;
  int64_t sends_titles = 0;
  int64_t sends_finished = 0;
  int64_t list_id = 0;
  std::vector<catalogue::BrowseItem> picks;
  static constexpr json::FieldOption json_options[] = {
      {"day", json::kOmitEmpty},          {"evening", json::kOmitEmpty},
      {"picked_at", json::kOmitEmpty},    {"failure", json::kOmitEmpty},
      {"sends_titles", json::kOmitEmpty}, {"sends_finished", json::kOmitEmpty},
      {"list_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Tonight, (),
                      (state, day, evening, picked_at, requestable, failure, sends_titles,
                       sends_finished, list_id, picks))

// What Tonight reads and keeps: the library view and its marks, the lists
// and their cards, the picks and asks (statements written in place), and
// the library's copies of a title looked up for request.
using TonightReads =
    db::Statements<db::LibraryQueries, db::BrowseQueries, db::CastQueries, db::PosterQueries,
                   db::SearchQueries, db::WatchStateQueries, db::ContinueWatchingQueries,
                   db::WatchlistQueries, db::RequestQueries, db::MediaListQueries,
                   db::ShowFollowQueries, db::QueryCore>;

struct TonightDeps {
  std::shared_ptr<ai::Gateway> gateway;  // absent: ai::Off
  TonightReads queries;
  events::Bus* bus = nullptr;  // tonight.changed and Home's rows; may be absent
  // The viewing features' shared state; absent: one is made, whose jobs
  // nothing waits for.
  std::shared_ptr<ViewingState> viewing;
  catalogue::CatalogueSnapshots* snapshots = nullptr;  // absent: cards read per library
  const sorting::Articles* articles = nullptr;         // absent: articles skipped
  Clock* clock = nullptr;                              // the system clock when empty
  log::Logger log = log::default_logger();
  // The request service and TMDB through which the picks offer titles the
  // library lacks; with integrations::Off or without TMDB none is offered.
  integrations::RequestDesk& requests;
  const tmdb::Client* tmdb = nullptr;
  // Whether the signed-in person may do admin work from where the request
  // came; absent: nobody may.
  std::function<bool(const Context&, const auth::User&)> admin_allowed;
};

// A person's Tonight state: on, offered (their switch is off and they never
// answered), off (they answered), or not available to them.
enum TonightStateValue : int {
  kTonightNotAvailable = 0,
  kTonightIsOff = 1,
  kTonightOffered = 2,
  kTonightIsOn = 3
};

struct TonightState {
  int state = kTonightNotAvailable;
  std::optional<Error> err;
};

// The row and the record read on the way (none before any answer).
struct TonightRowRead {
  catalogue::TonightRow row;
  std::optional<db::AiTonight> record;
};

class TonightFeature final : public screens::TonightLink {
 public:
  // Uses d's gateway (ai::Off when absent), queries, bus, viewing state
  // (one is made when absent), snapshots, articles and clock.
  explicit TonightFeature(TonightDeps d);

  screens::TonightRead state(const Context& ctx, int64_t person) const override;
  Result<db::MediaList> ensure_list(const Context& ctx, int64_t person) const override;
  Status dress_row(const Context& ctx, const db::MediaList& list,
                   catalogue::ScreenRow& row) const override;
  void start_if_due(const Context& ctx, int64_t person) const override;

  // The state for who; with report set, a person who can't have Tonight
  // gets the gateway's AI failure as the error.
  TonightState tonight_for(const Context& ctx, const ai::Person& who, bool report) const;
  // On: the list made and today's picks started if due. Off: the list,
  // picks and asks deleted and the day cleared. Either tells the person.
  Status turn(const Context& ctx, const ai::Person& who, bool on) const;
  // The reply for a state; state on makes the list when there is none.
  Result<Tonight> view(const Context& ctx, const ai::Person& who, int state) const;
  Result<TonightRowRead> row_of(const Context& ctx, int64_t person) const;
  // The titles worth asking for kept with the picks, as the request's
  // person may request and see them now; none for anyone else.
  Result<std::vector<TonightAsk>> asks_for(const Context& ctx, int64_t person) const;
  // The person's picks' reasons by rank.
  Result<std::map<int64_t, std::string>> reasons(const Context& ctx, int64_t person) const;
  // Makes and keeps the person's picks for the day of now.
  Status pick(const Context& ctx, bool admin, Time now, const catalogue::Viewing& viewing) const;

  // The write's busy budget; tests shorten it.
  Duration busy_budget = std::chrono::seconds(60);

 private:
  Status record_failure(const Context& ctx, int64_t person, int64_t list_id, uint64_t offs_at_start,
                        const std::string& day, const Error* err,
                        std::optional<ai::Failure> failure) const;
  uint64_t offs(int64_t person) const;
  void changed(int64_t person) const;

  TonightDeps d_;
};

}  // namespace vc::aiviewing
