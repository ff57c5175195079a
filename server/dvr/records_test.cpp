/*
 * Pins how DVR records are identified, grouped into sections and stored. The first two tests feed
 * fixed inputs to plain helpers. The fixture test writes one record through row_of and the query
 * layer, inspects the raw JSON, edits the row with SQL and reads it back with read_record. Its
 * steps share that single row, so each depends on the ones before it.
 */
#include "dvr/records.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/queries.h"

namespace vc::dvr {
namespace {

TEST(DvrRecords, OccurrenceIdIsTheDigestOfRuleAndStart) {
  // expand_rule finds a stored occurrence by computing this id again, so a different digest would
  // leave existing rows unmatched by id. The literal pins the derivation, not just its uniqueness.
  EXPECT_EQ(occurrence_id("abc", 3600), "3f8d7f0e979d1d46ce3d8a47d39dfd2c");
  EXPECT_NE(occurrence_id("abc", 3601), occurrence_id("abc", 3600));
  auto id = new_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 26u);
  EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

TEST(DvrRecords, SectionsAndListingFacts) {
  // The last entry is a state section_of has no case for; it lands in "archived", so a record with
  // an unfamiliar state still has a section.
  const std::pair<std::string_view, std::string_view> sections[] = {
      {"scheduled", "upcoming"}, {"gone", "upcoming"},    {"conflict", "conflicts"},
      {"recording", "now"},      {"done", "recorded"},    {"partial", "recorded"},
      {"failed", "recorded"},    {"skipped", "archived"}, {"cancelled", "archived"},
      {"deleted", "archived"},   {"odd", "archived"}};
  for (const auto& [state, section] : sections) {
    SCOPED_TRACE(state);
    EXPECT_EQ(section_of(state), section);
  }
  EXPECT_EQ(air_year("2009-05-01"), 2009);
  // 0 stands for "no usable year": 1799 is well formed but too early, "20x9" has a stray letter
  // and "200" is too short.
  EXPECT_EQ(air_year("1799-01-01"), 0);
  EXPECT_EQ(air_year("20x9"), 0);
  EXPECT_EQ(air_year("200"), 0);
  EXPECT_EQ(listing_categories(R"(["News","Sports"])"),
            (std::vector<std::string>{"News", "Sports"}));
  EXPECT_TRUE(listing_categories("not json").empty());
}

class DvrRecordStore : public db::testing::MigratedDb {};

TEST_F(DvrRecordStore, StoredFormKeepsMixedKeysAndDropsViewFields) {
  Record r;
  r.rec.id = "R1";
  r.rec.rule_id = "no-such-rule";
  r.rec.user_id = 999;  // no such account
  r.rec.source_id = "s";
  r.rec.channel_id = "c";
  r.rec.number = "5.1";
  r.rec.title = "News";
  r.rec.start = Time::from_unix(1000);
  r.rec.end = Time::from_unix(2000);
  r.rec.state = "failed";
  r.rec.programme_kind = "episode";
  r.rec.year = 2001;
  r.rec.watched = true;
  r.rec.progress = ViewerProgress{.position_ms = 5, .duration_ms = 10};
  // The nested next airing is set so that the check on conflictsWith below can show view fields
  // are dropped inside the list too.
  r.rec.conflicts_with.push_back({.id = "X", .next_airing = Airing{.programme_id = "p"}});
  r.x.kind = "episode";
  r.x.library_id = 7;
  r.x.priority = 42;
  r.x.path = "/old/path.ts";

  auto st = q_->put_dvr_recording(ctx_, row_of(r, 55));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto data = q_->query_one<std::string>(ctx_, "SELECT data FROM live_tv_recordings");
  ASSERT_TRUE(data.has_value());
  auto v = json::parse(*data);
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  // Lower-case keys come from rec and capitalised ones from x, side by side in one object. "gaps"
  // has to be there as an empty array even when there are none.
  for (const char* key : {"id", "start", "gaps", "Kind", "LibraryID", "Priority", "Path"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(o.contains(key));
  }
  EXPECT_TRUE(o.at("gaps").as_array().empty());
  for (const char* key : {"kind", "year", "progress", "watched", "nextAiring"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(o.contains(key));
  }
  EXPECT_FALSE(o.at("conflictsWith").as_array()[0].as_object().contains("nextAiring"));
  auto section = q_->query_one<std::string>(ctx_, "SELECT section FROM live_tv_recordings");
  EXPECT_EQ(*section, "recorded");

  // Statements outside the recorder rewrite the path column and the
  // library key in place; the column wins on reading.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE live_tv_recordings SET path = '/new/path.ts', "
                       "data = json_set(data, '$.LibraryID', 9)")
                  .has_value());
  auto row = q_->get_dvr_recording(ctx_, "R1");
  ASSERT_TRUE(row.has_value());
  auto back = read_record(*row);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->x.path, "/new/path.ts");
  EXPECT_EQ(back->x.library_id, 9);
  EXPECT_EQ(back->x.priority, 42);
  EXPECT_EQ(back->rec.rule_id, "");             // the rule does not exist
  EXPECT_FALSE(back->rec.user_id.has_value());  // nor does the account
  EXPECT_EQ(back->rec.start, Time::from_unix(1000));
  // It was "episode" when written but is not stored; Service::view fills it again from x.kind.
  EXPECT_TRUE(back->rec.programme_kind.empty());

  // Data that is not JSON has to come back as an error, not as a blank record.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE live_tv_recordings SET data = 'oops'").has_value());
  EXPECT_FALSE(read_record(*q_->get_dvr_recording(ctx_, "R1")).has_value());
}

}  // namespace
}  // namespace vc::dvr
