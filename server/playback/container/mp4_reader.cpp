#include "playback/container/mp4_reader.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "growing/shared.h"
#include "platform/memory.h"
#include "playback/container/copied_init.h"
#include "playback/container/layout.h"

namespace vc::playback {
namespace {

constexpr int64_t kMaxMoov = 268'435'456;
constexpr int64_t kMarkEvery = 512;
constexpr int64_t kLastSamples = 32;
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
constexpr uint32_t kRateOne = 0x00010000;

Error mp4_error(std::string message) {
  return Error::invalid("mp4: " + std::move(message));
}

int64_t body_len(const Mp4Box& b) {
  return b.end - b.body;
}

// The big-endian field at p, as one load and a byte swap (the table loops
// below read hundreds of thousands of them).
uint32_t load_be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::byteswap(v);
}

// Makes the empty v n elements long, its memory mapped in at once: a first
// play's tables are megabytes the process never touched, and mapping them
// in one call costs about half of a fault a page.
template <class T>
void resize_fresh(std::vector<T>& v, size_t n) {
  v.reserve(n);
  platform::map_for_writing(v.data(), v.data() + n);
  v.resize(n);
}

// The boxes on the way to the sample tables, each inside the one before.
constexpr std::string_view kToTables[] = {"moov", "trak", "mdia", "minf", "stbl"};
constexpr size_t kTablesDepth = std::size(kToTables);

// The tables a two-hour film holds megabytes of. The moov's copy holds
// only their headers and counts: their entries are read from the file
// straight into the parsed tables (read_entries), so a first play touches
// the memory of each entry once rather than twice.
bool large_table(std::string_view typ) {
  return typ == "stsz" || typ == "stco" || typ == "co64" || typ == "ctts";
}

// Reads [start, end) of the moov whose first byte lies at file offset at
// into moov, the body of the box depth levels down the way to the tables:
// all of it but the entries of the large tables inside stbl. A box header
// out of the ordinary is left to the parse, with the rest of its parent
// read whole, so the parse refuses it as it would a whole read. Only the
// way's own boxes are gone into, so a file of boxes nested without end
// costs no deeper a walk.
Status read_moov_part(io::ReaderAt& src, int64_t at, std::string& moov, int64_t start, int64_t end,
                      size_t depth = 0) {
  auto read = [&](int64_t from, int64_t to) -> Status {
    if (from >= to) return ok();
    return io::read_full_at(src, at + from,
                            std::span<char>(moov.data() + from, static_cast<size_t>(to - from)));
  };
  for (int64_t pos = start; pos < end;) {
    const int64_t left = end - pos;
    if (left < 16) return read(pos, end);
    TRY(read(pos, pos + 16));
    int64_t size = be32(moov, pos);
    int64_t header = 8;
    if (size == 1) {
      size = static_cast<int64_t>(be64(moov, pos + 8));
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return read(pos + 16, end);
    const std::string_view typ(moov.data() + pos + 4, 4);
    if (depth < kTablesDepth && typ == kToTables[depth])
      TRY(read_moov_part(src, at, moov, pos + header, pos + size, depth + 1));
    else if (depth == kTablesDepth && large_table(typ))
      TRY(read(pos + 16, pos + std::min(size, header + 12)));  // the version, flags and counts
    else
      TRY(read(pos + 16, pos + size));
    pos += size;
  }
  return ok();
}

// The file's moov: the large tables' entries are read into their tables.
struct Moov {
  std::string bytes;
  io::ReaderAt& src;
  int64_t at = 0;  // the file offset of its first byte

  // bytes of b's body from skip, read from the file into out.
  Status read_entries(const Mp4Box& b, int64_t skip, void* out, int64_t bytes) const {
    return io::read_full_at(src, at + b.body + skip,
                            std::span<char>(static_cast<char*>(out), static_cast<size_t>(bytes)));
  }
};

// One step of a walk over a track's samples (Mp4Table::next): inlined into
// the walks over every sample, which keep the cursor in registers.
[[gnu::always_inline]] inline bool step(const Mp4Table& t, Mp4Cursor& c) {
  if (c.i + 1 >= t.count) {
    c.i = t.count;
    return false;
  }
  if (c.stts < t.stts.size()) {
    c.dts += t.stts[c.stts].v;
    if (--c.stts_left == 0 && ++c.stts < t.stts.size()) c.stts_left = t.stts[c.stts].n;
  }
  if (c.ctts < t.ctts.size()) {
    if (--c.ctts_left == 0 && ++c.ctts < t.ctts.size()) c.ctts_left = t.ctts[c.ctts].n;
  }
  c.off += t.size_of(c.i);
  ++c.i;
  ++c.in_chunk;
  if (c.in_chunk == t.stsc[c.stsc].per) {
    ++c.chunk;
    c.in_chunk = 0;
    if (c.chunk >= static_cast<int64_t>(t.chunks.size())) return false;
    if (c.stsc + 1 < t.stsc.size() && t.stsc[c.stsc + 1].first == c.chunk) ++c.stsc;
    c.off = t.chunks[static_cast<size_t>(c.chunk)];
  }
  return true;
}

// The times of a marked track's samples in ascending order, with none of
// a cursor's chunk bookkeeping: moving on skips whole runs, so reaching
// each keyframe of a two-hour film costs a step per run crossed rather
// than a full step per sample. Times as a cursor's (Mp4Table::at).
class TimeWalk {
 public:
  explicit TimeWalk(const Mp4Table& t) : t_(t) {
    if (!t.stts.empty()) stts_left_ = t.stts.front().n;
    if (!t.ctts.empty()) ctts_left_ = t.ctts.front().n;
  }
  // Moves to sample k, at or after the one it stands on.
  void to(int64_t k) {
    int64_t d = k - i_;
    i_ = k;
    for (int64_t left = d; left > 0 && stts_ < t_.stts.size();) {
      const int64_t take = std::min(left, stts_left_);
      dts_ += take * t_.stts[stts_].v;
      stts_left_ -= take;
      left -= take;
      if (stts_left_ == 0 && ++stts_ < t_.stts.size()) stts_left_ = t_.stts[stts_].n;
    }
    for (int64_t left = d; left > 0 && ctts_ < t_.ctts.size();) {
      const int64_t take = std::min(left, ctts_left_);
      ctts_left_ -= take;
      left -= take;
      if (ctts_left_ == 0 && ++ctts_ < t_.ctts.size()) ctts_left_ = t_.ctts[ctts_].n;
    }
  }
  int64_t pts() const { return dts_ + t_.shift + (ctts_ < t_.ctts.size() ? t_.ctts[ctts_].v : 0); }

 private:
  const Mp4Table& t_;
  int64_t i_ = 0;
  int64_t dts_ = 0;
  size_t stts_ = 0;
  int64_t stts_left_ = 0;
  size_t ctts_ = 0;
  int64_t ctts_left_ = 0;
};

std::optional<Mp4Box> child_path(std::string_view buf, const Mp4Box& from,
                                 std::initializer_list<std::string_view> path) {
  std::optional<Mp4Box> at = from;
  for (auto typ : path) {
    at = child_box(buf, *at, typ);
    if (!at) return std::nullopt;
  }
  return at;
}

// A box of count entries of entry bytes from body+8, or none when they do
// not fit: such a box counts as absent.
std::optional<int64_t> entry_count(std::string_view buf, const std::optional<Mp4Box>& b,
                                   int64_t entry) {
  if (!b || body_len(*b) < 8) return std::nullopt;
  int64_t n = be32(buf, b->body + 4);
  if (body_len(*b) < 8 + entry * n) return std::nullopt;
  return n;
}

// ⌈a ÷ b⌉ for b > 0, negative a included.
int64_t ceil_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if (a % b != 0 && a > 0) ++q;
  return static_cast<int64_t>(q);
}

struct Codec {
  std::string_view entry;
  std::string_view codec;
};
constexpr Codec kSampleEntryCodecs[] = {
    {"avc1", "h264"}, {"avc3", "h264"}, {"hvc1", "hevc"}, {"hev1", "hevc"}, {"dvh1", "hevc"},
    {"dvhe", "hevc"}, {"mp4a", "aac"},  {"ac-3", "ac3"},  {"ec-3", "eac3"},
};

Result<std::optional<Mp4Table>> read_trak(const Moov& file, const Mp4Box& trak,
                                          uint32_t movie_scale, int64_t file_size) {
  const std::string_view moov = file.bytes;
  Mp4Table t;
  auto id = trak_id(moov, trak);
  if (!id) return fail(mp4_error("trak without tkhd"));
  t.id = *id;
  auto mdia = child_box(moov, trak, "mdia");
  if (!mdia) return fail(mp4_error("trak without mdia"));
  auto hdlr = child_box(moov, *mdia, "hdlr");
  if (!hdlr || body_len(*hdlr) < 12) return std::nullopt;
  t.handler = std::string(moov.substr(static_cast<size_t>(hdlr->body + 8), 4));
  if (t.handler != "vide" && t.handler != "soun") return std::nullopt;
  if (body_len(*hdlr) > 24) {
    std::string_view name = moov.substr(static_cast<size_t>(hdlr->body + 24),
                                        static_cast<size_t>(body_len(*hdlr) - 24));
    t.handler_name = std::string(name.substr(0, name.find('\0')));
  }
  if (auto tkhd = child_box(moov, trak, "tkhd")) {
    int64_t fields = static_cast<uint8_t>(moov[static_cast<size_t>(tkhd->body)]) == 1 ? 96 : 84;
    if (body_len(*tkhd) >= fields) {
      t.matrix = std::string(moov.substr(static_cast<size_t>(tkhd->body + fields - 44), 36));
      t.width = be32(moov, tkhd->body + fields - 8);
      t.height = be32(moov, tkhd->body + fields - 4);
    }
  }
  auto mdhd = child_box(moov, *mdia, "mdhd");
  if (!mdhd || body_len(*mdhd) < 24) return fail(mp4_error("trak without mdhd"));
  bool v1 = static_cast<uint8_t>(moov[static_cast<size_t>(mdhd->body)]) == 1;
  if (v1 && body_len(*mdhd) < 32) return fail(mp4_error("short mdhd"));
  t.timescale = be32(moov, mdhd->body + (v1 ? 20 : 12));
  if (t.timescale == 0) return fail(mp4_error("no timescale"));
  if (int64_t at = mdhd->body + (v1 ? 32 : 20); at + 2 <= mdhd->end)
    t.language = static_cast<uint16_t>(static_cast<uint8_t>(moov[static_cast<size_t>(at)]) << 8 |
                                       static_cast<uint8_t>(moov[static_cast<size_t>(at + 1)]));
  auto minf = child_box(moov, *mdia, "minf");
  if (!minf) return fail(mp4_error("trak without minf"));
  auto stbl = child_box(moov, *minf, "stbl");
  if (!stbl) return fail(mp4_error("trak without stbl"));

  if (auto stsd = child_box(moov, *stbl, "stsd"); stsd && body_len(*stsd) >= 8) {
    int64_t n = be32(moov, stsd->body + 4);
    if (body_len(*stsd) >= 16 && n > 0) {
      t.entries = n;
      t.entry = std::string(moov.substr(static_cast<size_t>(stsd->body + 12), 4));
      if (auto first = mp4_boxes(moov, stsd->body + 8, stsd->end); first && !first->empty())
        t.description = std::string(
            moov.substr(static_cast<size_t>(first->front().start),
                        static_cast<size_t>(first->front().end - first->front().start)));
    }
  }

  auto stsz = child_box(moov, *stbl, "stsz");
  if (!stsz || body_len(*stsz) < 12) return fail(mp4_error("no stsz"));
  t.size = be32(moov, stsz->body + 4);
  t.count = be32(moov, stsz->body + 8);
  if (t.size == 0) {
    if (body_len(*stsz) < 12 + 4 * t.count) return fail(mp4_error("short stsz"));
    resize_fresh(t.sizes, static_cast<size_t>(t.count));
    TRY(file.read_entries(*stsz, 12, t.sizes.data(), 4 * t.count));
    for (uint32_t& size : t.sizes) size = std::byteswap(size);
  }
  if (t.count == 0) return fail(mp4_error("empty track"));

  auto stts = child_box(moov, *stbl, "stts");
  auto stts_n = entry_count(moov, stts, 8);
  if (!stts_n) return fail(mp4_error("no stts"));
  int64_t covered = 0;
  t.stts.reserve(static_cast<size_t>(*stts_n));
  for (int64_t e = 0; e < *stts_n; ++e) {
    uint32_t n = be32(moov, stts->body + 8 + 8 * e);
    if (n == 0) continue;
    t.stts.push_back({n, be32(moov, stts->body + 12 + 8 * e)});
    covered += n;
  }
  if (covered < t.count) return fail(mp4_error("stts covers too few samples"));

  auto ctts = child_box(moov, *stbl, "ctts");
  if (auto n = entry_count(moov, ctts, 8)) {
    // The entries are read into the back half of the runs' own memory and
    // widened from the front: run e is written before entry e + 1 is
    // reached, and ends at or before where that entry begins. Runs of no
    // sample are left out, without a branch a run.
    static_assert(sizeof(Mp4Run) >= 16);
    const auto entries = static_cast<size_t>(*n);
    resize_fresh(t.ctts, entries);
    char* raw = reinterpret_cast<char*>(t.ctts.data()) + 8 * entries;
    TRY(file.read_entries(*ctts, 8, raw, 8 * *n));
    size_t kept = 0;
    for (size_t e = 0; e < entries; ++e) {
      const uint32_t c = load_be32(raw + 8 * e);
      const auto v = static_cast<int32_t>(load_be32(raw + 8 * e + 4));
      t.ctts[kept] = {c, v};
      kept += c != 0;
    }
    t.ctts.resize(kept);
  }

  auto stsc = child_box(moov, *stbl, "stsc");
  auto stsc_n = entry_count(moov, stsc, 12);
  if (!stsc_n || *stsc_n == 0) return fail(mp4_error("no stsc"));
  for (int64_t e = 0; e < *stsc_n; ++e) {
    int64_t first = be32(moov, stsc->body + 8 + 12 * e);
    int64_t per = be32(moov, stsc->body + 12 + 12 * e);
    if (first == 0 || per == 0 || (!t.stsc.empty() && first - 1 <= t.stsc.back().first))
      return fail(mp4_error("unreadable stsc"));
    t.stsc.push_back({first - 1, per});
  }

  auto stco = child_box(moov, *stbl, "stco");
  auto co64 = child_box(moov, *stbl, "co64");
  if (auto n = entry_count(moov, stco, 4)) {
    // Read into the back half and widened from the front, as ctts's.
    const auto entries = static_cast<size_t>(*n);
    resize_fresh(t.chunks, entries);
    char* raw = reinterpret_cast<char*>(t.chunks.data()) + 4 * entries;
    TRY(file.read_entries(*stco, 8, raw, 4 * *n));
    for (size_t e = 0; e < entries; ++e) t.chunks[e] = load_be32(raw + 4 * e);
  } else if (auto n64 = entry_count(moov, co64, 8)) {
    resize_fresh(t.chunks, static_cast<size_t>(*n64));
    TRY(file.read_entries(*co64, 8, t.chunks.data(), 8 * *n64));
    for (int64_t& chunk : t.chunks)
      chunk = static_cast<int64_t>(std::byteswap(static_cast<uint64_t>(chunk)));
  } else {
    return fail(mp4_error("no chunk offsets"));
  }
  if (t.stsc.front().first != 0 || t.chunks.empty()) return fail(mp4_error("unreadable stsc"));

  auto stss = child_box(moov, *stbl, "stss");
  if (auto n = entry_count(moov, stss, 4)) {
    std::vector<int64_t> sync;
    sync.reserve(static_cast<size_t>(*n));
    for (int64_t e = 0; e < *n; ++e) {
      int64_t s = static_cast<int64_t>(be32(moov, stss->body + 8 + 4 * e)) - 1;
      if (s < 0 || s >= t.count || (!sync.empty() && s <= sync.back()))
        return fail(mp4_error("stss lists a sample out of order or out of the track"));
      sync.push_back(s);
    }
    t.sync = std::move(sync);
  } else if (stss) {
    // Read as absent it would make every sample a keyframe.
    return fail(mp4_error("unreadable stss"));
  }
  if (child_box(moov, *stbl, "stz2")) return fail(mp4_error("compact sample sizes"));
  // FFmpeg's reader counts the samples of a "rap " group (HEVC's open-GOP
  // pictures) as keyframes too.
  auto tables = TRY(mp4_boxes(moov, stbl->body, stbl->end));
  t.open_key_groups = std::any_of(tables.begin(), tables.end(), [&](const Mp4Box& b) {
    return b.typ == "sbgp" && body_len(b) >= 8 &&
           moov.substr(static_cast<size_t>(b.body + 4), 4) == "rap ";
  });

  EditShift e = TRY(edit_shift(moov, trak, movie_scale, t.timescale));
  t.shift = e.shift;
  t.edit_end = e.end;
  TRY(t.mark(file_size));
  return t;
}

bool holds_cover(std::string_view moov, const Mp4Box& b) {
  return moov.substr(static_cast<size_t>(b.body), static_cast<size_t>(body_len(b))).find("covr") !=
         std::string_view::npos;
}

}  // namespace

