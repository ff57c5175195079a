/*
 * Runs the list service against a fake TMDB, a fake clock and a test database, and checks what it
 * leaves behind. Most tests store a list through the service, drive it with fetch, replace, want
 * or run_once, and then read the row and its entries back. The service, the TMDB client and the
 * event bus are shared through one fixture, so a second service made by a test works on the same
 * rows. Latches, a worker thread and polling cover the parts that run concurrently.
 */
#include "lists/service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <latch>

#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

// The fixture gives each test a fresh service with outside sources on. No MDBList client is
// passed, so for that kind the service behaves as if no key had been set.
class ListServiceTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    std::tie(log_, rec_) = testing::LogRecorder::make();
    service_ = make_service(false);
  }
  // Services made here share the database, client, bus, log and clock, and differ just in the
  // switch for outside sources. The callback adds to changed_ whichever of them calls it, so its
  // size counts the notices sent to this fixture.
  std::unique_ptr<Service> make_service(bool disabled) {
    return std::make_unique<Service>(
        *q_, ServiceOptions{.tmdb = tmdb_.get(),
                            .bus = &bus_,
                            .log = log_,
                            .disabled = disabled,
                            .changed = [this](const db::MediaList& l) { changed_.push_back(l.id); },
                            .clock = &clock_});
  }
  // The two times decide whether a pass picks the list up: next is when it falls due, and wanted
  // is when a screen last showed it. If creating the list fails, the test is marked failed and an
  // empty row is returned, so the caller carries on without a valid id.
  db::MediaList stored(std::string_view kind, Params p, std::optional<Time> next = std::nullopt,
                       std::optional<Time> wanted = std::nullopt, std::string media_type = "all") {
    auto l = service_->create(ctx_,
                              db::NewMediaList{.screen = "home",
                                               .name = "Favourites",
                                               .source_kind = std::string(kind),
                                               .params = encode(p),
                                               .media_type = media_type,
                                               .next_fetch_at = next,
                                               .wanted_at = wanted},
                              {});
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? *l : db::MediaList{};
  }
  // Reads the row afresh, since a MediaList held by a test is a copy that later writes don't
  // update. The id must exist, because the result is dereferenced unchecked.
  db::MediaList row(int64_t id) { return *q_->get_media_list(ctx_, id); }

  // The fake server must be built before the client that takes its address. The service is
  // declared last and so destroyed first, while the client, bus, clock and changed_ it was given
  // still exist.
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> tmdb_ =
      tmdb::Client::new_with({.key = "secret-key", .base_url = fake_.base_url()});
  events::Bus bus_;
  testing::FakeClock clock_{Time::from_civil(2026, 3, 5, 7, 0, 0)};
  log::Logger log_{nullptr};
  std::shared_ptr<testing::LogRecorder> rec_;
  std::vector<int64_t> changed_;
  std::unique_ptr<Service> service_;
};

