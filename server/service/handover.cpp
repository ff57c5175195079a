/*
 * Measures a server's data folder, copies it elsewhere, and passes what was found and how far the
 * work has come between processes as small JSON files. prepare gathers port, size and folder list,
 * the last by running the server program, and prep_file encodes and writes the result. migrate
 * copies the tree; by default it leaves out the same top-level names as data_size, so its callback
 * amounts can be added up against that size. The JSON files are replaced by rename, and reading
 * them back gives default values for whatever is missing or malformed.
 */
#include "service/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"

namespace vc::service {
namespace {

namespace fs = std::filesystem;

std::string escape_markup(std::string text) {
  // In JSON text these characters can only stand inside strings.
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// The value of key, matched without case.
const json::value* field(const json::object& o, std::string_view key) {
  // The first matching key wins when two differ only in case. The pointer refers into o and is
  // valid only as long as o is.
  for (const auto& kv : o)
    if (iequals_ascii(kv.key(), key)) return &kv.value();
  return nullptr;
}

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// A missing key, a fraction or a string all give 0, which is also the default of the number fields
// filled from here, so callers can't tell them apart.
int64_t int_of(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return 0;
}

bool bool_of(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  return v && v->is_bool() && v->as_bool();
}

bool is_network(std::string_view p) {
  // The literal is two backslashes. A path with two forward slashes doesn't count as a network
  // path.
  return p.starts_with("\\\\");
}

}  // namespace

// Turns a path on a mapped drive into its network path. With Z: mapped to \\nas\media\, z:\Films
// becomes \\nas\media\Films. A path on no listed drive comes back unchanged.
std::string Prep::rewrite(const std::string& p) const {
  if (p.size() < 2) return p;
  for (const auto& d : drives) {
    if (!iequals_ascii(p.substr(0, 2), d.drive)) continue;
    // Only the bare drive or a backslash after the colon counts: z:Films is relative to the
    // drive's current folder and has no fixed network path.
    if (p.size() != 2 && p[2] != '\\') continue;
    // The rest of the path brings its own backslash, so those at the end of the remote go first;
    // otherwise the result would have two in the middle.
    std::string remote = d.remote;
    while (!remote.empty() && remote.back() == '\\') remote.pop_back();
    return remote + p.substr(2);
  }
  return p;
}

std::vector<Folder> Prep::local() const {
  std::vector<Folder> out;
  // Folders that were never filled count as an empty list here, so callers needn't check the
  // optional first.
  for (const auto& f : folders.value_or(std::vector<Folder>{})) {
    Folder g = f;
    // The copy carries the rewritten path, and the test runs on that one: a folder on a mapped
    // drive is left out although its own path looks local.
    g.path = rewrite(f.path);
    if (!is_network(g.path)) out.push_back(std::move(g));
  }
  return out;
}

// Names the hosts behind the network folders, each once, in the order of the folders. Case is
// ignored for duplicates and the first spelling is kept.
std::vector<std::string> Prep::hosts() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : folders.value_or(std::vector<Folder>{})) {
    const std::string p = rewrite(f.path);
    if (!is_network(p)) continue;
    // The search starts after the two leading backslashes. In \\nas\media the next one is at 5, so
    // the name is the 3 characters from 2. Without another backslash the whole rest is the name.
    const size_t end = p.find('\\', 2);
    std::string name = p.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (name.empty() || !seen.insert(to_lower_ascii(name)).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string encode_prep(const Prep& p) {
  json::object o;
  if (!p.from.empty()) o["from"] = p.from;
  o["port"] = p.port;
  o["bytes"] = p.bytes;
  // The two empty states stay apart: null says the list was never filled, [] says it was and holds
  // nothing. decode_prep keeps that difference.
  if (p.folders) {
    json::array a;
    for (const auto& f : *p.folders) {
      json::object e;
      e["path"] = f.path;
      e["library"] = f.library;
      if (f.write) e["write"] = true;
      a.push_back(std::move(e));
    }
    o["folders"] = std::move(a);
  } else {
    o["folders"] = nullptr;
  }
  if (!p.drives.empty()) {
    json::array a;
    for (const auto& d : p.drives)
      a.push_back(json::object{{"drive", d.drive}, {"remote", d.remote}});
    o["drives"] = std::move(a);
  }
  return escape_markup(json::serialize(o));
}

// Apart from stage, a field at its default value is left out. decode_progress puts the same
// default back, so a round trip gives an equal Progress.
std::string encode_progress(const Progress& p) {
  json::object o;
  o["stage"] = p.stage;
  if (!p.done.empty()) {
    json::array a;
    for (const auto& d : p.done) a.push_back(json::value(d));
    o["done"] = std::move(a);
  }
  if (p.bytes != 0) o["bytes"] = p.bytes;
  if (p.total != 0) o["total"] = p.total;
  if (p.finished) o["finished"] = true;
  if (p.ok) o["ok"] = true;
  if (!p.message.empty()) o["message"] = p.message;
  if (!p.reference.empty()) o["reference"] = p.reference;
  if (p.port != 0) o["port"] = p.port;
  if (p.rolled_back) o["rolledBack"] = true;
  return escape_markup(json::serialize(o));
}

Prep decode_prep(std::string_view text) {
  Prep p;
  auto v = json::parse(text);
  // Text that is no JSON object gives a default Prep, with port 0 and folders unset, and no error
  // is reported.
  if (!v || !v->is_object()) return p;
  const auto& o = v->as_object();
  p.from = text_of(o, "from");
  p.port = static_cast<int>(int_of(o, "port"));
  p.bytes = int_of(o, "bytes");
  // Only an array sets folders; null or a missing key leaves it unset. Elements that aren't
  // objects are skipped and the others are kept.
  if (const json::value* f = field(o, "folders"); f && f->is_array()) {
    p.folders.emplace();
    for (const auto& e : f->as_array()) {
      if (!e.is_object()) continue;
      const auto& fo = e.as_object();
      p.folders->push_back({.path = text_of(fo, "path"),
                            .library = text_of(fo, "library"),
                            .write = bool_of(fo, "write")});
    }
  }
  if (const json::value* d = field(o, "drives"); d && d->is_array()) {
    for (const auto& e : d->as_array())
      if (e.is_object())
        p.drives.push_back(
            {.drive = text_of(e.as_object(), "drive"), .remote = text_of(e.as_object(), "remote")});
  }
  return p;
}

Progress decode_progress(std::string_view text) {
  Progress p;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return p;
  const auto& o = v->as_object();
  p.stage = text_of(o, "stage");
  // Elements of done that aren't strings are dropped without affecting the rest.
  if (const json::value* d = field(o, "done"); d && d->is_array())
    for (const auto& e : d->as_array())
      if (e.is_string()) p.done.emplace_back(e.as_string());
  p.bytes = int_of(o, "bytes");
  p.total = int_of(o, "total");
  p.finished = bool_of(o, "finished");
  p.ok = bool_of(o, "ok");
  p.message = text_of(o, "message");
  p.reference = text_of(o, "reference");
  p.port = static_cast<int>(int_of(o, "port"));
  p.rolled_back = bool_of(o, "rolledBack");
  return p;
}

// Builds the new content beside path and renames it into place, so a reader sees the old file or
// the new one, never a half-written one. The temporary name is fixed, so two writers to the same
// path at once would get in each other's way.
Status write_whole(const std::string& path, std::string_view text, std::optional<uid_t> owner) {
  const std::string tmp = path + ".tmp";
  // A link planted at either name is never written through: the new file
  // is made afresh and renamed over the old name.
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone is found and removed too.
  // O_EXCL below then fails if something takes the name again in between.
  if (::lstat(tmp.c_str(), &st) == 0) ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno, "create " + tmp));
  // The owner is set through the descriptor and before the rename, so the file never shows up at
  // path under the wrong uid. A gid of -1 leaves the group as it is.
  if (owner && ::fchown(fd, *owner, static_cast<gid_t>(-1)) != 0) {
    // errno is saved first, as close and unlink may overwrite it.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e, "give " + path + " to its owner"));
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int e = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e, "write " + tmp));
  }
  // rename replaces a link at path itself and leaves the link's target alone.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int re = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(re, "replace " + path));
  }
  return ok();
}

