/*
 * Drives the recording service through its public calls and checks what it leaves behind: the
 * answer, the stored row, the stored settings and the number of events that drain() reports. A
 * typical test saves guide listings, asks for a recording through once(), create_recording() or
 * manual(), moves the fake clock or changes the guide, and then reads the result with state(),
 * stored() or count(). States the service would take long to reach, such as "done" or "recording",
 * are written straight to the table with put_dvr_recording(). Tests about competing recordings use
 * a fixture with one tuner, and there the order of requests matters, so the clock is moved between
 * them. Many checks are tables of cases run in one loop, where a failed ASSERT ends the whole test
 * and SCOPED_TRACE names the case.
 */
#include "dvr/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/queries.h"
#include "dvr/dvr_testing.h"

namespace vc::dvr {
namespace {

using testing::DvrTest;

TEST_F(DvrTest, SettingsReadOverTheDefaults) {
  ASSERT_TRUE(store_->set(ctx_, kSettingsKey, "").has_value());
  auto s = svc_->settings(ctx_);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->access, "admins");
  EXPECT_EQ(s->pad_before, 1);
  EXPECT_EQ(s->pad_after, 2);
  EXPECT_EQ(s->min_free_bytes, 50000000000);
  EXPECT_EQ(s->warning_seconds, 120);
  EXPECT_EQ(s->tuners_reserved, 0);
  // Only one field is stored here, so pad_after below must still read 2: a stored object is laid
  // over the defaults field by field and does not replace them.
  ASSERT_TRUE(store_->set(ctx_, kSettingsKey, R"({"enabled":true})").has_value());
  s = svc_->settings(ctx_);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->pad_after, 2);
}

// Each case changes one thing in settings that are otherwise accepted, so the result can only come
// from that change. A refusal must leave both the stored settings and the event count as they
// were.
TEST_F(DvrTest, SettingsAreCheckedBeforeAnythingIsStored) {
  const std::string sub = tv_dir_ + "/Sub";
  std::filesystem::create_directories(sub);
  const std::string missing = folder_.path() + "/Gone";
  // The library row exists but its folder is never created. The path therefore matches the
  // library, and only the look at the disk can refuse it.
  auto gone_lib = q_->create_library(ctx_, "tv", "Gone", missing);
  ASSERT_TRUE(gone_lib.has_value());
  auto movies = q_->create_library(ctx_, "movie", "Films", folder_.path() + "/Films");
  ASSERT_TRUE(movies.has_value());
  std::string upper = tv_dir_;
  upper.back() = 'v';  // ".../TV" as ".../Tv"
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"access in other letter case", [](Settings& s) { s.access = "Everyone"; },
       "invalid recording request"},
      {"padding 61", [](Settings& s) { s.pad_before = 61; }, "invalid recording request"},
      {"padding -1", [](Settings& s) { s.pad_after = -1; }, "invalid recording request"},
      {"warning 601", [](Settings& s) { s.warning_seconds = 601; }, "invalid recording request"},
      {"17 tuners kept", [](Settings& s) { s.tuners_reserved = 17; }, "invalid recording request"},
      {"a sub-folder of the root", [&](Settings& s) { s.tv_path = sub; },
       "invalid recording request"},
      {"a relative path", [](Settings& s) { s.tv_path = "TV"; }, "invalid recording request"},
      {"other letter case", [&](Settings& s) { s.tv_path = upper; }, "invalid recording request"},
      {"a movie library as the TV one",
       [&](Settings& s) {
         s.tv_library_id = movies->id;
         s.tv_path = movies->path;
       },
       "invalid recording request"},
      {"a root missing on disk",
       [&](Settings& s) {
         s.tv_library_id = gone_lib->id;
         s.tv_path = missing;
       },
       "invalid recording request: folder unavailable"},
      {"turned off, a missing folder is not checked",
       [&](Settings& s) {
         // The same missing folder as in the case above, now accepted because recording is off. An
         // administrator can thus still turn recording off while the disk is away.
         s.enabled = false;
         s.tv_library_id = gone_lib->id;
         s.tv_path = missing;
       },
       ""},
      {"no reserve is fine", [](Settings& s) { s.min_free_bytes = 0; }, ""},
      {"the wake flag is never kept", [](Settings& s) { s.wake_supported = true; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings before = *svc_->settings(ctx_);
    Settings s = before;
    c.change(s);
    // Empties the count of earlier events, so that the drain() after the call counts only what
    // set_settings() sent.
    drain();
    auto st = svc_->set_settings(ctx_, s);
    const Settings after = *svc_->settings(ctx_);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      // The expected value is what was sent with wake_supported forced to false. Comparing the
      // encoded JSON covers each encoded field at once, so a field changed by accident shows up
      // too.
      EXPECT_EQ(json::encode(after), json::encode([&] {
                  Settings w = s;
                  w.wake_supported = false;
                  return w;
                }()));
      // An accepted change sends exactly one event, even when the stored result equals the old
      // one, as in the wake flag case.
      EXPECT_EQ(drain(), 1);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().is(kInvalidRecordingRequest));
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(json::encode(after), json::encode(before));
      EXPECT_EQ(drain(), 0);
    }
    // Puts the old settings back for the next case. Without this the case that turns recording off
    // would carry over, and later folder checks would be passed over.
    ASSERT_TRUE(store_->set(ctx_, kSettingsKey, json::encode(before)).has_value());
  }
}

// library_moved() takes the old id and the new one. An old id that the settings do not name
// changes nothing and sends no event; the named one is replaced and sends one.
TEST_F(DvrTest, LibraryMovedFollowsOnlyTheNamedLibrary) {
  ASSERT_TRUE(svc_->library_moved(ctx_, tv_library_ + 100, 1).has_value());
  EXPECT_EQ(drain(), 0);
  ASSERT_TRUE(svc_->library_moved(ctx_, tv_library_, tv_library_ + 100).has_value());
  EXPECT_EQ(svc_->settings(ctx_)->tv_library_id, tv_library_ + 100);
  EXPECT_EQ(drain(), 1);
}

