/*
 * Checks the JSON an entry turns into and the request state it gets, by calling the functions
 * directly, without a database.
 */
#include "catalogue/list_entries.h"

#include <gtest/gtest.h>

#include "db/time_text.h"

namespace vc::catalogue {
namespace {

TEST(ListEntries, EntriesAsThePageSendsThem) {
  const MediaListEntry found = api_entry({.rank = 2,
                                          .media_type = "movie",
                                          .tmdb_id = 348,
                                          .imdb_id = "tt0078748",
                                          .title = "Alien",
                                          .year = 1979,
                                          .poster_path = "/alien.jpg",
                                          .added_at = "2026-03-05T07:08:09.120Z"});
  // The whole string is compared, so a renamed, reordered or added field fails here. The time
  // loses its trailing zero: .120 in the stored text comes out as .12.
  EXPECT_EQ(json::serialize(json::to_value(found)),
            R"({"rank":2,"mediaType":"movie","tmdbId":348,"imdbId":"tt0078748","title":"Alien",)"
            R"("year":1979,"posterPath":"/alien.jpg","found":true,)"
            R"("addedAt":"2026-03-05T07:08:09.12Z"})");
  // An imported title TMDB could not find: no id, not found, no state.
  std::vector<MediaListEntry> lost{api_entry({.rank = 1, .media_type = "movie", .title = "Lost"})};
  // Both kinds may be requested here, so the missing state comes from the entry not being found.
  request_states(lost, {.movies = true, .shows = true});
  // The empty ids, year and poster path are left out, while found is sent even when false.
  EXPECT_EQ(json::serialize(json::to_value(lost[0])),
            R"({"rank":1,"mediaType":"movie","title":"Lost","found":false})");
}

TEST(ListEntries, RequestStatesFollowWhatThePersonMayRequest) {
  const auto entry = [](std::string type, int64_t tmdb, bool in_library) {
    // A TMDB id of 0 stands for a title not found, as in the last entry below.
    MediaListEntry e{.media_type = std::move(type), .tmdb_id = tmdb, .found = tmdb > 0};
    if (in_library) e.item = BrowseItem{};
    return e;
  };
  Requesting open{.movies = true, .shows = true};
  open.add_open("movie", 2, "pending");
  open.add_open("movie", 3, "pending");
  open.add_open("movie", 3, "approved");
  open.add_open("movie", 4, "approved");
  open.add_open("movie", 4, "failed");  // still downloading by the approved one
  // A failed request with no approved one beside it counts as requested.
  open.add_open("tv", 5, "failed");
  open.add_open("tv", 1, "approved");  // the show is in the library all the same
  // The "shows only" case has no open requests, so show 5 is requestable there although it is
  // requested in the first case.
  struct Case {
    const char* name;
    Requesting requesting;
    std::string want;  // the states of the entries below, in order
  } cases[] = {
      {"movies and shows", open,
       "available requested downloading downloading requested available requestable -"},
      {"movies only",
       {.movies = true, .open = open.open},
       "available requested downloading downloading - - - -"},
      {"shows only", {.shows = true}, "- - - - requestable available requestable -"},
      {"nothing", {}, "- - - - - - - -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case: request_states leaves the entries it skips untouched, so an old
    // state would show through.
    std::vector<MediaListEntry> entries{entry("movie", 1, true),  entry("movie", 2, false),
                                        entry("movie", 3, false), entry("movie", 4, false),
                                        entry("tv", 5, false),    entry("tv", 1, true),
                                        entry("tv", 6, false),    entry("movie", 0, false)};
    request_states(entries, c.requesting);
    std::string got;
    // A dash marks an entry left without a state.
    for (const auto& e : entries)
      got += (got.empty() ? "" : " ") + (e.request_state.empty() ? "-" : e.request_state);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vc::catalogue
