#include "api/frame/request_states.h"

#include "api/frame/auth_guards.h"
#include "api/frame/viewer_link.h"

namespace vc::api {
namespace {

// The signed-in person as the requests see them; none without one.
std::optional<integrations::Person> signed_in(const Context& ctx) {
  auto user = current_user(ctx);
  if (!user) return std::nullopt;
  return integrations::Person{
      .id = user->id, .name = user->name, .admin = effective_admin(ctx, *user)};
}

}  // namespace

RequestState request_view(const integrations::RequestState& r) {
  return {.id = r.id,
          .status = r.status,
          .requested_by = r.requested_by,
          .mine = r.mine,
          .seasons = r.seasons,
          .note = r.note,
          .created_at = r.created_at};
}

void lay_state(Requestable& title, const integrations::TitleState& state) {
  title.state = state.state;
  if (state.movie_id != 0) title.movie_id = state.movie_id;
  if (state.show_id != 0) title.show_id = state.show_id;
  if (state.request) title.request = request_view(*state.request);
}

void requestable_state(const Context& ctx, const db::RequestQueries& q,
                       integrations::TitleRequests& service, const integrations::Person& person,
                       Requestable& title) {
  lay_state(title,
            integrations::title_state(ctx, q, service, person, title.media_type, title.tmdb_id));
}

void library_state(const Context& ctx, const db::RequestQueries& q, Requestable& title) {
  const integrations::TitleState s =
      integrations::library_state(ctx, q, title.media_type, title.tmdb_id);
  if (s.state == "available") lay_state(title, s);
}

std::map<int64_t, RequestState> season_requests(const Context& ctx,
                                                integrations::TitleRequests& requests,
                                                int64_t show_tmdb_id) {
  std::map<int64_t, RequestState> out;
  const auto person = signed_in(ctx);
  if (!person) return out;
  for (const auto& [season, r] :
       integrations::season_requests(ctx, requests, *person, show_tmdb_id))
    out.emplace(season, request_view(r));
  return out;
}

void collection_requests(const Context& ctx, integrations::TitleRequests& requests,
                         std::vector<Requestable>& items) {
  const auto person = signed_in(ctx);
  if (!person) return;
  for (Requestable& item : items) {
    integrations::TitleState s{.state = item.state};
    integrations::take_request(s, requests.for_media(ctx, *person, item.media_type, item.tmdb_id));
    item.state = s.state;
    if (s.request) item.request = request_view(*s.request);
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
