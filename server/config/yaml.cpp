// Decoding config.yaml over the current record. yaml-cpp reports problems by
// throwing; every exception stops here and becomes the returned error.
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"
#include "config/fields.h"

namespace vc::config {
namespace {

std::string at(const YAML::Node& n) {
  auto m = n.Mark();
  return m.is_null() ? std::string() : fmt::format("line {}: ", m.line + 1);
}

// Null nodes are dealt with in apply before a reader runs, so what is neither scalar nor sequence
// here is a mapping.
Error cannot(const YAML::Node& n, std::string_view key, std::string_view want) {
  std::string got = n.IsScalar() ? quote(n.Scalar()) : n.IsSequence() ? "a list" : "a mapping";
  return Error::invalid(fmt::format("{}cannot read {} as {} for {}", at(n), got, want, key));
}

// A quoted scalar is text, whatever it looks like.
bool quoted(const YAML::Node& n) {
  // yaml-cpp tags a quoted scalar "!" and a plain one "?", so the tag tells "80" in quotes from a
  // bare 80.
  return n.Tag() == "!";
}

Result<int64_t> read_int(const YAML::Node& n, std::string_view key) {
  if (!n.IsScalar() || quoted(n)) return fail(cannot(n, key, "an integer"));
  std::string s = n.Scalar();
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;  // YAML allows digit group separators
  // At most one leading sign: parse_int alone would read "+-80" as -80.
  std::string_view body = digits;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // An empty text, a lone sign or nothing but underscores leaves body empty; "1.5" and "0x1F" stop
  // at their first character that is not a digit.
  if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos)
    return fail(cannot(n, key, "an integer"));
  // Parses digits, not body, so the sign taken off for the check still counts: "-1_000" is parsed
  // as "-1000".
  if (auto v = parse_int(digits)) return *v;
  return fail(cannot(n, key, "an integer"));
}

// Spellings must match exactly: "Yes" is true, while "yEs", "1" and a quoted "yes" are errors.
Result<bool> read_flag(const YAML::Node& n, std::string_view key) {
  if (!n.IsScalar() || quoted(n)) return fail(cannot(n, key, "true or false"));
  static constexpr std::string_view kYes[] = {"true", "True", "TRUE", "yes", "Yes",
                                              "YES",  "on",   "On",   "ON"};
  static constexpr std::string_view kNo[] = {"false", "False", "FALSE", "no", "No",
                                             "NO",    "off",   "Off",   "OFF"};
  const std::string& s = n.Scalar();
  for (auto y : kYes)
    if (s == y) return true;
  for (auto x : kNo)
    if (s == x) return false;
  return fail(cannot(n, key, "true or false"));
}

Result<Duration> read_duration(const YAML::Node& n, std::string_view key) {
  if (!n.IsScalar()) return fail(cannot(n, key, "a duration"));
  const std::string& s = n.Scalar();
  // A bare number has no unit and is refused, even 0, unless quoted.
  if (!quoted(n) && parse_double(s))
    return fail(cannot(n, key, "a duration (a number with a unit, such as 90s)"));
  auto d = parse_duration(s);
  if (!d) return fail(Error::invalid(fmt::format("{}{} for {}", at(n), d.error().message(), key)));
  return *d;
}

// Takes the characters of any scalar, so an unquoted 8080 or true is stored as "8080" or "true".
Result<std::string> read_text(const YAML::Node& n, std::string_view key) {
  if (!n.IsScalar()) return fail(cannot(n, key, "text"));
  return n.Scalar();
}

// The type behind the field pointer picks the reader at compile time. A failed read returns before
// the assignment, so the field keeps the value it had.
Status apply(const YAML::Node& n, std::string_view key, detail::FieldRef ref) {
  return std::visit(
      [&](auto* field) -> Status {
        using T = std::remove_pointer_t<decltype(field)>;
        if (n.IsNull()) {
          // Null empties lists and optional values and leaves the rest alone.
          if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                        std::is_same_v<T, std::optional<int64_t>> ||
                        std::is_same_v<T, std::optional<bool>>)
            *field = T{};
          return ok();
        }
        if constexpr (std::is_same_v<T, std::string>) {
          *field = TRY(read_text(n, key));
        } else if constexpr (std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, std::optional<int64_t>>) {
          *field = TRY(read_int(n, key));
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
          *field = TRY(read_flag(n, key));
        } else if constexpr (std::is_same_v<T, Duration>) {
          *field = TRY(read_duration(n, key));
        } else {
          if (!n.IsSequence()) return fail(cannot(n, key, "a list"));
          // Collected apart from the field, so a bad item halfway leaves the old list whole; a
          // good list replaces it and is not appended.
          std::vector<std::string> items;
          for (const auto& item : n) {
            if (item.IsNull()) {
              items.emplace_back();
              continue;
            }
            items.push_back(TRY(read_text(item, key)));
          }
          *field = std::move(items);
        }
        return ok();
      },
      ref);
}

// Walks the table, not the file: each field looks up its own dotted key from the root, and a key
// that is absent leaves cfg as it was. Fields are set one by one, so after an error the earlier
// ones already hold their new values.
Status decode(const YAML::Node& root, Config& cfg) {
  if (root.IsNull()) return ok();
  if (!root.IsMap())
    return fail(Error::invalid(at(root) + "the configuration must be a mapping of keys"));
  for (const auto& f : detail::fields()) {
    YAML::Node node = root;  // copies share the tree; const access never inserts
    std::string walked;
    bool present = true;
    for (const auto& part : split(f.key, '.')) {
      // For a key "a.b", the text "a: 5" stops here on the second part with "a must be a mapping",
      // while "a:" with nothing after it counts as absent.
      if (!node.IsMap()) {
        if (node.IsNull())
          present = false;
        else
          return fail(Error::invalid(fmt::format("{}{} must be a mapping", at(node), walked)));
        break;
      }
      const YAML::Node& cnode = node;
      YAML::Node child = cnode[part];
      if (!child.IsDefined()) {
        present = false;
        break;
      }
      walked += walked.empty() ? part : "." + part;
      node.reset(child);  // rebind; plain assignment would write into the tree
    }
    // A key written with a null value is still present and reaches apply, which decides by type
    // what null does.
    if (present) TRY(apply(node, f.key, f.ref(cfg)));
  }
  return ok();
}

}  // namespace

Status decode_yaml(std::string_view text, Config& cfg) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return decode(root, cfg);
  } catch (const YAML::Exception& e) {
    // The text from yaml-cpp already names the line and column, so at() is not needed.
    return fail(Error::invalid(e.what()));
  } catch (const std::exception& e) {
    return fail(Error::invalid(e.what()));
  }
}

}  // namespace vc::config
