/*
 * Works on path text alone and never asks the file system whether a path exists. The functions
 * that return a view point into their argument, so the caller's text must outlive the result; the
 * others build a new string. Folder arguments to the range, containment and prefix functions first
 * lose trailing separators, so "/m/A/" and "/m/A" act alike.
 */
#include "base/path.h"

#include <vector>

namespace vc::path {
namespace {
// Stops at one character, so the root "/" survives.
std::string_view trim_trailing(std::string_view p, char sep) {
  while (p.size() > 1 && p.back() == sep) p.remove_suffix(1);
  return p;
}
}  // namespace

std::string join(std::string_view a, std::string_view b, char sep) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != sep) out.push_back(sep);
  while (!b.empty() && b.front() == sep) b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string clean(std::string_view p, char sep) {
  if (p.empty()) return ".";
  bool rooted = p.front() == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(sep, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels the last real name; with none left it is dropped under a root and kept
      // otherwise: "/../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string_view base(std::string_view p, char sep) {
  p = trim_trailing(p, sep);
  auto pos = p.rfind(sep);
  return pos == std::string_view::npos ? p : p.substr(pos + 1);
}

std::string_view dir(std::string_view p, char sep) {
  auto pos = p.rfind(sep);
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return p.substr(0, 1);
  return p.substr(0, pos);
}

// Searching only the last element keeps a folder's dot out: "a.b/c" has no extension.
std::string_view ext(std::string_view p, char sep) {
  std::string_view b = base(p, sep);
  auto pos = b.rfind('.');
  return pos == std::string_view::npos ? std::string_view{} : b.substr(pos);
}

std::string_view stem(std::string_view p, char sep) {
  std::string_view b = base(p, sep);
  auto pos = b.rfind('.');
  return pos == std::string_view::npos ? b : b.substr(0, pos);
}

std::string range_start(std::string_view folder, char sep) {
  std::string out(trim_trailing(folder, sep));
  if (out.empty() || out.back() != sep) out.push_back(sep);
  return out;
}

std::string range_end(std::string_view folder, char sep) {
  std::string out(trim_trailing(folder, sep));
  // The root already ends in the separator, which is bumped in place: "/" gives "0", while "/m/A"
  // gives "/m/A0".
  if (!out.empty() && out.back() == sep) {
    out.back() = static_cast<char>(sep + 1);
  } else {
    out.push_back(static_cast<char>(sep + 1));
  }
  return out;
}

bool is_within(std::string_view p, std::string_view folder, char sep) {
  folder = trim_trailing(folder, sep);
  if (p == folder) return true;
  if (p.size() <= folder.size() || p.substr(0, folder.size()) != folder) return false;
  // The character after the prefix must be a separator, so "/m/AB" is not within "/m/A"; the
  // second test admits "/a" under "/".
  return p[folder.size()] == sep || (!folder.empty() && folder.back() == sep);
}

std::string rebase(std::string_view p, std::string_view old_prefix, std::string_view new_prefix,
                   char sep) {
  old_prefix = trim_trailing(old_prefix, sep);
  new_prefix = trim_trailing(new_prefix, sep);
  // Text outside old_prefix comes back unchanged.
  if (!is_within(p, old_prefix, sep)) return std::string(p);
  std::string out(new_prefix);
  out.append(p.substr(old_prefix.size()));
  return out;
}

}  // namespace vc::path
