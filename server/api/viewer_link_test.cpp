/*
 * Checks how a request gets its viewer and how the limits checks use that viewer. ViewerLink sends
 * requests through a real router with bearer tokens and an optional X-View-As header, and reads
 * back what the handler saw. Other tests call the conversion and visibility functions directly,
 * with a Context that carries a viewer built by access::preview. LimitsChecks extends the
 * ViewerLink fixture with more files and a show, so its SetUp depends on the accounts and the R
 * movie made there. Most checks are paired with a context without a viewer, for which nothing is
 * hidden.
 */
#include "api/frame/viewer_link.h"

#include <gtest/gtest.h>

#include "access/service.h"
#include "api/frame.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"

namespace vc::api {
namespace {

using testing::run;
using testing::Sent;
using testing::TestRequest;

// What a handler saw: the viewer's person (or "none"), the seeing-as mark,
// whether the kid's movie is visible, and the statements' viewer argument.
void echo_viewer(Request& req, ResponseWriter& w) {
  // For a kid whose id is 3, the kid's own request prints "viewer=3 as=0 arg=3", and an admin
  // seeing as that kid gets "viewer=3 as=3 arg=3". A person without limits prints "none" and 0.
  const access::Viewer v = viewer_param(req.context());
  (void)w.write(fmt::format("viewer={} as={} arg={}",
                            v.limited() ? std::to_string(v.user_id()) : std::string("none"),
                            seeing_as(req.context()), viewer_arg(req.context())));
}

// The frame built with New over the real sign-in service and limits
// service: an admin, a second admin, a limited kid and a person without
// limits, and a movie library with a G and an R movie.
class ViewerLink : public testing::SignedInFrame {
 protected:
  // The base SetUp runs first, since deps(), q_, limits_ and the library helpers belong to it. The
  // routes are added to the finished router and echo the viewer that the frame worked out.
  void SetUp() override {
    SignedInFrame::SetUp();
    frame_ = New(deps());
    frame_.router->handle("GET", "/api/who", {}, echo_viewer);
    frame_.router->handle("POST", "/api/who", {}, echo_viewer);
    // The public twin of /api/who can be called without a token, which is how the table test
    // reaches a handler with no signed-in person.
    frame_.router->handle("GET", "/api/open", {.access = Access::Public}, echo_viewer);
    owner_ = account("owner", true);
    other_admin_ = account("deputy", true);
    kid_ = account("kid", false);
    free_ = account("grown-up", false);
    const int64_t lib = library("movie", "/movies");
    rough_ = movie_with_file(lib, 110, "Rough").id;
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE movies SET content_rating = 'R' WHERE id = ?", rough_).has_value());
    // The kid is the only account given limits. The teens band stops at PG-13, so the R movie made
    // above is hidden from the kid until a title rule says otherwise.
    access::Limits teens;
    teens.rating_band = "teens";
    ASSERT_TRUE(limits_->save(ctx_, kid_, owner_, teens, 0).has_value());
  }

  // Hides the base method of the same name, which is why the call inside is qualified. It also
  // sets the session's last_seen_at to the fixture clock's time; the row is found by the SHA-256
  // of the token, because the table is keyed by the hash. The raw token is kept for call().
  int64_t account(std::string_view name, bool admin) {
    std::string token;
    const int64_t id = SignedInFrame::account(name, admin, token);
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ?",
                         db::format_time(clock_.now()), crypto::sha256_hex(token))
                    .has_value());
    tokens_[id] = token;
    return id;
  }

  // A who of 0 sends no Authorization header. An as of nullopt sends no X-View-As at all, while an
  // empty string sends the header with an empty value; the table tests both. Any other who must
  // come from account(), because operator[] would quietly insert an empty token for an unknown id.
  Sent call(int64_t who, std::string method = "GET", std::optional<std::string> as = std::nullopt,
            std::string target = "/api/who") {
    TestRequest r{.method = std::move(method), .target = std::move(target)};
    if (who != 0) r.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
    if (as) r.headers.emplace_back("X-View-As", *as);
    return run(frame_.router->handler(), r);
  }

