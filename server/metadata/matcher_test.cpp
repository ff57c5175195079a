/*
 * Runs the matcher against a fake TMDB server and a real catalogue database, and checks what it
 * leaves behind. A test puts file rows into a library, then calls match_file for one file,
 * match_library for a whole pass, or request and run for background passes. It then reads the rows
 * back and, where they matter, the bus events, the log lines and the number of requests the fake
 * saw. The fixture owns the fake, the client, the bus, the log and the current Matcher, and each
 * new Matcher takes the client set at that moment. Timing is steered by held journals, slow
 * replies and fake clocks.
 */
#include "metadata/matcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/errors.h"
#include "db/queries.h"
#include "library/library.h"
#include "metadata/no_match.h"
#include "parser/parser.h"
#include "scanner/scanner.h"
#include "tmdb/fake_tmdb.h"

namespace vc::metadata {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects log output as plain text for substring searches. A record becomes its message followed
// by " key=value" for each string attribute; attributes of other types are left out. Worker
// threads log too, so the list is guarded by mu_.
class LogLines final : public log::Handler {
 public:
  // Accepts every level, so a test that looks for a text, or for its absence, sees debug lines as
  // well.
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override {
    std::string line = r.message;
    for (const auto& a : r.attrs)
      if (auto* s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
    // The line is built before the lock is taken, so threads wait for each other only while it is
    // appended.
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Journals what the matcher reports; batch can be held shut to keep a run
// waiting at its start.
class RecordingLog final : public ChangeLog {
 public:
  // Counts the call and wakes wait_batches before it blocks. A test can therefore know that a run
  // has arrived here while hold keeps it from going further.
  Context batch(const Context& ctx) override {
    {
      std::unique_lock lock(mu_);
      ++batches_;
      cv_.notify_all();
      // The wait gives up mu_ while it blocks; otherwise release could not get the lock to open
      // the gate again.
      cv_.wait(lock, [&] { return open_; });
    }
    return ctx;
  }
  void done(const Context&, int64_t file_id, bool ok) override {
    std::lock_guard lock(mu_);
    dones_.emplace_back(file_id, ok);
  }
  // Called by the matcher with the transaction that stores the match. The change is kept even when
  // refuse is set, so changes() lists what was offered, not what was committed; done tells how it
  // ended.
  Status record(const Context&, const db::Queries& tx, const FileChange& c) override {
    // Proves the call runs inside the write: the file's new status is visible.
    auto st = tx.query_one<std::string>(ctx_, "SELECT match_status FROM media_files WHERE id = ?",
                                        c.file_id);
    // Locked after the query, so that mu_ is not held during database work.
    std::lock_guard lock(mu_);
    changes_.push_back(c);
    // "?" marks a status that could not be read, which makes a comparison with "matched" fail
    // visibly instead of dereferencing an empty result.
    seen_status_.push_back(st ? *st : "?");
    if (refuse_) return fail(Error::internal("journal refused"));
    return ok();
  }
  // Affects batch calls that come later; a run already past batch is not stopped. Call it before
  // the request that is to be caught.
  void hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Uses "at least n", since a further run may have started before this thread wakes up.
  void wait_batches(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return batches_ >= n; });
  }
  void refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  int batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<FileChange> changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  std::vector<std::string> seen_status() const {
    std::lock_guard lock(mu_);
    return seen_status_;
  }
  std::vector<std::pair<int64_t, bool>> dones() const {
    std::lock_guard lock(mu_);
    return dones_;
  }

 private:
  // A context of the journal's own, so the status read in record does not depend on the state of
  // the caller's context.
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool refuse_ = false;
  int batches_ = 0;
  std::vector<FileChange> changes_;
  std::vector<std::string> seen_status_;
  std::vector<std::pair<int64_t, bool>> dones_;
};

// The reply for the TV searches. Its id 1399 ties it to the /tv/1399 paths and to the
// get_show_by_tmdb lookup further down.
constexpr const char* kDragonSearch =
    R"({"page":1,"total_pages":1,"results":[{"id":1399,"name":"Dragon Throne","original_name":"Dragon Throne","first_air_date":"2011-04-17","overview":"","popularity":300.5,"vote_average":8.4,"origin_country":["US"]}]})";
// A single result that is far from the title "Iron Coast", which gives a search with an answer but
// no confident match.
constexpr const char* kAlienOnly =
    R"({"page":1,"total_pages":1,"results":[{"id":348,"title":"Alien","original_title":"Alien","release_date":"1979-05-25","overview":"","popularity":61.5,"vote_average":8.2}]})";
constexpr const char* kNoResults = R"({"page":1,"total_pages":1,"results":[]})";

// Makes seven results, two more than the five candidates that are stored. For i = 1 to 7 the ids
// run from 901 to 907 and the popularity falls from 9 to 3. Doubled braces are fmt's way to write
// a literal one, and a comma precedes every entry except the first.
std::string seven_results() {
  std::string out = R"({"page":1,"total_pages":1,"results":[)";
  for (int i = 1; i <= 7; ++i)
    out += fmt::format(
        R"({}{{"id":{},"title":"Harbour {}","release_date":"1990-01-01","popularity":{}}})",
        i > 1 ? "," : "", 900 + i, i, 10 - i);
  return out + "]}";
}

// Fixture on top of the catalogue database. Tests that need special replies either script fake_ or
// make a local fake and point client_ at it.
class MatcherTest : public db::testing::CatalogueDb {
 protected:
  // The base class goes first, because it sets up the database that q_ and the row helpers work
  // on.
  void SetUp() override {
    CatalogueDb::SetUp();
    client_ = make_client("k", fake_.base_url());
  }

  // The limiter is set far above what a test sends and the retry backoff is 1 ms, so a scripted
  // series of failures is worked through without noticeable waiting.
  static std::unique_ptr<tmdb::Client> make_client(std::string key, std::string base) {
    tmdb::Client::Options o;
    o.key = std::move(key);
    o.base_url = std::move(base);
    o.limiter = std::make_shared<httpx::TokenBucket>(100000, 1000);
    o.backoff = 1ms;
    return tmdb::Client::new_with(std::move(o));
  }

  // Replaces the current Matcher, so a reference from an earlier call is dead afterwards. It
  // passes on the raw pointer of client_, so a test that wants another client must assign client_
  // first. Another Queries can be given to make the matcher use its own connections.
  Matcher& matcher(MatcherOptions o = {}, const db::Queries* q = nullptr) {
    // A delay left at zero becomes one hour, so that run does not begin its first pass by itself
    // during a test. Tests that want that pass set 1 ms.
    if (o.startup_delay == Duration::zero()) o.startup_delay = 1h;
    m_ = std::make_unique<Matcher>(q ? *q : *q_, client_.get(), bus_, log::Logger(log_), o);
    return *m_;
  }

  // Inserts the library and reads it back, so the test holds the row with all its stored columns.
  db::Library lib(std::string_view type, std::string_view root) {
    return *q_->get_library(ctx_, library(type, root));
  }

