/*
 * Sends requests through a frame's router to the subtitle and settings routes, with a fake
 * OpenSubtitles server standing in for the provider. The fixture stacks a settings store, a
 * client, a service and a frame on one test database, and tests build further frames for a missing
 * key, an unreachable provider or no service at all. A download needs an earlier search of the
 * same file, so most download tests search first. Beyond status and body, the tests look at stored
 * rows, files on disk, captured logs and the requests the fake received, to show what a refusal
 * did not do.
 */
#include "api/playback/subtitle_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/signed_in_frame.h"
#include "auth/media_token.h"
#include "onlinesubs/service.h"
#include "opensubtitles/fake_opensubtitles.h"
#include "preferences/preferences.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using opensubtitles::FakeOpenSubtitles;
using testing::Sent;
using testing::TestRequest;

class SubtitleRoutes : public testing::SignedInFrame {
 protected:
  // The base comes first because the helpers below use its database and context. Two files exist
  // so that tests can use a result or track of one on the other; only the first is linked to a
  // movie.
  void SetUp() override {
    SignedInFrame::SetUp();
    // Returns the account's id and fills the token passed last, so each person has both an id to
    // compare and a token to send.
    admin_id_ = account("admin", true, admin_);
    kid_ = account("kid", false, kid_token_);
    other_ = account("other", false, other_token_);
    lib_ = library("movie", "/m");
    film_ = file(lib_, "/m/film.mkv").id;
    link_movie(film_, movie(lib_, 603, "Film").id);
    second_ = file(lib_, "/m/second.mkv").id;
    // Has to be filled before make_service, which dereferences the optional.
    store_.emplace(*q_, settings::SecretBox::from_key(settings::SecretBox::Key{7}));
    client_ = make_client("test-key");
    service_ = make_service(*client_);
    frame_ = frame(*service_);
  }

  // The client talks to the fake's address. An empty key gives the client of a build that has no
  // API key.
  std::unique_ptr<opensubtitles::Client> make_client(std::string key) {
    return opensubtitles::Client::create(
        {.api_key = std::move(key),
         .user_agent = "VellumCast vtest",
         .base_url = fake_.base_url(),
         .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 1000)});
  }
  // Services made here share the fixture's database, settings store and download folder; only the
  // client differs. Settings or rows written through one are therefore visible to the next.
  std::unique_ptr<onlinesubs::Service> make_service(opensubtitles::Client& c) {
    return std::make_unique<onlinesubs::Service>(onlinesubs::Service::Options{
        .queries = *q_, .settings = *store_, .client = c, .dir = dir_.path() + "/subs"});
  }
  // Builds a second router over the same database, so one test can compare server setups. It keeps
  // the address of the service passed in, which must outlive the frame.
  Frame frame(onlinesubs::OnlineSubtitles& online) {
    testing::Deps d = deps();
    d.settings = &*store_;
    d.online_subtitles = &online;
    return New(std::move(d));
  }

  Sent call(const Frame& f, std::string method, std::string target, std::string body,
            const std::string& token) {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    // An empty token sends no Authorization header at all, which is how the cases with nobody
    // signed in are made.
    if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return testing::run(f.router->handler(), r);
  }
  // The query is appended as it is, so callers include the leading question mark.
  Sent search(int64_t file, const std::string& token, std::string query = "") {
    return call(frame_, "GET", fmt::format("/api/files/{}/subtitles/search{}", file, query), "",
                token);
  }
  Sent download(const Frame& f, int64_t file, std::string_view id, const std::string& token) {
    // The frame is a parameter because the tests without a key or service download too. The id is
    // pasted into the JSON without escaping, so it must hold no quotes or backslashes; doubled
    // braces are fmt's way to write one.
    return call(f, "POST", fmt::format("/api/files/{}/subtitles/download", file),
                fmt::format(R"({{"resultId":"{}"}})", id), token);
  }
  // Gives an empty text when the answer is no object or has no detail, so a table can expect ""
  // for a success such as the 204.
  static std::string detail(const Sent& s) {
    auto v = s.json();
    if (!v.is_object() || !v.get_object().contains("detail")) return "";
    return std::string(v.at("detail").as_string());
  }

  // Members are destroyed in reverse order, so the frame goes before the service it points to,
  // then the client, the store and the fake. Keep this order when adding members.
  FakeOpenSubtitles fake_;
  std::optional<settings::Store> store_;
  std::unique_ptr<opensubtitles::Client> client_;
  std::unique_ptr<onlinesubs::Service> service_;
  Frame frame_;
  std::string admin_, kid_token_, other_token_;
  int64_t admin_id_ = 0, kid_ = 0, other_ = 0, lib_ = 0, film_ = 0, second_ = 0;
};

