// Questions while watching and their frames over HTTP: the order of the
// checks, a who question about an ffmpeg-made clip with subtitles beside
// it answered with two people, the frame it points to, the frame route's
// refusals, and frame grabs bounded and joined under a burst of requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "api/ai/ai_scene.h"
#include "api/ai/ai_viewing.h"
#include "api/signed_in_frame.h"
#include "base/io.h"
#include "db/queries.h"
#include "ffexec/ffexec.h"
#include "netguard/guard.h"
#include "playback/subtitles/converter.h"
#include "probe/probe.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// A gateway answering from a script on a key that may read pictures,
// recording every request.
class SceneGateway final : public ai::Gateway {
 public:
  // Gives out no key while a refusal is set, and records nothing, so a question turned away at
  // this step leaves no trace in asked().
  Result<ai::Key> ready(const Context&, const ai::Person&, std::string_view) override {
    std::lock_guard lock(mu_);
    if (!refusal_.empty()) return fail(ai::failure(refusal_));
    return key();
  }
  // The request is noted before the refusal is looked at, so even an ask that then fails shows up
  // in asked(). That order is what lets an empty asked() prove that no model was called.
  Result<ai::Reply> ask(const Context&, const ai::Person&, std::string_view feature,
                        const ai::Request& request) override {
    std::lock_guard lock(mu_);
    asked_.push_back({std::string(feature), request});
    if (!refusal_.empty()) return fail(ai::failure(refusal_, "", "", key()));
    return ai::Reply{.form = form_, .stop = "end", .key = key()};
  }
  Result<ai::Status> status(const Context&, const ai::Person&) override { return ai::off_status(); }

  // The form is handed back unchanged for each later ask until another call replaces it; the
  // gateway doesn't check it against the request's schema.
  void answer(std::string form) {
    std::lock_guard lock(mu_);
    form_ = std::move(form);
  }
  // An empty reason lifts the refusal. The reason is replaced, not added to, so a test can go
  // through several in turn.
  void refuse(std::string reason) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(reason);
  }
  // Changes the key given out from now on, not the answers: the code under test has to see from
  // the key whether to send a picture.
  void pictures(bool on) {
    std::lock_guard lock(mu_);
    pictures_ = on;
  }
  // Hands out a copy made under the lock, so a test can go through it while further requests are
  // being recorded.
  std::vector<std::pair<std::string, ai::Request>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Reads pictures_ without taking mu_, which ready() and ask() already hold when they call it.
  // The mutex isn't recursive, so locking here would deadlock.
  ai::Key key() const {
    return {.whose = "server",
            .provider = "anthropic",
            .model = "m",
            .pictures = pictures_,
            .forms = true};
  }
  // Guards the four fields below; the setters, the gateway calls and asked() take it.
  std::mutex mu_;
  std::string form_ = "{}";
  // Empty means that nothing is refused.
  std::string refusal_;
  bool pictures_ = true;
  std::vector<std::pair<std::string, ai::Request>> asked_;
};

