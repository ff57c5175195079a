/*
 * Checks how titles get their sort keys, how typed sort titles are cleaned, and how a change to a
 * sort title or to the article switch is stored and announced. The first three tests work on plain
 * values. The others share a fixture that builds a server frame over a test database, with an
 * admin, a viewer, a movie and a show, and an event bus. Two of them drain a subscription after
 * each step to see exactly what was announced; the last goes through real sockets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "access/service.h"
#include "api/frame.h"
#include "api/frame/sort_title_edits.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "catalogue/title_order.h"
#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "http/server.h"
#include "settings/store.h"
#include "sorting/sorting.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;

// The movie and the show share id 7 but have different sort titles, so a lookup that ignored the
// kind would fail here.
TEST(TitleOrder, KeysTitlesByStoredSortTitleElseByTheArticleSwitch) {
  catalogue::TitleOrder skipping{
      .skip = true,
      .movies = std::unordered_map<int64_t, std::string>{{7, "Matrix 1"}},
      .shows = std::unordered_map<int64_t, std::string>{{7, "The Tonight Show"}}};
  // A copy with only the switch turned, so any difference between the two results comes from the
  // switch.
  catalogue::TitleOrder keeping = skipping;
  keeping.skip = false;
  struct Case {
    std::string kind;
    int64_t id;
    std::string title;
    std::string skipped;  // with articles left out
    std::string kept;     // with articles kept
  };
  // An article goes only when it is a whole first word, in any case, and only once: "Theory"
  // stays, "THE END" gives "END", and "The The Matrix" gives "The Matrix". A leading space is
  // enough to keep it.
  const Case cases[] = {
      {"movie", 1, "The Matrix", "Matrix", "The Matrix"},
      {"movie", 1, "A Quiet Place", "Quiet Place", "A Quiet Place"},
      {"movie", 1, "An Education", "Education", "An Education"},
      {"movie", 1, "THE END", "END", "THE END"},
      {"movie", 1, "Theory", "Theory", "Theory"},
      {"movie", 1, "Anatomy", "Anatomy", "Anatomy"},
      {"movie", 1, " The Matrix", " The Matrix", " The Matrix"},
      {"movie", 1, "The The Matrix", "The Matrix", "The The Matrix"},
      // A stored sort title is used exactly as typed, article and all.
      {"movie", 7, "The Matrix Reloaded", "Matrix 1", "Matrix 1"},
      {"show", 7, "Tonight", "The Tonight Show", "The Tonight Show"},
      // A show's sort title is not a movie's, and other kinds have none.
      {"show", 1, "The Wire", "Wire", "The Wire"},
      {"unmatched", 7, "The Thing", "Thing", "The Thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.title);
    EXPECT_EQ(skipping.of(c.kind, c.id, c.title), c.skipped);
    EXPECT_EQ(keeping.of(c.kind, c.id, c.title), c.kept);
  }
  // Only the switch loaded: no sort title is read.
  catalogue::TitleOrder switch_only{.skip = true};
  // The movies map is unset here, so id 7 falls back to its own title less the article instead of
  // "Matrix 1".
  EXPECT_EQ(switch_only.of("movie", 7, "The Matrix Reloaded"), "Matrix Reloaded");
}

TEST(TitleOrder, FillsAnyTitledItemAndComparesWithoutCase) {
  // Local to this test, so sort_titles has to work from the member names alone and not from a
  // catalogue type.
  struct Item {
    std::string kind;
    int64_t id = 0;
    std::string title;
    std::string sort_title;
  };
  std::vector<Item> items = {{"movie", 1, "The Zoo", ""}, {"show", 2, "apple", ""}};
  catalogue::sort_titles(items, catalogue::TitleOrder{.skip = true});
  EXPECT_EQ(items[0].sort_title, "Zoo");
  EXPECT_EQ(items[1].sort_title, "apple");
  // Plain byte order would put "Zoo" first, as "Z" is 0x5A and "a" is 0x61; this holds only when
  // case is folded.
  EXPECT_TRUE(catalogue::title_before(items[1].sort_title, items[0].sort_title));
  EXPECT_FALSE(
      catalogue::title_before("Éclair", "apple"));  // by code point, after the ASCII letters
}

TEST(CleanSortTitle, TrimsAndRefusesLongOrControlText) {
  const std::string too_long = "A sort title can be 200 characters at most.";
  const std::string control = "A sort title can't hold line breaks or other control characters.";
  std::string two_byte_200;
  // Each of these characters takes two bytes in UTF-8, so the text is 400 bytes long and passes
  // only if the limit counts characters. One more "e" makes 201 and is refused.
  for (int i = 0; i < 200; ++i) two_byte_200 += "\u00e9";
  struct Case {
    std::string name;
    std::string typed;
    std::string cleaned;
    std::string refusal;
  };
  // Ends are trimmed before control characters are looked for: "Matrix\n" is accepted as "Matrix",
  // while the same line break inside the word is refused. An empty refusal marks a case that must
  // succeed, which keeps "cleaned to nothing" apart from "refused".
  const Case cases[] = {
      {"surrounding spaces", "  Matrix, The  ", "Matrix, The", ""},
      {"spaces only clear it", "   ", "", ""},
      {"Unicode spaces are trimmed too", "\u3000Matrix\u00a0", "Matrix", ""},
      {"200 two-byte characters", two_byte_200, two_byte_200, ""},
      {"201 characters", two_byte_200 + "e", "", too_long},
      {"a line break at an end is trimmed", "Matrix\n", "Matrix", ""},
      {"a tab inside", "Mat\trix", "", control},
      {"a line break inside", "Mat\nrix", "", control},
      {"a C1 control inside", "Mat\u0085rix", "", control},
      {"DEL inside", "Mat\x7frix", "", control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = clean_sort_title(c.typed);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.cleaned);
    } else {
      ASSERT_FALSE(r.has_value());
      // Stops the test if the error is no problem, since the next lines read through the pointer.
      ASSERT_NE(as_problem(r.error()), nullptr);
      EXPECT_EQ(as_problem(r.error())->status, 422);
      EXPECT_EQ(as_problem(r.error())->detail, c.refusal);
    }
  }
}

class SortTitles : public testing::ServerDb {
 protected:
  // The base class goes first, as everything built here needs the queries it sets up. The same
  // auth service makes the tokens below and backs the frame's sign-in, which is why the router
  // accepts them.
  void SetUp() override {
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    store_ = std::make_unique<settings::Store>(*q_);
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    Deps d = server_set();
    d.auth_service = service_;
    d.auth = std::make_shared<ServiceSignIn>(service_);
    // The frame gets bare pointers to the access service, the bus and the clock; the fixture keeps
    // owning them.
    d.access = limits_.get();
    d.bus = &bus_;
    d.clock = &clock_;
    frame_ = New(std::move(d));
    admin_ = sign_in("owner", true);
    person_ = sign_in("viewer", false);
    movies_ = library("movie", "/media/movies");
    shows_ = library("tv", "/media/tv");
    movie_ = movie(movies_, 603, "The Matrix").id;
    show_ = show(shows_, 1399, "Game of Thrones").id;
  }

  // Returns a token for a new user. A function with a return value can't use ASSERT, so a failure
  // to create the user is recorded and an empty token returned; a session that fails gives an
  // empty token as well.
  std::string sign_in(std::string_view name, bool admin) {
    auto u = service_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    if (!u) return "";
    auto g = service_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    return g ? g->token : "";
  }

  // Calls the router's handler directly, with no socket between.
  Sent put(const std::string& path, const std::string& body, const std::string& token) {
    return run(frame_.router->handler(), {.method = "PUT",
                                          .target = path,
                                          .headers = {{"Authorization", "Bearer " + token},
                                                      {"Content-Type", "application/json"}},
                                          .body = body});
  }

  // The library ids of the library.changed events published so far.
  std::vector<int64_t> changed(events::Subscription& sub) {
    std::vector<int64_t> ids;
    // Takes events off the subscription, so each call sees only those published since the last
    // one. Other event types are taken off too and dropped.
    while (auto e = sub.try_next()) {
      if (e->type == events::kLibraryChanged)
        ids.push_back(e->data->at("libraryId").to_number<int64_t>());
    }
    return ids;
  }

  // Members are destroyed in reverse order, so frame_ goes before the bus, the access service and
  // the clock it points to. Keep it declared after them.
  vc::testing::FakeClock clock_;
  std::unique_ptr<access::Service> limits_;  // the viewer link reads the signed-in's limits
  std::shared_ptr<auth::Service> service_;
  std::unique_ptr<settings::Store> store_;
  events::Bus bus_;
  Frame frame_;
  std::string admin_;
  std::string person_;
  int64_t movies_ = 0;
  int64_t shows_ = 0;
  int64_t movie_ = 0;
  int64_t show_ = 0;
};

// The cases run in order on one database. The show is given "Thrones" and then cleared, while the
// movie keeps "Matrix 1" because every later request on it is refused; the checks after the loop
// rely on both.
TEST_F(SortTitles, AnAdminSetsAndClearsThemAndTheLibraryHearsOfIt) {
  auto sub = bus_.subscribe();
  const std::string m = "/api/movies/" + std::to_string(movie_) + "/sort-title";
  const std::string s = "/api/shows/" + std::to_string(show_) + "/sort-title";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string token;
    int status;
    json::value answer;  // of a success; the detail of a refusal
    std::vector<int64_t> events;
  };
  // One character over the 1000 the body's schema allows, so the schema refuses it before the
  // 200-character rule is reached. Its case has a null answer, which means only the status is
  // compared.
  const std::string long_title(1001, 'x');
  const Case cases[] = {
      {"a movie's",
       m,
       R"({"sortTitle":"  Matrix 1 "})",
       admin_,
       200,
       json::object{{"sortTitle", "Matrix 1"}},
       {movies_}},
      {"a show's",
       s,
       R"({"sortTitle":"Thrones"})",
       admin_,
       200,
       json::object{{"sortTitle", "Thrones"}},
       {shows_}},
      {"cleared by spaces", s, R"({"sortTitle":"   "})", admin_, 200, json::object{}, {shows_}},
      {"not an admin", m, R"({"sortTitle":"x"})", person_, 403, "admin only", {}},
      {"an unknown movie",
       "/api/movies/999/sort-title",
       R"({"sortTitle":"x"})",
       admin_,
       404,
       "movie not found",
       {}},
      {"an unknown show",
       "/api/shows/" + std::to_string(show_ + 1000) + "/sort-title",
       R"({"sortTitle":"x"})",
       admin_,
       404,
       "show not found",
       {}},
      {"control characters",
       m,
       R"({"sortTitle":"a\tb"})",
       admin_,
       422,
       "A sort title can't hold line breaks or other control characters.",
       {}},
      {"over the schema's cap",
       m,
       R"({"sortTitle":")" + long_title + R"("})",
       admin_,
       422,
       nullptr,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent r = put(c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json(), c.answer);
    } else if (c.answer.is_string()) {
      EXPECT_EQ(r.json().at("detail"), c.answer);
    }
    // Compared after refusals as well, where the list must be empty: a request that changed
    // nothing may not announce anything.
    EXPECT_EQ(changed(sub), c.events);
  }
  // What was stored is what the title order reads.
  auto order = catalogue::load_title_order(ctx_, *q_, nullptr);
  ASSERT_TRUE(order.has_value()) << order.error().message();
  EXPECT_EQ(order->of("movie", movie_, "The Matrix"), "Matrix 1");
  // The cleared sort title counts as none, so the show is listed by its title again and is absent
  // from the map checked below.
  EXPECT_EQ(order->of("show", show_, "Game of Thrones"), "Game of Thrones");
  EXPECT_EQ(order->movies->size(), 1u);
  EXPECT_TRUE(order->shows->empty());
  // Other sorts read the switch only.
  auto by_date = catalogue::title_order_for(ctx_, "added", *q_, nullptr);
  ASSERT_TRUE(by_date.has_value());
  EXPECT_FALSE(by_date->movies.has_value());
  // The stored "Matrix 1" plays no part here. A null article switch counts as leaving articles
  // out, which gives "Matrix".
  EXPECT_EQ(by_date->of("movie", movie_, "The Matrix"), "Matrix");
}

// The switch starts on with nothing stored, and each step builds on the one before. Asking for the
// value it already has writes nothing, so the first step leaves the store empty. A real change is
// announced with library id 0.
TEST_F(SortTitles, TheArticleSwitchIsStoredBeforeItChangesAndAnnouncedOnlyOnAChange) {
  auto articles = sorting::new_articles(true);
  auto sub = bus_.subscribe();
  struct Step {
    std::string name;
    bool skip;
    std::string stored;  // "" when nothing is stored
    std::vector<int64_t> events;
  };
  const Step steps[] = {
      {"already leaving articles out", true, "", {}},
      {"keep them", false, "0", {0}},
      {"keep them again", false, "0", {}},
      {"leave them out", true, "1", {0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(save_sort_skips_articles(ctx_, s.skip, *store_, articles.get(), &bus_));
    EXPECT_EQ(articles->skip(), s.skip);
    // The empty fallback is what tells "nothing stored" from a stored "0" or "1".
    auto stored = store_->get(ctx_, "sort.skip_articles", "");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, s.stored);
    EXPECT_EQ(changed(sub), s.events);
  }
  // Without a store nothing changes.
  auto st = save_sort_skips_articles(ctx_, false, no_settings(), articles.get(), &bus_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(as_problem(st.error())->status, 503);
  // Still on, as the last step above left it.
  EXPECT_TRUE(articles->skip());
  // A failed store leaves the switch as it was and sends nothing.
  pool_->close();
  // Closing the pool makes the write fail. The switch is on and off is asked for, so this is a
  // real change that has to reach the store. It stays last because the database can't be used
  // afterwards.
  EXPECT_FALSE(save_sort_skips_articles(ctx_, false, *store_, articles.get(), &bus_));
  EXPECT_TRUE(articles->skip());
  EXPECT_TRUE(changed(sub).empty());
}

// A client of the server on loopback: one connection, raw HTTP/1.1.
class LoopbackClient {
 public:
  // A constructor can't report failure to the test, so a failed connect is remembered and makes
  // send return false.
  explicit LoopbackClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  // One write has to take the whole text; a partial one counts as failure.
  bool send(const std::string& text) {
    return connected_ &&
           ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Reads until the text holds want; false when the connection ends first.
  bool read_until(std::string_view want) {
    char buf[4096];
    // Searches all the text received so far and not just the newest bytes, so a match split over
    // two reads is still found.
    while (got_.find(want) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero means the other side closed the connection and a negative number an error; both end
      // the wait.
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string got_;
};

TEST_F(SortTitles, AnEventStreamClientHearsOfASortTitleSetOverHttp) {
  // The options name no port, so the test asks the server which one it got.
  auto server = http::Server::create(
      {.host = "127.0.0.1"},
      [this](Request& req, http::ResponseWriter& w) { frame_.router->serve(req, w); });
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const uint16_t port = (*server)->port();
  {
    // The inner block closes both connections before the server is shut down.
    LoopbackClient stream(port);
    ASSERT_TRUE(
        stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    admin_ + "\r\n\r\n"));
    // The first ping shows that the stream is being served. A PUT sent sooner could publish its
    // event before anyone is subscribed.
    ASSERT_TRUE(stream.read_until("event: ping")) << stream.got();
    LoopbackClient admin(port);
    const std::string body = R"({"sortTitle":"Matrix 1"})";
    ASSERT_TRUE(admin.send("PUT /api/movies/" + std::to_string(movie_) +
                           "/sort-title HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           admin_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    // The new sort title comes back in the response body, after the status line, so once it is
    // found the status can be checked.
    ASSERT_TRUE(admin.read_until("Matrix 1")) << admin.got();
    EXPECT_TRUE(admin.got().starts_with("HTTP/1.1 200")) << admin.got();
    ASSERT_TRUE(stream.read_until("event: library.changed")) << stream.got();
    ASSERT_TRUE(stream.read_until("}")) << stream.got();
    // The event must name the movie's library, which shows that a change made on one connection
    // reaches a client on another.
    EXPECT_NE(stream.got().find(R"("libraryId":)" + std::to_string(movies_)), std::string::npos)
        << stream.got();
  }
  (void)(*server)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace vc::api
