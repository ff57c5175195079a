/*
 * Holds the SQL for the live TV guide: channels, programmes and their search index, TMDB matches
 * and seasons, favourites, reminders and cached art. Methods run their statements through
 * self(this) and hand back its Status or Result, so a database error reaches the caller unchanged.
 * Programmes are written to live_tv_programmes, then copied by id into live_tv_programme_search,
 * which search_programmes reads unless a walk of the window index is cheaper. Enrichment is laid
 * over a programme afterwards, and writing the programme again clears it. Lists of ids travel as
 * one JSON array that json_each unpacks inside the statement. Times are plain integers supplied by
 * the caller, and nothing here reads a clock.
 */
#include "db/live_tv_guide_queries.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "db/queries.h"
#include "db/search_queries.h"

namespace vc::db {

namespace {

// The matches a shown channel past which a search's word is tested in the
// window index rather than row by row from the trigram index, and the
// fewest matches that ever are.
constexpr int64_t kMatchesPerChannel = 30;
constexpr int64_t kFewestMatches = 500;

// The reads that return a whole LiveTvProgramme share this list, so a column added here reaches
// all of them.
constexpr std::string_view kProgrammeColumns =
    "id, channel_id, start_at, end_at, title, episode_title, season, episode, episode_label, "
    "air_date, is_new, is_live, is_repeat, hd, rating, categories, kind, series_key, description, "
    "description_source, picture, poster, picture_source, still, tmdb_kind, tmdb_id, "
    "feed_description, search";
// upsert_live_reminder uses this list for its insert as well. A column added here also needs a
// thirteen-plus-one placeholder and a bound value there, in the same place.
constexpr std::string_view kReminderColumns =
    "id, user_id, number, programme_id, start_at, end_at, title, episode_title, season, episode, "
    "series_key, state, created_at";
constexpr std::string_view kArtColumns =
    "id, url, bytes, content_type, width, height, used_until, last_used_at";

}  // namespace

// One bound parameter can then carry any number of ids: "a" and "b" become ["a","b"]. An empty
// span becomes an empty array, which matches no channel rather than all of them.
std::string channel_id_list(std::span<const std::string> ids) {
  return json::encode(std::vector<std::string>(ids.begin(), ids.end()));
}

// On a known channel the listings column is left as it was. set_guide_channel_listings does the
// reverse and changes nothing else, so the two may run in either order without wiping each other's
// values.
Status LiveTvGuideQueries::upsert_guide_channel(const Context& ctx, std::string_view channel_id,
                                                std::string_view provider_id,
                                                std::string_view feed_name, std::string_view logo,
                                                std::string_view matched_by,
                                                int64_t flagged) const {
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_guide_channels (channel_id, provider_id, feed_name, logo, matched_by, "
      "flagged) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (channel_id) DO UPDATE SET "
      "provider_id = excluded.provider_id, feed_name = excluded.feed_name, logo = excluded.logo, "
      "matched_by = excluded.matched_by, flagged = excluded.flagged",
      channel_id, provider_id, feed_name, logo, matched_by, flagged);
}

// A channel not seen before gets a row here with just its id and listings, the other columns
// taking the table's defaults until upsert_guide_channel fills them.
Status LiveTvGuideQueries::set_guide_channel_listings(const Context& ctx,
                                                      std::string_view channel_id,
                                                      int64_t listings) const {
  return self(this).exec(ctx,
                         "INSERT INTO live_tv_guide_channels (channel_id, listings) VALUES (?, ?) "
                         "ON CONFLICT (channel_id) DO UPDATE SET listings = excluded.listings",
                         channel_id, listings);
}

Result<std::vector<LiveTvGuideChannel>> LiveTvGuideQueries::list_guide_channels(
    const Context& ctx) const {
  // No order is asked for, so a caller must not rely on the order of the rows.
  return self(this).query_all<LiveTvGuideChannel>(
      ctx,
      "SELECT channel_id, provider_id, feed_name, logo, matched_by, flagged, listings "
      "FROM live_tv_guide_channels");
}

namespace {

// The columns a save writes, after the insert's verb.
constexpr std::string_view kProgrammeInsert =
    " INTO live_tv_programmes (id, channel_id, start_at, end_at, title, "
    "episode_title, season, episode, episode_label, air_date, is_new, is_live, is_repeat, hd, "
    "rating, categories, kind, series_key, description, description_source, picture, poster, "
    "picture_source, search) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?)";

// Runs sql with the programme's columns bound in kProgrammeInsert's order;
// the rows it changed.
Result<int64_t> write_programme_as(const LiveTvGuideQueries& q, const Context& ctx,
                                   const std::string& sql, const LiveTvProgramme& p) {
  // Binds 24 values by position. rewrite_programme refers to the same values by number, such as
  // ?18 for series_key and ?24 for search, so moving or adding one here means changing its
  // statement as well as the insert's column list.
  return self(&q).exec_rows(ctx, sql, p.id, p.channel_id, p.start_at, p.end_at, p.title,
                            p.episode_title, p.season, p.episode, p.episode_label, p.air_date,
                            p.is_new, p.is_live, p.is_repeat, p.hd, p.rating, p.categories, p.kind,
                            p.series_key, p.description, p.description_source, p.picture, p.poster,
                            p.picture_source, p.search);
}

// For callers that need no row count: it is dropped, and an error still passes through TRY.
Status insert_programme_as(const LiveTvGuideQueries& q, const Context& ctx, const std::string& sql,
                           const LiveTvProgramme& p) {
  TRY(write_programme_as(q, ctx, sql, p));
  return ok();
}

}  // namespace

// A replace deletes the clashing row and inserts a fresh one. Columns the insert does not name,
// such as still and tmdb_id, go back to their defaults, so enrichment has to be stored again
// afterwards. The new row can also get another rowid, and the search index is keyed by rowid, so
// the programme has to be indexed again.
Status LiveTvGuideQueries::insert_programme(const Context& ctx, const LiveTvProgramme& p) const {
  static const std::string sql = fmt::format("INSERT OR REPLACE{}", kProgrammeInsert);
  return insert_programme_as(*this, ctx, sql, p);
}

// A plain insert, so an id that is already stored comes back as an error instead of replacing the
// row.
Status LiveTvGuideQueries::insert_new_programme(const Context& ctx,
                                                const LiveTvProgramme& p) const {
  static const std::string sql = fmt::format("INSERT{}", kProgrammeInsert);
  return insert_programme_as(*this, ctx, sql, p);
}

// Returns 1 when the programme was added and 0 when its id was already there, in which case the
// stored row is untouched. A clash on anything but the id is still an error.
Result<int64_t> LiveTvGuideQueries::insert_programme_if_new(const Context& ctx,
                                                            const LiveTvProgramme& p) const {
  static const std::string sql =
      fmt::format("INSERT{} ON CONFLICT (id) DO NOTHING", kProgrammeInsert);
  return write_programme_as(*this, ctx, sql, p);
}

// Returns 0 when no row has this id together with the same channel, start, end, series key and
// search text. A programme whose end moved from 200 to 210, for example, is not changed here and
// needs one of the inserts. On a match the enrichment columns are cleared, so
// set_programme_enrichment has to come after this call.
Result<int64_t> LiveTvGuideQueries::rewrite_programme(const Context& ctx,
                                                      const LiveTvProgramme& p) const {
  // Only columns no index holds are set, and the row is found by its key:
  // SQLite then rewrites the one record and no index entry (nor the search
  // index's row, which holds the search text). The numbers are
  // kProgrammeInsert's columns.
  static const std::string sql =
      "UPDATE live_tv_programmes SET title = ?5, episode_title = ?6, season = ?7, episode = ?8, "
      "episode_label = ?9, air_date = ?10, is_new = ?11, is_live = ?12, is_repeat = ?13, hd = ?14, "
      "rating = ?15, categories = ?16, kind = ?17, description = ?19, description_source = ?20, "
      "picture = ?21, poster = ?22, picture_source = ?23, still = '', "
      "tmdb_kind = '', tmdb_id = NULL, feed_description = '' "
      "WHERE id = ?1 AND channel_id = ?2 AND start_at = ?3 AND end_at = ?4 AND series_key = ?18 "
      "AND search = ?24";
  return write_programme_as(*this, ctx, sql, p);
}

Status LiveTvGuideQueries::delete_programme(const Context& ctx, std::string_view id) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_programmes WHERE id = ?", id);
}

