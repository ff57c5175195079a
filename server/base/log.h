// Structured logging: short lower-case messages with key/value attributes.
//
//   vc::log::info("listening", {{"addr", addr}, {"port", port}});
//   vc::log::warn("reap sessions", {{"err", err}});
//
// One logger serves the whole process. Services may be handed a Logger; code
// that is not uses the process-wide default, which serve sets at start-up.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vc::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels between are written as the level
// below plus the difference ("WARN+2").
std::string level_name(int level);

struct Attr;
using Group = std::vector<Attr>;
using AttrValue = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               Duration, Time, Group>;

struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string k, I v)
      : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>)
      value = static_cast<int64_t>(v);
    else
      value = static_cast<uint64_t>(v);
  }
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Time v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const vc::Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, Group g) : key(std::move(k)), value(std::move(g)) {}
};

// A record's attributes. While a call's record is handled they are seen
// where the call made them, without a copy; a record kept past its call (a
// copy) owns its own.
class Attrs {
 public:
  Attrs() = default;
  Attrs(std::initializer_list<Attr> attrs) : owned_(attrs), view_(owned_) {}
  Attrs(std::vector<Attr> attrs) : owned_(std::move(attrs)), view_(owned_) {}
  Attrs(const Attrs& other) : owned_(other.begin(), other.end()), view_(owned_) {}
  Attrs(Attrs&& other) : Attrs() { *this = std::move(other); }
  Attrs& operator=(const Attrs& other) {
    if (this != &other) {
      owned_.assign(other.begin(), other.end());
      view_ = owned_;
    }
    return *this;
  }
  Attrs& operator=(Attrs&& other) {
    if (this == &other) return *this;
    if (other.view_.data() == other.owned_.data()) {
      owned_ = std::move(other.owned_);
      view_ = owned_;
      other.view_ = {};
    } else {
      *this = static_cast<const Attrs&>(other);  // a borrowed view is copied
    }
    return *this;
  }

  // Sees these until the next change; they must outlive that.
  void borrow(std::span<const Attr> attrs) { view_ = attrs; }
  // Owns a copy of both, one after the other, keeping the room it had.
  void join(std::span<const Attr> first, std::span<const Attr> then) {
    owned_.clear();
    owned_.reserve(first.size() + then.size());
    owned_.insert(owned_.end(), first.begin(), first.end());
    owned_.insert(owned_.end(), then.begin(), then.end());
    view_ = owned_;
  }
  void clear() {
    owned_.clear();
    view_ = {};
  }

  const Attr* begin() const { return view_.data(); }
  const Attr* end() const { return view_.data() + view_.size(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const Attr& operator[](size_t i) const { return view_[i]; }

 private:
  std::vector<Attr> owned_;
  std::span<const Attr> view_;
};

struct Record {
  Time time;
  int level = 0;
  std::string message;
  Attrs attrs;  // the logger's own attributes first, then the call's
};

// Where records go. Implementations must be safe to call from any thread and
// write each record whole.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(int level) const = 0;
  virtual void handle(const Record& record) = 0;
};

class Logger {
 public:
  // A null handler makes a logger that discards every record.
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // A logger whose records all carry these attributes too.
  Logger with(std::vector<Attr> attrs) const;

  void log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(static_cast<int>(Level::Debug), msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(static_cast<int>(Level::Info), msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(static_cast<int>(Level::Warn), msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(static_cast<int>(Level::Error), msg, attrs);
  }
  bool enabled(int level) const { return handler_ && handler_->enabled(level); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::vector<Attr> attrs_;
};

// The process-wide logger. Until serve installs its own, records go to
// standard error in text form at info level and above.
const Logger& default_logger();
void set_default(Logger logger);

inline void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  default_logger().debug(msg, attrs);
}
inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  default_logger().info(msg, attrs);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  default_logger().warn(msg, attrs);
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  default_logger().error(msg, attrs);
}

}  // namespace vc::log
