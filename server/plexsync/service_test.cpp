// The service against the fake Plex on loopback, with a real database and
// grant folder.
#include "plexsync/service.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/catalogue_test_db.h"
#include "db/migrate.h"
#include "db/plex_history_reads.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "plex/fake_plex.h"
#include "testing/testing.h"

namespace vc::plexsync {
namespace {

// Reads the file as raw bytes, without newline translation, so a token can be sought in a database
// file as well as in text. A path that cannot be opened gives an empty string and no error, so
// callers pass paths that files_under has just listed.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Walks the folder depth first and returns full paths, in whatever order readdir gives them;
// callers therefore count or loop over the result and index it only when it holds one file.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that does not exist counts as empty, so "no grant left behind" holds whether or not
  // the grant folder has been created yet.
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow symbolic links: a link is listed as a plain entry and never walked
    // into, so a link back to a parent cannot make the recursion endless. An entry that vanished
    // since readdir is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto more = files_under(path);
      out.insert(out.end(), more.begin(), more.end());
    } else {
      out.push_back(path);
    }
  }
  ::closedir(d);
  return out;
}

// Turns a result into one comparable string: "" for success, the code of a sync error, or the
// plain message of any other error. A test that expects a code and meets an unrelated failure thus
// prints that failure's text in the mismatch.
std::string code_of(const Result<PlexSignIn>& r) {
  if (r) return "";
  const auto* e = sync_error_of(r.error());
  return e ? e->code : r.error().message();
}
// The same mapping for the other result types. For Result<PlexSignIn> overload resolution prefers
// the plain function above, with the same answer.
template <class T>
std::string code_of(const Result<T>& r) {
  if (r) return "";
  const auto* e = sync_error_of(r.error());
  return e ? e->code : r.error().message();
}

// Base fixture: one service wired to the fake Plex, a fake clock, an event bus and a log recorder,
// over the database and folder that CatalogueDb provides. The fixtures further down build on it in
// a chain, each adding linked libraries, linked people or runs, so a change here reaches every
// test of the file.
class PlexService : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    // The base comes first: person(), q_, ctx_ and dir_, used from the next line on, are its
    // members.
    CatalogueDb::SetUp();
    admin_ = person("admin");
    // The flag matters later as well: once it is cleared, start_preview_for answers
    // needs_authorization, as the refusal table of the preview tests shows.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE users SET is_admin = 1 WHERE id = ?", admin_));
    auto [logger, rec] = vc::testing::LogRecorder::make();
    log_ = rec;
    // Subscribed before the service exists, so nothing the service publishes can come before the
    // subscription that events() drains.
    sub_ = bus_.subscribe();
    watch_ = std::make_unique<watchstate::Service>(*q_);
    // All three Plex URLs point at the one fake, which so plays the client, account and sign-in
    // hosts together. Expiries, leases and retry times follow the fake clock and move only when a
    // test advances it.
    auto s = Service::create({.queries = *q_,
                              .watch = watch_.get(),
                              .credentials_dir = grants(),
                              .clients_url = fake_.account_url(),
                              .account_url = fake_.account_url(),
                              .signin_url = fake_.account_url(),
                              .log = logger,
                              .clock = &clock_,
                              .bus = &bus_});
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
  }

  // Lies inside the test's own folder. Tests count the files in it to follow a grant: one while a
  // connection holds it, none after a disconnect or a withdrawal.
  std::string grants() const { return dir_.path() + "/plex-credentials"; }

  // A full sign-in and connection to the fake's server.
  db::PlexConnection connect() {
    // Failures are recorded with EXPECT and answered with a default row, because gtest's ASSERT
    // macros work only in functions that return void. A caller that cannot go on without a
    // connection checks the row's id against 0.
    auto started = service_->start_sign_in(ctx_, who_);
    EXPECT_TRUE(started) << code_of(started);
    if (!started) return {};
    // Cuts the PIN code out of the link: the text after "code=" up to the next '&'. For
    // "code=AB12&x=1" the find gives 0 and the '&' is at 9, so the substring starts at 5 and is 9
    // - 0 - 5 = 4 long. Without a later '&' the length becomes huge and substr stops at the end of
    // the link.
    const std::string code =
        started->auth_url.substr(started->auth_url.find("code=") + 5,
                                 started->auth_url.find('&', started->auth_url.find("code=")) -
                                     started->auth_url.find("code=") - 5);
    EXPECT_TRUE(fake_.approve(code));
    // This poll after the approval is what brings the sign-in to "ready", so it has to stand
    // between approve and connect.
    auto ready = service_->sign_in_status(ctx_, who_, started->id);
    EXPECT_TRUE(ready) << code_of(ready);
    auto conn =
        service_->connect(ctx_, who_, started->id, fake_.machine_identifier(), fake_.server_url());
    EXPECT_TRUE(conn) << code_of(conn);
    if (!conn) return {};
    // Reads the stored row instead of returning the service's view, since tests need columns such
    // as credential_ref, source_epoch and problem.
    return *q_->get_plex_connection(ctx_, conn->id);
  }

  // Drains the whole subscription and counts the events of one type; events of other types are
  // thrown away too. A second call therefore sees only what was published since the first, and a
  // test can call it once just to start counting from zero.
  int events(std::string_view type) {
    int n = 0;
    while (auto e = sub_.try_next()) n += e->type == type;
    return n;
  }

  // The service holds pointers to the clock, the bus and the watch service declared here. Members
  // are destroyed in reverse order, so service_ must stay below them to go first.
  plex::FakePlex fake_;
  vc::testing::FakeClock clock_;
  events::Bus bus_;
  events::Subscription sub_;
  std::shared_ptr<vc::testing::LogRecorder> log_;
  std::unique_ptr<watchstate::Service> watch_;
  std::unique_ptr<Service> service_;
  int64_t admin_ = 0;
  // The user id stays 0 until a test or a derived SetUp fills in admin_, which is known only after
  // the base SetUp. The second field is the session: the same admin with 64 times 'b' counts as
  // another session.
  Requester who_{0, std::string(64, 'a')};
};

TEST_F(PlexService, SignInToConnectKeepsNoTokenAnywhere) {
  who_.user_id = admin_;
  auto started = service_->start_sign_in(ctx_, who_);
  ASSERT_TRUE(started) << code_of(started);
  EXPECT_EQ(started->status, "pending");
  EXPECT_TRUE(started->auth_url.starts_with(fake_.account_url() + "/auth#?clientID=vellumcast-"));
  auto pending = service_->sign_in_status(ctx_, who_, started->id);
  ASSERT_TRUE(pending) << code_of(pending);
  EXPECT_EQ(pending->status, "pending");

  // Another session of the same admin does not see it, nor cancel it.
  const Requester other{admin_, std::string(64, 'b')};
  EXPECT_EQ(code_of(service_->sign_in_status(ctx_, other, started->id)), "sign_in_not_found");
  // The cancel answers success although it removes nothing: the sign-in still turns ready below,
  // which it could not do if the other session had ended it.
  EXPECT_TRUE(service_->cancel_sign_in(other, started->id).has_value());

  const auto& url = started->auth_url;
  // The 5 is the length of "code=", as in connect(); the code ends at the next '&'.
  const auto at = url.find("code=") + 5;
  ASSERT_TRUE(fake_.approve(url.substr(at, url.find('&', at) - at)));
  auto ready = service_->sign_in_status(ctx_, who_, started->id);
  ASSERT_TRUE(ready) << code_of(ready);
  EXPECT_EQ(ready->status, "ready");
  EXPECT_TRUE(ready->auth_url.empty());
  ASSERT_EQ(ready->servers.size(), 1u);
  EXPECT_EQ(ready->servers[0].machine_identifier, fake_.machine_identifier());
  ASSERT_EQ(ready->servers[0].addresses.size(), 1u);  // the relay is left out
  EXPECT_EQ(ready->servers[0].addresses[0].url, fake_.server_url());

  // The address is passed with a trailing slash, while the origin checked below has none: connect
  // accepts the slash and stores the bare origin.
  auto conn = service_->connect(ctx_, who_, started->id, fake_.machine_identifier(),
                                fake_.server_url() + "/");
  ASSERT_TRUE(conn) << code_of(conn);
  EXPECT_EQ(conn->status, "connected");
  EXPECT_EQ(conn->generation, 1);
  EXPECT_EQ(conn->server_version, "1.40.0.1234");
  EXPECT_EQ(conn->history_capability, "available");
  EXPECT_EQ(conn->origin, fake_.server_url());
  EXPECT_GE(events(events::kPlexChanged), 1);
  // The sign-in is used up.
  EXPECT_EQ(code_of(service_->sign_in_status(ctx_, who_, started->id)), "sign_in_not_found");

  // One connection means exactly one grant file. The mask keeps only the permission bits, so a
  // regular file's 0100600 becomes 0600, readable and writable by its owner alone.
  auto files = files_under(grants());
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto tokens = fake_.tokens();
  // With an empty token list the search below would pass without looking for anything.
  ASSERT_FALSE(tokens.empty());
  // Covers the whole test folder and not just the grant folder inside it, so a token written to
  // any other file there fails the test too, with the file's name in the message.
  for (const auto& f : files_under(dir_.path())) {
    const std::string bytes = read_all(f);
    for (const auto& t : tokens) EXPECT_EQ(bytes.find(t), std::string::npos) << f;
  }
  // Every log line and error of the sign-in leaves the JWT and the PIN out.
  for (const auto& r : log_->records()) {
    EXPECT_EQ(r.message.find("deviceJWT"), std::string::npos);
    // Attributes hold values of several types; get_if gives null for those that are not strings,
    // and they are passed over.
    for (const auto& a : r.attrs) {
      if (const auto* s = std::get_if<std::string>(&a.value)) {
        for (const auto& t : tokens) EXPECT_EQ(s->find(t), std::string::npos);
      }
    }
  }
  EXPECT_EQ(log_->count("plex: connected"), 1);
}

TEST_F(PlexService, SignInLimitsAndConnectRefusals) {
  who_.user_id = admin_;
  std::vector<std::string> ids;
  // Eight open sign-ins fill the limit, so the ninth start is refused. Their ids are kept to show
  // that the first one is really gone after the sweep.
  for (int i = 0; i < 8; ++i) {
    auto s = service_->start_sign_in(ctx_, who_);
    ASSERT_TRUE(s) << code_of(s);
    ids.push_back(s->id);
  }
  EXPECT_EQ(code_of(service_->start_sign_in(ctx_, who_)), "too_many_sign_ins");
  // Once one expires it is swept at the next start.
  clock_.advance(std::chrono::minutes(11));
  // Eleven minutes on, this start succeeds without anyone having cancelled: the expired sign-ins
  // no longer count towards the eight.
  auto fresh = service_->start_sign_in(ctx_, who_);
  ASSERT_TRUE(fresh) << code_of(fresh);
  EXPECT_EQ(code_of(service_->sign_in_status(ctx_, who_, ids[0])), "sign_in_not_found");

  // Nobody has approved this sign-in yet, so connect refuses it as pending, and the refusal leaves
  // it usable for the steps below.
  EXPECT_EQ(code_of(service_->connect(ctx_, who_, fresh->id, fake_.machine_identifier(),
                                      fake_.server_url())),
            "sign_in_pending");
  const auto at = fresh->auth_url.find("code=") + 5;
  ASSERT_TRUE(fake_.approve(fresh->auth_url.substr(at, fresh->auth_url.find('&', at) - at)));
  ASSERT_TRUE(service_->sign_in_status(ctx_, who_, fresh->id));
  // Refusals of a sign-in that is already ready: a machine the account does not own, an address
  // with a path behind the origin, and two addresses that connect does not allow. The codes keep a
  // wrong server apart from a wrong address.
  struct Case {
    std::string machine, origin, code;
  } cases[] = {
      {"someone-else", fake_.server_url(), "server_not_owned"},
      {fake_.machine_identifier(), fake_.server_url() + "/web", "origin_not_allowed"},
      {fake_.machine_identifier(), "http://169.254.169.254:32400", "origin_not_allowed"},
      // Plain HTTP carries the server token in clear: not to the internet.
      {fake_.machine_identifier(), "http://8.8.8.8:32400", "origin_not_allowed"},
  };
  // The cases share one sign-in. If a refusal used it up, the next case would answer
  // sign_in_not_found instead of its own code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(code_of(service_->connect(ctx_, who_, fresh->id, c.machine, c.origin)), c.code);
  }
  // Server and address are the right ones now, but the machine that answers there names itself
  // differently, so connect must compare the identity the server reports with the one that was
  // asked for.
  fake_.set_reported_machine("another");
  EXPECT_EQ(code_of(service_->connect(ctx_, who_, fresh->id, fake_.machine_identifier(),
                                      fake_.server_url())),
            "server_identity_mismatch");
  // The fake must report its own identity again, or the last connect of this test would end in the
  // same mismatch.
  fake_.set_reported_machine("");
  // None of the failures left a grant behind, and the sign-in is still ready.
  EXPECT_TRUE(files_under(grants()).empty());
  auto conn =
      service_->connect(ctx_, who_, fresh->id, fake_.machine_identifier(), fake_.server_url());
  ASSERT_TRUE(conn) << code_of(conn);
}

