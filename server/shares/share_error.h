// Share paths and what went wrong with one share: the kinds the admin API
// passes on, the words each gives, and how a system failure is classified.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::shares {

// The kinds of share failure (plain strings: clients ignore ones they don't know).
inline constexpr std::string_view kSignIn = "sign-in";   // the server's own account was not let in
inline constexpr std::string_view kRefused = "refused";  // the kept user or password was refused
inline constexpr std::string_view kOffline = "offline";  // the computer did not answer
inline constexpr std::string_view kNoShare = "no-share";
inline constexpr std::string_view kConflict = "conflict";  // signed in there as another user
inline constexpr std::string_view kOther = "other";

// What went wrong with one share. User is the sign-in that was tried ("" when
// none is kept); err the underlying failure, when there is one.
struct ShareError {
  std::string kind;
  std::string host;
  std::string share;
  std::string user;
  std::optional<Error> err;

  // The failure in words, by kind.
  std::string text() const;
};

// The server's error for a share failure: its text is the failure's, and
// share_error() finds the record again through wrapping.
Error to_error(ShareError e);
const ShareError* share_error(const Error& e);

// The host and share of a \\computer\share path ("/" counts as "\"), as
// written; none for any other path (a bare computer, \\?\ and \\.\ forms).
struct ShareName {
  std::string host;
  std::string share;
};
std::optional<ShareName> split(std::string_view path);

// The keys of the keeper's maps: the host lower-cased, and \\host\share in
// Unicode lower case.
std::string host_key(std::string_view host);
std::string share_key(std::string_view host, std::string_view share);

// The Windows code a failure carries, looking through share errors and
// wrapping; an access-denied failure without one counts as code 5.
std::optional<uint32_t> failure_code(const Error& failure);
// The kind a failure gives, with or without a kept sign-in for the host.
std::string kind_of(const Error& failure, bool signed_in);
// Whether the failure carries a code of a computer that did not answer.
bool offline(const Error& failure);

// "D:" for a path that begins with a drive letter; "" otherwise.
std::string drive_letter(std::string_view path);

}  // namespace vc::shares
