/*
 * Drives the layout operations and the arranged screens over HTTP against a real database,
 * settings store and event bus. The first fixture signs in two ordinary people and an admin, makes
 * a movie and a TV library, and then listens on the bus. Tests send requests, compare the rows'
 * order as lists of IDs, and read stored preferences and settings directly to see what was kept.
 * Reading the events empties the queue, so their place among the requests matters. The second
 * fixture adds one dated movie so that arranged answers have rows to draw.
 */
#include "api/browse/screen_rows_routes.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include <algorithm>

#include "api/signed_in_frame.h"
#include "events/events.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using testing::Deps;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// The members' order matters: frame_ is declared after store_ and bus_, so it is destroyed first,
// while what it points to still exists.
class ScreenRowsRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    Deps d = deps();
    // The bus and the store go into the deps before the frame is made, so the routes publish and
    // save where the tests look.
    d.bus = &bus_;
    d.settings = store_.get();
    frame_ = New(std::move(d));
    ana_ = account("ana", false, ana_token_);
    bo_ = account("bo", false, bo_token_);
    boss_ = account("boss", true, boss_token_);
    films_ = library("movie", "/films");
    tv_ = library("tv", "/tv");
    // Subscribed last, so events from making the accounts and libraries can't turn up in a test's
    // first published().
    sub_ = bus_.subscribe();
  }

  // An empty token still sends a Bearer header, just with nothing in it, which is how the 401
  // check is made. The JSON content type is added for requests with a body.
  Sent send(const std::string& method, const std::string& target, const std::string& token,
            std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{.method = method, .target = target, .body = std::move(body)};
    r.headers = {{"Authorization", "Bearer " + token}};
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return run(frame_.router->handler(), r);
  }
  // A body that isn't an object becomes an empty one, so a failed request is reported here and
  // order() then returns an empty list.
  json::object ok(const Sent& s) {
    EXPECT_EQ(s.status, 200) << s.body;
    return s.json().is_object() ? s.json().as_object() : json::object{};
  }
  // The rows' ids in order, a hidden one marked.
  static std::vector<std::string> order(const json::object& layout) {
    std::vector<std::string> out;
    if (!layout.contains("rows")) return out;
    for (const auto& r : layout.at("rows").as_array()) {
      const json::object& o = r.as_object();
      std::string id(o.at("id").as_string());
      if (o.at("hidden").as_bool()) id += " (hidden)";
      out.push_back(id);
    }
    return out;
  }
  // Returns a reference into the layout, so keep the layout in a variable while using it. An
  // unknown ID records a failure and gives an empty object, on which at() then throws.
  static const json::object& row(const json::object& layout, std::string_view id) {
    for (const auto& r : layout.at("rows").as_array())
      if (r.as_object().at("id").as_string() == id) return r.as_object();
    static const json::object none;
    ADD_FAILURE() << "no row " << id;
    return none;
  }
  // The problem's detail text, or the raw body when there is none, so that a mismatch still prints
  // something useful.
  static std::string detail(const Sent& s) {
    return s.json().is_object() && s.json().as_object().contains("detail")
               ? std::string(s.json().as_object().at("detail").as_string())
               : s.body;
  }
  // The events published since the last call, each with its audience.
  std::vector<std::string> published() {
    // Takes events until the queue is empty, so a call also clears what came before. An event
    // reads like: rows.changed {"screen":"home"} to ana privately. A recipient other than ana
    // appears as a number.
    std::vector<std::string> out;
    while (auto e = sub_.try_next()) {
      std::string to = " to everyone";
      if (e->to)
        to =
            fmt::format(" to {}{}", e->to->user_id == ana_ ? "ana" : std::to_string(e->to->user_id),
                        e->to->private_ ? " privately" : "");
      out.push_back(e->type + " " + json::serialize(e->payload()) + to);
    }
    return out;
  }
  // Leaves owner_id out, which makes the list the household's. Its row ID on a screen is "list:"
  // and the number returned here.
  int64_t household_list(std::string_view screen) {
    return *q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO media_lists (screen, name, source_kind, media_type) VALUES (?, 'Top', "
        "'tmdb', 'all') RETURNING id",
        screen);
  }

  std::unique_ptr<settings::Store> store_;
  events::Bus bus_;
  events::Subscription sub_;
  Frame frame_;
  std::string ana_token_, bo_token_, boss_token_;
  int64_t ana_ = 0, bo_ = 0, boss_ = 0, films_ = 0, tv_ = 0;
};

