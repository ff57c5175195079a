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
#include "catalogue/library_counts.h"
#include "db/statements.h"
#include "memo/memo.h"
#include "shares/keeper.h"

namespace vc::db {
class FileItemQueries;
class LibraryQueries;
class MatchQueries;
class MediaFileQueries;
class SeasonMapQueries;
class SettingsQueries;
class TitleQueries;
}  // namespace vc::db
namespace vc::dvr {
class Household;
}

namespace vc::api {

// The statements the library administration reads and writes outside its
// transactions: libraries and folders, their files and matches, the titles
// a file is grouped with, the season line-ups and the settings it keeps.
using LibrariesReads =
    db::Statements<db::LibraryQueries, db::SettingsQueries, db::SeasonMapQueries, db::TitleQueries,
                   db::FileItemQueries, db::MatchQueries, db::MediaFileQueries>;

struct LibrariesDeps {
  LibrariesReads queries;
  log::Logger log;
  events::Bus* bus = nullptr;  // absent: no "library.changed"
  // The scanner, or scanner::ScannerOff: a scan asked for answers 503,
  // every watch is "off" and holds hold nothing back.
  scanner::ScanRequests& scanner;
  // The matcher, or metadata::MatcherOff: matching asked for answers 503
  // "TMDB API key not configured", as the matcher does while TMDB has no
  // key, and holds hold nothing back.
  metadata::MatchRequests& matcher;
  const settings::Store& settings;  // the household's row layouts
  const SignIn* sign_in = nullptr;  // never null once built
  // The share sign-in keeper; one that is no service (no account) gives
  // plain folder checks and no share states.
  shares::Manager& shares;
  // The roots of the folder browser (mount table and home folder).
  std::function<library::RootSources()> roots;
  std::shared_ptr<catalogue::CountsCache> cache = std::make_shared<catalogue::CountsCache>();
  // The recorder: its settings follow a library's move, and it says where
  // recorded files came from. RecordingsOff has neither to do.
  dvr::Household& recordings;
  // Whether the database's last write met a full disk: a scan asked for
  // then could store nothing, so it is refused.
  Always<bool()> disk_full;
};

}  // namespace vc::api