std::string_view sample_entry_codec(std::string_view entry) {
  for (const auto& c : kSampleEntryCodecs)
    if (c.entry == entry) return c.codec;
  return {};
}

// ---- the edit list ----

Result<EditShift> edit_shift(std::string_view moov, const Mp4Box& trak, uint32_t m, uint32_t t) {
  auto elst = child_path(moov, trak, {"edts", "elst"});
  if (!elst || body_len(*elst) < 8) return EditShift{0, kNoEnd};
  bool v1 = static_cast<uint8_t>(moov[static_cast<size_t>(elst->body)]) == 1;
  int64_t size = v1 ? 20 : 12;
  int64_t n = be32(moov, elst->body + 4);
  if (body_len(*elst) < 8 + size * n) return fail(mp4_error("short elst"));
  __int128 s = 0;
  int64_t end = kNoEnd;
  bool seen = false;
  bool stopped = false;
  for (int64_t e = 0; e < n && !stopped; ++e) {
    int64_t at = elst->body + 8 + size * e;
    uint64_t d = v1 ? be64(moov, at) : be32(moov, at);
    int64_t w =
        v1 ? static_cast<int64_t>(be64(moov, at + 8)) : static_cast<int32_t>(be32(moov, at + 4));
    uint32_t r = be32(moov, at + (v1 ? 16 : 8));
    __int128 c = static_cast<__int128>(t) * d + m / 2;
    if (w == -1) {
      if (seen) {
        stopped = true;
        continue;
      }
      if (m == 0) return fail(mp4_error("empty edit without a movie timescale"));
      s += c / m;
    } else {
      if (seen || r != kRateOne) {
        stopped = true;
        continue;
      }
      if (d > 0 && m != 0) end = static_cast<int64_t>(w + c / m);
      seen = true;
      s -= w;
    }
  }
  if (stopped) return fail(mp4_error(fmt::format("edit list of {} edits", n)));
  return EditShift{static_cast<int64_t>(s), end};
}

