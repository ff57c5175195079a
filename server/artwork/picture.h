// Pictures in memory and the steps a custom poster goes through: reading
// the header of a JPEG, PNG or WebP file (the format sniffed from its
// bytes, never from a name or a content type), decoding it with that
// format's own library, the EXIF orientation of a JPEG, bounding, turning
// upright, flattening onto black, and the JPEG encoding of the result.
//
// Only the three decoders are linked; there is no general loader that
// could pick another format (SVG, PDF, TIFF…) from the bytes. A damaged or
// truncated file is an error, never a picture padded with grey.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::artwork {

enum class Format { Unknown, Jpeg, Png, Webp };

// The most pixels a picture may have; decode refuses more whatever the
// caller checked before.
inline constexpr int64_t kMaxPixels = 50'000'000;

// Eight bits per sample, rows top to bottom, no padding; 3 (RGB) or 4
// (RGBA, not premultiplied) channels.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<uint8_t> pixels;

  size_t stride() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
};

struct Header {
  Format format = Format::Unknown;
  int64_t width = 0;
  int64_t height = 0;
};

// The format from the first bytes.
Format sniff(std::string_view bytes);
// The format and size from the header alone (no pixels are decoded); an
// unknown format or an unreadable header is an Invalid error.
Result<Header> read_header(std::string_view bytes);
// Decodes the whole picture with the decoder of the sniffed format. Any
// corrupt or missing data is an Invalid error. With min_width, a JPEG may
// come out smaller (libjpeg's scaling in the DCT, in eighths), but never
// narrower than min_width nor than the picture: much less work for a copy
// that is then made smaller still.
Result<Picture> decode(std::string_view bytes, int min_width = 0);

// The EXIF orientation (1–8) of a JPEG file: from the first APP1 "Exif"
// segment before the scan, 1 without one or for a value outside 1–8.
int jpeg_orientation(std::string_view jpeg);
// The orientation entry of an EXIF block (the TIFF data after "Exif\0\0").
int tiff_orientation(std::string_view tiff);

// The size fit gives a w × h picture within the bounds (0: no bound):
// only ever smaller, the aspect kept by integer arithmetic, at least 1.
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size fit_size(int width, int height, int max_width, int max_height);
// The picture resampled (Catmull-Rom) to fit_size; unchanged when that is
// its own size.
Picture fit(Picture p, int max_width, int max_height);
// The picture with the EXIF orientation undone (2–8; anything else leaves
// it as it is).
Picture upright(Picture p, int orientation);
// The picture drawn over opaque black: RGB, transparent parts black. An
// opaque picture keeps its colours exactly.
Picture opaque(Picture p);

// A baseline JPEG (quality 90, 4:2:0, standard tables, no metadata) of an
// RGB picture. The encoder's settings are fixed, so equal pictures give
// equal bytes.
Result<std::string> encode_jpeg(const Picture& rgb);

}  // namespace vc::artwork
