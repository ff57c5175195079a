// The heavy half of the record machinery: the definitions of the schema,
// the decoding with validation and the encoding of records. Include it only
// where records get their codecs built, once per record type:
//
//   // library_records.cpp
//   #include "api/frame/codec.h"
//   #include "api/frame/library_records.h"
//   VC_API_INPUT(vc::api::CreateLibraryInput)
//   VC_API_OUTPUT(vc::api::Library)
//   VC_API_OUTPUT(std::vector<vc::api::Library>)
//
// Route files include api/frame/operation.h only; a record whose codec is built
// nowhere fails at link time ("undefined reference to ...decode_input<X>").
// Small files such as tests may include this header instead and get the
// codecs built where they are used.
#pragma once

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <span>

#include "api/frame/operation.h"
#include "api/frame/schema.h"
#include "base/json_text.h"

namespace vc::api {

namespace detail {

// The functions of one field type, as the record-independent loops
// (codec.cpp) call them.
using DecodeFn = bool (*)(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                          void* field);
using FieldSchemaFn = json::value (*)(SchemaRegistry& reg);
using EncodeFn = json::value (*)(const void* field);
using EmptyFn = bool (*)(const void* field);
// Appends the field's JSON text (what serializing its encode gives).
using WriteFn = void (*)(std::string& out, const void* field);

// One member of a record as the loops see it: the facts of its tables and
// the functions of its type. The loops are compiled once; a record adds
// only its table (and the few functions of its own types).
struct MemberCodec {
  std::string_view name;  // C++ member name
  std::string key;        // JSON key
  const FieldRule* rule;
  unsigned flags;  // json::FieldFlags
  bool optional;   // a std::optional
  void* (*at)(void* record);
  DecodeFn decode;
  FieldSchemaFn schema;
  EncodeFn encode;
  EmptyFn is_empty;  // omit-empty members only
  WriteFn write;
  std::string key_text;  // the key as written, quoted, with its colon
  bool shares_key;       // another member of the record has the same key
};

// A member of an operation's input record.
struct ParamCodec {
  MemberCodec member;
  bool list;  // a std::vector: comma-separated and repeated parameters
  // Reads parameter texts into the field; false when one failed.
  bool (*from_texts)(const std::vector<std::string_view>& texts, const std::string& loc,
                     bool secret, Issues& issues, void* field);
  json::value (*check_value)(const void* field);  // what the field's rule checks
  FieldSchemaFn value_schema;                     // of the field, or of the optional's value
};

// What the compiler knows of a member, as constant data: the rest of its
// codec (key, rule, flags) is worked out once at run time by build_members,
// so a record's table costs no code of its own.
struct MemberSpec {
  std::string_view name;
  bool optional;
  void* (*at)(void* record);
  DecodeFn decode;
  FieldSchemaFn schema;
  EncodeFn encode;
  EmptyFn is_empty;
  WriteFn write;
};
struct ParamSpec {
  MemberSpec member;
  bool list;
  decltype(ParamCodec::from_texts) from_texts;
  decltype(ParamCodec::check_value) check_value;
  FieldSchemaFn value_schema;
};

// The tables of a record, which build_members reads.
struct RecordFacts {
  std::span<const FieldRule> rules;
  std::span<const json::FieldOption> options;
  json::KeyCase key_case;
};

// Never destroyed: a request may still decode while the process exits.
const std::vector<MemberCodec>& build_members(std::span<const MemberSpec> specs,
                                              const RecordFacts& facts);
const std::vector<ParamCodec>& build_params(std::span<const ParamSpec> specs,
                                            const RecordFacts& facts);

json::object record_schema(SchemaRegistry& reg, const std::vector<MemberCodec>& members,
                           bool allow_extra);
// The reference to a named record's schema, registering it on first use.
json::value record_ref(SchemaRegistry& reg, std::string_view raw_type_name,
                       json::object (*schema)(SchemaRegistry& reg));
bool decode_record(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                   void* out, const std::vector<MemberCodec>& members, bool allow_extra);
// Decodes the items of a JSON array, each into a new element of the list.
bool decode_list(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                 void* list, void* (*append)(void* list), DecodeFn decode);
// Encodes a record without its secret members.
json::value encode_record(const void* record, const std::vector<MemberCodec>& members);
// Encodes n contiguous elements, stride bytes apart, as an array.
json::value encode_list(const void* first, size_t n, size_t stride, EncodeFn encode);
// The text of encode_record and encode_list, written straight into out.
void write_record(std::string& out, const void* record, const std::vector<MemberCodec>& members);
void write_list(std::string& out, const void* first, size_t n, size_t stride, WriteFn write);
bool decode_input(Call& call, ResponseWriter& w, void* in, const std::vector<ParamCodec>& params);
void document_input(SchemaRegistry& reg, OperationDoc& doc, const std::vector<ParamCodec>& params);

template <class F>
bool decode_erased(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                   void* field) {
  return decode_checked(v, loc, secret, issues, *static_cast<F*>(field));
}

template <class F>
json::value encode_erased(const void* field);
template <class F>
void write_erased(std::string& out, const void* field);

template <class F>
bool is_empty_erased(const void* field) {
  return json::detail::is_empty_value(*static_cast<const F*>(field));
}

template <class V>
void* list_append(void* list) {
  return &static_cast<V*>(list)->emplace_back();
}

template <class T, class D>
void* member_at(void* record) {
  return &(static_cast<T*>(record)->*D::pointer);
}

template <class T, class D>
using MemberType = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

// What a member table is for: each use takes only the functions it calls.
enum class Use { Schema, Decode, Encode };

template <class T, class D, Use KUse>
constexpr MemberSpec member_spec() {
  using F = MemberType<T, D>;
  MemberSpec m{D::name, IsOptional<F>::value, &member_at<T, D>, nullptr, nullptr, nullptr, nullptr,
               nullptr};
  if constexpr (KUse == Use::Decode) m.decode = &decode_erased<F>;
  if constexpr (KUse == Use::Schema) m.schema = &schema_of<F>;
  if constexpr (KUse == Use::Encode) {
    m.encode = &encode_erased<F>;
    m.write = &write_erased<F>;
    constexpr const json::FieldOption* kOption = json::detail::find_option<T>(D::name);
    if constexpr (kOption != nullptr && (kOption->flags & json::kOmitEmpty) != 0)
      m.is_empty = &is_empty_erased<F>;
  }
  return m;
}

template <class T, Use KUse, template <class...> class L, class... D>
constexpr std::array<MemberSpec, sizeof...(D)> member_specs(L<D...>) {
  return {member_spec<T, D, KUse>()...};
}

template <class T>
constexpr RecordFacts record_facts() {
  RecordFacts f{{}, {}, json::detail::key_case_of<T>()};
  if constexpr (HasRules<T>) f.rules = rules_of<T>();
  if constexpr (json::detail::HasOptions<T>) f.options = T::json_options;
  return f;
}

template <class T>
using PublicMembers = boost::describe::describe_members<T, boost::describe::mod_public>;

// The members of a record as the loops of codec.cpp see them, built once.
template <class T, Use KUse>
const std::vector<MemberCodec>& members_of() {
  static_assert(rules_name_members<T>(),
                "an api_fields rule names a member the record does not describe");
  static constexpr auto kSpecs = member_specs<T, KUse>(PublicMembers<T>{});
  static const std::vector<MemberCodec>& members = build_members(kSpecs, record_facts<T>());
  return members;
}

}  // namespace detail

template <class T>
json::object record_schema(SchemaRegistry& reg) {
  return detail::record_schema(reg, detail::members_of<T, detail::Use::Schema>(),
                               detail::allows_extra<T>());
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
        [&](auto d) { values.push_back(json::value(json::detail::enum_text(d.name))); });
    o.emplace("type", "string");
    o.emplace("enum", std::move(values));
  } else {
    static_assert(detail::is_record<U>(), "API records need BOOST_DESCRIBE_STRUCT");
    return detail::record_ref(reg, detail::raw_type_name<U>(), &record_schema<U>);
  }
  return o;
}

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
    static_assert(!std::is_same_v<typename U::value_type, bool>, "lists of bool are not supported");
    out.clear();
    return detail::decode_list(v, loc, secret, issues, &out, &detail::list_append<U>,
                               &detail::decode_erased<typename U::value_type>);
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
    return detail::decode_record(v, loc, secret, issues, &out,
                                 detail::members_of<U, detail::Use::Decode>(),
                                 detail::allows_extra<U>());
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

