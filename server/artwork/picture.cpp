/*
 * Identifies, decodes, shrinks, turns, flattens and re-encodes pictures held in memory. sniff
 * matches the signature, then read_header and decode hand the bytes to a helper for that format,
 * which relies on the match having been made. The decoders all produce the packed 8-bit rows of
 * Picture, so fit, upright and opaque work without knowing the source format. Decoding does not
 * apply the EXIF orientation: a caller gets it from jpeg_orientation and passes it to upright.
 * encode_jpeg takes three channels, so a picture with alpha has to go through opaque first. Errors
 * leave as Result values; libjpeg's arrive by longjmp and are converted inside the two run_jpeg
 * functions.
 */
#include "artwork/picture.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace vc::artwork {
namespace {

constexpr int kJpegQuality = 90;
// A progressive JPEG may hold any number of scans, each a pass over the
// whole coefficient buffer; real encoders write about ten.
constexpr int kMaxJpegScans = 200;

Error not_decodable(std::string_view why) {
  return Error::invalid("decode picture: " + std::string(why));
}

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Plain char may be signed, and then a byte such as 0xFF would compare as -1; the parsers below
// therefore read unsigned bytes.
const uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// ---- JPEG ------------------------------------------------------------------

// libjpeg reports errors by calling back; this one jumps back to the call
// that set `jump`, which then destroys the library's object. Warnings
// (corrupt or missing data, a file cut short) are errors too.
struct JpegErrors {
  // Must stay the first member: the callbacks get a pointer to mgr and cast it to the whole
  // struct.
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {0};
};

// Formats the message before jumping, because the text depends on the library object that the
// landing code destroys.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void jpeg_message(j_common_ptr c, int level) {
  // libjpeg gives warnings a negative level; levels from 0 up are trace messages and are dropped.
  if (level < 0) jpeg_fail(c);
}

void jpeg_progress(j_common_ptr c) {
  if (c->is_decompressor == 0) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  // libjpeg calls this while it works, including while jpeg_start_decompress takes in the scans of
  // a progressive file, so the limit stops the decode midway and not after the work is done.
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
  }
}

JpegErrors* install_errors(jpeg_error_mgr* base) {
  // Fills in the whole table of callbacks, so the two replacements have to come after it.
  jpeg_std_error(base);
  base->error_exit = jpeg_fail;
  base->emit_message = jpeg_message;
  return reinterpret_cast<JpegErrors*>(base);
}

// The size from the first frame header (SOF0–SOF15 but DHT, JPG and DAC).
Result<Header> jpeg_header(std::string_view b) {
  const uint8_t* d = bytes_of(b);
  // Starts behind the two-byte SOI marker and steps from segment to segment. A segment is FF, the
  // marker, then a big-endian length that counts its own two bytes but not the marker.
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (d[pos] != 0xFF) return fail(not_decodable("bad JPEG segment"));
    const uint8_t marker = d[pos + 1];
    if (marker == 0xFF) {  // fill byte
      // Moves one byte, not two, since the second FF may itself be the prefix of the real marker.
      ++pos;
      continue;
    }
    const uint16_t len = be16(d + pos + 2);
    // A length under 2 could not cover itself, and one past the end would send the reads below
    // outside the file.
    if (len < 2 || pos + 2 + len > b.size()) break;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Eight bytes hold the length (2), precision (1), height (2), width (2) and component count
      // (1). Height comes before width, hence offsets 5 and 7 from the FF.
      if (len < 8) break;
      return Header{
          .format = Format::Jpeg, .width = be16(d + pos + 7), .height = be16(d + pos + 5)};
    }
    // Entropy-coded data follows the start of scan, so there are no more segments to step over.
    if (marker == 0xDA) break;
    pos += 2 + len;
  }
  return fail(not_decodable("no JPEG frame header"));
}

