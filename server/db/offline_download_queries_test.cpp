/*
 * Tests the offline download statements on a catalogue database with one film, one file and one
 * person. Records are made through download(), which deletes and creates in one transaction, and
 * most checks read them back through get(). Where a test must show that a time was left alone, it
 * first writes a marker text into the column. The cases cover one record per file and device, the
 * two states and final revocation, the joined list of everyone, and the files offered as
 * replacements.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class OfflineDownloadQueriesTest : public testing::CatalogueDb {
 protected:
  // The base set-up has to come first, as the helpers below it write to its database.
  // movie_with_file returns the movie, so the file's id is read back from the movie's list, which
  // holds just that one.
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", "/m");
    film_ = movie_with_file(lib_, 1, "Film");
    film_file_ = q_->list_movie_files(ctx_, film_.id)->front().id;
    ann_ = person("ann");
  }

  // The offline route's creation: earlier records of the file on the device go.
  Result<OfflineDownload> download(std::string_view public_id, std::string_view device,
                                   std::optional<int64_t> file) {
    // item, quality and device_name are left at the struct's defaults; OneRecordPerFileAndDevice
    // relies on item being "{}".
    CreateOfflineDownloadParams p;
    p.public_id = std::string(public_id);
    p.user_id = ann_;
    p.device_key = std::string(device);
    p.media_file_id = file;
    p.item_type = "movie";
    p.item_id = film_.id;
    p.file_size = 100;
    p.file_mtime = "2026-01-01T00:00:00.000Z";
    p.mode = "direct";
    p.request = "{}";
    p.size_bytes = 100;
    // The transaction yields only a Status, so the callback hands the created record out through
    // this variable.
    OfflineDownload out;
    TRY(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
      TRY(tx.delete_device_file_downloads(ctx_, ann_, device, file));
      out = TRY(tx.create_offline_download(ctx_, p));
      return vc::ok();
    }));
    return out;
  }

  // A failed read is reported and gives an empty record, so the checks that follow fail on their
  // values instead of reading a result that is not there.
  OfflineDownload get(std::string_view public_id) {
    auto d = q_->get_offline_download(ctx_, public_id);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or(OfflineDownload{});
  }

  int64_t lib_ = 0;
  Movie film_;
  int64_t film_file_ = 0;
  int64_t ann_ = 0;
};

TEST_F(OfflineDownloadQueriesTest, OneRecordPerFileAndDevice) {
  const OfflineDownload first = *download("aaaaaaaaaaaaaaaa", "phone", film_file_);
  EXPECT_EQ(first.state, "ready");
  EXPECT_EQ(first.device_state, "queued");
  EXPECT_EQ(first.item, "{}");
  // The same file on the same device: this creation deletes the first record.
  const OfflineDownload second = *download("bbbbbbbbbbbbbbbb", "phone", film_file_);
  ASSERT_TRUE(download("cccccccccccccccc", "tablet", film_file_));
  ASSERT_TRUE(download("dddddddddddddddd", "phone", std::nullopt));
  // An absent file matches nothing: both records stay.
  ASSERT_TRUE(download("eeeeeeeeeeeeeeee", "phone", std::nullopt));

  // Of the five creations the first is gone. The phone holds second and the two records without a
  // file, and the tablet's record makes four for the person.
  EXPECT_TRUE(q_->get_offline_download(ctx_, first.public_id).error().is(kNoRows));
  const auto phone = *q_->list_device_offline_downloads(ctx_, ann_, "phone");
  ASSERT_EQ(phone.size(), 3u);
  // The list is newest first, so the oldest record left comes last.
  EXPECT_EQ(phone[2].id, second.id);
  EXPECT_EQ(q_->list_user_offline_downloads(ctx_, ann_)->size(), 4u);
  // On the laptop there is nothing to delete, so the insert meets the public_id the tablet's
  // record still holds.
  EXPECT_TRUE(is_unique_violation(download("cccccccccccccccc", "laptop", film_file_).error()));
}

TEST_F(OfflineDownloadQueriesTest, ServerAndDeviceStates) {
  const int64_t id = download("aaaaaaaaaaaaaaaa", "phone", film_file_)->id;
  const std::string_view pid = "aaaaaaaaaaaaaaaa";

  ASSERT_TRUE(q_->mark_offline_downloading(ctx_, id));
  EXPECT_EQ(get(pid).device_state, "downloading");
  // A device's report may move device_state backwards; only mark_offline_downloading is bound to
  // 'queued'.
  ASSERT_TRUE(q_->set_offline_device_state(ctx_, "queued", 0, id));
  ASSERT_TRUE(q_->set_offline_device_state(ctx_, "downloaded", 0, id));
  const OfflineDownload done = get(pid);
  EXPECT_EQ(done.size_bytes, 100);
  ASSERT_TRUE(done.completed_at.has_value());
  // The marker shows whether the next report rewrites the time. Two real times could fall in the
  // same millisecond and look alike.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE offline_downloads SET completed_at = 'first' WHERE id = ?", id));
  ASSERT_TRUE(q_->set_offline_device_state(ctx_, "downloaded", 250, id));
  EXPECT_EQ(get(pid).completed_at, "first");
  EXPECT_EQ(get(pid).size_bytes, 250);
  ASSERT_TRUE(q_->mark_offline_downloading(ctx_, id));  // not queued: stays
  EXPECT_EQ(get(pid).device_state, "downloaded");
  // The statement itself does not check the state's name; the database refuses this one and the
  // error comes back.
  EXPECT_FALSE(q_->set_offline_device_state(ctx_, "lost", 0, id).has_value());
  ASSERT_TRUE(q_->add_offline_bytes(ctx_, 40, id));
  ASSERT_TRUE(q_->add_offline_bytes(ctx_, 2, id));
  EXPECT_EQ(get(pid).bytes_sent, 42);
  // The reports above have stamped synced_at already, so it is emptied to make the touch visible.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE offline_downloads SET synced_at = '' WHERE id = ?", id));
  ASSERT_TRUE(q_->touch_device_offline_downloads(ctx_, ann_, "phone"));
  EXPECT_NE(get(pid).synced_at, "");

  // A changed init segment, then the device fetching init.mp4 again.
  ASSERT_TRUE(q_->set_offline_init_hash(ctx_, "h1", "ready", id));
  ASSERT_TRUE(q_->restart_offline_download(ctx_, id));  // not in restart: stays
  EXPECT_EQ(get(pid).state, "ready");
  // Sets the new hash and the 'restart' state together; the restart after it changes only the
  // state, so h2 stays.
  ASSERT_TRUE(q_->set_offline_init_hash(ctx_, "h2", "restart", id));
  EXPECT_EQ(get(pid).state, "restart");
  ASSERT_TRUE(q_->restart_offline_download(ctx_, id));
  EXPECT_EQ(get(pid).state, "ready");
  EXPECT_EQ(get(pid).init_hash, "h2");

  // "revoked" is final: the first revocation's reason, admin and time stay.
  const int64_t admin = person("admin");
  ASSERT_TRUE(q_->revoke_offline_download(ctx_, "admin", admin, id));
  const OfflineDownload revoked = get(pid);
  // Written after the first revocation, so that any later one that got through would replace it.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE offline_downloads SET revoked_at = 'first' WHERE id = ?", id));
  ASSERT_TRUE(q_->revoke_offline_download(ctx_, "access", std::nullopt, id));
  EXPECT_EQ(*q_->revoke_user_offline_downloads(ctx_, ann_), 0);
  // Both states are tried, since either would bring the record back. The hash must be refused
  // along with them, which is why h2 is expected below.
  ASSERT_TRUE(q_->set_offline_init_hash(ctx_, "h3", "ready", id));
  ASSERT_TRUE(q_->set_offline_init_hash(ctx_, "h3", "restart", id));
  ASSERT_TRUE(q_->restart_offline_download(ctx_, id));
  const OfflineDownload after = get(pid);
  EXPECT_EQ(after.state, "revoked");
  EXPECT_EQ(after.revoked_by, "admin");
  EXPECT_EQ(after.revoked_by_user, admin);
  EXPECT_EQ(after.revoked_at, "first");
  EXPECT_EQ(after.init_hash, "h2");
  EXPECT_EQ(revoked.revoked_by, "admin");

  // The phone's record is revoked by now, so revoking for the whole person counts only this one.
  const int64_t other = download("bbbbbbbbbbbbbbbb", "tablet", film_file_)->id;
  EXPECT_EQ(*q_->revoke_user_offline_downloads(ctx_, ann_), 1);
  const OfflineDownload access = get("bbbbbbbbbbbbbbbb");
  EXPECT_EQ(access.revoked_by, "access");
  EXPECT_FALSE(access.revoked_by_user.has_value());
  ASSERT_TRUE(q_->delete_offline_download(ctx_, other));
  EXPECT_EQ(q_->list_user_offline_downloads(ctx_, ann_)->size(), 1u);
}

TEST_F(OfflineDownloadQueriesTest, TheListOfEveryoneNamesOwnersAndAdmins) {
  const int64_t admin = person("admin");
  // Three devices are used because a second download on one device would replace the first. Ids
  // rise in this order, so the list returns them in reverse.
  const int64_t by_admin = download("aaaaaaaaaaaaaaaa", "phone", film_file_)->id;
  const int64_t by_access = download("bbbbbbbbbbbbbbbb", "tablet", film_file_)->id;
  const int64_t gone_admin = download("cccccccccccccccc", "laptop", film_file_)->id;
  // Only the revoking admin gets the flag, so the 0 expected for ann below shows that
  // user_is_admin is read from the owner.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE users SET is_admin = 1 WHERE id = ?", admin));
  ASSERT_TRUE(q_->revoke_offline_download(ctx_, "admin", admin, by_admin));
  ASSERT_TRUE(q_->revoke_offline_download(ctx_, "access", std::nullopt, by_access));
  const int64_t former = person("former");
  ASSERT_TRUE(q_->revoke_offline_download(ctx_, "admin", former, gone_admin));
  // Deleting the user clears revoked_by_user but leaves the record revoked.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM users WHERE id = ?", former));

  const auto all = *q_->list_all_offline_downloads(ctx_);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].offline_download.id, gone_admin);
  // This name is empty because the admin was deleted, the next one because a revocation for
  // "access" never had an admin.
  EXPECT_EQ(all[0].revoked_by_name, "");
  EXPECT_FALSE(all[0].offline_download.revoked_by_user.has_value());
  EXPECT_EQ(all[1].revoked_by_name, "");
  EXPECT_EQ(all[2].revoked_by_name, "admin");
  EXPECT_EQ(all[2].user_name, "ann");
  EXPECT_EQ(all[2].user_is_admin, 0);
  EXPECT_EQ(all[2].offline_download.public_id, "aaaaaaaaaaaaaaaa");
  // The file's deletion clears the record's file, not the record.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_files WHERE id = ?", film_file_));
  EXPECT_FALSE(get("aaaaaaaaaaaaaaaa").media_file_id.has_value());
}

TEST_F(OfflineDownloadQueriesTest, PresentFilesForAReplacement) {
  // Made after the film's first file, so its id is higher and it is expected first. The missing
  // file is linked too, which leaves its status as the only reason to drop it.
  const MediaFile newer = file(lib_, "/m/1/newer.mkv");
  link_movie(newer.id, film_.id);
  const MediaFile missing = file(lib_, "/m/1/missing.mkv");
  link_movie(missing.id, film_.id);
  set_missing(missing.id);
  EXPECT_EQ(*q_->list_present_movie_file_ids(ctx_, film_.id),
            (std::vector<int64_t>{newer.id, film_file_}));
  EXPECT_TRUE(q_->list_present_movie_file_ids(ctx_, std::nullopt)->empty());

  const int64_t tv = library("tv", "/tv");
  const Season s1 = season(show(tv, 2, "Show").id, 1);
  const Episode e1 = episode(s1, 1), e2 = episode(s1, 2);
  // One file holds both episodes and must be found from either; e2's other file is missing and
  // must not show.
  const MediaFile both = file(tv, "/tv/s01e01-e02.mkv");
  const MediaFile gone = file(tv, "/tv/s01e02.mkv");
  link_episode(e1.id, both.id);
  link_episode(e2.id, both.id);
  link_episode(e2.id, gone.id);
  set_missing(gone.id);
  EXPECT_EQ(*q_->list_present_episode_file_ids(ctx_, e1.id), std::vector<int64_t>{both.id});
  EXPECT_EQ(*q_->list_present_episode_file_ids(ctx_, e2.id), std::vector<int64_t>{both.id});
}

}  // namespace
}  // namespace vc::db
