// Tonight: a person's daily row on Home of about twelve titles from their
// own library, picked once a local day by a model with a reason each. This
// holds whether a person has it and in which state, turning it on and off,
// their Tonight list (an ordinary media list of source kind "tonight"),
// the row as screens draw it and its reply, and the day's pick job that
// the shared viewing state runs in the background.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/viewer.h"
#include "api/ai/ai_routes.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/collection_records.h"
#include "api/frame/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/screen_row.h"
#include "catalogue/viewing.h"
#include "db/tonight_reads.h"
#include "screens/row_catalogue.h"

namespace vc::api {

class Api;

// A title worth asking for, with why the picks suggested it.
struct TonightAsk : Requestable {
  std::string reason;
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .one_of = "movie|tv"},
      {.member = "state", .one_of = "requestable|requested|downloading|available"},
      {.member = "movie_id", .doc = "The library's movie, when it has one."},
      {.member = "show_id", .doc = "The library's show, when it has one."},
      {.member = "request", .doc = "The newest open request."},
      {.member = "watchlisted", .doc = "It is on one of the signed-in person's watchlists."},
      {.member = "reason", .doc = "Why it was suggested: at most 14 words."}};
};
BOOST_DESCRIBE_STRUCT(TonightAsk, (Requestable),
                      (media_type, tmdb_id, title, year, overview, poster_path, state, movie_id,
                       show_id, request, seasons, watchlisted, reason))

// The body of both Tonight routes.
struct Tonight {
  std::string state;  // off, offer, on or stale
  std::string day;
  bool evening = false;
  std::optional<Time> picked_at;
  std::vector<TonightAsk> requestable;
  std::optional<AiFailure> failure;
  int64_t sends_titles = 0;
  int64_t sends_finished = 0;
  int64_t list_id = 0;
  std::vector<catalogue::BrowseItem> picks;
  static constexpr json::FieldOption json_options[] = {
      {"day", json::kOmitEmpty},          {"evening", json::kOmitEmpty},
      {"picked_at", json::kOmitEmpty},    {"failure", json::kOmitEmpty},
      {"sends_titles", json::kOmitEmpty}, {"sends_finished", json::kOmitEmpty},
      {"list_id", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "state", .one_of = "off|offer|on|stale"},
      {.member = "day", .doc = "The local day of the picks, as 2026-12-11 is written."},
      {.member = "sends_titles", .doc = "The most library titles a day's picks are chosen from."},
      {.member = "sends_finished", .doc = "The most finished titles sent with them."},
      {.member = "list_id",
       .doc = "On, stale: the list the row is, as Edit rows names it (list:<id>)."},
      {.member = "picks",
       .doc = "The picks, each with its reason (BrowseItem.reason), in order: about twelve, all "
              "from what the person can see."}};
};
BOOST_DESCRIBE_STRUCT(Tonight, (),
                      (state, day, evening, picked_at, requestable, failure, sends_titles,
                       sends_finished, list_id, picks))

struct SetTonightBody {
  bool on = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "on", .doc = "True turns Tonight on; false turns it off, or answers Not now."}};
};
BOOST_DESCRIBE_STRUCT(SetTonightBody, (), (on))

struct SetTonightInput {
  SetTonightBody body;
};
BOOST_DESCRIBE_STRUCT(SetTonightInput, (), (body))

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
  // Uses d's gateway (ai::Off when absent), core, queries, bus, viewing
  // state (one is made when absent), snapshots, articles and clock.
  explicit TonightFeature(AiDeps d);

  screens::TonightRead state(const Context& ctx, int64_t person) const override;
  Result<db::MediaList> ensure_list(const Context& ctx, int64_t person) const override;
  Status dress_row(const Context& ctx, const db::MediaList& list,
                   catalogue::ScreenRow& row) const override;
  void start_if_due(const Context& ctx, int64_t person) const override;

  // The state for who; with report set, a person who can't have Tonight
  // gets the 403 ai-unavailable problem as the error.
  TonightState tonight_for(const Context& ctx, const AiAsker& who, bool report) const;
  // On: the list made and today's picks started if due. Off: the list,
  // picks and asks deleted and the day cleared. Either tells the person.
  Status turn(const Context& ctx, const AiAsker& who, bool on) const;
  // The reply for a state; state on makes the list when there is none.
  Result<Tonight> view(const Context& ctx, const AiAsker& who, int state) const;
  Result<TonightRowRead> row_of(const Context& ctx, int64_t person) const;
  // The titles worth asking for kept with the picks, as the request's
  // person may request and see them now; none for anyone else.
  Result<std::vector<TonightAsk>> asks_for(const Context& ctx, int64_t person) const;
  // The person's picks' reasons by rank.
  Result<std::map<int64_t, std::string>> reasons(const Context& ctx, int64_t person) const;
  // Makes and keeps the person's picks for the day of now.
  Status pick(const Context& ctx, bool admin, Time now, const catalogue::Viewing& viewing) const;

  const AiDeps& deps() const { return d_; }
  // The write's busy budget; tests shorten it.
  Duration busy_budget = std::chrono::seconds(60);

 private:
  Status record_failure(const Context& ctx, int64_t person, int64_t list_id, uint64_t offs_at_start,
                        const std::string& day, const Error* err,
                        std::optional<AiFailure> failure) const;
  uint64_t offs(int64_t person) const;
  void changed(int64_t person) const;

  AiDeps d_;
};

// The Tonight feature over the record's services; d.viewing is made when
// it is absent, so every route shares it.
std::shared_ptr<TonightFeature> tonight_of(AiDeps& d);

// GET and PUT /api/me/tonight over the record's Tonight feature.
void register_tonight(Api& api, const AiDeps& d);

}  // namespace vc::api
