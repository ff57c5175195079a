// People and Seerr: the link of an account to a Seerr user, what that
// user's permission bits let the person ask for, and the inbox's Seerr
// summary.
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "db/queries.h"
#include "integrations/service.h"

namespace vc::integrations {
namespace {

constexpr Duration kInboxWait = std::chrono::seconds(2);

// Seerr's address as people open it, when it is an absolute http(s) one:
// it is shown to admins as a link, so nothing else may pass.
bool web_address(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  return (u->scheme() == "http" || u->scheme() == "https") && !u->host().empty();
}

}  // namespace

Service::SeerrLink Service::seerr_user_of(const Context& ctx, const Conn& c,
                                          const Person& person) const {
  auto user = deps_.queries.get<db::UserQueries>().get_user(ctx, person.id);
  if (!user || !user->seerr_user_id || *user->seerr_user_id <= 0) return {};
  const int64_t id = *user->seerr_user_id;
  std::shared_lock lock(mu_);
  if (c.seerr_users.empty()) return {.id = id, .linked = true};
  for (const auto& u : c.seerr_users)
    if (u.id == id) return {.id = id, .user = u, .linked = true};
  return {.id = id};
}

SeerrAccess Service::seerr_access(const Context& ctx, const Person& person) const {
  auto c = seerr_conn();
  if (!c) return {};
  const SeerrLink link = seerr_user_of(ctx, *c, person);
  if (!link.linked) return {};
  if (!link.user) return {.linked = true, .movies = true, .shows = true};
  SeerrAccess out{.linked = true,
                  .movies = link.user->can_request("movie"),
                  .shows = link.user->can_request("tv")};
  out.needs_approval = (out.movies && !link.user->auto_approved("movie")) ||
                       (out.shows && !link.user->auto_approved("tv"));
  return out;
}

std::optional<SeerrInbox> Service::seerr_inbox(const Context& ctx) {
  auto c = seerr_conn();
  if (!c) return std::nullopt;
  std::string base;
  {
    std::shared_lock lock(mu_);
    base = c->seerr_address;
  }
  if (!web_address(base)) base = c->row.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  SeerrInbox out{.requests_url = base + "/requests?filter=pending"};
  CancelSource bounded(ctx, kInboxWait);
  if (auto counts = c->seerr->request_counts(bounded.context())) out.pending = counts->pending;
  return out;
}

Status Service::link_seerr_user(const Context& ctx, int64_t user_id,
                                std::optional<int64_t> seerr_user) {
  if (!seerr_user)
    return deps_.queries.get<db::UserQueries>().set_user_seerr_user(ctx, std::nullopt, user_id);
  const auto users = TRY(seerr_users(ctx));
  const bool known = std::any_of(users.begin(), users.end(),
                                 [&](const SeerrUser& u) { return u.id == *seerr_user; });
  if (!known) return fail(Error::invalid(fmt::format("Seerr has no user {}", *seerr_user)));
  return deps_.queries.get<db::UserQueries>().set_user_seerr_user(ctx, seerr_user, user_id);
}

}  // namespace vc::integrations