TEST_F(ListServiceTest, ReadyAndCollectWords) {
  struct Case {
    const char* kind;
    bool disabled;
    bool key;
    bool ready;
    const char* reason;
  };
  // Import and library are ready with the switch off and no key, as they need neither. MDBList has
  // no client in either of its rows: switched off it gives the "turned off" words, and switched on
  // it asks for a key, so the switch is looked at before the key.
  const Case cases[] = {
      {"import", true, false, true, ""},
      {"library", true, false, true, ""},
      {"tmdb", false, true, true, ""},
      {"tmdb", true, true, false, "Lists from outside services are turned off on this server"},
      {"tmdb", false, false, false,
       "This server has no TMDB key; an admin can add one in Settings"},
      {"mdblist", false, true, false, "An admin can add an MDBList key in Settings \u203a Lists"},
      {"mdblist", true, true, false, "Lists from outside services are turned off on this server"},
      {"plex", false, true, false, "This server doesn't know that source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} disabled {} key {}", c.kind, c.disabled, c.key));
    // The client is shared by the services made in this loop, so the key is set anew for each case
    // and put back after the loop for the fetches further down.
    tmdb_->set_api_key(c.key ? "secret-key" : "");
    auto s = make_service(c.disabled);
    const auto r = s->ready(c.kind);
    EXPECT_EQ(r.ready, c.ready);
    EXPECT_EQ(r.reason, c.reason);
  }
  tmdb_->set_api_key("secret-key");

  auto off = make_service(true);
  auto got =
      off->collect(ctx_, "tmdb", Request{.params = {.chart = "popular"}, .media_type = "movie"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(kErrDisabled));
  // The error's own text names the setting, for logs, while ready gives a sentence without it for
  // people.
  EXPECT_EQ(describe(got.error()),
            "lists from outside services are turned off on this server (lists.enabled)");
  auto unknown = service_->collect(ctx_, "plex", {});
  EXPECT_EQ(reason_of(unknown.error()).value_or(""),
            "Choose a source: tmdb, mdblist, library or import");
  auto no_library = service_->collect(ctx_, "library", {.media_type = "movie"});
  EXPECT_EQ(reason_of(no_library.error()).value_or(""), "Choose a library");
  // A library list with an id is valid but collects nothing, because its titles are read when it
  // is shown. Success with no entries is the expected answer here, not an error.
  auto library =
      service_->collect(ctx_, "library", {.params = {.library_id = 3}, .media_type = "movie"});
  ASSERT_TRUE(library.has_value());
  EXPECT_TRUE(library->entries.empty());
  // None of the calls so far reached TMDB: the refusals come before a request is made, and the
  // library source has no need of one.
  EXPECT_EQ(fake_.request_count(), 0u);

  auto fetched = service_->collect(
      ctx_, "tmdb", {.params = {.chart = "list", .ref = "1"}, .media_type = "movie", .limit = 10});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_FALSE(fetched->entries.empty());
  for (const Entry& e : fetched->entries) EXPECT_EQ(e.media_type, "movie");
}

TEST_F(ListServiceTest, ReplaceWritesOnlyChangedEntriesAndRecordsTheFetch) {
  const std::vector<Entry> first = {
      {.rank = 1, .media_type = "movie", .tmdb_id = 348, .title = "Alien", .year = 1979},
      {.rank = 2, .media_type = "tv", .tmdb_id = 1399, .title = "Dragon Throne"},
      {.rank = 3, .media_type = "movie", .imdb_id = "tt1", .title = "Lost"}};
  // The entries cover a film with a year, a show without one, and a title known by its IMDb id
  // alone. Comparing them whole afterwards shows that each field survives being stored and read.
  auto made = service_->create(ctx_,
                               {.screen = "home",
                                .name = "Mine",
                                .source_kind = "tmdb",
                                .params = R"({"chart":"discover"})",
                                .media_type = "all",
                                .source_url = "https://old/"},
                               first);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*service_->entries(ctx_, made->id), first);
  // Puts the row in a failed state with a count of 3, so the replace below has something to clear.
  ASSERT_TRUE(q_->set_media_list_failed(ctx_, made->id, "No", clock_.now(), 3, std::nullopt));
  const db::MediaList failed = row(made->id);

  // The same entries: no entry row written (a trigger-free check: rowids stay).
  auto rowids = [&] {
    return *q_->query_all<int64_t>(ctx_, "SELECT rowid FROM media_list_entries ORDER BY rowid");
  };
  const auto before = rowids();
  const Time t1 = clock_.now();
  // False means that the entries were already the same. The fetch is recorded even so: the times
  // move on, and the failure count, error and error time are cleared.
  auto same = service_->replace(ctx_, failed, {.entries = first}, t1);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_FALSE(*same);
  EXPECT_EQ(rowids(), before);
  db::MediaList after = row(made->id);
  EXPECT_EQ(after.fetched_at, db::format_time(t1));
  // A discover list is due again after a week, so one fetched on 5 March at 07:00 is next due on
  // 12 March at 07:00. The list chart in the fetch test below is due after 24 hours instead.
  EXPECT_EQ(after.next_fetch_at, db::format_time(t1.add(24h * 7)));
  EXPECT_EQ(after.source_url, "https://old/");  // an empty URL keeps the stored one
  EXPECT_EQ(after.failures, 0);
  EXPECT_FALSE(after.error.has_value());
  EXPECT_FALSE(after.error_at.has_value());
  EXPECT_EQ(after.updated_at, failed.updated_at);

  // One changed poster path is enough to count as different, although ranks, ids and titles all
  // match.
  std::vector<Entry> second = first;
  second[1].poster_path = "/dt.jpg";
  auto differ = service_->replace(ctx_, after, {.entries = second, .url = "https://new/"}, t1);
  ASSERT_TRUE(differ.has_value());
  EXPECT_TRUE(*differ);
  EXPECT_EQ(*service_->entries(ctx_, made->id), second);
  EXPECT_EQ(row(made->id).source_url, "https://new/");

  // A failure mid-way (a rank used twice) leaves the old entries and state.
  std::vector<Entry> broken = second;
  broken.push_back(broken[0]);
  broken.back().title = "again";
  // The failing attempt uses a time an hour later. If its fetch were recorded in spite of the
  // failure, fetched_at would show t2 and the last check would catch it.
  const Time t2 = t1.add(1h);
  auto bad = service_->replace(ctx_, row(made->id), {.entries = broken}, t2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(*service_->entries(ctx_, made->id), second);
  EXPECT_EQ(row(made->id).fetched_at, db::format_time(t1));
}