TEST_F(SubtitleRoutes, SearchAnswersWithTheAttributionAndWhoMayDownload) {
  fake_.add({.file_id = 11, .language = "en", .release = "Film.1080p", .hash_match = true});
  // A second language that the request does not ask for, so a single result shows that the
  // languages were applied.
  fake_.add({.file_id = 12, .language = "pt-br"});
  Sent s = search(film_, admin_, "?languages=en");
  ASSERT_EQ(s.status, 200) << s.body;
  auto v = s.json();
  EXPECT_EQ(v.at("attribution").as_string(), "Subtitles provided by opensubtitles.com");
  EXPECT_EQ(v.at("provider").as_string(), "opensubtitles");
  EXPECT_TRUE(v.at("canDownload").as_bool());
  ASSERT_EQ(v.at("results").as_array().size(), 1u);
  // Compared as text to fix the key order too. There is no trackId, since nothing has been
  // downloaded yet, while flags that are false are still written.
  EXPECT_EQ(json::serialize(v.at("results").at(0)),
            R"({"id":"11","language":"en","release":"Film.1080p","hashMatch":true,)"
            R"("hearingImpaired":false,"forced":false,"trusted":false,"aiTranslated":false,)"
            R"("downloads":0})");
  // A search alone does not tell how many downloads are left, so the count is still unknown.
  EXPECT_EQ(json::serialize(v.at("quota")), R"({"signedIn":false,"remaining":-1})");

  // The next request follows this setting without a reload of the service, unlike the account
  // settings in the failures test.
  ASSERT_TRUE(store_->set(ctx_, onlinesubs::kDownloadsKey, "admins"));
  Sent kid = search(film_, kid_token_, "?languages=en");
  ASSERT_EQ(kid.status, 200);
  EXPECT_FALSE(kid.json().at("canDownload").as_bool());

  struct Case {
    const char* name;
    int64_t file;
    std::string token;
    int status;
  };
  const Case cases[] = {{"nobody signed in", film_, "", 401}, {"no such file", 999, admin_, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c.file, c.token).status, c.status);
  }
}