  Frame frame_;
  // Raw session tokens by person id, filled by account().
  std::map<int64_t, std::string> tokens_;
  // Ids of the four accounts and of the R movie; 0 until SetUp has run.
  int64_t owner_ = 0, other_admin_ = 0, kid_ = 0, free_ = 0, rough_ = 0;
};

// The rows also fix the order of the checks. The kid's POST breaks two rules, not being an admin
// and not being a read, and must get the message about admins; the admin's POST gets the one about
// reading only. Seeing as another admin sets the mark but gives no viewer, since that admin has no
// limits.
TEST_F(ViewerLink, TheSeeingAsTable) {
  const std::string kid = std::to_string(kid_);
  // body_or_detail is the whole body for a 200 and the problem's detail for any other status. It
  // is not compared for a 200 to HEAD.
  struct Case {
    std::string name;
    int64_t who;
    std::string method;
    std::optional<std::string> as;
    int status;
    std::string body_or_detail;
  } cases[] = {
      {"an admin sees as themself", owner_, "GET", std::nullopt, 200, "viewer=none as=0 arg=0"},
      {"a limited person", kid_, "GET", std::nullopt, 200,
       fmt::format("viewer={0} as=0 arg={0}", kid_)},
      {"a person without limits", free_, "GET", std::nullopt, 200, "viewer=none as=0 arg=0"},
      {"zero", owner_, "GET", "0", 400, "X-View-As names a person by their id"},
      {"negative", owner_, "GET", "-3", 400, "X-View-As names a person by their id"},
      {"not a number", owner_, "GET", "abc", 400, "X-View-As names a person by their id"},
      {"empty is ignored", owner_, "GET", "", 200, "viewer=none as=0 arg=0"},
      {"a non-admin, before the method", kid_, "POST", kid, 403,
       "only an admin can see the server as someone else"},
      {"an admin's POST", owner_, "POST", kid, 403,
       "seeing the server as someone else is read-only"},
      {"an unknown id", owner_, "GET", "999", 404, "user not found"},
      {"another admin has no limits", owner_, "GET", std::to_string(other_admin_), 200,
       fmt::format("viewer=none as={} arg=0", other_admin_)},
      {"an admin sees as the kid", owner_, "HEAD", kid, 200, ""},
      {"an admin sees as the kid", owner_, "GET", kid, 200,
       fmt::format("viewer={0} as={0} arg={0}", kid_)},
  };
  for (const auto& c : cases) {
    // The method is part of the trace because two rows share a name and differ only in HEAD and
    // GET.
    SCOPED_TRACE(c.name + " " + c.method);
    Sent s = call(c.who, c.method, c.as);
    ASSERT_EQ(s.status, c.status) << s.body;
    if (c.status == 200) {
      if (c.method != "HEAD") {
        EXPECT_EQ(s.body, c.body_or_detail);
      }
      continue;
    }
    // A refusal must be a problem document whose status and title both agree with the HTTP status.
    EXPECT_EQ(s.headers.get("Content-Type"), "application/problem+json");
    const json::value doc = s.json();
    // Sent::json() gives null for a body that does not parse, so this stops the test before at()
    // is called on something that is not an object.
    ASSERT_TRUE(doc.is_object()) << s.body;
    EXPECT_EQ(doc.at("detail").as_string(), c.body_or_detail);
    EXPECT_EQ(doc.at("status").to_number<int>(), c.status);
    EXPECT_EQ(doc.at("title").as_string(), http::status_text(c.status));
  }
  // Without a signed-in person the header is ignored.
  Sent open = call(0, "GET", "abc", "/api/open");
  // The same "abc" gets a 400 when the signed-in owner sends it. Here nobody is signed in, so it
  // is not even parsed.
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "viewer=none as=0 arg=0");
}

