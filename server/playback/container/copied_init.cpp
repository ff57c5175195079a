#include "playback/container/copied_init.h"

#include <fmt/core.h>
#include <numeric>

#include "playback/container/fmp4.h"
#include "playback/container/rbsp_bits.h"

namespace vc::playback {
namespace {

Error init_error(std::string message) {
  return Error::invalid("copied init: " + std::move(message));
}

void skip_scaling_list(RbspBits& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && b.ok(); ++j) {
    if (next != 0) next = (last + b.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

void skip_hrd(RbspBits& b) {
  uint32_t count = b.ue() + 1;
  b.u(8);  // bit rate and CPB size scales
  for (uint32_t i = 0; i < count && i < 32 && b.ok(); ++i) {
    b.ue();
    b.ue();
    b.u(1);
  }
  b.u(20);  // the four delay and offset lengths
}

// What an SPS NAL unit (header byte included) says that a copy of its
// stream depends on: the VUI's timing, signal type and reordering depth.
Result<H264Vui> sps_vui(std::string_view nal) {
  if (nal.size() < 4 || (static_cast<uint8_t>(nal[0]) & 0x1f) != 7)
    return fail(init_error("the avcC's first parameter set is no SPS"));
  RbspBits b(nal.substr(1));
  uint32_t profile = b.u(8);
  b.u(16);  // constraint flags, level
  b.ue();   // id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
      profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
      profile == 139 || profile == 134 || profile == 135) {
    uint32_t chroma = b.ue();
    if (chroma == 3) b.u(1);
    b.ue();
    b.ue();
    b.u(1);
    if (b.u(1) != 0)
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i)
        if (b.u(1) != 0) skip_scaling_list(b, i < 6 ? 16 : 64);
  }
  b.ue();  // log2_max_frame_num_minus4
  uint32_t poc = b.ue();
  if (poc == 0) {
    b.ue();
  } else if (poc == 1) {
    b.u(1);
    b.se();
    b.se();
    uint32_t n = b.ue();
    for (uint32_t i = 0; i < n && b.ok(); ++i) b.se();
  }
  b.ue();  // max_num_ref_frames
  b.u(1);
  b.ue();  // width in macroblocks
  b.ue();  // height in map units
  H264Vui out;
  out.frames_only = b.u(1) != 0;
  if (!out.frames_only) b.u(1);
  b.u(1);
  if (b.u(1) != 0) {
    b.ue();
    b.ue();
    b.ue();
    b.ue();
  }
  if (b.u(1) != 0) {
    if (b.u(1) != 0 && b.u(8) == 255) b.u(32);  // sample aspect ratio
    if (b.u(1) != 0) b.u(1);                    // overscan
    if (b.u(1) != 0) {                          // video signal type
      b.u(3);
      out.full_range = b.u(1) != 0;
      if (b.u(1) != 0) {
        uint32_t primaries = b.u(8), transfer = b.u(8), matrix = b.u(8);
        out.colour = {static_cast<uint8_t>(primaries), static_cast<uint8_t>(transfer),
                      static_cast<uint8_t>(matrix)};
      }
    }
    if (b.u(1) != 0) {  // chroma location
      b.ue();
      b.ue();
    }
    if (b.u(1) != 0) {
      out.units = b.u(32);
      out.scale = b.u(32);
      b.u(1);  // fixed frame rate
    }
    if (!b.ok()) return fail(init_error("the SPS ends early"));
    bool nal_hrd = b.u(1) != 0;
    if (nal_hrd) skip_hrd(b);
    bool vcl_hrd = b.u(1) != 0;
    if (vcl_hrd) skip_hrd(b);
    if (nal_hrd || vcl_hrd) b.u(1);  // low delay
    b.u(1);                          // picture structure
    if (b.ok() && b.u(1) != 0) {     // bitstream restriction
      b.u(1);
      for (int i = 0; i < 4; ++i) b.ue();
      uint32_t reorder = b.ue();
      b.ue();  // max_dec_frame_buffering
      if (b.ok()) out.reorder = static_cast<int>(std::min<uint32_t>(reorder, 16));
    }
  }
  if (!b.ok()) {
    // The timing is all a copy of any stream needs: a VUI cut short after
    // it loses only the reordering depth.
    if (out.units == 0) return fail(init_error("the SPS ends early"));
    out.reorder.reset();
  }
  return out;
}

// The first SPS of an avcC body.
Result<std::string_view> first_sps(std::string_view avcc) {
  // version, profile, compatibility, level, length size, SPS count
  if (avcc.size() < 8 || (static_cast<uint8_t>(avcc[5]) & 0x1f) == 0)
    return fail(init_error("the avcC lists no SPS"));
  size_t n = static_cast<uint8_t>(avcc[6]) << 8 | static_cast<uint8_t>(avcc[7]);
  if (avcc.size() < 8 + n) return fail(init_error("the avcC's SPS runs past it"));
  return avcc.substr(8, n);
}

void put_be16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

std::string box(std::string_view typ, std::string_view body) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(8 + body.size()));
  out += typ;
  out += body;
  return out;
}

