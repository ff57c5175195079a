// The people of a linked Plex server as an admin maps them: from the owner
// account, the Home list, the invited users, who holds a share of the
// server and the server's history inventory, one record per Plex user id
// with a kind, whether it can be linked (and why not) and the server
// account that records their plays. People are matched by Plex user id,
// never by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plex/client.h"
#include "plexsync/json_keys.h"

namespace vc::plexsync {

struct PlexPerson {
  int64_t plex_user_id = 0;
  std::string kind;  // "owner", "account", "managed"; empty when conflicting or none
  std::string title;
  std::string status;  // "ready", "needs_profile_authorization", "needs_pin", "unavailable"
  std::string reason;
  int64_t history_account_id = 0;
  int64_t linked_user_id = 0;
  // How the server is read as this person: "owner", "shared" or "home";
  // empty when not ready. Never in JSON.
  std::string access;
  static constexpr json::FieldOption json_options[] = {{"kind", json::kOmitEmpty},
                                                       {"reason", json::kOmitEmpty},
                                                       {"history_account_id", json::kOmitEmpty},
                                                       {"linked_user_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PlexPerson, (),
                      (plex_user_id, kind, title, status, reason, history_account_id,
                       linked_user_id))

struct PeopleInputs {
  plex::Resource server;
  std::vector<plex::HomeUser> home;
  std::vector<plex::HomeUser> invited;
  std::vector<plex::HistoryAccount> history;
};

// The owner first, then by ascending Plex user id.
std::vector<PlexPerson> discover_people(const plex::Account& owner,
                                        const std::vector<int64_t>& shared_users,
                                        const PeopleInputs& in);

}  // namespace vc::plexsync
