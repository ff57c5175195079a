/*
 * Exercises the guide writer against a migrated test database and reads the tables back. The name
 * helpers are checked on their own, without a database. The store tests share a small lineup, made
 * before the test body because a save can only match channels that exist, then call save_feed with
 * hand-made programmes and compare the rows left. The ingest tests reuse that lineup but build
 * XMLTV text, push it in pieces through ingest_feed, and compare the outcome with save_feed of the
 * same parsed document or with the guide as it stood before a failure. The save time is passed in,
 * so the cut-off between kept and replaced programmes is exact.
 */
#include "guide/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/io.h"
#include "base/time.h"
#include "db/catalogue_test_db.h"
#include "guide/art.h"
#include "guide/follow.h"

namespace vc::guide {
namespace {

TEST(GuideNames, CanonicalAndMatching) {
  struct Canon {
    std::string in, want;
  };
  // "5.1 KABC-DT2" loses its leading number, then the 2, then DT, leaving KABC. "HD" stays whole
  // because taking the suffix off would leave fewer than 2 characters. The last entry is in
  // full-width characters: NFKC has to turn them into plain ones for the number to be recognised
  // and the letters to compare equal.
  const Canon canon[] = {{"WXYZ-HD", "WXYZ"},   {"WXYZ", "WXYZ"},      {"5.1 KABC-DT2", "KABC"},
                         {"HD", "HD"},          {" kfak-dt ", "KFAK"}, {"!!!", ""},
                         {"５.1 ＡＢＣ", "ABC"}};
  for (const auto& c : canon) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonical(c.in), c.want);
  }
  struct Match {
    std::string lineup;
    std::vector<std::string> feed;
    std::string by;
    bool flagged;
  };
  // A flag means that two usable names disagree. "Unknown" and "---" are matched by number without
  // a flag, the second having no letters or digits left to compare. KABC agrees with KABCNEWS,
  // while the two-letter AB is too short to agree with ABC in the same way.
  const Match matches[] = {
      {"WXYZ-HD", {"WXYZ", "7 WXYZ"}, "name", false},
      {"KABC", {"KABCNEWS"}, "name", false},
      {"AB", {"ABC"}, "number", true},
      {"  Unknown ", {"Other"}, "number", false},
      {"---", {"Other"}, "number", false},
      {"Fake One", {"5.1 FAKE ONE"}, "name", false},
      {"Fake Seven", {"KFAK-DT"}, "number", true},
  };
  for (const auto& m : matches) {
    SCOPED_TRACE(m.lineup);
    auto got = match_name(m.lineup, m.feed);
    EXPECT_EQ(got.matched_by, m.by);
    EXPECT_EQ(got.flagged, m.flagged);
  }
  // A name starting with a digit is passed over while another exists, but is still better than
  // nothing.
  EXPECT_EQ(feed_name({"12", "WXYZ"}), "WXYZ");
  EXPECT_EQ(feed_name({"12"}), "12");
  EXPECT_EQ(feed_name({}), "");
  // The id must come out the same from one save to the next, since that is how a refresh finds the
  // stored row. It must differ between lineup channels, since two of them can show the same feed
  // channel at the same start.
  EXPECT_EQ(programme_id("c1", 100), programme_id("c1", 100));
  EXPECT_NE(programme_id("c1", 100), programme_id("c2", 100));
  EXPECT_EQ(programme_id("c1", 100).size(), 24u);
  // The leading article goes, and an empty episode title adds no trailing space.
  EXPECT_EQ(search_text("The Night Desk", ""), "night desk");
}

