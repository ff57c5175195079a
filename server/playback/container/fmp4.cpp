/*
 * Parses fragmented MP4 by byte position and rewrites the headers whose timing must change. The
 * box walk, mp4_boxes, underlies the other readers, which refer to boxes by absolute positions, so
 * a box is meaningful only with the buffer it was found in. parse_init turns edit lists into a
 * tick shift per track and builds the served init; keep_keyframe_edit may then adjust both, and
 * has to run before patch_moof applies the shift to fragments. parse_traf expands one track
 * fragment into samples, from which first_offset and segment_spans draw their answers. Malformed
 * input mostly comes back as an error Result, while optional lookups come back empty.
 */
#include "playback/container/fmp4.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"

namespace vc::playback {

// Appends the most significant byte first, whatever the host's byte order: 0x00010000 becomes the
// bytes 00 01 00 00.
void put_be32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void put_be64(std::string& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}

// Overwrites four bytes that must already exist at the position. The buffer never grows, so box
// positions found earlier stay valid.
void set_be32(std::string& buf, int64_t at, uint32_t v) {
  buf[at] = static_cast<char>(v >> 24);
  buf[at + 1] = static_cast<char>(v >> 16);
  buf[at + 2] = static_cast<char>(v >> 8);
  buf[at + 3] = static_cast<char>(v);
}

namespace {

void set_be64(std::string& buf, int64_t at, uint64_t v) {
  set_be32(buf, at, static_cast<uint32_t>(v >> 32));
  set_be32(buf, at + 4, static_cast<uint32_t>(v));
}

Error mp4_error(std::string message) {
  return Error::invalid("mp4: " + std::move(message));
}

int64_t body_len(const Mp4Box& b) {
  return b.end - b.body;
}

// The view points into buf and lives no longer than it does; copy_box makes an owned copy instead.
std::string_view bytes_of(std::string_view buf, const Mp4Box& b) {
  return buf.substr(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start));
}

// A 32-bit field of a full box whose position moves by 8 in version 1
// (mvhd, tkhd, mdhd), when the box's body has at least 24 bytes.
std::optional<uint32_t> versioned_field(std::string_view buf, const Mp4Box& b, int64_t v0_at) {
  // 24 bytes cover both layouts for a field at 12: version 0 reads bytes 12 to 15, version 1 reads
  // 20 to 23, because its two leading times take 8 bytes each instead of 4.
  if (body_len(b) < 24) return std::nullopt;
  int64_t at = b.body + (static_cast<uint8_t>(buf[b.body]) == 1 ? v0_at + 8 : v0_at);
  if (at + 4 > b.end) return std::nullopt;
  return be32(buf, at);
}

// n ÷ d rounded half away from zero, for d > 0.
__int128 rounded(__int128 n, __int128 d) {
  // The sign is handled apart because integer division truncates toward zero: 5 ÷ 2 gives 3 and -5
  // ÷ 2 gives -3.
  return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}

// What parse_trak hands to parse_init. The handler stays empty when the track has no usable
// "hdlr"; such a track still gets a clock but is picked as neither picture nor sound.
struct TrackInfo {
  uint32_t id = 0;
  Fmp4Track clock;
  std::string handler;
};

// The edit list's empty-edit total (movie ticks) and the media time of its
// first non-empty edit.
void read_edits(std::string_view buf, const Mp4Box& trak, int64_t& empty, int64_t& media_time) {
  // Both outputs are set before the first return, so a track without a readable edit list counts
  // as starting at once from media time 0.
  empty = 0;
  media_time = 0;
  auto edts = child_box(buf, trak, "edts");
  if (!edts) return;
  auto elst = child_box(buf, *edts, "elst");
  if (!elst || body_len(*elst) < 8) return;
  bool v1 = static_cast<uint8_t>(buf[elst->body]) == 1;
  uint32_t count = be32(buf, elst->body + 4);
  // An entry is duration, media time and a 4-byte rate: 8 + 8 + 4 bytes in version 1, 4 + 4 + 4 in
  // version 0.
  int64_t entry = v1 ? 20 : 12;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t at = elst->body + 8 + static_cast<int64_t>(i) * entry;
    // This also bounds a count larger than the box can hold. Empty edits summed so far are kept.
    if (at + entry > elst->end) return;  // truncated: no non-empty edit
    int64_t duration = v1 ? static_cast<int64_t>(be64(buf, at)) : be32(buf, at);
    // The version 0 time goes through int32_t so that the stored 0xFFFFFFFF widens to -1, the mark
    // of an empty edit, and not to 4294967295.
    int64_t time =
        v1 ? static_cast<int64_t>(be64(buf, at + 8)) : static_cast<int32_t>(be32(buf, at + 4));
    if (time == -1) {
      empty += duration;
      continue;
    }
    media_time = time;
    return;
  }
}

