/*
 * Drives the show track routes through the router's handler and checks both the answers and the
 * stored row. The fixture makes one user and two libraries that hold the same show under one TMDB
 * id. A single test then runs a chain of PUT steps in which each step builds on what the earlier
 * ones stored. It ends with the row itself, the DELETE route and the refusals for a missing token
 * and an unknown show.
 */
#include <gtest/gtest.h>

#include "api/playback/subtitle_routes.h"
#include "api/signed_in_frame.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

class ShowTrackRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    ann_ = account("ann", false, token_);
    const int64_t lib = library("tv", "/tv");
    show_ = show(lib, 1399, "Show").id;
    // The same show in another library shares the choice.
    copy_ = show(library("tv", "/tv2"), 1399, "Show").id;
    frame_ = New(deps());
  }
  // An empty token leaves out the Authorization header, which is how the 401 case is made.
  Sent put(int64_t show, const std::string& body, const std::string& token) {
    TestRequest r{.method = "PUT", .target = fmt::format("/api/shows/{}/tracks", show)};
    if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return testing::run(frame_.router->handler(), r);
  }
  Sent forget(int64_t show) {
    TestRequest r{.method = "DELETE", .target = fmt::format("/api/shows/{}/tracks", show)};
    r.headers = {{"Authorization", "Bearer " + token_}};
    return testing::run(frame_.router->handler(), r);
  }

  Frame frame_;
  std::string token_;
  int64_t ann_ = 0, show_ = 0, copy_ = 0;
};

TEST_F(ShowTrackRoutes, FieldsLeftOutKeepTheirValues) {
  struct Step {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // The order matters, as all steps change one row. The fifth step still expects "ja" from the
  // second, and its "fr" is dropped because off is sent with it.
  const Step steps[] = {
      {"nothing on no choice", "{}", 200, R"({"subtitlesOff":false})"},
      {"audio in capitals", R"({"audioLanguage":"JA"})", 200,
       R"({"audioLanguage":"ja","subtitlesOff":false})"},
      {"subtitles off", R"({"subtitlesOff":true})", 200,
       R"({"audioLanguage":"ja","subtitlesOff":true})"},
      {"a language turns them on", R"({"subtitleLanguage":"en"})", 200,
       R"({"audioLanguage":"ja","subtitleLanguage":"en","subtitlesOff":false})"},
      {"off after the language wins", R"({"subtitleLanguage":"fr","subtitlesOff":true})", 200,
       R"({"audioLanguage":"ja","subtitlesOff":true})"},
      {"empty audio forgets it", R"({"audioLanguage":""})", 200, R"({"subtitlesOff":true})"},
      {"und", R"({"audioLanguage":"und"})", 422, ""},
      {"not a tag", R"({"subtitleLanguage":"not a tag"})", 422, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A step whose name starts with "a " goes to the copy in the other library. Only "a language
    // turns them on" does, as "audio in capitals" has a "u" second, so renaming a step can change
    // which show it uses.
    Sent r = put(s.name[0] == 'a' && s.name[1] == ' ' ? copy_ : show_, s.body, token_);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 200) {
      EXPECT_EQ(r.body, s.want);
    } else {
      const std::string detail(r.json().at("detail").as_string());
      EXPECT_TRUE(detail == "audio languages must be BCP 47 language tags" ||
                  detail == "subtitle languages must be BCP 47 language tags")
          << detail;
    }
  }
  // The two refused steps must have changed nothing, so the row is still as "empty audio forgets
  // it" left it: off, with no subtitle language.
  auto row = q_->get_show_track_choice(ctx_, ann_, 1399);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->subtitle_off, 1);
  EXPECT_FALSE(row->subtitle_language);

  EXPECT_EQ(forget(show_).status, 204);
  EXPECT_EQ(forget(show_).status, 204);  // no choice is no error
  EXPECT_FALSE(q_->get_show_track_choice(ctx_, ann_, 1399));
  EXPECT_EQ(put(show_, "{}", "").status, 401);
  EXPECT_EQ(put(999, "{}", token_).status, 404);
  EXPECT_EQ(forget(999).status, 404);
}

}  // namespace
}  // namespace vc::api
