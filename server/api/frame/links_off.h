// The Off forms of the links a server may run without: each does what the
// frame and the areas did when the link was not there, so the set always
// holds one and no route asks whether it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/frame/deps.h"
#include "api/frame/media_delivery.h"
#include "api/frame/play_tracking.h"
#include "api/frame/problem.h"

namespace vc::api {

// No tracker: reports are not heartbeats, a forgotten play is not begun
// again and a hidden title's play is not stopped.
class PlaysOff final : public PlayTracking {
 public:
  std::optional<activity::WatchedPoint> watched_at(const std::string&, int64_t,
                                                   int64_t) const override {
    return std::nullopt;
  }
  Result<std::optional<activity::Directive>> heartbeat(const Context&, const std::string&, int64_t,
                                                       int64_t, const activity::Beat&) override {
    return std::optional<activity::Directive>();
  }
  Result<std::string> restart(const Context&, const PlayRestart&) override {
    return fail(unavailable("plays are not tracked"));
  }
  std::optional<std::string> stopped(std::string_view) const override { return std::nullopt; }
  Status known(const std::string&, int64_t, int64_t) const override {
    return fail(unavailable("plays are not tracked"));
  }
  Status terminate(const Context&, const std::string&, std::string) override {
    return fail(unavailable("plays are not tracked"));
  }
};

// No tracker: nobody's play is marked as paced by the server.
class PacedPlaysOff final : public PacedPlays {
 public:
  void mark_server_paced(std::string_view, uint64_t) override {}
};

// No tracker: nobody has a running play, so none is stopped nor counted.
class RunningPlaysOff final : public RunningPlays {
 public:
  std::vector<RunningPlay> live(int64_t) override { return {}; }
  Status terminate(const Context&, const std::string&, const std::string&) override {
    return fail(unavailable("plays are not tracked"));
  }
  void forget_user(int64_t) override {}
};

// No live TV: there is no session to stop.
class LiveSessionsOff final : public LiveSessions {
 public:
  void stop_user(int64_t, const std::string&) override {}
};

// No AI: nobody has a key to forget.
class AiKeysOff final : public AiKeys {
 public:
  Status forget_key(const Context&, int64_t) override { return ok(); }
};

// No announcement on the local network: a new server name is only stored.
class AnnouncementOff final : public LanAnnouncement {
 public:
  void rename(const std::string&) override {}
};

// No bot check: no provider, none in use.
class ChallengeOff final : public Challenge {
 public:
  std::vector<ChallengeProvider> providers() const override { return {}; }
  std::string active_provider() const override { return ""; }
};

// No upload limiter: nothing is paced.
class UploadPacingOff final : public UploadPacing {
 public:
  Handler middleware(Handler next) override { return next; }
  upload::Limiter* limiter() override { return nullptr; }
};

// No subtitle converter: every converted track is a missing one.
class SubtitleConverterOff final : public SubtitleConverter {
 public:
  void prepare(int64_t, const std::string&, std::vector<SubtitleJob>) override {}
  Result<std::string> embedded(const Context&, int64_t, const std::string&, int64_t,
                               std::string_view) override {
    return fail(kNoSubtitleConversion);
  }
  Result<std::string> sidecar(const Context&, int64_t, int64_t, std::string_view,
                              const playback::Sidecar&) override {
    return fail(kNoSubtitleConversion);
  }
  Result<std::string> downloaded(const Context&, int64_t, const std::string&,
                                 std::string_view) override {
    return fail(kNoSubtitleConversion);
  }
};

}  // namespace vc::api
