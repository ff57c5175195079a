/*
 * Runs the two timing routes through the whole router against a real database and a folder on
 * disk. The fixture makes an admin, two other people and one film with an embedded subtitle and a
 * sidecar. The tests send requests as one of them, then compare the answer and, through rows(),
 * what was stored. Between them they cover which timing wins, how tracks are named and refused,
 * and what becomes of a timing when files change.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api/playback/subtitle_routes.h"
#include "api/signed_in_frame.h"
#include "base/io.h"
#include "probe/probe.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

class SubtitleTimingRoutes : public testing::SignedInFrame {
 protected:
  // The sidecar has to be on disk, since x tracks are found by looking beside the film. The
  // embedded streams come from the probe stored in the row, so the film's content does not matter.
  void SetUp() override {
    SignedInFrame::SetUp();
    admin_id_ = account("admin", true, admin_);
    kid_ = account("kid", false, kid_token_);
    other_ = account("other", false, other_token_);
    folder_ = dir_.path() + "/movies";
    std::filesystem::create_directories(folder_);
    lib_ = library("movie", folder_);
    const std::string path = folder_ + "/film.mkv";
    ASSERT_TRUE(io::write_file_atomic(path, "not really a film"));
    ASSERT_TRUE(io::write_file_atomic(folder_ + "/film.en.srt", "1\n"));
    film_ = file(lib_, path, "", 1080, 5000).id;
    probe::MediaInfo info{.container = "matroska", .duration_ms = 60000};
    info.video.push_back({.index = 0, .codec = "h264", .width = 1920, .height = 1080});
    // Index 3 on the one subtitle stream shows that s tracks go by index and not by position.
    info.subtitles.push_back({.index = 3, .codec = "subrip", .language = "en"});
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?",
                         *probe::encode(info), film_));
    frame_ = New(deps());
  }

  Sent timing(std::string method, std::string_view track, const std::string& token,
              std::string body = "") {
    TestRequest r{.method = std::move(method),
                  .target = fmt::format("/api/files/{}/subtitles/{}/timing", film_, track)};
    r.headers = {{"Authorization", "Bearer " + token}};
    // DELETE goes out with neither a body nor a content type.
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return testing::run(frame_.router->handler(), r);
  }
  // Leaves "everyone" out of the body when false, so the route's default is tested as well.
  Sent save(std::string_view track, const std::string& token, int64_t ms, bool everyone = false) {
    return timing("PUT", track, token,
                  everyone ? fmt::format(R"({{"timingMs":{},"everyone":true}})", ms)
                           : fmt::format(R"({{"timingMs":{}}})", ms));
  }
  // "user key ms" of every stored row.
  std::vector<std::string> rows() {
    auto r = q_->query_all<db::ListSubtitleTimingsRow>(
        ctx_,
        "SELECT user_id, track_key, timing_ms FROM subtitle_timing ORDER BY user_id, "
        "track_key");
    std::vector<std::string> out;
    // A shared row has no user and prints "-", as in "- s3 300".
    for (const auto& row : *r)
      out.push_back(fmt::format("{} {} {}", row.user_id ? std::to_string(*row.user_id) : "-",
                                row.track_key, row.timing_ms));
    return out;
  }

  Frame frame_;
  std::string folder_, admin_, kid_token_, other_token_;
  int64_t admin_id_ = 0, kid_ = 0, other_ = 0, lib_ = 0, film_ = 0;
};

// The steps build on each other's rows, so their order matters.
TEST_F(SubtitleTimingRoutes, OwnTimingsWinOverTheSharedOne) {
  struct Step {
    const char* name;
    std::string method;
    std::string token;
    int64_t ms;
    bool everyone;
    std::string want;  // the answer
  };
  // The kid's 0 holds against the shared 300 until the reset, which then shows 500. The admin's
  // -250 wins for the admin until the shared 500 removes it.
  const Step steps[] = {
      {"admin shares 300", "PUT", admin_, 300, true, R"({"timingMs":300,"timingShared":true})"},
      {"own 0 wins", "PUT", kid_token_, 0, false, R"({"timingMs":0,"timingShared":false})"},
      {"another sees the shared one", "DELETE", other_token_, 0, false,
       R"({"timingMs":300,"timingShared":true})"},
      {"admin's own, then shared 500 drops it", "PUT", admin_, -250, false,
       R"({"timingMs":-250,"timingShared":false})"},
      {"shared 500", "PUT", admin_, 500, true, R"({"timingMs":500,"timingShared":true})"},
      {"the kid's reset gives the shared one", "DELETE", kid_token_, 0, false,
       R"({"timingMs":500,"timingShared":true})"},
      {"shared 0 removes it", "PUT", admin_, 0, true, R"({"timingMs":0,"timingShared":false})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Sent r =
        s.method == "PUT" ? save("s3", s.token, s.ms, s.everyone) : timing("DELETE", "s3", s.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, s.want);
  }
  // Nothing is left: the kid's row went with the reset, the admin's with the shared 500, and the
  // shared one with the 0.
  EXPECT_TRUE(rows().empty());
}

TEST_F(SubtitleTimingRoutes, TracksAndRefusals) {
  struct Case {
    const char* name;
    std::string track;
    std::string token;
    bool everyone;
    int status;
    std::string detail;
  };
  // The one stream is s3 and the one sidecar x0, so s4 and x1 are the nearest misses. The last
  // case pairs a bad track with a forbidden "everyone": 403 shows that the right is checked first.
  const Case cases[] = {
      {"leading zero", "s03", kid_token_, false, 404, "no such subtitle track"},
      {"plus sign", "s+1", kid_token_, false, 404, "no such subtitle track"},
      {"minus sign", "s-1", kid_token_, false, 404, "no such subtitle track"},
      {"no number", "s", kid_token_, false, 404, "no such subtitle track"},
      {"unknown letter", "q1", kid_token_, false, 404, "no such subtitle track"},
      {"no such stream", "s4", kid_token_, false, 404, "no such subtitle track"},
      {"no second sidecar", "x1", kid_token_, false, 404, "no such subtitle track"},
      {"no online service", "d7", kid_token_, false, 404, "no such subtitle track"},
      {"everyone from a non-admin, before the track", "q1", kid_token_, true, 403,
       "only admins can save a subtitle timing for everyone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent r = save(c.track, c.token, 100, c.everyone);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(std::string(r.json().at("detail").as_string()), c.detail);
  }
  // The handler itself gives no 422, so these are turned away as bad input before it runs; the
  // second would otherwise be a 404 for its track.
  EXPECT_EQ(save("s3", kid_token_, 60001).status, 422);
  EXPECT_EQ(save(std::string(33, 's'), kid_token_, 1).status, 422);
  EXPECT_TRUE(rows().empty());
}

TEST_F(SubtitleTimingRoutes, ASidecarsTimingIsKeptByItsNameAndRowsByTheFileSize) {
  ASSERT_EQ(save("x0", kid_token_, 700).status, 200);
  EXPECT_EQ(rows(), std::vector<std::string>{fmt::format("{} x:film.en.srt 700", kid_)});
  // Another file ahead of it renumbers it; the timing follows the name.
  ASSERT_TRUE(io::write_file_atomic(folder_ + "/film.de.srt", "1\n"));
  // film.de.srt sorts ahead of film.en.srt and is x0 now, so this reset must not touch the row
  // saved under the other name.
  Sent de = timing("DELETE", "x0", kid_token_);
  ASSERT_EQ(de.status, 200);
  EXPECT_EQ(de.body, R"({"timingMs":0,"timingShared":false})");
  EXPECT_EQ(rows().size(), 1u);  // the new x0 had none; the old one is kept
  // x1 is film.en.srt by now, and its row is found by name.
  ASSERT_EQ(timing("DELETE", "x1", kid_token_).status, 200);
  EXPECT_TRUE(rows().empty());
  // The file replaced by one of another size: nothing saved applies.
  ASSERT_EQ(save("s3", kid_token_, 200).status, 200);
  // Changes the size in the row, which is what timings are compared with; the film on disk stays
  // the same.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET size = 6000 WHERE id = ?", film_));
  EXPECT_EQ(timing("DELETE", "x9", kid_token_).status, 404);
  Sent after = save("s3", other_token_, 0);
  EXPECT_EQ(after.body, R"({"timingMs":0,"timingShared":false})");
  // Saving again replaces the old row of the other size.
  ASSERT_EQ(save("s3", kid_token_, 150).body, R"({"timingMs":150,"timingShared":false})");
}

}  // namespace
}  // namespace vc::api
