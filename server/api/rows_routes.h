// The library grid's operation: the request mapped to the catalogue's grid
// page, which the answer is as it is.
#pragma once

#include "base/time.h"

namespace vc::catalogue {
class CatalogueSnapshots;
}
namespace vc::db {
class Queries;
}
namespace vc::sorting {
class Articles;
}

namespace vc::api {

class Api;

// What the rows area uses; queries is absent only in a frame built for its
// document, and then the operations answer 503.
struct RowsDeps {
  const db::Queries* queries = nullptr;
  Clock& clock = system_clock();
  const sorting::Articles* articles = nullptr;  // absent: articles skipped
  // The shared library cards; absent: every request reads the library.
  catalogue::CatalogueSnapshots* snapshots = nullptr;
};

// The grid operation (Home and the library rows join it later).
void register_rows(Api& api, const RowsDeps& d);

}  // namespace vc::api
