// The MDBList and import sources as the list service fetches them: what a
// stored list becomes, and what a failing one leaves behind.
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "lists/service.h"
#include "mdblist/client.h"
#include "mdblist/fake_mdblist.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

// The fake server and the client under test are given this same key. The text is distinctive, so a
// search of error and log text for it can't match by chance.
constexpr std::string_view kMdbKey = "mdb-key-0123456789";

// Joins a real Service to fake MDBList and TMDB servers through real clients. The log goes to a
// recorder, so a test can check what a failed fetch wrote there as well as what it stored.
class ListSourcesTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    std::tie(log_, rec_) = testing::LogRecorder::make();
    mdb_ = mdblist::Client::create(
        {.key = std::string(kMdbKey),
         .base_url = mdb_fake_.base_url(),
         .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 100, clock_),
         .clock = &clock_});
    service_ = std::make_unique<Service>(
        *q_, ServiceOptions{.tmdb = tmdb_.get(), .mdb = *mdb_, .log = log_, .clock = &clock_});
  }
  // Stores a list through the service's own create, with a source URL already set. A test can then
  // tell a fetch that brings a new URL from one that brings none.
  db::MediaList stored(std::string_view kind, Params p, std::string media_type,
                       std::vector<Entry> entries = {}) {
    auto l = service_->create(ctx_,
                              db::NewMediaList{.screen = "home",
                                               .name = "A list",
                                               .source_kind = std::string(kind),
                                               .params = encode(p),
                                               .media_type = std::move(media_type),
                                               .entry_limit = 50,
                                               .source_url = "https://example.org/kept"},
                              entries);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : db::MediaList{};
  }
  // Everything a failing fetch leaves where people or logs can read it.
  std::string readable(const Service::Fetched& f) {
    // Joins the returned error, the error stored in the row, and each log record's message and
    // text attributes. Attributes of other types are skipped.
    std::string all = f.error ? f.error->message() : "";
    all += " " + f.list.error.value_or("");
    for (const auto& r : rec_->records()) {
      all += " " + r.message;
      for (const auto& a : r.attrs)
        if (const auto* s = std::get_if<std::string>(&a.value)) all += " " + *s;
    }
    return all;
  }

  // Members are built in this order and destroyed in reverse. The fakes and the clock must come
  // before the clients that take their addresses, and the service comes last because it is given
  // pointers to the others.
  mdblist::FakeMdblist mdb_fake_{mdblist::FakeMdblist::Options{.key = std::string(kMdbKey)}};
  tmdb::FakeTmdb tmdb_fake_;
  testing::FakeClock clock_{Time::from_civil(2026, 3, 5, 7, 0, 0)};
  std::unique_ptr<tmdb::Client> tmdb_ =
      tmdb::Client::new_with({.key = "k", .base_url = tmdb_fake_.base_url(), .backoff = 1ms});
  std::unique_ptr<mdblist::Client> mdb_;
  log::Logger log_{nullptr};
  std::shared_ptr<testing::LogRecorder> rec_;
  std::unique_ptr<Service> service_;
};

TEST_F(ListSourcesTest, AnMdblistListIsFetchedAndItsFailureNeverShowsTheKey) {
  EXPECT_TRUE(service_->ready("mdblist").ready);
  EXPECT_EQ(service_->source_name(db::MediaList{.source_kind = "mdblist"}), "MDBList");
  const db::MediaList l = stored("mdblist", {.ref = "demo/top-films"}, "movie");
  auto got = service_->fetch(ctx_, l.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(got->error) << got->error->message();
  // The address stored at creation has been replaced by the one the source returned.
  EXPECT_EQ(got->list.source_url, "https://mdblist.com/lists/demo/top-films");
  auto entries = service_->entries(ctx_, l.id);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].tmdb_id, 348);

  // MDBList gone: the transport failure names the address with the key in it.
  mdb_fake_.stop();
  auto failed = service_->fetch(ctx_, l.id);
  // The outer result still succeeds when the source fails. The source's failure is carried in the
  // error field, beside the list as it was stored afterwards.
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->list.error.value_or(""), "Couldn't fetch the list; it is tried again later");
  const std::string text = readable(*failed);
  EXPECT_EQ(text.find(kMdbKey), std::string::npos) << text;
  // Shows that the log text really was gathered. Without this, the missing key above could merely
  // mean that nothing was recorded.
  EXPECT_NE(text.find("list fetch failed"), std::string::npos) << text;
}

TEST_F(ListSourcesTest, AnImportIsRefreshedFromItsStoredEntries) {
  EXPECT_EQ(service_->source_name(
                db::MediaList{.source_kind = "import", .params = encode({.format = "letterboxd"})}),
            "a Letterboxd export");
  // The first entry has a TMDB id but an outdated title, and the second has no id and a title that
  // TMDB won't match. Together they cover an entry that is refreshed and one that is left alone.
  const db::MediaList l =
      stored("import", {.format = "imdb"}, "all",
             {{.rank = 1, .media_type = "movie", .tmdb_id = 348, .title = "Old title"},
              {.rank = 2, .media_type = "movie", .title = "Never found", .year = 1990}});
  auto got = service_->fetch(ctx_, l.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(got->error) << got->error->message();
  // An import brings no address of its own, so the stored one stays.
  EXPECT_EQ(got->list.source_url, "https://example.org/kept");
  auto entries = service_->entries(ctx_, l.id);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // The title and year now come from TMDB, looked up by id 348. The stored entry had "Old title"
  // and no year.
  EXPECT_EQ((*entries)[0].title, "Alien");
  EXPECT_EQ((*entries)[0].year, 1979);
  EXPECT_EQ((*entries)[1].title, "Never found");
  // An entry without a match is kept, in its place, with id 0. Dropping it would lose part of the
  // person's import.
  EXPECT_EQ((*entries)[1].tmdb_id, 0);
}

}  // namespace
}  // namespace vc::lists
