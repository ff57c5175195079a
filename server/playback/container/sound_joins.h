// Joining sound across runs. A converted VOD play is assembled from pieces
// that several FFmpeg runs wrote; where one run's piece meets another run's
// in time, their sound need not meet, since each run cuts its audio into
// frames of its own. The later piece either repeats sound the earlier one
// already played (its first frames are left out) or starts late (the gap is
// filled with frames the later run made for that time in a piece that was
// thrown away as a duplicate). Where neither helps, the current run makes
// the following piece again.
//
// The decisions are pure functions over what the pieces' sound looks like at
// their two ends and the init offsets of their runs' sound tracks; the VOD
// state takes them under its lock when a piece is placed and keeps the
// result on the later piece. The join is carried out when that piece is laid
// out, before re-timing: only the fragments it touches are written anew, all
// other boxes keep pointing into the piece file.
//
// Sound times here are the raw decode times of a run's fragments, in ticks
// of its sound track, as FFmpeg wrote them. A time of run A is carried into
// run B by adding A's track offset and subtracting B's, and only between
// tracks of the same, non-zero timescale.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "playback/container/fmp4.h"
#include "playback/container/fragments.h"
#include "playback/container/layout.h"

namespace vc::playback {

// Two pieces meet when one's end and the other's start differ by at most this.
inline constexpr int64_t kPiecesMeetUs = 25'000;
// How many sound samples are kept of each end of a piece.
inline constexpr size_t kSoundEndSamples = 8;

// A piece's sound at its two ends.
struct PieceSound {
  int64_t from = 0;              // decode time of its first sound sample
  int64_t to = 0;                // where its last sound sample ends
  std::vector<FragSample> head;  // the first samples (of the first fragment with sound), ≤ 8
  std::vector<FragSample> tail;  // the last samples, ≤ 8
  FragTrack tr;                  // id, tfhd and flags of the first fragment's sound traf
  std::string data;              // the tail samples' bytes in order, when asked for
};

// How a piece's sound changes when it is served.
struct PieceJoin {
  int64_t cut = 0;                           // sound samples left out at its start
  std::shared_ptr<const FragTrack> lead_tr;  // owns what lead.tr points to
  FragPart lead;                             // samples put in front, bytes in memory
  int64_t from = 0;                          // where its sound starts once joined (own run's clock)
};

// The sound of a duplicate piece a run made and that was thrown away, kept
// to fill a gap before the run's next piece.
struct RunTail {
  int64_t start = 0;  // µs, the held piece the duplicate matched
  int64_t end = 0;
  std::shared_ptr<const PieceSound> snd;  // with data
};

// The facts of a run that decide whether its piece is partial.
struct RunShape {
  bool ragged = false;     // the run's output does not start at the title's start
  int64_t start_us = 0;    // start of its video
  int64_t audio_from = 0;  // start of its sound track, 0 without one
};

inline bool pieces_meet(int64_t end, int64_t start) {
  int64_t d = end - start;
  return d <= kPiecesMeetUs && d >= -kPiecesMeetUs;
}
// A piece whose sound does not cover its beginning (the run started just
// before it, or its sound starts late).
bool is_partial(int64_t piece_start, const RunShape& run);

// One fragment's traf of the track, with its samples; an empty track (id 0)
// when the fragment has none.
Result<FragTrack> fragment_track(const LayoutFragment& f, uint32_t track_id);
// The sound at both ends of a piece file (read without re-timing); "no
// sound in the piece" when no fragment has sound samples. The tail's bytes
// are read only when asked for.
enum class TailBytes { Skip, Read };
Result<PieceSound> read_piece_sound(const std::string& path, uint32_t track_id, TailBytes bytes);
// The "mfhd" of a buffer holding exactly one "moof".
Result<std::string> moof_mfhd(std::string_view moof);

// A's sound end carried into B's run clock; none when the tracks cannot be
// compared (missing, timescale 0 or different).
std::optional<int64_t> sound_end_in(const PieceSound& a, const Fmp4Track* a_track,
                                    const Fmp4Track* b_track);
// Whether B's sound goes on from A's (within half of B's first frame). Sound
// that is unknown or cannot be compared counts as going on. b_join is B's
// join when it has one.
bool sound_follows(const PieceSound* a, const Fmp4Track* a_track, const PieceSound* b,
                   const Fmp4Track* b_track, const PieceJoin* b_join);

// What joining B to the earlier A came to.
enum class JoinOutcome {
  Untouched,       // nothing to compare, or the sound goes on
  Cut,             // B's first frames repeat A's: left out
  RepeatsTooMuch,  // every head frame repeats: served as it is (warn)
  Filled,          // the gap filled from B's run's kept tail
  GapUnfilled,     // a gap and nothing to fill it with (warn)
};
struct JoinDecision {
  JoinOutcome outcome = JoinOutcome::Untouched;
  std::optional<PieceJoin> join;  // set for Cut and Filled
  bool tail_used = false;         // B's run's kept tail is spent: clear it
  int64_t frames = 0;             // left out or added
};
// Joins B (of another run, meeting A) to A. a_end is A's end in µs; b_last
// is the tail B's run kept, if any.
JoinDecision join_after(const PieceSound* a, const Fmp4Track* a_track, int64_t a_end,
                        const PieceSound* b, const Fmp4Track* b_track, const RunTail* b_last);
// The log line of a decision ("" for none) and whether it is a warning.
struct JoinLog {
  std::string_view message;
  bool warn = false;
  std::string_view count_key;  // "frames_left_out" or "frames_added", "" for none
};
JoinLog join_log(JoinOutcome outcome);

// Whether a duplicate's tail is worth keeping for the held piece: the run
// has sound and the piece after the held one (if any) leaves a gap.
bool keep_duplicate_tail(bool run_has_sound, int64_t held_end, std::optional<int64_t> next_start);

// The facts joinLocked needs of a piece next to a placed one.
struct Neighbour {
  int64_t start = 0;
  int64_t end = 0;
  int64_t run = 0;  // run number
  bool partial = false;
};
// Whether the placed piece is to be joined to the piece before it: another
// run's, meeting it.
bool joins_before(const Neighbour& placed, const Neighbour& before);
// Whether the piece after the placed one is a candidate to be made again by
// the placed piece's run: another run's complete piece meeting it, while
// that run is the current one and still working (not paused, ended or
// failed). The caller then drops it when !sound_follows(placed, after).
bool may_remake_after(const Neighbour& placed, const Neighbour& after, bool run_working);

// Carries out a join on a piece's top-level layout (before re-timing).
Result<SegLayout> apply_join(SegLayout layout, const PieceJoin& join, uint32_t sound_track);

}  // namespace vc::playback
