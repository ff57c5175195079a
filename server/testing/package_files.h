// The source files of one package, for the tests that hold its folders to
// their include rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vc::testing {

// A source file of a package, as the checks of its folder rules read it.
struct PackageFile {
  std::string relative;  // below the package's folder
  std::string folder;    // the sub-folder holding it; "" at the package's root
  std::vector<std::string> lines;
};

// Every .h and .cpp file below server/<package> of the source tree,
// sub-folders included, in path order.
std::vector<PackageFile> package_files(std::string_view package);

}  // namespace vc::testing
