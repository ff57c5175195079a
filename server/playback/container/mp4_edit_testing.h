// Test support for the MP4 sample-table reader: a small box editor that
// changes one box of a file found by its path (the sizes of every box
// around it follow), and a builder of progressive movies from sample
// tables, for what FFmpeg never writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playback/container/fmp4.h"
#include "playback/container/fmp4_testing.h"

namespace vc::playback::mp4test {

// One step of a box path: the type and which of its kind among the
// siblings (from 0).
struct Step {
  std::string typ;
  int nth = 0;
};

namespace detail {

inline bool edit_in(std::string& buf, int64_t start, int64_t end, const std::vector<Step>& path,
                    size_t depth, const std::function<std::string(std::string_view)>& change,
                    int64_t& delta) {
  auto boxes = mp4_boxes(buf, start, end);
  if (!boxes) return false;
  int seen = 0;
  for (const auto& b : *boxes) {
    if (b.typ != path[depth].typ) continue;
    if (seen++ != path[depth].nth) continue;
    if (depth + 1 == path.size()) {
      std::string whole =
          buf.substr(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start));
      std::string repl = change(whole);
      delta = static_cast<int64_t>(repl.size()) - (b.end - b.start);
      buf.replace(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start), repl);
      return true;
    }
    // A container's children begin after its header; "meta" and "stsd"
    // have fields before them and are not walked into here.
    if (!edit_in(buf, b.body, b.end, path, depth + 1, change, delta)) return false;
    set_be32(buf, b.start, static_cast<uint32_t>(b.end - b.start + delta));
    return true;
  }
  return false;
}

}  // namespace detail

// The file with the box at path replaced by what change makes of it (the
// whole box, header included; "" removes it). Nothing when the path does
// not lead to a box. Boxes must have 32-bit sizes, and a moov that grows
// must lie after the media (chunk offsets are not moved).
inline std::optional<std::string> edit(std::string file, const std::vector<Step>& path,
                                       const std::function<std::string(std::string_view)>& change) {
  int64_t delta = 0;
  if (!detail::edit_in(file, 0, static_cast<int64_t>(file.size()), path, 0, change, delta))
    return std::nullopt;
  return file;
}

// Changes a box's body in place: set_be32 at body + at.
inline std::function<std::string(std::string_view)> put32(int64_t at, uint32_t v) {
  return [at, v](std::string_view whole) {
    std::string s(whole);
    set_be32(s, 8 + at, v);
    return s;
  };
}
// Appends a child box to a container.
inline std::function<std::string(std::string_view)> append_child(std::string child) {
  return [child](std::string_view whole) {
    std::string s(whole);
    s += child;
    set_be32(s, 0, static_cast<uint32_t>(s.size()));
    return s;
  };
}
// Puts a box before the one found.
inline std::function<std::string(std::string_view)> put_before(std::string before) {
  return [before](std::string_view whole) { return before + std::string(whole); };
}
inline std::function<std::string(std::string_view)> replace_with(std::string b) {
  return [b](std::string_view) { return b; };
}

inline std::string table(std::string_view typ, const std::vector<std::vector<uint32_t>>& rows,
                         uint8_t version = 0) {
  std::string body = full(version, 0) + be(static_cast<uint32_t>(rows.size()));
  for (const auto& r : rows)
    for (uint32_t v : r) body += be(v);
  return box(typ, body);
}

// An elst of version 0: (segment duration, media time, rate word) per edit.
inline std::string elst_box(const std::vector<std::array<uint32_t, 3>>& edits) {
  std::string body = full(0, 0) + be(static_cast<uint32_t>(edits.size()));
  for (const auto& e : edits) body += be(e[0]) + be(e[1]) + be(e[2]);
  return box("edts", box("elst", body));
}

// A track of a built movie: its samples lie in one chunk each of `per`
// samples, one after another in the mdat.
struct BuiltTrack {
  uint32_t id = 1;
  std::string handler = "vide";
  std::string entry = "avc1";
  uint32_t timescale = 24'000;
  std::vector<uint32_t> durs;  // one per sample
  std::vector<int32_t> ctts;   // empty: no ctts
  std::vector<uint32_t> stss;  // sample numbers from 1; empty: no stss
  uint32_t sample_size = 100;  // each sample's bytes
  uint32_t per = 8;            // samples per chunk
  std::string edts;            // the whole edts box, or ""
};

// ftyp, the mdat with every track's samples, then the moov.
inline std::string build_movie(const std::vector<BuiltTrack>& tracks, uint32_t movie_scale = 1000,
                               const std::string& before_traks = "") {
  std::string out = box("ftyp", std::string("isom") + be(0x200) + "isom");
  int64_t mdat_body = static_cast<int64_t>(out.size()) + 8;
  std::vector<std::vector<uint32_t>> chunk_offsets;
  int64_t at = mdat_body;
  std::string payload;
  for (const auto& t : tracks) {
    std::vector<uint32_t> offs;
    for (size_t i = 0; i < t.durs.size(); ++i) {
      if (i % t.per == 0) offs.push_back(static_cast<uint32_t>(at));
      payload += std::string(t.sample_size, static_cast<char>('a' + i % 26));
      at += t.sample_size;
    }
    chunk_offsets.push_back(offs);
  }
  out += box("mdat", payload);
  std::string moov_body = clock_box("mvhd", movie_scale) + before_traks;
  for (size_t k = 0; k < tracks.size(); ++k) {
    const auto& t = tracks[k];
    std::string entry = box(t.entry, std::string(t.handler == "vide" ? 78 : 28, '\0'));
    std::string stsd = box("stsd", full(0, 0) + be(1) + entry);
    std::vector<std::vector<uint32_t>> stts;
    for (uint32_t d : t.durs) {
      if (!stts.empty() && stts.back()[1] == d)
        ++stts.back()[0];
      else
        stts.push_back({1, d});
    }
    std::string stbl = stsd + table("stts", stts);
    if (!t.ctts.empty()) {
      std::vector<std::vector<uint32_t>> rows;
      for (int32_t c : t.ctts) rows.push_back({1, static_cast<uint32_t>(c)});
      stbl += table("ctts", rows);
    }
    stbl += table("stsc", {{1, t.per, 1}});
    stbl += box("stsz", full(0, 0) + be(t.sample_size) + be(static_cast<uint32_t>(t.durs.size())));
    std::vector<std::vector<uint32_t>> co;
    for (uint32_t o : chunk_offsets[k]) co.push_back({o});
    stbl += table("stco", co);
    if (!t.stss.empty()) {
      std::vector<std::vector<uint32_t>> rows;
      for (uint32_t s : t.stss) rows.push_back({s});
      stbl += table("stss", rows);
    }
    std::string hdlr = box("hdlr", full(0, 0) + be(0) + t.handler + std::string(13, '\0'));
    std::string mdia = clock_box("mdhd", t.timescale) + hdlr + box("minf", box("stbl", stbl));
    moov_body += box("trak", tkhd(t.id) + t.edts + box("mdia", mdia));
  }
  out += box("moov", moov_body);
  return out;
}

}  // namespace vc::playback::mp4test
