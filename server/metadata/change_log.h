// What the matcher tells the service that journals file matches, and the
// outside ids that other services know for a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"
#include "db/match_change_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::metadata {

// What a file is matched to.
struct FileMatch {
  std::string status;  // the match_status
  bool locked = false;
  std::optional<int64_t> movie_id;
  std::vector<int64_t> episode_ids;  // ascending

  bool operator==(const FileMatch&) const = default;
};

// One change of a file's match. server: "scan" for an automatic match
// after a scan, "rule" when a remembered folder choice or season rule
// placed it, empty for a person's change.
struct FileChange {
  int64_t file_id = 0;
  FileMatch before;
  FileMatch after;
  std::string server;
};

// Journals every change of what a file is matched to.
class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // A context carrying one decision; the same decision when ctx has one.
  virtual Context batch(const Context& ctx) = 0;
  // After a file's write has ended; ok when it committed.
  virtual void done(const Context& ctx, int64_t file_id, bool ok) = 0;
  // Inside the write's transaction; an error undoes the write.
  virtual Status record(const Context& ctx, const db::Queries& tx, const FileChange& change) = 0;
};

// The outside ids another service knows for a file: (TMDB id, TVDB id),
// (0, 0) when it knows none.
using Hints = std::function<std::pair<int64_t, int64_t>(const db::Library&, const std::string&)>;

// Asks each present hint in order; the first answer that is not (0, 0).
Hints chain_hints(std::vector<Hints> hints);

// The context marked as an automatic change: "rule" or "scan".
Context by_server(const Context& ctx, bool rule);
// The mark by_server left, or empty.
std::string server_of(const Context& ctx);

// The file's stored match, read inside the caller's transaction.
Result<FileMatch> file_match(const Context& ctx,
                             db::Statements<db::MatchChangeQueries, db::TitleQueries> tx,
                             int64_t file_id);

}  // namespace vc::metadata
