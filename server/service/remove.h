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

}  // namespace vc::service
