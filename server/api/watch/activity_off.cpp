/*
 * Answers for activity tracking without keeping any state. Methods behind the history lists and
 * the live view succeed with empty results, while the statistics, the user pages, stopping and
 * deleting fail with one shared message. Routes that call usable() first end there with that same
 * error.
 */
#include "api/watch/activity_off.h"

#include "api/frame/problem.h"

namespace vc::api {
namespace {

constexpr std::string_view kNoActivity = "activity is not available";

}  // namespace

Status ActivityOff::usable() const {
  return fail(unavailable(kNoActivity));
}
Status ActivityOff::terminate(const Context&, const std::string&, std::string) {
  return fail(unavailable(kNoActivity));
}
// Succeeds because the live route does not ask usable() first; it still reports the transcoder's
// load beside the empty list of plays.
activity::LiveView ActivityOff::live(int64_t, bool) const {
  return {};
}
Result<int64_t> ActivityOff::Delete(const Context&, std::span<const int64_t>,
                                    std::span<const int64_t>) {
  return fail(unavailable(kNoActivity));
}
Result<activity::Page> ActivityOff::history(const Context&, const activity::Filter&) const {
  return activity::Page{};
}
Result<std::vector<activity::HistoryRow>> ActivityOff::history_group(const Context&, int64_t,
                                                                     int64_t) const {
  return std::vector<activity::HistoryRow>{};
}
// Never calls the row function, which leaves the export with its header line.
Status ActivityOff::each(const Context&, activity::Filter, int64_t,
                         const std::function<Status(const activity::HistoryRow&)>&) const {
  return ok();
}
// Has to succeed: the history routes call it for limited viewers, and an error would replace their
// empty list.
Result<std::vector<int64_t>> ActivityOff::played_files(const Context&, int64_t) const {
  return std::vector<int64_t>{};
}
Result<activity::Cards> ActivityOff::cards(const Context&, const activity::StatsQuery&) const {
  return fail(unavailable(kNoActivity));
}
Result<activity::Series> ActivityOff::series(const Context&, const activity::SeriesQuery&) const {
  return fail(unavailable(kNoActivity));
}
Result<activity::Heatmap> ActivityOff::heatmap(const Context&, int, bool, int64_t,
                                               const std::optional<activity::Visible>&) const {
  return fail(unavailable(kNoActivity));
}
Result<std::vector<activity::UserSummary>> ActivityOff::users(const Context&) const {
  return fail(unavailable(kNoActivity));
}
Result<activity::UserDetail> ActivityOff::user_for(const Context&, int64_t,
                                                   const std::optional<activity::Visible>&) const {
  return fail(unavailable(kNoActivity));
}

}  // namespace vc::api
