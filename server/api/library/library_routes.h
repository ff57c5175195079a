// The library routes: views with counts for everyone (trimmed to their
// viewer limits), and for admins scans and matching on request, creating,
// changing and removing libraries, the folder check and browser, and adding,
// removing and moving library folders.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "api/frame/deps.h"
#include "api/frame/library_records.h"
#include "api/frame/operation.h"
#include "memo/memo.h"
#include "shares/keeper.h"

namespace vc::dvr {
class Service;
}

namespace vc::api {

// Per-library file counts.
struct StatusCounts {
  int64_t present = 0;
  int64_t missing = 0;
  int64_t pending = 0;
  int64_t unmatched = 0;
};
using CountTable = std::unordered_map<int64_t, StatusCounts>;
// Files per cleaned folder path of one library.
using FolderCounts = std::unordered_map<std::string, int64_t>;

// The paths of the present files a limited person may play, by library.
using PathsByLibrary = std::unordered_map<int64_t, std::vector<std::string>>;

// A limited person's counts, good while both the count version and the
// person's view (its generation) stay.
struct ViewerCounts {
  int64_t version = -1;
  uint64_t generation = 0;
  std::shared_ptr<const CountTable> counts;
  std::shared_ptr<const PathsByLibrary> paths;  // made when folder counts are first asked for
};

// The counts, kept while the catalogue's count version stays: recounting on
// every listing is far too slow for a large catalogue. People without
// limits share one table; a limited person's is kept also by their view.
// Each is counted once however many ask at once.
struct CountsCache {
  std::mutex mu;
  int64_t version = -1;                                                      // guarded by mu
  std::shared_ptr<const CountTable> counts;                                  // guarded by mu
  std::unordered_map<int64_t, std::shared_ptr<const FolderCounts>> folders;  // guarded by mu
  std::unordered_map<int64_t, ViewerCounts> viewers;  // by person; guarded by mu
  memo::Group flights;
};

struct LibrariesDeps {
  const db::Queries& queries;
  log::Logger log;
  events::Bus* bus = nullptr;                 // absent: no "library.changed"
  scanner::Scanner* scanner = nullptr;        // absent: scans answer 503, watch is "off"
  metadata::Matcher* matcher = nullptr;       // absent: matching answers 503
  const settings::Store* settings = nullptr;  // absent: household layouts are left
  const SignIn* sign_in = nullptr;            // absent: nobody away from home confirms
  // The share sign-in keeper; absent: plain folder checks, no share states.
  shares::Manager* shares = nullptr;
  // The roots of the folder browser (mount table and home folder).
  std::function<RootSources()> roots;
  std::shared_ptr<CountsCache> cache = std::make_shared<CountsCache>();
  // The recorder; absent: no recording settings follow a library's move.
  dvr::Service* recordings = nullptr;
};

}  // namespace vc::api