TEST_F(PlexService, OneCallAtATimeWorksOnASignIn) {
  who_.user_id = admin_;
  auto s = service_->start_sign_in(ctx_, who_);
  ASSERT_TRUE(s) << code_of(s);
  // Polls once before any fault is set, so that the PIN's path appears in the fake's request log
  // and can be read from there.
  auto view = service_->sign_in_status(ctx_, who_, s->id);
  ASSERT_TRUE(view) << code_of(view);
  // The PIN's own path is the only /api/v2/pins/{id} the sign-in polls.
  std::string pin_path;
  for (const auto& r : fake_.requests())
    if (r.path.starts_with("/api/v2/pins/")) pin_path = r.path;
  ASSERT_FALSE(pin_path.empty());

  // The fake holds the next poll while a second call is refused.
  fake_.fault(pin_path, {.delay = std::chrono::seconds(30)});
  // Counted before the thread starts, so a higher count proves that the first call's own poll has
  // reached the fake and is being held there. Without that wait the second call could arrive
  // before the first.
  const size_t seen = fake_.count(pin_path);
  CancelSource first_call{ctx_};
  // The first call runs under a context of its own, which can be cancelled without touching ctx_.
  // The lambda works on locals by reference, so the thread is joined before they go out of scope.
  std::thread first([&] { (void)service_->sign_in_status(first_call.context(), who_, s->id); });
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_.count(pin_path) > seen; }));
  EXPECT_EQ(code_of(service_->sign_in_status(ctx_, who_, s->id)), "sign_in_busy");
  // The machine "m" does not exist, yet the answer is sign_in_busy: the busy check comes before
  // the server is looked at.
  EXPECT_EQ(code_of(service_->connect(ctx_, who_, s->id, "m", fake_.server_url())), "sign_in_busy");
  // Cancelling frees the held call at once instead of after the fake's 30 seconds. Only after the
  // join is it certain that the call has let go of the sign-in.
  first_call.cancel();
  first.join();
  fake_.clear_faults();
  // An interrupted call must give the sign-in back: the next poll works and is not refused as busy
  // or unknown.
  auto after = service_->sign_in_status(ctx_, who_, s->id);
  EXPECT_TRUE(after) << code_of(after);
}

TEST_F(PlexService, OpenOwnerLosesTheGrantOnlyWhenPlexWithdrewIt) {
  who_.user_id = admin_;
  // One way in which opening the owner fails. The code is what the caller gets, the problem is
  // what stays stored on the connection; the two differ, as a 401 answers needs_reconnect while it
  // stores authorization_lost. The five checks of the loop are derived from these two fields.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string problem;  // "": the grant stays
    std::string code;
  } cases[] = {
      {"missing grant",
       [&] {
         // Deletes the grant files behind the service's back, so the row still names a credential
         // that can no longer be read.
         for (const auto& f : files_under(grants())) ::unlink(f.c_str());
       },
       "credential_unreadable", "needs_reconnect"},
      {"401 on renewal", [&] { fake_.fault("/api/v2/auth/token", {.status = 401}); },
       "authorization_lost", "needs_reconnect"},
      {"403 on renewal", [&] { fake_.fault("/api/v2/auth/token", {.status = 403}); },
       "authorization_lost", "needs_reconnect"},
      {"498 on renewal", [&] { fake_.fault("/api/v2/auth/token", {.status = 498}); },
       "authorization_lost", "needs_reconnect"},
      {"another account", [&] { fake_.set_renewal_account(1004); }, "owner_changed",
       "needs_reconnect"},
      {"restricted", [&] { fake_.set_owner_restricted(true); }, "owner_changed", "needs_reconnect"},
      {"not owned", [&] { fake_.set_server_owned(false); }, "server_not_owned", "needs_reconnect"},
      {"500 keeps the grant", [&] { fake_.fault("/api/v2/auth/token", {.status = 500}); }, "",
       "http"},
      {"429 keeps the grant",
       [&] { fake_.fault("/api/v2/auth/token", {.status = 429, .retry_after = "30"}); }, "",
       "rate_limit"},
  };
  // Every round makes its own connection and removes it at the end, since a withdrawn grant would
  // otherwise spoil the next case. The order of the cases does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = connect();
    ASSERT_NE(row.id, 0);
    c.arrange();
    auto owner = service_->open_owner(ctx_, row);
    EXPECT_EQ(code_of(owner), c.code);
    auto after = *q_->get_plex_connection(ctx_, row.id);
    EXPECT_EQ(after.problem, c.problem);
    // Problem, credential and file move together: when a problem is stored, the reference is
    // cleared and the file removed; when none is, both stay.
    EXPECT_EQ(after.credential_ref.has_value(), c.problem.empty());
    // Losing the grant raises the generation by one and a passing failure leaves it alone. A row
    // read at generation 1 is at 2 after a 401, but still at 1 after a 500 or a 429.
    EXPECT_EQ(after.generation, row.generation + (c.problem.empty() ? 0 : 1));
    EXPECT_EQ(files_under(grants()).size(), c.problem.empty() ? 1u : 0u);
    // All the fake's switches are put back, whichever one the case used, so that the next
    // connect() meets a healthy account.
    fake_.clear_faults();
    fake_.set_renewal_account(0);
    fake_.set_owner_restricted(false);
    fake_.set_server_owned(true);
    ASSERT_TRUE(service_->disconnect(ctx_, row.id));
  }
  // Without a grant nothing asks Plex.
  auto row = connect();
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET credential_ref = NULL"));
  // Read again so that the row handed to open_owner carries the missing reference; the service is
  // given the caller's row, not just its id.
  row = *q_->get_plex_connection(ctx_, row.id);
  const size_t asked = fake_.requests().size();
  EXPECT_EQ(code_of(service_->open_owner(ctx_, row)), "needs_reconnect");
  EXPECT_EQ(fake_.requests().size(), asked);
}

TEST_F(PlexService, ARefusedResourceTokenIsRetriedOnceWithTheDeviceToken) {
  who_.user_id = admin_;
  auto row = connect();
  // The fake now refuses the token made for this server. open_owner still succeeds and lists all
  // three sections, which it can do only with the other token it holds, the device's.
  fake_.set_resource_token_refused(401);
  auto owner = service_->open_owner(ctx_, row);
  ASSERT_TRUE(owner) << code_of(owner);
  EXPECT_EQ(owner->sections.size(), 3u);
  // A 403 ends in an authorization error, yet the credential stays: a server's refusal is not the
  // same as Plex withdrawing the grant, which the renewal failures of the test above stand for.
  fake_.set_resource_token_refused(403);
  EXPECT_EQ(code_of(service_->open_owner(ctx_, row)), "authorization");
  EXPECT_TRUE(q_->get_plex_connection(ctx_, row.id)->credential_ref.has_value());
}

TEST_F(PlexService, PeopleOfTheFakeAndWhoCanBeRead) {
  who_.user_id = admin_;
  auto row = connect();
  auto people = service_->people(ctx_, row.id);
  ASSERT_TRUE(people) << code_of(people);
  EXPECT_EQ(people->generation, row.generation);
  // The expected people in the order the service lists them. The history account is the id under
  // which the server files a person's plays: 1 for the owner, the Plex id for the others who are
  // ready, and 0 for someone who cannot be read.
  struct Want {
    int64_t id;
    std::string kind, status, reason, access;
    int64_t history;
  } want[] = {
      {1001, "owner", "ready", "", "owner", 1},
      {1002, "managed", "ready", "", "home", 1002},
      {1003, "account", "needs_pin", "pin_protected", "", 0},
      {1004, "account", "ready", "", "shared", 1004},
  };
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(people->items.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    const auto& p = people->items[i];
    EXPECT_EQ(p.plex_user_id, want[i].id);
    EXPECT_EQ(p.kind, want[i].kind);
    EXPECT_EQ(p.status, want[i].status);
    EXPECT_EQ(p.reason, want[i].reason);
    EXPECT_EQ(p.access, want[i].access);
    EXPECT_EQ(p.history_account_id, want[i].history);
  }
  auto owner = service_->open_owner(ctx_, row);
  ASSERT_TRUE(owner);
  // Each ready person is read with a token of their own, never the owner's.
  for (const auto& p : people->items) {
    if (p.status != "ready") continue;
    SCOPED_TRACE(p.plex_user_id);
    auto c = service_->person_client(ctx_, *owner, p);
    ASSERT_TRUE(c) << c.error().message();
    // Only the owner may be read with the owner's tokens. For anybody else such a client would
    // list the owner's marks and plays as that person's.
    if (p.access != "owner") {
      EXPECT_NE((*c)->token_text(), owner->pms_token.token());
      EXPECT_NE((*c)->token_text(), owner->cloud.token());
    }
    // The token is not just different, it also opens the server.
    EXPECT_TRUE((*c)->libraries(ctx_));
  }
  // person_server refuses three credentials: the owner's server token, the owner's cloud token and
  // an empty one. The error is identity_mismatch, so a mix-up of tokens stops here instead of
  // reading the wrong person.
  for (const auto& t : {owner->pms_token, owner->cloud, plex::Credential()}) {
    auto refused = service_->person_server(owner->conn.origin, t, *owner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(plex::error_kind(refused.error()), "identity_mismatch");
  }
  // A 404 Home list is an empty Home: the owner and the invited remain.
  fake_.fault("/api/home/users", {.status = 404});
  // 1002 and 1003 came from the Home list and drop out with it. The list shrinks from four people
  // to two, 1001 and 1004, and the call as a whole still succeeds.
  auto no_home = service_->people(ctx_, row.id);
  ASSERT_TRUE(no_home) << code_of(no_home);
  ASSERT_EQ(no_home->items.size(), 2u);
  EXPECT_EQ(no_home->items[1].plex_user_id, 1004);
}

TEST_F(PlexService, SaveLinksRefusalsGenerationsAndSendSwitches) {
  who_.user_id = admin_;
  const int64_t ada = person("ada"), dev = person("dev");
  const int64_t movies = library("movie", "/films"), tv = library("tv", "/tv");
  auto row = connect();
  auto gen = row.generation;
  // PlexLinks holds the generation the caller last saw, then pairs of Plex account and person,
  // then pairs of section and library. So {{1001, ada}, {1004, ada}} gives Ada two accounts and
  // {{1, movies}, {1, movies}} names section 1 twice. Sections 1, 2 and 3 of the fake are films,
  // shows and music.
  struct Case {
    std::string name;
    PlexLinks links;
    std::string code;
  } cases[] = {
      {"same account twice", {gen, {{1001, ada}, {1004, ada}}, {}}, "duplicate_link"},
      {"same person twice", {gen, {{1001, ada}, {1001, dev}}, {}}, "duplicate_link"},
      {"same section twice", {gen, {}, {{1, movies}, {1, movies}}}, "duplicate_link"},
      {"old generation", {gen - 1, {}, {}}, "stale_generation"},
      {"not on Plex", {gen, {{4242, ada}}, {}}, "unknown_plex_user"},
      {"needs a PIN", {gen, {{1003, ada}}, {}}, "plex_user_not_ready"},
      {"no such account", {gen, {{1001, 9999}}, {}}, "unknown_user"},
      {"music section", {gen, {}, {{3, movies}}}, "unknown_section"},
      {"no such library", {gen, {}, {{1, 9999}}}, "unknown_library"},
      {"show to movies", {gen, {}, {{2, movies}}}, "library_type_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Duplicates and an old generation can be seen from the request and the database alone, so for
    // these two codes the fake's request count must not move.
    const size_t asked = fake_.requests().size();
    EXPECT_EQ(code_of(service_->save_links(ctx_, row.id, c.links)), c.code);
    if (c.code == "duplicate_link" || c.code == "stale_generation") {
      EXPECT_EQ(fake_.requests().size(), asked);
    }  // refused before Plex is asked
  }
  // Ten refusals later the generation is the same: a refused save changes nothing and does not
  // make other admins' open pages stale.
  EXPECT_EQ(q_->get_plex_connection(ctx_, row.id)->generation, gen);

  // Two sections may share one library.
  auto saved =
      service_->save_links(ctx_, row.id, {gen, {{1001, ada}, {1004, dev}}, {{1, movies}, {2, tv}}});
  ASSERT_TRUE(saved) << code_of(saved);
  EXPECT_EQ(saved->generation, gen + 1);
  EXPECT_EQ(saved->linked_users, 2);
  EXPECT_EQ(saved->linked_libraries, 2);
  EXPECT_GE(events(events::kPlexSendingChanged), 1);

  // Sending on for both, with a waiting mark each.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE plex_user_links SET send_watched = 1, send_set_by = ?, "
                       "send_set_at = '2026-01-01T00:00:00.000Z'",
                       admin_));
  // One waiting mark each, addressed to the Plex account the person is linked to at this moment,
  // 1001 for Ada and 1004 for dev. Whether such a mark survives the next save depends on that
  // pairing.
  for (int64_t u : {ada, dev})
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, "
                         "item_type, item_id, kind, revision, changed_at, queued_at, due_at) "
                         "VALUES (?, ?, ?, 'movie', 1, 'mark', 1, 'x', 'x', 'x')",
                         row.id, u, u == ada ? 1001 : 1004));

  // Ada stays with 1001, dev moves to 1002: the replaced links raise the
  // generation once each, and only the kept pairing keeps its switch.
  auto again = service_->save_links(ctx_, row.id,
                                    {saved->generation, {{1001, ada}, {1002, dev}}, {{1, movies}}});
  ASSERT_TRUE(again) << code_of(again);
  // One step for the save itself and four from the replaced links. With the first save at
  // generation 2 this one ends at 7, so a caller must take the new number from the answer and
  // cannot work it out by adding one.
  EXPECT_EQ(again->generation, saved->generation + 1 + 4);
  auto links = *q_->list_plex_user_links(ctx_, row.id);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].plex_user_id, 1001);
  EXPECT_EQ(links[0].send_watched, 1);
  EXPECT_EQ(links[0].send_set_by, admin_);
  EXPECT_EQ(links[1].plex_user_id, 1002);
  EXPECT_EQ(links[1].send_watched, 0);
  // The account id for reading plays is stored with the link, so it must follow the person from
  // 1004 to 1002.
  EXPECT_EQ(links[1].pms_account_id, 1002);
  // Ada's mark still waits with an empty outcome, while dev's was meant for 1004 and is closed as
  // dropped instead of being sent to 1002. Sorting by user id puts Ada first because she was
  // created first.
  auto outcomes = *q_->query_all<std::string>(
      ctx_, "SELECT status || ':' || outcome FROM plex_send_queue ORDER BY user_id");
  EXPECT_EQ(outcomes, (std::vector<std::string>{"waiting:", "done:dropped"}));
  EXPECT_EQ(
      *q_->query_one<int64_t>(ctx_, "SELECT dropped FROM plex_send_counts WHERE user_id = ?", dev),
      1);
  // The number that was right for the second save is out of date after it, even though the same
  // caller made both.
  EXPECT_EQ(code_of(service_->save_links(ctx_, row.id, {saved->generation, {}, {}})),
            "stale_generation");

  // A reconnect keeps the links, raises the generation and replaces the grant.
  const auto before = *q_->get_plex_connection(ctx_, row.id);
  // The fake is the same server, so connecting again updates the row in place. The new grant gets
  // a new reference and the old file is removed, which leaves one file and not two.
  auto re = connect();
  EXPECT_EQ(re.id, row.id);
  EXPECT_EQ(re.generation, before.generation + 1);
  EXPECT_NE(re.credential_ref, before.credential_ref);
  EXPECT_EQ(files_under(grants()).size(), 1u);
  EXPECT_EQ(q_->list_plex_user_links(ctx_, row.id)->size(), 2u);
  EXPECT_TRUE(re.problem.empty());

  auto libs = service_->libraries(ctx_, row.id);
  ASSERT_TRUE(libs) << code_of(libs);
  ASSERT_EQ(libs->items.size(), 2u);  // music is left out
  // The second save named only section 1, so section 2 lost its library; 0 stands for a section
  // without a link.
  EXPECT_EQ(libs->items[0].linked_library_id, movies);
  EXPECT_EQ(libs->items[1].linked_library_id, 0);
}

