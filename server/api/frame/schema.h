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
// `static constexpr bool kApiAllowExtra = true;`. A member marked secret (json kSecret) never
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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/frame/problem.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace vc::api {

// API records have lower camel case keys.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// Where an input member comes from. RawBody: the request body's bytes as
// they are, for a std::string member, sent as application/octet-stream
// (an upload); the operation's max_body bounds it.
enum class In { Default, Path, Query, Header, Body, RawBody };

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
  void set(const std::string& name, const json::value& schema);
  bool contains(std::string_view name) const { return texts_.find(name) != texts_.end(); }
  // A schema as its JSON text (what /api/schemas/{name} answers), or null.
  const std::string* text(std::string_view name) const;
  // A schema as a tree, or null.
  std::optional<json::value> find(std::string_view name) const;
  // Every schema by name, as text. The document is asked for rarely and
  // whole, and a server keeps the registry for its whole run: as trees the
  // schemas took several times the memory of their text.
  const std::map<std::string, std::string, std::less<>>& texts() const { return texts_; }

 private:
  std::map<std::string, std::string> owners_;
  std::map<std::string, std::string, std::less<>> texts_;
};

std::string schema_ref(std::string_view name);

// A tree of JSON text the API serialized itself (a kept schema or part of
// the document), so it parses.
json::value own_text(std::string_view text);

// The API's rules of a record another package owns (which cannot name
// FieldRule): a specialisation with `static constexpr FieldRule
// api_fields[]`, declared in a header that every file encoding the record
// includes.
template <class T>
struct ApiFieldsOf {};

namespace detail {

using json::detail::IsOptional;
using json::detail::IsStringMap;
using json::detail::IsVector;

template <class T>
concept HasOwnRules = requires {
  T::api_fields;
};

template <class T>
concept HasRules = HasOwnRules<T> || requires {
  ApiFieldsOf<T>::api_fields;
};

template <class T>
constexpr std::span<const FieldRule> rules_of() {
  if constexpr (HasOwnRules<T>)
    return T::api_fields;
  else
    return ApiFieldsOf<T>::api_fields;
}

// A record that takes members it does not know (and ignores them) declares
// `static constexpr bool kApiAllowExtra = true;`.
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
    for (const auto& r : rules_of<T>())
      if (r.member == member) return &r;
  }
  return nullptr;
}

// Whether every api_fields rule of T names a public member T describes: a
// rule for a misspelt member (`.member = "limt"`) would compile and never
// apply.
template <class T>
constexpr bool rules_name_members() {
  if constexpr (HasRules<T> && boost::describe::has_describe_members<T>::value) {
    for (const auto& r : rules_of<T>()) {
      bool found = false;
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
          [&](auto d) { found = found || r.member == std::string_view(d.name); });
      if (!found) return false;
    }
  }
  return true;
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

// Defined in api/frame/codec.h: a route file sees only these declarations and
// uses the codecs built once in its records' own .cpp (VC_API_INPUT,
// VC_API_OUTPUT there), so an operation costs only its glue to compile.

// The schema of T: inline for plain values, a reference for named records
// (registered in reg on first use).
template <class T>
json::value schema_of(SchemaRegistry& reg);
// The object schema of a record.
template <class T>
json::object record_schema(SchemaRegistry& reg);
// Decodes v into out, reporting every failed rule under loc. Returns whether
// the value decoded (rules may still have failed: check issues).
template <class T>
bool decode_checked(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                    T& out);
// Encodes a response record (omit-empty and keys as base/json.h says),
// without its secret members.
template <class T>
json::value encode_output(const T& v);
// Appends to out the text json::serialize(encode_output(v)) gives, written
// straight from the record without the value tree.
template <class T>
void encode_output_to(std::string& out, const T& v);

}  // namespace vc::api
