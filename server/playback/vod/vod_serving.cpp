// Serving the VOD state's segments: the chain of pieces that covers a
// segment, its layout (sound joined, re-timed, fitted), the few layouts kept
// for repeated requests, the bodies handed out, and the init segment,
// tracks and playlists.
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>

#include "growing/shared.h"
#include "playback/container/fragments.h"
#include "playback/container/iframes.h"
#include "playback/vod/packager_source.h"
#include "playback/vod/run_source.h"
#include "playback/vod/shared_renditions.h"
#include "playback/vod/vod.h"
#include "playback/vod/vod_pieces.h"

namespace vc::playback {
namespace {

// At most three layouts are kept, the newest included. Each one pins its pieces, so this also
// bounds how many dropped files stay on disk for their sake.
constexpr size_t kRemembered = 3;
// 64 MiB, or 67,108,864 bytes, counted by the size of the pieces behind the layouts and not by the
// memory the layouts take. The newest layout stays even when it alone is larger.
constexpr int64_t kRememberedBytes = int64_t{64} << 20;
constexpr size_t kStderrTail = 4096;

void remove_file(const std::string& path) {
  (void)::unlink(path.c_str());  // a file already gone needs nothing
}

// A dropped piece that is still pinned keeps its file and can be read. Once its last pin goes,
// unpin_locked removes the file, so a piece in this state must not be pinned or opened again.
bool gone(const RunSource::Piece& p) {
  return p.dropped && p.pins == 0;
}

int64_t sizes(const std::vector<std::shared_ptr<RunSource::Piece>>& chain) {
  int64_t n = 0;
  for (const auto& p : chain) n += p->size;
  return n;
}

}  // namespace

// ---- serving ----

void RunSource::pin_locked(const Chain& chain) {
  // Each pin needs one matching unpin of the same chain, or the file of a dropped piece stays on
  // disk.
  for (const auto& p : chain) ++p->pins;
}

// Removal waits for both conditions: a piece not dropped keeps its file at zero pins, and a
// dropped one keeps it until its last user lets go.
void RunSource::unpin_locked(const Chain& chain) {
  for (const auto& p : chain)
    if (--p->pins == 0 && p->dropped) remove_file(p->file);
}

// For callers that do not hold mu_, such as the callback handed to a Body. Code already under the
// lock uses unpin_locked.
void RunSource::unpin(const Chain& chain) {
  std::lock_guard l(mu_);
  unpin_locked(chain);
}

// A null piece forgets every kept layout; otherwise only the layouts whose chain holds that piece
// go.
void RunSource::forget_joined_locked(const Piece* piece) {
  for (auto it = joined_.begin(); it != joined_.end();) {
    bool uses = !piece || std::any_of((*it)->chain.begin(), (*it)->chain.end(),
                                      [&](const auto& p) { return p.get() == piece; });
    if (uses) {
      // The chain is copied first because erasing may destroy the entry that owns it, and its pins
      // still have to be given back.
      auto chain = (*it)->chain;
      it = joined_.erase(it);
      unpin_locked(chain);
    } else {
      ++it;
    }
  }
}

// A hit comes back already pinned and the caller owes the unpin. An entry with a gone or
// replaceable piece is passed over, which sends segment_body to lay_out for a fresh chain.
std::optional<std::shared_ptr<RunSource::Joined>> RunSource::joined_segment_locked(int64_t i) {
  for (const auto& e : joined_) {
    if (e->k != i) continue;
    if (std::any_of(e->chain.begin(), e->chain.end(),
                    [&](const auto& p) { return gone(*p) || replaceable_locked(*p); }))
      continue;
    pin_locked(e->chain);
    return e;
  }
  return std::nullopt;
}

// The kept entry takes pins of its own, apart from the caller's, so its files outlast the request
// that laid it out.
void RunSource::remember_locked(int64_t k, const Chain& chain, const SegLayout& l) {
  if (std::any_of(chain.begin(), chain.end(), [](const auto& p) { return gone(*p); })) return;
  pin_locked(chain);
  auto e = std::make_shared<Joined>(Joined{k, chain, l});
  joined_.push_front(e);
  int64_t sum = sizes(chain);
  size_t kept = 1;
  // Walks from the newest to the oldest, starting behind the entry just added. With 7 added in
  // front of 6, 5 and 4, the entries 6 and 5 bring kept to 3 and 4 is let go. An older entry for
  // the same segment goes too. The sum is not lowered on removal, so once it passes the limit
  // everything older goes as well.
  for (auto it = std::next(joined_.begin()); it != joined_.end();) {
    sum += sizes((*it)->chain);
    if ((*it)->k == k || kept >= kRemembered || sum > kRememberedBytes) {
      auto old = (*it)->chain;
      it = joined_.erase(it);
      unpin_locked(old);
    } else {
      ++kept;
      ++it;
    }
  }
}

// Finds pieces that cover segment i without a gap, from pieces_ sorted by start. Nothing is pinned
// here, so the caller must pin before it releases mu_. For a segment from 6,000,000 to 12,000,000
// us, pieces 6,000,000 to 9,000,000 and 9,000,000 to 12,000,000 form the chain; without the second
// one the answer is nullopt.
std::optional<RunSource::Chain> RunSource::chain_locked(int64_t i) const {
  int64_t lo = bounds_[i];
  int64_t hi = bounds_[i + 1];
  // When the picture starts inside the first segment, no piece can cover the time before it, so
  // coverage is measured from the picture's start.
  if (i == 0 && video_start_ > lo && video_start_ < hi) lo = video_start_;
  // A piece that starts more than kSamePlaceUs before the segment is skipped even if it reaches
  // into it, so a chain begins at the segment's own start.
  auto it = std::lower_bound(pieces_.begin(), pieces_.end(), lo - kSamePlaceUs,
                             [](const auto& q, int64_t t) { return q->start < t; });
  // The last segment also takes what a run wrote past the title's end:
  // FFmpeg may close a converted run with one more picture, and the sound
  // that goes on past the picture is in that piece. While the run that
  // makes them is live, the last segment waits for its end.
  const bool last = i == segments() - 1;
  Chain c;
  for (; it != pieces_.end(); ++it) {
    // Only the first piece may start late by frame_tolerance(). Each later one must meet the end
    // of the piece before it within kSamePlaceUs, or the walk stops at the gap.
    int64_t tol = c.empty() ? frame_tolerance() : kSamePlaceUs;
    if ((*it)->start > lo + tol) break;
    c.push_back(*it);
    lo = (*it)->end;
    if (!last && lo >= hi - kSamePlaceUs) return c;
  }
  if (!last || c.empty()) return std::nullopt;
  // For the last segment, reaching a known picture end is enough even while the run is live. Short
  // of that, the pieces must reach the segment's end and no live run may be left to add more.
  if (video_end_ > 0 && lo >= video_end_ - kSamePlaceUs) return c;
  const bool tail_coming = run_ && !run_->done.closed();
  if (lo >= hi - kSamePlaceUs && !tail_coming) return c;
  return std::nullopt;
}

// One look at the state, with three answers: a pinned chain, an error that ends the wait, or the
// change generation to wait on. It may also start or replace a run through ensure_locked.
RunSource::Attempt RunSource::try_chain_locked(int64_t i, bool& restarted) {
  auto c = chain_locked(i);
  // A finished run will signal no further pieces, so the list is refreshed and searched once more
  // before the segment counts as missing.
  if (!c && run_ && run_->done.closed()) {
    refresh_locked();
    c = chain_locked(i);
  }
  // A piece whose sound starts late, from a run that began there, is
  // waited out while the current run is about to make the place whole.
  if (c && std::any_of(c->begin(), c->end(), [&](const auto& p) { return replaceable_locked(*p); }))
    c.reset();
  if (c) {
    // Pinning comes before trim_locked, so that trimming cannot take the files of the chain about
    // to be returned.
    pin_locked(*c);
    trim_locked(i);
    return *c;
  }
  // The converted first segment has a run of its own (ensure_lead_locked).
  if (run_ && !(lead_ && i == 0)) {
    Error err;
    if (run_failed_locked(*run_, &err)) {
      run_ = nullptr;
      fire_locked();
      return err;
    }
    // A live run past the title's end is still closing the last segment.
    bool passed = run_->done.closed() ||
                  (i + 1 < segments() && i >= run_->seg && run_->reached >= bounds_[i + 1]);
    if (passed) {
      // A run that began at this very segment and was not trimmed would only fail the same way
      // again, and so would a second restart within one wait. Giving up here keeps wait_chain from
      // restarting runs until its deadline.
      if ((i == run_->seg && !run_->trimmed) || restarted) {
        log_.warn("playback run went past a segment without making it",
                  {{"session", s_.id},
                   {"run", run_->n},
                   {"segment", i},
                   {"pieces", run_->listed},
                   {"reached_ms", run_->reached / 1000}});
        return Error(kSegmentNotMade).with_message(fmt::format("segment {} could not be made", i));
      }
      if (run_->done.closed()) run_ = nullptr;
    }
  }
  auto before = run_;
  Status st = ensure_locked(i);
  // The flag belongs to wait_chain and lives across its rounds, so it remembers that this request
  // has already caused a new run.
  if (run_ != before) restarted = true;
  if (!st) return std::move(st).error();
  // The generation is read before mu_ is released, so the caller waits from the very state it just
  // examined.
  std::lock_guard l(changed_->mu);
  return changed_->gen;
}

// The deadline is set once, so wake-ups that do not bring the segment do not extend it. mu_ is
// held only for each look and not during the wait, since the run's progress needs it. The chain
// returned is pinned for the caller.
Result<RunSource::Chain> RunSource::wait_chain(const Context& ctx, int64_t i) {
  auto deadline = std::chrono::steady_clock::now() + wait_;
  bool restarted = false;
  for (;;) {
    Attempt a;
    {
      std::lock_guard l(mu_);
      a = try_chain_locked(i, restarted);
    }
    if (auto* c = std::get_if<Chain>(&a)) return std::move(*c);
    if (auto* e = std::get_if<Error>(&a)) return fail(std::move(*e));
    bool moved = TRY(wait_changed(ctx, std::get<uint64_t>(a), deadline));
    if (!moved) {
      warn_not_ready(i);
      return fail(Error(kSegmentNotReady)
                      .with_message(
                          fmt::format("segment {} not ready after {}", i, format_duration(wait_))));
    }
  }
}

void RunSource::warn_not_ready(int64_t i) {
  std::lock_guard l(mu_);
  if (!run_) return;
  log_.warn("playback segment not ready",
            {{"session", s_.id},
             {"segment", i},
             {"run", run_->n},
             {"pieces", run_->listed},
             {"reached_ms", run_->reached / 1000},
             {"speed", s_.speed()},
             {"stderr", run_->cmd ? run_->cmd->tail().last(kStderrTail) : std::string()}});
}

// Reads the files without taking mu_, so the caller must hold pins on the chain throughout.
Result<SegLayout> RunSource::layout_pieces(const Chain& chain) const {
  SegLayout out;
  for (size_t pos = 0; pos < chain.size(); ++pos) {
    const Piece& p = *chain[pos];
    auto f = TRY(growing::open_shared(p.file));
    int64_t size = TRY(f.size());
    // The position in the chain is the file number stored in the layout. segment_body opens its
    // descriptors in the same order, and the two must stay in step.
    SegLayout l = TRY(read_layout(f, size, static_cast<int>(pos)));
    TRY(apply_join(p, l));
    // Pieces of one chain may come from different runs, so each is patched with the init of the
    // run that made it.
    const Fmp4Init& init = *p.run->init;
    l = TRY(std::move(l).patch(init));
    l = fit(std::move(l), kFragmentLimit, kMaxPiece, init);
    for (auto& b : l.boxes) out.boxes.push_back(std::move(b));
    (void)f.close();  // a read-only descriptor has nothing to flush
  }
  return out;
}

// Returns a layout whose chain is pinned for the caller. That chain can differ from the one waited
// for here, because a kept or concurrent layout of the same segment may answer.
Result<std::shared_ptr<RunSource::Joined>> RunSource::lay_out(const Context& ctx, int64_t i) {
  Chain chain = TRY(wait_chain(ctx, i));
  auto self = keep();
  {
    std::lock_guard l(mu_);
    pin_locked(chain);  // the flight's own pins: it may outlive this caller
  }
  // Requests for the same segment share one flight, keyed by the segment number, so its pieces are
  // read and laid out once.
  auto entry = memo::Do<std::shared_ptr<Joined>>(
      flight_, ctx, std::to_string(i),
      [self, chain, i](const Context&) -> Result<std::shared_ptr<Joined>> {
        struct Unpin {
          RunSource& v;
          const Chain& c;
          ~Unpin() { v.unpin(c); }
        } unpin{*self, chain};
        {
          std::lock_guard l(self->mu_);
          for (const auto& e : self->joined_)
            if (e->k == i) return e;
        }
        SegLayout l = TRY(self->layout_pieces(chain));
        std::lock_guard lock(self->mu_);
        self->remember_locked(i, chain, l);
        return std::make_shared<Joined>(Joined{i, chain, std::move(l)});
      });
  std::lock_guard l(mu_);
  if (!entry) {
    unpin_locked(chain);
    return fail(std::move(entry).error());
  }
  Result<std::shared_ptr<Joined>> out = *entry;
  // mu_ was free between the flight's end and this lock, so a piece may have been dropped and its
  // file removed. This is checked before pinning, as a pin cannot bring a file back.
  if (std::any_of((*entry)->chain.begin(), (*entry)->chain.end(),
                  [](const auto& p) { return gone(*p); }))
    out = fail(
        Error(kSegmentPiecesWent)
            .with_message(fmt::format("segment {}: its pieces went while it was laid out", i)));
  else
    pin_locked((*entry)->chain);
  // The result's pins are taken before these are released. In the other order a dropped piece
  // found in both chains could reach zero and lose its file.
  unpin_locked(chain);
  return out;
}

// A track_id of 0 means all tracks. From the moment e is set this method owns one set of pins:
// each failure below gives them back, and success passes them to the Body.
Result<Body> RunSource::segment_body(const Context& ctx, int64_t i, uint32_t track_id) {
  OneAtATime::Lease turn;
  // The turn lasts until this method returns, so it covers waiting and layout but not the later
  // reading of the body.
  if (segment_work_) turn = TRY(segment_work_->take(ctx));
  if (ctx.done()) return fail(*ctx.err());
  requested(i);
  std::shared_ptr<Joined> e;
  {
    std::lock_guard l(mu_);
    if (auto j = joined_segment_locked(i)) e = *j;
  }
  if (!e) e = TRY(lay_out(ctx, i));
  Chain chain = e->chain;
  std::vector<io::Fd> files;
  for (const auto& p : chain) {
    auto f = growing::open_shared(p->file);
    if (!f) {
      files.clear();
      unpin(chain);
      return fail(std::move(f).error());
    }
    files.push_back(std::move(*f).release());
  }
  // A copy, because the entry is shared with other requests and cutting it to one track must not
  // change theirs.
  SegLayout l = e->l;
  if (track_id != 0) {
    auto one = playback::track(l, track_id);
    if (!one) {
      files.clear();
      unpin(chain);
      return fail(std::move(one).error());
    }
    l = std::move(*one);
  }
  auto self = keep();
  // The callback holds the source itself, so the pins can still be given back after the session
  // has let go of it.
  return Body(std::move(l), std::move(files), [self, chain] { self->unpin(chain); });
}

// With video 1 and audio 2, Sound gives 2, Picture gives 1 and All gives 0. A single track without
// an init, or with id 0 in it, is an error, since 0 would otherwise be read as all tracks.
Result<uint32_t> track_in(const std::optional<SourceInit>& init, Tracks tracks) {
  if (tracks == Tracks::All) return 0;
  uint32_t id = init ? (tracks == Tracks::Sound ? init->audio : init->video) : 0;
  if (id == 0) return fail(kNoSuchTrack);
  return id;
}

SegmentSource& VodState::made_here() const {
  if (packaged_) return *packaged_;
  return *runs_source_;
}

SegmentSource& VodState::source() const {
  if (shared_) return *shared_;
  return made_here();
}

// Without separate audio the sound flag is ignored and both kinds of request get the joined
// tracks.
Tracks VodState::wanted(bool sound) const {
  if (!opts_.separate_audio) return Tracks::All;
  return sound ? Tracks::Sound : Tracks::Picture;
}

Result<uint32_t> VodState::track_id(bool sound) {
  // Shared output is served on the start-up's init, whoever made it.
  std::optional<SourceInit> init = shared_ ? shared_->made_init() : std::nullopt;
  if (!init) init = made_here().made_init();
  return track_in(init, wanted(sound));
}

Result<Body> VodState::segment(const Context& ctx, int64_t i, bool sound) {
  if (i < 0 || i >= segments()) return fail(kVodNotFound);
  return source().body(ctx, i, wanted(sound));
}

// Makes the segment with this session's own source, even when shared output is in use, and closes
// the body unread so its files are released at once.
Status VodState::prepare(const Context& ctx, int64_t i) {
  if (i < 0 || i >= segments()) return fail(kVodNotFound);
  Body b = TRY(made_here().body(ctx, i, Tracks::All));
  return b.close();
}

Result<std::string> VodState::whole_segment(const Context& ctx, int64_t i) {
  if (i < 0 || i >= segments()) return fail(kVodNotFound);
  return source().whole(ctx, i);
}

Result<std::string> VodState::served_init(const Context& ctx) {
  return source().init(ctx);
}

Status VodState::shared_startup(const Context& ctx) {
  if (!shared_) return ok();
  return shared_->startup(ctx);
}

VodState::StartupFacts VodState::startup_facts() const {
  SharedRenditions::Facts facts = shared_ ? shared_->facts() : SharedRenditions::Facts{};
  return {
      .production = facts.production,
      .produced_at = facts.produced_at,
      .media = std::chrono::microseconds(bounds_[startup_index_ + 1] - bounds_[startup_index_])};
}

bool VodState::packaged() const {
  return packaged_ && packaged_->serving();
}

// The track is looked up before the segment is made, so a single track can be asked for only after
// an init is known.
Result<Body> RunSource::body(const Context& ctx, int64_t i, Tracks tracks) {
  const uint32_t id = TRY(track_in(made_init(), tracks));
  return segment_body(ctx, i, id);
}

Result<Body> RunSource::body_of(const Context& ctx, int64_t i, uint32_t track_id) {
  return segment_body(ctx, i, track_id);
}

Result<std::string> RunSource::whole(const Context& ctx, int64_t i) {
  Body b = TRY(segment_body(ctx, i, 0));
  auto bytes = b.bytes();
  // Closed before either result is checked, so a failed read also releases the files. The read
  // error is reported ahead of the close error.
  Status closed = b.close();
  if (!bytes) return fail(std::move(bytes).error());
  if (!closed) return fail(std::move(closed).error());
  return std::move(*bytes);
}

std::optional<SourceInit> RunSource::made_init() const {
  std::lock_guard l(mu_);
  if (!init_) return std::nullopt;
  return SourceInit{*init_, video_, audio_};
}

// The first init wins: one already made or adopted is not replaced, and the track ids stay matched
// to its bytes.
void RunSource::adopt(const SourceInit& init) {
  std::lock_guard l(mu_);
  if (init_) return;
  init_ = init.bytes;
  video_ = init.video;
  audio_ = init.audio;
}

// Answers the init, an error, or the generation to wait on. With no init and no run it starts a
// run at segment 0.
std::variant<std::string, uint64_t, Error> RunSource::try_init_locked() {
  if (init_) return *init_;
  if (run_) {
    Error err;
    if (run_failed_locked(*run_, &err)) return err;
  } else if (Status st = start_run_locked(0); !st) {
    return std::move(st).error();
  }
  std::lock_guard l(changed_->mu);
  return changed_->gen;
}

Result<std::string> RunSource::lead_init(const Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard l(mu_);
      if (lead_init_) return *lead_init_;
      // Needs both the stream's init and the lead's parameter sets. The result is built once and
      // kept, so later calls return the same bytes.
      if (init_ && lead_sets_) {
        lead_init_ = TRY(with_parameter_sets(*init_, video_, *lead_sets_));
        return *lead_init_;
      }
      TRY(ensure_lead_locked());
      seen = changed_->seen();
    }
    bool moved = TRY(wait_changed(ctx, seen, deadline));
    if (!moved) return fail(kNoInitYet);
  }
}

