// The library routes: views with counts for everyone (trimmed to their
// viewer limits), and for admins scans and matching on request, creating,
// changing and removing libraries, the folder check and browser, and adding,
// removing and moving library folders.
#pragma once

#include <functional>
#include <optional>

#include "api/deps.h"
#include "api/library_records.h"
#include "api/operation.h"

namespace vc::api {

struct LibrariesDeps {
  const db::Queries& queries;
  log::Logger log;
  events::Bus* bus = nullptr;              // absent: no "library.changed"
  scanner::Scanner* scanner = nullptr;     // absent: scans answer 503, watch is "off"
  metadata::Matcher* matcher = nullptr;    // absent: matching answers 503
  const settings::Store* settings = nullptr;  // absent: household layouts are left
  const SignIn* sign_in = nullptr;        // absent: nobody away from home confirms
  // The roots of the folder browser (mount table and home folder).
  std::function<RootSources()> roots;
};

// The view of one library with its folders (no folder counts), counted for
// the request's viewer but not trimmed to it.
Result<Library> library_reply(const Context& ctx, const LibrariesDeps& d, const db::Library& row);
// The view trimmed to the request's viewer: folders they may not see go,
// the path becomes the first one left, scan errors are hidden. The library
// itself is never hidden.
Library library_in_limits(const Context& ctx, Library lib);
// After a library is removed: people's row layouts of its page, the
// household's default layout and the lists shown on it. Each clean-up is
// logged on failure and the others still run.
void forget_library_rows(const Context& ctx, const LibrariesDeps& d, int64_t library_id);

// Creating, changing and removing libraries, the folder check and browser.
void register_library_admin(Api& api, const LibrariesDeps& d);

}  // namespace vc::api
