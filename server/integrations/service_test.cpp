/*
 * Runs the integration service against a test catalogue database and fake Radarr, Sonarr and Seerr
 * apps that record the requests they get. The fixture builds a service whose rescan requests go
 * into a list and whose time comes from a fake clock. Tests create connections through it, then
 * drive refreshes, webhooks, page lookups and actions, and judge the outcome by the returned
 * state, the rescan list and the number of calls each fake saw. Creating a connection already
 * calls the app, so exact call counts include that first traffic or start from a baseline taken
 * after it.
 */
#include "integrations/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "apps/fake_apps.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "settings/secrets.h"
#include "testing/testing.h"

namespace vc::integrations {
namespace {

// Version parts compare as numbers from the left, so 5.0 passes a minimum of 4.0.6 and 3.9.9 fails
// although its later parts are larger. A fourth part, as in 4.0.9.2100, does no harm, but a
// leading "v" is refused. Seerr has a check of its own, which also accepts the bare word
// "develop".
TEST(Versions, OnlySupportedAppsPass) {
  struct Case {
    std::string_view kind, version;
    bool ok;
  };
  const Case cases[] = {
      {"sonarr", "4.0.5", false}, {"sonarr", "4.0.6", true},  {"sonarr", "4.1.0", true},
      {"sonarr", "5.0", true},    {"sonarr", "3.9.9", false}, {"sonarr", "4.0.9.2100", true},
      {"radarr", "4.7.5", false}, {"radarr", "5.0.3", true},  {"radarr", "v5.2", false},
      {"seerr", "2.7.3", false},  {"seerr", "1.0.0", false},  {"seerr", "3.0.1", true},
      {"seerr", "develop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::string(c.version));
    Status st = c.kind == "seerr" ? seerr_supported(c.version) : supported(c.kind, c.version);
    EXPECT_EQ(st.has_value(), c.ok);
  }
  EXPECT_EQ(supported("sonarr", "4.0.5").error().message(),
            "Sonarr 4.0.5 is too old: VellumCast needs Sonarr 4.0.6 or later");
  EXPECT_EQ(supported("radarr", "4.7.5").error().message(),
            "Radarr 4.7.5 is too old: VellumCast needs Radarr 5 or later");
  // The hint is the last four characters once trailing "=" padding is dropped: "abcd9f3a==" gives
  // "9f3a", not "3a==". A key shorter than four characters comes back whole.
  EXPECT_EQ(api_key_hint("abcd9f3a=="), "9f3a");
  EXPECT_EQ(api_key_hint("k"), "k");
}

// The message starts with the part at fault, "path map" or "targets", and every refusal has the
// kind Invalid. An expected text that is empty stands for a valid input.
TEST(Validate, MappingsAndTargets) {
  struct Case {
    apps::PathMap map;
    std::vector<Target> targets;
    std::string want;  // empty: valid
  };
  // Targets read as library, root folder, quality profile. Two libraries may share the root
  // "/movies", but library 1 may not appear twice. A mapping side holding just a space counts as
  // missing, and a profile of 0 counts as not chosen.
  const Case cases[] = {
      {{{"/data", "/srv/media"}}, {{1, "/movies", 1}, {2, "/movies", 4}}, ""},
      {{{"", "/srv"}}, {}, "path map: each path mapping needs both folders"},
      {{{"/data", " "}}, {}, "path map: each path mapping needs both folders"},
      {{{"/data", "media\\movies"}},
       {},
       "path map: \"media\\movies\" is not a full path on this server"},
      {{{"/data", "D:\\media"}}, {}, "path map: \"D:\\media\" is not a full path on this server"},
      {{},
       {{1, "/movies", 1}, {1, "/other", 1}},
       "targets: a library can have only one target per connection"},
      {{}, {{1, "/movies", 0}}, "targets: each target needs a root folder and a quality profile"},
      {{}, {{1, "", 1}}, "targets: each target needs a root folder and a quality profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = validate(c.map, c.targets);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
    if (!st) {
      EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
    }
  }
}

// Gives each test a database, a secret box, a clock that moves when told to, and one service over
// them. Connections are made by the tests themselves, since each needs a fake app to answer.
class ServiceTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    // The base goes first because make() dereferences the query object it provides.
    CatalogueDb::SetUp();
    settings::SecretBox::Key key{};
    key[0] = 7;
    // The box is kept in the fixture so that a second service from make() can open what the first
    // one sealed, and token() can read the stored webhook token.
    box_ = settings::SecretBox::from_key(key);
    service_ = make();
  }
  // Can be called again within a test to act as a restart over the same rows. The service's rescan
  // requests end up in scans_ as "<library id> <path>", one entry per path, in the order they
  // arrive.
  std::unique_ptr<Service> make() {
    auto s = Service::create({.queries = *q_,
                              .box = box_,
                              .clock = clock_,
                              .log = log::Logger(nullptr),
                              .http = nullptr,
                              .request_paths = [this](int64_t lib, std::vector<std::string> paths) {
                                std::lock_guard lock(scans_mu_);
                                for (auto& p : paths)
                                  scans_.push_back(std::to_string(lib) + " " + p);
                              }});
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // Takes the kind, address and key from the fake itself, so the app's own checks pass and a test
  // sets just the name and mappings. Success means the app was called and its library read.
  Result<Connection> connect(const apps::FakeApps& fake, std::string name = "App",
                             apps::PathMap map = {}) {
    return service_->create_connection(ctx_, fake.options().app,
                                       {.name = std::move(name),
                                        .url = fake.base_url(),
                                        .api_key = fake.options().key,
                                        .path_map = std::move(map)});
  }
  size_t calls(const apps::FakeApps& fake, std::string_view path) {
    return fake.requests("GET", path).size();
  }

  // Returns a copy taken under the lock, so a test can compare it while the service is free to add
  // more.
  std::vector<std::string> scans() {
    std::lock_guard lock(scans_mu_);
    return scans_;
  }
  // Reads the sealed token from its row and opens it with the fixture's box. The result is empty
  // if it can't be opened, so callers that depend on it check its length or use it in a header
  // that must be admitted.
  std::string token(int64_t id) {
    auto row = q_->get_integration(ctx_, id);
    EXPECT_TRUE(row);
    return box_->open("integrations.webhook_token", row->webhook_token).value_or("");
  }
  // Builds an HTTP Basic header: the user and password joined by a colon, then base64 with
  // padding.
  static std::string basic(std::string_view user, std::string_view password) {
    return "Basic " + crypto::base64_encode(std::string(user) + ":" + std::string(password),
                                            crypto::Padding::Padded);
  }

  std::mutex scans_mu_;
  std::vector<std::string> scans_;  // guarded by scans_mu_
  std::shared_ptr<const settings::SecretBox> box_;
  vc::testing::FakeClock clock_;
  // Declared last so that it is destroyed first: its callback uses scans_mu_ and scans_, which
  // must outlive it.
  std::unique_ptr<Service> service_;
};

// Both apps hold Alien, TMDB id 348, under folders mapped to the same place, so each lookup has
// two right answers. The title can be found by its id or by walking up from its files.
TEST_F(ServiceTest, FindAllTakesConnectionsInOrderAndNeverTheRootItself) {
  apps::FakeApps hd({.app = "radarr"});
  apps::FakeApps uhd({.app = "radarr"});
  auto a = connect(hd, "HD", {{"/movies", "/srv/films"}});
  auto b = connect(uhd, "4K", {{"/movies", "/srv/films"}});
  ASSERT_TRUE(a && b);
  const std::vector<std::string> roots = {"/srv/films"};
  const std::string file = "/srv/films/Alien (1979)/Alien (1979).mkv";
  const auto hits = service_->find_all("radarr", roots, 348, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].connection_id, a->id);
  EXPECT_EQ(hits[1].connection_id, b->id);
  // An id of 0 switches the id lookup off, so these hits come from the file walk. The next check
  // gives both id and file: each connection then matches twice but must be listed once.
  EXPECT_EQ(service_->find_all("radarr", roots, 0, {file}), hits) << "by the file alone";
  EXPECT_EQ(service_->find_all("radarr", roots, 348, {file}), hits) << "each hit once";
  // A library whose root is the item's own folder: the walk never looks the
  // root up, while the TMDB pass takes a folder equal to it.
  const std::vector<std::string> inner = {"/srv/films/Alien (1979)"};
  EXPECT_TRUE(service_->find_all("radarr", inner, 0, {file}).empty());
  EXPECT_EQ(service_->find_all("radarr", inner, 348, {}).size(), 2u);
  // The id alone is not enough: a hit's folder must also lie under one of the roots given. The
  // check after it shows that connections of another kind are not considered.
  EXPECT_TRUE(service_->find_all("radarr", {"/elsewhere"}, 348, {file}).empty());
  EXPECT_TRUE(service_->find_all("sonarr", roots, 348, {file}).empty());
}

TEST_F(ServiceTest, CreateChecksStoresSealedAndIndexes) {
  apps::FakeApps radarr({.app = "radarr", .key = "k3y-that-stays-secret=="});
  auto made = connect(radarr, "Radarr", {{"/movies", "/srv/films"}});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->api_key_hint, "cret");
  EXPECT_TRUE(made->status.ok);
  EXPECT_EQ(made->status.version, "5.14.0");
  EXPECT_EQ(made->status.items, 2);
  // The library is read as part of creation, which is why the hints below work without run() or
  // refresh().
  EXPECT_EQ(calls(radarr, "/api/v3/movie"), 1u) << "refreshed at once";

