// Ask the library over a migrated catalogue: a model's form read into a
// filter checked against the library, a client's filter checked with its
// refusals, the filter run over the view with its chips and widen offers,
// the plain title search of a question that gives no filter, and what a
// failed or unreadable call answers.
#include "aiviewing/ask/ask.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "integrations/off.h"
#include "testing/testing.h"

namespace vc::aiviewing {
namespace {

// A gateway that answers every ask with one form, or fails with one error.
class OneReply final : public ai::Gateway {
 public:
  // Hands out the key even while err is set, so a scripted failure shows up in ask and not in this
  // check.
  Result<ai::Key> ready(const Context&, const ai::Person&, std::string_view) override {
    return key();
  }
  Result<ai::Reply> ask(const Context&, const ai::Person&, std::string_view,
                        const ai::Request& request) override {
    // Recorded before err is looked at, so a call that fails still leaves its request here and
    // asked.back() is the latest question whatever its outcome.
    asked.push_back(request);
    if (err) return fail(*err);
    return ai::Reply{.form = form, .stop = "end", .key = key()};
  }
  Result<ai::Status> status(const Context&, const ai::Person&) override { return ai::off_status(); }
  // Fixed values shared by ready and ask, so the key a caller was promised is the one the reply
  // names.
  static ai::Key key() { return {.whose = "server", .provider = "openai", .model = "m"}; }

