#include "plex/fake_plex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/markup.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "plex/ed25519.h"
#include "plex/secrets.h"
#include "plex/wire.h"

namespace vc::plex {
namespace {

constexpr std::string_view kBuiltinLibrary = R"({
  "people": [
    {"id": 1001, "title": "Ada", "username": "ada", "home": true, "admin": true},
    {"id": 1002, "title": "Ben", "home": true},
    {"id": 1003, "title": "Cleo", "username": "cleo", "home": true, "protected": true, "pin": "1234"},
    {"id": 1004, "title": "Dev", "username": "dev", "shared": true}
  ],
  "items": [
    {"ratingKey": "101", "type": "movie", "section": "1", "title": "Alien",
     "guids": ["tmdb://348", "imdb://tt0078748"], "aired": "1979-05-25",
     "watched": {"1001": 1600000000}},
    {"ratingKey": "102", "type": "movie", "section": "1", "title": "Aliens",
     "guids": ["tmdb://679"], "aired": "1986-07-18"},
    {"ratingKey": "200", "type": "show", "section": "2", "title": "Dragon Throne",
     "guids": ["tmdb://1399"]},
    {"ratingKey": "201", "type": "episode", "section": "2", "title": "Winter Comes",
     "parent": "300", "grandparent": "200", "season": 1, "episode": 1, "aired": "2011-04-17",
     "guids": ["tmdb://63056"], "watched": {"1002": 1600000500}},
    {"ratingKey": "202", "type": "episode", "section": "2", "title": "The Kingsroad",
     "parent": "300", "grandparent": "200", "season": 1, "episode": 2, "aired": "2011-04-24",
     "guids": ["tmdb://63057"]}
  ]
})";

httpx::FakeReply json_reply(const json::value& v, int status = 200) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = json::serialize(v)};
}
httpx::FakeReply xml_reply(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = std::move(body)};
}
httpx::FakeReply status_reply(int status) {
  return {.status = status, .body = ""};
}

std::string random_hex(size_t n) {
  auto b = crypto::random_bytes(n);
  if (!b) std::abort();  // the fake cannot go on without random tokens
  return crypto::hex_encode(*b);
}

