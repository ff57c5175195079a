// The sign-in routes: first-run set-up, password sign-in and confirmation,
// sign-out, the signed-in devices list, ending a session and the own
// password change.
#pragma once

#include <memory>

#include "base/log.h"

namespace vc::auth {
class Service;
}
namespace vc::events {
class Bus;
}

namespace vc::api {

struct AuthDeps {
  std::shared_ptr<auth::Service> service;  // absent: 503 "auth not configured"
  events::Bus* bus = nullptr;              // absent: sign-in changes are not announced
  log::Logger log = log::default_logger();
};

}  // namespace vc::api
