// The account and server reads: their checks of what Plex answers, the
// paging of whole listings, and the normalising of entries.
#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

#include "httpx/fake_server.h"
#include "plex/client.h"
#include "plex/fake_plex.h"
#include "plex/xml.h"

namespace vc::plex {
namespace {

// Drops the value and keeps the error, so that reads with different result types fit the one
// callback type of a case table.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return ok();
}

// The default token is there because most server reads are refused without one; tests of the
// missing token pass "" instead.
std::unique_ptr<Client> at(const std::string& origin, std::string token = "tok") {
  auto c = Client::create(origin, std::move(token), {.client_identifier = "c"});
  EXPECT_TRUE(c);
  return std::move(*c);
}

// The counts are stated apart from the keys so that a case can make them disagree: page(2, 1, 0,
// {"1"}) claims two entries and carries one. Keys are pasted in as raw JSON, so 1 arrives as a
// number and "\"0123\"" as a string. No offset leaves the field out, and extra must bring its own
// leading comma.
std::string page(int64_t size, int64_t total, std::optional<int64_t> offset,
                 std::vector<std::string> keys, std::string extra = "") {
  std::string list;
  for (const auto& k : keys)
    list += (list.empty() ? "" : ",") + std::string(R"({"ratingKey":)") + k + R"(,"type":"movie"})";
  std::string off = offset ? ",\"offset\":" + std::to_string(*offset) : "";
  return R"({"MediaContainer":{"size":)" + std::to_string(size) + R"(,"totalSize":)" +
         std::to_string(total) + off + extra + R"(,"Metadata":[)" + list + "]}}";
}

// A listing is either complete or an error, never a part. In "two pages" the first reply holds 2
// of 3 entries at offset 0 and the second holds 1 at offset 2, which makes 3. A missing offset is
// accepted on the first page but not on a later one, where nothing else would show that the reply
// continues the listing. A changed total or a repeated key means that the library moved between
// the pages.
TEST(PlexPaging, WholeListingsFailOnDrift) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // one reply per page, in order
    PageLimits limits;
    std::string want;  // "" complete
    size_t entries = 0;
  } cases[] = {
      {"empty", {page(0, 0, 0, {})}, {}, "", 0},
      {"two pages", {page(2, 3, 0, {"1", "2"}), page(1, 3, 2, {"3"})}, {.page_size = 2}, "", 3},
      {"first page without offset", {page(1, 1, std::nullopt, {"1"})}, {}, "", 1},
      {"second page without offset",
       {page(2, 3, 0, {"1", "2"}), page(1, 3, std::nullopt, {"3"})},
       {.page_size = 2},
       "pagination_drift"},
      {"total changes",
       {page(2, 3, 0, {"1", "2"}), page(1, 4, 2, {"3"})},
       {.page_size = 2},
       "pagination_drift"},
      {"key repeats",
       {page(2, 3, 0, {"1", "2"}), page(1, 3, 2, {"2"})},
       {.page_size = 2},
       "pagination_drift"},
      {"no total", {R"({"MediaContainer":{"size":0,"Metadata":[]}})"}, {}, "unsupported_paging"},
      {"over the page size",
       {page(3, 3, 0, {"1", "2", "3"})},
       {.page_size = 2},
       "invalid_response"},
      {"size disagrees", {page(2, 1, 0, {"1"})}, {}, "invalid_response"},
      {"total over the limit", {page(0, 20001, 0, {})}, {}, "limit_exceeded"},
      {"pages run out",
       {page(1, 3, 0, {"1"}), page(1, 3, 1, {"2"})},
       {.page_size = 1, .max_pages = 2},
       "limit_exceeded"},
      {"key with a leading zero", {page(1, 1, 0, {"\"0123\""})}, {}, "invalid_response"},
      {"key zero", {page(1, 1, 0, {"0"})}, {}, "invalid_response"},
      {"another section",
       {page(1, 1, 0, {"1"}, R"(,"librarySectionID":"9")")},
       {},
       "scope_mismatch"},
      {"page size too large", {}, {.page_size = 1001}, "invalid_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::FakeServer srv;
    // The handler holds shared pointers, so its copies use the same counter and can advance it
    // from a lambda that is not mutable.
    auto replies = std::make_shared<std::vector<std::string>>(c.pages);
    auto n = std::make_shared<size_t>(0);
    srv.route("GET", "/library/sections/1/all", [replies, n](const httpx::FakeRequest&) {
      // Past the last scripted page the answer has no container, so asking for one page too many
      // does not quietly see an old page again.
      const std::string body = *n < replies->size() ? (*replies)[*n] : "{}";
      ++*n;
      return httpx::FakeReply{.status = 200, .body = body};
    });
    // The last argument is the section the entries must belong to; the case whose container says 9
    // fails on it.
    auto got = at(srv.url())->metadata_pages(Context{}, "/library/sections/1/all", {}, c.limits,
                                             Paging::Items, "1");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->entries.size(), c.entries);
      // The page count must match the script as well: a client that stopped early or asked once
      // more would differ here.
      EXPECT_EQ(got->pages, static_cast<int64_t>(c.pages.size()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_kind(got.error()), c.want);
    }
  }
}

