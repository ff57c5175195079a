// Listing a folder's video files, and the folder rules shared with the
// watcher. Names are visited in byte order, a directory before what it
// holds; links are never followed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sidecars/index.h"

namespace vc::scanner {

struct Entry {
  std::string path;  // absolute, as listed
  std::string rel;   // below the folder root, "/"-separated
  int64_t size = 0;
  Time mtime;
  std::string extra;  // "trailer" or ""
};

Entry new_entry(std::string path, std::string rel, int64_t size, Time mtime);

struct Collected {
  std::vector<Entry> entries;
  std::vector<std::string> unreadable;  // sub-folders a whole walk could not read
  bool root_empty = false;              // the start folder holds no entry at all
};
// Walks the tree below start; the sidecar index learns every folder walked
// once the walk succeeded.
Result<Collected> collect(const Context& ctx, const std::string& root, const std::string& start,
                          sidecars::Index* index);

struct CollectedPaths {
  std::vector<Entry> entries;
  std::vector<std::string> handled;  // paths whose stored rows may go missing
};
// Looks at changed paths; fails only when ctx ended.
Result<CollectedPaths> collect_paths(const Context& ctx, const std::string& root,
                                     const std::vector<std::string>& paths, sidecars::Index* index);

// Whether a path below the root lies in a folder the scanner skips.
bool in_ignored_dir(std::string_view rel);
// Whether the scanner skips the directory at an absolute path.
bool skip_dir(std::string_view root, std::string_view dir);

}  // namespace vc::scanner