  db::Library lib{.id = 1, .type = "movie", .path = "/srv/films"};
  // The app's "/movies/Alien (1979)" is indexed as "/srv/films/Alien (1979)", and the lookup
  // climbs from the file until it meets that folder. The file in "extras" takes one more step up.
  // The loose file's parent is the library root, which belongs to no movie, so it gives zeros.
  EXPECT_EQ(service_->hint(lib, "/srv/films/Alien (1979)/Alien (1979).mkv"),
            (std::pair<int64_t, int64_t>{348, 0}));
  EXPECT_EQ(service_->hint(lib, "/srv/films/Alien (1979)/extras/x.mkv"),
            (std::pair<int64_t, int64_t>{348, 0}));
  EXPECT_EQ(service_->hint(lib, "/srv/films/loose.mkv"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(service_->hint({.type = "tv", .path = "/srv/films"}, "/srv/films/Alien (1979)/a.mkv"),
            (std::pair<int64_t, int64_t>{0, 0}))
      << "a show library asks Sonarr only";

  // Neither secret is ever plain in the database file.
  for (const char* name : {"vellumcast.db", "vellumcast.db-wal"}) {
    SCOPED_TRACE(name);
    std::ifstream file(dir_.file(name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("k3y-that-stays-secret"), std::string::npos);
  }
  auto row = q_->get_integration(ctx_, made->id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->api_key.starts_with(settings::kSealedPrefix));
  EXPECT_TRUE(row->webhook_token.starts_with(settings::kSealedPrefix));

  // A second service loads it back; one whose box differs leaves it out.
  auto again = make();
  // Loading restores the connection from its row without a status check, so the hint is there
  // while checked_at is still empty.
  ASSERT_TRUE(again->load(ctx_));
  ASSERT_EQ(again->list().size(), 1u);
  EXPECT_EQ(again->list()[0].api_key_hint, "cret");
  EXPECT_FALSE(again->list()[0].status.checked_at) << "never checked yet";
  settings::SecretBox::Key other{};
  auto stranger = Service::create({.queries = *q_,
                                   .box = settings::SecretBox::from_key(other),
                                   .clock = clock_,
                                   .log = log::Logger(nullptr),
                                   .http = nullptr});
  // A row whose secrets can't be opened doesn't fail the load: the call succeeds and the
  // connection is left out of the list.
  ASSERT_TRUE((*stranger)->load(ctx_));
  EXPECT_TRUE((*stranger)->list().empty()) << "integration not loaded";
}

// Each refusal must leave no trace, neither a row nor an entry in memory, which is checked once
// after all the cases.
TEST_F(ServiceTest, CreateRefusesBeforeStoring) {
  apps::FakeApps radarr({.app = "radarr"});
  apps::FakeApps old_sonarr({.app = "sonarr", .version = "4.0.5"});
  apps::FakeApps seerr({.app = "seerr"});
  struct Case {
    std::string name;
    std::string kind;
    ConnectionFields fields;
    std::string want;
  };
  const std::string r = radarr.base_url();
  // The cases also pin an order. In "app before mappings" both the address and the mapping are
  // bad, and the error must name the address, so the app is contacted before the mappings are
  // judged. "nope" is refused because the fake expects its default key, "key".
  const Case cases[] = {
      {"no key", "radarr", {.name = "R", .url = r}, "a name, address and API key are needed"},
      {"bad address",
       "radarr",
       {.name = "R", .url = "ftp://x", .api_key = "key"},
       "the address must be http:// or https:// with a host"},
      {"the other app",
       "sonarr",
       {.name = "S", .url = r, .api_key = "key"},
       "that address is Radarr, not sonarr"},
      {"not Seerr",
       "seerr",
       {.name = "S", .url = r, .api_key = "key"},
       "that address doesn't answer as Seerr"},
      {"too old",
       "sonarr",
       {.name = "S", .url = old_sonarr.base_url(), .api_key = "key"},
       "Sonarr 4.0.5 is too old: VellumCast needs Sonarr 4.0.6 or later"},
      {"wrong key",
       "radarr",
       {.name = "R", .url = r, .api_key = "nope"},
       "the API key was refused"},
      {"app before mappings",
       "radarr",
       {.name = "R",
        .url = "http://127.0.0.1:1",
        .api_key = "key",
        .path_map = apps::PathMap{{"", ""}}},
       "127.0.0.1:1"},
      {"mappings",
       "radarr",
       {.name = "R", .url = r, .api_key = "key", .path_map = apps::PathMap{{"/a", "rel"}}},
       "path map: \"rel\" is not a full path on this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->create_connection(ctx_, c.kind, c.fields);
    ASSERT_FALSE(got);
    // Matches a part of the message, since a failed connection adds wording of its own around the
    // address.
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    if (c.name == "the other app" || c.name == "not Seerr") {
      // The admin's address is at fault: a 422, never a 500.
      EXPECT_TRUE(got.error().is(ErrorKind::Invalid));
    }
  }
  EXPECT_TRUE(q_->list_integrations(ctx_)->empty());
  EXPECT_TRUE(service_->list().empty());

  ASSERT_TRUE(connect(seerr, "Seerr"));
  // Several Radarr connections may exist, but just one Seerr. The count is taken after the first
  // connection so that it shows the second attempt sent nothing.
  const size_t before = seerr.requests().size();
  auto second = connect(seerr, "Seerr 2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Seerr is connected already; change that connection instead");
  EXPECT_EQ(seerr.requests().size(), before) << "refused before any call";
}

// Fields left out of an update keep their stored values, so each step below changes one thing and
// looks at which calls it caused.
TEST_F(ServiceTest, UpdateCallsTheAppOnlyForANewAddressOrKey) {
  apps::FakeApps radarr({.app = "radarr"});
  auto made = connect(radarr);
  ASSERT_TRUE(made);
  // Creation has already asked for the status, so later counts are compared with this one and not
  // with zero.
  const size_t statuses = calls(radarr, "/api/v3/system/status");

  auto renamed = service_->update(ctx_, made->id, {.name = "Films"});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->name, "Films");
  EXPECT_TRUE(renamed->status.ok) << "the status carries over";
  // A new mapping keys the same library again without reading it.
  const size_t movie_reads = calls(radarr, "/api/v3/movie");
  auto mapped =
      service_->update(ctx_, made->id, {.path_map = apps::PathMap{{"/movies", "/srv/films"}}});
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(calls(radarr, "/api/v3/system/status"), statuses)
      << "a rename or mapping called the app";
  EXPECT_EQ(calls(radarr, "/api/v3/movie"), movie_reads);
  // Before the mapping this folder was indexed as "/movies/Alien (1979)" and this lookup would
  // have missed. The keys are rebuilt from what was read earlier.
  EXPECT_EQ(service_->hint({.type = "movie", .path = "/srv/films"}, "/srv/films/Alien (1979)/a.mkv")
                .first,
            348);

  // The same address written otherwise keeps the key; another host needs it.
  auto same = service_->update(ctx_, made->id, {.url = radarr.base_url() + "/", .api_key = ""});
  ASSERT_TRUE(same) << same.error().message();
  apps::FakeApps elsewhere({.app = "radarr"});
  // A new host without a key is refused before any request, because trying it would mean sending
  // the saved key to a server it was not entered for.
  auto moved = service_->update(ctx_, made->id, {.url = elsewhere.base_url()});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "enter the API key again for the new address");
  EXPECT_TRUE(elsewhere.requests().empty()) << "the saved key never went there";
  auto with_key = service_->update(ctx_, made->id, {.url = elsewhere.base_url(), .api_key = "key"});
  ASSERT_TRUE(with_key) << with_key.error().message();
  EXPECT_EQ(with_key->url, elsewhere.base_url());

  EXPECT_TRUE(service_->update(ctx_, 999, {.name = "x"}).error().is(kNotFound));
  // Removing is not repeatable: the first call succeeds and the second reports kNotFound, as an
  // update of an unknown id does.
  ASSERT_TRUE(service_->remove(ctx_, made->id));
  EXPECT_FALSE(service_->get(made->id));
  EXPECT_TRUE(service_->remove(ctx_, made->id).error().is(kNotFound));
}

// One bad answer must not empty the index, or files would lose their ids until the next good read.
// The outcome shows in the status, whose error is the message from the app's JSON body.
TEST_F(ServiceTest, AFailedRefreshKeepsTheIndex) {
  apps::FakeApps radarr({.app = "radarr"});
  auto made = connect(radarr);
  ASSERT_TRUE(made);
  radarr.script("/api/v3/movie", {{.status = 500, .body = R"({"message":"database is locked"})"}});
  service_->refresh(ctx_, made->id);
  auto got = service_->get(made->id);
  EXPECT_FALSE(got->status.ok);
  EXPECT_EQ(got->status.error, "database is locked");
  EXPECT_EQ(got->status.items, 2) << "the last count stays";
  // There is no path mapping here, so the app's own "/movies" paths serve as the local ones.
  EXPECT_EQ(
      service_->hint({.type = "movie", .path = "/movies"}, "/movies/Alien (1979)/a.mkv").first,
      348);
}

// Ten requests for one connection must cost one read. The total is 3: one from creation, one when
// run() starts and one for the gathered ids. A read per request would make it 12.
TEST_F(ServiceTest, RequestedRefreshesAreGathered) {
  apps::FakeApps radarr({.app = "radarr"});
  auto made = connect(radarr);
  ASSERT_TRUE(made);
  for (int i = 0; i < 10; ++i) service_->request_refresh(made->id);
  for (int i = 0; i < 20; ++i) service_->request_refresh(made->id + 1000);  // beyond 16: dropped
  CancelSource stop(Context::background());
  // run() keeps going until its context is cancelled, so it needs a thread of its own, and the
  // cancel has to come before the join.
  std::jthread refresher([&] { service_->run(stop.context()); });
  // One refresh at start, one for the gathered ids.
  EXPECT_TRUE(vc::testing::eventually([&] { return calls(radarr, "/api/v3/movie") >= 3; }));
  stop.cancel();
  refresher.join();
  // Checked after the join, when no more reads can start, so it also catches one read too many.
  EXPECT_EQ(calls(radarr, "/api/v3/movie"), 3u);
}

// Admission takes the connection id and the Authorization header. It gives one of three answers:
// admitted, unauthorized or throttled.
TEST_F(ServiceTest, WebhooksNeedTheTokenAndAreMetered) {
  apps::FakeApps radarr({.app = "radarr"});
  apps::FakeApps seerr({.app = "seerr"});
  auto made = connect(radarr);
  auto s = connect(seerr, "Seerr");
  ASSERT_TRUE(made && s);
  const std::string tok = token(made->id);
  ASSERT_EQ(tok.size(), 43u);
  struct Case {
    const char* name;
    int64_t id;
    std::string header;
  };
  // The Seerr case carries that connection's own valid token and is still refused, so the kind
  // matters as well as the token. The bearer case has the right token under the wrong scheme.
  const Case refused[] = {
      {"wrong token", made->id, basic("vellumcast", tok + "x")},
      {"bearer", made->id, "Bearer " + tok},
      {"no header", made->id, ""},
      {"not base64", made->id, "Basic %%%"},
      {"a Seerr", s->id, basic("u", token(s->id))},
      {"unknown id", 999, basic("u", tok)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_->admit_webhook(c.id, c.header), Admission::Unauthorized);
  }
  EXPECT_FALSE(service_->get(made->id)->status.webhook.last_event_at) << "refusals change nothing";
  // The user name is not compared, so "any" works. The clock stands still, so nothing refills
  // during the loop, and the refusals above used up none of the 50.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(service_->admit_webhook(made->id, basic("any", tok)), Admission::Admitted) << i;
  EXPECT_EQ(service_->admit_webhook(made->id, basic("any", tok)), Admission::Throttled);
  // The allowance refills at five a second, so 200 ms buys exactly one more event and the call
  // after it is throttled again.
  clock_.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(service_->admit_webhook(made->id, basic("any", tok)), Admission::Admitted)
      << "a token a fifth of a second";
  EXPECT_EQ(service_->admit_webhook(made->id, basic("any", tok)), Admission::Throttled);
}

// Follows events from the JSON body to the rescan list. App paths go through the mappings, and
// each mapped path is then assigned to the library that holds it.
TEST_F(ServiceTest, EventsRescanWhatTheyTouched) {
  const int64_t films = library("movie", "/srv/films");
  const int64_t more = library("movie", "/srv/more");
  library("tv", "/srv/tv");
  apps::FakeApps radarr({.app = "radarr"});
  auto made = connect(radarr, "Radarr", {{"/movies", "/srv/films"}, {"/extra", "/srv/more"}});
  ASSERT_TRUE(made) << made.error().message();
  auto handle = [&](std::string_view body) {
    auto e = apps::decode_event(body);
    ASSERT_TRUE(e) << e.error().message();
    service_->handle_event(ctx_, made->id, *e);
  };

  // A Test event sets last_test_at and asks for no rescan, even though it names a movie folder.
  handle(R"j({"eventType":"Test","movie":{"id":1,"folderPath":"/testpath"}})j");
  auto status = service_->get(made->id)->status.webhook;
  EXPECT_TRUE(status.last_test_at);
  EXPECT_TRUE(scans().empty());

  // The "j" delimiter is needed because the JSON contains a closing bracket followed by a quote,
  // as in "(1995)", which would end a plain raw string early. Of the four paths, the imported file
  // maps to films and "/extra/Heat/old.mkv" to the second library. "/elsewhere" has no mapping and
  // the ".." path climbs out of its own, so those two are counted as outside and never scanned.
  handle(
      R"j({"eventType":"Download","movie":{"id":7,"title":"Heat","tmdbId":949,)j"
      R"j("folderPath":"/movies/Heat (1995)"},"movieFile":{"path":"/movies/Heat (1995)/Heat.mkv"},)j"
      R"j("deletedFiles":[{"path":"/extra/Heat/old.mkv"},{"path":"/elsewhere/x.mkv"},)j"
      R"j({"path":"/movies/../../etc/passwd"}]})j");
  const std::vector<std::string> want = {std::to_string(films) + " /srv/films/Heat (1995)/Heat.mkv",
                                         std::to_string(more) + " /srv/more/Heat/old.mkv"};
  EXPECT_EQ(scans(), want);
  EXPECT_EQ(service_->get(made->id)->status.webhook.outside, 2) << "elsewhere and the climb";
  // Heat came with the event and not from a library read, so a newly imported file gets its id
  // without waiting for a refresh.
  EXPECT_EQ(
      service_->hint({.type = "movie", .path = "/srv/films"}, "/srv/films/Heat (1995)/Heat.mkv"),
      (std::pair<int64_t, int64_t>{949, 0}))
      << "the index learnt the new movie";

  // The same event is sent twice with a different deletedFiles. Kept files leave the disk
  // unchanged, so the count stays at 2. Deleted files are not listed in the event, so the movie's
  // whole folder is rescanned.
  handle(R"j({"eventType":"MovieDelete","movie":{"id":7,"folderPath":"/movies/Heat (1995)"},)j"
         R"j("deletedFiles":false})j");
  EXPECT_EQ(scans().size(), 2u) << "files kept: nothing to rescan";
  handle(R"j({"eventType":"MovieDelete","movie":{"id":7,"folderPath":"/movies/Heat (1995)"},)j"
         R"j("deletedFiles":true})j");
  EXPECT_EQ(scans().back(), std::to_string(films) + " /srv/films/Heat (1995)");
}

// A plain fake server plays the part of this program, and the fake Radarr posts to it once the
// webhook is set up.
TEST_F(ServiceTest, ConnectWebhookPointsTheAppAtTheServer) {
  httpx::FakeServer server;
  server.route("POST", "/api/integrations/1/webhook", {.status = 204});
  apps::FakeApps radarr({.app = "radarr"});
  apps::FakeApps seerr({.app = "seerr"});
  auto made = connect(radarr);
  auto s = connect(seerr, "Seerr");
  ASSERT_TRUE(made && s);
  // The route above is fixed to connection 1, so the test stops here if the id differs.
  ASSERT_EQ(made->id, 1);
  // The base address ends in a slash, which must not spoil the path that is joined to it.
  ASSERT_TRUE(service_->connect_webhook(ctx_, made->id, server.url() + "/"));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), basic("vellumcast", token(made->id)));
  // Closes the loop: the header the app really sent is the one admit_webhook accepts.
  EXPECT_EQ(service_->admit_webhook(made->id, server.requests()[0].header("Authorization")),
            Admission::Admitted);
  EXPECT_EQ(service_->connect_webhook(ctx_, s->id, server.url()).error().message(),
            "Seerr doesn't need a webhook");
  EXPECT_TRUE(service_->connect_webhook(ctx_, 99, server.url()).error().is(kNotFound));
  EXPECT_EQ(hook_url("ftp://x", 1).error().message(),
            "the address must be http:// or https:// with a host");
}

// Shows the path from an unmapped root to a mapped one: details suggests a mapping, update stores
// it, and a second details call reports the library it leads to.
TEST_F(ServiceTest, DetailsMapRootsOntoLibraries) {
  vc::testing::TempDir media;
  // The movie library has a real folder on disk holding one of the app's titles; the show library
  // is just a row in the catalogue.
  std::filesystem::create_directories(media.path() + "/Movies/Alien (1979)");
  const int64_t films = library("movie", media.path() + "/Movies");
  library("tv", media.path() + "/TV");
  apps::FakeApps radarr({.app = "radarr"});
  auto made = connect(radarr);
  ASSERT_TRUE(made);
  auto unmapped = service_->details(ctx_, made->id);
  ASSERT_TRUE(unmapped) << unmapped.error().message();
  ASSERT_EQ(unmapped->root_folders.size(), 1u);
  EXPECT_EQ(unmapped->root_folders[0].path, "/movies");
  // A library id of 0 means the root leads to no library: "/movies" is the app's own path and
  // nothing maps it yet.
  EXPECT_EQ(unmapped->root_folders[0].library_id, 0);
  EXPECT_EQ(unmapped->root_folders[0].items, 2);
  ASSERT_EQ(unmapped->suggestions.size(), 1u);
  EXPECT_EQ(unmapped->suggestions[0].from, "/movies");
  EXPECT_EQ(unmapped->suggestions[0].to, media.path() + "/Movies");
  EXPECT_EQ(unmapped->quality_profiles.size(), 2u);
  EXPECT_EQ(unmapped->recycle_bin, "/recycle");

  // Suggestions have the same form as a path map, so they can be stored as they are. Once stored,
  // the root resolves to films and nothing is left to suggest.
  ASSERT_TRUE(service_->update(ctx_, made->id, {.path_map = unmapped->suggestions}));
  auto mapped = service_->details(ctx_, made->id);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->root_folders[0].local_path, media.path() + "/Movies");
  EXPECT_EQ(mapped->root_folders[0].library_id, films);
  EXPECT_TRUE(mapped->suggestions.empty());