// Two gates are told apart: available() follows the enabled switch, while allowed() asks about one
// person and needs both the recording access and the live TV access to let them in.
TEST_F(DvrTest, GatesFollowSettingsAndLiveAccess) {
  const Owner admin = owner(alice_.user_id, "alice", true);
  EXPECT_TRUE(svc_->available(ctx_));
  EXPECT_TRUE(svc_->allowed(ctx_, bob_));
  Settings s = *svc_->settings(ctx_);
  s.access = "admins";
  ASSERT_TRUE(svc_->set_settings(ctx_, s).has_value());
  EXPECT_FALSE(svc_->allowed(ctx_, bob_));
  EXPECT_TRUE(svc_->allowed(ctx_, admin));
  // Recording access is still "admins" here, so the refusal of an admin comes from live TV access
  // alone.
  ASSERT_TRUE(live_->set_access(ctx_, "none").has_value());
  EXPECT_FALSE(svc_->allowed(ctx_, admin));
  // Live access is opened again first, so that the next refusal can only come from the recording
  // setting "none".
  ASSERT_TRUE(live_->set_access(ctx_, "everyone").has_value());
  s.access = "none";
  ASSERT_TRUE(svc_->set_settings(ctx_, s).has_value());
  EXPECT_FALSE(svc_->allowed(ctx_, admin));
  s.enabled = false;
  ASSERT_TRUE(svc_->set_settings(ctx_, s).has_value());
  EXPECT_FALSE(svc_->available(ctx_));
}

// Recordings belong to the listing and not to the person asking. Bob gets the row Alice made, with
// the same id, but can_cancel is worked out for the asker and is false for him.
TEST_F(DvrTest, OneListingGivesOneRecordingWhoeverAsks) {
  listed("p1", "5.1", 60);
  const Recording first = once(alice_, "p1");
  EXPECT_EQ(first.state, "scheduled");
  EXPECT_EQ(first.title, "Show p1");
  EXPECT_TRUE(first.can_cancel);
  EXPECT_EQ(drain(), 1);
  const Recording second = once(bob_, "p1");
  EXPECT_EQ(second.id, first.id);
  EXPECT_FALSE(second.can_cancel);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(drain(), 0);  // no write, no event
}