Result<TrackInfo> parse_trak(std::string_view buf, const Mp4Box& trak, uint32_t movie_timescale) {
  TrackInfo t;
  auto id = trak_id(buf, trak);
  if (!id) return fail(mp4_error("track without tkhd"));
  t.id = *id;
  auto mdia = child_box(buf, trak, "mdia");
  if (!mdia) return fail(mp4_error("track without mdia"));
  auto mdhd = child_box(buf, *mdia, "mdhd");
  std::optional<uint32_t> timescale;
  if (mdhd) timescale = versioned_field(buf, *mdhd, 12);
  if (!timescale) return fail(mp4_error("track without mdhd"));
  // Both values become divisors: the movie's in the rounding below, the track's when segment_spans
  // turns ticks into microseconds.
  if (*timescale == 0 || movie_timescale == 0) return fail(mp4_error("zero timescale"));
  if (auto hdlr = child_box(buf, *mdia, "hdlr"); hdlr && body_len(*hdlr) >= 12) {
    // The handler type follows 4 bytes of version and flags and 4 more bytes, hence body + 8 and
    // the 12-byte minimum.
    t.handler = std::string(buf.substr(static_cast<size_t>(hdlr->body + 8), 4));
  }
  int64_t empty = 0;
  read_edits(buf, trak, empty, t.clock.media_time);
  // 128-bit products keep a corrupt edit list from overflowing; results
  // are what 64-bit arithmetic gives for every sane file. The empty edit
  // is rounded onto the track's clock half away from zero, as FFmpeg reads
  // it: FFmpeg writes it rounded down in movie ticks, so a movie clock finer
  // than twice the track's gives the track's tick back exactly.
  __int128 ts = *timescale;
  __int128 mts = movie_timescale;
  t.clock.timescale = *timescale;
  // For a 48000 Hz track in a 1000-tick movie, with an empty edit of 21 and media time 1024, this
  // is 1008 - 1024 + 480000 = 479984 ticks. parse_init adds the media time back for the picture
  // track.
  t.clock.offset = static_cast<int64_t>(rounded(ts * empty, mts) - t.clock.media_time + 10 * ts);
  t.clock.start_us = static_cast<int64_t>(rounded(static_cast<__int128>(empty) * 1'000'000, mts));
  return t;
}

std::string copy_box(std::string_view buf, const Mp4Box& b) {
  return std::string(bytes_of(buf, b));
}

}  // namespace

// The result is all or nothing: one bad header fails the whole list, even when the boxes before it
// were sound. An empty range gives an empty list.
Result<std::vector<Mp4Box>> mp4_boxes(std::string_view buf, int64_t start, int64_t end) {
  std::vector<Mp4Box> boxes;
  int64_t pos = start;
  while (pos < end) {
    int64_t left = end - pos;
    if (left < 8) return fail(mp4_error("truncated box header"));
    int64_t size = be32(buf, pos);
    int64_t header = 8;
    // Size 0 means the box reaches to the end of its parent, and size 1 means the real size is in
    // the 64 bits after the type.
    if (size == 0) {
      size = left;
    } else if (size == 1) {
      if (left < 16) return fail(mp4_error("truncated large box header"));
      size = static_cast<int64_t>(be64(buf, pos + 8));  // may turn negative: refused below
      header = 16;
    }
    std::string typ(buf.substr(static_cast<size_t>(pos + 4), 4));
    // A size below the header would leave the walk standing still or moving backwards. Comparing
    // with the bytes left, and not with pos + size, keeps a huge 64-bit size from overflowing.
    if (size < header || size > left) {
      return fail(mp4_error(fmt::format("box {} runs past its parent", quote(typ))));
    }
    boxes.push_back({std::move(typ), pos, pos + size, pos + header});
    pos += size;
  }
  return boxes;
}