// Clears a channel's programmes still to end, apart from those whose start is in starts, a JSON
// array of times. With t at 100, a programme that ended at 100 stays whatever its start. An empty
// array keeps none of the later ones. A null in the array would make NOT IN unknown for the
// others, and nothing would be deleted.
Status LiveTvGuideQueries::delete_channel_programmes_after_except(const Context& ctx,
                                                                  std::string_view channel_id,
                                                                  int64_t t,
                                                                  std::string_view starts) const {
  return self(this).exec(ctx,
                         "DELETE FROM live_tv_programmes WHERE channel_id = ?1 AND end_at > ?2 "
                         "AND start_at NOT IN (SELECT value FROM json_each(?3))",
                         channel_id, t, starts);
}

// Goes by the end and not the start, so the programme on air at t is deleted along with the later
// ones.
Status LiveTvGuideQueries::delete_channel_programmes_after(const Context& ctx,
                                                           std::string_view channel_id,
                                                           int64_t t) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_programmes WHERE channel_id = ? AND end_at > ?",
                         channel_id, t);
}

Status LiveTvGuideQueries::delete_all_programmes(const Context& ctx) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_programmes");
}

// The test is strict: a programme that ends exactly at t is kept. Returns how many were deleted.
Result<int64_t> LiveTvGuideQueries::expire_programmes(const Context& ctx, int64_t t) const {
  return self(this).exec_rows(ctx, "DELETE FROM live_tv_programmes WHERE end_at < ?", t);
}

