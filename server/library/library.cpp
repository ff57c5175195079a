/*
 * Works out which folders a library reads, places paths relative to them, and carries out two
 * database changes driven by configuration and a drive map. Folder rows pass through folders and
 * roots, which clean them; root_of then uses below to pick among those roots. ensure_from_config
 * and apply_drive_map each leave a mark of completion, a setting or a deleted file, and set it
 * after the database work so that a failure before it leaves the work to be tried again.
 */
#include "library/library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include <cctype>

#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "config/data_layout.h"
#include "db/errors.h"
#include "db/queries.h"
#include "parser/unicode.h"

namespace vc::library {
namespace {

using path::kSep;

// With root "/media/tv", the path "/media/tv/Show/a.mkv" gives "Show/a.mkv", while "/media/tv2" is
// refused because the prefix ends in a separator. Both arguments are compared as given, so they
// should be cleaned beforehand.
BelowResult below_plain(std::string_view root, std::string_view p) {
  if (p == root) return {"", true};
  std::string prefix(root);
  // A root that is just the separator already ends in one; dropping it before adding one keeps the
  // prefix from doubling it.
  if (!prefix.empty() && prefix.back() == kSep) prefix.pop_back();
  prefix.push_back(kSep);
  if (prefix.size() < p.size() && p.starts_with(prefix)) {
    return {std::string(p.substr(prefix.size())), true};
  }
  return {"", false};
}

bool ascii(std::string_view s) {
  // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be negative
  // and pass the test.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Whether two cleaned folders are the same or one holds the other.
bool overlap(std::string_view a, std::string_view b) {
  return path::is_within(a, b) || path::is_within(b, a);
}

std::string trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

BelowResult below(std::string_view root, std::string_view p) {
  auto plain = below_plain(root, p);
  if (plain.ok || (ascii(root) && ascii(p))) return plain;
  // Reached when one side stores an accented letter composed and the other as letter plus mark.
  // The rest is then cut from the composed copy, so its bytes may differ from the tail of p.
  return below_plain(parser::unicode::nfc(root), parser::unicode::nfc(p));
}

std::string root_of(std::span<const std::string> roots, std::string_view p) {
  const std::string* best = nullptr;
  for (const auto& r : roots) {
    if (!below(r, p).ok) continue;
    // Every candidate here holds p, so the longest is the innermost: among /media and /media/tv,
    // the path /media/tv/x picks /media/tv. On equal length the earlier root stays.
    if (!best || r.size() > best->size()) best = &r;
  }
  if (best) return *best;
  // This fallback need not hold p; a caller that depends on containment has to test it with below.
  return roots.empty() ? std::string() : roots.front();
}

db::Library at(const db::Library& lib, std::span<const std::string> roots, std::string_view p) {
  db::Library copy = lib;
  copy.path = root_of(roots, p);
  return copy;
}

std::pair<std::string, std::string> range(std::string_view folder) {
  const std::string c = path::clean(folder);
  return {path::range_start(c), path::range_end(c)};
}

Result<std::vector<db::LibraryFolder>> folders(const Context& ctx, const db::LibraryQueries& q,
                                               const db::Library& lib) {
  auto rows = TRY(q.list_library_folders(ctx, lib.id));
  // A successful result has at least one row, since the library's own path stands in when none are
  // stored; roots is therefore not empty either.
  if (!rows.empty()) return rows;
  db::LibraryFolder f;
  f.library_id = lib.id;
  f.path = lib.path;
  f.last_scanned_at = lib.last_scanned_at;
  f.last_scan_error = lib.last_scan_error;
  f.last_scan_error_at = lib.last_scan_error_at;
  return std::vector<db::LibraryFolder>{std::move(f)};
}

Result<std::vector<std::string>> roots(const Context& ctx, const db::LibraryQueries& q,
                                       const db::Library& lib) {
  auto fs = TRY(folders(ctx, q, lib));
  std::vector<std::string> out;
  out.reserve(fs.size());
  for (const auto& f : fs) out.push_back(path::clean(f.path));
  return out;
}

Result<std::vector<db::Library>> each_folder(const Context& ctx, const db::LibraryQueries& q) {
  auto libraries = TRY(q.list_libraries(ctx));
  auto all = TRY(q.list_folders(ctx));
  std::map<int64_t, std::vector<std::string>> by_library;
  // Rows are grouped in the order the query gave them, so each library's folders keep that order
  // in the result.
  for (auto& f : all) by_library[f.library_id].push_back(std::move(f.path));
  std::vector<db::Library> out;
  for (const auto& lib : libraries) {
    auto it = by_library.find(lib.id);
    if (it == by_library.end()) {
      out.push_back(lib);
      continue;
    }
    for (const auto& p : it->second) {
      db::Library copy = lib;
      copy.path = p;
      out.push_back(std::move(copy));
    }
  }
  return out;
}

std::string unusable(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "folder not found";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return "folder can't be read: " + std::string(std::strerror(errno));
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    // One name without a leading dot is enough; a folder with nothing but hidden entries counts as
    // empty.
    if (e->d_name[0] != '.') {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any ? std::string() : std::string("folder is empty");
}

Status mark_seeded(const Context& ctx, const db::SettingsQueries& q) {
  return q.set_setting(ctx, "libraries.seeded", "1");
}

Status ensure_from_config(const Context& ctx,
                          db::Statements<db::LibraryQueries, db::SettingsQueries> statements,
                          std::string_view movies, std::string_view tv, const log::Logger& log) {
  const db::LibraryQueries& q = statements;
  const db::SettingsQueries& settings = statements;
  auto seeded = settings.get_setting(ctx, "libraries.seeded");
  // A missing row just means the setting was not stored yet; other errors stop here rather than
  // risk seeding twice.
  if (!seeded && !seeded.error().is(db::kNoRows)) return fail(seeded.error());
  if (seeded && *seeded == "1") return ok();
  if (!TRY(q.has_libraries(ctx))) {
    struct Pair {
      std::string_view type, name, folder;
    };
    const Pair pairs[] = {{"movie", "Movies", movies}, {"tv", "TV Shows", tv}};
    std::vector<std::string> taken;  // cleaned folders seeded so far
    for (const auto& p : pairs) {
      if (p.folder.empty()) continue;
      const std::string folder(p.folder);
      std::string reason = unusable(folder);
      // The same or nested folders in two libraries would take each other's
      // files at every scan (or end start-up on the unique folder path).
      if (reason.empty()) {
        // Movies are handled first, so with "/media" for movies and "/media/tv" for TV the second
        // is refused and logged.
        for (const auto& t : taken)
          if (overlap(path::clean(folder), t)) reason = "folder overlaps another library's folder";
      }
      if (!reason.empty()) {
        log.warn("library folder from config not added",
                 {{"type", p.type}, {"path", folder}, {"reason", reason}});
        continue;
      }
      auto lib = q.create_library(ctx, p.type, p.name, folder);
      if (!lib) return fail(lib.error().wrap(fmt::format("add {} library", p.type)));
      taken.push_back(path::clean(folder));
      log.info("library added from config", {{"id", lib->id}, {"type", p.type}, {"path", folder}});
    }
  }
  // Asked again because the loop may have added nothing. If both folders were unusable, the
  // setting stays unset and the next call tries again; if one library was made, the other is not
  // retried later.
  if (TRY(q.has_libraries(ctx))) TRY(mark_seeded(ctx, settings));
  return ok();
}

Status apply_drive_map(const Context& ctx, db::Transactions q, const std::string& data_dir,
                       const log::Logger& log) {
  const std::string file = config::DataLayout(data_dir).drive_map();
  auto text = io::read_file(file);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return ok();
    return fail(text.error());
  }
  auto entries = json::decode<std::vector<DriveMapping>>(*text);
  // Text that can't be decoded is logged and then falls through to the removal below, so it is not
  // read again at the next start.
  if (!entries) {
    log.warn("folder: drive letters left as they were", {{"file", file}, {"err", entries.error()}});
  } else {
    TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
      for (const auto& e : *entries) {
        std::string drive = trim(e.drive);
        for (auto& c : drive) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Trailing backslashes go because the stored path brings its own after the drive letter:
        // "Z:\Show" should become "\\server\media\Show" with one separator.
        std::string remote = trim(e.remote);
        while (!remote.empty() && remote.back() == '\\') remote.pop_back();
        // The drive must be one letter and a colon, as " z: " becomes "Z:" above; the remote needs
        // two backslashes and at least one more character.
        const bool usable = drive.size() == 2 && drive[0] >= 'A' && drive[0] <= 'Z' &&
                            drive[1] == ':' && remote.size() >= 3 && remote.starts_with("\\\\");
        if (!usable) {
          log.warn("folder: drive letter left as it was",
                   {{"drive", e.drive}, {"remote", e.remote}});
          // A malformed entry is passed over without giving up the others, whereas a failed
          // statement below ends the whole transaction with an error.
          continue;
        }
        auto folders_changed = tx.replace_folder_path_prefix(ctx, remote, drive);
        if (!folders_changed) return fail(folders_changed.error().wrap("folders on " + drive));
        if (auto libs = tx.replace_library_path_prefix(ctx, remote, drive); !libs)
          return fail(libs.error().wrap("libraries on " + drive));
        auto files = tx.replace_file_path_prefix(ctx, remote, drive);
        if (!files) return fail(files.error().wrap("files on " + drive));
        auto recordings = tx.replace_recording_path_prefix(ctx, remote, drive);
        if (!recordings) return fail(recordings.error().wrap("recordings on " + drive));
        log.info("folder: drive letter replaced by its network path",
                 {{"drive", drive},
                  {"remote", remote},
                  {"folders", *folders_changed},
                  {"files", *files},
                  {"recordings", *recordings}});
      }
      return ok();
    }));
  }
  // Comes after the transaction, since TRY returns earlier when it fails and so keeps the file. If
  // the removal itself fails, the caller gets an error although the new paths are already stored.
  if (std::remove(file.c_str()) != 0) return fail(Error::from_errno(errno, "remove " + file));
  return ok();
}

}  // namespace vc::library