// Walks the parent's children afresh on each call, so a damaged sibling hides even a matching
// child that comes before it.
std::optional<Mp4Box> child_box(std::string_view buf, const Mp4Box& parent, std::string_view typ) {
  auto kids = mp4_boxes(buf, parent.body, parent.end);
  if (!kids) return std::nullopt;
  for (auto& k : *kids) {
    if (k.typ == typ) return std::move(k);
  }
  return std::nullopt;
}

std::optional<uint32_t> trak_id(std::string_view buf, const Mp4Box& trak) {
  auto tkhd = child_box(buf, trak, "tkhd");
  if (!tkhd) return std::nullopt;
  return versioned_field(buf, *tkhd, 12);
}

// Children are visited once each, in file order, and child must return complete boxes, headers
// included. When the children do not parse, child is never called, so a caller that records
// something in it records nothing.
std::string rebuild(std::string_view buf, const Mp4Box& box,
                    const std::function<std::string(const Mp4Box&)>& child) {
  auto kids = mp4_boxes(buf, box.body, box.end);
  if (!kids) return copy_box(buf, box);
  std::string inner;
  for (const auto& k : *kids) inner += child(k);
  std::string out;
  out.reserve(8 + inner.size());
  // The size is computed from the new contents, so parents come out right when a nested rebuild
  // drops or adds bytes.
  put_be32(out, static_cast<uint32_t>(8 + inner.size()));
  out += box.typ;
  out += inner;
  return out;
}

namespace {

// An "edts" holding one edit: the whole track from media time m on.
std::string single_edit(int64_t m) {
  std::string elst;
  // Version 0 stores the media time as a signed 32-bit number, so anything above 0x7FFFFFFF needs
  // the 64-bit layout of version 1.
  bool wide = m > 0x7FFFFFFF;
  put_be32(elst, wide ? 1u << 24 : 0u);  // version, flags
  put_be32(elst, 1);                     // entry count
  if (wide) {
    put_be64(elst, 0);  // segment duration: as long as the fragments go
    put_be64(elst, static_cast<uint64_t>(m));
  } else {
    put_be32(elst, 0);
    put_be32(elst, static_cast<uint32_t>(m));
  }
  put_be32(elst, 0x00010000);  // rate 1.0
  std::string out;
  // Sizes count their own headers: a version 0 payload is 20 bytes, so "elst" is 28 and "edts"
  // around it 36.
  put_be32(out, static_cast<uint32_t>(16 + elst.size()));
  out += "edts";
  put_be32(out, static_cast<uint32_t>(8 + elst.size()));
  out += "elst";
  return out + elst;
}

}  // namespace

// Boxes outside "moov" pass through byte for byte. The positions in top must come from this same
// init buffer.
std::string served_init(std::string_view init, const std::vector<Mp4Box>& top, uint32_t video_id,
                        int64_t media_time) {
  std::string out;
  for (const auto& b : top) {
    if (b.typ != "moov") {
      out += bytes_of(init, b);
      continue;
    }
    out += rebuild(init, b, [&](const Mp4Box& kid) {
      if (kid.typ != "trak") return copy_box(init, kid);
      // A trak without a readable id yields an empty optional, which equals no video_id, so it
      // never receives the edit.
      bool edited = media_time > 0 && trak_id(init, kid) == video_id;
      return rebuild(init, kid, [&](const Mp4Box& k) {
        if (k.typ == "edts") return std::string();
        // Old "edts" boxes are dropped wherever they stand, and the new one goes right behind
        // "tkhd", so the track ends up with a single edit list.
        if (k.typ == "tkhd" && edited) return copy_box(init, k) + single_edit(media_time);
        return copy_box(init, k);
      });
    });
  }
  return out;
}

