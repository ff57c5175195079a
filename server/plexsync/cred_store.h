// The Plex grants: each connection's device key seed and client identifier
// in a small private file of its own (plex-credentials/<ref>.json, 0600, in
// a 0700 folder the server's own user owns), written whole or not at all.
// No Plex token is ever stored; the connection row names only the file.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "plex/secrets.h"

namespace vc::plexsync {

inline const Sentinel kErrCredentialUnavailable{ErrorKind::NotFound,
                                                "plexsync: credential unavailable"};

// Exactly 32 lower-case hex digits.
bool valid_ref(std::string_view ref);

struct Grant {
  std::string client_identifier;
  plex::DeviceKey key;
};

class CredStore {
 public:
  // Creates and protects the folder (its parents too); an error when it
  // cannot be made the server user's alone.
  static Result<CredStore> open(std::string dir);

  const std::string& dir() const { return dir_; }

  // A new grant under a new reference: written as ".<ref>.tmp" (created
  // exclusively, 0600), flushed, renamed and the folder flushed.
  Result<std::string> put(std::string_view client_identifier, const plex::DeviceKey& key) const;
  // Every failure is the one kErrCredentialUnavailable.
  Result<Grant> get(std::string_view ref) const;
  // A file already gone is no error; an invalid reference removes nothing.
  Status remove(std::string_view ref) const;
  // Removes regular files at least min_age old: grants no reference in keep
  // names, and ".….tmp" leftovers. How many went.
  Result<int64_t> reconcile(const std::set<std::string>& keep, Duration min_age, Time now) const;

 private:
  explicit CredStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace vc::plexsync
