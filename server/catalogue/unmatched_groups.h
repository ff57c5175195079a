// A library's unmatched files grouped by the decision that fixes each
// group (one show or movie for a folder, the episodes of a known show,
// files not looked up yet, ignored files), each with its reason in plain
// words. Browsing shows the same groups as cards of a library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"
#include "db/match_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::access {
class Viewer;
}

namespace vc::catalogue {

// A stored match candidate as the reasons read it.
struct GroupCandidate {
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string overview;
  std::string poster_path;
  double score = 0;
  std::string country;  // a show's first origin country
};

// The show a title folder already belongs to.
struct GroupShowRef {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::string poster_path;
};

struct UnmatchedFile {
  int64_t id = 0;
  std::string relative_path;  // below its root, "/" between parts
  std::optional<int64_t> season;
  std::vector<int64_t> episodes;
  std::string air_date;
  std::string air_date_alt;
  std::string match_status;
  std::string match_error;
  int64_t size = 0;
  int64_t duration_ms = 0;
};

struct UnmatchedGroup {
  std::string key;
  std::string kind;    // "show", "episodes", "lookup" or "ignored"
  std::string folder;  // the title folder; empty when file names alone name it
  std::string title;
  std::optional<int64_t> year;
  std::string reason;
  std::vector<int64_t> seasons;
  std::vector<GroupCandidate> candidates;
  std::optional<GroupShowRef> show;  // kind "episodes" only
  std::vector<UnmatchedFile> files;  // path order
};

// The groups of the rows (files needing a match, in path order) under the
// library's overrides, as the viewer may see them: kind order, then title
// and folder without regard to ASCII case; ties keep their order of
// creation.
Result<std::vector<UnmatchedGroup>> build_unmatched_groups(
    const Context& ctx, db::Statements<db::LibraryQueries, db::TitleQueries> q,
    std::span<const db::ListFilesNeedingMatchRow> rows,
    std::span<const db::MatchOverride> overrides, const db::Library& library,
    const access::Viewer& viewer);

// Why a finished group needs a person.
std::string group_reason(std::string_view library_type, const UnmatchedGroup& group);

}  // namespace vc::catalogue