// A signed-in server with a film library, a show library, an owner and a child account. The router
// gets its dependencies when build() runs, so a test that swaps viewing_ or tracks_ has to call
// build() again before it sends a request.
class SceneRoutesTest : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    admin_ = account("Owner", true, admin_token_);
    kid_ = account("Kid", false, kid_token_);
    movies_ = library("movie", "/movies");
    shows_ = library("tv", "/shows");
    // Made before build(), which hands this same object to the routes. Tests can then look into
    // its frame cache or fill it directly.
    viewing_ = std::make_shared<aiviewing::ViewingState>(root_.context());
    build();
  }
  // The routes go first, then the converter they may be using, and the cancel comes last to end
  // whatever still runs under the viewing state's context.
  void TearDown() override {
    frame_.reset();
    // Null unless the test made subtitles of its own.
    if (converter_) converter_->close();
    root_.cancel();
  }
  // Puts together a new router from the members as they are now and drops the one before it. The
  // gateway and the viewing state are shared pointers, so what a test sets on them later still
  // reaches the routes.
  void build() {
    Deps d = deps();
    d.net = std::shared_ptr<netguard::Guard>(
        netguard::Guard::New({*netguard::Prefix::parse("127.0.0.1/32")},
                             {*netguard::Prefix::parse("192.168.0.0/16")}, {}));
    d.ai_gateway = gateway_;
    d.ai_viewing = viewing_;
    d.scene_tracks = tracks_;
    // The logger's other half, the recorder in logged_.second, is where tests count the messages
    // written.
    d.log = logged_.first;
    frame_ = std::make_unique<Frame>(New(std::move(d)));
  }
  // Runs one request through the router's handler in this process, with no socket. An empty token
  // leaves the Authorization header out altogether, which is how the tests ask as nobody.
  Sent send(std::string method, const std::string& target, const std::string& token,
            std::string body = "", std::vector<std::pair<std::string, std::string>> extra = {}) {
    TestRequest r{.method = std::move(method), .target = target, .body = std::move(body)};
    r.headers = {{"Host", "media.example.org"},
                 {"X-Forwarded-For", "192.168.1.7"},
                 {"X-Forwarded-Proto", "https"},
                 {"Content-Type", "application/json"}};
    // Extra headers are added after the standard ones, as with the Range header of a partial
    // request.
    for (auto& h : extra) r.headers.push_back(std::move(h));
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return run(frame_->router->handler(), r);
  }
  // Gives an empty string when the body isn't an object, has no detail or has one that isn't a
  // string, so a wrong answer fails the comparison instead of throwing on the lookup.
  static std::string detail(const Sent& s) {
    const json::value v = s.json();
    const json::value* d = v.is_object() ? v.as_object().if_contains("detail") : nullptr;
    return d && d->is_string() ? std::string(d->as_string()) : "";
  }
  // The file of a film, placed at path with the duration.
  int64_t film_file(int64_t tmdb, std::string_view title, const std::string& path,
                    int64_t duration_ms) {
    const db::Movie m = movie(movies_, tmdb, title);
    const db::MediaFile f = file(movies_, path);
    link_movie(f.id, m.id);
    // The duration is written straight into the row, since file() takes only the library and the
    // path. Nothing has to exist at that path for the row to be there.
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET duration_ms = ? WHERE id = ?", duration_ms, f.id));
    // Callers get the file's id back, as the routes go by files; the film's id is kept here for
    // tests that add cast or change the film.
    movie_ids_[f.id] = m.id;
    return f.id;
  }
  // The profile path is made from the person's number, so person 10205 gets /p10205.jpg, and a
  // test can tell whose picture came back.
  void cast(int64_t movie_id, int64_t billing, int64_t person, std::string name,
            std::string character) {
    EXPECT_TRUE(q_->insert_movie_cast(ctx_, movie_id, billing, person, name, character,
                                      "/p" + std::to_string(person) + ".jpg"));
  }
  // A 12-second SDR H.264 clip of 320x180 with English subtitles beside it.
  std::string clip() {
    // The subtitles below share this file's stem and add .en, which is where the language in the
    // answer can come from.
    const std::string video = media_.file("Alien.mp4");
    auto cmd = ffexec::command(
        Context{}, "ffmpeg",
        ffexec::ffmpeg_args({"-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10:duration=12",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", video}));
    EXPECT_TRUE(cmd->run());
    // The cues start at 1, 5 and 9 seconds, so a question at second 7 has two lines behind it and
    // one ahead. The second carries italic tags, to show that markup is gone from what the model
    // reads.
    EXPECT_TRUE(
        io::write_file_atomic(media_.file("Alien.en.srt"),
                              "1\n00:00:01,000 --> 00:00:02,000\nMother, open up.\n\n"
                              "2\n00:00:05,000 --> 00:00:06,000\n<i>Dallas</i>, come in.\n\n"
                              "3\n00:00:09,000 --> 00:00:10,000\nToo late.\n\n"));
    converter_ = std::make_shared<playback::Subtitles>(
        playback::SubtitlesOptions{.ffmpeg = "ffmpeg", .dir = media_.file("cache")});
    // Sets only the member. The router already built still has the earlier source of tracks, so
    // build() has to follow a call to clip().
    tracks_ = aiviewing::scene_tracks_of(converter_, nullptr);
    return video;
  }

  // Declared first and so destroyed last: the viewing state below is made from its context.
  CancelSource root_{Context::background()};
  std::shared_ptr<SceneGateway> gateway_ = std::make_shared<SceneGateway>();
  std::shared_ptr<aiviewing::ViewingState> viewing_;
  std::shared_ptr<playback::Subtitles> converter_;
  // Films have no subtitle tracks to offer until clip() or a test puts a real source here.
  aiviewing::SceneTracksOf tracks_ = aiviewing::no_scene_tracks;
  vc::testing::TempDir media_;
  std::unique_ptr<Frame> frame_;
  // From a media file's id to the id of its film, filled by film_file().
  std::map<int64_t, int64_t> movie_ids_;
  std::pair<log::Logger, std::shared_ptr<vc::testing::LogRecorder>> logged_ =
      vc::testing::LogRecorder::make();
  int64_t admin_ = 0, kid_ = 0, movies_ = 0, shows_ = 0;
  std::string admin_token_, kid_token_;
};

// The position is off the whole second on purpose: 7321 ms is floored to 7000, which the tests
// then look for in the answer and in the frame's path.
constexpr std::string_view kWho = R"({"positionMs":7321,"question":"who"})";

TEST_F(SceneRoutesTest, ChecksComeInOrderAndAKeptFailureAsksNothing) {
  const int64_t seen = film_file(348, "Alien", "/movies/Alien.mkv", 60000);
  const int64_t hidden = film_file(999, "Secret", "/movies/Secret.mkv", 60000);
  // A file in the film library that belongs to no film and is marked as a trailer; it must be
  // answered like a file that isn't there.
  const int64_t extra = file(movies_, "/movies/Alien-trailer.mkv").id;
  EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET extra_kind = 'trailer' WHERE id = ?", extra));
  const db::Show s = show(shows_, 1399, "Thrones");
  const db::Season s1 = season(s.id, 1);
  const db::Episode e1 = episode(s1, 1), e2 = episode(s1, 2), e3 = episode(s1, 3);
  // One file holding episodes 1 and 2. Episode 3 exists but isn't linked to it, which gives the
  // table an episode id that is real and still wrong for this file.
  const int64_t two = file(shows_, "/shows/Thrones/s01e01-e02.mkv").id;
  link_episode(e1.id, two);
  link_episode(e2.id, two);
  // Hides the title with the number 999 from the child, who sends the requests in this test.
  limit(kid_, admin_, {999});
  const auto path = [](int64_t id) { return fmt::format("/api/files/{}/questions", id); };

  // Each row pairs two faults where it can, and the status tells which check came first. A gateway
  // that is off wins over a missing file (403, not 404), and a blank text wins over a hidden file
  // (422). A spent limit loses to a hidden file (404), so it can't be used to learn that the file
  // exists. An empty detail means that only the status is compared.
  struct Case {
    const char* name;
    std::string refusal;
    int64_t file;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"unavailable before the file", "off", 99999, std::string(kWho), 403, ""},
      {"unavailable before the text", "feature-off", seen, R"({"positionMs":0,"question":"own"})",
       403, ""},
      {"own text blank", "", hidden, R"({"positionMs":0,"question":"own","text":"  \n "})", 422,
       "Type or say the question"},
      {"missing file", "", 99999, std::string(kWho), 404, "file not found"},
      {"hidden file", "", hidden, std::string(kWho), 404, "file not found"},
      {"an extra", "", extra, std::string(kWho), 404, "file not found"},
      {"an episode the file lacks", "", two,
       fmt::format(R"({{"positionMs":0,"question":"who","episodeId":{}}})", e3.id), 422,
       "That episode isn't in this file"},
      {"limit and a hidden file", "limit", hidden, std::string(kWho), 404, "file not found"},
      {"a negative position", "", seen, R"({"positionMs":-1,"question":"who"})", 422, ""},
      {"a question outside the four", "", seen, R"({"positionMs":0,"question":"why"})", 422, ""},
      {"a text over 300", "", seen,
       R"({"positionMs":0,"question":"own","text":")" + std::string(301, 'a') + "\"}", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, also when empty, so that no refusal carries over from the row before.
    gateway_->refuse(c.refusal);
    const Sent got = send("POST", path(c.file), kid_token_, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(got), c.detail);
    }
    // A 403 alone could come from other checks; the body has to name the reason.
    if (c.status == 403) {
      EXPECT_NE(got.body.find("ai-unavailable"), std::string::npos);
    }
  }
  // With the refusal lifted and a file the child may see, the missing token is the only thing left
  // to cause the 401.
  gateway_->refuse("");
  EXPECT_EQ(send("POST", path(seen), "", std::string(kWho)).status, 401);

  // A spent limit on a file the person sees: failed with the failure, at
  // the floored moment, and no model asked.
  gateway_->refuse("limit");
  const Sent limited = send("POST", path(seen), kid_token_, std::string(kWho));
  ASSERT_EQ(limited.status, 200) << limited.body;
  EXPECT_EQ(limited.json().at("outcome"), "failed");
  EXPECT_EQ(limited.json().at("failure").at("reason"), "limit");
  EXPECT_EQ(limited.json().at("positionMs"), 7000);
  EXPECT_EQ(limited.json().at("people").as_array().size(), 0u);
  EXPECT_EQ(limited.json().at("madeFrom").at("lessToGoOn"), true);
  // The key is left out entirely, not sent as null.
  EXPECT_FALSE(limited.json().as_object().contains("frame"));
  EXPECT_TRUE(gateway_->asked().empty());
  // Nothing was put in the frame cache either.
  EXPECT_EQ(viewing_->frames.len(), 0u);

  // The two-episode file is the first listed episode without an id, the
  // named one with it.
  gateway_->refuse("");
  // The key now reads no pictures, so these questions go to the model as text alone.
  gateway_->pictures(false);
  gateway_->answer(R"({"context":"","people":[],"text":"They talk.","unsure":false})");
  const Sent first =
      send("POST", path(two), kid_token_, R"({"positionMs":0,"question":"happened"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().at("outcome"), "answer");
  const Sent second =
      send("POST", path(two), kid_token_,
           fmt::format(R"({{"positionMs":0,"question":"missed","episodeId":{}}})", e2.id));
  ASSERT_EQ(second.status, 200) << second.body;
  // Two requests in all: none of the refused rows above got as far as a model. The size is
  // asserted because the lines below index into the list.
  const auto asked = gateway_->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(
      asked[0].second.input.starts_with("Watching: Thrones, season 1 episode 1, \"Episode 1\"\n"))
      << asked[0].second.input;
  EXPECT_TRUE(
      asked[1].second.input.starts_with("Watching: Thrones, season 1 episode 2, \"Episode 2\"\n"))
      << asked[1].second.input;
}

TEST_F(SceneRoutesTest, AWhoQuestionAboutAClipNamesTwoPeopleOnItsFrame) {
  // Has to come before build(), which copies the track source that clip() sets.
  const std::string video = clip();
  build();
  // The length matches the 12-second clip, so seconds 7 and 11, both asked for below, lie inside
  // it.
  const int64_t id = film_file(348, "Alien", video, 12000);
  const int64_t alien = movie_ids_[id];
  // A credit with two names split by a slash. The model's answer says only Ripley, which has to be
  // matched to one of them and come back as the full credit.
  cast(alien, 0, 10205, "Sigourney Weaver", "Ellen Ripley / Ripley");
  cast(alien, 1, 4139, "Tom Skerritt", "Dallas");
  // A second film with the same person, so that alsoIn has something to list.
  const int64_t aliens = movie_with_file(movies_, 679, "Aliens").id;
  cast(aliens, 0, 10205, "Sigourney Weaver", "Ripley");
  // The model lists the person on the right first: Ripley's box starts at 0.55 of the width and
  // Dallas's at 0.05. The numbers it gives are 1 and 2 in that order.
  gateway_->answer(R"({"context":"c","people":[
      {"appearance":"in the helmet","box":{"x":0.55,"y":0.1,"width":0.3,"height":0.8},
       "clues":"She is called Ripley.","name":"Ripley","number":1,"story":"The officer."},
      {"appearance":"at the console","box":{"x":0.05,"y":0.2,"width":0.3,"height":0.7},
       "clues":"Said to.","name":"Dallas","number":2,"story":"The captain."}],
      "text":"The crew argue over the shuttle.","unsure":false})");

  const Sent got = send("POST", fmt::format("/api/files/{}/questions", id), kid_token_,
                        R"({"positionMs":7321,"question":"who","language":"en-GB"})");
  ASSERT_EQ(got.status, 200) << got.body;
  const json::value a = got.json();
  EXPECT_EQ(a.at("outcome"), "answer");
  EXPECT_EQ(a.at("positionMs"), 7000);
  EXPECT_EQ(a.at("text"), "The crew argue over the shuttle.");
  // The path carries the floored moment, 7000, not the 7321 that was asked for.
  const std::string frame = fmt::format("/api/files/{}/frames/7000.jpg", id);
  EXPECT_EQ(a.at("frame"), json::value(frame));
  // The clip's own size, so the boxes, which are fractions of the picture, can be laid over it.
  EXPECT_EQ(a.at("frameWidth"), 320);
  EXPECT_EQ(a.at("frameHeight"), 180);
  const json::array& people = a.at("people").as_array();
  ASSERT_EQ(people.size(), 2u);
  // The order is now left to right whatever the model said: Dallas at 0.05 becomes number 1 and
  // Ripley at 0.55 number 2.
  EXPECT_EQ(people[0].at("number"), 1);
  EXPECT_EQ(people[0].at("character"), "Dallas");
  EXPECT_EQ(people[0].at("actor"), "Tom Skerritt");
  EXPECT_EQ(people[1].at("number"), 2);
  EXPECT_EQ(people[1].at("character"), "Ellen Ripley / Ripley");
  EXPECT_EQ(people[1].at("personId"), 10205);
  EXPECT_EQ(people[1].at("profilePath"), "/p10205.jpg");
  EXPECT_EQ(people[1].at("story"), "The officer.");
  // One entry only: the film being watched isn't listed among the others.
  ASSERT_EQ(people[1].at("alsoIn").as_array().size(), 1u);
  EXPECT_EQ(people[1].at("alsoIn").as_array()[0].at("id"), aliens);
  const json::value& made = a.at("madeFrom");
  EXPECT_EQ(made.at("picture"), true);
  EXPECT_EQ(made.at("subtitles"), "file");
  EXPECT_EQ(made.at("subtitleLanguage"), "en");
  EXPECT_EQ(made.at("cast"), true);
  EXPECT_EQ(made.at("lessToGoOn"), false);

  const auto asked = gateway_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "scene");
  const ai::Request& r = asked[0].second;
  EXPECT_EQ(r.max_tokens, 1600);
  EXPECT_EQ(r.effort, "low");
  // The request said en-GB; the region is dropped before the model is asked.
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.schema, aiviewing::scene_form_schema());
  // Asserted first, so that a missing picture ends the test here. The two bytes checked next are
  // those that open a JPEG.
  ASSERT_GT(r.picture.size(), 2u);
  EXPECT_EQ(r.picture.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(r.instructions.find("With it comes one frame"), std::string::npos);
  EXPECT_NE(r.input.find("- Ellen Ripley / Ripley, played by Sigourney Weaver\n"
                         "- Dallas, played by Tom Skerritt\n"),
            std::string::npos)
      << r.input;
  // A 4-minute window from 0: every line up to the moment, nothing after it.
  EXPECT_NE(r.input.find("Subtitles just before the moment, by time into the file:\n"
                         "[0:01] Mother, open up.\n[0:05] Dallas, come in.\n\nQuestion: "),
            std::string::npos)
      << r.input;
  EXPECT_EQ(r.input.find("Too late."), std::string::npos);

  // The frame the answer points to, from the cache: ranges and HEAD.
  const Sent jpeg = send("GET", frame, kid_token_);
  ASSERT_EQ(jpeg.status, 200) << jpeg.body;
  EXPECT_EQ(jpeg.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(jpeg.headers.get("Cache-Control"), "private, max-age=900");
  // The viewer gets the very bytes the model saw, so the boxes fit the picture they are drawn on.
  EXPECT_EQ(jpeg.body, r.picture);
  // Both ends of a byte range count, so 0-9 is ten bytes, the same as substr(0, 10).
  const Sent part = send("GET", frame, kid_token_, "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, r.picture.substr(0, 10));
  const Sent head = send("HEAD", frame, kid_token_);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // An uncached second of the same clip is taken by the route itself.
  const Sent other = send("GET", fmt::format("/api/files/{}/frames/11000.jpg", id), kid_token_);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(other.body.starts_with("\xFF\xD8"));

  // Without a picture: no frame, no people, and a who question is unsure
  // with the whole cast.
  gateway_->pictures(false);
  const Sent text_only =
      send("POST", fmt::format("/api/files/{}/questions", id), kid_token_, std::string(kWho));
  ASSERT_EQ(text_only.status, 200) << text_only.body;
  EXPECT_EQ(text_only.json().at("outcome"), "unsure");
  EXPECT_FALSE(text_only.json().as_object().contains("frame"));
  EXPECT_EQ(text_only.json().at("people").as_array().size(), 0u);
  EXPECT_EQ(text_only.json().at("cast").as_array().size(), 2u);
  EXPECT_EQ(text_only.json().at("madeFrom").at("picture"), false);
  EXPECT_TRUE(gateway_->asked().back().second.picture.empty());

  // An answer without text is the unreadable failure.
  gateway_->answer(R"({"context":"c","people":[],"text":"  ","unsure":false})");
  const Sent blank =
      send("POST", fmt::format("/api/files/{}/questions", id), kid_token_, std::string(kWho));
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.json().at("outcome"), "failed");
  EXPECT_EQ(blank.json().at("failure").at("detail"),
            "The answer came back without what was asked for.");
  EXPECT_EQ(blank.json().at("failure").at("providerName"), "Anthropic");
}

TEST_F(SceneRoutesTest, TheFrameRouteRefusesAllElseAlike) {
  const int64_t seen = film_file(348, "Alien", "/movies/Alien.mkv", 3600000);
  const int64_t hidden = film_file(999, "Secret", "/movies/Secret.mkv", 3600000);
  const int64_t endless = film_file(550, "Endless", "/movies/Endless.mkv", 0);
  // film_file() has written 0; NULL stands for a file whose length isn't known. For such a file
  // the table expects second 0 to be served and second 1 to be refused.
  EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET duration_ms = NULL WHERE id = ?", endless));
  limit(kid_, admin_, {999});
  // A frame kept for each that passes its checks, so no ffmpeg runs.
  for (auto [file, ms] : {std::pair{seen, 3599000}, {endless, 0}, {hidden, 0}})
    viewing_->frames.set({.file = file, .ms = ms}, "\xFF\xD8kept");
  const auto at = [](int64_t file, std::string_view name) {
    return fmt::format("/api/files/{}/frames/{}", file, name);
  };
  // The film is 3600000 ms long, so 3599000 is the last whole second before its end and 3600000 is
  // already too late. 3599500 isn't a whole second, signs are refused even in front of a good
  // number, and the ending has to be exactly .jpg.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {at(seen, "3599000.jpg"), 200},     {at(endless, "0.jpg"), 200},
      {at(seen, "3599500.jpg"), 404},     {at(seen, "-1000.jpg"), 404},
      {at(seen, "3599000.jpeg"), 404},    {at(seen, "3599000"), 404},
      {at(seen, "3600000.jpg"), 404},     {at(seen, "+1000.jpg"), 404},
      {at(seen, "abc.jpg"), 404},         {at(endless, "1000.jpg"), 404},
      {at(hidden, "0.jpg"), 404},         {at(99999, "0.jpg"), 404},
      {"/api/files/x/frames/0.jpg", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Sent got = send("GET", c.target, kid_token_);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 404) {
      // The same body for each refusal, so a hidden film can't be told from a bad name or a file
      // that isn't there.
      EXPECT_EQ(got.body, "404 page not found\n");
    }
    if (c.status == 200) {
      EXPECT_EQ(got.body, "\xFF\xD8kept");
    }
  }
  // The frame is kept and the name is good, but without a sign-in even that gets a 401.
  EXPECT_EQ(send("GET", at(seen, "3599000.jpg"), "").status, 401);
}

