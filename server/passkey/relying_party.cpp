/*
 * Builds the JSON options a browser needs to add, sign in with or confirm by a passkey, and checks
 * the replies. Each begin function returns options text and a SessionData, which the caller keeps
 * and gives to the matching finish function. A reply passes through parse_reply, then the session,
 * client data and authenticator data checks, and a signature check where one applies; sign-in and
 * confirmation share check_assertion. Nothing is stored here: new keys, counters and flags go back
 * to the caller as results. Replies that fail a check become kRefused with a reason, except that a
 * confirmation without user verification gives kNotVerified.
 */
#include "passkey/relying_party.h"

#include <cbor.h>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::passkey {
namespace {

constexpr std::string_view kDisplayName = "VellumCast";
// Five minutes, as a hint to the browser. The limit the server enforces is session.expires, set in
// new_session.
constexpr int64_t kTimeoutMs = 300'000;
constexpr size_t kChallengeBytes = 32;

// Bits of the flags byte in authenticator data. A value of 0x1d has present, verified, backup
// eligible and backup state set, and carries neither attested data nor extensions.
constexpr uint8_t kUserPresent = 0x01;
constexpr uint8_t kUserVerified = 0x04;
constexpr uint8_t kBackupEligible = 0x08;
constexpr uint8_t kBackupState = 0x10;
constexpr uint8_t kAttested = 0x40;
constexpr uint8_t kExtensions = 0x80;

// Puts the reason after the general message of kRefused, so callers can test for the one error
// kind while the text says which check failed.
Error refused(std::string_view reason) {
  return Error(kRefused).with_message(fmt::format("{}: {}", kRefused.message, reason));
}

struct CborFree {
  void operator()(cbor_item_t* i) const { cbor_decref(&i); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

std::string b64u(std::string_view bytes) {
  return crypto::base64url_encode(bytes, crypto::Padding::Unpadded);
}

// A member of an object, or null.
const json::value* member(const json::object& o, std::string_view key) {
  // The pointer leads into o and is valid only while o is neither changed nor destroyed. A member
  // holding JSON null gives a non-null pointer, so callers test the type as well.
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

Result<std::string> text_member(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  // A member of another type is reported as missing too.
  if (!v || !v->is_string()) return fail(refused(fmt::format("{} is missing", key)));
  return std::string(v->get_string());
}

Result<std::string> bytes_member(const json::object& o, std::string_view key) {
  std::string text = TRY(text_member(o, key));
  auto bytes = crypto::base64url_decode(text, crypto::Padding::Unpadded);
  if (!bytes) return fail(refused(fmt::format("{} is not base64url", key)));
  return std::move(*bytes);
}

struct Reply {
  std::string raw_id;
  json::object response;
  json::object whole;
};

// The outer PublicKeyCredential: bounded, an object, type "public-key",
// id and rawId naming the same bytes.
Result<Reply> parse_reply(std::string_view text) {
  // Checked before parsing, so the size of the reply bounds the work of the JSON parser.
  if (text.size() > kMaxReplyBytes) return fail(refused("the reply is too large"));
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(refused("the reply is not a JSON object"));
  Reply r;
  r.whole = std::move(v->as_object());
  if (TRY(text_member(r.whole, "type")) != "public-key")
    return fail(refused("the credential type is not public-key"));
  r.raw_id = TRY(bytes_member(r.whole, "rawId"));
  std::string id = TRY(bytes_member(r.whole, "id"));
  // Compares the decoded bytes, not the text. The empty check means that a parsed Reply has a
  // credential id, which credential_id_of relies on.
  if (r.raw_id.empty() || id != r.raw_id) return fail(refused("id and rawId differ"));
  if (r.raw_id.size() > kMaxCredentialIdBytes)
    return fail(refused("the credential id is too long"));
  // Points into r.whole, hence the copy into r.response instead of a reference.
  const json::value* resp = member(r.whole, "response");
  if (!resp || !resp->is_object()) return fail(refused("response is missing"));
  r.response = resp->as_object();
  return r;
}

// raw must be the decoded bytes as the browser sent them, because the callers hash the same bytes
// for the signature. type separates the ceremonies: a reply made for webauthn.get cannot finish a
// registration.
Status check_client_data(std::string_view raw, std::string_view type, const Site& site,
                         const SessionData& session) {
  auto v = json::parse(raw);
  if (!v || !v->is_object()) return fail(refused("client data is not a JSON object"));
  const json::object& o = v->as_object();
  if (TRY(text_member(o, "type")) != type)
    return fail(refused(fmt::format("client data type is not {}", type)));
  // The session holds the raw challenge while the client data holds it as base64url, so it is
  // decoded before the comparison.
  std::string challenge = TRY(bytes_member(o, "challenge"));
  if (!crypto::constant_time_equal(challenge, session.challenge))
    return fail(refused("the challenge is not this ceremony's"));
  // The origin is compared as a whole string: another scheme, another port or a trailing slash
  // makes it differ.
  if (TRY(text_member(o, "origin")) != site.origin)
    return fail(refused("client data names another origin"));
  if (const json::value* cross = member(o, "crossOrigin");
      cross && cross->is_bool() && cross->get_bool())
    return fail(refused("the reply came from a cross-origin frame"));
  // The presence of topOrigin is enough to refuse, whatever its value.
  if (member(o, "topOrigin")) return fail(refused("the reply came from a frame"));
  return ok();
}

// The parsed form of authenticator data. aaguid, credential_id and public_key are filled only for
// a registration and stay empty for an assertion.
struct AuthData {
  std::string rp_id_hash;
  uint8_t flags = 0;
  uint32_t count = 0;
  std::string aaguid;
  std::string credential_id;
  std::string public_key;
};

// Reads a fixed head of 37 bytes: 32 of hash, one of flags, four of counter. If attested, 16 bytes
// of aaguid, a two-byte id length, the id and the COSE key follow, then the extensions if flagged.
// With a 32-byte id the key starts at 37 + 18 + 32 = 87. This checks the structure only;
// check_auth_data compares the values with the site.
Result<AuthData> parse_auth_data(std::string_view b, bool attested) {
  if (b.size() < 37) return fail(refused("authenticator data is too short"));
  AuthData a;
  a.rp_id_hash = std::string(b.substr(0, 32));
  a.flags = static_cast<uint8_t>(b[32]);
  // The counter is big-endian: the bytes 00 00 01 02 give 258.
  for (int i = 0; i < 4; ++i) a.count = a.count << 8 | static_cast<uint8_t>(b[33 + i]);
  size_t pos = 37;
  // The flag has to agree with the ceremony: a registration must carry a new key, and an assertion
  // must not.
  if (attested != ((a.flags & kAttested) != 0))
    return fail(refused(attested ? "no attested credential data" : "unexpected attested data"));
  if (attested) {
    if (b.size() - pos < 18) return fail(refused("attested credential data is cut short"));
    a.aaguid = std::string(b.substr(pos, 16));
    size_t len = static_cast<uint8_t>(b[pos + 16]) << 8 | static_cast<uint8_t>(b[pos + 17]);
    pos += 18;
    // pos never passes b.size(), so the subtraction below cannot wrap, nor can substr throw. When
    // pos equals the size, cbor_item_length sees empty input and reports it as cut short.
    if (len > kMaxCredentialIdBytes) return fail(refused("the credential id is too long"));
    if (b.size() - pos < len) return fail(refused("the credential id is cut short"));
    a.credential_id = std::string(b.substr(pos, len));
    pos += len;
    // The key has no length field of its own, so its CBOR has to be walked to find where it ends.
    auto key_len = cbor_item_length(b.substr(pos));
    if (!key_len) return fail(refused(key_len.error().message()));
    // Kept as the exact bytes and parsed by the caller; the same bytes are stored and parsed again
    // at each assertion.
    a.public_key = std::string(b.substr(pos, *key_len));
    pos += *key_len;
  }
  if (a.flags & kExtensions) {
    // The extensions are measured so that the end can be checked, but their content is not read.
    auto ext_len = cbor_item_length(b.substr(pos));
    if (!ext_len) return fail(refused(ext_len.error().message()));
    pos += *ext_len;
  }
  if (pos != b.size()) return fail(refused("bytes after the authenticator data"));
  // A credential can only be backed up if it is eligible for backup, so the state bit alone is a
  // contradiction.
  if ((a.flags & kBackupState) && !(a.flags & kBackupEligible))
    return fail(refused("backed up but not backup eligible"));
  return a;
}

// The authenticator hashes the site id into the data it signs, so a reply made for another id
// fails here. User verification is not demanded at this point; it is reported in the result, and
// finish_confirm insists on it.
Status check_auth_data(const AuthData& a, const Site& site) {
  if (!crypto::constant_time_equal(a.rp_id_hash, crypto::sha256(site.id)))
    return fail(refused("the authenticator signed for another site"));
  if (!(a.flags & kUserPresent)) return fail(refused("no user presence"));
  return ok();
}

Status check_session(const Site& site, const SessionData& session, Time now) {
  // The moment of expiry itself is already too late, as now must be strictly before it.
  if (!(now < session.expires)) return fail(refused("the ceremony ran out"));
  if (session.rp_id != site.id) return fail(refused("the ceremony was begun at another site"));
  return ok();
}

// Describes a stored credential for the exclude and allow lists. transports is the comma-joined
// text finish_add made; skipping empty pieces turns an empty text into an empty array.
json::object descriptor(const StoredCredential& c) {
  json::array transports;
  for (const std::string& t : split(c.transports, ','))
    if (!t.empty()) transports.emplace_back(t);
  return json::object{{"type", "public-key"}, {"id", b64u(c.id)}, {"transports", transports}};
}

// Leaves user_handle and allowed_ids empty and user_verification at its default. begin_add and
// begin_confirm fill in what they need, while a sign-in does not know the person yet.
Result<SessionData> new_session(const Site& site, Time now) {
  SessionData s;
  s.challenge = TRY(crypto::random_bytes(kChallengeBytes));
  s.rp_id = site.id;
  s.expires = now.add(kCeremonyLifetime);
  return s;
}

// The text-keyed members of the attestation object, each once.
struct Attestation {
  std::string fmt;
  // Borrowed from the CBOR tree, so the Cbor that owns it must outlive the Attestation. The two
  // strings are copies.
  const cbor_item_t* statement = nullptr;
  std::string auth_data;
};

Result<Attestation> read_attestation(const cbor_item_t* map) {
  if (!cbor_isa_map(map)) return fail(refused("the attestation is not a CBOR map"));
  Attestation a;
  // fmt and authData need flags of their own because an empty string is a possible value. For
  // attStmt the pointer itself tells whether it was seen.
  bool seen_fmt = false, seen_auth = false;
  cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    const cbor_item_t* k = pairs[i].key;
    if (!cbor_isa_string(k) || !cbor_string_is_definite(k))
      return fail(refused("an attestation key is not text"));
    std::string_view key(reinterpret_cast<const char*>(cbor_string_handle(k)),
                         cbor_string_length(k));
    const cbor_item_t* v = pairs[i].value;
    // Set by the branches and judged after them, so one message serves all three keys. Keys other
    // than these three are passed over, even when repeated.
    bool twice = false;
    if (key == "fmt") {
      twice = seen_fmt;
      seen_fmt = true;
      if (!cbor_isa_string(v) || !cbor_string_is_definite(v))
        return fail(refused("fmt is not text"));
      a.fmt.assign(reinterpret_cast<const char*>(cbor_string_handle(v)), cbor_string_length(v));
    } else if (key == "attStmt") {
      twice = a.statement != nullptr;
      if (!cbor_isa_map(v)) return fail(refused("attStmt is not a map"));
      a.statement = v;
    } else if (key == "authData") {
      twice = seen_auth;
      seen_auth = true;
      if (!cbor_isa_bytestring(v) || !cbor_bytestring_is_definite(v))
        return fail(refused("authData is not bytes"));
      a.auth_data.assign(reinterpret_cast<const char*>(cbor_bytestring_handle(v)),
                         cbor_bytestring_length(v));
    }
    if (twice) return fail(refused(fmt::format("{} twice in the attestation", key)));
  }
  if (!seen_fmt || !a.statement || !seen_auth)
    return fail(refused("the attestation lacks fmt, attStmt or authData"));
  return a;
}

// An attStmt of the packed format. Without leaf it is a self attestation, signed by the new
// credential key; with leaf the certificate's key signed.
struct Packed {
  std::optional<int64_t> alg;
  std::string sig;
  std::optional<std::string> leaf;
};

// st must be a map, which read_attestation has already checked. Unlike there, an unknown member is
// refused here.
Result<Packed> read_packed(const cbor_item_t* st) {
  Packed p;
  bool seen_sig = false, seen_x5c = false;
  cbor_pair* pairs = cbor_map_handle(st);
  for (size_t i = 0; i < cbor_map_size(st); ++i) {
    const cbor_item_t* k = pairs[i].key;
    const cbor_item_t* v = pairs[i].value;
    if (!cbor_isa_string(k) || !cbor_string_is_definite(k))
      return fail(refused("an attStmt key is not text"));
    std::string_view key(reinterpret_cast<const char*>(cbor_string_handle(k)),
                         cbor_string_length(k));
    if (key == "alg") {
      if (p.alg) return fail(refused("alg twice in attStmt"));
      // The bound keeps the cast below in range. CBOR holds -1 minus the value, so a stored 256
      // becomes -257. Algorithms with a non-negative number are refused.
      if (!cbor_isa_negint(v) || cbor_get_int(v) > 1'000'000) return fail(refused("bad alg"));
      p.alg = -1 - static_cast<int64_t>(cbor_get_int(v));
    } else if (key == "sig") {
      if (seen_sig || !cbor_isa_bytestring(v) || !cbor_bytestring_is_definite(v))
        return fail(refused("bad sig in attStmt"));
      seen_sig = true;
      p.sig.assign(reinterpret_cast<const char*>(cbor_bytestring_handle(v)),
                   cbor_bytestring_length(v));
    } else if (key == "x5c") {
      // The test for an empty array must stand before element 0 is read below.
      if (seen_x5c || !cbor_isa_array(v) || cbor_array_size(v) == 0)
        return fail(refused("bad x5c in attStmt"));
      seen_x5c = true;
      // The first certificate is the one whose key signs; further elements are not looked at.
      const cbor_item_t* leaf = cbor_array_handle(v)[0];
      if (!cbor_isa_bytestring(leaf) || !cbor_bytestring_is_definite(leaf))
        return fail(refused("bad x5c certificate"));
      p.leaf = std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(leaf)),
                           cbor_bytestring_length(leaf));
    } else {
      return fail(refused(fmt::format("unknown attStmt member {}", quote(key))));
    }
  }
  if (!p.alg || !seen_sig) return fail(refused("packed attestation lacks alg or sig"));
  return p;
}

// Whether a response carries a user handle, and its bytes.
Result<std::string> user_handle_of(const json::object& response) {
  const json::value* v = member(response, "userHandle");
  // Absent and null both become an empty string, and the callers decide what that means:
  // finish_sign_in refuses it, finish_confirm fills in the account's handle.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fail(refused("userHandle is not text"));
  auto bytes = crypto::base64url_decode(v->get_string(), crypto::Padding::Unpadded);
  if (!bytes) return fail(refused("userHandle is not base64url"));
  return std::move(*bytes);
}

// Holds client_data and auth_bytes exactly as received, since the signature covers those bytes.
// auth is the parsed view of auth_bytes.
struct Assertion {
  Reply reply;
  std::string client_data;
  std::string auth_bytes;
  AuthData auth;
  std::string signature;
  std::string user_handle;
};

// Decodes and checks the form only. Nothing in the result has been compared with a session, a site
// or a key yet.
Result<Assertion> parse_assertion(std::string_view response) {
  Assertion a;
  a.reply = TRY(parse_reply(response));
  a.client_data = TRY(bytes_member(a.reply.response, "clientDataJSON"));
  a.auth_bytes = TRY(bytes_member(a.reply.response, "authenticatorData"));
  a.signature = TRY(bytes_member(a.reply.response, "signature"));
  a.user_handle = TRY(user_handle_of(a.reply.response));
  a.auth = TRY(parse_auth_data(a.auth_bytes, false));
  return a;
}

// The checks that come after the person's credential is known.
Result<Used> check_assertion(const Site& site, const SessionData& session, const Assertion& a,
                             const Account& account, Time now) {
  // finish_sign_in has already made these three checks before its lookup, but finish_confirm comes
  // here without them, so they must stay.
  TRY(check_session(site, session, now));
  TRY(check_client_data(a.client_data, "webauthn.get", site, session));
  TRY(check_auth_data(a.auth, site));
  auto cred = std::find_if(account.credentials.begin(), account.credentials.end(),
                           [&](const StoredCredential& c) { return c.id == a.reply.raw_id; });
  if (cred == account.credentials.end())
    return fail(refused("the credential is not the account's"));
  // user_handle must be filled in by now: finish_confirm puts the account's own handle there when
  // the reply leaves it out.
  if (!crypto::constant_time_equal(a.user_handle, account.handle))
    return fail(refused("the user handle is not the account's"));
  // Eligibility is fixed when a credential is made, so a reply that differs from the stored value
  // does not match it. The backup state may change and is handed back in Used.
  if (((a.auth.flags & kBackupEligible) != 0) != cred->backup_eligible)
    return fail(refused("backup eligibility changed"));
  auto key = parse_cose_key(cred->public_key);
  if (!key) return fail(refused(key.error().message()));
  // The authenticator signs its own data followed by the SHA-256 of the client data, in this
  // order. That ties the challenge and origin checked above to the signature.
  std::string signed_data = a.auth_bytes + crypto::sha256(a.client_data);
  if (!verify_signature(key->alg, key->key.get(), signed_data, a.signature))
    return fail(refused("the signature does not verify"));
  uint32_t stored = clamp_count(cred->sign_count);
  // The clone warning is raised when the counter fails to grow: stored 5 with a reply of 5 or 0
  // warns, stored 5 with 6 does not. When both are 0 the authenticator keeps no counter, so there
  // is nothing to warn about. The reply is still accepted; the caller decides what to do with the
  // flag.
  Used u{.credential_id = a.reply.raw_id,
         .sign_count = a.auth.count,
         .backup_state = (a.auth.flags & kBackupState) != 0,
         .user_verified = (a.auth.flags & kUserVerified) != 0,
         .clone_warning = !(stored == 0 && a.auth.count == 0) && a.auth.count <= stored};
  return u;
}

}  // namespace