// Builds the track clocks first and the served init last, since the edit written there depends on
// which track was chosen as the picture.
Result<Fmp4Init> parse_init(std::string_view buf) {
  auto top = TRY(mp4_boxes(buf, 0, static_cast<int64_t>(buf.size())));
  const Mp4Box* moov = nullptr;
  for (const auto& b : top) {
    if (b.typ == "moov") moov = &b;
  }
  if (!moov) return fail(mp4_error("init segment has no moov"));
  // Stands in when "mvhd" is absent or too short. A stored timescale of 0 does replace it, and
  // parse_trak then refuses the track.
  uint32_t movie_timescale = 1000;
  if (auto mvhd = child_box(buf, *moov, "mvhd")) {
    if (auto ts = versioned_field(buf, *mvhd, 12)) movie_timescale = *ts;
  }
  Fmp4Init init;
  auto kids = TRY(mp4_boxes(buf, moov->body, moov->end));
  for (const auto& k : kids) {
    if (k.typ == "mvex") {
      init.fragmented = true;
    } else if (k.typ == "trak") {
      auto t = TRY(parse_trak(buf, k, movie_timescale));
      init.tracks[t.id] = t.clock;
      // Id 0 doubles as "none yet", so the first track of each kind wins and later ones stay in
      // tracks only.
      if (t.handler == "vide" && init.video == 0) init.video = t.id;
      if (t.handler == "soun" && init.audio == 0) init.audio = t.id;
    }
  }
  // The picture's media time stays in the served init's edit (its offsets
  // keep the reorder delay), so it is not folded into its decode times.
  int64_t media_time = 0;
  if (init.video != 0) {
    Fmp4Track& v = init.tracks.at(init.video);
    if (v.media_time > 0) {
      media_time = v.media_time;
      // Undoes the subtraction made in parse_trak. With timescale 16000, media time 1280 and no
      // empty edit, the offset goes from 158720 back to 160000, and the edit removes the 1280 at
      // play time instead.
      v.offset += media_time;
    }
  }
  init.served = served_init(buf, top, init.video, media_time);
  return init;
}

