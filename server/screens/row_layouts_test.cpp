/*
 * Checks the row layout functions in two layers. The first tests call the pure functions on
 * layouts and catalogues built in memory: text to placements and back, the merge with a catalogue,
 * style choice, the check before saving, the entries with their notes, and the filter of next
 * episodes. The LayoutStorage tests then go through a test database: they save or reset a layout,
 * and read it back by arranging a freshly built catalogue, so what they compare is the stored
 * state. There a person's layout is laid over the household's, and the household's over the
 * built-in order. The fixture's queries and settings store are shared by the steps of a test, so
 * later steps depend on what earlier ones stored.
 */
#include "screens/row_layouts.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "settings/store.h"

namespace vc::screens {
namespace {

using V = std::vector<std::string>;

// The order of the built-in rows, with "live" in it. The storage tests further down expect six
// rows, because the catalogue they build has no "live" row.
const V kHomeOrder{"continue",           "followed",      "live",
                   "recentlyAddedShows", "recentlyAired", "recentlyAddedMovies",
                   "recentlyReleased"};

// Flattens a layout so that one comparison covers both order and visibility: a hidden "live"
// becomes "live (hidden)". Styles are not carried over, so a test that cares about them has to
// look at them itself.
V ids(const std::vector<Placement>& rows) {
  V out;
  for (const Placement& p : rows) out.push_back(p.hidden ? p.id + " (hidden)" : p.id);
  return out;
}

TEST(StoredRows, CompactArraysNullAndUnreadableText) {
  // One row is hidden and has no style, the other is shown and has one. Together they show that
  // the hidden key is written just for hidden rows, and that "wide" is lost on the way to text.
  const std::vector<Placement> rows{{.id = "continue", .hidden = true},
                                    {.id = "list:4", .style = "wide"}};
  EXPECT_EQ(encode_rows(rows), R"([{"id":"continue","hidden":true},{"id":"list:4"}])")
      << "no style is stored with the order";
  auto back = stored_rows(encode_rows(rows));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(ids(*back), (V{"continue (hidden)", "list:4"}));

  // The difference between an empty layout and no layout matters to callers: the first counts as
  // something stored, the second falls back to what lies beneath it.
  ASSERT_TRUE(stored_rows("null").has_value());
  EXPECT_TRUE(stored_rows("null")->empty()) << "null is a stored empty layout";
  ASSERT_TRUE(stored_rows("[]").has_value());
  // Valid JSON is not enough: "{}" and "\"x\"" are no arrays, and "[1]" holds something other than
  // an object. An object without an id makes the whole text count as no layout, instead of being
  // skipped alone.
  for (std::string_view bad : {"", "{", "{}", "[1]", R"([{"hidden":true}])", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(stored_rows(bad).has_value());
  }

  EXPECT_EQ(encode_styles({}), "");
  EXPECT_EQ(encode_styles({{"recentlyAddedShows", "wide"}}), R"({"recentlyAddedShows":"wide"})");
  // Styles are read more leniently than layouts: the number under "b" costs that one entry and "a"
  // survives, while text that does not parse at all gives an empty map.
  EXPECT_EQ(decode_styles(R"({"a":"wide","b":3})"), (RowStyles{{"a", "wide"}}));
  EXPECT_TRUE(decode_styles("[").empty());
}

TEST(MergeRows, StoredLayoutsMeetTheCatalogueAsItIsNow) {
  struct Case {
    const char* name;
    // No value means nothing was stored; an empty vector is a stored layout without rows. The
    // first and third cases cover the two.
    std::optional<std::vector<Placement>> stored;
    // The order that missing rows are placed by. It can differ from the order in builtin, as in
    // the third case, where the result follows base.
    V base;
    V builtin;
    V own;
    V other;
    V want;
  };
  // The second case, traced: "continue" and "recentlyAddedMovies" are placed. "followed" goes
  // behind "continue", "live" behind "followed", and so on up to "recentlyAired", since a row just
  // inserted counts as placed for the next one. "recentlyReleased" finds "recentlyAddedMovies"
  // before it and lands there. In the doubled case the first placement wins, so "continue" stays
  // hidden although its second placement is shown. In the watchlist case "list:5" goes right
  // behind "followed", which puts it ahead of "continue".
  const Case cases[] = {
      {"no layouts: own lists, the built-in order, other screens' lists hidden",
       std::nullopt,
       kHomeOrder,
       kHomeOrder,
       {"list:9", "list:4"},
       {"list:7"},
       {"list:9", "list:4", "continue", "followed", "live", "recentlyAddedShows", "recentlyAired",
        "recentlyAddedMovies", "recentlyReleased", "list:7 (hidden)"}},
      {"a missing built-in row follows its nearest placed predecessor",
       std::vector<Placement>{{.id = "recentlyAddedMovies"}, {.id = "continue"}},
       kHomeOrder,
       kHomeOrder,
       {},
       {},
       {"recentlyAddedMovies", "recentlyReleased", "continue", "followed", "live",
        "recentlyAddedShows", "recentlyAired"}},
      {"a stored empty layout: the base order, every row shown",
       std::vector<Placement>{},
       {"recentlyAired", "continue"},
       {"continue", "recentlyAired"},
       {},
       {"list:7"},
       {"recentlyAired", "continue", "list:7 (hidden)"}},
      {"a deleted list and a doubled row are dropped",
       std::vector<Placement>{{.id = "list:3"},
                              {.id = "continue", .hidden = true},
                              {.id = "continue"},
                              {.id = "recentlyAired"}},
       {"continue", "recentlyAired"},
       {"continue", "recentlyAired"},
       {},
       {},
       {"continue (hidden)", "recentlyAired"}},
      {"a new watchlist stands behind followed as the base order has it",
       std::vector<Placement>{{.id = "recentlyAired"}, {.id = "followed"}, {.id = "continue"}},
       {"continue", "followed", "list:5", "recentlyAired"},
       {"continue", "followed", "list:5", "recentlyAired"},
       {},
       {},
       {"recentlyAired", "followed", "list:5", "continue"}},
      {"a hidden live row stays hidden; a stored own list keeps its place",
       std::vector<Placement>{{.id = "continue"}, {.id = "list:9"}, {.id = "live", .hidden = true}},
       {"continue", "live"},
       {"continue", "live"},
       {"list:9", "list:4"},
       {},
       {"list:4", "continue", "list:9", "live (hidden)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(merge_rows(c.stored, c.base, c.builtin, c.own, c.other)), c.want);
  }
}

// An empty styles list makes a row that is drawn one way only, in its built-in style; a style
// chosen for it is ignored when drawing and refused when saving.
RowDef builtin(std::string id, std::string style, V styles = {}) {
  return {.id = id, .title = "T " + id, .style = style, .styles = styles, .kind = "builtin"};
}

// A small Home catalogue with two rows of a single style and two that can be poster or wide,
// enough to reach both refusals of a style.
ScreenCat home_cat() {
  ScreenCat cat{.ref = {.name = "home"}, .user = 1};
  cat.builtins = {builtin("continue", "continue"), builtin("followed", "episode"),
                  builtin("recentlyAddedShows", "poster", {"poster", "wide"}),
                  builtin("recentlyAddedMovies", "poster", {"poster", "wide"})};
  // These two titles appear in the sentences that CheckPlacements expects. They are set before
  // by_id is filled, so that a row found by its id has the same title as the one in builtins.
  cat.builtins[0].title = "Continue watching";
  cat.builtins[3].title = "Movies \u00b7 Recently added";
  for (const RowDef& r : cat.builtins) cat.by_id.emplace(r.id, r);
  return cat;
}

TEST(Styles, HouseholdDefaultPersonChoiceAndChoicesEqualToTheDefault) {
  const ScreenCat cat = home_cat();
  const RowDef& shows = *cat.find("recentlyAddedShows");
  // "wide" is valid for the shows row and becomes its default in place of "poster". The same word
  // for "continue" is a stored choice that the row cannot take.
  const RowStyles household{{"recentlyAddedShows", "wide"}, {"continue", "wide"}};

  RowStyle s = style_of(household, {}, shows);
  EXPECT_EQ(s.drawn, "wide");
  EXPECT_EQ(s.default_style, "wide");
  EXPECT_EQ(style_of(household, {}, *cat.find("continue")).drawn, "continue")
      << "a stored style the row cannot take is ignored";

  // The default a person's choice is measured against is the household's, not the built-in one.
  // That is why "poster", the built-in style, is kept below as a real choice while "wide" is not.
  const auto household_default = [&](const RowDef& r) {
    return style_of(household, {}, r).default_style;
  };
  RowStyles mine =
      choose_styles({}, std::vector<Placement>{{.id = "recentlyAddedShows", .style = "poster"}},
                    household_default, cat);
  EXPECT_EQ(mine, (RowStyles{{"recentlyAddedShows", "poster"}}));
  EXPECT_EQ(style_of(household, mine, shows).drawn, "poster");
  EXPECT_EQ(style_of(household, mine, shows).default_style, "wide");

  // Starts from the stored "poster". Choosing "wide", the household's default, removes that entry
  // instead of writing "wide", so a later change by the household would reach this person again.
  mine = choose_styles(mine, std::vector<Placement>{{.id = "recentlyAddedShows", .style = "wide"}},
                       household_default, cat);
  EXPECT_TRUE(mine.empty()) << "the default is no choice: the row follows the household";

  // One valid entry and two that must go: "list:3" is not in this catalogue, and "continue" has no
  // styles to choose from. The placement names the movies row with an empty style, which leaves
  // its stored "wide" alone.
  const RowStyles stored{
      {"recentlyAddedMovies", "wide"}, {"list:3", "wide"}, {"continue", "poster"}};
  EXPECT_EQ(choose_styles(stored, std::vector<Placement>{{.id = "recentlyAddedMovies"}},
                          household_default, cat),
            (RowStyles{{"recentlyAddedMovies", "wide"}}))
      << "a placement without a style keeps the saved one; invalid entries go";
}

TEST(CheckPlacements, TheFirstFaultInOrderWithItsSentence) {
  const ScreenCat cat = home_cat();
  struct Case {
    std::vector<Placement> rows;
    std::string want;  // empty: accepted
  };
  // Placements are checked in order and the first fault is the one reported: in the last case the
  // unknown row hides the bad style of "continue" behind it. That case also shows that a quote
  // inside an id comes out escaped in the sentence. A hidden row is accepted like a shown one.
  const Case cases[] = {
      {{{.id = "continue", .hidden = true}, {.id = "recentlyAddedMovies", .style = "wide"}}, ""},
      {{{.id = "list:5"}}, R"(this screen has no row "list:5")"},
      {{{.id = "continue", .style = "wide"}},
       "Continue watching is drawn one way only; it has no other style"},
      {{{.id = "recentlyAddedMovies", .style = "banner"}},
       "Movies \u00b7 Recently added can be poster or wide, not \"banner\""},
      {{{.id = "continue"}, {.id = "followed"}, {.id = "continue"}},
       R"(row "continue" is placed twice)"},
      {{{.id = "ba\"d"}, {.id = "continue", .style = "x"}}, R"(this screen has no row "ba\"d")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Status st = check_placements(c.rows, cat);
    if (c.want.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // Has to be an ASSERT: it leaves the test before the next lines read an error that would not
      // be there.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// A list row whose id, "list:<id>", and list agree on the same number. The kind is the list's
// source kind, not the row's, which is "list"; the notes depend on it. The error stands for a
// failed fetch.
PlacedRow placed_list(int64_t id, std::string kind, std::optional<std::string> error = {}) {
  db::MediaList l{.id = id, .name = "L", .source_kind = kind, .error = error};
  return {.row = {.id = fmt::format("list:{}", id),
                  .title = "L",
                  .style = "poster",
                  .styles = {"poster", "wide"},
                  .kind = "list",
                  .list = l,
                  .owner = "everyone"},
          .default_style = "poster"};
}

TEST(LayoutEntries, NotesOfListsThatShowNothingAndThirtyRows) {
  // The note depends on the source kind, but a fetch error comes first: list 2 is a "tmdb" list
  // like list 5 and gets the error text instead. The last row is hidden, so it is not shown and
  // needs no note to explain it.
  std::vector<PlacedRow> rows{
      placed_list(1, "library"), placed_list(2, "tmdb", "fetch failed: 503"),
      placed_list(3, "tonight"), placed_list(4, "watchlist"),
      placed_list(5, "tmdb"),    {.row = builtin("continue", "continue"), .hidden = true},
  };
  // Just list 5 has counts: nine entries, none of them in the library, so it still shows nothing.
  // The other lists are missing from the map, which is treated as having no titles.
  std::unordered_map<int64_t, catalogue::ListCounts> counts{{5, {.entries = 9}}};
  const auto entries = layout_entries(rows, counts);
  const V notes{"Nothing in the library matches this list's filter",
                "This list couldn't be fetched: fetch failed: 503",
                "Tonight's picks aren't made yet",
                "None of these are in your library yet",
                "Nothing from this list is in your library yet",
                ""};
  ASSERT_EQ(entries.size(), notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].note, notes[i]);
    EXPECT_FALSE(entries[i].shown);
  }
  EXPECT_TRUE(entries[5].hidden);
  EXPECT_EQ(entries[0].styles, (V{"poster", "wide"}));
  EXPECT_EQ(entries[0].default_style, "poster");
  EXPECT_EQ(entries[0].list_id, 1);
  // A row drawn one way reaches the entry with no styles, so there is nothing to choose from.
  EXPECT_TRUE(
      layout_entries(std::vector<PlacedRow>{{.row = builtin("continue", "continue")}}, {})[0]
          .styles.empty());

  // 32 rows, one of them followed, every list with titles: followed and
  // the first thirty others are shown.
  std::vector<PlacedRow> many;
  // These counts give each list two titles in the library, so being empty is ruled out as a reason
  // and the limit alone decides what is shown.
  std::unordered_map<int64_t, catalogue::ListCounts> full;
  for (int64_t i = 1; i <= 31; ++i) {
    many.push_back(placed_list(i, "tmdb"));
    full[i] = {.entries = 3, .in_library = 2};
    // Puts "followed" at index 10, behind lists 1 to 10. From there on list n sits at index n, so
    // index 30 is list 30 and index 31 is list 31.
    if (i == 10) many.push_back({.row = builtin("followed", "episode")});
  }
  many.push_back({.row = builtin("recentlyAired", "episode")});
  ASSERT_EQ(many.size(), 33u);
  const auto got = layout_entries(many, full);
  int shown = 0;
  for (const auto& e : got) shown += e.shown ? 1 : 0;
  // Lists 1 to 30 use up the limit of thirty and "followed" is drawn besides them, which makes 31.
  // List 31 at index 31 is the first one over, and the built-in row at index 32 is cut the same
  // way, so the limit is not for lists alone.
  EXPECT_EQ(shown, 31);
  EXPECT_TRUE(got[10].shown) << got[10].id;
  EXPECT_FALSE(got[31].shown);
  EXPECT_EQ(got[31].note, "Not shown: too many rows");
  EXPECT_EQ(got[32].note, "Not shown: too many rows");
}

TEST(WithoutNextEpisodes, DropsOnlyTheNextEpisodeContinueOffers) {
  std::vector<catalogue::EpisodeCard> cards{{.episode_id = 11, .show_id = 1},
                                            {.episode_id = 12, .show_id = 1},
                                            {.episode_id = 21, .show_id = 2}};
  // Show 1 offers episode 12 as its next, so card 12 goes while card 11 of the same show stays:
  // the episode has to match, not just the show. Episode 21 matches too, but its item has next set
  // to false.
  std::vector<catalogue::ContinueItem> items{{.show_id = 1, .episode_id = 12, .next = true},
                                             {.show_id = 2, .episode_id = 21, .next = false}};
  const auto got = without_next_episodes(cards, items);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].episode_id, 11);
  EXPECT_EQ(got[1].episode_id, 21) << "a partway episode is not a next episode";
  EXPECT_EQ(without_next_episodes(cards, {}).size(), 3u);
}

// Gives each test a database with one person, two libraries and a settings store over the same
// queries, so a household layout written through the store can be checked with q_ directly.
class LayoutStorage : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    // Runs first because the steps after it work on the database through the base class.
    CatalogueDb::SetUp();
    ana_ = person("ana");
    settings_ = std::make_unique<settings::Store>(*q_);
    library("movie", "/films");
    library("tv", "/tv");
  }
  // Builds the catalogue anew from the database for the given person, or for the household when
  // there is none. On failure the test is marked failed and goes on with an empty catalogue.
  ScreenCat cat(std::optional<int64_t> who) {
    auto c =
        screen_catalogue(ctx_, {.queries = *q_, .tonight = tonight_off()}, {.name = "home"}, who);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(ScreenCat{});
  }
  // The row ids as they would be arranged now, hidden ones marked as in ids(). The catalogue and
  // the stored layout are read again on each call, so a call right after a save or reset shows its
  // effect.
  V arranged(std::optional<int64_t> who) {
    auto a = arrange(ctx_, store(), cat(who));
    EXPECT_TRUE(a.has_value()) << a.error().message();
    V out;
    for (const PlacedRow& p : a->rows) out.push_back(p.hidden ? p.row.id + " (hidden)" : p.row.id);
    return out;
  }
  // Leaves the list service, articles, caches and snapshots absent. The settings pointer is
  // borrowed from settings_, which has to outlive the returned value.
  LayoutStore store() { return {.queries = *q_, .settings = settings_.get()}; }

  int64_t ana_ = 0;
  std::unique_ptr<settings::Store> settings_;
};

TEST_F(LayoutStorage, PeopleFollowTheHouseholdUntilTheySaveTheirOwn) {
  const ScreenRef home{.name = "home"};
  EXPECT_EQ(arranged(ana_), (V{"continue", "followed", "recentlyAddedShows", "recentlyAired",
                               "recentlyAddedMovies", "recentlyReleased"}));
  ASSERT_TRUE(save_household_layout(ctx_, store(), home,
                                    std::vector<Placement>{{.id = "recentlyAddedMovies"},
                                                           {.id = "continue", .hidden = true}},
                                    {{"recentlyAddedShows", "wide"}})
                  .has_value());
  // Two rows were placed and the other four follow their predecessors in the built-in order:
  // "recentlyReleased" behind the movies row, then "followed", "recentlyAddedShows" and
  // "recentlyAired" in a chain behind "continue". Hiding "continue" does not hide the rows placed
  // after it.
  const V household{"recentlyAddedMovies", "recentlyReleased", "continue (hidden)", "followed",
                    "recentlyAddedShows",  "recentlyAired"};
  EXPECT_EQ(arranged(std::nullopt), household);
  EXPECT_EQ(arranged(ana_), household) << "hidden rows included";

  ASSERT_TRUE(save_person_layout(ctx_, store(), ana_, home,
                                 std::vector<Placement>{{.id = "recentlyAired"}}, {})
                  .has_value());
  // Only "recentlyAired" is placed, and it is last in the household's order. The rows before it
  // have no placed predecessor to start from, so they come in front in that order. "continue" is
  // shown again: the household's hidden flag does not carry into a layout the person has saved.
  EXPECT_EQ(arranged(ana_), (V{"recentlyAddedMovies", "recentlyReleased", "continue", "followed",
                               "recentlyAddedShows", "recentlyAired"}))
      << "rows the person left out follow their neighbours in the household's order, shown";
  auto a = arrange(ctx_, store(), cat(ana_));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->customized);
  const auto shows = std::find_if(a->rows.begin(), a->rows.end(), [](const PlacedRow& p) {
    return p.row.id == "recentlyAddedShows";
  });
  // The person saved a layout but no styles, so the household's "wide" is both what is drawn and
  // the default. Order and styles are inherited separately.
  EXPECT_EQ(shows->row.style, "wide");
  EXPECT_EQ(shows->default_style, "wide");