TEST_F(PlexService, OneServerOnlyAndDisconnect) {
  who_.user_id = admin_;
  auto row = connect();
  EXPECT_EQ(service_->connections(ctx_)->size(), 1u);
  // Renames the stored server, so that the fake, which reports its own identity, now looks like a
  // second one.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET machine_identifier = 'elsewhere'"));
  auto s = service_->start_sign_in(ctx_, who_);
  const auto at = s->auth_url.find("code=") + 5;
  ASSERT_TRUE(fake_.approve(s->auth_url.substr(at, s->auth_url.find('&', at) - at)));
  ASSERT_TRUE(service_->sign_in_status(ctx_, who_, s->id));
  EXPECT_EQ(
      code_of(service_->connect(ctx_, who_, s->id, fake_.machine_identifier(), fake_.server_url())),
      "one_server_only");
  // code_of deduces its type from a Result<T>; the wrap spells that type out.
  EXPECT_EQ(code_of(Result<void>(service_->disconnect(ctx_, 999))), "connection_not_found");
  ASSERT_TRUE(service_->disconnect(ctx_, row.id));
  EXPECT_TRUE(service_->connections(ctx_)->empty());
  EXPECT_TRUE(files_under(grants()).empty());
  // The removal of the grant file is checked twice: the folder is empty, and the warning for a
  // failed removal was not logged.
  EXPECT_EQ(log_->count("plex: could not remove a disconnected grant"), 0);
  EXPECT_EQ(log_->count("plex: disconnected"), 1);
}

}  // namespace
}  // namespace vc::plexsync

namespace vc::plexsync {
namespace {

// Adds two films and a show with two episodes here, plus links from the fake's film and show
// sections to these libraries. People are not linked yet, so the index can be tested without marks
// or plays.
class PlexIndex : public PlexService {
 protected:
  void SetUp() override {
    PlexService::SetUp();
    // Has to be set before connect(), which signs in as who_.
    who_.user_id = admin_;
    films_ = library("movie", "/films");
    tv_ = library("tv", "/tv");
    alien_ = movie(films_, 348, "Alien").id;
    aliens_ = movie(films_, 679, "Aliens").id;
    const auto s1 = season(show(tv_, 1399, "Dragon Throne").id, 1);
    e1_ = episode(s1, 1, "", std::string("2011-04-17")).id;
    e2_ = episode(s1, 2, "", std::string("2011-04-24")).id;
    row_ = connect();
    auto saved =
        service_->save_links(ctx_, row_.id, {row_.generation, {}, {{1, films_}, {2, tv_}}});
    ASSERT_TRUE(saved) << code_of(saved);
    // Read back because the save raised the generation. Derived fixtures and tests pass
    // row_.generation, and the old number would be refused as stale.
    row_ = *q_->get_plex_connection(ctx_, row_.id);
    links_ = *q_->list_plex_library_links(ctx_, row_.id);
    ASSERT_EQ(links_.size(), 2u);
  }
  // Sorts by rating key, so that tests can address rows by position whatever order the query
  // returns. A failed query is recorded and gives an empty list.
  std::vector<db::PlexItemIndex> rows(int64_t section) {
    auto r = q_->list_plex_index_section(ctx_, row_.id, section);
    EXPECT_TRUE(r) << r.error().message();
    auto out = r ? *r : std::vector<db::PlexItemIndex>{};
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.rating_key < b.rating_key; });
    return out;
  }
  // How many linked sections need their index read again. The connection is read fresh each time,
  // while links_ is the fixture's copy and must be reloaded by a test that changes the links. An
  // error gives 99, which no expected count can equal.
  size_t stale() {
    auto s = service_->stale_index(ctx_, links_, *q_->get_plex_connection(ctx_, row_.id));
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->size() : 99;
  }

  db::PlexConnection row_;
  std::vector<db::ListPlexLibraryLinksRow> links_;
  int64_t films_ = 0, tv_ = 0, alien_ = 0, aliens_ = 0, e1_ = 0, e2_ = 0;
};

TEST_F(PlexIndex, ReadsAsTheOwnerWithinItsBudgetAndStaysFreshForAnHour) {
  // Nothing has been read yet, so both linked sections are stale.
  EXPECT_EQ(stale(), 2u);
  auto owner = service_->open_owner(ctx_, row_);
  ASSERT_TRUE(owner) << code_of(owner);
  Matcher m(*q_, *owner->pms);
  // The answer lists the sections it tried in the order of the links, as text ids. The status is
  // separate, because an attempt can count without anything having been read.
  auto read = service_->read_index(ctx_, *owner, m, links_);
  ASSERT_TRUE(read.status) << read.status.error().message();
  EXPECT_EQ(read.attempted, (std::vector<std::string>{"1", "2"}));
  auto movies = rows(1), episodes = rows(2);
  ASSERT_EQ(movies.size(), 2u);
  EXPECT_EQ(movies[0].rating_key, 101);
  EXPECT_EQ(movies[0].item_id, alien_);
  EXPECT_EQ(movies[0].match, "exact");
  // Each row carries the connection's epoch, and the lookups by item pass an epoch too, so rows
  // from before a rebaseline are not found under the new one.
  EXPECT_EQ(movies[0].source_epoch, row_.source_epoch);
  EXPECT_EQ(movies[1].item_id, aliens_);
  ASSERT_EQ(episodes.size(), 2u);
  EXPECT_EQ(episodes[0].item_id, e1_);
  EXPECT_EQ(episodes[1].item_id, e2_);
  EXPECT_EQ(episodes[1].match, "exact");
  EXPECT_EQ(q_->list_plex_index_for_item(ctx_, "movie", alien_, row_.id, row_.source_epoch)->size(),
            1u);

  EXPECT_EQ(stale(), 0u);
  // Two limits count from the same read. At 9:59 a section may not be read again, and read_index
  // skips it without an attempt; at 10:00 it may. The index itself stays fresh for up to 60:00,
  // and one millisecond later both sections are stale.
  clock_.advance(std::chrono::minutes(9) + std::chrono::seconds(59));
  EXPECT_FALSE(service_->may_read_index(row_.id, "1"));
  EXPECT_TRUE(service_->read_index(ctx_, *owner, m, links_).attempted.empty());
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(service_->may_read_index(row_.id, "1"));
  clock_.advance(std::chrono::minutes(50));
  EXPECT_EQ(stale(), 0u);  // exactly an hour after the read
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(stale(), 2u);

  // A section whose UUID changed in Plex counts as attempted but is not read.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE plex_library_links SET section_uuid = 'other' WHERE "
                       "section_id = 1"));
  // The helper and the reader work on links_, so the changed UUID has to be loaded into it first.
  links_ = *q_->list_plex_library_links(ctx_, row_.id);
  const size_t asked = fake_.requests().size();
  // The mismatch is found without a request, from the sections that came with the owner. It still
  // counts as an attempt, so a section replaced in Plex uses up its turn like any other.
  auto moved = service_->read_index(ctx_, *owner, m, {links_[0]});
  ASSERT_TRUE(moved.status);
  EXPECT_EQ(moved.attempted, std::vector<std::string>{"1"});
  EXPECT_EQ(fake_.requests().size(), asked);
  EXPECT_EQ(stale(), 2u);
  // The rows of the old section are still stored but no longer answer for the film, since the link
  // now names another UUID.
  EXPECT_TRUE(
      q_->list_plex_index_for_item(ctx_, "movie", alien_, row_.id, row_.source_epoch)->empty());
}

TEST_F(PlexIndex, SavesOnlyWhatChangedAndNothingAfterARebaseline) {
  const plex::LibrarySection section{.id = "1", .uuid = "movies-uuid", .type = "movie"};
  const std::string fp(64, 'a');
  // Each entry is the rating key, type, item here, kind of match and fingerprint. The second one
  // is a doubtful match and is stored like the exact one.
  std::vector<IndexEntry> entries = {{101, "movie", alien_, "exact", fp},
                                     {102, "movie", aliens_, "doubt", fp}};
  ASSERT_TRUE(service_->save_index(ctx_, row_.id, row_.source_epoch, films_, section, entries));
  ASSERT_EQ(rows(1).size(), 2u);
  const auto first = q_->list_plex_index_sections(ctx_, row_.id)->at(0).read_at;

  clock_.advance(std::chrono::minutes(1));
  // One entry changes its fingerprint and the other disappears. A save is given the complete
  // content of the section, so an entry that is missing from the list is deleted.
  entries[0].fingerprint = std::string(64, 'b');
  entries.pop_back();  // gone from Plex
  ASSERT_TRUE(service_->save_index(ctx_, row_.id, row_.source_epoch, films_, section, entries));
  auto now = rows(1);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].fingerprint, std::string(64, 'b'));
  // The time of the read moves with every successful save; it is what the freshness of the index
  // is measured from.
  EXPECT_NE(q_->list_plex_index_sections(ctx_, row_.id)->at(0).read_at, first);

  // A read made before a rebaseline lands after it: nothing is written.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET source_epoch = ? WHERE id = ?",
                       std::string(32, 'e'), row_.id));
  // The save answers success but must not write: row_ still has the old epoch. The empty list
  // makes this visible, for if it were applied the one remaining row would be gone.
  ASSERT_TRUE(service_->save_index(ctx_, row_.id, row_.source_epoch, films_, section, {}));
  EXPECT_EQ(rows(1).size(), 1u);
  // A section id that is not a number is an error and not a silent skip, and it is reported even
  // though the epoch passed here is out of date too.
  EXPECT_FALSE(service_->save_index(ctx_, row_.id, row_.source_epoch, films_,
                                    {.id = "x", .type = "movie"}, entries));
}

}  // namespace
}  // namespace vc::plexsync

