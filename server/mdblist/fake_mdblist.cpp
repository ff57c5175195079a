/*
 * Answers HTTP requests the way MDBList would, from options fixed at construction and a small
 * state shared by the connection threads. A request passes through answer(), which records it and
 * counts it under mu_, then offers it to the test's hook, then checks the key, and only then tries
 * /user, the lists and the score look-ups, ending in a 404. Scores are computed from the ID, so a
 * test can predict them without stored data. The hook runs outside the lock and its reply goes out
 * unchanged, while the fake's own replies gain the X-RateLimit headers.
 */
#include "mdblist/fake_mdblist.h"

#include <fmt/format.h>

#include <boost/url.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "mdblist/client.h"

namespace vc::mdblist {
namespace {

constexpr int64_t kPerDay = 1000;

httpx::FakeReply json_reply(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The first parameter of that name wins. A query that can't be parsed gives the same result as a
// missing name.
std::string query_value(std::string_view query, std::string_view name) {
  auto params = boost::urls::parse_query(query);
  if (!params) return "";
  for (const auto& p : *params) {
    if (p.key == name) return std::string(p.value);
  }
  return "";
}

// Derived from n alone, so repeated look-ups agree. For n = 348: imdb 5 + 48 / 10 = 9.8 with 1348
// votes, tomatoes 45 with 48 votes, metacritic 10 + 81 = 91. Callers pass n above 0, which keeps
// the remainders from going negative.
json::value scores_of(int64_t n) {
  json::array ratings;
  ratings.push_back(json::object{{"source", "imdb"},
                                 {"value", 5 + static_cast<double>(n % 50) / 10},
                                 {"score", nullptr},
                                 {"votes", 1000 + n % 1000},
                                 {"url", fmt::format("https://www.imdb.com/title/tt{}/", n)}});
  ratings.push_back(json::object{{"source", "tomatoes"},
                                 {"value", n % 101},
                                 {"score", n % 101},
                                 {"votes", n % 300},
                                 {"url", ""}});
  ratings.push_back(json::object{{"source", "metacritic"},
                                 {"value", 10 + n % 89},
                                 {"score", 10 + n % 89},
                                 {"votes", 0},
                                 {"url", ""}});
  return json::object{{"ids", json::object{{"tmdb", n}}}, {"ratings", std::move(ratings)}};
}

// Decodes one part of a path. answer_list splits on slashes first, so an escaped slash stays
// inside its part.
std::string segment(std::string_view s) {
  auto decoded = boost::urls::pct_string_view(s);
  return std::string(decoded.decode());
}

// The limit applies to each array on its own: with a limit of 1, an object of "movies" and "shows"
// keeps one of each. Members that aren't arrays pass unchanged, and items that are neither array
// nor object, such as the null of a list read without items, give an empty array.
json::value first_items(const json::value& items, size_t limit) {
  auto cut = [limit](const json::array& a) {
    json::array out;
    for (size_t i = 0; i < a.size() && i < limit; ++i) out.push_back(a[i]);
    return out;
  };
  if (items.is_array()) return cut(items.get_array());
  if (!items.is_object()) return json::array{};
  json::object out;
  for (const auto& [k, v] : items.get_object())
    out[k] = v.is_array() ? json::value(cut(v.get_array())) : v;
  return out;
}

}  // namespace

// The parse results are used unchecked, so the literals must stay valid JSON when edited.
std::vector<FakeList> builtin_lists() {
  std::vector<FakeList> out;
  out.push_back(FakeList{
      .id = 4242,
      .user = "demo",
      .slug = "top-films",
      .name = "Top films",
      .mediatype = "movie",
      .items = *json::parse(
          R"([{"rank":1,"title":"Aliens","release_year":1986,"mediatype":"movie","tmdb_id":"679","imdb_id":"tt0090605","poster":"https://image.tmdb.org/t/p/w500/aliens.jpg"},)"
          R"({"rank":2,"title":"Alien","release_year":1979,"mediatype":"movie","ids":{"imdb":"tt0078748"}},)"
          R"({"rank":3,"title":"Dragon Throne","release_year":2011,"mediatype":"show","ids":{"tmdb":1399,"imdb":"tt0944947","tvdb":121361}}])")});
  out.push_back(FakeList{
      .id = 4243,
      .user = "demo",
      .slug = "shapes",
      .name = "Both shapes",
      .mediatype = "",
      .items = *json::parse(
          R"({"movies":[{"rank":2,"title":"Alien","release_year":1979,"ids":{"tmdb":348}}],)"
          R"("shows":[{"rank":1,"title":"Dragon Throne","release_year":2011,"ids":{"tmdb":1399}}]})")});
  return out;
}

// The first bad element fails the whole text. A string field that is missing or of another type
// counts as empty, and an id that isn't an integer stays 0, so {"id":5} is accepted, while a
// user_name without a slug or an id is refused.
Result<std::vector<FakeList>> read_lists(std::string_view text) {
  const json::value v = TRY(json::parse(text));
  if (!v.is_array()) return fail(ErrorKind::Invalid, "the lists file holds an array of lists");
  std::vector<FakeList> out;
  for (const json::value& el : v.get_array()) {
    if (!el.is_object()) return fail(ErrorKind::Invalid, "each list is an object");
    const json::object& o = el.get_object();
    auto text_of = [&](std::string_view k) {
      const json::value* x = o.if_contains(k);
      return x && x->is_string() ? std::string(x->get_string()) : std::string();
    };
    FakeList l{.user = text_of("user_name"),
               .slug = text_of("slug"),
               .name = text_of("name"),
               .mediatype = text_of("mediatype")};
    if (const json::value* id = o.if_contains("id"); id && id->is_int64()) l.id = id->get_int64();
    if (const json::value* items = o.if_contains("items")) l.items = *items;
    if (l.id <= 0 && (l.user.empty() || l.slug.empty()))
      return fail(ErrorKind::Invalid, "each list has an id above 0, or a user_name and a slug");
    out.push_back(std::move(l));
  }
  return out;
}

// No value means the request isn't for a list and answer() should go on; once the prefix matches,
// there is always a reply. "/lists/demo/top-films/items" splits into three parts, and the last is
// taken off to leave the list's name.
std::optional<httpx::FakeReply> FakeMdblist::answer_list(const httpx::FakeRequest& r) const {
  std::string_view p = r.path;
  if (r.method != "GET" || !p.starts_with("/lists/")) return std::nullopt;
  p.remove_prefix(std::string_view("/lists/").size());
  std::vector<std::string> parts;
  for (std::string_view rest = p;;) {
    const size_t slash = rest.find('/');
    parts.push_back(segment(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  bool want_items = false;
  if (!parts.empty() && parts.back() == "items") {
    want_items = true;
    parts.pop_back();
  }
  const FakeList* found = nullptr;
  // Tested before the configured lists, so none of them can replace it, and after "items" is taken
  // off, so both forms get the 403.
  if (parts.size() == 2 && parts[0] == "demo" && parts[1] == "private")
    return json_reply(403, R"({"error":"This list is private"})");
  for (const FakeList& l : options_.lists) {
    // IDs are compared as text, so "04242" doesn't find 4242. A list without an id above 0 can be
    // reached only by user and slug.
    const bool by_id = parts.size() == 1 && l.id > 0 && parts[0] == std::to_string(l.id);
    const bool by_name = parts.size() == 2 && parts[0] == l.user && parts[1] == l.slug;
    if (by_id || by_name) {
      found = &l;
      break;
    }
  }
  if (!found)
    return want_items ? json_reply(404, R"({"error":"List not found"})") : json_reply(200, "[]");
  if (want_items) {
    // A negative limit is raised to 0 before the cast, since as size_t it would become a huge
    // number and let every title through.
    const auto limit = parse_int(query_value(r.query, "limit")).value_or(0);
    return json_reply(200, json::serialize(first_items(
                               found->items, static_cast<size_t>(std::max<int64_t>(limit, 0)))));
  }
  // Items in the object form are reported as a count of 0.
  json::array one;
  one.push_back(
      json::object{{"id", found->id},
                   {"name", found->name},
                   {"user_name", found->user},
                   {"slug", found->slug},
                   {"mediatype", found->mediatype},
                   {"items", found->items.is_array() ? found->items.get_array().size() : 0}});
  return json_reply(200, json::serialize(one));
}

FakeMdblist::FakeMdblist() : FakeMdblist(Options{}) {}

FakeMdblist::FakeMdblist(Options options)
    : FakeMdblist(std::make_unique<httpx::FakeServer>(), std::move(options)) {}

// remaining_ reads options_, not the parameter already moved from, which works because options_ is
// declared first. The fallback holds this, so the object must not move, and the destructor stops
// the server before the members go.
FakeMdblist::FakeMdblist(std::unique_ptr<httpx::FakeServer> server, Options options)
    : server_(std::move(server)), options_(std::move(options)), remaining_(options_.remaining) {
  server_->fallback([this](const httpx::FakeRequest& r) { return answer(r); });
}

Result<std::unique_ptr<FakeMdblist>> FakeMdblist::listen(uint16_t port, Options options) {
  auto server = TRY(httpx::FakeServer::listen(port));
  // The constructor is private, so std::make_unique can't call it.
  return std::unique_ptr<FakeMdblist>(new FakeMdblist(std::move(server), std::move(options)));
}

void FakeMdblist::answer_with(Answer hook) {
  std::lock_guard lock(mu_);
  // Shared ownership lets answer() copy the pointer under the lock and call the hook after
  // releasing it; a hook replaced meanwhile lives until that call ends. An empty function removes
  // the hook.
  hook_ = hook ? std::make_shared<const Answer>(std::move(hook)) : nullptr;
}

void FakeMdblist::set_remaining(int64_t left) {
  std::lock_guard lock(mu_);
  remaining_ = left;
}

std::vector<FakeMdblist::Seen> FakeMdblist::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

httpx::FakeReply FakeMdblist::answer(const httpx::FakeRequest& r) {
  // Answered before anything is recorded or counted, so looking at the list doesn't change it, and
  // no key is needed.
  if (r.method == "GET" && r.path == "/_fake/requests") {
    json::array list;
    for (const Seen& s : requests()) {
      json::array ids;
      for (int64_t id : s.ids) ids.emplace_back(id);
      list.push_back(json::object{{"method", s.method}, {"path", s.path}, {"ids", std::move(ids)}});
    }
    return json_reply(200, json::serialize(list));
  }

  Seen seen{.method = r.method,
            .path = r.path,
            .apikey = query_value(r.query, "apikey"),
            .query = std::string(r.query)};
  if (r.method == "POST") {
    if (auto body = json::parse(r.body); body && body->is_object()) {
      if (auto* ids = body->get_object().if_contains("ids"); ids && ids->is_array()) {
        for (const auto& id : ids->get_array()) {
          if (id.is_int64()) seen.ids.push_back(id.get_int64());
        }
      }
    }
  }
  std::shared_ptr<const Answer> hook;
  int64_t left = 0;
  {
    // Recording and counting share one lock, so left is this request's own figure: the first
    // look-up from 1000 reports 999. The lock ends before the hook runs, since a hook that called
    // requests() would otherwise block on mu_.
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    hook = hook_;
    // Checking the account is free, as it is at MDBList.
    if (remaining_ > 0 && r.path != "/user") --remaining_;
    left = remaining_;
  }
  const Time now = options_.clock ? options_.clock->now() : Time::now();
  auto with_limits = [&](httpx::FakeReply reply) {
    reply.headers.push_back({"X-RateLimit-Remaining", std::to_string(left)});
    reply.headers.push_back({"X-RateLimit-Limit", std::to_string(kPerDay)});
    reply.headers.push_back({"X-RateLimit-Reset", std::to_string(next_midnight_utc(now).unix())});
    return reply;
  };
  if (hook) {
    if (auto reply = (*hook)(seen)) return *reply;
  }
  // Checked after the count, so a request with a wrong key also uses one up, and after the hook,
  // which may answer whatever the key.
  if (seen.apikey != options_.key)
    return with_limits(json_reply(401, R"({"error":"Invalid API key"})"));
  if (r.method == "GET" && r.path == "/user") {
    return with_limits(json_reply(
        200,
        json::serialize(json::object{
            {"user_id", 1}, {"api_requests", kPerDay}, {"api_requests_count", kPerDay - left}})));
  }
  if (auto list = answer_list(r)) return with_limits(std::move(*list));
  if (r.method == "POST" && (r.path == "/tmdb/movie/" || r.path == "/tmdb/show/")) {
    json::array out;
    for (int64_t id : seen.ids) {
      // IDs left out make the reply shorter than the request: asking for 7, 8 and 0 with 7 missing
      // gives only 8.
      if (id > 0 && !options_.missing.contains(id)) out.push_back(scores_of(id));
    }
    return with_limits(json_reply(200, json::serialize(out)));
  }
  return with_limits(json_reply(404, R"({"error":"Not found"})"));
}

}  // namespace vc::mdblist