// ---- walking samples ----

uint32_t Mp4Table::size_of(int64_t i) const {
  return sizes.empty() ? size : sizes[static_cast<size_t>(i)];
}

Mp4Cursor Mp4Table::start() const {
  Mp4Cursor c;
  c.off = chunks.empty() ? 0 : chunks.front();
  if (!stts.empty()) c.stts_left = stts.front().n;
  if (!ctts.empty()) c.ctts_left = ctts.front().n;
  return c;
}

bool Mp4Table::next(Mp4Cursor& c) const {
  return step(*this, c);
}

Mp4At Mp4Table::at(const Mp4Cursor& c) const {
  Mp4At a;
  a.dts = c.dts + shift;
  a.pts = a.dts + (c.ctts < ctts.size() ? ctts[c.ctts].v : 0);
  a.dur = c.stts < stts.size() ? stts[c.stts].v : 0;
  a.size = size_of(c.i);
  a.off = c.off;
  a.sync = !sync || std::binary_search(sync->begin(), sync->end(), c.i);
  return a;
}

Mp4Cursor Mp4Table::cursor(int64_t k) const {
  if (marks.empty()) return start();
  size_t m = std::min(marks.size() - 1, static_cast<size_t>(std::max<int64_t>(k, 0) / kMarkEvery));
  Mp4Cursor c = marks[m];
  while (c.i < k && next(c)) {
  }
  return c;
}

