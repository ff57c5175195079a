#include "service/switch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"
#include "service/desktop.h"
#include "service/grant.h"
#include "service/remove.h"
#include "service/status.h"
#include "service/unit.h"

namespace vc::service {
namespace {

constexpr auto kAnswerWait = std::chrono::minutes(2);
constexpr auto kAnswerPoll = std::chrono::milliseconds(500);
constexpr auto kCopyWrites = std::chrono::milliseconds(250);

const Sentinel kNoAnswer{ErrorKind::Timeout, "the service didn't answer within 2m0s"};

bool is_link(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The elevated process writes where the invoking user writes: a link
// there, or as the folder it sits in, could send the write anywhere.
Status not_linked(const std::string& p) {
  for (const std::string& at : {p, std::string(path::dir(p))})
    if (is_link(at))
      return fail(Error::invalid(at + " is a symbolic link; an elevated move never follows one"));
  return ok();
}

Status read_prep(const std::string& file, Prep* out) {
  io::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "open " + file));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "read " + file));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(Error::invalid(file + " holds no prep record"));
  *out = decode_prep(text);
  return ok();
}

// Adds each copied file's bytes to the progress and rewrites the file at
// most every 250 ms, however many small files there are.
std::function<void(int64_t)> copy_progress(const std::string& file, Progress& p, Clock& clock) {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(clock.steady_now());
  return [&file, &p, &clock, last](int64_t n) {
    p.bytes += n;
    const auto now = clock.steady_now();
    if (now - *last > kCopyWrites) {
      *last = now;
      write_progress(file, p);
    }
  };
}

// What a failed move into the service undoes.
struct Rollback {
  std::string data_dir;
  bool made_service = false;
  bool copy_began = false;
  Tree before;  // the data folder before the copy
  std::vector<std::string> granted;

  void run(Service& s) const {
    if (made_service) {
      (void)s.delete_service();
    } else {
      (void)s.stop();
    }
    if (auto uid = s.account_uid())
      for (const auto& g : granted) {
        (void)revoke(g, *uid);
        s.system().note_revoke(g);
      }
    // Only what this move and the service made: what an admin kept in the
    // folder before stays.
    if (copy_began) (void)remove_new(data_dir, before, "Logs");
  }
};

// Who owns what a move back makes: the user who asked for the elevation,
// else the owner of the folder the target sits in.
uid_t owner_of_target(const std::string& to) {
  if (const char* pk = std::getenv("PKEXEC_UID")) {
    auto v = parse_int(pk);
    if (v && *v >= 0) return static_cast<uid_t>(*v);
  }
  struct stat st {};
  if (::stat(std::string(path::dir(to)).c_str(), &st) == 0) return st.st_uid;
  return ::geteuid();
}

// Makes dir and its missing parents, each new one given to owner.
Status make_folders(const std::string& dir, uid_t owner) {
  std::vector<std::string> missing;
  for (std::string at = dir; !at.empty() && at != "/" && at != ".";
       at = std::string(path::dir(at))) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        return fail(Error::invalid(at + " is a symbolic link; an elevated move never follows one"));
      if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR, "create " + dir));
      break;
    }
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return fail(Error::from_errno(errno, "create " + *it));
    (void)::lchown(it->c_str(), owner, static_cast<gid_t>(-1));
  }
  return ok();
}

// The account of the person whose server moves, when it is not this
// process's: who asked for the elevation, else the desktop's user.
std::optional<std::string> mover(const System& sys, bool from_desktop) {
  uid_t uid = ::geteuid();
  if (const char* pk = std::getenv("PKEXEC_UID"); pk != nullptr && *pk != '\0') {
    if (auto v = parse_int(pk); v && *v >= 0) uid = static_cast<uid_t>(*v);
  } else if (from_desktop) {
    if (auto s = desktop_session(sys)) uid = s->uid;
  }
  if (uid == ::geteuid()) return std::nullopt;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return std::string();  // nobody known: nothing is theirs to give
  return std::string(pw.pw_name);
}

// Whether user may read and enter path, asked as that user.
bool readable_as(const std::string& user, const std::string& path) {
  if (user.empty()) return false;
  auto proc = platform::Process::spawn(
      {.program = "runuser", .args = {"-u", user, "--", "test", "-r", path, "-a", "-x", path}});
  return proc && proc->wait().success();
}

}  // namespace

std::string reference_time(Time t) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int h = t.hour();
  return fmt::format("{} {} {}, {}:{:02} {}", t.day(), kMonths[static_cast<size_t>(t.month() - 1)],
                     t.year(), h % 12 == 0 ? 12 : h % 12, t.minute(), h < 12 ? "AM" : "PM");
}

