// The preview of a list before it is made, through the API with the real
// list service against the fake TMDB and MDBList.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/lists/media_list_routes.h"
#include "api/signed_in_frame.h"
#include "lists/service.h"
#include "mdblist/client.h"
#include "mdblist/fake_mdblist.h"
#include "tmdb/fake_tmdb.h"

namespace vc::api {
namespace {

using testing::Deps;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// Builds a frame whose TMDB and MDBList clients point at local fakes, so a test can count what was
// sent upstream. Ana is an ordinary member and boss an admin, which matters because admins are
// exempt from the fetch limits and see past personal ones.
class MediaListPreviewRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    mdb_ = mdblist::Client::create(
        {.key = "demo",
         .base_url = mdb_fake_.base_url(),
         .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 100, clock_),
         .clock = &clock_});
    // The service and the frame below get the same two clients, so request counts on the fakes
    // cover both paths.
    service_ = std::make_shared<lists::Service>(
        *q_, lists::ServiceOptions{.tmdb = tmdb_.get(), .mdb = *mdb_, .clock = &clock_});
    Deps d = deps();
    d.tmdb = tmdb_.get();
    d.mdblist = mdb_.get();
    d.lists = service_;
    // The frame is made last, once the deps hold the clients and the service; replacing them in d
    // afterwards would not reach it.
    frame_ = New(std::move(d));
    ana_ = account("ana", false, ana_token_);
    boss_ = account("boss", true, boss_token_);
    films_ = library("movie", "Films");
  }

  Sent preview(const std::string& token, const std::string& body) {
    TestRequest r{.method = "POST", .target = "/api/lists/preview", .body = body};
    r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    return run(frame_.router->handler(), r);
  }
  // The text goes through the JSON serializer so its line breaks and quotes arrive escaped. The
  // extra is pasted in raw after the source, so it must bring its own leading comma, as in
  // ,"limit":10.
  static std::string import_body(const std::string& text, std::string_view extra = "") {
    json::object src{{"kind", "import"}, {"text", text}};
    return fmt::format(R"({{"mediaType":"all","source":{}{}}})", json::serialize(src), extra);
  }
  // Falls back to the whole body when the answer has no detail, so a failed comparison shows what
  // came instead.
  static std::string detail(const Sent& s) {
    return s.json().is_object() && s.json().as_object().contains("detail")
               ? std::string(s.json().as_object().at("detail").as_string())
               : s.body;
  }
  // "rank title" of each item.
  static std::vector<std::string> shown(const Sent& s) {
    std::vector<std::string> out;
    const json::value body = s.json();
    for (const auto& i : body.at("items").as_array())
      out.push_back(
          fmt::format("{} {}", i.at("rank").as_int64(), std::string(i.at("title").as_string())));
    return out;
  }
  // A missing key reads as 0, so an expected 0 also holds where the answer leaves the field out.
  static int64_t num(const Sent& s, std::string_view key) {
    // The parsed document needs a name here because v points into it.
    const json::value body = s.json();
    const auto* v = body.as_object().if_contains(key);
    return v ? v->as_int64() : 0;
  }

  // Order matters: each fake is declared before the client that reads its address, and the clients
  // before the service that borrows them. Destruction runs the other way, so the frame and the
  // service go first and the fakes last.
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> tmdb_ = tmdb::Client::new_with(
      {.key = "secret-key", .base_url = fake_.base_url(), .backoff = std::chrono::microseconds(1)});
  mdblist::FakeMdblist mdb_fake_;
  std::unique_ptr<mdblist::Client> mdb_;
  std::shared_ptr<lists::Service> service_;
  Frame frame_;
  std::string ana_token_, boss_token_;
  int64_t ana_ = 0, boss_ = 0, films_ = 0;
};

