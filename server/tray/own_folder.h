// A folder of the tray's own in the temporary folder (its icons), named
// <prefix><random> and held by a lock on a file inside it for as long as
// its owner lives. A tray ended by SIGKILL cannot remove its folder, but
// its lock goes with it, so a later start tells the folder left behind
// from one a live tray still uses and removes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vc::tray {

class OwnFolder {
 public:
  // A fresh folder <tmp>/<prefix>XXXXXX, the user's alone, already locked.
  static Result<std::unique_ptr<OwnFolder>> create(const std::string& tmp, std::string_view prefix);
  ~OwnFolder();  // removes the folder and what it holds
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  const std::string& path() const { return dir_; }

 private:
  OwnFolder(std::string dir, io::Fd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  std::string dir_;
  io::Fd lock_;
};

// Removes the folders in tmp named <prefix>… that belong to this user and
// that no live tray holds (also those of a tray that kept no lock);
// answers how many went. Links, other users' folders and plain files are
// left alone.
int remove_stale_folders(const std::string& tmp, std::string_view prefix);

}  // namespace vc::tray