std::string url_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out += s[i];
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string param(const httpx::FakeRequest& r, std::string_view key) {
  std::string_view q = r.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string k = url_unescape(part.substr(0, eq));
    if (k == key) return eq == std::string_view::npos ? "" : url_unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

std::string path_part(std::string_view path, size_t index) {
  size_t i = 0;
  while (!path.empty()) {
    path.remove_prefix(1);
    auto slash = path.find('/');
    if (i == index) return std::string(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
    ++i;
  }
  return "";
}

}  // namespace

FakePlex::FakePlex()
    : FakePlex(std::make_unique<httpx::FakeServer>(), std::make_unique<httpx::FakeServer>()) {
  if (!load(kBuiltinLibrary)) std::abort();
  install();
}

FakePlex::FakePlex(std::unique_ptr<httpx::FakeServer> account,
                   std::unique_ptr<httpx::FakeServer> server)
    : account_(std::move(account)), server_(std::move(server)) {
  machine_id_ = "fakeplex" + random_hex(8);
}

Result<std::unique_ptr<FakePlex>> FakePlex::listen(uint16_t account_port, uint16_t server_port,
                                                   std::string library_json) {
  auto a = TRY(httpx::FakeServer::listen(account_port));
  auto s = TRY(httpx::FakeServer::listen(server_port));
  std::unique_ptr<FakePlex> f(new FakePlex(std::move(a), std::move(s)));
  TRY_WRAP(f->load(library_json.empty() ? kBuiltinLibrary : library_json), "library");
  f->install();
  return f;
}

FakePlex::~FakePlex() {
  stop();
}

void FakePlex::stop() {
  account_->stop();
  server_->stop();
}

std::string FakePlex::account_url() const {
  return account_->url();
}
std::string FakePlex::server_url() const {
  return server_->url();
}

Status FakePlex::load(std::string_view library_json) {
  auto v = TRY(json::parse(library_json));
  if (!v.is_object()) return fail(ErrorKind::Invalid, "a library is a JSON object");
  const auto& o = v.get_object();
  std::lock_guard lock(mu_);
  if (const auto* people = wire::member(o, "people"); people && people->is_array())
    for (const auto& p : people->get_array()) {
      if (!p.is_object()) continue;
      const auto& po = p.get_object();
      Person person;
      person.id = wire::integer(po, "id").value_or(0);
      person.title = wire::text(po, "title").value_or("");
      person.username = wire::text(po, "username").value_or("");
      person.home = wire::flag(po, "home").value_or(false);
      person.admin = wire::flag(po, "admin").value_or(false);
      person.is_protected = wire::flag(po, "protected").value_or(false);
      person.pin = wire::text(po, "pin").value_or("");
      person.shared = wire::flag(po, "shared").value_or(false);
      if (person.id <= 0) return fail(ErrorKind::Invalid, "every person needs an id above 0");
      people_.push_back(std::move(person));
    }
  if (people_.empty()) return fail(ErrorKind::Invalid, "a library needs its owner first");
  if (const auto* items = wire::member(o, "items"); items && items->is_array())
    for (const auto& i : items->get_array()) {
      if (!i.is_object()) continue;
      const auto& io = i.get_object();
      Entry e;
      e.rating_key = wire::text(io, "ratingKey").value_or("");
      e.type = wire::text(io, "type").value_or("");
      e.section = wire::text(io, "section").value_or("");
      e.title = wire::text(io, "title").value_or("");
      e.parent = wire::text(io, "parent").value_or("");
      e.grandparent = wire::text(io, "grandparent").value_or("");
      e.season = wire::integer(io, "season").value_or(-1);
      e.episode = wire::integer(io, "episode").value_or(-1);
      e.aired = wire::text(io, "aired").value_or("");
      if (const auto* g = wire::member(io, "guids"); g && g->is_array())
        for (const auto& t : g->get_array())
          if (t.is_string()) e.guids.emplace_back(t.get_string());
      if (const auto* w = wire::member(io, "watched"); w && w->is_object())
        for (const auto& [who, when] : w->get_object()) {
          auto id = parse_int(who);
          if (!id) continue;
          e.watched_by.insert(*id);
          e.viewed_at[*id] = wire::integer(when).value_or(1600000000);
        }
      entries_.push_back(std::move(e));
    }
  for (size_t i = 0; i < entries_.size(); ++i)
    for (const auto& [who, when] : entries_[i].viewed_at) add_viewing_locked(i, who, when);
  const int64_t owner = people_.front().id;
  owner_server_token_ = issue("srv-", owner);
  server_tokens_[owner_server_token_] = owner;
  owner_device_token_ = issue("dev-", owner);
  server_tokens_[owner_device_token_] = owner;
  for (const auto& p : people_) {
    if (p.id == owner) continue;
    if (p.home) {
      home_server_tokens_[p.id] = issue("srv-", p.id);
      server_tokens_[home_server_tokens_[p.id]] = p.id;
    }
    if (p.shared) {
      share_tokens_[p.id] = issue("srv-", p.id);
      server_tokens_[share_tokens_[p.id]] = p.id;
    }
  }
  return ok();
}

std::string FakePlex::issue(std::string prefix, int64_t) {
  std::string t = prefix + random_hex(12);
  issued_.push_back(t);
  return t;
}

void FakePlex::install() {
  // A fault's status or dropped reply replaces the answer; its delay alone
  // holds the usual answer back.
  auto with_faults = [this](auto answer) {
    return [this, answer](const httpx::FakeRequest& r) {
      if (auto f = faulted(r)) return *f;
      httpx::FakeReply reply = (this->*answer)(r);
      std::lock_guard lock(mu_);
      if (auto it = faults_.find(r.path); it != faults_.end()) {
        reply.delay = it->second.delay;
        reply.drop = it->second.drop_reply;
      }
      return reply;
    };
  };
  account_->fallback(with_faults(&FakePlex::account_routes));
  server_->fallback(with_faults(&FakePlex::server_routes));
}

bool FakePlex::approve(std::string_view code) {
  std::lock_guard lock(mu_);
  for (auto& [id, pin] : pins_) {
    if (pin.code != code || !pin.token.empty()) continue;
    pin.token = issue("acct-", people_.front().id);
    account_tokens_[pin.token] = people_.front().id;
    devices_[pin.client_id] = pin;
    return true;
  }
  return false;
}

std::vector<std::string> FakePlex::tokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<FakePlex::Scrobble> FakePlex::scrobbles() const {
  std::lock_guard lock(mu_);
  return scrobbles_;
}

void FakePlex::fault(std::string path, Fault f) {
  std::lock_guard lock(mu_);
  faults_[std::move(path)] = std::move(f);
}

void FakePlex::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

size_t FakePlex::count(std::string_view path) const {
  size_t n = 0;
  for (const auto* s : {account_.get(), server_.get()})
    for (const auto& r : s->requests())
      if (r.path == path) ++n;
  return n;
}

std::vector<httpx::FakeRequest> FakePlex::requests() const {
  auto out = account_->requests();
  auto more = server_->requests();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

void FakePlex::set_owner_restricted(bool restricted) {
  std::lock_guard lock(mu_);
  owner_restricted_ = restricted;
}
void FakePlex::set_server_owned(bool owned) {
  std::lock_guard lock(mu_);
  server_owned_ = owned;
}
void FakePlex::set_renewal_account(int64_t plex_id) {
  std::lock_guard lock(mu_);
  renewal_account_ = plex_id;
}
void FakePlex::set_resource_token_refused(int status) {
  std::lock_guard lock(mu_);
  refuse_resource_token_ = status;
}
void FakePlex::set_reported_machine(std::string id) {
  std::lock_guard lock(mu_);
  reported_machine_ = std::move(id);
}

void FakePlex::add_viewing_locked(size_t entry, int64_t who, int64_t when) {
  Viewing v{next_history_++, entry, who, when};
  auto at = std::upper_bound(history_.begin(), history_.end(), v,
                             [](const Viewing& a, const Viewing& b) { return a.when < b.when; });
  history_.insert(at, v);
}

int64_t FakePlex::add_viewing(const std::string& rating_key, int64_t plex_user_id,
                              int64_t viewed_at) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].rating_key == rating_key) {
      const int64_t id = next_history_;
      add_viewing_locked(i, plex_user_id, viewed_at);
      return id;
    }
  return 0;
}

