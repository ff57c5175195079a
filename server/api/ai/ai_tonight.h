// The records of Tonight's routes: the switch a person sends and the
// API's rules of the answer, whose records and logic are the AI viewing
// package's (aiviewing/tonight/tonight.h).
#pragma once

#include <boost/describe.hpp>
#include <memory>

#include "aiviewing/tonight/tonight.h"
#include "api/ai/ai_routes.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/collection_records.h"
#include "api/frame/schema.h"
#include "base/error.h"

namespace vc::api {

class Api;

template <>
struct ApiFieldsOf<aiviewing::TonightAsk> {
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .one_of = "movie|tv"},
      {.member = "state", .one_of = "requestable|requested|downloading|available"},
      {.member = "movie_id", .doc = "The library's movie, when it has one."},
      {.member = "show_id", .doc = "The library's show, when it has one."},
      {.member = "request", .doc = "The newest open request."},
      {.member = "watchlisted", .doc = "It is on one of the signed-in person's watchlists."},
      {.member = "reason", .doc = "Why it was suggested: at most 14 words."}};
};

template <>
struct ApiFieldsOf<aiviewing::Tonight> {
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

// The Tonight feature over the AI services, whose admin work is allowed as
// the frame allows it (effective_admin).
std::shared_ptr<aiviewing::TonightFeature> tonight_of(aiviewing::TonightDeps d);

// The feature's refusals as the routes answer them: an AI failure that
// leaves Tonight unusable is the 403 ai-unavailable.
Error tonight_problem(Error err);

// GET and PUT /api/me/tonight over the record's Tonight feature.
void register_tonight(Api& api, const AiDeps& d);

}  // namespace vc::api
