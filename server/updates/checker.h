// The update checker: when an admin asks, reads the release list, picks the
// newest release that suits this server's version and install kind, and
// keeps the answer. Reading the answer never fetches; nothing is ever
// downloaded or run, and only addresses on the list's own site are offered.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpx/httpx.h"

namespace vc::updates {

// The list could not be fetched; the message names the host.
inline const Sentinel kUnreachable{ErrorKind::Unavailable, "could not reach the release list"};

inline constexpr int64_t kMaxListBytes = 1 << 20;

struct Asset {
  std::string url;
  int64_t size = 0;
};

struct Release {
  std::string version;
  std::string date;
  std::string notes;
  bool yanked = false;
  std::vector<std::pair<std::string, Asset>> assets;
  const Asset* asset(std::string_view key) const;
};

struct Download {
  std::string url;
  int64_t size = 0;
};

// What the last check found, or why the last one failed.
struct Status {
  std::string current;
  bool development = false;
  std::string install;
  std::string source;  // host of the list address, with any port
  std::optional<Time> checked;
  std::string latest;
  bool update_available = false;
  std::string date;
  std::string notes;
  std::optional<Download> download;
  std::string error;
};

// A version's order value, or 0 when it does not read as a release number:
// major × 10,000,000 + minor × 100,000 + patch × 100 + stage (alpha n,
// beta 30 + n, rc 60 + n, none 99).
int64_t order(std::string_view version);
bool has_stage(std::string_view version);

// The list's releases; an error when the body is not such a list.
Result<std::vector<Release>> parse_list(std::string_view body);

// Same scheme (any case) and exactly the same host text with port.
bool same_site(std::string_view a, std::string_view b);

// The platform's asset key, "linux-amd64" here.
std::string platform_key();

struct Options {
  std::string url;      // the release list; empty: checks are off
  std::string version;  // this server's version
  std::string install;  // "deb", "rpm", "docker", "macos-app", "windows-app"; else "binary"
  Clock* clock = nullptr;
  // Tests give a client without the 10 s limit or with its own redirects.
  std::shared_ptr<httpx::Client> client;
};

class Checker {
 public:
  explicit Checker(Options o);

  bool enabled() const { return !url_.empty(); }
  const std::string& install() const { return install_; }
  // A copy of the last answer; never fetches.
  Status status() const;
  // Fetches (outside the lock), compares and keeps the answer; a failure
  // keeps the last answer that worked and sets only its error.
  Status check(const Context& ctx);

  // The answer for a list (what check keeps after a fetch that worked).
  Status compare(const std::vector<Release>& releases, Time now) const;
  // Fetches and reads the list.
  Result<std::vector<Release>> fetch(const Context& ctx) const;

 private:
  Status base() const;

  const std::string url_;
  const std::string version_;
  const std::string install_;
  Clock& clock_;
  std::shared_ptr<httpx::Client> client_;
  mutable std::mutex mu_;
  Status last_;  // guarded by mu_
};

}  // namespace vc::updates