void write_progress(const std::string& path, const Progress& p) {
  if (path.empty()) return;
  (void)write_whole(path, encode_progress(p));
}

namespace {

// The server's "folders" output with this environment plus the data folder.
Result<std::string> folders_output(const std::string& data_dir, const std::string& server,
                                   const std::string& as_user) {
  // The child gets this list as its environment, so the present one is copied before the data
  // folder is added.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VELLUMCAST_DATA_DIR=" + data_dir);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "make a pipe"));
  // The Fd objects own both ends from here on, so each return below closes them.
  io::Fd read_end(p[0]), write_end(p[1]);
  platform::ProcessSpec spec{
      .program = server, .args = {"folders"}, .stdout_fd = write_end.get(), .env = env};
  if (!as_user.empty()) {
    // As the service's own account, so the database's side files it makes
    // belong to the service, never to root.
    spec.args = {"-u", as_user, "--", server, "folders"};
    spec.program = "runuser";
  }
  auto proc = platform::Process::spawn(spec);
  // The parent's copy of the write end has to go before reading: while it is open, read would
  // never report the end of the output and the loop would hang.
  write_end.reset();
  if (!proc) return fail(std::move(proc).error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after the pipe is drained. The other way round, a child with more output than
  // the pipe holds would block on its write while the parent waits for it.
  const platform::ExitStatus st = proc->wait();
  if (!st.success()) return fail(Error::internal(st.text()));
  return out;
}

}  // namespace

Status prepare(const std::string& data_dir, const std::string& server, Prep* out,
               const std::string& as_user) {
  Prep& p = *out;
  // Starts from a fresh Prep, so nothing from an earlier call is left in *out.
  p = Prep{.port = 27587};
  // The file's number is taken only within 1 to 65535; a missing file, other text or a number out
  // of range keeps the default. " 27600\n" is trimmed and gives 27600.
  if (auto t = io::read_file(path::join(data_dir, "tray-port"))) {
    auto v = parse_int(trim(*t));
    if (v && *v >= 1 && *v <= 65535) p.port = static_cast<int>(*v);
  }
  struct stat st {};
  if (::stat(path::join(data_dir, "vellumcast.db").c_str(), &st) != 0) {
    // No database means nothing to move, which is a success: the list is set but empty, from stays
    // empty and the server isn't run.
    p.folders.emplace();
    return ok();
  }
  // Size and source are stored before the server runs, so the caller still has them when the
  // command fails.
  p.bytes = data_size(data_dir);
  p.from = data_dir;
  std::string text =
      TRY_WRAP(folders_output(data_dir, server, as_user), "list the libraries' folders");
  auto v = json::parse(text);
  // null is accepted as an empty list. Any other output that isn't an array is an error, although
  // the command itself ended well.
  if (!v || !(v->is_array() || v->is_null()))
    return fail(Error::invalid("list the libraries' folders: the output is no folder list"));
  p.folders.emplace();
  if (v->is_array())
    for (const auto& e : v->as_array()) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      p.folders->push_back({.path = text_of(o, "path"),
                            .library = text_of(o, "library"),
                            .write = bool_of(o, "write")});
    }
  // No drive letters on this system: nothing is mapped.
  return ok();
}

