/*
 * Rewrites paths so that the names below the root are spelled as the disk writes them, since the
 * same visible name can be stored as different Unicode bytes. Each path is walked down from the
 * root one folder at a time. Where a name has no match in its folder, the whole path is compared
 * with stored file paths instead, so a removed path can still get the spelling the database holds.
 */
#include "scanner/spelling.h"

#include <dirent.h>

#include <algorithm>

#include "base/path.h"
#include "library/library.h"
#include "parser/unicode.h"
#include "scanner/scanner.h"

namespace vc::scanner {
namespace {

// When the walk stops early, found is the folder reached and rest the unmatched tail; rest is
// empty if the walk finished.
struct Spelled {
  std::string path, found, rest;
};

// The name as the folder's listing writes it: the exact name, else the
// first entry equal in composed form.
std::optional<std::string> entry_named(const std::string& folder, const std::string& name) {
  // An ASCII name is returned without touching the disk, so a result here does not prove the entry
  // exists.
  if (invariant(name)) return name;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order; sorting makes the choice among equivalent names repeatable.
  std::sort(names.begin(), names.end());
  const std::string want = parser::unicode::nfc(name);
  std::optional<std::string> near;
  for (const auto& n : names) {
    if (n == name) return n;
    // Keep looking after a near match, because an exact one may sort later.
    if (!near && parser::unicode::nfc(n) == want) near = n;
  }
  return near;
}

Spelled spell(const std::string& root, const std::string& rel) {
  std::string cur = root;
  if (rel.empty()) return {root, root, ""};
  size_t at = 0;
  // For "a/b", at goes 0, 2, 4 and the loop ends; doubled separators give empty parts, which are
  // skipped.
  while (at <= rel.size()) {
    const size_t end = std::min(rel.find(path::kSep, at), rel.size());
    const std::string part = rel.substr(at, end - at);
    if (!part.empty()) {
      auto found = entry_named(cur, part);
      if (!found) {
        const std::string rest = rel.substr(at);
        return {path::clean(path::join(cur, rest)), cur, rest};
      }
      cur = path::clean(path::join(cur, *found));
    }
    at = end + 1;
  }
  return {cur, cur, ""};
}

std::string spelled_as_known(const Context& ctx, const db::MediaFileQueries& q,
                             const log::Logger& log, int64_t library_id, const std::string& found,
                             const std::string& p) {
  auto rows = q.list_scan_files_under(ctx, library_id, found, path::range_start(found),
                                      path::range_end(found));
  if (!rows) {
    log.warn("scan: look up a removed path", {{"path", p}, {"err", rows.error()}});
    return p;
  }
  const auto depth = std::count(p.begin(), p.end(), path::kSep);
  const std::string want = parser::unicode::nfc(p);
  for (const auto& r : *rows) {
    // Cut each row to the depth of p: "/m/é" has two separators, so "/m/é/x.flac" is cut at its
    // third.
    size_t cut = std::string::npos, seen = 0;
    for (size_t i = 0; i < r.path.size(); ++i)
      if (r.path[i] == path::kSep && ++seen == static_cast<size_t>(depth) + 1) {
        cut = i;
        break;
      }
    const std::string head = r.path.substr(0, cut);
    if (parser::unicode::nfc(head) == want) return head;
  }
  return p;
}

}  // namespace

// Plain ASCII has one written form; any other text is treated as having
// two, which costs a listing (or a query) but never a wrong answer.
bool invariant(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<std::string> spell_paths(const Context& ctx, const db::MediaFileQueries& q,
                                     const log::Logger& log, int64_t library_id,
                                     const std::string& root,
                                     const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto b = library::below(root, p);
    // A path not below root becomes the root itself.
    auto s = spell(root, b.ok ? b.rest : std::string());
    if (!s.rest.empty() && !invariant(s.rest))
      out.push_back(spelled_as_known(ctx, q, log, library_id, s.found, s.path));
    else
      out.push_back(s.path);
  }
  return collapse(std::move(out));
}

}  // namespace vc::scanner
