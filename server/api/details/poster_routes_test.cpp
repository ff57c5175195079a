/*
 * Drives the poster routes through the frame's router, with a fake TMDB server, a real picture
 * store and image cache in a temporary folder, and a recorder for the log. The fixture seeds two
 * movies, a show, a season and one history row, then builds the frame; tests send requests with
 * call and upload. Besides the answer they check what a change leaves behind: the poster copied
 * into the history, the library.changed events, the files on disk and the log lines. Failures are
 * staged by scripting the fake's replies, emptying the key or rebuilding the frame without a
 * store.
 */
#include "api/details/poster_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "api/signed_in_frame.h"
#include "artwork/picture.h"
#include "artwork/store.h"
#include "artwork/test_pictures.h"
#include "base/io.h"
#include "events/events.h"
#include "images/cache.h"
#include "tmdb/client.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;
using testing::Sent;
using testing::TestRequest;

// TmdbFailuresShowNoKey searches answers and log lines for this text, so it has to be something
// that no ordinary message contains.
constexpr std::string_view kKey = "k-secret";

// Holds everything the frame's Deps point to, so that one test can look at the store, the cache,
// the bus and the database behind the routes it calls.
class Posters : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base's, so it is called by hand, and first: the accounts, the
    // libraries and the queries below build on it.
    SignedInFrame::SetUp();
    auto [logger, recorder] = vc::testing::LogRecorder::make();
    logger_ = logger;
    logs_ = recorder;
    // The wait between tries is cut to a millisecond because several tests script long runs of 500
    // replies.
    tmdb_ = tmdb::Client::new_with({.key = std::string(kKey),
                                    .base_url = fake_.base_url(),
                                    .backoff = std::chrono::milliseconds(1)});
    // The last argument receives the account's token, which call later sends as the bearer: admin_
    // by default, person_ where a test wants to be refused.
    admin_id_ = account("owner", true, admin_);
    account("viewer", false, person_);
    movies_ = library("movie", "/media/movies");
    shows_ = library("tv", "/media/tv");
    // 348, 679, 1399 and season 1 are TMDB's numbers, by which the fake's image lists are found
    // (/movie/348/images). The routes take the database ids kept in these members instead.
    alien_ = movie(movies_, 348, "Alien").id;
    aliens_ = movie(movies_, 679, "Aliens").id;
    show_ = show(shows_, 1399, "Dragon Throne").id;
    season_ = season(show_, 1).id;
    // Gives each title the poster that counts as its match's own, the one a reset must return to.
    // A table name cannot be a bound parameter, so it is formatted into the statement from this
    // fixed list, while the path and the id are bound.
    for (const auto& [table, id, path] :
         {std::tuple{"movies", alien_, "/alien.jpg"}, std::tuple{"movies", aliens_, "/aliens.jpg"},
          std::tuple{"shows", show_, "/dt.jpg"}, std::tuple{"seasons", season_, "/s1.jpg"}}) {
      // A fatal failure in SetUp keeps the test's body from running, so no test goes on with half
      // of its rows.
      ASSERT_TRUE(q_->exec(ctx_, fmt::format("UPDATE {} SET poster_path = ? WHERE id = ?", table),
                           std::string(path), id)
                      .has_value());
    }
    // A play of Alien in the history, whose copy of the poster follows.
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO history_items (item_type, item_id, movie_id, library_id, "
                         "title, poster_path) VALUES ('movie', ?, ?, ?, 'Alien', '/alien.jpg')",
                         alien_, alien_, movies_)
                    .has_value());
    build();
  }

  // Makes a new frame over the same database, bus and folders. Called a second time with false it
  // swaps only the store, for artwork_off(), and the seeded rows stay as they are.
  void build(bool with_store = true) {
    Deps d = deps();
    d.bus = &bus_;
    d.log = logger_;
    d.tmdb = tmdb_.get();
    d.artwork = with_store ? &store_ : &artwork_off();
    d.images_dir = images_dir_;
    d.images = cache_.handler();
    frame_ = New(std::move(d));
  }

  // A null token means the admin's, and an empty type sends no Content-Type header, as the GET and
  // DELETE calls without a body want.
  Sent call(std::string method, const std::string& target, std::string body = "",
            std::string type = "application/json", const std::string* token = nullptr) {
    TestRequest r{.method = std::move(method), .target = target, .body = std::move(body)};
    r.headers = {{"Authorization", "Bearer " + (token ? *token : admin_)}};
    if (!type.empty()) r.headers.push_back({"Content-Type", std::move(type)});
    return testing::run(frame_.router->handler(), r);
  }
  // The upload route takes only application/octet-stream; the same request sent as JSON is
  // answered 415.
  Sent upload(const std::string& base, std::string bytes) {
    return call("POST", base + "/poster/upload", std::move(bytes), "application/octet-stream");
  }

  // Has no WHERE because SetUp inserts the table's only row. The "?" of a failed query matches no
  // poster path, so the comparison in the test fails instead of passing by accident.
  std::string history_poster() {
    auto p = q_->query_one<std::string>(ctx_, "SELECT poster_path FROM history_items");
    return p ? *p : "?";
  }

  // Empties the subscription, so a second call would see only newer events. Each event adds its
  // library once, repeats included, which lets a test count changes as well as name the library.
  std::vector<int64_t> changed(events::Subscription& sub) {
    std::vector<int64_t> ids;
    while (auto e = sub.try_next())
      if (e->type == events::kLibraryChanged)
        ids.push_back(e->data->at("libraryId").to_number<int64_t>());
    return ids;
  }

  // Keeps the order of the answer, so comparing the result checks the sorting too.
  static std::vector<std::string> paths(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& c : list.as_array()) out.emplace_back(c.at("path").as_string());
    return out;
  }

  std::string movie_base(int64_t id) const { return "/api/movies/" + std::to_string(id); }

  // Members are initialised in the order declared here, and later ones read earlier ones:
  // images_dir_ and store_ need data_, cache_ needs fake_ and images_dir_. Destruction runs the
  // other way, so frame_ goes before the bus, cache, store and client that its Deps point to. Keep
  // that order when adding a member.
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> tmdb_;
  vc::testing::TempDir data_;
  std::string images_dir_ = data_.path() + "/images";
  artwork::Store store_{
      {.dir = data_.path() + "/artwork", .allow_address = [](std::string_view peer) {
         return peer.starts_with("127.0.0.1:") || artwork::public_address(peer);
       }}};
  // Uses the same folder that build passes as Deps::images_dir. The sweep after a reset looks for
  // sized copies there, so with two different folders they would be left behind.
  images::Cache cache_{[this] {
    images::CacheOptions o{.dir = images_dir_, .base_url = fake_.image_base_url()};
    return o;
  }()};
  std::optional<log::Logger> logger_;
  std::shared_ptr<vc::testing::LogRecorder> logs_;
  events::Bus bus_;
  Frame frame_;
  std::string admin_;
  std::string person_;
  int64_t admin_id_ = 0;
  int64_t movies_ = 0, shows_ = 0, alien_ = 0, aliens_ = 0, show_ = 0, season_ = 0;
};

