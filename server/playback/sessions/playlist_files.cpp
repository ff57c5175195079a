/*
 * Reads and finishes playlists that FFmpeg writes at the same time, using renames so that a name
 * is either free or holds a whole file. PlaylistCache takes a playlist through open_playlist(),
 * which frees its name, and keeps the text for reads that come before the next one is written.
 * finish_playlist() works the other way and moves a complete temporary file to its final name.
 * wait_for_write() lets a caller sleep until that name is written again.
 */
#include "playback/sessions/playlist_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include "base/path.h"

#include "crypto/crypto.h"
#include "playback/commands/ffmpeg_args.h"

namespace vc::playback {
namespace {

// The leading line feed makes the tag start a line, and the trailing one shows that the line was
// written to its end.
constexpr std::string_view kEndList = "\n#EXT-X-ENDLIST\n";

Status rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::from_errno(errno, "rename " + from));
  return ok();
}

Status remove_file(const std::string& p) {
  if (std::remove(p.c_str()) != 0) return fail(Error::from_errno(errno, "remove " + p));
  return ok();
}

}  // namespace

std::string event_init_name(int64_t run) {
  // Run 3 gives "init-00003.mp4"; zero and negative runs share the first run's name.
  if (run <= 0) return std::string(kEventInit);
  return fmt::format("init-{:05}.mp4", run);
}

bool is_event_init(std::string_view name) {
  if (name == kEventInit) return true;
  constexpr std::string_view kPrefix = "init-", kSuffix = ".mp4";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // With the length fixed, the substr below is exactly the five characters between prefix and
  // suffix.
  if (name.size() != kPrefix.size() + 5 + kSuffix.size()) return false;
  const std::string_view digits = name.substr(kPrefix.size(), 5);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         digits != "00000";
}

Status PlaylistSnapshot::close() {
  // Both steps run before either result is looked at, so a failed close still deletes the file.
  Status closed = file_.close();
  Status removed = remove_file(path_);
  if (!closed) return closed;
  return removed;
}

Result<PlaylistSnapshot> open_playlist(const std::string& path) {
  std::string id = crypto::hex_encode(TRY(crypto::random_bytes(8)));
  std::string snapshot = path + ".snapshot-" + id;
  // The rename comes before the open, so the file read is one FFmpeg can no longer replace by
  // name. Of two readers at once, the later one finds the name gone and gets ENOENT.
  TRY(rename_file(path, snapshot));
  auto file = growing::open_shared(snapshot);
  if (!file) {
    // Nobody else knows the name; a failed delete leaves a file the start-up
    // cleaning removes.
    (void)remove_file(snapshot);
    return fail(std::move(file).error());
  }
  return PlaylistSnapshot(std::move(*file), std::move(snapshot));
}

Status finish_playlist(const std::string& path) {
  std::string tmp = path + ".tmp";
  auto file = growing::open_shared(tmp);
  if (!file) {
    if (file.error().sys_errno() == ENOENT) return ok();
    return fail(std::move(file).error());
  }
  std::string last;
  Status read = [&]() -> Status {
    int64_t size = TRY(file->size());
    // A file shorter than the 16 bytes of the end list leaves last empty, which then fails the
    // comparison below.
    if (size >= static_cast<int64_t>(kEndList.size())) {
      last.resize(kEndList.size());
      size_t n = TRY(file->read_at(size - static_cast<int64_t>(kEndList.size()), last));
      last.resize(n);
    }
    return ok();
  }();
  // The file is closed on every path from here, and before the rename.
  Status closed = file->close();
  if (!read) return read;
  if (!closed) return closed;
  if (last != kEndList)
    return fail(Error::invalid(fmt::format("unfinished HLS playlist {}", path::base(tmp))));
  return rename_file(tmp, path);
}

Result<std::string> PlaylistCache::read(const std::string& dir, PlaylistObserver* event) {
  std::lock_guard lock(mu_);
  return read_locked(dir, event);
}

Result<std::string> PlaylistCache::read_locked(const std::string& dir, PlaylistObserver* event) {
  auto cached = [&]() -> std::string {
    if (event) event->observe_playlist(playlist_);
    return playlist_;
  };
  if (event && !playlist_.empty() && event->append_unread()) return cached();
  auto snap = open_playlist(path::join(dir, "index.m3u8"));
  if (!snap) {
    // ENOENT is the normal case between two writes and is answered from the cache; with nothing
    // cached yet the caller gets the error.
    if (snap.error().sys_errno() == ENOENT && !playlist_.empty()) return cached();
    return fail(std::move(snap).error());
  }
  auto bytes = io::read_all(*snap);
  if (!bytes) {
    (void)snap->close();  // the read error is the one to report
    return fail(std::move(bytes).error());
  }
  // Assigned only after a full read, so a failed read leaves the last good copy in place.
  playlist_ = std::move(*bytes);
  // This runs before the init is renamed, so the observer sees FFmpeg's own init name here and the
  // served name in observe_playlist() below.
  if (event) event->true_durations(playlist_);
  // FFmpeg names the init it writes aside; the copy kept names the first
  // run's as served (the event state moves each run's to its own name once
  // it is whole, and the served playlist maps each run to its own).
  const std::string written = fmt::format("#EXT-X-MAP:URI=\"{}\"", kEventInitWriting);
  if (size_t at = playlist_.find(written); at != std::string::npos)
    playlist_.replace(at, written.size(), fmt::format("#EXT-X-MAP:URI=\"{}\"", kEventInit));
  if (event) event->observe_playlist(playlist_);
  // The bytes are read; a snapshot left behind is removed at start-up.
  (void)snap->close();
  return playlist_;
}

void wait_for_write(platform::Notifier& notices, const std::string& path, Duration d) {
  // The end is fixed once, so notices about other files use up the wait instead of starting it
  // again.
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
    if (left <= Duration{0}) return;
    auto got = notices.next(left);
    if (!got) return;
    const auto* ev = std::get_if<platform::FsEvent>(&*got);
    // A notice that is no file event ends the wait at once, and the caller has to look at the
    // playlist itself.
    if (ev == nullptr) return;
    if (ev->path == path && (ev->changes & (platform::kFsCreated | platform::kFsWritten)) != 0)
      return;
  }
}

}  // namespace vc::playback