// Sets the programme's own text. index_programme_search compares it with the index's copy and
// replaces the entry when they differ, so pass the id there after a change.
Status LiveTvGuideQueries::set_programme_search(const Context& ctx, std::string_view search,
                                                std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_programmes SET search = ? WHERE id = ?", search, id);
}

// Brings the index in line for the programmes in ids, a JSON array. The two statements depend on
// each other: if the second fails after the first has taken effect, the changed programmes have no
// entry until a later call adds them. IS is used in place of = so that a null on either side still
// gives a plain yes or no; with = the row would be passed over.
Status LiveTvGuideQueries::index_programme_search(const Context& ctx, std::string_view ids) const {
  // Rows whose index entry no longer matches leave first, and the rest
  // enter by plain inserts in rowid order: FTS5 writes out what it holds
  // whenever it turns from deleting to inserting or its rowids go back, so
  // a replace of each row would write a segment a row.
  TRY(self(this).exec(
      ctx,
      "DELETE FROM live_tv_programme_search WHERE rowid IN (SELECT p.rowid "
      "FROM live_tv_programmes p JOIN live_tv_programme_search s ON s.rowid = p.rowid "
      "WHERE p.id IN (SELECT value FROM json_each(?1)) AND NOT (s.search IS p.search "
      "AND s.channel_id IS p.channel_id AND s.start_at IS p.start_at AND s.end_at IS p.end_at))",
      ids));
  // Entries that survived the delete already match, and NOT EXISTS keeps them from being inserted
  // twice. Running this again with the same ids therefore changes nothing.
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_programme_search (rowid, search, channel_id, start_at, end_at) "
      "SELECT p.rowid, p.search, p.channel_id, p.start_at, p.end_at FROM live_tv_programmes p "
      "WHERE p.id IN (SELECT value FROM json_each(?1)) AND NOT EXISTS (SELECT 1 "
      "FROM live_tv_programme_search s WHERE s.rowid = p.rowid) ORDER BY p.rowid",
      ids);
}

// Does not look for an existing entry, so it is for programmes that have none yet, such as rows
// just added. For a mix of new and changed programmes use index_programme_search, which pays for
// that check.
Status LiveTvGuideQueries::index_new_programmes(const Context& ctx, std::string_view ids) const {
  return self(this).exec(
      ctx,
      "INSERT INTO live_tv_programme_search (rowid, search, channel_id, start_at, end_at) "
      "SELECT p.rowid, p.search, p.channel_id, p.start_at, p.end_at FROM live_tv_programmes p "
      "WHERE p.id IN (SELECT value FROM json_each(?1)) ORDER BY p.rowid",
      ids);
}

Result<LiveTvProgramme> LiveTvGuideQueries::get_programme(const Context& ctx,
                                                          std::string_view id) const {
  // The text is put together on the first call and kept for later ones. The same holds for the
  // other static statements in these methods.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_programmes WHERE id = ?", kProgrammeColumns);
  return self(this).query_one<LiveTvProgramme>(ctx, sql, id);
}

