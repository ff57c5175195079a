/*
 * Drives the segment routes through the frame's router as an admin or a child account and checks
 * both the answers and the rows left in the database. Each test starts from two files of one
 * library, puts stored segments beside them and sends requests with a bearer token. The PUT table
 * is the core: it proves that a refused body changes nothing and that one file's edits do not
 * reach the other. The last test covers the request to analyse a season, with the detector off and
 * on.
 */
#include "api/playback/segments_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "events/events.h"
#include "segments/detector.h"

namespace vc::api {
namespace {

using testing::Sent;
using testing::TestRequest;

class SegmentRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    account("admin", true, admin_);
    kid_ = account("kid", false, kid_token_);
    lib_ = library("tv", "/tv");
    file_ = file(lib_, "/tv/a.mkv").id;
    other_ = file(lib_, "/tv/b.mkv").id;
    // Thirty minutes: the bound the PUT cases test against. A segment may end at exactly 1800000,
    // but not at 1800001, and may not start at 1800000.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET duration_ms = 1800000 WHERE id = ?", file_));
  }

  // Stores a segment 60 s long, so a start of 10000 gives the "10000 70000" seen in the expected
  // rows, and returns its ID.
  int64_t row(int64_t file, std::string_view kind, int64_t start, std::string_view source,
              std::string_view state = "active") {
    EXPECT_TRUE(q_->insert_segment(ctx_, file, kind, start, start + 60'000, 0, source, 0.8));
    // The highest ID is taken to be the row just inserted; this holds because nothing else writes
    // segments meanwhile.
    const int64_t id = *q_->query_one<int64_t>(ctx_, "SELECT MAX(id) FROM media_segments");
    // The insert is given no state, so a suppressed row is made in two steps.
    if (state != "active") {
      EXPECT_TRUE(q_->set_segment_state(ctx_, state, id, file));
    }
    return id;
  }

  // An empty token means the admin, so a test names a token only when somebody else asks. The JSON
  // content type is sent only along with a body.
  Sent call(const Frame& f, std::string method, std::string target, std::string body = "",
            const std::string& token = "",
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = {{"Authorization", "Bearer " + (token.empty() ? admin_ : token)}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return testing::run(f.router->handler(), r);
  }

  // "kind start end source state" of every stored row of the file.
  std::vector<std::string> rows(int64_t file) {
    std::vector<std::string> out;
    const auto stored = q_->list_file_segments(ctx_, file);
    EXPECT_TRUE(stored.has_value());
    if (!stored) return out;
    for (const auto& r : *stored)
      out.push_back(fmt::format("{} {} {} {}{} {}", r.kind, r.start_ms, r.end_ms.value_or(0),
                                r.source, r.final ? " final" : "", r.state));
    return out;
  }

  std::string admin_, kid_token_;
  int64_t kid_ = 0, lib_ = 0, file_ = 0, other_ = 0;
};

TEST_F(SegmentRoutes, PutTable) {
  struct Case {
    const char* name;
    bool unknown_duration;
    std::string body;  // %S: the suppressed detected row, %O: the other file's row
    int status;
    std::string detail;
    // Since empty stands for "unchanged", a case cannot use it to expect that no rows are left.
    std::vector<std::string> want;  // rows afterwards; empty: as they were
  };
  // The suppressed list is required, so each refusal case carries it; otherwise its 422 could come
  // from the missing list and prove nothing about the segment.
  const std::string keep = R"(,"suppressed":[])";
  const Case cases[] = {
      {"ends where it starts", false,
       R"({"manual":[{"kind":"intro","startMs":5000,"endMs":5000}])" + keep + "}", 422,
       "segment 1 ends before it starts"},
      {"the second past the end", false,
       R"({"manual":[{"kind":"intro","startMs":0,"endMs":1800000},)"
       R"({"kind":"credits","startMs":1700000,"endMs":1800001}])" +
           keep + "}",
       422, "segment 2 lies past the end of the file"},
      {"a start at the end", false,
       R"({"manual":[{"kind":"credits","startMs":1800000,"endMs":0}])" + keep + "}", 422,
       "segment 1 lies past the end of the file"},
      {"a negative start", false,
       R"({"manual":[{"kind":"intro","startMs":-1,"endMs":0}])" + keep + "}", 422, ""},
      {"an unknown kind", false,
       R"({"manual":[{"kind":"opening","startMs":0,"endMs":1000}])" + keep + "}", 422, ""},
      {"no suppressed list", false, R"({"manual":[]})", 422, ""},
      {"up to the end, final only on credits",
       false,
       R"({"manual":[{"kind":"intro","startMs":0,"endMs":1800000,"final":true},)"
       R"({"kind":"credits","startMs":1700000,"endMs":0,"final":true}])" +
           keep + "}",
       200,
       "",
       {"intro 0 1800000 manual active", "intro 10000 70000 fingerprint active",
        "recap 100000 160000 chapter suppressed", "credits 1700000 0 manual final active"}},
      {"any start when the duration is unknown",
       true,
       R"({"manual":[{"kind":"preview","startMs":99000000,"endMs":0}])" + keep + "}",
       200,
       "",
       {"intro 10000 70000 fingerprint active", "recap 100000 160000 chapter suppressed",
        "preview 99000000 0 manual active"}},
      {"hide, and ids of others change nothing",
       false,
       R"({"manual":[],"suppressed":[%S,%O,%M,999]})",
       200,
       "",
       {"intro 10000 70000 fingerprint suppressed", "recap 100000 160000 chapter suppressed"}},
      {"hidden and shown again is shown",
       false,
       R"({"manual":[],"suppressed":[%S],"restored":[%S,%R]})",
       200,
       "",
       {"intro 10000 70000 fingerprint active", "recap 100000 160000 chapter active"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both files' rows, so that each case begins with the same four and an earlier PUT
    // cannot leak into the next.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_segments"));
    // An unknown duration is stored as NULL, not 0. With no end to compare with, even a start of
    // 99000000 is then accepted.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET duration_ms = ? WHERE id = ?",
                         c.unknown_duration ? std::optional<int64_t>{} : 1'800'000, file_));
    // The hide case sends this ID as %M. The row goes away there because the manual list is empty,
    // not because it was suppressed.
    const int64_t manual = row(file_, "intro", 0, "manual");
    const int64_t detected = row(file_, "intro", 10'000, "fingerprint");
    // %R stands for this row, hidden from the outset, so restoring it shows a real change.
    const int64_t hidden = row(file_, "recap", 100'000, "chapter", "suppressed");
    const int64_t others = row(other_, "intro", 10'000, "fingerprint");
    // Read before the request, as the value a refused PUT must leave behind.
    const auto before = rows(file_);
    std::string body = c.body;
    // Each mark is replaced until none is left. The loop ends because an ID is all digits and so
    // never contains a new mark.
    for (auto [mark, id] :
         {std::pair{"%S", detected}, {"%O", others}, {"%M", manual}, {"%R", hidden}})
      for (size_t at; (at = body.find(mark)) != std::string::npos;)
        body.replace(at, 2, std::to_string(id));
    auto f = New(deps());
    const Sent s = call(f, "PUT", fmt::format("/api/files/{}/segments", file_), body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(s.json().at("detail").as_string(), c.detail);
    }
    // In the "second past the end" case the first segment is valid, so finding the old rows here
    // shows that the whole body is checked before anything is replaced.
    EXPECT_EQ(rows(file_), c.want.empty() ? before : c.want);
    // The hide case sends this file's row ID as %O; it must stay active, as the PUT named another
    // file.
    EXPECT_EQ(rows(other_), (std::vector<std::string>{"intro 10000 70000 fingerprint active"}));
    if (s.status != 200) continue;
    // The answer is the listing read afterwards; effective never holds a
    // hidden row.
    const json::value reply = s.json();
    const auto& j = reply.as_object();
    // The expected lists hold the hidden rows too, so the answer has to report them.
    EXPECT_EQ(j.at("segments").as_array().size(), c.want.size());
    for (const auto& e : j.at("effective").as_array())
      for (const auto& st : j.at("segments").as_array())
        if (st.at("id") == e.at("id")) {
          EXPECT_EQ(st.at("state").as_string(), "active");
        }
  }
}

TEST_F(SegmentRoutes, GetListsEveryRowAndWhatPlayersGet) {
  // The rows go in out of order of importance: detected before manual, so the manual one cannot
  // win merely by coming first.
  row(file_, "intro", 10'000, "fingerprint");
  row(file_, "intro", 12'000, "manual");
  row(file_, "credits", 1'700'000, "fingerprint", "suppressed");
  auto f = New(deps());
  const Sent s = call(f, "GET", fmt::format("/api/files/{}/segments", file_));
  ASSERT_EQ(s.status, 200) << s.body;
  const auto j = s.json();
  EXPECT_EQ(j.at("durationMs").as_int64(), 1'800'000);
  ASSERT_EQ(j.at("segments").as_array().size(), 3u);
  // The listing is by start, which puts the credits at 1700000 last.
  EXPECT_EQ(j.at("segments").as_array()[2].at("state").as_string(), "suppressed");
  // Manual wins over detected of its kind; the hidden credits are not offered.
  const auto& eff = j.at("effective").as_array();
  ASSERT_EQ(eff.size(), 1u);
  EXPECT_EQ(eff[0].at("source").as_string(), "manual");

  const Sent none = call(f, "GET", "/api/files/999/segments");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json().at("detail").as_string(), "file not found");
  // The body is valid, so the 404 can only come from the file.
  EXPECT_EQ(call(f, "PUT", "/api/files/999/segments", R"({"manual":[],"suppressed":[]})").status,
            404);
}

TEST_F(SegmentRoutes, AdminsOnly) {
  auto f = New(deps());
  const std::string get = fmt::format("/api/files/{}/segments", file_);
  const std::string put_body = R"({"manual":[],"suppressed":[]})";
  // An admin who views as the child has the child's rights here, although the token is still the
  // admin's.
  const std::vector<std::pair<std::string, std::string>> view_as{
      {"X-View-As", std::to_string(kid_)}};
  EXPECT_EQ(call(f, "GET", get, "", kid_token_).status, 403);
  EXPECT_EQ(call(f, "PUT", get, put_body, kid_token_).status, 403);
  EXPECT_EQ(call(f, "GET", get, "", admin_, view_as).status, 403);
  EXPECT_EQ(call(f, "PUT", get, put_body, admin_, view_as).status, 403);
  // This test makes no show, so a 403 rather than a 404 shows that the account is checked before
  // the season.
  EXPECT_EQ(call(f, "POST", "/api/shows/1/seasons/1/detect-segments", "", kid_token_).status, 403);
}

TEST_F(SegmentRoutes, AskingForASeason) {
  const auto sh = show(lib_, 10, "Show");
  const auto one = season(sh.id, 1);
  // Season 0 really exists, so its 422 is not a missing season in disguise.
  season(sh.id, 0);
  link_episode(episode(one, 1).id, file_);
  link_episode(episode(one, 2).id, other_);
  const std::string path = fmt::format("/api/shows/{}/seasons/1/detect-segments", sh.id);

  Deps without = deps();
  // The Off form stands in for the detector, so the route needs no null check to answer 503.
  without.segment_detector = &detection_off();
  auto off = New(std::move(without));
  Sent s = call(off, "POST", path);
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.json().at("detail").as_string(), "segment detection is off");

  events::Bus bus;
  segments::Detector detector(*q_, pool_.get(), bus, {});
  Deps d = deps();
  d.segment_detector = &detector;
  auto f = New(std::move(d));
  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {fmt::format("/api/shows/{}/seasons/7/detect-segments", sh.id), 404, "season not found"},
      {"/api/shows/999/seasons/1/detect-segments", 404, "season not found"},
      {fmt::format("/api/shows/{}/seasons/0/detect-segments", sh.id), 422,
       "specials are not analysed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    s = call(f, "POST", c.path);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.json().at("detail").as_string(), c.detail);
  }
  s = call(f, "POST", path);
  ASSERT_EQ(s.status, 202) << s.body;
  // Two episodes with one file each give 2.
  EXPECT_EQ(s.json(), (json::value{{"seasonId", one.id}, {"files", 2}}));
  // Queued once: asked again, it is still waiting.
  EXPECT_EQ(call(f, "POST", path).status, 202);
  // Asking the detector directly shows what the two 202 answers hide: the second request did not
  // queue the season again.
  EXPECT_EQ(detector.request(one.id), segments::Detector::Queued::AlreadyWaiting);
}

}  // namespace
}  // namespace vc::api
