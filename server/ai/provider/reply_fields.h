// Reading the few fields a provider's reply is looked at for: a value found
// by its path of object keys, or a default when any step is missing or of
// another type (providers add and drop fields; none of these is fatal).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vc::ai {

inline const json::value* field_at(const json::value& v,
                                   std::initializer_list<std::string_view> path) {
  const json::value* cur = &v;
  for (std::string_view k : path) {
    const json::object* o = cur->if_object();
    if (!o) return nullptr;
    cur = o->if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

inline std::string text_at(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* x = field_at(v, path);
  return x && x->is_string() ? std::string(x->as_string()) : std::string();
}

inline bool flag_at(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* x = field_at(v, path);
  return x && x->is_bool() && x->as_bool();
}

// A token or time count: any JSON number, cut toward zero.
inline int64_t count_at(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* x = field_at(v, path);
  if (!x) return 0;
  if (x->is_int64()) return x->as_int64();
  if (x->is_uint64()) return static_cast<int64_t>(x->as_uint64());
  if (x->is_double()) return static_cast<int64_t>(x->as_double());
  return 0;
}

}  // namespace vc::ai