// The order of Home's rows while nothing is saved and no lists exist.
const std::vector<std::string> kBuiltIn{
    "continue",        "followed", "recentlyAddedShows", "recentlyAired", "recentlyAddedMovies",
    "recentlyReleased"};

TEST_F(ScreenRowsRoutes, APersonSavesReadsAndResetsTheirOwnOrder) {
  json::object first = ok(send("GET", "/api/me/rows/home", ana_token_));
  EXPECT_EQ(first.at("screen"), json::value("home"));
  EXPECT_EQ(order(first), kBuiltIn);
  EXPECT_EQ(first.at("customized"), json::value(false));
  const json::object& shows = row(first, "recentlyAddedShows");
  EXPECT_EQ(json::serialize(shows),
            R"({"id":"recentlyAddedShows","title":"TV Shows · Recently added","style":"poster",)"
            R"("styles":["poster","wide"],"defaultStyle":"poster","kind":"builtin",)"
            R"("hidden":false,"shown":true})");

  json::object saved = ok(send("PUT", "/api/me/rows/home", ana_token_,
                               R"({"rows":[{"id":"recentlyAddedMovies"},)"
                               R"({"id":"continue","hidden":true},)"
                               R"({"id":"recentlyAddedShows","style":"wide"}]})"));
  EXPECT_EQ(saved.at("customized"), json::value(true));
  // Rows left out follow the row that precedes them by default. Recently released comes after
  // recently added movies, followed after continue, and recently aired after recently added shows,
  // so three rows sent come back as six.
  EXPECT_EQ(order(saved), (std::vector<std::string>{"recentlyAddedMovies", "recentlyReleased",
                                                    "continue (hidden)", "followed",
                                                    "recentlyAddedShows", "recentlyAired"}));
  EXPECT_EQ(row(saved, "recentlyAddedShows").at("style"), json::value("wide"));
  EXPECT_EQ(row(saved, "continue").at("shown"), json::value(false));
  const std::vector<std::string> to_ana{R"(rows.changed {"screen":"home"} to ana privately)"};
  EXPECT_EQ(published(), to_ana) << "a person's save goes to them alone";
  // Order and styles are stored under separate keys. The order keeps no style, and hidden is
  // written just where it is true.
  EXPECT_EQ(*q_->get_user_preference(ctx_, ana_, "rows.home"),
            R"([{"id":"recentlyAddedMovies"},{"id":"continue","hidden":true},)"
            R"({"id":"recentlyAddedShows"}])");
  EXPECT_EQ(*q_->get_user_preference(ctx_, ana_, "rows.home.styles"),
            R"({"recentlyAddedShows":"wide"})");

  // Bo's unchanged order shows that the save touched ana's layout alone.
  EXPECT_EQ(order(ok(send("GET", "/api/me/rows/home", ana_token_))), order(saved));
  EXPECT_EQ(order(ok(send("GET", "/api/me/rows/home", bo_token_))), kBuiltIn);

  // A row without a style keeps the one saved; the default removes it.
  ok(send("PUT", "/api/me/rows/home", ana_token_, R"({"rows":[{"id":"recentlyAddedShows"}]})"));
  EXPECT_EQ(*q_->get_user_preference(ctx_, ana_, "rows.home.styles"),
            R"({"recentlyAddedShows":"wide"})");
  json::object plain = ok(send("PUT", "/api/me/rows/home", ana_token_,
                               R"({"rows":[{"id":"recentlyAddedShows","style":"poster"}]})"));
  EXPECT_EQ(row(plain, "recentlyAddedShows").at("style"),
            row(plain, "recentlyAddedShows").at("defaultStyle"));
  // Poster is the default and this was the sole style saved, so the whole preference is removed
  // instead of staying as an empty object.
  EXPECT_FALSE(q_->get_user_preference(ctx_, ana_, "rows.home.styles").has_value());
  // Drops the events of the two saves above, so the next check sees the reset alone.
  published();

  json::object reset = ok(send("DELETE", "/api/me/rows/home", ana_token_));
  EXPECT_EQ(reset.at("customized"), json::value(false));
  EXPECT_EQ(order(reset), kBuiltIn);
  EXPECT_EQ(published(), to_ana);
  ok(send("DELETE", "/api/me/rows/home", ana_token_));
  EXPECT_EQ(published(), to_ana) << "a reset without a layout still announces";
}

