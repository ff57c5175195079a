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
  EXPECT_EQ(json::serialize(json::to_value(found)),
            R"({"rank":2,"mediaType":"movie","tmdbId":348,"imdbId":"tt0078748","title":"Alien",)"
            R"("year":1979,"posterPath":"/alien.jpg","found":true,)"
            R"("addedAt":"2026-03-05T07:08:09.12Z"})");
  // An imported title TMDB could not find: no id, not found, no state.
  std::vector<MediaListEntry> lost{api_entry({.rank = 1, .media_type = "movie", .title = "Lost"})};
  request_states(lost);
  EXPECT_EQ(json::serialize(json::to_value(lost[0])),
            R"({"rank":1,"mediaType":"movie","title":"Lost","found":false})");
}

}  // namespace
}  // namespace vc::catalogue