Result<std::vector<LiveTvProgramme>> LiveTvGuideQueries::list_programmes_near(
    const Context& ctx, int64_t low, int64_t high, std::string_view channel_ids) const {
  // INDEXED BY makes SQLite refuse the statement if it cannot use that index, instead of quietly
  // walking the table. Renaming or dropping the index therefore breaks this query. Both bounds are
  // included: with low 100 and high 200, a programme starting at 200 is returned, which
  // list_programmes_window would leave out.
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_programmes INDEXED BY live_tv_programme_window "
      "WHERE channel_id IN (SELECT value FROM json_each(?3)) AND start_at >= ?1 AND start_at <= ?2 "
      "ORDER BY start_at, channel_id",
      kProgrammeColumns);
  return self(this).query_all<LiveTvProgramme>(ctx, sql, low, high, channel_ids);
}

// An empty search text marks a programme that cannot be found by search yet. It leaves this list
// once set_programme_search gives it a text.
Result<std::vector<ListProgrammesUnsearchableRow>> LiveTvGuideQueries::list_programmes_unsearchable(
    const Context& ctx) const {
  return self(this).query_all<ListProgrammesUnsearchableRow>(
      ctx, "SELECT id, title, episode_title FROM live_tv_programmes WHERE search = ''");
}

Result<std::vector<std::string>> LiveTvGuideQueries::listed_channels(const Context& ctx) const {
  // One probe of the window index per lineup channel (every programme's
  // channel is one), rather than a walk over every programme.
  return self(this).query_all<std::string>(
      ctx,
      "SELECT c.id FROM live_tv_channels c WHERE EXISTS (SELECT 1 FROM live_tv_programmes p "
      "INDEXED BY live_tv_programme_window WHERE p.channel_id = c.id)");
}

Result<GuideProgrammeSummaryRow> LiveTvGuideQueries::guide_programme_summary(
    const Context& ctx) const {
  return self(this).query_one<GuideProgrammeSummaryRow>(
      ctx,
      // Each in a query of its own: the latest end is then one step down
      // the end index, and the count a walk of that narrow index.
      "SELECT (SELECT COUNT(*) FROM live_tv_programmes) AS programmes, "
      "COALESCE((SELECT MAX(end_at) FROM live_tv_programmes), 0) AS listed_through");
}

// The same figure as listed_through in guide_programme_summary, without paying for the count. With
// no programmes MAX gives null, which becomes 0.
Result<int64_t> LiveTvGuideQueries::guide_listed_through(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx,
                                       "SELECT COALESCE(MAX(end_at), 0) FROM live_tv_programmes");
}

// Start must lie in low up to but not including high, and end must be past after. With 80, 200 and
// 100, a programme from 90 to 110 is returned and one from 85 to 100 is not. One that began at 70
// is left out even if it is still on, so low has to reach back far enough for long programmes.
Result<std::vector<LiveTvProgramme>> LiveTvGuideQueries::list_programmes_window(
    const Context& ctx, int64_t low, int64_t high, int64_t after,
    std::string_view channel_ids) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_programmes INDEXED BY live_tv_programme_window "
      "WHERE channel_id IN (SELECT value FROM json_each(?4)) AND start_at >= ?1 AND start_at < ?2 "
      "AND end_at > ?3 ORDER BY channel_id, start_at",
      kProgrammeColumns);
  return self(this).query_all<LiveTvProgramme>(ctx, sql, low, high, after, channel_ids);
}

