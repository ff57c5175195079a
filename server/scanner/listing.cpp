/*
 * Turns folders on disk into lists of video entries, either by walking a whole tree or by looking
 * at single changed paths. walk_dir gathers everything into one Walk shared by the whole
 * recursion, and collect then takes the entries and subtitle names out of it. collect_paths sends
 * directories through collect, examines other paths itself, and records which paths got a clear
 * answer. Both judge directories with skip_dir.
 */
#include "scanner/listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/log.h"
#include "base/path.h"
#include "library/library.h"
#include "parser/parser.h"

namespace vc::scanner {
namespace {

Time mtime_of(const struct stat& st) {
  return Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

struct Walk {
  const Context& ctx;
  const std::string& root;
  Collected out;
  std::map<std::string, std::vector<std::string>> subtitles;
};

// Names of a directory in byte order, or the error of opening it.
Result<std::vector<std::string>> names_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::from_errno(errno, "open " + dir));
  std::vector<std::string> names;
  // readdir returns null at the end of the directory and on failure alike; only an errno cleared
  // beforehand tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved at once, since closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::from_errno(err, "read " + dir));
  std::sort(names.begin(), names.end());
  return names;
}

Status walk_dir(Walk& w, const std::string& dir, bool start) {
  TRY(w.ctx.check());
  auto names = names_in(dir);
  if (!names) {
    // Only an unreadable start folder fails the walk. A sub-folder is noted in unreadable and its
    // siblings are still visited.
    if (start) return fail(names.error());
    log::default_logger().warn("scan: cannot read", {{"path", dir}, {"err", names.error()}});
    w.out.unreadable.push_back(dir);
    return ok();
  }
  if (start) w.out.root_empty = names->empty();
  // Creates the key even when the folder holds no subtitles, so the index is given an empty list
  // for it too. The reference outlives the recursion below because inserting into a std::map
  // leaves references to other elements valid.
  auto& subs = w.subtitles[dir];
  for (const auto& name : *names) {
    TRY(w.ctx.check());
    const std::string full = path::join(dir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;  // gone or unreadable: left out
    if (S_ISDIR(st.st_mode)) {
      if (skip_dir(w.root, full)) continue;
      TRY(walk_dir(w, full, false));
      continue;
    }
    if (S_ISREG(st.st_mode) && sidecars::is_subtitle(name)) {
      subs.push_back(name);
      continue;
    }
    if (S_ISLNK(st.st_mode) || !parser::is_video(name) || parser::skip_file(name)) continue;
    w.out.entries.push_back(
        new_entry(full, library::below(w.root, full).rest, st.st_size, mtime_of(st)));
  }
  return ok();
}

}  // namespace

Entry new_entry(std::string path, std::string rel, int64_t size, Time mtime) {
  Entry e{std::move(path), std::move(rel), size, mtime, ""};
  auto extra = parser::parse_extra(e.rel);
  if (extra.ok) e.extra = extra.kind;
  return e;
}

bool in_ignored_dir(std::string_view rel) {
  const std::string_view dir = path::dir(rel);
  if (dir == "." || dir.empty()) return false;
  return parser::skip_dir(dir);
}

bool skip_dir(std::string_view root, std::string_view dir) {
  auto b = library::below(root, dir);
  // Outside the root there is no relative path to judge, so the last name alone decides.
  if (!b.ok) return parser::ignore_dir(path::base(dir));
  return parser::skip_dir(b.rest);
}

Result<Collected> collect(const Context& ctx, const std::string& root, const std::string& start,
                          sidecars::Index* index) {
  Walk w{ctx, root, {}, {}};
  TRY(walk_dir(w, start, true));
  for (auto& [dir, names] : w.subtitles) sidecars::set(index, dir, std::move(names));
  return std::move(w.out);
}

Result<CollectedPaths> collect_paths(const Context& ctx, const std::string& root,
                                     const std::vector<std::string>& paths,
                                     sidecars::Index* index) {
  CollectedPaths out;
  for (const auto& p : paths) {
    TRY(ctx.check());
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // ENOTDIR means a parent is no longer a directory, so the path is as gone as with ENOENT.
      // Other errors say nothing about whether the file exists, so the path stays out of handled.
      if (errno == ENOENT || errno == ENOTDIR) {
        out.handled.push_back(p);
      } else {
        log::default_logger().warn("scan: cannot read",
                                   {{"path", p}, {"err", Error::from_errno(errno, "stat " + p)}});
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (skip_dir(root, p)) continue;
      auto c = collect(ctx, root, p, index);
      if (!c) {
        // An ended ctx also makes collect fail; it has to end the call here, before the error is
        // taken for a problem with this folder.
        TRY(ctx.check());
        // The folder vanished between lstat and opening it.
        if (c.error().sys_errno() == ENOENT) {
          out.handled.push_back(p);
        } else {
          log::default_logger().warn("scan: cannot read", {{"path", p}, {"err", c.error()}});
        }
        continue;
      }
      for (auto& e : c->entries) out.entries.push_back(std::move(e));
      out.handled.push_back(p);
      continue;
    }
    const std::string_view name = path::base(p);
    if (!S_ISLNK(st.st_mode) && parser::is_video(name) && !parser::skip_file(name))
      out.entries.push_back(new_entry(p, library::below(root, p).rest, st.st_size, mtime_of(st)));
    // Reached for links and non-videos as well: the path was seen, and having no entry is the
    // answer.
    out.handled.push_back(p);
  }
  return out;
}

}  // namespace vc::scanner