  // Raw reply text, not a checked form: a test may put broken JSON here to see how ask_library
  // copes. It is ignored while err is set.
  std::string form = "{}";
  std::optional<Error> err;
  std::vector<ai::Request> asked;
};

// Fixture with one person, one movie library and one show library. Tests write rows first and then
// go through view(), run() or ask(), which read the catalogue as it stands at that moment. A view
// a test keeps in a variable is not rebuilt when rows are added later.
class AskTest : public db::testing::CatalogueDb {
 protected:
  // The base set-up has to come first, since person() and library() write to the catalogue it
  // prepares. The movie library is made before the show library and before the extra library a
  // test may add.
  void SetUp() override {
    CatalogueDb::SetUp();
    person_ = person("Ada");
    movies_ = library("movie", "/movies");
    shows_ = library("tv", "/shows");
  }
  // What a test wants to differ from a bare title. genres is the JSON array text stored in the
  // column, not a list, and a year or runtime of 0 stands for not known.
  struct Title {
    std::string genres = "[]";
    int64_t year = 0;
    int64_t runtime = 0;
    std::string rating;  // content rating; empty: none
    double score = 0;
  };
  // Adds a movie with a file and returns its row ID, which cast() and watch() need; the tmdb
  // number is a different ID. A lib of 0 means the fixture's movie library.
  int64_t film(int64_t tmdb, std::string_view title, const Title& t, int64_t lib = 0) {
    const db::Movie m = movie_with_file(lib ? lib : movies_, tmdb, title);
    // The values bind by position, and the names cross over: t.rating fills content_rating while
    // t.score fills the rating column. nullif stores an empty content rating as NULL, so a title
    // without one is truly unrated and not rated with an empty text.
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE movies SET genres = ?, year = ?, runtime_min = ?, "
                         "content_rating = nullif(?, ''), rating = ? WHERE id = ?",
                         t.genres, t.year, t.runtime, t.rating, t.score, m.id));
    return m.id;
  }
  // A show with one episode of the runtime, on a present file.
  int64_t series(int64_t tmdb, std::string_view title, const Title& t) {
    const db::Show s = show(shows_, tmdb, title);
    const db::Season se = season(s.id, 1);
    const db::Episode e = episode(se, 1);
    // The tmdb number is part of the path, so two shows in one test do not claim the same file.
    const db::MediaFile f = file(shows_, fmt::format("/shows/{}/e1.mkv", tmdb));
    link_episode(e.id, f.id);
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE shows SET genres = ?, year = ?, content_rating = nullif(?, ''), "
                         "rating = ? WHERE id = ?",
                         t.genres, t.year, t.rating, t.score, s.id));
    // The length goes on the episode because the update of the show above carries none. A show's
    // runtime in filters and sorts therefore comes from here: 60 for "Long Episodes" in the
    // sorting test.
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE episodes SET runtime_min = ? WHERE id = ?", t.runtime, e.id));
    return s.id;
  }
  void cast(int64_t movie_id, int64_t person, std::string_view name) {
    // The same number is passed for both ID arguments, so a test can use one value, such as 10205,
    // wherever it names the person. A failed ASSERT leaves just this helper; the calling test
    // carries on.
    ASSERT_TRUE(q_->insert_movie_cast(ctx_, movie_id, person, person, name, "", std::nullopt));
  }
  // Builds the person's view anew on each call, at the fake clock's time. Call it after the rows
  // are in place.
  AskView view() {
    auto v = ask_view_of(ctx_, *q_, nullptr, {.person = person_}, clock_.now());
    EXPECT_TRUE(v.has_value()) << v.error().message();
    // A failed build has already been reported by the line above; the empty view lets the test run
    // on without reading a result that holds an error.
    return v ? std::move(*v) : AskView{};
  }
  // Everything optional stays absent: no snapshots, TMDB client, requesting person or logger. With
  // integrations::Off nobody is offered a request, so these tests never depend on a look-up.
  // requests is a reference, which is why no_requests_ is a fixture member and not a temporary.
  AskSources sources() { return {.queries = *q_, .requests = no_requests_}; }
  // The whole path of a question: the scripted gateway replies, the reply is parsed and read
  // against the view, and the result is run or replaced by the title search. The same ID serves as
  // the one who asks the model and the one whose library is viewed.
  Result<AskAnswer> ask(const AskQuestion& question) {
    return ask_library(ctx_, sources(), gateway_, {.id = person_}, {.person = person_}, question,
                       clock_.now());
  }
  static std::vector<std::string> titles(const AskAnswer& a) {
    std::vector<std::string> out;
    for (const auto& i : a.items) out.push_back(i.title);
    return out;
  }
  // Takes a client's filter through check_filter and answer over a fresh view. What check_filter
  // itself found missing is dropped here; answer gets the missing argument instead. A test whose
  // filter names something the library lacks must pass it in missing too, or call the two
  // functions itself.
  AskAnswer run(const AskFilter& f, const AskMissing& missing = {}, int64_t limit = 60) {
    const AskView v = view();
    auto q = check_filter(ctx_, *q_, v, f);
    EXPECT_TRUE(q.has_value()) << q.error().message();
    // After a refused filter an empty query is run, so the failure reported above is not followed
    // by a crash.
    auto a = answer(ctx_, sources(), v, q ? q->query : AskQuery{}, missing, limit);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? std::move(*a) : AskAnswer{};
  }

  int64_t person_ = 0, movies_ = 0, shows_ = 0;
  integrations::Off no_requests_;
  // Its year is the 2026 that tests calling read_form directly pass as this_year, so both ways of
  // reading a form agree on the bounds.
  vc::testing::FakeClock clock_;  // 2026-03-05T07:08:09Z
  OneReply gateway_;
};

