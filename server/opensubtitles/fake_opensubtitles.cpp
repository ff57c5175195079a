/*
 * Each request that reaches the server's fallback handler is logged, then gets the next scripted
 * reply for its path, or else subtitle text or an API answer. The usual round trip is a search
 * that lists file ids, a download that turns one id into a link and spends one unit of the
 * allowance, and a fetch of that link from this same server. The calls that change the fake's data
 * and the handler share their state under one mutex, so a test can change the account, the
 * allowance or the subtitles between requests.
 */
#include "opensubtitles/fake_opensubtitles.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace vc::opensubtitles {
namespace {

// base_url() adds this prefix and answer() cuts it off again, so the log, the scripts and the
// routing all use the short form, such as "/login".
constexpr std::string_view kPrefix = "/api/v1";

constexpr std::string_view kDefaultBody =
    "1\n00:00:01,000 --> 00:00:04,000\nHello from the fake.\n\n"
    "2\n00:00:05,000 --> 00:00:08,000\nSecond line.\n";

httpx::FakeReply json_reply(int status, const json::value& v) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = json::serialize(v)};
}
httpx::FakeReply message(int status, std::string_view text) {
  json::object o;
  o["message"] = text;
  return json_reply(status, o);
}

// Returns the value of the first part whose text before "=" equals the name exactly. For
// "a=1&languages=en,fr" and "languages" that is "en,fr". A part without "=" is skipped, and a
// missing name gives the same empty text as an empty value.
std::string param(std::string_view query, std::string_view name) {
  for (std::string_view part : split(query, '&')) {
    auto eq = part.find('=');
    if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
    std::string v(part.substr(eq + 1));
    // Only what the client sends needs undoing here: "%2C" stays "," and
    // a space is "+".
    for (auto& c : v)
      if (c == '+') c = ' ';
    return v;
  }
  return "";
}

}  // namespace

// Both names are lowered before comparing, because HTTP header names ignore case. The first match
// wins, and an absent header looks the same as an empty one.
std::string FakeOpenSubtitles::Seen::header(std::string_view name) const {
  for (const auto& h : headers)
    if (to_lower_ascii(h.name) == to_lower_ascii(name)) return h.value;
  return "";
}

FakeOpenSubtitles::FakeOpenSubtitles(Fixtures fixtures)
    : FakeOpenSubtitles(std::make_unique<httpx::FakeServer>(), fixtures) {}

Result<std::unique_ptr<FakeOpenSubtitles>> FakeOpenSubtitles::listen(uint16_t port,
                                                                     Fixtures fixtures) {
  auto server = TRY(httpx::FakeServer::listen(port));
  // The constructor that takes a server is private, so std::make_unique could not call it; this
  // member function can use new directly.
  return std::unique_ptr<FakeOpenSubtitles>(new FakeOpenSubtitles(std::move(server), fixtures));
}

FakeOpenSubtitles::FakeOpenSubtitles(std::unique_ptr<httpx::FakeServer> server, Fixtures fixtures)
    : server_(std::move(server)) {
  if (fixtures == Fixtures::Builtin) {
    subtitles_ = {
        {.file_id = 9001,
         .language = "en",
         .release = "Fake.Release.1080p",
         .hash_match = true,
         .trusted = true,
         .downloads = 1200},
        {.file_id = 9002,
         .language = "en",
         .release = "Fake.Release.720p",
         .hearing_impaired = true,
         .downloads = 300},
        {.file_id = 9003,
         .language = "fr",
         .release = "Fake.Release.1080p",
         .trusted = true,
         .downloads = 80},
        {.file_id = 9004,
         .language = "de",
         .release = "Fake.Release.WEB",
         .ai_translated = true,
         .downloads = 10},
    };
  }
  // The handler keeps a bare this pointer, so the server has to stop before the members it uses
  // are destroyed. The destructor does that with stop().
  server_->fallback([this](const httpx::FakeRequest& req) { return answer(req); });
}

std::string FakeOpenSubtitles::base_url() const {
  return server_->url(kPrefix);
}
std::string FakeOpenSubtitles::url(std::string_view path) const {
  return server_->url(path);
}