// Follows one list from a first fetch through an unchanged one to three failures in a row, then
// checks the calls that are refused before any fetch starts.
TEST_F(ListServiceTest, FetchStoresTheResultOrOnlyTheDescribedFailure) {
  const db::MediaList list = stored("tmdb", {.chart = "list", .ref = "1"});
  auto got = service_->fetch(ctx_, list.id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->error);
  EXPECT_EQ(got->list.source_url, "https://www.themoviedb.org/list/1");
  EXPECT_EQ(got->list.next_fetch_at, db::format_time(clock_.now().add(24h)));
  EXPECT_FALSE(service_->entries(ctx_, list.id)->empty());
  // The callback ran once, for this list, because its entries went from none to some.
  EXPECT_EQ(changed_, std::vector<int64_t>{list.id});
  // The same answer again changes nothing, so nobody is told.
  ASSERT_TRUE(service_->fetch(ctx_, list.id));
  EXPECT_EQ(changed_.size(), 1u);

  // TMDB failing: the stored words never carry the request (its key rides
  // in the query); the entries stay; the back-off grows.
  fake_.answer_with([](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    if (r.path != "/list/1") return std::nullopt;
    return httpx::FakeReply{.status = 418, .body = "teapot"};
  });
  const size_t kept = service_->entries(ctx_, list.id)->size();
  // The count grows by one with each failure and picks the wait: 1 hour, then 6, then 24. The
  // clock stands still, and fetch is called directly, so the list can be fetched again before its
  // next_fetch_at.
  for (auto [n, back] : {std::pair{1, 1h}, {2, 6h}, {3, 24h}}) {
    SCOPED_TRACE(n);
    auto failed = service_->fetch(ctx_, list.id);
    ASSERT_TRUE(failed.has_value());
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->list.failures, n);
    // The stored words are a fixed sentence, not the error's own message, which is why nothing
    // from the request can slip into them.
    EXPECT_EQ(failed->list.error, "Couldn't fetch the list; it is tried again later");
    EXPECT_EQ(failed->list.error_at, db::format_time(clock_.now()));
    EXPECT_EQ(failed->list.next_fetch_at, db::format_time(clock_.now().add(back)));
    EXPECT_EQ(service_->entries(ctx_, list.id)->size(), kept);
  }
  EXPECT_EQ(rec_->count("list fetch failed"), 3);
  // Searches the dumped text as a whole for the client's key, so a leak into a column that no test
  // reads by name would show up too.
  const std::string dumped = dump();
  EXPECT_EQ(dumped.find("secret-key"), std::string::npos);

  // Kinds never fetched, and outside kinds while off.
  for (const char* kind : {"library", "watchlist", "tonight"}) {
    SCOPED_TRACE(kind);
    auto no = service_->fetch(ctx_, stored(kind, {.library_id = 1}).id);
    ASSERT_FALSE(no.has_value());
    EXPECT_TRUE(no.error().is(kErrNotFetched));
  }
  auto off = make_service(true);
  // This service shares the database, so the list exists and was fetched earlier. The refusal
  // comes from the switch alone.
  auto disabled = off->fetch(ctx_, list.id);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(disabled.error().is(kErrDisabled));
  auto missing = service_->fetch(ctx_, 9999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(db::kNoRows));
}

