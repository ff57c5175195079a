// The records of the restore-key routes: the options the app signs, its
// enrolment and its sign-in on a new phone.
#pragma once

#include <cstdint>
#include <string>

#include "api/frame/auth_records.h"
#include "api/frame/schema.h"
#include "base/json.h"

namespace vc::api {

// The answer of both options routes, for enrolling and for signing in.
struct RestoreKeyOptions {
  std::string ceremony;
  json::value public_key;
  // The rules refer to members by name as text. Renaming a member means changing it here and in
  // the BOOST_DESCRIBE_STRUCT list too.
  static constexpr FieldRule api_fields[] = {
      {.member = "ceremony",
       .doc = "Send back with the key's reply. It works once, for five minutes."},
      {.member = "public_key",
       .doc = "WebAuthn's request options (challenge, rpId, timeout, userVerification, "
              "allowCredentials), as Android Credential Manager's GetRestoreCredentialOption "
              "takes them. rpId is the server's ID, a label rather than an address: the key "
              "signs for it unchanged."},
  };
};
// Boost.Describe sees only the members listed here, so a new one has to be added to the list.
BOOST_DESCRIBE_STRUCT(RestoreKeyOptions, (), (ceremony, public_key))

struct EnrolRestoreKeyBody {
  std::string ceremony;
  std::string public_key;
  int64_t public_key_algorithm = 0;
  json::value credential;
  // The limits are on length only. Whether public_key decodes as base64url and whether credential
  // is an object is left to the handler, which answers 422 for either.
  static constexpr FieldRule api_fields[] = {
      {.member = "ceremony", .max_length = 128, .doc = "From the enrolment options."},
      {.member = "public_key",
       .min_length = 1,
       .max_length = 1024,
       .doc = "The key's public key as making it gave it (response.publicKey): a "
              "SubjectPublicKeyInfo, base64url. The app keeps it with the key, to enrol it with "
              "the next server."},
      {.member = "public_key_algorithm",
       .doc = "Its COSE algorithm (response.publicKeyAlgorithm): -7 (ES256), -8 (EdDSA) or "
              "-257 (RS256)."},
      {.member = "credential",
       .doc = "The key's reply to the enrolment options, as Credential Manager gives it: it "
              "proves the app holds the key."},
  };
};
BOOST_DESCRIBE_STRUCT(EnrolRestoreKeyBody, (),
                      (ceremony, public_key, public_key_algorithm, credential))

struct EnrolRestoreKeyInput {
  EnrolRestoreKeyBody body;
};
BOOST_DESCRIBE_STRUCT(EnrolRestoreKeyInput, (), (body))

struct RestoreKeySignInBody {
  std::string ceremony;
  json::value credential;
  Client client;
  // As in enrolment, credential may be any JSON value here; the handler refuses what is not an
  // object.
  static constexpr FieldRule api_fields[] = {
      {.member = "ceremony", .max_length = 128, .doc = "From the sign-in options."},
      {.member = "credential",
       .doc = "The key's reply to the sign-in options, as Credential Manager gives it."},
      {.member = "client", .doc = "The new phone, as login's client: it signs in as this device."},
  };
};
BOOST_DESCRIBE_STRUCT(RestoreKeySignInBody, (), (ceremony, credential, client))

struct RestoreKeySignInInput {
  // Comes from the request header, not the body, and is handed with body.client to
  // session_client() to describe the new device.
  std::string user_agent;
  RestoreKeySignInBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(RestoreKeySignInInput, (), (user_agent, body))

struct RemoveRestoreKeyInput {
  std::string id;
  // Checks the length alone. "ABCDEF0123456789" passes here and gets its 422 from public_id() in
  // the handler.
  static constexpr FieldRule api_fields[] = {
      {.member = "id",
       .in = In::Path,
       .min_length = 16,
       .max_length = 16,
       .doc = "A sign-in's public ID, 16 lower-case hex characters."},
  };
};
BOOST_DESCRIBE_STRUCT(RemoveRestoreKeyInput, (), (id))

}  // namespace vc::api
