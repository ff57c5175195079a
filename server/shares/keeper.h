// The share sign-in keeper: as a Windows service the server runs under an
// account that sees neither people's mapped drives nor their saved share
// passwords, so it keeps one user and password per computer of its own
// (sealed, in a folder only its account may open), signs in to a share
// before the scanner reads it, and remembers why each share last failed. It
// also remembers local folders its account cannot read.
//
// The keeper is active only with an account, which start-up passes only to
// a Windows service. Without one (any run here) every operation is a no-op:
// nothing is read or written, lists are empty, Reach succeeds untouched and
// Put is refused.
//
//   auto keeper = TRY(shares::Manager::open(data.share_sign_ins(), account, log, {...}));
//   opts.reach = [k = keeper.get()](const Context& c, const std::string& p) {
//     return k->reach(c, p); };
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shares/secret.h"
#include "shares/share_error.h"

namespace vc::shares {

inline constexpr std::string_view kSignInsFile = "sign-ins.json";

// Makes and drops network connections to shares.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Status cancel(const std::string& name) = 0;
  virtual Status connect(const std::string& remote, const std::string& user,
                         const Secret& password) = 0;
};

// Seals and opens passwords for this server alone.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<std::string> open(std::string_view sealed) = 0;
  virtual Result<std::string> seal(std::string_view clear) = 0;
};

// The system's connector (platform/share_access.h).
std::unique_ptr<Connector> system_connector();

// A kept sign-in as others see it.
struct SignIn {
  std::string host;
  std::string user;
  friend bool operator==(const SignIn&, const SignIn&) = default;
};

// One local folder the service account may need to read (and write, for a
// library the DVR records into). library_id 0: a folder noted by the folder
// check that belongs to no library.
struct LocalFolder {
  std::string path;
  int64_t library_id = 0;
  bool write = false;
  friend bool operator==(const LocalFolder&, const LocalFolder&) = default;
};

struct OpenOptions {
  std::unique_ptr<Connector> connector;  // absent: the system's
  std::unique_ptr<Sealer> sealer;        // needed with an account
  // Whether a path can be reached; absent: platform::stat_dir.
  std::function<Status(const std::string&)> stat;
  Clock* clock = nullptr;  // absent: the system clock
  // Whether a path is on a drive letter the server lacks; absent:
  // platform::drive_missing.
  std::function<bool(std::string_view)> mapped_drive;
};

class Manager {
 public:
  // With an empty account nothing is made or read. Otherwise the folder
  // (created 0700, the server user's alone) and its sign-ins.json are read;
  // entries that don't open are kept as unusable.
  static Result<std::unique_ptr<Manager>> open(std::string folder, std::string account,
                                               std::optional<log::Logger> logger, OpenOptions opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool service() const { return !account_.empty(); }
  const std::string& account() const { return account_; }

  // Every kept sign-in (unusable ones too), by lower-cased host.
  std::vector<SignIn> list() const;
  std::optional<SignIn> For(std::string_view host) const;
  // The recorded failure of the share path lies on.
  std::optional<ShareError> problem(std::string_view path) const;

  // Tries user and password on the share of path and keeps them for its
  // computer in place of the one kept before; the host as written in the
  // path and the trimmed user. A share failure is a ShareError
  // (share_error()); a failed save leaves the kept sign-ins as they were.
  Result<SignIn> put(std::string_view path, std::string_view user, const Secret& password);
  Status remove(std::string_view host);

  // Signs in to the share of path before it is read; success for any other
  // path. Holds the keeper's lock throughout.
  Status reach(const Context& ctx, std::string_view path);
  void reach_all(const Context& ctx, const std::vector<std::string>& paths);
  // Why reading a share folder failed, in words; records nothing.
  std::optional<ShareError> classify(std::string_view path, const Error& failure) const;

  bool mapped_drive(std::string_view path) const;

  // Unreadable local folders.
  void note_closed(std::string path);
  void opened(std::string_view path);
  std::vector<LocalFolder> with_closed(std::vector<LocalFolder> folders);
  // The folders that refuse the service account, and those that refused it
  // at the last full check and no longer do. An unchanged list within 30 s
  // of a full check tests nothing.
  std::pair<std::vector<LocalFolder>, std::vector<LocalFolder>> unreadable(
      const std::vector<LocalFolder>& folders,
      const std::function<bool(const std::string&)>& refused);

 private:
  struct Stored {
    std::string host;
    std::string user;
    std::string sealed;  // as read from the file; kept for unusable entries
    Secret password;
    bool unusable = false;
  };
  using SignIns = std::map<std::string, Stored>;

  Manager(std::string folder, std::string account, log::Logger log, OpenOptions opts);
  Status load();
  Status save_locked(const SignIns& next);
  Status connect_locked(const std::string& host, const std::string& share, const std::string& user,
                        const Secret& password);
  Error fail_locked(const std::string& host, const std::string& share, const std::string& user,
                    const Error& failure);
  void drop_host_locked(std::string_view host);
  void clear_host_problems_locked(std::string_view host);

  const std::string dir_;
  const std::string account_;
  log::Logger log_;
  std::unique_ptr<Connector> conn_;
  std::unique_ptr<Sealer> seal_;
  std::function<Status(const std::string&)> stat_;
  Clock* clock_;
  std::function<bool(std::string_view)> mapped_;

  mutable std::mutex mu_;
  SignIns sign_ins_;                                   // guarded by mu_
  std::map<std::string, bool> connected_;              // guarded by mu_
  std::map<std::string, ShareError> problems_;         // guarded by mu_
  std::vector<LocalFolder> folders_asked_;             // guarded by mu_
  Time folders_checked_;                               // guarded by mu_
  std::vector<LocalFolder> unreadable_;                // guarded by mu_
  std::optional<std::map<std::string, Time>> closed_;  // guarded by mu_
};

}  // namespace vc::shares