namespace vc::plexsync {
namespace {

// Links two people on top of the libraries, Ada to the owner's account 1001 and Ben to the managed
// account 1002, and adds helpers to wait for a preview and pick a person out of it.
class PlexPreviews : public PlexIndex {
 protected:
  void SetUp() override {
    PlexIndex::SetUp();
    ada_ = person("ada");
    ben_ = person("ben");
    // save_links replaces both lists as a whole, so the libraries linked by the base fixture are
    // passed again; leaving them out would unlink them.
    auto saved = service_->save_links(
        ctx_, row_.id, {row_.generation, {{1001, ada_}, {1002, ben_}}, {{1, films_}, {2, tv_}}});
    ASSERT_TRUE(saved) << code_of(saved);
    row_ = *q_->get_plex_connection(ctx_, row_.id);
  }
  // A preview is worked out in the background, so this asks again until its status is no longer
  // "running". It returns the last state seen; if the wait runs out, a failure is recorded and
  // that state may be incomplete.
  PlexPreview finished(const std::string& id) {
    PlexPreview got;
    EXPECT_TRUE(vc::testing::eventually([&] {
      auto p = service_->get_preview(ctx_, row_.id, id);
      if (!p) return false;
      got = *p;
      return p->status != "running";
    }));
    return got;
  }
  // The pointer leads into p.users and is valid only as long as p is neither assigned nor
  // destroyed. A missing person records a failure and gives null, so callers check before they use
  // it.
  const PlexPreviewUser* user(const PlexPreview& p, int64_t plex_id) {
    for (const auto& u : p.users)
      if (u.plex_user_id == plex_id) return &u;
    ADD_FAILURE() << "no preview user " << plex_id;
    return nullptr;
  }
  int64_t ada_ = 0, ben_ = 0;
};

TEST_F(PlexPreviews, CountsEachPersonsMarksAsTheySeeThem) {
  const Requester who{admin_, std::string(64, 'a')};
  auto started = service_->start_preview_for(ctx_, row_.id, who);
  ASSERT_TRUE(started) << code_of(started);
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->id.size(), 32u);
  EXPECT_EQ(started->history, "not_read");
  auto p = finished(started->id);
  ASSERT_EQ(p.status, "complete") << p.reason;
  ASSERT_TRUE(p.expires_at && p.finished_at);
  // Exact because the fake clock stands still while the preview runs: the fifteen minutes count
  // from the finish, not from the start.
  EXPECT_EQ(*p.expires_at, p.finished_at->add(std::chrono::minutes(15)));
  ASSERT_EQ(p.users.size(), 2u);
  const auto* ada = user(p, 1001);
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->status, "complete");
  EXPECT_EQ(ada->title, "Ada");
  // Four items are linked. Ada has seen Alien, which becomes the one mark, and the other three are
  // counted as unknown, not as unwatched.
  EXPECT_EQ(ada->counts.will_mark, 1);
  EXPECT_EQ(ada->counts.unknown_state, 3);  // Aliens and both episodes carry no view count
  ASSERT_EQ(ada->examples.size(), 1u);
  EXPECT_EQ(ada->examples[0].category, "willMark");
  EXPECT_EQ(ada->examples[0].item_id, alien_);
  const auto* ben = user(p, 1002);
  ASSERT_TRUE(ben);
  EXPECT_EQ(ben->status, "complete") << ben->reason;
  EXPECT_EQ(ben->counts.will_mark, 1);
  ASSERT_EQ(ben->examples.size(), 1u);
  EXPECT_EQ(ben->examples[0].item_id, e1_);
  EXPECT_EQ(ben->examples[0].show, "Dragon Throne");
  // Cleo and Dev are on the server but not linked.
  EXPECT_EQ(p.unlinked.size(), 2u);

  // An excluded movie is kept as it is here.
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO plex_exclusions (connection_id, user_id, item_type, item_id) "
                       "VALUES (?, ?, 'movie', ?)",
                       row_.id, ada_, alien_));
  // A second start is allowed because the first preview has finished; only a running one blocks
  // it.
  auto again = service_->start_preview_for(ctx_, row_.id, who);
  ASSERT_TRUE(again) << code_of(again);
  // The first preview is replaced: its id is unknown now.
  EXPECT_EQ(code_of(service_->get_preview(ctx_, row_.id, started->id)), "preview_not_found");
  p = finished(again->id);
  // Assigning p replaced its list of people, so the pointer from the first preview is no longer
  // valid and must be fetched again.
  ada = user(p, 1001);
  ASSERT_TRUE(ada);
  // The film moves from one count to the other: the one mark that would have been made is now one
  // kept as it is here, with the exclusion as its reason.
  EXPECT_EQ(ada->counts.will_mark, 0);
  EXPECT_EQ(ada->counts.local_kept, 1);
  ASSERT_EQ(ada->examples.size(), 1u);
  EXPECT_EQ(ada->examples[0].reason, "excluded");

  // Any admin reads it; a changed generation makes it stale, for good.
  ASSERT_EQ(*q_->advance_plex_generation(ctx_, row_.id, row_.generation), 1);
  auto stale = service_->get_preview(ctx_, row_.id, again->id);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, "stale");
  // A stale preview keeps its id and finish time, so a page can still say what happened to it, but
  // it no longer shows people's data.
  EXPECT_TRUE(stale->users.empty());
  EXPECT_TRUE(stale->unlinked.empty());
  EXPECT_EQ(stale->id, again->id);
  EXPECT_TRUE(stale->finished_at.has_value());
  clock_.advance(std::chrono::minutes(15));
  EXPECT_EQ(code_of(service_->get_preview(ctx_, row_.id, again->id)), "preview_not_found");
}

TEST_F(PlexPreviews, StartRefusalsAndADroppedPreviewLeavesNoTrace) {
  const Requester who{admin_, std::string(64, 'a')};
  // Holds the read of the film section, so that the preview is certainly still running when the
  // second start comes.
  fake_.fault("/library/sections/1/all", {.delay = std::chrono::seconds(30)});
  auto started = service_->start_preview_for(ctx_, row_.id, who);
  ASSERT_TRUE(started) << code_of(started);
  EXPECT_EQ(code_of(service_->start_preview_for(ctx_, row_.id, who)), "preview_running");
  // Dropping takes effect at once, though the reader may still be held by the fake: the id is
  // unknown straight away and the next start is not refused as running.
  service_->drop_preview(row_.id);
  EXPECT_EQ(code_of(service_->get_preview(ctx_, row_.id, started->id)), "preview_not_found");
  fake_.clear_faults();
  auto next = service_->start_preview_for(ctx_, row_.id, who);
  ASSERT_TRUE(next) << code_of(next);
  EXPECT_EQ(finished(next->id).status, "complete");

  // The arrangements add up, as nothing is undone between the cases, and each must outrank those
  // before it. With a run active and nothing linked the answer is nothing_linked; with the admin
  // gone as well it is needs_authorization; with no grant on top it is needs_reconnect. Reordering
  // the cases, or the checks in start_preview_for, breaks the expected codes.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  } cases[] = {
      {"a run is active",
       [&] {
         ASSERT_TRUE(q_->exec(ctx_,
                              "INSERT INTO plex_sync_runs (connection_id, generation, "
                              "machine_identifier, source_epoch, status, started_at) "
                              "VALUES (?, 1, 'm', 'e', 'queued', '')",
                              row_.id));
       },
       "run_active"},
      {"nothing linked", [&] { ASSERT_TRUE(q_->delete_plex_library_links(ctx_, row_.id)); },
       "nothing_linked"},
      {"the admin is gone",
       [&] { ASSERT_TRUE(q_->exec(ctx_, "UPDATE users SET is_admin = 0 WHERE id = ?", admin_)); },
       "needs_authorization"},
      {"no grant",
       [&] { ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET credential_ref = NULL")); },
       "needs_reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(code_of(service_->start_preview_for(ctx_, row_.id, who)), c.code);
  }
  EXPECT_EQ(code_of(service_->start_preview_for(ctx_, 999, who)), "connection_not_found");
}

TEST_F(PlexPreviews, AClosedServiceStartsNothing) {
  // A closed service refuses new background work with a code of its own, although the connection,
  // links and admin are all in order.
  service_->close();
  EXPECT_EQ(code_of(service_->start_preview_for(ctx_, row_.id, {admin_, std::string(64, 'a')})),
            "server_stopping");
}

}  // namespace
}  // namespace vc::plexsync

namespace vc::plexsync {
namespace {

// Takes previews on to runs: previewed() gives an id that start_run accepts, tick() then carries
// the queued run out, and the helpers read what it left in the database.
class PlexRuns : public PlexPreviews {
 protected:
  // A complete preview of the current links, made in who_'s session.
  std::string previewed() {
    // Uses who_ because a run may be started only from the session that made the preview. The wait
    // in finished() is needed too, since a preview that is still running cannot become a run.
    auto started = service_->start_preview_for(ctx_, row_.id, who_);
    EXPECT_TRUE(started) << code_of(started);
    if (!started) return "";
    EXPECT_EQ(finished(started->id).status, "complete");
    return started->id;
  }
  db::PlexSyncRun run_row(int64_t id) { return *q_->get_plex_run(ctx_, id); }
  // False also stands for a missing state and for a failed query, so a test that expects false
  // usually checks something else beside it.
  bool watched(int64_t user, std::string_view type, int64_t item) {
    auto st = q_->get_watch_state(ctx_, user, type, item);
    return st && st->completed == 1;
  }
};

TEST_F(PlexRuns, APreviewBecomesARunThatImportsUnderItsGuards) {
  const std::string id = previewed();
  // Neither refusal uses up the preview: the wrong session and the unknown id come first, and the
  // right call still works after them.
  EXPECT_EQ(code_of(service_->start_run(ctx_, row_.id, {admin_, std::string(64, 'b')}, {id})),
            "preview_session_changed");
  EXPECT_EQ(code_of(service_->start_run(ctx_, row_.id, who_, {"other"})), "preview_not_ready");
  auto run = service_->start_run(ctx_, row_.id, who_, {id});
  ASSERT_TRUE(run) << code_of(run);
  EXPECT_EQ(run->status, "queued");
  // The preview became the run and is gone. The answer is preview_not_ready, not run_active, so
  // the preview is checked before the active run.
  EXPECT_EQ(code_of(service_->start_run(ctx_, row_.id, who_, {id})), "preview_not_ready");
  EXPECT_EQ(code_of(service_->start_preview_for(ctx_, row_.id, who_)), "run_active");

  // The tick does the whole run before it returns, so the result can be read right away without
  // waiting.
  ASSERT_TRUE(service_->tick(ctx_));
  auto done = service_->get_run(ctx_, row_.id, run->id);
  ASSERT_TRUE(done) << code_of(done);
  EXPECT_EQ(done->status, "complete") << done->reason;
  EXPECT_EQ(done->history, "complete");
  // One film for Ada and one episode for Ben, the same two marks the preview counted.
  EXPECT_EQ(done->counts.marked, 2);
  EXPECT_TRUE(watched(ada_, "movie", alien_));
  EXPECT_TRUE(watched(ben_, "episode", e1_));
  EXPECT_FALSE(watched(ada_, "episode", e1_));
  // The guard remembers that the import made this mark, and in which run. An undo relies on that
  // to tell its own marks from those a person made.
  auto guard = q_->get_watch_guard(ctx_, ada_, "movie", alien_);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->owner, "import");
  EXPECT_EQ(guard->import_run, run->id);

  auto page = service_->run_page(ctx_, row_.id, 0, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_FALSE(page->active.has_value());
  EXPECT_EQ(code_of(service_->retry_run(ctx_, row_.id, run->id)), "run_not_retryable");
  // A run is looked up under its connection, so a valid run id with another connection's id is
  // unknown.
  EXPECT_EQ(code_of(service_->get_run(ctx_, row_.id + 1, run->id)), "run_not_found");
}

TEST_F(PlexRuns, RetryablePlexFailuresBackOffThenFail) {
  const std::string id = previewed();
  auto run = service_->start_run(ctx_, row_.id, who_, {id});
  ASSERT_TRUE(run) << code_of(run);
  fake_.fault("/library/sections/1/all", {.status = 503});
  // Taken before the tick. The fake clock does not move during it, so the retry time can be
  // compared with exact bounds.
  const Time start = clock_.now();
  ASSERT_TRUE(service_->tick(ctx_));
  auto r = run_row(run->id);
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.phase, "waiting");
  EXPECT_EQ(r.reason, "http");
  const Time first = db::parse_time(r.retry_at);
  // The first wait is 120 seconds plus an extra of less than 15, so the test checks a range and
  // not one value.
  EXPECT_GE(first, start.add(std::chrono::seconds(120)));
  EXPECT_LT(first, start.add(std::chrono::seconds(135)));
  // Before the retry time a tick succeeds without claiming the run, and the attempt count stays at
  // 1.
  ASSERT_TRUE(service_->tick(ctx_));  // not due yet
  EXPECT_EQ(run_row(run->id).attempt, 1);