// Looks the key up in decoded form, because names such as "viewedAt>" may travel percent-encoded.
// A target that does not parse, a missing key and an empty value all give "", so a check against
// "" cannot tell them apart.
std::string query_value(const httpx::FakeRequest& r, std::string_view key) {
  auto u = boost::urls::parse_origin_form(r.target);
  if (!u) return "";
  auto it = u->params().find(key);
  return it == u->params().end() ? "" : std::string((*it).value);
}

// One history entry of account 7 in section 2 unless told otherwise.
std::string play(int64_t key, int64_t viewed, std::string more = "") {
  // The extra fields go after the defaults, so overriding one puts the name into the object twice.
  // The cases rely on the later value counting: play(1, 1500, ",\"accountID\":8") has to read as
  // account 8.
  return R"({"historyKey":"/status/sessions/history/)" + std::to_string(key) +
         R"(","type":"movie","title":"T","accountID":7,"librarySectionID":2,"viewedAt":)" +
         std::to_string(viewed) + more + "}";
}
// Numbers come as text so that "" can stand for a field left out, which 0 could not.
std::string history_reply(std::string size, std::string total, std::string offset,
                          std::vector<std::string> entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  std::string mc;
  auto add = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    mc += (mc.empty() ? "" : ",") + ("\"" + std::string(key) + "\":") + v;
  };
  add("size", size);
  add("totalSize", total);
  add("offset", offset);
  // The comma before Metadata is fixed, so at least one of the three fields must be given; with
  // all of them empty the reply would not be JSON.
  return R"({"MediaContainer":{)" + mc + R"(,"Metadata":[)" + list + "]}}";
}

