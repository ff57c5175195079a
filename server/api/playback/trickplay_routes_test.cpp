/*
 * Tests the seek-thumbnail routes with a real generator whose sheet maker is faked, so no video is
 * decoded. The fixture makes three films and runs the generator once, which gives two of them
 * sheets. The tests then ask as an admin or as a kid with limits for the manifest, the sheets, the
 * status and the reset. A second frame without a generator shows what a server that makes no
 * thumbnails answers. The last test calls the settings switch directly, without a request.
 */
#include "api/playback/trickplay_routes.h"

#include "api/frame/setting_switches.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "api/signed_in_frame.h"
#include "api/testing_frame.h"
#include "base/io.h"
#include "settings/store.h"
#include "trickplay/generator.h"
#include "trickplay/trickplay_testing.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;
using testing::Sent;
using testing::TestRequest;

class TrickplayRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    account("admin", true, admin_);
    kid_ = account("kid", false, kid_token_);
    lib_ = library("movie", "/l");
    shown_ = movie_file(10, "Shown");
    hidden_ = movie_file(11, "Hidden");
    bare_ = movie_file(12, "Bare");
    store_ = std::make_unique<settings::Store>(*q_);
    gen_ = generator();
    // Two sheets for the first two files; the third is made later.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET duration_ms = 30000 WHERE id = ?", bare_));
    // The durations must be set before this run: it makes sheets for the two long films and none
    // for the 30-second one. The version exists only afterwards, so ver_ is read last.
    ASSERT_TRUE(gen_->run_once(ctx_));
    ver_ = q_->get_trickplay(ctx_, shown_)->version;
  }

  int64_t movie_file(int64_t tmdb, std::string_view title) {
    const auto m = movie_with_file(lib_, tmdb, title);
    const int64_t id =
        *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", m.id);
    // 1,500,000 ms at one picture each 10,000 ms is 150 pictures. A sheet holds 10 by 10, so a
    // film gets two sheets, numbered 0 and 1.
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET duration_ms = 1500000, video_codec = 'h264' "
                         "WHERE id = ?",
                         id));
    return id;
  }

  // The free space is a fixed 100 GiB, so the result does not depend on the disk the tests run on.
  std::unique_ptr<trickplay::Generator> generator() {
    return std::make_unique<trickplay::Generator>(
        *q_, nullptr,
        trickplay::GeneratorOptions{
            .dir = dir_.file("trickplay"),
            .changes = &pool_->changes(),
            .free = [](const std::string&) -> Result<uint64_t> { return 100ull << 30; },
            .make_sheet =
                [](const Context&, const trickplay::SheetJob& job) {
                  // The size fits a full sheet: 10 columns of 320 and 10 rows of 180. The text at
                  // the end lets a test tell which sheet it was sent.
                  return io::write_file_atomic(job.out, trickplay::fixtures::jpeg_head(3200, 1800) +
                                                            "sheet " + std::to_string(job.sheet));
                }});
  }

  // Both kinds of frame share the database and the settings, so one test can compare a server with
  // a generator and one without. Frames with a generator also share gen_, and what a request
  // changes can be checked there.
  Frame frame(bool with_generator = true) {
    auto d = deps();
    d.settings = store_.get();
    if (with_generator)
      d.trickplay = gen_.get();
    else
      d.trickplay = &thumbnails_off();
    return testing::New(std::move(d));
  }

  // Takes the frame as an argument, because some tests ask two of them.
  Sent call(const Frame& f, std::string method, std::string target, const std::string& token,
            std::vector<std::pair<std::string, std::string>> extra = {}, std::string body = "") {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = {{"Authorization", "Bearer " + token}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return testing::run(f.router->handler(), r);
  }

  std::string sheet_url(int64_t file, std::string_view version, std::string_view sheet) {
    return fmt::format("/api/files/{}/trickplay/{}/{}", file, version, sheet);
  }

  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<trickplay::Generator> gen_;
  std::string admin_, kid_token_, ver_;
  int64_t kid_ = 0, lib_ = 0, shown_ = 0, hidden_ = 0, bare_ = 0;
};

