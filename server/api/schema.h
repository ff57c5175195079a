// API facts of request and response records, and the JSON Schema, the
// validation and the decoding they drive.
//
// A record is described once with BOOST_DESCRIBE_STRUCT; its JSON facts (omit
// empty, secret, another key) stay in `json_options` (base/json.h), and its
// API facts sit beside them in one table:
//
//   struct CreateList {
//     std::string name;
//     std::optional<std::string> description;
//     std::vector<int64_t> items;
//     std::string kind;
//     static constexpr vc::api::FieldRule api_fields[] = {
//         {.member = "name", .min_length = 1, .max_length = 100, .doc = "Shown to people"},
//         {.member = "items", .max_items = 500},
//         {.member = "kind", .one_of = "movies|shows"},
//     };
//   };
//   BOOST_DESCRIBE_STRUCT(CreateList, (), (name, description, items, kind))
//
// Body members are required unless they are std::optional, marked omit-empty
// or `.optional = true`. Unknown members are refused unless the record says
// `static constexpr bool api_allow_extra = true;`. A member marked secret (json kSecret) never
// shows its value in a validation error.
//
// An operation's input is a record too: each member comes from the path, the
// query, a header or the body (`.in`), under its key or `.name`. Members
// named `body` come from the body by default, others from the query. Query
// and header members are optional unless `.required = true`; path members
// are always required.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/problem.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace vc::api {

// API records have lower camel case keys.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

enum class In { Default, Path, Query, Header, Body };

struct FieldRule {
  std::string_view member;
  In in = In::Default;
  std::string_view name = {};  // wire name of a parameter ("X-View-As")
  bool optional = false;       // body member that may be left out
  bool required = false;       // query or header parameter that must be given
  int64_t min_length = -1;     // in characters
  int64_t max_length = -1;
  std::optional<double> minimum = std::nullopt;
  std::optional<double> maximum = std::nullopt;
  std::string_view one_of = {};  // allowed values separated by "|"
  int64_t max_items = -1;
  std::string_view doc = {};     // description in the document
  std::string_view format = {};  // JSON Schema format ("uri", "email")
};

// ---- type names -----------------------------------------------------------

namespace detail {

template <class T>
constexpr std::string_view raw_type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ") + 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

}  // namespace detail

// "vc::api::Health" → package "api", name "Health".
struct TypeName {
  std::string package;
  std::string name;
};
TypeName split_type_name(std::string_view qualified);
template <class T>
TypeName type_name() {
  return split_type_name(detail::raw_type_name<T>());
}

// The schema name of a type of a package, from the default name.
std::string schema_name(std::string_view package, std::string_view default_name);

// ---- schema registry -------------------------------------------------------

// The named schemas of one API document ("#/components/schemas/<name>").
class SchemaRegistry {
 public:
  // Registers a named schema once; a second, different type under the same
  // name is a programming error that stops the program.
  bool reserve(const std::string& name, const std::string& type_key);
  void set(const std::string& name, json::value schema) { schemas_[name] = std::move(schema); }
  const std::map<std::string, json::value>& schemas() const { return schemas_; }
  const json::value* find(std::string_view name) const;

 private:
  std::map<std::string, std::string> owners_;
  std::map<std::string, json::value> schemas_;
};

std::string schema_ref(std::string_view name);

namespace detail {

using json::detail::IsOptional;
using json::detail::IsStringMap;
using json::detail::IsVector;

template <class T>
concept HasRules = requires {
  T::api_fields;
};

// A record that takes members it does not know (and ignores them) declares
// `static constexpr bool api_allow_extra = true;`.
template <class T>
constexpr bool allows_extra() {
  if constexpr (requires { T::kApiAllowExtra; })
    return T::kApiAllowExtra;
  else
    return false;
}

template <class T>
constexpr const FieldRule* find_rule(std::string_view member) {
  if constexpr (HasRules<T>) {
    for (const auto& r : T::api_fields)
      if (r.member == member) return &r;
  }
  return nullptr;
}

template <class T>
constexpr bool is_record() {
  return boost::describe::has_describe_members<T>::value && !std::is_enum_v<T>;
}

std::vector<std::string_view> split_one_of(std::string_view s);
void apply_rule_to_schema(json::object& schema, const FieldRule& r);
json::value with_null(json::value schema);

template <class T>
std::string_view json_key(std::string_view member) {
  std::string_view key = json::key_of<T>(member);
  return key.empty() ? json::detail::member_key(member) : key;
}

template <class T>
unsigned json_flags(std::string_view member) {
  const json::FieldOption* opt = json::detail::find_option<T>(member);
  return opt ? opt->flags : 0u;
}

}  // namespace detail