int64_t Mp4Table::first_at(int64_t t) const {
  if (marks.empty()) return count;
  auto it = std::lower_bound(marks.begin(), marks.end(), t,
                             [&](const Mp4Cursor& c, int64_t v) { return c.dts + shift < v; });
  if (it != marks.begin()) --it;
  Mp4Cursor c = *it;
  while (c.dts + shift < t) {
    if (!next(c)) return count;
  }
  return c.i;
}

std::vector<PkgSample> Mp4Table::samples(int64_t from, int64_t to) const {
  std::vector<PkgSample> out;
  if (from >= to) return out;
  out.reserve(static_cast<size_t>(std::min(to, count) - std::min(from, count)));
  Mp4Cursor c = cursor(from);
  while (c.i < to && c.i < count) {
    Mp4At a = at(c);
    out.push_back({.dts = a.dts,
                   .dur = a.dur,
                   .cto = a.pts - a.dts,
                   .size = a.size,
                   .off = a.off,
                   .sync = a.sync});
    if (!next(c)) break;
  }
  return out;
}

int64_t Mp4Table::last_pts() const {
  Mp4Cursor c = cursor(std::max<int64_t>(0, count - kLastSamples));
  int64_t best = std::numeric_limits<int64_t>::min();
  for (;;) {
    best = std::max(best, at(c).pts - shift);
    if (!next(c)) break;
  }
  return best;
}