  apps::FakeApps seerr({.app = "seerr"});
  auto s = connect(seerr, "Seerr");
  ASSERT_TRUE(s);
  const size_t before = seerr.requests().size();
  auto none = service_->details(ctx_, s->id);
  ASSERT_TRUE(none);
  // For Seerr the call succeeds with empty lists and is not treated as an error.
  EXPECT_TRUE(none->root_folders.empty() && none->quality_profiles.empty() &&
              none->suggestions.empty());
  EXPECT_EQ(seerr.requests().size(), before) << "Seerr is not asked";
  EXPECT_TRUE(service_->details(ctx_, 99).error().is(kNotFound));
}

}  // namespace
}  // namespace vc::integrations

namespace vc::integrations {
namespace {

// Progress is (size - left) / size, so 100 with 25 left gives 0.75. It is held at 0 when the size
// is 0, which would divide by zero, and when 150 is left of 100, which would give -0.5.
TEST(DownloadFrom, StateAndProgressByTheQueueRules) {
  struct Case {
    std::string name, status, tracked;
    double size, left;
    std::string state;
    double progress;
  };
  // Two fields decide the state. A failure in either one wins, so "failed" beats "importing" and
  // "failedPending" beats "warning". A completed download that is blocked or pending shows as
  // importing, and paused or delayed ones as queued, even when the tracked state says
  // "downloading".
  const Case cases[] = {
      {"downloading", "downloading", "downloading", 100, 25, "downloading", 0.75},
      {"import blocked, completed", "completed", "importBlocked", 100, 0, "importing", 1},
      {"import pending", "completed", "importPending", 100, 0, "importing", 1},
      {"paused", "paused", "downloading", 100, 50, "queued", 0.5},
      {"delayed", "delay", "", 0, 0, "queued", 0},
      {"failed status beats importing", "failed", "importing", 100, 10, "failed", 0.9},
      {"failed pending", "warning", "failedPending", 100, 10, "failed", 0.9},
      {"size 0", "downloading", "downloading", 0, 0, "downloading", 0},
      {"more left than size", "downloading", "downloading", 100, 150, "downloading", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Download d = download_from({.size = c.size,
                                      .size_left = c.left,
                                      .status = c.status,
                                      .tracked_download_state = c.tracked,
                                      .error_message = "stuck"});
    EXPECT_EQ(d.state, c.state);
    EXPECT_DOUBLE_EQ(d.progress, c.progress);
    EXPECT_EQ(d.message, "stuck");
  }
}

// Two connections manage the same folders, so every case that matches could be answered by either.
// The one created first has the lower id and must win.
TEST_F(ServiceTest, AMovieIsFoundByTmdbThenByFilesAndTheLowerIdAnswers) {
  apps::FakeApps first({.app = "radarr", .queue = 1});
  apps::FakeApps second({.app = "radarr", .queue = 1});
  const apps::PathMap map{{"/movies", "/srv/films"}};
  ASSERT_TRUE(connect(first, "First", map));
  ASSERT_TRUE(connect(second, "Second", map));
  struct Case {
    std::string name;
    LocalTitle title;
    std::string connection;  // empty: none
  };
  // Id 78 is found without any file, but its folder must still map into the title's roots. Id 5
  // matches nothing, so the file decides: its parent is Alien's folder in one case and the root
  // itself, which names no movie, in the other.
  const Case cases[] = {
      // Blade Runner: added, not downloaded, found by its TMDB id.
      {"by TMDB id", {.roots = {"/srv/films"}, .tmdb_id = 78}, "First"},
      {"its folder maps elsewhere", {.roots = {"/srv/other"}, .tmdb_id = 78}, ""},
      {"by its file when TMDB ids differ",
       {.roots = {"/srv/films"}, .tmdb_id = 5, .paths = {"/srv/films/Alien (1979)/Alien.mkv"}},
       "First"},
      {"a file in the root belongs to no folder",
       {.roots = {"/srv/films"}, .tmdb_id = 5, .paths = {"/srv/films/Alien.mkv"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = service_->movie(ctx_, c.title);
    EXPECT_EQ(state ? state->connection : "", c.connection);
  }
  auto blade = service_->movie(ctx_, {.roots = {"/srv/films"}, .tmdb_id = 78});
  ASSERT_TRUE(blade && blade->download);
  EXPECT_EQ(blade->download->state, "downloading");
  EXPECT_DOUBLE_EQ(blade->download->progress, 0.75);
  // Once the first connection answers, the second one's queue is not read at all.
  EXPECT_TRUE(second.requests("GET", "/api/v3/queue").empty()) << "the higher id was asked";
}

// Follows the count of queue requests through four stages: fresh, expired, failing and down. The
// title keeps its download throughout.
TEST_F(ServiceTest, QueuesAreCachedAndADownAppIsNotCalled) {
  apps::FakeApps radarr({.app = "radarr", .queue = 1});
  auto made = connect(radarr, "Radarr", {{"/movies", "/srv/films"}});
  ASSERT_TRUE(made);
  const LocalTitle blade{.roots = {"/srv/films"}, .tmdb_id = 78};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service_->movie(ctx_, blade));
  EXPECT_EQ(calls(radarr, "/api/v3/queue"), 1u) << "fresh for 15 s";
  // 16 s is just past the 15 s for which a list stays fresh, so the next page reads the queue
  // again.
  clock_.advance(std::chrono::seconds(16));
  ASSERT_TRUE(service_->movie(ctx_, blade));
  EXPECT_EQ(calls(radarr, "/api/v3/queue"), 2u);

  // A failed load keeps the last list for another 15 s.
  clock_.advance(std::chrono::seconds(16));
  radarr.script("/api/v3/queue", {{.status = 500, .body = R"({"message":"busy"})"}});
  auto kept = service_->movie(ctx_, blade);
  ASSERT_TRUE(kept && kept->download);
  EXPECT_EQ(calls(radarr, "/api/v3/queue"), 3u);
  // The failed load also starts a new 15 s, so this page does not try again and the count stays at
  // 3.
  ASSERT_TRUE(service_->movie(ctx_, blade));
  EXPECT_EQ(calls(radarr, "/api/v3/queue"), 3u);

  // Down: pages keep the last state and never call the app.
  radarr.script("/api/v3/system/status", {{.status = 500, .body = R"({"message":"down"})"}});
  // The refresh is what marks the connection as down; pages go by that stored status.
  service_->refresh(ctx_, made->id);
  ASSERT_FALSE(service_->get(made->id)->status.ok);
  // Makes the list stale on purpose. Without the check for a down app, each of the next pages
  // would be free to call it.
  clock_.advance(std::chrono::seconds(16));
  for (int i = 0; i < 3; ++i) {
    auto still = service_->movie(ctx_, blade);
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->download);
  }
  EXPECT_EQ(calls(radarr, "/api/v3/queue"), 3u);
}

// Three pages ask for the same show at once with nothing cached. One load of each list must serve
// them all.
TEST_F(ServiceTest, PagesOfOneStaleShowShareTheirLoads) {
  apps::FakeApps sonarr({.app = "sonarr", .queue = 1});
  ASSERT_TRUE(connect(sonarr, "Sonarr", {{"/tv", "/srv/tv"}}));
  const LocalTitle got{.roots = {"/srv/tv"}, .tmdb_id = 1399};
  // Slow answers, so the three pages overlap.
  sonarr.script("/api/v3/queue",
                {{.status = 200,
                  .body = R"({"page":1,"pageSize":200,"totalRecords":1,"records":[{"id":1,)"
                          R"("seriesId":1,"episodeId":13,"seasonNumber":1,"size":100,)"
                          R"("sizeleft":50,"status":"paused"}]})",
                  .delay = std::chrono::milliseconds(300)}});
  sonarr.script("/api/v3/episode",
                {{.status = 200,
                  .body = R"([{"id":13,"seriesId":1,"seasonNumber":1,"episodeNumber":3,)"
                          R"("monitored":false},{"id":14,"seriesId":1,"seasonNumber":2,)"
                          R"("episodeNumber":1,"monitored":true}])",
                  .delay = std::chrono::milliseconds(300)}});
  std::vector<std::optional<SeriesState>> pages(3);
  {
    std::vector<std::jthread> threads;
    for (auto& p : pages) threads.emplace_back([&] { p = service_->series(ctx_, got); });
  }
  for (const auto& p : pages) {
    ASSERT_TRUE(p);
    EXPECT_EQ(p->connection, "Sonarr");
    EXPECT_TRUE(p->seasons.at(1));
    // The queue entry names episode id 13, and the episode list places that id at season 1,
    // episode 3, which is the key here. The entry is "paused", so it shows as queued. The season's
    // own flag is true although this episode is not monitored.
    const EpisodeState& e = p->episodes.at({1, 3});
    EXPECT_FALSE(e.monitored);
    ASSERT_TRUE(e.download);
    EXPECT_EQ(e.download->state, "queued");
    EXPECT_FALSE(p->episodes.at({2, 1}).download);
  }
  EXPECT_EQ(calls(sonarr, "/api/v3/queue"), 1u);
  EXPECT_EQ(calls(sonarr, "/api/v3/episode"), 1u);
  const SeasonFlags flags = service_->series_seasons(got);
  EXPECT_EQ(flags.connection, "Sonarr");
  EXPECT_EQ(flags.seasons.size(), 2u);
}

// After an action, pages must not go on showing the old flags from a cached list. The clock never
// moves in this test, so a second read of the episodes can come only from the cache being dropped.
TEST_F(ServiceTest, SonarrActionsForgetTheirCaches) {
  apps::FakeApps sonarr({.app = "sonarr"});
  ASSERT_TRUE(connect(sonarr, "Sonarr", {{"/tv", "/srv/tv"}}));
  const LocalTitle got{.roots = {"/srv/tv"}, .tmdb_id = 1399};
  ASSERT_TRUE(service_->series(ctx_, got));
  ASSERT_EQ(calls(sonarr, "/api/v3/episode"), 1u);

  // Season 1 has no episode 9 in the app, so the change is refused with a message of its own.
  auto none = service_->set_monitored(ctx_, 1, {9}, false, got);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Sonarr doesn't list those episodes");
  ASSERT_TRUE(service_->series(ctx_, got));
  EXPECT_EQ(calls(sonarr, "/api/v3/episode"), 2u) << "the refused change still forgot the lists";

  ASSERT_TRUE(service_->set_monitored(ctx_, 1, {3}, false, got));
  EXPECT_EQ(sonarr.requests("PUT", "/api/v3/episode/monitor").size(), 1u);
  // An empty episode list is accepted for a season search and results in one command to the app.
  ASSERT_TRUE(service_->search_missing(ctx_, 2, {}, got));
  EXPECT_EQ(sonarr.requests("POST", "/api/v3/command").size(), 1u);

  // No connection has a show with TMDB id 9. That is reported as kNotManaged, apart from the
  // kNotFound used for an unknown connection id.
  auto unmanaged = service_->search_missing(ctx_, 1, {}, {.roots = {"/srv/tv"}, .tmdb_id = 9});
  ASSERT_FALSE(unmanaged);
  EXPECT_TRUE(unmanaged.error().is(kNotManaged));
}

}  // namespace
}  // namespace vc::integrations