void FakePlex::set_history_leak(int64_t plex_user_id, int64_t other) {
  std::lock_guard lock(mu_);
  history_leaks_[plex_user_id] = other;
}

void FakePlex::set_guids(const std::string& rating_key, std::vector<std::string> guids) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_)
    if (e.rating_key == rating_key) e.guids = guids;
}

size_t FakePlex::history_size() const {
  std::lock_guard lock(mu_);
  return history_.size();
}

std::optional<httpx::FakeReply> FakePlex::faulted(const httpx::FakeRequest& r) {
  Fault f;
  {
    std::lock_guard lock(mu_);
    auto it = faults_.find(r.path);
    if (it == faults_.end()) return std::nullopt;
    f = it->second;
  }
  if (f.drop) return httpx::FakeReply{.delay = f.delay, .drop = true};
  if (f.drop_reply) return std::nullopt;
  if (f.status == 0) return std::nullopt;
  httpx::FakeReply reply{.status = f.status, .body = "", .delay = f.delay};
  if (!f.retry_after.empty()) reply.headers.push_back({"Retry-After", f.retry_after});
  return reply;
}

int64_t FakePlex::account_of(const httpx::FakeRequest& r) const {
  std::lock_guard lock(mu_);
  auto it = account_tokens_.find(r.header("X-Plex-Token"));
  return it == account_tokens_.end() ? 0 : it->second;
}

int64_t FakePlex::server_user_of(const httpx::FakeRequest& r, bool* owner_token) const {
  std::lock_guard lock(mu_);
  const std::string token = r.header("X-Plex-Token");
  auto it = server_tokens_.find(token);
  if (owner_token) *owner_token = it != server_tokens_.end() && it->second == people_.front().id;
  return it == server_tokens_.end() ? 0 : it->second;
}

