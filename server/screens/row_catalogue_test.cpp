/*
 * Checks parse_screen and with_watchlists on plain values, and screen_catalogue with builtin_link
 * against a test database. The fixture adds two people, inserts lists straight into media_lists
 * and runs parse_screen before each catalogue, so a test names a screen by its text. Most checks
 * compare ids in order, because the order inside each group is part of what the layouts rely on.
 * FakeTonight plays the Tonight feature and counts the lists it makes, which shows when reading a
 * screen leads to a write.
 */
#include "screens/row_catalogue.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::screens {
namespace {

TEST(ParseScreen, HomeAndPlainPositiveLibraryIds) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t library = 0;
  };
  // The refused texts cover a zero id, leading zeros, a sign, no digits, a space on either side,
  // the wrong case, more digits than int64_t holds, and a word that is no screen.
  const Case cases[] = {
      {"home", true, 0},    {"library-7", true, 7}, {"library-12", true, 12},
      {"library-0", false}, {"library-007", false}, {"library-+7", false},
      {"library-", false},  {"library- 7", false},  {"library-7 ", false},
      {"Home", false},      {"library--7", false},  {"library-99999999999999999999", false},
      {"movies", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_screen(c.text);
    // An ASSERT, because the lines below read the value or the error, and only the right one of
    // the two is there.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->name, c.text);
      EXPECT_EQ(got->library_id, c.library);
    } else {
      EXPECT_TRUE(got.error().is(ErrorKind::Invalid));
      EXPECT_EQ(got.error().message(), "a screen is home or library-<id>");
    }
  }
}

// The second case has no followed, so continue is the anchor. The third passes false for home, so
// the ids are not searched and extra comes first.
TEST(WithWatchlists, AfterFollowedElseAfterContinueElseFirst) {
  const std::vector<std::string> extra{"list:4", "list:9"};
  using V = std::vector<std::string>;
  EXPECT_EQ(with_watchlists({"continue", "followed", "live"}, extra, true),
            (V{"continue", "followed", "list:4", "list:9", "live"}));
  EXPECT_EQ(with_watchlists({"continue", "tonight", "recentlyAddedMovies"}, extra, true),
            (V{"continue", "list:4", "list:9", "tonight", "recentlyAddedMovies"}));
  EXPECT_EQ(with_watchlists({"recentlyAdded", "recentlyAired"}, extra, false),
            (V{"list:4", "list:9", "recentlyAdded", "recentlyAired"}));
}

// Tonight as a test sets it: the state it reports, and every list it had
// to make.
class FakeTonight : public TonightLink {
 public:
  // Keeps a reference to the queries, so the fixture's database must outlive the object.
  FakeTonight(const db::Queries& q, int state) : q_(q), state_(state) {}
  TonightRead state(const Context&, int64_t) const override { return {.state = state_}; }
  // Inserts a real row instead of returning a list built in memory, so that the next
  // screen_catalogue finds it among the person's lists and does not ask again.
  Result<db::MediaList> ensure_list(const Context& ctx, int64_t person) const override {
    ++made;
    const int64_t id = TRY(q_.query_one<int64_t>(
        ctx,
        "INSERT INTO media_lists (owner_id, screen, name, source_kind, media_type) "
        "VALUES (?, 'home', 'Tonight', 'tonight', 'all') RETURNING id",
        person));
    return q_.get_media_list(ctx, id);
  }
  // Mutable because ensure_list is const in TonightLink and still has to count its calls.
  mutable int made = 0;

 private:
  const db::Queries& q_;
  int state_;
};

// SetUp adds ana and bo but no library: each test adds its own, since the rows Home offers depend
// on the library types present.
class RowCatalogue : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ana_ = person("ana");
    bo_ = person("bo");
  }
  // Without an owner the list is the household's. The checks for newest first need ids that rise
  // with each call, so tests make their lists in a chosen order. A failed insert marks the test as
  // failed and gives 0.
  int64_t list(std::optional<int64_t> owner, std::string_view screen, std::string_view kind,
               std::string_view media_type = "all") {
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO media_lists (owner_id, screen, name, source_kind, media_type) "
        "VALUES (?, ?, 'L', ?, ?) RETURNING id",
        owner, screen, kind, media_type);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
  // live_row is left at its default of false, so the live row does not appear in these tests.
  // Unless a test passes a Tonight of its own, the state is unavailable.
  Result<ScreenCat> cat(std::string_view screen, std::optional<int64_t> who,
                        const TonightLink& tonight = tonight_off()) {
    auto ref = parse_screen(screen);
    if (!ref) return fail(ref.error());
    return screen_catalogue(ctx_, {.queries = *q_, .tonight = tonight}, *ref, who);
  }
  static std::vector<std::string> ids(const std::vector<RowDef>& rows) {
    std::vector<std::string> out;
    for (const RowDef& r : rows) out.push_back(r.id);
    return out;
  }
  int64_t lists_count() {
    return *q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM media_lists");
  }

  int64_t ana_ = 0, bo_ = 0;
};