// The cut to the candidates comes before the other words are tested. A programme that holds all
// the words but lies past that cut is not found, so which word is passed as word can change the
// result.
Result<std::vector<LiveTvProgramme>> LiveTvGuideQueries::search_programmes(
    const Context& ctx, int64_t now, std::string_view channel_ids, std::string_view word,
    std::span<const std::string> others, int64_t limit) const {
  // The candidates are the first 2000 programmes of the channels still to
  // end that hold word, soonest first; of those, the first limit that hold
  // every other word too. The search text and the words are folded alike
  // (lower-case ASCII letters, digits and spaces), so instr is the test of
  // a word everywhere. The index's candidates are tested in its own narrow
  // rows, which hold each programme's channel, start and end; only keys are
  // ordered and cut, and the kept rows are read whole afterwards.
  static const std::string indexed = fmt::format(
      "SELECT {} FROM live_tv_programmes WHERE rowid IN (SELECT id FROM (SELECT rowid AS id, "
      "start_at, channel_id, search FROM live_tv_programme_search "
      "WHERE live_tv_programme_search MATCH ?1 AND instr(search, ?6) > 0 AND end_at > ?2 "
      "AND channel_id IN (SELECT value FROM json_each(?3)) "
      "ORDER BY start_at, channel_id LIMIT {}) "
      "WHERE NOT EXISTS (SELECT 1 FROM json_each(?4) WHERE instr(search, value) = 0) "
      "ORDER BY start_at, channel_id LIMIT ?5) ORDER BY start_at, channel_id",
      kProgrammeColumns, kSearchCandidates);
  // A word under three characters has no trigram, and a common one would
  // be read row by row for most of the guide: the channels' programmes
  // still to end are tested instead, in the window index, which holds each
  // programme's end and search text, so no wide row is read but those kept.
  static const std::string scanned = fmt::format(
      "SELECT {} FROM live_tv_programmes WHERE rowid IN (SELECT id FROM (SELECT rowid AS id, "
      "start_at, channel_id, search FROM live_tv_programmes "
      "INDEXED BY live_tv_programme_window WHERE instr(search, ?1) > 0 AND end_at > ?2 "
      "AND channel_id IN (SELECT value FROM json_each(?3)) "
      "ORDER BY start_at, channel_id LIMIT {}) "
      "WHERE NOT EXISTS (SELECT 1 FROM json_each(?4) WHERE instr(search, value) = 0) "
      "ORDER BY start_at, channel_id LIMIT ?5) ORDER BY start_at, channel_id",
      kProgrammeColumns, kSearchCandidates);
  const std::string folded = to_lower_ascii(word);
  // The other words are folded as well because instr tells upper case from lower.
  std::vector<std::string> rest;
  for (const std::string& w : others) rest.push_back(to_lower_ascii(w));
  // The index keeps no positions: it finds the rows that hold every
  // trigram of the word, and instr keeps those that hold the word.
  std::vector<std::string> trigrams;
  // Written as at + 3 so that a word shorter than three characters runs the loop no times; size()
  // - 3 would wrap round to a huge number. "news" gives "new" and "ews".
  for (size_t at = 0; at + 3 <= folded.size(); ++at) {
    std::string t = fts5_quote(folded.substr(at, 3));
    // A repeated trigram adds nothing to an AND. "banana" holds "ana" twice and gives three terms,
    // not four.
    if (std::find(trigrams.begin(), trigrams.end(), t) == trigrams.end())
      trigrams.push_back(std::move(t));
  }
  // Holding all the trigrams is not the same as holding the word: "renew stews" has both "new" and
  // "ews" but not "news". The instr test in the indexed statement drops such rows. For a word
  // under three characters this stays empty and is not used.
  const std::string match = join(trigrams, " AND ");
  // A word that many titles hold ("news", "show") costs a read of each
  // match from the index, where a walk of the shown channels' programmes in
  // the window index costs about a seventh of that a programme: past about
  // kMatchesPerChannel matches a shown channel, the walk is the cheaper.
  // Counting the matches up to there reads no row.
  bool common = folded.size() < 3;
  // Short words skip the count, as there is no trigram to match.
  if (!common) {
    const auto shown = json::parse(channel_ids);
    // Text that is not a JSON array counts as no channels, which leaves the lower limit
    // kFewestMatches in force.
    const int64_t channels =
        shown && shown->is_array() ? static_cast<int64_t>(shown->as_array().size()) : 0;
    // With 16 channels the product is 480 and the floor of 500 applies; with 40 channels it is
    // 1200.
    const int64_t most = std::max<int64_t>(kFewestMatches, channels * kMatchesPerChannel);
    // The inner LIMIT stops the count at most, so reaching it means at least that many: with a
    // limit of 500, 499 matches keep the index and 500 choose the walk. Matches are counted over
    // the whole index, with no regard to channel or end.
    common = TRY(self(this).query_one<int64_t>(
                 ctx,
                 "SELECT count(*) FROM (SELECT rowid FROM live_tv_programme_search "
                 "WHERE live_tv_programme_search MATCH ?1 LIMIT ?2)",
                 match, most)) >= most;
  }
  // Both statements apply the same tests and order, and differ in where word is looked up. The
  // walk takes the folded word as ?1.
  if (common)
    return self(this).query_all<LiveTvProgramme>(ctx, scanned, folded, now, channel_ids,
                                                 json::encode(rest), limit);
  // Here ?1 is the trigram match, and the folded word goes last as ?6 for the instr test.
  return self(this).query_all<LiveTvProgramme>(ctx, indexed, match, now, channel_ids,
                                               json::encode(rest), limit, folded);
}