// A lineup of two tuners: 5.1 on both, 7.1 and 9.1 on the first.
class GuideStoreTest : public db::testing::MigratedDb {
 protected:
  // A fatal failure in here, also one inside add, makes googletest skip the test body, so the
  // tests can take the four channels for granted.
  void SetUp() override {
    MigratedDb::SetUp();
    for (auto [id, dev] : {std::pair{"s1", "AAAA0001"}, std::pair{"s2", "AAAA0002"}}) {
      auto s = q_->create_live_source(ctx_, {.id = id,
                                             .device_id = dev,
                                             .name = id,
                                             .address = std::string("10.0.0.") + id,
                                             .model = "m",
                                             .firmware = "f",
                                             .tuner_count = 2});
      ASSERT_TRUE(s.has_value()) << s.error().message();
    }
    // c51 and c51b carry the same number on different sources, so one feed channel numbered 5.1
    // has to fill both. Counts in the tests below follow from this: a programme on f5 adds two
    // rows, one on f7 adds one.
    add("c51", "s1", "5.1", "Fake One", 5, 1);
    add("c51b", "s2", "5.1", "Fake One", 5, 1);
    add("c71", "s1", "7.1", "Fake Seven", 7, 1);
    add("c91", "s1", "9.1", "Nine", 9, 1);
  }
  // The number doubles as the provider key; 5.1 can appear twice because the two rows belong to
  // different sources. A failed assertion returns from this helper only, not from its caller.
  void add(std::string id, std::string src, std::string number, std::string name, int major,
           int minor) {
    ASSERT_TRUE(q_->upsert_live_channel(ctx_, {.id = id,
                                               .source_id = src,
                                               .provider_key = number,
                                               .number = number,
                                               .name = name,
                                               .major = major,
                                               .minor = minor,
                                               .last_seen_at = "2026-01-01T00:00:00Z"}));
  }
  // The channel given is the feed's id, such as "f5", not the lineup's "c51". Fields not set here
  // keep their defaults, so a test adds pictures, series or descriptions itself.
  static xmltv::Programme prog(std::string ch, Time start, int minutes, std::string title) {
    xmltv::Programme p;
    p.channel = std::move(ch);
    p.start = start;
    p.stop = start.add(std::chrono::minutes(minutes));
    p.title = std::move(title);
    return p;
  }
  // The channel here is the lineup's id. Rows come in start order, which lets tests compare whole
  // lists of titles.
  std::vector<db::LiveTvProgramme> rows(std::string_view channel) {
    auto all = q_->query_all<db::LiveTvProgramme>(
        ctx_,
        "SELECT id, channel_id, start_at, end_at, title, episode_title, season, episode, "
        "episode_label, air_date, is_new, is_live, is_repeat, hd, rating, categories, kind, "
        "series_key, description, description_source, picture, poster, picture_source, still, "
        "tmdb_kind, tmdb_id, feed_description, search FROM live_tv_programmes "
        "WHERE channel_id = ? ORDER BY start_at",
        channel);
    // ASSERT_TRUE needs a function returning void, so a failed query is recorded here and an empty
    // list returned.
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<db::LiveTvProgramme>{});
  }
  // Keyed by lineup channel id. Indexing the map with a channel that has no row yields an empty
  // one, which then compares as unmatched.
  std::map<std::string, db::LiveTvGuideChannel> guide_rows() {
    std::map<std::string, db::LiveTvGuideChannel> out;
    auto all = q_->list_guide_channels(ctx_);
    for (auto& r : all.value()) out[r.channel_id] = r;
    return out;
  }
  // Times in one test share a date, so differences between them are plain clock differences.
  Time at(int h, int m) { return Time::from_civil(2026, 3, 5, h, m); }
};

TEST_F(GuideStoreTest, MatchesReplacesAndCopies) {
  // Four ways a feed channel can meet the lineup: f5 agrees in number and name, f5dup repeats a
  // number already taken and loses to the earlier entry, f7 agrees in number only and has its logo
  // on another host, and nolcn has the right name for 9.1 but no number to match by.
  const std::vector<xmltv::Channel> channels = {
      {.id = "f5",
       .names = {"5.1 FAKE ONE"},
       .lcn = "5.1",
       .logo = "https://img.hdhomerun.com/logo.png"},
      {.id = "f5dup", .names = {"Other"}, .lcn = "5.1"},
      {.id = "f7", .names = {"KFAK-DT"}, .lcn = "7.1", .logo = "https://elsewhere.example/l.png"},
      {.id = "nolcn", .names = {"Nine"}, .lcn = ""},
  };
  auto p = prog("f5", at(10, 0), 60, "News");
  p.picture = "https://img.hdhomerun.com:8443/p.png";  // a port: never registered
  p.poster = "https://img.hdhomerun.com/posters/p.jpg";
  p.description = "Today";
  p.categories = {"News", "Weather"};
  // The two programmes titled "Never" belong to f5dup and nolcn, which match nothing, so they must
  // not reach the table.
  std::vector<xmltv::Programme> programmes = {p, prog("f5", at(11, 0), 30, "Later"),
                                              prog("f5dup", at(10, 0), 60, "Never"),
                                              prog("nolcn", at(10, 0), 60, "Never")};
  auto r = save_feed(ctx_, *q_, at(9, 0), channels, programmes, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Matches are counted per lineup channel, not per feed channel: c51, c51b and c71 make 3. Only
  // c71 is flagged, its name "Fake Seven" having nothing in common with KFAK. c91 is the one
  // missing, for nolcn's equal name does not stand in for a number.
  EXPECT_EQ(r->matched, 3);
  EXPECT_EQ(r->flagged, 1);
  EXPECT_EQ(r->missing, 1);
  EXPECT_EQ(r->programmes, 4);  // two on each copy of 5.1
  auto g = guide_rows();
  EXPECT_EQ(g["c51"].provider_id, "f5");
  EXPECT_EQ(g["c51"].matched_by, "name");
  EXPECT_EQ(g["c51"].logo, art_key("https://img.hdhomerun.com/logo.png"));
  EXPECT_EQ(g["c71"].flagged, 1);
  // The address on the other host is refused without failing the save; the channel is matched and
  // simply has no logo.
  EXPECT_EQ(g["c71"].logo, "");
  EXPECT_EQ(g["c91"].provider_id, "");
  const auto a = rows("c51"), b = rows("c51b");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  // The same broadcast on the two copies of 5.1 gets two ids, because the lineup channel is part
  // of the id.
  EXPECT_NE(a[0].id, b[0].id);
  EXPECT_EQ(a[0].id, programme_id("c51", at(10, 0).unix()));
  // A refused picture leaves both the key and its source empty, while the poster of the same
  // programme is still registered.
  EXPECT_EQ(a[0].picture, "");
  EXPECT_EQ(a[0].picture_source, "");
  EXPECT_EQ(a[0].poster, art_key("https://img.hdhomerun.com/posters/p.jpg"));
  EXPECT_EQ(a[0].description_source, "provider");
  EXPECT_EQ(a[0].categories, R"(["News","Weather"])");
  // A programme without categories stores an empty JSON array, not an empty string.
  EXPECT_EQ(a[1].categories, "[]");
  EXPECT_EQ(a[0].search, "news");
  // The logo lives 48 hours past the save, the poster until its programme ends.
  auto logo = q_->get_guide_art(ctx_, g["c51"].logo);
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->used_until, at(9, 0).unix() + 48 * 3600);
}

