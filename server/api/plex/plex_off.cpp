/*
 * Answers the whole Plex sync interface for a server where Plex is off. Each method but one
 * ignores its arguments and returns the same 404 problem, made by one file-local helper. The
 * exception is the read of a person's own sending, which succeeds with a default-made record. No
 * method stores, looks up or contacts anything, so the calls don't depend on each other or on any
 * order.
 */
#include "api/plex/plex_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

// The return type is left to fail(), whose value converts to Status as well as to each Result
// below; naming one of those types would shut out the rest. A function with a deduced type must be
// defined before it is used, so this stays above the methods.
auto off() {
  return fail(problem(404, "Plex connections are off"));
}

}  // namespace

Result<std::vector<plexsync::PlexConnection>> PlexOff::connections(const Context&) {
  return off();
}

// Removing a connection isn't counted as already done: the caller gets the failure, as for a read.
Status PlexOff::disconnect(const Context&, int64_t) {
  return off();
}

Result<plexsync::PlexSignIn> PlexOff::start_sign_in(const Context&, const plexsync::Requester&) {
  return off();
}

Result<plexsync::PlexSignIn> PlexOff::sign_in_status(const Context&, const plexsync::Requester&,
                                                     const std::string&) {
  return off();
}

// The one method here that takes no Context; it is refused like the others.
Status PlexOff::cancel_sign_in(const plexsync::Requester&, const std::string&) {
  return off();
}

Result<plexsync::PlexConnection> PlexOff::connect(const Context&, const plexsync::Requester&,
                                                  const std::string&, const std::string&,
                                                  const std::string&) {
  return off();
}

Result<plexsync::Generational<plexsync::PlexPerson>> PlexOff::people(const Context&, int64_t) {
  return off();
}

Result<plexsync::Generational<plexsync::PlexSection>> PlexOff::libraries(const Context&, int64_t) {
  return off();
}

Result<plexsync::PlexConnection> PlexOff::save_links(const Context&, int64_t,
                                                     const plexsync::PlexLinks&) {
  return off();
}

Result<plexsync::PlexPreview> PlexOff::start_preview_for(const Context&, int64_t,
                                                         const plexsync::Requester&) {
  return off();
}

Result<plexsync::PlexPreview> PlexOff::get_preview(const Context&, int64_t, const std::string&) {
  return off();
}

Result<plexsync::PlexRun> PlexOff::start_run(const Context&, int64_t, const plexsync::Requester&,
                                             const plexsync::PlexRunStart&) {
  return off();
}

Result<plexsync::PlexRun> PlexOff::get_run(const Context&, int64_t, int64_t) {
  return off();
}

Result<plexsync::PlexRunPage> PlexOff::run_page(const Context&, int64_t, int64_t, int64_t) {
  return off();
}

Result<plexsync::PlexRun> PlexOff::cancel_run(const Context&, int64_t, int64_t) {
  return off();
}

Result<plexsync::PlexRun> PlexOff::retry_run(const Context&, int64_t, int64_t) {
  return off();
}

Result<plexsync::PlexConnection> PlexOff::set_sync_for(const Context&, int64_t,
                                                       const plexsync::Requester&, int64_t, bool) {
  return off();
}

Result<plexsync::Generational<plexsync::PlexExclusion>> PlexOff::exclusions(const Context&,
                                                                            int64_t) {
  return off();
}

Result<plexsync::Generational<plexsync::PlexExclusion>> PlexOff::save_exclusions(
    const Context&, int64_t, int64_t, const std::vector<plexsync::PlexExclusion>&) {
  return off();
}

Result<plexsync::PlexUndoPreview> PlexOff::preview_undo(const Context&, int64_t, int64_t,
                                                        const plexsync::Requester&) {
  return off();
}

Result<plexsync::PlexUndoResult> PlexOff::undo(const Context&, int64_t, int64_t,
                                               const plexsync::Requester&, const std::string&) {
  return off();
}

Result<plexsync::PlexConnection> PlexOff::rebaseline(const Context&, int64_t, int64_t) {
  return off();
}

Result<plexsync::PlexSending> PlexOff::sending(const Context&, int64_t) {
  return off();
}

Result<plexsync::PlexSending> PlexOff::set_sending(
    const Context&, int64_t, const plexsync::Requester&, int64_t,
    const std::vector<plexsync::PlexSendingSwitch>&) {
  return off();
}

// The answer is a failure and not the number 0, so a caller can tell that Plex is off.
Result<int64_t> PlexOff::retry_sending(const Context&, int64_t, const std::vector<int64_t>&) {
  return off();
}

// The empty braces give each member its default, and the person's id isn't looked at, so the
// answer is the same for everyone. Returning off() here would turn this plain read into an error
// for its caller.
Result<plexsync::MyPlexSending> PlexOff::my_sending(const Context&, int64_t) {
  return plexsync::MyPlexSending{};
}

// Refused whichever way the switch points: turning sending off fails as well as turning it on.
Result<plexsync::MyPlexSending> PlexOff::set_my_sending(const Context&, int64_t, bool) {
  return off();
}

Result<plexsync::PlexSendCheck> PlexOff::start_send_check(const Context&, int64_t,
                                                          const plexsync::Requester&,
                                                          const std::vector<int64_t>&) {
  return off();
}

Result<plexsync::PlexSendCheck> PlexOff::get_send_check(const Context&, int64_t,
                                                        const std::string&) {
  return off();
}

Result<int64_t> PlexOff::send_checked(const Context&, int64_t, const plexsync::Requester&,
                                      const std::string&) {
  return off();
}

// The history routes settle whose history is meant before they call this, so a caller without a
// sign-in or the needed admin's rights gets that error and not the 404.
Result<plexsync::PlexHistoryList> PlexOff::history(const Context&, int64_t, int64_t, int64_t) {
  return off();
}

Status PlexOff::delete_history(const Context&, int64_t, int64_t) {
  return off();
}

// Deletes nothing and sets no cut-off.
Status PlexOff::clear_history(const Context&, int64_t) {
  return off();
}

}  // namespace vc::api
