/*
 * Answers the integrations interface when there is no app to talk to. Methods that return a Status
 * or a Result fail with kOff through the one helper off(), and the rest give an empty or closed
 * value, since their return types leave no room for an error. delete_media is the exception: it
 * carries the same error inside its result record. No argument is read and no state is kept, so
 * the calls may come in any order.
 */
#include "integrations/off.h"

namespace vc::integrations {
namespace {

// fail() gives a value that converts to Status and to each Result<T> used here, so one helper
// serves return types that differ; hence auto.
auto off() {
  return fail(Error(kOff));
}

}  // namespace

Status Off::available() const {
  return off();
}

std::vector<Connection> Off::list() const {
  return {};
}

std::optional<Connection> Off::get(int64_t) const {
  return std::nullopt;
}

Result<CheckResult> Off::check(const Context&, std::string_view, std::string_view,
                               std::string_view) const {
  return off();
}

Result<CheckResult> Off::check_saved(const Context&, int64_t, std::string_view,
                                     std::string_view) const {
  return off();
}

Result<Connection> Off::create_connection(const Context&, std::string_view,
                                          const ConnectionFields&) {
  return off();
}

Result<Connection> Off::update(const Context&, int64_t, const ConnectionFields&) {
  return off();
}

Status Off::remove(const Context&, int64_t) {
  return off();
}

Status Off::connect_webhook(const Context&, int64_t, std::string_view) {
  return off();
}

Result<std::vector<SeerrUser>> Off::seerr_users(const Context&) {
  return off();
}

Result<Details> Off::details(const Context&, int64_t) const {
  return off();
}

Admission Off::admit_webhook(int64_t, std::string_view) {
  return Admission::Unauthorized;
}

// An event has no connection to belong to, and a void method can't report that, so it is dropped.
void Off::handle_event(const Context&, int64_t, const apps::Event&) {}

Status Off::link_seerr_user(const Context&, int64_t, std::optional<int64_t>) {
  return off();
}

bool Off::seerr() const {
  return false;
}

SeerrAccess Off::seerr_access(const Context&, const Person&) const {
  return {};
}

std::pair<bool, bool> Off::takes_requests() const {
  return {false, false};
}

bool Off::has_arr() const {
  return false;
}

std::string Off::approval(const Context&) const {
  return std::string(kAdmins);
}

Status Off::set_approval(const Context&, std::string_view) {
  return off();
}

// Gives 0 where problems() fails with kOff, so a bare count can be shown without handling an
// error.
int64_t Off::open_problems(const Context&) const {
  return 0;
}

Result<std::vector<SeerrFound>> Off::seerr_search(const Context&, const Person&, std::string_view) {
  return off();
}

Result<SeerrFound> Off::seerr_lookup(const Context&, const Person&, std::string_view, int64_t) {
  return off();
}

Result<Asked> Off::ask(const Context&, const Person&, std::string_view, int64_t,
                       std::vector<int64_t>) {
  return off();
}

Result<std::vector<Request>> Off::mine(const Context&, const Person&) {
  return off();
}

Status Off::cancel(const Context&, const Person&, int64_t) {
  return off();
}

Result<std::vector<Request>> Off::open(const Context&, const Person&) {
  return off();
}

Result<std::vector<Problem>> Off::problems(const Context&) {
  return off();
}

std::optional<SeerrInbox> Off::seerr_inbox(const Context&) {
  return std::nullopt;
}

Result<Request> Off::decide(const Context&, const Person&, int64_t, bool, std::string_view) {
  return off();
}

Result<Problem> Off::report(const Context&, const Person&, std::string_view, int64_t, int64_t,
                            std::string_view, std::string_view) {
  return off();
}

Status Off::resolve(const Context&, const Person&, int64_t) {
  return off();
}

Status Off::search_missing(const Context&, int64_t, const std::vector<int64_t>&,
                           const LocalTitle&) {
  return off();
}

Status Off::set_monitored(const Context&, int64_t, const std::vector<int64_t>&, bool,
                          const LocalTitle&) {
  return off();
}

// An empty list, not an error, so code that merges requests into a title's state, such as
// take_request(), finds nothing to add.
std::vector<RequestState> Off::for_media(const Context&, const Person&, std::string_view, int64_t) {
  return {};
}

std::optional<MovieState> Off::movie(const Context&, const LocalTitle&) {
  return std::nullopt;
}

std::optional<SeriesState> Off::series(const Context&, const LocalTitle&) {
  return std::nullopt;
}

SeasonFlags Off::series_seasons(const LocalTitle&) const {
  return {};
}

std::string Off::delete_access(const Context&) {
  return std::string(kAdmins);
}

Status Off::set_delete_access(const Context&, std::string_view) {
  return off();
}

// A default DeletePreview: managed is false, no app is listed and every count is 0.
DeletePreview Off::preview_delete(const Context&, const DeleteTarget&) {
  return {};
}

// The error sits in the record beside an empty result, so a caller has to look at error before it
// reads result as a delete that found nothing.
MediaDeleted Off::delete_media(const Context&, const Person&, const DeleteTarget&,
                               const DeleteOptions&) {
  return {.error = Error(kOff)};
}

Result<ReplaceResult> Off::replace_file(const Context&, const Person&, const ReplaceTarget&) {
  return off();
}

}  // namespace vc::integrations