// One bad entry fails the whole page, while an entry of a type that is not kept is dropped without
// an error. The next offset counts what the server sent, not what was kept: with a show among 2
// entries of 5, one event remains, next is 2 and the page is not the last. Counting kept events
// would read an entry again.
TEST(PlexServerReads, AHistoryPageIsCheckedWhole) {
  // The entry at 1000 lies half a second before this bound and must still be accepted, since
  // viewedAt has whole seconds only.
  const Time since = Time::from_unix(1000, 500'000'000);  // a fraction: 1000 still counts
  const Time until = Time::from_unix(2000);
  struct Case {
    std::string name;
    std::string reply;
    HistoryPageQuery query;
    std::string want;  // "" read
    size_t events = 0;
    int64_t next = 0;
    bool last = false;
  } cases[] = {
      {"empty listing", history_reply("0", "0", "0", {}), {}, "", 0, 0, true},
      {"at Since and at Until",
       history_reply("2", "2", "0", {play(1, 1000), play(2, 2000)}),
       {},
       "",
       2,
       2,
       true},
      {"a show entry is dropped but counted",
       history_reply("2", "5", "0", {play(1, 1500), play(2, 1600, R"(,"type":"show")")}),
       {},
       "",
       1,
       2,
       false},
      {"a second after Until", history_reply("1", "1", "0", {play(1, 2001)}), {}, "scope_mismatch"},
      {"before Since", history_reply("1", "1", "0", {play(1, 999)}), {}, "scope_mismatch"},
      {"another account",
       history_reply("1", "1", "0", {play(1, 1500, R"(,"accountID":8)")}),
       {},
       "scope_mismatch"},
      {"another account without the filter",
       history_reply("1", "1", "0", {play(1, 1500, R"(,"accountID":8)")}),
       {.omit_account_filter = true},
       "scope_mismatch"},
      {"another section",
       history_reply("1", "1", "0", {play(1, 1500, R"(,"librarySectionID":3)")}),
       {},
       "scope_mismatch"},
      {"viewedAt 0",
       history_reply("1", "1", "0", {play(1, 0)}),
       {.since = Time{}},
       "invalid_response"},
      {"repeated key",
       history_reply("2", "2", "0", {play(1, 1500), play(1, 1600)}),
       {},
       "invalid_response"},
      {"key zero", history_reply("1", "1", "0", {play(0, 1500)}), {}, "invalid_response"},
      {"no offset", history_reply("1", "1", "", {play(1, 1500)}), {}, "pagination_drift"},
      {"another offset", history_reply("1", "3", "1", {play(1, 1500)}), {}, "pagination_drift"},
      {"past the total",
       history_reply("2", "1", "0", {play(1, 1500), play(2, 1600)}),
       {},
       "pagination_drift"},
      {"empty before the total", history_reply("0", "4", "0", {}), {}, "pagination_drift"},
      {"over the page",
       history_reply("2", "2", "0", {play(1, 1500), play(2, 1600)}),
       {.limits = {.page_size = 1}},
       "pagination_drift"},
      {"offset too large", "", {.offset = 10'000'001}, "invalid_input"},
      {"no Until", "", {.until = Time{}}, "invalid_input"},
      {"section zero", "", {.section_id = "0"}, "invalid_input"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    httpx::FakeServer srv;
    auto asked = std::make_shared<std::vector<httpx::FakeRequest>>();
    // Records the requests, so that the checks below can tell what was asked from what was
    // answered, and whether anything was sent at all.
    srv.route("GET", "/status/sessions/history/all",
              [asked, body = c.reply](const httpx::FakeRequest& r) {
                asked->push_back(r);
                return httpx::FakeReply{.status = 200, .body = body};
              });
    HistoryPageQuery q = c.query;
    q.account_id = 7;
    // Filled in only when empty, so that the case with section "0" keeps its bad value.
    if (q.section_id.empty()) q.section_id = "2";
    // With the usual bound a time of 0 would also be before Since. The exempt case keeps the zero
    // bound, so that the impossible time is the one thing wrong with its entry.
    if (c.name != "viewedAt 0") q.since = since;
    // The exempt case must reach the client with no upper bound, which is what it tests.
    if (c.name != "no Until") q.until = until;
    auto got = at(srv.url())->history_page(Context{}, q);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->events.size(), c.events);
      EXPECT_EQ(got->next_offset, c.next);
      EXPECT_EQ(got->last, c.last);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_kind(got.error()), c.want);
    }
    // Bad input has to be refused before a request goes out; an error after sending would have the
    // same kind but leave a request here.
    if (c.want == "invalid_input") {
      EXPECT_TRUE(asked->empty());
    }
    if (c.name == "at Since and at Until") {
      ASSERT_EQ(asked->size(), 1u);
      const auto& r = asked->front();
      // The filters are strict comparisons, so the bounds are widened by a second to take in both
      // ends: 1000 - 1 = 999 below and 2000 + 1 = 2001 above.
      EXPECT_EQ(query_value(r, "viewedAt>"), "999");
      EXPECT_EQ(query_value(r, "viewedAt<"), "2001");
      EXPECT_EQ(query_value(r, "accountID"), "7");
      EXPECT_EQ(query_value(r, "librarySectionID"), "2");
      EXPECT_EQ(got->events[0].history_key, "/status/sessions/history/1");
      EXPECT_EQ(got->events[1].viewed_at, until);
    }
    // Leaving out the filter changes the request and not the check: the reply is still held
    // against account 7, so the entry of account 8 fails.
    if (c.name == "another account without the filter") {
      ASSERT_EQ(asked->size(), 1u);
      EXPECT_EQ(query_value(asked->front(), "accountID"), "");
    }
  }
}

