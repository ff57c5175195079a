// What the tray shows of a server: the local status it reads from the
// server's /api/playback/local, the snapshot the window shows, its one-line
// label, and the backend interface through which the window drives the
// server (the child controller here; the system service later).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/httpx.h"

namespace vc::tray {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

struct TranscodeSession {
  std::string encoder;
};
BOOST_DESCRIBE_STRUCT(TranscodeSession, (), (encoder))

struct Play {
  std::string user, title, mode, state;
};
BOOST_DESCRIBE_STRUCT(Play, (), (user, title, mode, state))

struct Folder {
  std::string path;
  bool write = false;
  static constexpr json::FieldOption json_options[] = {{"write", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Folder, (), (path, write))

// The server's local status; every other key of the reply is ignored.
struct LocalStatus {
  std::string version;
  bool setup_required = false;
  bool setup_incomplete = false;
  std::vector<TranscodeSession> sessions;
  std::vector<Play> plays;
  std::string account;
  std::vector<Folder> unreadable_folders;
  static constexpr json::FieldOption json_options[] = {{"account", json::kOmitEmpty},
                                                       {"unreadable_folders", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LocalStatus, (),
                      (version, setup_required, setup_incomplete, sessions, plays, account,
                       unreadable_folders))

enum class State { Starting, Running, Stopped, Failed, Conflict, Switching };

// What the window shows.
struct Snapshot {
  State state = State::Starting;
  std::string error;  // the last failure (Failed) or the listen error (Conflict)
  int port = 0;
  std::optional<LocalStatus> status;  // the last good status; only while Running
  bool service = false;               // a snapshot of the system service's watcher
  std::optional<Time> failed_at;      // when the service failed (the watcher sets it)
};

// The one-line text for the menu and the tooltip ("Server running · port
// 27587", "Service failed at 4:07 PM" in local time…).
std::string label(const Snapshot& s);

// The server backend the window drives.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string log_path() const = 0;
  // Asks for a restart, on another port when another_port; never waits,
  // and a request already pending absorbs the new one.
  virtual void restart(bool another_port) = 0;
  // Runs until ctx ends, the server stopped by then.
  virtual void run(const Context& ctx) = 0;
  virtual Snapshot snapshot() const = 0;
};

// A backend that can also start and stop the server (the system service):
// the menu offers those only for it.
class ServiceBackend : public Backend {
 public:
  virtual void start() = 0;
  virtual void stop() = 0;
};

// GET url: the status, "local status: HTTP %d" for another status (a
// redirect too), the decoding failure, or "local status has no version".
Result<LocalStatus> fetch_status(const Context& ctx, httpx::Client& client, const std::string& url);

// The status poll's client: 2 s, no proxy, no redirects, 1 MiB.
httpx::ClientOptions status_client_options();

}  // namespace vc::tray
