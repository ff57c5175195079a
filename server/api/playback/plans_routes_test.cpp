/*
 * Posts file ids and a device profile to the planning route and checks which files get a plan, in
 * what order and with which tracks. The fixture stores two probed movies, one file that can't be
 * played, a subtitle beside the first movie and a downloaded one. It then builds a frame around an
 * online subtitle service over the same database, and requests go through that frame with a
 * signed-in user's token.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api/playback/subtitle_routes.h"
#include "api/signed_in_frame.h"
#include "base/io.h"
#include "db/track_queries.h"
#include "onlinesubs/service.h"
#include "opensubtitles/client.h"
#include "probe/probe.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

class PlanRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    account("ann", false, token_);
    folder_ = dir_.path() + "/movies";
    std::filesystem::create_directories(folder_);
    lib_ = library("movie", folder_);
    a_ = probed("a.mp4");
    b_ = probed("b.mp4");
    // Unlike the probed files, this one is neither written to disk here nor given probe data, so
    // it should get no plan.
    missing_ = file(lib_, folder_ + "/gone.mp4").id;
    // Named after a.mp4 with a language part, so it's found beside that movie and offered as x0.
    ASSERT_TRUE(io::write_file_atomic(folder_ + "/a.en.srt", "1\n"));
    db::InsertDownloadedSubtitleParams p{.media_file_id = a_,
                                         .provider = "opensubtitles",
                                         .provider_file_id = "9",
                                         .language = "en",
                                         .path = dir_.path() + "/9.srt"};
    // The row's id is kept because the plan names this subtitle "d" followed by it.
    download_ = q_->insert_downloaded_subtitle(ctx_, p)->id;
    // Kept downloads are offered even by a build without an API key.
    store_.emplace(*q_);
    client_ = opensubtitles::Client::create({});
    service_ = std::make_unique<onlinesubs::Service>(onlinesubs::Service::Options{
        .queries = *q_, .settings = *store_, .client = *client_, .dir = dir_.path()});
    testing::Deps d = deps();
    d.online_subtitles = service_.get();
    frame_ = New(std::move(d));
  }
  // Writes a one-byte file and stores made-up probe data for it: one 1080p h264 video track and
  // one English stereo aac track. The decision thus has codecs to weigh without real media.
  int64_t probed(const std::string& name) {
    const std::string path = folder_ + "/" + name;
    EXPECT_TRUE(io::write_file_atomic(path, "x"));
    const int64_t id = file(lib_, path, "", 1080, 1).id;
    probe::MediaInfo info{
        .container = "mov", .format_name = "mov,mp4,m4a,3gp,3g2,mj2", .duration_ms = 60000};
    info.video.push_back({.index = 0, .codec = "h264", .width = 1920, .height = 1080});
    info.audio.push_back({.index = 1, .codec = "aac", .channels = 2, .language = "en"});
    EXPECT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?", *probe::encode(info), id));
    return id;
  }
  Sent plans(const std::string& body) {
    TestRequest r{.method = "POST", .target = "/api/playback/plans", .body = body};
    r.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    return testing::run(frame_.router->handler(), r);
  }

  // Declared in order of need. Members are destroyed in reverse, so the frame goes before the
  // service it points to, and the service before its client and store.
  std::optional<settings::Store> store_;
  std::unique_ptr<opensubtitles::Client> client_;
  std::unique_ptr<onlinesubs::Service> service_;
  Frame frame_;
  std::string folder_, token_;
  int64_t lib_ = 0, a_ = 0, b_ = 0, missing_ = 0, download_ = 0;
};

TEST_F(PlanRoutes, EachPlayableFileOnceInOrderWithTracksOnlyWhenAsked) {
  // A fragment without outer braces, which the format strings below supply; there a doubled brace
  // prints one.
  const std::string profile = R"("profile":{"videoCodecs":["h264"],"audioCodecs":["aac"],)"
                              R"("containers":["mp4"]})";
  // Four ids go in and two plans come out: the missing file is skipped, and the second a_ adds
  // nothing.
  Sent s = plans(fmt::format(R"({{{},"fileIds":[{},{},{},{}]}})", profile, a_, missing_, b_, a_));
  ASSERT_EQ(s.status, 200) << s.body;
  const auto v = s.json();
  const auto& items = v.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("fileId").as_int64(), a_);
  EXPECT_EQ(items[1].at("fileId").as_int64(), b_);
  // Without tracks in the request, both lists are absent from the plan rather than empty.
  EXPECT_FALSE(items[0].as_object().contains("subtitles"));
  EXPECT_FALSE(items[0].as_object().contains("audioTracks"));

  Sent t = plans(fmt::format(R"({{{},"fileIds":[{}],"tracks":true}})", profile, a_));
  ASSERT_EQ(t.status, 200) << t.body;
  const auto tv = t.json();
  const auto& plan = tv.at("items").at(0);
  std::vector<std::string> ids;
  for (const auto& sub : plan.at("subtitles").as_array()) {
    ids.emplace_back(sub.at("id").as_string());
    EXPECT_FALSE(sub.as_object().contains("url"));
  }
  // The file beside the movie comes first, then the download. Neither carries a url, as no session
  // exists to serve it.
  EXPECT_EQ(ids, (std::vector<std::string>{"x0", fmt::format("d{}", download_)}));
  EXPECT_EQ(plan.at("audioTracks").as_array().size(), 1u);
  EXPECT_EQ(plans(fmt::format(R"({{{},"fileIds":[]}})", profile)).status, 422);
}

}  // namespace
}  // namespace vc::api
