// The unmatched files of a library grouped by the decision that fixes each
// group, and for admins the line-up of a set of files against a TMDB title,
// matching the set to it, and ignoring files that are not library content.
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "access/viewer.h"
#include "api/frame/auth_guards.h"
#include "api/frame/file_records.h"
#include "api/frame/group_files.h"
#include "api/frame/library_rows.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/library/library_routes.h"
#include "db/queries.h"
#include "metadata/matcher.h"

namespace vc::api {
namespace {

// Turns the catalogue's group into the wire form. The candidates, the show and the files are
// converted by hand, each into its own wire type, so a field added to one of the records reaches
// clients only if it is added here too.
UnmatchedGroup group_view(const catalogue::UnmatchedGroup& g) {
  UnmatchedGroup out{.key = g.key,
                     .kind = g.kind,
                     .folder = g.folder,
                     .title = g.title,
                     .year = g.year,
                     .reason = g.reason,
                     .seasons = g.seasons};
  // The year is cast openly because brace initialisation refuses an implicit narrowing to int.
  for (const auto& c : g.candidates)
    out.candidates.push_back(metadata::Candidate{.tmdb_id = c.tmdb_id,
                                                 .title = c.title,
                                                 .year = static_cast<int>(c.year),
                                                 .overview = c.overview,
                                                 .poster_path = c.poster_path,
                                                 .score = c.score,
                                                 .country = c.country});
  // A group without a show leaves out.show unset, so a client can tell the two kinds of group
  // apart.
  if (g.show)
    out.show =
        GroupShowRef{g.show->id, g.show->tmdb_id, g.show->title, g.show->year, g.show->poster_path};
  // UnmatchedFile is filled by position, not by name: the order here has to follow its
  // declaration.
  for (const auto& f : g.files)
    out.files.push_back(UnmatchedFile{f.id, f.relative_path, f.season, f.episodes, f.air_date,
                                      f.air_date_alt, f.match_status, f.match_error, f.size,
                                      f.duration_ms});
  return out;
}

// Shared by the three admin operations that take a list of files. An empty list ends the request
// with 422; without this, ignoreFiles would find nothing to refuse and still announce a change.
Status at_least_one(std::span<const int64_t> ids) {
  if (ids.empty()) return fail(problem(422, "fileIds needs at least one file"));
  return ok();
}

}  // namespace

// Registers the list, the preview and the match. Each handler captures its own copy of d, so the
// caller's d need not outlive this call.
void register_unmatched(Api& api, const LibrariesDeps& d) {
  api.op<LibraryIdInput, UnmatchedGroupList>(
      {.method = "GET",
       .path = "/api/libraries/{id}/unmatched",
       .id = "listUnmatchedGroups",
       .summary = "List a library's unmatched files, grouped by the decision that fixes them",
       .tags = {"files"},
       .etag = true,
       .errors = {404}},
      [d](Call& call, const LibraryIdInput& in) -> Result<UnmatchedGroupList> {
        const Context& ctx = call.ctx();
        // TRY passes the error on, so a library that can't be read ends the request before its
        // files are queried.
        const db::Library lib = TRY(get_library(ctx, in.id, d.queries));
        auto rows = TRY(d.queries.get<db::MatchQueries>().list_files_needing_match(ctx, lib.id));
        const access::Viewer viewer = viewer_param(ctx);
        if (viewer.limited()) {
          // A file still waiting may already be linked to a title the
          // viewer may not see: its path would name it.
          std::vector<FileKey> keys;
          for (const auto& r : rows) keys.push_back({r.id, "present"});
          // The set turns the ids that may be seen into a quick lookup for the erase below. With
          // rows 1, 2, 3 and 1 and 3 seen, row 2 goes. This has to happen before the grouping, so
          // that no group is built from a hidden file.
          const auto seen = TRY(files_seen(ctx, viewer, keys, d.queries));
          const std::unordered_set<int64_t> keep(seen.begin(), seen.end());
          std::erase_if(rows, [&](const auto& r) { return !keep.contains(r.id); });
        }
        // Overrides are read for the whole library and not trimmed here; the viewer is handed to
        // the grouping along with them.
        const auto overrides =
            TRY(d.queries.get<db::MatchQueries>().list_match_overrides(ctx, lib.id));
        const auto groups =
            TRY(catalogue::build_unmatched_groups(ctx, d.queries, rows, overrides, lib, viewer));
        UnmatchedGroupList out;
        for (const auto& g : groups) out.groups.push_back(group_view(g));
        return out;
      });
  api.op<LineUpInput, metadata::LineUp>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/lineup",
                .id = "lineUpFiles",
                .summary = "Preview how files would line up with a TMDB show or movie",
                .description = "Saves nothing. For TV, counts per season how many files name an "
                               "episode the show has on TMDB.",
                .tags = {"files"},
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const LineUpInput& in) -> Result<metadata::LineUp> {
        const Context& ctx = call.ctx();
        // Checked first, so an empty list costs no query and no lookup on TMDB.
        TRY(at_least_one(in.body.file_ids));
        // load_group_files brings back the library together with the files, which is why there is
        // no get_library call here. Its own errors keep their status through TRY.
        auto g = TRY(load_group_files(ctx, d.queries, d.matcher, in.id, in.body.file_ids));
        auto got = d.matcher.line_up(ctx, g.files, in.body.tmdb_id, g.library);
        // Whatever makes the line-up fail is answered as 502 with the matcher's message.
        if (!got) return fail(problem(502, got.error().message()));
        // The line-up is moved out of the local result, as returning *got alone would copy it.
        return std::move(*got);
      });
  api.op<MatchFilesInput, metadata::GroupResult>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/match-files",
                .id = "matchFiles",
                .summary = "Match several files to a TMDB show or movie chosen by the user",
                .description =
                    "Each episode is linked by the season and episode in its own name, and "
                    "locked. Files whose episode is not on TMDB stay unmatched under the show. "
                    "With remember, new files in the files' shared folder use the same show or "
                    "movie.",
                .tags = {"files"},
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const MatchFilesInput& in) -> Result<metadata::GroupResult> {
        const Context& ctx = call.ctx();
        TRY(at_least_one(in.body.file_ids));
        auto g = TRY(load_group_files(ctx, d.queries, d.matcher, in.id, in.body.file_ids));
        // apply_group gives back its counts and its status side by side, so what was done before a
        // failure is still known. A request without remember counts as false.
        auto [res, st] = d.matcher.apply_group(ctx, g.files, in.body.tmdb_id,
                                               in.body.remember.value_or(false), g.library);
        // A group stopped part-way has written files, and maybe the folder:
        // browse and viewer limits must hear of them all the same.
        if (st || res.matched > 0 || res.need_episodes > 0 || !res.folder.empty())
          library_changed(d.bus, g.library.id);
        // Answered only after the change is announced. If three files were matched and the fourth
        // failed, the bus hears of the library and the client gets 502 with the message, not the
        // counts.
        if (!st) return fail(problem(502, st.error().message()));
        return res;
      });
}

