/*
 * Reads Plex values that may come as JSON types or as texts, and brings JSON and XML replies into
 * one Container shape. The keyed readers go through member(), so a null value and an absent key
 * look the same to them. XML attributes arrive as strings, which integer() and flag() also accept,
 * so callers need not know which format was sent.
 */
#include "plex/wire.h"

#include "base/text.h"
#include "plex/client.h"
#include "plex/xml.h"

namespace vc::plex::wire {

const json::value* member(const json::object& o, std::string_view key) {
  const auto* m = o.if_contains(key);
  return m && !m->is_null() ? m : nullptr;
}

const json::value* member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return member(v.get_object(), key);
}

std::optional<std::string> text(const json::object& o, std::string_view key) {
  const auto* m = member(o, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

std::optional<int64_t> integer(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A value above INT64_MAX would turn negative in the cast, so 2^63 gives nullopt.
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s.empty()) return std::nullopt;
    // Only digits and a leading "-" get through, so "+5", " 5" and "1.5" give nullopt.
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] >= '0' && s[i] <= '9') && !(i == 0 && s[i] == '-')) return std::nullopt;
    return parse_int(s);
  }
  return std::nullopt;
}

std::optional<int64_t> integer(const json::object& o, std::string_view key) {
  const auto* m = member(o, key);
  if (!m) return std::nullopt;
  return integer(*m);
}

std::optional<bool> flag(const json::object& o, std::string_view key) {
  const auto* m = member(o, key);
  // Absent or null is false, while a value that cannot be read, such as "yes", is nullopt, so a
  // caller can tell the two apart.
  if (!m) return false;
  if (m->is_bool()) return m->get_bool();
  if (m->is_int64()) return m->get_int64() != 0;
  if (m->is_uint64()) return m->get_uint64() != 0;
  if (m->is_string()) {
    std::string_view s = m->get_string();
    if (s == "1" || s == "true") return true;
    if (s == "0" || s == "false" || s.empty()) return false;
  }
  return std::nullopt;
}

const std::vector<json::object>& Container::list(const std::string& name) const {
  // Static, so the returned reference outlives the call when the name is unknown.
  static const std::vector<json::object> kNone;
  auto it = lists.find(name);
  return it == lists.end() ? kNone : it->second;
}

Result<Container> legacy_container(std::string_view body) {
  const std::string_view t = trim(body);
  Container c;
  if (!t.empty() && t[0] == '<') {
    auto root = xml::parse(t);
    if (!root || root->name != "MediaContainer") return fail(failure("invalid_response"));
    for (const auto& [k, v] : root->attrs) c.attrs[k] = v;
    for (const auto& child : root->children) {
      json::object o;
      for (const auto& [k, v] : child.attrs) o[k] = v;
      // Entries are grouped by element name in document order; elements nested deeper than this
      // level are not carried over.
      c.lists[child.name].push_back(std::move(o));
    }
    return c;
  }
  auto v = json::parse(t);
  if (!v || !v->is_object()) return fail(failure("invalid_response"));
  const auto* mc = member(*v, "MediaContainer");
  if (!mc || !mc->is_object()) return fail(failure("invalid_response"));
  for (const auto& [k, val] : mc->get_object()) {
    if (val.is_array()) {
      // Made before the loop, so an empty array still leaves an empty list under its name.
      auto& list = c.lists[std::string(k)];
      for (const auto& e : val.get_array()) {
        if (!e.is_object()) return fail(failure("invalid_response"));
        list.push_back(e.get_object());
      }
    } else {
      // Everything that is not an array lands here, nested objects and nulls included; member()
      // later reads such a null as absent.
      c.attrs[k] = val;
    }
  }
  return c;
}

}  // namespace vc::plex::wire
