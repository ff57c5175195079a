// File paths as text. Stored paths use the platform's separator; every rule
// that depends on it (a folder's key range in SQL, prefix rewrites, joining)
// takes the separator as a parameter so it holds for "/" and "\" alike.
#pragma once

#include <string>
#include <string_view>

namespace vc::path {

inline constexpr char kSep = '/';

std::string join(std::string_view a, std::string_view b, char sep = kSep);
// Lexical clean-up: repeated separators folded, "." dropped, ".." resolved
// where it can be, no trailing separator (except the root).
std::string clean(std::string_view p, char sep = kSep);
std::string_view base(std::string_view p, char sep = kSep);
std::string_view dir(std::string_view p, char sep = kSep);
// ".mkv" for "a/b.mkv"; empty when the last element has no dot.
std::string_view ext(std::string_view p, char sep = kSep);
std::string_view stem(std::string_view p, char sep = kSep);

// Every path strictly inside folder sorts in [range_start, range_end): the
// folder plus the separator, up to the folder plus the character after the
// separator ('/' → '0', '\' → ']'). A sibling whose name merely extends the
// folder's ("/m/AB" beside "/m/A") sorts outside.
std::string range_start(std::string_view folder, char sep = kSep);
std::string range_end(std::string_view folder, char sep = kSep);

// True when p is folder itself or lies inside it.
bool is_within(std::string_view p, std::string_view folder, char sep = kSep);

// Replaces a leading old_prefix folder by new_prefix; p must be within it.
std::string rebase(std::string_view p, std::string_view old_prefix, std::string_view new_prefix,
                   char sep = kSep);

}  // namespace vc::path
