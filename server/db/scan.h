// Reading result rows into row records. A row record is a plain struct
// described with BOOST_DESCRIBE_STRUCT, one member per result column in
// column order:
//
//   struct Library {
//     int64_t id = 0;
//     std::string name;
//     std::optional<std::string> last_scanned_at;  // NULL-able column
//     db::Bytes cover;                             // BLOB: NULL reads as empty
//   };
//   BOOST_DESCRIBE_STRUCT(Library, (), (id, name, last_scanned_at, cover))
//
// Member types: integers (int64_t for INTEGER), bool (0/1), double, std::string,
// Bytes, Value (any SQL type) and std::optional of any of them. The number of
// columns must equal the number of members; NULL into a member that is not
// optional (other than Bytes and Value) is an error rather than a silent zero.
// A type that is not described scans a one-column result (count(*) → int64_t).
#pragma once

#include <boost/core/demangle.hpp>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "base/error.h"
#include "db/pool.h"
#include "db/value.h"

namespace vc::db {

namespace detail {

Error scan_error(const Row& row, int col, std::string_view what);
Error column_count_error(const Row& row, size_t members, std::string_view type);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Status scan_value(const Row& row, int col, T& out) {
  const ColumnType type = row.type(col);
  if constexpr (IsOptional<T>::value) {
    if (type == ColumnType::Null) {
      out.reset();
      return ok();
    }
    typename T::value_type v{};
    TRY(scan_value(row, col, v));
    out = std::move(v);
    return ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = row.value(col);
    return ok();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto b = row.blob(col);
    out.assign(b.begin(), b.end());
    return ok();
  } else {
    if (type == ColumnType::Null)
      return std::unexpected(scan_error(row, col, "NULL into a field that is not optional"));
    if constexpr (std::is_same_v<T, bool>) {
      out = row.int64(col) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      out = static_cast<T>(row.int64(col));
    } else if constexpr (std::is_floating_point_v<T>) {
      out = static_cast<T>(row.real(col));
    } else if constexpr (std::is_same_v<T, std::string>) {
      out = std::string(row.text(col));
    } else {
      static_assert(sizeof(T) == 0, "row record member of a type the scanner does not know");
    }
    return ok();
  }
}

}  // namespace detail

template <class T>
inline constexpr bool kIsRowRecord = boost::describe::has_describe_members<T>::value;

// One row into a T (a row record, or a single value for a one-column result).
template <class T>
Result<T> scan(const Row& row) {
  T out{};
  if constexpr (kIsRowRecord<T>) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    constexpr size_t kN = boost::mp11::mp_size<Members>::value;
    if (static_cast<size_t>(row.column_count()) != kN)
      return std::unexpected(
          detail::column_count_error(row, kN, boost::core::demangle(typeid(T).name())));
    Status st;
    int col = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (st) st = detail::scan_value(row, col, out.*member.pointer);
      ++col;
    });
    TRY(std::move(st));
  } else {
    if (row.column_count() != 1)
      return std::unexpected(
          detail::column_count_error(row, 1, boost::core::demangle(typeid(T).name())));
    TRY(detail::scan_value(row, 0, out));
  }
  return out;
}

}  // namespace vc::db