// The whole work of one JPEG decode, apart from anything with a destructor:
// libjpeg's errors jump back into this frame.
bool run_jpeg_decode(std::string_view b, int min_width, Picture& out, char* why) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  cinfo.err = &errors.mgr;
  install_errors(&errors.mgr);
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpeg_progress;
  // Set before the object is created, so that a failure inside jpeg_create_decompress lands here
  // too; cinfo is zeroed above, which lets the destroy call cope with a half-made object.
  if (setjmp(errors.jump) != 0) {
    std::snprintf(why, JMSG_LENGTH_MAX, "%s", errors.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Has to follow the create call, which clears the struct except for a few fields such as err.
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, bytes_of(b), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Checked between reading the header and starting the decompressor, which is where the large
  // buffers are allocated. The product is taken in 64 bits.
  if (int64_t{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
    std::snprintf(why, JMSG_LENGTH_MAX, "too many pixels");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  if (min_width > 0) {
    // The fewest eighths that still give min_width pixels across.
    unsigned eighths = 1;
    // Rounds up as libjpeg does for its output size. A width of 2000 with min_width 500 gives 250
    // at one eighth and 500 at two, so it stops at 2/8; a width of 400 never reaches 500 and ends
    // at 8/8, the full size.
    while (eighths < 8 && (cinfo.image_width * eighths + 7) / 8 < static_cast<unsigned>(min_width))
      ++eighths;
    cinfo.scale_num = eighths;
    cinfo.scale_denom = 8;
  }
  jpeg_start_decompress(&cinfo);
  // The rows below are laid out at three bytes a pixel; a wider one would be written past its
  // place.
  if (cinfo.output_components != 3) {
    std::snprintf(why, JMSG_LENGTH_MAX, "unexpected colour layout");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.channels = 3;
  // Sized before any row arrives; a failure to allocate ends the process
  // as everywhere else.
  out.pixels.resize(out.stride() * static_cast<size_t>(out.height));
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the next
  // row's address.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + out.stride() * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Reads on to the end-of-image marker, so a file cut short after its last row can still jump to
  // the error branch here.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The picture and the message live in this frame, outside the one that longjmp returns to, so
// their destructors run normally and a half-filled picture is simply dropped.
Result<Picture> decode_jpeg(std::string_view b, int min_width) {
  Picture p;
  char why[JMSG_LENGTH_MAX] = {0};
  if (!run_jpeg_decode(b, min_width, p, why)) return fail(not_decodable(why));
  return p;
}

// Owns the block that jpeg_mem_dest obtains with malloc when given a null pointer, hence free and
// not delete. Pass it by reference: a copy would free the same block again.
struct JpegBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~JpegBuffer() { std::free(data); }
};

bool run_jpeg_encode(const Picture& rgb, JpegBuffer& buf, char* why) {
  jpeg_compress_struct cinfo{};
  JpegErrors errors;
  cinfo.err = &errors.mgr;
  install_errors(&errors.mgr);
  if (setjmp(errors.jump) != 0) {
    std::snprintf(why, JMSG_LENGTH_MAX, "%s", errors.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf.data, &buf.size);
  // Size and colour space are set before jpeg_set_defaults, which derives its choices from
  // in_color_space; the settings after it override what it chose.
  cinfo.image_width = static_cast<JDIMENSION>(rgb.width);
  cinfo.image_height = static_cast<JDIMENSION>(rgb.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Pinned, so that equal pictures give equal bytes: baseline tables at
  // quality 90, 4:2:0 (the defaults), the exact integer DCT, the standard
  // Huffman tables, one sequential scan, and no JFIF or other header.
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The library's row type is not const, but compression only reads the samples.
    auto* row = const_cast<JSAMPROW>(rgb.pixels.data() + rgb.stride() * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- PNG -------------------------------------------------------------------

// The size from IHDR, which must come first.
Result<Header> png_header(std::string_view b) {
  const uint8_t* d = bytes_of(b);
  // The 8-byte signature is followed by the chunk length, always 13 for IHDR, the type at 12, the
  // width at 16 and the height at 20, so 24 bytes cover all that is read.
  if (b.size() < 24 || be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0)
    return fail(not_decodable("no PNG header"));
  return Header{.format = Format::Png, .width = be32(d + 16), .height = be32(d + 20)};
}

Result<Picture> decode_png(std::string_view b) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, b.data(), b.size()) == 0) {
    std::string why = img.message;
    png_image_free(&img);
    return fail(not_decodable(why));
  }
  if (int64_t{img.width} * img.height > kMaxPixels) {
    png_image_free(&img);
    return fail(not_decodable("too many pixels"));
  }
  // Asking for 8-bit RGB or RGBA makes libpng expand palettes and grey and reduce 16-bit samples.
  // Alpha is kept when the file has it, so no background colour is needed for the null argument
  // below.
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Picture p;
  p.width = static_cast<int>(img.width);
  p.height = static_cast<int>(img.height);
  p.channels = alpha ? 4 : 3;
  // The macro computes from img.format, so the format must be settled first. The stride of 0
  // passed below means rows without padding, which matches Picture::stride.
  p.pixels.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, p.pixels.data(), 0, nullptr) == 0) {
    std::string why = img.message;
    png_image_free(&img);
    return fail(not_decodable(why));
  }
  png_image_free(&img);
  return p;
}

// ---- WebP ------------------------------------------------------------------

Result<Header> webp_header(std::string_view b) {
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(bytes_of(b), b.size(), &f) != VP8_STATUS_OK)
    return fail(not_decodable("no WebP header"));
  return Header{.format = Format::Webp, .width = f.width, .height = f.height};
}

Result<Picture> decode_webp(std::string_view b) {
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(bytes_of(b), b.size(), &f) != VP8_STATUS_OK)
    return fail(not_decodable("no WebP header"));
  // The one-shot decoders below handle a single still image.
  if (f.has_animation) return fail(not_decodable("animated WebP"));
  if (f.width <= 0 || f.height <= 0 || int64_t{f.width} * f.height > kMaxPixels)
    return fail(not_decodable("bad WebP size"));
  Picture p;
  p.width = f.width;
  p.height = f.height;
  p.channels = f.has_alpha ? 4 : 3;
  // The buffer's size and stride go to the decoder along with its address, so that it can refuse
  // to write beyond the end.
  p.pixels.resize(p.stride() * static_cast<size_t>(p.height));
  const int stride = static_cast<int>(p.stride());
  const uint8_t* done =
      f.has_alpha
          ? WebPDecodeRGBAInto(bytes_of(b), b.size(), p.pixels.data(), p.pixels.size(), stride)
          : WebPDecodeRGBInto(bytes_of(b), b.size(), p.pixels.data(), p.pixels.size(), stride);
  // Also what a file cut short gives.
  if (done == nullptr) return fail(not_decodable("damaged WebP data"));
  return p;
}

// ---- resampling ------------------------------------------------------------

constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// Is 1 at 0 and 0 at 1, 2 and beyond, with a small negative part between 1 and 2 that keeps edges
// crisp: 0.5625 at 0.5 and -0.0625 at 1.5.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of one output sample: the first source index and the weights
// of the sources from there, in fixed point summing to exactly one.
struct Taps {
  int first = 0;
  std::vector<int32_t> weights;
};

// Widens the kernel by the shrink factor, so each source sample contributes. From 8 to 4 samples
// the scale is 2 and the support 4; output 0 has its centre at 1.0 and takes sources 0 to 5, the
// window being cut off at the left edge. At equal sizes the scale is 1 and the weights reduce to a
// single one, an exact copy.
std::vector<Taps> make_taps(int src, int dst) {
  const double scale = static_cast<double>(src) / dst;
  const double support = 2 * scale;
  std::vector<Taps> out(static_cast<size_t>(dst));
  std::vector<double> w;
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    const int hi = std::min(src - 1, static_cast<int>(std::ceil(center + support)));
    w.clear();
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double v = catmull_rom((j + 0.5 - center) / scale);
      w.push_back(v);
      sum += v;
    }
    Taps& t = out[static_cast<size_t>(i)];
    t.first = lo;
    t.weights.resize(w.size());
    int32_t total = 0;
    size_t biggest = 0;
    for (size_t k = 0; k < w.size(); ++k) {
      // Dividing by the sum makes up for the wider kernel and for taps lost at the borders.
      t.weights[k] = static_cast<int32_t>(std::lround(w[k] / sum * kWeightOne));
      total += t.weights[k];
      if (t.weights[k] > t.weights[biggest]) biggest = k;
    }
    // Rounding can leave the total a few units off; the largest weight absorbs the difference,
    // where it matters least. With an exact total a flat area keeps its value: 200 in gives 200
    // out.
    t.weights[biggest] += kWeightOne - total;
  }
  return out;
}

