// The heavy half of the record machinery: the definitions of the schema,
// the decoding with validation and the encoding of records. Include it only
// where records get their codecs built, once per record type:
//
//   // library_records.cpp
//   #include "api/codec.h"
//   #include "api/library_records.h"
//   VC_API_INPUT(vc::api::CreateLibraryInput)
//   VC_API_OUTPUT(vc::api::Library)
//   VC_API_OUTPUT(std::vector<vc::api::Library>)
//
// Route files include api/operation.h only; a record whose codec is built
// nowhere fails at link time ("undefined reference to ...decode_input<X>").
// Small files such as tests may include this header instead and get the
// codecs built where they are used.
#pragma once

#include "api/operation.h"
#include "api/schema.h"

namespace vc::api {

namespace detail {

// One member of a record as the record-independent loops (codec.cpp) see
// it: the facts of its tables and the functions of its type. The loops are
// compiled once; a record adds only its table.
struct MemberCodec {
  std::string_view name;  // C++ member name
  std::string_view key;   // JSON key
  const FieldRule* rule;
  unsigned flags;  // json::FieldFlags
  bool optional;   // a std::optional
  void* (*at)(void* record);
  bool (*decode)(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                 void* field);
  json::value (*schema)(SchemaRegistry& reg);
  void (*strip)(json::value& v);
};

// A member of an operation's input record.
struct ParamCodec {
  MemberCodec member;
  bool list;  // a std::vector: comma-separated and repeated parameters
  // Reads parameter texts into the field; false when one failed.
  bool (*from_texts)(const std::vector<std::string_view>& texts, const std::string& loc,
                     bool secret, Issues& issues, void* field);
  json::value (*check_value)(const void* field);     // what the field's rule checks
  json::value (*value_schema)(SchemaRegistry& reg);  // of the field, or of the optional's value
};

json::object record_schema(SchemaRegistry& reg, const std::vector<MemberCodec>& members,
                           bool allow_extra);
bool decode_record(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                   void* out, const std::vector<MemberCodec>& members, bool allow_extra);
void strip_record(json::value& v, const std::vector<MemberCodec>& members);
bool decode_input(Call& call, ResponseWriter& w, void* in, const std::vector<ParamCodec>& params);
void document_input(SchemaRegistry& reg, OperationDoc& doc, const std::vector<ParamCodec>& params);

}  // namespace detail

namespace detail {

template <class F>
bool decode_erased(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                   void* field) {
  return decode_checked(v, loc, secret, issues, *static_cast<F*>(field));
}

// What a member table is for: each use builds only the functions it calls.
enum class Use { Schema, Decode, Strip };

template <class T, class D, bool KDecode, bool KSchema, bool KStrip>
MemberCodec make_member_codec() {
  using F = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  MemberCodec m{D::name,
                json_key<T>(D::name),
                find_rule<T>(D::name),
                json_flags<T>(D::name),
                IsOptional<F>::value,
                [](void* record) -> void* { return &(static_cast<T*>(record)->*D::pointer); },
                nullptr,
                nullptr,
                nullptr};
  if constexpr (KDecode) m.decode = &decode_erased<F>;
  if constexpr (KSchema) m.schema = &schema_of<F>;
  if constexpr (KStrip) m.strip = &strip_secrets<F>;
  return m;
}

// The members of a record as the loops of codec.cpp see them, built once.
template <class T, Use KUse>
const std::vector<MemberCodec>& members_of() {
  static_assert(rules_name_members<T>(),
                "an api_fields rule names a member the record does not describe");
  // Never destroyed: a request may still decode while the process exits.
  static const std::vector<MemberCodec>& members = *[] {
    auto* m = new std::vector<MemberCodec>;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) {
          m->push_back(make_member_codec<T, decltype(d), KUse == Use::Decode, KUse == Use::Schema,
                                         KUse == Use::Strip>());
        });
    return m;
  }();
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
    TypeName tn = type_name<U>();
    std::string name = schema_name(tn.package, tn.name);
    if (reg.reserve(name, tn.package + "::" + tn.name)) reg.set(name, record_schema<U>(reg));
    o.emplace("$ref", schema_ref(name));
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
    detail::strip_record(v, detail::members_of<U, detail::Use::Strip>());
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

// The members of an input record as decode_input and document_input see them,
// built once.
template <class T>
const std::vector<ParamCodec>& params_of() {
  // Never destroyed: a request may still decode while the process exits.
  static const std::vector<ParamCodec>& params = *[] {
    auto* m = new std::vector<ParamCodec>;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) {
          using F = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
          // Where the member comes from is known here: a body member is
          // decoded from JSON, any other from parameter texts.
          constexpr bool kBody = [] {
            const FieldRule* r = find_rule<T>(decltype(d)::name);
            if (r && r->in != In::Default) return r->in == In::Body;
            return std::string_view(decltype(d)::name) == "body";
          }();
          ParamCodec p{make_member_codec<T, decltype(d), kBody, false, false>(), IsVector<F>::value,
                       nullptr, nullptr, &value_schema_erased<F>};
          if constexpr (!kBody) {
            p.from_texts = &from_texts_erased<F>;
            p.check_value = &check_value_erased<F>;
          }
          m->push_back(p);
        });
    return m;
  }();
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
  template vc::json::value vc::api::encode_output<__VA_ARGS__>(const __VA_ARGS__&);
