/*
 * Answers the recorder's interfaces with fixed results. No method reads its arguments or keeps
 * state, so calls may come in any order and repeat freely. Requests for recording work end in the
 * shared failure from off(), while questions that have a truthful "none" succeed with an empty
 * value, so their callers can carry on without a recorder.
 */
#include "api/frame/recordings_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

// The deduced type is that of fail(), which converts to Status and to each Result<T> below, so one
// function serves both. Being auto, it has to be defined before its first use.
auto off() {
  return fail(unavailable("Live TV recording is unavailable"));
}

}  // namespace

// Carries the reason as an error, where available() gives only false.
Status RecordingsOff::usable() const {
  return off();
}

bool RecordingsOff::available(const Context&) const {
  return false;
}

// The owner is not looked at, so an admin gets false as well.
bool RecordingsOff::allowed(const Context&, const dvr::Owner&) const {
  return false;
}

std::vector<int64_t> RecordingsOff::recording_libraries(const Context&) const {
  return {};
}

// Succeeds because no library ids are stored here that would need changing; a failure would make
// the move look broken to its caller.
Status RecordingsOff::library_moved(const Context&, int64_t, int64_t) {
  return ok();
}

// The map stays empty whatever ids are passed, so a caller has to cope with an id that has no
// entry.
Result<std::map<int64_t, dvr::Provenance>> RecordingsOff::metadata(const Context&,
                                                                   std::span<const int64_t>) const {
  return std::map<int64_t, dvr::Provenance>{};
}

Result<dvr::RecordingSource> RecordingsOff::source(const Context&, std::string_view) {
  return off();
}

Status RecordingsOff::report_progress(const Context&, int64_t, std::string_view, int64_t,
                                      std::optional<int64_t>) {
  return off();
}

// Without a recorder no library file is a recording's.
Result<std::string> RecordingsOff::recording_of_file(const Context&, int64_t) const {
  // The one failure not made by off(): recording_error turns this sentinel into a 404, so a caller
  // can tell "not a recording" from "no recorder".
  return fail(dvr::kRecordingNotFound);
}

Result<dvr::ViewerProgress> RecordingsOff::progress(const Context&, int64_t,
                                                    std::string_view) const {
  return off();
}

// An empty success, not a refusal: none of the given paths belongs to a recording.
Result<std::vector<dvr::OwnedRecording>> RecordingsOff::owned_paths(const Context&,
                                                                    std::span<const std::string>) {
  return std::vector<dvr::OwnedRecording>{};
}

// Removes nothing from disk and reports a default-constructed result, since the return type has no
// room for an error.
dvr::DeletedRecordings RecordingsOff::delete_paths(const Context&, std::span<const std::string>,
                                                   bool) {
  return {};
}

Result<dvr::Settings> RecordingsOff::settings(const Context&) const {
  return off();
}

Status RecordingsOff::set_settings(const Context&, dvr::Settings) {
  return off();
}

// Fails with the unavailable text and not with kRecordingPermission, so the person is not told
// that a right is lacking.
Status RecordingsOff::permit(const Context&, const dvr::Owner&) const {
  return off();
}

Result<dvr::Recording> RecordingsOff::get(const Context&, std::string_view,
                                          const dvr::Owner&) const {
  return off();
}

Result<dvr::Recording> RecordingsOff::create_recording(const Context&, const dvr::Owner&,
                                                       const dvr::CreateRequest&) {
  return off();
}

Result<dvr::Recording> RecordingsOff::manual(const Context&, const dvr::Owner&,
                                             const dvr::ManualRequest&) {
  return off();
}

Result<dvr::Recording> RecordingsOff::update(const Context&, std::string_view, const dvr::Owner&,
                                             const dvr::UpdateRequest&) {
  return off();
}

Status RecordingsOff::cancel(const Context&, std::string_view, const dvr::Owner&) {
  return off();
}

Result<dvr::RecordingRule> RecordingsOff::rule(const Context&, std::string_view,
                                               const dvr::Owner&) const {
  return off();
}

Result<dvr::RecordingRule> RecordingsOff::update_rule(const Context&, std::string_view,
                                                      const dvr::Owner&,
                                                      const dvr::UpdateRuleRequest&) {
  return off();
}

Status RecordingsOff::delete_rule(const Context&, std::string_view, const dvr::Owner&) {
  return off();
}

Result<dvr::Recordings> RecordingsOff::list(const Context&, std::string_view, std::string_view,
                                            const dvr::Owner&) const {
  return off();
}

// Succeeds with no marks, whereas list() above fails: a listing can still be shown without marks,
// but there are no recordings to list.
Result<std::map<std::string, dvr::RecordingMark>> RecordingsOff::marks(
    const Context&, const std::vector<std::string>&, const dvr::Owner&) const {
  return std::map<std::string, dvr::RecordingMark>{};
}

// The recordings passed in are left as they were.
Status RecordingsOff::viewer_facts(const Context&, int64_t, std::vector<dvr::Recording>&) const {
  return off();
}

Status RecordingsOff::delete_recording(const Context&, std::string_view, bool) {
  return off();
}

}  // namespace vc::api
