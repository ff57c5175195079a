// Statements over the programme guide: the match of each lineup channel to
// the feed (live_tv_guide_channels), the listings (live_tv_programmes) and
// the listing pictures (live_tv_guide_art). Times are Unix seconds.
//
// A listings save runs, in one transaction, a rewrite_programme per
// programme (else insert_programme_if_new, else delete_programme and
// insert_new_programme) and index_new_programmes once a batch, then per
// lineup channel upsert_guide_channel and delete_channel_programmes_after
// (or its _except form for the starts it wrote), then expire_programmes.
// Lists of channel ids are passed as one JSON array of text (an empty array
// matches nothing).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// The most candidates a guide search tests for its other words.
inline constexpr int64_t kSearchCandidates = 2000;

// One row of live_tv_guide_channels.
struct LiveTvGuideChannel {
  std::string channel_id;
  std::string provider_id;  // empty while the feed does not list the channel
  std::string feed_name;
  std::string logo;        // picture key, or empty
  std::string matched_by;  // "number", "name" or empty
  int64_t flagged = 0;
  int64_t listings = 1;  // the admin's switch
};
BOOST_DESCRIBE_STRUCT(LiveTvGuideChannel, (),
                      (channel_id, provider_id, feed_name, logo, matched_by, flagged, listings))

// One row of live_tv_programmes.
struct LiveTvProgramme {
  std::string id;
  std::string channel_id;
  int64_t start_at = 0;
  int64_t end_at = 0;
  std::string title;
  std::string episode_title;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  std::string episode_label;
  std::string air_date;
  int64_t is_new = 0;
  int64_t is_live = 0;
  int64_t is_repeat = 0;
  int64_t hd = 0;
  std::string rating;
  std::string categories;  // JSON array of text
  std::string kind;
  std::string series_key;
  std::string description;
  std::string description_source;
  std::string picture;
  std::string poster;
  std::string picture_source;
  std::string still;
  std::string tmdb_kind;
  std::optional<int64_t> tmdb_id;
  std::string feed_description;
  std::string search;
};
BOOST_DESCRIBE_STRUCT(LiveTvProgramme, (),
                      (id, channel_id, start_at, end_at, title, episode_title, season, episode,
                       episode_label, air_date, is_new, is_live, is_repeat, hd, rating, categories,
                       kind, series_key, description, description_source, picture, poster,
                       picture_source, still, tmdb_kind, tmdb_id, feed_description, search))

// One row of live_tv_guide_art.
struct LiveTvGuideArt {
  std::string id;
  std::string url;
  int64_t bytes = 0;
  std::string content_type;
  int64_t width = 0;
  int64_t height = 0;
  int64_t used_until = 0;
  int64_t last_used_at = 0;
};
BOOST_DESCRIBE_STRUCT(LiveTvGuideArt, (),
                      (id, url, bytes, content_type, width, height, used_until, last_used_at))

