// The registry of live sessions: one viewer's play of one channel each.
// It admits a start (access, quality, the request key, the per-sign-in and
// tuner limits, temporary storage, upload pacing), runs one worker task per
// session, answers status, waiting and heartbeats, stops sessions for their
// owner, an admin, the storage check, the tuner service and the viewer
// limits, sweeps each second for lapsed leases, long pauses, unattended
// viewing and revoked access, and keeps an ended session two minutes so a
// repeated start finds it.
//
// Lock order: the tuner service's lock, then the registry's. A start holds
// both to its end. Nothing waits for a session's end while holding the
// registry's lock, and nothing a session's end does may take the tuner
// service's lock (the service's change hook holds it while it waits).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/queries.h"
#include "livetv/live_plan.h"
#include "livetv/service.h"
#include "playback/decision/effects.h"

namespace vc::livetv {

// Who owns a session: a person and one of their sign-ins.
struct Owner {
  int64_t user_id = 0;
  std::string sign_in_id;
  std::string name;
  bool admin = false;
  playback::AudioEffects effects;
  access::Viewer viewer;  // the person's limits, for the access rule
};

// The public state of a session: the body of every live session answer.
struct SessionView {
  std::string id;
  Channel channel;
  std::string state;   // "starting", "playing", "stopping", "stopped" or "failed"
  std::string reason;  // why it stopped or failed
  std::string quality;
  std::string mode;
  std::string mode_reason;
  std::string url;
  int64_t user_id = 0;
  std::string user_name;
  std::string client_name;
  Time started_at;
  Time ready_at;
  Time last_seen_at;
  bool paused = false;
  int64_t pause_remaining_seconds = 0;
  int64_t buffer_seconds = 60;
  int64_t buffer_bytes = 0;
  static constexpr json::FieldOption json_options[] = {
      {"reason", json::kOmitEmpty},
      {"mode", json::kOmitEmpty},
      {"mode_reason", json::kOmitEmpty, "modeReason"},
      {"ready_at", json::kOmitEmpty, "readyAt"}};
};
BOOST_DESCRIBE_STRUCT(SessionView, (),
                      (id, channel, state, reason, quality, mode, mode_reason, url, user_id,
                       user_name, client_name, started_at, ready_at, last_seen_at, paused,
                       pause_remaining_seconds, buffer_seconds, buffer_bytes))

// The states and the reasons the registry sets.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kPlaying = "playing";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed";

// One session. The worker gets a shared pointer to it; the fields below
// "guarded" change only under the registry's lock (use its methods).
struct LiveSession {
  // Set at the start, never changed.
  std::string id;
  uint64_t start_order = 0;
  Owner owner;
  std::string request_id;
  std::string source_id, address, device_id;
  std::string path;  // the channel's stream path on the tuner
  std::optional<LiveProfile> profile;
  std::string parent_id;  // the logical session this is one output of; empty at the top
  CancelSource cancel;    // the session's context; cancelled to end it
  CancelSource done;      // cancelled once the worker has finished and the record is final
  CancelSource ready;     // cancelled when the session first plays

  // Guarded by the registry's lock.
  SessionView view;
  Time paused_at;  // zero while playing
  Time interacted_at;
  Time ended_at;  // zero while running
  std::shared_ptr<const std::string> playlist;

  LiveSession(const Context& parent)
      : cancel(parent), done(Context::background()), ready(Context::background()) {}
  const Context& ctx() const { return cancel.context(); }
  bool ended() const { return !ended_at.is_zero(); }
};

class Sessions;

// Runs one session until it ends (the live session worker): it reports
// through the registry (set_playing, fail_session) and returns once the
// session's context has ended or its output failed. The registry then
// finishes the record.
using SessionRunner = std::function<void(Sessions&, const std::shared_ptr<LiveSession>&)>;

struct SessionOptions {
  // Checks the sign-in behind a session again; kErrSignInEnded once it is gone.
  std::function<Result<Owner>(const Context&, std::string_view sign_in_id)> validate;
  // Upload pacing of a start; an error refuses it.
  std::function<Status(const Context&, std::string_view id, std::string_view quality)> on_admit;
  // Frees what on_admit reserved.
  std::function<void(std::string_view id)> on_end;
  // The temporary storage check; an error refuses the start.
  std::function<Status()> admit_storage;
  // Recording reservations holding a tuner of the source.
  std::function<int64_t(std::string_view source_id)> recordings_on;
};

class Sessions {
 public:
  // Installs stop_matching as the tuner service's change hook.
  Sessions(Service& service, const db::Queries& q, SessionOptions opts, SessionRunner runner,
           Clock& clock = system_clock());
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions();

