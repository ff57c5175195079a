#include "platform/service.h"

#include <pwd.h>
#include <unistd.h>

namespace vc::platform {

bool running_as_service() {
  return false;
}

Status run_service_dispatcher(const ServiceHandler&) {
  return fail(ErrorKind::Unsupported, "the process was not started by a service manager");
}

std::string service_account_name() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name)
    return pw.pw_name;
  return std::string(kServiceAccount);
}

}  // namespace vc::platform