std::string full_box(std::string_view typ, uint32_t version_flags, std::string_view body) {
  std::string b;
  put_be32(b, version_flags);
  b += body;
  return box(typ, b);
}

std::string unit_matrix() {
  std::string m;
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put_be32(m, v);
  return m;
}

std::string tkhd(const CopiedTrack& t) {
  std::string b;
  put_be32(b, 0);  // creation
  put_be32(b, 0);  // modification
  put_be32(b, t.id);
  put_be32(b, 0);  // reserved
  put_be32(b, 0);  // duration: the fragments tell
  put_be64(b, 0);
  put_be16(b, 0);                     // layer
  put_be16(b, t.video ? 0 : 1);       // alternate group
  put_be16(b, t.video ? 0 : 0x0100);  // volume
  put_be16(b, 0);
  b += t.matrix.size() == 36 ? t.matrix : unit_matrix();
  put_be32(b, t.video ? t.width : 0);
  put_be32(b, t.video ? t.height : 0);
  return full_box("tkhd", 3, b);  // enabled, in the movie
}

std::string edts(const CopiedTrack& t) {
  std::string b;
  bool wide = t.empty_us > 0x7FFFFFFF || t.media_time > 0x7FFFFFFF;
  put_be32(b, t.empty_us > 0 ? 2 : 1);
  auto entry = [&](int64_t duration, int64_t time) {
    if (wide) {
      put_be64(b, static_cast<uint64_t>(duration));
      put_be64(b, static_cast<uint64_t>(time));
    } else {
      put_be32(b, static_cast<uint32_t>(duration));
      put_be32(b, static_cast<uint32_t>(time));
    }
    put_be32(b, 0x00010000);  // rate 1.0
  };
  if (t.empty_us > 0) entry(t.empty_us, -1);
  entry(0, t.media_time);
  return box("edts", full_box("elst", wide ? 1u << 24 : 0u, b));
}

std::string mdia(const CopiedTrack& t) {
  std::string mdhd;
  put_be32(mdhd, 0);
  put_be32(mdhd, 0);
  put_be32(mdhd, t.timescale);
  put_be32(mdhd, 0);
  put_be16(mdhd, t.language);
  put_be16(mdhd, 0);
  std::string hdlr;
  put_be32(hdlr, 0);
  hdlr += t.video ? "vide" : "soun";
  put_be32(hdlr, 0);
  put_be32(hdlr, 0);
  put_be32(hdlr, 0);
  if (!t.handler_name.empty())
    hdlr += t.handler_name;
  else
    hdlr += t.video ? "VideoHandler" : "SoundHandler";
  hdlr += '\0';
  std::string media_header = t.video ? full_box("vmhd", 1, std::string(8, '\0'))
                                     : full_box("smhd", 0, std::string(4, '\0'));
  std::string url = full_box("url ", 1, "");
  std::string dref;
  put_be32(dref, 1);
  dref += url;
  std::string stsd;
  put_be32(stsd, 1);
  stsd += t.entry;
  std::string empty_table;
  put_be32(empty_table, 0);
  std::string stsz;
  put_be32(stsz, 0);
  put_be32(stsz, 0);
  std::string stbl = full_box("stsd", 0, stsd) + full_box("stts", 0, empty_table) +
                     full_box("stsc", 0, empty_table) + full_box("stsz", 0, stsz) +
                     full_box("stco", 0, empty_table);
  std::string minf = media_header + box("dinf", full_box("dref", 0, dref)) + box("stbl", stbl);
  return box("mdia", full_box("mdhd", 0, mdhd) + full_box("hdlr", 0, hdlr) + box("minf", minf));
}

