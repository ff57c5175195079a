// The routes of requests and problem reports: what a person may request,
// the search and look-up of titles to request with their states, asking,
// the person's own requests and cancelling them, the admins' inbox and
// decisions, who may request without approval, problem reports and their
// resolving, and the two through which an admin has Sonarr search for a
// season's (or some episodes') files or monitor them (the show named by its
// local id and found in Sonarr by its library's folders, its TMDB id and
// some of its files).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/frame/collection_records.h"
#include "api/frame/request_rights.h"
#include "api/frame/request_states.h"
#include "api/frame/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "db/statements.h"
#include "integrations/requests.h"
#include "integrations/title_state.h"
#include "tmdb/records.h"

namespace vc::db {
class IntegrationQueries;
class LibraryQueries;
class RecordingQueries;
class RequestQueries;
class TitleQueries;
class WatchlistQueries;
}  // namespace vc::db
namespace vc::dvr {
class Household;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::settings {
class Store;
}
namespace vc::tmdb {
class Client;
}

namespace vc::api {

// The request routes' reads: the library's copies and seasons by TMDB id
// and the pending requests, a show with its library's folders and files,
// whether any library file is a recording, and the person's watchlists.
using RequestReads =
    db::Statements<db::RequestQueries, db::TitleQueries, db::LibraryQueries, db::IntegrationQueries,
                   db::RecordingQueries, db::WatchlistQueries>;

struct RequestsDeps {
  RequestReads queries;
  // A server without integrations gives integrations::Off: every operation
  // answers 503 "integrations are off", and the options offer nothing but
  // what the recordings allow.
  integrations::RequestDesk& service;
  // Without its key and without Seerr nothing can be searched or looked up
  // (503 "this server has no TMDB key").
  const tmdb::Client& tmdb;
  // Who may download offline and who may delete.
  const settings::Store& settings;
  // The recorder; without it (RecordingsOff) no finished recording lets
  // anyone delete.
  const dvr::Household& recordings;
};

struct RequestOptions {
  bool movies = false;
  bool shows = false;
  bool needs_approval = false;
  bool problems = true;
  bool manage = false;
  std::string backend = "none";
  int64_t inbox = 0;
  bool may_delete = false;
  bool offline = false;
  std::string refusal;
  static constexpr json::FieldOption json_options[] = {{"may_delete", json::kNotRequired, "delete"},
                                                       {"offline", json::kNotRequired},
                                                       {"refusal", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "movies", .doc = "Movies can be requested."},
      {.member = "shows", .doc = "Shows and seasons can be requested."},
      {.member = "needs_approval",
       .doc = "This user's requests wait for an admin (in Seerr, for its approval)."},
      {.member = "problems", .doc = "This user can report a problem with a file."},
      {.member = "manage",
       .doc = "This user can search, monitor and approve (an admin, with Radarr or Sonarr "
              "connected)."},
      {.member = "backend",
       .one_of = "none|arr|seerr",
       .doc = "Who carries requests out: none, arr (Radarr and Sonarr) or seerr. movies and shows "
              "say whether to offer requests; this only changes the wording, so word a value you "
              "don't know as arr. With seerr, a user not linked to a Seerr user can't request."},
      {.member = "inbox", .doc = "Admins: requests waiting for approval plus open problems."},
      {.member = "may_delete",
       .doc = "This user can delete episodes and movies: an admin, or anyone while Who can delete "
              "is everyone, with Radarr or Sonarr connected. Offer it only for items with a "
              "file; the preview says whether an app manages it."},
      {.member = "offline",
       .doc = "This user may download movies and episodes to watch offline (Who can download: an "
              "admin by default, or everyone). From API level 10; offer Download only then."},
      {.member = "refusal",
       .one_of = "rating_limit|seerr_unlinked|seerr_rights|not_set_up",
       .doc = "Why this user may request nothing (absent when movies or shows may be): "
              "rating_limit, requests are off for accounts with rating bands; seerr_unlinked, "
              "the account is linked to no Seerr user; seerr_rights, its Seerr user may not "
              "request; not_set_up, no app takes requests."}};
};
BOOST_DESCRIBE_STRUCT(RequestOptions, (),
                      (movies, shows, needs_approval, problems, manage, backend, inbox, may_delete,
                       offline, refusal))

struct RequestSettings {
  std::string approval;
  static constexpr FieldRule api_fields[] = {
      {.member = "approval",
       .one_of = "admins|everyone",
       .doc = "admins: everyone else's requests wait for an admin; everyone: all go straight "
              "through."}};
};
BOOST_DESCRIBE_STRUCT(RequestSettings, (), (approval))

struct UpdateRequestSettingsInput {
  RequestSettings body;
};
BOOST_DESCRIBE_STRUCT(UpdateRequestSettingsInput, (), (body))

struct RequestableList {
  std::vector<Requestable> items;
};
BOOST_DESCRIBE_STRUCT(RequestableList, (), (items))

struct RequestList {
  std::vector<integrations::Request> items;
};
BOOST_DESCRIBE_STRUCT(RequestList, (), (items))

struct CreatedRequest {
  integrations::Request request;
  bool created = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "created",
       .doc = "False when it was asked for already: by this user (the seasons were added) or by "
              "someone else."}};
};
BOOST_DESCRIBE_STRUCT(CreatedRequest, (), (request, created))

