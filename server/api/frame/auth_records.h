// The records of the sign-in routes: what a person or an app sends to sign
// in or set up the server, and the sign-in reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::api {

// An app's description of itself.
struct Client {
  // Not optional, so a client object without it is refused; the whole client object may still be
  // left out where it is used. min_length 1 rules out an empty ID.
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> product;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::string> model;
  // Entries name the C++ member, not the JSON key. The codec takes the first entry for a member,
  // and a static_assert in codec.h rejects an entry naming a member that is not described.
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
// The codecs walk the members described here, not the struct itself: a field added above but left
// out of this list is neither decoded nor documented.
BOOST_DESCRIBE_STRUCT(Client, (), (device_id, name, product, platform, version, model))

struct SetupBody {
  std::string name;
  std::string password;
  std::optional<std::string> challenge_token;
  std::optional<std::string> turnstile_token;
  std::optional<Client> client;
  // Marking the password secret passes the secret flag along with each problem reported for it,
  // documents it as writeOnly and leaves it out if the record is ever encoded.
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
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
  // Filled from a header that is not marked required, so a request without it leaves this string
  // empty and reports no problem.
  std::string user_agent;
  // Read as the JSON body because of its member name: source_of maps "body" to In::Body when no
  // rule says otherwise. Since it is not optional, an empty request body is answered with 422.
  SetupBody body;
  // The explicit name is needed because the header would otherwise be looked up under the JSON key
  // made from user_agent.
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(SetupInput, (), (user_agent, body))

struct LoginBody {
  std::string name;
  std::string password;
  std::optional<std::string> challenge_token;
  std::optional<std::string> turnstile_token;
  // Absent and null both leave this empty; when it is present, Client's own rules apply to the
  // object inside.
  std::optional<Client> client;
  // Secret covers the password alone; problems with the other members of this body are reported
  // without the flag, unless the whole operation is secret.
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
  // Left empty it disappears from the reply, so a browser's answer has no token key at all rather
  // than an empty string.
  std::string token;
  std::optional<Time> expires_at;
  // Besides dropping empty values, kOmitEmpty takes these two out of the schema's required list.
  // Without it an unset expires_at would be written as null.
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
// This order is also the order of the keys in the reply text: id comes first and expires_at last.
BOOST_DESCRIBE_STRUCT(SignInReply, (), (id, name, is_admin, session_id, token, expires_at))

struct ConfirmPasswordBody {
  std::string password;
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
  // The lower limit turns an empty password into a 422 from decode_input, before the input reaches
  // the operation.
  static constexpr FieldRule api_fields[] = {
      {.member = "password", .min_length = 1, .max_length = 256},
  };
};
BOOST_DESCRIBE_STRUCT(ConfirmPasswordBody, (), (password))

struct ConfirmPasswordInput {
  ConfirmPasswordBody body;
};
BOOST_DESCRIBE_STRUCT(ConfirmPasswordInput, (), (body))

struct ListSessionsInput {
  // Unset when the query does not name it. "true" and "1" give true, "false" and "0" give false,
  // and other text is refused with "expected boolean".
  std::optional<bool> all;
  static constexpr FieldRule api_fields[] = {
      {.member = "all", .in = In::Query, .doc = "Admins: everyone's sessions."},
  };
};
BOOST_DESCRIBE_STRUCT(ListSessionsInput, (), (all))

// One signed-in browser or device.
struct SessionItem {
  std::string id;
  int64_t user_id = 0;
  std::string user_name;
  std::string kind;
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  std::string model;
  std::string device_id;
  std::string user_agent;
  std::string last_ip;
  Time created_at;
  Time last_seen_at;
  Time expires_at;
  bool current = false;
  bool restore_key = false;
  // Members listed here may be missing from an answer and are not documented as required. current
  // is not listed, so it is written even when it is false.
  static constexpr json::FieldOption json_options[] = {
      {"product", json::kOmitEmpty},   {"platform", json::kOmitEmpty},
      {"version", json::kOmitEmpty},   {"model", json::kOmitEmpty},
      {"device_id", json::kOmitEmpty}, {"user_agent", json::kOmitEmpty},
      {"last_ip", json::kOmitEmpty},   {"restore_key", json::kOmitEmpty},
  };
  // This record is only sent, and encoding does not check rules: one_of and the doc texts shape
  // the published schema, while whoever fills kind has to keep to the two values.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "The sign-in's public id."},
      {.member = "kind", .one_of = "browser|device"},
      {.member = "model", .doc = "The device's model as the app reported it at sign-in."},
      {.member = "device_id", .doc = "The device's own id, for device sessions."},
      {.member = "last_seen_at", .doc = "Updated at most once an hour."},
      {.member = "current", .doc = "The session this request was made with."},
      {.member = "restore_key", .doc = "The device holds a restore key for this sign-in."},
  };
};
BOOST_DESCRIBE_STRUCT(SessionItem, (),
                      (id, user_id, user_name, kind, name, product, platform, version, model,
                       device_id, user_agent, last_ip, created_at, last_seen_at, expires_at,
                       current, restore_key))

struct SessionList {
  std::vector<SessionItem> items;
};
BOOST_DESCRIBE_STRUCT(SessionList, (), (items))

struct RevokeSessionInput {
  // Path parameters are always required; an empty path value is reported as missing.
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
  };
};
BOOST_DESCRIBE_STRUCT(RevokeSessionInput, (), (id))

struct ChangePasswordBody {
  // Optional so that the body decodes without it; whether it may really be left out is not decided
  // by this record.
  std::optional<std::string> current;
  std::string new_password;
  // The third field sets the JSON key. "new" is a C++ keyword and cannot name a member, so
  // new_password travels as "new", and a problem with it is located at body.new.
  static constexpr json::FieldOption json_options[] = {
      {"current", json::kSecret},
      {"new_password", json::kSecret, "new"},
  };
  // Rules are matched by C++ name, so the entry says new_password although the JSON key is "new".
  static constexpr FieldRule api_fields[] = {
      {.member = "current",
       .max_length = 256,
       .doc = "The current password; may be left out within ten minutes of confirming with a "
              "passkey."},
      {.member = "new_password", .max_length = 256},
  };
};
BOOST_DESCRIBE_STRUCT(ChangePasswordBody, (), (current, new_password))

struct ChangePasswordInput {
  ChangePasswordBody body;
};
BOOST_DESCRIBE_STRUCT(ChangePasswordInput, (), (body))

}  // namespace vc::api
