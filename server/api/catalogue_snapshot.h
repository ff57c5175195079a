// One immutable snapshot per library of what the movie and show pages need
// to choose and count a page without reading the whole library: its titles
// with something to play, in page order, with their present files and
// episodes. Shared by every request; per request only the viewer's limits
// are applied over it (and the page's rows are read by id).
//
// A snapshot is used only while the change counters of the tables it was
// built from are those it noted before building, so every committed write
// through the server's pool is seen by the next request; a stale snapshot
// is rebuilt once however many requests ask at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "memo/memo.h"

namespace vc::db {
class ChangeCounters;
class Queries;
}  // namespace vc::db

namespace vc::api {

struct LibrarySnapshot {
  struct MovieEntry {
    int64_t id = 0;
    int64_t files = 0;  // present files
  };
  struct ShowEntry {
    int64_t id = 0;
    std::vector<int64_t> episodes;  // with a present file, ascending
  };
  std::vector<MovieEntry> movies;  // title order (ASCII case folded), then id
  std::vector<ShowEntry> shows;    // the same order
  // Bytes held, for the operator's sizing.
  size_t bytes() const;
};

class CatalogueSnapshots {
 public:
  CatalogueSnapshots(const db::Queries& q, const db::ChangeCounters& changes);
  CatalogueSnapshots(const CatalogueSnapshots&) = delete;
  CatalogueSnapshots& operator=(const CatalogueSnapshots&) = delete;

  // The library's current snapshot, built now when none is current.
  Result<std::shared_ptr<const LibrarySnapshot>> library(const Context& ctx, int64_t library_id);

  // The tables a snapshot is built from.
  static constexpr std::array<std::string_view, 6> kTables = {
      "libraries", "movies", "shows", "episodes", "episode_files", "media_files"};

 private:
  using Versions = std::array<uint64_t, kTables.size()>;
  struct Held {
    Versions versions{};
    std::shared_ptr<const LibrarySnapshot> snapshot;
  };
  Versions versions() const;
  Result<std::shared_ptr<const LibrarySnapshot>> build(const Context& ctx, int64_t library_id);

  const db::Queries& q_;
  const db::ChangeCounters& changes_;
  std::mutex mu_;
  std::unordered_map<int64_t, Held> held_;  // guarded by mu_
  memo::Group group_;                       // after held_, which its loads write
};

}  // namespace vc::api