TEST_F(GuideStoreTest, CutOffKeepsWhatEndedBeforeTheFirstNewStart) {
  const std::vector<xmltv::Channel> channels = {{.id = "f7", .names = {"x"}, .lcn = "7.1"}};
  // Morning runs 8:00 to 9:30 and Mid 9:30 to 10:30, which puts the next save's first start,
  // 10:00, after the end of one and inside the other.
  ASSERT_TRUE(save_feed(ctx_, *q_, at(7, 0), channels,
                        {prog("f7", at(8, 0), 90, "Morning"), prog("f7", at(9, 30), 60, "Mid")},
                        {}));
  ASSERT_TRUE(save_feed(ctx_, *q_, at(7, 30), channels, {prog("f7", at(10, 0), 60, "New")}, {}));
  std::vector<std::string> titles;
  for (const auto& r : rows("c71")) titles.push_back(r.title);
  // The cut looks at the end of a stored programme, not its start. Morning ended by 10:00 and
  // stays; Mid began before 10:00 but ends at 10:30, so it goes, although New does not begin at
  // the same time.
  EXPECT_EQ(titles, (std::vector<std::string>{"Morning", "New"}));
  // An empty feed: every channel missing, nothing ending after now stays.
  auto r = save_feed(ctx_, *q_, at(8, 30), {}, {}, {});
  ASSERT_TRUE(r.has_value());
  // With nothing listed the cut is the save time, 8:30. Morning ends at 9:30 and is dropped with
  // the rest, and all four lineup channels count as missing.
  EXPECT_EQ(r->missing, 4);
  titles.clear();
  for (const auto& row : rows("c71")) titles.push_back(row.title);
  EXPECT_TRUE(titles.empty());
}

TEST_F(GuideStoreTest, AFailingLastInsertLeavesTheGuideAsItWas) {
  const std::vector<xmltv::Channel> channels = {{.id = "f7", .names = {"x"}, .lcn = "7.1"}};
  ASSERT_TRUE(save_feed(ctx_, *q_, at(7, 0), channels, {prog("f7", at(8, 0), 60, "Old")}, {}));
  // The trigger refuses one title, placed last in the feed so that the save has other work behind
  // it when it fails. In SQLite, ABORT undoes the failing statement alone and leaves the
  // transaction open, so undoing New as well is up to the save.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER no_last BEFORE INSERT ON live_tv_programmes "
                       "WHEN NEW.title = 'Last' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = save_feed(ctx_, *q_, at(7, 0), {{.id = "f7", .names = {"y"}, .lcn = "7.1"}},
                     {prog("f7", at(9, 0), 60, "New"), prog("f7", at(10, 0), 60, "Last")}, {});
  ASSERT_FALSE(r.has_value());
  const auto left = rows("c71");
  // One row: New, listed ahead of the refused programme, must not remain.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].title, "Old");
  // Guide rows are written in the same transaction, so c71 still shows what the first save
  // matched.
  EXPECT_EQ(guide_rows()["c71"].provider_id, "f7");
  EXPECT_EQ(guide_rows()["c51"].provider_id, "");
}