namespace detail {

// Encodes a field as json::to_value does, without the secret members of
// the records in it, through the records' tables.
template <class F>
json::value encode_erased(const void* field) {
  const F& v = *static_cast<const F*>(field);
  if constexpr (json::detail::HasCustom<F>) {
    static_assert(!is_record<F>(), "a record with its own vc_to_json cannot hide its secrets");
    return vc_to_json(v);
  } else if constexpr (IsOptional<F>::value) {
    if (!v) return json::value(nullptr);
    return encode_erased<typename F::value_type>(&*v);
  } else if constexpr (IsVector<F>::value) {
    static_assert(!std::is_same_v<typename F::value_type, bool>, "lists of bool are not supported");
    return encode_list(v.data(), v.size(), sizeof(typename F::value_type),
                       &encode_erased<typename F::value_type>);
  } else if constexpr (IsStringMap<F>::value) {
    json::object o;
    for (const auto& [k, e] : v) o.emplace(k, encode_erased<typename F::mapped_type>(&e));
    return o;
  } else if constexpr (is_record<F>()) {
    static_assert(json::detail::options_name_members<F>(),
                  "a json_options entry names a member the record does not describe");
    return encode_record(field, members_of<F, Use::Encode>());
  } else {
    return json::to_value(v);
  }
}

// What encode_erased gives, as serialized text, written without the tree:
// the same cases in the same order.
template <class F>
void write_erased(std::string& out, const void* field) {
  const F& v = *static_cast<const F*>(field);
  if constexpr (json::detail::HasCustom<F>) {
    static_assert(!is_record<F>(), "a record with its own vc_to_json cannot hide its secrets");
    json::serialize_to(out, vc_to_json(v));
  } else if constexpr (IsOptional<F>::value) {
    if (!v)
      out += "null";
    else
      write_erased<typename F::value_type>(out, &*v);
  } else if constexpr (IsVector<F>::value) {
    static_assert(!std::is_same_v<typename F::value_type, bool>, "lists of bool are not supported");
    write_list(out, v.data(), v.size(), sizeof(typename F::value_type),
               &write_erased<typename F::value_type>);
  } else if constexpr (IsStringMap<F>::value) {
    // A map's keys are already sorted and distinct, as the object keeps them.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      json::serialize_string_to(out, k);
      out.push_back(':');
      write_erased<typename F::mapped_type>(out, &e);
    }
    out.push_back('}');
  } else if constexpr (is_record<F>()) {
    static_assert(json::detail::options_name_members<F>(),
                  "a json_options entry names a member the record does not describe");
    write_record(out, field, members_of<F, Use::Encode>());
  } else if constexpr (std::is_same_v<F, std::string>) {
    json::serialize_string_to(out, v);
  } else if constexpr (std::is_same_v<F, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<F>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<uint64_t>(v));
  } else {
    json::serialize_to(out, json::to_value(v));
  }
}

}  // namespace detail

