/*
 * Finds out whether the sound of one piece goes on from another's and rewrites the later piece
 * where it does not. read_piece_sound reduces a file to a few samples at each end, join_after
 * compares two such ends and may return a PieceJoin, and apply_join carries that out on the later
 * piece's boxes. Sample times are ticks of a sound track while piece starts and ends are
 * microseconds, and no comparison mixes the two. sound_follows and join_after share the tolerance
 * of half a frame, so they have to change together.
 */
#include "playback/container/sound_joins.h"

#include <algorithm>

#include "base/io.h"
#include "growing/shared.h"

namespace vc::playback {

namespace {

constexpr int64_t kLateSoundUs = 300'000;
// 8 MiB, the most sample bytes that one piece's tail may bring into memory.
constexpr int64_t kMaxTailBytes = 8 << 20;

Error mp4_fault(std::string_view what) {
  return Error::invalid("mp4: " + std::string(what));
}

// Half of a frame: how far apart two sounds may start and still go on.
int64_t half_frame(const PieceSound& s) {
  // A frame of 1024 ticks gives 512. Without a head sample the result is 0, which leaves no
  // tolerance.
  return s.head.empty() ? 0 : static_cast<int64_t>(s.head.front().dur / 2);
}

// A frame is kept or dropped at a join by its midpoint, that is, by the side on which the larger
// part of it lies.
int64_t middle(const FragSample& s) {
  return s.dts + static_cast<int64_t>(s.dur / 2);
}

std::string_view slice(std::string_view buf, const Mp4Box& b) {
  // The range takes in the box header, so the result is a whole box. It is a view and lasts no
  // longer than buf.
  return buf.substr(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start));
}

// The parts of a fragment's samples with the spans of their bytes.
FragPart part_of(const FragTrack& t, const std::vector<Span>& mdat_spans, int64_t mdat_body) {
  // The part points to t, so t must neither move nor go away before the part is written. Taking
  // mdat_body off s.at gives the offset in the payload that the spans describe.
  FragPart p{.tr = &t, .samples = t.samples};
  for (const auto& s : t.samples) append_spans(p.data, mdat_spans, s.at - mdat_body, s.size);
  return p;
}

}  // namespace

// With a run and its video starting at 10 s and sound from 10.1 s, a piece at 10.3 s is partial,
// as 10.1 is later than max(10.0, 10.025); a piece at 10.4 s is not, as its limit is 10.1. Near
// the run's start the second term allows sound to begin up to 25 ms late.
bool is_partial(int64_t piece_start, const RunShape& run) {
  if (run.ragged && piece_start <= run.start_us + kPiecesMeetUs) return true;
  return run.audio_from > std::max(piece_start - kLateSoundUs, run.start_us + kPiecesMeetUs);
}

Result<FragTrack> fragment_track(const LayoutFragment& f, uint32_t track_id) {
  auto kids = TRY(mp4_boxes(f.bytes, f.moof.body, f.moof.end));
  for (const auto& k : kids) {
    if (k.typ != "traf") continue;
    auto t = TRY(parse_traf(f.bytes, k, f.moof, f.mdat));
    if (t.id == track_id) return t;
  }
  return FragTrack{};
}

Result<PieceSound> read_piece_sound(const std::string& path, uint32_t track_id, TailBytes bytes) {
  auto file = TRY(growing::open_shared(path));
  int64_t size = TRY(file.size());
  auto layout = TRY(read_layout(file, size, 0));
  std::optional<PieceSound> snd;
  std::vector<std::vector<Span>> tail_spans;
  for (size_t i = 0; i < layout.boxes.size(); ++i) {
    auto f = layout.fragment_at(i);
    if (!f) continue;
    auto t = TRY(fragment_track(*f, track_id));
    if (t.samples.empty()) continue;
    // The first fragment with sound settles from, head and tr for good; to and tail move on with
    // each later one.
    if (!snd) {
      snd.emplace();
      snd->from = t.samples.front().dts;
      size_t n = std::min(t.samples.size(), kSoundEndSamples);
      snd->head.assign(t.samples.begin(), t.samples.begin() + static_cast<ptrdiff_t>(n));
      snd->tr =
          FragTrack{.id = t.id, .tfhd = t.tfhd, .cto = t.cto, .signed_offsets = t.signed_offsets};
    }
    const auto& last = t.samples.back();
    snd->to = last.dts + last.dur;
    // At most eight samples of a fragment can end up in the tail, so earlier ones are not
    // collected.
    size_t first = t.samples.size() - std::min(t.samples.size(), kSoundEndSamples);
    for (size_t s = first; s < t.samples.size(); ++s) {
      const auto& sample = t.samples[s];
      snd->tail.push_back(sample);
      auto& spans = tail_spans.emplace_back();
      append_spans(spans, layout.boxes[i + 1].data, sample.at - f->mdat.body, sample.size);
    }
    // Eight kept and three new samples make eleven, and the oldest three go. tail_spans must lose
    // the same ones to stay in step with tail.
    if (snd->tail.size() > kSoundEndSamples) {
      auto drop = static_cast<ptrdiff_t>(snd->tail.size() - kSoundEndSamples);
      snd->tail.erase(snd->tail.begin(), snd->tail.begin() + drop);
      tail_spans.erase(tail_spans.begin(), tail_spans.begin() + drop);
    }
  }
  if (!snd) return fail(Error::not_found("no sound in the piece"));
  if (bytes == TailBytes::Read) {
    // Sound frames are small; a piece claiming huge ones is not read into memory.
    int64_t total = 0;
    for (const auto& spans : tail_spans)
      for (const auto& s : spans) total += s.n;
    if (total > kMaxTailBytes) return fail(mp4_fault("sound samples too large to keep"));
    for (const auto& spans : tail_spans) {
      for (const auto& s : spans) {
        // Bytes are appended in tail order without gaps, which lets join_after find a sample by
        // adding up the sizes before it.
        size_t at = snd->data.size();
        snd->data.resize(at + static_cast<size_t>(s.n));
        TRY(io::read_full_at(file, s.off,
                             std::span<char>(snd->data.data() + at, static_cast<size_t>(s.n))));
      }
    }
  }
  return std::move(*snd);
}