std::string trak(const CopiedTrack& t) {
  return box("trak", tkhd(t) + (t.has_edit ? edts(t) : std::string()) + mdia(t));
}

std::string trex(uint32_t id) {
  std::string b;
  put_be32(b, id);
  put_be32(b, 1);  // the one sample description
  put_be32(b, 0);
  put_be32(b, 0);
  put_be32(b, 0);
  return full_box("trex", 0, b);
}

// The length of an MPEG-4 descriptor at p (moved past its header).
std::optional<size_t> descriptor(std::string_view b, size_t& p, uint8_t tag) {
  if (p >= b.size() || static_cast<uint8_t>(b[p]) != tag) return std::nullopt;
  ++p;
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= b.size()) return std::nullopt;
    auto c = static_cast<uint8_t>(b[p++]);
    n = n << 7 | (c & 0x7f);
    if ((c & 0x80) == 0) return n <= b.size() - p ? std::optional<size_t>(n) : std::nullopt;
  }
  return std::nullopt;
}

// FFmpeg keeps a copied picture's own clock where it ticks 500 times a
// second or fewer, and takes the decoder's where it is finer.
constexpr uint32_t kCoarseClock = 500;

// A clock doubled until it ticks at least 10,000 times a second, as the
// MP4 muxer makes every picture track's.
uint32_t doubled(uint64_t den) {
  while (den < 10000) den *= 2;
  return static_cast<uint32_t>(den);
}

constexpr uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

int64_t rescale_half_away(int64_t a, int64_t b, int64_t c) {
  __int128 n = static_cast<__int128>(a) * b;
  __int128 q = n / c, r = n % c;
  if (2 * (r < 0 ? -r : r) >= c) q += n < 0 ? -1 : 1;
  return static_cast<int64_t>(q);
}

std::optional<std::string_view> visual_config(std::string_view entry, std::string_view typ) {
  constexpr int64_t kVisualFields = 8 + 78;
  auto end = static_cast<int64_t>(entry.size());
  if (end < kVisualFields) return std::nullopt;
  auto kids = mp4_boxes(entry, kVisualFields, end);
  if (!kids) return std::nullopt;
  for (const auto& k : *kids)
    if (k.typ == typ)
      return entry.substr(static_cast<size_t>(k.body), static_cast<size_t>(k.end - k.body));
  return std::nullopt;
}

Result<H264Vui> h264_vui(std::string_view avcc) {
  return sps_vui(TRY(first_sps(avcc)));
}

Result<uint32_t> h264_copy_timescale(std::string_view avcc, uint32_t source_timescale) {
  // A coarse source clock (500 ticks a second or fewer) is kept as it is.
  if (source_timescale > 0 && source_timescale <= kCoarseClock) return doubled(source_timescale);
  H264Vui vui = TRY(h264_vui(avcc));
  if (vui.units == 0 || vui.scale == 0) return fail(init_error("the SPS has no timing"));
  // The decoder's frame rate is time_scale ÷ (2 × num_units_in_tick);
  // FFmpeg copies with the reduced inverse as the time base and doubles its
  // denominator to at least 10,000 ticks a second.
  uint64_t den = vui.scale / std::gcd(2ULL * vui.units, uint64_t{vui.scale});
  return doubled(den);
}

