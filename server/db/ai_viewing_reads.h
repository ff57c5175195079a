// What the AI viewing features read and keep: the recaps kept by show and
// place, the library's cast found by name or id, and a person's place in a
// show (their last finished episode, when they last watched it, the story
// episodes up to it). They are written on the statement helpers, so they
// run on the query object, a transaction's or any Statements holding them.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

class QueryCore;

struct AiRecapRow {
  int64_t show_tmdb_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string language;
  std::string story;
  std::string last_time;
  int64_t summaries = 0;
  std::string made_at;
};
BOOST_DESCRIBE_STRUCT(AiRecapRow, (),
                      (show_tmdb_id, season_number, episode_number, language, story, last_time,
                       summaries, made_at))

struct AiRecapKey {
  int64_t show_tmdb_id = 0;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  std::string language;
};

// The kept recap of the key; kNoRows when there is none.
Result<AiRecapRow> get_recap(const QueryCore& q, const Context& ctx, const AiRecapKey& key);
// Inserts the recap, or replaces the story, last time, summaries and time
// of the one kept under its key.
Status put_recap(const QueryCore& q, const Context& ctx, const AiRecapRow& row);
// The rows deleted: 0 or 1.
Result<int64_t> delete_recap(const QueryCore& q, const Context& ctx, const AiRecapKey& key);

// One title a cast member is billed in: a movie, or a show (show 1).
struct CastCreditRow {
  int64_t person_id = 0;
  std::string name;
  int64_t show = 0;
  int64_t title_id = 0;
};
BOOST_DESCRIBE_STRUCT(CastCreditRow, (), (person_id, name, show, title_id))

// The movie and show credits of the people named so, ignoring letter case.
Result<std::vector<CastCreditRow>> list_cast_credits_by_name(const QueryCore& q, const Context& ctx,
                                                             std::string_view name);
// The person's movie and show credits.
Result<std::vector<CastCreditRow>> list_cast_credits_of(const QueryCore& q, const Context& ctx,
                                                        int64_t person_id);

struct ShowCastRow {
  int64_t person_id = 0;
  std::string name;
  std::string character;
};
BOOST_DESCRIBE_STRUCT(ShowCastRow, (), (person_id, name, character))
// The show's cast in billing order.
Result<std::vector<ShowCastRow>> list_show_cast_for(const QueryCore& q, const Context& ctx,
                                                    int64_t show_id);

struct FinishedEpisodeRow {
  int64_t id = 0;
  int64_t season_number = 0;
  int64_t number = 0;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(FinishedEpisodeRow, (), (id, season_number, number, title))
// Of the show's episodes in seasons above 0 that the person finished, the
// one of the highest season and, in it, the highest number; kNoRows for none.
Result<FinishedEpisodeRow> get_last_finished_episode(const QueryCore& q, const Context& ctx,
                                                     int64_t user_id, int64_t show_id);
// The latest update of the person's watch state of the show's episodes;
// absent when there is none.
Result<std::optional<std::string>> get_show_last_watched_at(const QueryCore& q, const Context& ctx,
                                                            int64_t user_id, int64_t show_id);

struct StoryEpisodeRow {
  int64_t id = 0;
  int64_t season_number = 0;
  int64_t number = 0;
  std::string title;
  std::string overview;
  std::optional<std::string> air_date;
};
BOOST_DESCRIBE_STRUCT(StoryEpisodeRow, (), (id, season_number, number, title, overview, air_date))
// The show's episodes of seasons above 0, by season and number.
Result<std::vector<StoryEpisodeRow>> list_show_story_episodes(const QueryCore& q,
                                                              const Context& ctx, int64_t show_id);

struct SeasonPageRow {
  int64_t number = 0;
  std::string overview;
};
BOOST_DESCRIBE_STRUCT(SeasonPageRow, (), (number, overview))
// The show's seasons by number.
Result<std::vector<SeasonPageRow>> list_show_season_pages(const QueryCore& q, const Context& ctx,
                                                          int64_t show_id);

}  // namespace vc::db