TEST_F(ScreenRowsRoutes, RefusalsWriteNothingAndPublishNothing) {
  // A list that belongs to bo. Ana's request for it gets the same answer as an ID that doesn't
  // exist, so nothing tells her that the list is there.
  const int64_t bos_list = *q_->query_one<int64_t>(
      ctx_,
      "INSERT INTO media_lists (owner_id, screen, name, source_kind, media_type) VALUES (?, "
      "'home', 'Mine', 'tmdb', 'all') RETURNING id",
      bo_);
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  // IDs such as 012 and 0 are malformed and give 422, while 99 is well formed but has no library
  // and gives 404. The household's operations give 403 as ana is no admin. An empty detail means
  // the text isn't compared.
  const Case cases[] = {
      {"PUT", "/api/me/rows/home", fmt::format(R"({{"rows":[{{"id":"list:{}"}}]}})", bos_list), 422,
       fmt::format(R"(this screen has no row "list:{}")", bos_list)},
      {"PUT", "/api/me/rows/home", R"({"rows":[{"id":"continue","style":"wide"}]})", 422,
       "Continue watching is drawn one way only; it has no other style"},
      {"PUT", "/api/me/rows/home", R"({"rows":[{"id":"recentlyAddedMovies","style":"banner"}]})",
       422, "Movies · Recently added can be poster or wide, not \"banner\""},
      {"PUT", "/api/me/rows/home", R"({"rows":[{"id":"continue"},{"id":"continue"}]})", 422,
       R"(row "continue" is placed twice)"},
      {"PUT", fmt::format("/api/me/rows/library-{}", films_),
       R"({"rows":[{"id":"recentlyAired"}]})", 422, R"(this screen has no row "recentlyAired")"},
      {"GET", "/api/me/rows/library-012", "", 422, "a screen is home or library-<id>"},
      {"GET", "/api/me/rows/library-0", "", 422, "a screen is home or library-<id>"},
      {"GET", "/api/me/rows/library-99", "", 404, "library not found"},
      {"GET", "/api/rows/defaults/home", "", 403, ""},
      {"PUT", "/api/rows/defaults/home", R"({"rows":[]})", 403, ""},
      {"DELETE", "/api/rows/defaults/home", "", 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Sent s = send(c.method, c.target, ana_token_, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
  }
  // Counted before the last request of this test, which succeeds and does write a preference.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM user_preferences"), 0);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(send("GET", "/api/me/rows/home", "").status, 401);
  // The same row was refused above for the movie library: which rows are allowed depends on the
  // library's type.
  EXPECT_EQ(send("PUT", fmt::format("/api/me/rows/library-{}", tv_), ana_token_,
                 R"({"rows":[{"id":"recentlyAired"}]})")
                .status,
            200)
      << "a TV library has the aired row";
}

TEST_F(ScreenRowsRoutes, TheHouseholdDefaultGoesToEveryoneWithoutTheirOwn) {
  const int64_t here = household_list("home");
  const int64_t elsewhere = household_list(fmt::format("library-{}", films_));
  const std::string here_id = fmt::format("list:{}", here);
  const std::string there_id = fmt::format("list:{}", elsewhere);

  json::object built_in = ok(send("GET", "/api/rows/defaults/home", boss_token_));
  // A household list made for Home stands before the built-in rows. One made for another screen is
  // offered too, but last and hidden until someone places it.
  std::vector<std::string> want{here_id};
  want.insert(want.end(), kBuiltIn.begin(), kBuiltIn.end());
  want.push_back(there_id + " (hidden)");
  EXPECT_EQ(order(built_in), want);
  EXPECT_EQ(row(built_in, here_id).at("note"),
            json::value("Nothing from this list is in your library yet"));
  EXPECT_EQ(row(built_in, here_id).at("owner"), json::value("everyone"));

  json::object saved = ok(send("PUT", "/api/rows/defaults/home", boss_token_,
                               R"({"rows":[{"id":"recentlyAired"},{"id":"continue","hidden":true},)"
                               R"({"id":"recentlyReleased","style":"poster"}]})"));
  EXPECT_EQ(saved.at("customized"), json::value(true));
  const std::vector<std::string> household{R"(rows.changed {"screen":"home"} to everyone)"};
  EXPECT_EQ(published(), household);
  // Stored because poster differs from this row's built-in style; an equal one would have been
  // left out.
  EXPECT_EQ(*store_->get(ctx_, "rows.default.home.styles", ""), R"({"recentlyReleased":"poster"})");

  json::object ana = ok(send("GET", "/api/me/rows/home", ana_token_));
  EXPECT_EQ(order(ana), order(saved)) << "hidden rows included";
  // Ana sees the household's order but has saved none herself, so customized stays false.
  EXPECT_EQ(ana.at("customized"), json::value(false));
  EXPECT_EQ(row(ana, "recentlyReleased").at("style"), json::value("poster"));
  // The household's choice becomes her default style, not a choice of her own. Sending poster for
  // this row would therefore save nothing for her.
  EXPECT_EQ(row(ana, "recentlyReleased").at("defaultStyle"), json::value("poster"));

  // An admin seeing the server as someone may not change the household's.
  const Sent seeing = send("PUT", "/api/rows/defaults/home", boss_token_, R"({"rows":[]})",
                           {{"X-View-As", std::to_string(ana_)}});
  EXPECT_EQ(seeing.status, 403) << seeing.body;
  // The empty queue confirms that the refused save announced nothing.
  EXPECT_TRUE(published().empty());

  json::object reset = ok(send("DELETE", "/api/rows/defaults/home", boss_token_));
  EXPECT_EQ(reset.at("customized"), json::value(false));
  EXPECT_EQ(order(reset), want);
  EXPECT_EQ(published(), household);
  // A reset deletes both keys, order and styles. Had the styles stayed, recentlyReleased would
  // still be drawn as poster in the built-in order.
  EXPECT_FALSE(q_->get_setting(ctx_, "rows.default.home").has_value());
  EXPECT_FALSE(q_->get_setting(ctx_, "rows.default.home.styles").has_value());
  EXPECT_EQ(order(ok(send("GET", "/api/me/rows/home", ana_token_))), want);
}

TEST_F(ScreenRowsRoutes, AWatchlistStandsBehindFollowedInASavedLayout) {
  // Saved before the watchlist exists, so the stored order can't name it and its place has to be
  // worked out when the layout is read.
  ok(send("PUT", "/api/me/rows/home", ana_token_,
          R"({"rows":[{"id":"recentlyAired"},{"id":"followed"},{"id":"continue"}]})"));
  const int64_t w = *q_->query_one<int64_t>(
      ctx_,
      "INSERT INTO media_lists (owner_id, screen, name, source_kind, media_type) VALUES (?, "
      "'home', 'Watchlist', 'watchlist', 'all') RETURNING id",
      ana_);
  json::object got = ok(send("GET", "/api/me/rows/home", ana_token_));
  const std::vector<std::string> o = order(got);
  const std::string id = fmt::format("list:{}", w);
  const auto followed = std::find(o.begin(), o.end(), "followed");
  // Both asserts guard the dereference below: followed must be found, and something must come
  // after it.
  ASSERT_NE(followed, o.end());
  ASSERT_NE(followed + 1, o.end());
  EXPECT_EQ(*(followed + 1), id) << fmt::format("{}", fmt::join(o, ", "));
  EXPECT_EQ(o.front(), "recentlyAired") << "the person's own order stays";
  EXPECT_EQ(row(got, id).at("note"), json::value("None of these are in your library yet"));
}

}  // namespace
}  // namespace vc::api

