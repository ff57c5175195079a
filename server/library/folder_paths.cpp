/*
 * Inspects folders on disk and compares them with the folders libraries already use. Incoming
 * paths are cleaned and must prove absolute before the disk is touched. Listings come from
 * read_entries, whose flags steer both the video count and the folder browser. Collision tests
 * load the stored folders through each_folder and compare folded copies, while messages keep the
 * stored spelling. library_path and overlapping report trouble as errors; check_path and
 * browse_folders return a partly filled result instead.
 */
#include "library/folder_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "db/queries.h"
#include "library/library.h"
#include "parser/parser.h"
#include "parser/unicode.h"

namespace vc::library {
namespace {

constexpr int kMaxFolders = 1000;
// The checked folder is level 1, Show is level 2 and Show/Season 1 is level 3: files there are
// counted, but its sub-folders are not entered.
constexpr int kMaxDepth = 3;
constexpr size_t kSampleSize = 5;

std::string clean_trimmed(std::string_view raw) {
  return path::clean(parser::unicode::trim_space(raw));
}

bool absolute(std::string_view p) {
  return !p.empty() && p.front() == path::kSep;
}

// One form for comparing folders: cleaned, composed, case folded.
std::string folded(std::string_view p) {
  // Lower casing can leave letters and marks uncomposed, so the text is composed again; otherwise
  // equal names could differ in bytes.
  return parser::unicode::nfc(parser::unicode::lower(parser::unicode::nfc(path::clean(p))));
}

struct Entry {
  std::string name;
  bool dir = false;
  bool file = false;
};

// The entries of a folder, by name; links are reported as neither file nor
// folder so that no walk ever follows one.
Result<std::vector<Entry>> read_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::from_errno(errno, "read " + dir));
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    Entry en{std::move(name)};
    // When lstat fails, say because the entry vanished after readdir, both flags stay false: the
    // name is still listed but is neither walked nor counted.
    if (::lstat(path::join(dir, en.name).c_str(), &st) == 0) {
      en.dir = S_ISDIR(st.st_mode);
      en.file = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(en));
  }
  ::closedir(d);
  // readdir promises no order; sorting by bytes makes the sample, and the choice of folders read
  // before the limit, repeatable.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Follows links, unlike read_entries, so a link to a folder passes.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Counts video files depth first in name order; the folder itself is the
// first folder read.
void count_videos(const std::string& dir, int level, int& folders_read, PathCheck& out,
                  const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    if (e.dir) {
      if (level >= kMaxDepth || parser::ignore_dir(e.name)) continue;
      if (folders_read >= kMaxFolders) {
        // The loop goes on because video files later in this folder still count, although no
        // further sub-folder is opened.
        out.truncated = true;
        continue;
      }
      const std::string sub = path::join(dir, e.name);
      auto inner = read_entries(sub);
      if (!inner) continue;  // an unreadable sub-folder is skipped
      // Raised after a successful read, so unreadable folders use up none of the limit.
      ++folders_read;
      count_videos(sub, level + 1, folders_read, out, *inner);
    } else if (e.file && !e.name.starts_with('.') && parser::is_video(e.name)) {
      ++out.video_files;
    }
  }
}

// File systems whose mount points hold media rather than the system's own
// bookkeeping.
bool media_fs(std::string_view device, std::string_view type) {
  static const std::set<std::string_view> kNetwork = {"nfs",   "nfs4", "cifs",     "smb3",
                                                      "smbfs", "9p",   "virtiofs", "sshfs"};
  // The prefix takes in types such as fuseblk and fuse.sshfs.
  if (kNetwork.contains(type) || type.starts_with("fuse")) return true;
  return device.starts_with("/dev/");
}

bool system_mount(std::string_view p) {
  for (std::string_view top : {"/proc", "/sys", "/dev", "/run"}) {
    if (path::is_within(p, top)) return true;
  }
  return false;
}

