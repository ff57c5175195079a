// The live session registry of a server without live playback, as the
// session routes and the capabilities answer it.
#pragma once

#include "livetv/sessions.h"

namespace vc::api {

// Every call is refused with 503 "Live TV playback is unavailable";
// automatic quality is not offered and nobody is watching.
class SessionsOff final : public livetv::Viewing {
 public:
  // Fails with the same error as the session calls, so a caller that asks here first learns what a
  // start would answer.
  Status available() const override;
  // Never yields a SessionView, so no session id comes from this object. An absent profile makes
  // no difference to the answer.
  Result<livetv::SessionView> start(const Context& ctx, std::string_view channel_id,
                                    std::string_view quality, std::string_view request_id,
                                    const livetv::Owner& owner, std::string_view client_name,
                                    const std::optional<livetv::LiveProfile>& profile) override;
  // Has to agree with start_automatic and start_adaptive: answering true would offer a mode whose
  // every start is refused.
  bool supports_automatic() override;
  // initial_bps has no valid range here, since it isn't looked at: 0 or a negative rate is refused
  // just as a usable one is.
  Result<livetv::SessionView> start_automatic(const Context& ctx, std::string_view channel_id,
                                              std::string_view request_id,
                                              const livetv::Owner& owner,
                                              std::string_view client_name,
                                              const std::optional<livetv::LiveProfile>& profile,
                                              int64_t initial_bps, bool remote) override;
  Result<livetv::SessionView> start_adaptive(const Context& ctx, std::string_view channel_id,
                                             std::string_view request_id,
                                             const livetv::Owner& owner,
                                             std::string_view client_name,
                                             const std::optional<livetv::LiveProfile>& profile,
                                             int64_t initial_bps, bool remote) override;
  Result<livetv::SessionView> heartbeat_automatic(const Context& ctx, std::string_view id,
                                                  const livetv::Owner& owner, bool paused,
                                                  bool interacted,
                                                  const livetv::AutomaticHeartbeat& hb) override;
  // Doesn't wait: a wait of 30 seconds is refused as promptly as one of zero, so a caller polling
  // in a loop gets no pause from this call.
  Result<livetv::SessionView> status_wait(const Context& ctx, std::string_view id, Duration wait,
                                          const livetv::Owner& owner) override;
  Result<livetv::LiveMedia> media(const Context& ctx, std::string_view id, std::string_view name,
                                  const livetv::Owner& owner) override;
  Result<livetv::SessionView> start_replacing(const Context& ctx, std::string_view replaced_id,
                                              std::string_view request_id, const StartStep& start,
                                              const livetv::Owner& owner) override;
  // Stopping is an error too, not a silent success, so cleanup code that calls it has to expect a
  // failed Status.
  Status stop(std::string_view id, const livetv::Owner& owner) override;
  Status admin_stop(std::string_view id) override;
  // Can't fail: the list is empty whether all is true or false, and for any owner.
  std::vector<livetv::SessionView> activity(bool all, const livetv::Owner& owner) override;
};

}  // namespace vc::api
