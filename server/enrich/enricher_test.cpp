// The enrichment against the fake TMDB over real programme rows: what is
// looked up and when, what each pass writes, the budget, failures and the
// undo.
#include "enrich/enricher.h"

#include <gtest/gtest.h>

#include <deque>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "parser/unicode.h"
#include "tmdb/fake_tmdb.h"

namespace vc::enrich {
namespace {

using std::chrono::hours;

// ---- The pure pieces ----------------------------------------------------------

TEST(EnrichPieces, CategoriesThatExcludeASeries) {
  struct Case {
    std::string categories;
    bool excluded;
  };
  // Words are compared whole, so "Newsmagazine" passes though it begins with "news", and one
  // excluded entry is enough, as in Drama with News. The last three inputs are no array of text:
  // broken JSON, an object, and an array holding a number.
  const Case cases[] = {
      {R"(["Sports event"])", true},
      {R"(["College Football"])", true},
      {R"(["Drama","News"])", true},
      {R"([" Paid Programming "])", true},
      {R"(["Football2"])", true},  // digits end a word
      {R"(["Newsmagazine"])", false},
      {R"(["Sportsman's Diary"])", false},  // "sportsman" is no sport word
      {R"(["Drama"])", false},
      {R"([])", false},
      {"not json", true},
      {R"({"a":1})", true},
      {R"([1])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.categories);
    EXPECT_EQ(excluded(c.categories), c.excluded);
  }
}

TEST(EnrichPieces, YearsAndPicturePaths) {
  // Length decides first: "1986-07" has seven characters and gives 0 although its year could be
  // read. "abcd" has a permitted length but no digits.
  const std::pair<std::string, int> years[] = {{"1986", 1986}, {"1986-07-18", 1986}, {"1986-07", 0},
                                               {"86", 0},      {"abcd", 0},          {"", 0}};
  for (const auto& [text, year] : years) {
    SCOPED_TRACE(text);
    EXPECT_EQ(year_of(text), year);
  }
  // The name before the extension may have 64 characters, and the 65 case shows the limit. A
  // refused path gives an empty string, so callers can treat it like a missing picture. The
  // extension is case sensitive, and a second slash, dots in the name or a query string all refuse
  // the path.
  const std::pair<std::string, std::string> paths[] = {
      {"/a-b_C9.jpg", "/api/images/w780/a-b_C9.jpg"},
      {"/x.webp", "/api/images/w780/x.webp"},
      {"/" + std::string(64, 'a') + ".png", "/api/images/w780/" + std::string(64, 'a') + ".png"},
      {"/" + std::string(65, 'a') + ".png", ""},
      {"/a b.jpg", ""},
      {"/a.gif", ""},
      {"/a.JPG", ""},
      {"a.jpg", ""},
      {"/.jpg", ""},
      {"/../a.jpg", ""},
      {"/a.jpg?x=1", ""},
      {"", ""},
  };
  for (const auto& [path, want] : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(image_path(path), want);
  }
}

// Builds only the fields that episode matching needs; the series key is the same for each row and
// the programme title stays empty.
Row episode_row(std::string id, std::optional<int64_t> season, std::optional<int64_t> episode,
                std::string episode_title, std::string air) {
  Row r;
  r.id = std::move(id);
  r.kind = "episode";
  r.series_key = "s";
  r.season = season;
  r.episode = episode;
  r.episode_title = std::move(episode_title);
  r.air_date = std::move(air);
  return r;
}

TEST(EnrichPieces, EpisodeForByNumberNameAndDate) {
  // The gaps matter: episodes 1 and 2 are two days apart, 2 and 3 only one. A date one day off is
  // therefore clear near episode 1 but can be ambiguous between 2 and 3. Episode 4 has neither a
  // name nor a date to agree with.
  const std::vector<Episode> list = {{.e = 1, .name = "Arrival", .air = "2020-09-01"},
                                     {.e = 2, .name = "Low Tide", .air = "2020-09-03"},
                                     {.e = 3, .name = "Fog", .air = "2020-09-04"},
                                     {.e = 4, .name = "", .air = ""}};
  struct Case {
    std::string name;
    Row row;
    std::optional<int64_t> want;
  };
  // The number picks the episode and the name or date must then confirm it. Episode 2 dated
  // 2020-09-04 is one day off its own date but falls exactly on episode 3's, so it is refused.
  // "ARRIVAL!" folds to the listed name, which outweighs a date more than a year away.
  const Case cases[] = {
      {"the name agrees though the dates differ", episode_row("p", 1, 1, "ARRIVAL!", "2019-01-01"),
       1},
      {"one day off and no other as close", episode_row("p", 1, 1, "", "2020-08-31"), 1},
      {"the same day", episode_row("p", 1, 2, "", "2020-09-03"), 2},
      {"one day off but another as close", episode_row("p", 1, 2, "", "2020-09-04"), std::nullopt},
      {"two days off", episode_row("p", 1, 1, "", "2020-09-03"), std::nullopt},
      {"another name and no date", episode_row("p", 1, 1, "Departure", ""), std::nullopt},
      {"a number the season lacks", episode_row("p", 1, 9, "Arrival", "2020-09-01"), std::nullopt},
      {"no episode number", episode_row("p", 1, std::nullopt, "Arrival", ""), std::nullopt},
      {"an episode without a date", episode_row("p", 1, 4, "", "2020-09-01"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = episode_for(list, c.row);
    // Checked fatally first, because the number below is read from the wanted value without
    // another test.
    ASSERT_EQ(ep.has_value(), c.want.has_value());
    if (ep) {
      EXPECT_EQ(ep->e, *c.want);
    }
  }
}

TEST(EnrichPieces, CompleteSeasonLists) {
  // Midnight of 5 March puts 3 February exactly 30 days back, so episode 2 tests the inclusive
  // edge and episode 3 the day inside it.
  const int64_t now = Time::from_civil(2026, 3, 5).unix();
  const std::vector<Episode> list = {{.e = 1, .air = "2026-01-01", .still = "/a.jpg"},
                                     {.e = 2, .air = "2026-02-03"},  // exactly 30 days ago
                                     {.e = 3, .air = "2026-02-04"},  // 29 days ago
                                     {.e = 4, .air = "soon"}};
  struct Case {
    std::vector<int64_t> wanted;
    bool complete;
  };
  // Episode 4's date cannot be read, so it never counts as old, and episode 5 is not listed at
  // all. Asking for no episodes is complete at once.
  const Case cases[] = {{{1}, true},  {{1, 2}, true}, {{3}, false},
                        {{4}, false}, {{5}, false},   {{}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wanted));
    EXPECT_EQ(complete(list, c.wanted, now), c.complete);
  }
}

// ---- Passes over stored programmes -------------------------------------------

// One channel; programmes written as a listings save writes them; the
// clock at 2026-03-05 09:00; the fake TMDB with its built-in fixtures.
class EnricherTest : public db::testing::MigratedDb {
 protected:
  // The source and channel come first because the programmes added later refer to channel c1.
  void SetUp() override {
    MigratedDb::SetUp();
    ASSERT_TRUE(q_->create_live_source(ctx_, {.id = "s1",
                                              .device_id = "AAAA0001",
                                              .name = "s1",
                                              .address = "10.0.0.1",
                                              .model = "m",
                                              .firmware = "f",
                                              .tuner_count = 2}));
    ASSERT_TRUE(q_->upsert_live_channel(ctx_, {.id = "c1",
                                               .source_id = "s1",
                                               .provider_key = "5.1",
                                               .number = "5.1",
                                               .name = "Ch",
                                               .major = 5,
                                               .minor = 1,
                                               .last_seen_at = "2026-01-01T00:00:00Z"}));
    // Every change of a programme row is counted, to see what a pass writes.
    ASSERT_TRUE(q_->exec(ctx_, "CREATE TABLE programme_writes (id TEXT)"));
    // The trigger fires for each updated row even when the new values equal the old, so an
    // unchanged count proves that a pass skipped the row rather than rewriting it.
    ASSERT_TRUE(q_->exec(ctx_,
                         "CREATE TRIGGER count_programme_writes AFTER UPDATE ON live_tv_programmes "
                         "BEGIN INSERT INTO programme_writes VALUES (new.id); END"));
    // The generous limiter and the one millisecond backoff keep the test with 200 searches and the
    // one with scripted failures from waiting.
    client_ = tmdb::Client::new_with({.key = "k",
                                      .base_url = fake_.base_url(),
                                      .limiter = std::make_shared<httpx::TokenBucket>(1e6, 1000),
                                      .backoff = std::chrono::milliseconds(1)});
    make({});
  }
  // Replaces the enricher and its log recorder but keeps the database, the client and the clock,
  // so a test can flip the switch over what earlier passes stored. Log counts start again at zero.
  void make(std::function<bool(const Context&)> on) {
    auto [logger, rec] = testing::LogRecorder::make();
    log_ = rec;
    auto e = Enricher::create(
        {.q = *q_, .tmdb = client_.get(), .log = logger, .on = std::move(on), .clock = &clock_});
    ASSERT_TRUE(e.has_value());
    enricher_ = std::move(*e);
  }
  // Unix seconds on a day of March 2026. With the clock at 09:00 on the 5th, at(5, 10) is an hour
  // ahead and at(5, 6) is over.
  static int64_t at(int day, int h = 0) { return Time::from_civil(2026, 3, day, h).unix(); }
  // A programme of the listings, starting at start for half an hour.
  db::LiveTvProgramme& add(std::string id, std::string kind, std::string series, std::string title,
                           int64_t start) {
    db::LiveTvProgramme p;
    p.id = std::move(id);
    p.channel_id = "c1";
    p.start_at = start;
    p.end_at = start + 1800;
    p.kind = std::move(kind);
    p.series_key = std::move(series);
    p.title = std::move(title);
    // A category that is not excluded, so the series takes part unless a test changes it.
    p.categories = R"(["Drama"])";
    pending_.push_back(std::move(p));
    return pending_.back();
  }
  // Writes the pending programmes, with each source derived from whether the provider gave a text
  // or picture. References returned by add end here, so fields must be set before this call.
  void store() {
    for (auto& p : pending_) {
      p.description_source = p.description.empty() ? "" : "provider";
      p.picture_source = p.picture.empty() ? "" : "provider";
      ASSERT_TRUE(q_->insert_programme(ctx_, p));
    }
    pending_.clear();
  }
  // A missing row fails the test but still returns a blank programme, so the checks that follow
  // can run without reading an absent value.
  db::LiveTvProgramme row(std::string_view id) {
    auto r = q_->get_programme(ctx_, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(db::LiveTvProgramme{});
  }
  int64_t writes() {
    return q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM programme_writes").value_or(-1);
  }
  void pass() {
    auto st = enricher_->enrich(ctx_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Season fetches carry no query, so they show up as a path ending in a bare question mark.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.path + "?" + r.param("query"));
    return out;
  }

  // Declaration order matters: members are destroyed in reverse, so the enricher goes before the
  // client and the clock it points to.
  testing::FakeClock clock_{Time::from_civil(2026, 3, 5, 9, 0)};
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  std::unique_ptr<Enricher> enricher_;
  std::shared_ptr<testing::LogRecorder> log_;
  // A deque, because add hands out references to its elements and later insertions at the back
  // leave those valid; a vector could move them.
  std::deque<db::LiveTvProgramme> pending_;
};

TEST_F(EnricherTest, MovieMatchedByYearFillsOnlyAnEmptyDescription) {
  add("m1", "movie", "MV1", "Aliens", at(5, 10)).air_date = "1986";
  // The spaces around the title are trimmed and folded away, so both rows agree and share a single
  // search.
  auto& described = add("m2", "movie", "MV1", " Aliens ", at(6, 10));
  described.air_date = "1986";
  described.description = "A film.";
  described.picture = "aliens-key";
  add("m3", "movie", "MV2", "Alien", at(5, 12));  // no year: no request
  store();
  pass();
  EXPECT_EQ(paths(), std::vector<std::string>{"/search/movie?Aliens"});
  EXPECT_EQ(fake_.requests().at(0).param("year"), "1986");

  // With no provider text there is nothing to keep aside, so feed_description stays empty while
  // the source names TMDB.
  const auto m1 = row("m1");
  EXPECT_EQ(m1.description, "The lifeform returns.");
  EXPECT_EQ(m1.description_source, "tmdb");
  EXPECT_EQ(m1.feed_description, "");
  EXPECT_EQ(m1.still, "/api/images/w780/aliens-b.jpg");
  EXPECT_EQ(m1.picture, "/api/images/w780/aliens-b.jpg");
  EXPECT_EQ(m1.picture_source, "tmdb");
  EXPECT_EQ(m1.tmdb_kind, "movie");
  EXPECT_EQ(m1.tmdb_id, 679);

  // The still is filled even where the provider's picture is kept, so the two fields can differ.
  const auto m2 = row("m2");
  EXPECT_EQ(m2.description, "A film.") << "a movie's own description stays";
  EXPECT_EQ(m2.description_source, "provider");
  EXPECT_EQ(m2.picture, "aliens-key");
  EXPECT_EQ(m2.picture_source, "provider");
  EXPECT_EQ(m2.still, "/api/images/w780/aliens-b.jpg");

  const auto m3 = row("m3");
  EXPECT_EQ(m3.tmdb_id, std::nullopt);
  // A cut of 0 lists the matches whatever their age, including those stored without an id.
  auto stored = q_->list_guide_matches(ctx_, 0);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u) << "a lookup that found nothing is stored too";
  EXPECT_EQ(log_->count("live tv guide matched to TMDB"), 1);
  const auto records = log_->records();
  // Starts at -1 so that a missing log record or attribute fails the check below instead of
  // passing as zero calls.
  int64_t calls = -1;
  for (const auto& r : records)
    if (r.message == "live tv guide matched to TMDB")
      for (const auto& a : r.attrs)
        if (a.key == "tmdb_calls") calls = std::get<int64_t>(a.value);
  EXPECT_EQ(calls, 2) << "the search, and the movie without a year";
}

// Both MV1 titles must fold to the same text before anything is sent, and the added words keep
// them apart. The MV2 titles differ only in case and punctuation, so they count as one movie and
// are searched.
TEST_F(EnricherTest, TitlesThatFoldApartAreNoMatchWithoutARequest) {
  add("a", "movie", "MV1", "Aliens", at(5, 10)).air_date = "1986";
  add("b", "movie", "MV1", "Aliens: Special Edition", at(5, 12)).air_date = "1986";
  add("c", "movie", "MV2", "ALIENS!", at(5, 14)).air_date = "1986";
  add("d", "movie", "MV2", "aliens", at(5, 16)).air_date = "1986";
  store();
  pass();
  ASSERT_EQ(fake_.request_count(), 1u) << "only the series whose titles fold alike";
  EXPECT_EQ(row("a").tmdb_id, std::nullopt);
  EXPECT_EQ(row("b").tmdb_id, std::nullopt);
  EXPECT_EQ(row("c").tmdb_id, 679);
  EXPECT_EQ(row("d").tmdb_id, 679);
  // Two entries for two series: MV1's has no id, which spares it another lookup until it expires.
  auto m = q_->list_guide_matches(ctx_, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 2u) << "the series without a match is stored as such";
}

TEST_F(EnricherTest, ShowCandidatesByFirstAirYear) {
  struct Case {
    std::string name;
    std::vector<std::string> air_dates;
    std::optional<int64_t> match;
  };
  // Two shows in the fake share this name, and a match needs exactly one candidate. Without a year
  // neither is ruled out. The earliest of 2021 and 2020 is 2020, which drops the remake and leaves
  // 7100. With 2019 both began too late and none is left.
  const Case cases[] = {
      {"no year: both shows are candidates", {"", ""}, std::nullopt},
      {"the remake began after the listings' earliest year", {"2021-09-06", "2020-09-01"}, 7100},
      {"a year before both began", {"2019-01-01"}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own series id, because a match stored by an earlier case would be reused
    // without a search. The older rows stay in the table but cost no request.
    const std::string series = "EP" + std::to_string(++n);
    for (size_t i = 0; i < c.air_dates.size(); ++i)
      add(series + "-" + std::to_string(i), "episode", series, "Harbour Lights", at(5, 10 + n))
          .air_date = c.air_dates[i];
    store();
    pass();
    auto m = q_->list_guide_matches(ctx_, 0);
    ASSERT_TRUE(m.has_value());
    std::optional<int64_t> got;
    for (const auto& r : *m)
      if (r.series_key == series) got = r.tmdb_id;
    EXPECT_EQ(got, c.match);
    // The rows have no season, so the search is the last request of each pass, and it never
    // carries a first air year.
    EXPECT_EQ(fake_.requests().back().param("first_air_date_year"), "");
  }
}

TEST_F(EnricherTest, EpisodesTakeStillsAndOverviewsOfTheirSeasons) {
  // Each programme starts half an hour after the one before it. Starting on the 8th keeps the
  // series upcoming after the clock moves two days on to the 7th, which the later season fetch
  // depends on.
  auto ep = [&](std::string id, int64_t season, int64_t episode, std::string title,
                std::string air) -> db::LiveTvProgramme& {
    auto& p =
        add(std::move(id), "episode", "EP7", "Harbour Lights", at(8, 10) + 1800 * pending_.size());
    p.season = season;
    p.episode = episode;
    p.episode_title = std::move(title);
    p.air_date = std::move(air);
    return p;
  };
  ep("a", 1, 1, "Arrival", "2020-09-01").description = "Same words.";  // repeated text
  ep("b", 1, 2, "", "2020-09-03").description = "Same words.";         // one day from e2
  ep("c", 2, 1, "Return", "2021-09-06").description = "Only mine.";    // its own text
  ep("c2", 2, 1, "Return", "2021-09-06").description = "Only mine.";   // the same episode again
  ep("d", 2, 2, "Storm", "2021-09-07").picture = "provider-pic";       // a still under a bad path
  ep("e", 3, 9, "", "");  // a season TMDB does not know
  store();
  pass();
  // One search serves all six rows, and each season is asked for once in ascending order, although
  // season 1 and season 2 have several programmes.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/search/tv?Harbour Lights", "/tv/7100/season/1?",
                                               "/tv/7100/season/2?", "/tv/7100/season/3?"}));
  // The feed field is the provider's own text, kept aside when TMDB's overview takes its place.
  struct Want {
    std::string id, description, source, feed, picture, still;
  };
  // Rows a and b are different episodes with the same text, so both take TMDB's overview. c and c2
  // also share a text but are one episode, so it stays. Where no usable still exists, as for b and
  // e, the show's backdrop becomes the picture and the still stays empty. Row d keeps the
  // provider's picture.
  const Want wants[] = {
      {"a", "Ships come in.", "tmdb", "Same words.", "/api/images/w780/hl-101.jpg",
       "/api/images/w780/hl-101.jpg"},
      {"b", "The water goes out.", "tmdb", "Same words.", "/api/images/w780/hl-b.jpg", ""},
      {"c", "Only mine.", "provider", "", "/api/images/w780/hl-201.jpg",
       "/api/images/w780/hl-201.jpg"},
      {"c2", "Only mine.", "provider", "", "/api/images/w780/hl-201.jpg",
       "/api/images/w780/hl-201.jpg"},
      {"d", "Wind.", "tmdb", "", "provider-pic", ""},
      {"e", "", "", "", "/api/images/w780/hl-b.jpg", ""},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const auto r = row(w.id);
    EXPECT_EQ(r.description, w.description);
    EXPECT_EQ(r.description_source, w.source);
    EXPECT_EQ(r.feed_description, w.feed);
    EXPECT_EQ(r.picture, w.picture);
    EXPECT_EQ(r.still, w.still);
    EXPECT_EQ(r.tmdb_kind, "tv");
    EXPECT_EQ(r.tmdb_id, 7100);
  }

  // The next pass finds everything stored and fresh: no request, no write.
  const size_t requests = fake_.request_count();
  // Equal counts after the second pass show that its results were compared with the stored rows
  // and nothing was updated.
  const int64_t written = writes();
  pass();
  EXPECT_EQ(fake_.request_count(), requests);
  EXPECT_EQ(writes(), written);

  // Two days on, seasons 1 and 2 are complete (every wanted episode has a
  // still or aired long ago); season 3, stored empty, lacks its episode.
  clock_.advance(hours(48));
  pass();
  // All three lists are now older than a day, so the single request shows that age alone does not
  // cause a fetch. Season 3 is asked for again because its empty list lacks episode 9.
  ASSERT_EQ(fake_.request_count(), requests + 1);
  EXPECT_EQ(fake_.requests().back().path, "/tv/7100/season/3");

  // Switched off: the provider's values come back, without a request.
  make([](const Context&) { return false; });
  // The pass returns straight after the undo, so it needs neither the stored matches nor TMDB.
  pass();
  EXPECT_EQ(fake_.request_count(), requests + 1);
  // Rows a and b get their text back from the copy kept aside; d and e had none, so TMDB's wording
  // is simply removed.
  const std::pair<std::string, std::string> undone[] = {
      {"a", "Same words."}, {"b", "Same words."}, {"c", "Only mine."}, {"d", ""}, {"e", ""}};
  for (const auto& [id, description] : undone) {
    SCOPED_TRACE(id);
    const auto r = row(id);
    EXPECT_EQ(r.description, description);
    EXPECT_EQ(r.description_source, description.empty() ? "" : "provider");
    EXPECT_EQ(r.feed_description, "");
    EXPECT_EQ(r.picture, id == "d" ? "provider-pic" : "");
    EXPECT_EQ(r.picture_source, id == "d" ? "provider" : "");
    EXPECT_EQ(r.still, "");
    EXPECT_EQ(r.tmdb_kind, "");
    EXPECT_EQ(r.tmdb_id, std::nullopt);
  }
}

TEST_F(EnricherTest, SeasonsFetchedAgainOnlyWhenOldAndIncomplete) {
  auto& p = add("a", "episode", "EP7", "Harbour Lights", at(5, 10));
  p.season = 1;
  p.episode = 2;
  p.air_date = "2020-09-02";
  store();
  // With the show's match in the store no search is needed, so each request counted below is a
  // season fetch.
  ASSERT_TRUE(q_->put_guide_match(
      ctx_, {.series_key = "EP7", .tmdb_kind = "tv", .tmdb_id = 7100, .checked_at = at(1)}));
  struct Case {
    std::string name;
    std::string episodes;
    int64_t checked_at;
    bool fetched;
  };
  // The clock stands at 09:00 on the 5th, so a list checked at 08:00 on the 4th is 25 hours old
  // and one from 10:00 is 23. An episode aired on 1 March may still get a picture; one from 1
  // February is 32 days old and counts as finished. An unreadable list is fetched even when it is
  // recent.
  const Case cases[] = {
      {"a day old and incomplete", R"([{"e":2,"air":"2026-03-01"}])", at(4, 8), true},
      {"less than a day old", R"([{"e":2,"air":"2026-03-01"}])", at(4, 10), false},
      {"old and complete by its still", R"([{"e":2,"still":"/x.jpg"}])", at(1), false},
      {"old and complete by its age", R"([{"e":2,"air":"2026-02-01"}])", at(1), false},
      {"old and lacking the episode", R"([{"e":1,"still":"/x.jpg"}])", at(1), true},
      {"a list that does not read", "{", at(4, 10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the last case left, so each case starts from its own list and check time.
    ASSERT_TRUE(q_->put_guide_season(
        ctx_, {.tmdb_id = 7100, .season = 1, .episodes = c.episodes, .checked_at = c.checked_at}));
    const size_t before = fake_.request_count();
    pass();
    EXPECT_EQ(fake_.request_count() - before, c.fetched ? 1u : 0u);
    auto s = q_->get_guide_season(ctx_, 7100, 1);
    ASSERT_TRUE(s.has_value());
    // The check time moves only when the season was really fetched; using a stored list leaves its
    // age alone.
    EXPECT_EQ(s->checked_at, c.fetched ? clock_.now().unix() : c.checked_at);
  }
}

TEST_F(EnricherTest, BudgetFailuresAndEndedSeries) {
  // 201 upcoming series TMDB does not know, one known match, one ended show.
  for (int i = 0; i < 201; ++i)
    add("x" + std::to_string(i), "episode", "X" + std::to_string(1000 + i),
        "Nowhere " + std::to_string(i), at(5, 10) + i);
  // Its start lies behind those of all 201 unknown series, so it comes after the budget is spent
  // and can only be filled from its stored match.
  auto& known = add("k", "movie", "MVK", "Aliens", at(5, 10) + 500);
  known.air_date = "1986";
  // Ended at 06:30, before the clock's 09:00, so the series has nothing upcoming.
  auto& ended = add("old", "episode", "EP7", "Harbour Lights", at(5, 6));
  ended.season = 1;
  ended.episode = 1;
  ended.episode_title = "Arrival";
  store();
  ASSERT_TRUE(q_->put_guide_match(ctx_, {.series_key = "MVK",
                                         .tmdb_kind = "movie",
                                         .tmdb_id = 679,
                                         .backdrop = "/aliens-b.jpg",
                                         .overview = "Stored words.",
                                         .checked_at = at(4)}));
  ASSERT_TRUE(q_->put_guide_match(
      ctx_, {.series_key = "EP7", .tmdb_kind = "tv", .tmdb_id = 7100, .checked_at = at(4)}));
  // Four days old, with an episode aired on 1 March and no still, so this list would be fetched
  // again if the show were upcoming. The name "Arrival" links the row to it, as the row has no air
  // date.
  ASSERT_TRUE(q_->put_guide_season(
      ctx_, {.tmdb_id = 7100,
             .season = 1,
             .episodes = R"([{"e":1,"name":"Arrival","overview":"Kept.","air":"2026-03-01"}])",
             .checked_at = at(1)}));
  pass();
  EXPECT_EQ(fake_.request_count(), 200u) << "the budget: the last series waits";
  EXPECT_EQ(row("k").description, "Stored words.") << "known matches are still written";
  EXPECT_EQ(row("old").description, "Kept.") << "an ended show's stored season is used";
  for (const auto& r : fake_.requests()) EXPECT_NE(r.path, "/tv/7100/season/1");
  auto m = q_->list_guide_matches(ctx_, 0);
  ASSERT_TRUE(m.has_value());
  // The 200 answered searches each store an entry without an id, and the two matches put in above
  // make 202.
  EXPECT_EQ(m->size(), 202u);

  // A day later the last one is looked up; after one failure nothing else
  // is asked, the pass still writes and the failure is logged once.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM live_tv_guide_matches WHERE series_key LIKE 'X%'"));
  // Blanks the row first; otherwise its text from the earlier pass would hide whether the failing
  // pass wrote anything.
  ASSERT_TRUE(q_->set_programme_enrichment(ctx_, {}, "k"));
  // Enough failures in a row for one search and its retries, so that a retry does not turn the
  // lookup into a success.
  fake_.script("/search/tv", {tmdb::FakeTmdb::problem(500), tmdb::FakeTmdb::problem(500),
                              tmdb::FakeTmdb::problem(500), tmdb::FakeTmdb::problem(500)});
  const size_t before = fake_.request_count();
  pass();
  const size_t asked = fake_.request_count() - before;
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, 4u) << "one search and its retries, nothing after";
  // The first pass used up its budget without an error and logged no warning, so the single record
  // belongs to this pass.
  EXPECT_EQ(log_->count("live tv guide: TMDB lookups stopped for this run"), 1);
  EXPECT_EQ(row("k").description, "Stored words.");
  auto after = q_->list_guide_matches(ctx_, 0);
  ASSERT_TRUE(after.has_value());
  // The two matches put in by hand remain. Storing the failed search as "no match" would keep the
  // series from being asked about until the entry expired.
  EXPECT_EQ(after->size(), 2u) << "the failed lookup stores nothing";
}

TEST_F(EnricherTest, NoKeyDoesNothingAndOldMatchesExpire) {
  auto& m = add("m1", "movie", "MV1", "Aliens", at(5, 10));
  m.air_date = "1986";
  store();
  pass();
  ASSERT_EQ(row("m1").tmdb_id, 679);
  const int64_t written = writes();

  // The client is shared with the enricher, so clearing the key here takes effect without making a
  // new one.
  client_->set_api_key("");
  pass();
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(writes(), written);
  EXPECT_EQ(row("m1").tmdb_id, 679) << "what earlier passes wrote stays";

  // 31 days on the match is deleted and looked up again.
  client_->set_api_key("k");
  clock_.advance(hours(24 * 31));
  // The programme would have ended weeks ago by the new time, and an ended series is not looked
  // up. Moving it a minute ahead makes the expired match matter.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE live_tv_programmes SET start_at = ?, end_at = ?",
                       clock_.now().unix() + 60, clock_.now().unix() + 3600));
  // The fake now finds nothing, so an id still on the row afterwards could only come from the old
  // match.
  fake_.set("/search/movie", R"({"results":[]})");
  pass();
  EXPECT_EQ(fake_.request_count(), 2u);
  // Each write starts from the provider's values, so the new empty match also removes the id and
  // text that the first pass gave.
  EXPECT_EQ(row("m1").tmdb_id, std::nullopt) << "TMDB no longer knows it";
  EXPECT_EQ(row("m1").description, "");
}

TEST_F(EnricherTest, SkippedSeriesAndLongOverviews) {
  auto& a = add("a", "movie", "MV1", "Aliens", at(5, 10));
  a.air_date = "1986";
  store();
  pass();
  ASSERT_EQ(row("a").tmdb_id, 679);
  // The series is now sport: it loses what the last pass gave it.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE live_tv_programmes SET categories = '[\"Sports event\"]'"));
  // The match is still stored, but an excluded series is left out of the groups, and the write
  // returns the row to the provider's empty values.
  pass();
  EXPECT_EQ(row("a").tmdb_id, std::nullopt);
  EXPECT_EQ(row("a").picture, "");
  EXPECT_EQ(row("a").description, "");
  // An empty list excludes nothing, so the series takes part again for the overviews below.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE live_tv_programmes SET categories = '[]'"));

  // The limit of 4000 applies after trimming: the second text has 4003 bytes but 4000 once its
  // spaces and newline are gone. The last one ends in a two-byte letter and must come through
  // whole.
  const std::pair<std::string, bool> overviews[] = {
      {std::string(4000, 'a'), true},
      {"  " + std::string(4000, 'b') + "\n", true},
      {std::string(4001, 'c'), false},
      {std::string(1999, 'd') + std::string(1000, 'e') + "\xC3\xA9", true},  // 3000 characters
  };
  for (const auto& [text, used] : overviews) {
    SCOPED_TRACE(text.size());
    // Replaces the series' stored match, so each overview is read from the store without a search.
    // The current check time keeps it from expiring.
    ASSERT_TRUE(q_->put_guide_match(ctx_, {.series_key = "MV1",
                                           .tmdb_kind = "movie",
                                           .tmdb_id = 679,
                                           .overview = text,
                                           .checked_at = clock_.now().unix()}));
    pass();
    const auto r = row("a");
    // An overview over the limit is left out entirely rather than cut short, and the row goes back
    // to its empty description even after a pass that filled it.
    EXPECT_EQ(r.description, used ? std::string(parser::unicode::trim_space(text)) : "");
  }
}

}  // namespace
}  // namespace vc::enrich
