/*
 * Runs the follow and arrival statements against a catalogue database. The fixture's helpers chain
 * them as their callers do: follow checks, reads the newest arrival id and inserts in one
 * transaction, while arrived links a file to an episode before recording its arrival. feed then
 * reads the unseen arrivals through both list statements and holds one against the other. The
 * tests change follows, rows, watch states or visibility between such reads and compare episode
 * numbers and row ids.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

// Earlier than kArrived, so the time bound alone drops none of the fixture's arrivals.
constexpr std::string_view kSince = "2026-01-01T00:00:00.000Z";
constexpr std::string_view kArrived = "2026-03-01T00:00:00.000Z";
constexpr int64_t kFollowLimit = 500;

class ShowFollowQueriesTest : public testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("tv", "/tv");
    ann_ = person("ann");
  }

  // The follow route's transaction. False when the person already follows
  // the show; an error at the limit.
  Result<bool> follow(int64_t user, int64_t tmdb_id, std::string_view title,
                      std::string_view now = "2026-02-01T00:00:00.000Z") {
    // Stays false through the early return below, which still ends the transaction with success.
    bool added = false;
    TRY(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      if (TRY(tx.is_following_show(ctx_, user, tmdb_id))) return vc::ok();
      // Counted after the follow check, so a person with 500 follows who repeats one gets false,
      // and only a new show is a Conflict.
      if (TRY(tx.count_show_follows(ctx_, user)) >= kFollowLimit)
        return std::unexpected(Error(ErrorKind::Conflict, "too many follows"));
      // Read in the same transaction as the insert. The follow starts after this id: with one
      // arrival recorded it stores 1, and arrival 2 is the first that can be listed.
      const int64_t since = TRY(tx.latest_arrival_id(ctx_));
      added = TRY(tx.insert_show_follow(ctx_, user, tmdb_id, title, since, now)) == 1;
      return vc::ok();
    }));
    return added;
  }

  // The matcher's arrival for an episode given a file.
  Episode arrived(const Season& s, int64_t number, bool quiet = false) {
    const Episode e = episode(s, number);
    // The show id in the path keeps copies of one episode in two libraries from sharing a file
    // path.
    const MediaFile f = file(lib_for(s), fmt::format("/{}/{}/{}.mkv", s.show_id, s.number, number));
    link_episode(e.id, f.id);
    // For a second copy the record adds nothing, and the adopt changes an arrival only if its
    // episode row is gone, so calling both suits first and later copies alike.
    EXPECT_TRUE(q_->record_episode_arrival(ctx_, kArrived, quiet, e.id));
    EXPECT_TRUE(q_->adopt_episode_arrival(ctx_, e.id));
    return e;
  }

  int64_t lib_for(const Season& s) { return q_->get_show(ctx_, s.show_id)->library_id; }

  std::vector<std::pair<int64_t, int64_t>> feed(int64_t user, int64_t viewer = 0) {
    std::vector<std::pair<int64_t, int64_t>> out;  // (episode number, episode row)
    // The id window is left wide open, so what is missing from the result was dropped by the
    // follow's own start, quietness, watch state or visibility.
    const auto rows = q_->list_followed_arrivals(ctx_, 0, 1 << 30, viewer, user, kSince, 100);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    for (const auto& r : rows.value_or(std::vector<ListFollowedArrivalsRow>{}))
      out.emplace_back(r.episode_number, r.episode_id);
    // The newest-first feed holds the same arrivals in reverse.
    const auto newest = *q_->list_newest_followed_arrivals(ctx_, viewer, user, kSince, 100);
    EXPECT_EQ(newest.size(), out.size());
    // Bounded by both sizes because the EXPECT above does not stop a mismatch. With two rows,
    // newest[0] is held against out[1].
    for (size_t i = 0; i < newest.size() && i < out.size(); ++i)
      EXPECT_EQ(newest[i].episode_id, out[out.size() - 1 - i].second);
    return out;
  }

  int64_t lib_ = 0;
  int64_t ann_ = 0;
};

TEST_F(ShowFollowQueriesTest, FollowsAndTheirList) {
  EXPECT_EQ(*q_->latest_arrival_id(ctx_), 0);
  const Show s = show(lib_, 100, "Kept");
  const Season s1 = season(s.id, 1);
  arrived(s1, 1, true);
  ASSERT_TRUE(*follow(ann_, 100, "Kept"));
  EXPECT_FALSE(*follow(ann_, 100, "Kept"));
  // Skips the helper's check, so the statement itself has to answer a duplicate with 0 instead of
  // an error.
  EXPECT_EQ(*q_->insert_show_follow(ctx_, ann_, 100, "Again", 0, kSince), 0);
  ASSERT_TRUE(*follow(ann_, 200, "Gone from the library", "2026-02-02T00:00:00.000Z"));
  // Same time as the follow of 200 and no arrival in between, so only the higher id puts 300 first
  // in the list below.
  ASSERT_TRUE(*follow(ann_, 300, "Hidden", "2026-02-02T00:00:00.000Z"));
  const Show hidden = show(lib_, 300, "Hidden show");
  const int64_t kid = person("kid");
  // Gives kid a visible title other than the hidden show, whose row must then be withheld from kid
  // while in_library still says 1.
  visible(kid, "show", s.id);

  EXPECT_TRUE(*q_->is_following_show(ctx_, ann_, 100));
  EXPECT_FALSE(*q_->is_following_show(ctx_, kid, 100));
  EXPECT_EQ(*q_->count_show_follows(ctx_, ann_), 3);
  auto ids = *q_->list_followed_tmdb_ids(ctx_, ann_);
  // Sorted here so that the test does not depend on the statement's order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{100, 200, 300}));

  struct Case {
    const char* name;
    int64_t viewer;
    std::optional<int64_t> hidden_show;
  };
  const Case cases[] = {{"unlimited", 0, hidden.id}, {"limited", kid, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = *q_->list_show_follows(ctx_, c.viewer, ann_);
    ASSERT_EQ(list.size(), 3u);
    // Newest follow first; equal times by the later cursor, then the higher id.
    EXPECT_EQ(list[0].tmdb_id, 300);
    EXPECT_EQ(list[0].show_id, c.hidden_show);
    EXPECT_EQ(list[0].in_library, 1);
    EXPECT_EQ(list[1].tmdb_id, 200);
    EXPECT_FALSE(list[1].show_id.has_value());
    EXPECT_EQ(list[1].in_library, 0);
    EXPECT_EQ(list[1].title, "Gone from the library");
    EXPECT_EQ(list[2].show_id, s.id);
    EXPECT_EQ(list[2].latest_season, 1);
    EXPECT_EQ(list[2].latest_title, "Episode 1");
  }
  EXPECT_EQ(*q_->delete_show_follow(ctx_, ann_, 200), 1);
  EXPECT_EQ(*q_->delete_show_follow(ctx_, ann_, 200), 0);
}

TEST_F(ShowFollowQueriesTest, TheFeedListsUnseenArrivalsAfterTheFollow) {
  const Show s = show(lib_, 100, "Show");
  const Season s1 = season(s.id, 1);
  arrived(s1, 1);  // before the follow: never listed
  ASSERT_TRUE(*follow(ann_, 100, "Show"));
  const Episode e2 = arrived(s1, 2);
  arrived(s1, 3, true);  // quiet
  const Episode e4 = arrived(s1, 4);
  // A 4K copy in another library: the same arrival, not a second one.
  const int64_t uhd = library("tv", "/uhd");
  const Show copy = show(uhd, 100, "Show");
  const Season c1 = season(copy.id, 1);
  // Taken before the copies are added, so the equality below shows that they created no arrival.
  const int64_t arrivals = *q_->latest_arrival_id(ctx_);
  const Episode e2_copy = arrived(c1, 2);
  const Episode e4_copy = arrived(c1, 4);
  EXPECT_EQ(*q_->latest_arrival_id(ctx_), arrivals);

  // The follow started at arrival 1. Arrivals 2 to 4 came later, and 3 is quiet, which leaves
  // episodes 2 and 4, each shown by its first row and not the copy.
  EXPECT_EQ(feed(ann_), (std::vector<std::pair<int64_t, int64_t>>{{2, e2.id}, {4, e4.id}}));
  // The arrival's own row gone: the copy takes it, and adopts the arrival.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM episodes WHERE id = ?", e4.id));
  // No adopt call follows the delete, so the listing has to reach the copy by itself.
  EXPECT_EQ(feed(ann_), (std::vector<std::pair<int64_t, int64_t>>{{2, e2.id}, {4, e4_copy.id}}));
  // Finished in either library: gone from the feed.
  ASSERT_TRUE(
      q_->upsert_watch_state(ctx_, {ann_, "episode", e2_copy.id, std::nullopt, 0, 0, true}));
  // The watch state sits on the copy's row, yet the feed had listed e2's row: being seen counts
  // for the TMDB episode, not for one row.
  EXPECT_EQ(feed(ann_), (std::vector<std::pair<int64_t, int64_t>>{{4, e4_copy.id}}));
  // Hidden from a limited viewer when no copy is visible.
  visible(ann_, "episode", e2.id);
  // Episode 2 is visible but finished, and episode 4 is unseen but not visible, so nothing is
  // left.
  EXPECT_TRUE(feed(ann_, ann_).empty());
  visible(ann_, "episode", e4_copy.id);
  EXPECT_EQ(feed(ann_, ann_).size(), 1u);

  // The cursor window and the limit.
  const auto all = *q_->list_followed_arrivals(ctx_, 0, 1 << 30, 0, ann_, kSince, 100);
  ASSERT_EQ(all.size(), 1u);
  // The lower bound is exclusive and the upper inclusive: for arrival 4, a window after 4 and one
  // up to 3 both miss it.
  EXPECT_TRUE(q_->list_followed_arrivals(ctx_, all[0].id, 1 << 30, 0, ann_, kSince, 100)->empty());
  EXPECT_TRUE(q_->list_followed_arrivals(ctx_, 0, all[0].id - 1, 0, ann_, kSince, 100)->empty());
  EXPECT_TRUE(q_->list_followed_arrivals(ctx_, 0, 1 << 30, 0, ann_, "2026-04-01T00:00:00.000Z", 100)
                  ->empty());
  const auto newest = *q_->list_newest_followed_arrivals(ctx_, 0, ann_, kSince, 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].file_id,
            *q_->query_one<int64_t>(
                ctx_, "SELECT media_file_id FROM episode_files WHERE episode_id = ?", e4_copy.id));
  EXPECT_EQ(newest[0].show_title, "Show");
}

TEST_F(ShowFollowQueriesTest, ArrivalsSkipFileNamedEpisodes) {
  const Show s = show(lib_, 100, "Show");
  const Season s1 = season(s.id, 1);
  const Episode e = episode(s1, 1);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE episodes SET file_named = 1 WHERE id = ?", e.id));
  ASSERT_TRUE(q_->record_episode_arrival(ctx_, kArrived, false, e.id));
  // Still 0, so the skipped record left no arrival behind, and the first real one below gets id 1.
  EXPECT_EQ(*q_->latest_arrival_id(ctx_), 0);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE episodes SET file_named = 0 WHERE id = ?", e.id));
  ASSERT_TRUE(q_->record_episode_arrival(ctx_, kArrived, false, e.id));
  EXPECT_EQ(*q_->latest_arrival_id(ctx_), 1);

  const MediaFile f = file(lib_, "/tv/a.mkv", "2026-02-03T00:00:00.000Z");
  EXPECT_EQ(*q_->get_media_file_added_at(ctx_, f.id), "2026-02-03T00:00:00.000Z");
  // An id without a row is a kNoRows error, not an empty string.
  EXPECT_TRUE(q_->get_media_file_added_at(ctx_, f.id + 100).error().is(kNoRows));
}

}  // namespace
}  // namespace vc::db
