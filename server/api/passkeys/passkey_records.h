// The records of the passkey and pairing routes: ceremony options and the
// browser's replies, the passkey list, and what a TV and the person
// approving it see of a pairing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/frame/auth_records.h"
#include "api/frame/schema.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::api {

// The first half of each ceremony, shared by signing in, adding a passkey and confirming. The
// ceremony text ties the browser's later reply to these options.
struct PasskeyOptionsOutput {
  std::string ceremony;
  // Creation options when adding a passkey, request options otherwise. It is passed on as parsed
  // JSON, so its members are not described here.
  json::value public_key;
  static constexpr FieldRule api_fields[] = {
      {.member = "ceremony",
       .doc = "Send back with the browser's reply. It works once, for five minutes."},
      {.member = "public_key",
       .doc = "WebAuthn's options, as PublicKeyCredential.parseCreationOptionsFromJSON or "
              "parseRequestOptionsFromJSON take them."},
  };
};
// Boost.Describe knows only the members listed here. A new field has to be added to this list as
// well as to the struct, or code that walks the description won't see it.
BOOST_DESCRIBE_STRUCT(PasskeyOptionsOutput, (), (ceremony, public_key))

struct PasskeyReply {
  std::string ceremony;
  json::value credential;
  // The length rule covers the ceremony only. That credential is a JSON object is checked in the
  // handler, by credential_bytes.
  static constexpr FieldRule api_fields[] = {
      {.member = "ceremony", .min_length = 1, .max_length = 128},
      {.member = "credential",
       .doc = "The browser's PublicKeyCredential, as its toJSON() gives it."},
  };
};
BOOST_DESCRIBE_STRUCT(PasskeyReply, (), (ceremony, credential))

struct PasskeySignInInput {
  // Taken from the request header, not the body; the handler builds the new session's client from
  // it.
  std::string user_agent;
  PasskeyReply body;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(PasskeySignInInput, (), (user_agent, body))

struct AddPasskeyBody {
  // Repeats the two fields of PasskeyReply beside the name, so the JSON body stays flat.
  std::string ceremony;
  json::value credential;
  // Absent and empty lead to the same result: the handler makes up a name from the User-Agent.
  std::optional<std::string> name;
  static constexpr FieldRule api_fields[] = {
      {.member = "ceremony", .min_length = 1, .max_length = 128},
      {.member = "credential",
       .doc = "The browser's PublicKeyCredential, as its toJSON() gives it."},
      {.member = "name",
       .max_length = 64,
       .doc = "Absent names it after the browser and system it was made on, as signed-in devices "
              "are named."},
  };
};
BOOST_DESCRIBE_STRUCT(AddPasskeyBody, (), (ceremony, credential, name))

struct AddPasskeyInput {
  std::string user_agent;
  AddPasskeyBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(AddPasskeyInput, (), (user_agent, body))

struct RenamePasskeyBody {
  // Unlike the name given when adding, this one is required and can't be empty, as renaming has no
  // name to fall back on.
  std::string name;
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .min_length = 1, .max_length = 64},
  };
};
BOOST_DESCRIBE_STRUCT(RenamePasskeyBody, (), (name))

struct RenamePasskeyInput {
  std::string id;
  RenamePasskeyBody body;
  // Fixes the length only. Which characters are allowed is checked by valid_id in the handler.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .min_length = 16, .max_length = 16},
  };
};
BOOST_DESCRIBE_STRUCT(RenamePasskeyInput, (), (id, body))

struct PasskeyIdInput {
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .min_length = 16, .max_length = 16},
  };
};
BOOST_DESCRIBE_STRUCT(PasskeyIdInput, (), (id))

struct PasskeyReplyInput {
  // Has no User-Agent, since a confirmation belongs to an existing sign-in and names no new
  // device.
  PasskeyReply body;
};
BOOST_DESCRIBE_STRUCT(PasskeyReplyInput, (), (body))

// One stored passkey as its owner sees it.
struct PasskeyView {
  // The row's public_id, a different value from credential_id below, which comes from the
  // authenticator.
  std::string id;
  std::string credential_id;
  std::string name;
  std::string site;
  // Worked out for each request from the host it came to, so the same passkey can be true at one
  // address and false at another.
  bool here = false;
  // Comes from the passkey's backup-eligible flag, so it says that copying is possible, not that a
  // copy exists.
  bool synced = false;
  Time created_at;
  std::optional<Time> last_used_at;
  // Goes with the optional rule below: this one leaves the key out for a passkey that was never
  // used, and the rule tells the schema that it may be missing.
  static constexpr json::FieldOption json_options[] = {{"last_used_at", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "Names the passkey in renamePasskey and removePasskey."},
      {.member = "credential_id",
       .doc = "The passkey's credential ID, base64url, as the browser knows it."},
      {.member = "site", .doc = "The host name it was made at. It works there only."},
      {.member = "here", .doc = "It works at the address this request came to."},
      {.member = "synced",
       .doc = "A password manager keeps it and can copy it to the person's other devices; false "
              "for one kept on a single device, such as a security key."},
      {.member = "last_used_at", .optional = true},
  };
};
BOOST_DESCRIBE_STRUCT(PasskeyView, (),
                      (id, credential_id, name, site, here, synced, created_at, last_used_at))