bool FakePlex::check_jwt(std::string_view jwt, const std::string& x, const std::string& kid,
                         const std::string& issuer, std::string* nonce) const {
  auto d1 = jwt.find('.');
  auto d2 = jwt.find('.', d1 == std::string_view::npos ? d1 : d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return false;
  auto header = crypto::base64url_decode(jwt.substr(0, d1), crypto::Padding::Unpadded);
  auto claims =
      crypto::base64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1), crypto::Padding::Unpadded);
  auto sig = crypto::base64url_decode(jwt.substr(d2 + 1), crypto::Padding::Unpadded);
  auto pub = crypto::base64url_decode(x, crypto::Padding::Unpadded);
  if (!header || !claims || !sig || !pub) return false;
  if (!ed25519::verify(*pub, jwt.substr(0, d2), *sig)) return false;
  auto h = json::parse(*header);
  auto c = json::parse(*claims);
  if (!h || !c || !h->is_object() || !c->is_object()) return false;
  if (wire::text(h->get_object(), "kid").value_or("") != kid ||
      wire::text(h->get_object(), "alg").value_or("") != "EdDSA")
    return false;
  const auto& co = c->get_object();
  if (wire::text(co, "iss").value_or("") != issuer) return false;
  auto iat = wire::integer(co, "iat"), exp = wire::integer(co, "exp");
  if (!iat || !exp || *exp - *iat != 300) return false;
  if (wire::text(co, "aud").value_or("") != "127.0.0.1") return false;
  auto n = wire::text(co, "nonce");
  if (nonce) {
    if (!n) return false;
    *nonce = *n;
  } else if (wire::member(co, "nonce")) {
    return false;
  }
  return true;
}