// Covers read_form, which is lenient because a model wrote the values: numbers are pulled into
// range, and unknown choices or ratings vanish. Unknown genres and people are instead kept aside
// in missing, so the answer can say they were asked for.
TEST_F(AskTest, ReadingAFormChecksEveryValueAgainstTheLibrary) {
  const int64_t alien = film(
      348, "Alien", {.genres = R"(["Horror","Science Fiction"])", .year = 1979, .rating = "R"});
  film(679, "Aliens", {.genres = R"(["Action"])", .year = 1986});
  film(1091, "The Thing", {.genres = R"(["Horror"])", .year = 1982});
  cast(alien, 10205, "Sigourney Weaver");
  const AskView v = view();
  // Asserted first because the genre cases rest on it: "Horror" is on two films but listed once,
  // and the list is sorted.
  ASSERT_EQ(v.genres, (std::vector<std::string>{"Action", "Horror", "Science Fiction"}));

  const struct {
    std::string name;
    AskForm form;
    AskFilter want;
    std::vector<std::string> missing;
    std::vector<std::string> missing_genres;
  } cases[] = {
      {"years past the future are this year + 5, early ones 1870",
       {.year_from = 3000, .year_to = 1500},
       {.year_from = 1870, .year_to = 2031}},
      {"reversed years and lengths are swapped; a negative length is none",
       {.year_from = 2010, .year_to = 2000, .runtime_min = -5, .runtime_max = 5000},
       {.year_from = 2000, .year_to = 2010, .runtime_max = 1000}},
      {"genres in other case taken as the library writes them; unknown ones set aside",
       {.genres = {"HORROR", "Western", "horror", " science fiction ", "western"}},
       {.genres = {"Horror", "Science Fiction"}},
       {},
       {"Western"}},
      {"unknown values leave parts empty",
       {.kind = "any",
        .content_ratings = {"X"},
        .watched = "sometimes",
        .sort = "",
        .order = "default"},
       {}},
      {"only five people are looked up; one the cast lacks is set aside",
       {.people = {"sigourney weaver", "Nobody One", "Sigourney Weaver", "  ", "Nobody Two",
                   "Nobody Three"}},
       {.people = {{.person_id = 10205, .name = "Sigourney Weaver"}}},
       {"Nobody One", "Nobody Two"}},
      {"a title with the year 1200 keeps its title",
       {.titles = {{.title = "Alien", .year = 1200, .kind = "film"}}},
       {.titles = {"Alien"}}},
  };
  // In the first case 3000 becomes 2026 + 5 = 2031 and 1500 becomes 1870, and the reversed pair
  // ends as 1870 to 2031. In the second, a length of -5 becomes 0, meaning unset, so it is not
  // swapped with the 1000 that 5000 was cut to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_form(ctx_, *q_, v, c.form, 2026);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->query.filter, c.want);
    // The limit of five counts entries as given, repeats and blanks included. "Nobody Two" is the
    // fifth entry and is looked up; "Nobody Three" is the sixth and leaves no trace, though just
    // three different names came before it.
    EXPECT_EQ(read->missing.people, c.missing);
    // "Western" and "western" are one missing genre, kept in the spelling that came first. The
    // unknown rating "X" is not reported anywhere.
    EXPECT_EQ(read->missing.genres, c.missing_genres);
  }

  // Titles, then suggestions found, then the first four missing, ten at most.
  AskForm form{.titles = {{.title = "Alien"}, {.title = "Blade Runner"}},
               .suggest = {{.title = "The Thing"}, {.title = "aliens"}, {.title = "ALIEN!"}}};
  // Ten missing suggestions against room for four, so the cut is visible.
  for (int i = 0; i < 10; ++i) form.suggest.push_back({.title = fmt::format("Missing {}", i)});
  form.suggest.push_back({.title = "missing 0"});  // folded duplicate of a missing one
  auto read = read_form(ctx_, *q_, v, form, 2026);
  ASSERT_TRUE(read.has_value());
  // "Blade Runner" stays although the library lacks it, because the question named it. "The Thing"
  // and "aliens" are suggestions the library has, and "ALIEN!" adds nothing since Alien is already
  // there. With "Missing 0" to "Missing 3" that makes eight. Texts stay as the form wrote them:
  // "aliens", not "Aliens".
  EXPECT_EQ(read->query.filter.titles,
            (std::vector<std::string>{"Alien", "Blade Runner", "The Thing", "aliens", "Missing 0",
                                      "Missing 1", "Missing 2", "Missing 3"}));
  // An impossible title year becomes 0, not given, and is not moved to the nearest bound as the
  // filter's years are: a year of 1870 would no longer fit the film from 1979. The filter record
  // holds just the text, so this has to be checked on query.titles.
  const AskTitle y1200{.title = "Alien", .year = 0};
  auto old = read_form(ctx_, *q_, v, {.titles = {{.title = "Alien", .year = 1200}}}, 2026);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->query.titles, std::vector<AskTitle>{y1200});
}

