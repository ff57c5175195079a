/*
 * Drives the delete, replace, settings and removal-count routes over HTTP through a real router,
 * database, settings store, sign-in and activity tracker, while the integrations service and the
 * recorder are fakes that record what they were handed. The fixture lays out a movie library and a
 * TV library on disk, and build() makes a new frame around whichever services a test wants on. A
 * test then sets the canned answers, sends a request as one of several callers, and checks both
 * the reply and what reached the fakes. One test swaps in the real integrations service with a
 * fake Radarr behind it. The last test calls folder_quality directly and needs no fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "activity/device.h"
#include "activity/tracker.h"
#include "api/library/delete_routes.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "apps/fake_apps.h"
#include "db/catalogue_test_db.h"
#include "dvr/recording_files.h"
#include "integrations/service.h"
#include "integrations/testing.h"
#include "settings/store.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// The integrations service's delete side as the routes see it: keeps what
// it was handed and answers what the test set.
class FakeDeleter final : public integrations::Deleter {
 public:
  // Plays the part of the service's own access setting. It is separate from the "delete.access"
  // key in the settings store, so a test that switches services has to set both.
  std::string access = "admins";
  // The canned answers. They hold until a test overwrites them, so a later request in the same
  // test gets whatever the last case left here.
  integrations::DeletePreview preview;
  integrations::MediaDeleted deleted;
  // Starts as a success, so a test has to assign a failure to see a replacement refused.
  Result<integrations::ReplaceResult> replaced =
      integrations::ReplaceResult{.connection = "Radarr", .blocklisted = true};

  // Previews and deletes both append here, which is why a test that wants to know about one
  // request clears the list first. The optionals below are simply overwritten.
  std::vector<integrations::DeleteTarget> targets;
  // Set by a delete or a replacement but not by a preview, so reading it after a preview alone
  // would dereference an empty optional.
  std::optional<integrations::Person> person;
  std::optional<integrations::DeleteOptions> options;
  std::optional<integrations::ReplaceTarget> replace_target;

  // Reports the service as on. The off state is tested with the object from deleter_off() instead,
  // not by changing this fake.
  Status available() const override { return ok(); }

  std::string delete_access(const Context&) override { return access; }
  // Checks the value and then keeps it, so a PUT followed by a GET goes through the same field. A
  // refused value leaves the earlier one in place, which the settings test relies on.
  Status set_delete_access(const Context&, std::string_view a) override {
    if (a != "admins" && a != "everyone")
      return fail(Error::invalid("access is admins or everyone"));
    access = std::string(a);
    return ok();
  }
  integrations::DeletePreview preview_delete(const Context&,
                                             const integrations::DeleteTarget& t) override {
    // Records the target before answering, so even a preview makes called() true.
    targets.push_back(t);
    return preview;
  }
  integrations::MediaDeleted delete_media(const Context&, const integrations::Person& p,
                                          const integrations::DeleteTarget& t,
                                          const integrations::DeleteOptions& o) override {
    targets.push_back(t);
    person = p;
    options = o;
    // Hands back the canned result whatever the target holds. Error and entries can be set
    // together, as a real partial failure would have them.
    return deleted;
  }
  Result<integrations::ReplaceResult> replace_file(const Context&, const integrations::Person& p,
                                                   const integrations::ReplaceTarget& t) override {
    person = p;
    replace_target = t;
    return replaced;
  }
  // True once a preview, a delete or a replacement has come through. Reading or changing the
  // access setting does not count, so a request refused on its access setting still leaves this
  // false.
  bool called() const { return !targets.empty() || replace_target.has_value(); }
};

// The recorder's files: a table of owned paths; deletes are recorded.
class FakeRecordings final : public dvr::RecordingFiles {
 public:
  // Keyed by the library file's path. A path that is not in the table is an ordinary library file
  // to the recorder.
  std::map<std::string, dvr::OwnedRecording> owned;
  // When set, delete_paths fails as a whole and records no deleted path.
  std::optional<Error> delete_error;
  // One inner list for each owned_paths call, so a test can tell one question about two paths from
  // two questions about one path each.
  std::vector<std::vector<std::string>> asked;
  std::vector<std::string> deleted;
  std::optional<bool> record_again;

  Status usable() const override { return ok(); }
  // Answers with each known path whatever its state, "scheduled" included. Deciding which states
  // make a file a finished recording is therefore left to the caller, and the preview test checks
  // that decision.
  Result<std::vector<dvr::OwnedRecording>> owned_paths(
      const Context&, std::span<const std::string> paths) override {
    asked.emplace_back(paths.begin(), paths.end());
    std::vector<dvr::OwnedRecording> out;
    for (const auto& p : paths)
      if (auto it = owned.find(p); it != owned.end()) out.push_back(it->second);
    return out;
  }
  dvr::DeletedRecordings delete_paths(const Context&, std::span<const std::string> paths,
                                      bool again) override {
    // Kept before the error check, so a test can see the choice arrive even when the recorder then
    // fails.
    record_again = again;
    if (delete_error) return {.error = *delete_error};
    dvr::DeletedRecordings out;
    for (const auto& p : paths) {
      deleted.push_back(p);
      ++out.count;
      // at() throws for a path the table does not hold. A route that passed on a file the recorder
      // never claimed would fail the test here and not be counted silently.
      out.bytes += owned.at(p).bytes;
    }
    return out;
  }
};

// Which of the two fakes build() plugs in. A service left out is replaced by its off object, so
// the routes run their real handling of a server without it.
enum class Services { None, Recorder, Integrations, Both };
// The two away callers send identical requests with the owner's token. AdminAwayConfirmed differs
// only in that the test posts the password to the confirm route first.
enum class Caller { Nobody, Person, Admin, AdminAway, AdminAwayConfirmed };

// A movie library and a TV library in real folders, with files on disk,
// the real settings store, sign-in, limits and activity tracker.
class DeleteRoutes : public testing::SignedInFrame {
 protected:
  // Builds the catalogue most tests share. Alien has two present versions, a missing one, a
  // trailer and a row outside the library; the show has two seasons, a file holding two episodes
  // and an episode only in 4K.
  void SetUp() override {
    SignedInFrame::SetUp();
    movies_root_ = dir_.path() + "/movies";
    tv_root_ = dir_.path() + "/tv";
    movies_ = library("movie", movies_root_);
    tv_ = library("tv", tv_root_);
    owner_ = account("owner", true, owner_token_);
    person_ = account("grown-up", false, person_token_);
    kid_ = account("kid", false, kid_token_);

    alien_ = movie(movies_, 348, "Alien").id;
    // The year is what turns the deletion target's title into "Alien (1979)". A replacement target
    // carries the bare "Alien".
    sql("UPDATE movies SET year = 1979 WHERE id = ?", alien_);
    const std::string folder = movies_root_ + "/Alien (1979)";
    uhd_ = on_disk(movies_, folder + "/Alien.2160.mkv", 2160, 4000);
    // The HDR mark is what makes this version read "4K HDR10" in the preview, where the 1080p file
    // beside it would give a plain "1080p".
    sql("UPDATE media_files SET hdr = 'hdr10' WHERE id = ?", uhd_.id);
    hd_ = on_disk(movies_, folder + "/Alien.1080.mkv", 1080, 2000);
    const db::MediaFile gone = file(movies_, folder + "/Alien.old.mkv", "", 720);
    set_missing(gone.id);
    trailer_ = on_disk(movies_, folder + "/Trailers/Alien.trailer.mkv", 1080, 50);
    // Marking the row as an extra of the film keeps it out of the video file count and puts it in
    // the target's trailers, apart from its paths.
    sql("UPDATE media_files SET extra_kind = 'trailer', extra_of = ? WHERE id = ?", alien_,
        trailer_.id);
    // A row left from a folder the library no longer reads.
    outside_ = file(movies_, "/elsewhere/Alien.mkv", "", 1080);
    for (int64_t f : {uhd_.id, hd_.id, gone.id, outside_.id}) link_movie(f, alien_);
    heat_ = movie_with_file(movies_, 949, "Heat").id;

    show_ = show(tv_, 1399, "Show").id;
    // A show that is still returning. The airing test rewrites this status for each of its cases.
    sql("UPDATE shows SET status = 'Returning Series' WHERE id = ?", show_);
    s1_ = season(show_, 1);
    s2_ = season(show_, 2);
    e1_ = episode(s1_, 1, "Pilot", "2020-01-01").id;
    e2_ = episode(s1_, 2, "Second", "2020-01-08").id;
    e5_ = episode(s2_, 5, "Fifth", "2021-01-01").id;
    e6_ = episode(s2_, 6, "Sixth", "2021-01-01").id;
    e7_ = episode(s2_, 7, "Seventh", "2021-01-08").id;
    s1_file_ = on_disk(tv_, tv_root_ + "/Show/S01/S01E01.mkv", 1080, 700).path;
    link_episode(e1_, file_id(s1_file_));
    link_episode(e2_, on_disk(tv_, tv_root_ + "/Show/S01/S01E02.mkv", 1080, 700).id);
    // One file holds episodes 5 and 6.
    shared_file_ = on_disk(tv_, tv_root_ + "/Show/S02/S02E05-E06.mkv", 1080, 1400).path;
    link_episode(e5_, file_id(shared_file_));
    link_episode(e6_, file_id(shared_file_));
    // Episode 7 only comes in 4K, so a 1080p viewer never sees it.
    uhd_episode_ = on_disk(tv_, tv_root_ + "/Show/S02/S02E07.mkv", 2160, 900).path;
    link_episode(e7_, file_id(uhd_episode_));

    // The store and the tracker have to exist before build() runs, because it passes the store's
    // address and dereferences the tracker.
    store_ = std::make_unique<settings::Store>(*q_);
    // With a minimum play of zero seconds, a play that is begun and stopped at the same clock time
    // still counts. The counting tests do exactly that, as they never advance the clock between
    // the two calls.
    tracker_ = std::make_unique<activity::Tracker>(activity::TrackerOptions{
        .queries = *q_, .clock = &clock_, .config = {.min_play = std::chrono::seconds(0)}});
    // Integrations without a recorder is the starting point, so a test that needs recordings has
    // to call build() again.
    build(Services::Integrations);
  }

  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    auto st = q_->exec(ctx_, statement, args...);
    // ASSERT returns from this helper only. A failing statement marks the test as failed, but the
    // calling test carries on with the catalogue unchanged.
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  db::MediaFile on_disk(int64_t library_id, const std::string& path, int64_t height, int64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    // Writes exactly size bytes, so the file on disk agrees with the size in its row. The stream
    // is a temporary that closes at the end of this statement, before the row is added.
    std::ofstream(path) << std::string(static_cast<size_t>(size), 'x');
    return file(library_id, path, "", height, size);
  }

  int64_t file_id(const std::string& path) {
    auto id = q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE path = ?", path);
    EXPECT_TRUE(id.has_value());
    // Falls back to 0 after recording the failure, so the caller goes on with an id that the tests
    // don't expect any row to have.
    return id.value_or(0);
  }

  // Replaces the whole frame, routes and all, while the database, store, tracker and fakes live
  // on. Settings, canned answers and recorded calls from before therefore carry over unless the
  // test resets them.
  void build(Services s, bool with_tracker = true) {
    Deps d = deps();
    d.settings = store_.get();
    // Without the tracker the routes get the off object, which is how a play count of 0 is reached
    // without any other change to the server.
    d.activity = with_tracker ? *tracker_ : activity_off();
    // The frame gets the address of the fake, not a copy, so a test may change deleter_ after this
    // call and the next request sees it.
    d.integrations =
        s == Services::Integrations || s == Services::Both ? &deleter_ : &deleter_off();
    d.integrations_service = &integrations_off();  // no deleter beside the test's
    d.recordings =
        s == Services::Recorder || s == Services::Both ? &recordings_ : &recording_files_off();
    frame_ = New(std::move(d));
  }

  // Sends one request as the given caller and returns the answer. The owner is the default, since
  // most tests are about what is deleted and not about who asks.
  Sent send(std::string method, std::string target, Caller who = Caller::Admin,
            std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    // Person and Nobody are singled out and the remaining callers share the owner's token, so
    // being away is told by the headers below and not by the account.
    const std::string* token = who == Caller::Person   ? &person_token_
                               : who == Caller::Nobody ? nullptr
                                                       : &owner_token_;
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    // A public forwarded address over https makes the request count as coming from outside the
    // home network. That is what brings the password confirmation into play for an admin.
    if (who == Caller::AdminAway || who == Caller::AdminAwayConfirmed) {
      r.headers.push_back({"X-Forwarded-For", "8.8.8.8"});
      r.headers.push_back({"X-Forwarded-Proto", "https"});
    }
    // A request without a body goes out without a content type, as a client that leaves out the
    // optional choices would send it.
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }
  Sent get(std::string target, Caller who = Caller::Admin) {
    return send("GET", std::move(target), who);
  }

  // The problem's detail text, or the raw body when there is none. A comparison that fails on an
  // unexpected success then prints the whole answer.
  static std::string detail(const Sent& s) {
    const json::value j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : s.body;
  }

  integrations::DeleteTarget last_target() const {
    // Gives an empty target when nothing was handed over, so a comparison fails cleanly where
    // back() on an empty vector would be undefined.
    return deleter_.targets.empty() ? integrations::DeleteTarget{} : deleter_.targets.back();
  }

  std::string movies_root_, tv_root_;
  int64_t movies_ = 0, tv_ = 0;
  int64_t owner_ = 0, person_ = 0, kid_ = 0;
  std::string owner_token_, person_token_, kid_token_;
  int64_t alien_ = 0, heat_ = 0, show_ = 0;
  // The missing file's row is not kept here, so the replace test finds its id again by path.
  db::MediaFile uhd_, hd_, trailer_, outside_;
  db::Season s1_, s2_;
  int64_t e1_ = 0, e2_ = 0, e5_ = 0, e6_ = 0, e7_ = 0;
  std::string s1_file_, shared_file_, uhd_episode_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<activity::Tracker> tracker_;
  FakeDeleter deleter_;
  FakeRecordings recordings_;
  // Declared last so that it is destroyed first. It holds pointers to the store, the tracker and
  // both fakes, which have to outlive it.
  Frame frame_;
};

// ---- removal counts --------------------------------------------------------

TEST_F(DeleteRoutes, LibraryRemovalCountsWhatGoesWithTheLibrary) {
  // One person with a resume point on one episode and a watched mark on
  // another counts once among the people.
  watch(person_, "episode", e1_, false, 60000);
  // The tuple of marks gives the TV library one in progress and one watched but a single person;
  // the kid's film is counted with the movie library only.
  watch(person_, "episode", e2_, true);
  watch(kid_, "movie", alien_, true);
  // Two plays in the movie library, one still running; one elsewhere.
  auto play = [&](int64_t item, int64_t library, bool finish) {
    activity::PlayStart s;
    s.user_id = owner_;
    s.user_name = "owner";
    s.device = activity::device_from("tv-1", "", "", "", "", "");
    // The type stays "movie" even for the play in the TV library. The expected count of 1 there
    // shows that plays are assigned by library_id.
    s.item = {.type = "movie",
              .item_id = item,
              .movie_id = item,
              .library_id = library,
              .title = "A film"};
    s.duration_ms = 60000;
    auto id = tracker_->begin(ctx_, s);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    if (finish) {
      // Position 0 with state "stopped" ends the play at once. Leaving the heartbeat out keeps it
      // running.
      ASSERT_TRUE(tracker_->heartbeat(ctx_, *id, owner_, 0, {.state = "stopped"}).has_value());
    }
  };
  play(alien_, movies_, true);
  play(heat_, movies_, false);
  play(e1_, tv_, true);

  Sent m = get(fmt::format("/api/libraries/{}/removal", movies_));
  ASSERT_EQ(m.status, 200) << m.body;
  // Alien's four files (the missing one too, never its trailer) and Heat's.
  EXPECT_EQ(json::serialize(m.json()),
            R"({"movies":2,"shows":0,"episodes":0,"files":5,"watched":1,"inProgress":0,)"
            R"("people":1,"playsKept":2})");
  // Five episodes but four files, because episodes 5 and 6 share one. Counting files through the
  // episode links would give 5.
  Sent t = get(fmt::format("/api/libraries/{}/removal", tv_));
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(json::serialize(t.json()),
            R"({"movies":0,"shows":1,"episodes":5,"files":4,"watched":1,"inProgress":1,)"
            R"("people":1,"playsKept":1})");

  // An unknown library is a 404 and not a row of zeros, which a dialog could mistake for an empty
  // library.
  EXPECT_EQ(get("/api/libraries/999/removal").status, 404);
  EXPECT_EQ(detail(get("/api/libraries/999/removal")), "library not found");
  Sent refused = get(fmt::format("/api/libraries/{}/removal", movies_), Caller::Person);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(detail(refused), "admin only");

  // Without a tracker nothing counts plays.
  build(Services::Integrations, false);
  // The same library that gave 2 above now gives 0, while the plays are still in the database. The
  // count goes through the tracker, not straight to the table.
  Sent bare = get(fmt::format("/api/libraries/{}/removal", movies_));
  EXPECT_EQ(bare.json().at("playsKept").as_int64(), 0);
  EXPECT_EQ(get("/api/settings/activity/older-than?days=30").json().at("plays").as_int64(), 0);
}

TEST_F(DeleteRoutes, PlaysOlderThanCountsFinishedPlaysBeforeTheCutOff) {
  auto play = [&](bool finish) {
    activity::PlayStart s;
    s.user_id = owner_;
    s.user_name = "owner";
    s.device = activity::device_from("tv-1", "", "", "", "", "");
    // No library is set here, so the cut-off count works on plays whatever library they belong to.
    s.item = {.type = "movie", .item_id = heat_, .movie_id = heat_, .title = "Heat"};
    s.duration_ms = 60000;
    auto id = tracker_->begin(ctx_, s);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    if (finish) {
      ASSERT_TRUE(tracker_->heartbeat(ctx_, *id, owner_, 0, {.state = "stopped"}).has_value());
    }
  };
  play(true);
  play(false);  // still running: never counted
  // Puts the first two plays 40 days in the past and the next one at the present. A limit of 30
  // days leaves one finished play older, and a limit of 60 leaves none, as 40 is less than 60.
  clock_.advance(std::chrono::hours(24 * 40));
  play(true);

  struct Case {
    std::string query;
    int status;
    int64_t plays;
  };
  // The limits 0 and 36501 lie just outside the accepted range of 1 to 36500. An empty query is
  // refused as well, since the field is required and its default of 0 must not be used.
  const Case cases[] = {
      {"days=30", 200, 1},    {"days=60", 200, 0}, {"days=1", 200, 1},   {"days=0", 422, 0},
      {"days=36501", 422, 0}, {"", 422, 0},        {"days=ten", 422, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Sent s = get("/api/settings/activity/older-than?" + c.query);
    ASSERT_EQ(s.status, c.status) << s.body;
    if (c.status == 200) {
      EXPECT_EQ(s.json().at("plays").as_int64(), c.plays);
    }
  }
}

// ---- who may delete --------------------------------------------------------

TEST_F(DeleteRoutes, WhoMayDeleteAndWhatTheyAreToldOtherwise) {
  // Makes one of Alien's versions a finished recording, so the cases with only the recorder have
  // something it can delete for that film.
  recordings_.owned[hd_.path] = {.path = hd_.path, .state = "done", .bytes = 2000};
  const std::string movie = fmt::format("/api/movies/{}/delete", alien_);
  const std::string episode = fmt::format("/api/episodes/{}/delete", e1_);
  const std::string show = fmt::format("/api/shows/{}/delete", show_);
  const std::string season = fmt::format("/api/shows/{}/seasons/1/delete", show_);
  const std::string preview = fmt::format("/api/delete/preview?type=movie&id={}", alien_);
  const std::string replace = fmt::format("/api/files/{}/replace", hd_.id);
  struct Case {
    std::string name;
    Services services;
    std::string access;  // stored in the settings store and told by the service
    Caller who;
    std::string method, target;
    int status;
    std::string detail;  // "" for a success; "confirm-password" for that typed problem
  };
  const std::string off = "integrations are off";
  // The table pins the order of the checks as well as their results. An unknown id gives 503 and
  // not 404 when both services are off, so the availability check comes before the catalogue is
  // read, and a person gets 403 before either.
  const Case cases[] = {
      // Without either service every route stops at its admin check, then 503.
      {"nobody", Services::None, "admins", Caller::Nobody, "POST", movie, 401, "sign in required"},
      {"a person", Services::None, "everyone", Caller::Person, "POST", movie, 403, "admin only"},
      {"a person's preview", Services::None, "everyone", Caller::Person, "GET", preview, 403,
       "admin only"},
      {"an admin", Services::None, "admins", Caller::Admin, "POST", movie, 503, off},
      {"an unknown id", Services::None, "admins", Caller::Admin, "POST", "/api/movies/99999/delete",
       503, off},
      {"an admin's preview", Services::None, "admins", Caller::Admin, "GET", preview, 503, off},
      {"an admin away", Services::None, "admins", Caller::AdminAway, "POST", movie, 403,
       "confirm-password"},
      {"an admin away, confirmed", Services::None, "admins", Caller::AdminAwayConfirmed, "POST",
       movie, 503, off},
      {"an admin away previews", Services::None, "admins", Caller::AdminAway, "GET", preview, 503,
       off},
      {"replace", Services::None, "admins", Caller::Admin, "POST", replace, 503, off},
      {"settings", Services::None, "admins", Caller::Admin, "GET", "/api/settings/deleting", 503,
       off},
      // The recorder alone: the stored setting decides movies and episodes.
      {"recorder, everyone, a person's movie", Services::Recorder, "everyone", Caller::Person,
       "POST", movie, 200, ""},
      {"recorder, everyone, a person's episode", Services::Recorder, "everyone", Caller::Person,
       "POST", episode, 200, ""},
      {"recorder, Everyone is not everyone", Services::Recorder, "Everyone", Caller::Person, "POST",
       movie, 403, "admin only"},
      {"recorder, everyone, a person's show", Services::Recorder, "everyone", Caller::Person,
       "POST", show, 403, "admin only"},
      {"recorder, everyone, a person's season", Services::Recorder, "everyone", Caller::Person,
       "POST", season, 403, "admin only"},
      {"recorder, an admin's show", Services::Recorder, "admins", Caller::Admin, "POST", show, 200,
       ""},
      {"recorder, replace needs the apps", Services::Recorder, "admins", Caller::Admin, "POST",
       replace, 503, off},
      // The integrations service: its own setting decides.
      {"service, admins, a person", Services::Integrations, "admins", Caller::Person, "POST", movie,
       403, "admin only"},
      {"service, everyone, a person", Services::Integrations, "everyone", Caller::Person, "POST",
       movie, 200, ""},
      {"service, everyone, a person's preview", Services::Integrations, "everyone", Caller::Person,
       "GET", preview, 200, ""},
      {"service, everyone, a person's show", Services::Integrations, "everyone", Caller::Person,
       "POST", show, 403, "admin only"},
      {"service, everyone, a person's replace", Services::Integrations, "everyone", Caller::Person,
       "POST", replace, 403, "admin only"},
      {"service, everyone, a person's settings", Services::Integrations, "everyone", Caller::Person,
       "GET", "/api/settings/deleting", 403, "admin only"},
      {"service, an admin's show", Services::Integrations, "admins", Caller::Admin, "POST", show,
       200, ""},
      {"service, an admin away deletes a show", Services::Integrations, "admins", Caller::AdminAway,
       "POST", show, 403, "confirm-password"},
      {"service, an admin's replace", Services::Integrations, "admins", Caller::Admin, "POST",
       replace, 200, ""},
      {"both, an admin's season", Services::Both, "admins", Caller::Admin, "POST", season, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new frame for each case, because the services are fixed when the routes are built.
    build(c.services);
    // The store outlives the frame, so the value from the case before would still stand if it were
    // not written each time.
    ASSERT_TRUE(store_->set(ctx_, "delete.access", c.access).has_value());
    // Assigned in place, which drops the recorded calls while the frame's pointer to the object
    // stays valid.
    deleter_ = FakeDeleter{};
    deleter_.access = c.access;
    // Gives the successful service cases an app that deleted one file. The refused cases check
    // that this answer is not reached at all.
    deleter_.deleted.result.apps = {{.connection_id = 3, .connection = "Sonarr", .files = 1}};
    recordings_.deleted.clear();
    // Each case starts with no confirmation left from the one before.
    clock_.advance(std::chrono::minutes(11));
    if (c.who == Caller::AdminAwayConfirmed) {
      // Sent from outside with the same headers as the request to come, so the confirmation is
      // made under the conditions in which it will be needed.
      Sent confirmed = send("POST", "/api/auth/confirm", Caller::AdminAway,
                            R"({"password":"correct horse battery"})");
      ASSERT_LT(confirmed.status, 300) << confirmed.body;
    }
    // Opened after the confirmation, so the single refusal line expected below can only come from
    // the request under test.
    vc::api::testing::LogCapture logs;
    Sent s = send(c.method, c.target, c.who);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status == 503) {
      // A feature that is off is an expected refusal, never an error line.
      EXPECT_TRUE(logs.with_message("request failed").empty());
      EXPECT_EQ(logs.with_message("request refused").size(), 1u);
    }
    if (c.detail == "confirm-password") {
      // This problem is told by its type and not by a detail text, so it is looked for in the
      // whole body.
      EXPECT_NE(s.body.find("confirm-password"), std::string::npos) << s.body;
    } else if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    }
    if (c.status >= 400) {
      // A refusal deletes nothing and hands nothing on.
      EXPECT_FALSE(deleter_.called());
      EXPECT_TRUE(recordings_.deleted.empty());
      // Neither fake removes anything from disk, so this would catch a route that deleted the file
      // itself.
      EXPECT_TRUE(fs::exists(hd_.path));
    }
  }
}

// ---- the target ------------------------------------------------------------

TEST_F(DeleteRoutes, TargetsHoldTheCataloguesPresentFilesInsideTheLibrary) {
  testing::LogCapture logs;
  build(Services::Integrations);  // its logger is the one the capture installed
  Sent p = get(fmt::format("/api/delete/preview?type=movie&id={}", alien_));
  ASSERT_EQ(p.status, 200) << p.body;
  // A copy, which later requests can't change; the loop below assigns it anew for each case.
  integrations::DeleteTarget t = last_target();
  EXPECT_EQ(t.kind, "movie");
  EXPECT_EQ(t.title, "Alien (1979)");
  EXPECT_EQ(t.library_id, movies_);
  EXPECT_EQ(t.roots, std::vector<std::string>{movies_root_});
  EXPECT_EQ(t.tmdb_id, 348);
  // Present files in path order: the missing one and the one outside the
  // library's folders are left out; the trailer goes apart.
  EXPECT_EQ(t.paths, (std::vector<std::string>{hd_.path, uhd_.path}));
  EXPECT_EQ(t.trailers, std::vector<std::string>{trailer_.path});
  // The file outside stays and is counted as kept; the log names its id only.
  EXPECT_EQ(p.json().at("kept").as_int64(), 1);
  const auto lines =
      logs.with_message("delete: a file lies outside its library's folders; left alone");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("file"), std::to_string(outside_.id));
  // The path must not leak under any attribute name, so all of them are searched and not just the
  // expected one.
  for (const auto& [k, v] : lines[0].attrs) EXPECT_EQ(v.find("/elsewhere"), std::string::npos);

  struct Case {
    std::string query;
    std::string title;
    std::vector<std::string> paths;
    int64_t season, episode;
  };
  // Season and episode are 0 where they don't apply: an episode has both, a season only its number
  // and a show neither. The TMDB id is the show's in all three.
  const Case cases[] = {
      {fmt::format("type=episode&id={}", e5_), "Show \u00b7 S02E05", {shared_file_}, 2, 5},
      {fmt::format("type=season&id={}&season=2", show_),
       "Show \u00b7 Season 2",
       {shared_file_, uhd_episode_},
       2,
       0},
      {fmt::format("type=show&id={}", show_),
       "Show",
       {s1_file_, tv_root_ + "/Show/S01/S01E02.mkv", shared_file_, uhd_episode_},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Sent s = get("/api/delete/preview?" + c.query);
    ASSERT_EQ(s.status, 200) << s.body;
    t = last_target();
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.paths, c.paths);  // the two-episode file once
    EXPECT_EQ(t.season, c.season);
    EXPECT_EQ(t.episode, c.episode);
    EXPECT_EQ(t.tmdb_id, 1399);
    EXPECT_TRUE(t.trailers.empty());
  }

  struct Missing {
    std::string query;
    int status;
    std::string detail;
  };
  // The last two are refused by the schema, which answers before the catalogue is looked at. Their
  // detail is left empty and so is not compared.
  const Missing missing[] = {
      {"type=movie&id=99999", 404, "movie not found"},
      {"type=episode&id=99999", 404, "episode not found"},
      {"type=show&id=99999", 404, "show not found"},
      {fmt::format("type=season&id={}&season=9", show_), 404, "season not found"},
      {fmt::format("id={}", alien_), 422, ""},  // what to delete must be said
      {fmt::format("type=film&id={}", alien_), 422, ""},
  };
  // The previews above filled this list, and the check after the loop would fail without clearing
  // it.
  deleter_.targets.clear();
  for (const auto& m : missing) {
    SCOPED_TRACE(m.query);
    Sent s = get("/api/delete/preview?" + m.query);
    EXPECT_EQ(s.status, m.status) << s.body;
    if (!m.detail.empty()) {
      EXPECT_EQ(detail(s), m.detail);
    }
  }
  EXPECT_FALSE(deleter_.called());
}

TEST_F(DeleteRoutes, ASeasonAirsUntilTheShowEndsOrWhileEpisodesAreToCome) {
  // The clock stands at 2026-03-05 (UTC).
  struct Case {
    std::string name;
    std::string status;
    int64_t season;
    std::optional<std::string> air_date;  // of the season's first episode
    bool airing;
  };
  // Season 2 is the newest here. An undated episode keeps only that season airing, while a date
  // after today does so for an older season too. Today's date is not enough, so the comparison is
  // strict.
  const Case cases[] = {
      {"an episode tomorrow", "Returning Series", 2, "2026-03-06", true},
      {"an episode today is not to come", "Returning Series", 2, "2026-03-05", false},
      {"ended never airs", "Ended", 2, "2026-03-06", false},
      {"canceled never airs", "Canceled", 2, "2026-03-06", false},
      {"the newest season with an undated episode", "Returning Series", 2, std::nullopt, true},
      {"the newest season with an empty date", "Returning Series", 2, "", true},
      {"an older season with an undated episode", "Returning Series", 1, std::nullopt, false},
      {"an older season with an episode to come", "Returning Series", 1, "2026-04-01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("UPDATE shows SET status = ? WHERE id = ?", c.status, show_);
    // Every episode of the show is first put in the past, which undoes the case before and leaves
    // the one episode set next as the only reason to call the season airing.
    sql("UPDATE episodes SET air_date = '2020-01-01' WHERE show_id = ?", show_);
    // A nullopt is stored as NULL and "" as an empty text, two forms of an unknown date that must
    // give the same answer.
    sql("UPDATE episodes SET air_date = ? WHERE id = ?", c.air_date, c.season == 2 ? e5_ : e1_);
    Sent s = get(fmt::format("/api/delete/preview?type=season&id={}&season={}", show_, c.season));
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(last_target().airing, c.airing);
  }
}

TEST_F(DeleteRoutes, ALimitedViewerReachesOnlyWhatTheyMaySee) {
  // A third season whose only episode comes in 4K.
  const db::Season s3 = season(show_, 3);
  const int64_t e31 = episode(s3, 1, "Only in 4K", "2022-01-01").id;
  link_episode(e31, on_disk(tv_, tv_root_ + "/Show/S03/S03E01.mkv", 2160, 10).id);
  // 949 is the id Heat was added with. The height limit is what hides episode 7 and the whole
  // third season.
  limit(kid_, owner_, {949});  // 1080p at most, Heat hidden
  // Lets the kid past the access check, so the 404s below come from what the account may see and
  // not from the admin rule.
  deleter_.access = "everyone";
  auto as_kid = [&](std::string method, std::string target) {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = {{"Authorization", "Bearer " + kid_token_}};
    return run(frame_.router->handler(), r);
  };
  Sent hidden = as_kid("POST", fmt::format("/api/movies/{}/delete", heat_));
  EXPECT_EQ(hidden.status, 404);
  // Worded as for an id that doesn't exist, so the answer doesn't reveal that the film is there
  // but hidden.
  EXPECT_EQ(detail(hidden), "movie not found");
  Sent uhd_only = as_kid("GET", fmt::format("/api/delete/preview?type=episode&id={}", e7_));
  EXPECT_EQ(uhd_only.status, 404);
  EXPECT_EQ(detail(uhd_only), "episode not found");
  // Checked before the next request, since a preview that succeeds makes called() true for good.
  EXPECT_FALSE(deleter_.called());
  // The counterpart to the refusals: episode 5 comes in 1080p, so the same account gets its
  // preview.
  EXPECT_EQ(as_kid("GET", fmt::format("/api/delete/preview?type=episode&id={}", e5_)).status, 200);

  // An admin seeing the server as the kid previews within the kid's titles:
  // season 2 is visible through episodes 5 and 6; a season whose only
  // episode is 4K is not.
  auto as_owner_seeing_kid = [&](std::string target) {
    TestRequest r{.target = std::move(target)};
    // The token is the admin's, which allows a season preview, but the titles are looked up as the
    // kid. Rights and visibility thus come from two different accounts.
    r.headers = {{"Authorization", "Bearer " + owner_token_}, {"X-View-As", std::to_string(kid_)}};
    return run(frame_.router->handler(), r);
  };
  EXPECT_EQ(
      as_owner_seeing_kid(fmt::format("/api/delete/preview?type=season&id={}&season=2", show_))
          .status,
      200);
  Sent unseen =
      as_owner_seeing_kid(fmt::format("/api/delete/preview?type=season&id={}&season=3", show_));
  EXPECT_EQ(unseen.status, 404);
  EXPECT_EQ(detail(unseen), "season not found");
}

// ---- preview and delete ----------------------------------------------------

TEST_F(DeleteRoutes, PreviewsMergeTheRecorderAndTheApps) {
  recordings_.owned[hd_.path] = {.path = hd_.path, .state = "done", .bytes = 2000};
  // Known to the recorder but only "scheduled", so it has to go to the apps like any other file.
  // Its 9 bytes must not show up in the first total.
  recordings_.owned[uhd_.path] = {.path = uhd_.path, .state = "scheduled", .bytes = 9};
  // Two Radarrs, each with its own folder: each gets the best present file
  // inside its own folder.
  deleter_.preview = {.managed = true,
                      .files = 1,
                      .size = 4000,
                      .apps = {{.connection_id = 1,
                                .connection = "Radarr 4K",
                                .kind = "radarr",
                                .local_folder = movies_root_ + "/Alien (1979)"},
                               {.connection_id = 2,
                                .connection = "Radarr old",
                                .kind = "radarr",
                                .local_folder = "/nowhere"}},
                      .kept = 0};
  build(Services::Both);
  Sent p = get(fmt::format("/api/delete/preview?type=movie&id={}", alien_));
  ASSERT_EQ(p.status, 200) << p.body;
  // The recorder was asked one path at a time; only the finished recording
  // is owned, so the apps see the other file alone.
  EXPECT_EQ(recordings_.asked, (std::vector<std::vector<std::string>>{{hd_.path}, {uhd_.path}}));
  // The finished recording has been taken out of the target, so no app is asked to delete a file
  // that belongs to the recorder.
  EXPECT_EQ(last_target().paths, std::vector<std::string>{uhd_.path});
  const json::value j = p.json();
  EXPECT_TRUE(j.at("recording").as_bool());
  EXPECT_TRUE(j.at("managed").as_bool());
  // One recording and one file from the app's preview. The size adds up the same way: 2000 from
  // the recorder and 4000 from the app give 6000.
  EXPECT_EQ(j.at("files").as_int64(), 2);
  EXPECT_EQ(j.at("size").as_int64(), 6000);
  // The canned preview says 0 kept, so the 1 is added by the route.
  EXPECT_EQ(j.at("kept").as_int64(), 1);  // the file outside the library's folders
  EXPECT_EQ(j.at("trailers").as_int64(), 1);
  EXPECT_EQ(j.at("apps").at(0).at("quality").as_string(), "4K HDR10");
  // No file of the film lies in "/nowhere", so the label is empty and the key is left out of the
  // answer.
  EXPECT_FALSE(j.at("apps").at(1).as_object().contains("quality"));

  // Recordings alone: no app is asked and no app is listed.
  recordings_.owned[uhd_.path].state = "partial";
  deleter_.targets.clear();
  Sent only = get(fmt::format("/api/delete/preview?type=movie&id={}", alien_));
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_FALSE(deleter_.called());
  // The size 2009 is 2000 plus 9, the bytes the recorder reported, and not the 4000 bytes the
  // second file has on disk.
  EXPECT_EQ(json::serialize(only.json()),
            R"({"recording":true,"managed":true,"files":2,"size":2009,"apps":[],"kept":1,)"
            R"("trailers":1,"choices":{"keep":false,"exclude":false,"keepMonitored":false,)"
            R"("airing":false}})");
}

TEST_F(DeleteRoutes, DeletesGoToTheRecorderFirstThenTheApps) {
  // Splits season 2: the shared file is a recording and the 4K episode is left for the apps. Each
  // case below goes through both halves unless the recorder fails.
  recordings_.owned[shared_file_] = {.path = shared_file_, .state = "done", .bytes = 1400};
  build(Services::Both);
  struct Case {
    std::string name;
    std::optional<Error> recorder_error;
    integrations::MediaDeleted apps;
    int status;
    std::string body;  // the whole answer, or the problem's detail
  };
  const integrations::DeleteDone sonarr{
      .connection_id = 4, .connection = "Sonarr", .files = 1, .size = 900};
  // An app error doesn't always fail the request. With the recording deleted, an unmanaged rest or
  // failures listed app by app still answer 200, and the entries carry the reasons. An error
  // without any entry becomes the answer itself, here a 502. The recorder's entry comes last,
  // under connection id 0.
  const Case cases[] = {
      {"the recording and the Sonarr",
       std::nullopt,
       {.result = {.apps = {sonarr}, .requests = 1}},
       200,
       R"({"apps":[{"connectionId":4,"connection":"Sonarr","files":1,"size":900},)"
       R"({"connectionId":0,"connection":"VellumCast recordings","files":1,"size":1400}],)"
       R"("requests":1})"},
      {"no app manages the rest",
       std::nullopt,
       {.error = Error(integrations::kNotManaged)},
       200,
       R"({"apps":[{"connectionId":0,"connection":"VellumCast recordings","files":1,"size":1400}],)"
       R"("requests":0})"},
      {"every app failed, each saying why",
       std::nullopt,
       {.result = {.apps = {{.connection_id = 4, .connection = "Sonarr", .error = "timed out"}}},
        .error = integrations::app_failure(integrations::AppFailure::Source::App, 500, "boom")},
       200,
       R"({"apps":[{"connectionId":4,"connection":"Sonarr","files":0,"size":0,)"
       R"("error":"timed out"},{"connectionId":0,"connection":"VellumCast recordings",)"
       R"("files":1,"size":1400}],"requests":0})"},
      {"an app failure with nothing to show",
       std::nullopt,
       {.error = integrations::app_failure(integrations::AppFailure::Source::Unreachable, 0,
                                           "connection refused")},
       502,
       "could not reach the app: connection refused"},
      {"the recorder fails first",
       Error(dvr::kRecordingUnavailable),
       {.result = {.apps = {sonarr}}},
       409,
       "recording is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordings_.delete_error = c.recorder_error;
    recordings_.deleted.clear();
    deleter_.targets.clear();
    deleter_.deleted = c.apps;
    Sent s = send("POST", fmt::format("/api/shows/{}/seasons/2/delete", show_), Caller::Admin,
                  R"({"recordAgain":true,"keepMonitored":false,"connections":[4]})");
    ASSERT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(c.status == 200 ? json::serialize(s.json()) : detail(s), c.body);
    // Holds in the failing case too, because the fake notes the choice before it returns its
    // error.
    EXPECT_EQ(recordings_.record_again, std::optional<bool>(true));
    if (c.recorder_error) {
      // Stopping here keeps the apps' files and their monitoring untouched when the recordings
      // could not be deleted, so the request can be repeated as a whole.
      EXPECT_FALSE(deleter_.called());  // the apps are not asked after a recorder failure
      continue;
    }
    EXPECT_EQ(recordings_.deleted, std::vector<std::string>{shared_file_});
    ASSERT_TRUE(deleter_.called());
    // The shared file holds two episodes of the season, yet it went to the recorder once and is
    // not offered to the apps as well.
    EXPECT_EQ(last_target().paths, std::vector<std::string>{uhd_episode_});
    // An explicit false has to arrive as false. Left out, it arrives as no value at all, which the
    // request without a body below checks.
    EXPECT_EQ(deleter_.options->keep_monitored, std::optional<bool>(false));
    EXPECT_EQ(deleter_.options->connections, std::vector<int64_t>{4});
    EXPECT_EQ(deleter_.person->id, owner_);
    EXPECT_TRUE(deleter_.person->admin);
  }

  // A body the schema refuses never reaches either.
  recordings_.deleted.clear();
  deleter_.targets.clear();
  std::string many = "[";
  // 33 ids, one more than the 32 the schema takes.
  for (int i = 1; i <= 33; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  Sent too_many = send("POST", fmt::format("/api/shows/{}/delete", show_), Caller::Admin,
                       R"({"connections":)" + many + "]}");
  EXPECT_EQ(too_many.status, 422);
  EXPECT_TRUE(recordings_.deleted.empty());
  EXPECT_FALSE(deleter_.called());
  // Without a body the choices are their defaults.
  Sent bare = send("POST", fmt::format("/api/movies/{}/delete", heat_), Caller::Admin);
  // The 200 rests on the canned answer left by the last case, which holds a Sonarr entry and no
  // error. Heat has no recording, so the request goes to the apps alone.
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_FALSE(deleter_.options->keep_monitored.has_value());
  EXPECT_FALSE(deleter_.options->record_again);
}

// Through the real integrations service: a Radarr that holds the film but
// cannot be reached fails the delete as an unreachable app (not a busy
// server), and the answer still names the app with its own error.
TEST_F(DeleteRoutes, AnUnreachableAppFailsTheDeleteAsSuchWithItsEntry) {
  // Set up with the movie library's own folder as its root, so the paths it reports are the ones
  // the catalogue knows.
  apps::FakeApps radarr({.app = "radarr", .root = movies_root_});
  integrations::Service::Deps with = integrations::testing::deps(*q_, clock_);
  // The service and the routes share one settings store, so both read the same stored values.
  with.settings = store_.get();
  auto made = integrations::Service::create(std::move(with));
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<integrations::Service> service = std::move(*made);
  auto c = service->create_connection(
      ctx_, "radarr", {.name = "Radarr", .url = radarr.base_url(), .api_key = "key"});
  ASSERT_TRUE(c) << c.error().message();
  Deps d = deps();
  d.settings = store_.get();
  // One object fills both roles here: the service as a whole and the deleter the routes hand their
  // targets to.
  d.integrations_service = service.get();
  d.integrations = service.get();
  frame_ = New(std::move(d));
  // Shows that Radarr is reachable and holds the film before it is stopped. Without this, the
  // failure below could as well come from a connection that never worked.
  Sent held = get(fmt::format("/api/delete/preview?type=movie&id={}", alien_));
  ASSERT_EQ(held.status, 200) << held.body;
  ASSERT_EQ(held.json().at("apps").as_array().size(), 1u) << "Radarr holds the film";

  radarr.stop();
  Sent s = send("POST", fmt::format("/api/movies/{}/delete", alien_));
  // No recording was deleted this time, so nothing succeeded and the failure sets the status. The
  // entries are still sent along with the problem, so the dialog can name the app.
  EXPECT_EQ(s.status, 502) << s.body;
  EXPECT_TRUE(detail(s).starts_with("could not reach the app: ")) << s.body;
  const json::value body = s.json();
  ASSERT_TRUE(body.is_object() && body.as_object().contains("apps")) << s.body;
  ASSERT_EQ(body.at("apps").as_array().size(), 1u) << s.body;
  EXPECT_EQ(body.at("apps").at(0).at("connection").as_string(), "Radarr");
  EXPECT_FALSE(body.at("apps").at(0).at("error").as_string().empty());
}

TEST_F(DeleteRoutes, ReplaceNeedsAPresentMatchedFile) {
  // Inside the library and on disk, but linked to no title. It therefore passes the file checks
  // and is refused for the missing match alone, with a 422 and not a 404.
  const db::MediaFile loose = on_disk(movies_, movies_root_ + "/loose.mkv", 1080, 10);
  // Gives episode 6 a second file of its own, so the replacement is worked out from a file with
  // exactly one episode behind it.
  const db::MediaFile episode_file = [&] {
    db::MediaFile f = on_disk(tv_, tv_root_ + "/Show/S02/extra-cut.mkv", 1080, 10);
    link_episode(e6_, f.id);
    return f;
  }();
  struct Case {
    std::string name;
    int64_t file;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"no such file", 99999, 404, "file not found"},
      {"a missing file", file_id(movies_root_ + "/Alien (1979)/Alien.old.mkv"), 404,
       "file not found"},
      {"a file outside the library's folders", outside_.id, 404, "file not found"},
      {"an unmatched file", loose.id, 422, "this file isn't matched to a movie or an episode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send("POST", fmt::format("/api/files/{}/replace", c.file));
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.detail);
    // Holds only because these cases run before the successful replacements: replace_target keeps
    // its value once it is set.
    EXPECT_FALSE(deleter_.called());
  }
  Sent movie = send("POST", fmt::format("/api/files/{}/replace", hd_.id));
  ASSERT_EQ(movie.status, 200) << movie.body;
  EXPECT_EQ(json::serialize(movie.json()), R"({"connection":"Radarr","blocklisted":true})");
  EXPECT_EQ(deleter_.replace_target->kind, "movie");
  // The plain title, without the year that a deletion target's title carries.
  EXPECT_EQ(deleter_.replace_target->title, "Alien");
  EXPECT_EQ(deleter_.replace_target->tmdb_id, 348);
  EXPECT_EQ(deleter_.replace_target->path, hd_.path);

  Sent episode = send("POST", fmt::format("/api/files/{}/replace", episode_file.id));
  ASSERT_EQ(episode.status, 200) << episode.body;
  EXPECT_EQ(deleter_.replace_target->kind, "episode");
  // For an episode file the target names the show and its TMDB id, not the episode's own title
  // "Sixth".
  EXPECT_EQ(deleter_.replace_target->title, "Show");
  EXPECT_EQ(deleter_.replace_target->tmdb_id, 1399);
  EXPECT_EQ(deleter_.replace_target->roots, std::vector<std::string>{tv_root_});

  // The service's refusal has to reach the client with its own wording and as a 422, since the
  // text tells the admin why nothing happened.
  deleter_.replaced = fail(Error::invalid("Radarr doesn't list this file, so it can't replace it"));
  Sent refused = send("POST", fmt::format("/api/files/{}/replace", hd_.id));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(detail(refused), "Radarr doesn't list this file, so it can't replace it");
}

TEST_F(DeleteRoutes, TheSettingIsReadBackAfterItIsStored) {
  EXPECT_EQ(get("/api/settings/deleting").body, R"({"access":"admins"})");
  Sent put = send("PUT", "/api/settings/deleting", Caller::Admin, R"({"access":"everyone"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"access":"everyone"})");
  // Looks past the answer at the service's own field, so a route that only echoed the request body
  // would fail here.
  EXPECT_EQ(deleter_.access, "everyone");
  Sent wrong = send("PUT", "/api/settings/deleting", Caller::Admin, R"({"access":"all"})");
  EXPECT_EQ(wrong.status, 422);
  // Changing who may delete asks for the password from outside, as a deletion does. The check
  // after it shows that the refused change was not stored.
  Sent away = send("PUT", "/api/settings/deleting", Caller::AdminAway, R"({"access":"admins"})");
  EXPECT_EQ(away.status, 403);
  EXPECT_EQ(deleter_.access, "everyone");
}

TEST(FolderQuality, LabelsTheTallestPresentFileInTheFolder) {
  // Builds only the fields the label depends on. The height is optional because a row can lack
  // one, and such a file can't be ranked.
  auto f = [](std::string path, std::optional<int64_t> height, std::string hdr = "",
              std::string status = "present") {
    db::MediaFile m;
    m.path = std::move(path);
    m.height = height;
    m.hdr = std::move(hdr);
    m.status = std::move(status);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<db::MediaFile> files;
    std::string folder;
    std::string label;
  };
  // The heights sit at the edges of the labels: 1999 is still "1080p", 700 is the lowest "720p"
  // and 699 falls to "SD". In the tie, the later file's "sdr" adds no suffix, so "1080p" proves it
  // was chosen over the "hdr10" file before it.
  const Case cases[] = {
      {"4K HDR10", {f("/m/a.mkv", 1080), f("/m/b.mkv", 2160, "hdr10")}, "/m", "4K HDR10"},
      {"1999 lines", {f("/m/a.mkv", 1999)}, "/m", "1080p"},
      {"700 lines", {f("/m/a.mkv", 700, "dolbyvision")}, "/m", "720p Dolby Vision"},
      {"699 lines", {f("/m/a.mkv", 699, "hlg")}, "/m", "SD HLG"},
      {"no height", {f("/m/a.mkv", std::nullopt)}, "/m", ""},
      {"a missing file is not a version", {f("/m/a.mkv", 2160, "", "missing")}, "/m", ""},
      {"outside the folder", {f("/other/a.mkv", 2160)}, "/m", ""},
      {"an empty folder matches nothing", {f("/m/a.mkv", 2160)}, "", ""},
      {"of equal heights the later",
       {f("/m/a.mkv", 1080, "hdr10"), f("/m/b.mkv", 1080, "sdr")},
       "/m",
       "1080p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder_quality(c.files, c.folder), c.label);
  }
}

}  // namespace
}  // namespace vc::api