struct ListGuideArtCachedRow {
  std::string id;
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(ListGuideArtCachedRow, (), (id, bytes))

struct ListProgrammesUnsearchableRow {
  std::string id;
  std::string title;
  std::string episode_title;
};
BOOST_DESCRIBE_STRUCT(ListProgrammesUnsearchableRow, (), (id, title, episode_title))

struct GuideProgrammeSummaryRow {
  int64_t programmes = 0;
  int64_t listed_through = 0;  // the latest end, 0 when none
};
BOOST_DESCRIBE_STRUCT(GuideProgrammeSummaryRow, (), (programmes, listed_through))

// One row of live_tv_reminders.
struct LiveTvReminder {
  std::string id;
  int64_t user_id = 0;
  std::string number;
  std::string programme_id;
  int64_t start_at = 0;
  int64_t end_at = 0;
  std::string title;
  std::string episode_title;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  std::string series_key;
  std::string state = "set";
  int64_t created_at = 0;
};
BOOST_DESCRIBE_STRUCT(LiveTvReminder, (),
                      (id, user_id, number, programme_id, start_at, end_at, title, episode_title,
                       season, episode, series_key, state, created_at))

// One row of live_tv_guide_matches: what a TMDB lookup found for a series
// (tmdb_kind "" and no id when nothing sure was found). Unix seconds.
struct LiveTvGuideMatch {
  std::string series_key;
  std::string tmdb_kind;  // "tv", "movie" or ""
  std::optional<int64_t> tmdb_id;
  std::string backdrop;
  std::string overview;  // a movie's; "" for shows
  int64_t checked_at = 0;
};
BOOST_DESCRIBE_STRUCT(LiveTvGuideMatch, (),
                      (series_key, tmdb_kind, tmdb_id, backdrop, overview, checked_at))

// One row of live_tv_guide_seasons: a show's season as TMDB lists it.
struct LiveTvGuideSeason {
  int64_t tmdb_id = 0;
  int64_t season = 0;
  std::string episodes;  // JSON array, "[]" when TMDB has no such season
  int64_t checked_at = 0;
};
BOOST_DESCRIBE_STRUCT(LiveTvGuideSeason, (), (tmdb_id, season, episodes, checked_at))

// What the TMDB enrichment reads of an episode or movie programme.
struct ListEnrichProgrammesRow {
  std::string id;
  int64_t start_at = 0;
  int64_t end_at = 0;
  std::string title;
  std::string episode_title;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  std::string air_date;
  std::string categories;
  std::string kind;
  std::string series_key;
  std::string description;
  std::string description_source;
  std::string feed_description;
  std::string picture;
  std::string picture_source;
  std::string still;
  std::string tmdb_kind;
  std::optional<int64_t> tmdb_id;
};
BOOST_DESCRIBE_STRUCT(ListEnrichProgrammesRow, (),
                      (id, start_at, end_at, title, episode_title, season, episode, air_date,
                       categories, kind, series_key, description, description_source,
                       feed_description, picture, picture_source, still, tmdb_kind, tmdb_id))

// The enrichment columns of one programme, as written together.
struct ProgrammeEnrichment {
  std::string description;
  std::string description_source;
  std::string feed_description;
  std::string picture;
  std::string picture_source;
  std::string still;
  std::string tmdb_kind;
  std::optional<int64_t> tmdb_id;
  bool operator==(const ProgrammeEnrichment&) const = default;
};

// The channel ids of a statement's list parameter, as its JSON text.
std::string channel_id_list(std::span<const std::string> ids);

class LiveTvGuideQueries {
 public:
  // ---- Guide channels ----
  // Inserts the row, or replaces its five feed columns keeping `listings`.
  Status upsert_guide_channel(const Context& ctx, std::string_view channel_id,
                              std::string_view provider_id, std::string_view feed_name,
                              std::string_view logo, std::string_view matched_by,
                              int64_t flagged) const;
  // Inserts a row with only the switch set, or changes only the switch.
  Status set_guide_channel_listings(const Context& ctx, std::string_view channel_id,
                                    int64_t listings) const;
  Result<std::vector<LiveTvGuideChannel>> list_guide_channels(const Context& ctx) const;

