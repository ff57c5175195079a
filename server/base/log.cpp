#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/log_handlers.h"

#include <mutex>

namespace vc::log {
namespace {

std::mutex g_mu;
std::shared_ptr<const Logger> g_default;  // guarded by g_mu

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
  Record r;
  r.time = Time::now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs.reserve(attrs_.size() + attrs.size());
  r.attrs.insert(r.attrs.end(), attrs_.begin(), attrs_.end());
  r.attrs.insert(r.attrs.end(), attrs.begin(), attrs.end());
  handler_->handle(r);
}

const Logger& default_logger() {
  // The shared pointer is read once per call and kept alive by a thread-local
  // copy, so set_default may replace the logger while others log.
  thread_local std::shared_ptr<const Logger> held;
  {
    std::lock_guard lock(g_mu);
    // Until serve installs the configured logger, records go to standard
    // error as text, so tool commands and early failures still say something.
    if (!g_default) {
      g_default = std::make_shared<const Logger>(
          std::make_shared<LineHandler>(Format::Text, static_cast<int>(Level::Info),
                                        std::make_shared<io::FdWriter>(io::Fd(::dup(2)))));
    }
    held = g_default;
  }
  return *held;
}

void set_default(Logger logger) {
  auto l = std::make_shared<const Logger>(std::move(logger));
  std::lock_guard lock(g_mu);
  g_default = std::move(l);
}

}  // namespace vc::log
