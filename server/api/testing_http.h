// In-memory requests for the API's tests: build a request, run it through
// a router (or any handler) and read the recorded answer. No sockets. The
// frame they run against is testing_frame.h.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/testing_frame.h"
#include "base/json.h"
#include "base/log.h"
#include "http/http.h"

namespace vc::api::testing {

struct Sent {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool aborted = false;
  // The body as JSON (null when it does not parse).
  json::value json() const;
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote = "127.0.0.1";
};

http::Request make_request(const TestRequest& treq);
Sent run(const http::Handler& h, const TestRequest& treq);

// The text as a query-string value: every byte but the unreserved ones
// percent-encoded.
std::string query_escaped(std::string_view text);

// Captures every log record while alive (installed as the process logger).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  struct Line {
    int level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string attr(std::string_view key) const;
  };
  std::vector<Line> lines() const;
  std::vector<Line> with_message(std::string_view msg) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  log::Logger previous_;
};

}  // namespace vc::api::testing