  // A present file whose guess is read from its path by the real parser.
  db::MediaFile put(const db::Library& l, std::string_view rel, std::string_view added_at = "",
                    std::string_view status = "pending") {
    // The row stores the full path, while the parser below gets the part under the library's root.
    // For the root "/films" and "Alien (1979)/Alien.1979.mkv" it never sees "/films".
    db::MediaFile f = file(l.id, l.path + "/" + std::string(rel), added_at);
    // A "tv" library gets the episode parser and every other type the movie parser, so the type
    // must be right when put is called.
    parser::Guess g = l.type == "tv" ? parser::parse_episode(rel) : parser::parse_movie(rel);
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET parsed = ?, match_status = ? WHERE id = ?",
                         json::encode(g), status, f.id)
                    .has_value());
    return row(f.id);
  }

  // A MediaFile in a test is a copy from before the match; read the row again to see what the
  // matcher stored.
  db::MediaFile row(int64_t id) { return *q_->get_media_file(ctx_, id); }

  int64_t count(std::string_view sql) { return *q_->query_one<int64_t>(ctx_, sql); }

  // Compares the whole path, so requests_to("/tv/1399") does not count "/tv/1399/season/1". Each
  // comparison adds 0 or 1.
  size_t requests_to(std::string_view path) {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path == path;
    return n;
  }

  // Every event published so far, in order, as topic names.
  std::vector<std::string> topics(events::Subscription& sub) {
    // Takes the events out of the subscription without waiting, so a later wait_for on it cannot
    // find them again.
    std::vector<std::string> out;
    while (auto ev = sub.try_next()) out.push_back(ev->type);
    return out;
  }

  // Waits for an event of a topic; false when none came in time.
  static std::optional<events::Event> wait_for(events::Subscription& sub, std::string_view topic,
                                               std::vector<std::string>* seen = nullptr) {
    Context ctx;
    // At most 200 turns of up to 100 ms, so about 20 seconds of silence. Events of other topics
    // are consumed and use up a turn; pass seen to keep their names, which then include the wanted
    // one.
    for (int i = 0; i < 200; ++i) {
      auto ev = sub.next(ctx, 100ms);
      if (!ev) continue;
      if (seen) seen->push_back(ev->type);
      if (ev->type == topic) return ev;
    }
    return std::nullopt;
  }

  tmdb::FakeTmdb fake_;
  std::unique_ptr<tmdb::Client> client_;
  events::Bus bus_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  // Declared last and therefore destroyed first, while the bus, the client and the fake that it
  // works with still exist.
  std::unique_ptr<Matcher> m_;
};

// ---- one file ----