Result<std::string> moof_mfhd(std::string_view moof) {
  auto top = mp4_boxes(moof, 0, static_cast<int64_t>(moof.size()));
  if (!top || top->size() != 1 || (*top)[0].typ != "moof") return fail(mp4_fault("bad moof"));
  auto mfhd = child_box(moof, (*top)[0], "mfhd");
  if (!mfhd) return fail(mp4_fault("moof without mfhd"));
  return std::string(slice(moof, *mfhd));
}

std::optional<int64_t> sound_end_in(const PieceSound& a, const Fmp4Track* a_track,
                                    const Fmp4Track* b_track) {
  if (!a_track || !b_track || a_track->timescale == 0 || a_track->timescale != b_track->timescale)
    return std::nullopt;
  // With a.to 96000 and offsets 1000 for A and 500 for B, the end is 96500 on B's clock.
  return a.to + a_track->offset - b_track->offset;
}

bool sound_follows(const PieceSound* a, const Fmp4Track* a_track, const PieceSound* b,
                   const Fmp4Track* b_track, const PieceJoin* b_join) {
  if (!a || !b) return true;
  auto to = sound_end_in(*a, a_track, b_track);
  if (!to) return true;
  // A joined piece is measured from where its join makes it start, but the tolerance still comes
  // from its first original frame.
  int64_t from = b_join ? b_join->from : b->from;
  int64_t d = from - *to;
  return std::max(d, -d) <= half_frame(*b);
}

JoinDecision join_after(const PieceSound* a, const Fmp4Track* a_track, int64_t a_end,
                        const PieceSound* b, const Fmp4Track* b_track, const RunTail* b_last) {
  JoinDecision out;
  if (!a || !b || b->head.empty()) return out;
  auto end = sound_end_in(*a, a_track, b_track);
  if (!end) return out;
  const int64_t to = *end;
  const int64_t from = b->from;
  const int64_t h = half_frame(*b);

  // With A's sound ending at 10000, 1024-tick frames from 8000 have midpoints 8512, 9536 and
  // 10560. The first two are cut and B starts at 10048, 48 ticks off.
  if (from < to - h) {
    size_t c = 0;
    while (c < b->head.size() && middle(b->head[c]) <= to) ++c;
    if (c == b->head.size()) {
      out.outcome = JoinOutcome::RepeatsTooMuch;
      return out;
    }
    out.outcome = JoinOutcome::Cut;
    out.frames = static_cast<int64_t>(c);
    out.join = PieceJoin{.cut = static_cast<int64_t>(c), .from = b->head[c].dts};
    return out;
  }
  if (from <= to + h) return out;

  // Set ahead of the checks, so each early return below reports an unfilled gap.
  out.outcome = JoinOutcome::GapUnfilled;
  if (!b_last || !b_last->snd || !pieces_meet(b_last->end, a_end)) return out;
  const PieceSound& kept = *b_last->snd;
  // f adds up the bytes of skipped samples and g the bytes up to the last one taken, so [f, g) of
  // the kept data belongs to lead. For a gap from 10000 to 12048, frames of 200 bytes at 8976,
  // 10000 and 11024 give f = 200 and g = 600: the last two are taken.
  std::vector<FragSample> lead;
  int64_t f = 0;
  int64_t g = 0;
  for (const auto& s : kept.tail) {
    if (middle(s) <= to) {  // lies under A's sound
      f += s.size;
      g += s.size;
      continue;
    }
    if (middle(s) >= from) break;  // lies under B's own sound
    lead.push_back(s);
    g += s.size;
  }
  // A tail read without its bytes ends here, since its data is empty.
  if (lead.empty() || g > static_cast<int64_t>(kept.data.size())) return out;
  int64_t lead_end = lead.back().dts + lead.back().dur;
  // The added frames must lead up to B's first frame within half a frame, before or after it.
  if (std::max(lead_end - from, from - lead_end) > h) return out;

  // The join owns a copy of the track, so lead.tr stays valid after the kept tail is cleared. from
  // is read before lead is moved away below.
  auto tr = std::make_shared<const FragTrack>(kept.tr);
  PieceJoin join{.lead_tr = tr, .from = lead.front().dts};
  join.lead.tr = tr.get();
  join.lead.samples = std::move(lead);
  join.lead.data.push_back(Span{
      .n = g - f, .mem = kept.data.substr(static_cast<size_t>(f), static_cast<size_t>(g - f))});
  out.outcome = JoinOutcome::Filled;
  out.frames = static_cast<int64_t>(join.lead.samples.size());
  out.tail_used = true;
  out.join = std::move(join);
  return out;
}

