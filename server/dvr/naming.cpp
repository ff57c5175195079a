/*
 * Turns a recording's title, season, episode and dates into a file path under a library root, and
 * guards the steps that put a file there. recording_path cleans the title, reuses a matching
 * folder on disk and tries numbered names until unused finds one that is free both on disk and in
 * the database. safe_parent then keeps the folders inside the root, and publish_file moves the
 * finished file without replacing another. Nothing here reserves a name, so a free one can be
 * taken before it is used; the move refuses an existing target for that reason.
 */
#include "dvr/naming.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "db/errors.h"
#include "library/library.h"
#include "parser/parser.h"
#include "parser/unicode.h"

namespace vc::dvr {

namespace fs = std::filesystem;

namespace {

bool is_space_or_dot(char c) {
  return c == ' ' || c == '.';
}

// Windows does not keep a trailing space or dot in a name, so a file ending in one could not be
// opened there by its own name.
std::string_view trim_right_space_dot(std::string_view s) {
  while (!s.empty() && is_space_or_dot(s.back())) s.remove_suffix(1);
  return s;
}

// Windows reserves these names whatever their case and extension, so the part before the first dot
// is upper-cased and compared: "con.txt" gives CON and matches. COM1 to COM9 and LPT1 to LPT9
// match, while COM0 and COM10 do not.
bool reserved_device(std::string_view cleaned) {
  std::string stem(cleaned.substr(0, cleaned.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")))
    return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

// The one answer for a path or file that breaks a rule here, as opposed to a system call that
// failed.
Error refused() {
  return Error(kInvalidRecordingRequest);
}

// A relative path whose first component climbs out of its base.
bool climbs_out(const fs::path& rel) {
  // lexically_relative returns an empty path when it finds no relation, so empty counts as
  // outside. Looking at the first component is enough for normalised paths, where ".." can stand
  // only at the front.
  if (rel.empty() || rel.is_absolute()) return true;
  auto first = rel.begin();
  return first != rel.end() && *first == "..";
}

// Does not follow a symbolic link, so callers see the link itself and can turn it down. The shown
// text goes into the error in place of the full path.
Result<struct stat> lstat_of(const std::string& path, std::string_view shown) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, fmt::format("lstat {}", shown)));
  return st;
}

// Resolves symbolic links and needs the path to exist; a missing one is an error.
Result<std::string> real_path(const std::string& path, std::string_view shown) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("resolve {}", shown)));
  return p.string();
}

// For comparing names, not for writing them. Composing first makes an accented letter equal
// whether it is stored as one code point or two.
std::string fold(std::string_view s) {
  return parser::unicode::lower(parser::unicode::nfc(s));
}

std::string two(int v) {
  return fmt::format("{:02d}", v);
}

}  // namespace

// Shortens to at most limit bytes without splitting a UTF-8 character. text[cut] is the first byte
// dropped; while it is a continuation byte the cut moves back. "aé" is 61 C3 A9, so limit 2 moves
// the cut from 2 to 1 and leaves "a". Text that already fits is returned untouched, trailing
// spaces included.
std::string cap_bytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(trim_right_space_dot(text.substr(0, cut)));
}