// Programmes of other kinds are left out, so they never reach enrichment by this route. Rows
// already enriched are returned too, with their current values.
Result<std::vector<ListEnrichProgrammesRow>> LiveTvGuideQueries::list_enrich_programmes(
    const Context& ctx) const {
  return self(this).query_all<ListEnrichProgrammesRow>(
      ctx,
      "SELECT id, start_at, end_at, title, episode_title, season, episode, air_date, categories, "
      "kind, series_key, description, description_source, feed_description, picture, "
      "picture_source, still, tmdb_kind, tmdb_id FROM live_tv_programmes "
      "WHERE kind IN ('episode', 'movie')");
}

// Overwrites all eight columns, so e must carry the values to keep as well as the new ones. The
// columns that index_programme_search compares are not touched, so an enriched programme needs no
// indexing again.
Status LiveTvGuideQueries::set_programme_enrichment(const Context& ctx,
                                                    const ProgrammeEnrichment& e,
                                                    std::string_view id) const {
  return self(this).exec(
      ctx,
      "UPDATE live_tv_programmes SET description = ?, description_source = ?, "
      "feed_description = ?, picture = ?, picture_source = ?, still = ?, tmdb_kind = ?, "
      "tmdb_id = ? WHERE id = ?",
      e.description, e.description_source, e.feed_description, e.picture, e.picture_source, e.still,
      e.tmdb_kind, e.tmdb_id, id);
}

// Takes matches checked at t or later, while expire_guide_matches deletes those checked before t.
// The same t thus splits the table with no overlap and no gap.
Result<std::vector<LiveTvGuideMatch>> LiveTvGuideQueries::list_guide_matches(const Context& ctx,
                                                                             int64_t t) const {
  return self(this).query_all<LiveTvGuideMatch>(
      ctx,
      "SELECT series_key, tmdb_kind, tmdb_id, backdrop, overview, checked_at "
      "FROM live_tv_guide_matches WHERE checked_at >= ?",
      t);
}

// A clashing row is replaced whole, so an empty backdrop or overview in m wipes the stored one.
Status LiveTvGuideQueries::put_guide_match(const Context& ctx, const LiveTvGuideMatch& m) const {
  return self(this).exec(
      ctx,
      "INSERT OR REPLACE INTO live_tv_guide_matches (series_key, tmdb_kind, tmdb_id, backdrop, "
      "overview, checked_at) VALUES (?, ?, ?, ?, ?, ?)",
      m.series_key, m.tmdb_kind, m.tmdb_id, m.backdrop, m.overview, m.checked_at);
}

Status LiveTvGuideQueries::expire_guide_matches(const Context& ctx, int64_t t) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_guide_matches WHERE checked_at < ?", t);
}

// The age is not tested here. The row carries checked_at, and a stale one is returned until
// expire_guide_seasons removes it.
Result<LiveTvGuideSeason> LiveTvGuideQueries::get_guide_season(const Context& ctx, int64_t tmdb_id,
                                                               int64_t season) const {
  return self(this).query_one<LiveTvGuideSeason>(
      ctx,
      "SELECT tmdb_id, season, episodes, checked_at FROM live_tv_guide_seasons "
      "WHERE tmdb_id = ? AND season = ?",
      tmdb_id, season);
}

Status LiveTvGuideQueries::put_guide_season(const Context& ctx, const LiveTvGuideSeason& s) const {
  return self(this).exec(ctx,
                         "INSERT OR REPLACE INTO live_tv_guide_seasons (tmdb_id, season, episodes, "
                         "checked_at) VALUES (?, ?, ?, ?)",
                         s.tmdb_id, s.season, s.episodes, s.checked_at);
}