Status finish(const std::string& progress_file, Status result, bool rolled_back, Progress& p,
              Time now) {
  p.finished = true;
  p.ok = result.has_value();
  if (!result) {
    const Error& e = result.error();
    if (const auto* f = e.as<Failure>()) {
      p.stage = f->stage;
      p.message = f->message;
    } else {
      p.message = e.message();
    }
    const std::string ref = reference(e), when = reference_time(now);
    p.reference = ref.empty() ? when : ref + " · " + when;
  }
  p.rolled_back = rolled_back;
  write_progress(progress_file, p);
  return result;
}

bool has_server(const std::string& dir) {
  struct stat st {};
  return ::lstat(path::join(dir, "vellumcast.db").c_str(), &st) == 0;
}

Status start_and_answer(Service& s) {
  if (auto st = s.start(); !st) return fail(step_error("systemctl start", std::move(st).error()));
  Clock& clock = s.clock();
  const auto limit = clock.steady_now() + kAnswerWait;
  for (;;) {
    auto st = query_status(s);
    if (!st) return fail(step_error("systemctl show", std::move(st).error()));
    if (st->state == "stopped")
      return fail(step_error("systemctl start",
                             Error::internal(fmt::format("stopped with exit {}, service exit {}",
                                                         st->exit_code, st->specific))));
    // It waits for its port by itself.
    if (st->conflict) return ok();
    if (st->listening && server_info(static_cast<uint16_t>(st->port))) return ok();
    const auto now = clock.steady_now();
    if (now >= limit) return fail(kNoAnswer);
    clock.sleep(Context{}, std::min<Duration>(kAnswerPoll, limit - now));
  }
}

Status switch_to(const Options& o, Service& s) {
  const std::string& pf = o.progress_file;
  if (!pf.empty()) TRY(not_linked(pf));
  Progress p{.stage = "make", .done = {"stop"}};
  auto end = [&](Status r, bool rolled_back) {
    return finish(pf, std::move(r), rolled_back, p, s.clock().now().local());
  };

  Prep prep;
  Status got = ok();
  if (!o.prep_file.empty()) {
    got = read_prep(o.prep_file, &prep);
  } else if (o.from_desktop) {
    got = prepare_as_desktop_user(s.system(), o.executable, o.user_data_dir, &prep);
  } else {
    got = fail(Error::invalid("-service switch needs -prep or -from-desktop"));
  }
  if (!got) return end(fail(failure("make", "Couldn't read what to switch.", got.error())), false);

  const int port = o.port != 0 ? o.port : prep.port;
  p.total = prep.bytes;
  p.port = port;
  write_progress(pf, p);
  if (!prep.from.empty() && has_server(o.data_dir))
    return end(fail(failure("make",
                            "The service's folder, " + o.data_dir +
                                ", already holds a server's data from an earlier install. Two "
                                "libraries are never merged: remove one before switching.",
                            Error::invalid("data in both places"))),
               false);

  Rollback rb{.data_dir = o.data_dir};
  auto before = s.query();
  rb.made_service = !before || !before->installed;
  if (auto st = s.make_service(o.executable, o.data_dir, port); !st) {
    rb.run(s);
    return end(fail(failure("make",
                            "The system refused to make the VellumCast service. A policy on this "
                            "machine may stop new services.",
                            st.error())),
               true);
  }
  p.done.push_back("make");
  p.stage = "move";
  write_progress(pf, p);

  if (!prep.from.empty()) {
    rb.copy_began = true;
    rb.before = list_tree(o.data_dir);
    auto owner = s.account_uid();
    Status copied = owner ? migrate(prep.from, o.data_dir, &skip_into(),
                                    copy_progress(pf, p, s.clock()), *owner)
                          : Status(fail(owner.error()));
    if (!copied) {
      rb.run(s);
      return end(fail(failure("move", "Your library data couldn't be copied to " + o.data_dir + ".",
                              step_error("copy the data", copied.error()))),
                 true);
    }
  }
  p.done.push_back("move");
  p.stage = "folders";
  write_progress(pf, p);

  // No drive letters on this system, so no drive map; every folder is
  // local. A missing folder or a refused grant is passed over, and so is
  // one the person whose server moves cannot read: the list is theirs, and
  // the service gets no more than their own server had.
  const auto person = mover(s.system(), o.from_desktop);
  std::vector<std::string> writes;
  if (auto uid = s.account_uid()) {
    for (const auto& f : prep.local()) {
      struct stat st {};
      if (::stat(f.path.c_str(), &st) != 0) continue;
      if (person && !readable_as(*person, f.path)) continue;
      if (grant(f.path, f.write, *uid)) {
        rb.granted.push_back(f.path);
        s.system().note_grant(f.path, f.write);
        if (f.write) writes.push_back(f.path);
      }
    }
  }
  // The service is not running yet: its unit takes the recording folders
  // before it starts.
  (void)s.allow_writes(writes);
  p.done.push_back("folders");
  p.stage = "start";
  write_progress(pf, p);

  if (auto st = start_and_answer(s); !st) {
    const bool timed_out = st.error().is(kNoAnswer);
    rb.run(s);
    return end(fail(failure("start",
                            timed_out ? "The service didn't answer within 2 minutes."
                                      : "The service stopped as soon as it started.",
                            st.error())),
               true);
  }
  p.done.push_back("start");
  p.stage.clear();
  // It may have moved to another port.
  if (auto st = query_status(s); st && st->port != 0) p.port = st->port;
  if (o.from_desktop && !prep.from.empty())
    (void)run_as_desktop_user(s.system(), o.executable,
                              {"-service", "cleanup", "-data-dir", prep.from});
  return end(ok(), false);
}