using V = std::vector<std::string>;

// Begins with a movie library alone and then adds a TV one, so the same person's Home gains the TV
// rows between the two calls.
TEST_F(RowCatalogue, HomeOffersTheRowsOfTheLibraryTypesPresent) {
  library("movie", "/films");
  auto movies_only = cat("home", ana_);
  ASSERT_TRUE(movies_only.has_value()) << movies_only.error().message();
  EXPECT_EQ(ids(movies_only->builtins), (V{"continue", "recentlyAddedMovies", "recentlyReleased"}));
  EXPECT_EQ(movies_only->find("followed"), nullptr);
  EXPECT_EQ(movies_only->find("recentlyAired"), nullptr);

  library("tv", "/tv");
  auto both = cat("home", ana_);
  ASSERT_TRUE(both.has_value());
  // ana has no Tonight list and no watchlist, so the default order is just the built-in rows.
  EXPECT_EQ(both->default_order(), (V{"continue", "followed", "recentlyAddedShows", "recentlyAired",
                                      "recentlyAddedMovies", "recentlyReleased"}))
      << "no live TV service: no live row";
  const RowDef* added = both->find("recentlyAddedShows");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->title, "TV Shows \u00b7 Recently added");
  EXPECT_EQ(added->styles, (V{"poster", "wide"}));
  EXPECT_EQ(added->kind, "builtin");
  EXPECT_EQ(both->find("followed")->title, "TV Shows \u00b7 New from shows you follow");
  EXPECT_EQ(both->find("recentlyReleased")->style, "wide");
  // Empty styles mean the row is drawn one way only, unlike recentlyAddedShows with its two.
  EXPECT_TRUE(both->find("recentlyAired")->styles.empty());
}