// A stand-in ffmpeg that notes how many runs are going as it starts, takes
// a moment, and writes a tiny JPEG; or fails with two lines of errors.
std::string fake_ffmpeg(const vc::testing::TempDir& dir, bool fails) {
  const std::string path = dir.file("ffmpeg");
  std::string script = "#!/bin/sh\n";
  // Two lines, so that a test can see which of them ends up in the error message.
  if (fails) {
    script += "echo 'moov atom not found' >&2\necho 'second line' >&2\nexit 1\n";
  } else {
    // Each run makes a directory named after its own process id, appends the number of such
    // directories to the counts file and removes its own at the end. The count includes the run
    // itself, so a run that is alone writes 1. The pause of 0.2 s makes runs overlap if nothing
    // holds them back. printf writes the two opening JPEG bytes in octal.
    script += fmt::format(
        "d={}\nmkdir \"$d/run.$$\"\nls -d \"$d\"/run.* | wc -l >> \"$d/counts\"\n"
        "sleep 0.2\nrmdir \"$d/run.$$\"\nprintf '\\377\\330frame'\n",
        dir.path());
  }
  EXPECT_TRUE(io::write_file_atomic(path, script));
  // Without the execute bit the script couldn't be started as a program.
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// One number for each run that started. A file that was never written can't be opened and gives an
// empty list, which the tests read as no run at all.
std::vector<int> counts_in(const std::string& path) {
  std::ifstream in(path);
  std::vector<int> out;
  for (int n; in >> n;) out.push_back(n);
  return out;
}

TEST_F(SceneRoutesTest, TwentyRequestsAtOnceRunOneGrabPerFrameTwoAtATime) {
  vc::testing::TempDir bin;
  // Replaces the state from SetUp() with one that runs the script, and build() then gives it to
  // the routes.
  viewing_ = std::make_shared<aiviewing::ViewingState>(root_.context(), fake_ffmpeg(bin, false));
  build();
  const int64_t id = film_file(348, "Alien", "/movies/Alien.mkv", 60000);
  // Sized before the threads start: each writes only to its own place, so the vectors need no lock
  // and don't move.
  std::vector<int> statuses(20);
  std::vector<std::string> bodies(20);
  {
    // The threads are joined at the end of this block, so all results are in before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i)
      threads.emplace_back([&, i] {
        // Twenty requests for ten frames: numbers 3 and 13, for example, both ask for 3000.jpg and
        // must share one run.
        const Sent got = send(
            "GET", fmt::format("/api/files/{}/frames/{}.jpg", id, (i % 10) * 1000), kid_token_);
        statuses[i] = got.status;
        bodies[i] = got.body;
      });
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], 200);
    // The literal is in two parts because a hex escape takes in all hex digits that follow:
    // written as one, the f of frame would become part of the second byte.
    EXPECT_EQ(bodies[i],
              "\xFF\xD8"
              "frame");
  }
  const std::vector<int> counts = counts_in(bin.file("counts"));
  EXPECT_EQ(counts.size(), 10u);  // one run per second asked
  for (int n : counts) EXPECT_LE(n, 2);
  // A second ask of a kept frame runs nothing.
  EXPECT_EQ(send("GET", fmt::format("/api/files/{}/frames/3000.jpg", id), kid_token_).status, 200);
  // Still ten, so the request just above was answered without starting the script.
  EXPECT_EQ(counts_in(bin.file("counts")).size(), 10u);
}