// Three changes in a row on one movie: a TMDB choice, an upload and a reset. Each must move the
// history's copy along, which is why the history is read after every step, and the events and log
// lines are counted at the end.
TEST_F(Posters, TmdbThenUploadThenResetGivesTheMatchsOwn) {
  // Lets the image route serve files of the store. This is the one test that asks that route for
  // an uploaded picture.
  cache_.with_custom(&store_);
  auto sub = bus_.subscribe();
  const std::string base = movie_base(alien_);

  Sent listed = call("GET", base + "/posters");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json().at("posterPath"), "/alien.jpg");
  EXPECT_EQ(listed.json().at("tmdbPath"), "/alien.jpg");
  // A missing posterSource stands for the match's own poster; the answer to the reset below leaves
  // it out in the same way.
  EXPECT_FALSE(listed.json().as_object().contains("posterSource"));
  EXPECT_EQ(listed.json().at("tmdbAvailable"), true);
  // English and wordless first, each in TMDB's order.
  EXPECT_EQ(paths(listed.json().at("posters")),
            (std::vector<std::string>{"/alien.jpg", "/alien-plain.jpg", "/alien-en2.jpg",
                                      "/alien-fr.jpg"}));
  EXPECT_EQ(listed.json().at("posters").at(0),
            (json::object{
                {"path", "/alien.jpg"}, {"width", 1000}, {"height", 1500}, {"language", "en"}}));
  EXPECT_FALSE(listed.json().at("posters").at(1).as_object().contains("language"));
  EXPECT_TRUE(listed.json().at("showPosters").as_array().empty());

  // The blanks around the path are deliberate: the route trims them, and the answer shows the bare
  // path.
  Sent chose = call("PUT", base + "/poster", R"({"tmdbPath":" /alien-plain.jpg "})");
  ASSERT_EQ(chose.status, 200) << chose.body;
  EXPECT_EQ(chose.json(),
            (json::object{{"posterPath", "/alien-plain.jpg"}, {"posterSource", "tmdb"}}));
  EXPECT_EQ(history_poster(), "/alien-plain.jpg");

  const std::string png = artwork::testing::png(artwork::testing::plain(400, 600, 200, 30, 30));
  Sent up = upload(base, png);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string custom = std::string(up.json().at("posterPath").as_string());
  // posterPath starts with a slash, which suits joining it to a folder, but custom_file and scaled
  // take the bare file name, so substr(1) drops it.
  EXPECT_TRUE(images::custom_file(custom.substr(1))) << custom;
  EXPECT_EQ(up.json().at("posterSource"), "upload");
  EXPECT_TRUE(fs::exists(store_.dir() + custom));
  EXPECT_EQ(history_poster(), custom);
  // The cache serves it in any size, 92 pixels wide as asked.
  Sent small = call("GET", "/api/images/w92" + custom, "", "");
  ASSERT_EQ(small.status, 200) << small.body;
  auto pic = artwork::decode(small.body);
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->width, 92);
  // The copy has to exist now for its absence after the reset to prove anything.
  EXPECT_TRUE(fs::exists(images_dir_ + "/w92" + custom));
  Sent again = call("GET", base + "/posters");
  EXPECT_EQ(again.json().at("tmdbPath"), "/alien.jpg")
      << "the own poster is kept since the first choice";

  Sent reset = call("DELETE", base + "/poster", "", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json(), (json::object{{"posterPath", "/alien.jpg"}}));
  EXPECT_EQ(history_poster(), "/alien.jpg");
  // Nothing names the upload any more: it went, with its sized copy.
  EXPECT_FALSE(fs::exists(store_.dir() + custom));
  EXPECT_FALSE(fs::exists(images_dir_ + "/w92" + custom));
  // The cache could rebuild a sized copy from the store's file, so a 404 shows that the original
  // is gone as well.
  EXPECT_EQ(call("GET", "/api/images/w92" + custom, "", "").status, 404);
  EXPECT_EQ(changed(sub), (std::vector<int64_t>{movies_, movies_, movies_}));
  EXPECT_EQ(logs_->count("poster changed"), 3);
}

