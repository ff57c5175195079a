/*
 * Refuses every live TV call that returns a Status or a Result with one shared error, and answers
 * the two calls that can't carry an error with plain values. No method reads its arguments, keeps
 * state or depends on an earlier call, so an unknown id, a foreign owner or an odd profile gets
 * the same answer as a good one.
 */
#include "api/livetv/sessions_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

// The deduced return type lets one refusal convert to both Status and the Result types below. It
// has to stay defined above its callers, because a deduced type is unknown until the body has been
// seen.
auto off() {
  return fail(unavailable("Live TV playback is unavailable"));
}

}  // namespace

Status SessionsOff::available() const {
  return off();
}

Result<livetv::SessionView> SessionsOff::start(const Context&, std::string_view, std::string_view,
                                               std::string_view, const livetv::Owner&,
                                               std::string_view,
                                               const std::optional<livetv::LiveProfile>&) {
  return off();
}

bool SessionsOff::supports_automatic() {
  return false;
}

Result<livetv::SessionView> SessionsOff::start_automatic(const Context&, std::string_view,
                                                         std::string_view, const livetv::Owner&,
                                                         std::string_view,
                                                         const std::optional<livetv::LiveProfile>&,
                                                         int64_t, bool) {
  return off();
}

Result<livetv::SessionView> SessionsOff::start_adaptive(const Context&, std::string_view,
                                                        std::string_view, const livetv::Owner&,
                                                        std::string_view,
                                                        const std::optional<livetv::LiveProfile>&,
                                                        int64_t, bool) {
  return off();
}

// No start method here hands out a session, yet an id is answered with the unavailable error
// rather than as one not found.
Result<livetv::SessionView> SessionsOff::heartbeat_automatic(const Context&, std::string_view,
                                                             const livetv::Owner&, bool, bool,
                                                             const livetv::AutomaticHeartbeat&) {
  return off();
}

Result<livetv::SessionView> SessionsOff::status_wait(const Context&, std::string_view, Duration,
                                                     const livetv::Owner&) {
  return off();
}

Result<livetv::LiveMedia> SessionsOff::media(const Context&, std::string_view, std::string_view,
                                             const livetv::Owner&) {
  return off();
}

// The StartStep is left unused, so nothing it holds is run.
Result<livetv::SessionView> SessionsOff::start_replacing(const Context&, std::string_view,
                                                         std::string_view, const StartStep&,
                                                         const livetv::Owner&) {
  return off();
}

Status SessionsOff::stop(std::string_view, const livetv::Owner&) {
  return off();
}

Status SessionsOff::admin_stop(std::string_view) {
  return off();
}

// The return type has no room for an error, so being off looks the same as nobody watching;
// available() tells the two apart.
std::vector<livetv::SessionView> SessionsOff::activity(bool, const livetv::Owner&) {
  return {};
}

}  // namespace vc::api
