// The account service reads: the signed-in account, its servers, the people
// of its Home and those it shares with, the switch to a Home member, the
// owner device's server token, and the server's history inventory. Each
// reply is checked whole and fails as "invalid_response" rather than be
// read in part.
#include <set>

#include "base/text.h"
#include "plex/client.h"
#include "plex/wire.h"
#include "plex/xml.h"

namespace vc::plex {
namespace {

vc::Error bad() {
  return failure("invalid_response");
}

bool contains_capability(std::string_view list, std::string_view word) {
  while (true) {
    auto comma = list.find(',');
    if (trim(list.substr(0, comma)) == word) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<Account> Client::account(const Context& ctx) const {
  auto v = TRY(get(ctx, "/api/v2/user", {}));
  if (!v.is_object()) return fail(bad());
  const auto& o = v.get_object();
  Account a;
  const auto* id = wire::member(o, "id");
  if (!id || !(id->is_int64() || id->is_uint64())) return fail(bad());
  auto n = wire::integer(*id);
  if (!n || *n <= 0) return fail(bad());
  a.id = *n;
  a.uuid = wire::text(o, "uuid").value_or("");
  a.title = wire::text(o, "title").value_or("");
  auto home_admin = wire::flag(o, "homeAdmin");
  auto restricted = wire::flag(o, "restricted");
  if (!home_admin || !restricted) return fail(bad());
  a.home_admin = *home_admin;
  a.restricted = *restricted;
  if (const auto* sub = wire::member(o, "subscription"); sub && sub->is_object())
    a.subscription_active = wire::flag(sub->get_object(), "active").value_or(false);
  return a;
}

Result<std::vector<Resource>> Client::resources(const Context& ctx) const {
  auto v = TRY(get(ctx, "/api/v2/resources",
                   {{"includeHttps", {"1"}}, {"includeIPv6", {"1"}}, {"includeRelay", {"1"}}}));
  if (!v.is_array()) return fail(bad());
  std::vector<Resource> out;
  std::set<std::string> seen;
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) return fail(bad());
    const auto& o = e.get_object();
    if (!contains_capability(wire::text(o, "provides").value_or(""), "server")) continue;
    Resource r;
    r.machine_identifier = wire::text(o, "clientIdentifier").value_or("");
    if (!valid_machine_identifier(r.machine_identifier) ||
        !seen.insert(r.machine_identifier).second)
      return fail(bad());
    r.name = wire::text(o, "name").value_or("");
    auto owned = wire::flag(o, "owned");
    if (!owned) return fail(bad());
    r.owned = *owned;
    r.product_version = wire::text(o, "productVersion").value_or("");
    r.credential = Credential(wire::text(o, "accessToken").value_or(""));
    if (const auto* conns = wire::member(o, "connections")) {
      if (!conns->is_array()) return fail(bad());
      for (const auto& c : conns->get_array()) {
        if (!c.is_object()) return fail(bad());
        ResourceConnection rc;
        rc.uri = wire::text(c.get_object(), "uri").value_or("");
        rc.local = wire::flag(c.get_object(), "local").value_or(false);
        rc.relay = wire::flag(c.get_object(), "relay").value_or(false);
        r.connections.push_back(std::move(rc));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<HomeUser>> Client::auth_users(const Context& ctx, std::string_view path) const {
  auto body = TRY(Do(ctx, "GET", path, {}, std::nullopt));
  auto c = TRY(wire::legacy_container(body));
  std::vector<HomeUser> out;
  std::set<int64_t> seen;
  for (const auto& o : c.list("User")) {
    HomeUser u;
    auto id = wire::integer(o, "id");
    if (!id || *id < 1 || !seen.insert(*id).second) return fail(bad());
    u.id = *id;
    u.title = wire::text(o, "title").value_or("");
    auto home = wire::flag(o, "home"), admin = wire::flag(o, "admin"),
         guest = wire::flag(o, "guest"), prot = wire::flag(o, "protected"),
         restricted = wire::flag(o, "restricted");
    if (!home || !admin || !guest || !prot || !restricted) return fail(bad());
    u.home = *home;
    u.admin = *admin;
    u.guest = *guest;
    u.is_protected = *prot;
    u.restricted = *restricted;
    u.has_login = !trim(wire::text(o, "username").value_or("")).empty() ||
                  !trim(wire::text(o, "email").value_or("")).empty();
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::map<int64_t, std::vector<std::string>>> Client::shared_servers(
    const Context& ctx, std::string_view machine_identifier) const {
  auto body =
      TRY(Do(ctx, "GET", "/api/servers/" + std::string(machine_identifier) + "/shared_servers", {},
             std::nullopt));
  auto c = TRY(wire::legacy_container(body));
  std::map<int64_t, std::vector<std::string>> out;
  for (const auto& o : c.list("SharedServer")) {
    auto id = wire::integer(o, "userID");
    if (!id) return fail(bad());
    out[*id].push_back(wire::text(o, "accessToken").value_or(""));
  }
  return out;
}

Result<std::vector<int64_t>> Client::shared_server_users(
    const Context& ctx, std::string_view machine_identifier) const {
  if (!valid_machine_identifier(machine_identifier)) return fail(failure("invalid_identity"));
  auto all = TRY(shared_servers(ctx, machine_identifier));
  std::vector<int64_t> out;
  for (const auto& [id, tokens] : all)
    if (id > 0 && tokens.size() == 1 && !tokens[0].empty()) out.push_back(id);
  return out;
}

Result<Credential> Client::shared_user_credential(const Context& ctx,
                                                  std::string_view machine_identifier,
                                                  int64_t user_id) const {
  if (!valid_machine_identifier(machine_identifier) || user_id <= 0)
    return fail(failure("invalid_identity"));
  auto all = TRY(shared_servers(ctx, machine_identifier));
  auto it = all.find(user_id);
  if (it == all.end() || it->second.size() != 1 || it->second[0].empty())
    return fail(failure("user_access_unavailable"));
  return Credential(it->second[0]);
}

Result<Credential> Client::switch_home_user(const Context& ctx, int64_t user_id,
                                            std::string_view pin) const {
  if (user_id <= 0 || pin.size() > 32) return fail(failure("invalid_identity"));
  Query q;
  if (!pin.empty()) q["pin"] = {std::string(pin)};
  auto body = TRY(
      Do(ctx, "POST", "/api/home/users/" + std::to_string(user_id) + "/switch", q, std::nullopt));
  const std::string_view t = trim(body);
  std::optional<int64_t> id;
  std::string token;
  if (!t.empty() && t[0] == '<') {
    auto root = xml::parse(t);
    if (!root || to_lower_ascii(root->name) != "user") return fail(bad());
    if (const auto* a = root->attr("id")) id = wire::integer(json::value(*a));
    if (const auto* a = root->attr("authenticationToken")) token = *a;
  } else {
    auto v = json::parse(t);
    if (!v || !v->is_object()) return fail(bad());
    id = wire::integer(v->get_object(), "id");
    token = wire::text(v->get_object(), "authenticationToken").value_or("");
  }
  if (!id || *id != user_id) return fail(failure("identity_mismatch"));
  if (token.empty()) return fail(failure("user_access_unavailable"));
  return Credential(std::move(token));
}

Result<Credential> Client::owner_device_credential(const Context& ctx, const Account& account,
                                                   const Resource& server) const {
  if (account.id <= 0 || account.restricted || !server.owned ||
      !valid_machine_identifier(server.machine_identifier))
    return fail(failure("invalid_identity"));
  if (!has_token()) return fail(failure("invalid_credentials"));
  auto v = TRY(get(ctx, "/api/v2/devices", {}));
  if (!v.is_array()) return fail(bad());
  const json::object* found = nullptr;
  int matches = 0;
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) return fail(bad());
    if (wire::text(e.get_object(), "clientIdentifier").value_or("") != server.machine_identifier)
      continue;
    ++matches;
    found = &e.get_object();
  }
  if (matches != 1 || wire::text(*found, "product").value_or("") != "Plex Media Server")
    return fail(failure("owner_device_access_unavailable"));
  std::string token = wire::text(*found, "token").value_or("");
  if (trim(token).empty() || token.find_first_of("\r\n") != std::string::npos)
    return fail(failure("owner_device_access_unavailable"));
  return Credential(std::move(token));
}

Result<std::vector<HistoryAccount>> Client::history_accounts(const Context& ctx) const {
  auto body = TRY(Do(ctx, "GET", "/accounts", {}, std::nullopt));
  auto c = TRY(wire::legacy_container(body));
  const auto& entries = c.list("Account");
  auto size = wire::integer(c.attrs, "size");
  if (!size || *size != static_cast<int64_t>(entries.size())) return fail(bad());
  std::vector<HistoryAccount> out;
  for (const auto& o : entries) {
    const auto* id = wire::member(o, "id");
    if (!id) return fail(bad());
    std::string text;
    if (id->is_string())
      text = std::string(id->get_string());
    else if (id->is_int64() || id->is_uint64())
      text = json::serialize(*id);
    else
      return fail(bad());
    if (text != "0" && !positive_id(text)) return fail(bad());
    out.push_back({*parse_int(text), wire::text(o, "key").value_or("")});
  }
  if (!valid_history_inventory(out)) return fail(bad());
  return out;
}

bool valid_history_inventory(const std::vector<HistoryAccount>& inventory) {
  std::set<int64_t> seen;
  for (const auto& a : inventory) {
    if (a.id < 0 || !seen.insert(a.id).second) return false;
    if (a.key != "/accounts/" + std::to_string(a.id)) return false;
  }
  return true;
}

Result<HistoryIdentity> resolve_history_identity(const Account& account, const Resource& server,
                                                 int64_t plex_user_id,
                                                 const std::vector<HistoryAccount>& inventory) {
  if (account.id <= 0 || plex_user_id <= 0 || !server.owned ||
      !valid_machine_identifier(server.machine_identifier))
    return fail(failure("invalid_identity"));
  if (!valid_history_inventory(inventory)) return fail(failure("invalid_history_inventory"));
  HistoryIdentity h{plex_user_id, 0, server.machine_identifier, ""};
  if (plex_user_id == account.id) {
    h.pms_account_id = 1;
    h.rule = "maintained_owner_rule_and_pms_inventory";
  } else {
    if (plex_user_id == 1) return fail(failure("invalid_identity"));
    h.pms_account_id = plex_user_id;
    h.rule = "maintained_user_rule_and_pms_inventory";
  }
  for (const auto& a : inventory)
    if (a.id == h.pms_account_id) return h;
  return fail(failure("history_account_unavailable"));
}

}  // namespace vc::plex
