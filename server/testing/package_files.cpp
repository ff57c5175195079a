/*
 * Reads the .h and .cpp files of one package's source folder into memory, line by line.
 */
#include "testing/package_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/testing.h"

namespace vc::testing {

std::vector<PackageFile> package_files(std::string_view package) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(source_dir()) / "server" / std::string(package);
  std::vector<PackageFile> files;
  // Throws when the folder doesn't exist, so a misspelt package fails its test instead of giving
  // an empty list.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    // Only the nearest folder is kept: a/b/c.h has folder "b".
    PackageFile f{.relative = fs::relative(entry.path(), root).string(),
                  .folder = entry.path().parent_path() == root
                                ? std::string()
                                : entry.path().parent_path().filename().string()};
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) f.lines.push_back(std::move(line));
    files.push_back(std::move(f));
  }
  // Directory iteration has no fixed order; sorting keeps results the same everywhere.
  std::ranges::sort(files, {}, &PackageFile::relative);
  return files;
}

}  // namespace vc::testing