// Encodes a response record (omit-empty and keys as base/json.h says),
// without its secret members.
template <class T>
json::value encode_output(const T& v) {
  return detail::encode_erased<T>(&v);
}

template <class T>
void encode_output_to(std::string& out, const T& v) {
  detail::write_erased<T>(out, &v);
}

namespace detail {

// Reads a parameter text into a field, reporting failures under loc.
template <class F>
bool param_from_text(std::string_view text, const std::string& loc, bool secret, Issues& issues,
                     F& out) {
  using U = std::remove_cvref_t<F>;
  json::value shown(text);
  if constexpr (json::detail::IsOptional<U>::value) {
    typename U::value_type inner{};
    if (!param_from_text(text, loc, secret, issues, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<U, std::string>) {
    out = std::string(text);
    return true;
  } else if constexpr (std::is_same_v<U, bool>) {
    if (text == "true" || text == "1")
      out = true;
    else if (text == "false" || text == "0")
      out = false;
    else {
      issues.add("expected boolean", loc, &shown, secret);
      return false;
    }
    return true;
  } else if constexpr (std::is_integral_v<U>) {
    auto n = parse_int(text);
    if (!n || !std::in_range<U>(*n)) {
      issues.add("expected integer", loc, &shown, secret);
      return false;
    }
    out = static_cast<U>(*n);
    return true;
  } else if constexpr (std::is_floating_point_v<U>) {
    auto d = parse_double(text);
    if (!d) {
      issues.add("expected number", loc, &shown, secret);
      return false;
    }
    out = static_cast<U>(*d);
    return true;
  } else {
    return decode_checked(shown, loc, secret, issues, out);
  }
}

template <class F>
json::value param_check_value(const F& v) {
  return json::to_value(v);
}

template <class F>
bool from_texts_erased(const std::vector<std::string_view>& texts, const std::string& loc,
                       bool secret, Issues& issues, void* field) {
  F& out = *static_cast<F*>(field);
  if constexpr (IsVector<F>::value) {
    bool good = true;
    out.clear();
    for (auto t : texts) {
      for (auto item_text : split(t, ',')) {
        typename F::value_type item{};
        good = param_from_text(item_text, loc, secret, issues, item) && good;
        out.push_back(std::move(item));
      }
    }
    return good;
  } else {
    return param_from_text(texts.front(), loc, secret, issues, out);
  }
}

template <class F>
json::value check_value_erased(const void* field) {
  return param_check_value(*static_cast<const F*>(field));
}

template <class F>
json::value value_schema_erased(SchemaRegistry& reg) {
  if constexpr (IsOptional<F>::value)
    return schema_of<typename F::value_type>(reg);
  else
    return schema_of<F>(reg);
}

template <class T, class D>
constexpr ParamSpec param_spec() {
  using F = MemberType<T, D>;
  // Where the member comes from is known here: a body member is decoded
  // from JSON, any other from parameter texts.
  constexpr bool kBody = [] {
    const FieldRule* r = find_rule<T>(D::name);
    if (r && r->in != In::Default) return r->in == In::Body;
    return std::string_view(D::name) == "body";
  }();
  constexpr bool kRaw = [] {
    const FieldRule* r = find_rule<T>(D::name);
    return r && r->in == In::RawBody;
  }();
  static_assert(!kRaw || std::is_same_v<F, std::string>,
                "a raw body member holds the bytes as a std::string");
  ParamSpec p{{D::name, IsOptional<F>::value, &member_at<T, D>, nullptr, nullptr, nullptr, nullptr},
              IsVector<F>::value,
              nullptr,
              nullptr,
              &value_schema_erased<F>};
  if constexpr (kRaw) {
    // decode_input stores the bytes itself.
  } else if constexpr (kBody) {
    p.member.decode = &decode_erased<F>;
  } else {
    p.from_texts = &from_texts_erased<F>;
    p.check_value = &check_value_erased<F>;
  }
  return p;
}

template <class T, template <class...> class L, class... D>
constexpr std::array<ParamSpec, sizeof...(D)> param_specs(L<D...>) {
  return {param_spec<T, D>()...};
}

// The members of an input record as decode_input and document_input see
// them, built once.
template <class T>
const std::vector<ParamCodec>& params_of() {
  static_assert(rules_name_members<T>(),
                "an api_fields rule names a member the record does not describe");
  static constexpr auto kSpecs = param_specs<T>(PublicMembers<T>{});
  static const std::vector<ParamCodec>& params = build_params(kSpecs, record_facts<T>());
  return params;
}

template <class T>
bool decode_input(Call& call, ResponseWriter& w, T& in) {
  return decode_input(call, w, &in, params_of<T>());
}

template <class T>
void document_input(SchemaRegistry& reg, OperationDoc& doc) {
  document_input(reg, doc, params_of<T>());
}

}  // namespace detail
}  // namespace vc::api

// The functions of the field types most records share are built once, in
// codec.cpp, instead of in every records file.
// clang-format off
#define VC_API_FIELD_TYPES(X)                                                                 \
  X(bool) X(int) X(int64_t) X(double) X(std::string) X(vc::Time) X(vc::json::value)           \
  X(std::optional<bool>) X(std::optional<int>) X(std::optional<int64_t>)                      \
  X(std::optional<double>) X(std::optional<std::string>) X(std::optional<vc::Time>)           \
  X(std::vector<int64_t>) X(std::vector<std::string>)
// clang-format on
#define VC_API_FIELD_CODEC(KIND, F)                                                               \
  KIND template bool vc::api::decode_checked<F>(const vc::json::value&, const std::string&, bool, \
                                                vc::api::Issues&, F&);                            \
  KIND template vc::json::value vc::api::schema_of<F>(vc::api::SchemaRegistry&);                  \
  KIND template vc::json::value vc::api::detail::encode_erased<F>(const void*);                   \
  KIND template void vc::api::detail::write_erased<F>(std::string&, const void*);                 \
  KIND template bool vc::api::detail::is_empty_erased<F>(const void*);                            \
  KIND template bool vc::api::detail::from_texts_erased<F>(                                       \
      const std::vector<std::string_view>&, const std::string&, bool, vc::api::Issues&, void*);   \
  KIND template vc::json::value vc::api::detail::check_value_erased<F>(const void*);              \
  KIND template vc::json::value vc::api::detail::value_schema_erased<F>(vc::api::SchemaRegistry&);
#define VC_API_EXTERN_FIELD(F) VC_API_FIELD_CODEC(extern, F)
VC_API_FIELD_TYPES(VC_API_EXTERN_FIELD)
#undef VC_API_EXTERN_FIELD

// Builds the codec of an operation's input record once (at namespace scope,
// with the type's full name).
#define VC_API_INPUT(...)                                                              \
  template bool vc::api::detail::decode_input<__VA_ARGS__>(                            \
      vc::api::Call&, vc::http::ResponseWriter&, __VA_ARGS__&);                        \
  template void vc::api::detail::document_input<__VA_ARGS__>(vc::api::SchemaRegistry&, \
                                                             vc::api::OperationDoc&);
// Builds the codec of an operation's output (a record, a list of records…)
// once.
#define VC_API_OUTPUT(...)                                                            \
  template vc::json::value vc::api::schema_of<__VA_ARGS__>(vc::api::SchemaRegistry&); \
  template vc::json::value vc::api::encode_output<__VA_ARGS__>(const __VA_ARGS__&);   \
  template void vc::api::encode_output_to<__VA_ARGS__>(std::string&, const __VA_ARGS__&);
