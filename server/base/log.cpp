#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/log_handlers.h"

namespace vc::log {
namespace {

std::mutex g_mu;
std::shared_ptr<const Logger> g_default;  // guarded by g_mu
// Bumped under g_mu by every set_default: a thread whose copy is of the
// current generation uses it without the lock or a reference count change,
// which every request's log line would otherwise contend on.
std::atomic<uint64_t> g_generation{1};

}  // namespace

std::string level_name(int level) {
  auto with_delta = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (level < 0) return with_delta("DEBUG", level + 4);
  if (level < 4) return with_delta("INFO", level);
  if (level < 8) return with_delta("WARN", level - 4);
  return with_delta("ERROR", level - 8);
}

Logger Logger::with(std::vector<Attr> attrs) const {
  Logger l = *this;
  l.attrs_.insert(l.attrs_.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  return l;
}

void Logger::log(int level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(level)) return;
  // A thread reuses one record's room for its lines; a line logged while
  // that record is being handled (by a handler that logs) takes its own.
  thread_local Record reused;
  thread_local bool reused_busy = false;
  Record own;
  const bool reuse = !reused_busy;
  Record& r = reuse ? reused : own;
  struct Release {
    Record& r;
    bool reuse;
    ~Release() {
      if (!reuse) return;
      r.attrs.clear();
      reused_busy = false;
    }
  } release{r, reuse};
  reused_busy = true;
  r.time = Time::now();
  r.level = level;
  r.message.assign(msg);
  // A logger without attributes of its own hands the call's as they are.
  if (attrs_.empty())
    r.attrs.borrow(std::span(attrs.begin(), attrs.size()));
  else
    r.attrs.join(attrs_, std::span(attrs.begin(), attrs.size()));
  handler_->handle(r);
}

const Logger& default_logger() {
  // The shared pointer is kept alive by a thread-local copy, so set_default
  // may replace the logger while others log; the copy is taken again only
  // when the logger was replaced since.
  thread_local std::shared_ptr<const Logger> held;
  thread_local uint64_t held_generation = 0;
  if (held && held_generation == g_generation.load(std::memory_order_acquire)) return *held;
  std::lock_guard lock(g_mu);
  // Until serve installs the configured logger, records go to standard
  // error as text, so tool commands and early failures still say something.
  if (!g_default) {
    g_default = std::make_shared<const Logger>(
        std::make_shared<LineHandler>(Format::Text, static_cast<int>(Level::Info),
                                      std::make_shared<io::FdWriter>(io::Fd(::dup(2)))));
  }
  held = g_default;
  held_generation = g_generation.load(std::memory_order_relaxed);
  return *held;
}

void set_default(Logger logger) {
  auto l = std::make_shared<const Logger>(std::move(logger));
  std::lock_guard lock(g_mu);
  g_default = std::move(l);
  g_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace vc::log
