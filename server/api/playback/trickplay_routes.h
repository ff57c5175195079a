// Seek thumbnails over HTTP: a file's manifest, its sheet pictures (which
// never change under their URL), the generator's progress and reset for
// admins, and the switch the settings save through.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace vc::db {
class Queries;
}
namespace vc::settings {
class Store;
}
namespace vc::trickplay {
class Generator;
}

namespace vc::api {

struct TrickplayDeps {
  const db::Queries* queries = nullptr;  // absent (a frame for its document): files not found
  // Absent: the server makes no seek thumbnails; status and reset answer
  // 503, manifests and sheets 404.
  trickplay::Generator* generator = nullptr;
};

}  // namespace vc::api