Status Mp4Table::mark(int64_t file_size) {
  // A count above the file's bytes cannot be real (a 32-bit count over one
  // small constant size would walk billions of samples).
  if (count > file_size) return fail(mp4_error("the sample table points outside the file"));
  marks.clear();
  marks.reserve(static_cast<size_t>(count / kMarkEvery + 1));
  // The cursor is this function's own, so the walk keeps it in registers.
  Mp4Cursor c = start();
  for (;;) {
    if (c.i % kMarkEvery == 0) marks.push_back(c);
    int64_t sz = size_of(c.i);
    if (c.off < 0 || c.off > file_size - sz)
      return fail(mp4_error("the sample table points outside the file"));
    if (!step(*this, c)) break;
  }
  if (c.i < count) return fail(mp4_error("the chunks hold fewer samples than stsz"));
  return ok();
}

// ---- the movie ----

Result<std::vector<Mp4Table>> read_mp4(io::ReaderAt& src, int64_t size) {
  std::optional<std::pair<int64_t, int64_t>> moov_at;
  TRY(walk_boxes(src, size,
                 [&](std::string_view typ, int64_t off, int64_t, int64_t box_size) -> Status {
                   if (typ == "moof") return fail(mp4_error("fragmented"));
                   if (typ == "moov") moov_at = {off, box_size};
                   return ok();
                 }));
  if (!moov_at) return fail(mp4_error("no moov"));
  if (moov_at->second > kMaxMoov) return fail(mp4_error("moov too large"));
  // Read over, not zeroed first: a two-hour film's index is megabytes, and
  // the pages of the large tables' entries are never touched here.
  Moov file{.src = src, .at = moov_at->first};
  std::string& moov = file.bytes;
  moov.resize_and_overwrite(static_cast<size_t>(moov_at->second),
                            [](char*, size_t n) { return n; });
  TRY(read_moov_part(src, moov_at->first, moov, 0, static_cast<int64_t>(moov.size())));
  auto top = TRY(mp4_boxes(moov, 0, static_cast<int64_t>(moov.size())));
  if (top.size() != 1) return fail(mp4_error("unreadable moov"));
  auto kids = TRY(mp4_boxes(moov, top[0].body, top[0].end));

  uint32_t movie_scale = 0;
  if (auto mvhd = child_box(moov, top[0], "mvhd"); mvhd && body_len(*mvhd) >= 20) {
    bool v1 = static_cast<uint8_t>(moov[static_cast<size_t>(mvhd->body)]) == 1;
    movie_scale = be32(moov, mvhd->body + (v1 && body_len(*mvhd) >= 24 ? 20 : 12));
  }

  std::vector<Mp4Table> out;
  bool cover = false;
  int traks = 0;
  for (const auto& k : kids) {
    if (k.typ == "mvex") return fail(mp4_error("fragmented"));
    if ((k.typ == "udta" || k.typ == "meta") && holds_cover(moov, k)) cover = true;
    if (k.typ != "trak") continue;
    if (cover) return fail(mp4_error("cover art before a track"));
    auto table = TRY(read_trak(file, k, movie_scale, size));
    if (table) {
      table->stream = traks;
      out.push_back(std::move(*table));
    }
    ++traks;
  }
  return out;
}

