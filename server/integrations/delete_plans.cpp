#include "integrations/delete_plans.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "integrations/deleter.h"
#include "parser/parser.h"

namespace vc::integrations {
namespace {

namespace fs = std::filesystem;

// The parent of a folder in slash form: "/a/b" is "/a", "/a" is "/", "C:/a"
// is "C:"; a top without a slash ("C:", "/") is its own parent.
std::string parent_of(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t at = p.rfind('/');
  if (at == std::string_view::npos) return std::string(p);
  if (at == 0) return "/";
  return std::string(p.substr(0, at));
}

bool holds(std::string_view dir, std::string_view p) {
  if (p == dir) return true;
  if (dir == "/") return p.starts_with("/");
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

}  // namespace

std::string common_dir(const std::vector<std::string>& folders) {
  if (folders.empty()) return "";
  std::string dir = folders.front();
  for (size_t i = 1; i < folders.size(); ++i) {
    while (!holds(dir, folders[i]) && dir != "/") {
      std::string up = parent_of(dir);
      // A top that is not "/" (a drive, a share) holds nothing else: the
      // folders have no common folder.
      if (up == dir) return "";
      dir = std::move(up);
    }
  }
  return dir;
}

bool skipped(std::string_view name) {
  if (name.starts_with(".")) return true;
  if (name == "@eaDir" || name == "#recycle" || name == "#snapshot") return true;
  const std::string lower = to_lower_ascii(name);
  return lower == "thumbs.db" || lower == "desktop.ini";
}

int64_t unlisted(const std::string& folder, const std::set<std::string>& listed, bool videos_only) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  int64_t seen = 0;
  int64_t out = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    if (++seen > kWalkLimit) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // lstat: a link is never followed, so the walk stays in the folder.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (skipped(name)) {
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    if (videos_only && !parser::is_video(name)) continue;
    std::string rel = p.lexically_relative(folder).generic_string();
    for (char& c : rel)
      if (c == '\\') c = '/';
    if (!listed.contains(rel)) ++out;
  }
  return out;
}

Status whole_delete_allowed(std::string_view app, std::string_view local_folder,
                            const std::vector<std::string>& roots, bool keep) {
  if (keep) return ok();
  const bool holds_root = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
    return !local_folder.empty() && inside(r, local_folder);
  });
  if (!holds_root) return ok();
  return fail(Error::invalid(fmt::format(
      "{0} keeps this title in the library's own folder; delete it with keep or in {0}", app)));
}

}  // namespace vc::integrations
