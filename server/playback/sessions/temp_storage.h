// Keeps the playback sessions' temporary storage within a byte limit per
// session, a byte limit for the whole cache and a free-space reserve on the
// volume: it measures by walking the session folders, refuses new sessions
// and runs while the cache is full or the volume short, and stops sessions,
// largest first, until the limits hold again. It also empties the sessions
// root at start-up and removes output folders so that a measurement never
// walks one half deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "playback/json_keys.h"

namespace vc::playback {

// Every admission refusal and every stop for storage is recognisable by it,
// whatever the reason that follows.
inline const Sentinel kErrStorageUnavailable{ErrorKind::Unavailable,
                                             "playback temporary storage unavailable"};

inline constexpr Duration kStorageCheckInterval = std::chrono::milliseconds(250);
inline constexpr int64_t kMaxScanFiles = 100'000;

using FreeSpace = std::function<Result<uint64_t>(const std::string& folder)>;

struct ResourceLimits {
  int64_t max_cache_bytes = int64_t{4} << 30;      // 0 or less: no limit
  int64_t max_session_bytes = int64_t{512} << 20;  // 0 or less: no limit
  int64_t min_free_bytes = int64_t{1} << 30;       // 0 or less: no reserve
  Duration event_ahead = std::chrono::seconds(32);
  Duration event_keep_behind = std::chrono::seconds(32);
  Duration vod_ahead{0};
  FreeSpace free;  // empty: the space free to this account on the folder's volume
};

struct SessionResources {
  std::string kind;  // "file" (a playback session) or "live" (a live TV output)
  std::string id;    // the folder's name
  int64_t bytes = 0;
  int64_t files = 0;
  bool operator==(const SessionResources&) const = default;
};
BOOST_DESCRIBE_STRUCT(SessionResources, (), (kind, id, bytes, files))

struct ResourceSnapshot {
  Time at;  // when the measurement started
  int64_t temporary_bytes = 0;
  int64_t temporary_files = 0;
  std::optional<uint64_t> free_bytes;  // none when not measured
  bool scan_complete = false;
  int64_t max_cache_bytes = 0;
  int64_t max_session_bytes = 0;
  int64_t min_free_bytes = 0;
  int64_t event_ahead_ms = 0;
  int64_t event_keep_behind_ms = 0;
  std::vector<SessionResources> sessions;  // by kind, then id
};
BOOST_DESCRIBE_STRUCT(ResourceSnapshot, (),
                      (at, temporary_bytes, temporary_files, free_bytes, scan_complete,
                       max_cache_bytes, max_session_bytes, min_free_bytes, event_ahead_ms,
                       event_keep_behind_ms, sessions))

// One measurement and its error; the snapshot holds what was measured
// before the error.
struct ResourceReading {
  ResourceSnapshot snapshot;
  std::optional<Error> err;
};

// A session as the storage check sees it.
struct StoredSession {
  std::string id;
  bool storage_failed = false;  // already stopped for storage
  bool vod = false;
};

// What the storage check needs of the session owner (the manager).
class StorageSessions {
 public:
  virtual ~StorageSessions() = default;
  struct OnDisk {
    std::map<std::string, StoredSession> by_folder;  // current and retiring, by folder name
    std::set<std::string> removing;                  // folder names whose removal is under way
  };
  // Taken under the owner's session lock.
  virtual OnDisk sessions_on_disk() = 0;
  // Lets a VOD session's record of its current run catch up (waiting up to
  // 2 s for a paused run to end).
  virtual void catch_up(const std::string& session_id) = 0;
  // Stores err as the session's storage failure unless one is stored
  // already; only then stops the session (out of the map, context
  // cancelled, folder removed in the background) and answers true.
  virtual bool stop_for_storage(const std::string& session_id, const Error& err) = 0;
};

class TempStorage {
 public:
  // `root` is the sessions root; `clock` dates the measurements.
  TempStorage(std::string root, ResourceLimits limits, StorageSessions& sessions, Clock& clock,
              log::Logger log);
  TempStorage(const TempStorage&) = delete;
  TempStorage& operator=(const TempStorage&) = delete;

  const ResourceLimits& limits() const { return limits_; }
  const std::string& root() const { return root_; }

  // Measures now and remembers the reading.
  ResourceReading resources();
  // The remembered reading while younger than 5 s, else a new one.
  ResourceReading last_resources();
  // Refuses a new session or run while storage is short.
  Status admit();
  // The periodic check: stops sessions that break a limit.
  void check();
  // Checks every 250 ms until ctx ends.
  void watch(const Context& ctx);
  // Stops one playback session for storage with the reason.
  void stop_for_storage(const std::string& session_id, std::string_view reason);

  // Makes the measurement cover live TV output; `stop_live` stops a live
  // session by id.
  void set_live_cache(std::string folder, std::function<void(const std::string&)> stop_live);
  // Removes a folder inside the sessions root and all it holds, never
  // following a link; refuses the root itself and anything outside it.
  Status remove_output_dir(const std::string& folder);
  // At start-up: empties the sessions root and removes old session folders
  // beside it that hold nothing but session files.
  Status clean();

 private:
  ResourceReading resources_locked();
  Status scan_session(const std::string& folder, std::string kind, std::string id,
                      ResourceSnapshot& snap) const;

  const std::string root_;
  const ResourceLimits limits_;
  StorageSessions& sessions_;
  Clock& clock_;
  const log::Logger log_;

  std::mutex watch_mu_;                 // the whole periodic check; before resource_mu_
  std::set<std::string> stopped_live_;  // guarded by watch_mu_

  std::mutex resource_mu_;  // measurements and removals; before the session lock
  std::string live_root_;   // guarded by resource_mu_
  std::function<void(const std::string&)> stop_live_;  // guarded by resource_mu_

  std::atomic<std::shared_ptr<const ResourceReading>> last_;
};

// Whether a folder holds only session files (an empty one does).
bool only_session_files(const std::string& folder);
// The folder itself when it exists, else its nearest existing parent.
std::string nearest_existing(const std::string& folder);

}  // namespace vc::playback
