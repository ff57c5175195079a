// The playback manager as the activity tracker sees it.
#pragma once

#include "activity/tracker.h"
#include "playback/sessions/manager.h"

namespace vc::cmd {

// Passes the calls on to the manager, which it holds by reference, so the manager must outlive it.
// get makes a fresh snapshot on each call and returns nothing when the manager has no such
// session.
class PlaybackSessions final : public activity::Sessions {
 public:
  explicit PlaybackSessions(playback::Manager& m) : m_(m) {}
  std::optional<activity::Transcode> get(const std::string& session_id) override;
  void release_play(const std::string& play_id, int64_t user_id) override {
    m_.release_play(play_id, user_id);
  }
  void stop(const std::string& session_id) override { m_.stop(session_id); }
  void stop_play(const std::string& play_id, int64_t user_id) override {
    m_.stop_play(play_id, user_id);
  }

 private:
  playback::Manager& m_;
};

}  // namespace vc::cmd
