// JSON for records: a record is declared once, as a struct described with
// BOOST_DESCRIBE_STRUCT, and that declaration drives encoding and decoding.
//
//   struct Library {
//     int64_t id = 0;
//     std::string name;
//     std::optional<std::string> last_scanned_at;  // null when absent
//   };
//   BOOST_DESCRIBE_STRUCT(Library, (), (id, name, last_scanned_at))
//
// Keys are the member names (a trailing underscore is dropped, for names that
// are C++ keywords), in declaration order. Optional per-field facts live in
// the struct too, as `static constexpr vc::json::FieldOption json_options[]`
// ({"member", flags, "otherKey"}). Values: bool, integers, double, strings,
// std::optional (null), vectors (never null: empty is []), string-keyed maps
// (keys sorted), described structs and enums (by enumerator name), vc::Time
// (RFC 3339 with nanoseconds), vc::Duration (integer nanoseconds) and
// boost::json::value as it is. Decoding null into a field that is not
// optional leaves the field as it is; missing keys do the same. Other types join in by defining, in
// their own namespace, `boost::json::value vc_to_json(const T&)` and `vc::Status vc_from_json(const
// boost::json::value&, T&)`.
//
// Objects keep insertion order and the writer is ours, so the same record
// always gives the same bytes (stored texts are compared byte for byte).
#pragma once

#include <boost/describe.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vc::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

enum FieldFlags : unsigned {
  kOmitEmpty = 1u << 0,  // leave the key out when the value is empty/false/0/absent
  kSecret = 1u << 1,     // never echoed back in errors or logs
  // Always written, yet a request body may leave it out (the member then
  // keeps its default); only the API's decoding and schema read it.
  kNotRequired = 1u << 2,
};

struct FieldOption {
  std::string_view member;
  unsigned flags = 0;
  std::string_view key = {};  // JSON key when it differs from the member name
};

// How a record's JSON keys derive from its member names. A kind of record
// declares its rule once, in the namespace that holds its records:
//
//   constexpr vc::json::KeyCase json_key_case(const void*) { return vc::json::KeyCase::LowerCamel;
//   }
//
// (found by argument-dependent lookup; records in an unnamed namespace need
// their own line). A single record may instead hold
// `static constexpr vc::json::KeyCase json_keys = ...;`. Without either, the
// key is the member name. A json_options key overrides the rule.
enum class KeyCase { AsIs, LowerCamel };
struct AnyRecord {
  template <class T>
  constexpr AnyRecord(const T*) {}
};
constexpr KeyCase json_key_case(AnyRecord) {
  return KeyCase::AsIs;
}

// Parses text into a value tree ("json: …" errors with the parser's reason).
Result<value> parse(std::string_view text);
// Compact form, no spaces.
std::string serialize(const value& v);
// Indented by `indent` spaces per level, ": " after keys.
std::string serialize_indented(const value& v, int indent = 2);

// How a decode matches keys. Exact is the API's own rule. AnyCase is for
// peers that spell keys as they like (the media apps): a key missing as
// written is looked for without regard to ASCII letter case. Either way
// unknown keys are ignored and missing ones leave the field as it is.
enum class Keys { Exact, AnyCase };
struct DecodeOptions {
  Keys keys = Keys::Exact;
};
inline constexpr DecodeOptions kLenient{.keys = Keys::AnyCase};

template <class T>
value to_value(const T& v);
template <class T>
Status from_value(const value& v, T& out, const DecodeOptions& opts = {});