// recentlyAdded is in both tables, so recentlyReleased and recentlyAired are what tell the two
// screens apart.
TEST_F(RowCatalogue, LibraryScreensTakeTheirTypesTableAndUnknownLibrariesAreNotFound) {
  const int64_t films = library("movie", "/films");
  const int64_t tv = library("tv", "/tv");
  auto m = cat(fmt::format("library-{}", films), ana_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(ids(m->builtins), (V{"recentlyAdded", "recentlyReleased"}));
  EXPECT_EQ(m->find("recentlyAdded")->title, "Recently added");
  auto t = cat(fmt::format("library-{}", tv), ana_);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(ids(t->builtins), (V{"recentlyAdded", "recentlyAired"}));

  // The text parses, so the failure comes from screen_catalogue and is NotFound, where a malformed
  // screen would be Invalid.
  auto gone = cat("library-99", ana_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
  EXPECT_EQ(gone.error().message(), "library not found");
}

TEST_F(RowCatalogue, ListsByIdWatchlistsAscendingOtherScreensApart) {
  library("movie", "/films");
  const int64_t films = library("movie", "/more");
  // Household lists and watchlists take turns, so each group has to be sorted out of a mixed run.
  // Only the order of making matters, not the numbers in the variable names.
  const int64_t h4 = list(std::nullopt, "home", "tmdb");
  const int64_t w5 = list(ana_, "home", "watchlist");
  const int64_t h9 = list(std::nullopt, "home", "tmdb");
  const int64_t w10 = list(ana_, "home", "watchlist");
  const int64_t lib = list(std::nullopt, fmt::format("library-{}", films), "tmdb", "movie");
  const int64_t bos = list(bo_, "home", "tmdb");
  // Made for the same movie screen as the list above but with the other media type. Home holds
  // both among its other lists, while the movie screen drops this one.
  const int64_t tv = list(std::nullopt, fmt::format("library-{}", films), "tmdb", "tv");

  auto home = cat("home", ana_);
  ASSERT_TRUE(home.has_value()) << home.error().message();
  const auto list_id = [](int64_t id) { return fmt::format("list:{}", id); };
  EXPECT_EQ(ids(home->own), (V{list_id(h9), list_id(h4)}));
  EXPECT_EQ(ids(home->watchlists), (V{list_id(w5), list_id(w10)}));
  EXPECT_EQ(ids(home->other), (V{list_id(tv), list_id(lib)}));
  EXPECT_EQ(home->find(list_id(bos)), nullptr) << "another person's list";
  // No TV library means no followed, so the watchlists come after continue. The own and other
  // lists are not part of this order.
  EXPECT_EQ(home->default_order(),
            (V{"continue", list_id(w5), list_id(w10), "recentlyAddedMovies", "recentlyReleased"}));
  EXPECT_EQ(home->find(list_id(w5))->owner, "me");
  EXPECT_EQ(home->find(list_id(h4))->owner, "everyone");

  auto screen = cat(fmt::format("library-{}", films), ana_);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(ids(screen->own), (V{list_id(lib)})) << "a tv list stays off a movie screen";
  EXPECT_EQ(screen->find(list_id(tv)), nullptr);

  // Without a person the household's lists are read instead of ana's, so her watchlists go and the
  // lists without an owner stay.
  auto household = cat("home", std::nullopt);
  ASSERT_TRUE(household.has_value());
  EXPECT_TRUE(household->watchlists.empty());
  EXPECT_EQ(household->find(list_id(w5)), nullptr);
  EXPECT_EQ(ids(household->own), (V{list_id(h9), list_id(h4)}));
}

// The steps share one database and must run in this order: the offer and the household leave no
// list behind, the on state makes one, and the last step needs that list to exist.
TEST_F(RowCatalogue, TonightOfferMakesNoListAndOnlyTheOnStateMakesOne) {
  library("movie", "/films");
  {
    FakeTonight offer(*q_, kTonightOffer);
    auto c = cat("home", ana_, offer);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(ids(c->builtins),
              (V{"continue", "tonight", "recentlyAddedMovies", "recentlyReleased"}));
    EXPECT_EQ(c->find("tonight")->style, "offer");
    EXPECT_EQ(offer.made, 0);
    EXPECT_EQ(lists_count(), 0) << "a GET in the offer state writes nothing";
  }
  {
    // The state is on, yet screen_catalogue asks for it only when there is a person.
    FakeTonight household(*q_, kTonightOn);
    auto c = cat("home", std::nullopt, household);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->tonight.empty());
    EXPECT_EQ(household.made, 0) << "the household has no Tonight";
  }
  FakeTonight on(*q_, kTonightOn);
  auto c = cat("home", ana_, on);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(c->tonight.size(), 1u);
  EXPECT_EQ(on.made, 1);
  EXPECT_EQ(c->tonight[0].style, "wide");
  EXPECT_EQ(c->find("tonight"), nullptr) << "no offer row while Tonight is on";
  // The list inserted by the first call is now among ana's lists, so ensure_list is not reached
  // and the count stays at 1.
  auto again = cat("home", ana_, on);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(on.made, 1) << "the list made is found the next time";
  EXPECT_EQ(ids(again->tonight), ids(c->tonight));

  // The list is still in the table, but the loop over the lists passes it by in the offer state,
  // so neither the tonight group nor by_id holds it.
  FakeTonight offer(*q_, kTonightOffer);
  auto off = cat("home", ana_, offer);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->tonight.empty());
  EXPECT_EQ(off->find(c->tonight[0].id), nullptr) << "a Tonight list outside state 3 is no row";
}

// One library of each type gives every linked Home row a single target. A second TV library then
// takes the links of the TV rows away.
TEST_F(RowCatalogue, BuiltinSeeAllNeedsOneLibraryOfTheRowsType) {
  const int64_t films = library("movie", "/films");
  const int64_t tv = library("tv", "/tv");
  auto home = cat("home", ana_);
  ASSERT_TRUE(home.has_value());
  auto aired = builtin_link("recentlyAired", *home);
  ASSERT_TRUE(aired.has_value());
  EXPECT_EQ(aired->library_id, tv);
  EXPECT_EQ(aired->sort, "aired");
  EXPECT_EQ(builtin_link("recentlyAddedMovies", *home)->library_id, films);
  // continue has no sort, so it gets no link however many libraries there are.
  EXPECT_FALSE(builtin_link("continue", *home).has_value());

  library("tv", "/tv2");
  auto two = cat("home", ana_);
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(builtin_link("recentlyAddedShows", *two).has_value());
  EXPECT_FALSE(builtin_link("recentlyAired", *two).has_value());
  // A library screen links to itself, so the second TV library makes no difference here.
  auto screen = cat(fmt::format("library-{}", tv), ana_);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(builtin_link("recentlyAdded", *screen)->library_id, tv);
  EXPECT_EQ(builtin_link("recentlyAdded", *screen)->sort, "added");
}

}  // namespace
}  // namespace vc::screens
