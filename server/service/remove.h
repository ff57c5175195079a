// Removing a folder the service wrote, as root: a symbolic link is removed,
// never followed (a linked folder given is refused), and nothing on
// another file system is entered, so a planted link or mount cannot make
// the removal reach outside the folder.
#pragma once

#include <set>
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

// The entries under dir as paths relative to it, taken before a copy so a
// rollback can tell what was there already. Links are listed, never
// entered; nothing on another file system is entered.
using Tree = std::set<std::string, std::less<>>;
Tree list_tree(const std::string& dir);
// Removes what lies under dir and is not in before (a top-level entry
// named exactly keep stays), so a rollback takes away what the copy
// and the service made and never what an admin or a user had there. The
// same rules as force_remove_all: links removed, never followed.
Status remove_new(const std::string& dir, const Tree& before, std::string_view keep);

}  // namespace vc::service