// A save writes each programme over the stored row of its id and drops,
// at the end, what it did not write again: the rows must be those a delete
// of every row ending after the first new start, then fresh inserts, leave.
TEST_F(GuideStoreTest, ARefreshLeavesWhatDeletingAndInsertingAfreshLeaves) {
  // Both feed channels are used so that one save covers a channel with two copies and one with a
  // single copy.
  const std::vector<xmltv::Channel> channels = {{.id = "f5", .names = {"x"}, .lcn = "5.1"},
                                                {.id = "f7", .names = {"y"}, .lcn = "7.1"}};
  auto with = [](xmltv::Programme p, std::string series, std::string description = "") {
    p.series_key = std::move(series);
    p.description = std::move(description);
    return p;
  };
  // Start times are chosen so that some ids recur in the second feed and some do not. An id
  // depends on channel and start only, so "Ends later" and "Series changes" meet their old rows
  // although other fields differ.
  const std::vector<xmltv::Programme> before = {
      prog("f5", at(8, 0), 90, "Ended before the cut"),
      with(prog("f5", at(10, 0), 60, "Same place"), "s1", "old text"),
      prog("f5", at(11, 0), 60, "Ends later"),
      with(prog("f5", at(12, 0), 30, "Not listed again"), "a"),
      with(prog("f5", at(12, 30), 30, "Series changes"), "a"),
      prog("f7", at(9, 0), 60, "Ends at the cut"),
      prog("f7", at(9, 30), 60, "Overlaps the cut"),
      prog("f7", at(10, 30), 30, "Same again"),
  };
  // Two entries on f5 start at 12:30 and therefore share an id; the later one in the list has to
  // win. "A new start" at 12:15 gets a new id, while the row stored for 12:00 is no longer listed
  // and must go.
  const std::vector<xmltv::Programme> after = {
      with(prog("f5", at(10, 0), 60, "Same place"), "s1", "new text"),
      prog("f5", at(11, 0), 75, "Ends later"),
      prog("f5", at(12, 15), 15, "A new start"),
      with(prog("f5", at(12, 30), 30, "Series changes"), "b"),
      with(prog("f5", at(12, 30), 30, "Listed twice"), "b"),
      prog("f7", at(10, 0), 30, "New first"),
      prog("f7", at(10, 30), 30, "Same again"),
  };
  // The first new start for each lineup channel. A stored row survives when its end is at or
  // before this time.
  const std::map<std::string, Time> cut = {
      {"c51", at(10, 0)}, {"c51b", at(10, 0)}, {"c71", at(10, 0)}};
  // Puts a row into one string so that a difference shows up in the failure message. Absent
  // numbers print as -1, which keeps them apart from a real 0.
  auto text = [](const db::LiveTvProgramme& r) {
    return fmt::format("{} {} {}-{} {} [{}] {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}",
                       r.id, r.channel_id, r.start_at, r.end_at, r.title, r.episode_title,
                       r.season.value_or(-1), r.episode.value_or(-1), r.is_new, r.is_live,
                       r.is_repeat, r.hd, r.categories, r.kind, r.series_key, r.description,
                       r.description_source, r.picture, r.poster, r.picture_source, r.still,
                       r.tmdb_kind, r.tmdb_id.value_or(-1), r.feed_description + "|" + r.search);
  };
  // A channel gets an entry only once it has a row. The expected map below is filled the same way,
  // so the two can be compared directly.
  auto guide = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [ch, t] : cut)
      for (const auto& r : rows(ch)) out[ch].push_back(text(r));
    return out;
  };
  // The earlier guide, enriched since.
  auto seed = [&] {
    ASSERT_TRUE(q_->delete_all_programmes(ctx_));
    ASSERT_TRUE(save_feed(ctx_, *q_, at(7, 0), channels, before, {}));
    // Marks the stored rows with values that no feed supplies. A rewritten row that kept any of
    // them would differ from a freshly inserted one, and a row that should have been left alone
    // would show their loss.
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE live_tv_programmes SET description = 'enriched', still = 's', "
                         "tmdb_kind = 'tv', tmdb_id = 7, feed_description = 'fd'"));
  };
  seed();
  // The expected guide is built by the simple method: note the rows ending by the cut, empty the
  // table, save the new feed into it and append what that wrote. Kept rows end no later than the
  // cut and new ones start no earlier, so appending already gives start order.
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& [ch, t] : cut)
    for (const auto& r : rows(ch))
      if (r.end_at <= t.unix()) want[ch].push_back(text(r));
  ASSERT_TRUE(q_->delete_all_programmes(ctx_));
  ASSERT_TRUE(save_feed(ctx_, *q_, at(9, 0), channels, after, {}));
  for (const auto& [ch, t] : cut)
    for (const auto& r : rows(ch)) want[ch].push_back(text(r));

  // Start again from the same enriched guide, this time saving over it.
  seed();
  auto r = save_feed(ctx_, *q_, at(9, 0), channels, after, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Each listing written is counted, also the second one at 12:30: five on each copy of 5.1 and
  // two on 7.1 make 12, though only four new rows stay on c51.
  EXPECT_EQ(r->programmes, 2 * 5 + 2);
  EXPECT_EQ(guide(), want);
  // The fixture's own check: what the comparison holds.
  std::vector<std::string> titles;
  for (const auto& row : rows("c51")) titles.push_back(row.title + " " + row.description);
  // The kept row still has its enrichment, the rewritten ones do not. A trailing space stands for
  // an empty description.
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Ended before the cut enriched", "Same place new text",
                                      "Ends later ", "A new start ", "Listed twice "}));
  titles.clear();
  for (const auto& row : rows("c71")) titles.push_back(row.title);
  // "Ends at the cut" ends at exactly 10:00 and stays; "Overlaps the cut" ends at 10:30 and goes.
  EXPECT_EQ(titles, (std::vector<std::string>{"Ends at the cut", "New first", "Same again"}));
}

