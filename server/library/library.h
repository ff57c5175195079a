// The one answer to which folder of a library holds a path and what the path
// is relative to it. Nothing is cached: every operation reads the queries it
// is given, which may be bound to the caller's transaction.
#pragma once

#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/library_queries.h"
#include "db/settings_queries.h"
#include "db/statements.h"

namespace vc::library {

// The library's folder rows by position, then id; a library without folder
// rows gives one made from its own path (id 0, its own scan fields).
Result<std::vector<db::LibraryFolder>> folders(const Context& ctx, const db::LibraryQueries& q,
                                               const db::Library& lib);
// The cleaned paths of folders(), in the same order.
Result<std::vector<std::string>> roots(const Context& ctx, const db::LibraryQueries& q,
                                       const db::Library& lib);
// The innermost root that holds p; the first root when none does; "" when
// there are no roots.
std::string root_of(std::span<const std::string> roots, std::string_view p);
// A copy of lib whose path is root_of(roots, p).
db::Library at(const db::Library& lib, std::span<const std::string> roots, std::string_view p);
// One library row per folder of every library (by type, then name), its path
// that folder's (as stored); a library without folder rows once as it is.
Result<std::vector<db::Library>> each_folder(const Context& ctx, const db::LibraryQueries& q);

struct BelowResult {
  std::string rest;  // the path after the root; empty for the root itself
  bool ok = false;   // p is the root or lies inside it
};
// Whether p is root or inside it, comparing bytes first and then both sides
// in Unicode NFC; a sibling that extends the root's name is outside.
BelowResult below(std::string_view root, std::string_view p);

// The half-open key range of every path strictly inside folder.
std::pair<std::string, std::string> range(std::string_view folder);

// Why a folder cannot become a library ("" when it can).
std::string unusable(const std::string& folder);

// Makes the first movie and TV libraries from the configured folders, once:
// nothing after "libraries.seeded" is "1", nothing when a library exists.
Status ensure_from_config(const Context& ctx,
                          db::Statements<db::LibraryQueries, db::SettingsQueries> q,
                          std::string_view movies, std::string_view tv, const log::Logger& log);
// Stores "libraries.seeded" = "1".
Status mark_seeded(const Context& ctx, const db::SettingsQueries& q);

struct DriveMapping {
  std::string drive;
  std::string remote;
};
BOOST_DESCRIBE_STRUCT(DriveMapping, (), (drive, remote))

// Applies "drive-map.json" of the data folder (service mode): stored paths on
// a mapped drive letter get the network path behind it, in one transaction;
// the file is deleted once applied or found unreadable, and kept when the
// rewrite fails so the next start tries again.
Status apply_drive_map(const Context& ctx, db::Transactions q, const std::string& data_dir,
                       const log::Logger& log);

}  // namespace vc::library