  // 135 seconds is the upper end of the range, so the run is due whatever extra was added. The
  // second wait doubles the base to 240 seconds, again with less than 15 on top.
  clock_.advance(std::chrono::seconds(135));
  const Time second_start = clock_.now();
  ASSERT_TRUE(service_->tick(ctx_));
  r = run_row(run->id);
  EXPECT_EQ(r.attempt, 2);
  EXPECT_GE(db::parse_time(r.retry_at), second_start.add(std::chrono::seconds(240)));
  EXPECT_LT(db::parse_time(r.retry_at), second_start.add(std::chrono::seconds(255)));

  // A longer wait asked by Plex wins.
  fake_.fault("/library/sections/1/all", {.status = 429, .retry_after = "600"});
  clock_.advance(std::chrono::seconds(255));
  ASSERT_TRUE(service_->tick(ctx_));
  r = run_row(run->id);
  EXPECT_EQ(r.status, "failed");  // the third attempt is final
  EXPECT_EQ(r.reason, "rate_limit");
  ASSERT_TRUE(r.finished_at.has_value());

  // Retry puts it back with its scope; a clean read finishes it.
  fake_.clear_faults();
  // A retry by hand makes the run due at once: the tick below picks it up without the clock being
  // moved.
  auto retried = service_->retry_run(ctx_, row_.id, run->id);
  ASSERT_TRUE(retried) << code_of(retried);
  EXPECT_EQ(retried->status, "queued");
  ASSERT_TRUE(service_->tick(ctx_));
  EXPECT_EQ(run_row(run->id).status, "complete");
  EXPECT_TRUE(watched(ada_, "movie", alien_));
}

TEST_F(PlexRuns, ALateWorkerWritesNothingOnceItsLeaseWasTaken) {
  const std::string id = previewed();
  auto run = service_->start_run(ctx_, row_.id, who_, {id});
  ASSERT_TRUE(run) << code_of(run);
  // The first worker claims and then stalls past its lease.
  const Time now = clock_.now();
  // Claims the run directly, with a lease of two minutes from now, and keeps the row as a worker
  // would. No work is done yet, so everything in the scope is still undecided.
  auto first =
      q_->claim_plex_run(ctx_, stamp(now.add(std::chrono::minutes(2))), run->id, stamp(now));
  ASSERT_TRUE(first);
  clock_.advance(std::chrono::minutes(3));
  auto second = q_->claim_plex_run(ctx_, stamp(clock_.now().add(std::chrono::minutes(2))), run->id,
                                   stamp(clock_.now()));
  ASSERT_TRUE(second) << "a lapsed lease is claimed again";
  // Every claim raises the fence. The first worker still holds the old number, and that is how its
  // later writes are recognised as late.
  EXPECT_EQ(second->fence, first->fence + 1);
  EXPECT_EQ(second->attempt, 2);
  // The late worker is stopped with stale_generation before it writes anything: no mark is made
  // and every scope row keeps an empty outcome, so the second worker finds the run untouched.
  auto late = service_->execute(ctx_, *first);
  ASSERT_FALSE(late.status);
  EXPECT_EQ(reason_code(late.status.error()), "stale_generation");
  EXPECT_FALSE(watched(ada_, "movie", alien_));
  const auto scope = *q_->list_plex_scope(ctx_, run->id);
  // An empty scope would make the loop below pass without a check.
  ASSERT_FALSE(scope.empty());
  for (const auto& row : scope) EXPECT_EQ(row.outcome, "");
  auto fresh = service_->execute(ctx_, *second);
  ASSERT_TRUE(fresh.status) << fresh.status.error().message();
  EXPECT_TRUE(watched(ada_, "movie", alien_));
}

TEST_F(PlexRuns, TheSyncSwitchAndTheScheduledRunsItMakes) {
  // Turning the sync on needs a completed import first. The next call would fail for the same
  // reason but answers stale_generation, so the generation is checked before that.
  EXPECT_EQ(code_of(service_->set_sync_for(ctx_, row_.id, who_, row_.generation, true)),
            "import_first");
  EXPECT_EQ(code_of(service_->set_sync_for(ctx_, row_.id, who_, row_.generation - 1, true)),
            "stale_generation");
  // The true asks for the sync to be turned on once the run is complete; start_run itself does not
  // do it.
  auto run = service_->start_run(ctx_, row_.id, who_, {previewed(), true});
  ASSERT_TRUE(run) << code_of(run);
  ASSERT_TRUE(service_->tick(ctx_));
  // A complete run started with enableSync turns the sync on in its actor's name.
  auto conn = *q_->get_plex_connection(ctx_, row_.id);
  EXPECT_EQ(conn.sync_enabled, 1);
  EXPECT_EQ(conn.enabled_by, admin_);
  // The next sync counts from the end of the run, a quarter of an hour later on the fake clock.
  EXPECT_EQ(db::parse_time(conn.next_sync_at), clock_.now().add(std::chrono::minutes(15)));

  // Not due yet: nothing is queued.
  ASSERT_TRUE(service_->schedule(ctx_));
  EXPECT_TRUE(q_->list_active_plex_runs(ctx_, row_.id)->empty());
  clock_.advance(std::chrono::minutes(15));
  // A due connection gets one queued run. The second call finds it still due, as the run has not
  // been done yet, and must not queue another.
  ASSERT_TRUE(service_->schedule(ctx_));
  ASSERT_TRUE(service_->schedule(ctx_));  // still due, but one run is enough
  auto active = *q_->list_active_plex_runs(ctx_, row_.id);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].scheduled, 1);
  // It finds nothing new: no scope rows, the rest counted at once.
  ASSERT_TRUE(service_->tick(ctx_));
  auto scheduled = run_row(active[0].id);
  EXPECT_EQ(scheduled.status, "complete") << scheduled.reason;
  // Both marks were imported by the first run and are only counted here, so a run that finds
  // nothing new leaves no rows per person behind.
  EXPECT_EQ(scheduled.already_watched, 2);
  EXPECT_EQ(scheduled.watch_complete, 1);
  EXPECT_TRUE(q_->list_plex_scope(ctx_, scheduled.id)->empty());
  EXPECT_EQ(db::parse_time(q_->get_plex_connection(ctx_, row_.id)->next_sync_at),
            clock_.now().add(std::chrono::minutes(15)));

  // Off cancels what is queued.
  clock_.advance(std::chrono::minutes(15));
  ASSERT_TRUE(service_->schedule(ctx_));
  active = *q_->list_active_plex_runs(ctx_, row_.id);
  ASSERT_EQ(active.size(), 1u);
  // row_.generation is still accepted, so neither the import, nor the switch, nor the scheduled
  // run has raised the generation.
  auto off = service_->set_sync_for(ctx_, row_.id, who_, row_.generation, false);
  ASSERT_TRUE(off) << code_of(off);
  EXPECT_FALSE(off->sync_enabled);
  EXPECT_EQ(run_row(active[0].id).status, "cancelled");

  // Without an authorizing admin the switch is refused and nothing changes.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE plex_connections SET authorized_by = NULL WHERE id = ?", row_.id));
  // Kept to compare with afterwards: the refusal has to leave the stored switch and the next sync
  // time exactly as they were.
  const auto before = *q_->get_plex_connection(ctx_, row_.id);
  EXPECT_EQ(code_of(service_->set_sync(ctx_, row_.id, before.generation, false)),
            "needs_authorization");
  const auto after = *q_->get_plex_connection(ctx_, row_.id);
  EXPECT_EQ(after.next_sync_at, before.next_sync_at);
  EXPECT_EQ(after.sync_enabled, before.sync_enabled);
}

}  // namespace
}  // namespace vc::plexsync

namespace vc::plexsync {
namespace {

TEST_F(PlexRuns, ExclusionsAreCheckedWholeAndRaiseTheGeneration) {
  // A person and a film that both exist here but are not part of any link, so the refusals below
  // come from the links and not from unknown ids.
  const int64_t stranger = person("stranger");
  const int64_t other_films = library("movie", "/other");
  const int64_t elsewhere = movie(other_films, 1, "Elsewhere").id;
  // The delta is added to the current generation, so -1 makes the request out of date and 0 keeps
  // it valid.
  struct Case {
    std::string name;
    std::vector<PlexExclusion> items;
    int64_t generation_delta;
    std::string code;
  } cases[] = {
      {"an old generation", {{ada_, "movie", alien_}}, -1, "stale_generation"},
      {"a person who is not linked",
       {{ada_, "movie", alien_}, {stranger, "movie", alien_}},
       0,
       "unknown_user"},
      {"a movie of an unlinked library", {{ada_, "movie", elsewhere}}, 0, "item_not_in_mapping"},
      {"no such episode", {{ben_, "episode", 999999}}, 0, "item_not_in_mapping"},
      {"a show", {{ben_, "show", 1}}, 0, "item_not_in_mapping"},
  };
  // The second case shows why the list is checked whole: its first entry is fine, yet it must not
  // be saved when the second one fails. After each refusal the list is empty and the generation
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(service_->save_exclusions(ctx_, row_.id, row_.generation + c.generation_delta,
                                                c.items)),
              c.code);
    EXPECT_TRUE(service_->exclusions(ctx_, row_.id)->items.empty());
    EXPECT_EQ(q_->get_plex_connection(ctx_, row_.id)->generation, row_.generation);
  }
  const std::string id = previewed();
  auto saved = service_->save_exclusions(ctx_, row_.id, row_.generation,
                                         {{ada_, "movie", alien_}, {ben_, "episode", e1_}});
  ASSERT_TRUE(saved) << code_of(saved);
  EXPECT_EQ(saved->generation, row_.generation + 1);
  ASSERT_EQ(saved->items.size(), 2u);
  // The answer carries titles and names looked up here, while the request held only ids.
  EXPECT_EQ(saved->items[0].title, "Alien");
  EXPECT_EQ(saved->items[0].user_name, "ada");
  EXPECT_EQ(saved->items[1].show, "Dragon Throne");
  EXPECT_EQ(saved->items[1].season, 1);
  // The preview made on the old list is gone.
  EXPECT_EQ(code_of(service_->get_preview(ctx_, row_.id, id)), "preview_not_found");

  // The next import keeps the excluded marks as they are here.
  row_ = *q_->get_plex_connection(ctx_, row_.id);
  // row_ was read again just before, since saving the exclusions raised the generation.
  auto run = service_->start_run(ctx_, row_.id, who_, {previewed()});
  ASSERT_TRUE(run) << code_of(run);
  ASSERT_TRUE(service_->tick(ctx_));
  auto done = run_row(run->id);
  EXPECT_EQ(done.status, "complete");
  // Both of the two possible marks are excluded, so they are counted as kept and nothing is
  // marked.
  EXPECT_EQ(done.local_kept, 2);
  EXPECT_EQ(done.marked, 0);
  EXPECT_FALSE(watched(ada_, "movie", alien_));
}

TEST_F(PlexRuns, ARebaselineTakesANewEpochAndClearsTheIndex) {
  auto owner = service_->open_owner(ctx_, row_);
  ASSERT_TRUE(owner);
  Matcher m(*q_, *owner->pms);
  // Fills the index first, so that the empty lists after the rebaseline prove that it was cleared
  // and not merely never read.
  ASSERT_TRUE(service_->read_index(ctx_, *owner, m, links_).status);
  ASSERT_FALSE(q_->list_plex_index_sections(ctx_, row_.id)->empty());
  // An old generation is refused before anything is cleared.
  EXPECT_EQ(code_of(service_->rebaseline(ctx_, row_.id, row_.generation - 1)), "stale_generation");
  auto re = service_->rebaseline(ctx_, row_.id, row_.generation);
  ASSERT_TRUE(re) << code_of(re);
  EXPECT_EQ(re->generation, row_.generation + 1);
  EXPECT_FALSE(re->sync_enabled);
  auto conn = *q_->get_plex_connection(ctx_, row_.id);
  // row_ still holds the state from before the call and serves as the old value for the
  // comparison.
  EXPECT_NE(conn.source_epoch, row_.source_epoch);
  EXPECT_EQ(conn.source_epoch.size(), 32u);
  EXPECT_TRUE(q_->list_plex_index_sections(ctx_, row_.id)->empty());
  EXPECT_TRUE(q_->list_plex_index_section(ctx_, row_.id, 1)->empty());
  // Without an authorizing admin it is refused, not a database error.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE plex_connections SET authorized_by = NULL"));
  conn = *q_->get_plex_connection(ctx_, row_.id);
  EXPECT_EQ(code_of(service_->rebaseline(ctx_, row_.id, conn.generation)), "needs_authorization");
  EXPECT_EQ(q_->get_plex_connection(ctx_, row_.id)->source_epoch, conn.source_epoch);
}

}  // namespace
}  // namespace vc::plexsync