TEST_F(SceneRoutesTest, AWaiterKeepsItsOwnDeadlineWhileBothGrabsAreBusy) {
  vc::testing::TempDir bin;
  viewing_ = std::make_shared<aiviewing::ViewingState>(root_.context(), fake_ffmpeg(bin, false));
  // This test calls scene_frame() directly, so the router isn't built again and keeps the earlier
  // viewing state.
  const int64_t id = film_file(348, "Alien", "/movies/Alien.mkv", 60000);
  const db::MediaFile row = *q_->get_media_file(ctx_, id);
  const aiviewing::SceneDeps d{.viewing = viewing_};
  {
    std::lock_guard lock(viewing_->frame_mu);
    viewing_->frame_grabs = 2;  // two grabs of other frames hold the slots
  }
  // Only the caller's context is this short. The grab runs under the viewing state, so the caller
  // giving up doesn't end it.
  CancelSource soon(ctx_, std::chrono::milliseconds(200));
  const auto waited = aiviewing::scene_frame(soon.context(), d, 5000, row);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().is(ErrorKind::DeadlineExceeded) ||
              waited.error().is(ErrorKind::Canceled))
      << waited.error().message();
  // The caller's time ran out while the grab was still waiting, so the script hasn't started.
  EXPECT_TRUE(counts_in(bin.file("counts")).empty());
  // Once a slot is free the grab that was waiting runs, and a new ask of
  // the same frame joins it.
  {
    std::lock_guard lock(viewing_->frame_mu);
    viewing_->frame_grabs = 0;
  }
  // Changing the count by hand wakes nobody; without this call the waiting grab could sleep on
  // although the slots are free.
  viewing_->frame_cv.notify_all();
  const auto joined = aiviewing::scene_frame(ctx_, d, 5000, row);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(*joined,
            "\xFF\xD8"
            "frame");
  // One run for both asks: the first caller left, but its grab went on and served the second.
  EXPECT_EQ(counts_in(bin.file("counts")).size(), 1u);
}

