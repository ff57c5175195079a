// The share sign-in routes: list the kept sign-ins with the libraries that
// read from each computer, try and keep a sign-in, and forget one. Only a
// Windows service keeps sign-ins; any other server lists none, refuses a
// save (409) and finds nothing to forget (404).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/deps.h"
#include "api/frame/share_records.h"
#include "base/context.h"
#include "db/library_queries.h"
#include "shares/keeper.h"

namespace vc::scanner {
class ScanRequests;
}

namespace vc::api {

struct SharesDeps {
  const db::LibraryQueries& queries;
  shares::Manager& shares;          // no account: a server that is no service
  scanner::ScanRequests& scanner;   // ScannerOff: a new sign-in queues no scans
  const SignIn* sign_in = nullptr;  // never null once built
};

// One library folder on a share.
struct ShareFolder {
  std::string host;
  std::string path;
  db::Library lib;
};

// Every library folder that lies on a share, in the folder listing's order.
Result<std::vector<ShareFolder>> share_folders(const Context& ctx, const db::LibraryQueries& q);

// The reply for one kept sign-in: the libraries with a folder on its
// computer (once each, by name) and the first recorded problem among them.
ShareSignIn sign_in_reply(std::string_view host, std::string_view user,
                          const std::vector<ShareFolder>& folders, const shares::Manager& keeper);

}  // namespace vc::api
