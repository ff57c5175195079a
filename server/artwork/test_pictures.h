// Pictures the artwork tests and benchmarks make in memory: JPEG through
// the store's own encoder, PNG and WebP through their libraries' encoders,
// and a hand-written EXIF block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "artwork/picture.h"

namespace vc::artwork::testing {

// A picture whose every pixel is colour(x, y) (channels values).
using Paint = std::function<void(int x, int y, uint8_t* px)>;
Picture painted(int width, int height, int channels, const Paint& paint);
// One colour everywhere.
Picture plain(int width, int height, uint8_t r, uint8_t g, uint8_t b);

std::string jpeg(const Picture& rgb);
// A JPEG with an APP1 "Exif" segment right after its start marker whose
// first directory holds one orientation entry (any value, 9 included).
std::string with_exif(std::string_view jpeg, int orientation, bool little_endian = true);
std::string png(const Picture& p);
std::string webp(const Picture& p);
// A small GIF file (a format the store refuses).
std::string gif();

}  // namespace vc::artwork::testing
