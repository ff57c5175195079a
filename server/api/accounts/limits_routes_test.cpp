/*
 * Drives the limits routes through whole requests and checks both the answer and what happened
 * behind it: plays ended, downloads revoked, live TV stopped, events sent and versions stored. The
 * people, titles and fakes come from PeopleRoutes; the kid starts with limits at version 1, the
 * grown-up has none, and the owner and deputy are admins. Tests that look at events subscribe
 * before the request, since they compare what was sent after that point. One test calls
 * limits_changed directly to reach a failure, and the last one swaps the whole frame for one
 * without a limits service.
 */
#include <gtest/gtest.h>

#include "api/accounts/limits_effects.h"
#include "api/people_fixture.h"

namespace vc::api {
namespace {

using testing::LogCapture;
using testing::PeopleRoutes;
using testing::Sent;

// Small helpers over the fixture. The ones that read or write the database record a failure and
// return an empty value instead of stopping, so a test can fail in more than one place in a single
// run.
class LimitsRoutes : public PeopleRoutes {
 protected:
  // rest follows directly after "limits", so it needs its own slash: id 0 with "/check" gives
  // /api/users/0/limits/check.
  std::string limits_path(int64_t id, std::string_view rest = "") {
    return fmt::format("/api/users/{}/limits{}", id, rest);
  }

  // Stores a download for the fixed device "phone". On failure the returned record is empty, with
  // id 0 rather than a usable download.
  db::OfflineDownload download(int64_t user, std::string public_id, std::string item_type,
                               int64_t item_id) {
    db::CreateOfflineDownloadParams p{.public_id = std::move(public_id),
                                      .user_id = user,
                                      .device_key = "phone",
                                      .item_type = std::move(item_type),
                                      .item_id = item_id};
    auto d = q_->create_offline_download(ctx_, p);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d ? *d : db::OfflineDownload{};
  }

  // Joins the state and who revoked it, so one comparison covers both: "revoked/access" after a
  // change of limits, "ready/" for a download left alone.
  std::string revoked_by(const std::string& public_id) {
    auto d = q_->get_offline_download(ctx_, public_id);
    EXPECT_TRUE(d.has_value());
    return d ? d->state + "/" + d->revoked_by : "";
  }

  // Gives 0 when the person has no limits, the same number a first save sends as its version.
  int64_t stored_version(int64_t person) {
    auto l = limits_->get(ctx_, person);
    EXPECT_TRUE(l.has_value());
    // Two layers are unwrapped: the read itself may fail, and a successful read may hold no
    // limits.
    return l && *l ? (*l)->version : 0;
  }
};

// One save to littleKids with live TV off, set against things that must stop and close neighbours
// that must not.
TEST_F(LimitsRoutes, ASaveStopsWhatItHidesBeforeAnsweringAndTellsOnlyThePerson) {
  // Only "rough" and "dark" may end. "unmatched" is a bare file and no movie or episode, "sunny"
  // stays visible to littleKids, and "owners" plays a hidden movie but belongs to someone else.
  plays_->running = {
      {.id = "rough", .user_id = grown_up_, .item_type = "movie", .item_id = rough_},
      {.id = "unmatched", .user_id = grown_up_, .item_type = "file", .item_id = 77},
      {.id = "sunny", .user_id = grown_up_, .item_type = "episode", .item_id = sunny_episode_},
      {.id = "dark", .user_id = grown_up_, .item_type = "episode", .item_id = dark_episode_},
      {.id = "owners", .user_id = owner_, .item_type = "movie", .item_id = rough_},
  };
  download(grown_up_, "dl-dark", "episode", dark_episode_);
  download(grown_up_, "dl-sunny", "episode", sunny_episode_);
  // Revoked by an admin before the save, and of a movie the save hides. It shows that a download
  // already revoked keeps its first reason.
  const auto earlier = download(grown_up_, "dl-earlier", "movie", rough_);
  ASSERT_TRUE(q_->revoke_offline_download(ctx_, "admin", owner_, earlier.id).has_value());
  // Taken after the setup and before the save, so the events read at the end come from the save
  // alone.
  events::Subscription sub = bus_.subscribe();

  Sent s = call(owner_, "PUT", limits_path(grown_up_),
                R"({"allFolders":true,"ratingBand":"littleKids","liveTv":false,"titles":[],)"
                R"("version":0})");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("limits").at("version"), json::value(1));
  EXPECT_EQ(s.json().at("limits").at("liveTv"), json::value(false));