TEST_F(SubtitleRoutes, SearchLanguagesComeFromTheRequestThePersonOrTheServer) {
  preferences::UpdatePreferencesBody patch;
  patch.subtitles = preferences::UpdateSubtitlePreferences{
      .languages = std::vector<std::string>{"en-US", "pt-BR"}};
  // Saved for one person only, so the other account has no languages of its own and falls to the
  // server's.
  ASSERT_TRUE(preferences::save_preference_patch(ctx_, kid_, patch, *q_));
  ASSERT_TRUE(store_->set(ctx_, onlinesubs::kLanguagesKey, "fr"));
  struct Case {
    const char* name;
    std::string token;
    std::string query;
    std::string want;
  };
  // The first row shows the mapping: en-US is searched as en, while pt-BR keeps its region. The
  // third uses the person who has languages saved, and still expects the server's, because a list
  // was given.
  const Case cases[] = {
      {"the person's own", kid_token_, "", R"(["en","pt-br"])"},
      {"none of the person's: the server's", other_token_, "", R"(["fr"])"},
      {"given but all invalid: the server's", kid_token_, "?languages=english", R"(["fr"])"},
      {"given", kid_token_, "?languages=DE,de", R"(["de"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = search(film_, c.token, c.query);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(json::serialize(s.json().at("languages")), c.want);
  }
}

TEST_F(SubtitleRoutes, WithoutTheServiceOrAKey) {
  Frame none = frame(online_subtitles_off());
  Sent s = call(none, "GET", fmt::format("/api/files/{}/subtitles/search", film_), "", admin_);
  // A search without the service is a normal answer with available false, not an error; only
  // downloads get the 503.
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.body,
            R"({"available":false,"provider":"opensubtitles",)"
            R"("attribution":"Subtitles provided by opensubtitles.com","languages":[],)"
            R"("results":[],"canDownload":false,"quota":{"signedIn":false,"remaining":-1}})");
  // Settings shows the state a server starts with, signed out.
  Sent settings = call(none, "GET", "/api/settings", "", admin_);
  ASSERT_EQ(settings.status, 200) << settings.body;
  // Kept in a variable because the reference taken next points into it.
  const auto doc = settings.json();
  const auto& shown = doc.as_object().at("subtitles").as_object();
  EXPECT_FALSE(shown.at("available").as_bool());
  EXPECT_FALSE(shown.contains("username"));
  ASSERT_EQ(shown.at("languages").as_array().size(), 1u);
  EXPECT_EQ(shown.at("languages").as_array()[0].as_string(), "en");
  EXPECT_EQ(shown.at("downloads").as_string(), "everyone");
  auto keyless_client = make_client("");
  auto keyless = make_service(*keyless_client);
  Frame no_key = frame(*keyless);
  // No search was made, so id 1 is unknown to either frame. Getting 503 and not 404 shows that
  // availability is checked before the result is looked up.
  for (const Frame* f : {&none, &no_key}) {
    Sent d = download(*f, film_, "1", admin_);
    EXPECT_EQ(d.status, 503);
    EXPECT_EQ(detail(d), "online subtitles are not available on this server");
  }
  Sent k = call(no_key, "GET", fmt::format("/api/files/{}/subtitles/search", film_), "", admin_);
  EXPECT_FALSE(k.json().at("available").as_bool());
  // Neither the searches nor the downloads above reached the provider; without a key the service
  // stops before sending anything.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SubtitleRoutes, DownloadFailures) {
  fake_.add({.file_id = 42});
  // Makes result 42 known for the first file only, which the case with the second file depends on.
  ASSERT_EQ(search(film_, admin_, "?languages=en").status, 200);
  struct Case {
    const char* name;
    // Runs right before the case's request, to script the fake or change a setting.
    std::function<void()> before;
    int64_t file;
    std::string id;
    std::string token;
    int status;
    std::string detail;
  };
  // Cases run in order on one server, and the settings saved by the last two stay, so they come
  // last. In the second allowance case a 200 that holds a message but no link also counts as used
  // up, and its sentence must not repeat the resume time of the case before.
  const Case cases[] = {
      {"nobody signed in", [] {}, film_, "42", "", 401, "sign in required"},
      {"a result no search of this file gave", [] {}, second_, "42", admin_, 404,
       "subtitles: no such result; search again"},
      {"no such file", [] {}, 999, "42", admin_, 404, "file not found"},
      {"allowance used up, with its resume time",
       [&] {
         // The provider's refusal carries the reset time, and its hour and minute, 03:07, must
         // reappear in the sentence shown to the person.
         fake_.script("/download", {.status = 406,
                                    .body = R"({"message":"x","reset_time_utc":)"
                                            R"("2026-03-06T03:07:00Z"})"});
       },
       film_, "42", admin_, 429, "No subtitle downloads left today; they resume at 03:07 UTC."},
      {"allowance used up, no time",
       [&] { fake_.script("/download", {.status = 200, .body = R"({"message":"no"})"}); }, film_,
       "42", admin_, 429, "No subtitle downloads left today."},
      {"the link fails", [&] { fake_.script("/files/42.srt", {.status = 404, .body = "gone"}); },
       film_, "42", admin_, 502,
       "could not download the subtitle: opensubtitles: download link: HTTP 404"},
      {"the account refused",
       [&] {
         // A failed ASSERT here leaves only this lambda; the loop would go on and send the
         // request.
         ASSERT_TRUE(store_->set(ctx_, onlinesubs::kUsernameKey, "vellum"));
         ASSERT_TRUE(store_->set(ctx_, onlinesubs::kPasswordKey, "wrong"));
         // The running service takes up a changed account only when it loads its settings again.
         service_->load(ctx_);
       },
       film_, "42", admin_, 502,
       "OpenSubtitles refused the server's account; an admin can fix it in Settings › Subtitles."},
      {"kept to admins: refused before the file is read",
       [&] { ASSERT_TRUE(store_->set(ctx_, onlinesubs::kDownloadsKey, "admins")); }, 999, "42",
       kid_token_, 403, "only admins can download subtitles on this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    Sent s = download(frame_, c.file, c.id, c.token);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.detail);
  }
  // No failure left a row behind, not even the one where the provider gave a link and fetching it
  // then failed.
  EXPECT_TRUE(service_->list(ctx_, film_).empty());
}

TEST_F(SubtitleRoutes, DownloadAnswersTheTrackAndRemovalChecksWho) {
  fake_.add({.file_id = 42, .language = "en", .release = "R1"});
  ASSERT_EQ(search(film_, kid_token_, "?languages=en").status, 200);
  // The spaces around the id are deliberate: the route must still find result 42.
  Sent d = download(frame_, film_, " 42 ", kid_token_);
  ASSERT_EQ(d.status, 200) << d.body;
  const auto rows = service_->list(ctx_, film_);
  ASSERT_EQ(rows.size(), 1u);
  // Records who downloaded it, which the removal cases below depend on.
  EXPECT_EQ(rows[0].downloaded_by, kid_);
  // The public track id is "d" and the row's number, so row 3 is d3.
  const std::string track = fmt::format("d{}", rows[0].id);
  EXPECT_EQ(d.json().at("url").as_string(),
            fmt::format("/api/files/{}/subtitles/{}.vtt", film_, track));
  EXPECT_EQ(d.json().at("source").as_string(), "opensubtitles");
  EXPECT_EQ(d.json().at("release").as_string(), "R1");
  // Searching again names the track.
  EXPECT_EQ(search(film_, kid_token_, "?languages=en")
                .json()
                .at("results")
                .at(0)
                .at("trackId")
                .as_string(),
            track);

  // File and track are separate arguments so that a case can pair a track with the wrong file.
  auto del = [&](int64_t file, std::string_view t, const std::string& token) {
    return call(frame_, "DELETE", fmt::format("/api/files/{}/subtitles/{}", file, t), "", token);
  };
  struct Case {
    const char* name;
    int64_t file;
    std::string track;
    std::string token;
    int status;
    std::string detail;
  };
  // The successful removal comes last because it deletes the row the others need. The first three
  // cases use an admin, so their 404 cannot come from missing rights.
  const Case cases[] = {
      {"no d", film_, std::to_string(rows[0].id), admin_, 404, "no such downloaded subtitle"},
      {"not a number", film_, "dx", admin_, 404, "no such downloaded subtitle"},
      {"another file's row", second_, track, admin_, 404, "no such downloaded subtitle"},
      {"someone else's", film_, track, other_token_, 403,
       "only admins or whoever downloaded it can remove it"},
      {"nobody signed in", film_, track, "", 401, "sign in required"},
      {"whoever downloaded it", film_, track, kid_token_, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = del(c.file, c.track, c.token);
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.detail);
  }
  EXPECT_TRUE(service_->list(ctx_, film_).empty());
  // Removal must delete the file on disk as well as the row. The path comes from the rows read
  // before the removal.
  EXPECT_NE(::access(rows[0].path.c_str(), F_OK), 0);

  // A row nobody owns any more: admins only.
  db::InsertDownloadedSubtitleParams p{.media_file_id = film_,
                                       .provider = "opensubtitles",
                                       .provider_file_id = "77",
                                       .path = dir_.path() + "/none.srt"};
  // No downloader is set, and the path names a file that was never written. The admin's removal
  // still answers 204, so a missing file does not block it.
  const auto orphan = *q_->insert_downloaded_subtitle(ctx_, p);
  // Tried before the admin's request, which removes the row.
  EXPECT_EQ(del(film_, fmt::format("d{}", orphan.id), kid_token_).status, 403);
  EXPECT_EQ(del(film_, fmt::format("d{}", orphan.id), admin_).status, 204);
}

TEST_F(SubtitleRoutes, AMediaTokenCannotSpendTheAllowance) {
  fake_.add({.file_id = 42});
  // With the result known for this file, the token is the one thing left that can cause the
  // refusal.
  ASSERT_EQ(search(film_, admin_, "?languages=en").status, 200);
  auto media = auth_->media_token_for(ctx_, admin_);
  ASSERT_TRUE(media) << media.error().message();
  // Built by hand because call() sends its token as a Bearer header, while this one travels in the
  // query.
  TestRequest r{.method = "POST",
                .target = fmt::format("/api/files/{}/subtitles/download?access_token={}", film_,
                                      media->token),
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"resultId":"42"})"};
  EXPECT_EQ(testing::run(frame_.router->handler(), r).status, 401);
  // Filtered by path, since the search above did reach the fake; what must be missing is the
  // request that spends a download.
  EXPECT_TRUE(fake_.requests("/download").empty());
}

