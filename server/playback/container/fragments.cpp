/*
 * Rewrites fragmented MP4 segments, either cutting oversized fragments into shorter ones or
 * keeping a single track. Both work on a SegLayout, whose boxes pair header bytes held in memory
 * with spans of the source, so media data is not copied while a layout is built. For cutting,
 * open_segment looks for a large mdat, then fit passes each large fragment to cut_fragment, which
 * groups samples by time and has write_fragment build new boxes. For one track, split_moof copies
 * the track's traf and repoints its data offsets, and TrackFragment::layout pairs it with the
 * matching spans.
 */
#include "playback/container/fragments.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/path.h"
#include "growing/shared.h"

namespace vc::playback {

namespace {

Error mp4_error(std::string message) {
  return Error::invalid("mp4: " + std::move(message));
}

void append_box(SegLayout& into, SegLayout&& from) {
  for (auto& b : from.boxes) into.boxes.push_back(std::move(b));
}

// The 32-bit size includes the 8 header bytes, so the payload must stay below 2^32 - 8.
std::string mdat_header(int64_t payload) {
  std::string h;
  put_be32(h, static_cast<uint32_t>(8 + payload));
  h += "mdat";
  return h;
}

// Microseconds of ticks on a clock of timescale ticks per second.
int64_t ticks_us(int64_t ticks, uint32_t timescale) {
  // The product is taken in 128 bits because ticks * 1'000'000 leaves 64 bits above about 9.2e12
  // ticks. The result is truncated: 512 ticks at 12800 give 40'000. The timescale must not be
  // zero.
  return static_cast<int64_t>(static_cast<__int128>(ticks) * 1'000'000 / timescale);
}

}  // namespace

// Writes one moof and one mdat for the parts, in their order. Each part needs at least one sample,
// as its first decode time goes into the tfdt, and its spans must add up to the sizes of its
// samples.
SegLayout write_fragment(std::string_view mfhd, const std::vector<FragPart>& parts) {
  auto entry = [](const FragPart& p) -> int64_t { return p.tr->cto ? 16 : 12; };
  // The moof's size has to be known before writing, because the trun data offsets count from the
  // moof's start past its end. The 48 bytes per part are the traf header (8), the tfdt (20) and
  // the trun before its entries (20). With an mfhd and a tfhd of 16 bytes each and two 12-byte
  // entries that makes 112.
  int64_t moof_size = 8 + static_cast<int64_t>(mfhd.size());
  for (const auto& p : parts) {
    moof_size += static_cast<int64_t>(p.tr->tfhd.size()) +
                 static_cast<int64_t>(p.samples.size()) * entry(p) + 48;
  }
  LayoutBox moof;
  auto& h = moof.head;
  h.reserve(static_cast<size_t>(moof_size));
  put_be32(h, static_cast<uint32_t>(moof_size));
  h += "moof";
  h += mfhd;
  int64_t before = 0;
  for (const auto& p : parts) {
    auto n = static_cast<int64_t>(p.samples.size());
    int64_t e = entry(p);
    put_be32(h, static_cast<uint32_t>(8 + static_cast<int64_t>(p.tr->tfhd.size()) + 40 + n * e));
    h += "traf";
    h += p.tr->tfhd;
    put_be32(h, 20);
    h += "tfdt";
    put_be32(h, 0x01000000);  // version 1, no flags
    put_be64(h, static_cast<uint64_t>(p.samples.front().dts));
    put_be32(h, static_cast<uint32_t>(20 + n * e));
    h += "trun";
    uint32_t version = p.tr->signed_offsets ? 1 : 0;
    // The flags announce a data offset plus duration, size and flags per sample, and 0x800 adds
    // the composition offset. These per-sample values override the defaults in the copied tfhd.
    // Version 1 makes composition offsets signed.
    put_be32(h, version << 24 | (p.tr->cto ? 0x000F01u : 0x000701u));
    put_be32(h, static_cast<uint32_t>(n));
    // Where this part's data starts: past the moof, the 8-byte mdat header and the samples of
    // earlier parts. It must be written before the loop below adds this part's own sizes.
    put_be32(h, static_cast<uint32_t>(moof_size + 8 + before));
    for (const auto& s : p.samples) {
      put_be32(h, s.dur);
      put_be32(h, s.size);
      put_be32(h, s.flags);
      if (p.tr->cto) put_be32(h, s.cto);
      before += s.size;
    }
  }
  LayoutBox mdat;
  mdat.head = mdat_header(before);
  // The data must follow in the same order as the trafs, or the offsets written above would point
  // into another track's samples.
  for (const auto& p : parts) {
    int64_t n = 0;
    for (const auto& s : p.data) n += s.n;
    append_spans(mdat.data, p.data, 0, n);
  }
  SegLayout out;
  out.boxes.push_back(std::move(moof));
  out.boxes.push_back(std::move(mdat));
  return out;
}

// Compares the payload without its header; a payload of exactly the limit is not large.
bool has_large(const SegLayout& l, int64_t limit) {
  return std::any_of(l.boxes.begin(), l.boxes.end(),
                     [&](const LayoutBox& b) { return b.typ() == "mdat" && b.data_len() > limit; });
}

// Cuts by decode time alone, without looking at sync flags, so a piece may open on a non-sync
// sample. max_piece must be positive, as it ends up as a divisor; a target of 0 turns off the cut
// by size.
Result<SegLayout> cut_fragment(std::string_view frag, const Mp4Box& moof, const Mp4Box& mdat,
                               const std::vector<Span>& mdat_spans, const Fmp4Init& init,
                               std::chrono::microseconds max_piece, int64_t target) {
  auto kids = TRY(mp4_boxes(frag, moof.body, moof.end));
  std::optional<std::string_view> mfhd;
  std::vector<FragTrack> tracks;
  for (const auto& k : kids) {
    if (k.typ == "mfhd") {
      mfhd = frag.substr(static_cast<size_t>(k.start), static_cast<size_t>(k.end - k.start));
    } else if (k.typ == "traf") {
      auto t = TRY(parse_traf(frag, k, moof, mdat));
      if (!t.samples.empty()) tracks.push_back(std::move(t));
    }
  }
  if (!mfhd || tracks.empty()) return fail(mp4_error("fragment without mfhd or samples"));
  // The video track sets the time grid when it has samples here, else the first track that has
  // some. The vector must not grow from here on, since this pointer and the FragPart::tr pointers
  // refer into it.
  const FragTrack* clock = &tracks.front();
  for (const auto& t : tracks) {
    if (t.id == init.video) clock = &t;
  }
  auto timescale_of = [&](uint32_t id) -> uint32_t {
    auto it = init.tracks.find(id);
    return it == init.tracks.end() ? 0 : it->second.timescale;
  };
  uint32_t ts = timescale_of(clock->id);
  if (ts == 0) return fail(mp4_error("no timescale for the fragment's clock"));
  const auto& first = clock->samples.front();
  const auto& last = clock->samples.back();
  int64_t start = ticks_us(first.dts, ts);
  // The last sample's duration is included, so the length reaches to the end of the fragment.
  int64_t length = ticks_us(last.dts + last.dur - first.dts, ts);
  int64_t piece = max_piece.count();
  int64_t payload = mdat.end - mdat.body;
  if (target > 0 && length > 0 && payload > 0) {
    // Scales the piece so that an average one holds target bytes: 10 s with 40 MB and a target of
    // 8 MB gives 2 s. The 200 ms floor stops a very dense fragment from falling into tiny pieces,
    // and max_piece still caps the result.
    auto q = static_cast<int64_t>(static_cast<__int128>(length) * target / payload);
    piece = std::min(piece, std::max<int64_t>(q, 200'000));
  }
  std::vector<std::vector<int64_t>> index(tracks.size());
  int64_t pieces = 1;
  for (size_t t = 0; t < tracks.size(); ++t) {
    uint32_t own = timescale_of(tracks[t].id);
    // A track the init does not know is read on the clock track's timescale, which also avoids a
    // division by zero.
    if (own == 0) own = ts;
    for (const auto& s : tracks[t].samples) {
      // With 2 s pieces, a sample 3.9 s after the start goes to piece 1. Samples of other tracks
      // that begin before the clock track are clamped into piece 0.
      int64_t i = std::max<int64_t>((ticks_us(s.dts, own) - start) / piece, 0);
      index[t].push_back(i);
      pieces = std::max(pieces, i + 1);
    }
  }
  SegLayout out;
  for (int64_t p = 0; p < pieces; ++p) {
    std::vector<FragPart> parts;
    for (size_t t = 0; t < tracks.size(); ++t) {
      FragPart part{.tr = &tracks[t]};
      for (size_t s = 0; s < tracks[t].samples.size(); ++s) {
        if (index[t][s] != p) continue;
        const auto& sample = tracks[t].samples[s];
        part.samples.push_back(sample);
        // Sample positions count from the start of frag, spans from the start of the mdat's
        // payload, hence the subtraction.
        append_spans(part.data, mdat_spans, sample.at - mdat.body, sample.size);
      }
      // A track without samples in this piece gets no traf, and a piece without samples is not
      // written, which keeps write_fragment's need for a first sample. The pieces all repeat the
      // source's mfhd.
      if (!part.samples.empty()) parts.push_back(std::move(part));
    }
    if (!parts.empty()) append_box(out, write_fragment(*mfhd, parts));
  }
  return out;
}

SegLayout fit(SegLayout l, int64_t limit, std::chrono::microseconds max_piece,
              const Fmp4Init& init) {
  if (!has_large(l, limit)) return l;
  SegLayout out;
  for (size_t i = 0; i < l.boxes.size();) {
    auto f = l.fragment_at(i);
    if (f && f->mdat.end - f->mdat.body > limit) {
      // The target is half the limit, so a piece can hold up to twice the average and still fit.
      // The mdat's spans belong to the box right after the moof.
      auto cut =
          cut_fragment(f->bytes, f->moof, f->mdat, l.boxes[i + 1].data, init, max_piece, limit / 2);
      if (!cut) return l;  // served as it is
      append_box(out, std::move(*cut));
      i += 2;
      continue;
    }
    // Copied rather than moved: if a later fragment fails to cut, l is returned and must still be
    // whole.
    out.boxes.push_back(l.boxes[i]);
    ++i;
  }
  return out;
}

// The runs go into the mdat in the order in which split_moof numbered their offsets. Their
// positions count from the start of the fragment, so mdat_body is taken off to index the spans.
SegLayout TrackFragment::layout(const std::vector<Span>& mdat_spans, int64_t mdat_body) const {
  LayoutBox moof;
  put_be32(moof.head, static_cast<uint32_t>(8 + mfhd.size() + traf.size()));
  moof.head += "moof";
  moof.head += mfhd;
  moof.head += traf;
  LayoutBox mdat;
  mdat.head = mdat_header(data);
  for (const auto& r : runs) append_spans(mdat.data, mdat_spans, r.from - mdat_body, r.size);
  SegLayout out;
  out.boxes.push_back(std::move(moof));
  out.boxes.push_back(std::move(mdat));
  return out;
}

// Keeps the sample tables as they are and changes just the data offsets, since a track's runs move
// closer together once the others are gone. Returns nullopt when the moof has no traf for the
// track.
Result<std::optional<TrackFragment>> split_moof(std::string_view frag, const Mp4Box& moof,
                                                uint32_t track_id, const Mp4Box& mdat) {
  auto kids = TRY(mp4_boxes(frag, moof.body, moof.end));
  std::optional<Mp4Box> mfhd, chosen, chosen_tfhd;
  for (const auto& k : kids) {
    if (k.typ == "mfhd") mfhd = k;
    if (k.typ != "traf") continue;
    auto tfhd = child_box(frag, k, "tfhd");
    if (!tfhd || tfhd->end - tfhd->body < 8) return fail(mp4_error("traf without tfhd"));
    if (be32(frag, tfhd->body + 4) == track_id) {
      chosen = k;
      chosen_tfhd = tfhd;
    }
  }
  if (!mfhd) return fail(mp4_error("moof without mfhd"));
  if (!chosen) return std::optional<TrackFragment>();
  const auto& tfhd = *chosen_tfhd;
  uint32_t flags = be32(frag, tfhd.body) & 0xFFFFFF;
  if ((flags & 0x000001) != 0 || (flags & 0x020000) == 0) {
    return fail(mp4_error("fragment offsets are not relative to the moof"));
  }
  std::optional<uint32_t> default_size;
  if ((flags & 0x000010) != 0) {
    // The optional tfhd fields come in a fixed order, so the default size follows the sample
    // description index and the duration if those are present. With flags 0x020038 it lies at body
    // + 12. A base data offset, which would come earlier, was ruled out above.
    int64_t at = tfhd.body + 8 + ((flags & 0x000002) ? 4 : 0) + ((flags & 0x000008) ? 4 : 0);
    if (at + 4 > tfhd.end) return fail(mp4_error("short tfhd"));
    default_size = be32(frag, at);
  }
  TrackFragment tf;
  tf.mfhd = std::string(
      frag.substr(static_cast<size_t>(mfhd->start), static_cast<size_t>(mfhd->end - mfhd->start)));
  tf.traf = std::string(frag.substr(static_cast<size_t>(chosen->start),
                                    static_cast<size_t>(chosen->end - chosen->start)));
  std::vector<int64_t> offset_fields;  // in the traf copy
  auto truns = TRY(mp4_boxes(frag, chosen->body, chosen->end));
  for (const auto& trun : truns) {
    if (trun.typ != "trun") continue;
    if (trun.end - trun.body < 12) return fail(mp4_error("short trun"));
    uint32_t tflags = be32(frag, trun.body) & 0xFFFFFF;
    if ((tflags & 0x000001) == 0) return fail(mp4_error("trun without a data offset"));
    uint32_t count = be32(frag, trun.body + 4);
    // The entries follow version and flags, count and data offset, and also the first-sample flags
    // if present.
    int64_t entries = trun.body + ((tflags & 0x000004) ? 16 : 12);
    // Each of the four per-sample flag bits adds one 4-byte field: 0x000F01 gives 16 bytes an
    // entry, 0x000301 gives 8. With none set an entry is empty and the sizes come from the tfhd.
    int64_t entry = 4 * std::popcount(tflags & 0x000F00u);
    // Checked before the sizes are summed, so that a count too big for the box cannot make the
    // loop read past it.
    if (entries > trun.end ||
        static_cast<__int128>(count) * entry > static_cast<__int128>(trun.end - entries)) {
      return fail(mp4_error("short trun"));
    }
    int64_t size = 0;
    if ((tflags & 0x000200) != 0) {
      int64_t field = entries + ((tflags & 0x000100) ? 4 : 0);
      for (uint32_t i = 0; i < count; ++i) size += be32(frag, field + i * entry);
    } else if (default_size) {
      size = static_cast<int64_t>(count) * *default_size;
    } else {
      return fail(mp4_error("sample sizes are not in the fragment"));
    }
    // The data offset is signed and counts from the moof's first byte.
    int64_t from = moof.start + static_cast<int32_t>(be32(frag, trun.body + 8));
    if (from < mdat.body || from + size > mdat.end) return fail(mp4_error("run outside its mdat"));
    tf.runs.push_back({from, size});
    offset_fields.push_back(trun.body + 8 - chosen->start);
  }
  // New payload start from the new moof: its header, mfhd and traf, then the mdat header. The
  // offsets are overwritten in place, so the traf keeps its length. With 16 bytes of mfhd and 100
  // of traf the base is 132, and runs of 300 and 200 bytes get 132 and 432.
  int64_t base = 8 + static_cast<int64_t>(tf.mfhd.size() + tf.traf.size()) + 8;
  for (size_t i = 0; i < tf.runs.size(); ++i) {
    set_be32(tf.traf, offset_fields[i], static_cast<uint32_t>(base + tf.data));
    tf.data += tf.runs[i].size;
  }
  return std::optional<TrackFragment>(std::move(tf));
}

Result<SegLayout> track(const SegLayout& l, uint32_t track_id) {
  SegLayout out;
  for (size_t i = 0; i < l.boxes.size();) {
    auto typ = l.boxes[i].typ();
    // A moof takes its mdat along in the same step, so an mdat met here has no moof before it.
    if (typ == "mdat") return fail(mp4_error("mdat without a moof"));
    if (typ != "moof") {
      out.boxes.push_back(l.boxes[i]);
      ++i;
      continue;
    }
    auto f = l.fragment_at(i);
    if (!f) return fail(mp4_error("moof without its mdat"));
    auto tf = TRY(split_moof(f->bytes, f->moof, track_id, f->mdat));
    // A fragment without the track is dropped whole, moof and mdat.
    if (tf) append_box(out, tf->layout(l.boxes[i + 1].data, f->mdat.body));
    i += 2;
  }
  return out;
}

Result<std::string> in_memory(std::string_view bytes,
                              const std::function<Result<SegLayout>(SegLayout)>& change) {
  auto l = TRY(mem_layout(bytes));
  auto changed = TRY(change(std::move(l)));
  io::BytesReaderAt src(bytes);
  // The changed layout still refers to positions in the input, so the media bytes are read from it
  // here.
  return changed.bytes({&src});
}

Result<std::string> split_fragment(std::string_view bytes, uint32_t track_id) {
  return in_memory(bytes, [&](SegLayout l) { return track(l, track_id); });
}

// Keeps what stands before the last "segment-": "a-segment-3.m4s" gives "a-init.mp4" and
// "segment-3.m4s" gives "init.mp4". An empty result means that the name is not an .m4s segment.
std::string init_for(std::string_view name) {
  if (!name.ends_with(".m4s")) return "";
  auto at = name.rfind("segment-");
  if (at == std::string_view::npos || at == 0) return "init.mp4";
  return std::string(name.substr(0, at)) + "init.mp4";
}

bool file_has_large_fragment(io::ReaderAt& src, int64_t size) {
  // The sentinel ends the walk at the first large mdat. A real walk error does not match it and
  // counts as no large fragment, so open_segment then serves the file unchanged.
  static const Sentinel kFound{ErrorKind::Internal, "large fragment"};
  auto walked = walk_boxes(
      src, size, [](std::string_view typ, int64_t, int64_t header, int64_t box_size) -> Status {
        if (typ == "mdat" && box_size - header > kFragmentLimit) return fail(kFound);
        return ok();
      });
  return !walked && walked.error().is(kFound);
}

namespace {

// The segment file served as it is.
class FileSegment final : public io::ReaderAt {
 public:
  explicit FileSegment(growing::SharedFile f) : f_(std::move(f)) {}
  Result<size_t> read_at(int64_t offset, std::span<char> buf) override {
    return f_.read_at(offset, buf);
  }

 private:
  growing::SharedFile f_;
};

// The segment re-cut: its layout read back over the open file.
class FittedSegment final : public io::ReaderAt {
 public:
  FittedSegment(growing::SharedFile f, SegLayout layout)
      : f_(std::move(f)), layout_(std::move(layout)), r_(layout_, {&f_}) {}
  int64_t size() const { return r_.total(); }
  Result<size_t> read_at(int64_t offset, std::span<char> buf) override {
    return r_.read_at(offset, buf);
  }

 private:
  growing::SharedFile f_;
  SegLayout layout_;
  // Built from layout_ and the address of f_, so it must be declared after both, as members are
  // initialised in that order. The object must also stay where it was built, which holding it by
  // unique_ptr ensures.
  LayoutReader r_;
};

// The segment re-cut, or nothing when its init or layout cannot be read.
std::optional<SegLayout> fitted_layout(io::ReaderAt& src, int64_t size,
                                       const std::string& init_path) {
  auto init_bytes = growing::read_shared(init_path);
  if (!init_bytes) return std::nullopt;
  auto init = parse_init(*init_bytes);
  if (!init) return std::nullopt;
  auto l = read_layout(src, size, 0);
  if (!l) return std::nullopt;
  return fit(std::move(*l), kFragmentLimit, kMaxPiece, *init);
}

}  // namespace

// Fails just when the file cannot be opened or its status read; a problem with re-cutting falls
// back to the plain file.
Result<SegmentFile> open_segment(const std::string& path) {
  auto f = TRY(growing::open_shared(path));
  struct stat st {};
  // Taken from the open descriptor, so size and time belong to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(f.descriptor(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  SegmentFile out;
  out.size = st.st_size;
  out.mod_time = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  auto init = init_for(path::base(path));
  if (!init.empty() && file_has_large_fragment(f, out.size)) {
    if (auto l = fitted_layout(f, out.size, path::join(path::dir(path), init))) {
      // The file is moved only once a layout exists; otherwise the fallback below still needs it.
      auto fitted = std::make_unique<FittedSegment>(std::move(f), std::move(*l));
      // The extra headers change the length, so the size must come from the layout; the
      // modification time stays the file's.
      out.size = fitted->size();
      out.reader = std::move(fitted);
      return out;
    }
  }
  out.reader = std::make_unique<FileSegment>(std::move(f));
  return out;
}

}  // namespace vc::playback