Result<Mp4KeyTimes> mp4_keyframes(io::ReaderAt& src, int64_t size) {
  return mp4_keyframes(TRY(read_mp4(src, size)));
}

Result<Mp4KeyTimes> mp4_keyframes(const std::vector<Mp4Table>& tables) {
  auto v = std::find_if(tables.begin(), tables.end(),
                        [](const Mp4Table& t) { return t.handler == "vide"; });
  if (v == tables.end()) return fail(mp4_error("no video track"));
  if (v->sync && v->sync->empty()) return fail(mp4_error("stss lists no sample"));
  if (v->open_key_groups) return fail(mp4_error("open-GOP sample groups"));
  if (std::any_of(v->ctts.begin(), v->ctts.end(), [](const Mp4Run& r) { return r.v < 0; }))
    return fail(mp4_error("negative composition offsets"));
  if (v->last_pts() >= v->edit_end)
    return fail(mp4_error("the edit list trims the end of a track"));
  Mp4KeyTimes out{.scale = v->timescale};
  out.pts.reserve(v->sync ? v->sync->size() : static_cast<size_t>(v->count));
  // One walk over the video's times reaches each sync sample in turn (the
  // marks showed the chunks hold every sample).
  TimeWalk w(*v);
  const int64_t keys = v->sync ? static_cast<int64_t>(v->sync->size()) : v->count;
  for (int64_t j = 0; j < keys; ++j) {
    w.to(v->sync ? (*v->sync)[static_cast<size_t>(j)] : j);
    const int64_t pts = w.pts();
    // FFmpeg shows the pictures before the edit's start only to decode
    // what follows; where it starts from then is its own search.
    if (pts < 0) return fail(mp4_error("the edit list trims the start of the video"));
    out.pts.push_back(pts);
  }
  return out;
}

// ---- the shelf ----

