// Long file paths: the extended-length form of a path that is too long for
// the classic Windows path limit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::winpath {

// The path to hand to the platform's file calls.
//
// NOTE: Linux has no classic path-length limit and no extended-length prefix;
// a "\\?\" prefix would only make the path unreadable here, so on this
// platform Extended returns the path unchanged. ExtendedWindows holds the
// rule for Windows-style paths.
Result<std::string> extended(std::string_view path);

// The rule over Windows-style path text, with the current folder given (an
// absolute Windows path such as "C:\media" or "\\nas\share\tv"):
// a path that already has the "\\?\" or "\\.\" prefix stays as it is; one
// whose absolute form is 248 UTF-8 bytes or longer comes back as "\\?\"
// plus that form ("\\?\UNC\" for a network share); a shorter one comes back
// as it was given, relative or not.
Result<std::string> extended_windows(std::string_view path, std::string_view current_folder);

// The absolute, cleaned form of a Windows-style path against the current
// folder ("/" read as "\", "." dropped, ".." resolved, repeated separators
// folded). Fails when the path is relative and the folder is not absolute.
Result<std::string> abs_windows(std::string_view path, std::string_view current_folder);

}  // namespace vc::winpath
