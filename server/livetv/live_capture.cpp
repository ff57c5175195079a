/*
 * Derives the key under which identical outputs share one run, and ties a reader to one generation
 * of its capture by checking the identity around each call.
 */
#include "livetv/live_capture.h"

#include <boost/describe.hpp>

#include "base/json.h"
#include "crypto/crypto.h"

namespace vc::livetv {

namespace {

// The hashed record; its recipe names the encoder set-up, so a change of
// how outputs are made never meets an old key.
struct KeyRecord {
  std::string recipe;
  std::string capture_id;
  std::string kind;
  std::string quality;
  int64_t generation = 0;
  std::optional<LiveProfile> profile;
  playback::AudioEffects effects;
};
// The encoder sees the fields listed here; one left out would not reach the hash, and outputs
// differing only in it would share a key.
BOOST_DESCRIBE_STRUCT(KeyRecord, (),
                      (recipe, capture_id, kind, quality, generation, profile, effects))

}  // namespace

std::string live_output_key(const OutputIdentity& o) {
  const KeyRecord r{.recipe = "live-output-v2-software",
                    .capture_id = o.capture_id,
                    .kind = o.kind,
                    .quality = o.quality,
                    .generation = o.generation,
                    .profile = o.profile,
                    .effects = o.effects};
  return crypto::sha256_hex(json::encode(r));
}

Result<size_t> GenerationInput::read(std::span<char> buf) {
  if (!bound()) return fail(kErrTimelineChanged);
  auto n = capture_->read(buf);
  // The generation can move on while the read waits, so bytes already in buf are then refused.
  if (!bound()) return fail(kErrTimelineChanged);
  return n;
}

Result<SourceInfo> GenerationInput::look(const Context& ctx, const std::string& ffprobe,
                                         bool fresh) {
  if (!bound()) return fail(kErrSourceUnknown);
  auto info = fresh ? capture_->inspect_fresh(ctx, ffprobe) : capture_->inspect(ctx, ffprobe);
  // A look that outlived its generation is dropped, whether it succeeded or failed.
  if (!bound()) return fail(kErrTimelineChanged);
  return info;
}

}  // namespace vc::livetv