Status LiveTvGuideQueries::expire_guide_seasons(const Context& ctx, int64_t t) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_guide_seasons WHERE checked_at < ?", t);
}

Result<std::vector<std::string>> LiveTvGuideQueries::list_live_favourites(const Context& ctx,
                                                                          int64_t user_id) const {
  return self(this).query_all<std::string>(
      ctx, "SELECT number FROM live_tv_favourites WHERE user_id = ? ORDER BY number", user_id);
}

// Adding the same favourite again succeeds and keeps the first created_at.
Status LiveTvGuideQueries::add_live_favourite(const Context& ctx, int64_t user_id,
                                              std::string_view number, int64_t created_at) const {
  return self(this).exec(ctx,
                         "INSERT INTO live_tv_favourites (user_id, number, created_at) "
                         "VALUES (?, ?, ?) ON CONFLICT (user_id, number) DO NOTHING",
                         user_id, number, created_at);
}

Status LiveTvGuideQueries::remove_live_favourite(const Context& ctx, int64_t user_id,
                                                 std::string_view number) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_favourites WHERE user_id = ? AND number = ?",
                         user_id, number);
}

// A reminder stays listed while its programme is on air, until end_at is reached. Its state is
// returned but not filtered on, and the id settles the order of reminders that start together.
Result<std::vector<LiveTvReminder>> LiveTvGuideQueries::list_live_reminders(const Context& ctx,
                                                                            int64_t user_id,
                                                                            int64_t now) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_reminders INDEXED BY live_tv_reminder_user "
      "WHERE user_id = ? AND end_at > ? ORDER BY start_at, id",
      kReminderColumns);
  return self(this).query_all<LiveTvReminder>(ctx, sql, user_id, now);
}

// Covers all users at once, so the caller has to go by each row's user_id, and by its state too,
// since no state is left out.
Result<std::vector<LiveTvReminder>> LiveTvGuideQueries::list_upcoming_reminders(const Context& ctx,
                                                                                int64_t now) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM live_tv_reminders WHERE end_at > ? ORDER BY start_at, id", kReminderColumns);
  return self(this).query_all<LiveTvReminder>(ctx, sql, now);
}

// When the user already has a reminder for the programme, only its state changes, back to 'set';
// the stored id, times, titles and created_at stay. RETURNING gives the stored row in both cases.
// If r has id n2 and the row is n1, the result has n1, so use the returned id from then on.
Result<LiveTvReminder> LiveTvGuideQueries::upsert_live_reminder(const Context& ctx,
                                                                const LiveTvReminder& r) const {
  static const std::string sql = fmt::format(
      "INSERT INTO live_tv_reminders ({0}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, programme_id) DO UPDATE SET state = 'set' RETURNING {0}",
      kReminderColumns);
  return self(this).query_one<LiveTvReminder>(
      ctx, sql, r.id, r.user_id, r.number, r.programme_id, r.start_at, r.end_at, r.title,
      r.episode_title, r.season, r.episode, r.series_key, r.state, r.created_at);
}

// The user is part of the test, so another user's reminder is not deleted. That case and an
// unknown id both return 0.
Result<int64_t> LiveTvGuideQueries::delete_live_reminder(const Context& ctx, std::string_view id,
                                                         int64_t user_id) const {
  return self(this).exec_rows(ctx, "DELETE FROM live_tv_reminders WHERE id = ? AND user_id = ?", id,
                              user_id);
}

// Deletes whoever's reminder it is. A request made on behalf of a user belongs with
// delete_live_reminder, which checks the owner.
Status LiveTvGuideQueries::delete_live_reminder_by_id(const Context& ctx,
                                                      std::string_view id) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_reminders WHERE id = ?", id);
}

Status LiveTvGuideQueries::set_live_reminder_state(const Context& ctx, std::string_view state,
                                                   std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_reminders SET state = ? WHERE id = ?", state, id);
}

// A user can have one reminder for a programme. If the move would make a second, OR IGNORE leaves
// the row as it was and the result is 0, where a plain UPDATE would fail. An unknown id gives 0 as
// well, so the count alone does not tell the two apart.
Result<int64_t> LiveTvGuideQueries::move_live_reminder(const Context& ctx,
                                                       std::string_view programme_id,
                                                       int64_t start_at, int64_t end_at,
                                                       std::string_view state,
                                                       std::string_view id) const {
  return self(this).exec_rows(ctx,
                              "UPDATE OR IGNORE live_tv_reminders SET programme_id = ?, "
                              "start_at = ?, end_at = ?, state = ? WHERE id = ?",
                              programme_id, start_at, end_at, state, id);
}