httpx::FakeReply FakePlex::account_routes(const httpx::FakeRequest& r) {
  const std::string& p = r.path;
  const std::string client_id = r.header("X-Plex-Client-Identifier");

  if (r.method == "GET" && p == "/auth") {
    return {.status = 200,
            .headers = {{"Content-Type", "text/html; charset=utf-8"}},
            .body = R"(<!doctype html><title>Fake Plex sign-in</title>
<p>Sign in this device to the fake Plex account "Ada".</p>
<button id="approve">Approve</button><p id="done"></p>
<script>
document.getElementById('approve').onclick = async () => {
  const q = new URLSearchParams(location.hash.replace(/^#\??/, ''));
  const r = await fetch('/fake/link?code=' + encodeURIComponent(q.get('code') || ''), {method: 'POST'});
  document.getElementById('done').textContent = r.ok ? 'Approved' : 'No such sign-in';
};
</script>)"};
  }
  if (r.method == "POST" && p == "/fake/link")
    return status_reply(approve(param(r, "code")) ? 204 : 404);
  if (r.method == "GET" && p == "/fake/tokens") {
    json::array a;
    for (const auto& t : tokens()) a.emplace_back(t);
    return json_reply(a);
  }
  if (r.method == "GET" && p == "/fake/scrobbles") {
    json::array a;
    for (const auto& s : scrobbles())
      a.emplace_back(json::object{{"key", s.key}, {"account", s.account}});
    return json_reply(a);
  }

  if (r.method == "POST" && p == "/api/v2/pins") {
    if (client_id.empty() || !r.header("X-Plex-Token").empty()) return status_reply(400);
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return status_reply(400);
    const auto* jwk = wire::member(*body, "jwk");
    if (!jwk || !jwk->is_object()) return status_reply(400);
    const std::string x = wire::text(jwk->get_object(), "x").value_or("");
    const std::string kid = wire::text(jwk->get_object(), "kid").value_or("");
    if (kid != jwk_thumbprint(x)) return status_reply(422);
    std::lock_guard lock(mu_);
    PinState pin{next_pin_++, crypto::hex_encode(*crypto::random_bytes(6)), client_id, x, kid, ""};
    pins_[pin.id] = pin;
    return json_reply(json::object{{"id", pin.id},
                                   {"code", pin.code},
                                   {"clientIdentifier", client_id},
                                   {"expiresIn", 1800}},
                      201);
  }
  if (r.method == "GET" && p.starts_with("/api/v2/pins/")) {
    auto id = parse_int(path_part(p, 3));
    PinState pin;
    {
      std::lock_guard lock(mu_);
      auto it = id ? pins_.find(*id) : pins_.end();
      if (it == pins_.end()) return status_reply(404);
      pin = it->second;
    }
    if (pin.client_id != client_id ||
        !check_jwt(param(r, "deviceJWT"), pin.x, pin.kid, client_id, nullptr))
      return status_reply(401);
    json::object o{{"id", pin.id}, {"clientIdentifier", pin.client_id}};
    o["authToken"] = pin.token.empty() ? json::value(nullptr) : json::value(pin.token);
    return json_reply(o);
  }
  if (r.method == "GET" && p == "/api/v2/auth/nonce") {
    std::lock_guard lock(mu_);
    std::string n = random_hex(16);
    nonces_.insert(n);
    return json_reply(json::object{{"nonce", n}});
  }
  if (r.method == "POST" && p == "/api/v2/auth/token") {
    PinState device;
    {
      std::lock_guard lock(mu_);
      auto it = devices_.find(client_id);
      if (it == devices_.end()) return status_reply(401);
      device = it->second;
    }
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return status_reply(400);
    std::string nonce;
    if (!check_jwt(wire::text(body->get_object(), "jwt").value_or(""), device.x, device.kid,
                   client_id, &nonce))
      return status_reply(401);
    std::lock_guard lock(mu_);
    if (nonces_.erase(nonce) == 0) return status_reply(401);
    const int64_t who = renewal_account_ != 0 ? renewal_account_ : people_.front().id;
    std::string t = issue("acct-", who);
    account_tokens_[t] = who;
    return json_reply(json::object{{"auth_token", t}}, 201);
  }

  const int64_t who = account_of(r);
  if (who == 0) return status_reply(401);
  std::lock_guard lock(mu_);
  const Person* me = nullptr;
  for (const auto& person : people_)
    if (person.id == who) me = &person;
  const int64_t owner = people_.front().id;

  if (r.method == "GET" && p == "/api/v2/user") {
    return json_reply(json::object{{"id", who},
                                   {"uuid", fmt::format("uuid-{}", who)},
                                   {"title", me ? me->title : "someone"},
                                   {"homeAdmin", me && me->admin},
                                   {"restricted", who == owner && owner_restricted_},
                                   {"subscription", json::object{{"active", true}}}});
  }
  if (r.method == "GET" && p == "/api/v2/resources") {
    json::array a;
    a.emplace_back(json::object{{"name", "Living room player"},
                                {"provides", "player"},
                                {"clientIdentifier", "player-1"},
                                {"owned", true}});
    const bool is_owner = who == owner;
    if (is_owner || home_server_tokens_.contains(who)) {
      json::array conns;
      conns.emplace_back(json::object{{"uri", server_->url()}, {"local", true}, {"relay", false}});
      conns.emplace_back(
          json::object{{"uri", "https://relay.invalid:443"}, {"local", false}, {"relay", true}});
      a.emplace_back(
          json::object{{"name", "Fake Plex"},
                       {"provides", "server, client"},
                       {"clientIdentifier", machine_id_},
                       {"owned", is_owner && server_owned_},
                       {"productVersion", "1.40.0.1234"},
                       {"accessToken", is_owner ? owner_server_token_ : home_server_tokens_[who]},
                       {"connections", conns}});
    }
    return json_reply(a);
  }
  if (r.method == "GET" && p == "/api/v2/devices") {
    json::array a;
    if (who == owner)
      a.emplace_back(json::object{{"clientIdentifier", machine_id_},
                                  {"product", "Plex Media Server"},
                                  {"token", owner_device_token_}});
    return json_reply(a);
  }
  if (who != owner) return status_reply(403);
  if (r.method == "GET" && p == "/api/home/users") {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer>";
    for (const auto& u : people_) {
      if (!u.home) continue;
      x += fmt::format(
          "<User id=\"{}\" title=\"{}\" username=\"{}\" home=\"1\" admin=\"{}\" guest=\"0\" "
          "protected=\"{}\" restricted=\"{}\"/>",
          u.id, markup_escape(u.title), markup_escape(u.username), u.admin ? 1 : 0,
          u.is_protected ? 1 : 0, u.username.empty() ? 1 : 0);
    }
    return xml_reply(x + "</MediaContainer>");
  }
  if (r.method == "GET" && (p == "/api/users/" || p == "/api/users")) {
    json::array users;
    for (const auto& u : people_)
      if (!u.home)
        users.emplace_back(json::object{
            {"id", u.id}, {"title", u.title}, {"username", u.username}, {"home", false}});
    return json_reply(json::object{{"MediaContainer", json::object{{"User", users}}}});
  }
  if (r.method == "GET" && p.starts_with("/api/servers/") && p.ends_with("/shared_servers")) {
    if (path_part(p, 2) != machine_id_) return status_reply(404);
    std::string x = "<MediaContainer>";
    for (const auto& [id, token] : share_tokens_)
      x += fmt::format("<SharedServer userID=\"{}\" accessToken=\"{}\"/>", id, token);
    return xml_reply(x + "</MediaContainer>");
  }
  if (r.method == "POST" && p.starts_with("/api/home/users/") && p.ends_with("/switch")) {
    auto id = parse_int(path_part(p, 3));
    for (const auto& u : people_) {
      if (!id || u.id != *id || !u.home) continue;
      if (u.is_protected && param(r, "pin") != u.pin) return status_reply(401);
      std::string t = issue("acct-", u.id);
      account_tokens_[t] = u.id;
      return json_reply(json::object{{"id", u.id}, {"authenticationToken", t}}, 201);
    }
    return status_reply(404);
  }
  return status_reply(404);
}

json::object FakePlex::entry_json(const Entry& e, int64_t viewer) const {
  json::object o{{"ratingKey", e.rating_key},
                 {"type", e.type},
                 {"title", e.title},
                 {"librarySectionID", parse_int(e.section).value_or(0)}};
  if (!e.guids.empty()) {
    o["guid"] = e.guids.front();
    json::array g;
    for (const auto& id : e.guids) g.emplace_back(json::object{{"id", id}});
    o["Guid"] = g;
  }
  if (!e.parent.empty()) o["parentRatingKey"] = e.parent;
  if (!e.grandparent.empty()) o["grandparentRatingKey"] = e.grandparent;
  if (e.season >= 0) o["parentIndex"] = e.season;
  if (e.episode >= 0) o["index"] = e.episode;
  if (!e.aired.empty()) o["originallyAvailableAt"] = e.aired;
  if (e.watched_by.contains(viewer)) {
    o["viewCount"] = 1;
    o["lastViewedAt"] = e.viewed_at.at(viewer);
  }
  return o;
}

httpx::FakeReply FakePlex::listing(const httpx::FakeRequest& r, int64_t viewer, bool) {
  const std::string section = path_part(r.path, 2);
  const std::string type = param(r, "type");
  const int64_t start = parse_int(param(r, "X-Plex-Container-Start")).value_or(0);
  const int64_t size = parse_int(param(r, "X-Plex-Container-Size")).value_or(50);
  // Only the page's entries are written out, so a large library reads in
  // time proportional to its pages, not their square.
  json::array page;
  size_t total = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.section != section) continue;
      if ((type == "1" && e.type != "movie") || (type == "4" && e.type != "episode") ||
          (type.empty() && e.type == "episode"))
        continue;
      const auto at = static_cast<int64_t>(total++);
      if (at >= start && at < start + size) page.emplace_back(entry_json(e, viewer));
    }
  }
  return json_reply(
      json::object{{"MediaContainer", json::object{
                                          {"size", page.size()},
                                          {"totalSize", total},
                                          {"offset", start},
                                          {"librarySectionID", parse_int(section).value_or(0)},
                                          {"Metadata", page},
                                      }}});
}

