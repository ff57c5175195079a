/*
 * Stands in for the matcher on a server that doesn't run it, so the routes can be registered and
 * called in the same way either way. The methods that can report failure all return the same
 * error, built by one helper, and ignore their arguments. Route handlers ask usable() first and
 * stop on its error, so the other methods are a second line for callers that skip that question.
 * Nothing here holds state, so calls may come in any order.
 */
#include "api/ai/matching_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

// The one wording for every refusal here; a change to it reaches all the methods through
// not_running().
constexpr std::string_view kNotRunning = "matching is not running on this server";

// Builds a fresh Error per call, because each caller hands its own to fail().
Error not_running() {
  return unavailable(kNotRunning);
}

}  // namespace

Status MatchingOff::usable() const {
  return fail(not_running());
}
Result<matching::ChangePage> MatchingOff::changes(const Context&, int64_t, int64_t, int64_t) {
  return fail(not_running());
}
Result<matching::UndoResult> MatchingOff::undo_change(const Context&, int64_t, const auth::User&) {
  return fail(not_running());
}
Result<matching::UndoResult> MatchingOff::undo_run(const Context&, int64_t, const auth::User&) {
  return fail(not_running());
}
// Returns void, so it has no way to report that nothing ran; a caller must have asked usable()
// beforehand.
void MatchingOff::run_checks(int64_t) {}
Result<matching::CheckPage> MatchingOff::checks(const Context&, int64_t, int64_t, int64_t) {
  return fail(not_running());
}
Result<int64_t> MatchingOff::accept(const Context&, int64_t) {
  return fail(not_running());
}
Result<matching::Evidence> MatchingOff::evidence_for(const Context&, int64_t,
                                                     std::span<const int64_t>, std::string_view) {
  return fail(not_running());
}
Result<matching::ShowEpisodes> MatchingOff::tmdb_show_episodes(const Context&, int64_t) {
  return fail(not_running());
}
// Says false and not an error, which a caller reads as TMDB not being available through this
// service.
bool MatchingOff::tmdb_ready() const {
  return false;
}
Result<matching::Estimate> MatchingOff::estimate_run(const Context&, int64_t, std::string_view,
                                                     std::span<const int64_t>, const ai::Person&) {
  return fail(not_running());
}
Result<matching::Run> MatchingOff::start_run(const Context&, int64_t, std::string_view,
                                             std::span<const int64_t>, const auth::User&,
                                             const ai::Person&) {
  return fail(not_running());
}
Result<matching::Run> MatchingOff::stop(const Context&, int64_t) {
  return fail(not_running());
}
Result<std::optional<matching::Run>> MatchingOff::latest(const Context&, int64_t) {
  return fail(not_running());
}
Result<matching::Run> MatchingOff::dismiss(const Context&, int64_t) {
  return fail(not_running());
}
Result<matching::Run> MatchingOff::discard(const Context&, int64_t) {
  return fail(not_running());
}
Result<matching::Applied> MatchingOff::apply(const Context&, int64_t, bool, const auth::User&) {
  return fail(not_running());
}
Result<matching::Applied> MatchingOff::apply_ready(const Context&, int64_t, const auth::User&) {
  return fail(not_running());
}

}  // namespace vc::api