// Each step changes the kid's limits and then sends a fresh request with the same token. A viewer
// kept from an earlier request would give the old answer and fail the next line.
TEST_F(ViewerLink, TheRequestAfterAChangeGetsTheNewViewer) {
  frame_.router->handle("GET", "/api/rough", {}, [this](Request& req, ResponseWriter& w) {
    (void)w.write(viewer_param(req.context()).movie(rough_) ? "yes" : "no");
  });
  // Returns the body, so a refused request shows up as a problem document, equal to neither "yes"
  // nor "no".
  auto sees_rough = [&](int64_t who, std::optional<std::string> as = std::nullopt) {
    return call(who, "GET", as, "/api/rough").body;
  };
  EXPECT_EQ(sees_rough(kid_), "no");
  EXPECT_EQ(sees_rough(owner_, std::to_string(kid_)), "no");
  // 110 is the number the movie was created with in SetUp, not its row id. Allowing the title wins
  // over the teens band that hides an R movie.
  ASSERT_TRUE(limits_->set_title(ctx_, kid_, owner_, "movie", 110, "allow").has_value());
  EXPECT_EQ(sees_rough(kid_), "yes");
  ASSERT_TRUE(limits_->set_title(ctx_, kid_, owner_, "movie", 110, "hide").has_value());
  EXPECT_EQ(sees_rough(kid_), "no");
  // With the limits gone the hide rule goes too, so the kid sees the movie like anyone without
  // limits.
  ASSERT_TRUE(limits_->remove(ctx_, kid_).has_value());
  EXPECT_EQ(sees_rough(kid_), "yes");
}

// The failure must close the door for a limited person, with a 500 instead of an unlimited view,
// and leave everyone else working.
TEST_F(ViewerLink, AFailingLimitsServiceAnswers500) {
  auto broken = std::make_unique<access::Service>(
      *q_, log::Logger(nullptr),
      [](const Context&, access::LibraryReads) -> Result<access::Library> {
        // Stands in for reading the library. The owner's 200 at the end shows that a request from
        // an admin does not depend on it.
        return fail(Error::internal("disk I/O error"));
      });
  Deps d = deps();
  // Deps takes a raw pointer, so broken has to outlive the frame; being declared before f, it is
  // destroyed after it.
  d.access = broken.get();
  Frame f = New(std::move(d));
  f.router->handle("GET", "/api/who", {}, echo_viewer);
  // Must exist before the request runs, because it only receives records logged during its
  // lifetime.
  testing::LogCapture logs;
  Sent s = run(
      f.router->handler(),
      TestRequest{.target = "/api/who", .headers = {{"Authorization", "Bearer " + tokens_[kid_]}}});
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.json().at("status").to_number<int>(), 500);
  auto lines = logs.with_message("limits: reading what a person can see failed");
  // Asserted before lines[0] is read. Exactly one line is expected for the one failed request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("user"), std::to_string(kid_));
  // People without limits and admins are not held up by it.
  EXPECT_EQ(run(f.router->handler(),
                TestRequest{.target = "/api/who",
                            .headers = {{"Authorization", "Bearer " + tokens_[owner_]}}})
                .status,
            200);
}