Status switch_back(const Options& o, Service& s) {
  const std::string& pf = o.progress_file;
  if (!pf.empty()) TRY(not_linked(pf));
  Progress p{.stage = "start"};
  auto end = [&](Status r, bool rolled_back) {
    return finish(pf, std::move(r), rolled_back, p, s.clock().now().local());
  };
  if (o.to.empty())
    return end(fail(failure("start", "No folder to move the library to.",
                            Error::invalid("-service switch-back needs -to"))),
               false);
  if (has_server(o.to))
    return end(
        fail(failure("start",
                     o.to + " already holds a server's data. Two libraries are never merged: "
                            "remove one before switching.",
                     Error::invalid("data in both places"))),
        false);
  auto q = query_status(s);
  if (!q || !q->installed) {
    Error cause = q ? Error::not_found("no service")
                    : std::move(q).error().with_message(q.error().message() + "\nno service");
    return end(fail(failure("start", "The VellumCast service isn't installed.", std::move(cause))),
               false);
  }
  const int port = q->port;
  p.total = data_size(o.data_dir);
  p.port = port;
  write_progress(pf, p);

  // The libraries' folders, asked of the service's own data as the
  // service's account (root would leave database files the restarted
  // service cannot write).
  Prep prep;
  const bool as_root = ::geteuid() == 0 && !s.system().is_fake();
  if (!prepare(o.data_dir, o.executable, &prep, as_root ? std::string(kAccount) : ""))
    prep.folders.reset();

  if (auto st = s.stop(); !st)
    return end(fail(failure("start", "The system didn't stop the service.",
                            step_error("systemctl stop", st.error()))),
               false);
  p.done = {"start"};
  p.stage = "move";
  write_progress(pf, p);

  const uid_t owner = owner_of_target(o.to);
  if (auto st = make_folders(o.to, owner); !st) {
    (void)s.start();
    return end(fail(failure("move", "Couldn't make " + o.to + ".",
                            step_error("make the folder", st.error()))),
               true);
  }
  const Tree before = list_tree(o.to);
  Status copied = migrate(o.data_dir, o.to, &skip_back(), copy_progress(pf, p, s.clock()), owner);
  // The user's server keeps the port the service really used.
  if (copied && port != 0)
    copied = write_whole(path::join(o.to, "tray-port"), fmt::format("{}\n", port), owner);
  if (!copied) {
    // Only what this copy made goes: a user's own files, and an old
    // tray-port, stay.
    (void)remove_new(o.to, before, "Logs");
    (void)s.start();
    return end(fail(failure("move",
                            "The library data couldn't be copied to " + o.to +
                                ". The service is running again.",
                            step_error("copy the data", copied.error()))),
               true);
  }
  p.done.push_back("move");
  p.stage = "folders";
  write_progress(pf, p);

  // Every folder here is local: the service was given access to each.
  if (auto uid = s.account_uid())
    for (const auto& f : prep.local()) {
      (void)revoke(f.path, *uid);
      s.system().note_revoke(f.path);
    }
  p.done.push_back("folders");
  p.stage = "make";
  write_progress(pf, p);

  if (auto st = s.delete_service(); !st)
    return end(fail(failure("make", "The system didn't remove the VellumCast service.",
                            step_error("systemctl disable", st.error()))),
               false);
  (void)force_remove_all(o.data_dir, "Logs");
  p.done.push_back("make");
  p.stage.clear();
  return end(ok(), false);
}

}  // namespace vc::service
