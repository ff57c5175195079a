// The file-system watcher: one watch per directory under every library
// root, notices gathered per library into bursts, each burst a path scan.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <set>

#include "base/path.h"
#include "library/library.h"
#include "parser/parser.h"
#include "scanner/debounce.h"
#include "scanner/listing.h"
#include "scanner/scanner.h"

namespace vc::scanner {

using namespace std::chrono_literals;

// Keeps the table of watched directories in step with the library roots and turns notices into
// path scans. The loop, the root pass and the event handling run one after another on the thread
// that calls run, so the maps need no lock.
class Watcher {
 public:
  Watcher(Scanner& s, platform::Notifier& n)
      : s_(s),
        n_(n),
        budget_(s.opts_.watch_limit > 0 ? s.opts_.watch_limit : INT64_MAX),
        debounce_(s.opts_.debounce) {}

  void run(const Context& ctx) {
    add_roots(ctx, true);
    auto next_pass = s_.clock_->steady_now() + kRootPass;
    while (!ctx.done()) {
      const auto now = s_.clock_->steady_now();
      for (auto& [lib, paths] : debounce_.take_due(now)) s_.request_paths(lib, std::move(paths));
      if (now >= next_pass) {
        add_roots(ctx, false);
        next_pass = now + kRootPass;
      }
      // Sleeps until whichever comes first: with the next pass 12 s away and a burst due in 80 ms,
      // it waits 80 ms, and with no burst pending 250 ms.
      Duration wait = std::min<Duration>(next_pass - now, kPoll);
      if (auto due = debounce_.next_due()) wait = std::min<Duration>(wait, *due - now);
      auto item = n_.next(std::max<Duration>(wait, Duration::zero()));
      if (!item) continue;
      if (auto* err = std::get_if<Error>(&*item)) {
        // After an overflow nobody can tell which paths were lost, so the only complete answer is
        // to scan everything.
        if (err->is(platform::kFsOverflow)) {
          s_.log_.warn("watcher dropped events; scanning every library", {{"err", *err}});
          s_.request_all();
        } else {
          s_.log_.warn("watcher error", {{"err", *err}});
        }
        continue;
      }
      handle(ctx, std::get<platform::FsEvent>(*item));
    }
  }

 private:
  static constexpr Duration kRootPass = 60s;
  // Longest wait for a notice, so the end of the context is seen soon.
  static constexpr Duration kPoll = 250ms;

  struct Watched {
    std::string root;
  };

  // The longest root containing the path wins: with roots /media and /media/films,
  // /media/films/a.mkv belongs to the second. An empty root means that no library holds the path.
  std::pair<std::string, int64_t> root_for(std::string_view p) const {
    std::pair<std::string, int64_t> best{"", 0};
    for (const auto& [root, lib] : root_libraries_)
      if (path::is_within(p, root) && root.size() >= best.first.size()) best = {root, lib};
    return best;
  }

  void handle(const Context& ctx, const platform::FsEvent& ev) {
    const std::string_view name = path::base(ev.path);
    if (name.starts_with(".")) return;
    auto [root, lib] = root_for(ev.path);
    if (root.empty()) return;
    if (sidecars::is_subtitle(name)) {
      sidecars::refresh(s_.opts_.sidecars, path::dir(ev.path));
      return;
    }
    // Comes before the stat, because a moved directory would keep its watches under the old name
    // even if something new already stands there.
    if (ev.changes & (platform::kFsRemoved | platform::kFsRenamed)) forget(ev.path);
    struct stat st {};
    // Without a stat there is no telling a file from a directory, so the path is queued whatever
    // its name: it may have been a folder of videos.
    if (::stat(ev.path.c_str(), &st) != 0) {
      debounce_.add(lib, ev.path, s_.clock_->steady_now());
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!(ev.changes & platform::kFsCreated) || skip_dir(root, ev.path)) return;
      // Watch first, queue after: files that arrived before the watch are found by the queued
      // scan, later ones by their own notices.
      add_tree(ctx, ev.path, root);
      publish(lib, {});
      debounce_.add(lib, ev.path, s_.clock_->steady_now());
      return;
    }
    if (parser::is_video(name)) debounce_.add(lib, ev.path, s_.clock_->steady_now());
  }

