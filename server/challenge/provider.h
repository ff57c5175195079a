// The two bot-check providers, Turnstile and reCAPTCHA: one class, two sets
// of values (names, words, key shapes, siteverify rules), each checking
// tokens through its own siteverify endpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "challenge/challenge.h"
#include "challenge/meter.h"
#include "httpx/httpx.h"

namespace vc::challenge {

inline constexpr std::string_view kTurnstileVerifyUrl =
    "https://challenges.cloudflare.com/turnstile/v0/siteverify";
inline constexpr std::string_view kRecaptchaVerifyUrl =
    "https://www.google.com/recaptcha/api/siteverify";

// Texts for messages.
struct Words {
  std::string product;    // "Turnstile"
  std::string company;    // "Cloudflare"
  std::string keys_from;  // where an admin finds the keys
  std::string title() const { return company + " " + product; }
};

// What the web client's content security policy must allow for the widget.
struct Sources {
  std::vector<std::string> script;
  std::vector<std::string> frame;
  std::vector<std::string> connect;
};

// A provider's fixed values; turnstile() and recaptcha() give them.
struct ProviderSpec {
  std::string name;
  Words words;
  Sources sources;
  std::string url;  // the siteverify endpoint
  int min_token = 0;
  int max_token = 0;
  std::vector<std::string> broken;  // reply codes that mean trouble at the provider
  bool idempotent = false;          // each check carries a fresh idempotency key
  std::string probe;                // the response sent when only the secret is tested
  bool metered = false;
  std::string unavailable;  // the provider's sentences of the four kinds
  std::string bad_secret;
  std::string over_quota;  // empty: the provider has no quota
  bool (*valid_key)(std::string_view) = nullptr;
  bool (*recognizes)(std::string_view) = nullptr;
};

// verify_url empty: the provider's published endpoint.
ProviderSpec turnstile_spec(std::string verify_url = "");
ProviderSpec recaptcha_spec(std::string verify_url = "");

class Provider {
 public:
  // meter may be null (no count); used only when the spec is metered.
  Provider(ProviderSpec spec, Meter* meter, std::shared_ptr<httpx::Client> client = nullptr);

  const std::string& name() const { return spec_.name; }
  const Words& words() const { return spec_.words; }
  const Sources& sources() const { return spec_.sources; }
  const std::string& url() const { return spec_.url; }
  Meter* meter() const { return meter_; }
  bool valid_key(std::string_view key) const { return spec_.valid_key(key); }
  bool recognizes(std::string_view key) const { return spec_.recognizes(key); }

  // Checks one response token; the refusals are the kinds of challenge.h
  // with this provider's sentences.
  Status verify_with(const Context& ctx, std::string_view secret, std::string_view token,
                     std::string_view client_ip) const;
  // Tests a secret key with the probe token: kBadSecret when refused.
  Status check_secret(const Context& ctx, std::string_view secret) const;

 private:
  Exchange check(const Context& ctx, std::string_view secret, std::string_view token,
                 std::string_view client_ip) const;
  Error unavailable(std::string_view cause, bool no_result = false) const;

  ProviderSpec spec_;
  Meter* meter_;
  std::shared_ptr<httpx::Client> client_;
};

// The client the providers share: 8 s an attempt, redirects not followed.
std::shared_ptr<httpx::Client> siteverify_client();

}  // namespace vc::challenge
