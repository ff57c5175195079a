/*
 * Converts a loose SQL value to an integer, a real, text or JSON by testing which alternative the
 * variant holds. What has no conversion comes out as absent, or as null in JSON; the two numeric
 * conversions treat a blob like NULL.
 */
#include "db/value.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cmath>

#include "base/json.h"
#include "base/text.h"

namespace vc::db {

std::optional<int64_t> Value::to_int64() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) {
    // The bound is 2^63, one above the largest int64_t, and casting a double outside the range is
    // undefined. -2^63 itself fits, so only the upper test refuses equality.
    if (!std::isfinite(*d) || *d >= 9.2233720368547758e18 || *d < -9.2233720368547758e18)
      return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  if (auto* s = std::get_if<std::string>(&v_)) return parse_int(*s);
  return std::nullopt;
}

std::optional<double> Value::to_double() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* s = std::get_if<std::string>(&v_)) return parse_double(*s);
  return std::nullopt;
}

std::optional<std::string> Value::to_text() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v_)) {
    // SQLite's own REAL-to-text form, so the text matches what SQL would give.
    char buf[64];
    sqlite3_snprintf(sizeof buf, buf, "%!.15g", *d);
    return std::string(buf);
  }
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Bytes>(&v_)) return std::string(b->begin(), b->end());
  return std::nullopt;
}

boost::json::value vc_to_json(const Value& v) {
  const auto& var = v.get();
  if (auto* i = std::get_if<int64_t>(&var)) return boost::json::value(*i);
  if (auto* d = std::get_if<double>(&var)) return boost::json::value(*d);
  if (auto* s = std::get_if<std::string>(&var)) return boost::json::value(*s);
  if (auto* b = std::get_if<Bytes>(&var)) {
    // Base64 writes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL. For
    // 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and resize drops the NUL.
    std::string out(4 * ((b->size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b->data(),
                                  static_cast<int>(b->size()));
    out.resize(static_cast<size_t>(n));
    return boost::json::value(out);
  }
  return boost::json::value(nullptr);
}

}  // namespace vc::db