  // Brings the watched roots in line with the database. Everything is read before any state
  // changes, so a failed query leaves the present watches alone instead of making folders look
  // removed.
  void add_roots(const Context& ctx, bool first) {
    auto libs = s_.q_.get<db::LibraryQueries>().list_libraries(ctx);
    if (!libs) {
      s_.log_.error("watcher: list libraries", {{"err", libs.error()}});
      return;
    }
    std::vector<std::pair<std::string, int64_t>> wanted;
    std::map<int64_t, int64_t> counts;
    for (const auto& lib : *libs) {
      auto roots = library::roots(ctx, s_.q_, lib);
      if (!roots) {
        s_.log_.error("watcher: list folders", {{"library", lib.id}, {"err", roots.error()}});
        return;
      }
      for (const auto& r : *roots) wanted.emplace_back(r, lib.id);
      counts[lib.id] = static_cast<int64_t>(roots->size());
    }
    root_counts_ = counts;
    std::set<int64_t> changed;
    std::map<int64_t, std::vector<std::string>> gone;
    for (auto it = root_libraries_.begin(); it != root_libraries_.end();) {
      auto w = std::find_if(wanted.begin(), wanted.end(),
                            [&](const auto& p) { return p.first == it->first; });
      if (w == wanted.end()) {
        // Must precede the erase below: forget looks the root up in root_libraries_ to learn whose
        // status to publish.
        forget(it->first);
        changed.insert(it->second);
        gone[it->second].push_back(it->first);
        unwatched_.erase(it->first);
        it = root_libraries_.erase(it);
        continue;
      }
      // The folder moved to another library. Its watches stay valid, but the status of both
      // libraries changes.
      if (w->second != it->second) {
        changed.insert(it->second);
        changed.insert(w->second);
        it->second = w->second;
      }
      ++it;
    }
    for (const auto& [root, lib] : wanted) {
      const bool known = root_libraries_.contains(root);
      // A fully watched root needs nothing. One with gaps is walked again, but only once forget
      // has lifted the block, as until then each new watch would be refused.
      if (known && (unwatched_[root] == 0 || blocked_)) continue;
      // Marked before the stat, so a library whose folder is missing still gets a status
      // published.
      changed.insert(lib);
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      root_libraries_[root] = lib;
      // The walk counts every miss anew; keeping the old number would count them twice.
      unwatched_[root] = 0;
      add_tree(ctx, root, root);
      if (!known) {
        s_.log_.info("watching library", {{"library", lib},
                                          {"path", root},
                                          {"dirs", folder_status(root).folders},
                                          {"unwatched", unwatched_[root]}});
        // A folder found after the start is scanned for what came before
        // its watch, unless it was walked just now (a new library's own
        // first scan): a second walk would find nothing, and its
        // "nothing new" would replace the first one's outcome.
        if (!first && !s_.walked_within(lib, root, 2 * kRootPass)) s_.enqueue(lib, Scope::whole());
      }
    }
    // A library deleted since the last pass has no count and gets no status.
    for (int64_t lib : changed)
      if (counts.contains(lib)) publish(lib, gone[lib]);
  }

