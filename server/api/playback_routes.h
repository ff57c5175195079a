// The playback route group: the play start (POST /api/files/{id}/playback),
// the transcoder's capabilities and stopping a session, with the record of
// the services the group uses and the helpers other groups share (the
// session spec, the start error, session ownership).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/operation.h"
#include "api/router.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "playback/records.h"
#include "playback/spec.h"

namespace vc::db {
class Pool;
class Queries;
struct MediaFile;
}  // namespace vc::db
namespace vc::probe {
class Prober;
}
namespace vc::playback {
class Manager;
class Keyframes;
class Session;
class SidecarNames;
}  // namespace vc::playback
namespace vc::activity {
class Tracker;
}
namespace vc::auth {
class Service;
}
namespace vc::upload {
class Limiter;
}
namespace vc::watchstate {
class Service;
}
namespace vc::sidecars {
class Index;
}

namespace vc::api {

// What the activity tracker knows of a play's automatic quality: the
// switches it proposed and the link it measured for a device.
class QualityHints {
 public:
  virtual ~QualityHints() = default;
  // Whether the running play of that person and file has a pending quality
  // directive of exactly that generation.
  virtual bool validate_switch(const std::string& play_id, int64_t user_id, int64_t file_id,
                               uint64_t generation) = 0;
  struct Hint {
    std::string step;  // empty: no target step
    std::string reason;
    int64_t estimate_bps = 0;
    int64_t proven_bps = 0;
  };
  // The play's target step (a pending directive, or its current step) and
  // the device link's measurements.
  virtual Hint auto_hint(const std::string& play_id, int64_t user_id, int64_t file_id,
                         std::string_view device_key, uint64_t generation,
                         std::string_view address) = 0;
};

struct PlaybackDeps {
  // Absent only in a frame built for its document: the operations answer
  // 503.
  const db::Queries* queries = nullptr;
  db::Pool* conn = nullptr;  // the chapter analysis's transactions; absent: on queries
  log::Logger log = log::default_logger();
  Clock& clock = system_clock();
  // Absent: HLS plays and the capabilities answer 503, stops do nothing.
  playback::Manager* manager = nullptr;
  // Absent: chapters come only from extended probes, event plays find no
  // keyframes ahead.
  probe::Prober* prober = nullptr;
  // Absent: sidecars are found by reading the video's folder.
  std::shared_ptr<const playback::SidecarNames> sidecars;
  // Absent: a copied-video play asked as VOD stays an event play.
  playback::Keyframes* keyframes = nullptr;
  // Absent: plays are not tracked, ids are only made, nothing is booked.
  activity::Tracker* tracker = nullptr;
  // Absent: no quality switch is accepted and automatic quality starts
  // from the network class alone.
  std::shared_ptr<QualityHints> hints;
  upload::Limiter* upload = nullptr;     // absent: nothing is booked
  watchstate::Service* watch = nullptr;  // absent: no watch guards are claimed
  // Absent: decisions carry no media token.
  std::shared_ptr<auth::Service> auth;
  bool adaptive_hls = false;  // configuration transcode.adaptive_hls
};

// The scanner's sidecar index as the decision reads it; null for none.
std::shared_ptr<const playback::SidecarNames> sidecar_names(const sidecars::Index* index);

// The answer for a failed session start: storage short 503 (Retry-After
// 10), sessions exhausted 503 (Retry-After 5), a newer request of the play
// 409, anything else 500. Recognised by identity, also when wrapped.
Error start_error(const Error& err);

// The session a decision asks for; the delivery steps complete it.
playback::Spec session_spec(int64_t user_id, int64_t max_bitrate,
                            std::span<const playback::Sidecar> sidecars, const db::MediaFile& file,
                            const playback::Decision& decision);

// Whether the request's signed-in person started the session.
bool owns_session(const Context& ctx, const playback::Session& session);

}  // namespace vc::api