// Works in four steps: drop repeated ids, load the state of each file, check them all, then write
// the flag in one transaction. Nothing is written until the whole list has passed, so one bad id
// leaves every file as it was.
void register_ignore(Api& api, const LibrariesDeps& d) {
  api.op<IgnoreFilesInput, NoBody>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/ignore-files",
                .id = "ignoreFiles",
                .summary = "Ignore files that are not library content, or bring them back",
                .description = "Ignored files are skipped by matching and left out of the "
                               "unmatched count. Matching one by hand clears the flag.",
                .tags = {"files"},
                .status = 204,
                .errors = {404, 422}}),
      [d](Call& call, const IgnoreFilesInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const db::Library lib = TRY(get_library(ctx, in.id, d.queries));
        TRY(at_least_one(in.body.file_ids));
        // Repeats are dropped and the order of the request is kept: 7, 3, 7 becomes 7, 3. The
        // error below therefore names the first bad file in the order the client sent.
        std::vector<int64_t> ids;
        std::unordered_set<int64_t> seen;
        for (int64_t id : in.body.file_ids)
          if (seen.insert(id).second) ids.push_back(id);
        std::unordered_map<int64_t, db::ListFileMatchStatesRow> states;
        // The ids are queried slice by slice, and states collects the rows of all slices under
        // their file id. An id without a row simply has no entry, which the check below relies on.
        TRY(in_chunks(ids, [&](std::span<const int64_t> slice) -> Status {
          for (auto& r :
               TRY(d.queries.get<db::FileItemQueries>().list_file_match_states(ctx, slice)))
            states.emplace(r.id, std::move(r));
          return ok();
        }));
        for (int64_t id : ids) {
          // An id that has no row and a file of another library get the same answer, so the reply
          // doesn't reveal that the file exists elsewhere.
          auto it = states.find(id);
          if (it == states.end() || it->second.library_id != lib.id)
            return fail(problem(422, fmt::format("file {} is not in this library", id)));
          // Matched files are refused whichever way the flag is to be set, since in.body.ignored
          // is not looked at here.
          if (it->second.match_status == "matched")
            return fail(problem(
                422, fmt::format("file {} is matched; only unmatched files can be ignored", id)));
        }
        // One transaction spans all slices, so that a long list is saved as a whole and not slice
        // by slice.
        TRY(d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
          return in_chunks(ids, [&](std::span<const int64_t> slice) -> Status {
            TRY(tx.set_media_files_ignored(ctx, in.body.ignored ? 1 : 0, lib.id, slice));
            return ok();
          });
        }));
        // Reached only when the transaction succeeded, so a listener that reads the library again
        // finds the new flags.
        library_changed(d.bus, lib.id);
        return NoBody{};
      });
}

}  // namespace vc::api
