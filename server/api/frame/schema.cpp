/*
 * Names API schemas, keeps them as JSON text and applies FieldRule limits. A qualified C++ type
 * name is split into package and name, and schema_name turns the pair into the public name that
 * SchemaRegistry guards against clashes. The same rule drives two paths: apply_rule_to_schema
 * writes it into the published schema, and check_rule_value tests a value against it, so a new
 * kind of limit has to be added to both. Both read one_of through split_one_of, which keeps the
 * published list and the enforced one the same.
 */
#include "api/frame/schema.h"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>

namespace vc::api {

// Given "vc::a::b::C<vc::d::E>", this yields package "a" and name "C". A type directly in vc gets
// package "vc", because its namespace has no trailing "::" to strip, and a global type gets an
// empty package.
TypeName split_type_name(std::string_view q) {
  // Drop template arguments for the name; keep the namespace path.
  auto lt = q.find('<');
  // The arguments must go before the search for the last "::", or a "::" inside them would be
  // taken for the end of the namespace path.
  std::string_view base = lt == std::string_view::npos ? q : q.substr(0, lt);
  auto last = base.rfind("::");
  TypeName tn;
  tn.name = std::string(last == std::string_view::npos ? base : base.substr(last + 2));
  std::string_view ns = last == std::string_view::npos ? std::string_view() : base.substr(0, last);
  if (ns.starts_with("vc::")) ns.remove_prefix(4);
  // The package is the first namespace below vc.
  auto sep = ns.find("::");
  tn.package = std::string(sep == std::string_view::npos ? ns : ns.substr(0, sep));
  return tn;
}

// Packages without a branch, and unlisted names in some that have one, keep their plain name. Two
// such types with equal names then meet in SchemaRegistry::reserve, which stops the program, so a
// clash is solved by adding a case here.
std::string schema_name(std::string_view package, std::string_view d) {
  // Avoids a doubled prefix: in activity, "Row" becomes "ActivityRow" while "ActivityRow" stays as
  // it is. The comparison is case-sensitive.
  auto prefixed = [&](std::string_view prefix) {
    if (d.starts_with(prefix)) return std::string(d);
    return std::string(prefix) + std::string(d);
  };
  if (package == "livetv" || package == "hdhomerun" || package == "tuner")
    return "LiveTV" + std::string(d);
  if (package == "dvr") {
    // Whole names are matched, not prefixes: "UpdateRule" gives "LiveTVRecordingRuleUpdate", while
    // an unlisted "Rule" falls through to "LiveTVRule".
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"Create", "LiveTVRecordingCreate"},         {"Manual", "LiveTVRecordingManual"},
        {"Update", "LiveTVRecordingUpdate"},         {"Settings", "LiveTVRecordingSettings"},
        {"UpdateRule", "LiveTVRecordingRuleUpdate"},
    };
    for (auto [from, to] : names)
      if (d == from) return std::string(to);
    return "LiveTV" + std::string(d);
  }
  if (package == "guide") return "LiveTVGuide" + std::string(d);
  if (package == "ai") {
    // The AI core's account and limit records keep the page's names.
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"Failure", "AiFailure"}, {"PersonView", "AIPerson"}, {"LimitView", "AILimit"}};
    for (auto [from, to] : names)
      if (d == from) return std::string(to);
    return prefixed("AI");
  }
  if (package == "activity") return prefixed("Activity");
  if (package == "trickplay") return prefixed("Trickplay");
  // A player's description of itself, beside the sign-in's client record.
  if (package == "playback" && d == "Client") return "PlaybackClient";
  // Unlike dvr, this branch adds no prefix to a name missing from its table; it drops through to
  // the plain name at the end.
  if (package == "matching") {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"Estimate", "FindMatchesEstimate"},     {"Run", "MatchRun"},
        {"RunCounts", "MatchRunCounts"},         {"Proposal", "MatchProposal"},
        {"ProposalCheck", "MatchProposalCheck"}, {"Applied", "MatchApplied"},
    };
    for (auto [from, to] : names)
      if (d == from) return std::string(to);
  }
  if (package == "integrations") {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"Connection", "Integration"},
        {"Status", "IntegrationStatus"},
        {"Webhook", "IntegrationWebhook"},
        {"Details", "IntegrationDetails"},
        {"RootFolder", "IntegrationRootFolder"},
        {"Target", "RequestTarget"},
        {"Mapping", "PathMapping"},
        {"Download", "QueueDownload"},
        {"Request", "MediaRequest"},
    };
    for (auto [from, to] : names)
      if (d == from) return std::string(to);
  }
  return std::string(d);
}

// True means the name was new and its schema still has to be supplied with set; false means the
// same type claimed it before. The claim lives in owners_ alone, so contains stays false between
// reserve and set.
bool SchemaRegistry::reserve(const std::string& name, const std::string& type_key) {
  auto [it, inserted] = owners_.emplace(name, type_key);
  if (inserted) return true;
  if (it->second != type_key) {
    std::fprintf(stderr, "api: schema name %s is used by both %s and %s\n", name.c_str(),
                 it->second.c_str(), type_key.c_str());
    std::abort();
  }
  return false;
}

// Replaces any text already stored under the name and does not consult owners_; calling reserve
// first is what detects a clash.
void SchemaRegistry::set(const std::string& name, const json::value& schema) {
  texts_[name] = json::serialize(schema);
}