TEST_F(SceneRoutesTest, AGrabWaitingForASlotEndsWhenTheServerStops) {
  vc::testing::TempDir bin;
  // A source of its own under ctx_, so cancelling it stops the viewing state and leaves the
  // caller's context alive. The error at the end can then only come from the server's side.
  CancelSource server(ctx_);
  auto viewing =
      std::make_shared<aiviewing::ViewingState>(server.context(), fake_ffmpeg(bin, false));
  const int64_t id = film_file(348, "Alien", "/movies/Alien.mkv", 60000);
  const db::MediaFile row = *q_->get_media_file(ctx_, id);
  const aiviewing::SceneDeps d{.viewing = viewing};
  {
    std::lock_guard lock(viewing->frame_mu);
    viewing->frame_grabs = 2;  // both slots held by grabs of other frames
  }
  // The caller's own request goes on; only the server stops.
  auto asked =
      std::async(std::launch::async, [&] { return aiviewing::scene_frame(ctx_, d, 5000, row); });
  // The cancel must not come before the grab is under way, or the test would show a refusal to
  // start and not a wait that is cut short.
  vc::testing::eventually([&] { return viewing->frame_flights.running() == 1; });
  server.cancel();
  // Well before the grab's own 30 s limit.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto got = asked.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::Canceled)) << got.error().message();
  // The ended grab is also taken off the list of running ones; one left there would be joined by
  // the next ask for the same frame.
  EXPECT_EQ(viewing->frame_flights.running(), 0u);
  EXPECT_TRUE(counts_in(bin.file("counts")).empty());
}