TEST_F(TrickplayRoutes, ManifestForWhoMaySeeTheFile) {
  // 11 is the number hidden_ was made with, so the kid cannot see that film but still sees the
  // others.
  limit(kid_, 1, {11});
  const Frame f = frame();
  Sent ok = call(f, "GET", fmt::format("/api/files/{}/trickplay", shown_), kid_token_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The URL keeps a literal {sheet} for the client to fill in; the doubled braces are how fmt
  // writes single ones.
  EXPECT_EQ(ok.body, fmt::format(R"({{"intervalMs":10000,"width":320,"height":180,"columns":10,)"
                                 R"("rows":10,"count":150,"sheets":2,)"
                                 R"("url":"/api/files/{}/trickplay/{}/{{sheet}}.jpg"}})",
                                 shown_, ver_));
  struct Case {
    const char* name;
    int64_t file;
    const std::string& token;
    std::string detail;
  };
  // The first two must read alike, or the kid could tell a hidden film from one that does not
  // exist. The third is visible but has no thumbnails, so its text may differ.
  const Case cases[] = {
      {"hidden from the person", hidden_, kid_token_, "file not found"},
      {"no such file", 999, admin_, "file not found"},
      {"too short for thumbnails", bare_, admin_, "no seek thumbnails for this file yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = call(f, "GET", fmt::format("/api/files/{}/trickplay", c.file), c.token);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.json().as_object().at("detail").as_string(), c.detail) << s.body;
  }
  // Without a generator there is never a manifest.
  EXPECT_EQ(
      call(frame(false), "GET", fmt::format("/api/files/{}/trickplay", shown_), admin_).status,
      404);
}

TEST_F(TrickplayRoutes, SheetsAreServedForGoodAndEveryRefusalReadsTheSame) {
  limit(kid_, 1, {11});
  const Frame f = frame();
  const std::string etag = fmt::format("\"{}-1\"", ver_);
  // Both spellings name sheet 1 and must give the same picture and the same tag.
  for (const char* name : {"1.jpg", "001.jpg"}) {
    SCOPED_TRACE(name);
    Sent s = call(f, "GET", sheet_url(shown_, ver_, name), kid_token_);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_TRUE(s.body.ends_with("sheet 1"));
    EXPECT_EQ(s.headers.get("Content-Type"), "image/jpeg");
    EXPECT_EQ(s.headers.get("ETag"), etag);
    EXPECT_EQ(s.headers.get("Cache-Control"), "private, max-age=31536000, immutable");
  }
  // The tag holds the sheet's number, so sheet 1's tag does not match sheet 0 and the picture is
  // sent in full. The same tag on sheet 1 gives 304.
  EXPECT_EQ(call(f, "GET", sheet_url(shown_, ver_, "0.jpg"), kid_token_, {{"If-None-Match", etag}})
                .status,
            200);  // another sheet's tag
  EXPECT_EQ(call(f, "GET", sheet_url(shown_, ver_, "1.jpg"), kid_token_, {{"If-None-Match", etag}})
                .status,
            304);
  // Bytes 0 to 1 are two bytes, the marker each JPEG starts with.
  Sent part =
      call(f, "GET", sheet_url(shown_, ver_, "0.jpg"), kid_token_, {{"Range", "bytes=0-1"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "\xFF\xD8");
  Sent head = call(f, "HEAD", sheet_url(shown_, ver_, "0.jpg"), kid_token_);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // An uppercase copy of the version, to show that only the exact spelling is served.
  std::string upper = ver_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string url;
    const std::string& token;
  };
  // With sheets 0 and 1 made, 2.jpg is the first number past the end. The versions one character
  // too short and too long have the right beginning, so a match on part of the version would show
  // up here.
  const Case cases[] = {
      {"sheet = count", sheet_url(shown_, ver_, "2.jpg"), admin_},
      {"negative", sheet_url(shown_, ver_, "-1.jpg"), admin_},
      {"not a number", sheet_url(shown_, ver_, "x.jpg"), admin_},
      {"no .jpg", sheet_url(shown_, ver_, "0"), admin_},
      {"seven characters", sheet_url(shown_, ver_.substr(0, 7), "0.jpg"), admin_},
      {"nine characters", sheet_url(shown_, ver_ + "0", "0.jpg"), admin_},
      {"not hexadecimal", sheet_url(shown_, "zzzzzzzz", "0.jpg"), admin_},
      {"a path in the version", sheet_url(shown_, "..%2F..%2F", "0.jpg"), admin_},
      {"another version", sheet_url(shown_, "00000000", "0.jpg"), admin_},
      {"no such file", sheet_url(999, ver_, "0.jpg"), admin_},
      {"hidden from the person",
       sheet_url(hidden_, q_->get_trickplay(ctx_, hidden_)->version, "0.jpg"), kid_token_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = call(f, "GET", c.url, c.token);
    EXPECT_EQ(s.status, 404);
    // Comparing the whole body proves that no refusal gives its reason away.
    EXPECT_EQ(s.body, "404 page not found\n");
  }
  // A version made of digits alone has no uppercase form and would rightly be served, so the check
  // is skipped then.
  if (upper != ver_) {
    EXPECT_EQ(call(f, "GET", sheet_url(shown_, upper, "0.jpg"), admin_).status, 404);
  }
  EXPECT_EQ(call(frame(false), "GET", sheet_url(shown_, ver_, "0.jpg"), admin_).status, 404);
}

TEST_F(TrickplayRoutes, AnOldVersionIsServedUntilTheNewOneIsMade) {
  const Frame f = frame();
  // A new time makes this another version of the film, while the sheets on disk are still those of
  // the old one.
  ASSERT_TRUE(q_->exec(
      ctx_, "UPDATE media_files SET mtime = '2026-02-01T00:00:00.000Z' WHERE id = ?", shown_));
  // The manifest is held back at once, but a player that already has the old URL can go on using
  // it.
  EXPECT_EQ(call(f, "GET", fmt::format("/api/files/{}/trickplay", shown_), admin_).status, 404);
  EXPECT_EQ(call(f, "GET", sheet_url(shown_, ver_, "0.jpg"), admin_).status, 200);
  ASSERT_TRUE(gen_->run_once(ctx_));
  // The new run replaced the old sheets, so their URL ends here.
  EXPECT_EQ(call(f, "GET", sheet_url(shown_, ver_, "0.jpg"), admin_).status, 404);
  Sent m = call(f, "GET", fmt::format("/api/files/{}/trickplay", shown_), admin_);
  ASSERT_EQ(m.status, 200);
  // The new manifest must point to a new URL, because clients may keep the old pictures for a
  // year.
  EXPECT_EQ(m.body.find(ver_), std::string::npos);
}

TEST_F(TrickplayRoutes, StatusResetAndSwitchForAdmins) {
  const Frame f = frame();
  Sent s = call(f, "GET", "/api/trickplay", admin_);
  ASSERT_EQ(s.status, 200) << s.body;
  // Two files, not three: the 30-second film is left out of the count altogether. The bytes are
  // read from the database, as they depend on the sheets written.
  EXPECT_EQ(s.body, R"({"enabled":true,"files":2,"done":2,"failed":0,"pending":0,"bytes":)" +
                        std::to_string(*q_->trickplay_bytes(ctx_)) + R"(,"running":false})");
  EXPECT_EQ(call(f, "GET", "/api/trickplay", kid_token_).status, 403);
  EXPECT_EQ(call(f, "DELETE", "/api/trickplay", kid_token_).status, 403);
  // An admin who views as the kid has the kid's rights, so the admin route refuses.
  EXPECT_EQ(call(f, "GET", "/api/trickplay", admin_, {{"X-View-As", std::to_string(kid_)}}).status,
            403);

  // The settings carry the same status.
  Sent settings = call(f, "GET", "/api/settings", admin_);
  ASSERT_EQ(settings.status, 200);
  EXPECT_EQ(json::serialize(settings.json().as_object().at("trickplay")), s.body);

  Sent del = call(f, "DELETE", "/api/trickplay", admin_);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  Sent after = call(f, "GET", "/api/trickplay", admin_);
  EXPECT_EQ(after.json().as_object().at("done").as_int64(), 0);
  // The two films wait to be made again; a reset does not switch the thumbnails off.
  EXPECT_EQ(after.json().as_object().at("pending").as_int64(), 2);
  EXPECT_EQ(call(f, "GET", fmt::format("/api/files/{}/trickplay", shown_), admin_).status, 404);
  EXPECT_EQ(call(f, "GET", sheet_url(shown_, ver_, "0.jpg"), admin_).status, 404);
  // The reset clears the files from disk, not just their rows.
  EXPECT_TRUE(fs::is_empty(gen_->dir()));

  // Saving the switch stores it, then switches the generator.
  Sent off = call(f, "PUT", "/api/settings", admin_, {}, R"({"trickplayEnabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  // The setting is stored as "0", and the generator, which the frame shares with the test, is off
  // as well.
  EXPECT_EQ(*store_->get(ctx_, "trickplay.enabled", ""), "0");
  EXPECT_FALSE(gen_->enabled());
  EXPECT_FALSE(off.json().as_object().at("trickplay").as_object().at("enabled").as_bool());

  const Frame none = frame(false);
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    Sent n = call(none, method, "/api/trickplay", admin_);
    EXPECT_EQ(n.status, 503);
    EXPECT_EQ(n.json().as_object().at("detail").as_string(), "seek thumbnails are not available");
  }
  // The settings still answer without a generator; they just leave the trickplay part out.
  EXPECT_FALSE(call(none, "GET", "/api/settings", admin_).json().as_object().contains("trickplay"));
}

// Shows that the switch is stored before the generator is touched: if storing fails, the generator
// must not run in a state the settings do not hold.
TEST_F(TrickplayRoutes, ASwitchThatCannotBeStoredLeavesTheGeneratorAsItWas) {
  Status none = save_trickplay_enabled(ctx_, false, no_settings(), *gen_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "settings are not available");
  EXPECT_TRUE(gen_->enabled());
  // With its table gone the real store fails too, this time in the database and not for want of a
  // store.
  ASSERT_TRUE(q_->exec(ctx_, "DROP TABLE settings"));
  EXPECT_FALSE(save_trickplay_enabled(ctx_, false, *store_, *gen_));
  EXPECT_TRUE(gen_->enabled());
}

}  // namespace
}  // namespace vc::api
