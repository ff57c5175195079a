// The share sign-in routes and the share-aware folder check, through the
// frame, with a keeper given an account (as a Windows service would be)
// whose outside calls are fakes scripting Windows codes.
#include "api/accounts/share_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "api/signed_in_frame.h"
#include "base/io.h"
#include "events/events.h"
#include "platform/share_access.h"
#include "scanner/scanner.h"
#include "settings/secrets.h"
#include "shares/sealer.h"
#include "shares/share_state.h"
#include "testing/testing.h"
#include "testing/unprivileged.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Shared between a test and the fakes inside the keeper, so the test can change codes and read the
// calls after the keeper has been built.
struct Script {
  // Each connect takes one code off the front of its remote's list; with none left it succeeds.
  // Keys match exactly, so \\NAS\anime and \\nas\anime are different entries.
  std::map<std::string, std::vector<uint32_t>> connect_codes;  // by remote
  // Unlike the connect codes these aren't used up: a path fails each time until its entry is
  // changed, and a path without one succeeds.
  std::map<std::string, uint32_t> stat_codes;                  // by path
  // Holds the remote and the user in the order of the calls, never the password.
  std::vector<std::string> calls;
  // Counts the stat calls, so a test can prove that the disk was not looked at.
  int stats = 0;
  // One answer for every drive letter asked about.
  bool mapped = false;
};

// Plays back the script in place of real Windows connections. The keeper owns it, while the script
// stays shared with the fixture.
class ScriptedConnector final : public shares::Connector {
 public:
  explicit ScriptedConnector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Status cancel(const std::string& name) override {
    s_->calls.push_back("cancel " + name);
    return ok();
  }
  Status connect(const std::string& remote, const std::string& user,
                 const shares::Secret&) override {
    s_->calls.push_back("connect " + remote + " " + user);
    // The index operator adds an empty list for a remote that was never scripted, which then
    // counts as success.
    auto& q = s_->connect_codes[remote];
    if (q.empty()) return ok();
    const uint32_t code = q.front();
    q.erase(q.begin());
    // The keeper turns the code into a problem kind; in these tests 53 becomes "offline", 67
    // "no-share" and 1326 "refused".
    return fail(platform::windows_error(code, "code " + std::to_string(code)));
  }

 private:
  std::shared_ptr<Script> s_;
};

// The scanner needs a prober, but these tests only look at which libraries a scan started or
// failed for, so failing each probe is enough.
class NoProbe final : public probe::Interface {
 public:
  Result<probe::MediaInfo> probe(const Context&, const std::string&) override {
    return fail(Error::internal("no probing in these tests"));
  }
};

class ShareRoutes : public testing::SignedInFrame {
 protected:
  // Signs in an admin, whose token call() sends by default, and a plain member for the check that
  // others get 403.
  void SetUp() override {
    SignedInFrame::SetUp();
    admin_id_ = account("admin", true, admin_);
    account("kid", false, member_);
  }

  // A keeper whose connector, stat, drive check and clock are all the test's own. The account
  // decides how it acts: a name makes it a service's keeper, an empty string makes it one that
  // keeps nothing.
  std::unique_ptr<shares::Manager> keeper(std::string account = "NT SERVICE\\VellumCast") {
    shares::OpenOptions o;
    o.connector = std::make_unique<ScriptedConnector>(script_);
    o.sealer = shares::box_sealer(settings::SecretBox::from_key({}));
    // The lambda holds its own shared_ptr to the script, so it stays valid for as long as the
    // keeper does.
    o.stat = [s = script_](const std::string& p) -> Status {
      ++s->stats;
      auto it = s->stat_codes.find(p);
      if (it == s->stat_codes.end()) return ok();
      return fail(platform::windows_error(it->second, "code " + std::to_string(it->second)));
    };
    o.mapped_drive = [s = script_](std::string_view) { return s->mapped; };
    // The fixture's clock, so a test moves the keeper's time with clock_.advance() instead of
    // waiting.
    o.clock = &clock_;
    // Kept under the test's temp directory, where tests read the stored file or check that nothing
    // was written.
    auto m = shares::Manager::open(data_.file("share-sign-ins"), std::move(account), std::nullopt,
                                   std::move(o));
    EXPECT_TRUE(m) << m.error().message();
    return std::move(*m);
  }