// Covers the step from the wire record to access::Limits: how folder ticks combine, when rating
// lists are set, and which message wins when several fields are wrong.
TEST(LimitsWireForm, RequestConversion) {
  // The folders that exist. Ids outside this list, such as 7 and 9, show what happens to ids the
  // server does not know.
  const int64_t folders[] = {1, 2, 3};
  // When error is set, the three expected values after it are not looked at. A rating list of
  // nullopt means no limit on that kind of title.
  struct Case {
    std::string name;
    UserLimits in;
    std::string error;  // "" when it converts
    std::map<int64_t, bool> ticks;
    access::RatingList movies;
    access::RatingList shows;
  };
  const std::vector<std::string> g_pg = {"G", "PG"};
  const std::vector<std::string> teens_movies = {"G", "PG", "PG-13"};
  const std::vector<std::string> teens_shows = {"TV-Y", "TV-Y7", "TV-G", "TV-PG", "TV-14"};
  // In the first row, known folders that are not undecided start as false, which leaves 1 and 2
  // out and puts 3 in. The chosen ids are then set to true, adding 1 and 7. So 1 ends up ticked
  // although it is also listed as undecided, 2 has no entry, and the unknown 9 leaves no trace.
  Case cases[] = {
      {"two passes of folder ticks",
       {.all_folders = false, .folder_ids = {1, 7}, .undecided_folder_ids = {2, 1, 9}},
       "",
       {{1, true}, {3, false}, {7, true}},
       std::nullopt,
       std::nullopt},
      {"every folder ignores both lists",
       {.all_folders = true, .folder_ids = {1}, .undecided_folder_ids = {2}},
       "",
       {},
       std::nullopt,
       std::nullopt},
      {"teens ignores the highest ratings",
       {.rating_band = "teens", .highest_movie_rating = "R"},
       "",
       {},
       teens_movies,
       teens_shows},
      {"custom up to PG, TV unlimited",
       {.rating_band = "custom", .highest_movie_rating = "PG"},
       "",
       {},
       g_pg,
       std::nullopt},
      {"maxQuality is checked first",
       {.max_quality = "8K", .rating_band = "tweens"},
       "maxQuality is SD, 720p, 1080p or 4K"},
      {"an unknown band",
       {.rating_band = "tweens"},
       "ratingBand is littleKids, olderKids, teens or custom"},
      {"the movie rating before the TV rating",
       {.rating_band = "custom", .highest_movie_rating = "TV-Y", .highest_show_rating = "R"},
       "highestMovieRating is one of G, PG, PG-13, R, NC-17"},
      {"a TV rating off its scale",
       {.rating_band = "custom", .highest_show_rating = "PG"},
       "highestShowRating is one of TV-Y, TV-Y7, TV-G, TV-PG, TV-14, TV-MA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = to_limits(folders, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(l.has_value());
      // A rejected record must carry a Problem and not a bare error, so that the client gets a 422
      // with a detail naming the field.
      const Problem* p = as_problem(l.error());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->status, 422);
      EXPECT_EQ(p->detail, c.error);
      continue;
    }
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ(l->folders, c.ticks);
    EXPECT_EQ(l->movie_ratings, c.movies);
    EXPECT_EQ(l->show_ratings, c.shows);
  }
  // convert_above is kept only together with a max_quality. Alone it has no height to convert down
  // to and comes back false.
  auto convert = to_limits(folders, {.convert_above = true});
  EXPECT_FALSE(convert->convert_above);
  EXPECT_TRUE(to_limits(folders, {.max_quality = "720p", .convert_above = true})->convert_above);
  // An unset live_tv counts as allowed; only an explicit false turns it off.
  EXPECT_TRUE(to_limits(folders, {})->live_tv);
  EXPECT_FALSE(to_limits(folders, {.live_tv = false})->live_tv);
}