uint8_t to_sample(int32_t acc) {
  // Adding half before the shift rounds to nearest. The clamp is needed because negative weights
  // can push a result below 0 or above 255 next to a sharp edge.
  const int32_t v = (acc + (kWeightOne >> 1)) >> kWeightBits;
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

Picture resample(const Picture& src, int dw, int dh) {
  const int ch = src.channels;
  // Rows first, into a picture dw wide and as high as the source.
  Picture mid;
  mid.width = dw;
  mid.height = src.height;
  mid.channels = ch;
  mid.pixels.resize(mid.stride() * static_cast<size_t>(mid.height));
  const std::vector<Taps> across = make_taps(src.width, dw);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* in = src.pixels.data() + src.stride() * static_cast<size_t>(y);
    uint8_t* o = mid.pixels.data() + mid.stride() * static_cast<size_t>(y);
    for (int x = 0; x < dw; ++x) {
      const Taps& t = across[static_cast<size_t>(x)];
      // Four slots hold the widest layout, RGBA; with RGB the last stays unused.
      int32_t acc[4] = {0, 0, 0, 0};
      const uint8_t* s = in + static_cast<size_t>(t.first) * ch;
      for (size_t k = 0; k < t.weights.size(); ++k, s += ch)
        for (int c = 0; c < ch; ++c) acc[c] += t.weights[k] * s[c];
      for (int c = 0; c < ch; ++c) o[static_cast<size_t>(x) * ch + c] = to_sample(acc[c]);
    }
  }
  Picture out;
  out.width = dw;
  out.height = dh;
  out.channels = ch;
  out.pixels.resize(out.stride() * static_cast<size_t>(dh));
  const std::vector<Taps> down = make_taps(src.height, dh);
  // One sum per byte of a row. Whole weighted rows are added up, so memory is read in order and
  // not column by column.
  std::vector<int32_t> acc(mid.stride());
  for (int y = 0; y < dh; ++y) {
    const Taps& t = down[static_cast<size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0);
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const int32_t wk = t.weights[k];
      const uint8_t* row =
          mid.pixels.data() + mid.stride() * static_cast<size_t>(t.first + static_cast<int>(k));
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
    }
    uint8_t* o = out.pixels.data() + out.stride() * static_cast<size_t>(y);
    for (size_t i = 0; i < acc.size(); ++i) o[i] = to_sample(acc[i]);
  }
  return out;
}

}  // namespace