TEST(PlexItems, GuidsAndDatesAreNormalised) {
  // The newer form and the older agent form are both understood, and the language suffix of the
  // older one is not part of the id.
  auto ids = normalize_guids({"tmdb://603", "com.plexapp.agents.imdb://tt0133093?lang=en"});
  EXPECT_EQ(ids.tmdb, "603");
  EXPECT_EQ(ids.imdb, "tt0133093");
  EXPECT_FALSE(ids.conflict || ids.unknown);
  // The first id stays and the different one raises the flag. A repeat of the same id alone is no
  // conflict, but the last 603 does not clear the flag either.
  auto conflict = normalize_guids({"tmdb://603", "tmdb://604", "tmdb://603"});
  EXPECT_EQ(conflict.tmdb, "603");
  EXPECT_TRUE(conflict.conflict);
  EXPECT_TRUE(normalize_guids({"plex://movie/5d776"}).unknown);
  // The scheme is known but the number is too short for an IMDb id, so it counts as unknown rather
  // than being kept.
  EXPECT_TRUE(normalize_guids({"imdb://tt123"}).unknown);
  EXPECT_EQ(normalize_guids({"com.plexapp.agents.thetvdb://121361"}).tvdb, "121361");

  // A date must be padded and must exist. 2000 was a leap year, being divisible by 400; 1900 was
  // not, being divisible by 100 but not by 400.
  struct Case {
    std::string date, want;
  } dates[] = {{"1999-03-31", "1999-03-31"},
               {"1999-3-31", ""},
               {"1999-02-30", ""},
               {"2000-02-29", "2000-02-29"},
               {"1900-02-29", ""}};
  for (const auto& d : dates) {
    SCOPED_TRACE(d.date);
    RawMetadata raw{
        json::object{{"ratingKey", "5"}, {"type", "movie"}, {"originallyAvailableAt", d.date}}};
    auto item = to_item(raw, true);
    // A bad date costs the item its date only: reading still succeeds and the field is left empty.
    ASSERT_TRUE(item);
    EXPECT_EQ(item->aired_on, d.want);
  }
  // Unlike a bad date, a negative count refuses the whole item.
  auto negative =
      to_item({json::object{{"ratingKey", 5}, {"type", "movie"}, {"viewCount", -1}}}, true);
  ASSERT_FALSE(negative);
  EXPECT_EQ(error_kind(negative.error()), "invalid_response");
  // The second argument says whether a rating key is required: the same entry passes without the
  // demand and fails with it.
  auto no_key = to_item({json::object{{"type", "episode"}}}, false);
  EXPECT_TRUE(no_key);
  EXPECT_FALSE(to_item({json::object{{"type", "episode"}}}, true));
}