namespace vc::plexsync {
namespace {

TEST_F(PlexRuns, UndoTakesBackOnlyWhatIsStillTheImports) {
  // A finished run that marked 40 movies for Ada.
  auto run = *q_->insert_plex_run(ctx_, {.connection_id = row_.id,
                                         .generation = row_.generation,
                                         .machine_identifier = row_.machine_identifier,
                                         .source_epoch = row_.source_epoch,
                                         .actor_id = admin_,
                                         .started_at = stamp(clock_.now())});
  std::vector<watchstate::Target> targets;
  for (int i = 0; i < 40; ++i) {
    const int64_t id = movie(films_, 5000 + i, fmt::format("M{}", i)).id;
    targets.push_back({"movie", id, {films_, 5000 + i, 0, 0}});
  }
  // Marks the 40 films through the same call an import uses, so that each gets a guard naming this
  // run. The run's row must exist before, because its id goes into those guards.
  ASSERT_TRUE(watch_->import_checked(ctx_, ada_, run.id, targets));
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE plex_sync_runs SET status = 'complete', phase = 'finished', "
                       "marked = 40 WHERE id = ?",
                       run.id));
  // Ada changes five of the marks herself and so takes them over: 40 - 5 leaves 35 that the undo
  // may still touch.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(watch_->mark_unwatched(ctx_, ada_, "movie", targets[i].item_id));

  auto preview = service_->preview_undo(ctx_, row_.id, run.id, who_);
  ASSERT_TRUE(preview) << code_of(preview);
  EXPECT_EQ(preview->will_undo, 35);
  EXPECT_EQ(preview->local_kept, 5);
  // One more is watched again by Ada herself before the undo.
  ASSERT_TRUE(watch_->mark_unwatched(ctx_, ada_, "movie", targets[5].item_id));
  // The film ends as watched, just as the import had left it, but the mark is now hers. Comparing
  // only the watched state would miss that.
  ASSERT_TRUE(watch_->mark_watched(ctx_, ada_, "movie", targets[5].item_id));

  // Another session cannot use the preview, and its attempt does not spend it either, as the call
  // below succeeds.
  EXPECT_EQ(
      code_of(service_->undo(ctx_, row_.id, run.id, {admin_, std::string(64, 'b')}, preview->id)),
      "undo_preview_stale");
  auto done = service_->undo(ctx_, row_.id, run.id, who_, preview->id);
  ASSERT_TRUE(done) << code_of(done);
  // The undo checks again at the moment it runs instead of following the preview's numbers: of the
  // 35 announced, targets[5] has changed hands since, which leaves 34 undone and 6 kept.
  EXPECT_EQ(done->undone, 34);
  EXPECT_EQ(done->local_kept, 6);
  EXPECT_FALSE(watched(ada_, "movie", targets[6].item_id));
  EXPECT_TRUE(watched(ada_, "movie", targets[5].item_id));
  // Used up.
  EXPECT_EQ(code_of(service_->undo(ctx_, row_.id, run.id, who_, preview->id)),
            "undo_preview_stale");

  // At most eight alive at a time.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(service_->preview_undo(ctx_, row_.id, run.id, who_));
  EXPECT_EQ(code_of(service_->preview_undo(ctx_, row_.id, run.id, who_)), "undo_preview_limit");
  clock_.advance(std::chrono::minutes(15));
  EXPECT_TRUE(service_->preview_undo(ctx_, row_.id, run.id, who_));
}

}  // namespace
}  // namespace vc::plexsync

namespace vc::plexsync {
namespace {

// A worker process killed with SIGKILL at a point of its run: what it left
// is whole batches only (Ada's mark and Ben's are one batch each), counted
// once, and the next worker finishes the run once the lease lapsed.

class PlexHistory : public PlexRuns {
 protected:
  // Another service over the same data, reading at most `pages` a run.
  std::unique_ptr<Service> budgeted(int64_t pages) {
    // Works on the same database, grants, clock and fake as service_, but without a log or bus, so
    // its log lines and events cannot be counted. A test swaps it into service_, which the helpers
    // use, and swaps back before the end.
    auto s = Service::create({.queries = *q_,
                              .watch = watch_.get(),
                              .credentials_dir = grants(),
                              .clients_url = fake_.account_url(),
                              .account_url = fake_.account_url(),
                              .signin_url = fake_.account_url(),
                              .clock = &clock_,
                              .history_pages = pages});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // One whole run from a fresh preview; answers its record.
  PlexRun import() {
    // Makes a new preview each time, because a preview can be used for one run only. A run that
    // ends partial is returned like a complete one; the caller looks at the status.
    auto run = service_->start_run(ctx_, row_.id, who_, {previewed()});
    EXPECT_TRUE(run) << code_of(run);
    if (!run) return {};
    EXPECT_TRUE(service_->tick(ctx_));
    auto done = service_->get_run(ctx_, row_.id, run->id);
    EXPECT_TRUE(done) << code_of(done);
    return done ? *done : PlexRun{};
  }
  std::vector<PlexHistoryItem> listed(int64_t user) {
    // 200 is accepted as a page size and covers every list here but one; that test reads the rest
    // with a second call.
    auto got = service_->history(ctx_, user, 200, 0);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->items : std::vector<PlexHistoryItem>{};
  }
  std::vector<std::string> titles(int64_t user) {
    std::vector<std::string> out;
    // Joins title and time, so that a single comparison checks which plays are listed and in which
    // order, newest entry first.
    for (const auto& i : listed(user)) out.push_back(i.title + "@" + i.viewed_at);
    return out;
  }
  // A stored viewing of the person, as the import would write it.
  int64_t stored(int64_t user, std::string key, Time viewed) {
    // Writes the row directly, under a machine and epoch of its own, so no Plex read is involved.
    // The id is found as the highest one in the table, which is the new row's as long as the
    // insert was not suppressed.
    EXPECT_TRUE(db::insert_plex_history(*q_, ctx_,
                                        {.machine_identifier = "m",
                                         .source_epoch = "e",
                                         .user_id = user,
                                         .plex_user_id = 1,
                                         .source_key = std::move(key),
                                         .fingerprint = "f",
                                         .item_type = "movie",
                                         .title = "Old",
                                         .viewed_at = stamp(viewed),
                                         .imported_at = stamp(viewed)}));
    auto id = q_->query_one<int64_t>(ctx_, "SELECT max(id) FROM plex_history_events");
    return id ? *id : 0;
  }
  int64_t rows(std::string_view table) {
    // A table name cannot be bound as a parameter, so it is joined into the text. An error gives
    // -1, which equals no count. Being declared here, this function hides the rows(section) of
    // PlexIndex in this fixture.
    auto n =
        q_->query_one<int64_t>(ctx_, std::string("SELECT count(*) FROM ") + std::string(table));
    return n ? *n : -1;
  }
  // The lower bound of each window read of history (those bounded by
  // `viewedAt<`) the fake was sent, in order ("none" without `viewedAt>`).
  std::vector<std::string> history_lower_bounds() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path != "/status/sessions/history/all") continue;
      // The comparison sign belongs to the parameter's name: "viewedAt>=5" is split at the '='
      // into the name "viewedAt>" and the value "5". params() also undoes the percent encoding, so
      // the search works on the plain name.
      auto u = boost::urls::parse_origin_form(r.target);
      if (!u || u->params().find("viewedAt<") == u->params().end()) continue;
      auto it = u->params().find("viewedAt>");
      out.push_back(it == u->params().end() ? "none" : std::string((*it).value));
    }
    return out;
  }
};

TEST_F(PlexHistory, ARunImportsEachPersonsPlaysApartFromWatchState) {
  // Ada also played Aliens in Plex; that play never marks it watched here.
  fake_.add_viewing("102", 1001, 1600000100);
  const auto done = import();
  EXPECT_EQ(done.status, "complete") << done.reason;
  EXPECT_EQ(done.history, "complete");
  // Ada's Alien and Ben's first episode are already in the fake, and the play added above makes
  // three.
  EXPECT_EQ(done.counts.history_imported, 3);
  ASSERT_EQ(done.history_coverage.size(), 4u);  // two people, two sections
  for (const auto& c : done.history_coverage) {
    SCOPED_TRACE(c.user_id * 10 + c.section_id);
    EXPECT_TRUE(c.complete);
    EXPECT_EQ(c.from, "1970-01-01T00:00:00.000Z");
  }
  const auto ada = listed(ada_);
  ASSERT_EQ(ada.size(), 2u);
  EXPECT_EQ(ada[1].title, "Alien");
  EXPECT_EQ(ada[1].item_id, alien_);
  EXPECT_EQ(ada[1].source, "plex");
  // The fake's time of 1600000000 seconds written as text. Aliens was played 100 seconds later and
  // is therefore listed before Alien.
  EXPECT_EQ(ada[1].viewed_at, "2020-09-13T12:26:40.000Z");
  EXPECT_EQ(ada[0].title, "Aliens");
  EXPECT_FALSE(watched(ada_, "movie", aliens_));
  const auto ben = listed(ben_);
  ASSERT_EQ(ben.size(), 1u);
  EXPECT_EQ(ben[0].item_type, "episode");
  EXPECT_EQ(ben[0].item_id, e1_);
  EXPECT_EQ(ben[0].show, "Dragon Throne");
  EXPECT_EQ(ben[0].season, 1);
  EXPECT_EQ(ben[0].episode, 1);
  EXPECT_GE(events(events::kPlexHistoryChanged), 1);

  // The first window starts at the epoch: no read bounds it from below.
  const auto first_bounds = history_lower_bounds();
  ASSERT_FALSE(first_bounds.empty());
  for (const auto& b : first_bounds) EXPECT_EQ(b, "none");

  // The next run reads only a catch-up window and stores nothing twice.
  clock_.advance(std::chrono::hours(1));
  const auto again = import();
  const auto all_bounds = history_lower_bounds();
  // The second run must have read something, or the loop would have no new bounds to check.
  ASSERT_GT(all_bounds.size(), first_bounds.size());
  for (size_t i = first_bounds.size(); i < all_bounds.size(); ++i) EXPECT_NE(all_bounds[i], "none");
  EXPECT_EQ(again.history, "complete");
  EXPECT_EQ(again.counts.history_imported, 0);
  ASSERT_FALSE(again.history_coverage.empty());
  // The new window starts 60 seconds before the end of the last one, so the two overlap. Plays
  // inside the overlap are read twice but stored once, which is why the import count above is 0.
  EXPECT_EQ(again.history_coverage[0].from,
            stamp(db::parse_time(done.history_coverage[0].through).add(-std::chrono::seconds(60))));
  EXPECT_EQ(listed(ada_).size(), 2u);
}

TEST_F(PlexHistory, DeletedViewingsStayGoneAndAClearKeepsOutWhatCameBefore) {
  import();
  auto ada = listed(ada_);
  ASSERT_EQ(ada.size(), 1u);
  // Ben names a row that exists but is Ada's. He gets the same answer as for an unknown id, and no
  // suppression is written on her behalf.
  auto wrong = service_->delete_history(ctx_, ben_, ada[0].id);
  ASSERT_FALSE(wrong);
  ASSERT_NE(sync_error_of(wrong.error()), nullptr);
  EXPECT_EQ(sync_error_of(wrong.error())->code, "history_not_found");
  EXPECT_EQ(rows("plex_history_suppressions"), 0);
  (void)events(events::kPlexHistoryChanged);
  ASSERT_TRUE(service_->delete_history(ctx_, ada_, ada[0].id));
  EXPECT_TRUE(listed(ada_).empty());
  // Exactly one event, because the call before the deletion had emptied the subscription of what
  // the import published.
  EXPECT_EQ(events(events::kPlexHistoryChanged), 1);
  clock_.advance(std::chrono::hours(1));
  import();
  EXPECT_TRUE(listed(ada_).empty());  // suppressed: not brought back

  // Ben clears; a play from before the clear stays out, one after it comes.
  const Time cleared = clock_.now();
  ASSERT_TRUE(service_->clear_history(ctx_, ben_));
  EXPECT_TRUE(listed(ben_).empty());
  // Thirty minutes before the clear and five minutes after it. Both reach Plex only after the
  // clear, so the earlier one was not stored at that time and only the cut-off can keep it out.
  fake_.add_viewing("202", 1002, cleared.unix() - 1800);
  fake_.add_viewing("202", 1002, cleared.unix() + 300);
  clock_.advance(std::chrono::hours(1));
  // A new links generation starts a full pass over everything again.
  auto relinked = service_->save_links(
      ctx_, row_.id, {row_.generation, {{1001, ada_}, {1002, ben_}}, {{1, films_}, {2, tv_}}});
  // The generation is raised so that the next import reads from the beginning. A catch-up window
  // would not reach the old plays, and their absence would prove nothing.
  ASSERT_TRUE(relinked) << code_of(relinked);
  row_ = *q_->get_plex_connection(ctx_, row_.id);
  const auto after = import();
  EXPECT_EQ(after.history, "complete");
  // One line is left out of three plays: the one from the fake's start, the one before the clear,
  // and the one 300 seconds after it.
  EXPECT_EQ(titles(ben_), std::vector<std::string>{"The Kingsroad@" +
                                                   stamp(Time::from_unix(cleared.unix() + 300))})
      << "only the play after the clear";
}

