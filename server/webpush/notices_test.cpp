/*
 * Checks the wording of notices, the backoff kept per push service host, and the system resolver.
 * The wording cases form a table of feed groups, each run through push_message and compared field
 * by field. The backoff test passes fixed times to one PushWaits, so it never sleeps, but each
 * expectation depends on the calls before it. Only the resolver test relies on the machine's own
 * name lookup.
 */
#include "webpush/notices.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace vc::webpush {
namespace {

using namespace std::chrono_literals;

// Builds one show's feed group. The count is given apart from the listed episodes, so a case can
// claim 7 new episodes while listing five, or list none at all.
catalogue::NewEpisodeGroup group(int64_t show_id, std::string title, int64_t count,
                                 std::vector<std::tuple<int64_t, int64_t, std::string>> listed,
                                 catalogue::NewEpisodeOpen open) {
  catalogue::NewEpisodeGroup g{
      .show = {.id = show_id, .title = std::move(title)}, .count = count, .open = open};
  // Season 2, episode 3 gets id 2 * 100 + 3 = 203; the open episode ids in the cases follow the
  // same scheme by hand.
  for (auto& [s, n, t] : listed)
    g.episodes.push_back({.id = s * 100 + n, .season = s, .number = n, .title = t});
  return g;
}

TEST(PushMessage, WordingOfOneAndSeveralShows) {
  const std::string long81(81, 'x');
  struct Case {
    const char* name;
    std::vector<catalogue::NewEpisodeGroup> shows;
    std::string title, body, path, tag;
  };
  // One show gives a path to its open episode and a tag ending in the show's id; several shows
  // share the path "/" and the bare tag. The first entry must stay first, as the JSON check below
  // picks it by index.
  const Case cases[] = {
      {"one episode",
       {group(7, "Severance", 1, {{2, 3, "Who Is Alive?"}},
              {.episode_id = 203, .season = 2, .number = 3})},
       "New episode · Severance",
       "S2 E3 · Who Is Alive?",
       "/shows/7/seasons/2/episodes/203",
       "new-episodes:7"},
      {"three in one season",
       {group(7, "Severance", 3, {{2, 3, ""}, {2, 4, ""}, {2, 5, ""}}, {203, 2, 3})},
       "3 new episodes · Severance",
       "S2 E3 to E5",
       "/shows/7/seasons/2/episodes/203",
       "new-episodes:7"},
      {"more than listed",
       {group(7, "Severance", 7, {{2, 1, ""}, {2, 2, ""}, {2, 3, ""}, {2, 4, ""}, {2, 5, ""}},
              {201, 2, 1})},
       "7 new episodes · Severance",
       "From S2 E1",
       "/shows/7/seasons/2/episodes/201",
       "new-episodes:7"},
      {"across seasons",
       {group(7, "Severance", 2, {{1, 9, ""}, {2, 1, ""}}, {109, 1, 9})},
       "2 new episodes · Severance",
       "S1 E9 to S2 E1",
       "/shows/7/seasons/1/episodes/109",
       "new-episodes:7"},
      {"none listed",
       {group(7, "Severance", 1, {}, {203, 2, 3})},
       "New episode · Severance",
       "S2 E3",
       "/shows/7/seasons/2/episodes/203",
       "new-episodes:7"},
      {"a title of 81 is cut",
       {group(7, long81, 1, {{1, 1, ""}}, {101, 1, 1})},
       "New episode · " + std::string(79, 'x') + "…",
       "S1 E1",
       "/shows/7/seasons/1/episodes/101",
       "new-episodes:7"},
      {"a title of 80 is kept",
       {group(7, std::string(80, 'y'), 1, {{1, 1, ""}}, {101, 1, 1})},
       "New episode · " + std::string(80, 'y'),
       "S1 E1",
       "/shows/7/seasons/1/episodes/101",
       "new-episodes:7"},
      {"two shows",
       {group(1, "Andor", 2, {}, {}), group(2, "Severance", 1, {}, {})},
       "3 new episodes",
       "Andor and Severance",
       "/",
       "new-episodes"},
      {"three shows",
       {group(1, "Andor", 1, {}, {}), group(2, "Severance", 1, {}, {}),
        group(3, "Dark", 1, {}, {})},
       "3 new episodes",
       "Andor, Severance and 1 more show",
       "/",
       "new-episodes"},
      {"five shows",
       {group(1, "Andor", 1, {}, {}), group(2, "Severance", 1, {}, {}), group(3, "Dark", 1, {}, {}),
        group(4, "Lost", 1, {}, {}), group(5, "Fargo", 4, {}, {})},
       "8 new episodes",
       "Andor, Severance and 3 more shows",
       "/",
       "new-episodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Notice m = push_message(c.shows);
    EXPECT_EQ(m.type, "new-episodes");
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.body, c.body);
    EXPECT_EQ(m.path, c.path);
    EXPECT_EQ(m.tag, c.tag);
  }
  // Compares the exact text, so the order of the fields counts too.
  EXPECT_EQ(json::encode(push_message(cases[0].shows)),
            R"({"type":"new-episodes","title":"New episode · Severance","body":"S2 E3 · Who Is )"
            R"(Alive?","path":"/shows/7/seasons/2/episodes/203","tag":"new-episodes:7"})");
  // Each é is two bytes in UTF-8, so a cut that counted bytes would fail here.
  EXPECT_EQ(cut_title("ééééé", 4), "ééé…");
  // The first three code points are "ab" and a space; the space is trimmed before the "…", leaving
  // three code points, not four.
  EXPECT_EQ(cut_title("ab  cdef", 4), "ab…");
}

TEST(PushWaits, DoubleToAnHourAndRetryAfterReplacesTheWait) {
  PushWaits w;
  const Time t0 = Time::from_unix(1'800'000'000);
  std::vector<Duration> waits;
  // The time stays at t0 because the step grows per call, not with time passed; the seventh would
  // be 64 minutes and is held at 1 h.
  for (int i = 0; i < 8; ++i) waits.push_back(w.leave("push.test", 0s, t0));
  EXPECT_EQ(waits, (std::vector<Duration>{60s, 2min, 4min, 8min, 16min, 32min, 1h, 1h}));
  EXPECT_TRUE(w.left_alone("push.test", t0.add(59min)));
  // The end of the wait is exclusive: at exactly t0 + 1 h the host may be tried again.
  EXPECT_FALSE(w.left_alone("push.test", t0.add(1h)));
  EXPECT_FALSE(w.left_alone("other.test", t0));
  // Clears the wait and the step as well, so the next failure starts at 60 s.
  w.heard("push.test");
  EXPECT_FALSE(w.left_alone("push.test", t0));
  EXPECT_EQ(w.leave("push.test", 0s, t0), 60s);
  // The step still moves from 60 s to 2 min behind the returned 5 min, which is why the next call
  // gives 4 min.
  EXPECT_EQ(w.leave("push.test", 300s, t0), 5min) << "Retry-After replaces the step";
  EXPECT_EQ(w.leave("push.test", 0s, t0), 4min) << "the step went on doubling";
}

TEST(SystemLookup, ResolvesBothFamilies) {
  const httpx::Resolver lookup = system_lookup(kPushLookupTime);
  auto local = lookup(Context::background(), "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  // The .invalid domain is reserved and has no addresses, so the lookup must give an error, not an
  // empty list.
  EXPECT_FALSE(lookup(Context::background(), "push.invalid").has_value());
}

}  // namespace
}  // namespace vc::webpush