// The cases share one server and one client, and several use the same path, so each round's route
// has to replace the reply of the round before.
TEST(PlexAccountReads, RepliesAreCheckedWhole) {
  httpx::FakeServer srv;
  auto c = at(srv.url());
  struct Case {
    std::string name, path, body, want;
    // Runs after the route is set. It returns the read's own error, or an Internal one when the
    // read succeeded with the wrong content, so that the loop compares a single Status either way.
    std::function<Status()> read;
  } cases[] = {
      {"only a player", "/api/v2/resources",
       R"([{"clientIdentifier":"p1","provides":"player","owned":true}])", "",
       [&]() -> Status {
         // TRY leaves the callback with the read's error, so the check below sees only a reply
         // that was accepted. A player alone is a valid reply with no servers in it.
         auto r = TRY(c->resources(Context{}));
         if (!r.empty()) return fail(ErrorKind::Internal, "kept a player");
         return ok();
       }},
      {"server after a comma", "/api/v2/resources",
       R"([{"clientIdentifier":"s1","provides":"client, server","owned":true,"accessToken":"t"}])",
       "",
       [&]() -> Status {
         // The roles are a comma-separated text, and the space after the comma must not hide the
         // server role.
         auto r = TRY(c->resources(Context{}));
         if (r.size() != 1 || r[0].credential.token() != "t")
           return fail(ErrorKind::Internal, "lost the server");
         return ok();
       }},
      {"twice the same server", "/api/v2/resources",
       R"([{"clientIdentifier":"s1","provides":"server"},{"clientIdentifier":"s1","provides":"server"}])",
       "invalid_response", [&]() -> Status { return status_of(c->resources(Context{})); }},
      {"identifier with a dot", "/api/v2/resources",
       R"([{"clientIdentifier":"s.1","provides":"server"}])", "invalid_response",
       [&]() -> Status { return status_of(c->resources(Context{})); }},
      {"XML after white space", "/api/home/users",
       "  \n<MediaContainer><User id=\"3\" title=\"A\" username=\" \"/></MediaContainer>", "",
       [&]() -> Status {
         // The reply is XML although white space precedes the first tag, and a user name of one
         // blank counts as having no login.
         auto u = TRY(c->auth_users(Context{}, "/api/home/users"));
         if (u.size() != 1 || u[0].has_login) return fail(ErrorKind::Internal, "misread");
         return ok();
       }},
      {"null container", "/api/home/users", R"({"MediaContainer":null})", "invalid_response",
       [&]() -> Status { return status_of(c->auth_users(Context{}, "/api/home/users")); }},
      {"id repeated", "/api/home/users", R"({"MediaContainer":{"User":[{"id":7},{"id":7}]}})",
       "invalid_response",
       [&]() -> Status { return status_of(c->auth_users(Context{}, "/api/home/users")); }},
      {"a DTD", "/api/home/users",
       "<!DOCTYPE x [<!ENTITY e \"boom\">]><MediaContainer><User id=\"3\" "
       "title=\"&e;\"/></MediaContainer>",
       "invalid_response",
       [&]() -> Status { return status_of(c->auth_users(Context{}, "/api/home/users")); }},
      {"size disagrees", "/accounts",
       R"({"MediaContainer":{"size":3,"Account":[{"id":1,"key":"/accounts/1"},{"id":"0","key":"/accounts/0"}]}})",
       "invalid_response", [&]() -> Status { return status_of(c->history_accounts(Context{})); }},
      {"key with a leading zero", "/accounts",
       R"({"MediaContainer":{"size":1,"Account":[{"id":7,"key":"/accounts/07"}]}})",
       "invalid_response", [&]() -> Status { return status_of(c->history_accounts(Context{})); }},
      {"devices: two for the server", "/api/v2/devices",
       R"([{"clientIdentifier":"s1","product":"Plex Media Server","token":"a"},{"clientIdentifier":"s1","product":"Plex Media Server","token":"b"}])",
       "owner_device_access_unavailable",
       [&]() -> Status {
         // Two device entries for the same server carry different tokens, a and b. Nothing says
         // which is right, so the read reports no access instead of picking one.
         return status_of(c->owner_device_credential(Context{}, {.id = 1},
                                                     {.machine_identifier = "s1", .owned = true}));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    srv.route("GET", k.path, {.status = 200, .body = k.body});
    auto st = k.read();
    if (k.want.empty())
      EXPECT_TRUE(st) << st.error().message();
    else
      EXPECT_EQ(error_kind(st), k.want);
  }
  // Taken after the table, so that the comparison below covers just the Home switch: a PIN of 33
  // characters must fail without a request.
  const size_t sent = srv.request_count();
  auto long_pin = c->switch_home_user(Context{}, 5, std::string(33, '1'));
  ASSERT_FALSE(long_pin);
  EXPECT_EQ(error_kind(long_pin.error()), "invalid_identity");
  EXPECT_EQ(srv.request_count(), sent);
}

TEST(PlexAccountReads, HistoryIdentityRules) {
  const Account me{.id = 42};
  const Resource server{.machine_identifier = "s1", .owned = true};
  const std::vector<HistoryAccount> inventory = {{1, "/accounts/1"}, {7, "/accounts/7"}};
  // The owner's Plex id 42 is not in the inventory. It maps to the server's account 1, which is,
  // and the rule name records how the answer was found.
  auto owner = resolve_history_identity(me, server, 42, inventory);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pms_account_id, 1);
  EXPECT_EQ(owner->rule, "maintained_owner_rule_and_pms_inventory");
  // Number 1 is the owner's local number on the server and not a Plex id, so it is refused here
  // even though the inventory lists it.
  EXPECT_EQ(error_kind(resolve_history_identity(me, server, 1, inventory).error()),
            "invalid_identity");
  // Anyone but the owner must appear in the inventory under their own id: 8 does not, while 7
  // below does and stays 7.
  EXPECT_EQ(error_kind(resolve_history_identity(me, server, 8, inventory).error()),
            "history_account_unavailable");
  EXPECT_EQ(resolve_history_identity(me, server, 7, inventory)->pms_account_id, 7);
}

TEST(PlexServerReads, TheFakeServerReadsAsItsPeopleSeeIt) {
  FakePlex fake;
  auto c = at(fake.server_url(), "");
  auto id = c->identity(Context{});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->machine_identifier, fake.machine_identifier());
  // The server answers properly but is not the one expected, which has an error kind of its own.
  EXPECT_EQ(error_kind(c->verify_identity(Context{}, "other").error()), "identity_mismatch");
  // Identity goes without the token even on a client that holds one.
  ASSERT_TRUE(at(fake.server_url(), "tok")->identity(Context{}));
  for (const auto& r : fake.requests())
    if (r.path == "/identity") {
      // The list holds the requests of both clients. The one made with "tok" is what gives this
      // check its force, as the first client had no token to leak.
      EXPECT_EQ(r.header("X-Plex-Token"), "");
    }
  // Identity needs no token, but the list of libraries does.
  EXPECT_EQ(error_kind(c->libraries(Context{}).error()), "authorization");
}

