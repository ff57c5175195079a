/*
 * Signs a Windows service in to network shares with one kept user and password per computer, and
 * records why a share could not be reached. open() secures the folder and loads the sealed
 * sign-ins; after that reach() looks up the share's computer, checks or makes the connection, and
 * stores or clears the share's problem. put() and remove() drop the computer's connections first,
 * then write a changed copy of the sign-ins to disk, and replace the map in memory only once that
 * write has succeeded. The maps for connections, problems, sign-ins and closed folders share one
 * non-recursive mutex, and helpers ending in _locked are called with it already held. A separate
 * part tracks local folders that the account cannot read.
 */
#include "shares/keeper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/io.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "parser/unicode.h"
#include "platform/share_access.h"

namespace vc::shares {
namespace {

// connect_locked takes this code and the next as success, and answers the third by dropping the
// computer's connections and trying once more.
constexpr uint32_t kAlreadyAssigned = 85;       // ERROR_ALREADY_ASSIGNED
constexpr uint32_t kAlreadyRemembered = 1202;   // ERROR_DEVICE_ALREADY_REMEMBERED
constexpr uint32_t kCredentialConflict = 1219;  // ERROR_SESSION_CREDENTIAL_CONFLICT

class SystemConnector final : public Connector {
 public:
  Status cancel(const std::string& name) override { return platform::cancel_share(name); }
  Status connect(const std::string& remote, const std::string& user,
                 const Secret& password) override {
    return platform::connect_share(remote, user, password.reveal());
  }
};

// For example, host NAS and share media give \\NAS\media, with the spelling kept as passed in.
std::string unc(std::string_view host, std::string_view share) {
  return "\\\\" + std::string(host) + "\\" + std::string(share);
}

std::string host_prefix(std::string_view host) {
  return parser::unicode::lower("\\\\" + std::string(host) + "\\");
}

// An error that carries no Windows code matches nothing.
bool is_code(const Error& e, uint32_t code) {
  auto c = platform::windows_code(e);
  return c && *c == code;
}

// Order and every field count, so the same folders in another order, or with a changed write flag,
// are a different list.
bool same_folders(const std::vector<LocalFolder>& a, const std::vector<LocalFolder>& b) {
  return a == b;
}

// Compares the path exactly, case included.
bool listed(const std::vector<LocalFolder>& folders, const std::string& path) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const LocalFolder& f) { return f.path == path; });
}

}  // namespace

std::unique_ptr<Connector> system_connector() {
  return std::make_unique<SystemConnector>();
}

// Missing options fall back to the platform's own functions, but a missing sealer stays null here;
// open() turns that into an error when there is an account.
Manager::Manager(std::string folder, std::string account, log::Logger log, OpenOptions opts)
    : dir_(std::move(folder)),
      account_(std::move(account)),
      log_(std::move(log)),
      conn_(opts.connector ? std::move(opts.connector) : system_connector()),
      seal_(std::move(opts.sealer)),
      stat_(opts.stat ? std::move(opts.stat) : platform::stat_dir),
      clock_(opts.clock ? opts.clock : &system_clock()),
      mapped_(opts.mapped_drive ? std::move(opts.mapped_drive) : platform::drive_missing) {}

Result<std::unique_ptr<Manager>> Manager::open(std::string folder, std::string account,
                                               std::optional<log::Logger> logger,
                                               OpenOptions opts) {
  log::Logger log = logger ? *logger : log::default_logger();
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Manager> m(
      new Manager(std::move(folder), std::move(account), std::move(log), std::move(opts)));
  // Without an account the manager is returned before the sealer is required and before the folder
  // is touched.
  if (!m->service()) return m;
  if (!m->seal_) return fail(Error::internal("no sealer for the kept passwords"));
  // The folder is secured before anything in it is read, and a failure here means no manager at
  // all.
  TRY(platform::secure_folder(m->dir_));
  TRY(m->load());
  return m;
}

