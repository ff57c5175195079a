/*
 * Reads library and file rows by id and narrows a library to the folder that holds a given file.
 * Loading a file with its library chains the steps: the file row, its library row, then the folder
 * found from the file's path.
 */
#include "api/frame/library_rows.h"

#include "api/frame/problem.h"
#include "db/queries.h"
#include "library/library.h"

namespace vc::api {

Result<db::Library> get_library(const Context& ctx, int64_t id, const db::LibraryQueries& q) {
  auto lib = q.get_library(ctx, id);
  if (!lib) return fail(not_found(lib.error(), "library not found"));
  return lib;
}

Result<db::Library> library_at(const Context& ctx, const db::LibraryQueries& q,
                               std::string_view file_path, db::Library lib) {
  auto roots = TRY(library::roots(ctx, q, lib));
  return library::at(lib, roots, file_path);
}

Result<FileAndLibrary> file_and_library(
    const Context& ctx, int64_t file_id,
    db::Statements<db::MediaFileQueries, db::LibraryQueries> q) {
  auto file = q.get<db::MediaFileQueries>().get_media_file(ctx, file_id);
  if (!file) return fail(not_found(file.error(), "file not found"));
  // Calls the query directly, not get_library above, so a missing library row isn't turned into a
  // 404.
  auto lib = TRY(q.get<db::LibraryQueries>().get_library(ctx, file->library_id));
  auto at = TRY(library_at(ctx, q, file->path, std::move(lib)));
  return FileAndLibrary{std::move(*file), std::move(at)};
}

}  // namespace vc::api
