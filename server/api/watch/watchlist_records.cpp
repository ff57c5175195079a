// The codecs of the watchlist records, built once (see README.md), and the
// documented conflict of the one Watchlist button.
#include "api/frame/codec.h"
#include "api/watch/watchlist_routes.h"

// Request records are declared as inputs and reply records as outputs. The body structs nested in
// the inputs, such as WatchlistBody, have no line of their own here.
VC_API_INPUT(vc::api::ListWatchlistsInput)
VC_API_INPUT(vc::api::CreateWatchlistInput)
VC_API_INPUT(vc::api::UpdateWatchlistInput)
VC_API_INPUT(vc::api::WatchlistIdInput)
VC_API_INPUT(vc::api::SaveToWatchlistInput)
VC_API_INPUT(vc::api::WatchlistTitlePath)
VC_API_INPUT(vc::api::SaveToOnlyWatchlistInput)
VC_API_INPUT(vc::api::AnyWatchlistTitlePath)
VC_API_OUTPUT(vc::api::WatchlistList)
VC_API_OUTPUT(vc::api::Watchlist)
VC_API_OUTPUT(vc::api::WatchlistTitleChange)

namespace vc::api {

json::object watchlists_conflict_responses(SchemaRegistry& reg) {
  json::object out;
  out.emplace("default", detail::problem_response_doc(reg, "Error"));
  // The named schema is built only when reserve returns true. The reference to it further down is
  // written either way, so a repeated call still returns complete responses.
  if (reg.reserve("WatchlistsConflict", "api::WatchlistsConflict")) {
    json::object items;
    items.emplace("type", "array");
    items.emplace("items", schema_of<Watchlist>(reg));
    items.emplace("description",
                  "The person's watchlists, as listWatchlists sends them for this title (with "
                  "contains): what the picker shows.");
    json::object props;
    props.emplace("watchlists", std::move(items));
    json::object more;
    more.emplace("type", "object");
    more.emplace("required", json::array{"watchlists"});
    more.emplace("properties", std::move(props));
    json::object ref;
    ref.emplace("$ref", schema_ref("ErrorModel"));
    json::object schema;
    // allOf joins the common ErrorModel with an object that requires watchlists, so a client can
    // read this 409 as an ordinary problem and find the extra array beside its fields. The key has
    // to stay the one several_watchlists puts in extra.
    schema.emplace("allOf", json::array{std::move(ref), std::move(more)});
    reg.set("WatchlistsConflict", std::move(schema));
  }
  json::object schema;
  schema.emplace("$ref", schema_ref("WatchlistsConflict"));
  json::object media;
  media.emplace("schema", std::move(schema));
  json::object content;
  content.emplace("application/problem+json", std::move(media));
  json::object conflict;
  conflict.emplace("description", "The person has two or more watchlists: choose one.");
  conflict.emplace("content", std::move(content));
  // Has to match the status several_watchlists sets on its Problem.
  out.emplace("409", std::move(conflict));
  return out;
}

}  // namespace vc::api