struct PasskeyList {
  std::vector<PasskeyView> items;
  // Only a default; the list handler sets it from auth::kMaxPasskeys.
  int64_t max = 10;
  static constexpr FieldRule api_fields[] = {
      {.member = "max", .doc = "How many passkeys an account can hold."},
  };
};
BOOST_DESCRIBE_STRUCT(PasskeyList, (), (items, max))

// ---- pairing --------------------------------------------------------------

struct PairingStartBody {
  Client client;
  static constexpr FieldRule api_fields[] = {
      {.member = "client",
       .doc = "The device to sign in; its name is what the person approving sees."},
  };
};
BOOST_DESCRIBE_STRUCT(PairingStartBody, (), (client))

struct PairingStartInput {
  std::string user_agent;
  PairingStartBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(PairingStartInput, (), (user_agent, body))

struct PairingStartReply {
  // The code is for people to read and type, while the secret stays on the device and is what
  // collects the token. They are separate so that showing one doesn't give away the other.
  std::string code;
  std::string secret;
  Time expires_at;
  int64_t interval_ms = 2000;
  std::string link_path;
  static constexpr FieldRule api_fields[] = {
      {.member = "code",
       .doc = "Show this on screen. Six characters from A-Z and 2-9 without O or I."},
      {.member = "secret", .doc = "Keep this; poll /auth/pair/claim with it. Never show it."},
      {.member = "interval_ms", .doc = "How often to poll."},
      {.member = "link_path",
       .doc = "Path of the approval page on this server, for a QR code: prefix it with the "
              "address the device used."},
  };
};
BOOST_DESCRIBE_STRUCT(PairingStartReply, (), (code, secret, expires_at, interval_ms, link_path))

struct PairingClaimBody {
  std::string secret;
  // Whoever holds this value can collect the token, so it is marked secret and travels in the
  // body, not in the path as the code does.
  static constexpr json::FieldOption json_options[] = {{"secret", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "secret", .min_length = 1, .max_length = 128},
  };
};
BOOST_DESCRIBE_STRUCT(PairingClaimBody, (), (secret))

struct PairingClaimInput {
  PairingClaimBody body;
};
BOOST_DESCRIBE_STRUCT(PairingClaimInput, (), (body))

struct PairedUser {
  int64_t id = 0;
  std::string name;
  bool is_admin = false;
};
BOOST_DESCRIBE_STRUCT(PairedUser, (), (id, name, is_admin))

struct PairingClaimReply {
  // One record for both answers. While pending, only the status is filled and the JSON is
  // {"status":"pending"}; once approved, the handler fills the rest.
  std::string status;
  std::optional<PairedUser> user;
  std::string session_id;
  std::string token;
  std::optional<Time> expires_at;
  static constexpr json::FieldOption json_options[] = {
      {"user", json::kOmitEmpty},
      {"session_id", json::kOmitEmpty},
      {"token", json::kOmitEmpty},
      {"expires_at", json::kOmitEmpty},
  };
  // The four fields marked optional here are the four omitted when empty above. The two lists have
  // to agree, or the schema would promise a key that a pending answer lacks.
  static constexpr FieldRule api_fields[] = {
      {.member = "status", .one_of = "pending|approved"},
      {.member = "user", .optional = true},
      {.member = "session_id", .optional = true},
      {.member = "token",
       .optional = true,
       .doc = "Approved: the device's session token, for Authorization: Bearer. Returned once."},
      {.member = "expires_at", .optional = true},
  };
};
BOOST_DESCRIBE_STRUCT(PairingClaimReply, (), (status, user, session_id, token, expires_at))

struct PairingCodeInput {
  std::string code;
  // Checks the length only; whether a code is waiting is for the pairing desk to say.
  static constexpr FieldRule api_fields[] = {
      {.member = "code", .in = In::Path, .min_length = 6, .max_length = 16},
  };
};
BOOST_DESCRIBE_STRUCT(PairingCodeInput, (), (code))

struct PairingApprovalBody {
  std::optional<bool> end_session;
  static constexpr FieldRule api_fields[] = {
      {.member = "end_session",
       .doc = "For a page an app opened on the same device to sign itself in: sign this browser "
              "out once the device is signed in, or when the code runs out unclaimed, so it "
              "doesn't stay signed in as you. Browsers only: 403 from a device's token."},
  };
};
BOOST_DESCRIBE_STRUCT(PairingApprovalBody, (), (end_session))

struct PairingApproveInput {
  std::string code;
  // Both the body and its one field may be absent, so a plain approval can be sent without any
  // body.
  std::optional<PairingApprovalBody> body;
  static constexpr FieldRule api_fields[] = {
      {.member = "code", .in = In::Path, .min_length = 6, .max_length = 16},
  };
};
BOOST_DESCRIBE_STRUCT(PairingApproveInput, (), (code, body))

struct PairingInfo {
  std::string code;
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  std::string model;
  std::string ip;
  Time expires_at;
  bool approved = false;
  // These come from the device's description of itself or from its connection and may be empty.
  // The code, name, expires_at and approved have no such option.
  static constexpr json::FieldOption json_options[] = {
      {"product", json::kOmitEmpty}, {"platform", json::kOmitEmpty}, {"version", json::kOmitEmpty},
      {"model", json::kOmitEmpty},   {"ip", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .doc = "The device's name, as it described itself."},
      {.member = "ip", .doc = "The address the device asked from."},
  };
};
BOOST_DESCRIBE_STRUCT(PairingInfo, (),
                      (code, name, product, platform, version, model, ip, expires_at, approved))

}  // namespace vc::api