Result<AacConfig> aac_config(std::string_view entry) {
  constexpr int64_t kSoundFields = 8 + 28;
  auto end = static_cast<int64_t>(entry.size());
  if (end < kSoundFields || entry.substr(4, 4) != "mp4a")
    return fail(init_error("no mp4a sample entry"));
  uint32_t version = be32(entry, 16) >> 16;
  if (version != 0) return fail(init_error(fmt::format("an mp4a entry of version {}", version)));
  auto kids = mp4_boxes(entry, kSoundFields, end);
  if (!kids) return fail(init_error("the mp4a entry's boxes don't parse"));
  for (const auto& k : *kids) {
    if (k.typ != "esds" || k.end - k.body < 4) continue;
    std::string_view b =
        entry.substr(static_cast<size_t>(k.body + 4), static_cast<size_t>(k.end - k.body - 4));
    size_t p = 0;
    if (!descriptor(b, p, 3) || p + 3 > b.size()) break;
    auto flags = static_cast<uint8_t>(b[p + 2]);
    p += 3;
    if ((flags & 0x80) != 0) p += 2;
    if ((flags & 0x40) != 0) {
      if (p >= b.size()) break;
      p += 1 + static_cast<uint8_t>(b[p]);
    }
    if ((flags & 0x20) != 0) p += 2;
    if (!descriptor(b, p, 4)) break;
    p += 13;
    auto n = descriptor(b, p, 5);
    if (!n) break;
    return aac_specific_config(b.substr(p, *n));
  }
  return fail(init_error("the mp4a entry has no AudioSpecificConfig"));
}

Result<AacConfig> aac_specific_config(std::string_view asc) {
  if (asc.size() < 2) return fail(init_error("an AudioSpecificConfig of under two bytes"));
  uint32_t bits = static_cast<uint8_t>(asc[0]) << 8 | static_cast<uint8_t>(asc[1]);
  AacConfig c;
  c.object_type = static_cast<int>(bits >> 11);
  uint32_t index = (bits >> 7) & 0xf;
  if (c.object_type != 31 && index < std::size(kAacRates)) c.sample_rate = kAacRates[index];
  return c;
}

namespace {

// An MPEG-4 descriptor as FFmpeg writes one: its tag, a length in four
// bytes, the body.
std::string put_descriptor(uint8_t tag, std::string_view body) {
  std::string out;
  out += static_cast<char>(tag);
  auto n = static_cast<uint32_t>(body.size());
  for (int shift = 21; shift > 0; shift -= 7)
    out += static_cast<char>(0x80 | ((n >> shift) & 0x7f));
  out += static_cast<char>(n & 0x7f);
  out += body;
  return out;
}

}  // namespace

std::string mp4a_entry(std::string_view asc, uint32_t rate, uint16_t es_id) {
  std::string config;
  config += static_cast<char>(0x40);  // MPEG-4 audio
  config += static_cast<char>(0x15);  // an audio stream
  config += std::string(3, '\0');     // buffer size
  put_be32(config, 0);                // maximum bit rate
  put_be32(config, 0);                // average bit rate
  config += put_descriptor(5, asc);
  std::string es;
  put_be16(es, es_id);
  es += '\0';  // no dependence, URL or OCR stream
  es += put_descriptor(4, config);
  es += put_descriptor(6, std::string(1, '\x02'));  // the MP4 file's SL config
  std::string b(6, '\0');
  put_be16(b, 1);  // data reference
  b += std::string(8, '\0');
  put_be16(b, 2);   // channels, as MP4 writes them
  put_be16(b, 16);  // sample size
  put_be16(b, 0);
  put_be16(b, 0);
  put_be16(b, static_cast<uint16_t>(rate));
  put_be16(b, 0);
  b += full_box("esds", 0, put_descriptor(3, es));
  return box("mp4a", b);
}

