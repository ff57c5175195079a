/*
 * Holds the steps a hand-matching request goes through: checking that TMDB can be used, searching
 * for candidates, loading the posted files and announcing the change. Loading runs the readiness
 * check itself, after the library is found and before any file row is read. One bad file fails the
 * whole set, so a caller never gets a partial list.
 */
#include "api/frame/group_files.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "api/frame/library_rows.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "events/events.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"

namespace vc::api {

Status tmdb_ready(const metadata::MatchRequests& matching) {
  auto st = matching.ready();
  // Only the missing-key error is reworded as a 503; any other error from ready() is returned as
  // it came.
  if (!st && st.error().is(metadata::kErrNoTmdbKey)) return fail(unavailable(st.error().message()));
  return st;
}

Result<CandidateList> search_candidates(const Context& ctx, metadata::MatchRequests& matcher,
                                        std::string_view library_type, std::string_view text,
                                        std::optional<int> year) {
  auto found = matcher.search(ctx, library_type, text, year);
  if (!found) {
    if (metadata::as_no_match(found.error())) return fail(problem(422, found.error().message()));
    return fail(problem(502, found.error().message()));
  }
  return CandidateList{std::move(*found)};
}

Result<GroupFiles> load_group_files(const Context& ctx,
                                    db::Statements<db::LibraryQueries, db::FileItemQueries> q,
                                    const metadata::MatchRequests& matching, int64_t library_id,
                                    std::span<const int64_t> file_ids) {
  GroupFiles out;
  out.library = TRY(get_library(ctx, library_id, q));
  TRY(tmdb_ready(matching));
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  // Keeps the first of each id, so 7, 3, 7 becomes 7, 3. The move out of the map further down
  // depends on this, as a repeated id would find an emptied row.
  for (int64_t id : file_ids)
    if (seen.insert(id).second) ids.push_back(id);
  std::unordered_map<int64_t, db::MediaFile> rows;
  TRY(in_chunks(ids, [&](std::span<const int64_t> slice) -> Status {
    for (auto& f : TRY(q.get<db::FileItemQueries>().list_media_files_by_ids(ctx, slice)))
      rows.emplace(f.id, std::move(f));
    return ok();
  }));
  // Walking the ids rather than the map restores the posted order.
  for (int64_t id : ids) {
    auto it = rows.find(id);
    if (it == rows.end() || it->second.library_id != library_id)
      return fail(problem(422, fmt::format("file {} is not in this library", id)));
    if (it->second.extra_kind)
      return fail(problem(
          422,
          fmt::format("file {} is a trailer, which goes with its movie and isn't matched", id)));
    out.files.push_back(std::move(it->second));
  }
  return out;
}

void library_changed(events::Bus* bus, int64_t library_id) {
  if (bus) bus->publish(events::kLibraryChanged, json::object{{"libraryId", library_id}});
}

}  // namespace vc::api