TEST_F(MatcherTest, MovieFilesTable) {
  // Each row gets its own fake and its own library, so scripted replies and stored files of one
  // row do not reach the next.
  struct Case {
    const char* name;
    const char* rel;
    std::function<void(tmdb::FakeTmdb&)> script;
    const char* status;
    const char* reason;  // empty: none; else a part of the stored reason
    // Candidates come from the search and outlive a later failure: with "movie 404" the search has
    // succeeded, so 3 are stored although the film itself was not found. With "search 503" there
    // is nothing to store.
    size_t candidates;
    bool requests;
  };
  const Case cases[] = {
      {"confident", "Alien (1979)/Alien.1979.1080p.BluRay.x264-GRP.mkv", nullptr, "matched", "", 3,
       true},
      {"not confident", "Iron Coast (1999)/Iron.Coast.1999.720p.WEB-DL.mkv",
       [](tmdb::FakeTmdb& f) { f.set("/search/movie", kAlienOnly); }, "unmatched",
       R"(no confident match for "Iron Coast"; best was "Alien" (1979))", 1, true},
      {"at most five candidates", "Iron Coast (1999)/Iron.Coast.1999.mkv",
       [](tmdb::FakeTmdb& f) { f.set("/search/movie", seven_results()); }, "unmatched",
       R"(no confident match for "Iron Coast"; best was )", 5, true},
      {"no results", "Nothing (2001)/Nothing.2001.mkv",
       [](tmdb::FakeTmdb& f) { f.set("/search/movie", kNoResults); }, "unmatched",
       R"(no results on TMDB for "Nothing")", 0, true},
      {"search 503", "Alien (1979)/Alien.1979.mkv",
       [](tmdb::FakeTmdb& f) {
         // Eight replies, so that the client's retries meet a 503 as well as its first try;
         // otherwise the row would test the retry and not the failure.
         f.script("/search/movie", std::vector<httpx::FakeReply>(8, tmdb::FakeTmdb::problem(503)));
       },
       "failed", "503", 0, true},
      {"movie 404", "Alien (1979)/Alien.1979.mkv",
       [](tmdb::FakeTmdb& f) { f.script("/movie/348", {tmdb::FakeTmdb::problem(404)}); },
       "unmatched", "tmdb: not found", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmdb::FakeTmdb fake;
    if (c.script) c.script(fake);
    // The client comes before the Matcher, which takes the pointer when it is made.
    client_ = make_client("k", fake.base_url());
    Matcher& m = matcher();
    db::Library l = lib("movie", fmt::format("/films-{}", c.name));
    db::MediaFile f = put(l, c.rel);
    FileOutcome out = m.match_file(ctx_, l, f);
    db::MediaFile got = row(f.id);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(got.match_status, c.status);
    if (std::string_view(c.reason).empty()) {
      // A match leaves the error null, not an empty text.
      EXPECT_FALSE(got.match_error.has_value());
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the value.
      ASSERT_TRUE(got.match_error.has_value());
      EXPECT_NE(got.match_error->find(c.reason), std::string::npos) << *got.match_error;
    }
    // A null column and an empty list both count as 0 candidates here.
    auto cands = got.match_candidates ? *json::decode<std::vector<Candidate>>(*got.match_candidates)
                                      : std::vector<Candidate>{};
    EXPECT_EQ(cands.size(), c.candidates);
    // The time and the movie link go together with the status: both are set for "matched" and both
    // are null for "unmatched" and "failed".
    EXPECT_EQ(got.matched_at.has_value(), std::string_view(c.status) == "matched");
    EXPECT_EQ(got.movie_id.has_value(), std::string_view(c.status) == "matched");
  }
}

// A title of blanks counts as no title, and the matcher stops before it asks TMDB. The guess is
// written by hand because put would take it from the path.
TEST_F(MatcherTest, EmptyTitleAsksNothing) {
  Matcher& m = matcher();
  db::Library l = lib("movie", "/films");
  db::MediaFile f = file(l.id, "/films/x.mkv");
  parser::Guess g;
  g.kind = parser::Kind::Movie;
  g.title = "   ";
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET parsed = ? WHERE id = ?", json::encode(g), f.id));
  // Passes a fresh row, since f was read before the guess was stored.
  FileOutcome out = m.match_file(ctx_, l, row(f.id));
  EXPECT_EQ(out.status, "unmatched");
  EXPECT_EQ(row(f.id).match_error, "no title could be read from the file name");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(MatcherTest, MatchedMovieIsStoredWithPeopleTagsAndTrailers) {
  Matcher& m = matcher();
  db::Library l = lib("movie", "/films");
  db::MediaFile f = put(l, "Alien (1979)/Alien.1979.1080p.BluRay.x264-GRP.mkv");
  ASSERT_EQ(m.match_file(ctx_, l, f).status, "matched");
  db::Movie mv = *q_->get_movie(ctx_, *row(f.id).movie_id);
  EXPECT_EQ(mv.tmdb_id, 348);
  EXPECT_EQ(mv.title, "Alien");
  EXPECT_EQ(mv.year, 1979);
  EXPECT_EQ(mv.content_rating, "R");
  // Genres are stored as JSON text in one column, so the comparison is with the exact text.
  EXPECT_EQ(mv.genres, R"(["Horror","Science Fiction"])");
  EXPECT_EQ(mv.runtime_min, 117);
  EXPECT_FALSE(mv.backdrop_path.has_value());  // empty text from TMDB is null
  EXPECT_NE(mv.trailers.find("abc123"), std::string::npos);
  EXPECT_TRUE(mv.trailers_checked_at.has_value());
  EXPECT_NE(mv.credits.find("Sigourney Weaver"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM movie_cast"), 1);
}

TEST_F(MatcherTest, UnsupportedLibraryTypeFails) {
  Matcher& m = matcher();
  db::Library l = lib("movie", "/films");
  db::MediaFile f = put(l, "Alien (1979)/Alien.1979.mkv");
  // Changed in the copy after put, so the file still has a movie guess and the row in the database
  // stays "movie". The matcher goes by the library it is handed.
  l.type = "music";
  FileOutcome out = m.match_file(ctx_, l, f);
  EXPECT_EQ(out.status, "failed");
  // This failure is written to the row, unlike the refused journal further down, whose row keeps
  // its old status.
  EXPECT_EQ(row(f.id).match_error, R"(unsupported library type "music")");
}

TEST_F(MatcherTest, EpisodeFilesTable) {
  struct Case {
    const char* name;
    const char* rel;
    std::function<void(tmdb::FakeTmdb&)> script;
    const char* status;
    const char* reason;
    std::vector<int64_t> episodes;  // TMDB episode numbers linked
    int64_t shows;                  // show rows afterwards
  };
  // One listed number is enough for a match: S01E02E03 links to 2 although 3 is not there. A
  // missing number or season still keeps the show and links the file to an episode made from its
  // name, but the status is "unmatched". A guess without numbers, a failing season request and an
  // empty search leave no show at all.
  const Case cases[] = {
      {"one episode",
       "Dragon Throne/Season 1/Dragon.Throne.S01E02.mkv",
       nullptr,
       "matched",
       "",
       {2},
       1},
      {"double episode missing its second",
       "Dragon Throne/Season 1/Dragon.Throne.S01E02E03.mkv",
       nullptr,
       "matched",
       "",
       {2},
       1},
      {"episode 12 of 10",
       "Dragon Throne/Season 1/Dragon.Throne.S01E12.mkv",
       nullptr,
       "unmatched",
       R"(season 1 of "Dragon Throne" has no episode [12] on TMDB)",
       {12},  // linked to an episode named after the file
       1},
      {"movie guess",
       "Dragon Throne (2011).mkv",
       nullptr,
       "unmatched",
       "could not read a season and episode number from the file name",
       {},
       0},
      {"season 404 keeps the show",
       "Dragon Throne/Season 2/Dragon.Throne.S02E01.mkv",
       nullptr,
       "unmatched",
       R"("Dragon Throne" has no season 2 on TMDB)",
       {1},  // in a season named after the file
       1},
      {"season 503 stores nothing",
       "Dragon Throne/Season 1/Dragon.Throne.S01E01.mkv",
       [](tmdb::FakeTmdb& f) {
         // A season answered with 503 is a passing failure and no proof that the season is
         // missing, so the show must not be stored either. The 404 row above is the opposite case:
         // the show stays.
         f.script("/tv/1399/season/1",
                  std::vector<httpx::FakeReply>(8, tmdb::FakeTmdb::problem(503)));
       },
       "failed",
       "503",
       {},
       0},
      {"no show found",
       "Nobody Show/Season 1/Nobody.Show.S01E01.mkv",
       [](tmdb::FakeTmdb& f) { f.set("/search/tv", kNoResults); },
       "unmatched",
       R"(no results on TMDB for show "Nobody Show")",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmdb::FakeTmdb fake;
    // Set before the row's script, so a script can replace it, as "no show found" does.
    fake.set("/search/tv", kDragonSearch);
    if (c.script) c.script(fake);
    client_ = make_client("k", fake.base_url());
    Matcher& m = matcher();
    db::Library l = lib("tv", fmt::format("/tv-{}", c.name));
    db::MediaFile f = put(l, c.rel);
    FileOutcome out = m.match_file(ctx_, l, f);
    db::MediaFile got = row(f.id);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(got.match_status, c.status);
    if (std::string_view(c.reason).empty())
      EXPECT_FALSE(got.match_error.has_value());
    else
      EXPECT_NE(got.match_error.value_or("").find(c.reason), std::string::npos)
          << got.match_error.value_or("(none)");
    // Ordered by number, so the list can be compared as a whole.
    auto linked = *q_->query_all<int64_t>(
        ctx_,
        "SELECT e.number FROM episode_files ef JOIN episodes e ON e.id = ef.episode_id "
        "WHERE ef.media_file_id = ? ORDER BY e.number",
        f.id);
    EXPECT_EQ(linked, c.episodes);
    // Counted per library, because the shows of earlier rows are still in the same database.
    EXPECT_EQ(
        *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM shows WHERE library_id = ?", l.id),
        c.shows);
  }
}

TEST_F(MatcherTest, StoredShowKeepsEverySeasonAndItsValues) {
  fake_.set("/search/tv", kDragonSearch);
  Matcher& m = matcher();
  db::Library l = lib("tv", "/tv");
  ASSERT_EQ(m.match_file(ctx_, l, put(l, "Dragon Throne/Season 1/Dragon.Throne.S01E01.mkv")).status,
            "matched");
  db::Show s = *q_->get_show_by_tmdb(ctx_, l.id, 1399);
  EXPECT_EQ(s.year, 2011);
  EXPECT_EQ(s.content_rating, "TV-MA");
  EXPECT_EQ(s.status, "Ended");
  EXPECT_FALSE(s.next_air_date.has_value());
  // Specials and the season TMDB has no details for come from the show's list.
  auto seasons = *q_->query_all<int64_t>(
      ctx_, "SELECT number FROM seasons WHERE show_id = ? ORDER BY number", s.id);
  EXPECT_EQ(seasons, (std::vector<int64_t>{0, 1, 2}));
  // Season 2 has a row but no episodes: the details request for it finds nothing, and that must
  // not drop the season.
  EXPECT_EQ(*q_->query_one<int64_t>(
                ctx_,
                "SELECT count(*) FROM episodes e JOIN seasons se ON se.id = e.season_id "
                "WHERE se.show_id = ? AND se.number = 2",
                s.id),
            0);
}

// A missing number makes the matcher ask for the season again, since the stored list may be old.
// That repeat is limited per season and not per episode, as the second file shows.
TEST_F(MatcherTest, MissingEpisodeRefetchesItsSeasonOnceInSixHours) {
  fake_.set("/search/tv", kDragonSearch);
  Matcher& m = matcher();
  db::Library l = lib("tv", "/tv");
  db::MediaFile a = put(l, "Dragon Throne/Season 1/Dragon.Throne.S01E12.mkv");
  db::MediaFile b = put(l, "Dragon Throne/Season 1/Dragon.Throne.S01E11.mkv");
  EXPECT_EQ(m.match_file(ctx_, l, a).status, "unmatched");
  const size_t first = requests_to("/tv/1399/season/1");
  EXPECT_EQ(first, 2u);  // with the show, then once more for the missing number
  // Episode 11 is a different missing number in the same season, yet it causes no further request.
  EXPECT_EQ(m.match_file(ctx_, l, b).status, "unmatched");
  EXPECT_EQ(m.match_file(ctx_, l, a).status, "unmatched");
  EXPECT_EQ(requests_to("/tv/1399/season/1"), first);
  const NoMatchError* nm = nullptr;
  // The outcome carries a typed error besides the status. Its unlisted flag tells a number that
  // the season does not have from other reasons for no match.
  FileOutcome again = m.match_file(ctx_, l, a);
  ASSERT_TRUE(again.err.has_value());
  nm = as_no_match(*again.err);
  ASSERT_NE(nm, nullptr);
  EXPECT_TRUE(nm->unlisted);
}

// The client puts the key into its requests, so an error text could carry it along. Both a dead
// server and a server that answers with errors are tried, since they fail in different places.
TEST_F(MatcherTest, KeyNeverReachesTheDatabaseOrTheLog) {
  struct Case {
    const char* name;
    bool reachable;
  };
  for (const Case c : {Case{"unreachable", false}, Case{"5xx", true}}) {
    SCOPED_TRACE(c.name);
    tmdb::FakeTmdb fake;
    fake.script("/search/movie", std::vector<httpx::FakeReply>(8, tmdb::FakeTmdb::problem(500)));
    // The address is read while the server runs; after stop, the client calls a port where nobody
    // answers.
    std::string base = fake.base_url();
    if (!c.reachable) fake.stop();
    // A distinctive key, because the "k" of the other tests would turn up in almost any text.
    client_ = make_client("k-secret", base);
    Matcher& m = matcher();
    db::Library l = lib("movie", fmt::format("/films-{}", c.name));
    put(l, "Alien (1979)/Alien.1979.mkv");
    auto fin = m.match_library(ctx_, Rematch::No, false, l);
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ(fin->failed, 1);
    auto errors = *q_->query_all<std::string>(
        ctx_, "SELECT coalesce(match_error, '') FROM media_files WHERE library_id = ?", l.id);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].empty());
    EXPECT_EQ(errors[0].find("k-secret"), std::string::npos) << errors[0];
    // Shows that the failure was logged, without which the next check would pass on an empty log.
    EXPECT_NE(log_->all().find("match error"), std::string::npos);
    EXPECT_EQ(log_->all().find("k-secret"), std::string::npos) << log_->all();
  }
}

TEST_F(MatcherTest, HintsAskedOnlyWithoutOutsideIds) {
  Matcher& m = matcher();
  // Atomic, so the count holds whichever thread calls the hint.
  std::atomic<int> asked{0};
  // The null entry must be skipped by chain_hints. The answer is a pair of ids, TMDB first; the 0
  // in second place means no such id.
  m.set_hints(chain_hints({nullptr, [&](const db::Library&, const std::string&) {
                             ++asked;
                             return std::pair<int64_t, int64_t>{348, 0};
                           }}));
  db::Library l = lib("movie", "/films");
  struct Case {
    const char* name;
    const char* rel;
    // A running total over all rows. The first row raises it to 1, and it stays there because the
    // IMDb id and the override settle the other two before a hint is asked.
    int asked;  // hint calls afterwards
  };
  // The override is stored under the folder's name, which is how the third row's file finds it.
  ASSERT_TRUE(q_->upsert_match_override(ctx_, l.id, "Kept (1990)", 348));
  const Case cases[] = {
      {"plain name", "Unknown Thing (1990)/Unknown.Thing.1990.mkv", 1},
      {"name with an IMDb id", "Else (1979) [imdbid-tt0078748]/Else.1979.mkv", 1},
      {"remembered folder", "Kept (1990)/Kept.1990.mkv", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::MediaFile f = put(l, c.rel);
    EXPECT_EQ(m.match_file(ctx_, l, f).status, "matched");
    EXPECT_EQ(asked.load(), c.asked);
    EXPECT_EQ(q_->get_movie(ctx_, *row(f.id).movie_id)->tmdb_id, 348);
    // Matched through an id: no search, no candidates.
    EXPECT_FALSE(row(f.id).match_candidates.has_value());
  }
  EXPECT_EQ(requests_to("/search/movie"), 0u);
}

TEST(ChainHintsTest, FirstAnswerWins) {
  auto answer = [](int64_t tmdb, int64_t tvdb) -> Hints {
    // Captures by value, since the returned function outlives the parameters of answer.
    return [=](const db::Library&, const std::string&) {
      return std::pair<int64_t, int64_t>{tmdb, tvdb};
    };
  };
  struct Case {
    const char* name;
    std::vector<Hints> hints;
    std::pair<int64_t, int64_t> want;
  };
  // {0, 0} means no answer and lets the next hint speak. One id that is not zero is enough: {0,
  // 81189} ends the chain, and {1399, 0} behind it is not used.
  const Case cases[] = {
      {"none", {}, {0, 0}},
      {"only silent ones", {answer(0, 0), nullptr}, {0, 0}},
      {"first that answers", {answer(0, 0), answer(0, 81189), answer(1399, 0)}, {0, 81189}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chain_hints(c.hints)(db::Library{}, "/tv/x.mkv"), c.want);
  }
}

// ---- recording ----

TEST_F(MatcherTest, ArrivalsAreQuietForOldFilesAndOncePerEpisode) {
  fake_.set("/search/tv", kDragonSearch);
  // Fixed, so the age of each file below does not depend on the day the test runs.
  vc::testing::FakeClock clock(Time::from_civil(2026, 3, 10, 12, 0, 0));
  MatcherOptions o;
  o.clock = &clock;
  Matcher& m = matcher(o);
  db::Library a = lib("tv", "/tv-a");
  db::Library b = lib("tv", "/tv-b");
  struct Case {
    const char* name;
    db::Library l;
    const char* rel;
    const char* added_at;
    // Running totals, not counts per row. After the first row there is 1 arrival, quiet because
    // the file is 8 days old. The file of 2 days adds a loud one, which makes 2 and 1. The same
    // episode in the other library adds nothing.
    int64_t arrivals;  // rows afterwards
    int64_t quiet;     // of those, quiet
  };
  const Case cases[] = {
      {"added 8 days ago", a, "Dragon Throne/Season 1/Dragon.Throne.S01E01.mkv",
       "2026-03-02T12:00:00.000Z", 1, 1},
      {"added 2 days ago", a, "Dragon Throne/Season 1/Dragon.Throne.S01E02.mkv",
       "2026-03-08T12:00:00.000Z", 2, 1},
      {"same episode elsewhere", b, "Dragon Throne/Season 1/Dragon.Throne.S01E02.mkv",
       "2026-03-09T12:00:00.000Z", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m.match_file(ctx_, c.l, put(c.l, c.rel, c.added_at)).status, "matched");
    EXPECT_EQ(count("SELECT count(*) FROM episode_arrivals"), c.arrivals);
    EXPECT_EQ(count("SELECT count(*) FROM episode_arrivals WHERE quiet = 1"), c.quiet);
  }
}

TEST_F(MatcherTest, ChangeLogSeesEveryWriteInsideItsTransaction) {
  Matcher& m = matcher();
  auto journal = std::make_shared<RecordingLog>();
  m.set_changes(journal);
  db::Library l = lib("movie", "/films");
  db::MediaFile plain = put(l, "Alien (1979)/Alien.1979.mkv");
  db::MediaFile ruled = put(l, "Other (1979)/Other.1979.mkv");
  // Both files lead to movie 348: one through the search, one through this override.
  ASSERT_TRUE(q_->upsert_match_override(ctx_, l.id, "Other (1979)", 348));

  auto fin = m.match_library(ctx_, Rematch::No, false, l);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->matched, 2);
  // One batch covers the whole run, however many files it writes.
  EXPECT_EQ(journal->batches(), 1);
  auto changes = journal->changes();
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.file_id);
    EXPECT_EQ(c.before.status, "pending");
    EXPECT_EQ(c.after.status, "matched");
    EXPECT_TRUE(c.after.movie_id.has_value());
    // The source of a change is "rule" when an override decided it and "scan" otherwise.
    EXPECT_EQ(c.server, c.file_id == ruled.id ? "rule" : "scan");
  }
  // The status was read through the transaction, so "matched" proves that record is called after
  // the row is updated.
  EXPECT_EQ(journal->seen_status(), (std::vector<std::string>{"matched", "matched"}));
  auto dones = journal->dones();
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_TRUE(dones[0].second && dones[1].second);
  // An override needs no search: the override's file stores no candidates.
  EXPECT_FALSE(row(ruled.id).match_candidates.has_value());
  EXPECT_TRUE(row(plain.id).match_candidates.has_value());
}

// The journal and the row must agree: if the change cannot be recorded, the match must not stay.
// The outcome says "failed" while the row is back to "pending", so a later run takes the file
// again.
TEST_F(MatcherTest, RefusedRecordRollsBackAndFails) {
  Matcher& m = matcher();
  auto journal = std::make_shared<RecordingLog>();
  journal->refuse();
  m.set_changes(journal);
  db::Library l = lib("movie", "/films");
  db::MediaFile f = put(l, "Alien (1979)/Alien.1979.mkv");
  FileOutcome out = m.match_file(ctx_, l, f);
  EXPECT_EQ(out.status, "failed");
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->message(), "journal refused");
  db::MediaFile got = row(f.id);
  EXPECT_EQ(got.match_status, "pending");
  EXPECT_FALSE(got.movie_id.has_value());
  // done is called for a failed write too, with false, so that a journal learns that the change it
  // was shown did not last.
  EXPECT_EQ(journal->dones(), (std::vector<std::pair<int64_t, bool>>{{f.id, false}}));
}

