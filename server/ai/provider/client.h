// The server's one way to talk to model providers: list the models a key
// may use, and ask one question. Whatever goes wrong comes back as a
// ProviderError whose kind says what the gateway and the key pages need
// (refused, no credit, busy, unreachable…) with a short cleaned detail that
// never holds the key. The client knows nothing of people, features,
// limits or the database, and keeps no changing state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gateway.h"
#include "ai/keystore/secret.h"
#include "ai/provider/catalogue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/httpx.h"

namespace vc::ai {

// What went wrong at a provider.
inline constexpr std::string_view kKindRefused = "refused";
inline constexpr std::string_view kKindNoCredit = "no-credit";
inline constexpr std::string_view kKindBusy = "busy";
inline constexpr std::string_view kKindUnreachable = "unreachable";
inline constexpr std::string_view kKindNoQuota = "no-quota";
inline constexpr std::string_view kKindDeclined = "declined";
inline constexpr std::string_view kKindOther = "other";

// The detail of a provider failure: "provider: <kind>", " (HTTP <status>)"
// when a status came, ": <detail>" when there is one.
struct ProviderError final : ErrorDetail {
  std::string kind;
  int status = 0;
  std::string detail;
};
vc::Error provider_error(std::string_view kind, int status = 0, std::string_view detail = {});
// The kind of err's provider failure; other when it is none.
std::string kind_of(const vc::Error& err);
// The kind a status means to every provider.
std::string_view status_kind(int status);

// What a question sends: made by the gateway from a feature's request.
struct Question {
  std::string model;
  std::string system;
  std::string shared;
  std::string input;
  std::string picture;  // JPEG bytes, or empty
  std::string schema;   // the answer form as written, or empty
  int64_t max_tokens = 0;
  std::string effort;
  std::string cache_key;
};

struct Answer {
  std::string text;  // trimmed
  std::string stop = std::string(kStopEnd);
  Usage usage;
};

// An answer and, when the call failed, its error; a provider that answered
// with a failure (a refusal) still reports the usage so the call is counted.
struct AskOutcome {
  Answer answer;
  std::optional<vc::Error> error;
};

struct ProviderOptions {
  // The public APIs' base addresses, each ending in "/".
  std::string anthropic_url = "https://api.anthropic.com/";
  std::string openai_url = "https://api.openai.com/v1/";
  std::string google_url = "https://generativelanguage.googleapis.com/v1beta/";
  int retries = 1;
  Duration pause = std::chrono::milliseconds(500);
};

// Every reply of every provider is read up to this many bytes.
inline constexpr int64_t kReplyCap = int64_t{16} << 20;

class ProviderClient {
 public:
  // The client's own HTTP client: no overall time-out (each call's context
  // bounds it) and redirects followed only on the same host.
  explicit ProviderClient(ProviderOptions options);
  virtual ~ProviderClient();

  // The models the key may use, in display order.
  virtual Result<std::vector<Model>> models(const Context& ctx, std::string_view provider,
                                            const Secret& key, std::string_view address) const;
  virtual AskOutcome ask(const Context& ctx, std::string_view provider, const Secret& key,
                         std::string_view address, const Question& q) const;

  const ProviderOptions& options() const { return options_; }

  // Waits (try + 1) × pause or until ctx ends; true when the wait ran out.
  bool wait(const Context& ctx, int try_number) const;

 private:
  // One request with the same-host redirect rule and the retries.
  Result<httpx::Response> send(const Context& ctx, httpx::Request req) const;

  Result<std::vector<Model>> anthropic_models(const Context& ctx, const Secret& key) const;
  AskOutcome anthropic_ask(const Context& ctx, const Secret& key, const Question& q) const;
  // OpenAI's API, or a household's own server speaking its format at address.
  std::string openai_base(std::string_view provider, std::string_view address) const;
  Result<std::vector<Model>> openai_models(const Context& ctx, std::string_view provider,
                                           const Secret& key, std::string_view address) const;
  AskOutcome openai_ask(const Context& ctx, std::string_view provider, const Secret& key,
                        std::string_view address, const Question& q) const;
  // Google's API: one attempt, and a call with our own retry of busy and
  // unreachable failures; the reply read as a JSON object.
  std::string google_url(std::string_view path) const;
  Result<json::value> google_once(const Context& ctx, const Secret& key, std::string_view method,
                                  std::string_view path, const std::string& body) const;
  Result<json::value> google_do(const Context& ctx, const Secret& key, std::string_view method,
                                std::string_view path, const std::string& body) const;
  Result<std::vector<Model>> google_models(const Context& ctx, const Secret& key) const;
  AskOutcome google_ask(const Context& ctx, const Secret& key, const Question& q) const;

  ProviderOptions options_;
  std::unique_ptr<httpx::Client> http_;
};

// The message cleaned for people: the key replaced by "redacted", white
// space collapsed, at most 300 bytes (cut at a character) and "...".
std::string detail_text(const Secret& key, std::string_view message);
// A failure that is no error answer of the provider (the network, time, the
// caller leaving) as a provider error.
vc::Error transport_error(const Context& ctx, const Secret& key, const vc::Error& failure);
// A failed Google call as a provider error, from its status and body.
vc::Error google_error(const Secret& key, int status, std::string_view body);
// Whether Google's failure says the key's plan has no quota for the model.
bool google_no_quota(std::string_view code, std::string_view message,
                     const std::vector<std::string>& quota_ids);
// The address an admin typed for a model the household runs itself,
// cleaned (blanks and closing "/" of its path removed), or an invalid
// error whose message is for people.
Result<std::string> valid_address(std::string_view typed);
// What OpenAI is sent for a cache key: the first 16 bytes of its SHA-256
// as 32 lower-case hex digits; the cache key itself never leaves.
std::string prompt_cache_key(std::string_view cache_key);
// The form's bytes unchanged when they read as a JSON object.
Result<std::string> form_as_written(std::string_view form);
// The redirect rule of every provider call: at most 10 redirects, only to
// the host (and port) the request was first sent to, never from https to
// http. An error refuses the hop.
vc::Status same_host_redirect(std::string_view first, std::string_view next, int redirects_made);

}  // namespace vc::ai
