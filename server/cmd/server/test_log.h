// A logger that keeps its lines for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_handlers.h"

namespace vc::cmd::testing {

// Keeps each record as one line of text, in order of arrival; the mutex lets workers log while a
// test reads.
class LogLines final : public log::Handler {
 public:
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    std::string line = r.message;
    for (const auto& a : r.attrs) {
      // An int64_t attribute n of 3 adds " n=3"; a value of a type not handled below leaves just "
      // n=".
      line += " " + a.key + "=";
      if (auto* s = std::get_if<std::string>(&a.value))
        line += *s;
      else if (auto* i = std::get_if<int64_t>(&a.value))
        line += std::to_string(*i);
      else if (auto* u = std::get_if<uint64_t>(&a.value))
        line += std::to_string(*u);
    }
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages_with(std::string_view part) const {
    std::vector<std::string> out;
    // Searches a copy from lines(), which takes the lock itself; holding mu_ here as well would
    // deadlock.
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct TestLogger {
  // Must stay ahead of logger, whose initializer uses it.
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  log::Logger logger{lines};
};

}  // namespace vc::cmd::testing