TEST_F(DvrTest, CreateRefusals) {
  auto film = listing("film", "5.1", 30);
  film.kind = "movie";
  save(film);
  // Starts 30 minutes ago and lasts 30, so its end equals the present time. The end is exclusive:
  // a programme ending right now already counts as over.
  auto ended = listing("ended", "5.1", -30, 30);  // ends at the current second
  save(ended);
  listed("prot", "9.1", 30);
  // Saved without a series key, which makes it valid for "once" but not for "series". Several
  // cases below rely on it being otherwise acceptable.
  listed("norm", "7.1", 30);
  struct Case {
    const char* name;
    CreateRequest req;
    const Sentinel* want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no such listing", {.programme_id = "nope", .scope = "once"}, &kRecordingNotFound, ""},
      {"ended", {.programme_id = "ended", .scope = "once"}, &kInvalidRecordingRequest, ""},
      {"protected channel", {.programme_id = "prot", .scope = "once"}, &kRecordingUnavailable, ""},
      {"padding 61",
       {.programme_id = "norm", .scope = "once", .pad_before = 61},
       &kInvalidRecordingRequest,
       ""},
      {"keep 11",
       {.programme_id = "norm", .scope = "series", .keep = 11},
       &kInvalidRecordingRequest,
       ""},
      {"a series without a series key",
       {.programme_id = "norm", .scope = "series"},
       &kInvalidRecordingRequest,
       ""},
      {"unknown scope", {.programme_id = "norm", .scope = "twice"}, &kInvalidRecordingRequest, ""},
      {"a film without a movie library",
       {.programme_id = "film", .scope = "once"},
       &kRecordingUnavailable,
       "recording is unavailable: choose a folder for films in Settings, Recording, before "
       "recording films"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->create_recording(ctx_, alice_, c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    // A case with no message checks only the kind of error. The film case also fixes the wording,
    // since it tells the user which setting to change.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // None of the refusals may leave a row behind, not even one that fails late in the checks.
  EXPECT_EQ(count(), 0);

  // An existing recording of the film is still answered.
  Record r;
  // The row is built by hand because the service has just refused to make it. The request below
  // must find it by its programme before the movie library is asked for, or it would be refused
  // like the case above.
  r.rec.id = "FILM1";
  r.rec.programme_id = "film";
  r.rec.source_id = source_id_;
  r.rec.channel_id = film.channel_id;
  r.rec.number = "5.1";
  r.rec.start = Time::from_unix(film.start_at);
  r.rec.end = Time::from_unix(film.end_at);
  r.rec.state = "scheduled";
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(r, 1)).has_value());
  auto got = svc_->create_recording(ctx_, alice_, {.programme_id = "film", .scope = "once"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->id, "FILM1");

  Settings s = *svc_->settings(ctx_);
  s.access = "admins";
  ASSERT_TRUE(svc_->set_settings(ctx_, s).has_value());
  // The listing "norm" is fine for a one-off, so bob is refused for his access and not for the
  // request.
  auto refused = svc_->create_recording(ctx_, bob_, {.programme_id = "norm", .scope = "once"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kRecordingPermission));
}

// A household with one Movies library records films there without being
// asked; with two, films wait for a choice, and a choice made stays.
TEST_F(DvrTest, FilmsGoToTheOnlyMoviesLibraryAndTwoAskForAChoice) {
  // Saves a film half an hour ahead and returns its id, so that the call can stand inside a
  // request.
  const auto film = [&](std::string id) {
    auto p = listing(std::move(id), "5.1", 30);
    p.kind = "movie";
    save(p);
    return p.id;
  };
  const auto movies = [&](const std::string& name) {
    const std::string dir = (std::filesystem::path(folder_.path()) / name).string();
    std::filesystem::create_directories(dir);
    auto lib = q_->create_library(ctx_, "movie", name, dir);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
    // returns one. On failure value_or() gives a default library, and the checks in the test body
    // then fail.
    EXPECT_TRUE(lib.has_value());
    return std::pair{lib.value_or(db::Library{}).id, dir};
  };
  const auto [films_id, films_dir] = movies("Films");
  auto s = svc_->settings(ctx_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Nobody chose this library, and it was added through the queries without telling the service.
  // The choice is therefore worked out when the settings are read.
  EXPECT_EQ(s->movie_library_id, films_id);
  EXPECT_EQ(s->movie_path, films_dir);
  EXPECT_EQ(once(alice_, film("first")).state, "scheduled");

  const auto [more_id, more_dir] = movies("More Films");
  s = svc_->settings(ctx_);
  ASSERT_TRUE(s.has_value());
  // With a second movie library the automatic choice is gone again: id 0 and no path mean that
  // none is chosen. The film scheduled above was accepted while there was one library.
  EXPECT_EQ(s->movie_library_id, 0);
  EXPECT_EQ(s->movie_path, "");
  auto refused =
      svc_->create_recording(ctx_, alice_, {.programme_id = film("second"), .scope = "once"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kRecordingUnavailable)) << refused.error().message();

  // Id and path are set together, as the settings checks refuse a path that does not belong to the
  // library.
  s->movie_library_id = more_id;
  s->movie_path = more_dir;
  ASSERT_TRUE(svc_->set_settings(ctx_, *s).has_value());
  EXPECT_EQ(svc_->settings(ctx_)->movie_library_id, more_id);
  // The listing "second" was saved by the refused request above, so the same film is now accepted
  // with only the settings changed.
  EXPECT_EQ(once(alice_, "second").state, "scheduled");
}

// Covers the limits of a recording by time and channel. Exactly one case is accepted, which the
// counts at the end rely on.
TEST_F(DvrTest, ManualRequestsAreChecked) {
  const Time t = clock_.now();
  const std::string ch = channel_ids_.at("5.1");
  std::string name_201;
  // Each round adds one character of two bytes. 100 rounds and the final x give 201 bytes but 101
  // characters, which shows that the limit on names counts bytes.
  for (int i = 0; i < 100; ++i) name_201 += "\xC3\xA9";
  name_201 += "x";  // 201 bytes, 101 characters
  struct Case {
    const char* name;
    ManualRequest req;
    const Sentinel* want;  // null: accepted
  };
  // The defaults form a valid request apart from its times, so a case names only what it wants to
  // be wrong. An empty channel stands for 5.1.
  auto req = [&](Time start, Time end, std::string repeat = "once", std::string zone = "UTC",
                 std::string name = "Slot", std::string channel = "") {
    return ManualRequest{.channel_id = channel.empty() ? ch : channel,
                         .start = start,
                         .end = end,
                         .repeat = std::move(repeat),
                         .zone = std::move(zone),
                         .name = std::move(name)};
  };
  // Slots start an hour ahead so that they are not refused for being in the past. The accepted
  // case ends exactly twelve hours later, and the next case is one second longer: from hour 13 to
  // hour 25 plus a second.
  const Time s0 = t.add(std::chrono::hours(1));
  const std::vector<Case> cases = {
      {"twelve hours", req(s0, s0.add(std::chrono::hours(12))), nullptr},
      {"twelve hours and a second",
       req(s0.add(std::chrono::hours(13)),
           s0.add(std::chrono::hours(25)).add(std::chrono::seconds(1))),
       &kInvalidRecordingRequest},
      {"end before start", req(s0, s0.add(std::chrono::seconds(-1))), &kInvalidRecordingRequest},
      {"already over", req(t.add(std::chrono::hours(-2)), t.add(std::chrono::hours(-1))),
       &kInvalidRecordingRequest},
      {"more than a year ahead",
       req(t.add_date(1, 0, 1), t.add_date(1, 0, 1).add(std::chrono::hours(1))),
       &kInvalidRecordingRequest},
      {"a name of spaces", req(s0, s0.add(std::chrono::hours(1)), "once", "UTC", "   "),
       &kInvalidRecordingRequest},
      {"201 bytes in 101 characters",
       req(s0, s0.add(std::chrono::hours(1)), "once", "UTC", name_201), &kInvalidRecordingRequest},
      {"an unknown zone, even once", req(s0, s0.add(std::chrono::hours(1)), "once", "Mars/Olympus"),
       &kInvalidRecordingRequest},
      {"a zone outside the zone folder",
       req(s0, s0.add(std::chrono::hours(1)), "once", "../../etc/passwd"),
       &kInvalidRecordingRequest},
      {"an unknown repeat", req(s0, s0.add(std::chrono::hours(1)), "hourly"),
       &kInvalidRecordingRequest},
      {"a protected channel",
       req(s0, s0.add(std::chrono::hours(1)), "once", "UTC", "Slot", channel_ids_.at("9.1")),
       &kRecordingUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->manual(ctx_, alice_, c.req);
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->state, "scheduled");
      // A time slot is not tied to a listing, so it has no programme id even when a programme runs
      // at that time.
      EXPECT_TRUE(r->programme_id.empty());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    }
  }
  EXPECT_EQ(count(), 1);
  // A request with repeat "once" is stored as a plain recording. Only a repeating one makes a
  // rule.
  EXPECT_EQ(*q_->count_dvr_rules(ctx_), 0);
}

// Asking again with the same request must answer with the row already there, both for a single
// slot and for a weekly rule.
TEST_F(DvrTest, ManualTwiceAnswersTheSameRecording) {
  const Time start = clock_.now().add(std::chrono::hours(2));
  const ManualRequest once_req{.channel_id = channel_ids_.at("7.1"),
                               .start = start,
                               .end = start.add(std::chrono::minutes(30)),
                               .repeat = "once",
                               .zone = "UTC",
                               .name = "  Match  "};
  auto a = svc_->manual(ctx_, alice_, once_req);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The spaces around the name are removed before it becomes the title.
  EXPECT_EQ(a->title, "Match");
  auto b = svc_->manual(ctx_, alice_, once_req);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->id, b->id);

  // Weekly in New York: the start's weekday there, whatever days says.
  // 2026-03-05 22:00 UTC is a Thursday in New York (17:00 EST).
  ManualRequest weekly = once_req;
  weekly.repeat = "weekly";
  weekly.zone = "America/New_York";
  // 127 has the seven day bits set, to show that a weekly rule ignores them and takes the day from
  // its start.
  weekly.days = 127;
  // 03:00 UTC on 6 March is 22:00 on 5 March in New York, five hours behind. Day and date differ
  // between the two zones, so a rule worked out in UTC would land on Friday.
  weekly.start = Time::from_civil(2026, 3, 6, 3, 0);  // Thursday 22:00 in New York
  weekly.end = weekly.start.add(std::chrono::hours(1));
  auto w = svc_->manual(ctx_, alice_, weekly);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  auto w2 = svc_->manual(ctx_, alice_, weekly);
  ASSERT_TRUE(w2.has_value());
  EXPECT_EQ(w->id, w2->id);
  auto rules = *q_->list_dvr_rules(ctx_);
  ASSERT_EQ(rules.size(), 1u);
  const Rule rule = *read_rule(rules[0]);
  // Weekdays count from Sunday as 0, so Thursday is bit 4 and days is 16. The local minute is 22 *
  // 60 = 1320, counted from midnight in the rule's zone, and the first date is the local one as
  // well.
  EXPECT_EQ(rule.r.days, 1 << 4);
  EXPECT_EQ(rule.x.local_minute, 22 * 60);
  EXPECT_EQ(rule.x.first_date, "2026-03-05");
  auto made = *q_->list_dvr_by_rule(ctx_, rule.r.id);
  // These are 5 and 12 March. New York moves its clocks forward on 8 March, so the second starts
  // at 02:00 UTC and not 03:00.
  ASSERT_EQ(made.size(), 2u);  // within 14 days
  for (const auto& m : made) {
    SCOPED_TRACE(m.id);
    // The weekday is read in the rule's zone, because in UTC both starts fall on a Friday.
    EXPECT_EQ(Zone::load("America/New_York")->in(Time::from_unix(m.start_at)).weekday(), 4);
    // The id follows from the rule and the start time alone. Expanding the rule again therefore
    // finds the same rows and makes no second copy.
    EXPECT_EQ(m.id, occurrence_id(rule.r.id, m.start_at));
  }
}

// Leaves a single tuner, so that two overlapping recordings on different channels cannot both be
// scheduled.
class OneTunerTest : public DvrTest {
 protected:
  int tuners() const override { return 1; }
};

TEST_F(OneTunerTest, PlanMarksTheClashAndPreferSwaps) {
  // The first runs from minute 60 to 120 and the second from 90 to 150, so they share half an
  // hour.
  listed("a", "5.1", 60, 60);
  listed("b", "7.1", 90, 60);
  const Recording a = once(alice_, "a");
  // The later request loses the tuner when nothing else decides. Moving the clock by a second
  // gives the two different ages and makes the outcome certain.
  clock_.advance(std::chrono::seconds(1));
  const Recording b = once(bob_, "b");
  EXPECT_EQ(b.state, "conflict");
  EXPECT_EQ(b.reason, "tuners_busy");
  ASSERT_EQ(b.conflicts_with.size(), 1u);
  EXPECT_EQ(b.conflicts_with[0].id, a.id);
  EXPECT_EQ(b.conflicts_with[0].title, "Show a");

  // A re-plan with nothing changed writes nothing.
  clock_.advance(std::chrono::minutes(1));
  // The clock has just moved by a minute, so a row written again with the present time would raise
  // this maximum.
  const auto before =
      *q_->query_one<int64_t>(ctx_, "SELECT max(updated_at) FROM live_tv_recordings");
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT max(updated_at) FROM live_tv_recordings"),
            before);

  // bob prefers his own over alice's.
  auto swapped = svc_->update(ctx_, b.id, bob_, {.prefer = true, .over = a.id});
  // The swap works on both rows: bob's is scheduled, and alice's goes into conflict and now names
  // his. Bob needs no right to alice's recording, only to his own.
  ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
  EXPECT_EQ(swapped->state, "scheduled");
  EXPECT_EQ(state(a.id), "conflict");
  EXPECT_EQ(stored(a.id).rec.conflicts_with.at(0).id, b.id);

  struct Case {
    const char* name;
    std::string id;
    UpdateRequest req;
    const Sentinel* want;
  };
  // These run after the swap, when a is in conflict and b is scheduled. Only a recording in
  // conflict may prefer, and only over one that is scheduled, so naming a itself or asking for b
  // is refused.
  const std::vector<Case> refusals = {
      {"over a recording that is not scheduled",
       a.id,
       {.prefer = true, .over = a.id},
       &kInvalidRecordingRequest},
      {"a scheduled one preferring",
       b.id,
       {.prefer = true, .over = a.id},
       &kInvalidRecordingRequest},
      {"over an unknown id", a.id, {.prefer = true, .over = "nope"}, &kRecordingNotFound},
      {"padding 61", a.id, {.pad_before = 61}, &kInvalidRecordingRequest},
      {"an unknown recording", "nope", {.pad_before = 1}, &kRecordingNotFound},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Asks as an admin, so that the right to change the recording is never the reason for a
    // refusal.
    auto r = svc_->update(ctx_, c.id, owner(0, "admin", true), c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
  }
  auto not_owner = svc_->update(ctx_, a.id, bob_, {.pad_before = 1});
  ASSERT_FALSE(not_owner.has_value());
  EXPECT_TRUE(not_owner.error().is(kRecordingPermission));

  // Equal priorities: the preferred one takes the other's less one.
  Record ra = stored(a.id), rb = stored(b.id);
  // Both get priority 500 by hand. A lower number goes first, so preferring a gives it 500 - 1 =
  // 499, enough to take the tuner, and b falls back into conflict.
  ra.x.priority = rb.x.priority = 500;
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(ra, 1)).has_value());
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(rb, 1)).has_value());
  ASSERT_TRUE(svc_->update(ctx_, a.id, alice_, {.prefer = true, .over = b.id}).has_value());
  EXPECT_EQ(stored(a.id).x.priority, 499);
  EXPECT_EQ(state(a.id), "scheduled");
  EXPECT_EQ(state(b.id), "conflict");
}