// Makes one path component from free text. Slashes and other characters that file systems refuse
// become dashes, then the ends are trimmed: "AC/DC: Live." becomes "AC-DC- Live". The result is
// never empty.
std::string clean_name(std::string_view text) {
  const std::string n = parser::unicode::nfc(text);
  std::string out;
  out.reserve(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    const auto c = static_cast<unsigned char>(n[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '-';
    } else if (c == 0xC2 && i + 1 < n.size() && static_cast<unsigned char>(n[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(n[i + 1]) <= 0x9F) {
      out += '-';  // a C1 control character
      // In UTF-8 these characters take two bytes, C2 and then 80 to 9F. The second is skipped so
      // that the pair leaves one dash and no stray continuation byte.
      ++i;
    } else if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) !=
               std::string_view::npos) {
      out += '-';
    } else {
      out += static_cast<char>(c);
    }
  }
  std::string_view s = out;
  while (!s.empty() && is_space_or_dot(s.front())) s.remove_prefix(1);
  s = trim_right_space_dot(s);
  while (!s.empty() && (s.front() == '_' || s.front() == '.')) s.remove_prefix(1);
  // Removing a leading underscore can bare a space: "_ Show" is " Show" by now.
  s = parser::unicode::trim_space(s);
  std::string cleaned = cap_bytes(s, kTitleBytes);
  // A title of dots alone, such as "...", is trimmed to nothing.
  if (cleaned.empty()) cleaned = "Recording";
  if (reserved_device(cleaned)) cleaned += " (TV)";
  return cleaned;
}

// Alters a folder name that the parser would ignore, so that the library can pick it up. With id
// 603 a name X becomes "X [tmdbid-603]"; without a positive id it becomes "X (TV)".
std::string readable_folder(std::string_view name, int64_t tmdb_id) {
  if (!parser::ignore_dir(name)) return std::string(name);
  if (tmdb_id > 0) return fmt::format("{} [tmdbid-{}]", name, tmdb_id);
  return fmt::format("{} (TV)", name);
}

// Reuses a folder that differs from name in case or Unicode form, so one show is not split in two:
// with "the wire" on disk, "The Wire" gives "the wire".
std::string on_disk(const std::string& parent, const std::string& name) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  // A parent that does not exist yet or cannot be read is no error here; the wanted name is used
  // as it is.
  if (ec) return name;
  // Directory order is not defined, so sorting makes the choice the same each time when several
  // folders match.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  const std::string want = fold(name);
  for (const auto& e : entries) {
    const std::string have = e.path().filename().string();
    std::error_code dec;
    if (have == name || !e.is_directory(dec)) continue;
    if (fold(have) == want) return have;
  }
  return name;
}

// "/tv/Show/A.ts" gives "/tv/Show/.A.ts.partial". Staying in the same folder lets the final move
// be a plain rename. unused builds the same name by its own format string, so the two must change
// together.
std::string partial_path_of(const std::string& final_path) {
  const fs::path p(final_path);
  return (p.parent_path() / ("." + p.filename().string() + ".partial")).string();
}

bool missing(const Error& err) {
  return err.sys_errno() == ENOENT;
}

// Checks that the folders leading to file lie inside root, and makes the missing ones if create is
// set. The paths are compared as text first, then the folders are walked on disk, since text alone
// cannot show a symbolic link.
Status safe_parent(const std::string& root, const std::string& file, bool create) {
  const fs::path r = fs::path(root).lexically_normal();
  const fs::path f = fs::path(file).lexically_normal();
  if (!r.is_absolute() || !f.is_absolute()) return fail(refused());
  const fs::path rel = f.lexically_relative(r);
  // With root "/tv", "/tv/../etc/x" normalises to "/etc/x", whose relative path "../etc/x" climbs
  // out. A result of "." means the file is the root itself.
  if (rel.empty() || rel == "." || climbs_out(rel)) return fail(refused());
  // The root may be reached through a link; the folders below it may not.
  const std::string real_root = TRY(real_path(r.string(), "the library root"));
  fs::path cur = real_root;
  fs::path shown;
  const fs::path folders = rel.parent_path();
  for (const auto& part : folders) {
    cur /= part;
    shown /= part;
    auto st = lstat_of(cur.string(), shown.string());
    if (!st && missing(st.error()) && create) {
      // EEXIST is accepted because something else may have made the folder since the lstat. The
      // second lstat then decides whether it really is a directory.
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(Error::from_errno(errno, fmt::format("create {}", shown.string())));
      st = lstat_of(cur.string(), shown.string());
    }
    // Without create, a missing folder comes back as ENOENT, which missing() recognises.
    if (!st) return fail(st.error());
    if (!S_ISDIR(st->st_mode)) return fail(refused());
  }
  // Resolves the folder again after the walk and compares it with the resolved root, so a link
  // swapped in along the way is noticed. A file directly in the root gives "." and passes.
  const std::string real_parent =
      TRY(real_path((fs::path(real_root) / folders).string(), "the recording's folder"));
  const fs::path inside = fs::path(real_parent).lexically_relative(real_root);
  if (inside.empty() || (inside != "." && climbs_out(inside))) return fail(refused());
  return ok();
}