TEST_F(Posters, PuttingTheOwnPosterIsAReset) {
  // Moves away from the own poster first; otherwise the second PUT would have nothing to undo.
  ASSERT_EQ(call("PUT", movie_base(alien_) + "/poster", R"({"tmdbPath":"/alien-en2.jpg"})").status,
            200);
  // TMDB's list no longer matters: the own poster is a reset even when
  // TMDB cannot be asked.
  fake_.script("/movie/348/images",
               std::vector<httpx::FakeReply>(10, tmdb::FakeTmdb::problem(500)));
  Sent r = call("PUT", movie_base(alien_) + "/poster", R"({"tmdbPath":"/alien.jpg"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::object{{"posterPath", "/alien.jpg"}}));
}

// The same bytes uploaded for two movies give one path and one file. The file must survive the
// first reset, because the other movie still names it, and go with the second, together with its
// sized copy.
TEST_F(Posters, ASharedUploadLastsUntilItsLastTitleLetsGo) {
  const std::string jpeg = artwork::testing::jpeg(artwork::testing::plain(300, 450, 9, 90, 200));
  Sent a = upload(movie_base(alien_), jpeg);
  Sent b = upload(movie_base(aliens_), jpeg);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string custom = std::string(a.json().at("posterPath").as_string());
  EXPECT_EQ(b.json().at("posterPath"), json::value(custom));
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.dir()), fs::directory_iterator{}), 1);
  // Makes the sized copy straight through the store, in the place where the cache would put it, so
  // the sweep has one to remove.
  ASSERT_TRUE(store_.scaled(custom.substr(1), 92, images_dir_ + "/w92" + custom).has_value());

  ASSERT_EQ(call("DELETE", movie_base(alien_) + "/poster", "", "").status, 200);
  EXPECT_TRUE(fs::exists(store_.dir() + custom)) << "Aliens still shows it";
  ASSERT_EQ(call("DELETE", movie_base(aliens_) + "/poster", "", "").status, 200);
  EXPECT_FALSE(fs::exists(store_.dir() + custom));
  EXPECT_FALSE(fs::exists(images_dir_ + "/w92" + custom));
}