// The matcher's clock in the busy test: every reading of the steady time
// moves it on by the write budget, so a busy write is tried twice with one
// wait between. The reading that follows a wait on the same thread is the
// retry giving up; the lock holder waits for those.
class GiveUpClock final : public Clock {
 public:
  explicit GiveUpClock(Duration step) : step_(step) {}
  Time now() override { return inner_.now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    {
      // erase returns 1 just when this thread has slept since its last reading, so readings
      // without a sleep before them are not counted. The mark is used up, which makes one sleep
      // count for one retry.
      std::lock_guard lock(mu_);
      if (waited_.erase(std::this_thread::get_id()) > 0) ++give_ups_;
    }
    cv_.notify_all();
    inner_.advance(step_);
    return inner_.steady_now();
  }
  // Returns at once and just marks the thread. False means the context is done, which tells the
  // caller to stop waiting.
  bool sleep(const Context& ctx, Duration) override {
    std::lock_guard lock(mu_);
    waited_.insert(std::this_thread::get_id());
    return !ctx.done();
  }
  // True once n retries have given up (bounded, so a fault fails the test).
  bool await_give_ups(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return give_ups_ >= n; });
  }

 private:
  const Duration step_;
  vc::testing::FakeClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Kept per thread, because two workers may be in their retries at the same time and each must be
  // counted.
  std::set<std::thread::id> waited_;  // guarded by mu_
  int give_ups_ = 0;                  // guarded by mu_
};

