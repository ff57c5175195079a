/*
 * Launches ffmpeg for one run of a VOD session, follows it to its end and reads the segments its
 * playlist lists. Starting a run marks the session active and hands the process to a task; when
 * the process ends, that task finishes the playlist or clears away temporary files, and closes the
 * run's done signal last. Deletions wait for such signals, so files are not removed under a
 * process that still writes. Playlist reading and finishing share the run's playlist lock.
 * Separately, a generation counter lets requests sleep until a run changes.
 */
#include "playback/vod/run_launch.h"

#include <unistd.h>

#include <fmt/format.h>
#include <charconv>

#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "growing/shared.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/playlist_files.h"
#include "playback/vod/vod.h"
#include "playback/vod/vod_pieces.h"

namespace vc::playback {
namespace {

void remove_file(const std::string& path) {
  (void)::unlink(path.c_str());  // a file already gone needs nothing
}

// A run's progress lines reach the session only until the run is
// cancelled: a replaced run is not awaited before the next one starts, and
// the lines left in its pipe must not overwrite the new run's progress.
class RunProgress final : public io::Writer {
 public:
  RunProgress(Session& s, Context run) : lines_(s), run_(std::move(run)) {}
  Status write(std::string_view data) override {
    // Dropped lines count as written, so a cancelled run does not see a write error.
    if (run_.done()) return ok();
    return lines_.write(data);
  }

 private:
  ProgressWriter lines_;
  Context run_;
};

}  // namespace

void RunChanges::fire() {
  // The number is raised under the lock, so a waiter between its check and its sleep cannot miss
  // the change.
  std::lock_guard l(mu);
  ++gen;
  cv.notify_all();
}

// Take this number before looking at the run's state and pass it to wait_run_change. A change in
// between then makes the numbers differ, and the wait returns at once.
uint64_t RunChanges::seen() {
  std::lock_guard l(mu);
  return gen;
}

Result<bool> wait_run_change(const std::shared_ptr<RunChanges>& changes, const Context& ctx,
                             const Context& session, uint64_t seen,
                             std::chrono::steady_clock::time_point deadline) {
  // The callbacks hold their own reference to the object they notify.
  auto ch = changes;
  auto poke = [ch] {
    std::lock_guard l(ch->mu);
    ch->cv.notify_all();
  };
  // Registered before ch->mu is taken, because poke locks it too.
  Context::Callback on_request = ctx.on_done(poke);
  Context::Callback on_session = session.on_done(poke);
  bool moved;
  {
    std::unique_lock l(ch->mu);
    moved = ch->cv.wait_until(l, deadline,
                              [&] { return ch->gen != seen || ctx.done() || session.done(); });
  }
  // The session is checked first, so when both contexts ended the caller hears that the session
  // stopped. Past both checks, true means the generation moved and false that the deadline passed.
  if (session.done()) return fail(kErrSessionStopped);
  if (ctx.done()) return fail(*ctx.err());
  return moved;
}

std::string run_path(const std::string& dir, const VodRun& run, std::string_view suffix) {
  return path::join(dir, run_name(run) + std::string(suffix));
}

// Returns the entries added since the last call, reading only from the stored offset. A file that
// cannot be opened or read gives an empty list.
std::vector<RunEntry> new_run_entries(const std::string& dir, VodRun& run) {
  std::lock_guard l(run.playlist_mu);
  auto f = growing::open_shared(run_path(dir, run, ".m3u8"));
  if (!f) return {};
  auto size = f->size();
  if (!size) return {};
  // Checks that the last line read still ends at the offset. With "a.m4s" and offset 100, n is 6
  // and bytes 94 to 99 must be "a.m4s" and a newline. If not, the file was rewritten and is read
  // from the top.
  if (run.pl_offset > 0) {
    int64_t n = static_cast<int64_t>(run.pl_last.size()) + 1;
    std::string tail(static_cast<size_t>(n), '\0');
    bool same = false;
    if (run.pl_offset >= n && run.pl_offset <= *size) {
      auto got = io::read_full_at(*f, run.pl_offset - n, tail);
      same = got && tail == run.pl_last + "\n";
    }
    if (!same) run.pl_offset = 0;
  }
  if (*size <= run.pl_offset) return {};
  std::string text(static_cast<size_t>(*size - run.pl_offset), '\0');
  if (!io::read_full_at(*f, run.pl_offset, text)) return {};
  // A read from the top meets entries already listed. With 3 listed and 5 in the file, only the
  // last 2 are returned.
  int64_t skip = run.pl_offset == 0 ? run.listed : 0;
  int64_t base = run.pl_offset;
  std::vector<RunEntry> out;
  double dur = 0;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a line without its newline waits for it
    std::string_view raw(text.data() + pos, nl - pos);
    std::string_view line = trim(raw);
    pos = nl + 1;
    if (line.starts_with("#EXTINF:")) {
      std::string_view v = line.substr(8);
      v = trim(v.substr(0, v.find(',')));
      double d = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      // "#EXTINF:6.006," gives 6.006; a duration that does not parse counts as 0.
      dur = ec == std::errc() ? d : 0;
    } else if (!line.empty() && !line.starts_with("#")) {
      if (skip > 0)
        --skip;
      else
        out.push_back({dur, std::string(line)});
      // The offset moves only past a segment name. An #EXTINF line whose name has not arrived yet
      // is read again next time, so its duration is not lost.
      run.pl_offset = base + static_cast<int64_t>(pos);
      // Kept untrimmed, since the next call compares it with the file byte for byte.
      run.pl_last = std::string(raw);
    }
  }
  return out;
}