httpx::FakeReply FakePlex::history(const httpx::FakeRequest& r, int64_t viewer, bool owner) {
  const auto account = parse_int(param(r, "accountID"));
  const std::string section = param(r, "librarySectionID");
  const int64_t after = parse_int(param(r, "viewedAt>")).value_or(-1);
  const auto before = parse_int(param(r, "viewedAt<"));
  const int64_t start = parse_int(param(r, "X-Plex-Container-Start")).value_or(0);
  const int64_t size = parse_int(param(r, "X-Plex-Container-Size")).value_or(50);
  json::array page;
  int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    const int64_t owner_id = people_.front().id;
    auto leak = history_leaks_.find(viewer);
    const int64_t leaked = leak == history_leaks_.end() ? -1 : leak->second;
    // The owner's token reads everyone's plays; a person's own token reads
    // theirs (and, with a leak set, another's).
    for (const auto& v : history_) {
      const Entry& e = entries_[v.entry];
      const bool leak_it = !owner && v.who == leaked && !account;
      // A leaked play is passed off as the viewer's own.
      const int64_t who = leak_it ? viewer : v.who;
      const int64_t pms_account = who == owner_id ? 1 : who;
      if (!owner && v.who != viewer && !leak_it) continue;
      if (account && *account != pms_account) continue;
      if (!section.empty() && e.section != section) continue;
      if (v.when <= after || (before && v.when >= *before)) continue;
      const int64_t at = total++;
      if (at < start || at >= start + size) continue;
      auto o = entry_json(e, -1);
      o["historyKey"] = fmt::format("/status/sessions/history/{}", v.id);
      o["accountID"] = pms_account;
      o["viewedAt"] = v.when;
      page.emplace_back(std::move(o));
    }
  }
  return json_reply(json::object{
      {"MediaContainer",
       json::object{
           {"size", page.size()}, {"totalSize", total}, {"offset", start}, {"Metadata", page}}}});
}

