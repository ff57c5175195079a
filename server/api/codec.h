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

template <class T>
json::object record_schema(SchemaRegistry& reg) {
  static_assert(detail::RulesNameMembers<T>(),
                "an api_fields rule names a member the record does not describe");
  json::object props;
  json::array required;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto D) {
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
        std::string key(detail::json_key<T>(D.name));
        json::value s = schema_of<F>(reg);
        const FieldRule* r = detail::find_rule<T>(D.name);
        if (r || (detail::json_flags<T>(D.name) & json::kSecret)) {
          // A $ref cannot carry siblings in 3.0; wrap it.
          if (s.is_object() && s.get_object().contains("$ref")) {
            json::object wrap;
            wrap.emplace("allOf", json::array{s});
            s = std::move(wrap);
          }
          if (r && s.is_object()) detail::apply_rule_to_schema(s.get_object(), *r);
          if ((detail::json_flags<T>(D.name) & json::kSecret) && s.is_object())
            s.get_object().emplace("writeOnly", true);
        }
        bool omit = detail::json_flags<T>(D.name) & json::kOmitEmpty;
        if (!detail::is_optional<F>::value && !omit && !(r && r->optional))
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
  } else if constexpr (detail::is_optional<U>::value) {
    return detail::with_null(schema_of<typename U::value_type>(reg));
  } else if constexpr (detail::is_vector<U>::value) {
    o.emplace("type", "array");
    o.emplace("items", schema_of<typename U::value_type>(reg));
  } else if constexpr (detail::is_string_map<U>::value) {
    o.emplace("type", "object");
    o.emplace("additionalProperties", schema_of<typename U::mapped_type>(reg));
  } else if constexpr (std::is_enum_v<U>) {
    json::array values;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>(
        [&](auto D) { values.push_back(json::value(std::string_view(D.name))); });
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
  if constexpr (detail::is_optional<U>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename U::value_type inner{};
    if (!decode_checked(v, loc, secret, issues, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (detail::is_vector<U>::value) {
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
  } else if constexpr (detail::is_string_map<U>::value) {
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
  } else if constexpr (detail::is_record<U>() && !detail::is_vector<U>::value) {
    static_assert(detail::RulesNameMembers<U>(),
                  "an api_fields rule names a member the record does not describe");
    if (!v.is_object()) {
      issues.add("expected object", loc, &v, secret);
      return false;
    }
    const json::object& o = v.get_object();
    bool good = true;
    std::vector<std::string_view> known;
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>(
        [&](auto D) {
          using F = std::remove_cvref_t<decltype(out.*D.pointer)>;
          std::string_view key = detail::json_key<U>(D.name);
          known.push_back(key);
          const FieldRule* r = detail::find_rule<U>(D.name);
          unsigned flags = detail::json_flags<U>(D.name);
          bool field_secret = secret || (flags & json::kSecret);
          std::string floc = loc + "." + std::string(key);
          auto it = o.find(key);
          if (it == o.end() || (it->value().is_null() && !detail::is_optional<F>::value)) {
            bool needed = !detail::is_optional<F>::value && !(flags & json::kOmitEmpty) &&
                          !(r && r->optional);
            if (needed) {
              issues.add("expected required property " + std::string(key) + " to be present", loc,
                         nullptr, true);
              good = false;
            }
            return;
          }
          if (!decode_checked(it->value(), floc, field_secret, issues, out.*D.pointer)) {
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
  if constexpr (detail::is_optional<U>::value) {
    if (!v.is_null()) strip_secrets<typename U::value_type>(v);
  } else if constexpr (detail::is_vector<U>::value) {
    if (v.is_array())
      for (auto& e : v.get_array()) strip_secrets<typename U::value_type>(e);
  } else if constexpr (detail::is_string_map<U>::value) {
    if (v.is_object())
      for (auto& kv : v.get_object()) strip_secrets<typename U::mapped_type>(kv.value());
  } else if constexpr (detail::is_record<U>()) {
    if (!v.is_object()) return;
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>(
        [&](auto D) {
          using F = std::remove_cvref_t<decltype(std::declval<U&>().*D.pointer)>;
          std::string_view key = detail::json_key<U>(D.name);
          if (detail::json_flags<U>(D.name) & json::kSecret) {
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

namespace detail {

// Reads a parameter text into a field, reporting failures under loc.
template <class F>
bool param_from_text(std::string_view text, const std::string& loc, bool secret, Issues& issues,
                     F& out) {
  using U = std::remove_cvref_t<F>;
  json::value shown(text);
  if constexpr (json::detail::is_optional<U>::value) {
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

template <class T>
In source_of(std::string_view member) {
  const FieldRule* r = find_rule<T>(member);
  if (r && r->in != In::Default) return r->in;
  return member == "body" ? In::Body : In::Query;
}

template <class T>
std::string wire_name(std::string_view member) {
  const FieldRule* r = find_rule<T>(member);
  if (r && !r->name.empty()) return std::string(r->name);
  return std::string(json_key<T>(member));
}

// Fills in from the request; false when a problem was written instead.
template <class T>
bool decode_input(Call& call, ResponseWriter& w, T& in) {
  Request& req = call.request();
  Issues issues;
  bool secret_op = call.operation().secret;
  bool body_failed = false;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto D) {
        if (body_failed) return;
        using F = std::remove_cvref_t<decltype(in.*D.pointer)>;
        In src = source_of<T>(D.name);
        const FieldRule* r = find_rule<T>(D.name);
        bool secret = secret_op || (json_flags<T>(D.name) & json::kSecret);
        std::string name = wire_name<T>(D.name);
        if (src == In::Body) {
          if (req.body_limit() > call.operation().max_body)
            req.set_body_limit(call.operation().max_body);
          auto body = req.body();
          if (!body) {
            Problem p = body.error().is(ErrorKind::TooLarge)
                            ? make_problem(call.ctx(), 413, "request body is too large", {})
                            : make_problem(call.ctx(), 400, "could not read the request body",
                                           {{body.error().message(), "body", {}}});
            write_problem(w, p);
            body_failed = true;
            return;
          }
          if (trim(*body).empty()) {
            if (!json::detail::is_optional<F>::value && !(r && r->optional))
              issues.add("request body is required", "body", nullptr, true);
            return;
          }
          auto parsed = json::parse(*body);
          if (!parsed) {
            issues.add(parsed.error().message(), "body", nullptr, true);
            return;
          }
          if (!decode_checked(*parsed, "body", secret, issues, in.*D.pointer)) return;
          if (r) check_rule_value(*r, *parsed, "body", secret, issues);
          return;
        }
        std::string loc = std::string(location_prefix(src)) + "." + name;
        std::vector<std::string_view> texts;
        if (src == In::Path) {
          auto v = path_param(req, name);
          if (!v.empty()) texts.push_back(v);
        } else if (src == In::Query) {
          texts = req.query().get_all(name);
        } else {
          texts = req.headers().get_all(name);
        }
        if (texts.empty()) {
          if (src == In::Path || (r && r->required))
            issues.add("required " +
                           std::string(src == In::Path    ? "path"
                                       : src == In::Query ? "query"
                                                          : "header") +
                           " parameter is missing",
                       loc, nullptr, true);
          return;
        }
        bool good;
        if constexpr (json::detail::is_vector<F>::value) {
          good = true;
          (in.*D.pointer).clear();
          for (auto t : texts) {
            for (auto item_text : split(t, ',')) {
              typename F::value_type item{};
              good = param_from_text(item_text, loc, secret, issues, item) && good;
              (in.*D.pointer).push_back(std::move(item));
            }
          }
        } else {
          good = param_from_text(texts.front(), loc, secret, issues, in.*D.pointer);
        }
        if (good && r) check_rule_value(*r, param_check_value(in.*D.pointer), loc, secret, issues);
      });
  if (body_failed) return false;
  if (!issues.items.empty()) {
    write_problem(w, make_problem(call.ctx(), 422, "validation failed", std::move(issues.items)));
    return false;
  }
  return true;
}

template <class T>
void document_input(SchemaRegistry& reg, OperationDoc& doc) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto D) {
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
        In src = source_of<T>(D.name);
        const FieldRule* r = find_rule<T>(D.name);
        if (src == In::Body) {
          json::object body;
          body.emplace("required", !json::detail::is_optional<F>::value && !(r && r->optional));
          json::object content;
          json::object media;
          if constexpr (json::detail::is_optional<F>::value)
            media.emplace("schema", schema_of<typename F::value_type>(reg));
          else
            media.emplace("schema", schema_of<F>(reg));
          content.emplace("application/json", std::move(media));
          body.emplace("content", std::move(content));
          doc.request_body = json::value(std::move(body));
          return;
        }
        json::object p;
        p.emplace("name", wire_name<T>(D.name));
        p.emplace("in", location_prefix(src));
        json::value s;
        if constexpr (json::detail::is_optional<F>::value)
          s = schema_of<typename F::value_type>(reg);
        else
          s = schema_of<F>(reg);
        if (r && s.is_object()) apply_rule_to_schema(s.get_object(), *r);
        if (r && !r->doc.empty()) p.emplace("description", r->doc);
        p.emplace("required", src == In::Path || (r && r->required));
        if constexpr (json::detail::is_vector<F>::value) p.emplace("explode", false);
        p.emplace("schema", std::move(s));
        doc.parameters.push_back(std::move(p));
      });
}

}  // namespace detail
}  // namespace vc::api

// Builds the codec of an operation's input record once (at namespace scope,
// with the type's full name).
#define VC_API_INPUT(...)                                                                     \
  template bool vc::api::detail::decode_input<__VA_ARGS__>(vc::api::Call&,                    \
                                                           vc::http::ResponseWriter&,         \
                                                           __VA_ARGS__&);                     \
  template void vc::api::detail::document_input<__VA_ARGS__>(vc::api::SchemaRegistry&,        \
                                                             vc::api::OperationDoc&);
// Builds the codec of an operation's output (a record, a list of records…)
// once.
#define VC_API_OUTPUT(...)                                                                    \
  template vc::json::value vc::api::schema_of<__VA_ARGS__>(vc::api::SchemaRegistry&);         \
  template vc::json::value vc::api::encode_output<__VA_ARGS__>(const __VA_ARGS__&);