TEST_F(GuideStoreTest, FollowFindsTheSameProgramme) {
  // Writes rows directly, without a save, so that the times can lie a second apart on either side
  // of the limit. Each lasts half an hour and its id is derived as in a save.
  auto insert = [&](std::string ch, int64_t start, std::string title, std::string series = "",
                    std::optional<int64_t> season = {}, std::optional<int64_t> episode = {},
                    std::string ep_title = "") {
    db::LiveTvProgramme p;
    p.id = programme_id(ch, start);
    p.channel_id = ch;
    p.start_at = start;
    p.end_at = start + 1800;
    p.title = title;
    p.series_key = series;
    p.season = season;
    p.episode = episode;
    p.episode_title = ep_title;
    p.categories = "[]";
    EXPECT_TRUE(q_->insert_programme(ctx_, p));
    return p.id;
  };
  const int64_t t0 = 1'000'000;
  const std::string same = insert("c51", t0, "The Night Desk", "s1", 1, 2, "Pilot");
  insert("c51", t0 - 3600, "Night Desk", "s1", 1, 2, "Pilot");   // an hour earlier
  insert("c51b", t0 + 3600, "Night Desk", "s1", 1, 2, "Pilot");  // an hour later
  insert("c71", t0 + 10800, "Moved Far", "s2", {}, {}, "");      // exactly 3 h
  insert("c71", t0 - 10801, "Too Far", "s3", {}, {}, "");        // 3 h and 1 s
  // This id exists but belongs to a different show, as when a channel's schedule changes under a
  // reminder.
  const std::string taken = insert("c91", t0, "Other Show");
  const std::vector<std::string> fives = {"c51", "c51b"};
  struct Case {
    std::string name;
    std::vector<std::string> channels;
    Identity id;
    std::string want_title;  // empty: no rows
    int64_t want_start = 0;
  };
  // An id decides the matter only if its row is on a given channel and still the same show;
  // otherwise the nearest row of the same show is sought. In "id now another show" the remembered
  // start is t0 - 3600, so the c51 row there, at distance 0, beats the one at t0, 3600 seconds
  // away. In "no series key" it is t0 - 3000, which is 600 seconds from the earlier row and 3000
  // from the later, and the titles match whatever their case.
  const Case cases[] = {
      {"unchanged id", fives, {same, t0, "s1", "x", "pilot", 1, 2}, "The Night Desk", t0},
      {"id on a channel not given",
       {"c51b"},
       {same, t0, "s1", "", "Pilot", 1, 2},
       "Night Desk",
       t0 + 3600},
      {"id now another show",
       {"c91", "c51"},
       {taken, t0 - 3600, "s1", "", "Pilot", 1, 2},
       "Night Desk",
       t0 - 3600},
      {"equal distance: the earlier",
       fives,
       {"gone", t0, "s1", "", "Pilot", {}, {}},
       "The Night Desk",
       t0},
      {"season and episode needed", fives, {"gone", t0, "s1", "", "Pilot", 1, 3}, "", 0},
      {"no series key: titles",
       {"c51"},
       {"gone", t0 - 3000, "", "night desk", "PILOT", {}, {}},
       "Night Desk",
       t0 - 3600},
      {"exactly 3 hours", {"c71"}, {"gone", t0, "s2", "", "", {}, {}}, "Moved Far", t0 + 10800},
      {"beyond 3 hours", {"c71"}, {"gone", t0, "s3", "", "", {}, {}}, "", 0},
      {"no channels", {}, {same, t0, "s1", "", "Pilot", 1, 2}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = follow(ctx_, *q_, c.channels, c.id);
    if (c.want_title.empty()) {
      ASSERT_FALSE(got.has_value());
      // Finding nothing is reported as kNoRows, which a caller can tell apart from a failing
      // query.
      EXPECT_TRUE(got.error().is(db::kNoRows));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->title, c.want_title);
      EXPECT_EQ(got->start_at, c.want_start);
    }
  }
}

TEST_F(GuideStoreTest, BackfillFillsEmptySearchText) {
  db::LiveTvProgramme p;
  p.id = "p1";
  p.channel_id = "c51";
  p.start_at = 10;
  p.end_at = 20;
  p.title = "The Night Desk";
  p.episode_title = "Late!";
  p.categories = "[]";
  // Inserted directly with no search text, the state that the backfill looks for.
  ASSERT_TRUE(q_->insert_programme(ctx_, p));
  ASSERT_TRUE(backfill_search(ctx_, *q_));
  // Both titles are folded: the article and the exclamation mark go, and one space joins them.
  EXPECT_EQ(q_->get_programme(ctx_, "p1")->search, "night desk late");
  EXPECT_TRUE(q_->list_programmes_unsearchable(ctx_)->empty());
  // The search index holds the new text.
  const std::vector<std::string> none;
  // Looks the word up through the index, because a row updated without its index entry would pass
  // the checks above and still not be found.
  auto found = q_->search_programmes(ctx_, 0, db::channel_id_list(std::vector<std::string>{"c51"}),
                                     "desk", none, 50);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "p1");
}

// XMLTV of channels f5 (5.1), f7 (7.1) and x (not in the lineup), then
// the programmes given.
struct Listed {
  std::string channel;
  Time start;
  // Length rather than end; xmltv_doc works out the stop time from it.
  int minutes;
  std::string title;
};

// Keeps the digits of the RFC 3339 form and cuts after the seconds, so 10:00 on the fixture's day
// becomes "20260305100000 +0000". The offset is fixed text, so the formatted time has to be in
// UTC.
std::string stamp(Time t) {
  std::string out;
  for (char c : format_rfc3339(t))
    if (c >= '0' && c <= '9') out.push_back(c);
  return out.substr(0, 14) + " +0000";
}