  // The routes work on the keeper passed in, so a test can look at k after a request to see what
  // it did. Without a scanner argument, saves queue no scans.
  Frame frame(shares::Manager& k, scanner::ScanRequests& sc = scanner_off()) {
    Deps d = deps();
    d.shares = k;
    d.scanner = sc;
    return New(std::move(d));
  }

  // The first folder is made with the library and the rest are added in order, so folders must
  // hold at least one path.
  int64_t library(std::string_view type, std::string_view name,
                  std::vector<std::string_view> folders) {
    auto lib = q_->create_library(ctx_, type, name, folders.front());
    EXPECT_TRUE(lib) << lib.error().message();
    for (size_t i = 1; i < folders.size(); ++i)
      EXPECT_TRUE(q_->create_library_folder(ctx_, lib->id, folders[i]));
    return lib->id;
  }

  // An empty token means the admin's. A body is sent as JSON; an empty one adds neither body nor
  // Content-Type.
  testing::Sent call(const Frame& f, std::string method, std::string target, std::string body = "",
                     const std::string& token = "") {
    testing::TestRequest r{.method = std::move(method), .target = std::move(target)};
    r.headers = {{"Authorization", "Bearer " + (token.empty() ? admin_ : token)}};
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return testing::run(f.router->handler(), r);
  }

  vc::testing::TempDir data_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::string admin_, member_;
  int64_t admin_id_ = 0;
};

std::string save_body(std::string_view path, std::string_view user, std::string_view password) {
  return json::serialize(
      boost::json::object{{"path", path}, {"user", user}, {"password", password}});
}

TEST_F(ShareRoutes, ASignInListsItsLibrariesOnceByNameAndTheFirstProblem) {
  // Listing order: movie libraries before TV ones, so Zeta Films comes first.
  const int64_t zeta =
      library("movie", "Zeta Films", {"\\\\nas\\media\\Films", "\\\\nas\\tv\\Films", "/srv/local"});
  const int64_t anime = library("tv", "Anime", {"\\\\NAS\\anime", "\\\\nas\\media\\Anime"});
  library("tv", "Elsewhere", {"\\\\box\\x"});
  auto k = keeper();
  // Kept while no code is scripted, so it succeeds; the failures below are for reach_all alone.
  ASSERT_TRUE(k->put("\\\\nas\\media", "bob", shares::Secret("pw")));
  script_->connect_codes["\\\\nas\\tv"] = {53};
  // Spelled in capitals like the folder's path, since the script is looked up by the exact remote.
  script_->connect_codes["\\\\NAS\\anime"] = {67};
  // Tries the two shares and records how each failed. The listing reads these records, so this has
  // to come before the GET.
  k->reach_all(ctx_, {"\\\\nas\\tv\\Films", "\\\\NAS\\anime"});

  auto f = frame(*k);
  auto r = call(f, "GET", "/api/settings/share-sign-ins");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = r.json().as_object();
  EXPECT_EQ(j.at("service").as_bool(), true);
  EXPECT_EQ(j.at("account").as_string(), "NT SERVICE\\VellumCast");
  const auto& list = j.at("signIns").as_array();
  // The folder on box has no sign-in kept for it, so that computer isn't listed.
  ASSERT_EQ(list.size(), 1u);
  const auto& nas = list[0].as_object();
  EXPECT_EQ(nas.at("host").as_string(), "nas");
  EXPECT_EQ(nas.at("user").as_string(), "bob");
  const auto& libs = nas.at("libraries").as_array();
  // Four folders lie on nas, two for each library, yet each library appears once; /srv/local
  // counts for nothing.
  ASSERT_EQ(libs.size(), 2u);
  // Anime comes first by name, although the listing order puts Zeta Films before it.
  EXPECT_EQ(libs[0].as_object().at("id").as_int64(), anime);
  EXPECT_EQ(libs[0].as_object().at("name").as_string(), "Anime");
  EXPECT_EQ(libs[0].as_object().at("type").as_string(), "tv");
  EXPECT_EQ(libs[1].as_object().at("id").as_int64(), zeta);
  // Zeta Films' \\nas\tv comes before Anime's \\NAS\anime in the listing.
  EXPECT_EQ(nas.at("problem").as_string(), "offline");
  EXPECT_EQ(nas.at("message").as_string(), "nas didn't answer");
  // The quotes make this look for the password as a whole JSON string.
  EXPECT_THAT(r.body, Not(HasSubstr("\"pw\"")));

  // The folder views carry each share's state.
  auto views = call(f, "GET", "/api/libraries");
  ASSERT_EQ(views.status, 200) << views.body;
  EXPECT_THAT(views.body, HasSubstr("\"share\":{\"host\":\"nas\",\"share\":\"tv\",\"user\":"
                                    "\"bob\",\"problem\":\"offline\",\"message\":\"nas didn't "
                                    "answer\"}"));
  EXPECT_THAT(views.body, HasSubstr("\"share\":{\"host\":\"nas\",\"share\":\"anime\",\"user\":"
                                    "\"bob\",\"problem\":\"no-share\""));
  // With no sign-in and no recorded problem, a share shows just its host and name.
  EXPECT_THAT(views.body, HasSubstr("\"share\":{\"host\":\"box\",\"share\":\"x\"}"));
}

