// Shared output of the VOD state: the start-up and the segments through the
// manager's rendition cache, made by the play's own source when the cache
// cannot give them.
#include "playback/vod/shared_renditions.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "playback/container/fragments.h"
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

// Computes the key from the spec again and compares it with the stored one, so that a source that
// changed since then cannot put its output under the old name.
Status SharedRenditions::source_unchanged() const {
  const std::string key = TRY(rendition_key(state_.spec_));
  if (key != state_.spec_.shared_key)
    return fail(Error(ErrorKind::Unavailable, "rendition source or output changed"));
  return ok();
}

// Segments are named after the hash of the start-up's init, so one made against another init must
// not be stored under that name. Passes while either init is missing. The hash is copied out
// first, because made_ must not be called under mu_.
Status SharedRenditions::made_init_matches() const {
  std::string hash;
  {
    std::lock_guard l(mu_);
    hash = hash_;
  }
  std::optional<SourceInit> made = made_.made_init();
  if (made && !hash.empty() && crypto::sha256_hex(made->bytes) != hash)
    return fail(Error(ErrorKind::Internal, "rendition init changed across VOD runs"));
  return ok();
}

std::string SharedRenditions::startup_name() const {
  return fmt::format("{}/startup/{}", state_.spec_.shared_key, state_.startup_index_);
}

// Makes the start-up with the play's own source, past the cache. An init without a picture, or
// without sound when the sound is separate, is refused before anything is stored.
Result<SharedRenditions::Startup> SharedRenditions::make_startup_here(const Context& ctx) {
  std::string segment = TRY(made_.whole(ctx, state_.startup_index_));
  std::string init = TRY(made_.init(ctx));
  Result<Fmp4Init> parsed = parse_init(init);
  if (!parsed || parsed->video == 0 || (state_.opts_.separate_audio && parsed->audio == 0))
    return fail(incompatible_startup());
  std::lock_guard l(mu_);
  init_ = init;
  hash_ = crypto::sha256_hex(init);
  video_ = parsed->video;
  audio_ = parsed->audio;
  return Startup{std::move(init), std::move(segment)};
}

Result<SharedRenditions::Startup> SharedRenditions::take_startup(const Context& ctx) {
  TRY(source_unchanged());
  const std::string name = startup_name();
  auto self = state_.keep();
  // The production runs on its own context pctx, not on this request's; self keeps the state alive
  // for as long as the producer exists.
  RenditionProducer producer = [self, this](const Context& pctx) -> Result<std::string> {
    TRY(source_unchanged());
    std::string segment = TRY(made_.whole(pctx, self->startup_index_));
    std::string init = TRY(made_.init(pctx));
    // Checked again after the work: a source that changed while it was read would otherwise be
    // stored under the old key.
    TRY(source_unchanged());
    return pack_rendition_startup(init, segment);
  };
  RenditionValidator validator = [sound = state_.opts_.separate_audio](std::string_view b) {
    return validate_rendition_startup(b, sound);
  };
  const Context& viewer = state_.viewer_.context();
  auto got = shared_rendition(ctx, state_.m_, state_.s_, viewer, name, std::move(producer),
                              std::move(validator));
  if (!got) {
    // The producing session went away while this one still plays: make it
    // here, outside the cache.
    if (serve_uncached(got.error(), ctx, viewer)) return make_startup_here(ctx);
    return fail(std::move(got).error());
  }
  Startup out;
  // Both parts are copied into strings here, before got is released below.
  if (auto parts = split_rendition_startup(got->bytes())) {
    out.init = std::string(parts->init);
    out.segment = std::string(parts->segment);
  }
  const RenditionPreparation facts = state_.m_.renditions().preparation(name);
  got->release();
  Result<Fmp4Init> parsed = parse_init(out.init);
  if (!parsed || parsed->video == 0 || (state_.opts_.separate_audio && parsed->audio == 0))
    return fail(incompatible_startup());
  std::lock_guard l(mu_);
  // A start-up this session made earlier stays: its segments are named
  // after it.
  if (!init_) {
    init_ = out.init;
    hash_ = crypto::sha256_hex(out.init);
  }
  video_ = parsed->video;
  audio_ = parsed->audio;
  production_ = facts.production;
  produced_at_ = facts.produced_at;
  return out;
}

Status SharedRenditions::startup(const Context& ctx) {
  TRY(take_startup(ctx));
  return ok();
}

Result<std::string> SharedRenditions::whole(const Context& ctx, int64_t i) {
  TRY(source_unchanged());
  // Comes before the cache lookup, so the runs follow the viewer even when the segments are cache
  // hits.
  state_.requested(i);
  // The start-up value already holds this segment, so it is not stored a second time under a
  // segment name.
  if (i == state_.startup_index_) {
    Startup st = TRY(take_startup(ctx));
    return std::move(st.segment);
  }
  std::string hash;
  {
    std::lock_guard l(mu_);
    hash = hash_;
  }
  // A segment's name needs the hash, so a play without one takes the start-up first. mu_ is free
  // during that call, since take_startup locks it itself.
  if (hash.empty()) {
    TRY(take_startup(ctx));
    std::lock_guard l(mu_);
    hash = hash_;
  }
  auto self = state_.keep();
  RenditionProducer producer = [self, this, i](const Context& pctx) -> Result<std::string> {
    std::string bytes = TRY(made_.whole(pctx, i));
    TRY(source_unchanged());
    TRY(made_init_matches());
    return bytes;
  };
  const Context& viewer = state_.viewer_.context();
  // With key K, init hash H and segment 7 the name is K/init/H/segment/7.
  auto got =
      shared_rendition(ctx, state_.m_, state_.s_, viewer,
                       fmt::format("{}/init/{}/segment/{}", state_.spec_.shared_key, hash, i),
                       std::move(producer), validate_rendition_fragment);
  if (!got) {
    if (serve_uncached(got.error(), ctx, viewer)) return made_.whole(ctx, i);
    return fail(std::move(got).error());
  }
  std::string copy(got->bytes());
  got->release();
  return copy;
}

// The cache holds whole segments only; the picture or the sound alone is cut out anew for each
// request.
Result<Body> SharedRenditions::body(const Context& ctx, int64_t i, Tracks tracks) {
  std::string whole = TRY(this->whole(ctx, i));
  if (whole.empty()) return Body::from_bytes(std::move(whole));
  // The start-up's track ids, known once the segment came.
  const uint32_t id = TRY(track_in(made_init(), tracks));
  if (id == 0) return Body::from_bytes(std::move(whole));
  std::string one = TRY(split_fragment(whole, id));
  return Body::from_bytes(std::move(one));
}

// Once there is an init this answers from memory, but it still fails when the source has changed.
Result<std::string> SharedRenditions::init(const Context& ctx) {
  TRY(source_unchanged());
  {
    std::lock_guard l(mu_);
    if (init_) return *init_;
  }
  Startup st = TRY(take_startup(ctx));
  return std::move(st.init);
}

std::optional<SourceInit> SharedRenditions::made_init() const {
  std::lock_guard l(mu_);
  if (!init_) return std::nullopt;
  return SourceInit{*init_, video_, audio_};
}

SharedRenditions::Facts SharedRenditions::facts() const {
  std::lock_guard l(mu_);
  return {.production = production_, .produced_at = produced_at_};
}

}  // namespace vc::playback