// Back-to-back programmes on two channels clash only where padding makes
// them: the holder named in the conflict carries its own times and the
// padding it holds the tuner for, and a change of that padding is seen.
TEST_F(OneTunerTest, AClashOnlyPaddingMakesNamesThePadding) {
  // The first programme runs from minute 60 to 120 and the second starts at 120 plus the gap. They
  // clash when the padding between them is larger than the gap: 5 + 0 against 0 clashes, 2 + 2
  // against 5 does not. Padding that just meets is no clash, as 0 against 0 shows.
  const struct {
    std::string_view what;
    int64_t first_after, second_before;  // minutes of padding
    int64_t gap;                         // minutes from the first's end to the second's start
    bool clash;
  } cases[] = {
      {"back to back without padding", 0, 0, 0, false},
      {"the first's padding after reaches into the second", 5, 0, 0, true},
      {"the second's padding before reaches back", 0, 2, 0, true},
      {"padding shorter than the gap between", 2, 2, 5, false},
      {"the programmes themselves overlap", 0, 0, -10, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each round its own ids, because a listing that already has a recording
    // would be answered with the old one.
    const auto first = listed(fmt::format("first{}", ++n), "5.1", 60, 60);
    auto second = listing(fmt::format("second{}", n), "7.1", 120 + c.gap, 60);
    save(second);
    auto a = svc_->create_recording(
        ctx_, alice_,
        {.programme_id = first.id, .scope = "once", .pad_before = 0, .pad_after = c.first_after});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // Makes the second request the younger one, so that it is the one in conflict and the first
    // holds the tuner.
    clock_.advance(std::chrono::seconds(1));
    auto b = svc_->create_recording(ctx_, bob_,
                                    {.programme_id = second.id,
                                     .scope = "once",
                                     .pad_before = c.second_before,
                                     .pad_after = 0});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    ASSERT_EQ(b->state, c.clash ? "conflict" : "scheduled");
    if (c.clash) {
      ASSERT_EQ(b->conflicts_with.size(), 1u);
      const ConflictRef& held = b->conflicts_with[0];
      EXPECT_EQ(held.id, a->id);
      // The conflict carries the times of the programme itself, without padding. The padding is
      // given apart, so a reader can tell whether the programmes overlap or only their margins.
      EXPECT_EQ(held.start.unix(), first.start_at);
      EXPECT_EQ(held.end.unix(), first.end_at);
      EXPECT_EQ(held.pad_before, 0);
      EXPECT_EQ(held.pad_after, c.first_after);
      // The holder's padding changes: the stored conflict follows.
      ASSERT_TRUE(svc_->update(ctx_, a->id, alice_, {.pad_after = c.first_after + 1}).has_value());
      // Nobody touched b: changing the padding of a planned it again and rewrote what b stores. In
      // the second case the holder's padding goes from 5 to 6 minutes.
      const Record again = stored(b->id);
      ASSERT_EQ(again.rec.conflicts_with.size(), 1u);
      EXPECT_EQ(again.rec.conflicts_with[0].pad_after, c.first_after + 1);
    } else {
      EXPECT_TRUE(b->conflicts_with.empty());
    }
    // Frees the tuner for the next round, which uses nearly the same hours. A recording left over
    // would clash with it.
    ASSERT_TRUE(svc_->cancel(ctx_, a->id, alice_).has_value());
    ASSERT_TRUE(svc_->cancel(ctx_, b->id, bob_).has_value());
  }
}

TEST_F(OneTunerTest, ReservedTunersLeaveNoneAndGoneFreesItsTuner) {
  listed("a", "5.1", 60, 60);
  listed("b", "7.1", 60, 60);
  const Recording a = once(alice_, "a");
  clock_.advance(std::chrono::seconds(1));
  const Recording b = once(alice_, "b");
  EXPECT_EQ(b.state, "conflict");
  Record ra = stored(a.id);
  // Set by hand. A recording whose listing is gone stays in the table but must not hold a tuner.
  ra.rec.state = "gone";
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(ra, 1)).has_value());
  // The change of padding is here for the new plan that an update brings. It finds the tuner free
  // and schedules b.
  ASSERT_TRUE(svc_->update(ctx_, b.id, alice_, {.pad_after = 1}).has_value());
  EXPECT_EQ(state(a.id), "gone");
  EXPECT_EQ(state(b.id), "scheduled");

  Settings s = *svc_->settings(ctx_);
  // One tuner less one kept back leaves 0 for recordings. The reason is then "no_tuners" and not
  // "tuners_busy", since no other recording is in the way.
  s.tuners_reserved = 1;
  ASSERT_TRUE(svc_->set_settings(ctx_, s).has_value());
  ASSERT_TRUE(svc_->update(ctx_, b.id, alice_, {.pad_after = 2}).has_value());
  EXPECT_EQ(state(b.id), "conflict");
  EXPECT_EQ(stored(b.id).rec.reason, "no_tuners");
}

