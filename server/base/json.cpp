/*
 * Parses JSON text into value trees and writes trees back as text, and gives the record templates
 * their key, enumerator and type-error helpers. Whole values are written by one recursive function
 * that appends to a single string, with indentation as the sole difference between the compact and
 * indented forms. String escaping is shared by values, object keys and serialize_string_to.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <iterator>

#include "base/json_text.h"
#include "base/text.h"

namespace vc::json {
namespace {

// The length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80),
// or 0 when it is not one (stray, overlong, surrogate, cut off).
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  // The lead byte fixes the length and gives the top bits. C0 and C1 could start only overlong
  // forms, and a lead above F4 lies beyond U+10FFFF. In hex, E2 82 AC starts as 2, becomes 82 and
  // ends as 20AC.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The right length does not prove the form: E0 80 80 decodes to 0, which needs one byte, and ED
  // A0 80 decodes to the surrogate D800. Both are refused.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Texts made from outside bytes (file names that are not UTF-8) are written
// as valid JSON: each stray byte becomes U+FFFD.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Most text needs no escape: the run up to the next byte that does goes
    // out in one append.
    size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      // The text ended inside the run, so s[i] below would be past its end.
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if (const size_t n = utf8_sequence(s, i); n > 0) {
          out.append(s.substr(i, n));
          i += n - 1;
        } else {
          // Just this one byte is replaced, so the byte after it is examined afresh.
          out += "\xEF\xBF\xBD";
        }
    }
  }
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no NaN or infinity; null is the least surprising stand-in.
    out += "null";
    return;
  }
  // Whole numbers lose their fraction: 3.0 is written as 3 and parses back as an integer, which
  // from_value accepts for floating-point fields. Other values take the shortest form that reads
  // back to the same double.
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    out += fmt::format("{:.0f}", d);
    return;
  }
  out += fmt::format("{}", d);
}

// depth is the nesting level of v itself. With indent 2, the children of a value at depth 0 start
// after 2 spaces and its closing bracket returns to column 0; with indent 0 newline does nothing,
// giving the compact form.
void write(std::string& out, const value& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
      break;
    case boost::json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
      break;
    case boost::json::kind::double_:
      write_double(out, v.get_double());
      break;
    case boost::json::kind::string:
      write_string(out, v.get_string());
      break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, kv.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        write(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Result<value> parse(std::string_view text) {
  boost::system::error_code ec;
  // This overload reports bad syntax through ec instead of throwing; text left over after the
  // first value is an error too.
  value v = boost::json::parse(text, ec);
  if (ec) return fail(Error::invalid("json: " + ec.message()));
  return v;
}

std::string serialize(const value& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}

std::string serialize_indented(const value& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

// Appends without clearing, so several values can be built up in one buffer.
void serialize_to(std::string& out, const value& v) {
  write(out, v, 0, 0);
}

void serialize_string_to(std::string& out, std::string_view text) {
  write_string(out, text);
}

namespace detail {

// A linear scan in insertion order. The pointer leads into o and lasts until o is changed or
// destroyed.
const value* find_any_case(const object& o, std::string_view key) {
  for (const auto& kv : o)
    if (iequals_ascii(kv.key(), key)) return &kv.value();
  return nullptr;
}

// Names the kind found, not its content, so a refused value is not copied into the error text.
Error type_error(std::string_view want, const value& got) {
  std::string_view kind;
  switch (got.kind()) {
    case boost::json::kind::null:
      kind = "null";
      break;
    case boost::json::kind::bool_:
      kind = "bool";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      kind = "number";
      break;
    case boost::json::kind::string:
      kind = "string";
      break;
    case boost::json::kind::array:
      kind = "array";
      break;
    case boost::json::kind::object:
      kind = "object";
      break;
  }
  return Error::invalid(fmt::format("json: want {}, got {}", want, kind));
}

}  // namespace detail
namespace detail {

std::string apply_key_case(KeyCase c, std::string_view member) {
  member = member_key(member);
  if (c == KeyCase::AsIs) return std::string(member);
  std::string out;
  out.reserve(member.size());
  bool upper_next = false;
  for (char ch : member) {
    // A leading underscore is kept because out is still empty, and a doubled one counts once:
    // _start__at becomes _startAt, and x_1 becomes x1.
    if (ch == '_' && !out.empty()) {
      upper_next = true;
      continue;
    }
    out += upper_next && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    upper_next = false;
  }
  return out;
}

// Just the first letter changes, so NotFound becomes notFound. from_value compares against this
// text, so decoding an enum is case-sensitive even under Keys::AnyCase.
std::string enum_text(std::string_view enumerator) {
  std::string out(enumerator);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace detail

}  // namespace vc::json
