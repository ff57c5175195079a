// What a delete through the apps settles afterwards, and who may delete:
// the item's open requests closed or trimmed, and Seerr's record of it
// cleared, so it can be asked for again.
#include <fmt/format.h>

#include <algorithm>

#include "db/queries.h"
#include "integrations/service.h"
#include "settings/store.h"

namespace vc::integrations {
namespace {

// Any other kind, such as a season or an episode, is handled through target.season alone.
bool whole(const DeleteTarget& t) {
  return t.kind == "movie" || t.kind == "show";
}

// {1, 3} becomes "[1,3]". close_requests calls this only with a list that still holds a season.
std::string seasons_text(const std::vector<int64_t>& seasons) {
  return fmt::format("[{}]", fmt::join(seasons, ","));
}

}  // namespace

std::string Service::delete_access(const Context& ctx) {
  // A missing store and a failed read both give the admins value, so neither of them widens who
  // may delete.
  if (deps_.settings == nullptr) return std::string(kAdmins);
  auto v = deps_.settings->get(ctx, kDeleteAccessKey, kAdmins);
  return std::string(v ? read_access(*v) : kAdmins);
}

Status Service::set_delete_access(const Context& ctx, std::string_view access) {
  // Checked before the store, so a wrong word is reported as invalid even when no settings store
  // is configured.
  if (access != kAdmins && access != kEveryone)
    return fail(Error::invalid("access is admins or everyone"));
  if (deps_.settings == nullptr) return fail(Error(ErrorKind::Unavailable, "no settings store"));
  return deps_.settings->set(ctx, kDeleteAccessKey, access);
}

// Returns how many requests changed, trimmed ones included. Failures are logged and skipped
// instead of returned, because delete_media calls this after an app has already deleted.
int64_t Service::close_requests(const Context& ctx, const Person& person,
                                const DeleteTarget& target) {
  const Statements& q = deps_.queries;
  // Shows, seasons and episodes are all looked up as "tv".
  const std::string_view media_type = target.kind == "movie" ? "movie" : "tv";
  auto rows = q.get<db::RequestQueries>().list_requests_for_media(ctx, media_type, target.tmdb_id);
  if (!rows) {
    deps_.log.warn("delete: requests", {{"err", rows.error().message()}});
    return 0;
  }
  const std::string note = person.name.empty() ? "Deleted from the library"
                                               : "Deleted from the library by " + person.name;
  int64_t closed = 0;
  for (const auto& row : *rows) {
    // A row with another status stays as it is, so a request cancelled earlier isn't cancelled or
    // announced again.
    if (row.status != "pending" && row.status != "approved" && row.status != "failed") continue;
    if (!whole(target)) {
      std::vector<int64_t> seasons = season_list(row.seasons);
      // A request that doesn't name this season is left alone.
      if (std::find(seasons.begin(), seasons.end(), target.season) == seasons.end()) continue;
      // Deleting season 2 turns a request for [1,2,3] into [1,3] and keeps its status. A request
      // for [2] alone ends up empty and goes on to be cancelled below.
      std::erase(seasons, target.season);
      if (!seasons.empty()) {
        if (auto st =
                q.get<db::RequestQueries>().set_request_seasons(ctx, seasons_text(seasons), row.id);
            !st) {
          deps_.log.warn("delete: request seasons",
                         {{"request", row.id}, {"err", st.error().message()}});
          continue;
        }
        announce(row.id, row.user_id, row.status);
        ++closed;
        continue;
      }
    }
    if (auto st = q.get<db::RequestQueries>().set_request_status(ctx, "cancelled", note,
                                                                 std::nullopt, row.id);
        !st) {
      deps_.log.warn("delete: request status",
                     {{"request", row.id}, {"err", st.error().message()}});
      continue;
    }
    announce(row.id, row.user_id, "cancelled");
    ++closed;
  }
  return closed;
}

// No value means there is no Seerr connection. Otherwise the result names the connection, and its
// error stays empty when the call worked. A failure here is reported but undoes nothing.
std::optional<SeerrDone> Service::tell_seerr(const Context& ctx, const Person& person,
                                             const DeleteTarget& target) {
  auto c = seerr_conn();
  if (!c) return std::nullopt;
  SeerrDone out{.connection = c->row.name};
  std::vector<int64_t> seasons;
  // The list stays empty for a whole movie or show and holds one season otherwise.
  if (!whole(target)) seasons.push_back(target.season);
  auto st = seerr_forget(ctx, target.kind == "movie" ? "movie" : "tv", target.tmdb_id, seasons);
  if (!st) {
    // The cause's own words, without the "seerr: " the step put before them.
    std::string_view text = st.error().message();
    if (text.starts_with("seerr: ")) text.remove_prefix(7);
    out.error = std::string(text);
    deps_.log.warn("delete: seerr not told", {{"by", person.name},
                                              {"item", target.title},
                                              {"integration", c->row.name},
                                              {"err", out.error}});
  }
  return out;
}

}  // namespace vc::integrations
