// Seek thumbnails over HTTP: a file's manifest, its sheet pictures (which
// never change under their URL), the generator's progress and reset for
// admins, and the switch the settings save through.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::settings {
class Store;
}
namespace vc::trickplay {
class Thumbnails;
}

namespace vc::api {

struct TrickplayDeps {
  db::Statements<db::MediaFileQueries, db::TitleQueries> queries;
  // ThumbnailsOff while the server makes no seek thumbnails.
  trickplay::Thumbnails& generator;
};

}  // namespace vc::api
