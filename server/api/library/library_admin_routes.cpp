// Creating, changing and removing libraries, the folder check and browser,
// and adding, removing and moving library folders: admin work.
#include <fmt/format.h>

#include <charconv>

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/library_rows.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/library/library_holds.h"
#include "api/library/library_routes.h"
#include "api/library/library_views.h"
#include "base/path.h"
#include "db/errors.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "events/events.h"
#include "library/folder_moves.h"
#include "library/folder_paths.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "parser/unicode.h"
#include "scanner/scanner.h"
#include "shares/share_state.h"

namespace vc::api {
namespace {

constexpr std::string_view kSameFolder = "a library already uses that folder";

// Turns the database's unique violation into a 409 a person can read. Every other error passes
// through unchanged, so a real database failure isn't reported as a folder clash.
Error unique_or(Error e) {
  if (db::is_unique_violation(e)) return problem(409, std::string(kSameFolder));
  return e;
}

// Does nothing when the server was set up without a bus. Callers use it after their change is
// done, so listeners that reload see the new state.
void library_changed(const LibrariesDeps& d, int64_t library_id) {
  if (d.bus) d.bus->publish(events::kLibraryChanged, json::object{{"libraryId", library_id}});
}

std::string trimmed(std::string_view s) {
  return std::string(parser::unicode::trim_space(s));
}

// Maps the errors of the folder operations to HTTP answers. Where the message is fixed here it
// replaces the library's own; for a folder already in the library and for a split, the library's
// message goes out as it is. Anything not listed is returned unchanged.
Error folder_error(Error e) {
  if (e.is(library::kFolderNotFound)) return problem(404, "folder or library not found");
  if (e.is(library::kAlreadyInLibrary)) return problem(409, e.message());
  if (e.is(library::kLastFolder)) {
    return problem(409, "this is the library's only folder; remove the library instead");
  }
  // A split is recognised by its error type, unlike the cases above, which compare with fixed
  // error values.
  if (e.as<library::SplitError>()) return problem(409, e.message());
  return e;
}

// Lets a route wrap a plan, removal or move in one TRY: a success passes through untouched and a
// failure is mapped by folder_error first.
template <class T>
Result<T> folder_result(Result<T> r) {
  if (!r) return fail(folder_error(std::move(r.error())));
  return r;
}

// Looks up a folder and checks that it belongs to the library named in the URL. Routes that go on
// to use the folder id alone rely on this check.
Result<db::LibraryFolder> folder_in(const Context& ctx, const db::LibraryQueries& q,
                                    int64_t library_id, int64_t folder_id) {
  auto f = q.get_library_folder(ctx, folder_id);
  if (!f) return fail(not_found(f.error(), "folder not found"));
  // A folder of another library gets the same 404 as one that doesn't exist, so
  // /libraries/1/folders/9 can't act on folder 9 of library 2.
  if (f->library_id != library_id) return fail(problem(404, "folder not found"));
  return f;
}

LibraryRef ref_of(const db::Library& l) {
  return {l.id, l.name, l.type};
}

// Turns a move plan into the API answer. All figures come from the plan but layouts, which is
// counted from stored preferences, so a failed count fails the whole answer.
Result<LibraryFolderMove> folder_move(const Context& ctx, const LibrariesDeps& d,
                                      const library::MovePlan& p) {
  LibraryFolderMove out;
  out.library = ref_of(p.to);
  for (const auto& f : p.folders) out.folders.push_back(f.path);
  out.files = p.files;
  out.in_both = p.in_both;
  out.arrive = p.arrive;
  out.people_with_both = p.people_with_both;
  out.reread = p.reread;
  out.titles_gone = p.titles_gone;
  out.episodes_gone = p.episodes_gone;
  out.marks_gone = p.marks_gone;
  out.people_losing = p.people_losing_marks;
  for (const auto& r : p.removed) {
    out.removed.push_back(ref_of(r));
    // Adds up, over the libraries that would go, the saved preferences keyed by that library; for
    // library 7 the key is "rows.library.7".
    out.layouts += TRY(d.queries.get<db::SettingsQueries>().count_user_preferences_by_key(
        ctx, fmt::format("rows.library.{}", r.id)));
  }
  return out;
}

// Reads the comma-separated query value. "12, 7" gives the part "12", then " 7", which is trimmed,
// so the result is {12, 7} in the order given. Duplicates are kept.
Result<std::vector<int64_t>> parse_folder_ids(std::string_view text) {
  std::vector<int64_t> ids;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes all the rest, so the last id needs no case
    // of its own here.
    const std::string_view part = parser::unicode::trim_space(text.substr(0, comma));
    int64_t id = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // Three checks, each for its own input: ec catches an empty part, as in "1,,2", and a number
    // too big for 64 bits; the end pointer catches "7x", which would otherwise read as 7; and id <
    // 1 refuses zero and negatives.
    if (ec != std::errc() || end != part.data() + part.size() || id < 1) {
      return fail(problem(422, "folders must be folder ids separated by commas"));
    }
    ids.push_back(id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // An empty value never enters the loop and is refused here, as is a list of more than 64.
  if (ids.empty() || ids.size() > 64) {
    return fail(problem(422, "folders must name 1 to 64 folder ids"));
  }
  return ids;
}

void register_settings_paths(Api& api, const LibrariesDeps& d) {
  api.op<CreateLibraryInput, Library>(
      admin_op({.method = "POST",
                .path = "/api/libraries",
                .id = "createLibrary",
                .summary = "Add a library (admin)",
                .tags = {"libraries"},
                .status = 201,
                .errors = {403, 409, 422}}),
      [d](Call& call, const CreateLibraryInput& in) -> Result<Library> {
        const Context& ctx = call.ctx();
        TRY(require_confirmed(call, "", *d.sign_in));
        // The path is checked before the transaction opens, so a bad one is refused without taking
        // the write lock.
        const std::string p = TRY(library::library_path(in.body.path));
        db::Library row;
        // The overlap test and the insert share one write transaction, so
        // two racing creations of /m and /m/a cannot both pass.
        auto st = d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
          TRY(library::overlapping(ctx, tx, std::nullopt, p));
          auto made = tx.create_library(ctx, in.body.type, trimmed(in.body.name), p);
          // The unique index is the last guard behind the overlap test, and its error becomes the
          // same kind of 409.
          if (!made) return fail(unique_or(std::move(made.error())));
          // The transaction gives back only a Status, so the new row leaves through this captured
          // variable. It is used only after st has been checked.
          row = std::move(*made);
          return ok();
        });
        if (!st) return fail(std::move(st.error()));
        // The id exists only once the insert is done, so the audit target can't be set earlier.
        set_admin_audit_target(ctx, std::to_string(row.id));
        // The library is already committed at this point. Failing the request now would tell the
        // admin that it wasn't created, so the error is only logged.
        if (auto seeded = library::mark_seeded(ctx, d.queries); !seeded) {
          d.log.warn("could not record that the server has a library",
                     {{"err", seeded.error().message()}});
        }
        queue_full_scan(d, row.id);
        return library_reply(ctx, d, row);
      });
  api.op<UpdateLibraryInput, Library>(
      admin_op({.method = "PUT",
                .path = "/api/libraries/{id}",
                .id = "updateLibrary",
                .summary = "Rename a library or move its first folder (admin)",
                .tags = {"libraries"},
                .errors = {403, 404, 409, 422}}),
      [d](Call& call, const UpdateLibraryInput& in) -> Result<Library> {
        const Context& ctx = call.ctx();
        // The stored row is needed to tell a plain rename from a move of the folder, which have
        // different demands below.
        const db::Library old = TRY(get_library(ctx, in.id, d.queries));
        // Cleans the path before comparing, so that a different spelling, such as a doubled slash,
        // doesn't count as a move. A plain rename then needs no confirmation.
        const std::string wanted = path::clean(parser::unicode::trim_space(in.body.path));
        if (wanted != old.path) {
          TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        }
        const std::string p = TRY(library::library_path(in.body.path));
        db::Library row;
        {
          // The braces end the holds before the scan is queued below, since requests for a held
          // library wait for the release.
          Holds holds(d);
          // Only a changed path needs the holds. A rename leaves the folder where it was, so a
          // running scan may go on.
          if (p != old.path) TRY(holds.take(ctx, {in.id}));
          auto st = d.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
            // The current path goes along with the new one, because a library that keeps its
            // folder must not be refused for overlapping itself.
            TRY(library::overlapping(ctx, tx, old.path, p));
            auto changed = tx.update_library(ctx, trimmed(in.body.name), p, in.id);
            if (!changed) return fail(unique_or(std::move(changed.error())));
            row = std::move(*changed);
            return ok();
          });
          if (!st) return fail(std::move(st.error()));
        }
        queue_full_scan(d, row.id);
        return library_reply(ctx, d, row);
      });
  api.op<LibraryIdInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/libraries/{id}",
                .id = "deleteLibrary",
                .summary = "Remove a library and everything indexed from it (admin)",
                .description = "Files on disk are untouched. Watch history for its items is "
                               "removed. Away from home it needs the password entered again "
                               "(confirmPassword).",
                .tags = {"libraries"},
                .errors = {403, 404}}),
      [d](Call& call, const LibraryIdInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        // The row isn't used; the call is there to answer 404 before the password is asked for.
        TRY(get_library(ctx, in.id, d.queries));
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        {
          Holds holds(d);
          // Stops a running scan or matching pass and waits for it, so neither can write rows for
          // the library while it is being deleted. Unlike folder removal, this route doesn't
          // refuse when one is running.
          TRY(holds.take(ctx, {in.id}));
          TRY(d.queries.get<db::LibraryQueries>().delete_library(ctx, in.id));
        }
        // Runs only after the delete succeeded; a failed delete returns earlier and leaves these
        // rows in place.
        forget_library_rows(ctx, d, in.id);
        return NoBody{};
      });
  api.op<CheckPathInput, library::PathCheck>(
      admin_op({.method = "POST",
                .path = "/api/settings/check-path",
                .id = "checkPath",
                .summary = "Check a library folder on the server (admin)",
                .tags = {"settings"}}),
      [d](Call& call, const CheckPathInput& in) -> Result<library::PathCheck> {
        return shares::check_folder(call.ctx(), d.shares, in.body.path);
      });
  api.op<BrowseInput, library::BrowseResult>(
      admin_op({.method = "GET",
                .path = "/api/settings/browse",
                .id = "browseFolders",
                .summary = "List folders on the server for picking a library path (admin)",
                .tags = {"settings"}}),
      [d](Call&, const BrowseInput& in) -> Result<library::BrowseResult> {
        // A configured root source takes precedence; without one, the system's own roots are
        // offered.
        return library::browse_folders(in.path,
                                       d.roots ? d.roots() : library::system_root_sources());
      });
}

}  // namespace