// Brings a stored 64-bit counter into the range of the 32-bit one in authenticator data. -3 gives
// 0 and 2^32 gives 4294967295, where a plain cast would wrap the latter to 0.
uint32_t clamp_count(int64_t stored) {
  if (stored < 1) return 0;
  if (stored > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(stored);
}

Result<Begun> begin_add(const Site& site, const Account& account, Time now) {
  SessionData s = TRY(new_session(site, now));
  // Records whom the ceremony is for.
  s.user_handle = account.handle;
  json::array params;
  for (int64_t alg : kAlgorithms)
    params.push_back(json::object{{"type", "public-key"}, {"alg", alg}});
  json::object o{
      {"rp", json::object{{"name", kDisplayName}, {"id", site.id}}},
      {"user",
       json::object{
           {"name", account.name}, {"displayName", account.name}, {"id", b64u(account.handle)}}},
      {"challenge", b64u(s.challenge)},
      {"pubKeyCredParams", std::move(params)},
      {"timeout", kTimeoutMs},
  };
  // Lists the credentials the person already has, so that an authenticator holding one of them
  // does not make a second.
  if (!account.credentials.empty()) {
    json::array exclude;
    for (const StoredCredential& c : account.credentials) exclude.push_back(descriptor(c));
    o["excludeCredentials"] = std::move(exclude);
  }
  // The key has to be discoverable: begin_sign_in sends no credential ids, so the authenticator
  // must find the account by itself and return its user handle.
  o["authenticatorSelection"] = json::object{
      {"requireResidentKey", true}, {"residentKey", "required"}, {"userVerification", "preferred"}};
  // Asks for no attestation, yet finish_add also accepts the packed format, should one be sent
  // anyway.
  o["attestation"] = "none";
  return Begun{json::serialize(o), std::move(s)};
}

// Checks run from the outside in: the reply, the session, the client data, the attestation object,
// then the authenticator data within it. Only a reply that passes them all gives a Created, which
// the caller stores.
Result<Created> finish_add(const Site& site, const SessionData& session, std::string_view response,
                           Time now) {
  Reply r = TRY(parse_reply(response));
  TRY(check_session(site, session, now));
  std::string client_data = TRY(bytes_member(r.response, "clientDataJSON"));
  TRY(check_client_data(client_data, "webauthn.create", site, session));
  std::string object = TRY(bytes_member(r.response, "attestationObject"));
  // Measured before cbor_load, so that libcbor never allocates for a length the input does not
  // have.
  auto len = cbor_item_length(object);
  if (!len) return fail(refused(len.error().message()));
  if (*len != object.size()) return fail(refused("bytes after the attestation object"));
  cbor_load_result res{};
  // Must stay alive until the end, since att.statement points into it.
  Cbor item(cbor_load(reinterpret_cast<cbor_data>(object.data()), object.size(), &res));
  if (!item || res.error.code != CBOR_ERR_NONE || res.read != object.size())
    return fail(refused("the attestation object is not CBOR"));
  Attestation att = TRY(read_attestation(item.get()));
  AuthData a = TRY(parse_auth_data(att.auth_data, true));
  TRY(check_auth_data(a, site));
  // rawId stands outside the authenticator data, so it has to match the id inside before either is
  // used.
  if (a.credential_id != r.raw_id) return fail(refused("the attested credential id is not rawId"));
  // Parsed now so that a key the server cannot use is refused at registration and not at the first
  // sign-in. The self attestation below needs it too.
  auto key = parse_cose_key(a.public_key);
  if (!key) return fail(refused(key.error().message()));

  Created c{.credential_id = a.credential_id,
            .public_key = a.public_key,
            .aaguid = a.aaguid,
            .sign_count = a.count,
            .backup_eligible = (a.flags & kBackupEligible) != 0,
            .backup_state = (a.flags & kBackupState) != 0,
            .user_verified = (a.flags & kUserVerified) != 0};
  if (att.fmt == "none") {
    // The none format has no signature, so a statement with members contradicts it.
    if (cbor_map_size(att.statement) != 0) return fail(refused("attStmt of none is not empty"));
    c.attestation_type = "none";
  } else if (att.fmt == "packed") {
    Packed p = TRY(read_packed(att.statement));
    std::string signed_data = att.auth_data + crypto::sha256(client_data);
    if (p.leaf) {
      const auto* der = reinterpret_cast<const unsigned char*>(p.leaf->data());
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          d2i_X509(nullptr, &der, static_cast<long>(p.leaf->size())), X509_free);
      // d2i_X509 moves der past what it read. If der does not end exactly at the end of the bytes,
      // something follows the certificate.
      if (!cert || der != reinterpret_cast<const unsigned char*>(p.leaf->data()) + p.leaf->size())
        return fail(refused("the attestation certificate does not parse"));
      // Borrowed from cert, so it must not be freed. It is null when the certificate's key cannot
      // be read, and verify_signature then answers false.
      EVP_PKEY* leaf_key = X509_get0_pubkey(cert.get());
      if (!verify_signature(*p.alg, leaf_key, signed_data, p.sig))
        return fail(refused("the attestation signature does not verify"));
      c.attestation_type = "basic";
    } else {
      // A self attestation is signed by the new key itself, so the algorithm it names has to be
      // the one in that key.
      if (*p.alg != key->alg) return fail(refused("self attestation alg is not the key's"));
      if (!verify_signature(key->alg, key->key.get(), signed_data, p.sig))
        return fail(refused("the self attestation signature does not verify"));
      c.attestation_type = "self";
    }
  } else {
    return fail(refused(fmt::format("attestation format {} is not supported", quote(att.fmt))));
  }
  // transports are hints outside the signed data, so unsuitable names are dropped without refusing
  // the reply. A name with a comma would split in two when descriptor reads the text back. The
  // list usb, \"a,b\" and an empty name leaves just usb; at most eight names of up to 32
  // characters are kept.
  if (const json::value* t = member(r.response, "transports"); t && t->is_array()) {
    std::vector<std::string> names;
    for (const json::value& v : t->get_array())
      if (v.is_string() && !v.get_string().empty() && v.get_string().size() <= 32 &&
          v.get_string().find(',') == boost::json::string::npos && names.size() < 8)
        names.emplace_back(v.get_string());
    c.transports = join(names, ",");
  }
  return c;
}

