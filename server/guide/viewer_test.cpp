// The viewer's side of the guide over real saves: the window and now and
// next, stars, reminders that follow their programmes from save to save,
// and the listings search.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/text.h"
#include "db/catalogue_test_db.h"
#include "guide/service.h"
#include "guide/store.h"
#include "metadata/normalize.h"
#include "testing/testing.h"

namespace vc::guide {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Lineup 5.1 on two tuners, 7.1 and 9.1; listings on; the clock at 09:00.
class GuideViewerTest : public db::testing::MigratedDb {
 protected:
  // Order matters here: the channel rows name their sources, and the guide service is built over
  // the store and the tuner service, so sources come before channels and both services before
  // svc_.
  void SetUp() override {
    MigratedDb::SetUp();
    store_ = std::make_unique<settings::Store>(*q_);
    live_ = std::make_unique<livetv::Service>(
        *q_, *store_,
        [](std::string_view) -> Result<tuner::Client> {
          // The tuner factory refuses each request, so the lineup in these tests comes from the
          // rows written below and no tuner is contacted.
          return fail(Error::internal("no tuner here"));
        },
        clock_);
    for (auto [id, dev] : {std::pair{"s1", "AAAA0001"}, std::pair{"s2", "AAAA0002"}})
      ASSERT_TRUE(q_->create_live_source(ctx_, {.id = id,
                                                .device_id = dev,
                                                .name = id,
                                                .address = std::string("10.0.0.") + id,
                                                .model = "m",
                                                .firmware = "f",
                                                .tuner_count = 2}));
    // Four rows share three numbers: 5.1 is on both sources, as c51 and c51b. Tests that ask for
    // 5.1 by channel id must say which copy they mean, and most expectations use c51.
    add("c51", "s1", "5.1", 5);
    add("c51b", "s2", "5.1", 5);
    add("c71", "s1", "7.1", 7);
    add("c91", "s1", "9.1", 9);
    svc_ = std::move(*Service::create(*q_, *store_, *live_, {.clock = &clock_, .bus = &bus_}));
    // Without this setting Service::channels() returns an empty map, and window() and decorate(),
    // which start from it, would have nothing to give.
    ASSERT_TRUE(store_->set(ctx_, kEnabledKey, "1"));
    ann_ = person("ann");
    bob_ = person("bob");
  }
  // The provider key is the lineup number itself and the minor is fixed at 1, so this helper suits
  // numbers such as 5.1 or 9.1, with the major passed to match.
  void add(std::string id, std::string src, std::string number, int major) {
    ASSERT_TRUE(q_->upsert_live_channel(ctx_, {.id = id,
                                               .source_id = src,
                                               .provider_key = number,
                                               .number = number,
                                               .name = "Ch " + number,
                                               .major = major,
                                               .minor = 1,
                                               .last_seen_at = "2026-01-01T00:00:00Z"}));
  }
  // All times fall on one fixed UTC day. Adding minutes past midnight is fine, and the long search
  // feeds below do run into the following day.
  static Time at(int h, int m = 0) { return Time::from_civil(2026, 3, 5, h, m); }
  // The stop is worked out from the start, so two programmes touch exactly when one's start plus
  // its minutes is the other's start. The series key, season and episode matter to reminders,
  // which use them to find a programme again at another time.
  static xmltv::Programme prog(std::string ch, Time start, int mins, std::string title,
                               std::string series = "", std::optional<int64_t> season = {},
                               std::optional<int64_t> episode = {}) {
    xmltv::Programme p;
    p.channel = std::move(ch);
    p.start = start;
    p.stop = start.add(minutes(mins));
    p.title = std::move(title);
    p.series_key = std::move(series);
    p.season = season;
    p.episode = episode;
    return p;
  }
  // A save as the listings loop makes one, reminders following.
  void save(const std::vector<xmltv::Programme>& programmes,
            std::vector<xmltv::Channel> channels = {{.id = "f5", .names = {"x"}, .lcn = "5.1"},
                                                    {.id = "f7", .names = {"y"}, .lcn = "7.1"}}) {
    // Passing reconcile makes the save bring reminders up to date as well, and the result names
    // the people whose reminders changed. A failed ASSERT here leaves this helper but not the
    // calling test.
    auto r = save_feed(ctx_, *q_, clock_.now(), channels, programmes,
                       {.picture_base = "https://img.example", .reconcile = reconcile});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The save itself returns the people and this call turns them into events, so the reminder
    // tests can count one event a person for each save that changed something, and none for a save
    // that did not.
    svc_->publish(events::kLiveRemindersChanged, r->people);
  }
  std::vector<livetv::Channel> lineup() {
    auto all = live_->channels(ctx_, false);
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<livetv::Channel>{});
  }
  // On an empty list this gives a default reminder, so the caller's comparisons fail in their own
  // words instead of front() being read on an empty vector.
  db::LiveTvReminder only_reminder(int64_t who) {
    auto list = svc_->reminders(ctx_, who);
    EXPECT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 1u);
    return list && !list->empty() ? list->front() : db::LiveTvReminder{};
  }
  // Events sent so far: (topic, person) pairs.
  std::vector<std::pair<std::string, int64_t>> events() {
    std::vector<std::pair<std::string, int64_t>> out;
    // Reading empties the subscription, so a call returns what arrived since the call before. A
    // test can discard one result to start counting afresh.
    while (auto e = sub_.try_next()) {
      // Stars and reminders belong to one person, so an event with no addressee, or one not marked
      // private, fails the test whichever test drains it. EXPECT lets the loop finish, with person
      // 0 standing for a missing addressee.
      EXPECT_TRUE(e->to && e->to->private_);
      out.emplace_back(e->type, e->to ? e->to->user_id : 0);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the clock, the bus and the store outlive the
  // services that were given them. Moving svc_ or live_ above these would leave a service pointing
  // at something already gone.
  testing::FakeClock clock_{at(9, 0)};
  events::Bus bus_;
  // It is made from bus_, so it must be declared after it. Subscribing while the fixture is built,
  // before SetUp runs, means no event of a test can come too early to be seen.
  events::Subscription sub_ = bus_.subscribe();
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<livetv::Service> live_;
  std::unique_ptr<Service> svc_;
  int64_t ann_ = 0, bob_ = 0;
};

TEST_F(GuideViewerTest, WindowEdgesAndNowAndNext) {
  // 5.1 runs without a break across 09:00, while 7.1 has a gap from 08:30 to 09:15 with the clock
  // inside it. Nothing is given for 9.1, which the default feed channels do not list either.
  save({prog("f5", at(8, 0), 60, "Ends 09:00"), prog("f5", at(9, 0), 60, "Nine to ten"),
        prog("f5", at(10, 0), 60, "Ten"), prog("f7", at(8, 0), 30, "Before gap"),
        prog("f7", at(9, 15), 45, "After gap")});
  struct Case {
    std::string name;
    Time from, to;
    std::vector<std::string> titles;  // of 5.1
  };
  // The window is half open at both edges. For 09:00 to 09:30 the programme ending at 09:00 is out
  // because its end must be after the start; for 08:30 to 10:00 "Ten" is out because its start
  // must be before the end.
  const Case cases[] = {
      {"09:00-10:00 overlaps a window from 09:30", at(9, 30), at(10, 0), {"Nine to ten"}},
      {"ending at the start is out", at(9, 0), at(9, 30), {"Nine to ten"}},
      {"starting at the end is out", at(8, 30), at(10, 0), {"Ends 09:00", "Nine to ten"}},
      {"nothing there", at(20, 0), at(21, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c91 is asked for as well to show that an id without facts is dropped before the query. The
    // result then has no key for it, not a key with an empty list.
    auto w = svc_->window(ctx_, {"c51", "c91"}, c.from, c.to);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    std::vector<std::string> titles;
    // Indexing adds an empty entry when 5.1 has no programmes, which is what gives the last case
    // its empty title list.
    for (const auto& p : (*w)["c51"]) titles.push_back(p.title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_FALSE(w->contains("c91")) << "the feed does not list 9.1";
  }
  auto list = lineup();
  // For 5.1 the row starting at 09:00 has started and becomes now, and the 10:00 row is the first
  // after it. For 7.1 the first row still to end starts at 09:15, after the clock, so it fills
  // next and now stays unset.
  ASSERT_TRUE(svc_->decorate(ctx_, list));
  std::map<std::string, livetv::Channel> by_id;
  for (const auto& ch : list) by_id[ch.id] = ch;
  // At 09:00 sharp the 09:00 programme is on; across a gap nothing is.
  ASSERT_TRUE(by_id["c51"].now.has_value());
  EXPECT_EQ(by_id["c51"].now->title, "Nine to ten");
  ASSERT_TRUE(by_id["c51"].next.has_value());
  EXPECT_EQ(by_id["c51"].next->title, "Ten");
  EXPECT_FALSE(by_id["c71"].now.has_value());
  ASSERT_TRUE(by_id["c71"].next.has_value());
  EXPECT_EQ(by_id["c71"].next->title, "After gap");
  EXPECT_FALSE(by_id["c91"].now || by_id["c91"].next);
  // One channel with stored programmes is enough for this to be true; 9.1 having none does not
  // matter.
  EXPECT_TRUE(svc_->available(ctx_));

  // The admin's switch off: no facts, no window, no logo.
  ASSERT_TRUE(svc_->set_channel_listings(ctx_, "c71", false));
  // channels() skips a row whose switch is off, so c71 loses its key altogether. Callers must
  // treat a missing key as no listings and not expect an entry with listings false.
  auto facts = svc_->channels(ctx_);
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->contains("c71"));
  EXPECT_TRUE(facts->at("c51").listings);
  list = lineup();
  // A logo is planted so that the check below can tell overwriting from leaving alone. With the
  // guide on, decorate() replaces the logo of each channel in the list, with an empty one where
  // the facts hold none.
  list[0].logo_url = "from the tuner";
  ASSERT_TRUE(svc_->decorate(ctx_, list));
  ASSERT_EQ(list[0].id, "c51");
  EXPECT_EQ(list[0].logo_url, "") << "the feed gives 5.1 no logo";
  for (const auto& ch : list) {
    if (ch.id == "c71") {
      EXPECT_FALSE(ch.next.has_value());
    }
  }

  // Listings off: nothing, and the list as the tuner service gave it.
  ASSERT_TRUE(store_->set(ctx_, kEnabledKey, "0"));
  // With the setting at 0 there are no facts, so window() returns before any query and available()
  // finds nothing to say yes to.
  EXPECT_TRUE(svc_->channels(ctx_)->empty());
  EXPECT_FALSE(svc_->available(ctx_));
  EXPECT_TRUE(svc_->window(ctx_, {"c51"}, at(9), at(10))->empty());
  list = lineup();
  list[0].logo_url = "from the tuner";
  // The contrast with the case above is the point: empty facts make decorate() return before it
  // touches the list, so the planted logo survives here but was cleared while the guide was on.
  ASSERT_TRUE(svc_->decorate(ctx_, list));
  EXPECT_EQ(list[0].logo_url, "from the tuner");
  EXPECT_FALSE(list[0].now.has_value());
}

TEST_F(GuideViewerTest, ProgrammeViewLeavesOutWhatIsEmpty) {
  db::LiveTvProgramme row;
  row.id = "p1";
  row.channel_id = "c51";
  row.start_at = at(9).unix();
  row.end_at = at(10).unix();
  row.title = "Aliens";
  // Text that does not parse leaves the categories empty and the rest of the record whole, so one
  // bad column cannot lose a viewer the programme.
  row.categories = "not json";
  row.picture = "/api/images/w780/abc.jpg";
  row.picture_source = "tmdb";
  row.poster = "0123456789abcdef01234567";
  // The whole string is compared, so a new field that is written even when empty, or a change in
  // key order, shows up here. Season, flags, description and categories are unset and must be
  // absent, not null or false.
  const std::string movie = json::encode(programme_view(row));
  EXPECT_EQ(movie,
            R"({"id":"p1","start":"2026-03-05T09:00:00Z","end":"2026-03-05T10:00:00Z",)"
            R"("title":"Aliens","pictureUrl":"/api/images/w780/abc.jpg","pictureSource":"tmdb",)"
            R"("posterUrl":"/api/live-tv/art/0123456789abcdef01234567"})");
  // The source decides how the same column is read. A tmdb picture is already a path and passes
  // through unchanged, while any other source's value is an art key that art_url() puts under
  // /api/live-tv/art/.
  row.picture_source = "provider";
  row.picture = "fedcba9876543210fedcba98";
  row.season = 2;
  row.is_new = 1;
  row.categories = R"(["News"])";
  const auto p = programme_view(row);
  EXPECT_EQ(p.picture_url, "/api/live-tv/art/fedcba9876543210fedcba98");
  const std::string shown = json::encode(p);
  EXPECT_NE(shown.find(R"("season":2)"), std::string::npos);
  EXPECT_NE(shown.find(R"("new":true)"), std::string::npos);
  EXPECT_NE(shown.find(R"("categories":["News"])"), std::string::npos);
  // The view is built from the stored row alone, with no person in hand, so it has no reminder to
  // show.
  EXPECT_EQ(shown.find("reminder"), std::string::npos);
}

TEST_F(GuideViewerTest, StarsGoByNumberAndAreAlwaysAnnounced) {
  ASSERT_TRUE(svc_->set_favourite(ctx_, ann_, "5.1", true));
  ASSERT_TRUE(svc_->set_favourite(ctx_, ann_, "5.1", true));
  // Clearing a star that is not there succeeds and still counts as a call to announce, which is
  // why three events are expected for one star held.
  ASSERT_TRUE(svc_->set_favourite(ctx_, ann_, "9.1", false));  // never starred
  // The repeated star leaves a single entry, since stars are kept as a set of numbers and not as a
  // list of calls.
  EXPECT_EQ(*svc_->favourites(ctx_, ann_), (std::set<std::string, std::less<>>{"5.1"}));
  EXPECT_TRUE(svc_->favourites(ctx_, bob_)->empty());
  const std::pair<std::string, int64_t> fav{std::string(events::kLiveFavouritesChanged), ann_};
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, int64_t>>{fav, fav, fav}));
}

TEST_F(GuideViewerTest, RemindRefusalsAndTheLimit) {
  save({prog("f5", at(9, 0), 30, "On now"), prog("f5", at(10, 0), 30, "Later")});
  // An id follows from the channel id and the start second, so tests can work it out without
  // reading the listings back. It also means a programme that changes its start gets a new id.
  const std::string now_id = programme_id("c51", at(9, 0).unix());
  const std::string later = programme_id("c51", at(10, 0).unix());
  struct Case {
    std::string name;
    std::string programme;
    const Sentinel* refusal;
  };
  // The clock stands at 09:00:00, exactly the start of the first programme. A start equal to now
  // already counts as started, so the last moment to set a reminder is the second before.
  const Case cases[] = {{"starting this second", now_id, &kErrStarted},
                        {"not listed", "nope", &kErrNotListed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->remind(ctx_, ann_, c.programme);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(*c.refusal)) << r.error().message();
  }
  EXPECT_TRUE(events().empty()) << "a refusal announces nothing";
  auto first = svc_->remind(ctx_, ann_, later);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->id.size(), 26u);
  // The id is written in upper-case letters and the digits 2 to 7, the base32 alphabet, with no
  // padding sign.
  EXPECT_EQ(first->id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(first->number, "5.1");
  EXPECT_EQ(first->state, "set");
  auto again = svc_->remind(ctx_, ann_, later);
  ASSERT_TRUE(again.has_value());
  // Setting the same reminder twice returns the one already held, yet the second call is announced
  // too, hence two events below.
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(events().size(), 2u);

  // 199 more of Ann's reminders that have not ended, one gone among them:
  // a new one is refused, the one she has may be set again.
  for (int i = 0; i < 199; ++i)
    ASSERT_TRUE(q_->upsert_live_reminder(ctx_, {.id = "R" + std::to_string(i),
                                                .user_id = ann_,
                                                .number = "7.1",
                                                .programme_id = "x" + std::to_string(i),
                                                .start_at = at(12).unix(),
                                                .end_at = at(13).unix(),
                                                .title = "t",
                                                .state = i == 0 ? "gone" : "set",
                                                .created_at = 1}));
  // The start one second after 10:00 belongs to no listed programme, so a refusal of some kind is
  // all that is asserted. The limit itself needs a real listing, which the next save adds at
  // 11:00.
  auto over = svc_->remind(ctx_, ann_, programme_id("c51", at(10, 0).unix() + 1));
  ASSERT_FALSE(over.has_value());
  save({prog("f5", at(9, 0), 30, "On now"), prog("f5", at(10, 0), 30, "Later"),
        prog("f5", at(11, 0), 30, "Another")});
  // Ann now holds 199 added rows and the one for 10:00, which makes 200. The gone row must count
  // for this to be refused: leaving it out would give 199 and room for one more.
  over = svc_->remind(ctx_, ann_, programme_id("c51", at(11, 0).unix()));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(kErrReminderLimit));
  EXPECT_EQ(over.error().message(), "a person may have at most 200 reminders");
  // This one is already hers, so it adds no row and passes at the full 200.
  EXPECT_TRUE(svc_->remind(ctx_, ann_, later).has_value());
  EXPECT_TRUE(svc_->remind(ctx_, bob_, later).has_value()) << "the limit is each person's";
}