void delete_unlisted(const std::string& dir, const std::string& prefix, int64_t listed) {
  for (const auto& name : dir_names(dir)) {
    std::string_view n = name;
    if (!n.starts_with(prefix) || !n.ends_with(".m4s")) continue;
    std::string_view digits = n.substr(prefix.size(), n.size() - prefix.size() - 4);
    int64_t num = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
    // The part between prefix and extension must be a number throughout. With prefix "x-" and
    // listed 3, "x-3.m4s" goes, while "x-2.m4s" and "x-init.m4s" stay.
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) continue;
    if (num >= listed) remove_file(path::join(dir, name));
  }
}

void RunLaunch::delete_later(std::vector<DoneSignal> waits, std::vector<std::string> files,
                            std::vector<std::pair<std::string, int64_t>> unlisted) {
  // Copied, so the task needs nothing from this object.
  std::string dir = s_.dir;
  m_.spawn(
      [waits = std::move(waits), files = std::move(files), unlisted = std::move(unlisted), dir] {
        for (const auto& w : waits) w.wait();
        for (const auto& f : files) remove_file(f);
        for (const auto& [prefix, listed] : unlisted) delete_unlisted(dir, prefix, listed);
      });
}

RunLaunch::RunLaunch(VodState& state)
    : state_(state), m_(state.m_), s_(state.s_), ctx_(state.ctx_) {}

Status RunLaunch::start(const std::shared_ptr<VodRun>& run, std::function<void()> release,
                        Spec spec) {
  spec.run = run->n;
  spec.sound_only = run->sound != nullptr;
  std::vector<std::string> argv = args(s_.dir, spec, m_.current_caps());
  // A child of the session's context: ending the session ends the run, and a run can also be
  // cancelled alone.
  run->cancel = std::make_shared<CancelSource>(ctx_);
  run->cmd = ffexec::command(run->cancel->context(), m_.ffmpeg_, argv);
  run->cmd->dir = s_.dir;
  run->cmd->low_priority = spec.download;
  // The session's speed and output time are the picture's: a sound run's
  // progress is not read.
  if (!spec.sound_only) {
    // Stdout gets a plain pointer, so the run keeps the writer alive.
    run->progress = std::make_shared<RunProgress>(s_, run->cancel->context());
    run->cmd->Stdout = run->progress.get();
    s_.out_ms_.store(0);
    s_.run_start.store(spec.start_ms);
  }
  if (Status st = run->cmd->start(); !st) {
    // No task will wait for this process, so release is called here; after a successful start
    // wait_process calls it.
    release();
    run->cancel->cancel();
    if (ctx_.done()) return fail(kErrSessionStopped);
    return fail(std::move(st).error().wrap("start ffmpeg"));
  }
  if (auto t = s_.timing.load()) t->mark("ffmpeg");
  {
    // Count and flag change together under the lock, so an old run that ends cannot clear the flag
    // a new run has just set.
    std::lock_guard l(live_mu_);
    live_.fetch_add(1);
    s_.run_active.store(true);
  }
  std::string joined;
  for (const auto& arg : argv) joined += (joined.empty() ? "" : " ") + arg;
  state_.log_.debug("ffmpeg", {{"session", s_.id}, {"args", joined}});
  // The launch lives as long as the state, which its session owns.
  std::shared_ptr<RunLaunch> self(state_.keep(), this);
  m_.spawn([self, run, release = std::move(release)] { self->wait_process(run, release); });
  return ok();
}

void RunLaunch::wait_process(std::shared_ptr<VodRun> run, std::function<void()> release) {
  Status st = run->cmd->wait();
  release();
  // Read once, so the steps below agree on whether the run was cancelled. A cancelled run's exit
  // is not recorded as an error.
  bool open = !run->cancel->context().done();
  if (st && open) {
    // Keeps new_run_entries from reading the playlist while it is being finished.
    std::lock_guard l(run->playlist_mu);
    st = finish_playlist(run_path(s_.dir, *run, ".m3u8"));
  }
  if (!st && open) {
    run->exit_err = st.error();
    state_.log_.error(run->sound ? "playback sound run failed" : "playback run failed",
                      {{"session", s_.id}, {"run", run->n}, {"err", st.error()}});
  }
  if (!open) {
    run->stopped = true;
    std::string prefix = run_name(*run) + "-";
    for (const auto& name : dir_names(s_.dir))
      if (name.starts_with(prefix) && name.ends_with(".m4s.tmp"))
        remove_file(path::join(s_.dir, name));
    remove_file(run_path(s_.dir, *run, ".m3u8.tmp"));
  }
  {
    std::lock_guard l(live_mu_);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last live run.
    if (live_.fetch_sub(1) == 1) s_.run_active.store(false);
  }
  // Closed last: whoever waits on it may delete the run's files, and finds exit_err and stopped
  // already set.
  run->done.close();
}

}  // namespace vc::playback
