// Values that cross the statement boundary: Bytes for BLOB columns, Value for
// results whose SQL type the statement does not fix, Arg for one positional
// `?` parameter and Ids for the id-list marker.
//
//   q.query_all<MediaFile>(ctx, "SELECT * FROM media_files WHERE library_id = ? AND id IN
//   (/*IDS*/)",
//                          library_id, db::Ids(ids));
//   db::Value v = TRY(q.query_one<db::Value>(ctx, "SELECT MAX(size) FROM media_files"));
//   int64_t biggest = v.to_int64().value_or(0);
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace boost::json {
class value;
}

namespace vc::db {

using Bytes = std::vector<uint8_t>;

// The marker a statement puts inside the parentheses of its IN test; it is
// replaced by one `?` per id (or by NULL for an empty list). The ids bind
// after every fixed parameter, so no plain `?` may follow the marker.
inline constexpr std::string_view kIdsMarker = "/*IDS*/";

// A loose SQL value as SQLite gives it: absent, integer, real, text or blob.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

  Value() = default;
  explicit Value(Variant v) : v_(std::move(v)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Bytes>(v_); }
  const Variant& get() const { return v_; }

  // Conversions as the caller usually wants them: absent for NULL; a real is
  // cut towards zero; text must be a whole number (or a number for to_double).
  std::optional<int64_t> to_int64() const;
  std::optional<double> to_double() const;
  // Text and blob as they are, numbers in SQLite's own text form; absent for NULL.
  std::optional<std::string> to_text() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// JSON form of a loose value (null, number or string; a blob as base64 text),
// so row records holding one encode like the others.
boost::json::value vc_to_json(const Value& v);

// A list of ids for the statement's /*IDS*/ marker; bound after the fixed
// parameters, in list order. The span must outlive the call.
struct Ids {
  explicit Ids(std::span<const int64_t> list) : ids(list) {}
  std::span<const int64_t> ids;
};

// One positional parameter, a non-owning view of the caller's value (valid
// for the statement call it is passed to). Built implicitly from integers,
// bool (0/1), floating point, text, Bytes, std::optional (NULL when empty),
// std::nullopt and Ids.
class Arg {
 public:
  enum class Type { Null, Int, Real, Text, Blob, IdList };

  Arg(std::nullopt_t) {}
  Arg(std::nullptr_t) {}
  Arg(bool b) : type_(Type::Int), i_(b ? 1 : 0) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Arg(I i) : type_(Type::Int), i_(static_cast<int64_t>(i)) {}
  template <std::floating_point F>
  Arg(F f) : type_(Type::Real), d_(static_cast<double>(f)) {}
  Arg(std::string_view s) : type_(Type::Text), text_(s) {}
  Arg(const std::string& s) : type_(Type::Text), text_(s) {}
  Arg(const char* s) : type_(s ? Type::Text : Type::Null), text_(s ? s : "") {}
  Arg(std::span<const uint8_t> b) : type_(Type::Blob), blob_(b) {}
  Arg(const Bytes& b) : type_(Type::Blob), blob_(b) {}
  Arg(Ids ids) : type_(Type::IdList), ids_(ids.ids) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg(std::nullopt)) {}

  Type type() const { return type_; }
  int64_t int_value() const { return i_; }
  double real_value() const { return d_; }
  std::string_view text_value() const { return text_; }
  std::span<const uint8_t> blob_value() const { return blob_; }
  std::span<const int64_t> ids() const { return ids_; }

 private:
  Type type_ = Type::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view text_;
  std::span<const uint8_t> blob_;
  std::span<const int64_t> ids_;
};

using Args = std::span<const Arg>;

}  // namespace vc::db