template <class T>
json::value schema_of(SchemaRegistry& reg);

template <class T>
json::object record_schema(SchemaRegistry& reg) {
  json::object props;
  json::array required;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) {
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        std::string key(detail::json_key<T>(d.name));
        json::value s = schema_of<F>(reg);
        const FieldRule* r = detail::find_rule<T>(d.name);
        if (r || (detail::json_flags<T>(d.name) & json::kSecret)) {
          // A $ref cannot carry siblings in 3.0; wrap it.
          if (s.is_object() && s.get_object().contains("$ref")) {
            json::object wrap;
            wrap.emplace("allOf", json::array{s});
            s = std::move(wrap);
          }
          if (r && s.is_object()) detail::apply_rule_to_schema(s.get_object(), *r);
          if ((detail::json_flags<T>(d.name) & json::kSecret) && s.is_object())
            s.get_object().emplace("writeOnly", true);
        }
        bool omit = detail::json_flags<T>(d.name) & json::kOmitEmpty;
        if (!detail::IsOptional<F>::value && !omit && !(r && r->optional))
          required.push_back(json::value(key));
        props.emplace(key, std::move(s));
      });
  json::object o;
  o.emplace("type", "object");
  o.emplace("additionalProperties", detail::allows_extra<T>());
  o.emplace("properties", std::move(props));
  if (!required.empty()) o.emplace("required", std::move(required));
  return o;
}

// The schema of T: inline for plain values, a reference for named records
// (registered in reg on first use).
template <class T>
json::value schema_of(SchemaRegistry& reg) {
  using U = std::remove_cvref_t<T>;
  json::object o;
  if constexpr (std::is_same_v<U, json::value>) {
    return o;
  } else if constexpr (std::is_same_v<U, json::object>) {
    o.emplace("type", "object");
  } else if constexpr (std::is_same_v<U, bool>) {
    o.emplace("type", "boolean");
  } else if constexpr (std::is_integral_v<U>) {
    o.emplace("type", "integer");
    o.emplace("format", sizeof(U) <= 4 ? "int32" : "int64");
  } else if constexpr (std::is_floating_point_v<U>) {
    o.emplace("type", "number");
    o.emplace("format", "double");
  } else if constexpr (std::is_same_v<U, std::string>) {
    o.emplace("type", "string");
  } else if constexpr (std::is_same_v<U, Time>) {
    o.emplace("type", "string");
    o.emplace("format", "date-time");
  } else if constexpr (std::is_same_v<U, Duration>) {
    o.emplace("type", "integer");
    o.emplace("format", "int64");
    o.emplace("description", "nanoseconds");
  } else if constexpr (detail::IsOptional<U>::value) {
    return detail::with_null(schema_of<typename U::value_type>(reg));
  } else if constexpr (detail::IsVector<U>::value) {
    o.emplace("type", "array");
    o.emplace("items", schema_of<typename U::value_type>(reg));
  } else if constexpr (detail::IsStringMap<U>::value) {
    o.emplace("type", "object");
    o.emplace("additionalProperties", schema_of<typename U::mapped_type>(reg));
  } else if constexpr (std::is_enum_v<U>) {
    json::array values;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>(
        [&](auto d) { values.push_back(json::value(std::string_view(d.name))); });
    o.emplace("type", "string");
    o.emplace("enum", std::move(values));
  } else {
    static_assert(detail::is_record<U>(), "API records need BOOST_DESCRIBE_STRUCT");
    TypeName tn = type_name<U>();
    std::string name = schema_name(tn.package, tn.name);
    if (reg.reserve(name, tn.package + "::" + tn.name)) reg.set(name, record_schema<U>(reg));
    o.emplace("$ref", schema_ref(name));
  }
  return o;
}

// ---- validation and decoding ----------------------------------------------

// Where decoding puts the problems it finds.
struct Issues {
  std::vector<ProblemItem> items;
  void add(std::string message, std::string location, const json::value* value, bool secret) {
    ProblemItem it{std::move(message), std::move(location), std::nullopt};
    if (value && !secret) it.value = *value;
    items.push_back(std::move(it));
  }
};

namespace detail {

std::string want_message(std::string_view want);
void check_rule_value(const FieldRule& r, const json::value& v, const std::string& loc, bool secret,
                      Issues& issues);

}  // namespace detail