Format sniff(std::string_view b) {
  // Each length test stands before the reads it covers, so empty or very short input falls through
  // to Unknown.
  const uint8_t* d = bytes_of(b);
  if (b.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::Jpeg;
  if (b.size() >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
  // Bytes 4 to 7 hold the RIFF size and are not compared.
  if (b.size() >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0)
    return Format::Webp;
  return Format::Unknown;
}

Result<Header> read_header(std::string_view bytes) {
  switch (sniff(bytes)) {
    case Format::Jpeg:
      return jpeg_header(bytes);
    case Format::Png:
      return png_header(bytes);
    case Format::Webp:
      return webp_header(bytes);
    case Format::Unknown:
      break;
  }
  return fail(not_decodable("not a JPEG, PNG or WebP file"));
}

// min_width affects JPEG alone; the other formats come out at full size. It counts across the
// picture as stored, which for orientations 5 to 8 becomes the height once upright has run.
Result<Picture> decode(std::string_view bytes, int min_width) {
  switch (sniff(bytes)) {
    case Format::Jpeg:
      return decode_jpeg(bytes, min_width);
    case Format::Png:
      return decode_png(bytes);
    case Format::Webp:
      return decode_webp(bytes);
    case Format::Unknown:
      break;
  }
  return fail(not_decodable("not a JPEG, PNG or WebP file"));
}

int tiff_orientation(std::string_view tiff) {
  const uint8_t* d = bytes_of(tiff);
  const size_t n = tiff.size();
  if (n < 8) return 1;
  bool little = false;
  if (d[0] == 'I' && d[1] == 'I')
    little = true;
  else if (!(d[0] == 'M' && d[1] == 'M'))
    return 1;
  // Neither reader checks bounds; the tests before each call guarantee the bytes are there.
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 : be16(d + at);
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 |
                        uint32_t{d[at + 3]} << 24
                  : be32(d + at);
  };
  // Held in 64 bits, so that adding to an offset near the top of the 32-bit range cannot wrap past
  // the check. An offset below 8 would point into the header itself.
  const uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > n) return 1;
  const uint32_t count = u16(static_cast<size_t>(ifd));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    // The count comes from the file and may promise more entries than there are; the loop stops at
    // the first that does not fit.
    if (entry + 12 > n) break;
    if (u16(static_cast<size_t>(entry)) == 0x0112) {
      // The 16-bit value sits at the start of the 4-byte value field in both byte orders, so
      // reading two bytes at offset 8 works for each: 06 00 00 00 or 00 06 00 00 gives 6.
      const uint32_t v = u16(static_cast<size_t>(entry + 8));
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

int jpeg_orientation(std::string_view jpeg) {
  const uint8_t* d = bytes_of(jpeg);
  const size_t n = jpeg.size();
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (d[pos] != 0xFF) break;
    const uint8_t marker = d[pos + 1];
    const uint16_t len = be16(d + pos + 2);
    if (marker == 0xDA || len < 2 || pos + 2 + len > n) break;
    const std::string_view data = jpeg.substr(pos + 4, len - 2u);
    // Other data, such as XMP, also uses APP1, so the prefix decides. The literal needs its
    // explicit length because it ends in zero bytes. The first Exif segment settles the answer,
    // even if it holds no orientation.
    if (marker == 0xE1 && len > 8 && data.substr(0, 6) == std::string_view("Exif\0\0", 6))
      return tiff_orientation(data.substr(6));
    pos += 2 + len;
  }
  return 1;
}

// Applies the width bound first, then the height bound to the result. 2000 × 3000 within 500 × 700
// becomes 500 × 750, then 466 × 700. The other side is computed before its partner is overwritten,
// and a very flat picture keeps one pixel: 3000 × 2 at width 500 would otherwise round down to
// height 0.
Size fit_size(int width, int height, int max_width, int max_height) {
  int64_t w = width;
  int64_t h = height;
  if (max_width > 0 && max_width < w) {
    h = std::max<int64_t>(1, h * max_width / w);
    w = max_width;
  }
  if (max_height > 0 && max_height < h) {
    w = std::max<int64_t>(1, int64_t{max_height} * w / h);
    h = max_height;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

Picture fit(Picture p, int max_width, int max_height) {
  const Size s = fit_size(p.width, p.height, max_width, max_height);
  if (s.width == p.width && s.height == p.height) return p;
  return resample(p, s.width, s.height);
}

Picture upright(Picture p, int orientation) {
  if (orientation < 2 || orientation > 8) return p;
  const int w = p.width;
  const int h = p.height;
  const int ch = p.channels;
  // Orientations 5 to 8 swap the sides. The number of pixels stays the same, so the output buffer
  // has the input's size.
  const bool turned = orientation >= 5;
  Picture out;
  out.width = turned ? h : w;
  out.height = turned ? w : h;
  out.channels = ch;
  out.pixels.resize(p.pixels.size());
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = p.pixels.data() + p.stride() * static_cast<size_t>(y);
    for (int x = 0; x < w; ++x) {
      int nx = x;
      int ny = y;
      // (nx, ny) is where the stored pixel (x, y) goes. For 6, a quarter turn clockwise, the
      // top-left pixel of a 4 × 3 picture moves to (2, 0), the top right of the 3 × 4 result.
      switch (orientation) {
        case 2:
          nx = w - 1 - x;
          break;
        case 3:
          nx = w - 1 - x;
          ny = h - 1 - y;
          break;
        case 4:
          ny = h - 1 - y;
          break;
        case 5:
          nx = y;
          ny = x;
          break;
        case 6:
          nx = h - 1 - y;
          ny = x;
          break;
        case 7:
          nx = h - 1 - y;
          ny = w - 1 - x;
          break;
        default:  // 8
          nx = y;
          ny = w - 1 - x;
          break;
      }
      std::memcpy(
          out.pixels.data() + out.stride() * static_cast<size_t>(ny) + static_cast<size_t>(nx) * ch,
          in + static_cast<size_t>(x) * ch, static_cast<size_t>(ch));
    }
  }
  return out;
}

Picture opaque(Picture p) {
  if (p.channels == 3) return p;
  const size_t n = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  Picture out;
  out.width = p.width;
  out.height = p.height;
  out.channels = 3;
  out.pixels.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = p.pixels.data() + i * 4;
    // At alpha 255 the division below gives back the sample exactly, at 0 it gives 0, and 200 at
    // alpha 128 becomes 25727 / 255 = 100.
    const uint32_t a = s[3];
    for (int c = 0; c < 3; ++c)
      out.pixels[i * 3 + c] = static_cast<uint8_t>((s[c] * a + 127) / 255);
  }
  return out;
}

Result<std::string> encode_jpeg(const Picture& rgb) {
  // An Internal error, unlike the decoders' Invalid: the picture comes from the program, not from
  // a file.
  if (rgb.channels != 3 || rgb.width <= 0 || rgb.height <= 0)
    return fail(Error::internal("encode JPEG: not an RGB picture"));
  JpegBuffer buf;
  char why[JMSG_LENGTH_MAX] = {0};
  if (!run_jpeg_encode(rgb, buf, why))
    return fail(Error::internal(std::string("encode JPEG: ") + why));
  return std::string(reinterpret_cast<const char*>(buf.data), buf.size);
}

}  // namespace vc::artwork
