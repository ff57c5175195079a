// The sign-in status every client reads first, and its bot-check part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/accounts/account_records.h"
#include "api/frame/schema.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::api {

// The bot check that sign-in has to pass. The status carries one only while a provider is active,
// so a missing value means there is no check to show.
struct ChallengeStatus {
  std::string provider;
  std::string site_key;
  static constexpr FieldRule api_fields[] = {
      {.member = "provider",
       .doc = "turnstile (Cloudflare Turnstile) or recaptcha (Google reCAPTCHA's \"I'm not a "
              "robot\" checkbox). A plain string: a client that doesn't know the value can't "
              "show the check."},
      {.member = "site_key", .doc = "The site key to render the provider's widget with."},
  };
};
// Boost.Describe knows only the members named here, so a new field has to be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(ChallengeStatus, (), (provider, site_key))

struct AuthStatus {
  // This and admin_allowed are missing from json_options, so they are sent even when false and a
  // client can rely on finding them.
  bool setup_required = false;
  // Empty for an anonymous request. The fields about a person or their confirmation then keep
  // their defaults too.
  std::optional<User> user;
  // Starts as whether the request's network is trusted, and for a signed-in admin is replaced by
  // the result of the admin rules.
  bool admin_allowed = false;
  // Stays empty unless a signed-in admin is refused; it then gives the reason, "network" or
  // "https".
  std::string admin_limit;
  // No value means that the caller is not a signed-in admin, which is different from false, an
  // admin on a network that isn't trusted.
  std::optional<bool> on_admin_network;
  // Taken from the same confirmation as confirmed_until, but filled only for admins.
  std::optional<Time> admin_confirmed_until;
  // Repeats the site key in challenge when the provider is "turnstile". With "recaptcha" it stays
  // empty and only challenge is filled.
  std::string turnstile_site_key;
  std::optional<ChallengeStatus> challenge;
  // Tells whether anyone has a passkey for this address, so it can be true for an anonymous
  // request. passkeys_on is the server's switch, and passkeys_here counts the caller's own.
  bool passkeys = false;
  // Zero is left out of the JSON, so a client reads a missing count as none.
  int64_t passkeys_here = 0;
  bool passkeys_on = false;
  bool restore_keys = false;
  std::optional<Time> confirmed_until;
  // Set together with confirmed_until, from one confirmation, so the two are either both filled or
  // both empty.
  std::string confirmed_with;
  // A field left out when empty must also be marked optional in api_fields. The two lists name the
  // same twelve fields and have to change together.
  static constexpr json::FieldOption json_options[] = {
      {"user", json::kOmitEmpty},
      {"admin_limit", json::kOmitEmpty},
      {"on_admin_network", json::kOmitEmpty},
      {"admin_confirmed_until", json::kOmitEmpty},
      {"turnstile_site_key", json::kOmitEmpty},
      {"challenge", json::kOmitEmpty},
      {"passkeys", json::kOmitEmpty},
      {"passkeys_here", json::kOmitEmpty},
      {"passkeys_on", json::kOmitEmpty},
      {"restore_keys", json::kOmitEmpty},
      {"confirmed_until", json::kOmitEmpty},
      {"confirmed_with", json::kOmitEmpty},
  };
  // The rules refer to members by their C++ names, so renaming a field means changing it here, in
  // json_options and in the describe list.
  static constexpr FieldRule api_fields[] = {
      {.member = "setup_required", .doc = "True until the first admin account is created."},
      {.member = "user", .optional = true, .doc = "The signed-in user, if any."},
      {.member = "admin_allowed",
       .doc = "Whether this signed-in admin may administer here; for others, whether first-run "
              "setup works on this network."},
      {.member = "admin_limit",
       .optional = true,
       .one_of = "network|https",
       .doc = "For a signed-in admin who may not administer here: network while remote admin "
              "is off, https while it is on (admin work away from home needs HTTPS)."},
      {.member = "on_admin_network",
       .optional = true,
       .doc = "For a signed-in admin only: whether this client is on a trusted network."},
      {.member = "admin_confirmed_until",
       .optional = true,
       .doc = "For a signed-in admin who entered their password again (confirmPassword) on "
              "this sign-in: when that confirmation runs out. Absent when there is none."},
      {.member = "turnstile_site_key",
       .optional = true,
       .doc = "Set while password sign-in and setup need a Cloudflare Turnstile token: render "
              "the widget with this site key and send its token as turnstileToken (or "
              "challengeToken). Absent while another check is on; see challenge."},
      {.member = "challenge", .optional = true},
      {.member = "passkeys",
       .optional = true,
       .doc = "Someone has a passkey for the address this request came to, so the sign-in page "
              "offers passkeys. Absent on older servers and while passkeys are off."},
      {.member = "passkeys_here",
       .optional = true,
       .doc = "For a signed-in person: how many of their passkeys work at this address. Absent "
              "when none."},
      {.member = "passkeys_on",
       .optional = true,
       .doc = "Passkeys are on on this server (config's auth.passkeys.disabled is not set), so "
              "Settings offers them. Absent on older servers and while they are off."},
      {.member = "restore_keys",
       .optional = true,
       .doc = "The Android app may enrol its restore key here and sign in with it on a new "
              "phone (an admin's switch, on by default). Absent while it is off, and on servers "
              "below API level 46."},
      {.member = "confirmed_until",
       .optional = true,
       .doc = "For anyone signed in who confirmed it's them on this sign-in (confirmPassword or "
              "confirmPasskey): when that runs out."},
      {.member = "confirmed_with",
       .optional = true,
       .one_of = "password|passkey",
       .doc = "How confirmedUntil's confirmation was made. A passkey's lets changePassword go "
              "without the current password."},
  };
};
BOOST_DESCRIBE_STRUCT(AuthStatus, (),
                      (setup_required, user, admin_allowed, admin_limit, on_admin_network,
                       admin_confirmed_until, turnstile_site_key, challenge, passkeys,
                       passkeys_here, passkeys_on, restore_keys, confirmed_until, confirmed_with))

}  // namespace vc::api