TEST_F(PlexHistory, APersonsTokenThatSeesAnotherAccountWritesNothingForThatLibrary) {
  // Ben's token passes Ada's plays off as his; the owner's read for Ben's
  // account disagrees, so nothing of that library is written for him.
  fake_.set_history_leak(1002, 1001);
  const auto done = import();
  // The run is partial, not failed: only the library where the two reads disagree is skipped,
  // while Ada's plays and Ben's episode are stored.
  EXPECT_EQ(done.history, "partial");
  EXPECT_EQ(done.status, "partial");
  for (const auto& i : listed(ben_)) EXPECT_NE(i.title, "Alien");
  EXPECT_EQ(listed(ada_).size(), 1u);
  // Ben's episodes are not leaked and still come in.
  EXPECT_EQ(listed(ben_).size(), 1u);
}

TEST_F(PlexHistory, ARefusedTokenEndsTheImportPartialWithItsReasonLoggedOnce) {
  // Plex refuses every token's history read: each person's read is cut
  // short, the run says why, and the log says it once.
  fake_.fault("/status/sessions/history/all", {.status = 401});
  const auto cut = import();
  EXPECT_EQ(cut.status, "partial");
  EXPECT_EQ(cut.history, "partial");
  EXPECT_EQ(cut.reason, "authorization");
  // Two people with two sections each are affected, but the line is logged once for the run and
  // not once for each read.
  EXPECT_EQ(log_->count("plex: history import cut short"), 1);
  EXPECT_TRUE(listed(ada_).empty());

  fake_.clear_faults();
  clock_.advance(std::chrono::hours(1));
  const auto whole = import();
  EXPECT_EQ(whole.status, "complete") << whole.reason;
  EXPECT_EQ(whole.reason, "");
  EXPECT_FALSE(listed(ada_).empty());
  // The clean run adds no line and has no reason left, so the earlier refusal does not stick to
  // the connection.
  EXPECT_EQ(log_->count("plex: history import cut short"), 1);
}

TEST_F(PlexHistory, APlayWhoseItemPlexReidentifiedIsSkippedAndCounted) {
  import();
  // Plex re-identifies Alien: the stored viewing's fingerprint no longer
  // matches, so it is counted as changed, not imported again.
  fake_.set_guids("101", {"tmdb://679"});
  // Saving the same links again raises the generation, which makes the next import a full pass.
  // Only then is the old play of Alien read once more and compared with what is stored.
  auto relinked = service_->save_links(
      ctx_, row_.id, {row_.generation, {{1001, ada_}, {1002, ben_}}, {{1, films_}, {2, tv_}}});
  ASSERT_TRUE(relinked);
  row_ = *q_->get_plex_connection(ctx_, row_.id);
  clock_.advance(std::chrono::hours(1));
  const auto done = import();
  // The play is neither stored a second time under the new identity nor does it overwrite the old
  // row; it only shows in the skipped count and in one log line.
  EXPECT_EQ(done.counts.history_imported, 0);
  EXPECT_GE(done.counts.history_skipped, 1);
  EXPECT_EQ(
      log_->count(
          "plex: history events whose item changed in Plex since they were imported; skipped"),
      1);
}

TEST_F(PlexHistory, ThePageBudgetEndsARunPartialAndTheNextOneResumes) {
  // The same data under a service with a budget of one page a run.
  auto small = budgeted(1);
  // From here import() runs on the service with the small budget, and `small` holds the usual one
  // until the swap at the end.
  std::swap(service_, small);
  auto one = import();
  EXPECT_EQ(one.history, "partial");
  // Four pairs of person and section were due, and one page is enough for the first only.
  EXPECT_EQ(one.history_coverage.size(), 1u);
  const auto cursor = *q_->get_plex_connection(ctx_, row_.id);
  // The connection remembers the pair worked on last, Ada's films. The next run goes on after it,
  // with her section 2, instead of spending its one page on the same pair again.
  EXPECT_EQ(cursor.history_cursor_user, 1001);
  EXPECT_EQ(cursor.history_cursor_section, 1);
  auto two = import();
  ASSERT_EQ(two.history_coverage.size(), 1u);
  EXPECT_EQ(two.history_coverage[0].user_id, ada_);
  EXPECT_EQ(two.history_coverage[0].section_id, 2);
  std::swap(service_, small);
  // After the swap back this is the small service; it is closed before it is destroyed, while
  // service_ is again the one the fixture made.
  small->close();
}

TEST_F(PlexHistory, AListingThatGrowsBetweenPagesIsReadAgainFromItsStart) {
  // 249 plays, each one second after the other, and the one the fake starts with make 250, more
  // than fit on a page of 200.
  for (int i = 0; i < 249; ++i) fake_.add_viewing("101", 1001, 1600000001 + i);
  // Only Ada and the films, so every run reads the same library.
  auto saved =
      service_->save_links(ctx_, row_.id, {row_.generation, {{1001, ada_}}, {{1, films_}}});
  ASSERT_TRUE(saved) << code_of(saved);
  row_ = *q_->get_plex_connection(ctx_, row_.id);
  auto small = budgeted(1);
  std::swap(service_, small);
  auto first = import();  // page one of 250 plays
  EXPECT_EQ(first.counts.history_imported, 200);
  auto cp = db::get_plex_history_checkpoint(*q_, ctx_, row_.id, ada_, 1);
  ASSERT_TRUE(cp);
  // The checkpoint holds where the next page starts and how many plays the listing had, which lets
  // the next run notice a change.
  EXPECT_EQ(cp->offset, 200);
  EXPECT_EQ(cp->total, 250);
  fake_.add_viewing("101", 1001, 1500000000);  // inside the window, before the rest
  auto second = import();
  EXPECT_EQ(second.history, "partial");
  // The listing now has 251 plays instead of 250, so offset 200 may no longer point at the first
  // unread one. The run stores nothing, sets the offset to 0 and the total to -1, and so starts
  // the same window over.
  EXPECT_EQ(second.counts.history_imported, 0);
  cp = db::get_plex_history_checkpoint(*q_, ctx_, row_.id, ada_, 1);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->offset, 0);
  EXPECT_EQ(cp->total, -1);
  EXPECT_EQ(cp->until_time, first.history_coverage[0].through);  // the window is kept
  import();
  import();
  EXPECT_EQ(listed(ada_).size(), 200u);
  // Two more runs read 200 and then 51 plays. The list shows at most 200, so the rest is fetched
  // as what comes before the oldest id on the first page: 200 + 51 = 251, with nothing lost or
  // doubled.
  auto all = service_->history(ctx_, ada_, 200, listed(ada_).back().id);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items.size(), 51u);
  std::swap(service_, small);
  small->close();
}

TEST_F(PlexHistory, ADeletedViewingIsSuppressedForItsPersonOnly) {
  const Time at = clock_.now().add(-std::chrono::hours(1));
  const int64_t ada_key = stored(ada_, "shared", at);
  stored(ben_, "shared", at);  // the same key of another person is their own
  EXPECT_EQ(rows("plex_history_events"), 2);
  ASSERT_TRUE(service_->delete_history(ctx_, ada_, ada_key));
  // Offers the same viewing once more, as a repeated import would, and answers how many rows were
  // added; an error gives -1, so it cannot pass for a 0.
  auto again = [&](int64_t user) {
    auto n = db::insert_plex_history(*q_, ctx_,
                                     {.machine_identifier = "m",
                                      .source_epoch = "e",
                                      .user_id = user,
                                      .plex_user_id = 1,
                                      .source_key = "shared",
                                      .fingerprint = "f",
                                      .item_type = "movie",
                                      .title = "Old",
                                      .viewed_at = stamp(at),
                                      .imported_at = stamp(at)});
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  };
  // Both inserts add nothing, for different reasons: Ada's row is gone and its key suppressed,
  // Ben's row is still there.
  EXPECT_EQ(again(ada_), 0) << "suppressed";
  EXPECT_EQ(again(ben_), 0) << "already stored";
  ASSERT_TRUE(service_->clear_history(ctx_, ben_));
  EXPECT_EQ(again(ben_), 1) << "a clear suppresses nothing; the cut-off keeps it out of lists";
  EXPECT_TRUE(listed(ben_).empty());
}

TEST_F(PlexHistory, PlexFailingMidwayLeavesTheMarksAndRetriesOnlyTheHistory) {
  const std::string id = previewed();
  auto run = service_->start_run(ctx_, row_.id, who_, {id});
  ASSERT_TRUE(run) << code_of(run);
  // The server's accounts fail for a while: unlike other readers, the
  // history import does not go on without them.
  fake_.fault("/accounts", {.status = 503});
  ASSERT_TRUE(service_->tick(ctx_));
  auto r = run_row(run->id);
  // The run waits for its retry instead of ending, and it has noted that the marks are done. The
  // next attempt then goes on with the history only.
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.reason, "http");
  EXPECT_EQ(r.watch_complete, 1);
  EXPECT_EQ(r.marked, 2);
  EXPECT_TRUE(listed(ada_).empty());

  // A page read failing the same way on the retry.
  fake_.clear_faults();
  fake_.fault("/status/sessions/history/all", {.status = 502});
  // Five minutes are longer than the first wait, which stays under 135 seconds, and the ten
  // minutes further down are longer than the second, under 255. The last attempt is the third and
  // final one, so it has to succeed.
  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(service_->tick(ctx_));
  r = run_row(run->id);
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.attempt, 2);

  fake_.clear_faults();
  clock_.advance(std::chrono::minutes(10));
  ASSERT_TRUE(service_->tick(ctx_));
  r = run_row(run->id);
  EXPECT_EQ(r.status, "complete") << r.reason;
  EXPECT_EQ(r.history, "complete");
  EXPECT_EQ(r.marked, 2) << "the marks are not made twice";
  EXPECT_EQ(listed(ada_).size(), 1u);
  EXPECT_EQ(listed(ben_).size(), 1u);
}

TEST_F(PlexHistory, ListingPagesByIdAndHonoursTheCutoffs) {
  const Time now = clock_.now();
  // One viewing an hour, the oldest first: i = 0 is 60 hours old and i = 59 is one hour old, so a
  // higher id is also a later play.
  for (int i = 0; i < 60; ++i)
    stored(ada_, "k" + std::to_string(i), now.add(-std::chrono::hours(60 - i)));
  // 0 and 500 are outside the accepted range and give the usual 50, while 200 is accepted. With 60
  // rows a limit of 59 has a next page and a limit of 60 has none, so a full page alone does not
  // mean that more follows. Before id 3 only the ids 2 and 1 are left, which is fewer than the 5
  // asked for.
  struct Case {
    int64_t limit, before;
    size_t want;
    bool next;
  } cases[] = {{0, 0, 50, true},  {500, 0, 50, true}, {200, 0, 60, false},
               {59, 0, 59, true}, {60, 0, 60, false}, {5, 3, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} before {}", c.limit, c.before));
    auto got = service_->history(ctx_, ada_, c.limit, c.before);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->items.size(), c.want);
    EXPECT_EQ(got->next.has_value(), c.next);
    if (c.next) {
      // The next cursor is the last id shown, and the following page takes ids strictly below it,
      // so no row appears twice.
      EXPECT_EQ(*got->next, got->items.back().id);
    }
    for (size_t i = 1; i < got->items.size(); ++i)
      EXPECT_GT(got->items[i - 1].id, got->items[i].id);
  }
  // Retention of a day leaves the last 24 hours (viewed after the cut-off).
  ASSERT_TRUE(q_->set_setting(ctx_, "activity.retention_days", "1"));
  // The ages run from 1 to 60 hours. The row of exactly 24 hours lies on the cut-off and is left
  // out, so ages 1 to 23 remain. No row was deleted: with the setting at 0, which means no limit,
  // all 60 are listed again.
  EXPECT_EQ(listed(ada_).size(), 23u);
  ASSERT_TRUE(q_->set_setting(ctx_, "activity.retention_days", "0"));
  EXPECT_EQ(listed(ada_).size(), 60u);
  // A person who stops recording history has none.
  ASSERT_TRUE(q_->set_user_record_history(ctx_, false, ada_));
  EXPECT_TRUE(listed(ada_).empty());
  // Turned on again, so that the failures below come from the broken cut-off and not from the
  // switch.
  ASSERT_TRUE(q_->set_user_record_history(ctx_, true, ada_));

  // A stored cut-off that is not text is the server's fault, not the reader's.
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE plex_history_policy SET cutoff = X'00' WHERE user_id = ?", ada_));
  EXPECT_EQ(code_of(service_->history(ctx_, ada_, 10, 0)), "history_policy_invalid");
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE plex_history_policy SET cutoff = 'soon' WHERE user_id = ?", ada_));
  // Text that is not a time is an error as well. A cut-off that cannot be read must not be taken
  // for none, which would show plays the person has cleared.
  EXPECT_FALSE(service_->history(ctx_, ada_, 10, 0));
}