template <class T>
std::string encode(const T& v) {
  return serialize(to_value(v));
}
template <class T>
Result<T> decode(std::string_view text, const DecodeOptions& opts = {}) {
  auto v = TRY(parse(text));
  T out{};
  TRY(from_value(v, out, opts));
  return out;
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasCustom = requires(const T& t, const value& v, T& o) {
  { vc_to_json(t) } -> std::convertible_to<value>;
  { vc_from_json(v, o) } -> std::same_as<Status>;
};

template <class T>
concept HasOptions = requires {
  T::json_options;
};

inline std::string_view member_key(std::string_view name) {
  if (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
}

template <class T>
constexpr const FieldOption* find_option(std::string_view member) {
  if constexpr (HasOptions<T>) {
    for (const auto& o : T::json_options)
      if (o.member == member) return &o;
  }
  return nullptr;
}

template <class T>
constexpr KeyCase key_case_of() {
  if constexpr (requires { T::json_keys; })
    return T::json_keys;
  else
    return json_key_case(static_cast<const T*>(nullptr));
}

// The member name under a rule ("tmdb_id" is "tmdbId" in lower camel case);
// a trailing underscore (names that are keywords) is dropped.
std::string apply_key_case(KeyCase c, std::string_view member);
// An enumerator's text: its name with a lower-case first letter ("Movie" is
// "movie").
std::string enum_text(std::string_view enumerator);

// The JSON key of the member that descriptor D describes, worked out once.
template <class T, class D>
std::string_view wire_key() {
  static const std::string key = [] {
    const FieldOption* opt = find_option<T>(D::name);
    if (opt && !opt->key.empty()) return std::string(opt->key);
    return apply_key_case(key_case_of<T>(), D::name);
  }();
  return key;
}

// Whether every json_options entry of T names a public member T describes:
// an entry for a misspelt member would compile and never apply.
template <class T>
constexpr bool options_name_members() {
  if constexpr (HasOptions<T> && boost::describe::has_describe_members<T>::value) {
    for (const auto& o : T::json_options) {
      bool found = false;
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
          [&](auto d) { found = found || o.member == std::string_view(d.name); });
      if (!found) return false;
    }
  }
  return true;
}

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, value>)
    return v.is_null();
  else if constexpr (std::is_same_v<T, Duration>)
    return v.count() == 0;
  else
    return false;
}

Error type_error(std::string_view want, const value& got);
// The first member of o whose key equals key without regard to ASCII case.
const value* find_any_case(const object& o, std::string_view key);

}  // namespace detail

template <class T>
value to_value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, value>) {
    return v;
  } else if constexpr (std::is_same_v<U, object> || std::is_same_v<U, array>) {
    return value(v);
  } else if constexpr (detail::HasCustom<U>) {
    return vc_to_json(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return value(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return value(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Time>) {
    return value(format_rfc3339_nano(v));
  } else if constexpr (std::is_same_v<U, Duration>) {
    return value(static_cast<int64_t>(v.count()));
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!v) return value(nullptr);
    return to_value(*v);
  } else if constexpr (detail::IsVector<U>::value) {
    array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_value(e));
    return a;
  } else if constexpr (detail::IsStringMap<U>::value) {
    object o;
    for (const auto& [k, e] : v) o.emplace(k, to_value(e));
    return o;
  } else if constexpr (std::is_enum_v<U>) {
    static_assert(boost::describe::has_describe_enumerators<U>::value,
                  "enums need BOOST_DESCRIBE_ENUM to map to JSON");
    const char* name = nullptr;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>([&](auto d) {
      if (d.value == v) name = d.name;
    });
    return name ? value(detail::enum_text(name)) : value(static_cast<int64_t>(v));
  } else {
    static_assert(boost::describe::has_describe_members<U>::value,
                  "records need BOOST_DESCRIBE_STRUCT to map to JSON");
    static_assert(detail::options_name_members<U>(),
                  "a json_options entry names a member the record does not describe");
    object o;
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>(
        [&](auto d) {
          const auto& field = v.*d.pointer;
          const FieldOption* opt = detail::find_option<U>(d.name);
          if (opt && (opt->flags & kOmitEmpty) && detail::is_empty_value(field)) return;
          o.emplace(detail::wire_key<U, decltype(d)>(), to_value(field));
        });
    return o;
  }
}

