// What the matcher tells the service that journals file matches, and the
// outside ids that other services know for a file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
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

// What a decision remembered for a folder: its title, or with from_season
// a season line-up from from_season x from_episode on.
struct Remembered {
  int64_t library_id = 0;
  std::string folder;
  int64_t tmdb_id = 0;
  std::optional<int64_t> from_season;
  std::optional<int64_t> from_episode;
};

// Journals every change of what a file is matched to.
class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // A context carrying one decision; the same decision when ctx has one.
  virtual Context batch(const Context& ctx) = 0;
  // After a file's write has ended; ok when it committed.
  virtual void done(const Context& ctx, int64_t file_id, bool ok) = 0;
  // done for the files of one write, in order.
  virtual void done_all(const Context& ctx, std::span<const int64_t> file_ids, bool ok) {
    for (int64_t id : file_ids) done(ctx, id, ok);
  }
  // Inside the write's transaction; an error undoes the write.
  virtual Status record(const Context& ctx, const db::Queries& tx, const FileChange& change) = 0;
  // After the decision of ctx's batch remembered something for a folder, so
  // undoing its changes can forget it.
  virtual Status remembered(const Context& ctx, const Remembered& what) {
    (void)ctx;
    (void)what;
    return ok();
  }
  // The changes one transaction wrote, in order, as record would take them
  // one after another.
  virtual Status record_all(const Context& ctx, const db::Queries& tx,
                            std::span<const FileChange> changes) {
    for (const auto& c : changes) TRY(record(ctx, tx, c));
    return ok();
  }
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

// The stored matches of files by id, read in one statement; an id with no
// file has no entry.
Result<std::map<int64_t, FileMatch>> file_matches(const Context& ctx,
                                                  const db::MatchChangeQueries& tx,
                                                  std::span<const int64_t> file_ids);

// The ids of a comma-separated list, ascending; what is not a number is left out.
std::vector<int64_t> id_list(std::string_view comma_separated);

}  // namespace vc::metadata