struct Inbox {
  std::vector<integrations::Request> requests;
  std::vector<integrations::Problem> problems;
  std::optional<integrations::SeerrInbox> seerr;
  static constexpr json::FieldOption json_options[] = {
      {"seerr", json::kOmitEmpty | json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "requests",
       .doc = "Waiting for approval, failed, then approved and still on their way."},
      {.member = "seerr",
       .doc = "Seerr carries requests out: approving and declining happen there. requests holds "
              "those made before Seerr was connected."}};
};
BOOST_DESCRIBE_STRUCT(Inbox, (), (requests, problems, seerr))

struct SearchRequestableInput {
  std::string q;
  static constexpr FieldRule api_fields[] = {
      {.member = "q", .in = In::Query, .required = true, .min_length = 1, .max_length = 100}};
};
BOOST_DESCRIBE_STRUCT(SearchRequestableInput, (), (q))

struct GetRequestableInput {
  std::string media_type;
  int64_t tmdb_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .in = In::Query, .required = true, .one_of = "movie|tv"},
      {.member = "tmdb_id", .in = In::Query, .required = true, .minimum = 1}};
};
BOOST_DESCRIBE_STRUCT(GetRequestableInput, (), (media_type, tmdb_id))

struct CreateRequestBody {
  std::string media_type;
  int64_t tmdb_id = 0;
  std::vector<int64_t> seasons;
  static constexpr json::FieldOption json_options[] = {{"seasons", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .one_of = "movie|tv"},
      {.member = "tmdb_id", .minimum = 1},
      {.member = "seasons", .max_items = 100, .doc = "Season numbers; required for a show."}};
};
BOOST_DESCRIBE_STRUCT(CreateRequestBody, (), (media_type, tmdb_id, seasons))

struct CreateRequestInput {
  CreateRequestBody body;
};
BOOST_DESCRIBE_STRUCT(CreateRequestInput, (), (body))

struct RequestIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(RequestIdInput, (), (id))

struct DecisionBody {
  bool approve = false;
  std::string note;
  static constexpr json::FieldOption json_options[] = {{"note", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "note", .max_length = 500, .doc = "Shown to the person who asked when declined."}};
};
BOOST_DESCRIBE_STRUCT(DecisionBody, (), (approve, note))

struct DecideRequestInput {
  int64_t id = 0;
  DecisionBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(DecideRequestInput, (), (id, body))

struct ProblemBody {
  std::string item_type;
  int64_t item_id = 0;
  int64_t file_id = 0;
  std::string kind;
  std::string note;
  static constexpr json::FieldOption json_options[] = {{"file_id", json::kNotRequired},
                                                       {"note", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "item_type", .one_of = "movie|episode"},
      {.member = "item_id", .minimum = 1},
      {.member = "file_id", .doc = "The file that was playing, if any."},
      {.member = "kind", .one_of = "video|audio|subtitles|other"},
      {.member = "note", .max_length = 1000}};
};
BOOST_DESCRIBE_STRUCT(ProblemBody, (), (item_type, item_id, file_id, kind, note))

struct ReportProblemInput {
  ProblemBody body;
};
BOOST_DESCRIBE_STRUCT(ReportProblemInput, (), (body))

struct ProblemIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(ProblemIdInput, (), (id))

struct SeasonActionBody {
  int64_t season = 0;
  std::vector<int64_t> episodes;
  static constexpr json::FieldOption json_options[] = {{"episodes", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "season", .minimum = 0},
      {.member = "episodes",
       .max_items = 500,
       .doc = "Episode numbers; empty for the whole season."}};
};
BOOST_DESCRIBE_STRUCT(SeasonActionBody, (), (season, episodes))

struct SearchEpisodesInput {
  int64_t id = 0;
  SeasonActionBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "Show ID."}};
};
BOOST_DESCRIBE_STRUCT(SearchEpisodesInput, (), (id, body))

struct MonitorBody {
  int64_t season = 0;
  std::vector<int64_t> episodes;
  bool monitored = false;
  static constexpr json::FieldOption json_options[] = {{"episodes", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "season", .minimum = 0},
      {.member = "episodes",
       .max_items = 500,
       .doc = "Episode numbers; empty for the whole season."}};
};
BOOST_DESCRIBE_STRUCT(MonitorBody, (), (season, episodes, monitored))

struct MonitorEpisodesInput {
  int64_t id = 0;
  MonitorBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "Show ID."}};
};
BOOST_DESCRIBE_STRUCT(MonitorEpisodesInput, (), (id, body))

// A local show as the apps' look-ups take it: its library's folders, its
// TMDB id and up to three of its present files; NotFound when the show or
// its library is missing.
Result<integrations::LocalTitle> library_show_item(
    const Context& ctx,
    db::Statements<db::TitleQueries, db::LibraryQueries, db::IntegrationQueries> q,
    int64_t show_id);

}  // namespace vc::api
