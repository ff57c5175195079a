// The AI gateway as a feature sees it: whether a person may use the feature
// now, and one structured call counted against the month's budget. Until
// AI features are set up the server's gateway is Off, which refuses both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::ai {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// The reasons of AI errors that mean the feature is not available to the
// person at all (pages hide it), as opposed to a call that failed.
inline constexpr std::string_view kReasonOff = "off";
inline constexpr std::string_view kReasonProvider = "provider";

// Who asks: the person's id, and whether they act as an admin now.
struct Person {
  int64_t id = 0;
  bool admin = false;
};

// The key and model a call runs on.
struct Key {
  std::string whose;     // "own" or "server"
  std::string provider;  // "google", "openai", "anthropic", "compatible"…
  std::string model;
  std::string model_name;
  bool pictures = false;
};

// One structured call. A feature sets the first four; the rest keep the
// gateway's defaults when empty.
struct Request {
  std::string instructions;
  std::string input;
  std::string schema;  // JSON Schema text of the wanted answer
  int64_t max_tokens = 0;
  std::string picture;
  std::string effort;
  std::string language;
  std::string cache_key;
  bool shared = false;
};

struct Reply {
  std::string form;  // the structured answer, JSON text
  Key key;
};

// What an AI failure carries besides its message, found with error_of.
struct Error final : ErrorDetail {
  std::string reason;
  std::optional<Key> key;
  Time until;          // zero when the failure names no time
  std::string detail;  // words for people
  std::string err;     // the underlying error's message, or empty
};

// The failure as a server error: "ai: " + reason, then ": " + detail and
// ": " + the underlying error when present.
vc::Error failure(std::string_view reason, std::string_view detail = {}, std::string_view err = {},
                  std::optional<Key> key = std::nullopt, Time until = {});
// The AI detail of err, or nullptr when err is no AI failure.
const Error* error_of(const vc::Error& err);

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Whether the person may use the feature now, and which key would answer.
  virtual Result<Key> ready(const Context& ctx, const Person& person, std::string_view feature) = 0;
  // One call on that key.
  virtual Result<Reply> ask(const Context& ctx, const Person& person, std::string_view feature,
                            const Request& request) = 0;
};

// The gateway while AI is not set up: every call fails with reason "off".
class Off final : public Gateway {
 public:
  Result<Key> ready(const Context& ctx, const Person& person, std::string_view feature) override;
  Result<Reply> ask(const Context& ctx, const Person& person, std::string_view feature,
                    const Request& request) override;
};

// The key and model as pages show them.
struct StatusKey {
  std::string whose;
  std::string provider;
  std::string provider_name;
  std::string model;
  std::string model_name;
  bool pictures = false;
};
BOOST_DESCRIBE_STRUCT(StatusKey, (), (whose, provider, provider_name, model, model_name, pictures))

StatusKey status_key(const Key& key);

// How pages name a provider: "Google", "OpenAI", "Anthropic", "this
// server's own model" for "compatible", any other word unchanged.
std::string provider_name(std::string_view provider);

// Trimmed, the first letter upper case and a full stop added unless it
// ends in ".", "!" or "?"; empty stays empty.
std::string sentence(std::string_view text);

}  // namespace vc::ai
