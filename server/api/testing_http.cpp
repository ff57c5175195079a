/*
 * Turns a TestRequest into an http::Request, hands it to a handler with a ResponseRecorder, and
 * copies the recorded answer into a Sent that outlives both. LogCapture works beside this: while
 * it lives, the process's default logger writes into its sink, and lines() copies out what has
 * arrived.
 */
#include "api/testing_http.h"

#include <cctype>

#include <fmt/format.h>

namespace vc::api::testing {

// A body that does not parse gives a JSON null, so check is_object() before calling at() on the
// result.
json::value Sent::json() const {
  auto v = json::parse(body);
  return v ? *v : json::value(nullptr);
}

http::Request make_request(const TestRequest& treq) {
  http::Headers h;
  for (const auto& [k, v] : treq.headers) h.add(k, v);
  http::Request req(treq.method, treq.target, std::move(h), treq.body);
  req.set_remote(treq.remote, 40000);
  return req;
}

// Bytes are encoded one by one, so a space becomes %20 and a two-byte UTF-8 letter becomes two
// escapes. The unsigned loop variable matters: std::isalnum is undefined for negative values.
std::string query_escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Sent run(const http::Handler& h, const TestRequest& treq) {
  http::Request req = make_request(treq);
  http::ResponseRecorder rec;
  h(req, rec);
  Sent s;
  // A handler that only writes a body leaves the recorded status at 0, which is reported as 200.
  s.status = rec.status() ? rec.status() : 200;
  s.headers = rec.headers();
  s.body = rec.body();
  s.aborted = rec.aborted();
  return s;
}

class LogCapture::Sink final : public log::Handler {
 public:
  bool enabled(int) const override { return true; }
  // The line is built before the lock is taken, so mu covers only the append.
  void handle(const log::Record& r) override {
    Line line{r.level, r.message, {}};
    for (const auto& a : r.attrs) {
      std::string v = std::visit(
          [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>)
              return "";
            else if constexpr (std::is_same_v<X, std::string>)
              return x;
            else if constexpr (std::is_same_v<X, bool>)
              return x ? "true" : "false";
            else if constexpr (std::is_arithmetic_v<X>)
              return fmt::format("{}", x);
            else if constexpr (std::is_same_v<X, Duration>)
              return fmt::format("{}", x.count());
            else
              return "?";
          },
          a.value);
      line.attrs.emplace_back(a.key, v);
    }
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  mutable std::mutex mu;
  std::vector<Line> lines;  // guarded by mu
};

std::string LogCapture::Line::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs)
    if (k == key) return v;
  return {};
}

// The old default logger is saved before it is replaced. The destructor puts it back, so nested
// captures must end in reverse order.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log::default_logger()) {
  log::set_default(log::Logger(sink_));
}

LogCapture::~LogCapture() {
  log::set_default(previous_);
}

// Returns a copy made under the lock, so callers can walk it while other threads go on logging.
std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<LogCapture::Line> LogCapture::with_message(std::string_view msg) const {
  std::vector<Line> out;
  for (auto& l : lines())
    if (l.message == msg) out.push_back(l);
  return out;
}

}  // namespace vc::api::testing