void Mp4TableShelf::keep(Mp4FileVersion version, std::vector<Mp4Table> tables) {
  std::list<Entry> gone;  // freed outside the lock
  std::lock_guard l(mu_);
  // Another version of the path is never asked for again.
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto at = it++;
    if (at->version.path == version.path) gone.splice(gone.end(), entries_, at);
  }
  entries_.push_front({std::move(version), std::move(tables)});
  while (entries_.size() > kKeep) gone.splice(gone.end(), entries_, std::prev(entries_.end()));
}

std::optional<std::vector<Mp4Table>> Mp4TableShelf::take(const Mp4FileVersion& version) {
  std::lock_guard l(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.version == version; });
  if (it == entries_.end()) return std::nullopt;
  std::vector<Mp4Table> out = std::move(it->tables);
  entries_.erase(it);
  ++taken_;
  return out;
}

size_t Mp4TableShelf::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

uint64_t Mp4TableShelf::taken() const {
  std::lock_guard l(mu_);
  return taken_;
}

// ---- the reader ----

Result<std::unique_ptr<Mp4Reader>> Mp4Reader::open(const std::string& path, int stream,
                                                   std::string_view video_codec,
                                                   std::string_view audio_codec) {
  auto f = TRY(growing::open_shared(path));
  auto size = f.size();
  if (!size) return fail(std::move(size).error());
  auto r = read(f, *size, stream, video_codec, audio_codec);
  (void)f.close();  // a read-only descriptor has nothing to flush
  return r;
}

Result<std::unique_ptr<Mp4Reader>> Mp4Reader::read(io::ReaderAt& src, int64_t size, int stream,
                                                   std::string_view video_codec,
                                                   std::string_view audio_codec) {
  return from_tables(TRY(read_mp4(src, size)), stream, video_codec, audio_codec);
}

Result<std::unique_ptr<Mp4Reader>> Mp4Reader::from_tables(std::vector<Mp4Table> tables, int stream,
                                                          std::string_view video_codec,
                                                          std::string_view audio_codec) {
  std::optional<Mp4Table> v;
  std::optional<Mp4Table> a;
  for (auto& t : tables) {
    if (!v && t.handler == "vide")
      v = std::move(t);
    else if (stream >= 0 && !a && t.handler == "soun" && t.stream == stream)
      a = std::move(t);
  }
  if (!v || (stream >= 0 && !a))
    return fail(mp4_error(fmt::format("no video track, or stream {} is not sound", stream)));
  if (sample_entry_codec(v->entry) != video_codec ||
      (a && sample_entry_codec(a->entry) != audio_codec))
    return fail(mp4_error(fmt::format("tracks of {} and {}, not {} and {}", v->entry,
                                      a ? a->entry : "", video_codec, audio_codec)));
  for (const Mp4Table* t : {&*v, a ? &*a : nullptr}) {
    if (!t) continue;
    if (std::any_of(t->ctts.begin(), t->ctts.end(), [](const Mp4Run& r) { return r.v < 0; }))
      return fail(mp4_error("negative composition offsets"));
    if (t->entries > 1) return fail(mp4_error("more than one sample description"));
    if (t->last_pts() >= t->edit_end)
      return fail(mp4_error("the edit list trims the end of a track"));
  }
  if (!v->sync) {
    std::vector<int64_t> all(static_cast<size_t>(v->count));
    for (int64_t i = 0; i < v->count; ++i) all[static_cast<size_t>(i)] = i;
    v->sync = std::move(all);
  }
  std::unique_ptr<Mp4Reader> r(new Mp4Reader(std::move(*v), std::move(a)));
  TRY(r->make_keys());
  return r;
}

Status Mp4Reader::make_keys() {
  const auto& sync = *v_.sync;
  keys_.reserve(sync.size());
  // The keyframes ascend, so one walk over the video's times reaches each
  // in turn (a cursor from the marks would walk up to kMarkEvery samples
  // apiece).
  TimeWalk w(v_);
  for (size_t j = 0; j < sync.size(); ++j) {
    w.to(sync[j]);
    int64_t p = w.pts();
    if (j == 0 && p < 0) return fail(mp4_error("the edit list trims the start of the video"));
    keys_.push_back(static_cast<int64_t>(static_cast<__int128>(p) * 1'000'000 / v_.timescale));
  }
  return ok();
}

std::pair<int64_t, int64_t> Mp4Reader::scales() const {
  return {v_.timescale, a_ ? a_->timescale : 0};
}