TEST_F(ShareRoutes, SavingSignsInAndScansTheComputersLibraries) {
  const int64_t films = library("movie", "Films", {"\\\\NAS\\media\\Films"});
  library("movie", "Local", {"/srv/local-films"});
  auto k = keeper();
  events::Bus bus;
  NoProbe prober;
  scanner::Scanner sc(*q_, prober, bus, log::default_logger(), scanner::Options{});
  // Subscribed before the save, since a scan may start before the PUT has returned.
  auto sub = bus.subscribe();
  auto f = frame(*k, sc);

  // Forward slashes, outer spaces and a folder below the share are all accepted: the connect
  // further down goes to \\nas\media as bob.
  auto r = call(f, "PUT", "/api/settings/share-sign-ins",
                save_body("  //nas/media/Films ", " bob ", "s3cret-pass"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = r.json().as_object();
  EXPECT_TRUE(j.at("ok").as_bool());
  EXPECT_EQ(j.at("message").as_string(), "The server signs in to nas as bob.");
  EXPECT_EQ(j.at("signIn").as_object().at("user").as_string(), "bob");
  // The library's path says NAS and the saved one nas; they still count as the same computer.
  ASSERT_EQ(j.at("signIn").as_object().at("libraries").as_array().size(), 1u);
  EXPECT_THAT(script_->calls, ::testing::ElementsAre("connect \\\\nas\\media bob"));
  EXPECT_THAT(r.body, Not(HasSubstr("s3cret-pass")));
  // The password must not be readable in the stored file either.
  EXPECT_THAT(vc::io::read_file(data_.file("share-sign-ins/sign-ins.json")).value_or(""),
              Not(HasSubstr("s3cret-pass")));

  // The computer's library is scanned; the local one is not.
  std::set<int64_t> scanned;
  // Waits for the first scan event. A failed scan counts as well as a started one, because the
  // test asks which library was picked, not whether its folder could be read.
  while (auto e = sub.next(ctx_, std::chrono::seconds(20))) {
    if (e->type != scanner::kScanStarted && e->type != scanner::kScanFailed) continue;
    scanned.insert(e->payload().as_object().at("libraryId").as_int64());
    break;
  }
  // Waits until the scanner has nothing left to do, so the loop below sees the events of any
  // further library, such as a wrongly scanned Local.
  ASSERT_TRUE(sc.wait_idle(ctx_));
  while (auto e = sub.try_next()) {
    if (e->type == scanner::kScanStarted || e->type == scanner::kScanFailed)
      scanned.insert(e->payload().as_object().at("libraryId").as_int64());
  }
  sc.stop();
  EXPECT_EQ(scanned, std::set<int64_t>{films});
}

TEST_F(ShareRoutes, ARefusedPasswordIsOkFalseAndKeepsTheSignInBefore) {
  auto k = keeper();
  ASSERT_TRUE(k->put("\\\\nas\\media", "bob", shares::Secret("good")));
  // Scripted after the first put, so that one succeeds and only the save through the route is
  // refused.
  script_->connect_codes["\\\\nas\\media"] = {1326};
  auto f = frame(*k);
  auto r =
      call(f, "PUT", "/api/settings/share-sign-ins", save_body("\\\\nas\\media", "bob", "bad"));
  // The refusal is a result, not a failed request, so the status is 200.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":false,"problem":"refused","message":"nas refused bob's password"})");
  // The refused try has not removed the sign-in kept before it.
  auto list = call(f, "GET", "/api/settings/share-sign-ins");
  EXPECT_THAT(list.body, HasSubstr("\"host\":\"nas\",\"user\":\"bob\""));
}

TEST_F(ShareRoutes, RefusalsOfTheSaveEchoNothingSubmitted) {
  auto k = keeper();
  auto f = frame(*k);
  // Long enough to be turned down with 422.
  const std::string long_password(257, 'p');
  // An empty detail leaves the wording unchecked. The secret is whatever the case must not see
  // again: the password, or a word within the path.
  struct Case {
    std::string name, body;
    int status;
    std::string secret;  // must not be in the answer
    std::string detail;
  } cases[] = {
      {"long password", save_body("\\\\nas\\media", "bob", long_password), 422, long_password, ""},
      {"not a share", save_body("/srv/secret-word", "bob", "pw-secret"), 422, "secret-word",
       "path must be a \\\\computer\\share path"},
      {"spaces for a user", save_body("\\\\nas\\media", "   ", "pw-secret"), 422, "pw-secret",
       "a user name and a password are needed"},
      {"short path", save_body("\\\\", "bob", "pw-secret"), 422, "pw-secret", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(f, "PUT", "/api/settings/share-sign-ins", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.body, Not(HasSubstr(c.secret)));
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json().as_object().at("detail").as_string(), c.detail);
    }
  }
  // All four cases were turned down before any connection was tried.
  EXPECT_TRUE(script_->calls.empty());
  // Only admins.
  auto r = call(f, "GET", "/api/settings/share-sign-ins", "", member_);
  EXPECT_EQ(r.status, 403);
}

TEST_F(ShareRoutes, ForgettingFindsTheComputerInAnyCase) {
  auto k = keeper();
  ASSERT_TRUE(k->put("\\\\Nas\\media", "bob", shares::Secret("pw")));
  auto f = frame(*k);
  auto r = call(f, "DELETE", "/api/settings/share-sign-ins/NAS");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(k->list().empty());
  // The second try finds nothing, which shows that the first really removed the sign-in.
  r = call(f, "DELETE", "/api/settings/share-sign-ins/NAS");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().as_object().at("detail").as_string(), "no sign-in for that computer");
}

