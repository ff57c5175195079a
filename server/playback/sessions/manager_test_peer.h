// Test access to the manager's session map: sessions without FFmpeg whose
// state a test sets, and the private steps of a start. Tests only.
#pragma once

#include <memory>
#include <vector>

#include "playback/sessions/manager.h"

namespace vc::playback {

struct ManagerTestPeer {
  struct Shape {
    Mode mode = Mode::Transcode;
    bool running = true;
    bool download = false;
    bool reserved = false;
    std::string play_id;
    int64_t user_id = 0;
    Time started;
  };
  // A session in the map; its done signal stays open until the test closes it.
  static std::shared_ptr<Session> add(Manager& m, const Shape& shape) {
    auto s = std::make_shared<Session>();
    auto id = new_id();
    s->id = id ? *id : "fallback";
    s->mode = shape.mode;
    s->download = shape.download;
    s->reserved_ = shape.reserved;
    s->play_id = shape.play_id;
    s->user_id = shape.user_id;
    s->started = shape.started;
    s->run_active.store(shape.running);
    s->cancel_ = CancelSource(m.root_.context());
    s->touch(m.clock_.now());
    std::lock_guard lock(m.mu_);
    m.sessions_[s->id] = s;
    return s;
  }
  // The admission and making of a session; the made one joins the map.
  static Result<std::shared_ptr<Session>> admit(Manager& m, const Spec& spec) {
    std::lock_guard lock(m.mu_);
    auto made = TRY(m.new_session_locked("libx264", spec));
    made.first->done.close();  // no FFmpeg will run for it
    m.sessions_[made.first->id] = made.first;
    return made.first;
  }
  static std::optional<Spec> software_spec(const Manager& m, const Spec& spec) {
    return m.software_spec(spec);
  }
  // The VOD state as its session owns it.
  static std::weak_ptr<VodState> vod_state(const Session& s) { return s.vod_; }
  // The session's own context: ends when the session is stopped for good.
  static Context context(const Session& s) { return s.cancel_.context(); }
  static bool reserved(const Manager& m, const Session& s) {
    std::lock_guard lock(m.mu_);
    return s.reserved_;
  }
};

}  // namespace vc::playback