// Programmes appear in the order given, which is what the tests vary. Titles go in unescaped and
// so must not contain markup characters such as & or <.
std::string xmltv_doc(const std::vector<Listed>& listed) {
  std::string doc =
      "<tv><channel id=\"f5\"><display-name>FAKE ONE</display-name><lcn>5.1</lcn>"
      "<icon src=\"https://img.hdhomerun.com/f5.png\"/></channel>"
      "<channel id=\"f7\"><display-name>Other</display-name><lcn>7.1</lcn></channel>"
      "<channel id=\"x\"><lcn>99.1</lcn></channel>";
  for (const auto& l : listed)
    doc += fmt::format(
        "<programme channel=\"{}\" start=\"{}\" stop=\"{}\"><title>{}</title></programme>",
        l.channel, stamp(l.start), stamp(l.start.add(std::chrono::minutes(l.minutes))), l.title);
  return doc + "</tv>";
}

// A reader pushing doc in pieces, as a download arrives.
FeedReader reader_of(const std::string& doc, int* reads = nullptr) {
  // doc is captured by reference and must outlive the reader. Each call starts again at the first
  // byte, as a second pass needs, and adds to the optional count. The pieces split tags and text
  // at arbitrary points, and a parser error ends the pushing at once.
  return [&doc, reads](xmltv::Parser& p) -> Result<xmltv::Feed> {
    if (reads) ++*reads;
    for (size_t i = 0; i < doc.size(); i += 4096)
      TRY(p.feed(std::string_view(doc).substr(i, 4096)));
    return p.finish();
  };
}

// Adds to the lineup fixture a snapshot of the whole guide and a one-call ingest at 9:00.
class GuideIngestTest : public GuideStoreTest {
 protected:
  // Every programme and guide row, as text.
  std::vector<std::string> guide() {
    std::vector<std::string> out;
    for (const char* ch : {"c51", "c51b", "c71", "c91"})
      for (const auto& r : rows(ch))
        out.push_back(
            fmt::format("{} {} {}-{} {} {}", ch, r.id, r.start_at, r.end_at, r.title, r.poster));
    for (const auto& [id, g] : guide_rows())
      out.push_back(fmt::format("{} {} {} {} {} {}", id, g.provider_id, g.feed_name, g.logo,
                                g.matched_by, g.flagged));
    return out;
  }
  Result<SaveResult> ingest(const std::string& doc, int* reads = nullptr) {
    // Keep, from and to are left empty, just as the comparison test passes them to xmltv::parse,
    // so both routes select the same programmes.
    return ingest_feed(ctx_, *q_, at(9, 0), reader_of(doc, reads), {}, {}, {}, {});
  }
};