httpx::FakeReply FakePlex::server_routes(const httpx::FakeRequest& r) {
  const std::string& p = r.path;
  if (r.method == "GET" && p == "/identity") {
    std::lock_guard lock(mu_);
    return json_reply(
        json::object{{"MediaContainer",
                      json::object{{"machineIdentifier",
                                    reported_machine_.empty() ? machine_id_ : reported_machine_},
                                   {"version", "1.40.0.1234"},
                                   {"claimed", true}}}});
  }
  bool owner = false;
  const int64_t viewer = server_user_of(r, &owner);
  if (viewer == 0) return status_reply(401);
  {
    std::lock_guard lock(mu_);
    if (refuse_resource_token_ != 0 && r.header("X-Plex-Token") == owner_server_token_)
      return status_reply(refuse_resource_token_);
  }
  if (r.method == "GET" && p == "/library/sections") {
    json::array dirs;
    dirs.emplace_back(json::object{{"key", "1"},
                                   {"uuid", "movies-uuid"},
                                   {"title", "Movies"},
                                   {"type", "movie"},
                                   {"agent", "tv.plex.agents.movie"}});
    dirs.emplace_back(json::object{{"key", "2"},
                                   {"uuid", "shows-uuid"},
                                   {"title", "TV Shows"},
                                   {"type", "show"},
                                   {"agent", "tv.plex.agents.series"}});
    dirs.emplace_back(json::object{{"key", "3"},
                                   {"uuid", "music-uuid"},
                                   {"title", "Music"},
                                   {"type", "artist"},
                                   {"agent", "tv.plex.agents.music"}});
    return json_reply(
        json::object{{"MediaContainer", json::object{{"size", 3}, {"Directory", dirs}}}});
  }
  if (r.method == "GET" && p.starts_with("/library/sections/") && p.ends_with("/prefs")) {
    json::array settings;
    if (path_part(p, 2) == "2")
      settings.emplace_back(
          json::object{{"id", "showOrdering"}, {"value", ""}, {"default", "aired"}});
    return json_reply(json::object{{"MediaContainer", json::object{{"Setting", settings}}}});
  }
  if (r.method == "GET" && p.starts_with("/library/sections/") && p.ends_with("/all"))
    return listing(r, viewer, owner);
  if (r.method == "GET" && p.starts_with("/library/metadata/")) {
    const std::string key = path_part(p, 2);
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.rating_key == key) {
        json::array list;
        list.emplace_back(entry_json(e, viewer));
        return json_reply(
            json::object{{"MediaContainer", json::object{{"size", 1}, {"Metadata", list}}}});
      }
    return status_reply(404);
  }
  if (r.method == "GET" && p == "/accounts") {
    json::array accounts;
    std::lock_guard lock(mu_);
    for (const auto& u : people_) {
      const bool listed = u.id == people_.front().id || (u.home && !u.is_protected) || u.shared;
      if (!listed) continue;
      const int64_t id = u.id == people_.front().id ? 1 : u.id;
      accounts.emplace_back(
          json::object{{"id", id}, {"key", fmt::format("/accounts/{}", id)}, {"name", u.title}});
    }
    return json_reply(json::object{
        {"MediaContainer", json::object{{"size", accounts.size()}, {"Account", accounts}}}});
  }
  if (r.method == "GET" && p == "/status/sessions/history/all") return history(r, viewer, owner);
  if (r.method == "PUT" && p == "/:/scrobble") {
    std::lock_guard lock(mu_);
    scrobbles_.push_back({param(r, "key"), viewer});
    for (size_t i = 0; i < entries_.size(); ++i) {
      auto& e = entries_[i];
      if (e.rating_key != param(r, "key")) continue;
      e.watched_by.insert(viewer);
      e.viewed_at[viewer] = static_cast<int64_t>(std::time(nullptr));
      add_viewing_locked(i, viewer, e.viewed_at[viewer]);
    }
    return status_reply(200);
  }
  return status_reply(404);
}

}  // namespace vc::plex
