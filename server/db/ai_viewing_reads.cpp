/*
 * Keeps recaps and reads cast credits and a person's progress through a show. The three recap
 * functions find a row by the same four columns: the show's TMDB id, season, episode and language.
 * The progress and show cast reads take the library's own show id instead, so the two ids must not
 * be swapped. get_last_finished_episode and list_show_story_episodes both skip season 0 and order
 * by season and number, so the episode found by one has its place in the other's list.
 */
#include "db/ai_viewing_reads.h"

#include "db/queries.h"

namespace vc::db {

Result<AiRecapRow> get_recap(const QueryCore& q, const Context& ctx, const AiRecapKey& key) {
  return q.query_one<AiRecapRow>(
      ctx,
      "SELECT show_tmdb_id, season_number, episode_number, language, story, last_time, "
      "summaries, made_at FROM ai_recaps WHERE show_tmdb_id = ? AND season_number = ? AND "
      "episode_number = ? AND language = ?",
      key.show_tmdb_id, key.season_number, key.episode_number, key.language);
}

// The language is part of the key, so a recap in a second language gets its own row and does not
// replace the first. The conflict clause needs a unique key on exactly these four columns.
Status put_recap(const QueryCore& q, const Context& ctx, const AiRecapRow& r) {
  return q.exec(ctx,
                "INSERT INTO ai_recaps (show_tmdb_id, season_number, episode_number, language, "
                "story, last_time, summaries, made_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (show_tmdb_id, season_number, episode_number, language) DO UPDATE "
                "SET story = excluded.story, last_time = excluded.last_time, "
                "summaries = excluded.summaries, made_at = excluded.made_at",
                r.show_tmdb_id, r.season_number, r.episode_number, r.language, r.story, r.last_time,
                r.summaries, r.made_at);
}

Result<int64_t> delete_recap(const QueryCore& q, const Context& ctx, const AiRecapKey& key) {
  return q.exec_rows(ctx,
                     "DELETE FROM ai_recaps WHERE show_tmdb_id = ? AND season_number = ? AND "
                     "episode_number = ? AND language = ?",
                     key.show_tmdb_id, key.season_number, key.episode_number, key.language);
}

// UNION drops equal rows, so a person with two roles in one movie is listed once for it. The
// constant 0 or 1 keeps movie 7 and show 7 apart. Different people who share the name are told
// apart by person_id.
Result<std::vector<CastCreditRow>> list_cast_credits_by_name(const QueryCore& q, const Context& ctx,
                                                             std::string_view name) {
  return q.query_all<CastCreditRow>(
      ctx,
      "SELECT person_id, name, 0, movie_id FROM movie_cast WHERE name = ? COLLATE NOCASE "
      "UNION SELECT person_id, name, 1, show_id FROM show_cast WHERE name = ? COLLATE NOCASE",
      name, name);
}

Result<std::vector<CastCreditRow>> list_cast_credits_of(const QueryCore& q, const Context& ctx,
                                                        int64_t person_id) {
  return q.query_all<CastCreditRow>(
      ctx,
      "SELECT person_id, name, 0, movie_id FROM movie_cast WHERE person_id = ? "
      "UNION SELECT person_id, name, 1, show_id FROM show_cast WHERE person_id = ?",
      person_id, person_id);
}

Result<std::vector<ShowCastRow>> list_show_cast_for(const QueryCore& q, const Context& ctx,
                                                    int64_t show_id) {
  return q.query_all<ShowCastRow>(
      ctx, "SELECT person_id, name, character FROM show_cast WHERE show_id = ? ORDER BY billing",
      show_id);
}

// The place is decided by numbering, not by when something was watched: with season 1 episode 10
// and season 2 episodes 1 and 3 finished, it is season 2 episode 3, even if another was finished
// later. Unfinished episodes before it are not noticed.
Result<FinishedEpisodeRow> get_last_finished_episode(const QueryCore& q, const Context& ctx,
                                                     int64_t user_id, int64_t show_id) {
  return q.query_one<FinishedEpisodeRow>(
      ctx,
      "SELECT e.id, s.number, e.number, e.title FROM episodes e "
      "JOIN seasons s ON s.id = e.season_id "
      "JOIN watch_state w ON w.user_id = ? AND w.item_type = 'episode' AND w.item_id = e.id "
      "WHERE e.show_id = ? AND s.number > 0 AND w.completed = 1 "
      "ORDER BY s.number DESC, e.number DESC LIMIT 1",
      user_id, show_id);
}

// max over no rows still gives one row, holding NULL, so a show never watched is an absent value
// and not kNoRows. Unlike the read above, this one counts unfinished episodes and season 0.
Result<std::optional<std::string>> get_show_last_watched_at(const QueryCore& q, const Context& ctx,
                                                            int64_t user_id, int64_t show_id) {
  return q.query_one<std::optional<std::string>>(
      ctx,
      "SELECT max(w.updated_at) FROM watch_state w JOIN episodes e ON e.id = w.item_id "
      "WHERE w.user_id = ? AND w.item_type = 'episode' AND e.show_id = ?",
      user_id, show_id);
}

// Knows nothing of any person: episodes past their place come back too, overviews included, so a
// caller that must not reveal them has to cut the list.
Result<std::vector<StoryEpisodeRow>> list_show_story_episodes(const QueryCore& q,
                                                              const Context& ctx, int64_t show_id) {
  return q.query_all<StoryEpisodeRow>(
      ctx,
      "SELECT e.id, s.number, e.number, e.title, e.overview, e.air_date FROM episodes e "
      "JOIN seasons s ON s.id = e.season_id WHERE e.show_id = ? AND s.number > 0 "
      "ORDER BY s.number, e.number",
      show_id);
}

// Season 0 is included here, unlike in the story episodes.
Result<std::vector<SeasonPageRow>> list_show_season_pages(const QueryCore& q, const Context& ctx,
                                                          int64_t show_id) {
  return q.query_all<SeasonPageRow>(
      ctx, "SELECT number, overview FROM seasons WHERE show_id = ? ORDER BY number", show_id);
}

}  // namespace vc::db
