// The one client every call to a media app goes through: the address from
// the connection's base, the API key in a header, a bounded answer, success
// by status, lenient JSON, and the app's error answer turned into a short
// phrase fit to show to people. The Radarr, Sonarr and Seerr clients only
// choose paths, queries, bodies and accepted statuses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/httpx.h"

namespace vc::apps {

// The apps' records speak their key case (tmdbId, qualityProfileId).
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// An app answered with a status that was not accepted. The error's message
// is the phrase, or "answered <status>" when there is none.
struct AppError final : ErrorDetail {
  std::string app;  // "Radarr", "Sonarr" or "Seerr"
  int status = 0;
  std::string message;
};

Error app_error(std::string app, int status, std::string message);

// An accepted answer that is not the app's API: a page that is no JSON (an
// authenticating proxy's sign-in page, another web server), or JSON of
// another shape. The error's message names the path and what did not read.
struct ForeignAnswer final : ErrorDetail {
  std::string app;  // "Radarr", "Sonarr" or "Seerr"
};
Error foreign_answer(std::string app, std::string message);
// The app whose answer the error says was not its API, else empty.
std::string foreign_app(const Error& err);
// The status of the AppError the error carries (through wraps), else 0.
int status_of(const Error& err);
bool is_not_found(const Error& err);

// The phrase for an error answer: the app's own words when its body holds
// them, else one by status.
std::string message(int status, std::string_view body);

// The redirect rule of every client made for the apps: the same host and
// port as first asked (letter case aside), never from https down to http,
// at most 10 requests in a chain.
Status same_host(std::string_view first, std::string_view next, int redirects_made);

// A client for the apps: 10 s an exchange, redirects under same_host.
std::shared_ptr<httpx::Client> new_http_client();

inline constexpr Duration kAppTimeout = std::chrono::seconds(10);
inline constexpr Duration kPatientTimeout = std::chrono::seconds(120);

// Query values by key; encoded in key order as a form.
using Query = std::map<std::string, std::string>;
// Form-encodes the query ("a=1&b=x+y"), keys sorted.
std::string encode_query(const Query& query);

// One call to an app.
struct Call {
  std::string method = "GET";
  std::string path;   // after the base, beginning with "/"
  std::string query;  // encoded; empty for none
  std::optional<json::value> body;
  std::vector<httpx::Header> headers;  // extra fields, replacing same-named ones
  std::vector<int> accepted;           // empty: any status from 200 to 299
};

class AppClient {
 public:
  AppClient() = default;
  // base: the app's address with its API prefix, no trailing slash.
  // max_body <= 0 means 16 MiB.
  AppClient(std::string app, std::string base, std::string key, std::shared_ptr<httpx::Client> http,
            int64_t max_body);

  const std::string& app() const { return app_; }
  const std::string& base() const { return base_; }

  // A copy whose exchanges may take 120 s (deletions, replacements).
  AppClient patient() const;

  // An accepted answer: its status and body.
  struct Answer {
    int status = 0;
    std::string body;
  };
  // The answer on an accepted status; the app's AppError otherwise, its
  // words without the key should the app echo it.
  Result<Answer> exchange(const Context& ctx, const Call& call) const;
  // The answer's body on an accepted status; the app's AppError otherwise.
  Result<std::string> send(const Context& ctx, const Call& call) const;

  // As send, the answer decoded into out (leniently). An empty body leaves
  // out untouched; an answer that does not decode leaves it untouched too
  // and is a ForeignAnswer "unexpected answer from <path>: …".
  template <class T>
  Status send(const Context& ctx, const Call& call, T& out) const {
    auto body = TRY(send(ctx, call));
    if (body.empty()) return ok();
    return decode_answer(call.path, body, out);
  }

  template <class T>
  Status decode_answer(std::string_view path, std::string_view body, T& out) const {
    auto tree = json::parse(body);
    if (!tree) return fail(unexpected(path, tree.error()));
    T fresh{};
    if (auto st = json::from_value(*tree, fresh, json::kLenient); !st)
      return fail(unexpected(path, st.error()));
    out = std::move(fresh);
    return ok();
  }

  // The ForeignAnswer of an answer from path that did not read.
  Error unexpected(std::string_view path, const Error& cause) const;
  // text with the connection's key replaced by "redacted", so an app that
  // echoes the key in its error answer shows it to nobody.
  std::string scrub(std::string_view text) const;

 private:
  std::string app_;
  std::string base_;
  std::string key_;
  std::shared_ptr<httpx::Client> http_;
  int64_t max_body_ = 0;
  Duration timeout_ = kAppTimeout;
};

}  // namespace vc::apps
