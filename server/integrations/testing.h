// Test support: the integrations service's dependencies as the tests make
// them (a fixed secret box, no log, the apps' own client); a test sets what
// else it needs (settings, rescans) before Service::create.
#pragma once

#include "integrations/service.h"
#include "settings/secrets.h"

namespace vc::integrations::testing {

inline Service::Deps deps(Service::Statements queries, Clock& clock) {
  return {.queries = queries,
          .box = settings::SecretBox::from_key(settings::SecretBox::Key{}),
          .clock = clock,
          .log = log::Logger(nullptr),
          .http = nullptr};
}

}  // namespace vc::integrations::testing
