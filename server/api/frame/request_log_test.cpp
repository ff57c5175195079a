// What the request logger writes for answers that were cut short or refused.
#include <gtest/gtest.h>

#include <variant>

#include "api/frame/middleware.h"
#include "api/frame/router.h"
#include "api/testing_http.h"
#include "http/http.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

// A writer whose client stopped reading part way: a third of the body
// reached it before a write ran out of time.
class CutWriter final : public http::WrappedWriter {
 public:
  using WrappedWriter::WrappedWriter;
  uint64_t bytes_sent() const override { return bytes_written() / 3; }
  bool write_timed_out() const override { return true; }
};

// A whole-number attribute of a record; -1 when it has none.
int64_t number(const log::Record& rec, std::string_view key) {
  for (const auto& a : rec.attrs) {
    if (a.key != key) continue;
    if (const auto* u = std::get_if<uint64_t>(&a.value)) return static_cast<int64_t>(*u);
    if (const auto* i = std::get_if<int64_t>(&a.value)) return *i;
  }
  return -1;
}

TEST(RequestLogger, ACutAnswerLogsTheBytesSentAndOneWarning) {
  auto [logger, logs] = vc::testing::LogRecorder::make();
  Router r;
  r.use([](Handler next) -> Handler {
    return [next](Request& req, ResponseWriter& w) {
      CutWriter cut(w);
      next(req, cut);
    };
  });
  r.use(request_logger(logger));
  r.handle("GET", "/big", {.access = Access::Public},
           [](Request&, ResponseWriter& w) { (void)w.write(std::string(3000, 'x')); });
  http::ResponseRecorder w;
  http::Request req = testing::make_request({.target = "/big"});
  r.serve(req, w);
  int http_lines = 0, warnings = 0;
  for (const log::Record& rec : logs->records()) {
    if (rec.message == "http") {
      ++http_lines;
      EXPECT_EQ(number(rec, "status"), 200);
      EXPECT_EQ(number(rec, "bytes"), 1000);
    }
    if (rec.message == "write deadline exceeded") {
      ++warnings;
      EXPECT_EQ(rec.level, static_cast<int>(log::Level::Warn));
      EXPECT_EQ(number(rec, "bytes"), 1000);
      EXPECT_EQ(number(rec, "of"), 3000);
    }
  }
  EXPECT_EQ(http_lines, 1);
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace vc::api