// Decodes v into out, reporting every failed rule under loc. Returns whether
// the value decoded (rules may still have failed: check issues).
template <class T>
bool decode_checked(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                    T& out) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsOptional<U>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename U::value_type inner{};
    if (!decode_checked(v, loc, secret, issues, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (detail::IsVector<U>::value) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_array()) {
      issues.add("expected array", loc, &v, secret);
      return false;
    }
    bool good = true;
    size_t i = 0;
    for (const auto& e : v.get_array()) {
      typename U::value_type inner{};
      good =
          decode_checked(e, loc + "[" + std::to_string(i++) + "]", secret, issues, inner) && good;
      out.push_back(std::move(inner));
    }
    return good;
  } else if constexpr (detail::IsStringMap<U>::value) {
    out.clear();
    if (v.is_null()) return true;
    if (!v.is_object()) {
      issues.add("expected object", loc, &v, secret);
      return false;
    }
    bool good = true;
    for (const auto& kv : v.get_object()) {
      typename U::mapped_type inner{};
      good = decode_checked(kv.value(), loc + "." + std::string(kv.key()), secret, issues, inner) &&
             good;
      out.emplace(std::string(kv.key()), std::move(inner));
    }
    return good;
  } else if constexpr (detail::is_record<U>() && !detail::IsVector<U>::value) {
    if (!v.is_object()) {
      issues.add("expected object", loc, &v, secret);
      return false;
    }
    const json::object& o = v.get_object();
    bool good = true;
    std::vector<std::string_view> known;
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>(
        [&](auto d) {
          using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
          std::string_view key = detail::json_key<U>(d.name);
          known.push_back(key);
          const FieldRule* r = detail::find_rule<U>(d.name);
          unsigned flags = detail::json_flags<U>(d.name);
          bool field_secret = secret || (flags & json::kSecret);
          std::string floc = loc + "." + std::string(key);
          auto it = o.find(key);
          if (it == o.end() || (it->value().is_null() && !detail::IsOptional<F>::value)) {
            bool needed =
                !detail::IsOptional<F>::value && !(flags & json::kOmitEmpty) && !(r && r->optional);
            if (needed) {
              issues.add("expected required property " + std::string(key) + " to be present", loc,
                         nullptr, true);
              good = false;
            }
            return;
          }
          if (!decode_checked(it->value(), floc, field_secret, issues, out.*d.pointer)) {
            good = false;
            return;
          }
          if (r) detail::check_rule_value(*r, it->value(), floc, field_secret, issues);
        });
    for (const auto& kv : o) {
      if constexpr (detail::allows_extra<U>()) break;
      bool found = false;
      for (auto k : known) found = found || k == std::string_view(kv.key());
      if (!found)
        issues.add("unexpected property", loc + "." + std::string(kv.key()), &kv.value(), secret);
    }
    return good;
  } else {
    auto st = json::from_value(v, out);
    if (!st) {
      std::string_view want = std::is_same_v<U, bool>          ? "boolean"
                              : std::is_integral_v<U>          ? "integer"
                              : std::is_floating_point_v<U>    ? "number"
                              : std::is_same_v<U, Time>        ? "date-time string"
                              : std::is_same_v<U, std::string> ? "string"
                              : std::is_enum_v<U>              ? "one of the allowed values"
                                                               : "value";
      issues.add(detail::want_message(want), loc, &v, secret);
      return false;
    }
    return true;
  }
}

// Removes the members marked secret from an encoded value of T, at any
// depth, so an answer never carries a secret back.
template <class T>
void strip_secrets(json::value& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsOptional<U>::value) {
    if (!v.is_null()) strip_secrets<typename U::value_type>(v);
  } else if constexpr (detail::IsVector<U>::value) {
    if (v.is_array())
      for (auto& e : v.get_array()) strip_secrets<typename U::value_type>(e);
  } else if constexpr (detail::IsStringMap<U>::value) {
    if (v.is_object())
      for (auto& kv : v.get_object()) strip_secrets<typename U::mapped_type>(kv.value());
  } else if constexpr (detail::is_record<U>()) {
    if (!v.is_object()) return;
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>(
        [&](auto d) {
          using F = std::remove_cvref_t<decltype(std::declval<U&>().*d.pointer)>;
          std::string_view key = detail::json_key<U>(d.name);
          if (detail::json_flags<U>(d.name) & json::kSecret) {
            v.get_object().erase(key);
            return;
          }
          if (auto* m = v.get_object().if_contains(key)) strip_secrets<F>(*m);
        });
  }
}

// Encodes a response record (omit-empty and keys as base/json.h says),
// without its secret members.
template <class T>
json::value encode_output(const T& v) {
  json::value out = json::to_value(v);
  strip_secrets<T>(out);
  return out;
}

}  // namespace vc::api
