/*
 * Stands in for the guide service by refusing at once: the calls that can carry an error hand back
 * the one built by off(), whatever their arguments. Nothing is read, stored or fetched, so there
 * is no state to guard and calls may come in any order. The two exceptions return plain values,
 * since their types have no room for an error.
 */
#include "api/guide/guide_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

// The return type is deduced because the same failure must convert both to Status and to each
// Result<T> below; naming one of them here would break the others.
auto off() {
  return fail(unavailable("Live TV listings are unavailable"));
}

}  // namespace

Status GuideOff::usable() const {
  return off();
}

Result<guide::ListingsStatus> GuideOff::status(const Context&) {
  return off();
}

Result<guide::Settings> GuideOff::settings(const Context&) {
  return off();
}

Status GuideOff::configure(const Context&, bool, bool, std::string_view) {
  return off();
}

Status GuideOff::set_channel_listings(const Context&, std::string_view, bool) {
  return off();
}

Status GuideOff::refresh_now(const Context&) {
  return off();
}

Result<guide::GuideState> GuideOff::state(const Context&) {
  return off();
}

Result<std::map<std::string, guide::ChannelInfo, std::less<>>> GuideOff::channels(
    const Context&) const {
  return off();
}

// A caller that asks first gets a plain false and can skip the listings without handling an error.
bool GuideOff::available(const Context&) const {
  return false;
}

Result<std::map<std::string, std::vector<livetv::Programme>, std::less<>>> GuideOff::window(
    const Context&, const std::vector<std::string>&, Time, Time) const {
  return off();
}

// Fails before touching the vector, so the caller's channels stay as they were passed.
Status GuideOff::decorate(const Context&, std::vector<livetv::Channel>&) const {
  return off();
}

Result<std::set<std::string, std::less<>>> GuideOff::favourites(const Context&, int64_t) const {
  return off();
}

Status GuideOff::set_favourite(const Context&, int64_t, std::string_view, bool) {
  return off();
}

Result<std::vector<guide::Hit>> GuideOff::search(const Context&, const std::vector<std::string>&,
                                                 std::string_view, int64_t) const {
  return off();
}

Result<std::vector<db::LiveTvReminder>> GuideOff::reminders(const Context&, int64_t) const {
  return off();
}

Result<db::LiveTvReminder> GuideOff::remind(const Context&, int64_t, std::string_view) {
  return off();
}

Status GuideOff::unremind(const Context&, int64_t, std::string_view) {
  return off();
}

Time GuideOff::now() const {
  return Time::now();
}

Result<guide::ArtFile> GuideOff::picture(const Context&, std::string_view) {
  return off();
}

}  // namespace vc::api