TEST_F(ShareRoutes, AServerThatIsNoServiceKeepsNothing) {
  auto k = keeper("");
  // Two ways of being no service: a keeper opened without an account, and the one the fixture
  // supplies when a test has none. Both must answer alike.
  for (shares::Manager* m : {k.get(), &no_share_keeper()}) {
    SCOPED_TRACE(m == k.get() ? "console keeper" : "the stand-in of a set without one");
    auto f = frame(*m);
    auto r = call(f, "GET", "/api/settings/share-sign-ins");
    // The exact body shows that account is left out, not sent empty.
    EXPECT_EQ(r.body, R"({"service":false,"signIns":[]})");
    r = call(f, "PUT", "/api/settings/share-sign-ins", save_body("\\\\nas\\media", "bob", "pw"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json().as_object().at("detail").as_string(),
              "share sign-ins are kept only when the server runs as a Windows service");
    r = call(f, "DELETE", "/api/settings/share-sign-ins/nas");
    EXPECT_EQ(r.status, 404);
  }
  // Neither opening the keeper nor the refused save has created its directory.
  EXPECT_FALSE(fs::exists(data_.file("share-sign-ins")));
}

TEST_F(ShareRoutes, TheFolderCheckAsAService) {
  auto k = keeper();
  auto f = frame(*k);
  // Each check must answer 200, whatever state the folder is in; the findings are in the body.
  auto check = [&](std::string_view path) {
    auto r = call(f, "POST", "/api/settings/check-path",
                  json::serialize(boost::json::object{{"path", path}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object();
  };
  // A drive letter the service lacks: answered without looking at the disk.
  script_->mapped = true;
  auto mapped = check("Z:\\Films");
  // No stat call was made, so the answer came from the drive letter alone.
  EXPECT_EQ(script_->stats, 0);
  EXPECT_EQ(mapped.at("path").as_string(), "Z:\\Films");
  EXPECT_TRUE(mapped.at("mappedDrive").as_bool());
  EXPECT_FALSE(mapped.at("exists").as_bool());
  EXPECT_EQ(mapped.at("account").as_string(), "NT SERVICE\\VellumCast");
  script_->mapped = false;

  // A share that does not let the service account in, no sign-in kept.
  script_->stat_codes["\\\\nas\\media"] = 5;
  auto closed = check("\\\\nas\\media\\Films");
  // Being refused says the folder can't be read, not that it is missing, so exists stays true.
  EXPECT_TRUE(closed.at("exists").as_bool());
  EXPECT_FALSE(closed.at("readable").as_bool());
  EXPECT_EQ(closed.at("share").as_object().at("problem").as_string(), "sign-in");
  EXPECT_EQ(closed.at("share").as_object().at("message").as_string(),
            "nas didn't let the server in");

  // A local folder: the plain check with the account.
  vc::testing::TempDir local;
  auto plain = check(local.path());
  EXPECT_TRUE(plain.at("readable").as_bool());
  EXPECT_EQ(plain.at("account").as_string(), "NT SERVICE\\VellumCast");
  // The share and drive fields are absent for a local folder, not null or false.
  EXPECT_FALSE(plain.contains("share"));
  EXPECT_FALSE(plain.contains("mappedDrive"));
}

TEST_F(ShareRoutes, WithoutAServiceTheFolderCheckIsThePlainOne) {
  auto k = keeper("");
  vc::testing::TempDir local;
  // Calls the check directly instead of through the route.
  const library::PathCheck c = shares::check_folder(ctx_, *k, local.path());
  EXPECT_TRUE(c.readable);
  EXPECT_EQ(c.account, "");
  EXPECT_FALSE(c.share);
  // Even a share path has no state without a service.
  EXPECT_FALSE(shares::share_state("\\\\nas\\media", *k));
  // No value at all, as opposed to the list that a service's keeper gives.
  EXPECT_FALSE(shares::unreadable_folders(
      ctx_, {.queries = q_.get(), .shares = *k, .scanner = scanner_off()}));
}

// The web client's browser tests drive the Settings form with these answers
// (no server there is a Windows service); they must stay what the routes
// answer.
TEST_F(ShareRoutes, TheWebClientsRecordedAnswersAreTheRoutesOwn) {
  auto recorded =
      vc::io::read_file(vc::testing::source_dir() + "/web/tests/e2e/fixtures/share-sign-ins.json");
  ASSERT_TRUE(recorded) << recorded.error().message();
  auto fixture = json::parse(*recorded);
  ASSERT_TRUE(fixture);
  const auto& want = fixture->as_object();
  // Serialized again from the parsed fixture, so its layout and line breaks don't matter, while
  // the order of its fields does.
  auto answer = [&](std::string_view key) { return json::serialize(want.at(key)); };

  const int64_t films = library("movie", "Films", {"\\\\nas\\media\\Films"});
  // The recorded answers hold the library's id. Checking it first makes a different id fail here,
  // and not as a puzzling mismatch of whole bodies below.
  ASSERT_EQ(want.at("saved").at("signIn").at("libraries").at(0).at("id").as_int64(), films);
  auto k = keeper();
  auto f = frame(*k);
  EXPECT_EQ(call(f, "GET", "/api/settings/share-sign-ins").body, answer("empty"));
  // A single code: the first save uses it up and is refused, and the second finds none left and
  // succeeds. The passwords "wrong" and "right" only label the two, as the fake ignores them.
  script_->connect_codes["\\\\nas\\media"] = {1326};
  EXPECT_EQ(
      call(f, "PUT", "/api/settings/share-sign-ins", save_body("\\\\nas\\media", "bob", "wrong"))
          .body,
      answer("refused"));
  EXPECT_EQ(
      call(f, "PUT", "/api/settings/share-sign-ins", save_body("\\\\nas\\media", "bob", "right"))
          .body,
      answer("saved"));
  EXPECT_EQ(call(f, "GET", "/api/settings/share-sign-ins").body, answer("listed"));
  EXPECT_EQ(call(f, "DELETE", "/api/settings/share-sign-ins/nas").status, 204);
  // After the removal the answer is again the one from before the first save.
  EXPECT_EQ(call(f, "GET", "/api/settings/share-sign-ins").body, answer("empty"));
}

// The Libraries page's browser tests show the command for a folder the
// service can't read from this recorded answer of the folder check (no
// server there is a service); it must stay what the route answers.
TEST_F(ShareRoutes, TheWebClientsRecordedFolderCheckIsTheRoutesOwn) {
  auto recorded =
      vc::io::read_file(vc::testing::source_dir() + "/web/tests/e2e/fixtures/folder-access.json");
  ASSERT_TRUE(recorded) << recorded.error().message();
  auto fixture = json::parse(*recorded);
  ASSERT_TRUE(fixture);
  // Copied so that the recorded path can be replaced by the temp folder's, which differs from run
  // to run.
  boost::json::object want = fixture->as_object().at("closed").as_object();
  vc::testing::TempDir dir;
  // Lets the account without rights create the folder inside the temp directory.
  vc::testing::give_to_unprivileged(dir.path());
  const std::string closed = dir.file("Ann's films");
  want["path"] = closed;
  // The folder check answers with the account's name, so the keeper needs the same one as the
  // recorded answer.
  auto k = keeper("vellumcast");
  auto f = frame(*k);
  EXPECT_TRUE(vc::testing::as_unprivileged([&] {
    fs::create_directory(closed);
    // Mode 0 takes every right away, even from the folder's owner.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    auto r = call(f, "POST", "/api/settings/check-path",
                  json::serialize(boost::json::object{{"path", closed}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::serialize(want));
    // Opened again so the closed mode doesn't outlast the check.
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  }));
}

// Root opens every folder, so the closed folders are tried by an account
// without rights.
TEST(PermissionRefused, EmptyReadableMissingAndClosedFolders) {
  vc::testing::TempDir dir;
  vc::testing::give_to_unprivileged(dir.path());
  const std::string empty = dir.file("empty");
  const std::string closed = dir.file("closed");
  EXPECT_TRUE(vc::testing::as_unprivileged([&] {
    fs::create_directory(empty);
    fs::create_directory(closed);
    // Neither an empty folder nor a missing one is a refusal; only a folder that exists and can't
    // be opened is.
    EXPECT_FALSE(shares::permission_refused(empty));
    EXPECT_FALSE(shares::permission_refused(dir.file("missing")));
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    EXPECT_TRUE(shares::permission_refused(closed));
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  }));
}

TEST_F(ShareRoutes, TheFolderCheckNotesALocalFolderClosedToTheAccount) {
  vc::testing::TempDir dir;
  vc::testing::give_to_unprivileged(dir.path());
  const std::string noted = dir.file("noted");
  // Built outside the block below, so the keeper's notes can be compared before and after the
  // folder opens.
  auto k = keeper();
  EXPECT_TRUE(vc::testing::as_unprivileged([&] {
    fs::create_directory(noted);
    ASSERT_EQ(::chmod(noted.c_str(), 0), 0);
    library::PathCheck c = shares::check_folder(ctx_, *k, noted);
    EXPECT_TRUE(c.exists);
    EXPECT_FALSE(c.readable);
    // Given no folders of its own, with_closed returns just the noted ones: the failed check has
    // added this path.
    EXPECT_EQ(k->with_closed({}), (std::vector<shares::LocalFolder>{{.path = noted}}));
    ASSERT_EQ(::chmod(noted.c_str(), 0700), 0);
    // A check that can read the folder takes the note away again.
    c = shares::check_folder(ctx_, *k, noted);
    EXPECT_TRUE(c.readable);
    EXPECT_TRUE(k->with_closed({}).empty());
  }));
}

TEST_F(ShareRoutes, UnreadableFoldersNamesClosedFoldersAndScansOnesReadableAgain) {
  const int64_t films = library("movie", "Films", {"/srv/films", "\\\\nas\\media"});
  const int64_t shows = library("tv", "Shows", {"/srv/shows"});
  auto k = keeper();
  events::Bus bus;
  NoProbe prober;
  scanner::Scanner sc(*q_, prober, bus, log::default_logger(), scanner::Options{});
  auto sub = bus.subscribe();
  // Stands in for the disk: the refused callback below looks here, so none of these paths has to
  // exist, and changing the set changes permissions for the next call.
  std::set<std::string> closed{"/srv/films", "/srv/noted"};
  // Records each path tested, in order, which shows both what was skipped and when nothing was
  // tested.
  std::vector<std::string> tested;
  // The callback captures closed and tested by reference, so both must outlive d. Only Shows is
  // named as a library that is written to, which is why write is true for its folder alone.
  const shares::UnreadableDeps d{
      .queries = q_.get(),
      .shares = *k,
      .scanner = sc,
      .write_libraries = [shows](const Context&) { return std::vector{shows}; },
      .refused =
          [&](const std::string& p) {
            tested.push_back(p);
            return closed.contains(p);
          }};
  k->note_closed("/srv/noted");
  k->note_closed("/SRV/SHOWS");  // a library folder in another case: listed once, as the folder
  closed.insert("/srv/shows");

  auto first = shares::unreadable_folders(ctx_, d);
  ASSERT_TRUE(first);
  // Library folders come first, then noted ones. /SRV/SHOWS merges with /srv/shows, and
  // \\nas\media is left out, which leaves three.
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].path, "/srv/films");
  EXPECT_FALSE((*first)[0].write);
  EXPECT_EQ((*first)[1].path, "/srv/shows");
  EXPECT_TRUE((*first)[1].write);  // the DVR records into it
  EXPECT_EQ((*first)[2].path, "/srv/noted");
  // The share folder is the sign-ins' concern, never tested here.
  EXPECT_EQ(tested, (std::vector<std::string>{"/srv/films", "/srv/shows", "/srv/noted"}));

  // Within 30 s nothing is tested, even though permissions changed.
  closed = {"/srv/shows"};
  // The clock has not moved, so the earlier three are returned, though by now only /srv/shows is
  // closed.
  EXPECT_EQ(shares::unreadable_folders(ctx_, d)->size(), 3u);
  EXPECT_EQ(tested.size(), 3u);

  // Later: Films and the noted folder are readable again; Films gets one
  // full scan and the note is forgotten.
  clock_.advance(std::chrono::seconds(31));
  auto later = shares::unreadable_folders(ctx_, d);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].path, "/srv/shows");
  std::vector<int64_t> scanned;
  // The event may come from the scanner some time after the call has returned, so this waits for
  // the first one.
  while (auto e = sub.next(ctx_, std::chrono::seconds(20))) {
    if (e->type != scanner::kScanStarted && e->type != scanner::kScanFailed) continue;
    scanned.push_back(e->payload().as_object().at("libraryId").as_int64());
    break;
  }
  EXPECT_EQ(scanned, std::vector<int64_t>{films});
  // The note on /srv/noted is gone, while the one on Shows stays because that folder is still
  // closed, in the spelling it was noted with.
  EXPECT_EQ(k->with_closed({}), (std::vector<shares::LocalFolder>{{.path = "/SRV/SHOWS"}}));
  sc.stop();
}

}  // namespace
}  // namespace vc::api
