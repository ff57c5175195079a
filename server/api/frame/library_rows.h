// Library and media file rows read for a request, their absence answered as
// a 404 problem (problem.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"

namespace vc::api {

// The library row: "library not found" (404) when there is no such row,
// any other database error unchanged.
Result<db::Library> get_library(const Context& ctx, int64_t id, const db::LibraryQueries& q);

// The library row with its path replaced by the library's folder that holds
// file_path (the first folder when none does); errors reading the folders
// come back unchanged.
Result<db::Library> library_at(const Context& ctx, const db::LibraryQueries& q,
                               std::string_view file_path, db::Library lib);

struct FileAndLibrary {
  db::MediaFile file;
  db::Library library;  // as seen from the folder holding the file
};
// The media file and its library: "file not found" (404) only for a missing
// file; a library row that is gone is a plain (server) error.
Result<FileAndLibrary> file_and_library(const Context& ctx, int64_t file_id,
                                        db::Statements<db::MediaFileQueries, db::LibraryQueries> q);

}  // namespace vc::api