  // Walks depth first from start and watches each directory it can. Directories already watched
  // are still descended into, so a repeat walk fills gaps; when blocked, the walk goes on just to
  // count what stays unwatched.
  void add_tree(const Context& ctx, const std::string& start, const std::string& root) {
    std::vector<std::string> stack{start};
    while (!stack.empty() && !ctx.done()) {
      const std::string dir = stack.back();
      stack.pop_back();
      if (!watched_.contains(dir)) {
        if (blocked_) {
          ++unwatched_[root];
        } else if (budget_ <= 0) {
          // block compares this exact text to choose its hint, as this error comes from our own
          // budget and not from the system.
          block(Error::internal("open file limit"));
          ++unwatched_[root];
        } else if (auto st = n_.add(dir); st) {
          watched_[dir] = {root};
          --budget_;
        } else if (const int e = st.error().sys_errno();
                   e == ENOSPC || e == EMFILE || e == ENFILE) {
          block(st.error());
          ++unwatched_[root];
        }
      }
      // Listed after the watch is set, so a subdirectory created meanwhile shows up in the
      // listing, in a notice or in both.
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      std::vector<std::string> subs;
      while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string full = path::join(dir, n);
        struct stat st {};
        // lstat does not follow links, so a link to a parent directory cannot send the walk round
        // in circles.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (skip_dir(root, full)) continue;
        subs.push_back(full);
      }
      ::closedir(d);
      // Sorting through reverse iterators leaves the names descending: c, b, a are pushed and a is
      // popped first. When watches run out, the earlier names have theirs.
      std::sort(subs.rbegin(), subs.rend());
      for (auto& sdir : subs) stack.push_back(std::move(sdir));
    }
  }

  // Stops further attempts to add watches. The warning appears once in the watcher's life, even if
  // forget lifts the block and the limit is hit again.
  void block(const Error& err) {
    blocked_ = true;
    if (warned_) return;
    warned_ = true;
    const int e = err.sys_errno();
    std::string hint;
    if (e == ENOSPC)
      hint = "raise fs.inotify.max_user_watches on the host";
    else if (e == EMFILE || e == ENFILE || err.message() == "open file limit")
      hint = "raise the open-file limits (ulimit -n; kern.maxfiles on macOS)";
    s_.log_.warn("cannot watch more folders; changes in the rest are found by the scheduled scan",
                 {{"watched", static_cast<int64_t>(watched_.size())},
                  {"err", err},
                  {"hint", hint},
                  {"interval", s_.interval()}});
  }

  // Drops the watches of p and everything below it. A path that is not a watched directory, such
  // as a plain file, ends here at once.
  void forget(const std::string& p) {
    if (!watched_.contains(p)) return;
    std::set<int64_t> libs;
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (path::is_within(it->first, p)) {
        (void)n_.remove(it->first);  // a directory that is gone has no watch left to remove
        ++budget_;
        if (auto r = root_libraries_.find(it->second.root); r != root_libraries_.end())
          libs.insert(r->second);
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
    // Watches were given back, so the next root pass may try the gaps again.
    blocked_ = false;
    for (int64_t lib : libs) publish(lib, {});
  }

  WatchStatus folder_status(const std::string& root) const {
    WatchStatus st;
    for (const auto& [dir, w] : watched_)
      if (w.root == root) ++st.folders;
    auto u = unwatched_.find(root);
    st.unwatched = u == unwatched_.end() ? 0 : u->second;
    st.state = st.unwatched > 0 ? "partial" : st.folders > 0 ? "watching" : "off";
    return st;
  }

  // "watching" needs every configured root: with two roots configured, one missing and 40
  // directories watched under the other, nothing counts as unwatched, yet the state is "partial".
  void publish(int64_t lib, const std::vector<std::string>& gone) {
    WatchStatus total;
    std::vector<std::pair<std::string, WatchStatus>> roots;
    int64_t present = 0;
    for (const auto& [root, id] : root_libraries_) {
      if (id != lib) continue;
      ++present;
      auto st = folder_status(root);
      total.folders += st.folders;
      total.unwatched += st.unwatched;
      roots.emplace_back(root, st);
    }
    auto want = root_counts_.find(lib);
    const int64_t wanted = want == root_counts_.end() ? 0 : want->second;
    total.state = total.unwatched > 0  ? "partial"
                  : total.folders == 0 ? "off"
                  : present >= wanted  ? "watching"
                                       : "partial";
    s_.set_watch(lib, total, gone, roots);
  }

  Scanner& s_;
  platform::Notifier& n_;
  // Watches that may still be added; add_tree takes from it and forget gives back.
  int64_t budget_;
  bool blocked_ = false;
  bool warned_ = false;
  std::map<std::string, Watched> watched_;
  std::map<std::string, int64_t> root_libraries_;
  // Directories per root that the last walks could not watch for lack of watches.
  std::map<std::string, int64_t> unwatched_;
  // Configured roots per library, including those not found on disk.
  std::map<int64_t, int64_t> root_counts_;
  Debouncer debounce_;
};

void Scanner::run_watcher(const Context& ctx) {
  auto made = opts_.notifier ? opts_.notifier() : platform::new_notifier();
  if (!made) {
    log_.error("filesystem watcher unavailable; relying on scheduled scans",
               {{"err", made.error()}});
    return;
  }
  // The watcher only refers to the notifier; made owns it and, declared earlier, outlives w.
  Watcher w(*this, **made);
  w.run(ctx);
}

}  // namespace vc::scanner