TEST_F(SceneRoutesTest, AnHdr10FrameIsToneMappedAndAnEmbeddedTrackGivesItsWindow) {
  // A 10-bit HDR10-tagged HEVC clip, and an H.264 one with a mov_text track.
  const std::string hdr = media_.file("Bright.mkv"), talk = media_.file("Talk.mp4");
  // The colour tags are given twice, to the encoder for the stream and to ffmpeg for the file.
  auto hevc = ffexec::command(
      Context{}, "ffmpeg",
      ffexec::ffmpeg_args(
          {"-y",
           "-f",
           "lavfi",
           "-i",
           "testsrc2=size=640x360:rate=5:duration=4",
           "-c:v",
           "libx265",
           "-preset",
           "ultrafast",
           "-pix_fmt",
           "yuv420p10le",
           "-x265-params",
           "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc",
           "-color_primaries",
           "bt2020",
           "-color_trc",
           "smpte2084",
           "-colorspace",
           "bt2020nc",
           hdr}));
  ASSERT_TRUE(hevc->run());
  const std::string srt = media_.file("talk.srt");
  ASSERT_TRUE(io::write_file_atomic(srt,
                                    "1\n00:00:01,000 --> 00:00:02,000\nFirst words.\n\n"
                                    "2\n00:00:03,000 --> 00:00:04,000\nSecond words.\n\n"
                                    "3\n00:00:08,000 --> 00:00:09,000\nLater words.\n\n"));
  // Video comes from the first input and subtitles from the second, in that order, so the subtitle
  // track is stream 1. The track described further down relies on that index.
  auto mp4 = ffexec::command(Context{}, "ffmpeg",
                             ffexec::ffmpeg_args({"-y",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "testsrc2=size=320x180:rate=5:duration=10",
                                                  "-i",
                                                  srt,
                                                  "-map",
                                                  "0",
                                                  "-map",
                                                  "1",
                                                  "-c:v",
                                                  "libx264",
                                                  "-pix_fmt",
                                                  "yuv420p",
                                                  "-c:s",
                                                  "mov_text",
                                                  "-metadata:s:s:0",
                                                  "language=eng",
                                                  talk}));
  ASSERT_TRUE(mp4->run());

  // Rows made by hand and not stored: the functions called here work from the row they are given.
  // The moment asked for, 2000, lies inside the 4000 ms.
  db::MediaFile bright{.id = 41, .path = hdr, .duration_ms = 4000, .hdr = "hdr10"};
  aiviewing::SceneDeps d{.viewing = viewing_};
  // States that the zscale filter is there instead of probing for it, so the arguments always take
  // the tone-mapping path. The grab below then needs an ffmpeg that really has it.
  d.capabilities = [](const Context&) { return hwdevice::Capabilities{.zscale = true}; };
  const std::vector<std::string> args =
      aiviewing::scene_frame_args(2000, bright, d.capabilities(ctx_));
  // Pins the place of the filter option, as the next line reads its value right after it. An
  // argument added or removed ahead of it moves both.
  ASSERT_EQ(args[17], "-vf");
  EXPECT_NE(args[18].find(",zscale=t=linear:npl=100,"), std::string::npos) << args[18];
  const auto frame = aiviewing::scene_frame(ctx_, d, 2000, bright);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  const auto size = aiviewing::jpeg_size(*frame);
  ASSERT_TRUE(size.has_value());
  // Tone mapping changes the colours and not the size, which stays that of the clip.
  EXPECT_EQ(*size, (std::pair<int64_t, int64_t>{640, 360}));

  converter_ = std::make_shared<playback::Subtitles>(
      playback::SubtitlesOptions{.ffmpeg = "ffmpeg", .dir = media_.file("cache")});
  d.scene_tracks = aiviewing::scene_tracks_of(converter_, nullptr);
  probe::MediaInfo info;
  info.subtitles = {{.index = 1, .codec = "mov_text", .language = "eng"}};
  // The track list is given twice, decoded in info and encoded in the row, and the two have to
  // agree.
  aiviewing::Scene s{.row = {.id = 42, .path = talk, .probe = probe::encode(info).value()},
                     .info = info,
                     .ms = 5000,
                     .duration_ms = 10000};
  // The window is 240000 ms long and the moment is at 5000, so it reaches back past the start and
  // takes in the cues at 1000 and 3000. The one at 8000 comes after the moment and is left out.
  // The track's tag eng comes back as en.
  const aiviewing::SceneSubtitles got =
      aiviewing::scene_subtitles_for(ctx_, d, s, 4 * 60000, {.question = "who"}, 0);
  EXPECT_EQ(got.source, "file");
  EXPECT_EQ(got.language, "en");
  EXPECT_EQ(got.cues,
            (std::vector<aiviewing::SceneCue>{{1000, "First words."}, {3000, "Second words."}}));
}