namespace {

constexpr uint16_t kUnknownLanguage = 0x7fff;

// The track as a copied init describes it: FFmpeg numbers the play's
// tracks from 1 in output order and keeps the file's language (a packed
// ISO code) and handler name.
Result<CopiedTrack> copied_track(const Mp4Table& t, uint32_t id, uint32_t timescale) {
  if (t.description.empty()) return fail(mp4_error("a track without a sample description"));
  uint16_t language = t.language == kUnknownLanguage ? kUndeterminedLanguage : t.language;
  if (language < 0x400 || language > kUnknownLanguage)
    return fail(mp4_error(fmt::format("a Macintosh language code {}", language)));
  return CopiedTrack{.id = id,
                     .video = t.handler == "vide",
                     .timescale = timescale,
                     .handler_name = t.handler_name,
                     .entry = t.description,
                     .matrix = t.matrix,
                     .width = t.width,
                     .height = t.height,
                     .language = language};
}

}  // namespace

Result<std::string> Mp4Reader::copied_init() const {
  if (v_.entry != "avc1") return fail(mp4_error(fmt::format("a {} picture", v_.entry)));
  auto avcc = visual_config(v_.description, "avcC");
  if (!avcc) return fail(mp4_error("an avc1 entry without avcC"));
  uint32_t scale = TRY(h264_copy_timescale(*avcc, v_.timescale));
  CopiedTrack video = TRY(copied_track(v_, 1, scale));
  Mp4At first = v_.at(v_.start());
  // The run starts at the file's start: a picture that starts later has an
  // empty edit there, whose length FFmpeg takes from every stream.
  if (first.pts != 0) return fail(mp4_error("the picture starts after the file"));
  video.media_time = rescale_half_away(first.pts, scale, v_.timescale) -
                     rescale_half_away(first.dts, scale, v_.timescale);
  // The run's one picture gives its track an edit, its composition offset
  // the media time.
  video.has_edit = true;
  if (!a_) return write_copied_init(video, std::nullopt);
  if (a_->entry != "mp4a") return fail(mp4_error(fmt::format("{} sound", a_->entry)));
  AacConfig aac = TRY(aac_config(a_->description));
  if (aac.object_type != kAacLowComplexity || aac.sample_rate != a_->timescale)
    return fail(mp4_error(fmt::format("AAC of type {} at {} Hz on a clock of {}", aac.object_type,
                                      aac.sample_rate, a_->timescale)));
  CopiedTrack sound = TRY(copied_track(*a_, 2, aac.sample_rate));
  sound.entry = with_es_id(std::move(sound.entry), static_cast<uint16_t>(sound.id));
  // FFmpeg reads the samples in file order, by decode time where two lie
  // more than a second apart: sound read ahead of the one picture is in the
  // run's fragment, and its first decode time in the sound's edit, as the
  // media time skipped (priming) where it is below zero.
  Mp4At heard = a_->at(a_->start());
  int64_t heard_us = rescale_half_away(heard.dts, 1'000'000, a_->timescale);
  int64_t seen_us = rescale_half_away(first.dts, 1'000'000, v_.timescale);
  bool ahead =
      std::abs(heard_us - seen_us) <= 1'000'000 ? heard.off < first.off : heard_us < seen_us;
  if (ahead) {
    if (heard.dts > 0) return fail(mp4_error("the sound read first starts after the file"));
    sound.has_edit = true;
    sound.media_time = -heard.dts;
  }
  return write_copied_init(video, sound);
}

std::vector<PkgSample> Mp4Reader::video_samples(size_t i, size_t j) const {
  const auto& sync = *v_.sync;
  int64_t from = sync[i];
  int64_t to = j < sync.size() ? sync[j] : v_.count;
  return v_.samples(from, to);
}

Result<std::vector<PkgFragment>> Mp4Reader::fragments(int from, int to) {
  int n = static_cast<int>(keys_.size());
  if (from < 0 || to > n || from > to)
    return fail(mp4_error(fmt::format("keyframes {} to {} of {}", from, to, n)));
  std::vector<PkgFragment> out;
  out.reserve(static_cast<size_t>(to - from));
  int64_t vs = v_.timescale;
  for (int k = from; k < to; ++k) {
    auto kk = static_cast<size_t>(k);
    PkgFragment f;
    f.video = video_samples(kk, kk + 1);
    if (f.video.empty()) continue;
    f.seq = static_cast<uint32_t>(k + 1);
    f.last = k + 1 == n;
    if (!f.last) f.next = v_.at(v_.cursor((*v_.sync)[kk + 1])).dts;
    if (a_) {
      int64_t as = a_->timescale;
      int64_t first =
          k == 0 ? 0 : a_->first_at(ceil_div(static_cast<__int128>(as) * f.video.front().dts, vs));
      int64_t end =
          f.last ? a_->count : a_->first_at(ceil_div(static_cast<__int128>(as) * f.next, vs));
      f.audio = a_->samples(first, end);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vc::playback
