// Removing a folder the service wrote, as root: a symbolic link is removed,
// never followed (a linked folder given is refused), and nothing on
// another file system is entered, so a planted link or mount cannot make
// the removal reach outside the folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::service {

// Empties dir except the entry named keep (compared without case; empty
// keeps nothing, and then dir itself goes too). A missing dir is no error;
// the entries that could not be removed are reported one per line.
Status force_remove_all(const std::string& dir, std::string_view keep);

// Removes every entry of dir but one named exactly "Logs"; removal errors
// are passed over, only a folder that cannot be opened is an error.
Status remove_server_data(const std::string& dir);
// The clean-up of a user's old data folder after a move into the service:
// remove_server_data when dir is given and holds vellumcast.db, else
// nothing.
Status cleanup(const std::string& dir);

}  // namespace vc::service
