/*
 * Translates paths as an app reports them into paths on this machine, and suggests mappings where
 * none applies yet. Paths are compared as keys: trimmed, in NFC, cleaned and without a trailing
 * slash, made by slashed for the app's side and local_key for this side. under compares two keys
 * by whole elements, and to_local, root_key and holds_item build on it. Only the directory checks
 * behind suggest touch the disk.
 */
#include "apps/paths.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/text.h"

namespace vc::apps {
namespace {

// Caps the stat calls for one candidate: after 20 items not found there, holds_item gives up.
constexpr int kHoldsItemLooks = 20;

// Matches a drive with either slash ("C:\", "C:/") or a leading double backslash, at the start
// only.
const RE2& windows_full_path() {
  static const RE2 re(R"(^(?:[A-Za-z]:[\\/]|\\\\))");
  return re;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// NFC of valid UTF-8; other bytes are left as they are, so a file name
// that is not UTF-8 keeps its own key.
std::string nfc(std::string s) {
  // ASCII is already in NFC, so the common path skips the conversion and its allocation.
  if (is_ascii(s)) return s;
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &dst,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return s;
  // utf8proc_map allocates the result with malloc, so it has to be released with free, not delete.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
  return std::string(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

// Whether slash cleaning would change the path: repeated slashes, "." or
// ".." elements, or nothing at all.
bool needs_clean(std::string_view p) {
  if (p.empty()) return true;
  size_t start = 0;
  // Runs one step past the end so that the last element is checked too. For "/a//b" the elements
  // are "", "a", "" and the second empty one returns true; the first is the root's.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view part = p.substr(start, i - start);
    bool leading_root = start == 0 && i == 0;
    if (!leading_root && (part.empty() || part == "." || part == "..")) {
      // The one allowed empty element is the root's.
      if (!(part.empty() && p.size() == 1)) return true;
    }
    start = i + 1;
  }
  return false;
}

// Whether an app path is its own key already (the common case of a
// stored mapping), so no copy needs to be made to compare with it.
bool is_app_key(std::string_view s) {
  // These tests have to cover whatever slashed would change. A needless false only costs to_local
  // a call to slashed, but a wrong true would make it compare a path that isn't a key.
  if (s.empty() || (s.size() >= 2 && s.back() == '/')) return false;
  if (std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back())))
    return false;
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\\') return false;
  return !needs_clean(s);
}

std::string key_of(std::string s) {
  // Trailing slashes go first, so "/tv/" becomes "/tv" without a full clean; the size test keeps
  // "/" itself.
  s = nfc(std::move(s));
  while (s.size() >= 2 && s.back() == '/') s.pop_back();
  if (needs_clean(s)) return path::clean(s, '/');
  return s;
}

// stat follows links, so a link to a directory counts. Any failure, such as a missing path or no
// permission, reads as no directory.
bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What lies after the folder key in a key under it ("" for the folder).
std::string_view rest_after(std::string_view key, std::string_view folder_key) {
  // The key must already have passed under() with this folder. "/tv/Lost" under "/tv" leaves
  // "Lost"; the root is handled apart because its key already ends in the slash.
  if (key.size() == folder_key.size()) return {};
  if (folder_key == "/") return key.substr(1);
  return key.substr(folder_key.size() + 1);
}

// Lowers code point by code point. A byte that isn't valid UTF-8 is copied unchanged and the walk
// resumes at the next one.
std::string lower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::string slashed(std::string_view path) {
  std::string s(trim(path));
  // Only full Windows paths get their backslashes turned, since elsewhere a backslash can be part
  // of a file name. It must happen before key_of, which splits at '/' alone: "D:\TV\" becomes
  // "D:/TV/" and then "D:/TV".
  if (s.find('\\') != std::string::npos && RE2::PartialMatch(s, windows_full_path()))
    std::replace(s.begin(), s.end(), '\\', '/');
  return key_of(std::move(s));
}

std::string local_key(std::string_view path) {
  return key_of(std::string(trim(path)));
}

// Both arguments must be keys. The slash test keeps "/tv2" from counting as under "/tv".
bool under(std::string_view key, std::string_view folder_key) {
  if (key == folder_key || folder_key == "/") return true;
  return key.size() > folder_key.size() && key.starts_with(folder_key) &&
         key[folder_key.size()] == '/';
}

// The longest matching mapping wins, whatever the order: with "/data" to "/mnt" and "/data/tv" to
// "/srv/tv", "/data/tv/Lost" gives "/srv/tv/Lost". Without a match the path comes back as its key.
std::string to_local(const PathMap& map, std::string_view app_path) {
  const std::string p = slashed(app_path);
  const Mapping* best = nullptr;
  std::string best_from;
  std::string scratch;
  for (const auto& m : map) {
    if (trim(m.from).empty()) continue;
    std::string_view from = m.from;
    if (!is_app_key(from)) {
      scratch = slashed(m.from);
      from = scratch;
    }
    // Of two mappings with equally long keys the earlier one stays.
    if (best != nullptr && from.size() <= best_from.size()) continue;
    if (!under(p, from)) continue;
    best = &m;
    // Copied because from may be a view of scratch, which a later mapping overwrites.
    best_from = std::string(from);
  }
  if (best == nullptr) return p;
  const std::string to = local_key(best->to);
  std::string_view rest = rest_after(p, best_from);
  if (rest.empty()) return to;
  return path::clean(path::join(to, rest, '/'), '/');
}

// Takes the folder first, while under takes it second.
bool inside(std::string_view folder, std::string_view path) {
  return under(local_key(path), local_key(folder));
}

bool inside_any(const std::vector<std::string>& folders, std::string_view path) {
  const std::string key = local_key(path);
  for (const auto& f : folders)
    if (under(key, local_key(f))) return true;
  return false;
}

// Gives the key of the deepest root that holds the path, not the root as it was passed in, or an
// empty string when none does.
std::string root_key(const std::vector<std::string>& roots, std::string_view path) {
  const std::string key = local_key(path);
  std::string best;
  bool found = false;
  for (const auto& r : roots) {
    std::string rk = local_key(r);
    if (!under(key, rk)) continue;
    if (!found || rk.size() > best.size()) {
      best = std::move(rk);
      found = true;
    }
  }
  return best;
}

bool holds_item(std::string_view root_key, std::string_view candidate,
                const std::vector<std::string>& item_paths) {
  int looked = 0;
  for (const auto& item : item_paths) {
    const std::string key = slashed(item);
    // Items outside the root, or equal to it, prove nothing and don't count towards the limit.
    if (key == root_key || !under(key, root_key)) continue;
    // With root "/tv", item "/tv/Lost" and candidate "/mnt/tv", this looks for "/mnt/tv/Lost".
    if (is_directory(path::join(candidate, rest_after(key, root_key), '/'))) return true;
    if (++looked >= kHoldsItemLooks) return false;
  }
  return false;
}

std::vector<Mapping> suggest(const std::vector<std::string>& app_roots,
                             const std::vector<std::string>& library_folders,
                             const std::vector<std::string>& item_paths, const PathMap& map) {
  std::vector<Mapping> out;
  for (const auto& root : app_roots) {
    // A root that the present mappings already lead into a library folder needs no suggestion.
    if (inside_any(library_folders, to_local(map, root))) continue;
    const std::string key = slashed(root);
    const std::string last = lower(path::base(key, '/'));
    for (const auto& folder : library_folders) {
      std::string candidate;
      // Names are compared without case, so "/data/TV" pairs with "/mnt/tv". Otherwise the root's
      // name is tried one level below the folder.
      if (last == lower(path::base(local_key(folder), '/'))) {
        candidate = folder;
      } else {
        std::string joined = path::join(folder, path::base(key, '/'), '/');
        if (is_directory(joined)) candidate = std::move(joined);
      }
      // A matching name isn't enough: at least one item must be found there, so a root without
      // items gets no suggestion. The first folder that passes ends the search for this root.
      if (candidate.empty() || !holds_item(key, candidate, item_paths)) continue;
      out.push_back({root, candidate});
      break;
    }
  }
  return out;
}

}  // namespace vc::apps