// Builds the whole map aside and installs it at the end, so a file that fails to parse leaves
// nothing half loaded. It takes no lock because open() has not handed the manager to anyone yet.
Status Manager::load() {
  const std::string file = dir_ + "/" + std::string(kSignInsFile);
  auto text = io::read_file(file);
  if (!text) {
    // No file yet means that no sign-in has been saved, which is a normal start; any other read
    // error stops open().
    if (text.error().sys_errno() == ENOENT || text.error().is(ErrorKind::NotFound)) return ok();
    return fail(text.error());
  }
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error().wrap("share sign-ins"));
  if (!parsed->is_array()) return fail(Error::invalid("share sign-ins: not a list of sign-ins"));
  SignIns kept;
  for (const auto& v : parsed->get_array()) {
    if (!v.is_object()) return fail(Error::invalid("share sign-ins: not a list of sign-ins"));
    const auto& o = v.get_object();
    // A missing field or one that is not a string reads as empty text instead of failing the load.
    auto text_of = [&o](std::string_view key) -> std::string {
      const auto* f = o.if_contains(key);
      return f && f->is_string() ? std::string(f->get_string()) : std::string();
    };
    Stored s{.host = text_of("host"), .user = text_of("user"), .sealed = text_of("password")};
    // The lambda gives TRY something to return from, so a bad base64 text or a seal that won't
    // open spoils this entry alone and not the whole load.
    auto opened = [&]() -> Result<std::string> {
      auto raw = TRY(crypto::base64_decode(s.sealed, crypto::Padding::Padded));
      return seal_->open(raw);
    }();
    if (opened) {
      s.password = Secret(std::move(*opened));
    } else {
      // The sealed text stays in the entry, and save_locked writes it back unchanged, so saving
      // another computer's sign-in does not lose this one.
      s.unusable = true;
      log_.warn("share: sign-in can't be read; enter it again",
                {{"share", "\\\\" + s.host}, {"user", s.user}, {"err", opened.error()}});
    }
    // If two entries fold to the same host key, the later one in the file wins.
    kept[host_key(s.host)] = std::move(s);
  }
  sign_ins_ = std::move(kept);
  return ok();
}

std::vector<SignIn> Manager::list() const {
  std::vector<SignIn> out;
  if (!service()) return out;
  std::lock_guard lock(mu_);
  for (const auto& [key, s] : sign_ins_) out.push_back({s.host, s.user});
  return out;
}