// The text is 120 ID lines that the fake TMDB does not know. All of them count in total and
// notFound, while the items stop at the 50 a preview shows.
TEST_F(MediaListPreviewRoutes, AnImportIsCachedByItsTextAndLimitAndNeverKeyedByTheText) {
  std::string text;
  for (int i = 1; i <= 120; ++i) text += fmt::format("tt{:07d}\n", i);
  const Sent first = preview(ana_token_, import_body(text, R"(,"limit":120)"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(num(first, "total"), 120);
  EXPECT_EQ(num(first, "notFound"), 120);
  EXPECT_EQ(num(first, "inLibrary"), 0);
  EXPECT_EQ(first.json().at("items").as_array().size(), 50u);
  EXPECT_EQ(first.json().at("format").as_string(), "lines");
  EXPECT_FALSE(first.json().at("items").at(0).at("found").as_bool());
  // One request per line was needed to learn that none is known, which makes this count a good
  // witness for the cache: a second lookup of the same text would raise it.
  const size_t asked = fake_.request_count();
  EXPECT_EQ(asked, 120u);

  // Anyone's same preview comes from the cache.
  const Sent again = preview(boss_token_, import_body(text, R"(,"limit":120)"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(fake_.request_count(), asked);

  // Another limit or another text is another preview.
  const Sent fewer = preview(ana_token_, import_body(text, R"(,"limit":10)"));
  ASSERT_EQ(fewer.status, 200);
  EXPECT_EQ(num(fewer, "total"), 10);
  const Sent other = preview(ana_token_, import_body(text + "Alien (1979)\n", R"(,"limit":120)"));
  ASSERT_EQ(other.status, 200);
  EXPECT_GT(fake_.request_count(), asked);

  // The key must tell apart every text and limit without carrying the text itself. One added space
  // changes it, yet a one-letter text gives the same length, since a SHA-256 digest in hex is 64
  // characters for any input.
  const lists::Params p{.text = text};
  const std::string key = preview_key("import", "all", 120, p);
  EXPECT_EQ(key.find("tt0000001"), std::string::npos) << key;
  EXPECT_NE(key, preview_key("import", "all", 120, {.text = text + " "}));
  EXPECT_NE(key, preview_key("import", "all", 119, p));
  EXPECT_EQ(key.size(), preview_key("import", "all", 120, {.text = "x"}).size());
}

// Cached answers must be free and misses must be paid for. Ana makes the requests because an admin
// would be exempt and the allowance would not show.
TEST_F(MediaListPreviewRoutes, TheMdblistAllowanceIsChargedOnlyOnAMiss) {
  // A limit of 0 leaves the field out, which the server stores as 50. That preview therefore has a
  // key of its own, apart from those of limits 1 to 20 used below.
  const auto body = [](int limit) {
    return fmt::format(
        R"({{"mediaType":"movie","source":{{"kind":"mdblist","ref":"demo/top-films"}}{}}})",
        limit ? fmt::format(R"(,"limit":{})", limit) : "");
  };
  const Sent first = preview(ana_token_, body(0));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(shown(first), (std::vector<std::string>{"1 Aliens", "2 Alien"}));
  const size_t sent = mdb_fake_.requests().size();
  // 25 repeats are more than the allowance of 20, so charging cache hits would turn one of them
  // into a 429.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(preview(ana_token_, body(0)).status, 200);
  EXPECT_EQ(mdb_fake_.requests().size(), sent);
  // 19 more misses fill the 20; the next is refused and sends nothing.
  for (int limit = 1; limit <= 19; ++limit) ASSERT_EQ(preview(ana_token_, body(limit)).status, 200);
  // Taken after 20 paid misses, the default one and limits 1 to 19, so that the refused 21st can
  // be shown to reach MDBList not at all.
  const size_t before = mdb_fake_.requests().size();
  const Sent refused = preview(ana_token_, body(20));
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(detail(refused).find("too many MDBList fetches from your lists"), std::string::npos)
      << refused.body;
  EXPECT_EQ(mdb_fake_.requests().size(), before);
  // Cached previews still answer.
  EXPECT_EQ(preview(ana_token_, body(7)).status, 200);
}

// The same text is previewed by an admin and then by a person with rating limits and one hidden
// title. The second answer must come from the shared cache and still give no sign of what was left
// out.
TEST_F(MediaListPreviewRoutes, ALimitedPersonSeesNoneOfWhatTheirLimitsHide) {
  for (int64_t tmdb : {9001, 9002, 9003, 9004}) {
    const db::Movie m = movie_with_file(films_, tmdb, fmt::format("Owned {}", tmdb));
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE movies SET content_rating = 'PG' WHERE id = ?", m.id));
  }
  access::Limits l;
  // Setting allowed ratings makes the preview drop titles the library lacks, as their rating
  // cannot be checked. The owned films are rated PG above, so they pass.
  l.rating_band = "custom";
  l.movie_ratings = std::vector<std::string>{"PG"};
  l.show_ratings = std::vector<std::string>{"TV-PG"};
  ASSERT_TRUE(limits_->save(ctx_, ana_, boss_, l, 0));
  // Hidden by title although its PG rating is allowed, so the preview has to drop it for the title
  // rule alone.
  ASSERT_TRUE(limits_->set_title(ctx_, ana_, boss_, "movie", 9002, "hide"));

  // Ten titles of three sorts: 9001 to 9004 are in the library, 348 and 679 are known to the fake
  // TMDB but not owned, and the four 777 IDs are unknown to it. They are mixed so that gaps in the
  // ranks would show.
  std::string text;
  for (int64_t id : {348, 9001, 777001, 9002, 679, 9003, 777002, 777003, 9004, 777004})
    text += fmt::format("https://www.themoviedb.org/movie/{}\n", id);
  const Sent admin = preview(boss_token_, import_body(text));
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(num(admin, "total"), 10);
  EXPECT_EQ(num(admin, "inLibrary"), 4);
  EXPECT_EQ(num(admin, "notFound"), 4);
  EXPECT_EQ(shown(admin).at(1), "2 Owned 9001");
  EXPECT_EQ(shown(admin).at(3), "4 Owned 9002");

  const size_t asked = fake_.request_count();
  const Sent limited = preview(ana_token_, import_body(text));
  ASSERT_EQ(limited.status, 200) << limited.body;
  EXPECT_EQ(fake_.request_count(), asked);  // the admin's preview, reused
  // From ten titles the six the library lacks fall away, then the hidden 9002, which leaves three.
  // The unknown ones are dropped before they are counted, so notFound is 0, and the ranks run 1 to
  // 3 instead of 2, 6 and 9.
  EXPECT_EQ(num(limited, "total"), 3);
  EXPECT_EQ(num(limited, "inLibrary"), 3);
  EXPECT_EQ(num(limited, "notFound"), 0);
  EXPECT_EQ(shown(limited),
            (std::vector<std::string>{"1 Owned 9001", "2 Owned 9003", "3 Owned 9004"}));
}

// A library source is read from the shelves and not from TMDB, so every title in it counts as in
// the library and total equals inLibrary.
TEST_F(MediaListPreviewRoutes, ALibraryPreviewCountsWhatTheLibraryShows) {
  for (int64_t tmdb : {11, 12, 13}) movie_with_file(films_, tmdb, fmt::format("Shelf {}", tmdb));
  const auto body = [&](std::string_view extra) {
    return fmt::format(
        R"({{"mediaType":"all","source":{{"kind":"library","libraryId":{},"sort":"title"}}{}}})",
        films_, extra);
  };
  const Sent all = preview(ana_token_, body(""));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(num(all, "total"), 3);
  EXPECT_EQ(num(all, "inLibrary"), 3);
  EXPECT_EQ(shown(all), (std::vector<std::string>{"1 Shelf 11", "2 Shelf 12", "3 Shelf 13"}));
  // The entry is made from a library card, so it carries the item and is found, but has no TMDB ID
  // of its own.
  const json::value first = all.json().at("items").at(0);
  EXPECT_FALSE(first.as_object().contains("tmdbId"));
  EXPECT_TRUE(first.at("found").as_bool());
  EXPECT_TRUE(first.as_object().contains("item"));

  // The limit caps the totals as well as the items: three films with a limit of 2 count as 2.
  const Sent two = preview(ana_token_, body(R"(,"limit":2)"));
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(num(two, "total"), 2);
  EXPECT_EQ(num(two, "inLibrary"), 2);
  EXPECT_EQ(shown(two).size(), 2u);
}

// Pins the exact wording people see when a source is refused. The cases run from checks of the
// library through checks of the pasted text to refusals that concern an MDBList reference.
TEST_F(MediaListPreviewRoutes, RefusalsInTheirWords) {
  struct Case {
    std::string name, body;
    int status;
    std::string detail;
  };
  // The oversized import is one byte past the limit, the smallest that must be refused. It can be
  // answered in words only because the route accepts a body well above 1 MB.
  const std::vector<Case> cases = {
      {"no library", R"({"mediaType":"all","source":{"kind":"library"}})", 422, "choose a library"},
      {"a missing library", R"({"mediaType":"all","source":{"kind":"library","libraryId":999}})",
       422, "there is no such library to filter"},
      {"nothing pasted", import_body("   "), 422,
       "Paste the list, or choose an IMDb or Letterboxd export"},
      {"not text", import_body("# a\n"), 422,
       "The import names no titles: paste tt IDs, TMDB links or Title (Year) lines, or an IMDb "
       "or Letterboxd export"},
      {"too large", import_body(std::string(lists::kMostImportBytes + 1, 'a')), 422,
       "The import is larger than 1 MB"},
      {"a bad reference", R"({"mediaType":"movie","source":{"kind":"mdblist","ref":"a/b/c"}})", 422,
       "That isn't an MDBList list's ID, user/name, or link"},
      {"a private list",
       R"({"mediaType":"movie","source":{"kind":"mdblist","ref":"demo/private"}})", 422,
       "MDBList won't share this list with the server's key; it may be private"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all of them fail on the same lines.
    SCOPED_TRACE(c.name);
    const Sent s = preview(ana_token_, c.body);
    EXPECT_EQ(s.status, c.status) << s.body.substr(0, 300);
    EXPECT_EQ(detail(s), c.detail);
  }
}

TEST_F(MediaListPreviewRoutes, ListsMadeFromMdblistAndImportsKeepNoText) {
  TestRequest r{.method = "POST",
                .target = "/api/lists",
                .body = R"({"name":"Top","mediaType":"movie","screen":"home",)"
                        R"("source":{"kind":"mdblist","ref":"demo/top-films"}})"};
  r.headers = {{"Authorization", "Bearer " + ana_token_}, {"Content-Type", "application/json"}};
  const Sent top = run(frame_.router->handler(), r);
  ASSERT_EQ(top.status, 201) << top.body;
  EXPECT_EQ(top.json().at("entries").as_int64(), 2);
  EXPECT_EQ(top.json().at("sourceName").as_string(), "MDBList");
  EXPECT_EQ(top.json().at("sourceUrl").as_string(), "https://mdblist.com/lists/demo/top-films");

  // A title the fake TMDB does not know, distinctive enough that finding any part of it in the
  // answer means the text was echoed.
  const std::string secret = "Secret Title Nobody Else Has (1999)";
  // Only the body changes; the method, target and headers of the first request are used again.
  r.body = fmt::format(R"({{"name":"Mine","mediaType":"all","screen":"home","source":{}}})",
                       json::serialize(json::object{{"kind", "import"}, {"text", secret}}));
  const Sent mine = run(frame_.router->handler(), r);
  ASSERT_EQ(mine.status, 201) << mine.body;
  EXPECT_EQ(mine.json().at("source").at("format").as_string(), "lines");
  EXPECT_EQ(mine.json().at("sourceName").as_string(), "your list");
  EXPECT_EQ(mine.body.find("Secret Title"), std::string::npos) << mine.body;
  const int64_t id = mine.json().at("id").as_int64();
  const auto params =
      q_->query_one<std::string>(ctx_, "SELECT params FROM media_lists WHERE id = ?", id);
  ASSERT_TRUE(params);
  // The format is the one thing an import's params keep. An exact comparison catches the text
  // being stored under any key.
  EXPECT_EQ(*params, R"({"format":"lines"})");
  // The title is kept as an entry TMDB could not find; the text is gone.
  const auto title = q_->query_one<std::string>(
      ctx_, "SELECT title || '/' || coalesce(tmdb_id, 0) FROM media_list_entries WHERE list_id = ?",
      id);
  ASSERT_TRUE(title);
  // The year is split off from the title, and the 0 stands for an entry without a TMDB ID, as
  // coalesce turns null into it.
  EXPECT_EQ(*title, "Secret Title Nobody Else Has/0");
}

// An upstream 429 is the server's key running out, not this person's own allowance, so it becomes
// a 503. The wait MDBList gave is passed on unchanged.
TEST_F(MediaListPreviewRoutes, MdblistsDailyLimitIsA503WithItsWait) {
  mdb_fake_.answer_with([](const mdblist::FakeMdblist::Seen&) -> std::optional<httpx::FakeReply> {
    return httpx::FakeReply{.status = 429,
                            .headers = {{"Retry-After", "3600"}},
                            .body = R"({"error":"Daily API limit reached"})"};
  });
  const Sent s = preview(
      ana_token_, R"({"mediaType":"movie","source":{"kind":"mdblist","ref":"demo/top-films"}})");
  EXPECT_EQ(s.status, 503) << s.body;
  EXPECT_EQ(s.headers.get("Retry-After"), "3600") << s.body;
  // A failure is not kept: the next preview asks MDBList again.
  const size_t sent = mdb_fake_.requests().size();
  // An empty hook lets the fake give its usual answers again.
  mdb_fake_.answer_with({});
  const Sent again = preview(
      ana_token_, R"({"mediaType":"movie","source":{"kind":"mdblist","ref":"demo/top-films"}})");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_GT(mdb_fake_.requests().size(), sent);
}

}  // namespace
}  // namespace vc::api
