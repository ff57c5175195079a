// The rules a new account's name and password must meet, as the sentences a
// person sees when they do not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::auth {

inline constexpr size_t kMaxNameCodePoints = 64;
inline constexpr size_t kMinPasswordCodePoints = 8;

// The name trimmed of surrounding Unicode white space, or Invalid "name must
// be 1-64 characters" when that leaves none or more than 64 code points.
Result<std::string> account_name(std::string_view raw);
// Invalid "password must be at least 8 characters" for fewer code points. The
// message never contains the password.
Status check_password_length(std::string_view password);

// s without surrounding Unicode white space.
std::string_view trim_unicode_space(std::string_view s);

// Unicode code points in s; each byte of an invalid UTF-8 sequence counts as one.
size_t count_code_points(std::string_view s);

}  // namespace vc::auth
