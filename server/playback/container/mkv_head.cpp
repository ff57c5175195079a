/*
 * Finds and decodes the header elements of a Matroska file with small positioned reads, so cluster
 * data is never loaded. read_matroska_head walks the Segment's top level up to the first Cluster,
 * then follows SeekHead entries for what it has not yet met, and keeps the raw bodies in an
 * MkvHead. The MkvHead methods parse those bodies on each call through children, which splits a
 * body into its direct child elements. Damage inside a single track, tag or cue mostly drops that
 * item, while a failed body read fails the whole head. matroska_keyframes chains these steps to
 * turn cue times into nanoseconds.
 */
#include "playback/container/mkv_head.h"

#include <bit>
#include <cstring>
#include <map>

namespace vc::playback {

namespace {

// Ids are written with their length-marker bits, the form read_vint returns when is_id is true, so
// they compare directly with MkvElem::id.
constexpr int64_t kEbml = 0x1A45DFA3;
constexpr int64_t kSegment = 0x18538067;
constexpr int64_t kSeekHead = 0x114D9B74;
constexpr int64_t kSeek = 0x4DBB;
constexpr int64_t kSeekId = 0x53AB;
constexpr int64_t kSeekPosition = 0x53AC;
constexpr int64_t kInfo = 0x1549A966;
constexpr int64_t kTimestampScale = 0x2AD7B1;
constexpr int64_t kTracks = 0x1654AE6B;
constexpr int64_t kTrackEntry = 0xAE;
constexpr int64_t kCues = 0x1C53BB6B;
constexpr int64_t kCuePoint = 0xBB;
constexpr int64_t kCueTime = 0xB3;
constexpr int64_t kCueTrackPositions = 0xB7;
constexpr int64_t kCueTrack = 0xF7;
constexpr int64_t kCueClusterPosition = 0xF1;
constexpr int64_t kCluster = 0x1F43B675;
constexpr int64_t kTags = 0x1254C367;
constexpr int64_t kTag = 0x7373;
constexpr int64_t kTargets = 0x63C0;
constexpr int64_t kTagTrackUid = 0x63C5;
constexpr int64_t kSimpleTag = 0x67C8;
constexpr int64_t kTagName = 0x45A3;
constexpr int64_t kTagString = 0x4487;
constexpr int64_t kTagLanguage = 0x447A;
constexpr int64_t kMaxHeadBody = 64 * 1024 * 1024;

Error mkv_error(std::string_view what) {
  return Error::invalid("mkv: " + std::string(what));
}

// A header element's body, at most 64 MiB.
Result<std::string> read_body(io::ReaderAt& r, const MkvElem& e) {
  // The cast to unsigned turns the unknown size, -1, into a huge number, so this one comparison
  // rejects it along with oversized bodies before anything is allocated.
  if (static_cast<uint64_t>(e.size) > static_cast<uint64_t>(kMaxHeadBody)) {
    return fail(mkv_error("header element too large or of unknown size"));
  }
  std::string body(static_cast<size_t>(e.size), '\0');
  TRY(io::read_full_at(r, e.data_start, body));
  return body;
}

// The Video element's sizes, and whatever else changes how the picture is
// described: interlacing, field order, stereo, alpha, crops, a display unit
// of no known ratio, a projection, its Colour.
void read_video(std::string_view body, MkvTrack& t) {
  auto fields = children(body);
  if (!fields) {
    // A Video element that cannot be split counts as not plain, so the track is not taken for an
    // ordinary picture.
    t.plain = false;
    return;
  }
  for (const auto& v : *fields) {
    // Computed for every child, but meaningful only in the cases that hold a number; Colour is
    // split again from v.body.
    int64_t n = mkv_uint(v.body);
    switch (v.elem.id) {
      case 0xB0:
        t.pixel_width = n;
        break;
      case 0xBA:
        t.pixel_height = n;
        break;
      case 0x54B0:
        t.display_width = n;
        break;
      case 0x54BA:
        t.display_height = n;
        break;
      case 0x9A:  // FlagInterlaced: 1 interlaced, 2 progressive
      case 0x9D:  // FieldOrder: 0 progressive, 2 undetermined
        // The value 1 clears plain for both elements. For FieldOrder any value but 0 and 2 does so
        // too: 6 clears it, while a FlagInterlaced of 2 leaves it set.
        if (n == 1 || (v.elem.id == 0x9D && n != 0 && n != 2)) t.plain = false;
        break;
      case 0x53B8:  // StereoMode
      case 0x53C0:  // AlphaMode
      case 0x54AA:  // PixelCrop…
      case 0x54BB:
      case 0x54CC:
      case 0x54DD:
        if (n != 0) t.plain = false;
        break;
      case 0x54B2:  // DisplayUnit: the display size's ratio counts, in any unit but "unknown"
        if (n > 3) t.plain = false;
        break;
      case 0x7670:  // Projection
        t.plain = false;
        break;
      case 0x55B0: {
        t.colour = true;
        auto colour = children(v.body);
        if (!colour) {
          // Colour data that cannot be read is marked hdr, as its contents are unknown.
          t.hdr = true;
          break;
        }
        for (const auto& c : *colour) {
          switch (c.elem.id) {
            case 0x55B1:
              t.matrix = mkv_uint(c.body);
              break;
            case 0x55B9:
              t.range = mkv_uint(c.body);
              break;
            case 0x55BA:
              t.transfer = mkv_uint(c.body);
              break;
            case 0x55BB:
              t.primaries = mkv_uint(c.body);
              break;
            case 0x55BC:
            case 0x55BD:
            case 0x55D0:
              // Presence alone sets hdr here; the value is not looked at.
              t.hdr = true;
              break;
            default:
              break;
          }
        }
        break;
      }
      default:
        break;
    }
  }
}

// The simple tags below a Tag or SimpleTag body into out, named under
// prefix.
void simple_tags(std::string_view body, const std::string& prefix,
                 std::map<std::string, std::string>& out) {
  auto kids = children(body);
  if (!kids) return;
  for (const auto& k : *kids) {
    if (k.elem.id != kSimpleTag) continue;
    auto fields = children(k.body);
    if (!fields) continue;
    std::string name, value, lang = "und";
    for (const auto& f : *fields) {
      // EBML strings may be padded with zero bytes at the end, which would otherwise make equal
      // names compare as different.
      auto text = f.body;
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      if (f.elem.id == kTagName) name = std::string(text);
      if (f.elem.id == kTagString) value = std::string(text);
      if (f.elem.id == kTagLanguage) lang = std::string(text);
    }
    // A tag without a name is dropped together with the tags nested in it, since they would have
    // no prefix to be named under.
    if (name.empty()) continue;
    // A tag in a language of its own is named with it.
    if (lang != "und") name += "-" + lang;
    // emplace leaves an existing key alone, so the first tag of a name wins, also across several
    // Tag elements sharing one map.
    out.emplace(prefix + name, value);
    // Nested tags carry the full name of their parent, language included: SORT_WITH inside a TITLE
    // in "fre" becomes "TITLE-fre/SORT_WITH".
    simple_tags(k.body, prefix + name + "/", out);
  }
}

}  // namespace

// Reads an EBML variable-length integer, whose leading zero bits in the first byte give its
// length. An id keeps the marker bit, a size loses it: 0x40 0x05 has one leading zero, so len is
// 2, and as a size the value is 5, but as an id 0x4005. Ids may take 4 bytes at most, sizes 8.
Result<Vint> read_vint(io::ReaderAt& r, int64_t at, bool is_id) {
  unsigned char bytes[8];
  TRY(io::read_full_at(r, at, std::span<char>(reinterpret_cast<char*>(bytes), 1)));
  int len = std::countl_zero(bytes[0]) + 1;
  // A zero first byte would give len 9, more than the buffer holds, so it must be refused before
  // the second read.
  if (bytes[0] == 0 || (is_id && len > 4)) return fail(mkv_error("bad variable-length integer"));
  if (len > 1) {
    TRY(io::read_full_at(r, at + 1, std::span<char>(reinterpret_cast<char*>(bytes) + 1, len - 1)));
  }
  uint64_t value = is_id ? bytes[0] : bytes[0] & (0xFF >> len);
  // A size with every value bit set means unknown. The first byte is tested against its own value
  // bits, 0x7F for len 1 and 0 for len 8, and the rest against 0xFF.
  bool all_ones = value == (0xFFu >> len);
  for (int i = 1; i < len; ++i) {
    value = value << 8 | bytes[i];
    all_ones = all_ones && bytes[i] == 0xFF;
  }
  if (!is_id && all_ones) return Vint{-1, len};
  return Vint{static_cast<int64_t>(value), len};
}

// data_start is counted in the same reader as at, just past the id and size fields. The size is
// not checked against the reader's end; callers do that or let a later read fail.
Result<MkvElem> read_elem(io::ReaderAt& r, int64_t at) {
  auto id = TRY(read_vint(r, at, true));
  auto size = TRY(read_vint(r, at + id.len, false));
  return MkvElem{id.value, size.value, at + id.len + size.len};
}

// Splits a body into its direct children without copying, so the results are valid only while the
// parent's buffer lives. The bytes B0 82 07 80 give one child with id 0xB0, size 2 and body 07 80,
// which mkv_uint reads as 1920. An empty body gives an empty list; one bad child fails the whole
// list.
Result<std::vector<MkvChild>> children(std::string_view body) {
  io::BytesReaderAt r(body);
  std::vector<MkvChild> out;
  auto end = static_cast<int64_t>(body.size());
  for (int64_t at = 0; at < end;) {
    auto e = TRY(read_elem(r, at));
    // Compares with the room left rather than adding size to data_start; unknown sizes are refused
    // too, since the next child could not be found.
    if (e.size < 0 || e.size > end - e.data_start) {
      return fail(mkv_error("element runs past its parent"));
    }
    out.push_back({e, body.substr(static_cast<size_t>(e.data_start), static_cast<size_t>(e.size))});
    at = e.data_start + e.size;
  }
  return out;
}

int64_t mkv_uint(std::string_view body) {
  uint64_t v = 0;
  for (unsigned char c : body) v = v << 8 | c;
  // Eight bytes with the top bit set come out negative, which is why callers check for values
  // below zero and cast a uid back to unsigned.
  return static_cast<int64_t>(v);
}

double mkv_float(std::string_view body) {
  if (body.size() == 4) {
    return std::bit_cast<float>(static_cast<uint32_t>(mkv_uint(body)));
  }
  if (body.size() == 8) return std::bit_cast<double>(static_cast<uint64_t>(mkv_uint(body)));
  return 0;
}

// Gathers the bodies in two passes: a walk from the Segment's start, then lookups through the
// SeekHead.
Result<MkvHead> read_matroska_head(io::ReaderAt& r, bool with_tags) {
  auto ebml = read_elem(r, 0);
  if (!ebml || ebml->id != kEbml || ebml->size < 0) return fail(mkv_error("not an EBML file"));
  auto segment = read_elem(r, ebml->data_start + ebml->size);
  // Only the id is checked, so a Segment of unknown size is accepted.
  if (!segment || segment->id != kSegment) return fail(mkv_error("no segment"));
  MkvHead head;
  head.segment = *segment;
  std::map<int64_t, int64_t> seeks;  // element id → position in the segment
  std::map<int64_t, std::string> bodies;
  for (int64_t at = segment->data_start;;) {
    auto e = read_elem(r, at);
    if (!e) break;  // the end of what can be walked, no failure
    if (e->id == kCluster) {
      head.first_cluster = at;
      break;
    }
    // Without a size the next sibling cannot be located, so the walk ends and the SeekHead has to
    // supply the rest.
    if (e->size < 0) break;
    if (e->id == kSeekHead || e->id == kInfo || e->id == kTracks || e->id == kCues ||
        (with_tags && e->id == kTags)) {
      auto body = TRY(read_body(r, *e));
      if (e->id != kSeekHead) {
        // If an element occurs twice before the first Cluster, the later body replaces the earlier
        // one.
        bodies[e->id] = std::move(body);
      } else if (auto entries = children(body)) {
        for (const auto& seek : *entries) {
          if (seek.elem.id != kSeek) continue;
          auto fields = children(seek.body);
          if (!fields) continue;
          int64_t id = 0, pos = -1;
          for (const auto& f : *fields) {
            if (f.elem.id == kSeekId) id = mkv_uint(f.body);
            if (f.elem.id == kSeekPosition) pos = mkv_uint(f.body);
          }
          if (id != 0 && pos >= 0) seeks.emplace(id, pos);  // the first entry wins
        }
      }
    }
    at = e->data_start + e->size;
  }
  for (int64_t id : {kInfo, kTracks, kCues, kTags}) {
    // What the walk already read is not read again.
    if (bodies.contains(id) || (id == kTags && !with_tags)) continue;
    auto seek = seeks.find(id);
    if (seek == seeks.end()) continue;
    // Seek positions count from the Segment's body: with data_start 48, a position of 5000 is file
    // offset 5048.
    auto e = read_elem(r, segment->data_start + seek->second);
    // A seek entry that leads to some other element is ignored, leaving that body unset.
    if (!e || e->id != id) continue;
    bodies[id] = TRY(read_body(r, *e));
  }
  // Moves a body out of the map, so each id can be taken just once.
  auto take = [&](int64_t id) -> std::optional<std::string> {
    auto it = bodies.find(id);
    if (it == bodies.end()) return std::nullopt;
    return std::move(it->second);
  };
  head.info = take(kInfo);
  head.tracks = take(kTracks);
  head.cues = take(kCues);
  head.tags = take(kTags);
  return head;
}

// Falls back to 1,000,000 ns, one millisecond per tick, when Info is absent, unreadable or holds
// no positive value.
int64_t MkvHead::timestamp_scale() const {
  if (info) {
    if (auto kids = children(*info)) {
      for (const auto& k : *kids) {
        if (k.elem.id != kTimestampScale) continue;
        if (int64_t v = mkv_uint(k.body); v > 0) return v;
      }
    }
  }
  return 1'000'000;
}

// Lists the tracks in file order, skipping entries that cannot be split. codec_private points into
// the tracks string, so the result must not outlive this head or a change to that string.
std::vector<MkvTrack> MkvHead::track_entries() const {
  std::vector<MkvTrack> out;
  if (!tracks) return out;
  auto entries = children(*tracks);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (entry.elem.id != kTrackEntry) continue;
    auto fields = children(entry.body);
    if (!fields) continue;
    MkvTrack t;
    for (const auto& f : *fields) {
      switch (f.elem.id) {
        case 0xD7:
          t.number = mkv_uint(f.body);
          break;
        case 0x83:
          t.typ = mkv_uint(f.body);
          break;
        case 0x86: {
          auto codec = f.body;
          while (!codec.empty() && codec.back() == '\0') codec.remove_suffix(1);
          t.codec = std::string(codec);
          break;
        }
        case 0x23E383:
          t.default_dur = mkv_uint(f.body);
          break;
        case 0x56AA:
          t.codec_delay = mkv_uint(f.body);
          break;
        case 0x63A2:
          t.codec_private = f.body;
          break;
        case 0x6D80:
          t.encoded = true;
          break;
        case 0x23314F:
          t.scaled = mkv_float(f.body) != 1.0;
          break;
        case 0xE1: {
          t.rate = 0;
          t.out_rate = 0;
          if (auto audio = children(f.body)) {
            for (const auto& a : *audio) {
              if (a.elem.id == 0xB5) t.rate = mkv_float(a.body);
              if (a.elem.id == 0x78B5) t.out_rate = mkv_float(a.body);
              if (a.elem.id == 0x9F) t.channels = mkv_uint(a.body);
            }
          }
          break;
        }
        case 0xE0:
          read_video(f.body, t);
          break;
        case 0x73C5:
          t.uid = static_cast<uint64_t>(mkv_uint(f.body));
          break;
        case 0x22B59C: {
          auto lang = f.body;
          while (!lang.empty() && lang.back() == '\0') lang.remove_suffix(1);
          t.language = std::string(lang);
          break;
        }
        case 0x22B59D:
          t.bcp47 = true;
          break;
        default:
          break;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::map<std::string, std::string> MkvHead::track_tags(uint64_t uid) const {
  std::map<std::string, std::string> out;
  // A uid of 0 is what MkvTrack holds when its entry gave none, so it matches no tags.
  if (!tags || uid == 0) return out;
  auto entries = children(*tags);
  if (!entries) return out;
  for (const auto& tag : *entries) {
    if (tag.elem.id != kTag) continue;
    auto fields = children(tag.body);
    if (!fields) continue;
    bool ours = false;
    for (const auto& f : *fields) {
      if (f.elem.id != kTargets) continue;
      if (auto targets = children(f.body))
        for (const auto& t : *targets)
          if (t.elem.id == kTagTrackUid && static_cast<uint64_t>(mkv_uint(t.body)) == uid)
            ours = true;
    }
    // The whole Tag body can be passed, Targets included, because simple_tags skips children of
    // other kinds.
    if (ours) simple_tags(tag.body, "", out);
  }
  return out;
}

// Returns the cues that have both a time and a cluster position for the given track. With no Cues
// at all the list is empty, which ends in the same error as Cues that never mention the track.
Result<std::vector<MkvCue>> MkvHead::cue_points(int64_t track) const {
  auto points = TRY(children(cues ? std::string_view(*cues) : std::string_view()));
  std::vector<MkvCue> out;
  for (const auto& point : points) {
    if (point.elem.id != kCuePoint) continue;
    auto fields = children(point.body);
    if (!fields) continue;
    // Both fields start at -1 so that a missing one can be told from a real 0.
    MkvCue cue{-1, -1};
    for (const auto& f : *fields) {
      if (f.elem.id == kCueTime) cue.time = mkv_uint(f.body);
      if (f.elem.id != kCueTrackPositions) continue;
      auto pos = children(f.body);
      if (!pos) continue;
      int64_t cluster = -1;
      bool ours = false;
      for (const auto& p : *pos) {
        if (p.elem.id == kCueClusterPosition) cluster = mkv_uint(p.body);
        if (p.elem.id == kCueTrack) ours = mkv_uint(p.body) == track;
      }
      // Decided after all fields are read, so track and cluster may come in either order. If
      // several positions match the track, the last one stays.
      if (ours && cluster >= 0) cue.pos = segment.data_start + cluster;
    }
    if (cue.time >= 0 && cue.pos >= 0) out.push_back(cue);
  }
  if (out.empty()) return fail(mkv_error("Cues list no video keyframes"));
  return out;
}

Result<std::vector<int64_t>> matroska_keyframes(io::ReaderAt& r) {
  auto head = TRY(read_matroska_head(r));
  if (!head.cues) return fail(mkv_error("no Cues index"));
  std::optional<int64_t> video;
  for (const auto& t : head.track_entries()) {
    if (t.typ == 1) {
      video = t.number;
      break;
    }
  }
  // number stays -1 when the track entry gave none, and such a track cannot be matched to cues.
  if (!video || *video < 0) return fail(mkv_error("no video track"));
  auto cues = TRY(head.cue_points(*video));
  int64_t scale = head.timestamp_scale();
  std::vector<int64_t> out;
  out.reserve(cues.size());
  // Ticks times nanoseconds per tick: 5000 at a scale of 1,000,000 is 5,000,000,000 ns, or 5
  // seconds.
  for (const auto& c : cues) out.push_back(c.time * scale);
  return out;
}

}  // namespace vc::playback
