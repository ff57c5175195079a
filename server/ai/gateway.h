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

// The features, in the order every list of them follows.
inline constexpr std::string_view kFeatureMatch = "match";
inline constexpr std::string_view kFeatureExplain = "explain";
inline constexpr std::string_view kFeatureAsk = "ask";
inline constexpr std::string_view kFeatureRecap = "recap";
inline constexpr std::string_view kFeatureScene = "scene";
inline constexpr std::string_view kFeatureTonight = "tonight";
inline constexpr std::array<std::string_view, 6> kFeatures = {
    kFeatureMatch, kFeatureExplain, kFeatureAsk, kFeatureRecap, kFeatureScene, kFeatureTonight};

// One of kFeatures, compared exactly.
bool valid(std::string_view feature);
// The admins' features: match and explain.
bool admin_only(std::string_view feature);

// Why a feature may not be used or why a call failed. The first eight mean
// the feature is not available to the person at all (pages hide it); the
// last four are calls that were allowed and failed.
inline constexpr std::string_view kReasonOff = "off";
inline constexpr std::string_view kReasonFeatureOff = "feature-off";
inline constexpr std::string_view kReasonNoAccess = "no-access";
inline constexpr std::string_view kReasonAdminOnly = "admin-only";
inline constexpr std::string_view kReasonTurnedOff = "turned-off";
inline constexpr std::string_view kReasonNoKey = "no-key";
inline constexpr std::string_view kReasonOwnKeysOff = "own-keys-off";
inline constexpr std::string_view kReasonUnsupported = "unsupported";
inline constexpr std::string_view kReasonKeyRefused = "key-refused";
inline constexpr std::string_view kReasonLimit = "limit";
inline constexpr std::string_view kReasonDeclined = "declined";
inline constexpr std::string_view kReasonProvider = "provider";

// True for the eight reasons of a feature that is not there for the person.
bool unavailable(std::string_view reason);
// The words for people of one of those eight reasons, without a full stop
// ("AI features are off on this server"); none for any other reason.
std::optional<std::string_view> unavailable_words(std::string_view reason);

// How an answer ended: finished, or cut off at the token budget.
inline constexpr std::string_view kStopEnd = "end";
inline constexpr std::string_view kStopLength = "length";

// Who asks: the person's id, and whether they act as an admin now.
struct Person {
  int64_t id = 0;
  bool admin = false;
};