namespace vc::api {
namespace {

// Home and a library's rows in the person's order (arranged=true).
class ArrangedScreens : public ScreenRowsRoutes {
 protected:
  // Makes one movie that can fill two rows. Marking its file matched and setting a release date
  // lets it appear under recently added and recently released.
  void SetUp() override {
    ScreenRowsRoutes::SetUp();
    movie_ = movie_with_file(films_, 603, "Night Train").id;
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched'").has_value());
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET release_date = '2021-10-22' WHERE id = ?", movie_)
                    .has_value());
  }
  // Like order(), but for the rows of a screen's answer, which carry no hidden flag because hidden
  // rows aren't sent. Without arranged=true there is no rows key and the result is empty.
  std::vector<std::string> drawn(const json::object& answer) {
    std::vector<std::string> out;
    if (!answer.contains("rows")) return out;
    for (const auto& r : answer.at("rows").as_array())
      out.emplace_back(r.as_object().at("id").as_string());
    return out;
  }
  int64_t movie_ = 0;
};

TEST_F(ArrangedScreens, HomeSendsTheShownRowsInOrderAndEmptiesTheFixedArrays) {
  json::object plain = ok(send("GET", "/api/home", ana_token_));
  EXPECT_FALSE(plain.contains("rows"));
  EXPECT_EQ(plain.at("recentlyAddedMovies").as_array().size(), 1u);

  json::object arranged = ok(send("GET", "/api/home?arranged=true", ana_token_));
  // The arrays stay in the answer as [] rather than vanish, so a client that reads them still
  // finds an array. The movie in recentlyAddedMovies has moved to rows.
  for (const char* fixed : {"continueWatching", "recentlyAddedShows", "recentlyAired",
                            "recentlyAddedMovies", "recentlyReleased"}) {
    SCOPED_TRACE(fixed);
    EXPECT_EQ(json::serialize(arranged.at(fixed)), "[]");
  }
  EXPECT_EQ(drawn(arranged), (std::vector<std::string>{"recentlyAddedMovies", "recentlyReleased"}))
      << "rows with nothing in them are left out";
  const json::object& added = arranged.at("rows").as_array()[0].as_object();
  EXPECT_EQ(added.at("title"), json::value("Movies · Recently added"));
  EXPECT_EQ(added.at("items").as_array()[0].as_object().at("id"), json::value(movie_));
  // The link carries the library and the sort order, enough to open the full list behind the row.
  EXPECT_EQ(json::serialize(added.at("seeAll")),
            fmt::format(R"({{"kind":"library","libraryId":{},"sort":"added"}})", films_));
  EXPECT_TRUE(arranged.contains("totals"));

  json::object empty = ok(send("GET", "/api/home?arranged=true&emptyRows=true", ana_token_));
  EXPECT_EQ(drawn(empty),
            (std::vector<std::string>{"continue", "followed", "recentlyAddedShows", "recentlyAired",
                                      "recentlyAddedMovies", "recentlyReleased"}));
  // An empty row has no items key at all, just its ID, style and title.
  EXPECT_EQ(json::serialize(empty.at("rows").as_array()[0]),
            R"({"id":"continue","style":"continue","title":"Continue watching"})");

  ok(send("PUT", "/api/me/rows/home", ana_token_,
          R"({"rows":[{"id":"recentlyReleased"},{"id":"continue","hidden":true}]})"));
  // Continue is hidden, yet followed still takes its place from it. The full order is released,
  // continue, followed, shows, aired, movies, and dropping the hidden row gives these five.
  EXPECT_EQ(drawn(ok(send("GET", "/api/home?arranged=true&emptyRows=true", ana_token_))),
            (std::vector<std::string>{"recentlyReleased", "followed", "recentlyAddedShows",
                                      "recentlyAired", "recentlyAddedMovies"}))
      << "hidden rows stay out, empty or not";

  // An admin seeing the server as ana sees the household's arrangement.
  const Sent seeing = send("GET", "/api/home?arranged=true&emptyRows=true", boss_token_, "",
                           {{"X-View-As", std::to_string(ana_)}});
  // An assert, not an expect, because the next line treats the body as an object and takes its
  // first row.
  ASSERT_EQ(seeing.status, 200) << seeing.body;
  // Ana has hidden continue and put recentlyReleased first. Continue in front therefore proves
  // that her own layout was not used.
  EXPECT_EQ(drawn(seeing.json().as_object()).front(), "continue");
}

TEST_F(ArrangedScreens, ALibrarysRowsFollowItsLayout) {
  const std::string target = fmt::format("/api/libraries/{}/rows", films_);
  json::object plain = ok(send("GET", target, ana_token_));
  EXPECT_FALSE(plain.contains("rows"));
  // On a library's screen the row is called recentlyAdded, without the Movies or Shows of Home's
  // row IDs.
  ok(send("PUT", fmt::format("/api/me/rows/library-{}", films_), ana_token_,
          R"({"rows":[{"id":"recentlyReleased","style":"poster"},{"id":"recentlyAdded"}]})"));
  json::object arranged = ok(send("GET", target + "?arranged=true", ana_token_));
  EXPECT_EQ(json::serialize(arranged.at("recentlyAdded")), "[]");
  // Released comes before added because it was sent first, and both are drawn because the
  // fixture's movie is in each.
  EXPECT_EQ(drawn(arranged), (std::vector<std::string>{"recentlyReleased", "recentlyAdded"}));
  EXPECT_EQ(arranged.at("rows").as_array()[0].as_object().at("style"), json::value("poster"));
}

TEST_F(ArrangedScreens, ListRowsNameTheirSourceAndAreNotedAsShown) {
  const int64_t top = household_list("home");
  // Of the three entries just the first, movie 603, is in the library: it is the fixture's Night
  // Train. That gives "1 of 3" below.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title) "
                       "VALUES (?1, 1, 'movie', 603, 'Night Train'), (?1, 2, 'movie', 1, 'x'), "
                       "(?1, 3, 'tv', 2, 'y')",
                       top));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_lists SET name = 'Favourites' WHERE id = ?", top));
  // This list draws on the movie library itself, named in its params. The library holds one movie,
  // hence "1 title" with no "of".
  const int64_t mine = *q_->query_one<int64_t>(
      ctx_,
      "INSERT INTO media_lists (screen, name, source_kind, media_type, params) VALUES ('home', "
      "'Mine', 'library', 'movie', ?) RETURNING id",
      fmt::format(R"({{"libraryId":{}}})", films_));
  json::object arranged = ok(send("GET", "/api/home?arranged=true", ana_token_));
  // Subtitles by row title. Looking up a missing title gives an empty string, so an absent row
  // fails the comparison instead of throwing.
  std::map<std::string, std::string> lines;
  for (const auto& r : arranged.at("rows").as_array()) {
    const json::object& o = r.as_object();
    if (o.contains("subtitle"))
      lines[std::string(o.at("title").as_string())] = std::string(o.at("subtitle").as_string());
  }
  EXPECT_EQ(lines["Favourites"], "1 of 3 \u00b7 From TMDB");
  EXPECT_EQ(lines["Mine"], "1 title \u00b7 From your library");
  // The rows shown are noted, so a due list among them is fetched.
  EXPECT_TRUE(q_->get_media_list(ctx_, top)->wanted_at.has_value());
  // Set by the arranged request above, so it has to be read after it. The list drawn from the
  // library is marked as well, not just the one from TMDB.
  EXPECT_TRUE(q_->get_media_list(ctx_, mine)->wanted_at.has_value());
}

}  // namespace
}  // namespace vc::api