Result<std::optional<int64_t>> first_offset(std::string_view segment, uint32_t id) {
  auto top = TRY(mp4_boxes(segment, 0, static_cast<int64_t>(segment.size())));
  // Stopping one short of the end keeps top[i + 1] valid. The function returns at the first
  // fragment it examines, so later ones never count.
  for (size_t i = 0; i + 1 < top.size(); ++i) {
    if (top[i].typ != "moof") continue;
    if (top[i + 1].typ != "mdat") return fail(mp4_error("moof without its mdat"));
    auto trafs = TRY(mp4_boxes(segment, top[i].body, top[i].end));
    for (const auto& traf : trafs) {
      if (traf.typ != "traf") continue;
      FragTrack t = TRY(parse_traf(segment, traf, top[i], top[i + 1]));
      if (t.id != id) continue;
      if (t.samples.empty()) return std::optional<int64_t>();
      uint32_t c = t.samples.front().cto;
      // The stored bits mean different numbers by trun version: 0xFFFFFC00 is -1024 when signed
      // and 4294966272 when not.
      return std::optional<int64_t>(t.signed_offsets ? static_cast<int32_t>(c)
                                                     : static_cast<int64_t>(c));
    }
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>();
}

// Uses decode times as they stand in the segment and does not add the track's offset, so re-timed
// fragments give spans that include the shift.
Result<std::map<uint32_t, TrackSpan>> segment_spans(std::string_view segment,
                                                    const Fmp4Init& init) {
  auto top = TRY(mp4_boxes(segment, 0, static_cast<int64_t>(segment.size())));
  std::map<uint32_t, TrackSpan> out;
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i].typ != "moof") continue;
    if (i + 1 >= top.size() || top[i + 1].typ != "mdat")
      return fail(mp4_error("moof without its mdat"));
    auto trafs = TRY(mp4_boxes(segment, top[i].body, top[i].end));
    for (const auto& traf : trafs) {
      if (traf.typ != "traf") continue;
      FragTrack t = TRY(parse_traf(segment, traf, top[i], top[i + 1]));
      auto track = init.tracks.find(t.id);
      if (track == init.tracks.end() || track->second.timescale == 0 || t.samples.empty()) continue;
      const int64_t scale = track->second.timescale;
      // Whole µs toward minus infinity: a decode time before 0 stays
      // before it.
      auto us = [&](int64_t ticks) {
        int64_t q = ticks / scale, r = ticks % scale;
        // Division truncates toward zero, so a negative remainder borrows one second. At scale
        // 90000, tick -1 becomes q = -1, r = 89999, giving -1000000 + 999988 = -12 µs. Splitting
        // off whole seconds also keeps the multiplication small.
        if (r < 0) {
          --q;
          r += scale;
        }
        return q * 1'000'000 + r * 1'000'000 / scale;
      };
      const FragSample& last = t.samples.back();
      // Durations are unsigned and decode times accumulate, so the first and last samples bound
      // the whole fragment.
      const TrackSpan span{us(t.samples.front().dts), us(last.dts + last.dur)};
      auto [at, added] = out.emplace(t.id, span);
      // A track seen in an earlier fragment has its span widened to cover both; a gap between them
      // is not recorded.
      if (!added) {
        at->second.start_us = std::min(at->second.start_us, span.start_us);
        at->second.end_us = std::max(at->second.end_us, span.end_us);
      }
    }
  }
  return out;
}

void keep_keyframe_edit(Fmp4Init& init, std::string_view raw, int64_t first_cto) {
  if (init.video == 0) return;
  Fmp4Track& v = init.tracks.at(init.video);
  // Passing this test means the media time is above zero, so parse_init has already added it to
  // the offset; the subtraction below relies on that.
  if (first_cto < 0 || v.media_time <= first_cto) return;
  // Parsed before anything is changed, so if raw cannot be walked, init keeps a matching offset,
  // media time and served init.
  auto top = mp4_boxes(raw, 0, static_cast<int64_t>(raw.size()));
  if (!top) return;
  // With media time 5000 and first_cto 1280, the offset drops by 3720 and the edit shrinks to
  // 1280: the total shift is unchanged, only its split between decode times and edit moves. A
  // first_cto of 0 leaves no edit at all.
  v.offset -= v.media_time - first_cto;
  v.media_time = first_cto;
  // Built from raw again because the positions in top belong to raw, not to the init served so
  // far.
  init.served = served_init(raw, *top, init.video, first_cto);
}

Result<std::string> split_init(std::string_view init, uint32_t track_id) {
  auto top = TRY(mp4_boxes(init, 0, static_cast<int64_t>(init.size())));
  bool found = false;
  std::string out;
  for (const auto& b : top) {
    if (b.typ != "moov") {
      out += bytes_of(init, b);
      continue;
    }
    out += rebuild(init, b, [&](const Mp4Box& kid) {
      if (kid.typ == "trak") {
        auto id = trak_id(init, kid);
        if (!id || *id != track_id) return std::string();
        // Set from inside the callback, so it stays false when "moov" is missing or its children
        // do not parse, and the call then fails.
        found = true;
        return copy_box(init, kid);
      }
      if (kid.typ == "mvex") {
        return rebuild(init, kid, [&](const Mp4Box& k) {
          if (k.typ != "trex") return copy_box(init, k);
          // A "trex" has its track id after 4 bytes of version and flags. One too short to hold an
          // id is dropped.
          bool keep = body_len(k) >= 8 && be32(init, k.body + 4) == track_id;
          return keep ? copy_box(init, k) : std::string();
        });
      }
      return copy_box(init, kid);
    });
  }
  if (!found) return fail(mp4_error(fmt::format("init segment has no track {}", track_id)));
  return out;
}