  // ---- Programmes, writing ----
  // Inserts the programme, replacing a row with the same id whole (its TMDB
  // columns back to their defaults). The row's TMDB columns are ignored.
  Status insert_programme(const Context& ctx, const LiveTvProgramme& p) const;
  // Inserts a programme whose id no row has, failing on one that does. A
  // replace may delete rows, so SQLite keeps a journal of every statement
  // of it to undo that statement alone: a page written to a temporary file
  // for each row, which is most of a large save's time.
  Status insert_new_programme(const Context& ctx, const LiveTvProgramme& p) const;
  // Inserts the programme unless a row has its id; 1 when it did, else 0.
  Result<int64_t> insert_programme_if_new(const Context& ctx, const LiveTvProgramme& p) const;
  // Writes the programme over the row of its id when that row has the same
  // channel, start, end, series key and search text, so no index changes (its TMDB
  // columns back to their defaults, as a replace leaves them); 1 when it
  // did, 0 when there is no such row.
  Result<int64_t> rewrite_programme(const Context& ctx, const LiveTvProgramme& p) const;
  Status delete_programme(const Context& ctx, std::string_view id) const;
  // Deletes the channel's programmes ending after t.
  Status delete_channel_programmes_after(const Context& ctx, std::string_view channel_id,
                                         int64_t t) const;
  // Deletes the channel's programmes ending after t that start at none of
  // starts (a JSON array of Unix seconds).
  Status delete_channel_programmes_after_except(const Context& ctx, std::string_view channel_id,
                                                int64_t t, std::string_view starts) const;
  Status delete_all_programmes(const Context& ctx) const;
  // Deletes the programmes ending before t; how many went.
  Result<int64_t> expire_programmes(const Context& ctx, int64_t t) const;
  Status set_programme_search(const Context& ctx, std::string_view search,
                              std::string_view id) const;
  // Brings the search index's rows of these programmes (a JSON array of
  // ids) in line with the table, inside the writer's transaction: what a
  // write of programmes runs once for the rows it changed (a deleted
  // programme leaves the index by itself). Rows already in line are left
  // untouched.
  Status index_programme_search(const Context& ctx, std::string_view ids) const;
  // The same for programmes just inserted, which the index cannot hold yet:
  // a save's new rows, without looking for entries to replace.
  Status index_new_programmes(const Context& ctx, std::string_view ids) const;

  // ---- Programmes, reading ----
  Result<LiveTvProgramme> get_programme(const Context& ctx, std::string_view id) const;
  // Programmes of the channels (channel_id_list) starting in [low, high],
  // by start, then channel.
  Result<std::vector<LiveTvProgramme>> list_programmes_near(const Context& ctx, int64_t low,
                                                            int64_t high,
                                                            std::string_view channel_ids) const;
  Result<std::vector<ListProgrammesUnsearchableRow>> list_programmes_unsearchable(
      const Context& ctx) const;
  // The distinct channels that have a programme.
  Result<std::vector<std::string>> listed_channels(const Context& ctx) const;
  Result<GuideProgrammeSummaryRow> guide_programme_summary(const Context& ctx) const;
  // The latest end of any programme, 0 when none: read at every guide
  // request, through the end index.
  Result<int64_t> guide_listed_through(const Context& ctx) const;
  // Programmes of the channels (channel_id_list) with low <= start < high and
  // end > after, by channel, then start: with low 24 hours before the
  // window, those overlapping it.
  Result<std::vector<LiveTvProgramme>> list_programmes_window(const Context& ctx, int64_t low,
                                                              int64_t high, int64_t after,
                                                              std::string_view channel_ids) const;
  // Of the first kSearchCandidates programmes ending after now on the
  // channels (channel_id_list) whose search text holds word, by start, then
  // channel, the first limit whose text holds each of others too. Words are
  // folded as the search text is and match anywhere in it. A word of three
  // characters or more finds its programmes in the trigram index
  // (live_tv_programme_search); a shorter one, or one the index holds more
  // than 30 times a shown channel, is tested on the
  // channels' programmes still to end.
  Result<std::vector<LiveTvProgramme>> search_programmes(const Context& ctx, int64_t now,
                                                         std::string_view channel_ids,
                                                         std::string_view word,
                                                         std::span<const std::string> others,
                                                         int64_t limit) const;

