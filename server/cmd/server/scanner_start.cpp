#include "cmd/server/scanner_start.h"

#include "library/library.h"

namespace vc::cmd {

void start_scanner(const Context& ctx, const db::Queries& q, shares::Manager* keeper,
                   const std::function<void(const Context&)>& run) {
  if (keeper && keeper->service()) {
    // A listing that fails leaves each scan to reach its own shares.
    if (auto folders = library::each_folder(ctx, q)) {
      std::vector<std::string> paths;
      paths.reserve(folders->size());
      for (const auto& f : *folders) paths.push_back(f.path);
      keeper->reach_all(ctx, paths);
    }
  }
  run(ctx);
}

}  // namespace vc::cmd