TEST_F(SubtitleRoutes, SettingsSaveTheAccountAndNeverShowThePassword) {
  const std::string password = "hunter2-correct";
  fake_.set_account("vellum", password);
  auto put = [&](const Frame& f, const std::string& body) {
    return call(f, "PUT", "/api/settings", body, admin_);
  };
  // The clients, services and frames are all locals declared in order of use, so each frame is
  // gone before the service it points to.
  auto keyless_client = make_client("");
  auto keyless = make_service(*keyless_client);
  Frame no_key = frame(*keyless);
  // A client whose base address is meant to refuse connections, to get a transport failure rather
  // than an answer from the provider.
  auto gone_client =
      opensubtitles::Client::create({.api_key = "k", .base_url = "http://127.0.0.1:1/api/v1"});
  auto gone = make_service(*gone_client);
  Frame unreachable = frame(*gone);
  Frame none = frame(online_subtitles_off());

  // Starts before the first save, so the log check at the end covers refused and accepted
  // passwords alike.
  testing::LogCapture logs;
  struct Case {
    const char* name;
    const Frame* frame;
    std::string body;
    int status;
    std::string detail;
  };
  // The last case sends no account at all: without the service even the downloads setting is
  // refused.
  const Case cases[] = {
      {"refused", &frame_, R"({"subtitles":{"username":"vellum","password":"nope"}})", 422,
       "OpenSubtitles refused that username and password."},
      {"no key", &no_key, R"({"subtitles":{"username":"vellum","password":"nope"}})", 503,
       "this build has no OpenSubtitles API key"},
      {"unreachable", &unreachable, R"({"subtitles":{"username":"vellum","password":"nope"}})", 502,
       ""},
      {"no service", &none, R"({"subtitles":{"downloads":"admins"}})", 503,
       "online subtitles are not available on this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = put(*c.frame, c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    // The unreachable case has no fixed detail, because the transport error's text can differ
    // between machines; only its opening is compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(s), c.detail);
    } else {
      EXPECT_TRUE(detail(s).starts_with("could not reach OpenSubtitles: ")) << s.body;
    }
    // A refused password must not be echoed in the answer.
    EXPECT_EQ(s.body.find("nope"), std::string::npos);
  }
  // The frames share one database, so this covers all the cases: an account that could not be
  // checked is not saved.
  EXPECT_TRUE(q_->get_setting(ctx_, onlinesubs::kUsernameKey).error().is(db::kNoRows));

  // Of the four languages, EN becomes en, pt-BR becomes pt-br, english is dropped and the second
  // en is a repeat, leaving two.
  Sent ok = put(frame_, fmt::format(R"({{"subtitles":{{"username":"vellum","password":"{}",)"
                                    R"("languages":["EN","pt-BR","english","en"],)"
                                    R"("downloads":"admins"}}}})",
                                    password));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Sent got = call(frame_, "GET", "/api/settings", "", admin_);
  ASSERT_EQ(got.status, 200);
  auto sub = got.json().at("subtitles");
  EXPECT_TRUE(sub.at("available").as_bool());
  EXPECT_EQ(sub.at("username").as_string(), "vellum");
  EXPECT_EQ(json::serialize(sub.at("languages")), R"(["en","pt-br"])");
  EXPECT_EQ(sub.at("downloads").as_string(), "admins");
  // The number comes from the account the fake signed in, so the service did reach the provider
  // with the new credentials.
  EXPECT_EQ(sub.at("account").at("allowedDownloads").as_int64(), 20);
  for (const Sent* s : {&ok, &got}) EXPECT_EQ(s->body.find(password), std::string::npos);
  // Read by a plain query, past the settings store, to see what the database itself holds:
  // something was saved, but not the readable password.
  const std::string raw = q_->get_setting(ctx_, onlinesubs::kPasswordKey).value_or("");
  EXPECT_FALSE(raw.empty());
  EXPECT_EQ(raw.find(password), std::string::npos);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(password), std::string::npos);
    // Attributes are searched too, since a value can be logged there without being in the message.
    for (const auto& [k, v] : line.attrs) EXPECT_EQ(v.find(password), std::string::npos) << k;
  }
  // The password went only to the service's sign-in.
  EXPECT_EQ(fake_.requests("/login").back().body,
            fmt::format(R"({{"username":"vellum","password":"{}"}})", password));
}

}  // namespace
}  // namespace vc::api
