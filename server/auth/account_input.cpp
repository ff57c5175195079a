#include "auth/account_input.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "base/text.h"

namespace vc::auth {
namespace {

// The code point at the start of s and its length in bytes; an invalid
// sequence is one byte long and has no code point.
struct Decoded {
  int32_t cp;
  size_t len;
};

Decoded decode_first(std::string_view s) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

bool starts_with_space(std::string_view s) {
  auto d = decode_first(s);
  return d.cp >= 0 && is_unicode_space(static_cast<char32_t>(d.cp));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty() && starts_with_space(s)) s.remove_prefix(decode_first(s).len);
  // From the end: find where the last character starts, then test it.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    auto last = s.substr(start);
    if (decode_first(last).len != last.size() || !starts_with_space(last)) break;
    s.remove_suffix(last.size());
  }
  return s;
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decode_first(s).len);
    ++n;
  }
  return n;
}

Result<std::string> account_name(std::string_view raw) {
  std::string_view name = trim_unicode_space(raw);
  size_t n = count_code_points(name);
  if (n == 0 || n > kMaxNameCodePoints)
    return fail(Error::invalid(fmt::format("name must be 1-{} characters", kMaxNameCodePoints)));
  return std::string(name);
}

Status check_password_length(std::string_view password) {
  if (count_code_points(password) < kMinPasswordCodePoints)
    return fail(Error::invalid(
        fmt::format("password must be at least {} characters", kMinPasswordCodePoints)));
  return ok();
}

}  // namespace vc::auth