JoinLog join_log(JoinOutcome outcome) {
  switch (outcome) {
    case JoinOutcome::Cut:
      return {"playback run's sound joined to another run's", false, "frames_left_out"};
    case JoinOutcome::Filled:
      return {"playback run's sound joined to another run's", false, "frames_added"};
    case JoinOutcome::RepeatsTooMuch:
      return {"playback run's sound repeats more of another run's than it can leave out", true, ""};
    case JoinOutcome::GapUnfilled:
      return {"playback run's sound does not go on from another run's, and nothing fills the gap",
              true, ""};
    case JoinOutcome::Untouched:
      break;
  }
  return {};
}

// Without a next piece the tail is kept as well, because a gap may still show once one is placed.
bool keep_duplicate_tail(bool run_has_sound, int64_t held_end, std::optional<int64_t> next_start) {
  return run_has_sound && !(next_start && pieces_meet(held_end, *next_start));
}

bool joins_before(const Neighbour& placed, const Neighbour& before) {
  return !placed.partial && before.run != placed.run && pieces_meet(before.end, placed.start);
}

bool may_remake_after(const Neighbour& placed, const Neighbour& after, bool run_working) {
  return !placed.partial && run_working && after.run != placed.run && !after.partial &&
         pieces_meet(placed.end, after.start);
}

Result<SegLayout> apply_join(SegLayout layout, const PieceJoin& join, uint32_t sound_track) {
  auto& boxes = layout.boxes;
  int64_t remaining = join.cut;
  // No step in the loop header: each branch moves i by what it leaves behind. A cut of 3 over
  // fragments with 2 sound samples each takes 2 from the first and 1 from the second.
  for (size_t i = 0; remaining > 0 && i < boxes.size();) {
    auto f = layout.fragment_at(i);
    if (!f) {
      ++i;
      continue;
    }
    auto kids = TRY(mp4_boxes(f->bytes, f->moof.body, f->moof.end));
    std::optional<std::string> mfhd;
    std::vector<FragTrack> tracks;
    bool cut = false;
    for (const auto& k : kids) {
      if (k.typ == "mfhd") {
        // Copied, because the box it lies in is erased before the loop moves on.
        mfhd = std::string(slice(f->bytes, k));
        continue;
      }
      if (k.typ != "traf") continue;
      auto t = TRY(parse_traf(f->bytes, k, f->moof, f->mdat));
      if (t.id == sound_track && !t.samples.empty() && remaining > 0) {
        auto n = std::min<int64_t>(static_cast<int64_t>(t.samples.size()), remaining);
        t.samples.erase(t.samples.begin(), t.samples.begin() + n);
        remaining -= n;
        cut = true;
      }
      // A track with no samples left is dropped from the fragment; the others are written again
      // with theirs.
      if (!t.samples.empty()) tracks.push_back(std::move(t));
    }
    if (!cut) {
      i += 2;
      continue;
    }
    if (!mfhd) return fail(mp4_fault("moof without mfhd"));
    // Parts point into tracks, so tracks must be complete by now and not grow afterwards.
    std::vector<FragPart> parts;
    parts.reserve(tracks.size());
    for (const auto& t : tracks) parts.push_back(part_of(t, boxes[i + 1].data, f->mdat.body));
    std::vector<LayoutBox> written;
    // When the cut empties the whole fragment, nothing replaces it, and i then stands on the box
    // that followed.
    if (!parts.empty()) written = write_fragment(*mfhd, parts).boxes;
    auto at = boxes.erase(boxes.begin() + static_cast<ptrdiff_t>(i),
                          boxes.begin() + static_cast<ptrdiff_t>(i + 2));
    boxes.insert(at, std::make_move_iterator(written.begin()),
                 std::make_move_iterator(written.end()));
    i += written.size();
  }
  if (join.lead.samples.empty()) return layout;
  // The lead goes in as a fragment of its own before the first moof, behind the init boxes, and
  // takes over that moof's mfhd.
  auto first = std::find_if(boxes.begin(), boxes.end(),
                            [](const LayoutBox& b) { return b.typ() == "moof"; });
  if (first == boxes.end()) return layout;
  auto mfhd = TRY(moof_mfhd(first->head));
  auto lead = write_fragment(mfhd, {join.lead}).boxes;
  boxes.insert(first, std::make_move_iterator(lead.begin()), std::make_move_iterator(lead.end()));
  return layout;
}

}  // namespace vc::playback
