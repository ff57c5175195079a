// The pure pieces of Plex sync: the origin rule, the dial check, the grant
// store and people discovery.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>

#include "crypto/crypto.h"
#include "plexsync/addresses.h"
#include "plexsync/cred_store.h"
#include "plexsync/errors.h"
#include "plexsync/people.h"
#include "plexsync/runs.h"
#include "plexsync/send_gap.h"
#include "plexsync/send_marks.h"
#include "plexsync/send_pace.h"
#include "testing/testing.h"

namespace vc::plexsync {
namespace {

// Two tables drive two separate checks. clean_origin takes origin text as a person may type it,
// and allowed_dial takes an address together with whether the connection is plain http. A host
// name passes the first and fails the second, so a caller has to resolve the name before it asks
// about dialling.
TEST(PlexOrigins, CleanOriginAndTheDialCheck) {
  struct Case {
    std::string in, want;  // want "": refused
  } cases[] = {
      {"  http://192.168.1.20:32400/ ", "http://192.168.1.20:32400"},
      {"https://plex.example:443", "https://plex.example:443"},
      {"http://[::1]:32400", "http://[::1]:32400"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://10.0.0.2", "http://10.0.0.2"},
      {"http://100.64.0.1", "http://100.64.0.1"},
      {"http://[fd00::1]", "http://[fd00::1]"},
      {"http://169.254.169.254", ""},
      {"http://[fd00:ec2::254]", ""},
      {"http://100.100.100.200", ""},
      {"http://0.0.0.0", ""},
      {"http://224.0.0.1", ""},
      {"http://255.255.255.255", ""},
      {"http://[fe80::1]", ""},
      {"http://[::ffff:169.254.169.254]", ""},
      {"http://h:32400/web", ""},
      {"http://h:32400?x", ""},
      {"http://u@h:32400", ""},
      {"http://h:0", ""},
      {"ftp://h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = clean_origin(c.in);
    // The refused cases share one message, so the text does not tell which rule refused the
    // address. The ASSERT leaves the test before error() could be read from a result that holds a
    // value.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "plexsync: address not allowed");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  struct Dial {
    std::string address;
    bool plain_http, allowed;
  } dials[] = {
      {"127.0.0.1", true, true},         {"192.168.1.5", true, true},    {"100.64.0.9", true, true},
      {"fd12::1", true, true},           {"8.8.8.8", true, false},       {"8.8.8.8", false, true},
      {"169.254.169.254", false, false}, {"plex.example", false, false},
  };
  for (const auto& d : dials) {
    SCOPED_TRACE(d.address + (d.plain_http ? " http" : " https"));
    EXPECT_EQ(allowed_dial(d.address, d.plain_http).has_value(), d.allowed);
  }
}

// Each test gets a fresh temporary folder, and the store lives in its "grants" subfolder. The
// fixture does not create that subfolder, so CredStore::open() has to come before the first
// write().
class GrantStore : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return dir_.path() + "/grants/" + name; }
  // Plants a body directly, past put() and its checks. The temporary stream closes at the end of
  // the statement, so the text is in the file before the next store call, but a failed open would
  // go unreported here.
  void write(const std::string& name, const std::string& body) {
    std::ofstream(file(name)) << body;
  }
  vc::testing::TempDir dir_;
};

// Follows one grant through put, get and remove, and looks at the disk in between, because the
// file modes and the missing temporary file cannot be seen through the store's own methods.
TEST_F(GrantStore, PutWritesOnePrivateFileAndGetReadsItBack) {
  auto store = CredStore::open(dir_.path() + "/grants");
  ASSERT_TRUE(store) << store.error().message();
  auto key = plex::DeviceKey::generate();
  auto ref = store->put("vellumcast-1", *key);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_TRUE(valid_ref(*ref));
  struct stat st {};
  // st_mode also carries the file type, so it is masked with 0777 before comparing. 0600 lets the
  // owner alone read and write the grant, and 0700 on the folder keeps other users from listing
  // it.
  ASSERT_EQ(::stat(file(*ref + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/grants").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // access() gives -1 when the name cannot be reached, so this expects that put() left no
  // dot-prefixed temporary file behind.
  EXPECT_EQ(::access(file("." + *ref + ".tmp").c_str(), F_OK), -1);
  auto back = store->get(*ref);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client_identifier, "vellumcast-1");
  // Key objects are compared by their public part: get() had to rebuild the key from the stored
  // seed, and a different seed would give a different x.
  EXPECT_EQ(back->key.public_jwk().x, key->public_jwk().x);
  // put() refuses an empty client identifier and a default-constructed key, the kind of grant
  // get() could not use later.
  EXPECT_FALSE(store->put("", *key));
  EXPECT_FALSE(store->put("c", plex::DeviceKey{}));
  // remove() can be repeated: a reference whose file is gone still counts as success, so a cleanup
  // that is run twice does not fail.
  ASSERT_TRUE(store->remove(*ref));
  EXPECT_TRUE(store->remove(*ref));  // already gone
}

// First get() meets grants that are each broken in one way and must answer with the same error,
// then reconcile() clears the folder. The planted files carry over from the first half to the
// second, so the removal count depends on the case table.
TEST_F(GrantStore, DamagedGrantsAreOneErrorAndReconcileKeepsWhatItMust) {
  auto store = CredStore::open(dir_.path() + "/grants");
  ASSERT_TRUE(store);
  // 32 bytes is the seed length that loads. The "AAAA" case below is valid base64 too but decodes
  // to 3 bytes, so it fails on length and not on decoding.
  const std::string seed = crypto::base64_encode(std::string(32, '\x05'), crypto::Padding::Padded);
  const std::string good = std::string(32, 'a');
  struct Case {
    std::string ref, body;
  } cases[] = {
      {std::string(32, 'b'), R"({"v":2,"clientIdentifier":"c","deviceKeySeed":")" + seed + "\"}"},
      {std::string(32, 'c'), R"({"v":1,"clientIdentifier":"","deviceKeySeed":")" + seed + "\"}"},
      {std::string(32, 'd'), R"({"v":1,"clientIdentifier":"c","deviceKeySeed":"!!"})"},
      {std::string(32, 'e'), R"({"v":1,"clientIdentifier":"c","deviceKeySeed":"AAAA"})"},
      {std::string(32, 'f'), "not json"},
      {std::string(31, '1'), ""},
      {std::string(32, 'A'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // The last two cases have no body and plant no file. Their references are malformed, one with
    // 31 digits and one in upper case, and get() must answer them with the same error as a damaged
    // file.
    if (!c.body.empty()) write(c.ref + ".json", c.body);
    auto got = store->get(c.ref);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "plexsync: credential unavailable");
  }
  // The same layout with version 1, a non-empty identifier and a full seed loads, which shows that
  // the failures above come from the one field each case breaks.
  write(good + ".json", R"({"v":1,"clientIdentifier":"c","deviceKeySeed":")" + seed + "\"}");
  ASSERT_TRUE(store->get(good));

  // Now everything above is old; the grant a connection names stays, and
  // so do a name that is no reference and a folder named like a grant.
  write("notes.json", "{}");
  write(".0123.tmp", "x");
  // A folder under a well-formed grant name must survive, so reconcile() has to look at the kind
  // of entry and not just at its name.
  ASSERT_EQ(::mkdir(file(std::string(32, '9') + ".json").c_str(), 0700), 0);
  write(std::string(32, '8') + ".json", "young");
  // reconcile() is given the time to use, so passing now plus 120 s makes files written a moment
  // ago older than the 60 s grace without any sleep.
  const Time later = Time::now().add(std::chrono::seconds(120));
  auto removed = store->reconcile({good}, std::chrono::seconds(60), later);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 7);  // five damaged grants, the young one and the .tmp
  EXPECT_EQ(::access(file(good + ".json").c_str(), F_OK), 0);
  EXPECT_EQ(::access(file("notes.json").c_str(), F_OK), 0);
  EXPECT_EQ(::access(file(std::string(32, '9') + ".json").c_str(), F_OK), 0);
  EXPECT_EQ(::access(file(".0123.tmp").c_str(), F_OK), -1);
  // Nothing is younger than the grace at the real time.
  write(std::string(32, '7') + ".json", "{}");
  // The new file is not in the keep list and its body is no valid grant, yet it stays because it
  // is younger than 60 s. Without the grace a grant could vanish between being written and being
  // named by a connection.
  auto none = store->reconcile({good}, std::chrono::seconds(60), Time::now());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// Feeds one person for nearly each branch of discover_people and compares whole records by
// position, so both the classification and the output order are fixed here.
TEST(PlexPeople, DiscoveryPlacesEveryoneByTheirLists) {
  plex::Account owner{.id = 42, .title = "Owner"};
  plex::Resource server{.machine_identifier = "m1", .owned = true};
  // The flags after login default to false in the order admin, guest, protected, so hu(7,
  // "Locked", true, false, false, true) sets login and protection.
  auto hu = [](int64_t id, std::string title, bool login, bool admin = false, bool guest = false,
               bool prot = false) {
    return plex::HomeUser{.id = id,
                          .title = std::move(title),
                          .home = true,
                          .admin = admin,
                          .guest = guest,
                          .is_protected = prot,
                          .has_login = login};
  };
  PeopleInputs in;
  in.server = server;
  // User 8 is a Home admin but not account 42, which makes a second owner and so a conflict. User
  // 9 has no login here but has one in the invited list, so the two lists disagree on the kind.
  in.home = {hu(9, "Managed", false), hu(5, "Member", true),
             hu(7, "Locked", true, false, false, true), hu(3, "Guest", false, false, true),
             hu(8, "Other admin", true, true)};
  // 20 and 21 differ only in holding a share. 22 claims to be in the Home without a login and is
  // missing from the Home list, which ends as "not_in_home".
  in.invited = {plex::HomeUser{.id = 20, .title = "Invited", .has_login = true},
                plex::HomeUser{.id = 21, .title = "No share", .has_login = true},
                plex::HomeUser{.id = 22, .title = "Stray profile", .home = true},
                plex::HomeUser{.id = 9, .title = "Managed too", .home = true, .has_login = true}};
  in.history = {{1, "/accounts/1"}, {5, "/accounts/5"}, {20, "/accounts/20"}};
  // User 5 is in the Home and also holds a share. The expected access is "shared" and not "home",
  // because the share is looked at first.
  const std::vector<int64_t> shared = {20, 5};
  auto people = discover_people(owner, shared, in);
  // Rows stand in output order: 42 comes first as the owner although it is the largest id. Its
  // history account is 1, not 42, and people without a kind keep 0. User 9 shows the Home title,
  // not "Managed too".
  struct Want {
    int64_t id;
    std::string kind, status, reason, access, title;
    int64_t history;
  } want[] = {
      {42, "owner", "ready", "", "owner", "Owner", 1},
      {3, "", "unavailable", "guest", "", "Guest", 0},
      {5, "account", "ready", "", "shared", "Member", 5},
      {7, "account", "needs_pin", "pin_protected", "", "Locked", 0},
      {8, "", "unavailable", "conflicting_kind", "", "Other admin", 0},
      {9, "", "unavailable", "conflicting_kind", "", "Managed", 0},
      {20, "account", "ready", "", "shared", "Invited", 20},
      {21, "account", "needs_profile_authorization", "no_server_credential", "", "No share", 0},
      {22, "managed", "unavailable", "not_in_home", "", "Stray profile", 0},
  };
  ASSERT_EQ(people.size(), std::size(want));
  for (size_t i = 0; i < people.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(people[i].plex_user_id, want[i].id);
    EXPECT_EQ(people[i].kind, want[i].kind);
    EXPECT_EQ(people[i].status, want[i].status);
    EXPECT_EQ(people[i].reason, want[i].reason);
    EXPECT_EQ(people[i].access, want[i].access);
    EXPECT_EQ(people[i].title, want[i].title);
    EXPECT_EQ(people[i].history_account_id, want[i].history);
  }
  // Without account 1 in the inventory the owner has no history account.
  in.history = {};
  EXPECT_EQ(discover_people(owner, shared, in).front().history_account_id, 0);
}

TEST(PlexSyncErrors, PlexFailuresBecomeUpstreamAndRetryableOnesAreKnown) {
  auto limited = plex_failed(plex::failure("rate_limit", 429, std::chrono::seconds(7)));
  // Wrapping keeps the code and the 7 s wait as fields, so a caller can hold off for as long as
  // Plex asked without reading the message text.
  const auto* e = sync_error_of(limited);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Kind::Upstream);
  EXPECT_EQ(e->code, "rate_limit");
  EXPECT_EQ(e->retry_after, std::chrono::seconds(7));
  EXPECT_EQ(limited.message(), "plex: rate_limit");
  // Failures that waiting may cure are retryable: a rate limit, a lost transport, a 503 and a
  // passed deadline. A 400, a 401 and a local internal error would fail the same way again.
  struct Case {
    vc::Error err;
    bool retry;
  } cases[] = {
      {plex::failure("rate_limit", 429), true},     {plex::failure("transport"), true},
      {plex::failure("http", 503), true},           {plex::failure("http", 400), false},
      {plex::failure("authorization", 401), false}, {vc::Error(kDeadlineExceeded), true},
      {vc::Error::internal("disk"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(retryable_plex_error(c.err), c.retry);
  }
  // 16 random bytes print as 32 hex digits, the form valid_ref() accepts, so random_hex(16) can
  // mint references.
  auto hex = random_hex(16);
  ASSERT_TRUE(hex);
  EXPECT_TRUE(valid_ref(*hex));
}

// The cases fix two bounds that must both hold: at least ten items changed, and they are at least
// half of those compared. 10 of 20 passes and 10 of 21 does not, while 9 of 9 fails on the first
// bound alone. 0 of 0 must come out false as well.
TEST(PlexSourceIdentity, ManyChangedAtOnceMeansTheKeysNameOtherItems) {
  struct Case {
    int64_t changed, compared;
    bool restored;
  } cases[] = {
      {9, 10, false},      // nine of ten: skipped items, the run goes on
      {10, 10, true},      // ten of ten: the keys moved
      {10, 20, true},      // exactly half
      {10, 21, false},     // under half of many compared
      {11, 21, true},      //
      {9, 9, false},       // all changed but too few to say
      {0, 0, false},       //
      {50, 10000, false},  // a busy library's edits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.changed << " of " << c.compared);
    EXPECT_EQ(source_identity_changed(c.changed, c.compared), c.restored);
  }
}

// The hold doubles from one minute: attempt n waits 2^(n-1) minutes plus the extra, so attempt 9
// waits 256 minutes. From the tenth attempt on, and for a count of zero or less, the wait is a
// flat six hours.
TEST(PlexSendGap, HoldsGrowToTheNinthLeaseThenWaitSixHours) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Plex's own wait acts as a lower bound and is not added on top. With attempt 1, an extra of 10
  // s and a wait of 2 h, the larger of 70 s and 2 h wins. With attempt 9 the back-off of 4 h 16
  // min beats the same 2 h.
  struct Case {
    int64_t attempts;
    Duration plex_wait, extra, want;
  } cases[] = {
      {1, Duration{0}, Duration{0}, minutes(1)},
      {1, Duration{0}, seconds(29), seconds(89)},
      {2, Duration{0}, Duration{0}, minutes(2)},
      {9, Duration{0}, Duration{0}, minutes(256)},
      {9, Duration{0}, seconds(29), minutes(256) + seconds(29)},
      {10, Duration{0}, Duration{0}, hours(6)},
      {0, Duration{0}, Duration{0}, hours(6)},
      {-3, Duration{0}, Duration{0}, hours(6)},
      {1, hours(2), seconds(10), hours(2)},         // Plex asked for longer
      {9, hours(2), Duration{0}, minutes(256)},     // the back-off is longer still
      {1, seconds(900), seconds(5), seconds(900)},  // a 429's Retry-After
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attempts " << c.attempts);
    EXPECT_EQ(hold_wait(c.attempts, c.plex_wait, c.extra), c.want);
  }
  // The jitter is random, so the test draws 200 times and checks the half-open range from 0 up to
  // but not including 30 s. A first hold therefore stays under 90 s.
  for (int i = 0; i < 200; ++i) {
    const Duration extra = send_jitter();
    ASSERT_GE(extra, Duration{0});
    ASSERT_LT(extra, Duration(seconds(30)));
  }
}

TEST(PlexAttemptViews, ReadBackLeniently) {
  // Unreadable entries are dropped one by one without spoiling the rest: "bad" has no equals sign
  // and "x" is no number. A repeated key takes its last count, so 7:9 ends at 3. A negative count
  // and an empty key are kept.
  const auto views = parse_attempt_views("7:9=2,12:5=0,bad,1:1=x,1:2=-1,7:9=3,=4");
  EXPECT_EQ(views, (AttemptViews{{"12:5", 0}, {"7:9", 3}, {"1:2", -1}, {"", 4}}));
  // Sorted as whole texts: section 12 before section 7.
  EXPECT_EQ(format_attempt_views({{"7:9", 1}, {"12:5", 0}}), "12:5=0,7:9=1");
  EXPECT_EQ(format_attempt_views({}), "");
  EXPECT_TRUE(parse_attempt_views("").empty());
  const AttemptViews round{{"3:301", 4}, {"10:1", 0}};
  EXPECT_EQ(parse_attempt_views(format_attempt_views(round)), round);
}

// An earlier try counts as arrived when the item has a recorded count, the present count is above
// it, a try time is known and Plex's last view is no more than 300 s before that try. Each false
// case takes away one of these.
TEST(PlexAttemptViews, AnEarlierTryArrivedOnlyWhenTheCountRoseSinceIt) {
  const std::string first = "2026-03-07T10:00:00.000Z";
  // This is the same instant as the text above in Unix seconds. Change the two together, or the
  // five-minute edge cases no longer test the edge.
  const int64_t at = 1772877600;  // 2026-03-07T10:00:00Z
  const AttemptViews recorded{{"1:101", 2}};
  // The 300 s are inclusive: at - 300 still arrives and at - 301 does not. That leaves room for a
  // Plex clock that runs a little behind this one.
  struct Case {
    const char* name;
    int64_t count;
    std::string attempted;
    std::optional<int64_t> last_viewed;
    bool arrived;
  } cases[] = {
      {"the count rose and Plex saw it after the try", 3, first, at + 1, true},
      {"exactly five minutes before the first try", 3, first, at - 300, true},
      {"a second earlier than that", 3, first, at - 301, false},
      {"an equal count is never the mark", 2, first, at + 60, false},
      {"a lower count", 1, first, at + 60, false},
      {"no try recorded yet", 3, "", at + 60, false},
      {"no last view from Plex", 3, first, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(earlier_try_arrived(recorded, "1:101", c.count, c.attempted, c.last_viewed),
              c.arrived);
  }
  // Without a recorded count there is nothing to compare with, so even 9 views do not prove that a
  // try arrived.
  EXPECT_FALSE(earlier_try_arrived(recorded, "2:101", 9, first, at)) << "another item";
}

TEST(PlexSendDecision, FirstMatchWinsAndGoneCountsForNothing) {
  using R = ItemResult;
  // Flags that would point to a later outcome are left on in several rows to show the order: sent,
  // already watched, no access, closer match. An empty outcome means undecided while an index is
  // pending, but in the last row exact_visible settles it although pending is set.
  struct Case {
    const char* name;
    std::map<std::string, ItemResult> results;
    bool no_access, closer, exact_visible, pending;
    std::string outcome;
    std::vector<std::string> keys;
  } cases[] = {
      {"marked in two sections",
       {{"7:9", R::Sent}, {"12:5", R::Sent}, {"3:1", R::Already}},
       true,
       true,
       true,
       true,
       "sent",
       {"12:5", "7:9"}},
      {"already watched beats the flags",
       {{"7:9", R::Already}},
       true,
       true,
       true,
       false,
       "already_watched",
       {}},
      {"only hidden sections", {{"7:9", R::Gone}}, true, true, true, true, "no_access", {}},
      {"only editions", {}, false, true, false, true, "needs_closer_match", {}},
      {"an index still to read", {}, false, false, false, true, "", {}},
      {"everything read, nothing matches", {}, false, false, false, false, "not_on_plex", {}},
      {"gone where it was exact and visible",
       {{"7:9", R::Gone}},
       false,
       false,
       true,
       true,
       "not_on_plex",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decide_send(c.results, c.no_access, c.closer, c.exact_visible, c.pending);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.keys, c.keys);
  }
}

// The fake clock records sleeps and moves forward by them, so the worker's starts fall at 0, 200
// and 400 ms and the expected waits are exact.
TEST(PlexSendPace, OnlyTheWorkersRequestsWaitTheirTurn) {
  vc::testing::FakeClock clock;
  Pacer pacer(clock);
  const Context plain;
  const Context worker = as_send_worker(plain);
  EXPECT_FALSE(is_send_worker(plain));
  EXPECT_TRUE(is_send_worker(worker));

  ASSERT_TRUE(pacer.pace(worker));
  // This request neither waits nor takes a turn: the worker's next wait below is still the full
  // 200 ms.
  ASSERT_TRUE(pacer.pace(plain));  // an import's request goes at once
  EXPECT_TRUE(clock.sleeps().empty());
  ASSERT_TRUE(pacer.pace(worker));  // the next start waits its 200 ms
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], Duration(std::chrono::milliseconds(200)));
  clock.advance(std::chrono::milliseconds(150));
  ASSERT_TRUE(pacer.pace(worker));  // 150 ms passed: 50 to go
  ASSERT_EQ(clock.sleeps().size(), 2u);
  EXPECT_EQ(clock.sleeps()[1], Duration(std::chrono::milliseconds(50)));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pacer.pace(worker));
  EXPECT_EQ(clock.sleeps().size(), 2u);

  // An ended context neither waits nor takes a turn.
  CancelSource stop(worker);
  stop.cancel();
  EXPECT_FALSE(pacer.pace(stop.context()));
  // The interval and the last start belong to the Pacer, so the first turn here is free even on
  // the shared clock. back() is used because the clock still holds the sleeps of the first Pacer.
  Pacer custom(clock, std::chrono::milliseconds(50));
  ASSERT_TRUE(custom.pace(worker));
  ASSERT_TRUE(custom.pace(worker));
  EXPECT_EQ(clock.sleeps().back(), Duration(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace vc::plexsync
