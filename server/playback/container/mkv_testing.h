// Test support for the Matroska frame reader: a small EBML writer and a
// builder of whole files from tracks, clusters and cues, for what FFmpeg
// never writes (lacing, block groups, unknown sizes, odd rates and scales).
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vc::playback::mkvtest {

// An element id with its length-marker bits, as written.
inline std::string id_bytes(int64_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto b = static_cast<char>((id >> shift) & 0xFF);
    if (out.empty() && b == 0 && shift > 0) continue;
    out.push_back(b);
  }
  return out;
}

// A size always written in 8 bytes, so a body can change without moving
// what follows its header.
inline std::string size8(uint64_t n) {
  std::string out(1, '\x01');
  for (int shift = 48; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out;
}

inline const std::string kUnknownSize = "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";

inline std::string el(int64_t id, const std::string& body) {
  return id_bytes(id) + size8(body.size()) + body;
}
inline std::string el_unknown(int64_t id, const std::string& body) {
  return id_bytes(id) + kUnknownSize + body;
}
inline std::string be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
inline std::string uint_el(int64_t id, uint64_t v) {
  return el(id, be(v, 8));
}
inline std::string float_el(int64_t id, double v) {
  return el(id, be(std::bit_cast<uint64_t>(v), 8));
}

struct Track {
  int64_t number = 1;
  int64_t type = 1;
  std::string codec = "V_MPEG4/ISO/AVC";
  std::optional<std::string> codec_private = std::string("\x01\x64\x00\x1f", 4);
  double rate = 0, out_rate = 0;
  int64_t codec_delay = 0, default_dur = 0;
  bool encoded = false;
  std::optional<double> track_scale;
};

inline std::string track_entry(const Track& t) {
  std::string b = uint_el(0xD7, t.number) + uint_el(0x83, t.type);
  if (!t.codec.empty()) b += el(0x86, t.codec);
  if (t.codec_private) b += el(0x63A2, *t.codec_private);
  if (t.default_dur) b += uint_el(0x23E383, t.default_dur);
  if (t.codec_delay) b += uint_el(0x56AA, t.codec_delay);
  if (t.encoded) b += el(0x6D80, el(0x6240, ""));
  if (t.track_scale) b += float_el(0x23314F, *t.track_scale);
  if (t.rate > 0) {
    std::string a = float_el(0xB5, t.rate);
    if (t.out_rate > 0) a += float_el(0x78B5, t.out_rate);
    b += el(0xE1, a);
  }
  return el(0xAE, b);
}

struct Block {
  int64_t track = 1;
  int16_t rel = 0;  // ticks after the cluster's time
  bool key = false;
  std::vector<std::string> frames{std::string(10, 'v')};
  int lacing = 0;        // 0 none, 1 Xiph, 2 fixed, 3 EBML
  bool group = false;    // a BlockGroup rather than a SimpleBlock
  int64_t duration = 0;  // BlockDuration of a group, 0 for none
};

inline std::string block_body(const Block& b, bool simple) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | b.track));  // a one-byte track vint
  out += be(static_cast<uint16_t>(b.rel), 2);
  uint8_t flags = static_cast<uint8_t>((simple && b.key ? 0x80 : 0) | (b.lacing << 1));
  out.push_back(static_cast<char>(flags));
  if (b.lacing != 0) {
    out.push_back(static_cast<char>(b.frames.size() - 1));
    for (size_t i = 0; i + 1 < b.frames.size(); ++i) {
      size_t n = b.frames[i].size();
      if (b.lacing == 1) {
        for (; n >= 255; n -= 255) out.push_back('\xFF');
        out.push_back(static_cast<char>(n));
      } else if (b.lacing == 3) {
        // First size plain, then signed differences, each in two bytes.
        if (i == 0) {
          out += be(0x4000 | n, 2);
        } else {
          int64_t d = static_cast<int64_t>(n) - static_cast<int64_t>(b.frames[i - 1].size());
          out += be(static_cast<uint64_t>(0x4000 | (d + 8191)), 2);
        }
      }
    }
  }
  for (const auto& f : b.frames) out += f;
  return out;
}

inline std::string block(const Block& b) {
  if (!b.group) return el(0xA3, block_body(b, true));
  std::string g = el(0xA1, block_body(b, false));
  if (b.duration) g += uint_el(0x9B, b.duration);
  if (!b.key) g += el(0xFB, be(1, 1));
  return el(0xA0, g);
}

struct Cluster {
  int64_t time = 0;
  std::vector<Block> blocks;
  bool unknown_size = false;
};

struct Cue {
  int64_t time = 0;
  size_t cluster = 0;  // index into the clusters
  int64_t track = 1;
};

struct File {
  int64_t scale = 1'000'000;
  std::vector<Track> tracks;
  std::vector<Cluster> clusters;
  std::vector<Cue> cues;
  bool has_cues = true;
};

// The whole file: EBML header, then a Segment of Info, Tracks, Cues and the
// clusters (Cues ahead, so no SeekHead is needed).
inline std::string write(const File& f) {
  std::string info = el(0x1549A966, uint_el(0x2AD7B1, f.scale));
  std::string tracks;
  for (const auto& t : f.tracks) tracks += track_entry(t);
  tracks = el(0x1654AE6B, tracks);
  std::vector<std::string> clusters;
  for (const auto& c : f.clusters) {
    std::string body = uint_el(0xE7, c.time);
    for (const auto& b : c.blocks) body += block(b);
    clusters.push_back(c.unknown_size ? el_unknown(0x1F43B675, body) : el(0x1F43B675, body));
  }
  auto cues_with = [&](int64_t base) {
    std::string points;
    std::vector<int64_t> at;
    int64_t pos = base;
    for (const auto& c : clusters) {
      at.push_back(pos);
      pos += static_cast<int64_t>(c.size());
    }
    for (const auto& c : f.cues) {
      std::string tp = uint_el(0xF7, c.track) + uint_el(0xF1, at[c.cluster]);
      points += el(0xBB, uint_el(0xB3, c.time) + el(0xB7, tp));
    }
    return el(0x1C53BB6B, points);
  };
  int64_t head = static_cast<int64_t>(info.size() + tracks.size());
  std::string cues;
  if (f.has_cues) {
    cues = cues_with(0);  // fixed-width fields: its size doesn't depend on the positions
    cues = cues_with(head + static_cast<int64_t>(cues.size()));
  }
  std::string body = info + tracks + cues;
  for (const auto& c : clusters) body += c;
  std::string ebml = el(0x1A45DFA3, el(0x4282, "matroska"));
  return ebml + el(0x18538067, body);
}

}  // namespace vc::playback::mkvtest
