/*
 * Converts fingerprint words and silence lists to the forms they are stored in, and back. pack and
 * unpack undo each other as long as the limit given to unpack is no smaller than the packed count;
 * words_in_window works out such a limit from the window's length. Errors come back as empty
 * results, so a caller cannot tell a broken blob from an empty one.
 */
#include "segments/fingerprint_cache.h"

#include <zlib.h>

#include "base/json.h"
#include "segments/signal.h"

namespace vc::segments {

std::vector<uint8_t> pack(std::span<const uint32_t> words) {
  std::vector<uint8_t> raw(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i)
    for (int b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  z_stream z{};
  // Negative window bits: a raw stream without the zlib wrapper.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH is enough and no
  // output loop is needed.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  return out;
}

size_t words_in_window(int64_t length_ms) {
  if (length_ms <= 0) return 1;
  // Multiplying before dividing keeps the part of a second; the extra word makes up for the
  // division rounding down.
  return static_cast<size_t>(length_ms * kSampleRate / (1000 * static_cast<int64_t>(kHop))) + 1;
}

std::vector<uint32_t> unpack(std::span<const uint8_t> data, size_t max_words) {
  if (data.empty()) return {};
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return {};
  // One byte of room past the limit tells a stream that holds more.
  std::vector<uint8_t> raw(max_words * 4 + 1);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  const int rc = inflate(&z, Z_FINISH);
  const size_t got = z.total_out;
  inflateEnd(&z);
  // With max_words 2 the buffer is 9 bytes: a 12-byte stream cannot reach its end, and a 9-byte
  // one fails the size check.
  if (rc != Z_STREAM_END || got > max_words * 4) return {};
  std::vector<uint32_t> words(got / 4);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint32_t>(raw[4 * i]) | static_cast<uint32_t>(raw[4 * i + 1]) << 8 |
               static_cast<uint32_t>(raw[4 * i + 2]) << 16 |
               static_cast<uint32_t>(raw[4 * i + 3]) << 24;
  return words;
}

std::string silences_json(std::span<const int64_t> silences) {
  json::array a;
  for (int64_t s : silences) a.emplace_back(s);
  return json::serialize(a);
}

std::vector<int64_t> parse_silences(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<int64_t> out;
  for (const auto& e : v->as_array()) {
    // One wrong element drops the whole list, so a caller never gets a partial one.
    if (!e.is_int64()) return {};
    out.push_back(e.as_int64());
  }
  return out;
}

}  // namespace vc::segments