// The tokens of one call; limits and shares count their sum.
struct Usage {
  int64_t input_tokens = 0;  // input neither read from nor written to a cache
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t tokens() const {
    return input_tokens + output_tokens + cache_read_tokens + cache_write_tokens;
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// What a model costs, in US dollars per million tokens.
struct Price {
  double input_per_million = 0;
  double output_per_million = 0;
  double cache_read_per_million = 0;
  double cache_write_per_million = 0;
  // The usage's cost in dollars.
  double cost(const Usage& u) const;
  friend bool operator==(const Price&, const Price&) = default;
};

// The key and model a call runs on (never the key's secret).
struct Key {
  std::string whose;     // "own" or "server"
  std::string provider;  // "google", "openai", "anthropic", "compatible"…
  std::string model;
  std::string model_name;
  bool pictures = false;
  bool forms = false;          // fills JSON answer forms
  std::optional<Price> price;  // absent when the catalogue knows none
};

// One call. A feature sets instructions and input (or shared); the rest
// keep the gateway's defaults when empty.
struct Request {
  std::string instructions;
  std::string input;
  std::string schema;  // JSON Schema text of the wanted answer; empty: words
  int64_t max_tokens = 0;
  std::string picture;   // one JPEG; needs a key that reads pictures
  std::string effort;    // low, medium or high
  std::string language;  // a BCP 47 tag the answer is wanted in
  std::string cache_key;
  std::string shared;  // text many calls send unchanged, sent first and cached
  std::string run;     // the batch run the call belongs to; empty for one person's question
};

struct Reply {
  std::string text;  // the answer in words, for a request without a schema
  std::string form;  // the filled form, JSON text, for a request with one
  std::string stop;  // kStopEnd or kStopLength
  Usage usage;
  Key key;
};

// What an AI failure carries besides its message, found with error_of.
struct Error final : ErrorDetail {
  std::string reason;
  std::optional<Key> key;
  Time until;          // zero when the failure names no time
  std::string detail;  // words for people
  std::string err;     // the underlying error's message, or empty
  // A provider failure's kind as the provider client words it (busy,
  // unreachable, …); empty for any other failure.
  std::string kind;
  // Set when a model was asked and the call still failed: what it used
  // (the gateway counted it).
  std::optional<Usage> usage;
};

// The failure as a server error: "ai: " + reason, then ": " + detail and
// ": " + the underlying error when present.
vc::Error failure(std::string_view reason, std::string_view detail = {}, std::string_view err = {},
                  std::optional<Key> key = std::nullopt, Time until = {},
                  std::optional<Usage> usage = std::nullopt, std::string_view kind = {});
// The AI detail of err, or nullptr when err is no AI failure.
const Error* error_of(const vc::Error& err);
// The reason of err's AI failure; empty when it is none.
std::string reason_of(const vc::Error& err);
// Whether err is an AI failure of that reason (the other fields do not count).
bool is(const vc::Error& err, std::string_view reason);

// Why an AI call made nothing, as people may see it: what a feature answers
// beside what it made, and what Find matches keeps of a run that failed.
struct Failure {
  std::string reason;
  std::string whose;
  std::string provider;
  std::string provider_name;
  std::optional<Time> until;
  std::string detail;  // a sentence for people
  static constexpr json::FieldOption json_options[] = {{"whose", json::kOmitEmpty},
                                                       {"provider", json::kOmitEmpty},
                                                       {"provider_name", json::kOmitEmpty},
                                                       {"until", json::kOmitEmpty},
                                                       {"detail", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Failure, (), (reason, whose, provider, provider_name, until, detail))

// The failure record of an AI failure: its reason, the key's owner and
// provider when known, when it may work again and its detail as a sentence.
Failure failure_record(const Error& e);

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

// One feature for one person.
struct FeatureStatus {
  std::string feature;
  bool available = false;
  std::string reason;
  std::optional<Time> until;  // set while the server's key or the person's share is used up
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"until", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(FeatureStatus, (), (feature, available, reason, until))

// The person's use of their monthly share of the server's key.
struct Share {
  int64_t used_percent = 0;
  Time until;
};
BOOST_DESCRIBE_STRUCT(Share, (), (used_percent, until))

// A person's AI state: own, failing, server, none, off or noaccess.
inline constexpr std::string_view kStateOff = "off";

struct Status {
  std::string state;
  std::optional<StatusKey> key;
  std::vector<FeatureStatus> features;
  std::optional<Share> share;
  std::string admin;  // the name of the admin who manages AI here
  static constexpr json::FieldOption json_options[] = {
      {"key", json::kOmitEmpty}, {"share", json::kOmitEmpty}, {"admin", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Status, (), (state, key, features, share, admin))

// The status of a server whose AI is off: every feature unavailable, off.
Status off_status();

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Whether the person may use the feature now, and which key would answer.
  virtual Result<Key> ready(const Context& ctx, const Person& person, std::string_view feature) = 0;
  // One call on that key. A failure after a model was asked names the key
  // and carries the call's usage in its ai::Error.
  virtual Result<Reply> ask(const Context& ctx, const Person& person, std::string_view feature,
                            const Request& request) = 0;
  // The person's AI status as apps read it.
  virtual Result<Status> status(const Context& ctx, const Person& person) = 0;
};

// The gateway while AI is not set up: every call fails with reason "off".
class Off final : public Gateway {
 public:
  Result<Key> ready(const Context& ctx, const Person& person, std::string_view feature) override;
  Result<Reply> ask(const Context& ctx, const Person& person, std::string_view feature,
                    const Request& request) override;
  Result<Status> status(const Context& ctx, const Person& person) override;
};

StatusKey status_key(const Key& key);

// How pages name a provider: "Google", "OpenAI", "Anthropic", "this
// server's own model" for "compatible", any other word unchanged.
std::string provider_name(std::string_view provider);

// Trimmed, the first character upper case (a whole character: é → É) and
// a full stop added unless it ends in ".", "!" or "?"; empty stays empty.
std::string sentence(std::string_view text);

}  // namespace vc::ai