TEST_F(Posters, ASeasonListsItsOwnAndItsShowsAndLeavesHistoryAlone) {
  auto sub = bus_.subscribe();
  const std::string base = "/api/seasons/" + std::to_string(season_);
  Sent listed = call("GET", base + "/posters");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(paths(listed.json().at("posters")),
            (std::vector<std::string>{"/s1.jpg", "/s1-de.jpg"}));
  EXPECT_EQ(paths(listed.json().at("showPosters")),
            (std::vector<std::string>{"/dt.jpg", "/dt-plain.jpg"}));
  // A show's poster is one of the season's choices; the season's own list
  // failing does not matter while the show's arrives.
  fake_.script("/tv/1399/season/1/images",
               std::vector<httpx::FakeReply>(10, tmdb::FakeTmdb::problem(500)));
  Sent chose = call("PUT", base + "/poster", R"({"tmdbPath":"/dt-plain.jpg"})");
  ASSERT_EQ(chose.status, 200) << chose.body;
  EXPECT_EQ(chose.json(),
            (json::object{{"posterPath", "/dt-plain.jpg"}, {"posterSource", "tmdb"}}));
  // The history row belongs to a movie, so a season's new poster must not touch it.
  EXPECT_EQ(history_poster(), "/alien.jpg");
  // Its show's library.
  EXPECT_EQ(changed(sub), std::vector<int64_t>{shows_});
  // The show's own page is another target with its own row.
  Sent show = call("GET", "/api/shows/" + std::to_string(show_) + "/posters");
  EXPECT_EQ(show.json().at("posterPath"), "/dt.jpg");
}

// The 80 entries repeat en, wordless, fr, fr. That makes 20 English and 20 wordless ones, which
// fill the first 40 places, and 40 French ones, of which 20 still fit under the limit of 60.
TEST_F(Posters, AtMostSixtyChoicesEnglishAndWordlessFirst) {
  std::string list;
  for (int i = 0; i < 80; ++i) {
    const char* lang = i % 4 == 0 ? R"("en")" : i % 4 == 1 ? "null" : R"("fr")";
    list += fmt::format(R"({}{{"file_path":"/p{}.jpg","width":1000,"height":1500,"iso_639_1":{}}})",
                        i ? "," : "", i, lang);
  }
  // A path a client could not load is never offered.
  list += R"(,{"file_path":"/../etc.jpg","width":1,"height":1,"iso_639_1":"en"})";
  fake_.set("/movie/679/images", R"({"id":679,"posters":[)" + list + "]}");
  Sent r = call("GET", movie_base(aliens_) + "/posters");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto got = paths(r.json().at("posters"));
  ASSERT_EQ(got.size(), 60u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // Pairs of places map to groups of four: i = 5 gives (5 / 2) * 4 + 5 % 2 = 9, the wordless
    // entry of the third group.
    const int want = (i / 2) * 4 + i % 2;  // 0, 1, 4, 5, …: the "en" and wordless ones
    EXPECT_EQ(got[static_cast<size_t>(i)], fmt::format("/p{}.jpg", want));
  }
  // The first French entry comes right after the 40 preferred ones, so the rest keep TMDB's order
  // too.
  EXPECT_EQ(got[40], "/p2.jpg");
}

TEST_F(Posters, WithoutAKeyTmdbIsUnavailableAndUploadsStillWork) {
  // The frame points to this same client, so emptying the key takes effect without another build.
  tmdb_->set_api_key("");
  const std::string base = movie_base(alien_);
  Sent r = call("GET", base + "/posters");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("tmdbAvailable"), false);
  EXPECT_TRUE(r.json().at("posters").as_array().empty());
  // Without a key the listing must not even try TMDB: it answers 200 with an empty list, while
  // choosing one of its posters is a 503.
  EXPECT_EQ(fake_.request_count(), 0u);
  Sent chose = call("PUT", base + "/poster", R"({"tmdbPath":"/alien-plain.jpg"})");
  EXPECT_EQ(chose.status, 503);
  EXPECT_EQ(chose.json().at("detail"), "TMDB API key not configured");
  Sent up = upload(base, artwork::testing::webp(artwork::testing::plain(20, 30, 1, 2, 3)));
  EXPECT_EQ(up.status, 200) << up.body;
}