// The pointer leads into the map's own string. Adding other names leaves it valid, but a later set
// of the same name changes the text behind it.
const std::string* SchemaRegistry::text(std::string_view name) const {
  auto it = texts_.find(name);
  return it == texts_.end() ? nullptr : &it->second;
}

// Parses afresh on each call, so changing the returned tree does not alter the registry.
std::optional<json::value> SchemaRegistry::find(std::string_view name) const {
  const std::string* t = text(name);
  if (!t) return std::nullopt;
  return own_text(*t);
}

// Text that does not parse gives a JSON null instead of an error.
json::value own_text(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::value();
}

std::string schema_ref(std::string_view name) {
  return "#/components/schemas/" + std::string(name);
}

namespace detail {

// The pieces are views into s, so the text behind s must outlive them. An empty s gives no pieces,
// and a trailing bar adds none: "a|" gives just "a", whereas "|a" gives an empty piece and "a".
std::vector<std::string_view> split_one_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto bar = s.find('|');
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) break;
    s.remove_prefix(bar + 1);
  }
  return out;
}

// Lengths and item counts use a negative number for "no limit", so 0 is a real limit. The numeric
// bounds are optionals instead, because a negative bound such as -1 is legitimate.
void apply_rule_to_schema(json::object& s, const FieldRule& r) {
  if (!r.doc.empty()) s.insert_or_assign("description", r.doc);
  if (!r.format.empty()) s.insert_or_assign("format", r.format);
  if (r.min_length >= 0) s.insert_or_assign("minLength", r.min_length);
  if (r.max_length >= 0) s.insert_or_assign("maxLength", r.max_length);
  if (r.minimum) s.insert_or_assign("minimum", *r.minimum);
  if (r.maximum) s.insert_or_assign("maximum", *r.maximum);
  if (r.max_items >= 0) s.insert_or_assign("maxItems", r.max_items);
  if (!r.one_of.empty()) {
    auto values = split_one_of(r.one_of);
    // A single allowed value is published as const, several as enum.
    if (values.size() == 1) {
      s.insert_or_assign("const", values[0]);
    } else {
      json::array a;
      for (auto v : values) a.push_back(json::value(v));
      s.insert_or_assign("enum", std::move(a));
    }
  }
}

// Widens a schema to accept null as well: {"type":"string"} becomes {"type":["string","null"]}. A
// schema that is no object, or has neither a reference nor a single type string, comes back
// unchanged.
json::value with_null(json::value schema) {
  if (!schema.is_object()) return schema;
  json::object& o = schema.get_object();
  // A reference carries no type here to widen, so the null alternative goes beside it in an anyOf,
  // leaving the shared named schema untouched.
  if (o.contains("$ref")) {
    json::object any;
    json::object null_type;
    null_type.emplace("type", "null");
    any.emplace("anyOf", json::array{schema, null_type});
    return any;
  }
  if (auto* t = o.if_contains("type"); t && t->is_string()) {
    // The old type is copied into the array before insert_or_assign overwrites the value that t
    // points to.
    json::array types{*t, json::value("null")};
    o.insert_or_assign("type", std::move(types));
  }
  return schema;
}

std::string want_message(std::string_view want) {
  return fmt::format("expected {}", want);
}

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points: "é"
// stored in two bytes counts as 1. A separate combining mark counts on its own.
int64_t rune_count(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Prints whole bounds without a fraction or exponent, so 3600.0 reads "3600" and 0.5 stays "0.5".
// The 1e15 bound also keeps the cast well inside int64_t.
std::string number_text(double d) {
  if (d == std::trunc(d) && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<int64_t>(d));
  return fmt::format("{}", d);
}

}  // namespace

// The kind of the JSON value picks which limits apply; null, booleans and objects pass through
// without a check. Limits are inclusive, and each broken one adds its own issue, so one string can
// be reported for both its length and its value.
void check_rule_value(const FieldRule& r, const json::value& v, const std::string& loc, bool secret,
                      Issues& issues) {
  if (v.is_string()) {
    std::string_view s = v.get_string();
    int64_t n = rune_count(s);
    if (r.min_length >= 0 && n < r.min_length)
      issues.add(fmt::format("expected length >= {}", r.min_length), loc, &v, secret);
    if (r.max_length >= 0 && n > r.max_length)
      issues.add(fmt::format("expected length <= {}", r.max_length), loc, &v, secret);
    if (!r.one_of.empty()) {
      auto values = split_one_of(r.one_of);
      bool found = false;
      for (auto a : values) found = found || a == s;
      if (!found) {
        std::string list;
        // The choices share one pair of quotes in the message: "movies|shows" is reported as
        // "movies, shows".
        for (auto a : values) list += (list.empty() ? "" : ", ") + std::string(a);
        issues.add(fmt::format("expected value to be one of \"{}\"", list), loc, &v, secret);
      }
    }
  } else if (v.is_number()) {
    // Integers are compared as doubles too, which is exact up to 2^53.
    double d = v.to_number<double>();
    if (r.minimum && d < *r.minimum)
      issues.add("expected number >= " + number_text(*r.minimum), loc, &v, secret);
    if (r.maximum && d > *r.maximum)
      issues.add("expected number <= " + number_text(*r.maximum), loc, &v, secret);
  } else if (v.is_array()) {
    if (r.max_items >= 0 && static_cast<int64_t>(v.get_array().size()) > r.max_items)
      issues.add(fmt::format("expected array length <= {}", r.max_items), loc, &v, secret);
  }
}

}  // namespace detail
}  // namespace vc::api