TEST_F(SceneRoutesTest, TheSceneOfAFilmAndOfAnEpisodeInTheSecondSeason) {
  const int64_t film = film_file(348, "Alien", "/movies/Alien.mkv", 0);
  // The original title differs from the title only in case, and the list expected below has no
  // line for it.
  EXPECT_TRUE(q_->exec(ctx_,
                       "UPDATE movies SET year = 1979, original_title = 'ALIEN', tagline = 'In "
                       "space', collection_name = 'Alien Collection', crew = ? WHERE id = ?",
                       R"([{"personId":1,"name":"Ridley Scott","job":"Director"}])",
                       movie_ids_[film]));
  cast(movie_ids_[film], 0, 10205, "Sigourney Weaver", "Ripley");
  auto s = aiviewing::scene_for(ctx_, *q_, access::Viewer{}, film, 0, 754321);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->title, "Alien (1979), a film");
  // 754321 floored to the second. The duration stored for this file is 0, and that doesn't pull
  // the position back to the start.
  EXPECT_EQ(s->ms, 754000);
  EXPECT_EQ(s->kind, "movie");
  EXPECT_EQ(s->tmdb, 348);
  EXPECT_EQ(s->about, (std::vector<std::string>{"Tagline: In space", "Directed by: Ridley Scott",
                                                "Part of: Alien Collection"}));
  ASSERT_EQ(s->cast.size(), 1u);
  EXPECT_EQ(s->cast[0], (aiviewing::SceneCast{.character = "Ripley",
                                              .actor = "Sigourney Weaver",
                                              .person_id = 10205,
                                              .profile_path = "/p10205.jpg"}));

  const db::Show show_row = show(shows_, 1399, "Thrones");
  EXPECT_TRUE(q_->exec(ctx_, "UPDATE shows SET year = 2011 WHERE id = ?", show_row.id));
  const db::Season specials = season(show_row.id, 0), s1 = season(show_row.id, 1),
                   s2 = season(show_row.id, 2);
  std::vector<db::Episode> eps;
  for (int n = 1; n <= 6; ++n) eps.push_back(episode(s1, n));
  for (int n = 1; n <= 3; ++n)
    eps.push_back(episode(s2, n, n == 3 ? "The \"Wall\"" : "", "2012-04-15"));
  const db::Episode special = episode(specials, 1);
  // The second episode of season 1 gets two spaces, which must count as having no summary.
  for (const db::Episode& e : eps)
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE episodes SET overview = ? WHERE id = ?",
                         e.number == 2 && e.season_id == s1.id ? "  " : "Things happen.", e.id));
  // Linked to the last episode made, season 2 episode 3, so all the others in the list come before
  // it.
  const int64_t f = file(shows_, "/shows/Thrones/s02e03.mkv").id;
  link_episode(eps.back().id, f);
  auto ep = aiviewing::scene_for(ctx_, *q_, access::Viewer{}, f, 0, 0);
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  // Quotes inside an episode's title are escaped, so that the quotes around it still show where it
  // ends.
  EXPECT_EQ(ep->title, "Thrones, season 2 episode 3, \"The \\\"Wall\\\"\"");
  EXPECT_EQ(ep->about, (std::vector<std::string>{"The show: Thrones (2011)",
                                                 "This episode first aired: 2012-04-15"}));
  // Of the seven earlier episodes with a summary (season 1's second has a
  // blank one), the six latest.
  std::vector<std::pair<int64_t, int64_t>> before;
  for (const auto& b : ep->before) before.emplace_back(b.season_number, b.number);
  // The first episode of season 1 is the one that drops out. The rest run from oldest to latest,
  // across the border between the seasons.
  EXPECT_EQ(before, (std::vector<std::pair<int64_t, int64_t>>{
                        {1, 3}, {1, 4}, {1, 5}, {1, 6}, {2, 1}, {2, 2}}));
  const int64_t sf = file(shows_, "/shows/Thrones/s00e01.mkv").id;
  link_episode(special.id, sf);
  EXPECT_TRUE(q_->exec(ctx_, "UPDATE episodes SET overview = 'Extra.' WHERE id = ?", special.id));
  auto sp = aiviewing::scene_for(ctx_, *q_, access::Viewer{}, sf, 0, 0);
  ASSERT_TRUE(sp.has_value());
  // A special, in season 0, gets no earlier episodes, though the show has plenty with summaries.
  EXPECT_TRUE(sp->before.empty());

  // A file linked to no film and no episode still gives a scene, with a general title, no kind and
  // no cast, so questions about it can be asked.
  const int64_t loose = file(movies_, "/movies/home video.mkv").id;
  auto video = aiviewing::scene_for(ctx_, *q_, access::Viewer{}, loose, 0, 1500);
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->title, "a video file");
  EXPECT_EQ(video->kind, "");
  EXPECT_TRUE(video->cast.empty());
}

