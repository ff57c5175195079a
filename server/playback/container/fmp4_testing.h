// Builders of small MP4 boxes for the fragment tests: just the fields the
// readers look at, laid out as ISO base media files lay them out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "playback/container/fmp4.h"

namespace vc::playback::mp4test {

inline std::string be(uint32_t v) {
  std::string s;
  put_be32(s, v);
  return s;
}

inline std::string box(std::string_view typ, std::string_view body) {
  return be(static_cast<uint32_t>(8 + body.size())) + std::string(typ) + std::string(body);
}

inline std::string full(uint8_t version, uint32_t flags) {
  return be(static_cast<uint32_t>(version) << 24 | (flags & 0xFFFFFF));
}

// tkhd, mdhd and mvhd keep their 32-bit field at body+12 in version 0.
inline std::string clock_box(std::string_view typ, uint32_t v) {
  return box(typ, full(0, 0) + be(0) + be(0) + be(v) + be(0) + be(0));
}
inline std::string tkhd(uint32_t id) {
  return clock_box("tkhd", id);
}

inline std::string edts(const std::vector<std::pair<uint32_t, int32_t>>& entries) {
  std::string body = full(0, 0) + be(static_cast<uint32_t>(entries.size()));
  for (auto [dur, time] : entries) body += be(dur) + be(static_cast<uint32_t>(time)) + be(0x10000);
  return box("edts", box("elst", body));
}

inline std::string trak(uint32_t id, std::string_view handler, uint32_t timescale,
                        const std::string& edit_list) {
  std::string hdlr = box("hdlr", full(0, 0) + be(0) + std::string(handler) + std::string(13, '\0'));
  return box("trak", tkhd(id) + edit_list + box("mdia", clock_box("mdhd", timescale) + hdlr));
}

inline std::string trex(uint32_t id) {
  return box("trex", full(0, 0) + be(id) + be(1) + be(0) + be(0) + be(0));
}

// A movie with an mvhd; fragmented adds an mvex with a trex per track
// (ids 1, 2, … in order).
inline std::string moov(uint32_t movie_timescale, const std::vector<std::string>& traks,
                        bool fragmented) {
  std::string body = clock_box("mvhd", movie_timescale);
  for (const auto& t : traks) body += t;
  if (fragmented) {
    std::string mvex;
    for (uint32_t i = 1; i <= traks.size(); ++i) mvex += trex(i);
    body += box("mvex", mvex);
  }
  return box("moov", body);
}

inline std::string tfhd(uint32_t id, uint32_t flags, const std::vector<uint32_t>& fields) {
  std::string body = full(0, flags) + be(id);
  for (auto f : fields) body += be(f);
  return box("tfhd", body);
}

inline std::string tfdt_v1(uint64_t t) {
  std::string s = full(1, 0);
  put_be64(s, t);
  return box("tfdt", s);
}
inline std::string tfdt_v0(uint32_t t) {
  return box("tfdt", full(0, 0) + be(t));
}

// Data offsets given here count from the mdat's payload: fragment() makes
// them relative to the moof, as writers do.
inline std::string trun(uint8_t version, uint32_t flags, uint32_t count, int32_t data_offset,
                        const std::vector<uint32_t>& first_flags,
                        const std::vector<std::vector<uint32_t>>& entries) {
  std::string body = full(version, flags) + be(count) + be(static_cast<uint32_t>(data_offset));
  for (auto f : first_flags) body += be(f);
  for (const auto& e : entries) {
    for (auto v : e) body += be(v);
  }
  return box("trun", body);
}

inline std::string traf_box(uint32_t id, const std::string& tfdt,
                            const std::vector<std::string>& truns,
                            const std::string& own_tfhd = "") {
  std::string body = own_tfhd.empty() ? tfhd(id, 0x020000, {}) : own_tfhd;
  body += tfdt;
  for (const auto& t : truns) body += t;
  return box("traf", body);
}

inline std::string moof_box(const std::vector<std::string>& trafs, uint32_t seq = 1) {
  std::string body = box("mfhd", full(0, 0) + be(seq));
  for (const auto& t : trafs) body += t;
  return box("moof", body);
}

// A moof of the trafs and an mdat of payload bytes (byte i is i % 251),
// with every trun's data offset moved past the moof and mdat header.
inline std::string fragment(const std::vector<std::string>& trafs, size_t payload) {
  std::string m = moof_box(trafs);
  auto shift = static_cast<uint32_t>(m.size() + 8);
  auto top = mp4_boxes(m, 0, static_cast<int64_t>(m.size())).value();
  auto trafs_read = mp4_boxes(m, top[0].body, top[0].end).value();
  for (const auto& t : trafs_read) {
    if (t.typ != "traf") continue;
    auto truns = mp4_boxes(m, t.body, t.end).value();
    for (const auto& r : truns) {
      if (r.typ == "trun") set_be32(m, r.body + 8, be32(m, r.body + 8) + shift);
    }
  }
  std::string data(payload, '\0');
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<char>(i % 251);
  return m + box("mdat", data);
}
inline std::string fragment(const std::string& traf, size_t payload) {
  return fragment(std::vector<std::string>{traf}, payload);
}

struct Read {
  Mp4Box moof, mdat, traf;
};
inline Read read_fragment(const std::string& m) {
  Read r;
  auto top = mp4_boxes(m, 0, static_cast<int64_t>(m.size())).value();
  r.moof = top[0];
  r.mdat = top[1];
  r.traf = *child_box(m, r.moof, "traf");
  return r;
}

// A video traf (track 1, 12800 ticks a second, 25 fps) of n samples of
// size bytes, every tenth a sync sample, then a sound traf (track 2, 48 kHz)
// of m samples interleaved after it in the mdat.
inline std::string av_fragment(uint32_t n, uint32_t size, uint32_t m, uint32_t sound_size,
                               uint64_t video_dts = 0, uint64_t sound_dts = 0) {
  std::vector<std::vector<uint32_t>> v, a;
  for (uint32_t i = 0; i < n; ++i) v.push_back({512, size, i % 10 == 0 ? 0u : kSampleNonSync, i});
  for (uint32_t i = 0; i < m; ++i) a.push_back({1024, sound_size});
  std::string video =
      traf_box(1, tfdt_v1(video_dts), {trun(0, 0x000F01, n, 0, {}, v)}, tfhd(1, 0x020000, {}));
  std::string sound =
      traf_box(2, tfdt_v1(sound_dts), {trun(0, 0x000301, m, static_cast<int32_t>(n * size), {}, a)},
               tfhd(2, 0x020000 | 0x20, {0}));
  return fragment(std::vector<std::string>{video, sound}, n * size + m * sound_size);
}

inline Fmp4Init av_init() {
  Fmp4Init init;
  init.video = 1;
  init.audio = 2;
  init.tracks[1] = {.timescale = 12800, .offset = 128000};
  init.tracks[2] = {.timescale = 48000, .offset = 480000};
  return init;
}

}  // namespace vc::playback::mp4test