// Holds one fetch open inside the fake server to look at the service while it is busy, then
// cancels that fetch. A cancelled fetch says nothing about the source, so it must not count as a
// failure or move the next fetch.
TEST_F(ListServiceTest, OneFetchPerListAndShutdownRecordsNothing) {
  const db::MediaList list = stored("tmdb", {.chart = "list", .ref = "1"});
  // Each latch is used once: asked tells the test that the request has arrived, and release lets
  // the fake answer. Waiting on asked first means that the service is certain to be in the middle
  // of the fetch when the second one is tried.
  std::latch asked(1), release(1);
  fake_.answer_with([&](const tmdb::FakeTmdb::Seen& r) -> std::optional<httpx::FakeReply> {
    if (r.path != "/list/1") return std::nullopt;
    asked.count_down();
    release.wait();
    return httpx::FakeReply{.status = 500, .body = "{}"};
  });
  CancelSource stop(ctx_);
  std::optional<Result<Service::Fetched>> first;
  std::thread t([&] { first = service_->fetch(stop.context(), list.id); });
  asked.wait();
  EXPECT_TRUE(service_->fetching(list.id));
  auto second = service_->fetch(ctx_, list.id);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(kErrFetching));
  // Cancelling must come before the release. In the other order the 500 could reach a fetch that
  // is still live and be stored as an ordinary failure.
  stop.cancel();
  release.count_down();
  t.join();
  // The result is written on the other thread, so it is read after the join. The outer result
  // succeeds and carries the error, though the row below has none.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE((*first)->error);
  EXPECT_FALSE(service_->fetching(list.id));
  const db::MediaList after = row(list.id);
  EXPECT_EQ(after.failures, 0);
  EXPECT_FALSE(after.error.has_value());
  EXPECT_EQ(after.next_fetch_at, list.next_fetch_at);
}

TEST_F(ListServiceTest, WantWritesHourlyAndWakesForADueList) {
  const db::MediaList fresh = stored("tmdb", {.chart = "list", .ref = "1"}, clock_.now().add(3h));
  const db::MediaList due = stored("tmdb", {.chart = "list", .ref = "1"}, clock_.now());
  auto wanted = [&](int64_t id) { return row(id).wanted_at; };
  const std::string t0 = db::format_time(clock_.now());

  // The same copy is passed each time and its wanted_at stays empty, so the hourly limit can't
  // come from the argument. The second call comes 30 minutes after the first and writes nothing;
  // the third comes after 61 minutes and does.
  service_->want(ctx_, std::vector{fresh});
  EXPECT_EQ(wanted(fresh.id), t0);
  clock_.advance(30min);
  service_->want(ctx_, std::vector{fresh});
  EXPECT_EQ(wanted(fresh.id), t0);  // once an hour
  clock_.advance(31min);
  service_->want(ctx_, std::vector{fresh});
  EXPECT_EQ(wanted(fresh.id), db::format_time(clock_.now()));

  // The loop, waiting for its first pass an hour away, runs at once for a
  // due list that a screen shows.
  ServiceOptions o{
      .tmdb = tmdb_.get(), .bus = &bus_, .log = log_, .clock = &clock_, .delay = 1h, .every = 1h};
  Service looped(*q_, o);
  // The worker runs the loop on its own thread and refers to looped, so it must be stopped before
  // looped goes away. Declaring it after looped gives that order of destruction too.
  Worker w = Worker::start(ctx_, [&](const Context& c) { looped.run(c); });
  ASSERT_TRUE(testing::eventually([&] { return looped.running(); }));
  looped.want(ctx_, std::vector{due});
  // With a first pass an hour off, a fetch within 5 seconds can only come from want waking the
  // loop. The other list was due 3 hours after the start and just 61 minutes have passed, so it
  // stays unfetched.
  ASSERT_TRUE(testing::eventually([&] { return row(due.id).fetched_at.has_value(); }, 5s))
      << fmt::format("{}", fmt::join(rec_->messages(), "; "));
  EXPECT_FALSE(row(fresh.id).fetched_at.has_value());
  EXPECT_TRUE(testing::eventually([&] { return rec_->count("lists refreshed") == 1; }));

  // Every library-side event raises the generation by one; others do not.
  const uint64_t gen = looped.library_generation();
  for (const char* topic :
       {"library.changed", "scan.finished", "match.finished", "ratings.changed", "watch.changed"})
    bus_.publish(topic);
  // Five topics are published and four of them count, so the generation ends exactly 4 higher. The
  // bus delivers to the loop's thread, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return looped.library_generation() == gen + 4; }));
  w.request_stop();
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(looped.running());
}

