// Playlists FFmpeg keeps replacing while players read them: a read moves
// the playlist to a snapshot name first so it never sees half of FFmpeg's
// next write; a VOD run's playlist left under its temporary name is put in
// place once complete; and a session's last good playlist is cached for the
// moments its name is free.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "growing/shared.h"
#include "platform/notifier.h"

namespace vc::playback {

// The name an event run's init is served under, by the run's discontinuity
// sequence: the first run's is "init.mp4", run n's "init-0000n.mp4". Each
// run has its own, since a continuation's init may differ from the one
// before (its own picture edit, a converted first run's parameter sets):
// a player or a cache that keeps what it fetched under a name keeps the
// right one.
std::string event_init_name(int64_t run);
// One of those names.
bool is_event_init(std::string_view name);

// A renamed copy of a playlist, open for reading; close() deletes it.
class PlaylistSnapshot final : public io::Reader {
 public:
  PlaylistSnapshot(growing::SharedFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  PlaylistSnapshot(PlaylistSnapshot&&) = default;
  PlaylistSnapshot& operator=(PlaylistSnapshot&&) = default;

  Result<size_t> read(std::span<char> buf) override { return file_.read(buf); }
  Result<size_t> read_at(int64_t offset, std::span<char> buf) { return file_.read_at(offset, buf); }
  // The close error, else the delete error.
  Status close();
  const std::string& path() const { return path_; }

 private:
  growing::SharedFile file_;
  std::string path_;
};

// Moves the playlist to "<path>.snapshot-<16 hex>" and opens that; a
// missing playlist is a not-found error.
Result<PlaylistSnapshot> open_playlist(const std::string& path);

// Puts "<path>.tmp" in place when it ends with the end-list line; nothing to
// do when there is no such file; else "unfinished HLS playlist <name>".
Status finish_playlist(const std::string& path);

// What an event session's state learns from and tells a playlist read.
class PlaylistObserver {
 public:
  virtual ~PlaylistObserver() = default;
  // The playlist file is still the one prepared for FFmpeg's next append,
  // so the cached copy is current.
  virtual bool append_unread() = 0;
  // FFmpeg's playlist as read, before it is kept and served: the observer
  // may list its segments otherwise.
  virtual void true_durations(std::string& playlist) = 0;
  virtual void observe_playlist(std::string_view playlist) = 0;
};

// Waits up to d for a notice that FFmpeg wrote or put in place the playlist
// at path; other entries of its folder (segments, readers' snapshots) do
// not end the wait, a lost notice does (the playlist may have been among
// them). The notifier watches the playlist's folder.
void wait_for_write(platform::Notifier& notices, const std::string& path, Duration d);

// A session's "index.m3u8" with its last good copy.
class PlaylistCache {
 public:
  // The current playlist of the folder through a snapshot, or the cached
  // copy while FFmpeg has not yet written the next one, its init named by
  // the name the first run's is served under. `event` may be null.
  Result<std::string> read(const std::string& dir, PlaylistObserver* event);
  // The same read for a caller that holds lock(), so that what it reads
  // beside the playlist belongs to the same bytes.
  Result<std::string> read_locked(const std::string& dir, PlaylistObserver* event);

  // For the event state's own writes of the file and the cache: taken for
  // the whole write, so no read interleaves with it.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  const std::string& cached_locked() const { return playlist_; }
  void set_locked(std::string playlist) { playlist_ = std::move(playlist); }

 private:
  std::mutex mu_;
  std::string playlist_;  // guarded by mu_
};

}  // namespace vc::playback
