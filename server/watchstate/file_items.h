// What a library file plays as, for the watch state its plays read and
// write: the items whose rows a resume point, a guard or a report names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"

namespace vc::db {
class TitleQueries;
}

namespace vc::watchstate {

// What a file plays as: an extra as nothing (empty type), a movie's file as
// that movie, any other file as every episode linked to it (maybe none).
struct FileItems {
  std::string item_type;
  std::vector<int64_t> item_ids;
};
Result<FileItems> items_for_file(const Context& ctx, const db::TitleQueries& q,
                                 const db::MediaFile& f);

}  // namespace vc::watchstate