// The age of a request decides between a one-off and a series. Both programmes run from minute 120
// to 180 on different channels, so exactly one can have the tuner.
TEST_F(OneTunerTest, AOneOffMadeBeforeASeriesRuleKeepsItsTuner) {
  auto ep = listing("ep1", "5.1", 120, 60);
  ep.series_key = "S";
  ep.season = 1;
  ep.episode = 1;
  save(ep);
  listed("one", "7.1", 120, 60);
  const Recording first = once(alice_, "one");
  clock_.advance(std::chrono::seconds(5));
  auto series = svc_->create_recording(ctx_, alice_, {.programme_id = "ep1", .scope = "series"});
  ASSERT_TRUE(series.has_value()) << series.error().message();
  EXPECT_TRUE(series->series);
  EXPECT_EQ(series->state, "conflict");  // the older one-off goes first
  EXPECT_EQ(state(first.id), "scheduled");

  // A one-off made after the rule gives way to the rule's occurrence.
  listed("later", "7.1", 300, 60);
  // This episode starts at the same minute as "later". The reconcile below lets the rule make its
  // occurrence before the one-off is asked for, so this time the one-off is the younger.
  auto ep2 = listing("ep2", "5.1", 300, 60);
  ep2.series_key = "S";
  ep2.season = 1;
  ep2.episode = 2;
  save(ep2);
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  clock_.advance(std::chrono::seconds(5));
  const Recording after = once(alice_, "later");
  EXPECT_EQ(after.state, "conflict");
}