Status prep_file(const std::string& file, const std::string& folder, const std::string& server) {
  if (file.empty()) return fail(Error::invalid("-service prep needs -prep"));
  Prep p;
  // A failure returns here, before anything is written, so an existing file stays as it was.
  TRY(prepare(folder, server, &p));
  return write_whole(file, encode_prep(p));
}

Progress read_progress(const std::string& path) {
  auto text = io::read_file(path);
  if (!text) return {};
  return decode_progress(*text);
}

// Both data_size and migrate compare these names with top-level entries only; a Logs folder deeper
// down is counted and copied. The set is built on first use and lives until the program ends.
const std::set<std::string, std::less<>>& skip_into() {
  static const std::set<std::string, std::less<>> s{"transcode", "Logs", "processes", "tray-port",
                                                    "setup-opened"};
  return s;
}

const std::set<std::string, std::less<>>& skip_back() {
  static const std::set<std::string, std::less<>> s{
      "transcode", "Logs", "processes", "share-sign-ins", "service-port", "drive-map.json"};
  return s;
}

std::string drive_letter(std::string_view p) {
  if (p.size() < 2 || p[1] != ':') return "";
  const char c = p[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "";
  // After the colon comes nothing or a separator of either kind: c:foo gives "".
  if (p.size() != 2 && p[2] != '\\' && p[2] != '/') return "";
  // Clearing bit 0x20 turns an ASCII lower-case letter into upper case: c is 0x63 and becomes
  // 0x43, C. The check above has let only letters through.
  return std::string(1, static_cast<char>(c & ~0x20)) + ":";
}

std::string access_label(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  if (paths.size() > 1) return fmt::format("Give access to {} folders…", paths.size());
  // Slashes at the end go first so that the last part is a name: /srv/films/Kids/ gives Kids. The
  // size check keeps "/" from becoming empty.
  std::string p = paths[0];
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string name = p == "/" ? "/" : std::string(path::base(p));
  return "Give access to the " + name + " folder…";
}

// A root that can't be opened gives 0, and an error during the walk ends it with the total so far,
// so the result is a measure and not a check.
int64_t data_size(const std::string& root) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    if (it.depth() == 0 && skip_into().contains(e.path().filename().string())) {
      // A left-out folder is not entered either; skipping only its own entry would still count the
      // files in it.
      if (e.is_directory(ec) && !e.is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    std::error_code sec;
    // Links are neither counted nor entered, in line with migrate, which doesn't copy them.
    if (e.is_symlink(sec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (e.is_regular_file(sec)) total += static_cast<int64_t>(e.file_size(sec));
  }
  return total;
}

std::string gb(int64_t bytes) {
  // The unit is 2^30 bytes: 1610612736 / 1073741824 gives 1.5. Zero is shown as 0.0 GB, while
  // small amounts above it get words, so they don't look like nothing.
  const double g = static_cast<double>(bytes) / (1 << 30);
  if (bytes > 0 && g < 0.1) return "less than 0.1 GB";
  return fmt::format("{:.1f} GB", g);
}

Result<int64_t> copy_file(const std::string& source, const std::string& target,
                          std::optional<uid_t> owner) {
  io::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(Error::from_errno(errno, "open " + source));
  // O_EXCL refuses any existing name, a link included. The file begins as 0600 and gets the
  // source's permission bits through the descriptor afterwards.
  io::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(Error::from_errno(errno, "create " + target));
  struct stat st {};
  if (::fstat(in.get(), &st) == 0) (void)::fchmod(out.get(), st.st_mode & 0777);
  if (owner && ::fchown(out.get(), *owner, static_cast<gid_t>(-1)) != 0)
    return fail(Error::from_errno(errno, "give " + target + " to the service"));
  int64_t n = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(in.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::from_errno(errno, "read " + source));
    if (got == 0) break;
    // write may take fewer bytes than asked for, so the rest is offered again from off until the
    // whole block is out.
    for (ssize_t off = 0; off < got;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(got - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Error::from_errno(errno, "write " + target));
      off += w;
    }
    n += got;
  }
  // Closed by hand because close can still report a failed write, which the destructor has no way
  // to return.
  if (::close(out.release()) != 0) return fail(Error::from_errno(errno, "close " + target));
  return n;
}

Status migrate(const std::string& from, const std::string& to,
               const std::set<std::string, std::less<>>* skip,
               const std::function<void(int64_t)>& progress, std::optional<uid_t> owner) {
  // A null skip means the names for a copy into the service; a copy back has to pass its own set.
  const auto& skipped = skip ? *skip : skip_into();
  struct stat st {};
  // Both database checks come before anything is made, so a refused move leaves the target
  // untouched. The second uses lstat, so even a dangling link under that name counts as data.
  if (::stat(path::join(from, "vellumcast.db").c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "stat " + path::join(from, "vellumcast.db"))
                    .wrap("no server data in " + from));
  if (::lstat(path::join(to, "vellumcast.db").c_str(), &st) == 0)
    return fail(Error::invalid(
        to + " already holds a server's data: choose which to keep before switching"));
  // The target may be a user's folder written by root: a folder of it
  // that is a link (planted before or during the copy) is refused, never
  // written through.
  auto real_dir = [](const std::string& dir) -> Status {
    struct stat ls {};
    if (::lstat(dir.c_str(), &ls) == 0 && !S_ISDIR(ls.st_mode))
      return fail(Error::from_errno(S_ISLNK(ls.st_mode) ? ELOOP : ENOTDIR, "create " + dir));
    return ok();
  };
  TRY(real_dir(to));
  // The walk is finished before the first copy, so files made by the copy can't turn up in it.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return fail(Error::from_errno(ec.value(), "walk " + from));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_errno(ec.value(), "walk " + from));
    // Lexical: a link is named, never resolved.
    const fs::path rel = it->path().lexically_relative(from);
    if (it.depth() == 0 && skipped.contains(rel.string())) {
      it.disable_recursion_pending();
      continue;
    }
    entries.push_back(rel);
    if (it->is_symlink(ec)) it.disable_recursion_pending();
  }
  // Paths compare part by part, so a folder sorts ahead of what is in it and is made, checked and
  // given its owner before its files arrive.
  std::sort(entries.begin(), entries.end());
  for (const auto& rel : entries) {
    const std::string src = (fs::path(from) / rel).string(), dst = (fs::path(to) / rel).string();
    struct stat s {};
    // An entry that has vanished since the walk is passed over. Links, sockets and other special
    // files match neither branch below and aren't copied.
    if (::lstat(src.c_str(), &s) != 0) continue;
    if (S_ISDIR(s.st_mode)) {
      fs::create_directories(dst, ec);
      if (ec) return fail(Error::from_errno(ec.value(), "create " + dst));
      // create_directories is content with a link to a folder, so the check has to follow it and
      // look at the name itself.
      TRY(real_dir(dst));
      if (owner) (void)::lchown(dst.c_str(), *owner, static_cast<gid_t>(-1));
    } else if (S_ISREG(s.st_mode)) {
      fs::create_directories(fs::path(dst).parent_path(), ec);
      if (ec) return fail(Error::from_errno(ec.value(), "create " + dst));
      int64_t n = TRY(copy_file(src, dst, owner));
      // Called after each finished file with that file's size, not with a running total.
      if (progress) progress(n);
    }
  }
  return ok();
}

}  // namespace vc::service