// Follows limits from the wire and back again, then checks which HTTP problem each error becomes.
TEST_F(ViewerLink, ReplyConversionAndErrors) {
  access::Library lib = *access::load_library(ctx_, *q_);
  // Replaces the loaded folders so that ids 1 to 3 exist for the conversion back.
  lib.folders = {{1, 1, "/movies"}, {2, 1, "/b"}, {3, 1, "/c"}};
  // Movie 110 appears twice, once hidden and once allowed. Neither conversion merges the two, so
  // three titles are expected below.
  access::Limits l = *to_limits(std::vector<int64_t>{1, 2, 3},
                                {.all_folders = false,
                                 .folder_ids = {1},
                                 .undecided_folder_ids = {2},
                                 .rating_band = "custom",
                                 .highest_movie_rating = "PG",
                                 .titles = {{.type = "show", .tmdb_id = 5, .allow = true},
                                            {.type = "movie", .tmdb_id = 110, .allow = false},
                                            {.type = "movie", .tmdb_id = 110, .allow = true}}});
  l.saved_by = owner_;
  UserLimits back = from_limits(ctx_, *q_, l, lib);
  EXPECT_EQ(back.folder_ids, (std::vector<int64_t>{1}));
  EXPECT_EQ(back.undecided_folder_ids, (std::vector<int64_t>{2}));
  // The highest rating is worked out from the stored list: {G, PG} gives back "PG". Shows have no
  // list, which comes back as an empty string.
  EXPECT_EQ(back.highest_movie_rating, "PG");
  EXPECT_EQ(back.highest_show_rating, "");
  // Limits store the saver's id, while the reply carries the name.
  EXPECT_EQ(back.saved_by, "owner");
  EXPECT_EQ(back.live_tv, std::optional<bool>(true));
  // Allowed first, each group by title; a title not in the library has no id.
  ASSERT_EQ(back.titles.size(), 3u);
  EXPECT_EQ(back.titles[0].type, "show");
  EXPECT_FALSE(back.titles[0].id.has_value());
  // Both entries for 110 find the movie "Rough". The allowed one sorts into the first group beside
  // the show, and the hidden one comes last.
  EXPECT_EQ(back.titles[1].title, std::optional<std::string>("Rough"));
  EXPECT_TRUE(back.titles[1].allow);
  EXPECT_FALSE(back.titles[2].allow);

  // A save based on outdated limits answers 409 with a type of its own, so a client can tell it
  // from the other conflicts.
  Error stale = limits_save_error(Error(access::kLimitsChanged));
  ASSERT_NE(as_problem(stale), nullptr);
  EXPECT_EQ(as_problem(stale)->status, 409);
  EXPECT_EQ(as_problem(stale)->type, problem_type("limits-changed"));
  EXPECT_EQ(as_problem(limits_save_error(Error(access::kAdminLimited)))->detail,
            "admins can't be limited: an admin manages everything");
  // An unknown person is a 404, an admin is a 409 because admins cannot be limited, and an
  // ordinary person is returned.
  EXPECT_EQ(as_problem(limited_person(ctx_, *q_, 999).error())->status, 404);
  EXPECT_EQ(as_problem(limited_person(ctx_, *q_, owner_).error())->status, 409);
  EXPECT_TRUE(limited_person(ctx_, *q_, kid_).has_value());
  access::Limits gone;
  gone.all_folders = false;
  // Only ticked folders have to exist. Folder 404 is ticked and unknown, which makes a 422; an
  // unticked unknown folder such as 405 is accepted on its own.
  gone.folders = {{404, true}, {405, false}};
  EXPECT_EQ(as_problem(folders_exist(ctx_, *q_, gone).error())->status, 422);
  gone.folders = {{405, false}};
  EXPECT_TRUE(folders_exist(ctx_, *q_, gone).has_value());
}

// The caller's own cap type: cap_to_viewer needs just these two members. 0 means that no cap was
// asked for.
struct Caps {
  int64_t max_width = 0;
  int64_t max_height = 0;
};