  ASSERT_TRUE(reset_person_layout(ctx_, store(), ana_, home).has_value());
  EXPECT_EQ(arranged(ana_), household);
  ASSERT_TRUE(reset_household_layout(ctx_, store(), home).has_value());
  // A reset removes both keys instead of writing empty values, so reading them finds no row at
  // all.
  EXPECT_TRUE(q_->get_setting(ctx_, "rows.default.home").error().is(db::kNoRows));
  EXPECT_TRUE(q_->get_setting(ctx_, "rows.default.home.styles").error().is(db::kNoRows));
}

TEST_F(LayoutStorage, APersonsLayoutAndStylesAreWrittenTogetherOrNotAtAll) {
  const ScreenRef home{.name = "home"};
  // This first save also prepares the failure below: the trigger fires on updates, so both keys
  // have to exist already for the second save to update them.
  ASSERT_TRUE(save_person_layout(ctx_, store(), ana_, home,
                                 std::vector<Placement>{{.id = "continue"}},
                                 {{"recentlyAddedMovies", "wide"}})
                  .has_value());
  EXPECT_EQ(*q_->get_user_preference(ctx_, ana_, "rows.home.styles"),
            R"({"recentlyAddedMovies":"wide"})");
  // The styles write fails after the layout write succeeded.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER refuse_styles BEFORE UPDATE ON user_preferences "
                       "WHEN NEW.key LIKE '%.styles' BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  // Both values differ from the stored ones, so a layout that slipped through would be seen. The
  // key "rows.home" does not match the trigger's pattern; just the styles write is refused.
  Status st = save_person_layout(ctx_, store(), ana_, home,
                                 std::vector<Placement>{{.id = "recentlyAired", .hidden = true}},
                                 {{"recentlyAddedMovies", "poster"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(*q_->get_user_preference(ctx_, ana_, "rows.home"), R"([{"id":"continue"}])")
      << "the layout written before the failure was rolled back";

  // The styles row from the first save is still there, since the failed save was rolled back. The
  // trigger needs it: a delete that matches no row would not fire it, and the reset would succeed.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER refuse_delete BEFORE DELETE ON user_preferences "
                       "WHEN OLD.key LIKE '%.styles' BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  ASSERT_FALSE(reset_person_layout(ctx_, store(), ana_, home).has_value());
  EXPECT_TRUE(q_->get_user_preference(ctx_, ana_, "rows.home").has_value())
      << "a failed reset keeps the layout too";
}

TEST_F(LayoutStorage, UnreadableStoredTextReadsAsNothingStored) {
  // Written with the queries directly, because the save functions encode what they are given and
  // would not produce such text.
  ASSERT_TRUE(q_->upsert_user_preference(ctx_, ana_, "rows.home", "not json").has_value());
  ASSERT_TRUE(q_->set_setting(ctx_, "rows.default.home.styles", "[").has_value());
  auto a = arrange(ctx_, store(), cat(ana_));
  ASSERT_TRUE(a.has_value());
  // Unreadable text must not count as a layout of the person's own. The broken household styles do
  // not make arranging fail either; the built-in order comes out, with "continue" first.
  EXPECT_FALSE(a->customized);
  EXPECT_EQ(a->rows.front().row.id, "continue");

  // Without a settings store there is no household layout to read, and arranging has to treat that
  // as nothing stored and not as an error.
  const LayoutStore without{.queries = *q_};
  auto h = arrange(ctx_, without, cat(std::nullopt));
  ASSERT_TRUE(h.has_value()) << "no settings store: nothing stored";
  EXPECT_FALSE(h->customized);
}

}  // namespace
}  // namespace vc::screens