Result<std::string> VodState::lead_init(const Context& ctx) {
  if (!lead_gop_) return fail(kVodNotFound);
  return runs_source_->lead_init(ctx);
}

Result<std::string> VodState::init(const Context& ctx) {
  return made_here().init(ctx);
}

Result<std::string> RunSource::init(const Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    std::variant<std::string, uint64_t, Error> a;
    {
      std::lock_guard l(mu_);
      a = try_init_locked();
    }
    if (auto* b = std::get_if<std::string>(&a)) return std::move(*b);
    if (auto* e = std::get_if<Error>(&a)) return fail(std::move(*e));
    bool moved = TRY(wait_changed(ctx, std::get<uint64_t>(a), deadline));
    if (!moved) return fail(kNoInitYet);
  }
}

// Empty bytes and joined output (id 0) pass through unchanged; only separate audio needs the
// split.
Result<std::string> VodState::track(std::string bytes, bool is_init, bool sound) {
  if (bytes.empty()) return bytes;
  uint32_t id = TRY(track_id(sound));
  if (id == 0) return bytes;
  if (is_init) return split_init(bytes, id);
  return split_fragment(bytes, id);
}

std::string VodState::master() const {
  // Once the stream's init is there, its parameter sets name the video's
  // profile, constraints and level, not a table of profile names.
  std::string stream_video;
  std::optional<SourceInit> init = shared_ ? shared_->made_init() : std::nullopt;
  if (!init) init = made_here().made_init();
  if (init)
    if (auto c = video_config_codecs(init->bytes)) stream_video = std::move(*c);
  return vod_master(opts_, static_cast<int>(spec_.video.width),
                    static_cast<int>(spec_.video.height), stream_video);
}

std::optional<std::string> VodState::subtitle_playlist(const std::string& id) const {
  return playback::subtitle_playlist(opts_, bounds_, id);
}

Result<std::string> VodState::subtitle_segment(const Context& ctx, const std::string& id,
                                               int64_t i) {
  if (i < 0 || i >= segments()) return fail(kVodNotFound);
  return cues_.segment(ctx, opts_, bounds_, id, static_cast<size_t>(i));
}

}  // namespace vc::playback