// Takes no account: the options have no allowCredentials, and the person becomes known only from
// the user handle in the reply.
Result<Begun> begin_sign_in(const Site& site, Time now) {
  SessionData s = TRY(new_session(site, now));
  json::object o{{"challenge", b64u(s.challenge)},
                 {"timeout", kTimeoutMs},
                 {"rpId", site.id},
                 {"userVerification", "preferred"}};
  return Begun{json::serialize(o), std::move(s)};
}

Result<SignedIn> finish_sign_in(const Site& site, const SessionData& session,
                                std::string_view response, const Lookup& lookup, Time now) {
  Assertion a = TRY(parse_assertion(response));
  // Without a list of allowed credentials, the handle is what names the person, so here it is
  // required.
  if (a.user_handle.empty()) return fail(refused("the reply names no user handle"));
  // Cheap checks first, so a reply for another ceremony never reaches the
  // database.
  TRY(check_session(site, session, now));
  TRY(check_client_data(a.client_data, "webauthn.get", site, session));
  TRY(check_auth_data(a.auth, site));
  // An error from lookup becomes a refusal carrying its message, whatever its original kind.
  auto account = lookup(a.reply.raw_id, a.user_handle);
  if (!account) return fail(refused(account.error().message()));
  // Has to run before account is moved out below, because it reads the account. The Used it
  // returns holds its own copy of the credential id.
  Used u = TRY(check_assertion(site, session, a, *account, now));
  return SignedIn{std::move(*account), std::move(u)};
}