TEST_F(ListServiceTest, APassFetchesTheTwentyMostOverdue) {
  const Time now = clock_.now();
  std::vector<int64_t> ids;
  // List i is i minutes overdue, so the most overdue are the last ones made. A pass takes 20 of
  // the 25, which are 24 down to 5, and leaves 0 to 4 for later. All were shown 13 days ago,
  // recently enough to be kept fresh.
  for (int i = 0; i < 25; ++i)
    ids.push_back(stored("tmdb", {.chart = "list", .ref = "1"}, now.add(-std::chrono::minutes(i)),
                         now.add(-24h * 13))
                      .id);
  // Shown 15 days ago: never due.
  const int64_t stale =
      stored("tmdb", {.chart = "list", .ref = "1"}, now.add(-48h), now.add(-24h * 15)).id;
  auto n = service_->run_once(ctx_);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The lists all ask TMDB for the same thing, yet each one counts: the limit and the result are
  // in lists, not in requests.
  EXPECT_EQ(*n, 20);
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row(ids[i]).fetched_at.has_value(), i >= 5);
  }
  EXPECT_FALSE(row(stale).fetched_at.has_value());

  // With outside sources off, nothing of theirs is fetched.
  auto off = make_service(true);
  clock_.advance(48h);
  EXPECT_EQ(*off->run_once(ctx_), 0);
  EXPECT_EQ(row(ids[0]).fetched_at, std::nullopt);
}

}  // namespace
}  // namespace vc::lists