// What cancelling does depends on the state: a scheduled recording becomes cancelled, a finished
// one stays as it is, and a running one is only asked to stop.
TEST_F(DvrTest, CancelByState) {
  listed("p", "5.1", 60);
  const Recording r = once(alice_, "p");
  auto refused = svc_->cancel(ctx_, r.id, bob_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kRecordingPermission));
  EXPECT_FALSE(svc_->cancel(ctx_, "nope", alice_).has_value());
  ASSERT_TRUE(svc_->cancel(ctx_, r.id, alice_).has_value());
  EXPECT_EQ(state(r.id), "cancelled");
  // One event for making the recording and one for cancelling it. The two refused calls sent none.
  EXPECT_EQ(drain(), 2);

  Record done = stored(r.id);
  done.rec.state = "done";
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(done, 1)).has_value());
  // Cancelling a finished recording succeeds without changing it, so a late request is no error.
  ASSERT_TRUE(svc_->cancel(ctx_, r.id, alice_).has_value());
  EXPECT_EQ(state(r.id), "done");

  Record running = stored(r.id);
  running.rec.state = "recording";
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(running, 1)).has_value());
  // The second round shows that asking again is harmless. The state stays "recording", and the
  // wish to stop is kept in the reason.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(svc_->cancel(ctx_, r.id, owner(0, "admin", true)).has_value());
    EXPECT_EQ(state(r.id), "recording");
    EXPECT_EQ(stored(r.id).rec.reason, "stop_requested");
  }
}

// Follows one series rule through its life: the first expansion, an unchanged second one, a
// cancelled airing, an episode allowed again and the deletion of the rule.
TEST_F(DvrTest, SeriesExpansionSkipsRecordedAndScheduledEpisodes) {
  auto ep = [&](std::string id, std::string number, int64_t start, int64_t e) {
    auto p = listing(std::move(id), number, start, 30);
    p.series_key = "S";
    p.season = 1;
    p.episode = e;
    save(p);
    return p;
  };
  ep("e1", "5.1", 60, 1);
  // The same episode nine hours later. Only the earlier airing is recorded, and this one is kept
  // as a skipped row that can step in.
  ep("e1again", "5.1", 600, 1);
  ep("e2", "5.1", 120, 2);
  ep("e2other", "7.1", 180, 2);  // another channel: not followed
  // Episode 2 was recorded before; deleted without record-again still counts.
  Record old;
  old.rec.id = "OLD2";
  old.rec.source_id = source_id_;
  old.rec.channel_id = channel_ids_.at("5.1");
  old.rec.number = "5.1";
  old.rec.season = 1;
  old.rec.episode = 2;
  old.rec.start = Time::from_unix(1000);
  old.rec.end = Time::from_unix(2000);
  old.rec.state = "deleted";
  // Old and new episodes are matched by series key, season and episode. This row has no programme
  // id, so it cannot match by listing.
  old.x.series_key = "S";
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(old, 1)).has_value());

  auto made = svc_->create_recording(ctx_, alice_, {.programme_id = "e1", .scope = "series"});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string rule_id = made->rule_id;
  auto by_programme = [&] {
    std::map<std::string, std::string> out;
    const auto rows = q_->list_dvr_by_rule(ctx_, rule_id);
    // A failed query gives an empty map, which then fails the comparison instead of ending the
    // test program.
    for (const auto& row : rows.value_or(std::vector<db::LiveTvRecording>{})) {
      const Record r = *read_record(row);
      out[r.rec.programme_id] = r.rec.state + "/" + r.rec.reason;
    }
    return out;
  };
  // The map must match exactly, so the missing "e2other" proves that the rule made no row for the
  // other channel.
  const std::map<std::string, std::string> want = {{"e1", "scheduled/"},
                                                   {"e1again", "skipped/already_scheduled"},
                                                   {"e2", "skipped/already_recorded"}};
  EXPECT_EQ(by_programme(), want);
  // The extra listing is never saved. It only supplies the start time 60 minutes ahead, from which
  // the id is built.
  EXPECT_EQ(made->id, occurrence_id(rule_id, listing("x", "5.1", 60).start_at));

  // Expanding again writes the same rows.
  const auto rows_before = *q_->list_dvr_by_rule(ctx_, rule_id);
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  const auto rows_after = *q_->list_dvr_by_rule(ctx_, rule_id);
  ASSERT_EQ(rows_after.size(), rows_before.size());
  // Compares the stored data itself, so even a changed field that leaves the state alone would be
  // noticed.
  for (size_t i = 0; i < rows_after.size(); ++i) EXPECT_EQ(rows_after[i].data, rows_before[i].data);

  // Cancelling the first airing frees the later one and stays cancelled.
  ASSERT_TRUE(svc_->cancel(ctx_, made->id, alice_).has_value());
  auto after_cancel = by_programme();
  // The cancelled airing keeps its row. Without it the next expansion would schedule the same
  // airing again.
  EXPECT_EQ(after_cancel["e1"], "cancelled/");
  EXPECT_EQ(after_cancel["e1again"], "scheduled/");

  // Record-again lets episode 2 be recorded.
  old.x.record_again = true;
  // The old row stays but no longer counts as recorded, so the next reconcile turns e2 from
  // skipped to scheduled.
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(old, 1)).has_value());
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  EXPECT_EQ(by_programme()["e2"], "scheduled/");

  // Deleting the rule cancels what is pending and keeps the rest.
  ASSERT_TRUE(svc_->delete_rule(ctx_, rule_id, alice_).has_value());
  EXPECT_EQ(*q_->count_dvr_rules(ctx_), 0);
  EXPECT_EQ(count("state = 'scheduled'"), 0);
  // No row points at the deleted rule any more, which includes rows that were cancelled or skipped
  // before.
  EXPECT_EQ(count("rule_id IS NOT NULL"), 0);
}