// A reminder that ended exactly at t is kept, although the lists above stop showing it at that
// moment.
Status LiveTvGuideQueries::expire_live_reminders(const Context& ctx, int64_t t) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_reminders WHERE end_at < ?", t);
}

// The date of last need can move forward but not back: with 500 stored, a call with 300 leaves
// 500, and one with 700 sets 700. A known id keeps its first url, and its size and other details
// are not touched.
Status LiveTvGuideQueries::upsert_guide_art(const Context& ctx, std::string_view id,
                                            std::string_view url, int64_t used_until) const {
  return self(this).exec(ctx,
                         "INSERT INTO live_tv_guide_art (id, url, used_until) VALUES (?, ?, ?) "
                         "ON CONFLICT (id) DO UPDATE SET "
                         "used_until = MAX(used_until, excluded.used_until)",
                         id, url, used_until);
}

Result<LiveTvGuideArt> LiveTvGuideQueries::get_guide_art(const Context& ctx,
                                                         std::string_view id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM live_tv_guide_art WHERE id = ?", kArtColumns);
  return self(this).query_one<LiveTvGuideArt>(ctx, sql, id);
}

// A size above zero is what makes a picture count as cached in list_guide_art_cached. An id with
// no row is not added, so upsert_guide_art has to come first.
Status LiveTvGuideQueries::guide_art_fetched(const Context& ctx, int64_t bytes,
                                             std::string_view content_type, int64_t width,
                                             int64_t height, int64_t last_used_at,
                                             std::string_view id) const {
  return self(this).exec(ctx,
                         "UPDATE live_tv_guide_art SET bytes = ?, content_type = ?, width = ?, "
                         "height = ?, last_used_at = ? WHERE id = ?",
                         bytes, content_type, width, height, last_used_at, id);
}

// Moves the picture towards the end of list_guide_art_cached, which puts the longest unused first.
Status LiveTvGuideQueries::touch_guide_art(const Context& ctx, int64_t last_used_at,
                                           std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_guide_art SET last_used_at = ? WHERE id = ?",
                         last_used_at, id);
}

// The row and its url stay, and a size of 0 takes the picture out of both the total and the cached
// list. A later guide_art_fetched brings it back.
Status LiveTvGuideQueries::evict_guide_art(const Context& ctx, std::string_view id) const {
  return self(this).exec(ctx, "UPDATE live_tv_guide_art SET bytes = 0 WHERE id = ?", id);
}

// SUM over no rows is null, so COALESCE makes an empty table report 0.
Result<int64_t> LiveTvGuideQueries::guide_art_bytes(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx,
                                       "SELECT COALESCE(SUM(bytes), 0) FROM live_tv_guide_art");
}

// The least recently used come first, so a caller can evict from the front and subtract each size
// from guide_art_bytes as it goes. The id keeps the order steady when times are equal.
Result<std::vector<ListGuideArtCachedRow>> LiveTvGuideQueries::list_guide_art_cached(
    const Context& ctx) const {
  return self(this).query_all<ListGuideArtCachedRow>(
      ctx, "SELECT id, bytes FROM live_tv_guide_art WHERE bytes > 0 ORDER BY last_used_at, id");
}

// Goes by used_until alone, so pictures already evicted are listed along with cached ones.
Result<std::vector<std::string>> LiveTvGuideQueries::list_guide_art_unused(const Context& ctx,
                                                                           int64_t t) const {
  return self(this).query_all<std::string>(
      ctx, "SELECT id FROM live_tv_guide_art WHERE used_until < ?", t);
}

// Unlike evict_guide_art this drops the url and used_until too, so the picture has to be entered
// again with upsert_guide_art before it can be fetched.
Status LiveTvGuideQueries::delete_guide_art(const Context& ctx, std::string_view id) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_guide_art WHERE id = ?", id);
}

Status LiveTvGuideQueries::delete_all_guide_art(const Context& ctx) const {
  return self(this).exec(ctx, "DELETE FROM live_tv_guide_art");
}

}  // namespace vc::db