// Checks the quality caps, the lookup by file id, the chunked reads and the browse filter, with
// viewers made by preview() so that no limits need saving.
TEST_F(ViewerLink, MediaChecks) {
  // Height first, then the 16:9 width; 480 rounds up to the even 854.
  const std::pair<int64_t, int64_t> widths[] = {
      {2160, 3840}, {1080, 1920}, {720, 1280}, {480, 854}};
  for (auto [h, w] : widths) {
    SCOPED_TRACE(h);
    EXPECT_EQ(access::capped_width(h), w);
  }
  access::Limits l;
  l.max_quality = "720p";
  l.convert_above = true;
  access::Library lib = *access::load_library(ctx_, *q_);
  // with_viewer returns a new context. ctx_ itself stays without a viewer and serves as the
  // unlimited side of the comparisons.
  Context limited = access::with_viewer(ctx_, access::preview(kid_, l, lib));
  // The source is 1080 high and the viewer may have 720, so a request without caps comes back as
  // 1280x720.
  Caps capped = cap_to_viewer(limited, 1080, Caps{});
  EXPECT_EQ(capped.max_height, 720);
  EXPECT_EQ(capped.max_width, 1280);
  // A request already below the viewer's limit keeps its own smaller caps; the limit never raises
  // them.
  Caps lower = cap_to_viewer(limited, 1080, Caps{.max_width = 640, .max_height = 480});
  EXPECT_EQ(lower.max_height, 480);
  EXPECT_EQ(lower.max_width, 640);
  EXPECT_EQ(cap_to_viewer(limited, 0, Caps{}).max_height, 0);  // unknown height: never capped

  // Without a viewer nothing is read: an id that does not exist is seen.
  EXPECT_TRUE(file_seen_by_id(ctx_, *q_, 987654));
  EXPECT_FALSE(file_seen_by_id(limited, *q_, 987654));

  std::vector<size_t> slices;
  // 1801 is two full chunks of 900 and one id over, which tests both the chunk size and the short
  // last chunk. The ids are all zero, as only the slice sizes count.
  std::vector<int64_t> ids(1801);
  ASSERT_TRUE(in_chunks(ids, [&](std::span<const int64_t> s) -> Status {
                slices.push_back(s.size());
                return ok();
              }).has_value());
  EXPECT_EQ(slices, (std::vector<size_t>{900, 900, 1}));

  struct Card {
    std::string kind;
    int64_t id;
  };
  // The R movie and the person card are dropped for the teen. The unmatched card stays, since
  // these limits do not hide unrated titles.
  std::vector<Card> cards = {{"unmatched", 0}, {"movie", rough_}, {"person", 1}};
  access::Limits teens;
  teens.rating_band = "teens";
  // to_limits would derive this list from the band. These limits are written by hand, so it has to
  // be set here.
  teens.movie_ratings = access::band_lists("teens")->movies;
  Context kid = access::with_viewer(ctx_, access::preview(kid_, teens, lib));
  auto kept = browse_items_in_limits(kid, cards);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].kind, "unmatched");
  EXPECT_EQ(browse_items_in_limits(ctx_, cards).size(), 3u);
}

}  // namespace
}  // namespace vc::api

namespace vc::api {
namespace {

// The checks that read the database, over a movie library (a G and an R
// movie, a trailer file of each, a file of no title, a missing file) and a
// show with a 1080p and a 4K episode, judged for a teen capped at 1080p.
class LimitsChecks : public ViewerLink {
 protected:
  // Runs the parent's SetUp first, because rough_ and kid_ come from there.
  void SetUp() override {
    ViewerLink::SetUp();
    const int64_t lib = library("movie", "/films");
    gentle_ = movie_with_file(lib, 100, "Gentle").id;
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE movies SET content_rating = 'G' WHERE id = ?", gentle_).has_value());
    // The file ids are read before lost.mkv is linked to rough_, while each movie still has a
    // single file for the query to find.
    gentle_file_ =
        *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", gentle_);
    rough_file_ =
        *q_->query_one<int64_t>(ctx_, "SELECT id FROM media_files WHERE movie_id = ?", rough_);
    gentle_trailer_ = extra(lib, "/films/gentle-trailer.mkv", gentle_);
    rough_trailer_ = extra(lib, "/films/rough-trailer.mkv", rough_);
    unmatched_ = file(lib, "/films/unknown.mkv").id;
    // A second file of the hidden movie, marked missing. It shows that a missing file linked to a
    // title is still judged by that title.
    db::MediaFile lost = file(lib, "/films/lost.mkv");
    link_movie(lost.id, rough_);
    set_missing(lost.id);
    lost_rough_ = lost.id;
    const int64_t tv = library("tv", "/series");
    db::Show s = show(tv, 300, "Plain");
    show_ = s.id;
    db::Season one = season(s.id, 1);
    season_ = one.id;
    ep1_ = episode(one, 1).id;
    ep2_ = episode(one, 2).id;
    // The last two arguments are the height and the size; the show test below expects to read 1080
    // and 10 back.
    hd_ = file(tv, "/series/e1.mkv", "2026-02-01T00:00:00.000Z", 1080, 10).id;
    uhd_ = file(tv, "/series/e2.mkv", "2026-03-01T00:00:00.000Z", 2160, 20).id;
    link_episode(ep1_, hd_);
    link_episode(ep2_, uhd_);

    // With the cap at 1080p, the 2160 episode file is out of reach although its show is visible.
    access::Limits l;
    l.rating_band = "teens";
    l.movie_ratings = access::band_lists("teens")->movies;
    l.show_ratings = access::band_lists("teens")->shows;
    l.max_quality = "1080p";
    limits_for_checks_ = l;
    // Loaded after every row is in place, because the teen viewer is judged against this copy.
    // Rows added later would not be in it.
    lib_ = *access::load_library(ctx_, *q_);
    teen_ = access::with_viewer(ctx_, access::preview(kid_, l, lib_));
  }