// The cases run one after another on the same rows and files, and what they left behind is checked
// once after the loop. A case that changed something would therefore show up there even if its own
// answer looked right.
TEST_F(Posters, RefusalsLeaveEverythingAsItWas) {
  httpx::FakeServer host;
  host.route("GET", "/page.html", httpx::FakeReply{.body = "<!doctype html><p>a page</p>"});
  const std::string base = movie_base(alien_);
  const std::string season = "/api/seasons/" + std::to_string(season_);
  // One byte past the limit of 20,971,520. The zeros are no picture either, so the expected 413
  // rather than 422 shows that the size is judged first.
  std::string over(20'971'521, '\0');
  // An empty detail or error skips that check, and a null token sends the admin's.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string type;
    const std::string* token;
    int status;
    std::string detail;
    std::string error;  // the one entry of errors, when there is one
  };
  const Case cases[] = {
      {"neither", "PUT", base + "/poster", "{}", "application/json", nullptr, 422,
       "give tmdbPath or url, one of them", ""},
      {"both", "PUT", base + "/poster", R"({"tmdbPath":"/alien.jpg","url":"http://x.example/"})",
       "application/json", nullptr, 422, "give tmdbPath or url, one of them", ""},
      {"blank", "PUT", base + "/poster", R"({"tmdbPath":"  "})", "application/json", nullptr, 422,
       "give tmdbPath or url, one of them", ""},
      {"a custom path", "PUT", base + "/poster",
       R"({"tmdbPath":"/c-0123456789abcdef01234567.jpg"})", "application/json", nullptr, 422,
       "not one of TMDB's posters for this", ""},
      {"a path TMDB does not list", "PUT", base + "/poster", R"({"tmdbPath":"/other.jpg"})",
       "application/json", nullptr, 422, "not one of TMDB's posters for this", ""},
      {"a malformed path", "PUT", base + "/poster", R"({"tmdbPath":"/a/b.jpg"})",
       "application/json", nullptr, 422, "not one of TMDB's posters for this", ""},
      {"not an admin", "PUT", base + "/poster", R"({"tmdbPath":"/alien-plain.jpg"})",
       "application/json", &person_, 403, "", ""},
      {"not an admin listing", "GET", base + "/posters", "", "", &person_, 403, "", ""},
      {"a missing movie", "GET", "/api/movies/9999/posters", "", "", nullptr, 404,
       "movie not found", ""},
      {"a missing show", "DELETE", "/api/shows/9999/poster", "", "", nullptr, 404, "show not found",
       ""},
      {"a missing season", "GET", "/api/seasons/9999/posters", "", "", nullptr, 404,
       "season not found", ""},
      {"a private link", "PUT", base + "/poster", R"({"url":"http://192.168.1.10/p.jpg"})",
       "application/json", nullptr, 422,
       "That link points to this network, which isn't allowed. Upload the picture instead.", ""},
      {"an ftp link", "PUT", base + "/poster", R"({"url":"ftp://example.com/p.jpg"})",
       "application/json", nullptr, 422, "That link must start with http:// or https://.",
       "could not get the picture: the link must start with http:// or https://"},
      {"a file link", "PUT", base + "/poster", R"({"url":"file:///etc/passwd"})",
       "application/json", nullptr, 422, "That link must start with http:// or https://.",
       "could not get the picture: the link must start with http:// or https://"},
      {"a gopher link", "PUT", base + "/poster", R"({"url":"gopher://example.com/1"})",
       "application/json", nullptr, 422, "That link must start with http:// or https://.",
       "could not get the picture: the link must start with http:// or https://"},
      {"a link answering 404", "PUT", base + "/poster",
       R"({"url":")" + host.url("/gone.jpg") + R"("})", "application/json", nullptr, 502,
       "We couldn't get a picture from that link.",
       "could not get the picture: the host answered 404 Not Found"},
      {"a link to a page", "PUT", base + "/poster",
       R"({"url":")" + host.url("/page.html") + R"("})", "application/json", nullptr, 422,
       "That file isn't a picture we can use (JPEG, PNG or WebP).", ""},
      {"an uploaded page", "POST", base + "/poster/upload", "<html></html>",
       "application/octet-stream", nullptr, 422,
       "That file isn't a picture we can use (JPEG, PNG or WebP).", ""},
      {"an upload of a GIF", "POST", season + "/poster/upload", artwork::testing::gif(),
       "application/octet-stream", nullptr, 422,
       "That file isn't a picture we can use (JPEG, PNG or WebP).", ""},
      {"an upload over 20 MiB", "POST", base + "/poster/upload", over, "application/octet-stream",
       nullptr, 413, "request body is too large", ""},
      {"an upload sent as JSON", "POST", base + "/poster/upload", "{}", "application/json", nullptr,
       415, "the request body must be sent as application/octet-stream", ""},
      {"an empty upload", "POST", base + "/poster/upload", "", "application/octet-stream", nullptr,
       422, "validation failed", ""},
  };
  // Subscribed before the first case, so an event from any of them would be found after the loop.
  auto sub = bus_.subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent r = call(c.method, c.target, c.body, c.type, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json().at("detail"), json::value(c.detail)) << r.body;
    }
    if (!c.error.empty()) {
      ASSERT_EQ(r.json().at("errors").as_array().size(), 1u) << r.body;
      EXPECT_EQ(r.json().at("errors").at(0).at("message"), json::value(c.error));
    }
  }
  EXPECT_TRUE(changed(sub).empty());
  EXPECT_EQ(history_poster(), "/alien.jpg");
  auto m = q_->get_movie(ctx_, alien_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->poster_path.value_or(""), "/alien.jpg");
  EXPECT_EQ(m->poster_source, "");
  // The folder may never have been made, and is_empty throws for a missing path, so exists is
  // asked first.
  EXPECT_FALSE(fs::exists(store_.dir()) && !fs::is_empty(store_.dir()));
}