Status patch_moof(std::string& moof, const Fmp4Init& init) {
  auto top = mp4_boxes(moof, 0, static_cast<int64_t>(moof.size()));
  if (!top || top->size() != 1) return fail(mp4_error("bad moof"));
  // The box positions stay correct throughout the loop because times are overwritten at their
  // existing width and no byte moves.
  auto kids = TRY(mp4_boxes(moof, (*top)[0].body, (*top)[0].end));
  for (const auto& traf : kids) {
    if (traf.typ != "traf") continue;
    auto tfhd = child_box(moof, traf, "tfhd");
    if (!tfhd || body_len(*tfhd) < 8) return fail(mp4_error("traf without tfhd"));
    uint32_t id = be32(moof, tfhd->body + 4);
    auto track = init.tracks.find(id);
    // Without a clock there is no shift to apply, so this is an error here, whereas segment_spans
    // skips unknown tracks.
    if (track == init.tracks.end()) {
      return fail(mp4_error(fmt::format("fragment for unknown track {}", id)));
    }
    auto tfdt = child_box(moof, traf, "tfdt");
    if (!tfdt) return fail(mp4_error("traf without tfdt"));
    uint8_t version = static_cast<uint8_t>(moof[tfdt->body]);
    // Signed and 128 bits wide: the offset can be negative when a track's media time exceeds the
    // ten-second lead, and the sum must not wrap before it is checked.
    __int128 shift = track->second.offset;
    if (version == 1 && body_len(*tfdt) >= 12) {
      __int128 t = static_cast<__int128>(be64(moof, tfdt->body + 4)) + shift;
      if (t < 0) return fail(mp4_error("decode time before zero"));
      set_be64(moof, tfdt->body + 4, static_cast<uint64_t>(t));
    } else if (version == 0 && body_len(*tfdt) >= 8) {
      __int128 t = static_cast<__int128>(be32(moof, tfdt->body + 4)) + shift;
      // The field cannot be widened in place. At timescale 90000, a stored 4294900000 plus 900000
      // is 4295800000, past the 32-bit limit of 4294967295, and is refused.
      if (t < 0 || t > 0xFFFFFFFF) {
        return fail(mp4_error("decode time out of range for a version 0 tfdt"));
      }
      set_be32(moof, tfdt->body + 4, static_cast<uint32_t>(t));
    } else {
      return fail(mp4_error("short or unknown tfdt"));
    }
  }
  return ok();
}