std::string avc1_entry(const Avc1Fields& f) {
  std::string b(6, '\0');
  put_be16(b, 1);  // data reference
  b += std::string(16, '\0');
  put_be16(b, f.width);
  put_be16(b, f.height);
  put_be32(b, 0x00480000);  // 72 dpi
  put_be32(b, 0x00480000);
  put_be32(b, 0);
  put_be16(b, 1);  // one frame a sample
  std::string name = f.compressor.substr(0, 31);
  name = name.substr(0, name.find('\0'));
  b += static_cast<char>(name.size());
  b += name;
  b += std::string(31 - name.size(), '\0');
  put_be16(b, 0x18);  // depth
  put_be16(b, 0xffff);
  b += box("avcC", f.avcc);
  if (f.colour) {
    std::string c = "nclx";
    for (uint16_t v : *f.colour) put_be16(c, v);
    c += static_cast<char>(f.full_range ? 0x80 : 0);
    b += box("colr", c);
  }
  if (f.aspect) {
    std::string a;
    put_be32(a, static_cast<uint32_t>(f.aspect->first));
    put_be32(a, static_cast<uint32_t>(f.aspect->second));
    b += box("pasp", a);
  }
  return box("avc1", b);
}

std::pair<int64_t, int64_t> nearest_ratio(int64_t num, int64_t den, int64_t max) {
  // The continued fraction of num ÷ den, stopped at the last convergent
  // within max, or the semiconvergent past it when that is nearer.
  struct Q {
    int64_t n, d;
  };
  Q a0{0, 1}, a1{1, 0};
  bool negative = (num < 0) != (den < 0);
  num = num < 0 ? -num : num;
  den = den < 0 ? -den : den;
  if (int64_t g = std::gcd(num, den); g != 0) {
    num /= g;
    den /= g;
  }
  if (num <= max && den <= max) {
    a1 = {num, den};
    den = 0;
  }
  while (den != 0) {
    int64_t x = num / den;
    int64_t next = num - den * x;
    int64_t n2 = x * a1.n + a0.n, d2 = x * a1.d + a0.d;
    if (n2 > max || d2 > max) {
      if (a1.n != 0) x = (max - a0.n) / a1.n;
      if (a1.d != 0) x = std::min(x, (max - a0.d) / a1.d);
      if (den * (2 * x * a1.d + a0.d) > num * a1.d) a1 = {x * a1.n + a0.n, x * a1.d + a0.d};
      break;
    }
    a0 = a1;
    a1 = {n2, d2};
    num = den;
    den = next;
  }
  return {negative ? -a1.n : a1.n, a1.d};
}

std::string with_es_id(std::string entry, uint16_t id) {
  constexpr int64_t kSoundFields = 8 + 28;
  auto end = static_cast<int64_t>(entry.size());
  if (end < kSoundFields) return entry;
  auto kids = mp4_boxes(entry, kSoundFields, end);
  if (!kids) return entry;
  for (const auto& k : *kids) {
    if (k.typ != "esds" || k.end - k.body < 4) continue;
    std::string_view b = std::string_view(entry).substr(static_cast<size_t>(k.body + 4),
                                                        static_cast<size_t>(k.end - k.body - 4));
    size_t p = 0;
    if (!descriptor(b, p, 3) || p + 2 > b.size()) return entry;
    auto at = static_cast<size_t>(k.body + 4) + p;
    entry[at] = static_cast<char>(id >> 8);
    entry[at + 1] = static_cast<char>(id);
    return entry;
  }
  return entry;
}

std::string write_copied_init(const CopiedTrack& video, const std::optional<CopiedTrack>& sound) {
  std::string ftyp = "iso5";
  put_be32(ftyp, 512);
  ftyp += "iso5iso6mp41";
  std::string mvhd;
  put_be32(mvhd, 0);
  put_be32(mvhd, 0);
  put_be32(mvhd, 1'000'000);  // movie ticks: microseconds
  put_be32(mvhd, 0);
  put_be32(mvhd, 0x00010000);  // rate 1.0
  put_be16(mvhd, 0x0100);      // volume 1.0
  mvhd += std::string(10, '\0');
  mvhd += unit_matrix();
  mvhd += std::string(24, '\0');
  // FFmpeg counts only the tracks with samples in the run: the one picture.
  put_be32(mvhd, video.id + 1);
  std::string moov = full_box("mvhd", 0, mvhd) + trak(video);
  std::string mvex = trex(video.id);
  if (sound) {
    moov += trak(*sound);
    mvex += trex(sound->id);
  }
  moov += box("mvex", mvex);
  return box("ftyp", ftyp) + box("moov", moov);
}

}  // namespace vc::playback