TEST_F(Posters, WithoutAStoreLinksAndUploadsAre503) {
  build(/*with_store=*/false);
  const std::string base = movie_base(alien_);
  Sent link = call("PUT", base + "/poster", R"({"url":"https://example.com/p.jpg"})");
  EXPECT_EQ(link.status, 503);
  EXPECT_EQ(link.json().at("detail"), "this server keeps no pictures of its own");
  // The PNG is a valid one, so the 503 comes from the missing store and not from the content.
  Sent up = upload(base, artwork::testing::png(artwork::testing::plain(4, 4, 0, 0, 0)));
  EXPECT_EQ(up.status, 503);
}

TEST_F(Posters, TmdbFailuresShowNoKey) {
  // Twenty failing replies, to cover both the listing and the choice below. The listing still
  // answers 200 with tmdbAvailable false, but a choice needs the list to check the path and ends
  // in 502.
  fake_.script("/movie/348/images",
               std::vector<httpx::FakeReply>(20, tmdb::FakeTmdb::problem(500)));
  const std::string base = movie_base(alien_);
  Sent listed = call("GET", base + "/posters");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json().at("tmdbAvailable"), false);
  Sent chose = call("PUT", base + "/poster", R"({"tmdbPath":"/alien-plain.jpg"})");
  EXPECT_EQ(chose.status, 502) << chose.body;
  EXPECT_EQ(chose.body.find(kKey), std::string::npos) << chose.body;
  EXPECT_EQ(listed.body.find(kKey), std::string::npos);
  ASSERT_EQ(logs_->count("could not list TMDB's posters"), 1);
  for (const auto& rec : logs_->records()) {
    // Joins the message with its text attributes, since an error's wording, where a request's
    // address with the key could slip in, is logged as an attribute.
    std::string line = rec.message;
    for (const auto& a : rec.attrs)
      if (const auto* text = std::get_if<std::string>(&a.value)) line += " " + *text;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

// A picture TMDB's image host would not give (here it is out of reach) is
// answered 502 with its reason, and logged as TMDB's doing: a warning in
// those words, not an error line of this server's.
TEST_F(Posters, APictureTheImageHostWouldNotGiveIsAWarningInWords) {
  // Nothing is expected to listen on port 1 of this machine, so the connection fails without any
  // outside host being involved.
  images::Cache away{{.dir = images_dir_, .base_url = "http://127.0.0.1:1/t/p"}};
  Deps d = deps();
  d.log = logger_;
  d.images = away.handler();
  frame_ = New(std::move(d));
  Sent s = call("GET", "/api/images/w92/missing.jpg", "", "");
  EXPECT_EQ(s.status, 502) << s.body;
  ASSERT_TRUE(s.body.starts_with("image unavailable: ")) << s.body;
  EXPECT_EQ(logs_->count("request failed"), 0);
  ASSERT_EQ(logs_->count("request refused"), 1);
  for (const auto& rec : logs_->records()) {
    if (rec.message != "request refused") continue;
    EXPECT_EQ(rec.level, static_cast<int>(log::Level::Warn));
    std::string err;
    for (const auto& a : rec.attrs)
      if (a.key == "err")
        if (const auto* text = std::get_if<std::string>(&a.value)) err = *text;
    // The body is the logged reason plus a line break, so whoever reads the log sees the same
    // words as the client.
    EXPECT_EQ(err + "\n", s.body);
  }
}

}  // namespace
}  // namespace vc::api
