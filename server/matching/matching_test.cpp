/*
 * Tests the matching service at two levels. The first tests call the word, order and failure
 * functions directly with tables of inputs. The rest use a fixture that joins a test database, a
 * fake TMDB server, the real matcher and the service, so a match written through the matcher
 * reaches the service's change log as it does in use. Files are put in with their names parsed,
 * matched by hand or by group, and then the changes, undos, checks and evidence are read back.
 * Results are compared as people's words or as counts from the tables.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/request_credentials.h"
#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "matching/service.h"
#include "metadata/matcher.h"
#include "parser/parser.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"
#include "watchstate/service.h"

namespace vc::matching {
namespace {

using namespace std::chrono_literals;

// ---- words ----

TEST(Words, DurationsDaysAndTheTwoTests) {
  struct D {
    int64_t ms;
    const char* want;
  };
  // Minutes are rounded to the nearest before they are split into hours: 89999 ms is just under
  // 1.5 minutes and gives 1, 90000 gives 2. 3570000 ms is 59.5 minutes, which rounds to 60 and so
  // reads "1 h", not "60 min".
  for (const auto& c :
       {D{89999, "1 min"}, D{90000, "2 min"}, D{3570000, "1 h"}, D{5400000, "1 h 30 min"}}) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(duration_words(c.ms), c.want);
  }
  struct N {
    int64_t days;
    const char* want;
  };
  // The rows sit on both sides of each switch: words up to twelve, digits from 13, months from 60
  // days and years from 730. 729 days still reads as 24 months.
  for (const auto& c :
       {N{1, "a day"}, N{2, "two days"}, N{12, "twelve days"}, N{13, "13 days"}, N{59, "59 days"},
        N{60, "2 months"}, N{729, "24 months"}, N{730, "2 years"}}) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(days_words(c.days), c.want);
  }
  struct L {
    int64_t ms;
    int64_t runtime;
    const char* want;
  };
  // 35 minutes against 30 passes and one millisecond more fails, though both print as 35 min. The
  // allowance grows with the runtime, since 69 against 60 passes with nine minutes over. A zero on
  // either side means the length isn't known, and nothing is said.
  for (const auto& c : {
           L{35 * 60000, 30, ""},
           L{35 * 60000 + 1, 30, "The file runs 35 min, and TMDB gives 30 min."},
           L{51 * 60000, 30,
             "The file runs 51 min, and TMDB gives 30 min. It may hold two episodes."},
           L{18 * 60000, 30, "The file runs 18 min, and TMDB gives 30 min. It may be an extra."},
           L{69 * 60000, 60, ""},
           L{0, 30, ""},
           L{60 * 60000, 0, ""},
       }) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(length_failure(c.ms, c.runtime), c.want);
  }
  // A fixed present decides between the two phrases: 2021-03-04 lies before it and takes "aired",
  // 2027-03-04 lies after it and takes "airs".
  const Time now = Time::from_civil(2026, 1, 1);
  struct T {
    const char* file;
    const char* date;
    const char* want;
  };
  // From 13:00 on 1 March to the start of 3 March is under two days and passes; to 4 March it is
  // nearly two and a half and reads "two days". A file time from 1989, one that doesn't parse and
  // an empty air date give no words.
  for (const auto& c : {
           T{"2021-03-01T13:00:00.000Z", "2021-03-03", ""},
           T{"2021-03-01T13:00:00.000Z", "2021-03-04",
             "The file is from 1 March 2021, two days before the episode aired."},
           T{"2021-03-01T13:00:00.000Z", "2027-03-04",
             "The file is from 1 March 2021, 6 years before the episode airs."},
           T{"1989-12-31T00:00:00.000Z", "2021-03-04", ""},
           T{"not a time", "2021-03-04", ""},
           T{"2021-03-01T13:00:00.000Z", "", ""},
       }) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(date_failure(c.file, c.date, "the episode aired", "the episode airs", now), c.want);
  }
}

TEST(Words, EpisodesSeasonsAndSummaries) {
  using EN = metadata::EpisodeNumber;
  struct E {
    std::vector<EN> eps;
    const char* want;
  };
  // Within a season, a run reads "1 to 3", two apart read "3 and 7", and a longer list with a gap
  // gives its count and ends. Repeated numbers count once. Season 0 is the specials and is named
  // apart from the numbered seasons, so {0, 1, 2} reads "Specials and seasons 1 and 2".
  for (const auto& c : std::vector<E>{
           {{{2, 1}, {2, 2}, {2, 3}, {2, 5}}, "Show, Season 2, 4 episodes from 1 to 5"},
           {{{2, 3}, {2, 7}}, "Show, Season 2, Episodes 3 and 7"},
           {{{2, 4}, {2, 4}}, "Show, Season 2, Episode 4"},
           {{{4, 1}, {4, 2}, {4, 3}}, "Show, Season 4, Episodes 1 to 3"},
           {{{0, 2}}, "Show, Specials, Episode 2"},
           {{{0, 1}, {1, 1}}, "Show, Specials and season 1"},
           {{{0, 1}, {1, 1}, {2, 1}}, "Show, Specials and seasons 1 and 2"},
           {{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, "Show, Specials and seasons 1 to 4"},
           {{{1, 1}, {2, 1}, {5, 1}}, "Show, 3 seasons"},
           {{{2, 1}, {3, 1}, {4, 1}}, "Show, Seasons 2 to 4"},
           {{}, "Show"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(episode_words("Show", c.eps), c.want);
  }

  // The id is the episode number, so episodes of two seasons can share an id here; the words and
  // identities tested below come from season and number.
  auto ep = [](int64_t s, int64_t n, std::string aired = "", bool named = false) {
    return EpRef{.id = n, .season = s, .number = n, .title = "T", .aired = aired, .named = named};
  };
  const TitleRef show{.tmdb = 77, .title = "Harbor Lights"};
  auto on_show = [&](std::vector<EpRef> eps) {
    return FileState{.status = "matched", .show = show, .episodes = std::move(eps)};
  };
  const FileState unmatched{.status = "unmatched"};
  const FileState movie{.status = "matched",
                        .movie = TitleRef{.tmdb = 9, .title = "Alien", .year = 1979}};

  EXPECT_EQ(summarize({}).words, "Unmatched");
  // Equal states fold into one subject, so three files on 1x3 and one unmatched give two parts,
  // not four.
  const FileState three_one[] = {on_show({ep(1, 3)}), on_show({ep(1, 3)}), on_show({ep(1, 3)}),
                                 unmatched};
  EXPECT_EQ(summarize(three_one).words, "Harbor Lights, Season 1, Episode 3 and unmatched");
  const FileState equal[] = {movie, unmatched};
  EXPECT_EQ(summarize(equal).words, "Alien (1979) and unmatched");
  // Five states make four subjects, because the two episodes of one show are joined. Past two
  // subjects the rest are counted: the movie, the unmatched file and the other movie are the "3
  // others".
  const FileState four[] = {
      on_show({ep(1, 1)}), on_show({ep(1, 2)}), movie, unmatched,
      FileState{.status = "matched", .movie = TitleRef{.tmdb = 5, .title = "Other"}}};
  EXPECT_EQ(summarize(four).words, "Harbor Lights, Season 1, Episodes 1 and 2 and 3 others");
  // An episode marked named doesn't count as a match, even in a state whose status says matched:
  // the summary is unmatched, the identity empty and the class "none".
  const FileState named[] = {on_show({ep(1, 9, "", true)})};
  EXPECT_EQ(summarize(named).kind, "unmatched");
  EXPECT_EQ(named[0].identity(), "");
  EXPECT_EQ(named[0].match_class(), "none");
  // The identity is built from TMDB's show id and the season and episode numbers, not from row
  // ids.
  EXPECT_EQ(on_show({ep(1, 3), ep(1, 4)}).identity(), "show:77:1.3:1.4");

  // Episodes from two seasons have no common season or first episode, so season stays unset and
  // first_episode is 0.
  Target two_seasons = episodes_target(show, {ep(2, 1), ep(1, 1)});
  EXPECT_FALSE(two_seasons.season);
  EXPECT_EQ(two_seasons.first_episode, 0);
  // A single episode gives its title and leaves last_episode at 0, so 0 there means there is no
  // range.
  Target one = episodes_target(show, {ep(1, 4, "2020-01-01")});
  EXPECT_EQ(one.season, 1);
  EXPECT_EQ(one.last_episode, 0);
  EXPECT_EQ(one.episode_title, "T");
  // Two episodes aired on one day still make an episode range, 4 to 5, but not a date range, so
  // aired_to stays empty.
  Target same_day = episodes_target(show, {ep(1, 4, "2020-01-01"), ep(1, 5, "2020-01-01")});
  EXPECT_EQ(same_day.aired_from, "2020-01-01");
  EXPECT_EQ(same_day.aired_to, "");
  EXPECT_EQ(same_day.last_episode, 5);

  // The stored form: keys in order, no row ids, empty members left out.
  EXPECT_EQ(json::encode(on_show({ep(1, 3, "2020-01-02")})),
            R"({"status":"matched","show":{"tmdb":77,"title":"Harbor Lights"},)"
            R"("episodes":[{"s":1,"n":3,"title":"T","aired":"2020-01-02"}]})");
}

TEST(Record, ChainOrderAndSubjects) {
  using M = watchstate::ItemMove;
  auto text = [](const std::vector<M>& moves) {
    std::string out;
    for (const auto& m : moves) out += fmt::format("{}>{} ", m.from, m.to);
    return out;
  };
  // 2>3 has to go before 1>2: the other way round, what came from 1 would be carried on to 3 as
  // well. A closed ring has no such order and keeps the one it was given in.
  EXPECT_EQ(text(chain_order({{1, 2}, {2, 3}})), "2>3 1>2 ");
  EXPECT_EQ(text(chain_order({{1, 2}, {2, 3}, {3, 1}})), "1>2 2>3 3>1 ");
  EXPECT_EQ(text(chain_order({{5, 6}})), "5>6 ");

  struct S {
    std::vector<std::string> paths;
    const char* want;
  };
  // One file is named by its file name. Several are named by the last two parts of their common
  // folder: two seasons of "/tv/Show" give "tv/Show". Paths with nothing in common give "/".
  for (const auto& c : std::vector<S>{
           {{"/tv/Show/Season 1/a.mkv"}, "a.mkv"},
           {{"/tv/Show/Season 1/a.mkv", "/tv/Show/Season 1/b.mkv"}, "Show/Season 1"},
           {{"/tv/Show/Season 1/a.mkv", "/tv/Show/Season 2/b.mkv"}, "tv/Show"},
           {{"/tv/a.mkv", "/other/b.mkv"}, "/"},
           {{}, ""},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(subject(c.paths), c.want);
  }
}

TEST(Failures, WordsAndWhatPassesThrough) {
  EXPECT_EQ(failure_words({.reason = "limit"}), "The AI limit is reached.");
  // The time of day is left out: an end at 03:00 on 1 July reads "until 1 July".
  EXPECT_EQ(failure_words({.reason = "limit", .until = Time::from_civil(2026, 7, 1, 3, 0, 0)}),
            "The AI limit is reached until 1 July.");
  EXPECT_EQ(failure_words({.reason = "key-refused", .provider_name = "Anthropic"}),
            "Anthropic refused the key.");
  EXPECT_EQ(failure_words({.reason = "provider"}), "The AI provider can't be asked now.");
  // A detail takes the place of the stock sentence and is given a capital and a full stop.
  EXPECT_EQ(failure_words({.reason = "provider", .detail = "down for now"}), "Down for now.");

  // failure_of sorts errors into two kinds: a Failure, which has words for people, and an Error,
  // which is handed on as it came. A reached limit is the first kind; "off" and a disk error are
  // the second.
  auto limit = failure_of(ai::failure("limit"));
  ASSERT_TRUE(std::holds_alternative<Failure>(limit));
  EXPECT_EQ(failure_words(std::get<Failure>(limit)), "The AI limit is reached.");
  EXPECT_TRUE(std::holds_alternative<Error>(failure_of(ai::failure("off"))));
  auto plain = failure_of(Error::internal("disk I/O error"));
  ASSERT_TRUE(std::holds_alternative<Error>(plain));
  EXPECT_EQ(std::get<Error>(plain).message(), "disk I/O error");
  EXPECT_EQ(conflict("It was undone already").message(), "It was undone already");
}

// ---- through the real matcher ----

class Matching : public db::testing::CatalogueDb {
 protected:
  // Order matters here: the client, watch service and settings come before the matcher and service
  // that point to them. The service takes the matcher, so the matcher can be given its change log
  // only afterwards.
  void SetUp() override {
    CatalogueDb::SetUp();
    // Dates in words may depend on the local zone, so it is fixed, whatever the machine is set to.
    setenv("TZ", "UTC", 1);
    tzset();
    tmdb::Client::Options o;
    o.key = "k";
    o.base_url = fake_.base_url();
    // A wide limit and a backoff of 1 ms keep requests to the fake server from slowing the tests.
    o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
    o.backoff = 1ms;
    client_ = tmdb::Client::new_with(std::move(o));
    watch_.emplace(*q_);
    settings_.emplace(*q_, nullptr, log::default_logger());
    metadata::MatcherOptions mo;
    // Longer than a test lasts, so the delayed start isn't reached and the tests set off matching
    // themselves.
    mo.startup_delay = 1h;
    mo.clock = &clock_;
    mo.watch = &*watch_;
    matcher_ =
        std::make_unique<metadata::Matcher>(*q_, client_.get(), bus_, log::default_logger(), mo);
    svc_ = Service::New(root_.context(), {.pool = pool_.get(),
                                          .queries = *q_,
                                          .matcher = matcher_.get(),
                                          .watch = &*watch_,
                                          .settings = &*settings_,
                                          .bus = &bus_,
                                          .clock = &clock_});
    matcher_->set_changes(svc_);
    tv_ = *q_->get_library(ctx_, library("tv", "/tv"));
    admin_ = auth::User{.id = person("owner"), .name = "owner", .is_admin = true};
  }
  // Cancels first and then waits, so background work is told to stop and has ended before the
  // members it uses are destroyed.
  void TearDown() override {
    root_.cancel();
    svc_->wait();
  }

  // Stores the parsed name along with the row, because the matcher and the evidence read their
  // guess from it. The mtime is fixed, so date checks get the same input on each run, and the row
  // is read again to return the updated values.
  db::MediaFile put_file(std::string_view rel, std::optional<int64_t> duration_ms = std::nullopt) {
    db::MediaFile f = file(tv_.id, tv_.path + "/" + std::string(rel));
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET parsed = ?, duration_ms = ?, "
                         "mtime = '2012-01-01T00:00:00.000Z' WHERE id = ?",
                         json::encode(parser::parse_episode(rel)), duration_ms, f.id));
    return *q_->get_media_file(ctx_, f.id);
  }
  // A person's hand match of the file to Split Harbour's episodes.
  void hand(const db::MediaFile& f, std::vector<metadata::EpisodeNumber> eps,
            const Context* ctx = nullptr) {
    // The sign-in is what makes a change read as "hand" by "owner". It is laid over the context
    // passed in, so a batch in that context is kept.
    const Context signed_in = auth::with_sign_in(ctx ? *ctx : ctx_, admin_, "token");
    // The row is read again at each call, since the caller's copy still has the status from before
    // its last match.
    auto st =
        matcher_->put(signed_in, tv_, *q_->get_media_file(ctx_, f.id),
                      {.show_tmdb_id = 5200, .episode_numbers = std::move(eps)}, "matched", "");
    // ASSERT leaves just this helper, not the calling test; the failure is still recorded there.
    ASSERT_TRUE(st) << st.error().message();
  }
  // Gives the first column of the first row, so tests also use it to fetch a single id.
  int64_t count(std::string_view sql) { return *q_->query_one<int64_t>(ctx_, sql); }
  // Gives links such as "1x3" in number order, so that 1x2 comes before 1x10.
  std::vector<std::string> linked(int64_t file_id) {
    return *q_->query_all<std::string>(
        ctx_,
        "SELECT s.number || 'x' || e.number FROM episode_files ef "
        "JOIN episodes e ON e.id = ef.episode_id JOIN seasons s ON s.id = e.season_id "
        "WHERE ef.media_file_id = ? ORDER BY s.number, e.number",
        file_id);
  }

  // Members are destroyed from the last to the first, so the matcher goes before the bus, client
  // and watch service it points to. Keep that order when adding one.
  testing::FakeClock clock_{Time::from_civil(2026, 3, 7, 10, 0, 0)};
  CancelSource root_{Context::background()};
  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  std::optional<watchstate::Service> watch_;
  std::optional<settings::Store> settings_;
  std::unique_ptr<metadata::Matcher> matcher_;
  std::shared_ptr<Service> svc_;
  db::Library tv_;
  auth::User admin_;
};

TEST_F(Matching, RecordsDecisionsNotFirstMatchesAndGroupsThemByTarget) {
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  auto b = put_file("Split Harbour/Season 1/Split Harbour S01E02.mkv");
  hand(a, {{1, 1}});  // a first match: nothing to record
  hand(b, {{1, 2}});
  EXPECT_EQ(count("SELECT count(*) FROM match_changes"), 0);
  hand(a, {{1, 1}});  // the same identity: nothing
  EXPECT_EQ(count("SELECT count(*) FROM match_changes"), 0);

  // One decision moving two files to one show is one change of two files.
  const Context one = with_batch(ctx_, new_batch());
  hand(a, {{1, 3}}, &one);
  hand(b, {{1, 4}}, &one);
  hand(a, {{1, 5}}, &one);  // the same file again: its first before-state stays
  ASSERT_EQ(count("SELECT count(*) FROM match_changes"), 1);
  // Three writes but two file rows: the second write for a updates its row instead of adding one.
  EXPECT_EQ(count("SELECT count(*) FROM match_change_files"), 2);
  auto page = svc_->changes(ctx_, tv_.id, 0, 50);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->changes.size(), 1u);
  const Change& c = page->changes[0];
  EXPECT_EQ(c.by.kind, "hand");
  EXPECT_EQ(c.by.name, "owner");
  EXPECT_EQ(c.subject, "Split Harbour/Season 1");
  // The before side is from the first write of each file, 1x1 and 1x2, and the after side from the
  // last, 1x5 and 1x4. The 1x3 that a held in between appears nowhere.
  EXPECT_EQ(c.before.words, "Split Harbour, Season 1, Episodes 1 and 2");
  EXPECT_EQ(c.after.words, "Split Harbour, Season 1, Episodes 4 and 5");
  EXPECT_TRUE(c.can_undo) << c.undo_blocked;
  EXPECT_EQ(page->total, 1);
  // A next of 0 means there are no more pages.
  EXPECT_EQ(page->next, 0);

  // A file to no match in the same decision is a second change of the batch.
  auto st = matcher_->put(one, tv_, *q_->get_media_file(ctx_, b.id), {}, "unmatched", "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM match_changes"), 2);
  // The batch ties both changes to one decision, while the target splits them in two.
  EXPECT_EQ(count("SELECT count(DISTINCT batch) FROM match_changes"), 1);
  // Sorted by id downwards, so the first row is the newest change. Its context has the batch but
  // no sign-in, which is why it is grouped under "scan" although the batch began by hand.
  EXPECT_EQ(
      *q_->query_one<std::string>(ctx_, "SELECT group_key FROM match_changes ORDER BY id DESC"),
      "scan|none");
}

TEST_F(Matching, AFailedWriteLeavesNoChangeAndNoPendingEntry) {
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  hand(a, {{1, 1}});
  // A stored check makes the failed write visible: the row must outlast the failure and go only
  // with a change that is recorded.
  ASSERT_TRUE(q_->put_match_check(ctx_, a.id, "[]", "2026-01-01T00:00:00.000Z"));
  // TMDB has no episode 99: the write fails before anything is recorded.
  auto st = matcher_->put(ctx_, tv_, *q_->get_media_file(ctx_, a.id),
                          {.show_tmdb_id = 5200, .episode_numbers = {{1, 99}}}, "matched", "");
  EXPECT_FALSE(st);
  EXPECT_EQ(count("SELECT count(*) FROM match_changes"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM match_checks"), 1);
  // A recorded change drops the file's check row.
  hand(a, {{1, 2}});
  // Exactly one: the failed attempt at episode 99 adds nothing to the change that follows it.
  EXPECT_EQ(count("SELECT count(*) FROM match_changes"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM match_checks"), 0);
}

TEST_F(Matching, UndoForgetsWhatTheChangeRememberedForItsFolder) {
  // TMDB finds nothing by these folders' names: only what is remembered
  // for a folder matches its files.
  for (const char* name : {"Odd Folder", "Odd Lineup"})
    fake_.set_for_query("/search/tv", name,
                        R"({"page":1,"total_pages":0,"total_results":0,"results":[]})");
  // A new file's first match isn't recorded as a change, and without a change there is nothing to
  // undo. Setting the file to unmatched makes the match that follows count as one.
  auto unmatched = [&](std::string_view rel) {
    auto f = put_file(rel, 30 * 60000);
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", f.id));
    return *q_->get_media_file(ctx_, f.id);
  };
  const Context signed_in = auth::with_sign_in(ctx_, admin_, "token");
  // remember matches the file and stores something for its folder in one step; table is where that
  // stored row is looked for.
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const db::MediaFile&)> remember;
    std::string table;
  };
  const Case cases[] = {
      {"a folder's title", "Odd Folder",
       [&](const db::MediaFile& f) {
         auto [res, st] = matcher_->apply_group(signed_in, std::span(&f, 1), 5200, true, tv_);
         ASSERT_TRUE(st) << st.error().message();
         EXPECT_EQ(res.matched, 1);
       },
       "match_overrides"},
      {"a season's line-up", "Odd Lineup",
       [&](const db::MediaFile& f) {
         // Maps season 1 from Episode 1 onto the same place in show 5200, so the file's own
         // numbers are kept.
         const metadata::SeasonApply line{.rule = {1, 1, 5200, 1, 1}, .files = {f}};
         auto [res, st] = matcher_->apply_seasons(signed_in, std::span(&line, 1), true, tv_);
         ASSERT_TRUE(st) << st.error().message();
         EXPECT_EQ(res.matched, 1);
       },
       "season_maps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto remembered = [&] {
      return count(fmt::format("SELECT count(*) FROM {} WHERE folder = '{}'", c.table, c.folder));
    };
    const auto first = unmatched(c.folder + "/Season 1/" + c.folder + " S01E01.mkv");
    c.remember(first);
    ASSERT_EQ(remembered(), 1);
    // The cases share one database, so the newest id is taken; the second case finds the first
    // one's changes there too.
    const int64_t change = count("SELECT max(id) FROM match_changes");
    auto undone = svc_->undo_change(ctx_, change, admin_);
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(remembered(), 0);
    const db::MediaFile held = *q_->get_media_file(ctx_, first.id);
    // The undo puts the file back to unmatched but locks it and notes why, so that a later pass
    // doesn't match it right away again.
    EXPECT_EQ(held.match_status, "unmatched");
    EXPECT_EQ(held.match_locked, 1);
    EXPECT_EQ(held.match_error.value_or(""), db::kHeldByUndo);

    // A new file in the folder is no longer matched to the title undone.
    const int64_t changes = count("SELECT count(*) FROM match_changes");
    const auto next = put_file(c.folder + "/Season 1/" + c.folder + " S01E02.mkv", 30 * 60000);
    auto pass = matcher_->match_library(ctx_, metadata::Rematch::No, false, tv_);
    ASSERT_TRUE(pass) << pass.error().message();
    // Without the remembered row nothing leads from this folder's name to the show, as the fake
    // search for it is empty. The pass must not add a change either.
    EXPECT_NE(q_->get_media_file(ctx_, next.id)->match_status, "matched");
    EXPECT_EQ(count("SELECT count(*) FROM match_changes"), changes);
  }
}

TEST_F(Matching, UndoPutsAHandMatchBackAndRefusesTwice) {
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  hand(a, {{1, 1}});
  hand(a, {{1, 2}});
  // The first match wasn't recorded, so the table holds just the move from 1x1 to 1x2.
  const int64_t id = count("SELECT id FROM match_changes");
  auto undone = svc_->undo_change(ctx_, id, admin_);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(undone->files, 1);
  ASSERT_EQ(undone->changes.size(), 1u);
  EXPECT_TRUE(undone->changes[0].undone_at);
  EXPECT_EQ(undone->changes[0].undone_by, "owner");
  EXPECT_EQ(linked(a.id), std::vector<std::string>{"1x1"});
  // An undo is itself stored as a change, with undoes pointing at the one it took back.
  const int64_t undo_id = count("SELECT id FROM match_changes WHERE by_kind = 'undo'");
  EXPECT_EQ(count("SELECT undoes FROM match_changes WHERE by_kind = 'undo'"), id);

  struct Case {
    int64_t id;
    const char* words;
  };
  // Both refusals are conflicts, each with its own words, so a caller can tell them from a fault
  // in the service.
  for (const auto& c : {Case{id, "It was undone already"},
                        Case{undo_id, "An undo isn't undone: match the files again instead"}}) {
    SCOPED_TRACE(c.words);
    auto again = svc_->undo_change(ctx_, c.id, admin_);
    ASSERT_FALSE(again);
    ASSERT_TRUE(conflict_of(again.error()));
    EXPECT_EQ(again.error().message(), c.words);
  }
  auto missing = svc_->undo_change(ctx_, 999, admin_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kErrNotFound));
}

TEST_F(Matching, WatchedMarksMoveWithTheFileAndBackWithItsUndo) {
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  hand(a, {{1, 1}});
  const int64_t first =
      count(fmt::format("SELECT episode_id FROM episode_files WHERE media_file_id = {}", a.id));
  // One minute of thirty: the episode is merely begun, which is enough to leave a watch state to
  // move.
  auto played = watch_->report(ctx_, {.user_id = admin_.id,
                                      .item_type = "episode",
                                      .item_ids = {first},
                                      .file_id = a.id,
                                      .position_ms = 60000,
                                      .duration_ms = 1800000});
  ASSERT_TRUE(played) << played.error().message();
  hand(a, {{1, 2}});
  // Read again after the second match, because the file now links to another episode row.
  const int64_t second =
      count(fmt::format("SELECT episode_id FROM episode_files WHERE media_file_id = {}", a.id));
  EXPECT_TRUE(q_->get_watch_state(ctx_, admin_.id, "episode", second));
  auto page = svc_->changes(ctx_, tv_.id, 0, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->changes[0].marks_moved, 1);

  auto undone = svc_->undo_change(ctx_, page->changes[0].id, admin_);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(undone->marks, 1);
  EXPECT_TRUE(q_->get_watch_state(ctx_, admin_.id, "episode", first));
  // The mark is moved back, not copied: nothing stays on the second episode.
  EXPECT_FALSE(q_->get_watch_state(ctx_, admin_.id, "episode", second));
}

TEST_F(Matching, BlockersNameWhatStandsInTheWay) {
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  auto b = put_file("Split Harbour/Season 1/Split Harbour S01E03.mkv");
  hand(a, {{1, 1}});
  hand(a, {{1, 2}});  // change 1: a from 1x1 to 1x2
  hand(b, {{1, 3}});
  hand(b, {{1, 1}});  // change 2: b now holds 1x1, which a had before
  auto page = svc_->changes(ctx_, tv_.id, 0, 50);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->changes.size(), 2u);
  // The list starts with the newest change, so change 1 is the second entry. Undoing it would put
  // a back on 1x1, which b has taken since.
  EXPECT_EQ(page->changes[1].undo_blocked, "Episode 1 has a newer file now");
  EXPECT_FALSE(page->changes[1].can_undo);
  hand(a, {{1, 4}});  // a is matched again since change 1
  page = svc_->changes(ctx_, tv_.id, 0, 50);
  ASSERT_TRUE(page);
  // b still holds 1x1, so two blockers now apply, and the file's own later match is the one named.
  EXPECT_EQ(page->changes.back().undo_blocked, "Split Harbour S01E01.mkv was matched again since");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET status = 'missing' WHERE id = ?", a.id));
  page = svc_->changes(ctx_, tv_.id, 0, 50);
  ASSERT_TRUE(page);
  // A missing file is named before the other two blockers, which still hold.
  EXPECT_EQ(page->changes.back().undo_blocked, "Split Harbour S01E01.mkv is missing now");
  // Pages: the first of one with more left gives the next offset.
  page = svc_->changes(ctx_, tv_.id, 0, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next, 1);
  // The total counts the whole list, not the page: a to 1x2, b to 1x1 and a to 1x4.
  EXPECT_EQ(page->total, 3);
}

TEST_F(Matching, AnUndoThatFailsPartWayIsFinishedByTheRetry) {
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  auto b = put_file("Split Harbour/Season 1/Split Harbour S01E02.mkv");
  hand(a, {{1, 1}});
  hand(b, {{1, 2}});
  const Context one = with_batch(ctx_, new_batch());
  hand(a, {{1, 5}}, &one);
  hand(b, {{1, 6}}, &one);
  const int64_t id = count("SELECT id FROM match_changes");
  // b's stored before-state names an episode TMDB does not list: its put fails.
  const std::string before =
      *q_->query_one<std::string>(ctx_,
                                  "SELECT before_json FROM match_change_files "
                                  "WHERE media_file_id = ?",
                                  b.id);
  std::string broken = before;
  // The five characters of "n":2 are swapped for "n":99. The rest of the stored state stays valid,
  // so the failure comes from TMDB's list and not from the decoding.
  broken.replace(broken.find("\"n\":2"), 5, "\"n\":99");
  ASSERT_TRUE(q_->exec(
      ctx_, "UPDATE match_change_files SET before_json = ? WHERE media_file_id = ?", broken, b.id));
  auto failed = svc_->undo_change(ctx_, id, admin_);
  ASSERT_FALSE(failed);
  // The error names the file that couldn't be put back, so a person can tell how far the undo
  // came.
  EXPECT_TRUE(failed.error().message().starts_with("putting Split Harbour S01E02.mkv back: "))
      << failed.error().message();
  EXPECT_EQ(linked(a.id), std::vector<std::string>{"1x1"});  // a is back already
  // The change is marked undone only when its files are all back; until then it can be tried
  // again.
  EXPECT_EQ(count("SELECT count(*) FROM match_changes WHERE undone_at IS NOT NULL"), 0);

  // The partial undo does not count as a later match: the retry completes.
  ASSERT_TRUE(q_->exec(
      ctx_, "UPDATE match_change_files SET before_json = ? WHERE media_file_id = ?", before, b.id));
  // a was put back by the failed attempt, so its state no longer equals the change's after side.
  // That must not block the retry.
  auto page = svc_->changes(ctx_, tv_.id, 0, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->changes.back().undo_blocked, "");
  auto retried = svc_->undo_change(ctx_, id, admin_);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(linked(b.id), std::vector<std::string>{"1x2"});
  EXPECT_TRUE(retried->changes[0].undone_at);
}

// The matcher's change log taking a group's changes one at a time, as the
// write of a single file gives them.
class OneAtATime : public metadata::ChangeLog {
 public:
  // Holds the real service and hands each call on to it, so the two runs in the next test differ
  // just in how a group's changes reach the service.
  explicit OneAtATime(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  Context batch(const Context& ctx) override { return svc_->batch(ctx); }
  void done(const Context& ctx, int64_t file_id, bool ok) override { svc_->done(ctx, file_id, ok); }
  Status record(const Context& ctx, const db::Queries& tx,
                const metadata::FileChange& change) override {
    return svc_->record(ctx, tx, change);
  }

 private:
  std::shared_ptr<Service> svc_;
};

TEST_F(Matching, AGroupApplyRecordsAsFileByFileWrites) {
  // The same group in two libraries: once recorded set-wise, once one file
  // at a time. Both give the same changes, checks, marks and links.
  auto group = [&](const db::Library& lib) {
    // Like put_file, but for the library given and without a set length or mtime, so both runs
    // start from the same rows.
    auto put = [&](std::string_view name) {
      const std::string rel = "Split Harbour/Season 1/" + std::string(name);
      db::MediaFile f = file(lib.id, lib.path + "/" + rel);
      EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET parsed = ? WHERE id = ?",
                           json::encode(parser::parse_episode(rel)), f.id));
      return *q_->get_media_file(ctx_, f.id);
    };
    auto by_hand = [&](const db::MediaFile& f, int64_t episode) {
      const Context signed_in = auth::with_sign_in(ctx_, admin_, "token");
      auto st =
          matcher_->put(signed_in, lib, *q_->get_media_file(ctx_, f.id),
                        {.show_tmdb_id = 5200, .episode_numbers = {{1, episode}}}, "matched", "");
      EXPECT_TRUE(st) << st.error().message();
    };
    // moved: matched by hand to 1x3 and watched there; its name says 1x1.
    auto moved = put("Split Harbour S01E01.mkv");
    // This first match gives moved a state to leave: the group apply later takes it from 1x3 to
    // 1x1 along with its watched mark.
    by_hand(moved, 3);
    const int64_t watched = count(
        fmt::format("SELECT episode_id FROM episode_files WHERE media_file_id = {}", moved.id));
    EXPECT_TRUE(watch_->report(ctx_, {.user_id = admin_.id,
                                      .item_type = "episode",
                                      .item_ids = {watched},
                                      .file_id = moved.id,
                                      .position_ms = 60000,
                                      .duration_ms = 1800000}));
    // fresh: unmatched, with no check; first: never looked at (pending).
    auto fresh = put("Split Harbour S01E02.mkv");
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", fresh.id));
    auto first = put("Split Harbour S01E04.mkv");
    // kept: where its name puts it already, so nothing changes for it.
    auto kept = put("Split Harbour S01E03.mkv");
    // kept now holds 1x3 beside moved. Once moved has left, kept is the newer file there, which is
    // why the expected text says the change can't be undone.
    by_hand(kept, 3);
    // unlisted: an episode TMDB does not list yet.
    auto unlisted = put("Split Harbour S01E20.mkv");
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?",
                         unlisted.id));
    // Checks are stored for a file that will move, one that stays and one that can't be matched,
    // to see which of them lose theirs.
    for (const auto& f : {moved, kept, unlisted})
      EXPECT_TRUE(q_->put_match_check(ctx_, f.id, "[]", "2026-01-01T00:00:00.000Z"));

    // moved is listed twice: its second write changes nothing more.
    const std::vector<db::MediaFile> files = {moved, fresh, first, kept, unlisted, moved};
    const Context signed_in = auth::with_sign_in(ctx_, admin_, "token");
    auto [res, st] = matcher_->apply_group(signed_in, files, 5200, false, lib);
    EXPECT_TRUE(st) << st.error().message();
    // Counted by entry, not by file: moved twice, fresh, first and kept make 5. unlisted is
    // counted apart as needing its episode.
    EXPECT_EQ(res.matched, 5);
    EXPECT_EQ(res.need_episodes, 1);
    // The checks the changes set off have run.
    EXPECT_TRUE(svc_->wait_until(std::chrono::steady_clock::now() + 60s));

    std::string out;
    // All that matters is written into one text without ids or library paths, so that the runs in
    // /tv and /tv2 can be compared as strings.
    auto page = svc_->changes(ctx_, lib.id, 0, 50);
    EXPECT_TRUE(page) << page.error().message();
    for (const auto& c : page->changes)
      out += fmt::format("{} {} files {}: {} -> {}; marks {}; undo {}{}\n", c.by.kind, c.files,
                         c.subject, c.before.words, c.after.words, c.marks_moved, c.can_undo,
                         c.undo_blocked);
    for (const auto& f : {moved, fresh, first, kept, unlisted}) {
      std::string links;
      for (const auto& l : linked(f.id)) links += l + " ";
      out += fmt::format(
          "{}: {}| {} | recorded {} | check {}\n", f.path.substr(f.path.rfind('/') + 1), links,
          *q_->query_one<std::string>(ctx_, "SELECT match_status FROM media_files WHERE id = ?",
                                      f.id),
          count(fmt::format("SELECT count(*) FROM match_change_files WHERE media_file_id = {}",
                            f.id)),
          count(fmt::format("SELECT count(*) FROM match_checks WHERE media_file_id = {}", f.id)));
    }
    const int64_t now_watched = count(
        fmt::format("SELECT episode_id FROM episode_files WHERE media_file_id = {}", moved.id));
    out += fmt::format("mark moved {}\n",
                       q_->get_watch_state(ctx_, admin_.id, "episode", now_watched).has_value());
    return out;
  };
  const std::string set_wise = group(tv_);
  matcher_->set_changes(std::make_shared<OneAtATime>(svc_));
  // A second library, because the first already holds the results of the set-wise run and would
  // give another starting point.
  const std::string one_by_one = group(*q_->get_library(ctx_, library("tv", "/tv2")));
  matcher_->set_changes(svc_);
  EXPECT_EQ(set_wise, one_by_one);
  // One change of the two files that moved, with the watched mark; the
  // first match, the unchanged file and the unlisted one are no change, and
  // only a file that changed loses its check (the locked one's goes in the
  // pass the changes set off).
  EXPECT_EQ(set_wise,
            "hand 2 files Split Harbour/Season 1: Split Harbour, Season 1, Episode 3 and "
            "unmatched -> Split Harbour, Season 1, Episodes 1 and 2; marks 1; undo false"
            "Episode 3 has a newer file now\n"
            "Split Harbour S01E01.mkv: 1x1 | matched | recorded 1 | check 0\n"
            "Split Harbour S01E02.mkv: 1x2 | matched | recorded 1 | check 0\n"
            "Split Harbour S01E04.mkv: 1x4 | matched | recorded 0 | check 0\n"
            "Split Harbour S01E03.mkv: 1x3 | matched | recorded 0 | check 0\n"
            "Split Harbour S01E20.mkv: 1x20 | unmatched | recorded 0 | check 1\n"
            "mark moved true\n");
}

TEST_F(Matching, ChecksFindTitlesLengthsAndKeepAcceptances) {
  // 1x1 runs 30 minutes on TMDB; the file 51, and its name names Tide 5.
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01 Tide 5.mkv", 51 * 60000);
  // b fits its episode's name and length, so it must stay off the list; the total of 1 below
  // depends on that.
  auto b = put_file("Split Harbour/Season 1/Split Harbour S01E02.mkv", 30 * 60000);
  hand(a, {{1, 1}});
  hand(b, {{1, 2}});
  // Hand matches are never checked; these files are matched as by a scan.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_locked = 0"));
  auto [changed, st] = svc_->check_library(ctx_, tv_.id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(changed);
  auto page = svc_->checks(ctx_, tv_.id, 0, 100);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->total, 1);
  const CheckFile& f = page->files[0];
  EXPECT_EQ(f.file_id, a.id);
  EXPECT_EQ(f.relative_path, "Split Harbour/Season 1/Split Harbour S01E01 Tide 5.mkv");
  // Both failures of a file are kept, the title first and then the length: 51 minutes against 30.
  ASSERT_EQ(f.failures.size(), 2u);
  EXPECT_EQ(f.failures[0].check, "title");
  EXPECT_EQ(f.failures[0].words, "The name says “Tide 5”, which is Episode 5's title.");
  EXPECT_EQ(f.failures[1].words,
            "The file runs 51 min, and TMDB gives 30 min. It may hold two episodes.");
  EXPECT_EQ(f.matched.words, "Split Harbour, Season 1, Episode 1");
  EXPECT_TRUE(page->checked_at);

  // Unchanged: no change, only the time written.
  clock_.advance(1h);
  std::tie(changed, st) = svc_->check_library(ctx_, tv_.id);
  ASSERT_TRUE(st);
  EXPECT_FALSE(changed);
  EXPECT_EQ(*settings_->get(ctx_, fmt::format("matching.checked_at.{}", tv_.id), ""),
            db::format_time(clock_.now()));

  // Accepted: off the list; failing anew keeps the acceptance silently.
  auto lib = svc_->accept(ctx_, a.id);
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(*lib, tv_.id);
  // 18 minutes fails in another way than the accepted 51: too short, not too long. The acceptance
  // still holds, so the file stays off the list and the pass reports no change.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET duration_ms = ? WHERE id = ?", 18 * 60000, a.id));
  std::tie(changed, st) = svc_->check_library(ctx_, tv_.id);
  EXPECT_FALSE(changed);
  EXPECT_EQ(svc_->checks(ctx_, tv_.id, 0, 100)->total, 0);
  EXPECT_EQ(count("SELECT count(*) FROM match_checks WHERE accepted_at IS NOT NULL"), 1);

  // Accepting needs a match: an unmatched file is refused with words, and an unknown id is not
  // found.
  auto unmatched = put_file("Split Harbour/Season 1/x.mkv");
  auto refused = svc_->accept(ctx_, unmatched.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The file isn't matched");
  EXPECT_TRUE(svc_->accept(ctx_, 9999).error().is(kErrNotFound));

  // A library that is gone ends the pass with nothing written.
  std::tie(changed, st) = svc_->check_library(ctx_, 4242);
  EXPECT_TRUE(st);
  EXPECT_FALSE(changed);
  // "none" is the fallback given to the settings store, so getting it back shows that no time was
  // stored for the missing library.
  EXPECT_EQ(*settings_->get(ctx_, "matching.checked_at.4242", "none"), "none");
}

TEST_F(Matching, RunChecksGivesOneMorePassForManyRequests) {
  // Subscribed before the files exist, so no event of the passes can be missed.
  auto sub = bus_.subscribe();
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv", 51 * 60000);
  hand(a, {{1, 1}});
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_locked = 0"));
  // Requests made while a pass runs are joined into one more pass, and so a caller can ask after
  // each write without queueing a pass for each.
  svc_->run_checks(tv_.id);
  svc_->run_checks(tv_.id);
  svc_->run_checks(tv_.id);
  ASSERT_TRUE(testing::eventually([&] { return !svc_->checks_running(tv_.id); }));
  // The first pass that stored the failure told the library once.
  int changed = 0;
  while (auto ev = sub.try_next())
    if (ev->type == events::kLibraryChanged) ++changed;
  // A lower bound only, since the subscription is older than the hand match and would count events
  // from that too.
  EXPECT_GE(changed, 1);
  EXPECT_EQ(svc_->checks(ctx_, tv_.id, 0, 100)->total, 1);
}

TEST_F(Matching, EvidenceSelectsByIdsOrFolderWithinTheLibrary) {
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  auto b = put_file("Split Harbour/Season 2/Split Harbour S02E01.mkv");
  hand(b, {{2, 1}});
  const int64_t movies = library("movie", "/movies");
  db::MediaFile other = file(movies, "/movies/Alien (1979).mkv");

  // One id of this library and one of another: the second is left out without an error. With that
  // id alone nothing remains, and the answer is not found.
  const int64_t both[] = {a.id, other.id};
  auto by_ids = svc_->evidence_for(ctx_, tv_.id, both, "");
  ASSERT_TRUE(by_ids) << by_ids.error().message();
  ASSERT_EQ(by_ids->files.size(), 1u);
  EXPECT_EQ(by_ids->files[0].id, a.id);
  // The show folder's other matched file is a neighbour.
  ASSERT_EQ(by_ids->neighbours.size(), 1u);
  // a lies in Season 1, but for TV the neighbours come from the whole show folder, so Season 2 is
  // reached. The folder keeps its trailing slash.
  EXPECT_EQ(by_ids->neighbours[0].folder, "Split Harbour/Season 2/");
  EXPECT_EQ(by_ids->neighbours[0].matched.words, "Split Harbour, Season 2, Episode 1");
  const int64_t only_other[] = {other.id};
  EXPECT_TRUE(svc_->evidence_for(ctx_, tv_.id, only_other, "").error().is(kErrNotFound));

  // Both spellings end up as "Split Harbour/Season 1" once the slashes are turned and the ends
  // trimmed.
  for (const char* folder : {"/Split Harbour/Season 1/", "Split Harbour\\Season 1\\"}) {
    SCOPED_TRACE(folder);
    auto got = svc_->evidence_for(ctx_, tv_.id, {}, folder);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->files.size(), 1u);
    EXPECT_EQ(got->files[0].id, a.id);
  }
  // The first three lead above the library's root, "../tv" too, although it would come back to the
  // same folder. The last stays inside but holds no files, and the answer is the same.
  for (const char* folder : {"..", "../tv", "a/../../x", "Nothing here"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(svc_->evidence_for(ctx_, tv_.id, {}, folder).error().is(kErrNotFound));
  }
  // "/" is trimmed to nothing, which means the root itself: both TV files are found and the movie
  // is not.
  auto all = svc_->evidence_for(ctx_, tv_.id, {}, "/");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->files.size(), 2u);
  // Files come sorted by path, so the second is b in Season 2, the one that is matched.
  ASSERT_TRUE(all->files[1].matched);
}

TEST_F(Matching, EvidenceTakesTheFirst500FilesByPath) {
  ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) -> Status {
    for (int i = 0; i < 700; ++i) {
      db::UpsertMediaFileParams p;
      p.library_id = tv_.id;
      // Rows go in from the highest name to the lowest. Taking the first 500 by insertion would
      // give file0699 down to file0200, so the names checked below prove that the cut follows the
      // sort.
      p.path = fmt::format("/tv/Big/file{:04}.mkv", 699 - i);
      p.size = 1;
      p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
      TRY(tx.upsert_media_file(ctx_, p));
    }
    return ok();
  }));
  auto ev = svc_->evidence_for(ctx_, tv_.id, {}, "Big");
  ASSERT_TRUE(ev) << ev.error().message();
  ASSERT_EQ(ev->files.size(), 500u);
  EXPECT_EQ(ev->files.front().relative_path, "Big/file0000.mkv");
  EXPECT_EQ(ev->files.back().relative_path, "Big/file0499.mkv");
}

TEST_F(Matching, EvidenceWithoutATmdbKeyKeepsStoredCandidatesOnly) {
  metadata::MatcherOptions mo;
  mo.startup_delay = 1h;
  // A matcher without a client isn't configured, so the evidence must skip the search and the
  // suggestions.
  metadata::Matcher keyless(*q_, nullptr, bus_, log::default_logger(), mo);
  auto svc =
      Service::New(root_.context(), {.pool = pool_.get(), .queries = *q_, .matcher = &keyless});
  auto a = put_file("Split Harbour/Season 1/Split Harbour S01E01.mkv");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_candidates = ? WHERE id = ?",
                       R"([{"tmdbId":5200,"title":"Split Harbour","score":0.9}])", a.id));
  const size_t asked = fake_.request_count();
  auto ev = svc->evidence_for(ctx_, tv_.id, {}, "Split Harbour");
  ASSERT_TRUE(ev) << ev.error().message();
  ASSERT_EQ(ev->candidates.size(), 1u);
  EXPECT_EQ(ev->candidates[0].tmdb_id, 5200);
  EXPECT_TRUE(ev->suggestions.empty());
  // The count is the same as before the call: the stored candidates were used and TMDB wasn't
  // asked.
  EXPECT_EQ(fake_.request_count(), asked);
}

TEST_F(Matching, ShowEpisodesAnswerWholeOrNotFound) {
  auto show = svc_->tmdb_show_episodes(ctx_, 5200);
  ASSERT_TRUE(show) << show.error().message();
  EXPECT_EQ(show->title, "Split Harbour");
  // Taken from the first four digits of the show's first air date.
  EXPECT_EQ(show->year, 2010);
  ASSERT_EQ(show->seasons.size(), 2u);
  EXPECT_EQ(show->seasons[0].episodes.size(), 13u);
  EXPECT_TRUE(svc_->tmdb_show_episodes(ctx_, 424242).error().is(kErrNotFound));
}

}  // namespace
}  // namespace vc::matching