TEST_F(MatcherTest, BusyDatabaseLeavesStatusAndCountsFailed) {
  // The matcher's own connections give up on a lock after 1 s; the write
  // budget is short, so the file is left busy, and the lock goes before the
  // note is written.
  auto pool = *db::open_busy(dir_.file("vellumcast.db"), 1s);
  db::Queries mq(*pool);
  MatcherOptions o;
  o.busy_wait = 100ms;
  // The step equals the budget of 100 ms, so one reading of the clock uses up the whole budget.
  GiveUpClock clock(o.busy_wait);
  o.clock = &clock;
  Matcher& m = matcher(o, &mq);
  db::Library l = lib("movie", "/films");
  db::MediaFile pending = put(l, "Alien (1979)/Alien.1979.mkv");
  // Carries an older reason, to show that the busy note does not overwrite it; the pending file
  // has none and takes the note.
  db::MediaFile unmatched = put(l, "Iron Coast (1999)/Iron.Coast.1999.mkv", "", "unmatched");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_error = 'old reason' WHERE id = ?",
                       unmatched.id));

  // Makes the run wait until the lock is held; otherwise a write could slip through before it.
  std::latch locked(1);
  std::jthread holder([&] {
    (void)q_->transaction(ctx_, [&](const db::Queries& tx) -> Status {
      // Changes no value, but being a write it takes the database's write lock until the
      // transaction ends.
      TRY(tx.exec(ctx_, "UPDATE libraries SET name = name WHERE id = ?", l.id));
      locked.count_down();
      // Held until both files' writes have given up, so only their notes
      // find it gone.
      EXPECT_TRUE(clock.await_give_ups(2));
      return ok();
    });
  });
  locked.wait();
  // Rematch::Yes is needed to take the "unmatched" file besides the pending one, which gives the
  // two give-ups that the holder waits for.
  auto fin = m.match_library(ctx_, Rematch::Yes, false, l);
  holder.join();
  ASSERT_TRUE(fin.has_value()) << fin.error().message();
  // Both count as failed in the run's totals although neither row gets the status "failed".
  EXPECT_EQ(fin->failed, 2);
  EXPECT_EQ(fin->matched + fin->unmatched, 0);
  db::MediaFile p = row(pending.id);
  EXPECT_EQ(p.match_status, "pending");
  EXPECT_NE(p.match_error.value_or("").find("The database was busy"), std::string::npos);
  db::MediaFile u = row(unmatched.id);
  EXPECT_EQ(u.match_status, "unmatched");
  EXPECT_EQ(u.match_error, "old reason");
  EXPECT_NE(
      log_->all().find("the database stayed locked for 100ms, the match is left for the next run"),
      std::string::npos)
      << log_->all();
}

