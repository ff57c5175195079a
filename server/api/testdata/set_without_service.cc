// Compiled by ctest only (not part of any target): a service set made
// without a service the server always runs must not compile. Built as it
// is, it compiles; with any of -DWITHOUT_CLOCK, -DWITHOUT_QUERIES,
// -DWITHOUT_BUS, -DWITHOUT_WATCH or -DWITHOUT_ACCESS it must fail, and a set
// pointed at no service at all fails too (-DPOINTED_AT_NOTHING).
#include "api/assembly.h"
#include "base/time.h"

vc::api::ServiceSet made() {
  return {
      .version = "1",
#ifndef WITHOUT_BUS
      .bus = vc::api::unheard_bus(),
#endif
#ifndef WITHOUT_QUERIES
      .queries = vc::api::no_database(),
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