TEST_F(GuideViewerTest, ConcurrentRemindsAtTheLimitLetOneThrough) {
  std::vector<xmltv::Programme> feed;
  // Eight different programmes, starting from 10:00 to 13:30, so no caller can succeed merely by
  // setting again what another has just set.
  for (int i = 0; i < 8; ++i) feed.push_back(prog("f7", at(10, 0).add(minutes(30 * i)), 30, "P"));
  save(feed);
  // With 199 rows in place there is room for exactly one. Counting and inserting must act as one
  // step, or several callers could each count 199 and all go in.
  for (int i = 0; i < 199; ++i)
    ASSERT_TRUE(q_->upsert_live_reminder(ctx_, {.id = "R" + std::to_string(i),
                                                .user_id = ann_,
                                                .number = "7.1",
                                                .programme_id = "x" + std::to_string(i),
                                                .start_at = at(12).unix(),
                                                .end_at = at(13).unix(),
                                                .title = "t",
                                                .created_at = 1}));
  std::atomic<int> set = 0, refused = 0;
  {
    // The threads join when this vector leaves the inner block, so the counters and the list below
    // are read after all eight calls have ended.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        // The loop index is captured by value, as the loop moves on while the thread runs.
        auto r =
            svc_->remind(ctx_, ann_, programme_id("c71", at(10, 0).add(minutes(30 * i)).unix()));
        (r ? set : refused) += 1;
        if (!r) {
          EXPECT_TRUE(r.error().is(kErrReminderLimit)) << r.error().message();
        }
      });
  }
  EXPECT_EQ(set.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  // The stored rows are counted too, since the callers' own results would not reveal a row written
  // by a call that then reported a refusal.
  EXPECT_EQ(svc_->reminders(ctx_, ann_)->size(), 200u);
}