  // ---- TMDB enrichment ----
  // Every programme of kind "episode" or "movie", in no set order.
  Result<std::vector<ListEnrichProgrammesRow>> list_enrich_programmes(const Context& ctx) const;
  // Writes the enrichment columns of one programme (no other column).
  Status set_programme_enrichment(const Context& ctx, const ProgrammeEnrichment& e,
                                  std::string_view id) const;
  // The matches checked at or after t.
  Result<std::vector<LiveTvGuideMatch>> list_guide_matches(const Context& ctx, int64_t t) const;
  // Inserts the match, replacing any row of its series key.
  Status put_guide_match(const Context& ctx, const LiveTvGuideMatch& m) const;
  // Deletes the matches checked before t.
  Status expire_guide_matches(const Context& ctx, int64_t t) const;
  // The stored season, or kNoRows.
  Result<LiveTvGuideSeason> get_guide_season(const Context& ctx, int64_t tmdb_id,
                                             int64_t season) const;
  // Inserts the season, replacing any row of its show and number.
  Status put_guide_season(const Context& ctx, const LiveTvGuideSeason& s) const;
  // Deletes the seasons checked before t.
  Status expire_guide_seasons(const Context& ctx, int64_t t) const;

  // ---- Favourites (by channel number) ----
  Result<std::vector<std::string>> list_live_favourites(const Context& ctx, int64_t user_id) const;
  // Keeps an existing star as it is.
  Status add_live_favourite(const Context& ctx, int64_t user_id, std::string_view number,
                            int64_t created_at) const;
  Status remove_live_favourite(const Context& ctx, int64_t user_id, std::string_view number) const;

  // ---- Reminders ----
  // The person's reminders ending after now, by start, then id.
  Result<std::vector<LiveTvReminder>> list_live_reminders(const Context& ctx, int64_t user_id,
                                                          int64_t now) const;
  // Every person's reminders ending after now, by start, then id.
  Result<std::vector<LiveTvReminder>> list_upcoming_reminders(const Context& ctx,
                                                              int64_t now) const;
  // Inserts the reminder; when the person has one for the listing already,
  // only its state becomes "set". The row as stored.
  Result<LiveTvReminder> upsert_live_reminder(const Context& ctx, const LiveTvReminder& r) const;
  // The person's reminder of that id; how many rows went.
  Result<int64_t> delete_live_reminder(const Context& ctx, std::string_view id,
                                       int64_t user_id) const;
  Status delete_live_reminder_by_id(const Context& ctx, std::string_view id) const;
  Status set_live_reminder_state(const Context& ctx, std::string_view state,
                                 std::string_view id) const;
  // Points the reminder at another listing; 0 rows when the person already
  // has a reminder for it (the one-per-listing rule), and nothing changes.
  Result<int64_t> move_live_reminder(const Context& ctx, std::string_view programme_id,
                                     int64_t start_at, int64_t end_at, std::string_view state,
                                     std::string_view id) const;
  // Deletes the reminders ending before t.
  Status expire_live_reminders(const Context& ctx, int64_t t) const;

  // ---- Listing pictures ----
  // Inserts the record (not fetched), or raises used_until to the larger.
  Status upsert_guide_art(const Context& ctx, std::string_view id, std::string_view url,
                          int64_t used_until) const;
  Result<LiveTvGuideArt> get_guide_art(const Context& ctx, std::string_view id) const;
  Status guide_art_fetched(const Context& ctx, int64_t bytes, std::string_view content_type,
                           int64_t width, int64_t height, int64_t last_used_at,
                           std::string_view id) const;
  Status touch_guide_art(const Context& ctx, int64_t last_used_at, std::string_view id) const;
  Status evict_guide_art(const Context& ctx, std::string_view id) const;
  Result<int64_t> guide_art_bytes(const Context& ctx) const;
  // Kept pictures (bytes > 0), least recently used first, then by id.
  Result<std::vector<ListGuideArtCachedRow>> list_guide_art_cached(const Context& ctx) const;
  // Ids of the records used until before t.
  Result<std::vector<std::string>> list_guide_art_unused(const Context& ctx, int64_t t) const;
  Status delete_guide_art(const Context& ctx, std::string_view id) const;
  Status delete_all_guide_art(const Context& ctx) const;
};

}  // namespace vc::db
