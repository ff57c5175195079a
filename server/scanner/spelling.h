// Reported paths in the spelling the disk (or, for what is gone, the
// catalogue) uses: a name may be written with composed or decomposed accents
// and still be the same name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "db/media_file_queries.h"

namespace vc::scanner {

// Whether the text has only one written form (composed equals decomposed).
bool invariant(std::string_view s);

// The paths respelled, then collapsed.
std::vector<std::string> spell_paths(const Context& ctx, const db::MediaFileQueries& q,
                                     const log::Logger& log, int64_t library_id,
                                     const std::string& root,
                                     const std::vector<std::string>& paths);

}  // namespace vc::scanner
