// A first play through the server's own wiring: the keyframe list of an
// MP4 whose index follows its media and the packager's reader of the same
// file come from one read of its sample tables, which the keyframe index
// leaves on the manager's shelf for the packager to take.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/testing_http.h"
#include "auth/service.h"
#include "base/io.h"
#include "cmd/server/test_server.h"
#include "db/catalogue_test_db.h"
#include "playback/container/lavfi_testing.h"
#include "playback/container/mp4_reader.h"
#include "probe/probe.h"

namespace vc::cmd {
namespace {

using api::testing::Sent;
using api::testing::TestRequest;

// A server of the test's own with its workers running, as serve runs
// them (the playback manager among them), over whose database the test
// files a film.
class FirstPlay : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    server_.emplace();
    use(server_->pool(), server_->queries());
  }
  // A signed-in request of the frame.
  Sent ask(const api::Frame& frame, std::string method, std::string target, std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    return api::testing::run(frame.router->handler(), r);
  }
  // The first URI of a playlist's lines that starts with prefix (a
  // segment's or a variant's when prefix is empty), resolved beside base.
  static std::string uri_in(const std::string& playlist, const std::string& base,
                            std::string_view prefix) {
    const std::string dir = base.substr(0, base.rfind('/') + 1);
    size_t at = 0;
    while (at < playlist.size()) {
      size_t end = playlist.find('\n', at);
      if (end == std::string::npos) end = playlist.size();
      std::string_view line(playlist.data() + at, end - at);
      at = end + 1;
      if (prefix.empty() && !line.empty() && line[0] != '#') return dir + std::string(line);
      if (!prefix.empty() && line.starts_with(prefix)) {
        const size_t q = line.find("URI=\"");
        if (q == std::string_view::npos) continue;
        const std::string_view rest = line.substr(q + 5);
        return dir + std::string(rest.substr(0, rest.find('"')));
      }
    }
    return "";
  }

  // First, so that it goes last.
  std::optional<api::testing::TestServer> server_;
  std::string token_;
};

TEST_F(FirstPlay, AnMp4WhoseIndexFollowsItsMediaHasItsSampleTablesReadOnce) {
  Services& s = testing::services_of(*server_);
  const std::string root = dir_.file("movies");
  std::filesystem::create_directories(root);
  const std::string path = root + "/Glass Orchard (1999).mp4";
  ASSERT_TRUE(playback::lavfi::make_film(path, 6, {"-c:v", "libx264", "-g", "48", "-c:a", "aac"}));
  {
    // As FFmpeg writes it: the index after the media.
    const std::string bytes = io::read_file(path).value();
    ASSERT_GT(bytes.rfind("moov"), bytes.find("mdat"));
  }
  const int64_t lib = library("movie", root);
  const int64_t file_id = file(lib, path).id;
  link_movie(file_id, movie(lib, 1, "Glass Orchard").id);
  probe::Prober prober;
  auto info = prober.probe(ctx_, path);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ?, duration_ms = ? WHERE id = ?",
                       *probe::encode(*info), info->duration_ms, file_id));
  auto ana = s.auth->create_user(ctx_, "ana", "correct horse battery", true);
  ASSERT_TRUE(ana) << ana.error().message();
  auto signed_in = s.auth->create_session(ctx_, ana->id, auth::Client{.kind = "device"});
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  token_ = signed_in->token;
  const api::Frame frame = api::New(server_->set());
  const playback::Mp4TableShelf& shelf = *s.playback->mp4_tables();
  const uint64_t taken = shelf.taken();

  // A profile that takes both codecs but not the container: both are
  // copied, and the server packages the file itself.
  const Sent started = ask(frame, "POST", fmt::format("/api/files/{}/playback", file_id),
                           R"({"playlist":"vod","profile":{"containers":["webm"],)"
                           R"("videoCodecs":["h264"],"audioCodecs":["aac"],"hdr":false,)"
                           R"("subtitleFormats":[]}})");
  ASSERT_EQ(started.status, 200) << started.body;
  const json::object answer = started.json().as_object();
  EXPECT_EQ(answer.at("playlist").as_string(), "vod");
  EXPECT_EQ(answer.at("mode").as_string(), "remux");
  // The keyframe list's tables went to the play's reader.
  EXPECT_EQ(shelf.taken(), taken + 1);
  EXPECT_EQ(shelf.size(), 0u);

  // And the play is served from them.
  const std::string master = std::string(answer.at("url").as_string());
  const Sent top = ask(frame, "GET", master);
  ASSERT_EQ(top.status, 200) << top.body;
  const std::string media = uri_in(top.body, master, "");
  ASSERT_FALSE(media.empty()) << top.body;
  const Sent list = ask(frame, "GET", media);
  ASSERT_EQ(list.status, 200) << list.body;
  const std::string init = uri_in(list.body, media, "#EXT-X-MAP:");
  const std::string first = uri_in(list.body, media, "");
  ASSERT_FALSE(init.empty()) << list.body;
  ASSERT_FALSE(first.empty()) << list.body;
  const Sent init_body = ask(frame, "GET", init);
  ASSERT_EQ(init_body.status, 200);
  EXPECT_EQ(init_body.body.substr(4, 4), "ftyp");
  const Sent segment = ask(frame, "GET", first);
  ASSERT_EQ(segment.status, 200);
  EXPECT_NE(segment.body.find("moof"), std::string::npos);
  EXPECT_EQ(shelf.taken(), taken + 1);
  EXPECT_EQ(ask(frame, "DELETE", "/api/playback/" + std::string(answer.at("sessionId").as_string()))
                .status,
            204);
}

}  // namespace
}  // namespace vc::cmd
