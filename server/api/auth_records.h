// The records of the sign-in routes: what a person or an app sends to sign
// in or set up the server, and the sign-in reply.
#pragma once

#include <optional>
#include <string>

#include "api/schema.h"
#include "base/time.h"

namespace vc::api {

// An app's description of itself.
struct Client {
  // The one field an app must send, 1 to 64 long. The others are optional, so a description
  // holding only this ID is complete.
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> product;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::string> model;
  // Rules find their members by name as text, so renaming a member means changing it here and in
  // the describe list below.
  static constexpr FieldRule api_fields[] = {
      {.member = "device_id",
       .min_length = 1,
       .max_length = 64,
       .doc = "A stable random ID the client keeps for itself."},
      {.member = "name",
       .max_length = 64,
       .doc = "Such as Chrome on macOS or Living room Apple TV."},
      {.member = "product", .max_length = 64},
      {.member = "platform", .max_length = 32},
      {.member = "version", .max_length = 32},
      {.member = "model",
       .max_length = 64,
       .doc = "The device's model; kept with a sign-in for the signed-in devices list."},
  };
};
// Reflection sees only the members listed here; a new field has to be added to this list as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(Client, (), (device_id, name, product, platform, version, model))

struct SetupBody {
  std::string name;
  std::string password;
  // Optional in the record because the need for a token depends on whether the server reports a
  // check at that moment, which a fixed field rule cannot express.
  std::optional<std::string> challenge_token;
  std::optional<std::string> turnstile_token;
  // Its presence selects the kind of sign-in: with it the reply carries a bearer token, without it
  // the session goes into a cookie.
  std::optional<Client> client;
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
  // The two token fields differ in their limits: a token 3000 long fits challenge_token (4096) but
  // is refused as turnstile_token (2048).
  static constexpr FieldRule api_fields[] = {
      {.member = "password", .max_length = 256},
      {.member = "challenge_token",
       .max_length = 4096,
       .doc = "The token of the check /auth/status reports in challenge, required while it "
              "reports one."},
      {.member = "turnstile_token",
       .max_length = 2048,
       .doc = "The sign-in check's token, required while /auth/status reports a challenge (or a "
              "turnstileSiteKey); challengeToken is the same, and takes longer tokens."},
      {.member = "client",
       .doc = "Native apps: sign in as this device and receive a bearer token instead of a "
              "cookie."},
  };
};
BOOST_DESCRIBE_STRUCT(SetupBody, (), (name, password, challenge_token, turnstile_token, client))

struct SetupInput {
  std::string user_agent;
  SetupBody body;
  // Only the header needs a rule to say where it comes from; body has none.
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(SetupInput, (), (user_agent, body))

struct LoginBody {
  // The same fields and limits as SetupBody, declared separately, so a limit changed in one has to
  // be changed in the other to keep them alike.
  std::string name;
  std::string password;
  std::optional<std::string> challenge_token;
  std::optional<std::string> turnstile_token;
  std::optional<Client> client;
  // Marks the password as secret for the JSON layer. The mark belongs to this record alone, which
  // is why SetupBody repeats it.
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "password", .max_length = 256},
      {.member = "challenge_token",
       .max_length = 4096,
       .doc = "The token of the check /auth/status reports in challenge (Cloudflare Turnstile or "
              "Google reCAPTCHA), required while it reports one. Single use: get a new one for "
              "every attempt."},
      {.member = "turnstile_token",
       .max_length = 2048,
       .doc = "The sign-in check's token, required while /auth/status reports a challenge (or a "
              "turnstileSiteKey); challengeToken is the same, and takes longer tokens. Single "
              "use: get a new one for every attempt."},
      {.member = "client",
       .doc = "Native apps: sign in as this device and receive a bearer token instead of a "
              "cookie."},
  };
};
BOOST_DESCRIBE_STRUCT(LoginBody, (), (name, password, challenge_token, turnstile_token, client))

struct LoginInput {
  std::string user_agent;
  LoginBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(LoginInput, (), (user_agent, body))

// The reply of every successful sign-in. Browsers get the session in a
// cookie; only an app's reply carries the token.
struct SignInReply {
  int64_t id = 0;
  std::string name;
  bool is_admin = false;
  std::string session_id;
  // Stays empty for a browser, whose session travels in the cookie, and an empty token is left out
  // of the reply.
  std::string token;
  std::optional<Time> expires_at;
  // Only these two are dropped when empty. The other fields have no such option, so an is_admin of
  // false is still written.
  static constexpr json::FieldOption json_options[] = {
      {"token", json::kOmitEmpty},
      {"expires_at", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "session_id", .doc = "Names this sign-in in the signed-in devices list."},
      {.member = "token",
       .doc = "Device sign-ins only: send it as Authorization: Bearer on every request."},
      {.member = "expires_at",
       .doc = "Device sign-ins only: when the token lapses if unused (every use slides it "
              "forward)."},
  };
};
// This record gets an output codec only, and the two input records get input codecs only, so none
// of them is both read and written.
BOOST_DESCRIBE_STRUCT(SignInReply, (), (id, name, is_admin, session_id, token, expires_at))

}  // namespace vc::api
