/*
 * Checks the play log statements on a migrated database: the header that survives a second start,
 * line numbering with gaps, pruning, the joined play and the explanation's two ways of writing.
 * The fixture builds plays rows with raw SQL, so a test decides whether a log has a play behind
 * it. Logs and lines need no such row, and the numbering test makes none. Many checks read with
 * value_or(-1), which keeps a failed statement apart from a true result of 0.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/errors.h"

namespace vc::db {
namespace {

class PlayLogQueriesTest : public testing::MigratedDb {
 protected:
  // A stopped play of a new person, optionally on a device and a file.
  int64_t play(std::string_view public_id, bool with_device, bool with_file) {
    // Named after the public id, so several plays in one test get different people.
    const int64_t user = person(fmt::format("p-{}", public_id));
    // Takes the item id one above the highest there. On an empty table max is NULL, so coalesce
    // gives 0 and the first item gets 1; an aggregate yields a row even then, so there is
    // something to insert.
    auto item = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO history_items (item_type, item_id, title) SELECT 'movie', "
        "coalesce(max(item_id), 0) + 1, 'T' FROM history_items RETURNING id");
    EXPECT_TRUE(item.has_value()) << item.error().message();
    // Left empty, these bind as NULL, which gives a play without a device or file.
    std::optional<int64_t> device, file;
    if (with_device)
      device = *q_->query_one<int64_t>(ctx_,
                                       "INSERT INTO devices (user_id, device_key, name, product, "
                                       "platform) VALUES (?, 'k', 'Anna''s phone', 'VellumCast "
                                       "Web', 'Chrome') RETURNING id",
                                       user);
    if (with_file) {
      // The file row refers to a library, so one has to be made first.
      auto lib = q_->create_library(ctx_, "movie", "/media/films", "/media/films");
      EXPECT_TRUE(lib.has_value()) << lib.error().message();
      file = *q_->query_one<int64_t>(
          ctx_,
          "INSERT INTO media_files (library_id, path, size, mtime, container) VALUES (?, "
          "'/media/films/Heat (1995).mkv', 1, 't', 'matroska') RETURNING id",
          lib->id);
    }
    // Selecting from users copies the person's name into the play, and an unknown id would insert
    // nothing and return no row.
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO plays (public_id, user_id, user_name, device_id, media_file_id, "
        "history_item_id, item_type, state, started_at, last_seen_at, mode, network, local_day, "
        "local_hour, local_weekday) SELECT ?, u.id, u.name, ?, ?, ?, 'movie', 'stopped', "
        "'2026-01-02T03:04:05.000Z', 't', 'transcode', 'tailnet', '2026-01-02', 3, 5 FROM users "
        "u WHERE u.id = ? RETURNING id",
        public_id, device, file, *item, user);
    // EXPECT and not ASSERT, since a failing ASSERT returns without a value and does not compile
    // in a function that returns one. A failure therefore carries on and gives 0.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
  // The braces fill AddPlayLogLineParams by position, so reordering its members changes what is
  // stored here.
  Status line(std::string_view play, int64_t n) {
    return q_->add_play_log_line(
        ctx_, {std::string(play), n, "2026-01-02T03:04:05.000Z", 0, "play", "x", std::nullopt});
  }
};

TEST_F(PlayLogQueriesTest, HeaderIsInsertedOnceAndLinesKeepTheirNumbers) {
  auto first = q_->start_play_log(ctx_, "abc", "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->next_n, 1);
  EXPECT_EQ(first->kept, 0);
  // No line is stored yet; the numbers just differ from the defaults 1 and 0, so a second start
  // that reset the header would show.
  ASSERT_TRUE(q_->set_play_log_count(ctx_, 4, 2, "abc").has_value());
  auto again = q_->start_play_log(ctx_, "abc", "2026-05-05T00:00:00.000Z");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->started_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(again->next_n, 4);
  EXPECT_EQ(again->kept, 2);

  // Stored as 3 and then 1, so the list below cannot pass on insertion order.
  ASSERT_TRUE(line("abc", 3).has_value());
  ASSERT_TRUE(line("abc", 1).has_value());
  EXPECT_FALSE(line("abc", 3).has_value()) << "a number the play has fails";
  // Number 7 leaves a gap after 3, and this is the one line that carries data.
  ASSERT_TRUE(q_->add_play_log_line(ctx_, {"abc", 7, "t", 4, "seek", "w", R"({"waitedMs":5})"})
                  .has_value());
  auto lines = q_->list_play_log(ctx_, "abc");
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].n, 1);
  EXPECT_EQ((*lines)[1].n, 3);
  EXPECT_FALSE((*lines)[1].data.has_value());
  EXPECT_EQ((*lines)[2].data, R"({"waitedMs":5})");

  EXPECT_EQ(q_->first_play_log_line_after(ctx_, "abc", 1).value_or(-1), 3);
  // Nothing lies above the last line, and an unknown play answers the same way: 0, not an error.
  EXPECT_EQ(q_->first_play_log_line_after(ctx_, "abc", 7).value_or(-1), 0);
  EXPECT_EQ(q_->first_play_log_line_after(ctx_, "nobody", 0).value_or(-1), 0);
  ASSERT_TRUE(q_->delete_play_log_line(ctx_, "abc", 3).has_value());
  // With 3 deleted, the search from 1 skips the gap and lands on 7.
  EXPECT_EQ(q_->first_play_log_line_after(ctx_, "abc", 1).value_or(-1), 7);
}

TEST_F(PlayLogQueriesTest, PruneTakesOnlyOldLogsWithoutAPlay) {
  // Of the three logs below, this one alone gets a plays row.
  play("kept-play", false, false);
  for (auto [name, at] : {std::pair{"kept-play", "2026-01-01T00:00:00.000Z"},
                          {"old-orphan", "2026-01-01T00:00:00.000Z"},
                          {"new-orphan", "2026-01-03T00:00:00.000Z"}}) {
    // The cutoff is 2 January. kept-play is old but has a row, new-orphan has no row but started
    // on the 3rd, and old-orphan meets both conditions, so one log goes.
    ASSERT_TRUE(q_->start_play_log(ctx_, name, at).has_value());
    ASSERT_TRUE(line(name, 1).has_value());
  }
  EXPECT_EQ(q_->prune_orphan_play_logs(ctx_, "2026-01-02T00:00:00.000Z").value_or(-1), 1);
  // Reads the lines, not the headers: the statement deletes from play_log_plays, and the pruned
  // log's line must have gone with it. The inner ORDER BY is there to give the joined names a
  // steady order.
  EXPECT_EQ(q_->query_one<std::string>(ctx_,
                                       "SELECT group_concat(play) FROM (SELECT play FROM "
                                       "play_log_lines ORDER BY play)")
                .value_or(""),
            "kept-play,new-orphan");
}

TEST_F(PlayLogQueriesTest, PlayForLogJoinsDeviceAndFileWhenThere) {
  const int64_t bare = play("bare", false, false);
  const int64_t full = play("full", true, true);
  auto b = q_->get_play_for_log(ctx_, bare);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->public_id, "bare");
  // The missing device and file come back as empty strings, but the container stays unset because
  // its column is not coalesced.
  EXPECT_EQ(b->device_product, "");
  EXPECT_EQ(b->file_path, "");
  EXPECT_FALSE(b->file_container.has_value());
  EXPECT_EQ(b->network, "tailnet");
  auto f = q_->get_play_for_log(ctx_, full);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->device_product, "VellumCast Web");
  EXPECT_EQ(f->device_platform, "Chrome");
  // The doubled quote in the fixture's SQL is one quote in the stored name.
  EXPECT_EQ(f->device_name, "Anna's phone");
  EXPECT_EQ(f->file_path, "/media/films/Heat (1995).mkv");
  EXPECT_EQ(f->file_container, "matroska");
  // Well above the ids of the two plays made here, so no row matches.
  EXPECT_TRUE(q_->get_play_for_log(ctx_, full + 100).error().is(kNoRows));
}

TEST_F(PlayLogQueriesTest, FirstExplanationWinsUnlessReplaced) {
  const int64_t id = play("p", false, false);
  EXPECT_TRUE(q_->get_play_explanation(ctx_, id).error().is(kNoRows));
  ASSERT_TRUE(q_->put_play_explanation(ctx_, id, "first", "t1").has_value());
  // Succeeds although it changes nothing.
  ASSERT_TRUE(q_->put_play_explanation(ctx_, id, "second", "t2").has_value());
  EXPECT_EQ(q_->get_play_explanation(ctx_, id)->body, "first");
  ASSERT_TRUE(q_->replace_play_explanation(ctx_, id, "third", "t3").has_value());
  auto kept = q_->get_play_explanation(ctx_, id);
  EXPECT_EQ(kept->body, "third");
  // The time must move with the text, or the new body would carry the old one's date.
  EXPECT_EQ(kept->made_at, "t3");
}

}  // namespace
}  // namespace vc::db