TEST_F(GuideIngestTest, WritesWhatSavingTheParsedFeedWrites) {
  struct Case {
    std::string name;
    std::vector<Listed> listed;
    int reads;  // of the document
  };
  // What costs a second read is start order within a channel, not how channels are interleaved. In
  // the last case f5 begins with 11:00 and lists 10:00 later, so its cut is not known when its
  // first programme arrives. A3, 11:15 to 11:20, lies wholly inside A1, 10:00 to 11:30, and is
  // dropped.
  const Case cases[] = {
      {"each channel in order, one after the other",
       {{"f5", at(10, 0), 60, "A1"},
        {"f5", at(10, 30), 60, "A2 moved"},
        {"f5", at(12, 0), 30, "A3"},
        {"f7", at(9, 30), 30, "B1"},
        {"x", at(10, 0), 30, "Never"}},
       1},
      {"a channel's programmes not contiguous",
       {{"f7", at(9, 30), 30, "B1"},
        {"f5", at(10, 0), 60, "A1"},
        {"f7", at(10, 0), 45, "B2"},
        {"x", at(10, 0), 30, "Never"},
        {"f5", at(10, 30), 60, "A2 moved"},
        {"f7", at(10, 40), 60, "B3 moved"}},
       1},
      {"a channel's programmes out of start order",
       {{"f5", at(11, 0), 60, "A2"},
        {"f7", at(9, 30), 30, "B1"},
        {"f5", at(10, 0), 90, "A1"},
        {"f5", at(11, 15), 5, "A3 dropped"},
        {"f7", at(10, 0), 30, "B2"},
        {"f5", at(12, 0), 30, "A4"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = xmltv_doc(c.listed);
    // An earlier guide with programmes on every channel, from 8:00.
    auto seed = [&] {
      ASSERT_TRUE(q_->delete_all_programmes(ctx_));
      ASSERT_TRUE(save_feed(ctx_, *q_, at(7, 0),
                            {{.id = "f5", .lcn = "5.1"}, {.id = "f7", .lcn = "7.1"}},
                            {prog("f5", at(8, 0), 90, "Old5"), prog("f7", at(8, 0), 30, "Old7"),
                             prog("f7", at(11, 0), 30, "Old7 later")},
                            {}));
    };
    // save_feed of the fully parsed document supplies the expected guide. The seed is repeated
    // before the ingest so that both start from the same rows.
    seed();
    io::StringReader in(doc);
    auto parsed = xmltv::parse(in, {}, {}, {});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    auto saved = save_feed(ctx_, *q_, at(9, 0), parsed->channels, parsed->programmes, {});
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    const auto want = guide();
    seed();
    int reads = 0;
    auto got = ingest(doc, &reads);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(guide(), want);
    EXPECT_EQ(got->programmes, saved->programmes);
    EXPECT_EQ(got->matched, saved->matched);
    EXPECT_EQ(got->flagged, saved->flagged);
    EXPECT_EQ(got->missing, saved->missing);
    // save_feed does not fill these two, so they are compared with the parser's own counts.
    EXPECT_EQ(got->overlaps, parsed->overlaps);
    EXPECT_EQ(got->dropped, parsed->dropped);
    EXPECT_EQ(reads, c.reads);
  }
  // The fixture's own check of the comparison: the out-of-order case kept
  // what ended before its earliest programme and moved nothing it need not.
  std::vector<std::string> titles;
  // Reads what the last case left in the table, so the out-of-order case has to stay at the end of
  // the list. Old5 ended at 9:30, before A1 at 10:00; had 11:00 been taken as the cut, the result
  // would rest on arrival order.
  for (const auto& r : rows("c51")) titles.push_back(r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Old5", "A1", "A2", "A4"}));
}

// A save registers each picture once, with the latest use of it, however
// many programmes show it and however many pictures there are.
TEST_F(GuideIngestTest, EachPictureKeepsItsLatestUse) {
  constexpr int kProgrammes = 5000;  // more pictures than a save holds at once
  const std::string host = "https://img.hdhomerun.com";
  std::string doc =
      "<tv><channel id=\"f5\"><display-name>FAKE ONE</display-name><lcn>5.1</lcn></channel>";
  // Programme i starts 2i minutes after 10:00 and has a picture of its own, while the poster is
  // the same throughout.
  for (int i = 0; i < kProgrammes; ++i) {
    const Time start = at(10, 0).add(std::chrono::minutes(2 * i));
    doc += fmt::format(
        "<programme channel=\"f5\" start=\"{}\" stop=\"{}\"><title>P{}</title>"
        "<icon src=\"{}/p{}.png\"/><icon src=\"{}/posters/shared.jpg\"/></programme>",
        stamp(start), stamp(start.add(std::chrono::minutes(2))), i, host, i, host);
  }
  // The shared poster's last use in the document is not its latest.
  doc += fmt::format(
      "<channel id=\"f7\"><lcn>7.1</lcn></channel><programme channel=\"f7\" start=\"{}\" "
      "stop=\"{}\"><title>Early</title><icon src=\"{}/posters/shared.jpg\"/></programme></tv>",
      stamp(at(10, 0)), stamp(at(10, 30)), host);
  // A use already later than any of this save's stays.
  const std::string kept = host + "/posters/shared.jpg";
  // Thirty days on is well past the end of the listing, which covers 10,000 minutes, or just under
  // seven days.
  const int64_t later = at(10, 0).unix() + 30 * 86400;
  ASSERT_TRUE(q_->upsert_guide_art(ctx_, art_key(kept), kept, later));
  ASSERT_TRUE(ingest(doc).has_value());
  const int64_t last_stop = at(10, 0).add(std::chrono::minutes(2 * kProgrammes)).unix();
  auto count = q_->query_one<int64_t>(ctx_, "SELECT COUNT(*) FROM live_tv_guide_art");
  ASSERT_TRUE(count.has_value());
  // One picture for each programme and the shared poster; the document gives no channel logos.
  EXPECT_EQ(*count, kProgrammes + 1);
  for (int i : {0, 4095, 4096, kProgrammes - 1}) {
    SCOPED_TRACE(i);
    const std::string url = fmt::format("{}/p{}.png", host, i);
    auto art = q_->get_guide_art(ctx_, art_key(url));
    ASSERT_TRUE(art.has_value());
    EXPECT_EQ(art->url, url);
    // A picture is kept until its programme ends: number 4095 until 2 * 4095 + 2 = 8192 minutes
    // past 10:00.
    EXPECT_EQ(art->used_until, at(10, 0).add(std::chrono::minutes(2 * i + 2)).unix());
  }
  auto poster = q_->get_guide_art(ctx_, art_key(kept));
  ASSERT_TRUE(poster.has_value());
  EXPECT_EQ(poster->used_until, later);
  // With the stored times at 0 the second save decides alone. The poster must get the end of the
  // last f5 programme, not 10:30, which is the end of the use that comes last in the document.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE live_tv_guide_art SET used_until = 0"));
  ASSERT_TRUE(ingest(doc).has_value());
  poster = q_->get_guide_art(ctx_, art_key(kept));
  ASSERT_TRUE(poster.has_value());
  EXPECT_EQ(poster->used_until, last_stop);
  const auto rows51 = rows("c51");
  ASSERT_EQ(rows51.size(), size_t{kProgrammes});
  EXPECT_EQ(rows51.back().picture, art_key(fmt::format("{}/p{}.png", host, kProgrammes - 1)));
  EXPECT_EQ(rows51.back().poster, art_key(kept));
}

// The rows a save inserts enter the search index in a few large writes
// during the save and one at its end: a save of more rows than one write
// takes, and a save over it that changes every other title, leave each
// programme in the index once, with its own text.
TEST_F(GuideIngestTest, EveryRowOfALargeSaveIsSearchedOnce) {
  constexpr int kProgrammes = 3000;  // 6,000 rows on 5.1's two copies
  std::vector<Listed> listed;
  for (int i = 0; i < kProgrammes; ++i)
    listed.push_back({"f5", at(10, 0).add(std::chrono::minutes(2 * i)), 2, fmt::format("A{}", i)});
  const auto indexed = [&] {
    SCOPED_TRACE("the search index");
    // This insert is a command to the full-text table, not a row: it checks the index's own
    // consistency and fails if that is broken.
    EXPECT_TRUE(q_->exec(ctx_,
                         "INSERT INTO live_tv_programme_search (live_tv_programme_search) "
                         "VALUES ('integrity-check')"));
    auto counts = q_->query_one<std::string>(
        ctx_,
        "SELECT (SELECT COUNT(*) FROM live_tv_programmes) || ' ' || "
        "(SELECT COUNT(*) FROM live_tv_programme_search) || ' ' || "
        "(SELECT COUNT(*) FROM live_tv_programmes p JOIN live_tv_programme_search s "
        "ON s.rowid = p.rowid AND s.search = p.search AND s.channel_id = p.channel_id "
        "AND s.start_at = p.start_at AND s.end_at = p.end_at)");
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    // Equal first and second counts rule out missing or surplus index entries. The third, joined
    // on rowid and on the copied columns, rules out an entry that holds another programme's text
    // or times.
    EXPECT_EQ(*counts, fmt::format("{0} {0} {0}", 2 * kProgrammes));
  };
  auto first = ingest(xmltv_doc(listed));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->programmes, 2 * kProgrammes);
  indexed();
  // Even numbers change and odd ones stay, so the second save meets rows with new text and rows
  // with the old text side by side.
  for (size_t i = 0; i < listed.size(); i += 2) listed[i].title += " again";
  auto second = ingest(xmltv_doc(listed));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  indexed();
  const auto last = rows("c51b");
  ASSERT_EQ(last.size(), size_t{kProgrammes});
  // A0 was renamed and A2999, being odd, was not. The second copy of 5.1 is read to show that it
  // was indexed like the first.
  EXPECT_EQ(last.front().search, "a0 again");
  EXPECT_EQ(last.back().search, fmt::format("a{}", kProgrammes - 1));
}

TEST_F(GuideIngestTest, AFeedCutOffOrBrokenHalfWayKeepsTheLastGuide) {
  // Enough programmes that many batches are written before the fault.
  std::vector<Listed> listed;
  // The two channels alternate but each stays in start order, so one read is enough.
  for (int i = 0; i < 3000; ++i) {
    listed.push_back({"f5", at(10, 0).add(std::chrono::minutes(2 * i)), 2, fmt::format("A{}", i)});
    listed.push_back({"f7", at(10, 0).add(std::chrono::minutes(2 * i)), 2, fmt::format("B{}", i)});
  }
  const std::string good = xmltv_doc(listed);
  ASSERT_TRUE(ingest(good).has_value());
  const auto before = guide();
  // 3000 programmes on each of c51, c51b and c71, and one guide row for each of the four lineup
  // channels.
  ASSERT_EQ(before.size(), 3u * 3000 + 4);
  // The new feed ends one programme earlier on both channels and changes the remaining titles, so
  // anything left over from a failed save would show in the snapshot.
  listed.resize(listed.size() - 2);
  for (auto& l : listed) l.title += " new";
  const std::string next = xmltv_doc(listed);
  struct Case {
    std::string name;
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"cut off", next.substr(0, next.size() * 3 / 4), "xmltv: unexpected EOF"},
      {"broken late", next.substr(0, next.size() - 200) + "<programme channel=>", "XML syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ingest(c.doc);
    ASSERT_FALSE(r.has_value());
    // The parser's own message has to come through from the helper thread, not a general failure
    // of the save.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(guide(), before);
  }
  // The save's own failure while the document is still being read: the
  // reading stops and the save gives its own error.
  for (const char* verb : {"INSERT", "UPDATE"})
    ASSERT_TRUE(q_->exec(ctx_, fmt::format("CREATE TRIGGER no_b100_{0} BEFORE {0} ON "
                                           "live_tv_programmes WHEN NEW.title = 'B100 new' "
                                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                           verb)));
  // B100 is the 202nd of 5,998 entries, so the refusal comes while most of the document is still
  // unread. Its id is already stored by the first save, hence a trigger for updating as well as
  // one for inserting.
  int reads = 0;
  auto refused = ingest(next, &reads);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos)
      << refused.error().message();
  // A failed save must not go on to a second pass.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(guide(), before);
  // The triggers have to go first, or the whole feed would be refused at B100 as well.
  ASSERT_TRUE(q_->exec(ctx_, "DROP TRIGGER no_b100_INSERT"));
  ASSERT_TRUE(q_->exec(ctx_, "DROP TRIGGER no_b100_UPDATE"));
  // The same feed whole replaces it.
  auto r = ingest(next);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // 2999 programmes on each of three lineup channels, 8997 in all.
  EXPECT_EQ(r->programmes, 3 * 2999);
  // The old B2999 ends after the new feed's first start and is not listed again, so it is gone.
  EXPECT_EQ(rows("c71").back().title, "B2998 new");
}

}  // namespace
}  // namespace vc::guide