std::optional<SignIn> Manager::For(std::string_view host) const {
  if (!service()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sign_ins_.find(host_key(host));
  if (it == sign_ins_.end()) return std::nullopt;
  return SignIn{it->second.host, it->second.user};
}

// Only looks up what an earlier attempt recorded; it does not test the share. A path that is not
// on a share has no problem.
std::optional<ShareError> Manager::problem(std::string_view path) const {
  if (!service()) return std::nullopt;
  auto name = split(path);
  if (!name) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = problems_.find(share_key(name->host, name->share));
  if (it == problems_.end()) return std::nullopt;
  return it->second;
}

Result<SignIn> Manager::put(std::string_view path, std::string_view user, const Secret& password) {
  if (!service())
    return fail(Error(ErrorKind::Conflict,
                      "share sign-ins are kept only when the server runs as a Windows service"));
  auto name = split(path);
  if (!name) return fail(Error::invalid(std::string(path) + " is not a \\\\computer\\share path"));
  const std::string trimmed(parser::unicode::trim_space(user));
  if (trimmed.empty() || password.empty())
    return fail(Error::invalid("a user name and a password are needed"));

  std::lock_guard lock(mu_);
  // A connection under the old sign-in would make Windows refuse the new one.
  drop_host_locked(name->host);
  log_.info("share: sign in", {{"share", "\\\\" + name->host}, {"user", trimmed}});
  // A refused sign-in is recorded as the share's problem and returned before the kept sign-ins
  // change, so a mistyped password does not replace the old one.
  if (auto st = connect_locked(name->host, name->share, trimmed, password); !st)
    return fail(fail_locked(name->host, name->share, trimmed, st.error()));
  SignIns next = sign_ins_;
  // The new entry starts with unusable false, so entering a password again also repairs an entry
  // that could not be opened.
  next[host_key(name->host)] = Stored{.host = name->host, .user = trimmed, .password = password};
  TRY(save_locked(next));
  sign_ins_ = std::move(next);
  // The sign-in serves the whole computer, so problems recorded for its other shares are out of
  // date too.
  clear_host_problems_locked(name->host);
  return SignIn{name->host, trimmed};
}

// Removing a computer that has no sign-in succeeds and changes nothing. If the save fails, the
// sign-in stays kept, and the next reach() connects again because the connection's record is gone.
Status Manager::remove(std::string_view host) {
  if (!service()) return ok();
  std::lock_guard lock(mu_);
  const std::string key = host_key(host);
  if (!sign_ins_.contains(key)) return ok();
  drop_host_locked(host);
  SignIns next = sign_ins_;
  next.erase(key);
  TRY(save_locked(next));
  sign_ins_ = std::move(next);
  clear_host_problems_locked(host);
  log_.info("share: sign-in removed", {{"share", "\\\\" + std::string(host)}});
  return ok();
}

// With a kept sign-in, an existing connection is tested and a new one made if needed. Without one,
// the share is simply tried with the access the process already has.
Status Manager::reach(const Context& ctx, std::string_view path) {
  if (!service()) return ok();
  auto name = split(path);
  if (!name) return ok();
  std::lock_guard lock(mu_);
  const std::string key = share_key(name->host, name->share);
  const std::string u = unc(name->host, name->share);
  auto kept = sign_ins_.find(host_key(name->host));
  if (kept != sign_ins_.end()) {
    // This reference points into sign_ins_. It stays valid because the lock is held and neither
    // connect_locked nor fail_locked changes that map.
    const Stored& s = kept->second;
    // There is no password to try, so the problem is recorded without contacting the computer.
    if (s.unusable) {
      ShareError e{.kind = std::string(kRefused),
                   .host = name->host,
                   .share = name->share,
                   .user = s.user,
                   .err = Error::invalid("the kept password can't be read")};
      problems_[key] = e;
      return fail(to_error(std::move(e)));
    }
    // An entry only says that a sign-in worked earlier, so the share is tested again before it is
    // relied on.
    if (connected_.contains(key)) {
      auto st = stat_(u);
      if (st) {
        problems_.erase(key);
        return ok();
      }
      // The computer answers; a failure that is not the sign-in's is the
      // scanner's to report.
      if (!offline(st.error()) && !is_code(st.error(), platform::kWinAccessDenied)) return ok();
      (void)conn_->cancel(u);  // the connection is given up either way
      connected_.erase(key);
    }
    // Checked just before the sign-in; a cancelled caller gets its error back and no problem is
    // recorded against the share.
    if (auto e = ctx.err()) return fail(*e);
    log_.info("share: sign in", {{"share", "\\\\" + name->host}, {"user", s.user}});
    if (auto st = connect_locked(name->host, name->share, s.user, s.password); !st)
      return fail(fail_locked(name->host, name->share, s.user, st.error()));
    problems_.erase(key);
    return ok();
  }
  auto st = stat_(u);
  if (st) {
    problems_.erase(key);
    return ok();
  }
  // The false says that no sign-in is kept for this computer. Only a needed sign-in or an
  // unreachable computer is reported; any other failure clears the old problem and returns
  // success.
  const std::string kind = kind_of(st.error(), false);
  if (kind != kSignIn && kind != kOffline) {
    problems_.erase(key);
    return ok();
  }
  ShareError e{.kind = kind, .host = name->host, .share = name->share, .err = st.error()};
  problems_[key] = e;
  return fail(to_error(std::move(e)));
}

// The lock is taken anew for each path, so other callers can get in between shares. One failing
// share does not stop the rest, but a finished context does.
void Manager::reach_all(const Context& ctx, const std::vector<std::string>& paths) {
  if (!service()) return;
  for (const auto& p : paths) {
    if (ctx.done()) return;
    (void)reach(ctx, p);  // a failure stays recorded as the share's problem
  }
}

std::optional<ShareError> Manager::classify(std::string_view path, const Error& failure) const {
  if (!service()) return std::nullopt;
  auto name = split(path);
  if (!name) return std::nullopt;
  // A failure that already carries a ShareError keeps its own kind and user and is not classified
  // again.
  if (const auto* s = share_error(failure)) return *s;
  std::string user;
  bool kept = false;
  {
    // The lock covers only the lookup; the user name is copied out for use after it is released.
    std::lock_guard lock(mu_);
    if (auto it = sign_ins_.find(host_key(name->host)); it != sign_ins_.end()) {
      kept = true;
      user = it->second.user;
    }
  }
  std::string kind = kind_of(failure, kept);
  if (kind == kOther) return std::nullopt;
  return ShareError{.kind = std::move(kind),
                    .host = name->host,
                    .share = name->share,
                    .user = std::move(user),
                    .err = failure};
}

// A path without a drive letter is answered without calling mapped_.
bool Manager::mapped_drive(std::string_view path) const {
  if (drive_letter(path).empty()) return false;
  return mapped_(path);
}

// Tries at most twice. If \\nas\tv meets code 1219 while \\nas\media is connected, \\nas\media and
// \\nas\IPC$ are cancelled and \\nas\tv is tried once more; a second 1219 is returned as the
// failure. Shares dropped this way are signed in again at their next reach().
Status Manager::connect_locked(const std::string& host, const std::string& share,
                               const std::string& user, const Secret& password) {
  const std::string remote = unc(host, share);
  auto st = conn_->connect(remote, user, password);
  if (!st && is_code(st.error(), kCredentialConflict)) {
    drop_host_locked(host);
    (void)conn_->cancel(unc(host, "IPC$"));  // gone or not, the retry decides
    st = conn_->connect(remote, user, password);
  }
  // Both codes mean that the connection is already there, so they count as connected.
  if (!st && !is_code(st.error(), kAlreadyAssigned) && !is_code(st.error(), kAlreadyRemembered))
    return st;
  connected_[share_key(host, share)] = true;
  return ok();
}

// Records the failure, logs it and builds the error for the caller to return. The true passed to
// kind_of says that a user and password were tried.
Error Manager::fail_locked(const std::string& host, const std::string& share,
                           const std::string& user, const Error& failure) {
  ShareError e{
      .kind = kind_of(failure, true), .host = host, .share = share, .user = user, .err = failure};
  problems_[share_key(host, share)] = e;
  log_.warn("share: sign-in refused",
            {{"share", "\\\\" + host}, {"user", user}, {"kind", e.kind}, {"err", failure}});
  return to_error(std::move(e));
}

// Cancels only connections recorded in connected_. The name is passed to cancel before the erase,
// which destroys the key and yields the next valid iterator.
void Manager::drop_host_locked(std::string_view host) {
  const std::string prefix = host_prefix(host);
  for (auto it = connected_.begin(); it != connected_.end();) {
    if (it->first.starts_with(prefix)) {
      (void)conn_->cancel(it->first);  // a connection already gone is fine
      it = connected_.erase(it);
    } else {
      ++it;
    }
  }
}

void Manager::clear_host_problems_locked(std::string_view host) {
  const std::string prefix = host_prefix(host);
  std::erase_if(problems_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

// Not io::write_file_atomic: the temporary name must be unguessable and the
// file the server user's alone before the first byte is written.
Status Manager::save_locked(const SignIns& next) {
  // Takes the map to write as an argument instead of using sign_ins_, so callers can install it
  // only after success.
  std::vector<const Stored*> order;
  for (const auto& [key, s] : next) order.push_back(&s);
  std::sort(order.begin(), order.end(),
            [](const Stored* a, const Stored* b) { return host_key(a->host) < host_key(b->host); });
  boost::json::array entries;
  for (const Stored* s : order) {
    std::string sealed = s->sealed;
    if (!s->unusable) {
      // Usable passwords are sealed afresh at each save. A sealing failure returns here, before
      // any file has been created.
      auto raw = seal_->seal(s->password.reveal());
      if (!raw) return fail(raw.error().wrap("share sign-in"));
      sealed = crypto::base64_encode(*raw, crypto::Padding::Padded);
    }
    boost::json::object o;
    o["host"] = s->host;
    o["user"] = s->user;
    o["password"] = sealed;
    entries.push_back(std::move(o));
  }
  const std::string body = json::serialize(entries);

  // Eight random bytes become 16 hex digits between "/." and ".tmp". The file sits in the same
  // folder as its target, so the rename stays within one file system.
  std::array<uint8_t, 8> rnd{};
  TRY(crypto::fill_random(rnd));
  const std::string tmp =
      dir_ + "/." +
      crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(rnd.data()), rnd.size())) +
      ".tmp";
  const int fd = TRY(platform::create_private_file(tmp));
  io::FdWriter w{io::Fd(fd)};
  auto st = w.write(body);
  // The data is flushed before the rename, so a crash cannot leave the final name on contents that
  // were never written out.
  if (st && ::fsync(w.fd().get()) != 0) st = fail(Error::from_errno(errno, "sync " + tmp));
  if (st) {
    // The descriptor is released before the rename, because Windows commonly refuses to rename a
    // file that is still open.
    w.fd().reset();
    if (::rename(tmp.c_str(), (dir_ + "/" + std::string(kSignInsFile)).c_str()) != 0)
      st = fail(Error::from_errno(errno, "rename " + tmp));
  }
  // Reached after a failed write, sync or rename; the old sign-ins file is still in place and the
  // temporary one is removed.
  if (!st) {
    w.fd().reset();
    ::unlink(tmp.c_str());
  }
  return st;
}

void Manager::note_closed(std::string path) {
  if (!service()) return;
  std::lock_guard lock(mu_);
  // The map is created by the first note. Noting the same path again restarts its time.
  if (!closed_) closed_.emplace();
  (*closed_)[std::move(path)] = clock_->now();
}

void Manager::opened(std::string_view path) {
  if (!service()) return;
  std::lock_guard lock(mu_);
  // The path must be spelled exactly as it was noted; case is not folded here.
  if (closed_) closed_->erase(std::string(path));
}

std::vector<LocalFolder> Manager::with_closed(std::vector<LocalFolder> folders) {
  if (!service()) return folders;
  std::vector<std::string> extra;
  {
    std::lock_guard lock(mu_);
    const Time now = clock_->now();
    if (closed_) {
      for (auto it = closed_->begin(); it != closed_->end();) {
        // Expired notes are removed only during this walk. A folder noted at 10:00 is still listed
        // at 10:15:00 exactly and dropped at the first call after that.
        if (now.since(it->second) > std::chrono::minutes(15)) {
          it = closed_->erase(it);
          continue;
        }
        const std::string folded = parser::unicode::lower(it->first);
        // Case is folded on both sides, so a noted d:\media is not added beside a library's
        // D:\Media.
        const bool known = std::any_of(folders.begin(), folders.end(), [&](const LocalFolder& f) {
          return parser::unicode::lower(f.path) == folded;
        });
        if (!known) extra.push_back(it->first);
        ++it;
      }
    }
  }
  std::sort(extra.begin(), extra.end());
  // Added folders keep the defaults: library_id 0 and no write access needed.
  for (auto& p : extra) folders.push_back(LocalFolder{.path = std::move(p)});
  return folders;
}

// Calls refused with the lock held, so that callback must not call back into a method of this
// manager that locks, or it would deadlock.
std::pair<std::vector<LocalFolder>, std::vector<LocalFolder>> Manager::unreadable(
    const std::vector<LocalFolder>& folders,
    const std::function<bool(const std::string&)>& refused) {
  if (!service()) return {};
  std::lock_guard lock(mu_);
  const Time now = clock_->now();
  // After a full check at 12:00:00, the same list at 12:00:29 gets the stored answer and at
  // 12:00:30 is tested again. The stored answer has an empty second list, so a folder's recovery
  // is reported once.
  if (folders_checked_.add(std::chrono::seconds(30)) > now && same_folders(folders, folders_asked_))
    return {unreadable_, {}};
  std::vector<LocalFolder> closed;
  std::vector<LocalFolder> again;
  for (const auto& f : folders) {
    if (refused(f.path)) {
      // Logged only when the folder was not refused at the last full check, so a lasting refusal
      // does not fill the log.
      if (!listed(unreadable_, f.path))
        log_.warn("folder: not readable by the service account",
                  {{"path", f.path}, {"account", account_}});
      closed.push_back(f);
    } else if (listed(unreadable_, f.path)) {
      log_.info("folder: readable by the service account again", {{"path", f.path}});
      again.push_back(f);
    }
  }
  folders_asked_ = folders;
  folders_checked_ = now;
  // Copied into the member first, because the next line moves the local list out to the caller.
  unreadable_ = closed;
  return {std::move(closed), std::move(again)};
}

}  // namespace vc::shares