// The mount table escapes blanks and backslashes as three octal digits.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // In "My\040Disk" the digits 040 are octal for 32, a blank, giving "My Disk"; skipping 3 plus
    // the loop's own step passes all four characters. A backslash without three octal digits after
    // it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 &&
          std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::strtol(std::string(oct).c_str(), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

Result<std::string> library_path(std::string_view raw) {
  const std::string p = clean_trimmed(raw);
  if (!absolute(p)) return fail(Error::invalid("path must be absolute"));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(Error::invalid("folder not found: " + p));
  if (!S_ISDIR(st.st_mode)) return fail(Error::invalid("not a folder: " + p));
  return p;
}

bool below_folded(std::string_view base, std::string_view target) {
  // is_within takes the inner path first, the reverse of this function's order.
  return path::is_within(folded(target), folded(base));
}

Status overlapping(const Context& ctx, const db::LibraryQueries& q,
                   std::optional<std::string> current, std::string_view candidate) {
  const auto folders = TRY(library::each_folder(ctx, q));
  const std::string cand = folded(candidate);
  // Letter case is kept here: replacing /media/tv skips that row but not a separate /media/TV,
  // which still collides with a candidate that folds to the same path.
  const std::string skip = current ? parser::unicode::nfc(path::clean(*current)) : std::string();
  for (const auto& f : folders) {
    if (current && parser::unicode::nfc(path::clean(f.path)) == skip) continue;
    const std::string have = folded(f.path);
    if (have == cand) return fail(Error(ErrorKind::Conflict, "a library already uses that folder"));
    if (path::is_within(cand, have)) {
      return fail(
          Error(ErrorKind::Conflict,
                fmt::format("that folder is inside the {} library ({})", quote(f.name), f.path)));
    }
    if (path::is_within(have, cand)) {
      return fail(Error(ErrorKind::Conflict, fmt::format("that folder holds the {} library ({})",
                                                         quote(f.name), f.path)));
    }
  }
  return ok();
}

PathCheck check_path(std::string_view raw) {
  PathCheck out;
  out.path = path::clean(raw);
  if (!absolute(out.path)) return out;
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0) {
    // EACCES means a folder on the way may not be searched, so the path is reported as existing
    // but not readable; other failures leave it as not existing.
    out.exists = errno == EACCES;
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  out.exists = true;
  auto entries = read_entries(out.path);
  if (!entries) return out;
  out.readable = true;
  for (const auto& e : *entries) {
    if (out.sample.size() == kSampleSize) break;
    if (!e.name.starts_with('.')) out.sample.push_back(e.name);
  }
  int folders_read = 1;
  count_videos(out.path, 1, folders_read, out, *entries);
  return out;
}

RootSources system_root_sources() {
  RootSources src;
  // An unreadable mount table becomes empty text, which leaves "/" and the home folders as roots.
  src.mounts = io::read_file("/proc/self/mounts").value_or("");
  if (const char* h = std::getenv("HOME")) src.home = h;
  return src;
}

std::vector<BrowseEntry> folder_roots(const RootSources& src) {
  std::vector<BrowseEntry> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (seen.insert(p).second) out.push_back({p, p});
  };
  add("/");
  std::istringstream lines(src.mounts);
  for (std::string line; std::getline(lines, line);) {
    // Fields are split while blanks are still escaped; unescaping the line first would cut a mount
    // point such as "/mnt/My Disk" in two.
    std::istringstream fields(line);
    std::string device, point, type;
    if (!(fields >> device >> point >> type)) continue;
    point = path::clean(unescape_mount(point));
    // These text tests come before is_dir, so a mount point they rule out is not looked up on
    // disk.
    if (!absolute(point) || system_mount(point) || !media_fs(device, type)) continue;
    if (is_dir(point)) add(point);
  }
  if (!src.home.empty() && absolute(src.home)) {
    const std::string home = path::clean(src.home);
    add(home);
    const std::string videos = path::join(home, "Videos");
    if (is_dir(videos)) add(videos);
  }
  return out;
}

BrowseResult browse_folders(std::string_view raw, const RootSources& src) {
  BrowseResult out;
  const std::string_view trimmed = parser::unicode::trim_space(raw);
  if (trimmed.empty()) {
    out.entries = folder_roots(src);
    return out;
  }
  out.path = path::clean(trimmed);
  if (!absolute(out.path)) return out;
  if (out.path != "/") out.parent = std::string(path::dir(out.path));
  auto entries = read_entries(out.path);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.dir || e.name.starts_with('.') || parser::ignore_dir(e.name)) continue;
    out.entries.push_back({e.name, path::join(out.path, e.name)});
  }
  // Entries arrive in byte order and the sort is stable, so names equal but for ASCII case keep a
  // fixed order, "TV" before "tv".
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const BrowseEntry& a, const BrowseEntry& b) {
                     return to_lower_ascii(a.name) < to_lower_ascii(b.name);
                   });
  return out;
}

}  // namespace vc::library
