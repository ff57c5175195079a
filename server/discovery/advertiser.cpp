/*
 * Turns the server's Info into a DNS-SD service and passes it to a Responder, which does the
 * network work. New builds the responder first, so an Advertiser never exists without one; run
 * then blocks in it while rename may come from another thread.
 */
#include "discovery/advertiser.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace vc::discovery {

std::string instance_name(std::string_view server_name) {
  std::string s(server_name);
  std::ranges::replace(s, '.', ' ');
  std::string out(trim(s));
  if (out.empty()) return "VellumCast";
  return std::string(truncate_utf8(out, dns::kMaxLabel));
}

Service service_for(const Info& info) {
  return {.instance = instance_name(info.name),
          .host = "vellumcast-" + info.id.substr(0, std::min<size_t>(8, info.id.size())),
          .port = info.port,
          .txt = {"path=/", "id=" + info.id, "version=" + info.version,
                  fmt::format("api={}", info.api_level)}};
}

Result<std::unique_ptr<Advertiser>> Advertiser::New(Info info, log::Logger log,
                                                    Responder::Options options) {
  options.log = log;
  // service_for reads info here, before the next line moves it away.
  auto r = TRY(Responder::create(std::move(options), service_for(info)));
  return std::unique_ptr<Advertiser>(new Advertiser(std::move(info), std::move(log), std::move(r)));
}

void Advertiser::run(const Context& ctx) {
  // Copied under the lock, which is dropped before the blocking run below; otherwise rename would
  // wait until the announcement ended.
  Service s;
  {
    std::lock_guard lock(mu_);
    s = service_for(info_);
  }
  log_.info("announcing on the local network",
            {{"service", s.instance + "." + s.type + ".local"}, {"port", int64_t{s.port}}});
  if (auto st = responder_->run(ctx); !st && !ctx.done())
    log_.warn("local network announcement stopped", {{"err", st.error()}});
}

void Advertiser::rename(const std::string& server_name) {
  std::lock_guard lock(mu_);
  const std::string next = instance_name(server_name);
  // Compares the derived names, so going from "Living.Room" to "Living Room" sends nothing.
  if (next == instance_name(info_.name)) return;
  info_.name = server_name;
  responder_->rename(next);
}

std::string Advertiser::instance() const {
  return responder_->instance();
}

}  // namespace vc::discovery
