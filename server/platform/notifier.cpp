/*
 * Turns inotify's records into FsEvent values behind the Notifier interface. A call to next serves
 * the queue first and reads the descriptor only when the queue is empty; one read may queue many
 * events, which later calls hand out in order. Two maps, descriptor to folder and folder to
 * descriptor, are kept in step by add, remove and the reading of records. No lock guards them or
 * the queue.
 */
#include "platform/notifier.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>

namespace vc::platform {
namespace {

class Inotify final : public Notifier {
 public:
  explicit Inotify(int fd) : fd_(fd) {}
  ~Inotify() override { ::close(fd_); }

  Status add(const std::string& dir) override {
    const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                          IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) return fail(Error::from_errno(errno, "watch " + dir));
    dirs_[wd] = dir;
    wds_[dir] = wd;
    return ok();
  }

  Status remove(const std::string& dir) override {
    // A folder that is not watched counts as success. Both maps forget the watch before the system
    // is asked, so records still to be read for it, the closing IN_IGNORED included, find no
    // folder in fill and are dropped.
    auto it = wds_.find(dir);
    if (it == wds_.end()) return ok();
    const int wd = it->second;
    wds_.erase(it);
    dirs_.erase(wd);
    if (::inotify_rm_watch(fd_, wd) != 0) return fail(Error::from_errno(errno, "unwatch " + dir));
    return ok();
  }

  std::optional<std::variant<FsEvent, Error>> next(Duration timeout) override {
    if (queue_.empty()) fill(timeout);
    if (queue_.empty()) return std::nullopt;
    auto v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

 private:
  void fill(Duration timeout) {
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // poll takes a negative timeout as "wait for ever", so it is raised to 0; a wait under one
    // millisecond is cut to 0 as well.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 0))) <= 0) return;
    alignas(inotify_event) char buf[16384];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // len counts the zero bytes that pad the name: a 16-byte header with len 16 moves on by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow record carries the descriptor -1, so it must be handled before the lookup,
      // which would drop it.
      if (ev->mask & IN_Q_OVERFLOW) {
        queue_.emplace_back(Error(kFsOverflow));
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      FsEvent fe;
      // With len 0 the watched folder itself changed. The name is read up to its first zero byte,
      // which leaves the padding out.
      fe.path = ev->len > 0 ? it->second + "/" + std::string(ev->name) : it->second;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) fe.changes |= kFsCreated;
      if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) fe.changes |= kFsWritten;
      if (ev->mask & (IN_DELETE | IN_DELETE_SELF)) fe.changes |= kFsRemoved;
      if (ev->mask & (IN_MOVED_FROM | IN_MOVE_SELF)) fe.changes |= kFsRenamed;
      if (ev->mask & IN_ATTRIB) fe.changes |= kFsAttrib;
      if (ev->mask & IN_IGNORED) {
        // Copied, because erasing the entry in dirs_ destroys the string that wds_ is then
        // searched by.
        const std::string dir = it->second;
        dirs_.erase(it);
        wds_.erase(dir);
      }
      if (fe.changes != 0) queue_.emplace_back(std::move(fe));
    }
  }

  int fd_;
  std::map<int, std::string> dirs_;
  std::map<std::string, int> wds_;
  std::deque<std::variant<FsEvent, Error>> queue_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> new_notifier() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, "inotify"));
  return std::unique_ptr<Notifier>(std::make_unique<Inotify>(fd));
}

}  // namespace vc::platform
