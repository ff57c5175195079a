/*
 * Joins the owner account, the Home list and the invited users by Plex user id and builds one
 * record for each id. The lists each propose a kind: a single agreed kind leads on to status and
 * access, while a disagreement leaves the person unavailable and without a kind. A history account
 * is looked up only for people who got a kind.
 */
#include "plexsync/people.h"

#include <algorithm>
#include <map>
#include <set>

namespace vc::plexsync {

std::vector<PlexPerson> discover_people(const plex::Account& owner,
                                        const std::vector<int64_t>& shared_users,
                                        const PeopleInputs& in) {
  std::map<int64_t, const plex::HomeUser*> home, invited;
  // emplace keeps the first entry when an id repeats. The maps hold pointers into in, so they are
  // valid only during this call.
  for (const auto& u : in.home) home.emplace(u.id, &u);
  for (const auto& u : in.invited) invited.emplace(u.id, &u);
  const std::set<int64_t> shared(shared_users.begin(), shared_users.end());
  std::set<int64_t> ids{owner.id};
  for (const auto& [id, u] : home) ids.insert(id);
  for (const auto& [id, u] : invited) ids.insert(id);

  std::vector<PlexPerson> out;
  for (int64_t id : ids) {
    PlexPerson p;
    p.plex_user_id = id;
    const plex::HomeUser* h = home.contains(id) ? home[id] : nullptr;
    const plex::HomeUser* v = invited.contains(id) ? invited[id] : nullptr;
    // The owner's title is reached only for the owner, since other ids come from one of the two
    // lists.
    p.title = h ? h->title : v ? v->title : owner.title;

    std::set<std::string> kinds;
    if (id == owner.id) kinds.insert("owner");
    // A Home admin with another id than the owner proposes "owner", which the check on id below
    // turns into a conflict.
    if (h && id != owner.id && !h->guest)
      kinds.insert(h->admin ? "owner" : h->has_login ? "account" : "managed");
    if (v) {
      if (v->has_login || !v->home)
        kinds.insert("account");
      else if (!h)
        kinds.insert("managed");
    }

    if (h && h->guest) {
      p.status = "unavailable";
      p.reason = "guest";
    } else if (kinds.empty()) {
      p.status = "unavailable";
      p.reason = "unknown_kind";
    } else if (kinds.size() > 1 || (*kinds.begin() == "owner" && id != owner.id)) {
      p.status = "unavailable";
      p.reason = "conflicting_kind";
    } else {
      p.kind = *kinds.begin();
      if (p.kind == "owner") {
        p.status = "ready";
        p.access = "owner";
      } else if (p.kind == "account" && shared.contains(id)) {
        p.status = "ready";
        p.access = "shared";
      } else if (h) {
        if (h->is_protected) {
          p.status = "needs_pin";
          p.reason = "pin_protected";
        } else {
          p.status = "ready";
          p.access = "home";
        }
      } else if (p.kind == "managed") {
        p.status = "unavailable";
        p.reason = "not_in_home";
      } else {
        p.status = "needs_profile_authorization";
        p.reason = "no_server_credential";
      }
    }
    if (!p.kind.empty()) {
      if (auto hid = plex::resolve_history_identity(owner, in.server, id, in.history))
        p.history_account_id = hid->pms_account_id;
    }
    out.push_back(std::move(p));
  }
  // The set already gave ascending ids, so in effect this moves the owner to the front.
  std::stable_sort(out.begin(), out.end(), [](const PlexPerson& a, const PlexPerson& b) {
    const bool ao = a.kind == "owner", bo = b.kind == "owner";
    if (ao != bo) return ao;
    return a.plex_user_id < b.plex_user_id;
  });
  return out;
}

}  // namespace vc::plexsync
