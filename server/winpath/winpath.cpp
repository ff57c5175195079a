#include "winpath/winpath.h"

#include <vector>

namespace vc::winpath {
namespace {

constexpr std::string_view kExtendedPrefix = "\\\\?\\";
constexpr std::string_view kDevicePrefix = "\\\\.\\";
// Paths of this many bytes or more need the extended form.
constexpr size_t kLongAt = 248;

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool has_drive(std::string_view p) {
  return p.size() >= 2 && is_letter(p[0]) && p[1] == ':';
}

// The root a path is absolute under: "C:\" or "\\server\share", and the rest.
struct Rooted {
  std::string root;
  std::string_view rest;
};

// Splits an absolute path (separators already "\") into its root and the
// rest; empty root when the path is not absolute.
Rooted split_root(std::string_view p) {
  if (p.starts_with("\\\\")) {
    size_t server_end = p.find('\\', 2);
    if (server_end == std::string_view::npos || server_end == 2) return {};
    size_t share_end = p.find('\\', server_end + 1);
    if (share_end == server_end + 1) return {};
    if (share_end == std::string_view::npos) share_end = p.size();
    return {std::string(p.substr(0, share_end)), p.substr(share_end)};
  }
  if (has_drive(p) && p.size() >= 3 && p[2] == '\\')
    return {std::string(p.substr(0, 2)) + "\\", p.substr(3)};
  return {};
}

std::string clean_under(const std::string& root, std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." never climbs above the root
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += parts[k];
  }
  return out;
}

}  // namespace

Result<std::string> abs_windows(std::string_view path, std::string_view current_folder) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  std::string cwd(current_folder);
  for (char& c : cwd)
    if (c == '/') c = '\\';

  Rooted r = split_root(p);
  if (!r.root.empty()) return clean_under(r.root, r.rest);

  Rooted base = split_root(cwd);
  if (base.root.empty())
    return fail(Error::invalid("abs " + std::string(path) + ": current folder is not absolute"));

  if (p.starts_with("\\")) {
    // Rooted on the current drive (or share).
    return clean_under(base.root, std::string_view(p).substr(1));
  }
  if (has_drive(p)) {
    // "D:name" is relative to that drive's folder; only the current drive's
    // folder is known, any other drive starts at its root.
    std::string_view rest = std::string_view(p).substr(2);
    if (has_drive(base.root) && (base.root[0] | 0x20) == (p[0] | 0x20))
      return clean_under(base.root, std::string(base.rest) + "\\" + std::string(rest));
    return clean_under(p.substr(0, 2) + "\\", rest);
  }
  return clean_under(base.root, std::string(base.rest) + "\\" + p);
}

Result<std::string> extended_windows(std::string_view path, std::string_view current_folder) {
  if (path.starts_with(kExtendedPrefix) || path.starts_with(kDevicePrefix))
    return std::string(path);
  std::string abs = TRY(abs_windows(path, current_folder));
  if (abs.size() < kLongAt) return std::string(path);
  if (abs.starts_with("\\\\")) return std::string(kExtendedPrefix) + "UNC\\" + abs.substr(2);
  return std::string(kExtendedPrefix) + abs;
}

Result<std::string> extended(std::string_view path) {
  return std::string(path);
}

}  // namespace vc::winpath