// Refusal is for what cannot be shown as a missing part: a content rating the library lacks, or an
// unknown person ID that comes without a name to put in the chip.
TEST_F(AskTest, AClientsFilterNamingWhatTheLibraryLacksIsRefused) {
  const int64_t alien = film(348, "Alien", {.genres = R"(["Horror"])", .rating = "R"});
  cast(alien, 10205, "Sigourney Weaver");
  const AskView v = view();
  const struct {
    AskFilter f;
    std::string detail;
  } cases[] = {
      {{.content_ratings = {"PG \"13\""}}, "the library has no content rating \"PG \\\"13\\\"\""},
      {{.people = {{.person_id = 77}}}, "no one in the library's cast has person ID 77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto q = check_filter(ctx_, *q_, v, c.f);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.detail);
    // The detail type is what lets a caller tell a bad filter from, say, a database error; the
    // message alone would not.
    EXPECT_NE(q.error().as<FilterRefused>(), nullptr);
  }
  // A known ID decides who is meant, and the library's name replaces the one the client sent. A
  // year of 20000 is cut to 9999, not to this year + 5, since check_filter is not told the current
  // year.
  auto ok = check_filter(ctx_, *q_, v,
                         {.genres = {"horror"},
                          .year_from = 20000,
                          .people = {{.person_id = 10205, .name = "typed by a client"}}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->query.filter.genres, std::vector<std::string>{"Horror"});
  EXPECT_EQ(ok->query.filter.people[0].name, "Sigourney Weaver");
  EXPECT_EQ(ok->query.filter.year_from, 9999);
  EXPECT_TRUE(ok->missing.empty());
}

// A genre or person the library lacks stays in every rerun of the answer's
// filter: a part taken off elsewhere never drops it quietly and shows
// titles of another genre.
TEST_F(AskTest, WhatTheLibraryLacksStaysMissingInEveryRerun) {
  // Alien is horror from 1994 with a known cast, so it fits the other parts of the cases below. If
  // a missing genre or person were dropped, it would turn up in the answer; an outcome of none
  // proves the part still counts.
  const int64_t alien = film(348, "Alien", {.genres = R"(["Horror"])", .year = 1994});
  cast(alien, 10205, "Sigourney Weaver");
  const AskView v = view();
  struct Case {
    const char* name;
    AskFilter f;
    AskMissing missing;
  };
  const Case cases[] = {
      {"a genre, the years taken off", {.genres = {"Comedy"}}, {.genres = {"Comedy"}}},
      {"a genre beside one the library has",
       {.genres = {"horror", "Comedy", "comedy"}, .year_from = 1990, .year_to = 1999},
       {.genres = {"Comedy"}}},
      {"a person by the name the answer gave back",
       {.year_from = 1990, .people = {{.name = "Nobody Here"}}},
       {.people = {"Nobody Here"}}},
      {"a person by an ID the cast lacks",
       {.people = {{.person_id = 77, .name = "Anyone"}}},
       {.people = {"Anyone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = check_filter(ctx_, *q_, v, c.f);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->missing.genres, c.missing.genres);
    EXPECT_EQ(read->missing.people, c.missing.people);
    auto a = answer(ctx_, sources(), v, read->query, read->missing, 60);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->outcome, "none");
    // The index is evaluated just when the check fails, which means there is at least one item to
    // name.
    EXPECT_TRUE(a->items.empty()) << titles(*a)[0];
    // The answer's filter, rerun as a client sends it back, is missing the same.
    ASSERT_TRUE(a->filter);
    // The round trip is the point: the answer's filter must still carry the names the library
    // lacks, in a form check_filter sets aside again. If it held just the matched values, the
    // second run would show titles the question had ruled out.
    auto again = check_filter(ctx_, *q_, v, *a->filter);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->missing.genres, c.missing.genres);
    EXPECT_EQ(again->missing.people, c.missing.people);
  }
}

TEST_F(AskTest, NothingFitsEveryPartAndWidenSaysWhatWould) {
  const int64_t seen_comedy = film(1, "Seen Comedy", {.genres = R"(["Comedy"])", .year = 1995});
  film(2, "New Drama", {.genres = R"(["Drama"])", .year = 1996});
  series(3, "Comedy Show", {.genres = R"(["Comedy"])", .year = 2001, .runtime = 25});
  series(4, "Western Show", {.genres = R"(["Western"])", .year = 2001, .runtime = 50});
  watch(person_, "movie", seen_comedy, true);
  // The word in the title is bait: the genre is Drama and there is no year, so this film counts
  // among neither the comedies nor the 1990s below.
  const int64_t actor_film = film(5, "Comedy With Ada", {.genres = R"(["Drama"])"});
  cast(actor_film, 99, "Ada Actor");

  // Kind movie, Comedy, unwatched: each part's removal finds something.
  AskAnswer a = run({.kind = "movie", .genres = {"Comedy"}, .watched = "unwatched"});
  EXPECT_EQ(a.outcome, "none");
  EXPECT_EQ(a.total, 0);
  // Each total is the filter run without that part. Without the kind, the unwatched comedy is
  // Comedy Show, 1. Without the genre, the unwatched movies are New Drama and Comedy With Ada, 2.
  // Without the watched part, the comedy movie is Seen Comedy, 1.
  EXPECT_EQ(a.widen, (std::vector<AskWiden>{{"kind", "Movies and shows", 1},
                                            {"genres", "Any genre", 2},
                                            {"watched", "Watched or not", 1}}));

  // One part only, with or without a sort: no widen.
  for (std::string sort : {"", "year"}) {
    SCOPED_TRACE(sort);
    // The sort does not count as a second part: taking the years off would leave nothing but an
    // ordering of the whole library, so it is not offered.
    AskAnswer single = run({.year_from = 1800, .year_to = 1801, .sort = sort});
    EXPECT_EQ(single.outcome, "none");
    EXPECT_TRUE(single.widen.empty());
  }
  // Two parts: only the removal that finds something is offered.
  AskAnswer two = run({.genres = {"Comedy"}, .year_from = 1800, .year_to = 1801});
  // Dropping the years leaves Seen Comedy and Comedy Show, 2. Dropping the genre still leaves
  // years that no title has, so that offer is left out and not shown with a total of 0.
  EXPECT_EQ(two.widen, (std::vector<AskWiden>{{"years", "Any year", 2}}));

  // An actor the cast lacks with a genre: none, the chip names them, and
  // only "Anyone" is offered, counting that genre's titles.
  AskAnswer missing = run({.genres = {"Comedy"}}, {.people = {"Kim Nobody"}});
  EXPECT_EQ(missing.outcome, "none");
  EXPECT_TRUE(missing.items.empty());
  EXPECT_EQ(missing.parts.back(), (AskPart{"people", "With", "Kim Nobody"}));
  EXPECT_EQ(missing.widen, (std::vector<AskWiden>{{"people", "Anyone", 2}}));

  // A genre no title has is treated alike: none, its chip, and "Any genre"
  // offered, even when it is the only part.
  AskAnswer lacking = run({}, {.genres = {"Musical"}});
  EXPECT_EQ(lacking.outcome, "none");
  EXPECT_TRUE(lacking.items.empty());
  EXPECT_EQ(lacking.parts, (std::vector<AskPart>{{"genres", "Genre", "Musical"}}));
  // With the missing genre dropped no part is left, so the total is the whole view: three films
  // and two shows.
  EXPECT_EQ(lacking.widen, (std::vector<AskWiden>{{"genres", "Any genre", 5}}));
  AskAnswer lacking_years = run({.year_from = 1990, .year_to = 1999}, {.genres = {"Musical"}});
  EXPECT_EQ(lacking_years.outcome, "none");
  EXPECT_EQ(lacking_years.parts, (std::vector<AskPart>{{"genres", "Genre", "Musical"},
                                                       {"years", "Years", "1990–1999"}}));
  // The two are the films from 1995 and 1996; both shows are from 2001 and Comedy With Ada has no
  // year.
  EXPECT_EQ(lacking_years.widen, (std::vector<AskWiden>{{"genres", "Any genre", 2}}));
  // Both missing: dropping either leaves the other, so nothing is offered.
  AskAnswer both = run({}, {.people = {"Kim Nobody"}, .genres = {"Musical"}});
  EXPECT_EQ(both.outcome, "none");
  EXPECT_TRUE(both.widen.empty());

  AskAnswer with = run({.people = {{.person_id = 99}}});
  EXPECT_EQ(titles(with), std::vector<std::string>{"Comedy With Ada"});
}

TEST_F(AskTest, LimitsSortsAndRatings) {
  for (int i = 0; i < 12; ++i)
    film(100 + i, fmt::format("Film {:02}", i),
         {.genres = R"(["Drama"])", .year = 2000 + i, .rating = i % 3 == 0 ? "" : "PG"});
  AskAnswer five = run({.genres = {"Drama"}, .sort = "year"}, {}, 5);
  // total counts what fits before the limit is applied, so a caller can tell that 5 of 12 are
  // listed.
  EXPECT_EQ(five.total, 12);
  EXPECT_EQ(titles(five),
            (std::vector<std::string>{"Film 11", "Film 10", "Film 09", "Film 08", "Film 07"}));
  AskAnswer oldest = run({.genres = {"Drama"}, .sort = "year", .order = "asc"}, {}, 2);
  // A sort by year without an order puts the newest first, as above; "asc" turns it round.
  EXPECT_EQ(titles(oldest), (std::vector<std::string>{"Film 00", "Film 01"}));
  AskAnswer unrated = run({.content_ratings = {"unrated"}});
  // "unrated" is accepted although no title carries it as a rating. It picks the titles whose
  // content rating is NULL: films 0, 3, 6 and 9.
  EXPECT_EQ(titles(unrated).size(), 4u);
  for (const auto& i : unrated.items) EXPECT_EQ(i.content_rating, "") << i.title;

  film(200, "Short Film", {.runtime = 45});
  series(201, "Long Episodes", {.runtime = 60});
  AskAnswer longest = run({.runtime_min = 40, .sort = "runtime"});
  // The twelve films above have a runtime of 0 and fall out at the minimum of 40, leaving 45 and
  // 60. Without an order the longest comes first.
  EXPECT_EQ(titles(longest), (std::vector<std::string>{"Long Episodes", "Short Film"}));
  AskAnswer shortest = run({.runtime_min = 40, .sort = "runtime", .order = "asc"});
  EXPECT_EQ(titles(shortest), (std::vector<std::string>{"Short Film", "Long Episodes"}));
}

TEST_F(AskTest, NamedTitlesKeepTheirOrderAndTheViewHoldsEachTitleOnce) {
  // Made after the fixture's libraries, so its copy of Arrival is the later one and should lose
  // its place in the view.
  const int64_t other = library("movie", "/zz-more");
  film(1, "Zed", {});
  film(2, "Arrival", {});
  film(2, "Arrival", {}, other);  // the same film in a later library
  series(3, "Arrival", {});
  const AskView v = view();
  // Four rows give three cards. The two copies of the film share one, while the show named Arrival
  // keeps its own, being another kind of title.
  EXPECT_EQ(v.cards.size(), 3u);
  AskAnswer a = run({.titles = {"Zed", "arrival"}});
  // Zed leads because it was named first. The second name matches without regard to letter case
  // and brings in both the movie and the show.
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Zed", "Arrival", "Arrival"}));
  EXPECT_EQ(a.items[1].kind, "movie");
  EXPECT_EQ(a.items[1].library_id, movies_);
  EXPECT_EQ(a.items[2].kind, "show");
  // An explicit sort wins over the order in which the titles were named, so Zed moves to the end.
  AskAnswer sorted = run({.sort = "title", .titles = {"Zed", "arrival"}});
  EXPECT_EQ(sorted.items.front().title, "Arrival");
  EXPECT_EQ(sorted.items.back().title, "Zed");
}

// Covers the choice ask_library makes. The filter is run when the form parses, says it was
// understood and has a part; otherwise the titles are searched with the question's own words. A
// form that was merely not understood carries no failure.
TEST_F(AskTest, AQuestionIsReadByTheModelOrFallsBackToTheTitleSearch) {
  film(1, "Heat", {.genres = R"(["Crime"])", .year = 1995});
  film(2, "Alien", {.genres = R"(["Horror"])", .year = 1979});
  const struct {
    std::string name;
    std::string form;
    std::optional<Error> err;
    std::string question;
    std::string outcome;
    std::vector<std::string> titles;
    std::string failure;  // the failure's reason; "" none
  } cases[] = {
      {"a form with a part is run",
       R"({"genres":["horror"],"understood":true})",
       std::nullopt,
       "something scary",
       "results",
       {"Alien"},
       ""},
      {"a form that was not understood searches the titles",
       R"({"genres":["horror"],"understood":false})",
       std::nullopt,
       "heat",
       "unclear",
       {"Heat"},
       ""},
      {"a form without a part searches the titles",
       R"({"understood":true})",
       std::nullopt,
       "alien",
       "unclear",
       {"Alien"},
       ""},
      {"a reply that is no form says so beside the search",
       "not json",
       std::nullopt,
       "heat",
       "unclear",
       {"Heat"},
       "provider"},
      {"a provider failure is the answer's failure",
       "{}",
       ai::failure(ai::kReasonProvider, "busy"),
       "heat",
       "unclear",
       {"Heat"},
       "provider"},
      {"a spent month is the answer's failure",
       "{}",
       ai::failure(ai::kReasonLimit),
       "alien",
       "unclear",
       {"Alien"},
       "limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.form = c.form;
    // Both members are set each round because the gateway is shared by the cases: an error left
    // over from one would hide the next one's form.
    gateway_.err = c.err;
    auto a = ask({.question = c.question});
    // Even a failed call gives a value here; the failure travels inside the answer, beside the
    // matches.
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->question, c.question);
    EXPECT_EQ(a->outcome, c.outcome);
    EXPECT_EQ(titles(*a), c.titles);
    EXPECT_EQ(a->failure ? a->failure->reason : "", c.failure);
  }
  // The model got the library's genres and the question, never a title.
  const std::string& input = gateway_.asked.back().input;
  // input refers to an element of asked, so it must be read before the next ask(), whose push_back
  // may move the elements.
  EXPECT_NE(input.find("Library genres: Crime, Horror"), std::string::npos) << input;
  // The last case asked about "alien", so "Heat" could have come here from nowhere but the
  // library's titles.
  EXPECT_EQ(input.find("Heat"), std::string::npos) << input;

  // A reason that leaves the feature unusable is the error itself.
  gateway_.err = ai::failure(ai::kReasonOff);
  // The same question found Heat in the cases above; with this reason no title search stands in
  // for the model.
  auto off = ask({.question = "heat"});
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(ai::is(off.error(), ai::kReasonOff));
}

TEST(AskWords, Chips) {
  // The part keys are the client's names and do not follow the fields: runtime_min and runtime_max
  // share "length", and content_ratings is "contentRatings".
  const struct {
    std::string name;
    AskFilter f;
    std::vector<std::string> missing;
    std::vector<AskPart> want;
  } cases[] = {
      {"years both", {.year_from = 1990, .year_to = 1999}, {}, {{"years", "Years", "1990–1999"}}},
      {"one year", {.year_from = 1995, .year_to = 1995}, {}, {{"years", "Year", "1995"}}},
      {"from only", {.year_from = 2010}, {}, {{"years", "Years", "2010 or later"}}},
      {"to only", {.year_to = 1979}, {}, {{"years", "Years", "1979 or earlier"}}},
      {"length both",
       {.runtime_min = 90, .runtime_max = 150},
       {},
       {{"length", "Length", "1 h 30 min to 2 h 30 min"}}},
      {"length max", {.runtime_max = 100}, {}, {{"length", "Length", "Under 1 h 40 min"}}},
      {"length min", {.runtime_min = 120}, {}, {{"length", "Length", "Over 2 h"}}},
      {"short max", {.runtime_max = 45}, {}, {{"length", "Length", "Under 45 min"}}},
      {"three titles", {.titles = {"A", "B", "C"}}, {}, {{"titles", "Titles", "A, B and C"}}},
      {"five titles",
       {.titles = {"A", "B", "C", "D", "E"}},
       {},
       {{"titles", "Titles", "A, B and 3 more"}}},
      {"year ascending", {.sort = "year", .order = "asc"}, {}, {{"sort", "Sorted by", "Oldest"}}},
      {"title descending",
       {.sort = "title", .order = "desc"},
       {},
       {{"sort", "Sorted by", "Title, Z to A"}}},
      {"title ascending",
       {.sort = "title", .order = "asc"},
       {},
       {{"sort", "Sorted by", "Title, A to Z"}}},
      {"rating", {.sort = "rating"}, {}, {{"sort", "Sorted by", "Highest rated"}}},
      {"every part in order",
       {.kind = "show",
        .genres = {"Crime", "Drama"},
        .content_ratings = {"TV-14"},
        .people = {{1, "Ann"}},
        .watched = "inProgress"},
       {"Bo"},
       {{"kind", "", "Shows"},
        {"genres", "Genre", "Crime and Drama"},
        {"contentRatings", "Rated", "TV-14"},
        {"people", "With", "Ann and Bo"},
        {"watched", "", "Started, not finished"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // missing holds people alone here. They come after the found ones in the same chip, so Ann
    // from the filter and the missing Bo read "Ann and Bo". Whole hours drop the minutes, as 120
    // gives "2 h".
    EXPECT_EQ(ask_parts({.people = c.missing}, c.f), c.want);
  }
  EXPECT_EQ(and_list({}), "");
  // 59 and 61 lie on either side of the first full hour, where the wording changes.
  EXPECT_EQ(minutes_words(59), "59 min");
  EXPECT_EQ(minutes_words(61), "1 h 1 min");
}

// The model's JSON uses camel case, as in yearFrom. One bad value costs no more than itself: the 3
// among the genres and the "junk" title are skipped, people given as text stays empty, 1990.7 is
// cut to 1990, and the unknown member is passed over.
TEST(AskForm, ReadsWhatItCanAndIgnoresTheRest) {
  auto f = parse_ask_form(
      R"({"kind":"movie","genres":["Horror",3],"yearFrom":1990.7,"people":"x",)"
      R"("titles":[{"title":"Alien","year":1979,"kind":"movie"},"junk"],"understood":true,"extra":1})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, "movie");
  EXPECT_EQ(f->genres, std::vector<std::string>{"Horror"});
  EXPECT_EQ(f->year_from, 1990);
  EXPECT_TRUE(f->people.empty());
  EXPECT_EQ(f->titles, (std::vector<AskTitle>{{"Alien", 1979, "movie"}}));
  EXPECT_TRUE(f->understood);
  // "[1]" is valid JSON but no object, and the empty text is no JSON; both are errors and not an
  // empty form.
  EXPECT_FALSE(parse_ask_form("[1]").has_value());
  EXPECT_FALSE(parse_ask_form("").has_value());
  // The schema every question sends holds every member, each required.
  auto schema = json::parse(ask_form_schema());
  ASSERT_TRUE(schema.has_value());
  // A bare count, so a member added to or taken from the schema's required list fails here until
  // the number is changed with it.
  EXPECT_EQ(schema->at("required").as_array().size(), 15u);
}

}  // namespace
}  // namespace vc::aiviewing
