// The people of a title: the top-billed cast (JSON in the title's `credits`
// column and one row per billed person in movie_cast / show_cast), and a few
// crew members (JSON in its `crew` column). People are told apart by TMDB's
// person id, never by name. No state: every operation runs on the caller's
// statements, inside the caller's transaction.
//
//   TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
//     ... upsert the movie row with people::credits_json(movie.credits) ...
//     return people::store_movie(ctx, tx, movie_id, &movie, clock.now());
//   }));
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "db/cast_queries.h"
#include "tmdb/records.h"

namespace vc::people {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// The number of cast entries kept per title, in billing order.
inline constexpr size_t kBilledCast = 12;

// One billed cast member, as stored and as clients read it.
struct Credit {
  int64_t person_id = 0;  // 0: TMDB gave no person id
  std::string name;
  std::string character;
  std::string profile_path;

  static constexpr json::FieldOption json_options[] = {
      {"person_id", json::kOmitEmpty},
      {"character", json::kOmitEmpty},
      {"profile_path", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Credit, (), (person_id, name, character, profile_path))

// One person behind the camera; every key is always written.
struct CrewMember {
  int64_t person_id = 0;
  std::string name;
  std::string job;  // as TMDB words it, or "Creator" for a show's creators
};
BOOST_DESCRIBE_STRUCT(CrewMember, (), (person_id, name, job))

// The first kBilledCast cast entries in TMDB's order, those without a person
// id included.
std::vector<Credit> billed_credits(const tmdb::Credits& credits);
// The `credits` column text: billed_credits as a JSON array.
std::string credits_json(const tmdb::Credits& credits);
// Directors (3), writers (4), composers (2), producers (3), group after
// group; a person appears at most once per group, with the job of their
// first entry there. The cast is not read.
std::vector<CrewMember> movie_crew(const tmdb::Credits& credits);
// A show's creators with a person id and a name, in TMDB's order.
std::vector<CrewMember> show_crew(const tmdb::TVShow& show);

// Stores a movie's credits, crew and billed cast rows and stamps its
// cast_checked_at with now. No details (TMDB no longer knows the title)
// stamps only the check time; a movie deleted meanwhile is not an error and
// writes nothing. Statement errors come back unchanged.
Status store_movie(const Context& ctx, const db::CastQueries& q, int64_t movie_id,
                   const tmdb::Movie* details, Time now);
// The same for a show, with its creators as crew.
Status store_show(const Context& ctx, const db::CastQueries& q, int64_t show_id,
                  const tmdb::TVShow* details, Time now);

}  // namespace vc::people