  // Compared as a list, so the order of the running plays matters as well as the message each
  // device is given.
  const std::vector<std::pair<std::string, std::string>> ended = {
      {"rough", "This title isn't available any more."},
      {"dark", "This title isn't available any more."}};
  EXPECT_EQ(plays_->terminated, ended);
  // Three outcomes from one save: the hidden episode is revoked with "access", the visible one
  // stays ready, and the earlier one still says "admin" and is not overwritten.
  EXPECT_EQ(revoked_by("dl-dark"), "revoked/access");
  EXPECT_EQ(revoked_by("dl-sunny"), "ready/");
  EXPECT_EQ(revoked_by("dl-earlier"), "revoked/admin");
  const std::vector<std::pair<int64_t, std::string>> stopped = {{grown_up_, "access_changed"}};
  EXPECT_EQ(live_->stopped, stopped);
  // Exactly one event, addressed to the grown-up. The owner, who made the change, gets no personal
  // event.
  const std::vector<std::pair<int64_t, bool>> told = {{grown_up_, true}};
  EXPECT_EQ(personal_library_events(sub), told);
}

// Changes that hide nothing in use must leave plays and live TV alone, yet the person's clients
// still have to reload.
TEST_F(LimitsRoutes, KeepingLiveTvOnOrRemovingLimitsStopsNothingButStillTells) {
  events::Subscription sub = bus_.subscribe();
  // A movie the kid can see both before and after the save, so nothing justifies ending it.
  plays_->running = {{.id = "p", .user_id = kid_, .item_type = "movie", .item_id = gentle_}};
  // Sends version 1, which the kid's limits start at, and leaves liveTv out; the empty stopped
  // list below shows that leaving it out does not turn live TV off.
  Sent s = call(owner_, "PUT", limits_path(kid_),
                R"({"allFolders":true,"ratingBand":"olderKids","titles":[],"version":1})");
  ASSERT_EQ(s.status, 200) << s.body;

  // The second round removes limits that were never there. That must answer 204 with an empty body
  // just like a real removal.
  for (int64_t person : {kid_, grown_up_}) {
    SCOPED_TRACE(person == kid_ ? "a limited person" : "a person without limits");
    Sent removed = call(owner_, "DELETE", limits_path(person));
    EXPECT_EQ(removed.status, 204) << removed.body;
    EXPECT_EQ(removed.body, "");
  }
  EXPECT_TRUE(plays_->terminated.empty());
  EXPECT_TRUE(live_->stopped.empty());
  // Two for the kid, from the save and the removal, and one for the grown-up, whose removal had
  // nothing to remove.
  const std::vector<std::pair<int64_t, bool>> told = {
      {kid_, true}, {kid_, true}, {grown_up_, true}};
  EXPECT_EQ(personal_library_events(sub), told);

  Sent state = call(owner_, "GET", limits_path(kid_));
  ASSERT_EQ(state.status, 200) << state.body;
  // With no limits the key is absent, not null or empty, and the visible counts equal those of the
  // whole library.
  EXPECT_FALSE(state.json().as_object().contains("limits")) << state.body;
  EXPECT_EQ(state.json().at("visible"), state.json().at("library"));
}

// Each refusal has to happen before anything is stored or announced, so the state is checked once
// after the whole table has run.
TEST_F(LimitsRoutes, RefusedSavesChangeNothingAndAnnounceNothing) {
  events::Subscription sub = bus_.subscribe();
  // extra is placed just before the closing brace and so must start with a comma. The doubled
  // braces are how fmt writes a literal one.
  auto body = [](int64_t version, std::string extra = "") {
    return fmt::format(R"({{"allFolders":true,"titles":[],"version":{}{}}})", version, extra);
  };
  // An empty detail or type_suffix means that part of the answer is not checked. The version
  // conflicts are told apart by their problem type, the other cases by their message.
  struct Case {
    std::string name;
    int64_t person;
    std::string body;
    int status;
    std::string detail;
    std::string type_suffix;
  } cases[] = {
      {"an older version", kid_, body(0), 409, "", "/problems/limits-changed"},
      {"a newer version", kid_, body(2), 409, "", "/problems/limits-changed"},
      {"a first save from version 5", grown_up_, body(5), 409, "", "/problems/limits-changed"},
      {"an admin", deputy_, body(0), 409, "admins can't be limited: an admin manages everything"},
      {"nobody", 9999, body(0), 404, "user not found"},
      {"a bad quality", kid_, body(1, R"(,"maxQuality":"8K")"), 422,
       "maxQuality is SD, 720p, 1080p or 4K"},
      {"a bad band", kid_, body(1, R"(,"ratingBand":"adults")"), 422,
       "ratingBand is littleKids, olderKids, teens or custom"},
      {"a folder that is gone", kid_, body(1, R"(,"allFolders":false,"folderIds":[999])"), 422,
       "a folder ticked here is no longer on the server: open the folders again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = call(owner_, "PUT", limits_path(c.person), c.body);
    ASSERT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
    if (!c.type_suffix.empty()) {
      std::string type(s.json().at("type").as_string());
      EXPECT_TRUE(type.ends_with(c.type_suffix)) << type;
    }
  }
  // The kid is still at version 1 and the grown-up still has no limits, so none of the refused
  // saves left anything behind, not even the first save with a wrong version.
  EXPECT_EQ(stored_version(kid_), 1);
  auto grown = limits_->get(ctx_, grown_up_);
  ASSERT_TRUE(grown.has_value());
  EXPECT_FALSE(grown->has_value());
  EXPECT_TRUE(personal_library_events(sub).empty());
}

// Three dry runs: someone not added yet, a real person with plays and unfinished titles, and two
// edge cases. None of them may end a play or store limits.
TEST_F(LimitsRoutes, ADryRunReportsEveryPartAndChangesNothing) {
  // Someone not added yet: gone folder, gone titles and nothing left, in
  // that order; no stops, and the activity tracker is never asked.
  Sent s = call(owner_, "POST", limits_path(0, "/check"),
                R"({"allFolders":false,"folderIds":[999],"ratingBand":"littleKids","titles":[)"
                R"({"type":"movie","tmdbId":555,"allow":true},)"
                R"({"type":"show","tmdbId":556,"allow":false}]})");
  ASSERT_EQ(s.status, 200) << s.body;
  json::value doc = s.json();
  std::vector<std::string> codes;
  for (const auto& p : doc.at("problems").as_array()) codes.emplace_back(p.at("code").as_string());
  // Titles 555 and 556 are both gone but give a single titleGone. A gone folder is a reported
  // problem here, while the same folder in a save is refused with 422.
  EXPECT_EQ(codes, (std::vector<std::string>{"folderGone", "titleGone", "nothingVisible"}));
  EXPECT_EQ(doc.at("stops"),
            json::value(json::object{{"plays", 0}, {"downloads", 0}, {"continueWatching", 0}}));
  // With id 0 there is nobody whose plays could be counted, so the running plays must not even be
  // asked for.
  EXPECT_EQ(plays_->live_calls, 0);
  std::vector<std::string> bands, qualities;
  for (const auto& b : doc.at("bands").as_array()) bands.emplace_back(b.at("band").as_string());
  for (const auto& q : doc.at("qualities").as_array())
    qualities.emplace_back(q.at("quality").as_string());
  // Both lists end with the choice that sets no limit, "none" for bands and "any" for quality, and
  // their order is part of what is checked.
  EXPECT_EQ(bands, (std::vector<std::string>{"littleKids", "olderKids", "teens", "none"}));
  EXPECT_EQ(qualities, (std::vector<std::string>{"SD", "720p", "1080p", "4K", "any"}));
  EXPECT_EQ(doc.at("bands").as_array().back().at("movieRatings"), json::value(json::array{}));

  // A real person: what saving would stop, counted against today's view.
  plays_->running = {{.id = "p", .user_id = grown_up_, .item_type = "movie", .item_id = rough_},
                     {.id = "q", .user_id = grown_up_, .item_type = "movie", .item_id = gentle_}};
  // One entry that littleKids would hide and one it would keep, so a count of 1 proves the hidden
  // titles are picked out rather than all entries counted.
  watch(grown_up_, "episode", dark_episode_, false, 5000);
  watch(grown_up_, "movie", gentle_, false, 5000);
  s = call(owner_, "POST", limits_path(grown_up_, "/check"),
           R"({"allFolders":true,"ratingBand":"littleKids","titles":[]})");
  ASSERT_EQ(s.status, 200) << s.body;
  doc = s.json();
  // Of the two plays only the one of rough_ counts, and of the two entries only the dark episode.
  // Downloads are 0 because none was created.
  EXPECT_EQ(doc.at("stops"),
            json::value(json::object{{"plays", 1}, {"downloads", 0}, {"continueWatching", 1}}));
  std::vector<std::string> at_the_line;
  for (const auto& t : doc.at("hiddenByRating").as_array())
    at_the_line.emplace_back(t.at("title").as_string());
  EXPECT_EQ(at_the_line,
            (std::vector<std::string>{std::string(kHiddenMovie), std::string(kHiddenShow)}));
  // What littleKids leaves of the library: one movie, and one show with one episode.
  EXPECT_EQ(doc.at("visible"),
            json::value(json::object{{"movies", 1}, {"shows", 1}, {"episodes", 1}}));
  EXPECT_TRUE(doc.at("problems").as_array().empty()) << s.body;
  // The plays that were counted are still running, and the grown-up still has no limits stored.
  EXPECT_TRUE(plays_->terminated.empty());
  auto grown = limits_->get(ctx_, grown_up_);
  ASSERT_TRUE(grown.has_value());
  EXPECT_FALSE(grown->has_value());

  // Ticking no folder at all; an admin cannot be checked.
  s = call(owner_, "POST", limits_path(kid_, "/check"), R"({"allFolders":false,"titles":[]})");
  ASSERT_EQ(s.status, 200) << s.body;
  // Only the first problem is compared, so others may follow it without failing the test.
  EXPECT_EQ(s.json().at("problems").as_array().front().at("code"), json::value("noFolders"));
  s = call(owner_, "POST", limits_path(deputy_, "/check"), R"({"allFolders":true,"titles":[]})");
  EXPECT_EQ(s.status, 409) << s.body;
}

// Sets rules for a single title by TMDB id, then checks through the viewers lists that each person
// gets the matching reason.
TEST_F(LimitsRoutes, RulesByNameAndWhoCanWatch) {
  // "clear" for a person without limits gives open limits with no rule.
  Sent s = call(owner_, "PUT", limits_path(grown_up_, "/titles"),
                R"({"type":"movie","tmdbId":110,"rule":"clear"})");
  // Even "clear" stores something for a person without limits: a first version that allows all
  // folders and names no title.
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json().at("limits").at("allFolders"), json::value(true));
  EXPECT_EQ(s.json().at("limits").at("titles"), json::value(json::array{}));
  EXPECT_EQ(s.json().at("limits").at("version"), json::value(1));

  // The same movie, TMDB id 110, is allowed for the kid and hidden from the grown-up, so one list
  // below shows both kinds of rule.
  ASSERT_EQ(call(owner_, "PUT", limits_path(kid_, "/titles"),
                 R"({"type":"movie","tmdbId":110,"rule":"allow"})")
                .status,
            200);
  ASSERT_EQ(call(owner_, "PUT", limits_path(grown_up_, "/titles"),
                 R"({"type":"movie","tmdbId":110,"rule":"hide"})")
                .status,
            200);

  // Turns each entry into "name canWatch reason rule", with "-" when no rule is given, so that a
  // missing rule differs visibly from any real one.
  auto viewers = [&](std::string path) {
    Sent v = call(owner_, "GET", path);
    EXPECT_EQ(v.status, 200) << v.body;
    std::vector<std::string> out;
    if (v.status != 200) return out;
    const json::value doc = v.json();
    for (const auto& i : doc.at("items").as_array()) {
      std::string rule =
          i.as_object().contains("rule") ? std::string(i.at("rule").as_string()) : "-";
      out.push_back(fmt::format("{} {} {} {}", i.at("name").as_string(), i.at("canWatch").as_bool(),
                                i.at("reason").as_string(), rule));
    }
    return out;
  };
  // The admins carry no rule and are allowed as admins; for the other two, the reason and the rule
  // have to agree.
  EXPECT_EQ(viewers(fmt::format("/api/movies/{}/viewers", rough_)),
            (std::vector<std::string>{"deputy true admin -", "grown-up false hiddenByName hide",
                                      "kid true allowedByName allow", "owner true admin -"}));
  // Removing the limits takes the hide rule with them, so the grown-up turns to noLimits. The
  // kid's rule names a movie and does nothing for this show, which its rating still hides.
  ASSERT_EQ(call(owner_, "DELETE", limits_path(grown_up_)).status, 204);
  EXPECT_EQ(viewers(fmt::format("/api/shows/{}/viewers", dark_)),
            (std::vector<std::string>{"deputy true admin -", "grown-up true noLimits -",
                                      "kid false rating -", "owner true admin -"}));

  // The last case sends an extra header: an admin who is seeing the server as the kid loses the
  // admin routes for that request, although the account itself is still an admin.
  struct Case {
    std::string name;
    int64_t who;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string detail;
  } refusals[] = {
      {"an unknown movie", owner_, "/api/movies/9999/viewers", {}, 404, "movie not found"},
      {"an unknown show", owner_, "/api/shows/9999/viewers", {}, 404, "show not found"},
      {"not an admin",
       grown_up_,
       fmt::format("/api/movies/{}/viewers", rough_),
       {},
       403,
       "admin only"},
      {"an admin seeing as the kid",
       owner_,
       limits_path(kid_),
       {{"X-View-As", std::to_string(kid_)}},
       403,
       "admin settings are off while seeing the server as someone else"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Sent r = call(c.who, "GET", c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(detail(r), c.detail);
  }
}

// Calls limits_changed directly, because the failure needs an access service whose library cannot
// be loaded.
TEST_F(LimitsRoutes, AChangeWhoseViewerCannotBeReadIsLoggedAndOtherwiseSkipped) {
  // Another service over the same database has no cached viewer for the
  // kid, so it must load the library, and that fails.
  access::Service cold(*q_, log::Logger(nullptr),
                       [](const Context&, access::LibraryReads) -> Result<access::Library> {
                         return fail(Error(ErrorKind::Internal, "library unreadable"));
                       });
  // Without a running play, an empty list of ended plays would prove nothing.
  plays_->running = {{.id = "p", .user_id = kid_, .item_type = "movie", .item_id = rough_}};
  events::Subscription sub = bus_.subscribe();
  LogCapture logs;
  // sign_in is left out: applying a change asks for no confirmation, which the routes have already
  // done by then.
  limits_changed(ctx_,
                 {.queries = *q_,
                  .access = cold,
                  .bus = &bus_,
                  .plays = plays_,
                  .live_sessions = live_,
                  .log = log::default_logger()},
                 kid_);
  auto lines = logs.with_message("limits: applying a change failed");
  // One line is logged, naming the kid's id as text, so an admin can find out whose change was not
  // applied.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("user"), std::to_string(kid_));
  // The running plays were not even asked for. Nothing is half done: no play ends, and no client
  // is told to reload.
  EXPECT_EQ(plays_->live_calls, 0);
  EXPECT_TRUE(plays_->terminated.empty());
  EXPECT_TRUE(personal_library_events(sub).empty());
}

// A frame given no limits service of its own holds the stand-in, which has
// no database: an admin is let through, everyone else is refused by the
// viewer link instead of being shown the whole library, and a change of
// limits fails as the server's fault and stores nothing.
TEST_F(LimitsRoutes, TheStandInLimitsLetOnlyAdminsThroughAndStoreNothing) {
  Deps d = version_only("2.0.0");
  d.auth_service = auth_;
  d.auth = std::make_shared<ServiceSignIn>(auth_);
  d.clock = &clock_;
  d.queries = q_.get();
  d.bus = &bus_;
  // Checked before the frame is built, since d is moved into it on the next line. It makes sure
  // the test really runs with the default service and not the fixture's.
  ASSERT_EQ(d.access.get(), &no_limits());
  // Replaces the fixture's frame, so the requests below are answered by the new one over the same
  // database.
  frame_ = New(std::move(d));

  EXPECT_EQ(call(owner_, "GET", "/api/libraries").status, 200);
  EXPECT_EQ(call(owner_, "GET", fmt::format("/api/movies/{}", rough_)).status, 200);
  // The grown-up has no limits stored and is refused too: without a working service, having no
  // limits cannot be told from limits that could not be read.
  for (const int64_t person : {kid_, grown_up_}) {
    SCOPED_TRACE(person);
    EXPECT_EQ(call(person, "GET", "/api/libraries").status, 500);
    const Sent hidden = call(person, "GET", fmt::format("/api/movies/{}", rough_));
    EXPECT_EQ(hidden.status, 500);
    // The error answer must not give away the title's name either.
    EXPECT_EQ(hidden.body.find(kHiddenMovie), std::string::npos);
  }
  const Sent saved = call(owner_, "PUT", limits_path(grown_up_),
                          R"({"allFolders":true,"ratingBand":"littleKids","titles":[],)"
                          R"("version":0})");
  // Any server error will do here; what matters is that neither the save nor the removal reports
  // success.
  EXPECT_GE(saved.status, 500) << saved.body;
  EXPECT_GE(call(owner_, "DELETE", limits_path(kid_)).status, 500);
  // Read through the fixture's own limits service, which does have the database: no limits were
  // added for the grown-up, and the kid's are still at version 1.
  EXPECT_EQ(stored_version(grown_up_), 0);
  EXPECT_EQ(stored_version(kid_), 1);
}

}  // namespace
}  // namespace vc::api
