// Compiled by ctest only (not part of any target): a service set made
// without a service the server always runs must not compile. Built as it
// is, it compiles; with any one member left out (-DWITHOUT_<MEMBER>, each
// listed in the ctest entries of api/CMakeLists.txt) it must fail, and a set
// pointed at no service at all fails too (-DPOINTED_AT_NOTHING).
#include "api/assembly.h"
#include "auth/service.h"
#include "base/time.h"

vc::api::ServiceSet made() {
  return {
      .version = "1",
#ifndef WITHOUT_BUS
      .bus = vc::api::unheard_bus(),
#endif
#ifndef WITHOUT_AUTH
      .auth = vc::api::sign_in_off(),
#endif
#ifndef WITHOUT_AUTH_SERVICE
      .auth_service = vc::api::no_sign_in(),
#endif
#ifndef WITHOUT_PASSKEYS
      .passkeys = *vc::api::no_sign_in().passkeys(),
#endif
#ifndef WITHOUT_PAIRINGS
      .pairings = *vc::api::no_sign_in().pairings(),
#endif
#ifndef WITHOUT_RESTORE_KEYS
      .restore_keys = vc::api::no_restore_keys(),
#endif
#ifndef WITHOUT_QUERIES
      .queries = vc::api::no_database(),
#endif
#ifndef WITHOUT_CONN
      .conn = vc::api::no_pool(),
#endif
#ifndef WITHOUT_SETTINGS
      .settings = vc::api::no_settings(),
#endif
#ifndef WITHOUT_TMDB
      .tmdb = vc::api::no_tmdb(),
#endif
#ifndef WITHOUT_WATCH
      .watch = vc::api::no_watch_state(),
#endif
#ifndef WITHOUT_ACCESS
      .access = vc::api::no_limits(),
#endif
#ifndef WITHOUT_CLOCK
      .clock = vc::system_clock(),
#endif
  };
}

void pointed(vc::api::ServiceSet& set) {
#ifdef POINTED_AT_NOTHING
  set.clock = nullptr;
#else
  set.clock = &vc::system_clock();
#endif
}
