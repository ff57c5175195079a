// The server's announcement on the local network: one DNS-SD service,
// "_vellumcast._tcp", under the server's name, answered by our own
// responder. Settings renames it when the server's name changes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "discovery/responder.h"

namespace vc::discovery {

// The instance name for a server name: dots become spaces, ends trimmed,
// "VellumCast" when nothing is left, at most 63 bytes cut at a character.
std::string instance_name(std::string_view server_name);

struct Info {
  std::string id;  // the server's id, 32 lower-case hex characters
  std::string name;
  std::string version;
  int api_level = 0;
  uint16_t port = 0;
};

// The service for an announcement: host "vellumcast-" and the id's first
// eight characters, TXT exactly path, id, version and api.
Service service_for(const Info& info);

class Advertiser {
 public:
  // options: the responder's (tests give a loopback setup).
  static Result<std::unique_ptr<Advertiser>> New(Info info, log::Logger log,
                                                 Responder::Options options = {});

  // Answers until ctx ends, then says goodbye.
  void run(const Context& ctx);
  // Moves the announcement to the instance name of server_name (nothing when
  // that name is the current one).
  void rename(const std::string& server_name);
  std::string instance() const;
  // The UDP port the responder listens on.
  uint16_t port() const { return responder_->port(); }
  uint16_t port6() const { return responder_->port6(); }

 private:
  Advertiser(Info info, log::Logger log, std::unique_ptr<Responder> r)
      : info_(std::move(info)), log_(std::move(log)), responder_(std::move(r)) {}

  std::mutex mu_;  // serialises renames
  Info info_;      // guarded by mu_
  log::Logger log_;
  std::unique_ptr<Responder> responder_;
};

}  // namespace vc::discovery