Status publish_file(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS)
    return fail(Error::from_errno(errno, "move the recording into place"));
  // A file system without the no-replace rename: a hard link fails on an
  // existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0)
    return fail(Error::from_errno(errno, "move the recording into place"));
  // If this fails, the recording already stands under its final name as well as the working one,
  // and the caller still gets an error.
  if (::unlink(from.c_str()) != 0)
    return fail(Error::from_errno(errno, "remove the recording's working file"));
  return ok();
}

// Finds which of the library's roots holds path. An unknown library and a path outside its roots
// give the same invalid-request error, while other database errors pass through unchanged.
Result<std::string> library_root_at(const Context& ctx, const db::LibraryQueries& q,
                                    int64_t library_id, std::string_view path) {
  auto lib = q.get_library(ctx, library_id);
  if (!lib) {
    if (lib.error().is(db::kNoRows)) return fail(kInvalidRecordingRequest);
    return fail(lib.error());
  }
  const auto roots = TRY(library::roots(ctx, q, *lib));
  std::string root = library::root_of(roots, path);
  if (root.empty()) return fail(kInvalidRecordingRequest);
  return root;
}

// Checks that path is a regular file under its library's root, creating nothing. With seal set,
// the file must also still have the size and modification time stored in the record.
Status validate_owned(const Context& ctx, const db::LibraryQueries& q, const std::string& path,
                      bool seal, const Record& r) {
  const std::string root = TRY(library_root_at(ctx, q, r.x.library_id, path));
  TRY(safe_parent(root, path, false));
  const auto st = TRY(lstat_of(path, fs::path(path).filename().string()));
  if (!S_ISREG(st.st_mode)) return fail(refused());
  if (!seal) return ok();
  if (st.st_size != r.rec.bytes) return fail(refused());
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A stored time of 0 means none was recorded, and the size alone is compared. Times are whole
  // nanoseconds: 1700000000 s and 5 ns make 1700000000000000005.
  if (r.x.file_mtime_nano != 0 && mtime != r.x.file_mtime_nano) return fail(refused());
  return ok();
}

// Tells whether a name can be used in folder. A taken name is a normal result with free left unset
// and the path filled in; errors are kept for checks that could not be made.
Result<NameCheck> unused(const Context& ctx, const db::RecordingQueries& q,
                         const std::string& folder, std::string_view name) {
  NameCheck out;
  out.path = (fs::path(folder) / fmt::format("{}.ts", name)).string();
  const std::string working = (fs::path(folder) / fmt::format(".{}.ts.partial", name)).string();
  // The working name counts too, because a recording in progress has no final file yet. As lstat
  // does not follow links, a dangling link also makes the name taken.
  for (const std::string* p : std::array<const std::string*, 2>{&out.path, &working}) {
    auto st = lstat_of(*p, fs::path(*p).filename().string());
    if (st) return out;
    if (!missing(st.error())) return fail(st.error());
  }
  // A row can claim a path that has no file on disk, for example before its recording starts.
  auto row = q.get_dvr_recording_by_path(ctx, out.path);
  if (row) return out;
  if (!row.error().is(db::kNoRows)) return fail(row.error());
  out.free = true;
  return out;
}

