// The follow routes: following a show (by its TMDB id, so one follow
// covers it in every library), the person's follows, and the feed of new
// episodes of followed shows that devices poll with a cursor.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"
#include "catalogue/new_episodes.h"
#include "db/show_follow_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::events {
// A forward declaration is enough because only a pointer is held here; the source file that
// publishes includes the full type.
class Bus;
}

namespace vc::api {

// Copied into each route handler. The clock and bus are borrowed, not owned, so a copy is cheap
// but valid only as long as they are.
struct FollowsDeps {
  // Combines the follow and title queries, so one object serves the access check, the show lookup
  // and the follow transaction.
  db::Statements<db::ShowFollowQueries, db::TitleQueries> queries;
  Clock& clock;
  events::Bus* bus = nullptr;  // absent: follows.changed is not published
};

// The most follows one person may keep.
inline constexpr int64_t kMostFollows = 500;

// Shared by the PUT and DELETE routes under /api/shows. The id is the show's row in a library, not
// its TMDB id; the handlers translate one into the other.
struct FollowShowInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The show's ID."}};
};
// Boost.Describe sees only the members named here, so a new field must be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(FollowShowInput, (), (id))

struct RemoveFollowInput {
  // Fills the {tmdbId} part of the path: member names are snake case in C++ and camel case on the
  // wire.
  int64_t tmdb_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "tmdb_id",
       .in = In::Path,
       .doc = "The followed show's TMDB id, as in listFollows."}};
};
BOOST_DESCRIBE_STRUCT(RemoveFollowInput, (), (tmdb_id))

struct NewEpisodesInput {
  // Kept as text so that a malformed value reaches the feed's own cursor check and gets its 422
  // message. Absent is a distinct case: it asks for the current cursor.
  std::optional<std::string> after;
  static constexpr FieldRule api_fields[] = {
      {.member = "after",
       .in = In::Query,
       .optional = true,
       .max_length = 20,
       .doc = "The cursor from the device's last reply. Without it, the reply has the current "
              "cursor and no shows: a device starts from now."}};
};
BOOST_DESCRIBE_STRUCT(NewEpisodesInput, (), (after))

struct FollowedShow {
  // The library row's id, which the /api/shows routes take; Follow::tmdb_id is the one that
  // outlasts the row.
  int64_t id = 0;
  std::string title;
  std::string poster_path;
  static constexpr json::FieldOption json_options[] = {{"poster_path", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(FollowedShow, (), (id, title, poster_path))

struct FollowLatest {
  int64_t season = 0;
  int64_t number = 0;
  std::string title;
  Time arrived_at;
  static constexpr json::FieldOption json_options[] = {{"title", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(FollowLatest, (), (season, number, title, arrived_at))

struct Follow {
  int64_t tmdb_id = 0;
  // Saved when the follow was made, so it can differ from show.title, which is read from the
  // library row.
  std::string title;
  Time followed_at;
  std::optional<FollowedShow> show;
  std::optional<FollowLatest> latest;
  static constexpr json::FieldOption json_options[] = {{"show", json::kOmitEmpty},
                                                       {"latest", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "tmdb_id", .doc = "The show's TMDB id: what removeFollow takes."},
      {.member = "title", .doc = "The show's title, kept for a show that has left the library."},
      {.member = "show",
       .doc = "The show, while it is in a library. Absent once it has left every library."},
      {.member = "latest",
       .doc = "The newest episode that arrived for it, announced or not. Absent when none has."},
  };
};
BOOST_DESCRIBE_STRUCT(Follow, (), (tmdb_id, title, followed_at, show, latest))

struct FollowList {
  std::vector<Follow> follows;
  static constexpr FieldRule api_fields[] = {{.member = "follows", .doc = "Newest follow first."}};
};
BOOST_DESCRIBE_STRUCT(FollowList, (), (follows))

// The payload of follows.changed.
struct FollowsChanged {
  // Goes out as, for example, {"tmdbId":700,"following":true}; following is false after an
  // unfollow.
  int64_t tmdb_id = 0;
  bool following = false;
};
BOOST_DESCRIBE_STRUCT(FollowsChanged, (), (tmdb_id, following))

}  // namespace vc::api