Result<Begun> begin_confirm(const Site& site, const Account& account, Time now) {
  SessionData s = TRY(new_session(site, now));
  s.user_handle = account.handle;
  // Both the option sent to the browser and this field ask for verification. The field is the one
  // that counts, as finish_confirm tests the reply against it.
  s.user_verification = UserVerification::Required;
  json::array allow;
  for (const StoredCredential& c : account.credentials) {
    allow.push_back(descriptor(c));
    // Remembers the raw ids for finish_confirm. For an account without credentials the list stays
    // empty, and every reply is then refused.
    s.allowed_ids.push_back(c.id);
  }
  json::object o{{"challenge", b64u(s.challenge)},
                 {"timeout", kTimeoutMs},
                 {"rpId", site.id},
                 {"allowCredentials", std::move(allow)},
                 {"userVerification", "required"}};
  return Begun{json::serialize(o), std::move(s)};
}

Result<Used> finish_confirm(const Site& site, const Account& account, const SessionData& session,
                            std::string_view response, Time now) {
  Assertion a = TRY(parse_assertion(response));
  // This has an error kind of its own, so a caller can tell an unverified user from a bad reply.
  // The flag is not proven yet at this point; check_assertion later verifies the signature over
  // the bytes it came from.
  if (session.user_verification == UserVerification::Required && !(a.auth.flags & kUserVerified))
    return fail(kNotVerified);
  if (std::find(session.allowed_ids.begin(), session.allowed_ids.end(), a.reply.raw_id) ==
      session.allowed_ids.end())
    return fail(refused("the credential is not one the ceremony allowed"));
  // Ties the account passed in now to the one begin_confirm recorded, so a session begun for one
  // person cannot confirm another.
  if (!crypto::constant_time_equal(account.handle, session.user_handle))
    return fail(refused("the ceremony was begun for another person"));
  // A confirmation may leave the handle out; one that names it must name
  // this person.
  if (a.user_handle.empty()) a.user_handle = account.handle;
  return check_assertion(site, session, a, account, now);
}

// Reads the credential id without checking session, origin or signature, so the result is only
// what the reply claims. An empty string means the reply did not parse, since parse_reply refuses
// an empty id.
std::string credential_id_of(std::string_view response) {
  auto r = parse_reply(response);
  if (!r) return {};
  return std::move(r->raw_id);
}

}  // namespace vc::passkey
