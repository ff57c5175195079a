// The AI key store: one file per key in a folder of the data directory
// that only the server's account can open (0700, files 0600, owner
// checked). The database keeps a key's record and the file's id, never the
// key. Files are written once under a temporary name and renamed, so a
// reader never sees half a key. The store knows nothing of providers or
// people and holds no lock: ids are 128 random bits.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ai/keystore/secret.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::ai {

// The one error of Get, whatever the cause.
inline const Sentinel kErrKeyUnavailable{ErrorKind::NotFound, "keystore: key unavailable"};

class KeyStore {
 public:
  // Makes the folder (with missing parents) and narrows it to the server's
  // account.
  static Result<std::unique_ptr<KeyStore>> open(std::string folder);

  const std::string& folder() const { return dir_; }

  // Writes the key to a new file; its id (32 lower-case hex digits).
  Result<std::string> put(const Secret& key) const;
  // The key of that id, or kErrKeyUnavailable for any failure (a bad id is
  // refused before the file system is asked).
  Result<Secret> get(std::string_view id) const;
  // Deletes the key's file; a bad id or a missing file is no error.
  vc::Status remove(std::string_view id) const;
  // Deletes key files no record names and left-over temporary files, each
  // last changed at least min_age before now; the number deleted.
  Result<int> reconcile(const std::set<std::string>& named, Duration min_age, Time now) const;

  // Whether id is 32 lower-case hexadecimal characters.
  static bool valid_id(std::string_view id);

 private:
  explicit KeyStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace vc::ai
