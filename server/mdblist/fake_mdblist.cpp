#include "mdblist/fake_mdblist.h"

#include <fmt/format.h>

#include <boost/url.hpp>

#include "base/json.h"
#include "base/time.h"
#include "mdblist/client.h"

namespace vc::mdblist {
namespace {

constexpr int64_t kPerDay = 1000;

httpx::FakeReply json_reply(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::string query_value(std::string_view query, std::string_view name) {
  auto params = boost::urls::parse_query(query);
  if (!params) return "";
  for (const auto& p : *params) {
    if (p.key == name) return std::string(p.value);
  }
  return "";
}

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

}  // namespace

FakeMdblist::FakeMdblist() : FakeMdblist(Options{}) {}

FakeMdblist::FakeMdblist(Options options)
    : FakeMdblist(std::make_unique<httpx::FakeServer>(), std::move(options)) {}

FakeMdblist::FakeMdblist(std::unique_ptr<httpx::FakeServer> server, Options options)
    : server_(std::move(server)), options_(std::move(options)), remaining_(options_.remaining) {
  server_->fallback([this](const httpx::FakeRequest& r) { return answer(r); });
}

Result<std::unique_ptr<FakeMdblist>> FakeMdblist::listen(uint16_t port, Options options) {
  auto server = TRY(httpx::FakeServer::listen(port));
  return std::unique_ptr<FakeMdblist>(new FakeMdblist(std::move(server), std::move(options)));
}

void FakeMdblist::answer_with(Answer hook) {
  std::lock_guard lock(mu_);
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
  if (r.method == "GET" && r.path == "/_fake/requests") {
    json::array list;
    for (const Seen& s : requests()) {
      json::array ids;
      for (int64_t id : s.ids) ids.emplace_back(id);
      list.push_back(json::object{{"method", s.method}, {"path", s.path}, {"ids", std::move(ids)}});
    }
    return json_reply(200, json::serialize(list));
  }

  Seen seen{.method = r.method, .path = r.path, .apikey = query_value(r.query, "apikey")};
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
  if (seen.apikey != options_.key)
    return with_limits(json_reply(401, R"({"error":"Invalid API key"})"));
  if (r.method == "GET" && r.path == "/user") {
    return with_limits(json_reply(
        200,
        json::serialize(json::object{
            {"user_id", 1}, {"api_requests", kPerDay}, {"api_requests_count", kPerDay - left}})));
  }
  if (r.method == "POST" && (r.path == "/tmdb/movie/" || r.path == "/tmdb/show/")) {
    json::array out;
    for (int64_t id : seen.ids) {
      if (id > 0 && !options_.missing.contains(id)) out.push_back(scores_of(id));
    }
    return with_limits(json_reply(200, json::serialize(out)));
  }
  return with_limits(json_reply(404, R"({"error":"Not found"})"));
}

}  // namespace vc::mdblist
