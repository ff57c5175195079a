// How a window's fingerprint and silences are kept in audio_fingerprints:
// the words as little-endian 32-bit values in a raw DEFLATE stream (fastest
// level), the silences as a JSON array of milliseconds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vc::segments {

std::vector<uint8_t> pack(std::span<const uint32_t> words);

// The most words a window of this length can hold.
size_t words_in_window(int64_t length_ms);

// The words of a packed blob, at most max_words of them: a stream that
// holds more, or does not inflate whole, gives none.
std::vector<uint32_t> unpack(std::span<const uint8_t> data, size_t max_words);

std::string silences_json(std::span<const int64_t> silences);
// None when the text is not an array of whole numbers.
std::vector<int64_t> parse_silences(std::string_view text);

}  // namespace vc::segments