// Values missing from a trun fall back to the defaults in "tfhd". Defaults from the init's "trex"
// are not consulted, so a fragment that leans on them is refused.
Result<FragTrack> parse_traf(std::string_view buf, const Mp4Box& traf, const Mp4Box& moof,
                             const Mp4Box& mdat) {
  auto tfhd = child_box(buf, traf, "tfhd");
  if (!tfhd || body_len(*tfhd) < 8) return fail(mp4_error("traf without tfhd"));
  uint32_t flags = be32(buf, tfhd->body) & 0xFFFFFF;
  // Bit 0x000001 announces an explicit base offset and 0x020000 makes the moof the base. Requiring
  // the second without the first lets pos below be counted from moof.start.
  if ((flags & 0x000001) != 0 || (flags & 0x020000) == 0) {
    return fail(mp4_error("fragment offsets are not relative to the moof"));
  }
  FragTrack out;
  out.id = be32(buf, tfhd->body + 4);
  out.tfhd = copy_box(buf, *tfhd);
  std::optional<uint32_t> def_dur, def_size, def_flags;
  int64_t p = tfhd->body + 8;
  // Optional fields lie in the order of their bits. The 0x000002 field is not kept but must still
  // be stepped over: with it present the default duration is at body + 12, without it at body + 8.
  for (uint32_t bit : {0x000002u, 0x000008u, 0x000010u, 0x000020u}) {
    if ((flags & bit) == 0) continue;
    if (p + 4 > tfhd->end) return fail(mp4_error("short tfhd"));
    uint32_t v = be32(buf, p);
    p += 4;
    if (bit == 0x000008) def_dur = v;
    if (bit == 0x000010) def_size = v;
    if (bit == 0x000020) def_flags = v;
  }
  auto tfdt = child_box(buf, traf, "tfdt");
  if (!tfdt) return fail(mp4_error("traf without tfdt"));
  // Declared outside the trun loop because decode time runs on from one trun to the next, while
  // the data position is set anew by each.
  int64_t dts = 0;
  uint8_t tfdt_version = static_cast<uint8_t>(buf[tfdt->body]);
  if (tfdt_version == 1 && body_len(*tfdt) >= 12) {
    dts = static_cast<int64_t>(be64(buf, tfdt->body + 4));
  } else if (tfdt_version == 0 && body_len(*tfdt) >= 8) {
    dts = be32(buf, tfdt->body + 4);
  } else {
    return fail(mp4_error("short or unknown tfdt"));
  }
  auto kids = TRY(mp4_boxes(buf, traf.body, traf.end));
  for (const auto& trun : kids) {
    if (trun.typ != "trun") continue;
    if (body_len(trun) < 12) return fail(mp4_error("short trun"));
    uint8_t version = static_cast<uint8_t>(buf[trun.body]);
    uint32_t tflags = be32(buf, trun.body) & 0xFFFFFF;
    if ((tflags & 0x000001) == 0) return fail(mp4_error("trun without a data offset"));
    uint32_t count = be32(buf, trun.body + 4);
    // The data offset is signed and counts from the first byte of the moof's header, not from its
    // body.
    int64_t pos = moof.start + static_cast<int32_t>(be32(buf, trun.body + 8));
    int64_t q = trun.body + 12;
    std::optional<uint32_t> first_flags;
    if ((tflags & 0x000004) != 0) {
      if (body_len(trun) < 16) return fail(mp4_error("short trun"));
      first_flags = be32(buf, q);
      q += 4;
    }
    if ((tflags & 0x000800) != 0) {
      out.cto = true;
      if (version == 1) out.signed_offsets = true;
    }
    // Reads the next per-sample field and moves q, or returns empty without moving when the trun
    // does not carry it. The calls must stay in the order duration, size, flags, composition
    // offset, as the bytes are laid out.
    auto field = [&](uint32_t bit) -> Result<std::optional<uint32_t>> {
      if ((tflags & bit) == 0) return std::optional<uint32_t>();
      if (q + 4 > trun.end) return fail(mp4_error("short trun"));
      uint32_t v = be32(buf, q);
      q += 4;
      return std::optional<uint32_t>(v);
    };
    for (uint32_t i = 0; i < count; ++i) {
      FragSample s;
      auto dur = TRY(field(0x000100));
      if (!dur) dur = def_dur;
      if (!dur) return fail(mp4_error("sample durations are not in the fragment"));
      auto size = TRY(field(0x000200));
      if (!size) size = def_size;
      if (!size) return fail(mp4_error("sample sizes are not in the fragment"));
      auto sflags = TRY(field(0x000400));
      // A sample's own flags win, then the trun's first-sample flags for sample 0, then the track
      // default. This lets a run mark its opening keyframe and leave the rest to the default.
      if (!sflags && i == 0) sflags = first_flags;
      if (!sflags) sflags = def_flags;
      if (!sflags) return fail(mp4_error("sample flags are not in the fragment"));
      auto cto = TRY(field(0x000800));
      // Checked before the sample is stored, so every returned position and size lies within the
      // mdat's payload.
      if (pos < mdat.body || pos + *size > mdat.end) {
        return fail(mp4_error("sample outside its mdat"));
      }
      s.dts = dts;
      s.dur = *dur;
      s.size = *size;
      s.flags = *sflags;
      // Kept as raw bits, with 0 when absent; signed_offsets tells the reader how to interpret
      // them.
      s.cto = cto.value_or(0);
      s.at = pos;
      out.samples.push_back(s);
      dts += s.dur;
      pos += s.size;
    }
  }
  return out;
}

}  // namespace vc::playback
