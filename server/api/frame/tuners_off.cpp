/*
 * Answers for live TV on a server that has none: calls that would return or change tuner data fail
 * with the one error built by off(), while the access rule, the viewing check and the setup check
 * give plain negative answers.
 */
#include "api/frame/tuners_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

// The error converts to Status and to each Result type used below, so one helper serves them all.
auto off() {
  return fail(unavailable("Live TV is unavailable"));
}

}  // namespace

Status TunersOff::available() const {
  return off();
}

Result<std::vector<livetv::Source>> TunersOff::sources(const Context&) const {
  return off();
}

Result<std::vector<livetv::Channel>> TunersOff::channels(const Context&, bool) const {
  return off();
}

std::string TunersOff::access(const Context&) const {
  return "none";
}

// This is a successful false, not an error, so a caller sees a refusal and not a failed check. The
// admin flag is ignored, so admins get the same answer.
Result<bool> TunersOff::allows(const Context&, bool, const access::Viewer&) const {
  return false;
}

bool TunersOff::setup_complete(const Context&) const {
  return false;
}

Result<livetv::Inspection> TunersOff::inspect(const Context&, std::string_view) const {
  return off();
}

Result<livetv::Source> TunersOff::add(const Context&, std::string_view, std::string_view) {
  return off();
}

Result<livetv::Source> TunersOff::refresh(const Context&, std::string_view) {
  return off();
}

Result<livetv::Source> TunersOff::update(const Context&, std::string_view, std::string_view,
                                         std::string_view, bool) {
  return off();
}

Status TunersOff::remove(const Context&, std::string_view) {
  return off();
}

Status TunersOff::enable_channel(const Context&, std::string_view, bool) {
  return off();
}

Status TunersOff::set_access(const Context&, std::string_view) {
  return off();
}

}  // namespace vc::api