template <class T>
Status from_value(const value& v, T& out, const DecodeOptions& opts) {
  using U = std::remove_cvref_t<T>;
  if constexpr (!std::is_same_v<U, value> && !detail::HasCustom<U> &&
                !detail::IsOptional<U>::value) {
    // Peers send null for "no value"; a field that cannot be absent keeps
    // the value it has.
    if (v.is_null()) return ok();
  }
  if constexpr (std::is_same_v<U, value>) {
    out = v;
    return ok();
  } else if constexpr (detail::HasCustom<U>) {
    return vc_from_json(v, out);
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!v.is_bool()) return fail(detail::type_error("bool", v));
    out = v.get_bool();
    return ok();
  } else if constexpr (std::is_integral_v<U>) {
    if (v.is_int64()) {
      int64_t n = v.get_int64();
      if constexpr (std::is_unsigned_v<U>) {
        if (n < 0) return fail(detail::type_error("unsigned number", v));
      }
      if (!std::in_range<U>(n)) return fail(detail::type_error("number in range", v));
      out = static_cast<U>(n);
      return ok();
    }
    if (v.is_uint64()) {
      uint64_t n = v.get_uint64();
      if (!std::in_range<U>(n)) return fail(detail::type_error("number in range", v));
      out = static_cast<U>(n);
      return ok();
    }
    if (v.is_double()) {
      const double d = v.get_double();
      // Compared before it is cast: a double outside int64's range (1e308,
      // 2^64) or not a number cannot be cast at all. -2^63 is exact, and
      // 2^63 the first double above the range.
      constexpr double kLow = -9223372036854775808.0, kPastHigh = 9223372036854775808.0;
      if (!(d >= kLow && d < kPastHigh)) return fail(detail::type_error("integer", v));
      const auto n = static_cast<int64_t>(d);
      if (d != static_cast<double>(n) || !std::in_range<U>(n))
        return fail(detail::type_error("integer", v));
      out = static_cast<U>(n);
      return ok();
    }
    return fail(detail::type_error("number", v));
  } else if constexpr (std::is_floating_point_v<U>) {
    if (v.is_double())
      out = static_cast<U>(v.get_double());
    else if (v.is_int64())
      out = static_cast<U>(v.get_int64());
    else if (v.is_uint64())
      out = static_cast<U>(v.get_uint64());
    else
      return fail(detail::type_error("number", v));
    return ok();
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!v.is_string()) return fail(detail::type_error("string", v));
    out.assign(v.get_string().data(), v.get_string().size());
    return ok();
  } else if constexpr (std::is_same_v<U, Time>) {
    if (!v.is_string()) return fail(detail::type_error("time string", v));
    auto t = parse_rfc3339(std::string_view(v.get_string()));
    if (!t) return fail(std::move(t).error());
    out = *t;
    return ok();
  } else if constexpr (std::is_same_v<U, Duration>) {
    if (!v.is_int64()) return fail(detail::type_error("duration in nanoseconds", v));
    out = Duration(v.get_int64());
    return ok();
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    typename U::value_type inner{};
    TRY(from_value(v, inner, opts));
    out = std::move(inner);
    return ok();
  } else if constexpr (detail::IsVector<U>::value) {
    out.clear();
    if (v.is_null()) return ok();
    if (!v.is_array()) return fail(detail::type_error("array", v));
    out.reserve(v.get_array().size());
    size_t i = 0;
    for (const auto& e : v.get_array()) {
      typename U::value_type inner{};
      auto st = from_value(e, inner, opts);
      if (!st) return fail(std::move(st).error().wrap("[" + std::to_string(i) + "]"));
      out.push_back(std::move(inner));
      ++i;
    }
    return ok();
  } else if constexpr (detail::IsStringMap<U>::value) {
    out.clear();
    if (v.is_null()) return ok();
    if (!v.is_object()) return fail(detail::type_error("object", v));
    for (const auto& kv : v.get_object()) {
      typename U::mapped_type inner{};
      TRY(from_value(kv.value(), inner, opts));
      out.emplace(std::string(kv.key()), std::move(inner));
    }
    return ok();
  } else if constexpr (std::is_enum_v<U>) {
    if (!v.is_string()) return fail(detail::type_error("string", v));
    std::string_view s = v.get_string();
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>([&](auto d) {
      if (!found && s == detail::enum_text(d.name)) {
        out = d.value;
        found = true;
      }
    });
    if (!found) return fail(Error::invalid("json: unknown value \"" + std::string(s) + "\""));
    return ok();
  } else {
    static_assert(boost::describe::has_describe_members<U>::value,
                  "records need BOOST_DESCRIBE_STRUCT to map to JSON");
    static_assert(detail::options_name_members<U>(),
                  "a json_options entry names a member the record does not describe");
    if (!v.is_object()) return fail(detail::type_error("object", v));
    const object& o = v.get_object();
    Status st = ok();
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>(
        [&](auto d) {
          if (!st) return;
          std::string_view key = detail::wire_key<U, decltype(d)>();
          const value* field = nullptr;
          if (auto it = o.find(key); it != o.end())
            field = &it->value();
          else if (opts.keys == Keys::AnyCase)
            field = detail::find_any_case(o, key);
          if (field == nullptr) return;
          auto r = from_value(*field, out.*d.pointer, opts);
          if (!r) st = fail(std::move(r).error().wrap(std::string(key)));
        });
    return st;
  }
}

// The JSON key of a record's member, by its member name ("" when T has no
// such member).
template <class T>
std::string_view key_of(std::string_view member) {
  std::string_view out;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) {
        if (out.empty() && member == d.name) out = detail::wire_key<T, decltype(d)>();
      });
  return out;
}

}  // namespace vc::json