  // The fixed-quality start; a repeated start with the same request key
  // answers the session it made.
  Result<SessionView> start(const Context& ctx, std::string_view channel_id,
                            std::string_view quality, std::string_view request_id,
                            const Owner& owner, std::string_view client_name,
                            const std::optional<LiveProfile>& profile);
  Result<SessionView> status(const Context& ctx, std::string_view id, const Owner& owner);
  // As status, but waits (at most 10 s) while the session is starting.
  Result<SessionView> status_wait(const Context& ctx, std::string_view id, Duration wait,
                                  const Owner& owner);
  Result<SessionView> heartbeat(const Context& ctx, std::string_view id, bool paused,
                                bool interacted, const Owner& owner);
  // The stops return once the session has ended.
  Status stop(std::string_view id, const Owner& owner);
  Status admin_stop(std::string_view id);
  void stop_for_storage(std::string_view folder);
  void stop_matching(std::string_view source_id, std::string_view channel_id,
                     std::string_view reason);
  void stop_user(int64_t user_id, std::string_view reason);
  // The running top-level sessions, oldest first: every one, or the owner's sign-in's.
  std::vector<SessionView> activity(bool all, const Owner& owner);

  // The sweep each second until ctx ends, then close.
  void run(const Context& ctx);
  void sweep(Time now);
  // Ends every session ("server_stopped") and waits for every worker.
  void close();

  // For the worker.
  // Publishes a new playlist; ready turns a starting session "playing".
  void publish(LiveSession& s, std::shared_ptr<const std::string> playlist, bool ready);
  void set_playing(LiveSession& s, std::shared_ptr<const std::string> playlist) {
    publish(s, std::move(playlist), true);
  }
  void fail_session(LiveSession& s, std::string_view reason);
  void stop_session(LiveSession& s, std::string_view reason);
  // The start deadline: a session still starting fails with the reason.
  void fail_if_starting(LiveSession& s, std::string_view reason);
  void set_output(LiveSession& s, std::string_view mode, std::string_view reason);
  void set_buffer_bytes(LiveSession& s, int64_t bytes);
  // Whether the owner may still watch; no access ends the session
  // ("access_revoked") and answers false. A check error lets it go on.
  bool start_allowed(LiveSession& s);
  Result<std::shared_ptr<LiveSession>> find(std::string_view id, const Owner& owner);
  Result<bool> authorized(const Context& ctx, const LiveSession& s);

 private:
  Result<bool> check_access(const Context& ctx, const LiveSession& s);
  SessionView view_locked(const LiveSession& s, Time now) const;
  void stop_locked(LiveSession& s, std::string_view reason);
  void finish(const std::shared_ptr<LiveSession>& s);
  std::shared_ptr<LiveSession> by_id(std::string_view id);
  void stop_all(std::vector<std::shared_ptr<LiveSession>> list, std::string_view reason);

  Service& service_;
  const db::Queries& q_;
  SessionOptions opts_;
  SessionRunner runner_;
  Clock& clock_;
  CancelSource cancel_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LiveSession>, std::less<>> items_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> requests_;                // guarded by mu_
  bool closed_ = false;                                                     // guarded by mu_
  uint64_t start_order_ = 0;                                                // guarded by mu_
  TaskSet tasks_;
};

// Characters (UTF-8 code points) in text: the bound of request ids and client names.
int64_t text_length(std::string_view text);

}  // namespace vc::livetv