// Narrowing a rule must also reach the recordings it has already planned, and changing a rule is
// kept to those with a right to it.
TEST_F(DvrTest, RuleChangesSweepWhatItNoLongerMakes) {
  auto p = listing("e1", "5.1", 60, 30);
  p.series_key = "S";
  p.season = 1;
  p.episode = 1;
  save(p);
  auto p2 = listing("e2", "7.1", 120, 30);
  p2.series_key = "S";
  p2.season = 1;
  p2.episode = 2;
  save(p2);
  auto made = svc_->create_recording(
      ctx_, alice_, {.programme_id = "e1", .scope = "series", .any_channel = true});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // With any_channel the rule takes episode 1 on 5.1 and episode 2 on 7.1.
  EXPECT_EQ(count("state = 'scheduled'"), 2);
  auto refused = svc_->update_rule(ctx_, made->rule_id, alice_, {.name = "   "});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kInvalidRecordingRequest));
  EXPECT_FALSE(svc_->update_rule(ctx_, made->rule_id, bob_, {.keep = 2}).has_value());
  auto changed = svc_->update_rule(ctx_, made->rule_id, alice_, {.any_channel = false});
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_TRUE(changed->can_cancel);
  // Episode 2 is on 7.1, which the rule no longer follows. Its row is kept as skipped with a
  // reason and not removed. Episode 1 stays on the channel the rule was made from.
  EXPECT_EQ(count("state = 'skipped' AND json_extract(data, '$.reason') = 'rule_filtered'"), 1);
  // Bob may read alice's rule although he could not change it above, and can_cancel tells him so.
  auto seen = svc_->rule(ctx_, made->rule_id, bob_);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->can_cancel);
  EXPECT_FALSE(svc_->rule(ctx_, "nope", bob_).has_value());
}

// Shows how each kind of recording reacts when the guide changes: a one-off, a series occurrence,
// a programme that moves, one already running and a slot by time.
TEST_F(DvrTest, ReconcileFollowsTheGuide) {
  listed("once", "5.1", 60, 30);
  auto ep = listing("ser", "7.1", 90, 30);
  ep.series_key = "S";
  ep.season = 1;
  ep.episode = 1;
  save(ep);
  listed("moving", "5.1", 200, 30);
  const Recording a = once(alice_, "once");
  auto s = svc_->create_recording(ctx_, alice_, {.programme_id = "ser", .scope = "series"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const Recording m = once(alice_, "moving");
  const Time slot = clock_.now().add(std::chrono::hours(5));
  auto manual = svc_->manual(ctx_, alice_,
                             {.channel_id = channel_ids_.at("5.1"),
                              .start = slot,
                              .end = slot.add(std::chrono::minutes(30)),
                              .repeat = "once",
                              .zone = "UTC",
                              .name = "By time"});
  ASSERT_TRUE(manual.has_value());
  Record running = stored(m.id);

  // The listings go away; "moving" comes back ten minutes later under a new id.
  ASSERT_TRUE(q_->delete_all_programmes(ctx_).has_value());
  // The new listing has another id and starts ten minutes later, at 210 instead of 200. It is
  // given the old title, since the id can no longer link the two.
  auto moved = listing("moved", "5.1", 210, 30);
  moved.title = "Show moving";
  save(moved);
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  // Both lost their listing for the same reason but end differently: a one-off becomes "gone",
  // while an occurrence of a rule becomes "skipped".
  EXPECT_EQ(state(a.id), "gone");
  EXPECT_EQ(stored(a.id).rec.reason, "listing_gone");
  EXPECT_EQ(state(s->id), "skipped");
  EXPECT_EQ(stored(s->id).rec.reason, "listing_gone");
  const Record followed = stored(m.id);
  EXPECT_EQ(followed.rec.programme_id, "moved");
  EXPECT_EQ(followed.rec.start.unix(), moved.start_at);

  // The once listing returns.
  listed("once", "5.1", 60, 30);
  // The listing is back under its old id, so the recording returns to the plan without a new
  // request, and the reason is cleared.
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  EXPECT_EQ(state(a.id), "scheduled");
  EXPECT_TRUE(stored(a.id).rec.reason.empty());

  // A recording under way is never touched.
  Record cap = stored(a.id);
  cap.rec.state = "recording";
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(cap, 1)).has_value());
  ASSERT_TRUE(q_->delete_all_programmes(ctx_).has_value());
  // Taken after the listings are deleted and just before the reconcile, so the comparison below
  // shows only what the reconcile did to the row.
  const std::string data_before = q_->get_dvr_recording(ctx_, a.id)->data;
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  EXPECT_EQ(q_->get_dvr_recording(ctx_, a.id)->data, data_before);
  EXPECT_EQ(state(a.id), "recording");

  // A time-slot recording whose channel id changed follows its number.
  Record slot_rec = stored(manual->id);
  // An id that matches no channel, as after a new scan of the tuner. The row still has number 5.1,
  // and that is how the present id is found.
  slot_rec.rec.channel_id = "old-channel-id";
  ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(slot_rec, 1)).has_value());
  ASSERT_TRUE(svc_->reconcile(ctx_).has_value());
  EXPECT_EQ(stored(manual->id).rec.channel_id, channel_ids_.at("5.1"));
  (void)running;
}