// Size and total follow from the entries, so the counts agree and a case can fail only through its
// section, type or values. The section is a raw fragment with a leading comma, or "" to leave it
// out.
std::string listing(std::string section, std::vector<std::string> entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"MediaContainer":{"size":)" + std::to_string(entries.size()) + R"(,"totalSize":)" +
         std::to_string(entries.size()) + R"(,"offset":0)" + section + R"(,"Metadata":[)" + list +
         "]}}";
}

// An entry may take its section from the container, but when neither names one it is refused,
// since it cannot be shown to belong to the snapshot. A single entry out of place fails the whole
// snapshot.
TEST(PlexServerReads, SnapshotsKeepToTheirSectionAndType) {
  const LibrarySection movies{.id = "1", .type = "movie"};
  const LibrarySection shows{.id = "1", .type = "show"};
  struct Case {
    std::string name;
    LibrarySection section;
    std::string body;
    std::string want;  // "" read
  } cases[] = {
      {"movies in a movie section", movies,
       listing(R"(,"librarySectionID":1)", {R"({"ratingKey":"5","type":"movie"})"}), ""},
      {"episodes in a show section", shows,
       listing(R"(,"librarySectionID":1)", {R"({"ratingKey":"5","type":"episode"})"}), ""},
      {"a movie in a show section", shows,
       listing(R"(,"librarySectionID":1)", {R"({"ratingKey":"5","type":"movie"})"}),
       "scope_mismatch"},
      {"an entry without a section", movies, listing("", {R"({"ratingKey":"5","type":"movie"})"}),
       "scope_mismatch"},
      {"an entry of another section", movies,
       listing("", {R"({"ratingKey":"5","type":"movie","librarySectionID":"2"})"}),
       "scope_mismatch"},
      {"a negative view count", movies,
       listing(R"(,"librarySectionID":1)", {R"({"ratingKey":"5","type":"movie","viewCount":-2})"}),
       "invalid_response"},
      {"a music section", {.id = "1", .type = "artist"}, "", "invalid_input"},
      {"a section key with a leading zero", {.id = "01", .type = "movie"}, "", "invalid_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::FakeServer srv;
    srv.route("GET", "/library/sections/1/all", {.status = 200, .body = c.body});
    auto got = at(srv.url())->snapshot(Context{}, {}, c.section);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->first.size(), 1u);
      // The entries that pass here name no section themselves, so this value came from the
      // container, where it was a number.
      EXPECT_EQ(got->first[0].library_section_id, "1");
      EXPECT_EQ(got->second, 1);
      auto reqs = srv.requests();
      ASSERT_EQ(reqs.size(), 1u);
      // A show section is read as its episodes (type 4) and not as its shows, in keeping with the
      // accepted case above.
      const std::string type = c.section.type == "movie" ? "type=1" : "type=4";
      EXPECT_NE(reqs[0].query.find(type), std::string::npos) << reqs[0].query;
      EXPECT_NE(reqs[0].query.find("includeGuids=1"), std::string::npos) << reqs[0].query;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(error_kind(got.error()), c.want);
    }
  }
}

