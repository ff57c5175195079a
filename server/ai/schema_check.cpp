/*
 * Checks that an answer form's JSON schema keeps to a small subset of the schema language before
 * it is used. check_schema parses the text and insists on an object at the root, then check_node
 * walks down through properties and items, depth first, and stops at the first problem. One Path
 * is shared by the whole walk: each step down pushes a name and pops it on success, so an error
 * can say where it was found. Failures come back as invalid errors, and nothing is repaired or
 * changed.
 */
#include "ai/schema_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace vc::ai {
namespace {

// The root has an empty path, so ten steps down are accepted and the eleventh is refused. A list's
// items count as a step, just like a property.
constexpr size_t kMaxDepth = 10;

constexpr std::string_view kKeywords[] = {"type",     "description",          "enum", "properties",
                                          "required", "additionalProperties", "items"};
// The keywords tied to certain types; type and description are free on all of them. A keyword
// added to kKeywords but not here would be accepted on every type, and one added here also needs a
// rule in allowed, or it is refused everywhere.
constexpr std::string_view kStructural[] = {"enum", "properties", "required",
                                            "additionalProperties", "items"};

using Path = std::vector<std::string>;

// Joins the steps with dots: a list "people" whose items have a property "age" reads
// "people.items.age".
vc::Error at(const Path& path, std::string_view message) {
  std::string where = "the root";
  if (!path.empty()) {
    where.clear();
    for (const auto& p : path) {
      if (!where.empty()) where += '.';
      where += p;
    }
  }
  return vc::Error::invalid(fmt::format("ai: the form's schema at {}: {}", where, message));
}

bool allowed(std::string_view type, std::string_view keyword) {
  if (type == "object")
    return keyword == "properties" || keyword == "required" || keyword == "additionalProperties";
  if (type == "string" || type == "integer" || type == "number") return keyword == "enum";
  if (type == "array") return keyword == "items";
  return false;  // boolean
}

vc::Status check_node(const json::object& node, Path& path) {
  if (path.size() > kMaxDepth)
    return fail(at(path, fmt::format("is more than {} levels deep", kMaxDepth)));
  for (const auto& member : node) {
    const std::string_view name = member.key();
    if (std::ranges::find(kKeywords, name) == std::end(kKeywords))
      return fail(at(path, fmt::format("{} is not something every provider takes", quote(name))));
  }
  if (const auto* d = node.if_contains("description"); d && !d->is_string())
    return fail(at(path, "its description is not text"));

  std::string type;
  // A missing type, or one written as a list such as ["string","null"], leaves this empty and
  // fails the next test.
  if (const auto* t = node.if_contains("type"); t && t->is_string()) type = t->as_string();
  if (type != "object" && type != "array" && type != "string" && type != "integer" &&
      type != "number" && type != "boolean")
    return fail(
        at(path, "its type has to be one of object, array, string, integer, number and boolean"));
  for (std::string_view k : kStructural)
    if (node.contains(k) && !allowed(type, k))
      return fail(at(path, fmt::format("{} does not belong on a {}", quote(k), type)));

  if (type == "object") {
    const auto* props = node.if_contains("properties");
    if (!props || !props->is_object() || props->as_object().empty())
      return fail(at(path, "an object needs its properties"));
    const auto* extra = node.if_contains("additionalProperties");
    if (!extra || !extra->is_bool() || extra->as_bool())
      return fail(at(path, "an object needs additionalProperties false"));
    const json::object& properties = props->as_object();
    std::vector<std::string> required;
    // Together with the loop below, this makes required name exactly the properties. A required
    // that is missing or no list stays empty here, so the first property is then reported. An
    // entry that is not text is looked up as an empty name.
    if (const auto* r = node.if_contains("required"); r && r->is_array()) {
      for (const auto& entry : r->as_array()) {
        std::string name = entry.is_string() ? std::string(entry.as_string()) : std::string();
        if (!properties.contains(name))
          return fail(
              at(path, fmt::format("required names {}, which is not a property", quote(name))));
        required.push_back(std::move(name));
      }
    }
    for (const auto& p : properties) {
      const std::string name(p.key());
      if (std::ranges::find(required, name) == required.end())
        return fail(
            at(path, fmt::format("{} is not in required: every property has to be", quote(name))));
      if (!p.value().is_object())
        return fail(at(path, fmt::format("{} is not a schema", quote(name))));
      path.push_back(name);
      // On failure TRY returns before the pop and leaves path longer. That does no harm, because
      // the message is already built and the whole walk ends with it.
      TRY(check_node(p.value().as_object(), path));
      path.pop_back();
    }
    return ok();
  }
  if (type == "string" || type == "integer" || type == "number") {
    const auto* e = node.if_contains("enum");
    if (!e) return ok();
    if (!e->is_array() || e->as_array().empty()) return fail(at(path, "an enum needs its values"));
    for (const auto& v : e->as_array()) {
      const bool fits = type == "string" ? v.is_string() : v.is_number();
      if (!fits) return fail(at(path, "an enum's values have to be of its type"));
    }
    return ok();
  }
  if (type == "array") {
    const auto* items = node.if_contains("items");
    if (!items || !items->is_object()) return fail(at(path, "a list needs its items"));
    path.push_back("items");
    TRY(check_node(items->as_object(), path));
    path.pop_back();
  }
  return ok();
}

}  // namespace

vc::Status check_schema(std::string_view form) {
  auto v = json::parse(form);
  if (!v)
    return fail(vc::Error::invalid("ai: the form's schema is not JSON: " + v.error().message()));
  const json::object* root = v->if_object();
  // check_node accepts any of the six types, so the rule that the root is an object has to be kept
  // here. JSON that is no object, such as a list, gives a null root and fails the same test.
  const json::value* type = root ? root->if_contains("type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "object")
    return fail(vc::Error::invalid("ai: the form's schema is not an object at its root"));
  Path path;
  return check_node(*root, path);
}

}  // namespace vc::ai