  // Adds a file and marks it as a trailer of the given movie. The link is in extra_of, so the file
  // is not one of the movie's own versions.
  int64_t extra(int64_t lib, std::string_view path, int64_t movie) {
    db::MediaFile f = file(lib, path);
    EXPECT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET extra_kind = 'trailer', extra_of = ? WHERE id = ?",
                         movie, f.id)
                    .has_value());
    return f.id;
  }
  // Dereferences the result unchecked, so the id must be that of an existing file.
  db::MediaFile row(int64_t id) { return *q_->get_media_file(ctx_, id); }

  // The teen's limits, kept so that a test can copy them and make a stricter viewer.
  access::Limits limits_for_checks_;
  access::Library lib_;
  // A context carrying the limited viewer; ctx_ remains the one without.
  Context teen_;
  int64_t gentle_ = 0, gentle_file_ = 0, rough_file_ = 0, gentle_trailer_ = 0, rough_trailer_ = 0,
          unmatched_ = 0, lost_rough_ = 0, show_ = 0, season_ = 0, ep1_ = 0, ep2_ = 0, hd_ = 0,
          uhd_ = 0;
};

// A file takes the visibility of the title it belongs to, a trailer that of its movie, and the
// quality cap applies on top.
TEST_F(LimitsChecks, FilesAreJudgedByTheirTitles) {
  struct Case {
    std::string_view name;
    int64_t file;
    bool seen;
  } cases[] = {
      {"a visible movie's file", gentle_file_, true},
      {"a hidden movie's file", rough_file_, false},
      {"a visible movie's trailer", gentle_trailer_, true},
      {"a hidden movie's trailer", rough_trailer_, false},
      {"a file of no title while unrated titles show", unmatched_, true},
      {"an episode within the quality", hd_, true},
      {"an episode above it", uhd_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check on a loaded row and the one by id must agree, and without a viewer every file is
    // seen.
    EXPECT_EQ(file_seen(teen_, *q_, row(c.file)), c.seen);
    EXPECT_EQ(file_seen_by_id(teen_, *q_, c.file), c.seen);
    EXPECT_TRUE(file_seen(ctx_, *q_, row(c.file)));
  }
  // The middle argument is the episode the file is judged for, or 0 when there is none.
  EXPECT_FALSE(media_file_seen(viewer_param(teen_), 0, row(rough_trailer_)));
  EXPECT_TRUE(media_file_seen(viewer_param(teen_), ep1_, row(hd_)));
}

TEST_F(LimitsChecks, ListsKeepOrderAndReadOnlyWhatIsMissing) {
  const access::Viewer teen = viewer_param(teen_);
  const int64_t movies[] = {rough_, gentle_};
  // Hidden movies are left out of the map instead of being counted as 0, so a lookup that finds
  // nothing means there is nothing to show.
  EXPECT_EQ(*visible_versions(teen_, teen, movies, *q_),
            (std::unordered_map<int64_t, int64_t>{{gentle_, 1}}));

  const FileKey keys[] = {{rough_file_, "present"},
                          {lost_rough_, "missing"},
                          {gentle_file_, "present"},
                          {unmatched_, "missing"}};
  // Both files of the hidden movie go, present or missing. The unmatched file stays although it is
  // missing, and the order of the keys is kept.
  EXPECT_EQ(*files_seen(teen_, teen, keys, *q_), (std::vector<int64_t>{gentle_file_, unmatched_}));
  EXPECT_EQ(files_seen(ctx_, access::Viewer{}, keys, *q_)->size(), 4u);

  // The teen loses only 987654, a file that does not exist. The online trailer has no file to
  // judge, and without a viewer all four entries stay.
  std::vector<TrailerRef> trailers = {
      {"youtube", 0}, {"file", rough_trailer_}, {"file", gentle_trailer_}, {"file", 987654}};
  auto kept = *trailers_in_limits(teen_, teen, trailers, *q_);
  ASSERT_EQ(kept.size(), 3u);  // the folder and quality judge a trailer file, not its movie
  EXPECT_EQ(kept[0].source, "youtube");
  EXPECT_EQ(kept[2].file_id, gentle_trailer_);
  EXPECT_EQ(trailers_in_limits(ctx_, access::Viewer{}, trailers, *q_)->size(), 4u);

  // The second episode has just the 2160 file, so it vanishes from every part of the result. The
  // season counts one episode, and the height, size and date come from hd_ alone.
  ShowFilesSeen seen = *show_files_for(teen_, teen, show_, *q_);
  EXPECT_EQ(seen.season_of, (std::unordered_map<int64_t, int64_t>{{ep1_, season_}}));
  EXPECT_EQ(seen.per_season, (std::unordered_map<int64_t, int64_t>{{season_, 1}}));
  EXPECT_EQ(seen.best_file, (std::unordered_map<int64_t, int64_t>{{ep1_, hd_}}));
  EXPECT_EQ(seen.files, (std::unordered_set<int64_t>{hd_}));
  EXPECT_EQ(seen.max_height, 1080);
  EXPECT_EQ(seen.size, 10);
  EXPECT_EQ(seen.added_at, "2026-02-01T00:00:00.000Z");
}

// Covers recordings, which may have no library file yet, and the two checks that decide on live
// TV.
TEST_F(LimitsChecks, RecordingsAndLiveTv) {
  access::Limits hiding = limits_for_checks_;
  // With hide_unrated on, a recording that cannot be matched to a title is hidden too; this is the
  // sole difference between the third and fourth rows.
  hiding.hide_unrated = true;
  hiding.live_tv = false;
  const Context strict = access::with_viewer(ctx_, access::preview(kid_, hiding, lib_));
  struct Case {
    std::string_view name;
    // Points at ctx_, teen_ or strict, all of which outlive the table.
    const Context* ctx;
    RecordingRef rec;
    std::string_view path;
    bool seen;
  } cases[] = {
      {"no viewer", &ctx_, {rough_file_}, "", true},
      {"filed under a hidden movie", &teen_, {rough_file_}, "", false},
      {"not filed, no path, unrated shown", &teen_, {}, "", true},
      {"not filed, no path, unrated hidden", &strict, {}, "", false},
      {"a file that no longer reads falls back to the path",
       &teen_,
       {987654},
       "/films/rec.ts",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last row the id finds no file, so the path decides, and /films is a folder the teen
    // may see.
    EXPECT_EQ(recording_seen(*c.ctx, *q_, c.rec, c.path), c.seen);
  }

  const auth::User admin{.id = owner_, .name = "owner", .is_admin = true};
  EXPECT_TRUE(live_admin(ctx_, *q_, admin));
  // The account is an admin in every line here; what changes is whom they see as. Seeing as the
  // kid or as an unknown id takes the admin right away, while seeing as another admin keeps it.
  EXPECT_FALSE(live_admin(with_seeing_as(ctx_, kid_), *q_, admin));
  EXPECT_TRUE(live_admin(with_seeing_as(ctx_, other_admin_), *q_, admin));
  EXPECT_FALSE(live_admin(with_seeing_as(ctx_, 999), *q_, admin));
  EXPECT_TRUE(live_tv_allowed(teen_, "everyone", false));
  // The viewer's own limit and the server's setting must both allow live TV. The strict viewer is
  // refused under "everyone", and "nobody" refuses even when the last argument is true.
  EXPECT_FALSE(live_tv_allowed(strict, "everyone", true));
  EXPECT_FALSE(live_tv_allowed(ctx_, "admins", false));
  EXPECT_FALSE(live_tv_allowed(ctx_, "nobody", true));
}

}  // namespace
}  // namespace vc::api
