#include "artwork/test_pictures.h"

#include <png.h>
#include <webp/encode.h>

#include <cstdlib>
#include <stdexcept>

namespace vc::artwork::testing {

Picture painted(int width, int height, int channels, const Paint& paint) {
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.pixels.resize(p.stride() * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      paint(x, y,
            p.pixels.data() + p.stride() * static_cast<size_t>(y) +
                static_cast<size_t>(x) * static_cast<size_t>(channels));
  return p;
}

Picture plain(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  return painted(width, height, 3, [&](int, int, uint8_t* px) {
    px[0] = r;
    px[1] = g;
    px[2] = b;
  });
}

std::string jpeg(const Picture& rgb) {
  auto out = encode_jpeg(rgb);
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

std::string with_exif(std::string_view jpeg, int orientation, bool little_endian) {
  auto u16 = [&](std::string& s, uint16_t v) {
    if (little_endian) {
      s += static_cast<char>(v & 0xFF);
      s += static_cast<char>(v >> 8);
    } else {
      s += static_cast<char>(v >> 8);
      s += static_cast<char>(v & 0xFF);
    }
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    if (little_endian) {
      u16(s, static_cast<uint16_t>(v & 0xFFFF));
      u16(s, static_cast<uint16_t>(v >> 16));
    } else {
      u16(s, static_cast<uint16_t>(v >> 16));
      u16(s, static_cast<uint16_t>(v & 0xFFFF));
    }
  };
  std::string tiff = little_endian ? "II" : "MM";
  u16(tiff, 42);
  u32(tiff, 8);
  // Two entries: another tag first, so the walk has to look past it.
  u16(tiff, 2);
  u16(tiff, 0x010F);  // Make
  u16(tiff, 2);
  u32(tiff, 4);
  u32(tiff, 0);
  u16(tiff, 0x0112);  // Orientation, SHORT, 1 value
  u16(tiff, 3);
  u32(tiff, 1);
  u16(tiff, static_cast<uint16_t>(orientation));
  u16(tiff, 0);
  u32(tiff, 0);  // no next directory
  std::string data = std::string("Exif\0\0", 6) + tiff;
  const size_t len = data.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  seg += data;
  return std::string(jpeg.substr(0, 2)) + seg + std::string(jpeg.substr(2));
}

std::string png(const Picture& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(p.width);
  img.height = static_cast<png_uint_32>(p.height);
  img.format = p.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&img, nullptr, &size, 0, p.pixels.data(), 0, nullptr) == 0)
    throw std::runtime_error(img.message);
  std::string out(size, '\0');
  if (png_image_write_to_memory(&img, out.data(), &size, 0, p.pixels.data(), 0, nullptr) == 0)
    throw std::runtime_error(img.message);
  out.resize(size);
  return out;
}

std::string webp(const Picture& p) {
  uint8_t* data = nullptr;
  const int stride = static_cast<int>(p.stride());
  const size_t n = p.channels == 4
                       ? WebPEncodeLosslessRGBA(p.pixels.data(), p.width, p.height, stride, &data)
                       : WebPEncodeLosslessRGB(p.pixels.data(), p.width, p.height, stride, &data);
  if (n == 0) throw std::runtime_error("webp encode failed");
  std::string out(reinterpret_cast<const char*>(data), n);
  WebPFree(data);
  return out;
}

std::string gif() {
  // A 1 × 1 GIF89a: header, screen, a two-colour table, one image.
  return std::string(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
      "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
      35);
}

}  // namespace vc::artwork::testing