TEST_F(GuideViewerTest, RemindersFollowTheirProgrammesThroughSaves) {
  // The series key with season and episode is what lets "Desk" be recognised at a new time.
  // "Other" has none of these and drops out at the next save with no reminder on it.
  save({prog("f5", at(10, 0), 30, "Desk", "s1", 1, 2), prog("f7", at(10, 0), 30, "Other"),
        prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  const std::string first = programme_id("c51", at(10, 0).unix());
  auto r = svc_->remind(ctx_, ann_, first);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(svc_->remind(ctx_, bob_, programme_id("c71", at(11, 0).unix())));
  (void)events();
  const std::pair<std::string, int64_t> ann_changed{std::string(events::kLiveRemindersChanged),
                                                    ann_};
  using Events = std::vector<std::pair<std::string, int64_t>>;

  // Moved 15 minutes later: "moved", new times and listing, one event.
  save({prog("f5", at(10, 15), 30, "Desk", "s1", 1, 2),
        prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  auto now = only_reminder(ann_);
  EXPECT_EQ(now.state, "moved");
  // The start is part of the id, so the move from 10:00 to 10:15 gives a new programme id, while
  // the reminder keeps its own id. Clients can go on using the reminder id across moves.
  EXPECT_EQ(now.programme_id, programme_id("c51", at(10, 15).unix()));
  EXPECT_EQ(now.start_at, at(10, 15).unix());
  EXPECT_EQ(now.id, r->id);
  EXPECT_EQ(events(), Events{ann_changed}) << "Bob's reminder did not change";

  // Found again under that id: still "moved", nothing announced.
  save({prog("f5", at(10, 15), 30, "Desk", "s1", 1, 2),
        prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  // The reminder already points at the 10:15 listing, so the save finds it directly and has
  // nothing to change. Writing "set" here would lose the news that it moved.
  EXPECT_EQ(only_reminder(ann_).state, "moved");
  EXPECT_TRUE(events().empty());

  // Gone: once, times and listing kept; the next save says nothing.
  save({prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  now = only_reminder(ann_);
  EXPECT_EQ(now.state, "gone");
  // The kept listing is the 10:15 one it last followed, not the 10:00 one Ann first chose. That is
  // what lets the next part find it again under the same id.
  EXPECT_EQ(now.programme_id, programme_id("c51", at(10, 15).unix()));
  EXPECT_EQ(events(), Events{ann_changed});
  save({prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  EXPECT_TRUE(events().empty());

  // Back under its own listing: "set" again.
  save({prog("f5", at(10, 15), 30, "Desk", "s1", 1, 2),
        prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  // It returns from "gone" to "set" and not to "moved", because the listing came back with the id
  // and time the reminder still held.
  EXPECT_EQ(only_reminder(ann_).state, "set");
  EXPECT_EQ(events(), Events{ann_changed});

  // Moved onto a listing Ann already has a reminder for: the two merge.
  save({prog("f5", at(10, 15), 30, "Desk", "s1", 1, 2),
        prog("f5", at(10, 40), 30, "Desk", "s1", 2, 1),
        prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  // Ann now has two reminders, on S1E2 at 10:15 and on S2E1 at 10:40, both under the same series.
  auto mine = svc_->remind(ctx_, ann_, programme_id("c51", at(10, 40).unix()));
  ASSERT_TRUE(mine.has_value());
  // Both reminders now point at S1E2 when it moves to 10:40 (S2E1 leaves).
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE live_tv_reminders SET season = 1, episode = 2 WHERE id = ?",
                       mine->id));
  save({prog("f5", at(10, 40), 30, "Desk", "s1", 1, 2),
        prog("f7", at(11, 0), 30, "Kept", "s9", 1, 1)});
  auto list = svc_->reminders(ctx_, ann_);
  ASSERT_EQ(list->size(), 1u);
  // The one that already held the 10:40 listing survives and the one that would have moved there
  // goes, so a person is not left with two reminders for one programme.
  EXPECT_EQ(list->front().id, mine->id);
  EXPECT_EQ(list->front().programme_id, programme_id("c51", at(10, 40).unix()));

  // 7.1 leaves the lineup: Bob's reminder stays as it was.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM live_tv_channels WHERE id = 'c71'"));
  // A channel missing from the lineup is not the same as a programme missing from the listings, so
  // this save must not mark Bob's reminder "gone".
  save({prog("f5", at(10, 40), 30, "Desk", "s1", 1, 2)});
  EXPECT_EQ(only_reminder(bob_).state, "set");

  // Six hours after their end, at the next save, reminders go.
  clock_.advance(hours(12));
  // The clock now reads 21:00, so the cut-off is 15:00. The later of the two remaining reminders
  // ended at 11:30, well before it.
  save({});
  // The query takes no person, so one check covers both Ann's reminders and Bob's.
  EXPECT_TRUE(q_->list_upcoming_reminders(ctx_, 0)->empty());
}

TEST_F(GuideViewerTest, SearchFoldsAndNarrows) {
  save({prog("f5", at(9, 0), 60, "The Night Desk"), prog("f5", at(10, 0), 60, "Weather Now"),
        prog("f7", at(9, 0), 60, "Warning Signs"), prog("f7", at(8, 0), 30, "Night Desk Ended"),
        prog("f5", at(11, 0), 60, "Café Crème")});
  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // Titles and queries are folded alike, losing accents, case and a leading "The". So "desk night
  // the" finds nothing, as the stored text has no "the", while a lone "the" is kept as a word and
  // matches inside "Weather". All words must be present, in any order, and hits come soonest
  // first. "Night Desk Ended" is missing throughout because it ended at 08:30.
  const Case cases[] = {
      {"the night desk", {"The Night Desk"}},
      {"night", {"The Night Desk"}},
      {"DESK night", {"The Night Desk"}},
      {"desk night the", {}},
      {"the", {"Weather Now"}},
      {"war", {"Warning Signs"}},
      {"cafe", {"Café Crème"}},
      {"?!.,", {}},
      {"100%", {}},
      {"e", {"The Night Desk", "Weather Now", "Café Crème"}},
  };
  const std::vector<std::string> mine = {"c51", "c71", "c91"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = svc_->search(ctx_, mine, c.query, 50);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    std::vector<std::string> titles;
    for (const auto& h : *hits) titles.push_back(h.programme.title);
    EXPECT_EQ(titles, c.titles);
  }
  // Three titles match "e", so a limit of 2 cuts the list, and a limit of 0 below gives an empty
  // result and not an error.
  EXPECT_EQ(svc_->search(ctx_, mine, "e", 2)->size(), 2u);
  EXPECT_TRUE(svc_->search(ctx_, mine, "night", 0)->empty());
  // A channel the caller may not show, or one the guide does not list.
  EXPECT_TRUE(svc_->search(ctx_, {"c71"}, "desk", 50)->empty());
  // The switch hides the channel from search even though c51 is still among the ids asked for.
  ASSERT_TRUE(svc_->set_channel_listings(ctx_, "c51", false));
  EXPECT_TRUE(svc_->search(ctx_, mine, "desk", 50)->empty());
}

// The search as it read every stored programme: the first 2000 still to
// end that hold the longest word, soonest first, then those of the shown
// channels that hold every word.
struct ReadEveryProgramme {
  // A reference, so the queries object must outlive this one; the tests build it as a temporary
  // and call it at once.
  const db::Queries& q;
  // The order of steps is the rule the real search must match: pick candidates by the longest
  // word, cap them at 2000, then filter by channel and the other words, then apply the limit.
  // Filtering before the cap would let later programmes in.
  Result<std::vector<std::string>> operator()(const Context& ctx, int64_t now,
                                              const std::set<std::string>& shown,
                                              std::string_view query, size_t limit) const {
    struct Row {
      std::string id, channel_id, search;
    };
    std::vector<std::string> words;
    for (const auto& w : split(metadata::normalize(query), ' '))
      if (!w.empty()) words.push_back(w);
    std::vector<std::string> out;
    if (words.empty()) return out;
    // On equal lengths the first word stays, since the comparison is strict. The choice matters
    // once more than 2000 rows hold it, because it decides which rows are candidates at all.
    std::string longest = words.front();
    for (const auto& w : words)
      if (w.size() > longest.size()) longest = w;
    // An existing row type is borrowed for its shape: title carries the channel id and
    // episode_title the folded search text. NOT INDEXED keeps SQLite from using an index of the
    // table, and instr() matches a plain substring, so the answer does not rest on the search
    // index under test.
    auto rows = TRY(q.query_all<db::ListProgrammesUnsearchableRow>(
        ctx,
        "SELECT id, channel_id AS title, search AS episode_title FROM live_tv_programmes "
        "NOT INDEXED WHERE end_at > ? AND instr(search, ?) > 0 ORDER BY start_at, channel_id "
        "LIMIT 2000",
        now, longest));
    for (const auto& r : rows) {
      if (!shown.contains(r.title) || !contains_all(r.episode_title, words)) continue;
      out.push_back(r.title + "/" + r.id);
      // The check comes after the push, so a limit below 1 would still give one hit; the callers
      // here pass 3 or 50.
      if (out.size() >= limit) break;
    }
    return out;
  }
};

TEST_F(GuideViewerTest, SearchFindsWhatReadingEveryProgrammeFound) {
  // Two saves of a day of titles in many forms (accents, case, marks,
  // digits, a leading "The", episode titles), the second changing some
  // titles and dropping others, so the index must follow every write.
  static constexpr std::string_view kTitles[] = {"The Night Desk",
                                                 "NIGHT DESK late",
                                                 "Café Crème",
                                                 "CAFÉ society",
                                                 "La Señora",
                                                 "Noël at Home",
                                                 "Law & Order: SVU",
                                                 "24 Hours",
                                                 "1917",
                                                 "Grey's Anatomy",
                                                 "Weather Now",
                                                 "Warning Signs",
                                                 "Up",
                                                 "M",
                                                 "Desk Night",
                                                 "Abc de Fgh",
                                                 "Señor Café",
                                                 "The Weather",
                                                 "Ox",
                                                 "Northern Exposure"};
  static constexpr std::string_view kEpisodes[] = {"",         "Part 1", "Der Nachtclub",
                                                   "The Café", "Élan",   ""};
  // Builds 48 half-hour slots on each of two channels, 96 programmes from midnight to midnight.
  // With the clock at 09:00 the first 18 slots of a channel have ended, so the feed also tests
  // that ended programmes stay out.
  auto day = [&](int version) {
    std::vector<xmltv::Programme> feed;
    for (const char* ch : {"f5", "f7"})
      for (int slot = 0; slot < 48; ++slot) {
        // A step of 7 shares no factor with the 20 titles, so any 20 slots in a row use them all.
        // On f5, slot 1 gives 10, "Weather Now", in the first save and 15, "Abc de Fgh", in the
        // second.
        const size_t n = (static_cast<size_t>(slot) * 7 + (ch[1] == '5' ? 3 : 0) + version * 5) %
                         std::size(kTitles);
        // Slots 0, 11, 22, 33 and 44 go on both channels, so ten programmes disappear between the
        // saves and must not be found afterwards.
        if (version == 1 && slot % 11 == 0) continue;  // dropped by the second save
        auto p = prog(ch, at(0).add(minutes(30 * slot)), 30, std::string(kTitles[n]));
        // The version shifts the episode titles by one as well, so the text to search changes in
        // both of its parts.
        p.episode_title = std::string(kEpisodes[(slot + version) % std::size(kEpisodes)]);
        feed.push_back(std::move(p));
      }
    return feed;
  };
  // One- and two-letter words, digits, accents, punctuation and queries with no match sit side by
  // side, because an index may treat short or unusual words by another path and the answers must
  // still agree.
  static constexpr std::string_view kQueries[] = {"night",      "NIGHT desk", "desk the night",
                                                  "cafe",       "Café",       "CAFÉ crème",
                                                  "senora",     "Señora",     "noel",
                                                  "law order",  "svu",        "24",
                                                  "1917",       "greys",      "grey's",
                                                  "the",        "weather",    "we",
                                                  "e",          "up",         "m",
                                                  "ox",         "night x",    "de",
                                                  "de fg",      "abc de",     "part 1",
                                                  "elan",       "ÉLAN",       "nachtclub",
                                                  "zz",         "a b",        "?!.,",
                                                  "northern e", "1"};
  const std::vector<std::vector<std::string>> shown_sets = {
      {"c51", "c71", "c91"}, {"c71"}, {"c51b"}, {"c91"}};
  // The second save goes over the first, so its round of checks runs on an index that has been
  // updated and not freshly filled. In all, 2 saves, 4 channel sets, 35 queries and 2 limits make
  // 560 comparisons.
  for (int version : {0, 1}) {
    save(day(version));
    for (const auto& shown : shown_sets)
      for (std::string_view query : kQueries)
        for (int64_t limit : {50, 3}) {
          SCOPED_TRACE(fmt::format("save {}, channels {}, {:?}, limit {}", version,
                                   fmt::join(shown, " "), query, limit));
          auto want = ReadEveryProgramme{*q_}(ctx_, clock_.now().unix(),
                                              std::set<std::string>(shown.begin(), shown.end()),
                                              query, static_cast<size_t>(limit));
          ASSERT_TRUE(want.has_value()) << want.error().message();
          auto hits = svc_->search(ctx_, shown, query, limit);
          ASSERT_TRUE(hits.has_value()) << hits.error().message();
          std::vector<std::string> got;
          for (const auto& h : *hits) got.push_back(h.channel_id + "/" + h.programme.id);
          // The lists are compared in order, so the right hits in the wrong order fail too. That
          // matters most with a limit of 3, where order decides what is left out.
          EXPECT_EQ(got, *want);
        }
  }
  // The table is not a list of empty answers.
  EXPECT_GT(svc_->search(ctx_, {"c51", "c71"}, "night desk", 50)->size(), 2u);
}

// A word the index holds many times a shown channel is tested in the
// window index instead: the same hits, the first 2000 candidates of the
// shown channels still the rule.
TEST_F(GuideViewerTest, SearchOfACommonWordFindsWhatReadingEveryProgrammeFound) {
  std::vector<xmltv::Programme> feed;
  // One-minute programmes from 08:00 for 35 hours. Sixty a channel have ended by 09:00, which
  // leaves 2040 on each and 4080 in all, past the 2000 cap.
  for (int i = 0; i < 2100; ++i)
    for (const char* ch : {"f5", "f7"})
      feed.push_back(prog(ch, at(8, 0).add(std::chrono::seconds(60 * i)), 1,
                          i % 3 == 0 ? "Longword Night" : "Longword Day"));
  save(feed);
  for (const auto& shown : std::vector<std::vector<std::string>>{{"c51", "c71"}, {"c71"}})
    for (std::string_view query : {"longword", "night longword", "longword zz", "ngwo"}) {
      SCOPED_TRACE(fmt::format("channels {}, {:?}", fmt::join(shown, " "), query));
      auto want = ReadEveryProgramme{*q_}(
          ctx_, clock_.now().unix(), std::set<std::string>(shown.begin(), shown.end()), query, 50);
      ASSERT_TRUE(want.has_value()) << want.error().message();
      auto hits = svc_->search(ctx_, shown, query, 50);
      ASSERT_TRUE(hits.has_value()) << hits.error().message();
      std::vector<std::string> got;
      for (const auto& h : *hits) got.push_back(h.channel_id + "/" + h.programme.id);
      EXPECT_EQ(got, *want);
    }
  // Guards against both sides agreeing on nothing: 7.1 by itself has far more than 50 matches, so
  // the limit must be filled.
  EXPECT_EQ(svc_->search(ctx_, {"c71"}, "longword", 50)->size(), 50u);
}

TEST_F(GuideViewerTest, SearchReadsOnlyTheFirst2000Candidates) {
  std::vector<xmltv::Programme> feed;
  for (int i = 0; i < 2000; ++i)
    feed.push_back(prog("f5", at(9, 30).add(std::chrono::seconds(60 * i)), 1, "Longword early"));
  // It starts 2001 minutes after 09:30, later than all 2000 programmes on 5.1, which makes it
  // candidate 2001 for "longword".
  feed.push_back(prog("f7", at(9, 30).add(minutes(2001)), 30, "Longword rare"));
  save(feed);
  // "longword" is the longer word, so it picks the candidates, and the 2000 early ones use up the
  // cap before the rare one is reached. Asked for by "rare" alone, the same programme is the sole
  // candidate and is found.
  EXPECT_TRUE(svc_->search(ctx_, {"c51", "c71"}, "longword rare", 50)->empty());
  EXPECT_EQ(svc_->search(ctx_, {"c51", "c71"}, "rare", 50)->size(), 1u);
}

}  // namespace
}  // namespace vc::guide