// ---- runs ----

TEST_F(MatcherTest, RunEventsInOrder) {
  struct Case {
    const char* name;
    int files;
    bool announce;
    std::vector<std::string> topics;
  };
  // A progress event precedes match.started, and another follows it for the file. A run without
  // files reports just match.finished; library.changed is added when the caller asked for an
  // announcement.
  const Case cases[] = {
      {"one file",
       1,
       false,
       {"match.progress", "match.started", "match.progress", "match.finished", "library.changed"}},
      {"empty", 0, false, {"match.finished"}},
      {"empty, announced", 0, true, {"match.finished", "library.changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Matcher& m = matcher();
    db::Library l = lib("movie", fmt::format("/films-{}", c.name));
    if (c.files) put(l, "Alien (1979)/Alien.1979.mkv");
    // Subscribed after the rows are in place and just before the run, so the list holds the events
    // of this run alone.
    auto sub = bus_.subscribe();
    auto fin = m.match_library(ctx_, Rematch::No, c.announce, l);
    ASSERT_TRUE(fin.has_value());
    // topics does not wait, so this also requires that all events are out by the time
    // match_library returns.
    EXPECT_EQ(topics(sub), c.topics);
    EXPECT_EQ(fin->matched, c.files);
  }
}

TEST_F(MatcherTest, CancelledRunEndsWithoutFinishing) {
  // Keeps the movie request open long enough for the worker to be stopped in the middle of a file.
  fake_.script("/movie/348", {httpx::FakeReply{.body = "{}", .delay = 10s}});
  auto journal = std::make_shared<RecordingLog>();
  MatcherOptions o;
  o.startup_delay = 1ms;
  Matcher& m = matcher(o);
  m.set_changes(journal);
  db::Library l = lib("movie", "/films");
  put(l, "Alien (1979)/Alien.1979.mkv");
  auto sub = bus_.subscribe();
  Worker w = Worker::start(ctx_, [&](const Context& c) { m.run(c); });
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for(sub, "match.started", &seen));
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + 30s));
  // Adds what was published during the stop, so a late match.finished would be counted as well.
  for (auto& t : topics(sub)) seen.push_back(t);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "match.finished"), 0);
  // A cancelled match is no failure of the file and must not be logged as one.
  EXPECT_EQ(log_->all().find("match failed"), std::string::npos) << log_->all();
  EXPECT_FALSE(m.progress(l.id).second);
}

TEST_F(MatcherTest, RequestsDuringARunFoldIntoOneMore) {
  Matcher& m = matcher();
  auto journal = std::make_shared<RecordingLog>();
  m.set_changes(journal);
  db::Library l = lib("movie", "/films");
  // Only a rematch takes it: the first run is empty, the folded one is not.
  put(l, "Alien (1979)/Alien.1979.mkv", "", "unmatched");
  auto sub = bus_.subscribe();
  // Must precede the first request, so that its run stops in batch and stays unfinished while the
  // others arrive.
  journal->hold();
  m.request(l.id, Rematch::No, false);
  // Without this wait the next requests could arrive before the first run has begun, and two runs
  // would no longer be certain.
  journal->wait_batches(1);
  // The three fold into one run that takes the strongest of each wish: the rematch of the second
  // and the announcement of the third. A later Rematch::No does not cancel the earlier Yes.
  m.request(l.id, Rematch::No, false);
  m.request(l.id, Rematch::Yes, false);
  m.request(l.id, Rematch::No, true);
  EXPECT_TRUE(m.progress(l.id).second);
  journal->release();
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for(sub, "match.finished", &seen));
  auto second = wait_for(sub, "match.finished", &seen);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload().as_object().at("matched").as_int64(), 1);
  ASSERT_TRUE(wait_for(sub, "library.changed", &seen));
  m_.reset();  // joins the run task
  // Four requests, two runs: the held one and the folded one.
  EXPECT_EQ(journal->batches(), 2);
  // The first run finds no file and so sends no match.started; the one event belongs to the folded
  // run.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "match.started"), 1);
}

// A hold stops the library's running pass and waits for it; nothing starts
// while it lasts, and on release the stopped pass runs again as it was
// asked (a rematch stays a rematch), with what was asked meanwhile folded in.
TEST_F(MatcherTest, AHoldStopsThePassWhichRunsAgainAsAskedOnRelease) {
  // Long enough that the pass is still on it when the hold comes; the fake
  // answers one at a time, so the pass run again waits it out too.
  fake_.script("/movie/348", {httpx::FakeReply{.body = "{}", .delay = 3s}});
  Matcher& m = matcher();
  db::Library l = lib("movie", "/films");
  // Only a rematch takes it, so a pass run again without its flag finds nothing.
  const db::MediaFile f = put(l, "Alien (1979)/Alien.1979.mkv", "", "unmatched");
  auto sub = bus_.subscribe();
  m.request(l.id, Rematch::Yes, false);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for(sub, "match.started", &seen));

  ASSERT_TRUE(m.hold(ctx_, l.id).has_value());  // returns once the pass has stopped
  // The second part of progress tells whether a pass is running for the library.
  EXPECT_FALSE(m.progress(l.id).second);
  // Kept until release, where it joins the stopped pass. Its Rematch::No must not weaken the
  // rematch that is still owed.
  m.request(l.id, Rematch::No, true);
  EXPECT_FALSE(m.progress(l.id).second) << "nothing starts while held";
  // The stopped pass must leave the file as it was, since its match was not complete.
  EXPECT_EQ(row(f.id).match_status, "unmatched");

  m.release(l.id);
  auto finished = wait_for(sub, "match.finished", &seen);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->payload().as_object().at("matched").as_int64(), 1);
  EXPECT_EQ(row(f.id).match_status, "matched");
  ASSERT_TRUE(wait_for(sub, "library.changed", &seen)) << "the folded request's announcement";
  m_.reset();
  // The stopped pass and its repeat each started, but just the repeat finished.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "match.started"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "match.finished"), 1);
}