TEST_F(PlexHistory, AFinishedRunsPrivateScopeGoesAtTheHorizon) {
  auto run = service_->start_run(ctx_, row_.id, who_, {previewed()});
  ASSERT_TRUE(run) << code_of(run);
  // Counts again at every call, so the same name can be used before and after each clean-up.
  auto scope_rows = [&] { return q_->list_plex_scope(ctx_, run->id)->size(); };
  ASSERT_GT(scope_rows(), 0u);
  ASSERT_TRUE(q_->set_setting(ctx_, "activity.retention_days", "3"));
  clock_.advance(std::chrono::hours(24 * 4));
  ASSERT_TRUE(service_->cleanup_scope(ctx_, *q_));
  EXPECT_GT(scope_rows(), 0u) << "a queued run keeps its scope";
  EXPECT_EQ(run_row(run->id).scope_expired, 0);

  // It failed four days ago with its marks undecided.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE plex_sync_runs SET status = 'failed', phase = 'finished', "
                       "finished_at = ? WHERE id = ?",
                       stamp(clock_.now().add(-std::chrono::hours(24 * 4))), run->id));
  // The run finished four days ago. A retention of 0 keeps its scope without limit and 30 days
  // have not passed, but 3 days have. The case that deletes has to be the last one, because the
  // scope does not come back.
  struct Case {
    std::string retention;
    bool kept;
  } cases[] = {{"0", true}, {"30", true}, {"3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("retention " + c.retention);
    ASSERT_TRUE(q_->set_setting(ctx_, "activity.retention_days", c.retention));
    ASSERT_TRUE(service_->cleanup_scope(ctx_, *q_));
    EXPECT_EQ(scope_rows() > 0, c.kept);
    EXPECT_EQ(run_row(run->id).scope_expired, c.kept ? 0 : 1);
  }
  // A retry would need the deleted scope to know what is left to do, so the run is refused with
  // its own code, though a failed run can otherwise be retried.
  EXPECT_EQ(code_of(service_->retry_run(ctx_, row_.id, run->id)), "run_scope_expired");
}

TEST_F(PlexHistory, TheHourlyCleanupFollowsTheRetention) {
  const auto done = import();
  ASSERT_EQ(done.history_coverage.size(), 4u);
  const Time now = clock_.now();
  ASSERT_TRUE(q_->set_setting(ctx_, "activity.retention_days", "30"));
  // Two days around the limit of 30: one viewing 31 days old and one 29 days old. The old one is
  // deleted by hand right away, to leave a suppression of the same age.
  const int64_t old = stored(ada_, "old", now.add(-std::chrono::hours(24 * 31)));
  stored(ada_, "young", now.add(-std::chrono::hours(24 * 29)));
  ASSERT_TRUE(service_->delete_history(ctx_, ada_, old));  // its suppression is old too
  stored(ada_, "old2", now.add(-std::chrono::hours(24 * 31)));
  const int64_t before = rows("plex_history_events");
  // The run's own tick cleaned up a moment ago: nothing goes for an hour.
  ASSERT_TRUE(service_->cleanup(ctx_));
  EXPECT_EQ(rows("plex_history_events"), before);
  clock_.advance(std::chrono::hours(1));
  ASSERT_TRUE(service_->cleanup(ctx_));
  // Only what the retention passed goes: the imported 2020 plays and "old2".
  EXPECT_EQ(rows("plex_history_suppressions"), 0);
  // "young" is the one left of Ada's list.
  EXPECT_EQ(titles(ada_).size(), 1u);
  EXPECT_LT(rows("plex_history_events"), before);
  // A second clean-up within the hour does nothing.
  stored(ada_, "old3", now.add(-std::chrono::hours(24 * 40)));
  clock_.advance(std::chrono::minutes(59));
  ASSERT_TRUE(service_->cleanup(ctx_));
  // "young" and "old3": at 59 minutes the clean-up still holds back, and with the full hour "old3"
  // goes.
  EXPECT_EQ(rows("plex_history_events"), 2);
  clock_.advance(std::chrono::minutes(1));
  ASSERT_TRUE(service_->cleanup(ctx_));
  EXPECT_EQ(rows("plex_history_events"), 1);
  // With 30 days the run's coverage still stays its week.
  clock_.advance(std::chrono::hours(24 * 4));
  ASSERT_TRUE(service_->cleanup(ctx_));
  // A run's coverage has a limit of its own, so a longer retention does not stretch it; only a
  // retention shorter than that week removes it earlier.
  EXPECT_EQ(service_->get_run(ctx_, row_.id, done.id)->history_coverage.size(), 4u);
  // With 3 days it goes after 3.
  ASSERT_TRUE(q_->set_setting(ctx_, "activity.retention_days", "3"));
  // The clean-up two lines of time earlier closed the gate for an hour, so the clock must pass it
  // before the new setting can take effect.
  clock_.advance(std::chrono::hours(1));
  ASSERT_TRUE(service_->cleanup(ctx_));
  EXPECT_TRUE(service_->get_run(ctx_, row_.id, done.id)->history_coverage.empty());
}

// Runs a worker in a child process that can be killed, and opens the database file again
// afterwards to see what it left.
class PlexKilledRun : public PlexRuns {
 protected:
  // Everything one worker needs over a single database file. The order matters: members are
  // destroyed from the bottom up, so the service goes before the queries and the pool it uses.
  struct World {
    std::unique_ptr<db::Pool> pool;
    std::unique_ptr<db::Queries> q;
    std::unique_ptr<watchstate::Service> watch;
    std::unique_ptr<Service> service;
  };
  // Opens a pool of its own for the given file. SQLite connections must not be carried over a
  // fork, so the child calls this for itself and does not use the parent's q_. On failure the
  // World is returned incomplete, and callers check the service.
  World world(const std::string& path, Clock* clock) {
    World w;
    auto p = db::open_busy(path, std::chrono::seconds(5));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return w;
    w.pool = std::move(*p);
    w.q = std::make_unique<db::Queries>(*w.pool);
    w.watch = std::make_unique<watchstate::Service>(*w.q);
    auto s = Service::create({.queries = *w.q,
                              .watch = w.watch.get(),
                              .credentials_dir = grants(),
                              .clients_url = fake_.account_url(),
                              .account_url = fake_.account_url(),
                              .signin_url = fake_.account_url(),
                              .log = log::Logger(nullptr),
                              .clock = clock});
    EXPECT_TRUE(s) << s.error().message();
    if (s) w.service = std::move(*s);
    return w;
  }

  // One tick in a child over the file, killed delay after it started;
  // true when the tick ended first.
  bool tick_killed(const std::string& path, std::chrono::microseconds delay) {
    // The pipe tells the parent that the child has opened its world. The delay thus starts close
    // to the tick and does not include the time for the fork and for opening the database.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      auto w = world(path, &clock_);
      // _exit ends the child without destructors or exit handlers, which belong to the parent's
      // test run. The codes are 3 for a failed start, 2 for a failed tick and 0 for a tick that
      // ended well.
      if (!w.service) _exit(3);
      const char go = 'g';
      if (write(ready[1], &go, 1) != 1) _exit(3);
      _exit(w.service->tick(Context::background()) ? 0 : 2);
    }
    // The parent closes its copy of the write end. If the child dies before it writes, the read
    // then returns 0 and the check fails, where it would otherwise wait for ever.
    close(ready[1]);
    char got = 0;
    EXPECT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(delay);  // the kill point, not a wait for anything
    // SIGKILL cannot be caught, so the child gets no chance to roll back or close anything. If it
    // has already ended, the signal has no effect, since the process stays known until waitpid
    // collects it.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A killed child did not exit normally, so WIFEXITED is false and the answer is false, as it
    // is for a tick that failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST_F(PlexKilledRun, KeepsWholeBatchesAndTheNextWorkerFinishes) {
  auto run = service_->start_run(ctx_, row_.id, who_, {previewed()});
  ASSERT_TRUE(run) << code_of(run);
  // Later rounds fork, and a fork copies only the calling thread, so this service's background
  // work is stopped before.
  service_->close();
  const std::string before = dir_.file("before.db");
  // VACUUM INTO writes one consistent file with the queued run in it, including what may still sit
  // in a write-ahead log beside the live database. Every round starts from a copy of this file.
  ASSERT_TRUE(q_->exec(ctx_, fmt::format("VACUUM INTO '{}'", before)));
  {
    // Each import's guard write takes a while here, so that a kill has a
    // moment to land inside the second batch, after the first committed.
    auto w = world(before, &clock_);
    ASSERT_TRUE(w.q);
    // The trigger is stored in before.db itself, so each copy made from it, and with it each
    // child, is slowed down in the same way.
    ASSERT_TRUE(w.q->exec(ctx_,
                          "CREATE TRIGGER slow_guard AFTER INSERT ON watch_guards BEGIN "
                          "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                          "SELECT x + 1 FROM c WHERE x < 500000) SELECT x FROM c); END"));
    w.service->close();
  }

  // The whole tick once, timed to spread the kill points over it.
  std::chrono::microseconds span{0};
  {
    const std::string done = dir_.file("done.db");
    // The block above has closed its connections, so before.db is complete on its own and can be
    // copied as a plain file. The measured run uses a copy, because before.db must keep its run
    // queued.
    std::filesystem::copy_file(before, done);
    auto w = world(done, &clock_);
    ASSERT_TRUE(w.service);
    // Real time is needed here, as the kill comes after a real delay and the fake clock does not
    // move during a tick.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.service->tick(ctx_));
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    EXPECT_EQ(w.q->get_plex_run(ctx_, run->id)->status, "complete");
  }

  // The kill points close in on the moment between the two batches: a
  // round that left both batches undone moves later, one that left both
  // done moves earlier.
  int split = 0;  // rounds killed between the two batches
  // A bisection over the delay, from 0 to one and a half times the measured tick. With a tick of
  // 400 ms the first kill comes at 300 ms; if both batches were done by then, the next comes at
  // 150 ms, and if none was done at that point, the one after at 225 ms.
  int64_t early = 0, late = span.count() * 3 / 2;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int64_t delay = (early + late) / 2;
    const std::string path = dir_.file(fmt::format("round{}.db", round));
    std::filesystem::copy_file(before, path);
    const bool finished = tick_killed(path, std::chrono::microseconds(delay));

    // Each round has a clock of its own that starts at the same moment, so the time added to pass
    // the lease does not pile up over the rounds.
    vc::testing::FakeClock later(clock_.now());
    auto w = world(path, &later);
    ASSERT_TRUE(w.service);
    // The file must be sound after a kill before its content can say anything.
    EXPECT_EQ(*w.q->query_one<std::string>(ctx_, "PRAGMA integrity_check"), "ok");
    // Each person's batch is decided whole or not at all, and a decided
    // mark is watched.
    std::map<int64_t, std::set<std::string>> outcomes;
    const auto scope = *w.q->list_plex_scope(ctx_, run->id);
    for (const auto& row : scope) {
      // Collects the different outcomes seen for each person. A batch that was decided whole, or
      // not at all, leaves a single value; two values mean that it was split.
      outcomes[row.user_id].insert(row.outcome);
      auto st = w.q->get_watch_state(ctx_, row.user_id, row.item_type, row.item_id);
      // Mark and outcome must agree in both directions: an applied row without a watched state, or
      // a watched state on an undecided row, would mean that the two were not committed together.
      EXPECT_EQ(st && st->completed == 1, row.outcome == "applied") << row.remote_key;
    }
    // The run can be finished even though the child was killed, if the signal came after its last
    // commit. There is nothing left to resume, so the round moves the bound earlier and ends here.
    if (w.q->get_plex_run(ctx_, run->id)->status == "complete") {
      // Killed after the finish: a wholly decided scope goes with it.
      EXPECT_TRUE(scope.empty());
      EXPECT_EQ(w.q->get_plex_run(ctx_, run->id)->marked, 2);
      late = delay;
      w.service->close();
      continue;
    }
    ASSERT_EQ(outcomes.size(), 2u);
    int64_t decided = 0;
    for (const auto& [user, seen] : outcomes) {
      EXPECT_EQ(seen.size(), 1u) << "a batch of person " << user << " was split";
      // An empty outcome means undecided, so this counts the people whose batch was committed: 0,
      // 1 or 2.
      decided += !seen.contains("");
    }
    // Exactly one decided batch is the moment looked for. Neither bound moves then, so the
    // following round tries the same delay again.
    split += !finished && decided == 1;
    if (decided == 0) early = delay;
    if (decided == 2) late = delay;
    // Each person has one mark, so the run's counter must equal the number of committed batches;
    // it is written with them and not at the end.
    EXPECT_EQ(w.q->get_plex_run(ctx_, run->id)->marked, decided);

    // Past the lease the run is claimed again and finished once.
    later.advance(std::chrono::minutes(3));
    ASSERT_TRUE(w.service->tick(ctx_));
    const auto end = *w.q->get_plex_run(ctx_, run->id);
    EXPECT_EQ(end.status, "complete") << end.reason;
    // Still 2 and not 3 or 4: the second worker adds only what the killed one had not committed.
    EXPECT_EQ(end.marked, 2);
    // Its scope, decided whole, is cleaned up when it finishes.
    EXPECT_TRUE(w.q->list_plex_scope(ctx_, run->id)->empty());
    w.service->close();
  }
  // Recorded in the test report and not asserted, because it depends on the machine's timing
  // whether a kill lands between the batches. The checks in the loop hold wherever it lands.
  RecordProperty("killed_between_batches", split);
}

}  // namespace
}  // namespace vc::plexsync