TEST(PlexServerReads, OneItemAndTheSectionOrdering) {
  httpx::FakeServer srv;
  auto c = at(srv.url());
  srv.route(
      "GET", "/library/metadata/7",
      {.status = 200,
       .body = R"({"MediaContainer":{"size":1,"librarySectionID":"3","Metadata":[)"
               R"({"ratingKey":"7","type":"show","title":"S","Guid":[{"id":"tmdb://1399"}]}]}})"});
  auto item = c->metadata(Context{}, "7");
  ASSERT_TRUE(item) << item.error().message();
  // The section stands on the container as the text "3" and is handed down to the item.
  EXPECT_EQ(item->library_section_id, "3");
  EXPECT_EQ(item->external_ids.tmdb, "1399");
  srv.route(
      "GET", "/library/metadata/8",
      {.status = 200,
       .body = R"({"MediaContainer":{"size":1,"Metadata":[{"ratingKey":"9","type":"show"}]}})"});
  // Key 8 was asked for and the reply describes 9, so it is refused rather than returned under the
  // wrong key.
  EXPECT_EQ(error_kind(c->metadata(Context{}, "8").error()), "invalid_response");
  EXPECT_EQ(error_kind(c->metadata(Context{}, "0").error()), "invalid_input");

  // Having no usable ordering is not an error: a missing setting or a value that is not text reads
  // as "", while an empty value falls back to the default.
  struct Case {
    std::string name, body, want;
  } orders[] = {
      {"value empty, default used",
       R"({"MediaContainer":{"Setting":[{"id":"showOrdering","value":"","default":"aired"}]}})",
       "aired"},
      {"value wins",
       R"({"MediaContainer":{"Setting":[{"id":"showOrdering","value":"dvd","default":"aired"}]}})",
       "dvd"},
      {"no such setting", R"({"MediaContainer":{"Setting":[{"id":"other","value":"x"}]}})", ""},
      {"value not a text", R"({"MediaContainer":{"Setting":[{"id":"showOrdering","value":3}]}})",
       ""},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    srv.route("GET", "/library/sections/2/prefs", {.status = 200, .body = o.body});
    auto got = c->section_ordering(Context{}, "2");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, o.want);
  }
  // Without a container the reply is broken, which must stay distinct from a section that merely
  // has no ordering.
  srv.route("GET", "/library/sections/2/prefs", {.status = 200, .body = "{}"});
  EXPECT_EQ(error_kind(c->section_ordering(Context{}, "2").error()), "invalid_response");
}

TEST(PlexServerReads, OnlyTheScrobbleGoesOutAsAWrite) {
  httpx::FakeServer srv;
  // Both methods that may be used have a route, so the count and the recorded request show what
  // the client really sent.
  srv.route("PUT", "/:/scrobble", {.status = 200, .body = ""});
  srv.route("GET", "/:/scrobble", {.status = 200, .body = ""});
  struct Case {
    std::string name, key, method;
    bool token;
    bool sent;
  } cases[] = {
      {"PUT", "102", "PUT", true, true},
      {"GET", "102", "GET", true, true},
      {"POST", "102", "POST", true, false},
      {"key zero", "0", "PUT", true, false},
      {"key with a leading zero", "0102", "PUT", true, false},
      {"key with a second value smuggled in", "102&key=5", "PUT", true, false},
      {"no token", "102", "PUT", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The server lives through all the cases, so each compares with the count before its own call.
    const size_t before = srv.request_count();
    auto st = at(srv.url(), k.token ? "tok" : "")->mark_played(Context{}, k.key, k.method);
    if (k.sent) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(srv.request_count(), before + 1);
      auto req = srv.requests().back();
      EXPECT_EQ(req.method, k.method);
      // The whole query is compared, so an added parameter would fail here.
      EXPECT_EQ(req.query, "identifier=com.plexapp.plugins.library&key=" + k.key);
    } else {
      // The refusal comes before sending. A key such as "102&key=5" is rejected outright, not
      // escaped, because only a plain number may name an item.
      EXPECT_EQ(error_kind(st), "invalid_input");
      EXPECT_EQ(srv.request_count(), before);
    }
  }
  // The parameters are right and the path differs by one trailing slash, so the path must match
  // exactly.
  EXPECT_FALSE(write_allowed("PUT", "/:/scrobble/",
                             {{"key", {"1"}}, {"identifier", {"com.plexapp.plugins.library"}}}));
  // Here the path is right and one extra parameter spoils it: the set of parameters must match
  // exactly too.
  EXPECT_FALSE(write_allowed(
      "PUT", "/:/scrobble",
      {{"key", {"1"}}, {"identifier", {"com.plexapp.plugins.library"}}, {"x", {"1"}}}));
}

// The built-in &amp; is still decoded, while a document type is refused even when no entity from
// it is used. An unclosed element is an error and not a partial tree.
TEST(PlexXml, RefusesEntitiesAndKeepsAttributes) {
  auto ok = xml::parse("<a x=\"1\"><b y=\"&amp;\"/></a>");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->attr("x"), "1");
  EXPECT_EQ(*ok->children.at(0).attr("y"), "&");
  EXPECT_FALSE(xml::parse("<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>"));
  EXPECT_FALSE(xml::parse("<a>"));
}

}  // namespace
}  // namespace vc::plex
