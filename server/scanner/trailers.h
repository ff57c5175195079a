// Which movie each local trailer file of a movie library belongs to, learned
// from the matched movie files in the trailer's folder.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"

namespace vc::scanner {

// Sets or clears extra_of of the library's present trailers; the number of
// rows changed (with the failure, when one ended the run). A library that
// is not a movie library is left alone.
Result<int64_t> link_trailers(const Context& ctx,
                              db::Statements<db::LibraryQueries, db::MediaFileQueries> statements,
                              const db::Library& lib);

}  // namespace vc::scanner