TEST_F(MatcherTest, WithoutKeyOnlyAnnouncementsPass) {
  // An empty key is how the client stands for a server without TMDB set up.
  client_ = make_client("", fake_.base_url());
  Matcher& m = matcher();
  EXPECT_FALSE(m.configured());
  db::Library l = lib("movie", "/films");
  put(l, "Alien (1979)/Alien.1979.mkv");
  auto sub = bus_.subscribe();
  // Without a key this request has no effect, while the next one still sends library.changed: the
  // caller counted on an announcement, and no run will come to make it.
  m.request(l.id, Rematch::Yes, false);
  m.request(l.id, Rematch::Yes, true);
  EXPECT_FALSE(m.progress(l.id).second);
  EXPECT_EQ(topics(sub), std::vector<std::string>{"library.changed"});
  client_->set_api_key("k");
  EXPECT_TRUE(m.configured());  // read afresh each time
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(MatcherTest, PassesTakeTheRightFiles) {
  // The first pass takes pending files, here 1. The daily pass takes "unmatched" and "failed"
  // ones, here 2. The short interval lets both happen within the time that wait_for allows.
  MatcherOptions o;
  o.startup_delay = 1ms;
  o.daily = 2s;
  Matcher& m = matcher(o);
  db::Library l = lib("movie", "/films");
  put(l, "Alien (1979)/Alien.1979.mkv");
  put(l, "Iron Coast (1999)/Iron.Coast.1999.mkv", "", "unmatched");
  put(l, "Iron Coast 2 (2001)/Iron.Coast.2.2001.mkv", "", "failed");
  // These three stay pending throughout, so they would count in the first pass if the lock, the
  // ignore mark or the extra kind were not respected.
  db::MediaFile locked = put(l, "Locked (1990)/Locked.1990.mkv");
  db::MediaFile ignored = put(l, "Ignored (1990)/Ignored.1990.mkv");
  db::MediaFile extra = put(l, "Extra (1990)/Extra.1990.mkv");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_locked = 1 WHERE id = ?", locked.id));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_ignored = 1 WHERE id = ?", ignored.id));
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET extra_kind = 'trailer' WHERE id = ?", extra.id));
  auto sub = bus_.subscribe();
  Worker w = Worker::start(ctx_, [&](const Context& c) { m.run(c); });
  auto first = wait_for(sub, "match.started");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload().as_object().at("total").as_int64(), 1);
  auto daily = wait_for(sub, "match.started");
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->payload().as_object().at("total").as_int64(), 2);
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + 30s));
  for (const auto& f : {locked, ignored, extra}) EXPECT_EQ(row(f.id).match_status, "pending");
}

TEST_F(MatcherTest, OnlyScansThatChangedFilesStartARun) {
  Matcher& m = matcher();
  // Both libraries hold the same pending file, so the counts in the scan events are what sets them
  // apart.
  db::Library quiet = lib("movie", "/quiet");
  db::Library busy = lib("movie", "/busy");
  put(quiet, "Alien (1979)/Alien.1979.mkv");
  put(busy, "Alien (1979)/Alien.1979.mkv");
  auto sub = bus_.subscribe();
  Worker w = Worker::start(ctx_, [&](const Context& c) { m.run(c); });
  // Wait until the loop listens: its subscription is the second.
  while (bus_.subscriber_count() < 2) std::this_thread::yield();
  // Missing, skipped and restored files bring nothing new to match, so this scan must not start a
  // run.
  bus_.publish_local(
      scanner::kScanFinished,
      scanner::ScanFinished{.library_id = quiet.id, .missing = 2, .skipped = 1, .restored = 1});
  // A reparsed file has a new guess, and one is enough to start a run.
  bus_.publish_local(
      scanner::kScanFinished,
      scanner::ScanFinished{.library_id = busy.id, .reparsed = 1, .announced = true});
  auto fin = wait_for(sub, "match.finished");
  ASSERT_TRUE(fin);
  // The quiet library's event was sent first, so a run for it would be likely to show up here.
  EXPECT_EQ(fin->payload().as_object().at("libraryId").as_int64(), busy.id);
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + 30s));
  // Id 1 is the first file put into this test's database.
  EXPECT_EQ(row(1).match_status, "pending");  // the quiet library's file
}

TEST_F(MatcherTest, SecondPassMatchesThroughTheFolderShow) {
  // The folder's name alone is not close enough to the show's; the second
  // file's own name is. One worker takes them in path order, so the first
  // is judged before the second is stored.
  fake_.set("/search/tv", kDragonSearch);
  MatcherOptions o;
  // With more workers the second file could be stored before the first is judged, and the second
  // pass would not be needed.
  o.workers = 1;
  Matcher& m = matcher(o);
  db::Library l = lib("tv", "/tv");
  db::MediaFile a = put(l, "Throne/Season 1/A.S01E01.mkv");
  db::MediaFile b = put(l, "Throne/Season 1/Dragon.Throne.S01E02.mkv");
  auto fin = m.match_library(ctx_, Rematch::No, false, l);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(row(b.id).match_status, "matched");
  EXPECT_EQ(row(a.id).match_status, "matched");
  EXPECT_EQ(fin->matched, 2);
  // The first file failed to match at first; the totals must hold its final result and not count
  // it twice.
  EXPECT_EQ(fin->unmatched, 0);
}

// The files of a new show reach the matcher together, so workers compete to create it. One show
// row, one details request and one set of seasons must come out of that.
TEST_F(MatcherTest, NewShowIsMadeOnceByFourWorkers) {
  fake_.set("/search/tv", kDragonSearch);
  Matcher& m = matcher();
  db::Library l = lib("tv", "/tv");
  // i % 2 + 1 gives episode 2 for odd i and episode 1 for even i, so there are four copies of
  // each. The copy number keeps the paths apart.
  for (int i = 1; i <= 8; ++i)
    put(l, fmt::format("Dragon Throne/Season 1/Dragon.Throne.S01E{:02}.Copy.{}.mkv", i % 2 + 1, i));
  auto fin = m.match_library(ctx_, Rematch::No, false, l);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->matched, 8);
  EXPECT_EQ(count("SELECT count(*) FROM shows"), 1);
  // Seasons 0, 1 and 2, as in the test of the stored show.
  EXPECT_EQ(count("SELECT count(*) FROM seasons"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM episodes"), 2);
  EXPECT_EQ(requests_to("/tv/1399"), 1u);
}

// ---- content ratings ----

TEST_F(MatcherTest, ContentRatingsTable) {
  struct Case {
    const char* name;
    const char* body;  // release dates; empty: TMDB answers 404
    const char* rating;
  };
  // A certification of type 3 beats one of type 1 even when it is listed later. A blank
  // certification and a 404 both store an empty text, meaning that the lookup was made and gave no
  // rating.
  const Case cases[] = {
      {"theatrical wins over premiere",
       R"({"results":[{"iso_3166_1":"US","release_dates":[{"certification":"PG","type":1},{"certification":"PG-13","type":3}]}]})",
       "PG-13"},
      {"only a premiere",
       R"({"results":[{"iso_3166_1":"US","release_dates":[{"certification":"PG","type":1}]}]})",
       "PG"},
      {"all empty",
       R"({"results":[{"iso_3166_1":"US","release_dates":[{"certification":" ","type":3}]}]})", ""},
      {"not found", "", ""},
  };
  Matcher& m = matcher();
  db::Library l = lib("movie", "/films");
  // Raised before use, so the movies get 501 to 504 and each row scripts its own path.
  int64_t tmdb_id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Movie mv = movie(l.id, ++tmdb_id, c.name);
    if (*c.body) fake_.set(fmt::format("/movie/{}/release_dates", tmdb_id), c.body);
    // Returns 1 in every row because the movies of earlier rows are filled already, including one
    // stored with an empty text.
    EXPECT_EQ(m.fill_content_ratings(ctx_, l), 1);
    EXPECT_EQ(q_->get_movie(ctx_, mv.id)->content_rating, c.rating);
  }
  const size_t before = fake_.request_count();
  // An empty rating differs from null: null is still to be looked up, empty is done. If empty
  // counted as missing, each call would ask TMDB again.
  EXPECT_EQ(m.fill_content_ratings(ctx_, l), 0);  // nothing left to look up
  EXPECT_EQ(fake_.request_count(), before);
}

