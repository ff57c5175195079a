/*
 * Runs the index statements against a test database that holds one connection, one film library
 * and a link from section 1 to it. The first test keeps the entries fixed and varies the section
 * record to see when the lookup returns them; the second follows the entry key through upsert,
 * delete and clear.
 */
#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class PlexIndexStatements : public testing::CatalogueDb {
 protected:
  void SetUp() override {
    // The base set-up must come first, since the statements below already use the database it
    // prepares.
    CatalogueDb::SetUp();
    auto row = q_->insert_plex_connection(ctx_, {.machine_identifier = "m1",
                                                 .name = "Den",
                                                 .origin = "http://10.0.0.2:32400",
                                                 .owner_plex_id = 42,
                                                 .history_capability = "unknown"});
    ASSERT_TRUE(row) << row.error().message();
    conn_ = row->id;
    // The epoch is read back because the insert does not set it, and the entries must carry the
    // same one to be found.
    epoch_ = q_->get_plex_connection(ctx_, conn_)->source_epoch;
    films_ = library("movie", "/films");
    ASSERT_TRUE(q_->insert_plex_library_link(ctx_, {conn_, 1, "uuid-1", films_}));
  }
  // Builds an entry for section 1 under the current epoch, so that only the rating key, the local
  // item and the match kind differ between calls.
  PlexItemIndex entry(int64_t key, int64_t item, std::string match = "exact") {
    return {conn_, epoch_, 1, key, films_, "movie", item, std::move(match), std::string(64, 'f')};
  }
  // A failed query is reported here and gives an empty list, so a check for no rows cannot pass
  // unnoticed on an error.
  std::vector<ListPlexIndexForItemRow> for_item(int64_t item) {
    auto rows = q_->list_plex_index_for_item(ctx_, "movie", item, conn_, epoch_);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ListPlexIndexForItemRow>{};
  }
  int64_t conn_ = 0, films_ = 0;
  std::string epoch_;
};

TEST_F(PlexIndexStatements, EntriesCountOnlyWhileSectionAndLinkAgree) {
  ASSERT_TRUE(q_->upsert_plex_index_entry(ctx_, entry(101, 7)));
  ASSERT_TRUE(q_->upsert_plex_index_entry(ctx_, entry(105, 7, "edition")));
  ASSERT_TRUE(q_->upsert_plex_index_entry(ctx_, entry(106, 7, "doubt")));
  EXPECT_TRUE(for_item(7).empty());  // no section record yet

  ASSERT_TRUE(q_->save_plex_index_section(ctx_, conn_, 1, "uuid-1", films_, epoch_,
                                          "2026-01-01T00:00:00.000Z"));
  EXPECT_EQ(for_item(7).size(), 3u);  // every match kind

  // The cases share one section record and run in order, each overwriting it while entries and
  // link stay as they were. The epoch "old" breaks the join from entry to record; "uuid-2" breaks
  // the one from record to link.
  struct Case {
    std::string name, uuid, epoch;
    bool found;
  } cases[] = {
      {"same", "uuid-1", epoch_, true},
      {"section read under an older epoch", "uuid-1", "old", false},
      {"the link points at another section now", "uuid-2", epoch_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q_->save_plex_index_section(ctx_, conn_, 1, c.uuid, films_, c.epoch,
                                            "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(!for_item(7).empty(), c.found);
  }
  auto sections = *q_->list_plex_index_sections(ctx_, conn_);
  ASSERT_EQ(sections.size(), 1u);  // replaced, not added
  // The last case's values are the ones left in the record.
  EXPECT_EQ(sections[0].section_uuid, "uuid-2");
}

TEST_F(PlexIndexStatements, UpsertReplacesAndDeleteTakesOneEntry) {
  ASSERT_TRUE(q_->upsert_plex_index_entry(ctx_, entry(201, 8, "doubt")));
  // The same rating key with another local item is a second entry, not a replacement.
  ASSERT_TRUE(q_->upsert_plex_index_entry(ctx_, entry(201, 9, "doubt")));
  auto changed = entry(201, 8, "exact");
  changed.fingerprint = std::string(64, 'a');
  // Has the key of the first entry, so the count below stays at two and only item 8 changes.
  ASSERT_TRUE(q_->upsert_plex_index_entry(ctx_, changed));
  auto rows = *q_->list_plex_index_section(ctx_, conn_, 1);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows)
    if (r.item_id == 8) {
      EXPECT_EQ(r.match, "exact");
      EXPECT_EQ(r.fingerprint, std::string(64, 'a'));
    }
  ASSERT_TRUE(q_->delete_plex_index_entry(ctx_, conn_, 1, 201, "movie", 8));
  rows = *q_->list_plex_index_section(ctx_, conn_, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].item_id, 9);
  // The statement does not check the match kind itself; the refusal comes from the database.
  EXPECT_FALSE(q_->upsert_plex_index_entry(ctx_, entry(202, 9, "maybe")));

  // Entries and section records need a clear each, as neither statement touches the other's table.
  ASSERT_TRUE(q_->clear_plex_index(ctx_, conn_));
  ASSERT_TRUE(q_->clear_plex_index_sections(ctx_, conn_));
  EXPECT_TRUE(q_->list_plex_index_section(ctx_, conn_, 1)->empty());
  EXPECT_TRUE(q_->list_plex_index_sections(ctx_, conn_)->empty());
}

}  // namespace
}  // namespace vc::db
