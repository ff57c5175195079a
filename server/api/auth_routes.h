// The sign-in routes: first-run set-up, password sign-in and sign-out.
#pragma once

#include <memory>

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
};

}  // namespace vc::api