void FakeOpenSubtitles::add(Subtitle s) {
  std::lock_guard lock(mu_);
  subtitles_.push_back(std::move(s));
}
void FakeOpenSubtitles::script(const std::string& path, httpx::FakeReply reply) {
  std::lock_guard lock(mu_);
  script_[path].push_back(std::move(reply));
}
void FakeOpenSubtitles::set_account(std::string username, std::string password, std::string token) {
  std::lock_guard lock(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
  token_ = std::move(token);
}
void FakeOpenSubtitles::set_remaining(int64_t remaining, std::string reset_time_utc) {
  std::lock_guard lock(mu_);
  remaining_ = remaining;
  reset_ = std::move(reset_time_utc);
}
void FakeOpenSubtitles::set_link(std::string link) {
  std::lock_guard lock(mu_);
  link_ = std::move(link);
}

// Hands out a copy made under the lock, so a caller can walk the result while new requests are
// still being logged.
std::vector<FakeOpenSubtitles::Seen> FakeOpenSubtitles::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}
std::vector<FakeOpenSubtitles::Seen> FakeOpenSubtitles::requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Seen> out;
  for (const auto& s : log_)
    if (s.path == path) out.push_back(s);
  return out;
}

// Takes the lock in separate stretches. mu_ is not recursive, so the first block must end before
// the file branch or api() locks it again; calling api() with the lock held would deadlock.
httpx::FakeReply FakeOpenSubtitles::answer(const httpx::FakeRequest& req) {
  Seen seen{.method = req.method,
            .path = req.path,
            .query = req.query,
            .headers = req.headers,
            .body = req.body};
  // "/api/v1/login" becomes "/login", while a link path such as "/files/7.srt" has no prefix and
  // stays as it is.
  if (seen.path.starts_with(kPrefix)) seen.path = seen.path.substr(kPrefix.size());
  {
    std::lock_guard lock(mu_);
    // Logging comes before the script lookup, so requests answered by a script are recorded too.
    log_.push_back(seen);
    auto it = script_.find(seen.path);
    // A used-up queue stays in the map as an empty deque, so finding the path is not enough;
    // front() on an empty deque would be undefined.
    if (it != script_.end() && !it->second.empty()) {
      httpx::FakeReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
  }
  // Links are served here, ahead of api(), so fetching one needs no Api-Key header.
  // "/files/9001.srt" loses its first 7 characters and the ending, leaving 9001. Text that is not
  // a number matches no subtitle and ends in the 404.
  if (seen.path.starts_with("/files/") && seen.method == "GET") {
    std::string id = seen.path.substr(7);
    if (id.ends_with(".srt")) id.resize(id.size() - 4);
    auto n = parse_int(id);
    std::lock_guard lock(mu_);
    for (const auto& s : subtitles_)
      if (n && s.file_id == *n)
        return {.status = 200,
                .headers = {{"Content-Type", "application/x-subrip"}},
                .body = s.body.empty() ? std::string(kDefaultBody) : s.body};
    return {.status = 404, .body = "not found"};
  }
  return api(seen);
}

// Holds the lock for the whole answer, so the allowance is checked and lowered in one step even
// when requests overlap. The key check comes before all routes; any value that is not empty
// passes.
httpx::FakeReply FakeOpenSubtitles::api(const Seen& seen) {
  std::lock_guard lock(mu_);
  if (seen.header("Api-Key").empty()) return message(403, "You cannot consume this service");
  const std::string bearer = seen.header("Authorization");
  // An empty token_ never counts as signed in, otherwise a bare "Bearer " would match it.
  const bool signed_in = !token_.empty() && bearer == "Bearer " + token_;
  if (seen.method == "POST" && seen.path == "/login") {
    auto body = json::parse(seen.body);
    // A body that does not parse, or a field that is missing or no string, leaves these empty,
    // which the default account answers with 401.
    std::string user, pass;
    if (body && body->is_object()) {
      if (auto* u = body->get_object().if_contains("username"); u && u->is_string())
        user = std::string(u->get_string());
      if (auto* p = body->get_object().if_contains("password"); p && p->is_string())
        pass = std::string(p->get_string());
    }
    if (user != username_ || pass != password_) return message(401, "Invalid username/password");
    json::object o;
    o["token"] = token_;
    o["base_url"] = "api.opensubtitles.com";
    json::object u;
    u["allowed_downloads"] = 20;
    u["level"] = "Sub leecher";
    u["vip"] = false;
    o["user"] = u;
    o["status"] = 200;
    return json_reply(200, o);
  }
  if (seen.method == "GET" && seen.path == "/subtitles") {
    const std::string langs = param(seen.query, "languages");
    std::vector<std::string> wanted;
    // Empty pieces are dropped, so a search without languages leaves the list empty and the filter
    // below lets every subtitle through.
    for (std::string_view l : split(langs, ','))
      if (!l.empty()) wanted.push_back(to_lower_ascii(l));
    json::array data;
    for (const auto& s : subtitles_) {
      if (!wanted.empty() &&
          std::find(wanted.begin(), wanted.end(), to_lower_ascii(s.language)) == wanted.end())
        continue;
      json::array files;
      // An entry with several files numbers them upward from its own id: file_id 50 with files = 3
      // lists 50, 51 and 52, all under the same file name.
      for (int i = 0; i < s.files; ++i) {
        json::object f;
        f["file_id"] = s.file_id + i;
        f["file_name"] = s.file_name.empty() ? fmt::format("{}.srt", s.file_id) : s.file_name;
        files.push_back(f);
      }
      json::object a;
      a["language"] = s.language;
      a["download_count"] = s.downloads;
      a["hearing_impaired"] = s.hearing_impaired;
      a["fps"] = 23.976;
      a["from_trusted"] = s.trusted;
      a["foreign_parts_only"] = s.foreign_parts_only;
      a["ai_translated"] = s.ai_translated;
      a["machine_translated"] = s.machine_translated;
      a["release"] = s.release;
      a["upload_date"] = "2024-01-02T03:04:05Z";
      a["moviehash_match"] = s.hash_match;
      a["files"] = files;
      json::object e;
      e["id"] = std::to_string(s.file_id);
      e["type"] = "subtitle";
      e["attributes"] = a;
      data.push_back(e);
    }
    json::object o;
    o["total_count"] = data.size();
    o["data"] = data;
    return json_reply(200, o);
  }
  if (seen.method == "POST" && seen.path == "/download") {
    // A download without an Authorization header is accepted; a header that is present must carry
    // the current token. With an empty account name the token is not checked at all.
    if (!username_.empty() && !bearer.empty() && !signed_in) return message(401, "Unauthorized");
    auto body = json::parse(seen.body);
    int64_t id = 0;
    if (body && body->is_object())
      if (auto* f = body->get_object().if_contains("file_id"); f && f->is_int64())
        id = f->get_int64();
    // Tested after the sign-in check and before the decrement, so neither a 401 nor a 406 uses up
    // allowance.
    if (remaining_ <= 0) {
      json::object o;
      o["message"] = "You have downloaded your allowed 20 subtitles for 24h";
      o["remaining"] = 0;
      o["reset_time_utc"] = reset_;
      return json_reply(406, o);
    }
    // Lowered before the reply is built, so the first download from an allowance of 20 reports 19
    // remaining.
    --remaining_;
    json::object o;
    o["link"] = link_.empty() ? server_->url(fmt::format("/files/{}.srt", id)) : link_;
    o["file_name"] = fmt::format("{}.srt", id);
    o["requests"] = 1;
    o["remaining"] = remaining_;
    o["message"] = "Your quota will be renewed in 07 hours";
    o["reset_time_utc"] = reset_;
    return json_reply(200, o);
  }
  if (seen.method == "GET" && seen.path == "/infos/user") {
    // Stricter than the download route: here a request without the header is refused as well.
    if (!signed_in) return message(401, "Unauthorized");
    json::object d;
    d["allowed_downloads"] = 20;
    d["remaining_downloads"] = remaining_;
    d["level"] = "Sub leecher";
    d["vip"] = false;
    d["reset_time_utc"] = reset_;
    json::object o;
    o["data"] = d;
    return json_reply(200, o);
  }
  return message(404, "not found");
}

}  // namespace vc::opensubtitles