// Finds another name beside one that turned out to be taken: "A.ts" leads to "A (2).ts", then "A
// (3).ts", up to kMaxClash.
Result<std::string> free_name(const Context& ctx, const db::RecordingQueries& q,
                              const std::string& taken) {
  const fs::path p(taken);
  std::string base = p.filename().string();
  // unused adds ".ts" itself, so leaving it here would double the extension.
  if (base.ends_with(".ts")) base.resize(base.size() - 3);
  const std::string folder = p.parent_path().string();
  const std::string stem = cap_bytes(base, kClashBytes);
  for (int n = 2; n <= kMaxClash; ++n) {
    const auto c = TRY(unused(ctx, q, folder, fmt::format("{} ({})", stem, n)));
    if (c.free) return c.path;
  }
  return fail(kRecordingUnavailable);
}

// Picks one of three shapes: a film with its year, an episode in its season folder, or a title
// with a date. The path returned was free when checked; its folders may not exist yet, and
// safe_parent can create them.
Result<std::string> recording_path(const Context& ctx, const db::RecordingQueries& q,
                                   const std::string& root, const Record& r) {
  std::string title = clean_name(r.rec.title);
  fs::path folder = fs::path(root) / on_disk(root, readable_folder(title, r.x.tmdb_id));
  std::string name;
  if (r.x.kind == "movie") {
    const std::string& d = r.x.air_date;
    if (d.size() >= 4 &&
        std::all_of(d.begin(), d.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
      title = fmt::format("{} ({})", title, d.substr(0, 4));
      // The folder is worked out again because the year is now part of its name: "Title" from 1995
      // goes to "Title (1995)/Title (1995).ts".
      folder = fs::path(root) / on_disk(root, readable_folder(title, r.x.tmdb_id));
    }
    name = title;
  } else if (r.rec.season && r.rec.episode) {
    // Season 3, episode 7 gives "Season 03" and "Title - S03E07". The season is looked up inside
    // the show's folder, so an existing "season 03" is reused.
    folder /= on_disk(folder.string(), fmt::format("Season {:02d}", *r.rec.season));
    name = fmt::format("{} - S{:02d}E{:02d}", title, *r.rec.season, *r.rec.episode);
    if (!r.rec.episode_title.empty()) name += " - " + clean_name(r.rec.episode_title);
  } else {
    const Time start = r.rec.start.utc();
    // An air date is used when it has the ten characters of a form like 2024-05-09; otherwise the
    // date comes from the start in UTC.
    std::string date =
        r.x.air_date.size() == 10
            ? r.x.air_date
            : fmt::format("{:04d}-{}-{}", start.year(), two(start.month()), two(start.day()));
    name = fmt::format("{} - {}", title, date);
    // Without a programme the date alone may not tell two recordings of one day apart, so the time
    // is added, as in "20.30". A dot stands where a colon would not be allowed in a name.
    if (r.rec.programme_id.empty())
      name += fmt::format(" {}.{}", two(start.hour()), two(start.minute()));
    if (!r.rec.episode_title.empty()) name += " - " + clean_name(r.rec.episode_title);
  }
  name = cap_bytes(name, kNameBytes);
  // A name the parser ignores would never show up in the library. A suffix is tried first, cut to
  // leave room for it, and a prefix if that is not enough.
  if (parser::ignore_file(name + ".ts")) {
    name = cap_bytes(name, kRecordingSuffixBytes) + " (Recording)";
    if (parser::ignore_file(name + ".ts")) name = cap_bytes("Recording - " + name, kNameBytes);
  }
  const auto first = TRY(unused(ctx, q, folder.string(), name));
  if (first.free) return first.path;
  // Shortened before the number is added, so the cut cannot remove the number and make the
  // candidates equal.
  const std::string stem = cap_bytes(name, kClashBytes);
  for (int n = 2; n <= kMaxClash; ++n) {
    const auto c = TRY(unused(ctx, q, folder.string(), fmt::format("{} ({})", stem, n)));
    if (c.free) return c.path;
  }
  return fail(kRecordingUnavailable);
}

}  // namespace vc::dvr
