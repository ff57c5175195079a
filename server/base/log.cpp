#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace vc::log {
namespace {

// Used until serve installs the configured logger: plain text on standard
// error, so tool commands and early failures still say something.
class FallbackHandler final : public Handler {
 public:
  bool enabled(int level) const override { return level >= 0; }
  void handle(const Record& r) override {
    std::string line = fmt::format("level={} msg={}", level_name(r.level), r.message);
    for (const auto& a : r.attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>)
              line += "<nil>";
            else if constexpr (std::is_same_v<V, bool>)
              line += v ? "true" : "false";
            else if constexpr (std::is_same_v<V, std::string>)
              line += v;
            else if constexpr (std::is_same_v<V, Duration>)
              line += format_duration(v);
            else if constexpr (std::is_same_v<V, Time>)
              line += format_rfc3339_milli(v);
            else if constexpr (std::is_same_v<V, Group>)
              line += "{...}";
            else
              line += fmt::format("{}", v);
          },
          a.value);
    }
    line += '\n';
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
  }
};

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
  if (!handler_->enabled(level)) return;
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
    if (!g_default) g_default = std::make_shared<const Logger>(std::make_shared<FallbackHandler>());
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
