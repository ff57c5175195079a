#include "api/settings/system_routes.h"

#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "base/text.h"
#include "db/damage.h"
#include "memo/memo.h"
#include "netguard/guard.h"
#include "netguard/server_addresses.h"
#include "platform/os.h"
#include "settings/store.h"

namespace vc::api {
namespace {

// A failure to read the server's identity or its accounts is the server's
// fault, whatever its kind: it answers 500.
template <class T>
Result<T> server_fault(Result<T> r, std::string_view what) {
  if (!r) return fail(std::move(r).error().wrap(what).with_kind(ErrorKind::Internal));
  return r;
}

// The answers of /api/server, one for each host passkeys are asked about.
// Apps and pages ask it often and it reads storage (the accounts, the
// passkeys), so an answer is kept while no request that may change state
// has begun since it was read, and for a second at most, for changes made
// outside the server's requests (another process adding an account).
class KeptServerInfo {
 public:
  KeptServerInfo(const Router& router, Clock& clock)
      : router_(router), kept_(std::chrono::seconds(1), 16, clock) {}

  std::shared_ptr<const ServerInfo> get(const std::string& passkey_host) const {
    auto k = kept_.get(passkey_host);
    if (!k || k->writes != router_.writes().begun) return nullptr;
    return k->info;
  }
  // Taken before the answer is read.
  Router::Writes writes() const { return router_.writes(); }
  void keep(const std::string& passkey_host, Router::Writes before, const ServerInfo& info) {
    if (before.begun != before.ended) return;  // a change may have been half done
    kept_.set(passkey_host, {before.begun, std::make_shared<const ServerInfo>(info)});
  }

 private:
  struct Kept {
    uint64_t writes = 0;
    std::shared_ptr<const ServerInfo> info;
  };
  const Router& router_;
  mutable memo::Map<std::string, Kept> kept_;
};

}  // namespace

void register_system(Api& api, const SystemDeps& d) {
  api.op<NoInput, Health>({.method = "GET",
                           .path = "/api/health",
                           .id = "getHealth",
                           .summary = "Health check",
                           .tags = {"system"},
                           .access = Access::Public,
                           .on_io_thread = true},
                          [d](Call&, const NoInput&) -> Result<Health> {
                            Health h;
                            h.version = d.version;
                            h.time = d.clock.now().utc();
                            h.tmdb_configured = d.tmdb_configured();
                            if (d.disk_full()) {
                              h.disk_full = true;
                              h.warning = std::string(kDiskFullDetail);
                            }
                            // The graver of the two: space can be freed,
                            // a damaged file only restored.
                            if (d.database_damaged()) {
                              h.database_damaged = true;
                              h.warning = std::string(db::kDamagedSentence);
                            }
                            return h;
                          });

  auto kept = std::make_shared<KeptServerInfo>(api.router(), d.clock);
  api.op<NoInput, ServerInfo>(
      {.method = "GET",
       .path = "/api/server",
       .id = "getServer",
       .summary = "Which server this is",
       .description = "No sign-in needed. Apps call it when a server is found on the network or "
                      "typed in, to show its name and check its API level.",
       .tags = {"system"},
       .access = Access::Public,
       .cast = true,
       // A kept answer is written at once; the first one, and the first after
       // a change, is read by a worker.
       .on_io_thread = true,
       .io_ready =
           [kept, net = d.net](const Request& req) {
             const std::optional<netguard::Info> facts = net->facts(req);
             return kept->get(netguard::passkey_host(facts ? &*facts : nullptr, net.get(), req)) !=
                    nullptr;
           }},
      [d, kept](Call& call, const NoInput&) -> Result<ServerInfo> {
        const Context& ctx = call.ctx();
        const std::string host = netguard::passkey_host(ctx, d.net.get(), call.request());
        if (auto k = kept->get(host)) return *k;
        const Router::Writes before = kept->writes();
        ServerInfo s;
        s.platform = std::string(platform::kOSName);
        s.host = d.host;
        s.version = d.version;
        s.api_level = kApiLevel;
        s.install = d.install_kind();
        s.id = TRY(server_fault(d.settings.server_id(ctx), "server id"));
        s.name = d.settings.server_name(ctx);
        s.setup_required = TRY(server_fault(d.auth->setup_required(ctx), "count users"));
        if (std::string p = d.challenge->active_provider(); !p.empty()) {
          s.turnstile = true;
          s.challenge = p;
          s.challenge_site_key = d.challenge->active_site_key();
        }
        s.passkeys = d.auth->site_has_passkeys(ctx, host);
        s.restore_keys = !d.auth->restore_keys_off();
        if (d.cast_app_id) {
          s.casting = true;
          s.cast_app_id = *d.cast_app_id;
        }
        kept->keep(host, before, s);
        return s;
      });
}

}  // namespace vc::api
