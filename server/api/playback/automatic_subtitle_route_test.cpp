/*
 * Posts to /api/files/{id}/subtitles/automatic on a complete router, with a real subtitle service
 * and activity tracker and a fake OpenSubtitles behind them. The fixture sets up one film, one
 * person who wants automatic subtitles and one open play. A test then tells the registry of that
 * play with started(), or leaves it unknown, and sends a body with automatic(). Answers are
 * checked together with the requests the fake received, which shows whether a download was spent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "activity/tracker.h"
#include "api/playback/subtitle_routes.h"
#include "api/signed_in_frame.h"
#include "auth/request_credentials.h"
#include "base/io.h"
#include "onlinesubs/service.h"
#include "opensubtitles/fake_opensubtitles.h"
#include "preferences/preferences.h"
#include "probe/probe.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

// frame_ is declared after the store, service and tracker whose raw pointers its deps carry, so it
// is destroyed before them.
class AutomaticSubtitleRoute : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    ann_ = account("ann", false, token_);
    folder_ = dir_.path() + "/movies";
    std::filesystem::create_directories(folder_);
    const int64_t lib = library("movie", folder_);
    const std::string path = folder_ + "/film.mkv";
    ASSERT_TRUE(io::write_file_atomic(path, std::string(200000, 'f')));
    film_ = file(lib, path, "", 1080, 200000).id;
    link_movie(film_, movie(lib, 603, "Film").id);
    probe::MediaInfo info{.container = "matroska", .duration_ms = 60000};
    info.video.push_back({.index = 0, .codec = "h264", .width = 1920, .height = 1080});
    // The only audio is Japanese and the file has no subtitle track of its own, while the
    // preference below asks for en-GB subtitles.
    info.audio.push_back({.index = 1, .codec = "aac", .channels = 2, .language = "ja"});
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?",
                         *probe::encode(info), film_));
    preferences::UpdatePreferencesBody patch;
    patch.subtitles = preferences::UpdateSubtitlePreferences{
        .languages = std::vector<std::string>{"en-GB"}, .mode = "on", .automatic_download = true};
    ASSERT_TRUE(preferences::save_preference_patch(ctx_, ann_, patch, *q_));

    store_.emplace(*q_);
    client_ = opensubtitles::Client::create(
        {.api_key = "k",
         .base_url = fake_.base_url(),
         .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 1000)});
    service_ = std::make_unique<onlinesubs::Service>(
        onlinesubs::Service::Options{.queries = *q_,
                                     .settings = *store_,
                                     .client = *client_,
                                     .dir = dir_.path() + "/subs",
                                     .clock = &clock_});
    tracker_ = std::make_unique<activity::Tracker>(
        activity::TrackerOptions{.queries = *q_, .clock = &clock_});
    // The service, the tracker and this registry share clock_, so one advance() ages all three.
    plays_ = std::make_shared<onlinesubs::AutomaticSubtitlePlays>(clock_);
    testing::Deps d = deps();
    d.settings = &*store_;
    d.online_subtitles = service_.get();
    d.activity = tracker_.get();
    d.automatic_subtitles = plays_;
    frame_ = New(std::move(d));

    // The tracker makes up the play id. The route wants a play that the tracker knows as well as
    // one that the registry remembers.
    auto id = tracker_->begin(
        ctx_, {.user_id = ann_, .file_id = film_, .item = {.type = "file", .item_id = film_}});
    ASSERT_TRUE(id) << id.error().message();
    play_ = *id;
    // run() compares sign-in ids, so started() has to use the public id of the session behind
    // token_; any other value would end in 409.
    sign_in_ =
        *q_->query_one<std::string>(ctx_, "SELECT public_id FROM sessions WHERE user_id = ?", ann_);
  }

  // What the play start tells the registry.
  void started(bool wanted) {
    auth::User u{.id = ann_, .name = "ann", .sign_in_id = sign_in_, .kind = "device"};
    playback::Request asked;
    asked.subtitle_mode = "auto";
    // remember() takes the person from the context and drops the wish when its user_id differs, so
    // both have to name ann.
    plays_->remember(
        auth::with_sign_in(ctx_, u, token_),
        {.file_id = film_, .play_id = play_, .wanted = wanted, .user_id = ann_, .asked = asked});
  }
  // Calls the router's handler directly, without a network. An empty token leaves the
  // Authorization header out, which makes the 401 case.
  Sent automatic(const std::string& body, const std::string& token) {
    TestRequest r{.method = "POST",
                  .target = fmt::format("/api/files/{}/subtitles/automatic", film_)};
    if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return testing::run(frame_.router->handler(), r);
  }
  // Doubled braces are fmt's escape for single ones: play "ab" gives {"playId":"ab"}. play_ is
  // read at the call, so a test that replaces it asks for the new play.
  std::string ask() { return fmt::format(R"({{"playId":"{}"}})", play_); }

  opensubtitles::FakeOpenSubtitles fake_;
  std::optional<settings::Store> store_;
  std::unique_ptr<opensubtitles::Client> client_;
  std::unique_ptr<onlinesubs::Service> service_;
  std::unique_ptr<activity::Tracker> tracker_;
  std::shared_ptr<onlinesubs::AutomaticSubtitlePlays> plays_;
  Frame frame_;
  std::string folder_, token_, play_, sign_in_;
  int64_t ann_ = 0, film_ = 0;
};

// The first three rows get one check further each time: no sign-in, then a play unknown to the
// tracker, then one the tracker knows but the registry does not.
TEST_F(AutomaticSubtitleRoute, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::string token;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"nobody signed in", ask(), "", 401, "sign in required"},
      {"no such play", R"({"playId":"0123456789abcdef"})", token_, 409,
       "this play is no longer active"},
      {"never remembered", ask(), token_, 409, "this play cannot request an automatic subtitle"},
      {"cancel of a play never remembered",
       fmt::format(R"({{"playId":"{}","cancel":true}})", play_), token_, 409,
       "this play cannot cancel an automatic subtitle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = automatic(c.body, c.token);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(std::string(s.json().at("detail").as_string()), c.detail);
  }
  // The same digits in lower case got as far as the 409 above; in upper case the id is refused as
  // malformed.
  EXPECT_EQ(automatic(R"({"playId":"0123456789ABCDEF"})", token_).status, 422);
  // The play is remembered and eligible from here on, so the downloads setting alone causes the
  // 403.
  ASSERT_TRUE(store_->set(ctx_, onlinesubs::kDownloadsKey, "admins"));
  started(true);
  Sent kept = automatic(ask(), token_);
  EXPECT_EQ(kept.status, 403);
  // A cancel works whatever the permission.
  EXPECT_EQ(automatic(fmt::format(R"({{"playId":"{}","cancel":true}})", play_), token_).status,
            200);
  // Neither the refusals nor the cancel may reach the provider, not even for a search.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AutomaticSubtitleRoute, DownloadsTheFullHashMatchInTheBaseLanguage) {
  // File 1 matches the hash and has the most downloads of the first two, but covers foreign parts
  // only. File 2 is full but does not match the hash. File 3 is both full and a match, so it has
  // to win.
  fake_.add({.file_id = 1,
             .language = "en",
             .hash_match = true,
             .foreign_parts_only = true,
             .downloads = 900});
  fake_.add({.file_id = 2, .language = "en", .hash_match = false, .downloads = 800});
  fake_.add({.file_id = 3, .language = "en", .release = "Full", .hash_match = true});
  started(true);
  Sent s = automatic(ask(), token_);
  ASSERT_EQ(s.status, 200) << s.body;
  // en-GB is searched as en; the full one beats the forced one listed first.
  EXPECT_EQ(fake_.requests("/subtitles").at(0).query.find("languages=en&"), 0u);
  ASSERT_EQ(fake_.requests("/download").size(), 1u);
  EXPECT_EQ(fake_.requests("/download")[0].body, R"({"file_id":3})");
  // The track's URL carries the id of the stored row after a "d": row 12 of file 4 would be
  // /api/files/4/subtitles/d12.vtt.
  const auto rows = service_->list(ctx_, film_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(s.json().at("track").at("url").as_string(),
            fmt::format("/api/files/{}/subtitles/d{}.vtt", film_, rows[0].id));
  // Later calls share the outcome; nothing more is spent.
  Sent again = automatic(ask(), token_);
  EXPECT_EQ(again.body, s.body);
  EXPECT_EQ(fake_.requests("/download").size(), 1u);
  // A hand choice cancels: the play's calls are refused afterwards.
  EXPECT_EQ(automatic(fmt::format(R"({{"playId":"{}","cancel":true}})", play_), token_).body, "{}");
  // The cancelled play keeps its stored track, but run() looks at eligibility first and refuses.
  EXPECT_EQ(automatic(ask(), token_).status, 409);
}

// An attempt that ends without a track is still a 200: {} when there is nothing to tell, or an
// error text to show.
TEST_F(AutomaticSubtitleRoute, OutcomesWithoutATrack) {
  struct Case {
    const char* name;
    // Runs after the tracker has begun the new play and before the route is asked. Nothing resets
    // the fake between cases, so later ones also run with the candidates and the used-up allowance
    // of earlier ones.
    std::function<void()> before;
    std::string want;
  };
  const Case cases[] = {
      {"nothing made for this file",
       [&] { fake_.add({.file_id = 5, .language = "en", .hash_match = false}); }, "{}"},
      {"the allowance used up",
       [&] {
         fake_.add({.file_id = 6, .language = "en", .hash_match = true});
         fake_.set_remaining(0);
       },
       R"({"error":"No subtitle downloads left today."})"},
      {"the search failed", [&] { fake_.script("/subtitles", {.status = 500, .body = "down"}); },
       R"({"error":"Couldn't search for an automatic subtitle."})"},
      {"automatic downloads turned off",
       [&] {
         preferences::UpdatePreferencesBody off;
         off.subtitles = preferences::UpdateSubtitlePreferences{.automatic_download = false};
         ASSERT_TRUE(preferences::save_preference_patch(ctx_, ann_, off, *q_));
       },
       "{}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh play each time (one attempt a play), past the cached search.
    clock_.advance(std::chrono::hours(25));
    auto id = tracker_->begin(
        ctx_, {.user_id = ann_, .file_id = film_, .item = {.type = "file", .item_id = film_}});
    ASSERT_TRUE(id);
    play_ = *id;
    c.before();
    // Also sweeps the play of the case before, which is done and 25 hours old against a life of
    // 12.
    started(true);
    Sent s = automatic(ask(), token_);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.body, c.want) << ++n;
  }
  // None of the four outcomes may leave a subtitle row behind.
  EXPECT_TRUE(service_->list(ctx_, film_).empty());
}

}  // namespace
}  // namespace vc::api