TEST_F(SceneRoutesTest, AFailedGrabIsAnsweredUnavailableAndTheQuestionGoesOnWithoutIt) {
  vc::testing::TempDir bin;
  viewing_ = std::make_shared<aiviewing::ViewingState>(root_.context(), fake_ffmpeg(bin, true));
  build();
  const int64_t id = film_file(348, "Alien", "/movies/Alien.mkv", 60000);
  const Sent got = send("GET", fmt::format("/api/files/{}/frames/1000.jpg", id), kid_token_);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "the frame could not be taken\n");
  // Exactly one message, with wording of its own; a grab that fails for a question is logged
  // differently, as the last check shows.
  EXPECT_EQ(logged_.second->count("could not take a frame for an answer"), 1);

  const db::MediaFile row = *q_->get_media_file(ctx_, id);
  const aiviewing::SceneDeps d{.viewing = viewing_};
  // Called directly to see the error itself, since the body sent over HTTP doesn't carry it. Only
  // the first of the script's two error lines is in the message.
  const auto grabbed = aiviewing::scene_frame(ctx_, d, 1000, row);
  ASSERT_FALSE(grabbed.has_value());
  EXPECT_TRUE(grabbed.error().message().ends_with(": moov atom not found"))
      << grabbed.error().message();

  // The model claims to see a person and says it is sure, although it was sent no picture.
  gateway_->answer(R"({"context":"","people":[{"appearance":"a","box":{"x":0.1,"y":0.1,)"
                   R"("width":0.5,"height":0.5},"clues":"","name":"","number":1,"story":""}],)"
                   R"("text":"Hard to say.","unsure":false})");
  const Sent asked = send("POST", fmt::format("/api/files/{}/questions", id), kid_token_,
                          R"({"positionMs":1000,"question":"who"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.json().at("madeFrom").at("picture"), false);
  // A box can't be placed without a frame, so the person is dropped, and a who question with
  // nobody named becomes unsure whatever the form says.
  EXPECT_EQ(asked.json().at("people").as_array().size(), 0u);
  EXPECT_EQ(asked.json().at("outcome"), "unsure");
  EXPECT_TRUE(gateway_->asked().back().second.picture.empty());
  EXPECT_EQ(logged_.second->count("could not take a frame for a question"), 1);
}

}  // namespace
}  // namespace vc::api