namespace vc::lists {
namespace {

TEST_F(ListServiceTest, AReaderOnAnotherConnectionSeesOldOrNewEntriesNeverAMix) {
  const std::vector<Entry> old = {{.rank = 1, .media_type = "movie", .tmdb_id = 1, .title = "a"},
                                  {.rank = 2, .media_type = "movie", .tmdb_id = 2, .title = "b"}};
  const std::vector<Entry> fresh = {{.rank = 1, .media_type = "tv", .tmdb_id = 9, .title = "z"}};
  auto made = service_->create(
      ctx_, {.screen = "home", .name = "L", .source_kind = "tmdb", .media_type = "all"}, old);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::optional<Result<bool>> replaced;
  // The first read fixes what this transaction sees. It must come before the writer starts, or the
  // snapshot could already hold the new entries.
  auto st = q_->read_transaction(ctx_, [&](const db::Queries& tx) -> Status {
    const auto before = from_rows(TRY(tx.list_media_list_entries(ctx_, made->id)));
    EXPECT_EQ(before, old);
    // The writer commits on its own connection while this snapshot stays.
    std::thread writer(
        [&] { replaced = service_->replace(ctx_, *made, {.entries = fresh}, clock_.now()); });
    // Joining inside the transaction makes sure that the replace has finished before the second
    // read, which is what gives that read its meaning.
    writer.join();
    EXPECT_EQ(from_rows(TRY(tx.list_media_list_entries(ctx_, made->id))), old);
    return ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_TRUE(**replaced);
  // A read outside the transaction sees the one new entry, with nothing left over from the two old
  // ones.
  EXPECT_EQ(*service_->entries(ctx_, made->id), fresh);
}

}  // namespace
}  // namespace vc::lists

namespace vc::lists {
namespace {

// Lists asking the same of TMDB in one pass are fetched once, each storing
// the answer or the failure; a list asking anything else is its own fetch.
TEST_F(ListServiceTest, APassAsksTmdbOnceForListsThatAskTheSame) {
  const Time now = clock_.now();
  // Every list made here is an hour overdue and was shown an hour ago, so one pass takes them all.
  // Having equal due times, they start in no fixed order.
  const auto due = [&](Params p, int64_t limit = 50) {
    auto l = service_->create(ctx_,
                              db::NewMediaList{.screen = "home",
                                               .name = "Favourites",
                                               .source_kind = "tmdb",
                                               .params = encode(p),
                                               .media_type = "all",
                                               .entry_limit = limit,
                                               .next_fetch_at = now.add(-1h),
                                               .wanted_at = now.add(-1h)},
                              {});
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? l->id : 0;
  };
  const std::vector<int64_t> trending = {due({.chart = "trending-day"}),
                                         due({.chart = "trending-day"}),
                                         due({.chart = "trending-day"})};
  const std::vector<int64_t> missing = {due({.chart = "list", .ref = "1"}),
                                        due({.chart = "list", .ref = "1"})};
  // Same chart and same id as the pair above, but a limit of 20 instead of 50. The limit is part
  // of what makes two requests alike, so this one gets a fetch of its own.
  const int64_t other_limit = due({.chart = "list", .ref = "1"}, 20);
  // The first ask of list 1 finds it gone; the next is answered.
  fake_.script("/list/1", {tmdb::FakeTmdb::problem(404)});
  const auto asked = [&](std::string_view path) {
    int64_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == path;
    return n;
  };

  auto n = service_->run_once(ctx_);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Kept for the last check. If a fetch takes p pages, a shared pass asks p times and the lone
  // fetch brings it to 2p; three separate fetches would give 3p and then 4p, which isn't double.
  const int64_t trending_pages = asked("/trending/all/day");
  EXPECT_EQ(asked("/list/1"), 2) << "one ask for the two alike, one for the other limit";
  auto first = service_->entries(ctx_, trending[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->empty());
  for (int64_t id : trending) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(row(id).fetched_at.has_value());
    auto got = service_->entries(ctx_, id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), first->size());
  }
  // Which of the two list-1 fetches met the 404 depends on the order the
  // pass starts them in: the shared pair both failed, or both succeeded
  // and the other one failed.
  const db::MediaList a = row(missing[0]), b = row(missing[1]), c = row(other_limit);
  EXPECT_EQ(a.failures, b.failures);
  EXPECT_EQ(a.error, b.error);
  // The single 404 goes to one of the two fetches, so the pair and the other list can't end up
  // with the same count.
  EXPECT_NE(a.failures, c.failures);
  for (const db::MediaList* l : {&a, &b, &c}) {
    if (l->failures == 1) {
      EXPECT_EQ(l->error, "TMDB has no such list; it may be private or deleted");
    }
  }
  // The pass returns how many lists succeeded out of the six. If the pair failed, that is 3
  // trending lists and the other limit, 4; otherwise it is 3 and the pair, 5.
  EXPECT_EQ(*n, a.failures == 1 ? 4 : 5);

  // A list fetched by itself asks for every page again: the pass kept
  // nothing after it ended.
  ASSERT_TRUE(service_->fetch(ctx_, trending[0]).has_value());
  EXPECT_EQ(asked("/trending/all/day"), 2 * trending_pages);
}

}  // namespace
}  // namespace vc::lists