TEST_F(MatcherTest, ContentRatingsStopAtAFailure) {
  Matcher& m = matcher();
  db::Library tv = lib("tv", "/tv");
  std::vector<db::Show> shows;
  // Show 601 has just a British rating, which is not used, so its rating becomes an empty text.
  // The others have an American one.
  for (int i = 1; i <= 10; ++i) {
    shows.push_back(show(tv.id, 600 + i, fmt::format("Show {}", i)));
    fake_.set(fmt::format("/tv/{}/content_ratings", 600 + i),
              i == 1 ? R"({"results":[{"iso_3166_1":"GB","rating":"15"}]})"
                     : R"({"results":[{"iso_3166_1":"US","rating":"TV-14"}]})");
  }
  // The third show fails on its retries too, which must end the lookup instead of moving on
  // through the rest.
  fake_.script("/tv/603/content_ratings",
               std::vector<httpx::FakeReply>(8, tmdb::FakeTmdb::problem(503)));
  int64_t n = m.fill_content_ratings(ctx_, tv);
  // The exact number is left open; what matters is that not all ten were filled and that the
  // returned count equals the rows that have a rating.
  EXPECT_LT(n, 10);
  EXPECT_EQ(q_->get_show(ctx_, shows[0].id)->content_rating, "");
  // Stays null, so the next call looks this show up again.
  EXPECT_FALSE(q_->get_show(ctx_, shows[2].id)->content_rating.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM shows WHERE content_rating IS NOT NULL"), n);
  EXPECT_NE(log_->all().find("content ratings stopped"), std::string::npos);
  EXPECT_NE(log_->all().find("tmdb 603: "), std::string::npos) << log_->all();
}

// ---- from a scan to a match ----

const std::string& clip() {
  static vc::testing::TempDir* dir = new vc::testing::TempDir();  // lives for the test program
  // Made once, on the first call, and reused after that. The path is empty when ffmpeg fails, so a
  // caller must check it before use.
  static const std::string path = [] {
    const std::string p = dir->file("clip.mkv");
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=5 "
        "-f lavfi -i sine -t 1 -c:v mpeg4 -c:a mp2 '" +
        p + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return p;
  }();
  return path;
}

// Goes the whole way: the scanner reads a real file, its finished event wakes the matcher's loop,
// and the match is stored. Then a rescan and a restart must not cause a single further request.
TEST_F(MatcherTest, ScannedFileIsMatchedAndARescanAsksNothing) {
  ASSERT_FALSE(clip().empty()) << "ffmpeg could not make the test clip";
  vc::testing::TempDir films;
  const std::string root = films.file("films");
  fs::create_directories(root + "/Alien (1979)");
  // The folder and file name carry the title and year that the parser reads; the clip's content
  // has nothing to do with the match.
  fs::copy_file(clip(), root + "/Alien (1979)/Alien.1979.1080p.BluRay.x264-GRP.mkv");
  db::Library l = lib("movie", root);

  probe::Prober prober("ffprobe");
  Matcher& m = matcher();
  scanner::Options so;
  so.matches_after = [&m] { return m.configured(); };
  scanner::Scanner scan(*q_, prober, bus_, log::Logger(log_), std::move(so));
  auto sub = bus_.subscribe();
  // The loop must be listening before the scan ends, as the scan's event is what starts the run.
  // The test's own subscription is the first, so a count of 2 means that the loop is ready.
  Worker w = Worker::start(ctx_, [&](const Context& c) { m.run(c); });
  while (bus_.subscriber_count() < 2) std::this_thread::yield();

  auto folders = *vc::library::folders(ctx_, *q_, l);
  ASSERT_TRUE(scan.scan_folder(ctx_, {}, scanner::Scope::whole(), l, folders.front()));
  std::vector<std::string> seen;
  // Awaited in the order they are published; wait_for drops other events on its way, so asking for
  // library.changed first would swallow match.finished.
  ASSERT_TRUE(wait_for(sub, "match.finished", &seen));
  ASSERT_TRUE(wait_for(sub, "library.changed", &seen));
  auto files =
      *q_->query_all<db::MediaFile>(ctx_, "SELECT * FROM media_files WHERE library_id = ?", l.id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].match_status, "matched");
  db::Movie mv = *q_->get_movie(ctx_, *files[0].movie_id);
  EXPECT_EQ(mv.tmdb_id, 348);
  EXPECT_EQ(mv.content_rating, "R");
  EXPECT_NE(mv.trailers.find("abc123"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM movie_cast"), 1);

  // A rescan that finds nothing new starts no run; a restart's first pass
  // finds nothing pending and every rating filled.
  const size_t asked = fake_.request_count();
  auto again = scan.scan_folder(ctx_, {}, scanner::Scope::whole(), l, folders.front());
  ASSERT_TRUE(again);
  // The counts of added, updated and reparsed files are all 0, so this scan gives the loop no
  // reason to start a run.
  EXPECT_EQ(again->added + again->updated + again->reparsed, 0);
  // The first loop must have ended before the next matcher call, which destroys the Matcher it
  // runs on.
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + 30s));
  MatcherOptions o;
  o.startup_delay = 1ms;
  Matcher& restarted = matcher(o);
  Worker w2 = Worker::start(ctx_, [&](const Context& c) { restarted.run(c); });
  // The first pass of the new Matcher finds no file and still reports its end, which gives the
  // test something to wait for.
  ASSERT_TRUE(wait_for(sub, "match.finished"));
  ASSERT_TRUE(w2.join_until(std::chrono::steady_clock::now() + 30s));
  // Covers the ratings lookup as well as the match: a second start costs no request when
  // everything is filled.
  EXPECT_EQ(fake_.request_count(), asked);
}

}  // namespace
}  // namespace vc::metadata