void register_library_admin(Api& api, const LibrariesDeps& d) {
  register_settings_paths(api, d);
}

void register_library_folders(Api& api, const LibrariesDeps& d) {
  const std::string level = "Available from API level 37.";
  api.op<AddFolderInput, Library>(admin_op({.method = "POST",
                                            .path = "/api/libraries/{id}/folders",
                                            .id = "addLibraryFolder",
                                            .summary = "Add a folder to a library (admin)",
                                            .description = level,
                                            .tags = {"libraries"},
                                            .status = 201,
                                            .errors = {403, 404, 409, 422}}),
                                  [d](Call& call, const AddFolderInput& in) -> Result<Library> {
                                    const Context& ctx = call.ctx();
                                    const db::Library lib = TRY(get_library(ctx, in.id, d.queries));
                                    TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
                                    const std::string p = TRY(library::library_path(in.body.path));
                                    auto st = d.queries.transaction(
                                        ctx, [&](const db::Queries& tx) -> Status {
                                          // Test and insert share a transaction here for the same
                                          // reason as when a library is created. No existing path
                                          // is passed, as the folder is an addition and replaces
                                          // nothing.
                                          TRY(library::overlapping(ctx, tx, std::nullopt, p));
                                          auto made = tx.create_library_folder(ctx, lib.id, p);
                                          if (!made)
                                            return fail(unique_or(std::move(made.error())));
                                          return ok();
                                        });
                                    if (!st) return fail(std::move(st.error()));
                                    // Queued after the commit, so the scan can see the new folder.
                                    queue_full_scan(d, lib.id);
                                    return library_reply(ctx, d, lib);
                                  });
  api.op<FolderInput, LibraryFolderRemoval>(
      admin_op({.method = "GET",
                .path = "/api/libraries/{id}/folders/{folderId}/removal",
                .id = "getLibraryFolderRemoval",
                .summary = "What removing a folder from a library would remove (admin)",
                .description = level,
                .tags = {"libraries"},
                .etag = true,
                .errors = {404, 409}}),
      [d](Call& call, const FolderInput& in) -> Result<LibraryFolderRemoval> {
        const Context& ctx = call.ctx();
        TRY(folder_in(ctx, d.queries, in.id, in.folder_id));
        // Computes the effects without carrying them out. The figures hold for this moment only,
        // since the later DELETE doesn't receive this plan.
        const auto r =
            TRY(folder_result(library::plan_remove_folder(ctx, d.queries, in.folder_id)));
        return LibraryFolderRemoval{r.files, r.titles, r.episodes, r.marks, r.people};
      });
  api.op<FolderInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/libraries/{id}/folders/{folderId}",
                .id = "removeLibraryFolder",
                .summary = "Remove a folder from a library (admin)",
                .description = level,
                .tags = {"libraries"},
                .errors = {403, 404, 409}}),
      [d](Call& call, const FolderInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        TRY(folder_in(ctx, d.queries, in.id, in.folder_id));
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        // Asked before the holds on purpose: taking a hold would stop a running scan, while this
        // refuses with 409 and lets it finish.
        TRY(not_busy(d, {in.id}));
        {
          Holds holds(d);
          TRY(holds.take(ctx, {in.id}));
          // The folder id is enough here because folder_in has already tied it to the library.
          TRY(folder_result(library::remove_folder(ctx, d.queries, in.folder_id)));
        }
        library_changed(d, in.id);
        return NoBody{};
      });
  const std::string together = level + " The folders move together or not at all.";
  api.op<PlanMoveInput, LibraryFolderMove>(
      admin_op({.method = "GET",
                .path = "/api/libraries/{id}/folders/move",
                .id = "planLibraryFolderMove",
                .summary = "What moving folders into a library would do (admin)",
                .description = together,
                .tags = {"libraries"},
                .etag = true,
                .errors = {404, 409, 422}}),
      [d](Call& call, const PlanMoveInput& in) -> Result<LibraryFolderMove> {
        const Context& ctx = call.ctx();
        const auto ids = TRY(parse_folder_ids(in.folders));
        // Nothing is held while planning, so a scan may change the counts before the move is made.
        // The POST route plans again under its holds for that reason.
        const auto plan = TRY(folder_result(library::plan_move(ctx, d.queries, in.id, ids)));
        return folder_move(ctx, d, plan);
      });
  api.op<MoveFoldersInput, LibraryFolderMove>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/folders/move",
                .id = "moveLibraryFolders",
                .summary = "Move folders into a library (admin)",
                .description = together,
                .tags = {"libraries"},
                .errors = {403, 404, 409, 422}}),
      [d](Call& call, const MoveFoldersInput& in) -> Result<LibraryFolderMove> {
        const Context& ctx = call.ctx();
        // The folders come as a list in the body and don't pass through parse_folder_ids, so the
        // empty case is refused here with the same text.
        if (in.body.folders.empty())
          return fail(problem(422, "folders must name 1 to 64 folder ids"));
        TRY(get_library(ctx, in.id, d.queries));
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        // Gathers the target and every library that gives up a folder, since files and titles
        // change on both sides of a move.
        std::vector<int64_t> involved{in.id};
        for (int64_t fid : in.body.folders) {
          // An id that can't be looked up is skipped at this point; the plan made below is what
          // judges the full list of folders.
          if (auto f = d.queries.get<db::LibraryQueries>().get_library_folder(ctx, fid))
            involved.push_back(f->library_id);
        }
        TRY(not_busy(d, involved));
        library::MovePlan done;
        LibraryFolderMove answer;
        {
          Holds holds(d);
          TRY(holds.take(ctx, involved));
          // Planned again under the holds, so no scan or matching pass can change the files
          // between this plan and the move.
          const auto plan =
              TRY(folder_result(library::plan_move(ctx, d.queries, in.id, in.body.folders)));
          // The answer has to be built before the move: it counts saved layouts of libraries that
          // the move may remove, and those are forgotten further down.
          answer = TRY(folder_move(ctx, d, plan));
          done = TRY(folder_result(library::move(ctx, d.queries, in.id, in.body.folders)));
        }
        // A library that gives away its last folder can disappear in the move. This loop clears
        // what was kept about each one and hands its recordings over.
        for (const auto& r : done.removed) {
          forget_library_rows(ctx, d, r.id);
          if (!d.recordings.usable()) continue;
          // The move can't be undone from here, so a failure is logged and the loop goes on to the
          // next library.
          if (auto st = d.recordings.library_moved(ctx, r.id, in.id); !st)
            d.log.warn("could not point recordings at the library their folder moved to",
                       {{"library", r.id}, {"to", in.id}, {"err", st.error()}});
        }
        library_changed(d, in.id);
        // The holds ended with the block above, so this scan of the target can start.
        queue_full_scan(d, in.id);
        return answer;
      });
}

}  // namespace vc::api