// Walks through a list by its cursor and checks that no row is lost or seen twice, also where
// several rows share a start time.
TEST_F(DvrTest, ListPagesEveryRowOnceWithCounts) {
  // 45 upcoming recordings, five sharing one start, and three recorded.
  for (int i = 0; i < 45; ++i) {
    Record r;
    r.rec.id = fmt::format("U{:02}", i);
    r.rec.source_id = source_id_;
    r.rec.channel_id = channel_ids_.at("5.1");
    r.rec.number = "5.1";
    // The first five start together at minute 30, the others one by one from minute 65 to 104.
    // Start time and then id give the order U00 to U44, which the check below expects.
    r.rec.start = clock_.now().add(std::chrono::minutes(i < 5 ? 30 : 60 + i));
    r.rec.end = r.rec.start.add(std::chrono::minutes(10));
    r.rec.state = "scheduled";
    ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(r, 1)).has_value());
  }
  for (int i = 0; i < 3; ++i) {
    Record r;
    r.rec.id = fmt::format("D{}", i);
    r.rec.start = Time::from_unix(1000 + i);
    r.rec.end = Time::from_unix(5000);
    // Two are done and one is deleted. Only the done ones count as recorded, so the totals below
    // are 2 items and 200 bytes, not 3 and 300.
    r.rec.state = i == 2 ? "deleted" : "done";
    r.rec.bytes = 100;
    ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(r, 1)).has_value());
  }
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    auto page = svc_->list(ctx_, "upcoming", cursor, alice_);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // The counts come with the first page only, the one asked for without a cursor.
    EXPECT_EQ(page->counts.has_value(), cursor.empty());
    if (cursor.empty()) {
      EXPECT_EQ(page->counts->upcoming.items, 45);
      EXPECT_EQ(page->counts->recorded.items, 2);
      EXPECT_EQ(page->counts->recorded.bytes, 200);
      EXPECT_EQ(page->tuners, 2);
      EXPECT_EQ(page->free_bytes, std::numeric_limits<int64_t>::max());
      EXPECT_EQ(page->reserve_bytes, 50000000000);
      EXPECT_EQ(page->total_bytes, int64_t{4} << 40);
    }
    for (const auto& r : page->items) seen.push_back(r.id);
    cursor = page->next_cursor;
    // The limit of ten pages in the loop ends the test if the cursor never runs out. Three are
    // expected.
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  std::vector<std::string> want;
  for (int i = 0; i < 45; ++i) want.push_back(fmt::format("U{:02}", i));
  EXPECT_EQ(seen, want);

  auto recorded = svc_->list(ctx_, "recorded", "", alice_);
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->items.size(), 2u);
  // D1 starts at second 1001 and D0 at 1000. This list runs backwards in time, unlike the upcoming
  // one.
  EXPECT_EQ(recorded->items[0].id, "D1");  // newest first

  // A cursor must decode to two parts around a colon, with the first not empty. Anything else is
  // refused as a bad request and not treated as the first page.
  for (const char* bad : {"!!!", "bm9jb2xvbg", "OmlkMQ"}) {  // not base64, "nocolon", ":id1"
    SCOPED_TRACE(bad);
    auto r = svc_->list(ctx_, "upcoming", bad, alice_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(kInvalidRecordingRequest));
  }
  EXPECT_FALSE(svc_->list(ctx_, "archived", "", alice_).has_value());
  // The list of series takes no cursor, so this one is ignored. With no rules only the empty items
  // array is encoded, without counts or a next cursor.
  auto series = svc_->list(ctx_, "series", "garbage", alice_);
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(json::encode(*series), R"({"items":[]})");
}

TEST_F(DvrTest, MarksRankOneRecordingPerListing) {
  // The rows have the same times, so only the state can decide which one is shown. The ASSERT
  // inside leaves just this lambda, not the test.
  auto put = [&](std::string id, std::string programme, std::string st,
                 std::optional<int64_t> user) {
    Record r;
    r.rec.id = std::move(id);
    r.rec.programme_id = std::move(programme);
    r.rec.user_id = user;
    r.rec.start = Time::from_unix(1000);
    r.rec.end = Time::from_unix(2000);
    r.rec.state = std::move(st);
    ASSERT_TRUE(q_->put_dvr_recording(ctx_, row_of(r, 1)).has_value());
  };
  put("A", "p1", "done", alice_.user_id);
  put("B", "p1", "scheduled", bob_.user_id);
  put("C", "p2", "cancelled", alice_.user_id);
  put("D", "p3", "conflict", alice_.user_id);
  put("E", "p3", "failed", alice_.user_id);
  auto marks = svc_->marks(ctx_, {"p1", "p2", "p3", "p4"}, alice_);
  ASSERT_TRUE(marks.has_value()) << marks.error().message();
  // Only p1 and p3 have a mark. The single recording of p2 is cancelled, which gives none, and p4
  // has no recording at all.
  ASSERT_EQ(marks->size(), 2u);
  // The scheduled recording outranks the finished one although it belongs to bob, so alice sees it
  // but cannot cancel it. For p3 a conflict outranks a failure.
  EXPECT_EQ(marks->at("p1").id, "B");
  EXPECT_FALSE(marks->at("p1").can_cancel);
  EXPECT_EQ(marks->at("p3").id, "D");
  EXPECT_TRUE(marks->at("p3").can_cancel);
  Settings s = *svc_->settings(ctx_);
  s.access = "admins";
  ASSERT_TRUE(svc_->set_settings(ctx_, s).has_value());
  // Someone without access gets an empty map and not an error, so a guide can still be drawn
  // without marks.
  EXPECT_TRUE(svc_->marks(ctx_, {"p1"}, alice_)->empty());
}

// One thread schedules while another switches a channel on and off, so the service and the live TV
// side call into each other's locks from both directions. A deadlock would show as a test that
// never ends, not as a failed check.
TEST_F(DvrTest, SchedulingWhileTunersChangeNeitherWaitsForTheOther) {
  for (int i = 0; i < 20; ++i) listed(fmt::format("p{}", i), i % 2 ? "5.1" : "7.1", 60 + i, 10);
  std::thread changer([&] {
    for (int i = 0; i < 20; ++i) {
      auto st = live_->enable_channel(ctx_, channel_ids_.at("9.1"), i % 2 == 1);
      EXPECT_TRUE(st.has_value());
    }
  });
  for (int i = 0; i < 20; ++i) once(alice_, fmt::format("p{}", i));
  // The counts below are read only after both sides are done, so they do not depend on how the
  // threads ran.
  changer.join();
  // Counts rows in whatever state. The programmes start a minute apart and last ten, so some may
  // be in conflict.
  EXPECT_EQ(count(), 20);
  // Channel changes ask for a new plan. Taking the request also clears it, which is why the check
  // after set_access() can expect false.
  EXPECT_TRUE(svc_->take_replan());
  // Who may watch is no tuner change.
  ASSERT_TRUE(live_->set_access(ctx_, "everyone").has_value());
  EXPECT_FALSE(svc_->take_replan());
}

}  // namespace
}  // namespace vc::dvr
