/*
 * Ties the request's context to the integrations package's request states: it looks up the
 * signed-in person or the viewer there and passes them on. Where a person is needed and none is
 * signed in, the answer is an empty map or untouched items, not an error. The two list filters at
 * the end go by the viewer instead.
 */
#include "api/frame/request_states.h"

#include "api/frame/auth_guards.h"
#include "api/frame/viewer_link.h"

namespace vc::api {

std::optional<integrations::Person> request_person(const Context& ctx) {
  auto user = current_user(ctx);
  if (!user) return std::nullopt;
  // The admin flag comes from effective_admin(), so an admin who may not do admin work in this
  // request counts as an ordinary person.
  return integrations::Person{
      .id = user->id, .name = user->name, .admin = effective_admin(ctx, *user)};
}

void library_state(const Context& ctx, const db::RequestQueries& q, Requestable& title) {
  const integrations::TitleState s =
      integrations::library_state(ctx, q, title.media_type, title.tmdb_id);
  // Any other state found is dropped, and the title keeps its own.
  if (s.state == "available") lay_state(title, s);
}

std::map<int64_t, RequestState> season_requests(const Context& ctx,
                                                integrations::TitleRequests& requests,
                                                int64_t show_tmdb_id) {
  const auto person = request_person(ctx);
  if (!person) return {};
  return integrations::season_requests(ctx, requests, *person, show_tmdb_id);
}

void collection_requests(const Context& ctx, integrations::TitleRequests& requests,
                         std::vector<Requestable>& items) {
  const auto person = request_person(ctx);
  if (!person) return;
  for (Requestable& item : items) {
    // The item's present state goes in first, because s.state is copied back below whether or not
    // a request was found.
    integrations::TitleState s{.state = item.state};
    integrations::take_request(s, requests.for_media(ctx, *person, item.media_type, item.tmdb_id));
    item.state = s.state;
    if (s.request) item.request = std::move(s.request);
  }
}

Result<std::vector<Requestable>> requestables_for_viewer(const Context& ctx,
                                                         const db::RequestQueries& q,
                                                         std::vector<Requestable> items) {
  return integrations::titles_for_viewer(ctx, q, viewer_param(ctx), std::move(items));
}

Result<std::vector<integrations::Request>> requests_for_viewer(
    const Context& ctx, const db::RequestQueries& q, std::vector<integrations::Request> items) {
  return integrations::titles_for_viewer(ctx, q, viewer_param(ctx), std::move(items));
}

}  // namespace vc::api
