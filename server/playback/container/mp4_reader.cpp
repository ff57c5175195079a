#include "playback/container/mp4_reader.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "growing/shared.h"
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

Result<std::optional<Mp4Table>> read_trak(std::string_view moov, const Mp4Box& trak,
                                          uint32_t movie_scale, int64_t file_size) {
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
    t.sizes.reserve(static_cast<size_t>(t.count));
    for (int64_t i = 0; i < t.count; ++i) t.sizes.push_back(be32(moov, stsz->body + 12 + 4 * i));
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
    t.ctts.reserve(static_cast<size_t>(*n));
    for (int64_t e = 0; e < *n; ++e) {
      uint32_t c = be32(moov, ctts->body + 8 + 8 * e);
      if (c == 0) continue;
      t.ctts.push_back({c, static_cast<int32_t>(be32(moov, ctts->body + 12 + 8 * e))});
    }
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
    t.chunks.reserve(static_cast<size_t>(*n));
    for (int64_t e = 0; e < *n; ++e) t.chunks.push_back(be32(moov, stco->body + 8 + 4 * e));
  } else if (auto n64 = entry_count(moov, co64, 8)) {
    t.chunks.reserve(static_cast<size_t>(*n64));
    for (int64_t e = 0; e < *n64; ++e)
      t.chunks.push_back(static_cast<int64_t>(be64(moov, co64->body + 8 + 8 * e)));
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
  if (c.i + 1 >= count) {
    c.i = count;
    return false;
  }
  if (c.stts < stts.size()) {
    c.dts += stts[c.stts].v;
    if (--c.stts_left == 0 && ++c.stts < stts.size()) c.stts_left = stts[c.stts].n;
  }
  if (c.ctts < ctts.size()) {
    if (--c.ctts_left == 0 && ++c.ctts < ctts.size()) c.ctts_left = ctts[c.ctts].n;
  }
  c.off += size_of(c.i);
  ++c.i;
  ++c.in_chunk;
  if (c.in_chunk == stsc[c.stsc].per) {
    ++c.chunk;
    c.in_chunk = 0;
    if (c.chunk >= static_cast<int64_t>(chunks.size())) return false;
    if (c.stsc + 1 < stsc.size() && stsc[c.stsc + 1].first == c.chunk) ++c.stsc;
    c.off = chunks[static_cast<size_t>(c.chunk)];
  }
  return true;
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
  Mp4Cursor c = start();
  for (;;) {
    if (c.i % kMarkEvery == 0) marks.push_back(c);
    int64_t sz = size_of(c.i);
    if (c.off < 0 || c.off > file_size - sz)
      return fail(mp4_error("the sample table points outside the file"));
    if (!next(c)) break;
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
  std::string moov(static_cast<size_t>(moov_at->second), '\0');
  TRY(io::read_full_at(src, moov_at->first, moov));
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
    auto table = TRY(read_trak(moov, k, movie_scale, size));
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
  // One walk over the video reaches each sync sample in turn.
  Mp4Cursor c = v->start();
  size_t next_sync = 0;
  for (;;) {
    if (!v->sync || (next_sync < v->sync->size() && (*v->sync)[next_sync] == c.i)) {
      ++next_sync;
      int64_t pts = v->at(c).pts;
      // FFmpeg shows the pictures before the edit's start only to decode
      // what follows; where it starts from then is its own search.
      if (pts < 0) return fail(mp4_error("the edit list trims the start of the video"));
      out.pts.push_back(pts);
    }
    if (!v->next(c)) break;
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
  return out;
}

size_t Mp4TableShelf::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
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
  // The keyframes ascend, so one walk over the video reaches each in turn
  // (a cursor from the marks would walk up to kMarkEvery samples apiece).
  Mp4Cursor c = v_.start();
  for (size_t j = 0; j < sync.size(); ++j) {
    while (c.i < sync[j] && v_.next(c)) {
    }
    int64_t p = v_.at(c).pts;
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
