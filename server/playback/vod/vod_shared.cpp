// Shared output of the VOD state: a session whose spec carries a rendition
// key takes its start-up (init and first segment) and its segments from the
// manager's rendition cache, so plays of one file with the same settings
// make each value once and get the same bytes. Every value is named after
// the key, and segments also after the start-up's init, so segments made
// from a different init never mix with it.
#include <fmt/format.h>

#include "crypto/crypto.h"
#include "playback/container/rendition_checks.h"
#include "playback/sessions/manager.h"
#include "playback/vod/rendition_cache.h"
#include "playback/vod/vod.h"

namespace vc::playback {
namespace {

Error incompatible_startup() {
  return Error(ErrorKind::Internal, "shared rendition startup has incompatible tracks");
}

}  // namespace

// Track 0 asks for all tracks, so a stored segment can later be split for either one.
Result<std::string> VodState::segment_uncached(const Context& ctx, int64_t i) {
  Body b = TRY(segment_body(ctx, i, 0));
  auto bytes = b.bytes();
  Status closed = b.close();
  if (!bytes) return fail(std::move(bytes).error());
  if (!closed) return fail(std::move(closed).error());
  return std::move(*bytes);
}

// The key is worked out afresh and compared with the one in the spec, so a source file changed
// after the start no longer matches.
Status VodState::shared_source_unchanged() const {
  const std::string key = TRY(rendition_key(spec_));
  if (key != spec_.shared_key)
    return fail(Error(ErrorKind::Unavailable, "rendition source or output changed"));
  return ok();
}

// Passes while there is no init or no start-up hash to compare. Otherwise the current init must
// hash to the one the segments are named after.
Status VodState::shared_generated_init_matches() const {
  std::lock_guard l(mu_);
  if (init_ && !startup_hash_.empty() && crypto::sha256_hex(*init_) != startup_hash_)
    return fail(Error(ErrorKind::Internal, "rendition init changed across VOD runs"));
  return ok();
}

// Key K with start-up segment 5 gives "K/startup/5", so plays that start in different segments
// keep separate values.
std::string VodState::startup_name() const {
  return fmt::format("{}/startup/{}", spec_.shared_key, startup_index_);
}

Result<VodState::Startup> VodState::make_startup_here(const Context& ctx) {
  // The segment comes first because its run also brings the init. Asking for the init first, with
  // no run going, could start one at segment 0 instead.
  std::string segment = TRY(segment_uncached(ctx, startup_index_));
  std::string init = TRY(this->init(ctx));
  Result<Fmp4Init> parsed = parse_init(init);
  // Separate audio is served as a track of its own, so an init without sound cannot be used there.
  if (!parsed || parsed->video == 0 || (opts_.separate_audio && parsed->audio == 0))
    return fail(incompatible_startup());
  std::lock_guard l(mu_);
  startup_init_ = init;
  startup_hash_ = crypto::sha256_hex(init);
  startup_video_ = parsed->video;
  startup_audio_ = parsed->audio;
  return Startup{std::move(init), std::move(segment)};
}

// Gets init and segment as one packed value, so the two always come from the same production. mu_
// must not be held by the caller, since it is taken here after the wait.
Result<VodState::Startup> VodState::take_startup(const Context& ctx) {
  TRY(shared_source_unchanged());
  const std::string name = startup_name();
  auto self = keep();
  // The producer holds the session itself through self, because it may run for other plays waiting
  // on the same name.
  RenditionProducer producer = [self](const Context& pctx) -> Result<std::string> {
    TRY(self->shared_source_unchanged());
    std::string segment = TRY(self->segment_uncached(pctx, self->startup_index_));
    std::string init = TRY(self->init(pctx));
    // Checked again after the work: a file changed halfway through would otherwise be stored under
    // the old key.
    TRY(self->shared_source_unchanged());
    return pack_rendition_startup(init, segment);
  };
  RenditionValidator validator = [sound = opts_.separate_audio](std::string_view b) {
    return validate_rendition_startup(b, sound);
  };
  auto got = shared_rendition(ctx, m_, s_, viewer_.context(), name, std::move(producer),
                              std::move(validator));
  if (!got) {
    // The producing session went away while this one still plays: make it
    // here, outside the cache.
    if (serve_uncached(got.error(), ctx, viewer_.context())) return make_startup_here(ctx);
    return fail(std::move(got).error());
  }
  Startup out;
  // The parts are copied out because the cached bytes are released below. If they cannot be split,
  // both stay empty and go to the track check.
  if (auto parts = split_rendition_startup(got->bytes())) {
    out.init = std::string(parts->init);
    out.segment = std::string(parts->segment);
  }
  const RenditionPreparation facts = m_.renditions().preparation(name);
  got->release();
  Result<Fmp4Init> parsed = parse_init(out.init);
  if (!parsed || parsed->video == 0 || (opts_.separate_audio && parsed->audio == 0))
    return fail(incompatible_startup());
  std::lock_guard l(mu_);
  // A start-up this session made earlier stays: its segments are named
  // after it.
  if (!startup_init_) {
    startup_init_ = out.init;
    startup_hash_ = crypto::sha256_hex(out.init);
  }
  startup_video_ = video_ = parsed->video;
  startup_audio_ = audio_ = parsed->audio;
  startup_production_ = facts.production;
  startup_produced_at_ = facts.produced_at;
  return out;
}

Status VodState::shared_startup(const Context& ctx) {
  TRY(take_startup(ctx));
  return ok();
}

// Order matters here: the source is checked before any cached value is used, and the start-up's
// hash must be known before a later segment can be named.
Result<std::string> VodState::whole_segment(const Context& ctx, int64_t i) {
  if (i < 0 || i >= segments()) return fail(kVodNotFound);
  if (!shares_rendition()) return segment_uncached(ctx, i);
  TRY(shared_source_unchanged());
  requested(i);
  // The start-up segment is stored only inside the packed start-up, so it is taken from there and
  // gets no segment name of its own.
  if (i == startup_index_) {
    Startup st = TRY(take_startup(ctx));
    return std::move(st.segment);
  }
  std::string hash;
  {
    std::lock_guard l(mu_);
    hash = startup_hash_;
  }
  // No start-up taken yet, so take_startup runs first and sets the hash that the name below needs.
  if (hash.empty()) {
    TRY(take_startup(ctx));
    std::lock_guard l(mu_);
    hash = startup_hash_;
  }
  auto self = keep();
  RenditionProducer producer = [self, i](const Context& pctx) -> Result<std::string> {
    std::string bytes = TRY(self->segment_uncached(pctx, i));
    // Both checks follow the making, so bytes from a changed source or a different init fail here
    // and are not returned to the cache.
    TRY(self->shared_source_unchanged());
    TRY(self->shared_generated_init_matches());
    return bytes;
  };
  // Key K, init hash H and segment 6 give "K/init/H/segment/6".
  auto got = shared_rendition(ctx, m_, s_, viewer_.context(),
                              fmt::format("{}/init/{}/segment/{}", spec_.shared_key, hash, i),
                              std::move(producer), validate_rendition_fragment);
  if (!got) {
    if (serve_uncached(got.error(), ctx, viewer_.context())) return segment_uncached(ctx, i);
    return fail(std::move(got).error());
  }
  std::string copy(got->bytes());
  got->release();
  return copy;
}

// The source is checked even when the init is already kept, so a changed file answers an error and
// not the old init.
Result<std::string> VodState::served_init(const Context& ctx) {
  if (!shares_rendition()) return init(ctx);
  TRY(shared_source_unchanged());
  {
    std::lock_guard l(mu_);
    if (startup_init_) return *startup_init_;
  }
  Startup st = TRY(take_startup(ctx));
  return std::move(st.init);
}

// Read under one lock, so both production facts belong to the same start-up. Bounds of 30,000,000
// and 36,000,000 us give a media length of 6 seconds.
VodState::StartupFacts VodState::startup_facts() const {
  std::lock_guard l(mu_);
  return {
      .production = startup_production_,
      .produced_at = startup_produced_at_,
      .media = std::chrono::microseconds(bounds_[startup_index_ + 1] - bounds_[startup_index_])};
}

}  // namespace vc::playback
