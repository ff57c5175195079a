/*
 * Checks how serve_content turns a request's conditional and range headers into a status, headers
 * and body, and how parse_range and the two etag matchers decide their edge cases. The tests build
 * a Request by hand, serve a content source into a ResponseRecorder and then inspect what it kept.
 * Tables carry the cases, with SCOPED_TRACE naming the failing row. Sources and writers defined
 * here cover the rest: one source stops part way, one writer alters the bytes, and real files are
 * served through FileSource, including one shorter than its stated size.
 */
#include "http/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each byte differs from the others, so a served slice shows exactly which offsets were sent:
// offset 10 is 'a' and offset 19 is 'j'.
const std::string kBody = "0123456789abcdefghij";  // 20 bytes
// A whole number of seconds, since an HTTP date carries nothing finer and the equal-date cases
// need an exact match.
const Time kModified = Time::from_civil(2026, 3, 5, 7, 8, 9);

std::string date(Time t) {
  return format_http_date(t);
}

// One request and the answer it must get. The body is what the recorder holds, so it is empty for
// HEAD even though Content-Length still states the full size.
struct MatrixCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;           // expected body bytes
  const char* content_range;  // nullptr: absent
};

// Runs every row against the same 20-byte content with tag "v1" and modification time kModified,
// so only the method and the request headers decide the outcome. Rows with two headers fix the
// precedence between them.
TEST(ServeContentTest, ConditionalAndRangeMatrix) {
  const std::string lm = date(kModified);
  const std::string earlier = date(kModified.add(-1h));
  const std::string later = date(kModified.add(1h));
  const MatrixCase cases[] = {
      {"plain GET", "GET", {}, 200, kBody, nullptr},
      {"HEAD has no body", "HEAD", {}, 200, "", nullptr},
      // If-None-Match: weak comparison, GET/HEAD get 304, others 412.
      {"INM same tag", "GET", {{"If-None-Match", "\"v1\""}}, 304, "", nullptr},
      {"INM weak form of the tag", "GET", {{"If-None-Match", "W/\"v1\""}}, 304, "", nullptr},
      {"INM other tag", "GET", {{"If-None-Match", "\"v2\""}}, 200, kBody, nullptr},
      {"INM star", "GET", {{"If-None-Match", "*"}}, 304, "", nullptr},
      {"INM in a list", "GET", {{"If-None-Match", "\"a\", W/\"v1\""}}, 304, "", nullptr},
      {"INM tag with a comma", "GET", {{"If-None-Match", "\"v1,x\""}}, 200, kBody, nullptr},
      {"INM on HEAD", "HEAD", {{"If-None-Match", "\"v1\""}}, 304, "", nullptr},
      {"INM on POST fails", "POST", {{"If-None-Match", "\"v1\""}}, 412, "", nullptr},
      // If-Match: strong comparison.
      {"IM same tag", "GET", {{"If-Match", "\"v1\""}}, 200, kBody, nullptr},
      {"IM other tag", "GET", {{"If-Match", "\"v2\""}}, 412, "", nullptr},
      {"IM weak tag never matches", "GET", {{"If-Match", "W/\"v1\""}}, 412, "", nullptr},
      {"IM star", "PUT", {{"If-Match", "*"}}, 200, kBody, nullptr},
      // Dates.
      {"IMS equal", "GET", {{"If-Modified-Since", lm}}, 304, "", nullptr},
      {"IMS later", "GET", {{"If-Modified-Since", later}}, 304, "", nullptr},
      {"IMS earlier", "GET", {{"If-Modified-Since", earlier}}, 200, kBody, nullptr},
      {"IMS unreadable", "GET", {{"If-Modified-Since", "yesterday"}}, 200, kBody, nullptr},
      {"IMS ignored on POST", "POST", {{"If-Modified-Since", lm}}, 200, kBody, nullptr},
      {"INM wins over IMS",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", lm}},
       200,
       kBody,
       nullptr},
      {"IUS earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412, "", nullptr},
      {"IUS equal", "GET", {{"If-Unmodified-Since", lm}}, 200, kBody, nullptr},
      {"IM wins over IUS",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", earlier}},
       200,
       kBody,
       nullptr},
      // Ranges.
      {"first bytes", "GET", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
      {"open end", "GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"suffix longer than body", "GET", {{"Range", "bytes=-50"}}, 206, kBody, "bytes 0-19/20"},
      {"end clipped", "GET", {{"Range", "bytes=10-100"}}, 206, "abcdefghij", "bytes 10-19/20"},
      {"last byte", "GET", {{"Range", "bytes=19-19"}}, 206, "j", "bytes 19-19/20"},
      {"unit case-insensitive", "GET", {{"Range", "Bytes=1-2"}}, 206, "12", "bytes 1-2/20"},
      {"past the end", "GET", {{"Range", "bytes=20-30"}}, 416, "", "bytes */20"},
      {"zero suffix", "GET", {{"Range", "bytes=-0"}}, 416, "", "bytes */20"},
      {"garbage ignored", "GET", {{"Range", "bytes=abc"}}, 200, kBody, nullptr},
      {"other unit ignored", "GET", {{"Range", "items=0-1"}}, 200, kBody, nullptr},
      {"backwards ignored", "GET", {{"Range", "bytes=5-2"}}, 200, kBody, nullptr},
      {"range on POST ignored", "POST", {{"Range", "bytes=0-4"}}, 200, kBody, nullptr},
      {"HEAD with range", "HEAD", {{"Range", "bytes=0-4"}}, 206, "", "bytes 0-4/20"},
      {"INM match beats range",
       "GET",
       {{"If-None-Match", "\"v1\""}, {"Range", "bytes=0-4"}},
       304,
       "",
       nullptr},
      // If-Range.
      {"IR same tag",
       "GET",
       {{"If-Range", "\"v1\""}, {"Range", "bytes=0-1"}},
       206,
       "01",
       "bytes 0-1/20"},
      {"IR other tag",
       "GET",
       {{"If-Range", "\"v2\""}, {"Range", "bytes=0-1"}},
       200,
       kBody,
       nullptr},
      {"IR weak tag",
       "GET",
       {{"If-Range", "W/\"v1\""}, {"Range", "bytes=0-1"}},
       200,
       kBody,
       nullptr},
      {"IR same date",
       "GET",
       {{"If-Range", lm}, {"Range", "bytes=0-1"}},
       206,
       "01",
       "bytes 0-1/20"},
      {"IR other date",
       "GET",
       {{"If-Range", earlier}, {"Range", "bytes=0-1"}},
       200,
       kBody,
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Headers h;
    for (auto& [k, v] : tc.headers) h.add(k, v);
    Request req(tc.method, "/file", h);
    ResponseRecorder w;
    StringSource src(kBody);
    // The content's type, tag and modification time, in that order. The tag includes its quotes,
    // as it appears in the header.
    auto st = serve_content(req, w, src, {"text/plain", "\"v1\"", kModified});
    // A 304, 412 or 416 is still a served answer, so the call must succeed for these rows too; an
    // error is kept for content that cannot be delivered.
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(w.status(), tc.status);
    EXPECT_EQ(w.body(), tc.body);
    if (tc.content_range) {
      EXPECT_EQ(w.headers().get("Content-Range"), tc.content_range);
    } else {
      EXPECT_FALSE(w.headers().has("Content-Range"));
    }
    // Both validators are expected whatever the status, so 304, 412 and 416 answers carry them as
    // well.
    EXPECT_EQ(w.headers().get("ETag"), "\"v1\"");
    EXPECT_EQ(w.headers().get("Last-Modified"), lm);
    // A 304 has no body to describe, so the headers that would describe one must be absent.
    if (tc.status == 304) {
      EXPECT_FALSE(w.headers().has("Content-Type"));
      EXPECT_FALSE(w.headers().has("Content-Length"));
    }
    if (tc.status == 200 || tc.status == 206) {
      EXPECT_EQ(w.headers().get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.headers().get("Content-Type"), "text/plain");
      // The expected length comes from the content or the range, not from the recorded body,
      // because a HEAD answer records no bytes but must announce the length GET would have.
      uint64_t want_len = tc.status == 200 ? kBody.size() : 0;
      if (tc.status == 206) {
        // Takes first and last out of "bytes first-last/size"; the 6 skips "bytes ". For "bytes
        // 15-19/20" the dash is at 8 and the slash at 11, giving 19 - 15 + 1 = 5, as both ends are
        // inclusive.
        std::string cr(w.headers().get("Content-Range"));
        auto dash = cr.find('-'), slash = cr.find('/');
        want_len = std::stoull(cr.substr(dash + 1, slash - dash - 1)) -
                   std::stoull(cr.substr(6, dash - 6)) + 1;
      }
      EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(want_len));
    }
  }
}

// Two separate ranges come back in one 206 body, each part with its own Content-Type and
// Content-Range. The open range "18-" is resolved against the 20 bytes, so its part says 18-19.
TEST(ServeContentTest, SeveralRangesMakeAMultipartBody) {
  Headers h;
  h.add("Range", "bytes=0-1, 18-");
  Request req("GET", "/file", h);
  ResponseRecorder w;
  StringSource src(kBody);
  ASSERT_TRUE(serve_content(req, w, src, {"text/plain", "", {}}).has_value());
  EXPECT_EQ(w.status(), 206);
  std::string ct(w.headers().get("Content-Type"));
  ASSERT_THAT(ct, StartsWith("multipart/byteranges; boundary="));
  // The boundary is read back from the answer, so the test holds for whatever text the server
  // picks.
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(w.body(), "--" + b +
                          "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/20\r\n\r\n01"
                          "\r\n--" +
                          b +
                          "\r\nContent-Type: text/plain\r\nContent-Range: bytes 18-19/20\r\n\r\nij"
                          "\r\n--" +
                          b + "--\r\n");
  // The length counts the delimiters and part headers too, not just the four content bytes.
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(w.body().size()));
  // Content-Range belongs to the parts here; at the top level it would describe a single range.
  EXPECT_FALSE(w.headers().has("Content-Range"));
}

// Calls parse_range directly to separate its three results: Ok with the ranges to send,
// Unsatisfiable, and Ignore for a header to be treated as if it were not there.
TEST(ServeContentTest, ParseRangeEdges) {
  struct Case {
    const char* value;
    uint64_t size;
    RangeParse want;
    // Resolved offsets with inclusive ends: "-2" of 10 bytes becomes {8, 9}. Empty unless the
    // result is Ok.
    std::vector<ByteRange> ranges;
  };
  std::string many = "bytes=";
  // One hundred single-byte ranges that neither overlap nor pass the size of 1000, so their number
  // is what gets the header ignored. The trailing comma does no harm, as empty items are skipped.
  for (int i = 0; i < 100; ++i) many += std::to_string(i) + "-" + std::to_string(i) + ",";
  // At the limit and one past it, every range apart from the others.
  auto separate = [](int n) {
    std::string v = "bytes=";
    // Ranges at even offsets, "0-0,2-2,4-4" for n = 3, leave a gap of one byte, so neither overlap
    // nor adjacency affects the result.
    for (int i = 0; i < n; ++i) v += fmt::format("{}{}-{}", i ? "," : "", 2 * i, 2 * i);
    return v;
  };
  const std::string sixteen = separate(16), seventeen = separate(17);
  std::vector<ByteRange> sixteen_ranges;
  for (uint64_t i = 0; i < 16; ++i) sixteen_ranges.push_back({2 * i, 2 * i});
  // The rows keep bare pointers into many, sixteen and seventeen, so those strings must stay alive
  // and unchanged while the table is used.
  const Case cases[] = {
      {"bytes=0-1,,3-4", 10, RangeParse::Ok, {{0, 1}, {3, 4}}},
      {"bytes= 0-1 , -2", 10, RangeParse::Ok, {{0, 1}, {8, 9}}},
      {"bytes=50-60, 2-3", 10, RangeParse::Ok, {{2, 3}}},  // satisfiable ones kept
      {"bytes=-5", 0, RangeParse::Unsatisfiable, {}},
      {"bytes=0-", 0, RangeParse::Unsatisfiable, {}},
      {"bytes=", 10, RangeParse::Ignore, {}},
      {"bytes=1", 10, RangeParse::Ignore, {}},
      {"bytes=99999999999999999999-", 10, RangeParse::Ignore, {}},
      {"bytes=0-1,x", 10, RangeParse::Ignore, {}},
      {many.c_str(), 1000, RangeParse::Ignore, {}},
      {sixteen.c_str(), 1000, RangeParse::Ok, sixteen_ranges},
      {seventeen.c_str(), 1000, RangeParse::Ignore, {}},
      // Overlapping ranges would send the same bytes again and again.
      {"bytes=0-,0-,0-", 10, RangeParse::Ignore, {}},
      {"bytes=0-4,3-6", 10, RangeParse::Ignore, {}},
      {"bytes=-3,7-", 10, RangeParse::Ignore, {}},
      {"bytes=5-9,0-5", 10, RangeParse::Ignore, {}},
      {"bytes=0-4,5-6", 10, RangeParse::Ok, {{0, 4}, {5, 6}}},  // adjacent is no overlap
      {"bytes=50-60,50-60,2-3", 10, RangeParse::Ok, {{2, 3}}},  // only satisfiable ones count
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    std::vector<ByteRange> got;
    EXPECT_EQ(parse_range(tc.value, tc.size, got), tc.want);
    // Compared for failing rows as well: "bytes=0-1,x" must leave the output empty although its
    // first range is well formed.
    EXPECT_EQ(got, tc.ranges);
  }
}

// The strong comparison refuses a pair as soon as one side has the W/ prefix; the weak one
// disregards the prefix. Unquoted text matches under neither, even against itself, while the empty
// quoted tag is a valid one.
TEST(ServeContentTest, EtagComparisons) {
  struct Case {
    const char* a;
    const char* b;
    bool strong;
    bool weak;
  };
  const Case cases[] = {
      {"\"x\"", "\"x\"", true, true},
      {"W/\"x\"", "\"x\"", false, true},
      {"W/\"x\"", "W/\"x\"", false, true},
      {"\"x\"", "\"y\"", false, false},
      {"x", "x", false, false},
      {"\"\"", "\"\"", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " vs " + tc.b);
    EXPECT_EQ(etag_strong_match(tc.a, tc.b), tc.strong);
    EXPECT_EQ(etag_weak_match(tc.a, tc.b), tc.weak);
  }
}

// A source that fails (or ends) part way through, as a file on a dying
// disk or one truncated while being served.
class BrokenSource final : public ContentSource {
 public:
  // True makes reads past the first 64 KiB fail; false makes them report the end of the data.
  BrokenSource(bool error) : error_(error) {}
  // Promises more than read_at ever delivers, so the shortfall appears only once the response is
  // under way.
  uint64_t size() override { return 200000; }
  Result<size_t> read_at(uint64_t offset, std::span<char> buf) override {
    if (offset >= 65536) {
      if (error_) return fail(Error::internal("disk gone"));
      return size_t{0};
    }
    // Stops the read at the 65536 mark: at offset 60000 a 10000-byte buffer gets 5536 bytes. The
    // check above keeps the subtraction from wrapping.
    size_t n = std::min<size_t>(buf.size(), 65536 - offset);
    std::fill_n(buf.data(), n, 'x');
    return n;
  }

 private:
  bool error_;
};

// Both kinds of failure must end alike. By then the status and 65536 body bytes have been written
// and cannot be taken back, so the response has to be aborted rather than finished short.
TEST(ServeContentTest, ASourceThatFailsAbortsTheResponse) {
  for (bool error : {true, false}) {
    SCOPED_TRACE(error ? "read error" : "ends early");
    Request req("GET", "/file");
    ResponseRecorder w;
    BrokenSource src(error);
    auto st = serve_content(req, w, src, {"video/mp2t", "", {}});
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("read content"));
    EXPECT_TRUE(w.aborted());
    EXPECT_EQ(w.body().size(), 65536u);
  }
}

// A wrapper that changes write(): it upper-cases what passes.
class UpperWriter final : public WrappedWriter {
 public:
  using WrappedWriter::WrappedWriter;
  // Works on a copy because the incoming view is read-only; the copy lives until the inner write
  // has returned.
  Status write(std::string_view data) override {
    std::string up(data);
    // toupper is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char first.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ++writes;
    return WrappedWriter::write(up);
  }
  // Counts calls, not bytes, to show that a long range comes in pieces.
  int writes = 0;
};

// UpperWriter does not override send_file, so file content must reach its write() through the
// default that reads pieces. Lower-case letters in the recorder would mean that the wrapper had
// been bypassed.
TEST(ServeContentTest, AFileSourceGoesThroughTheWritersWrite) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("body.txt");
  std::string big(200 * 1024, 'q');
  {
    io::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    // A write may take fewer bytes than offered; the count is asserted so that the file really has
    // the size given to FileSource below.
    ASSERT_EQ(::write(out.get(), kBody.data(), kBody.size()), 20);
    ASSERT_EQ(::write(out.get(), big.data(), big.size()), static_cast<ssize_t>(big.size()));
  }
  struct Case {
    const char* range;
    int status;
    std::string body;
    int min_writes;  // a long range arrives in 64 KiB pieces
  };
  // The file holds 20 + 204800 = 204820 bytes. The overlapping ranges are ignored, so the whole
  // file is sent: three pieces of 65536 and one of 8212 make the four writes.
  const Case cases[] = {
      {"bytes=10-13", 206, "ABCD", 1},
      {"bytes=0-,0-,0-", 200, "0123456789ABCDEFGHIJ" + std::string(big.size(), 'Q'), 4},
      {"bytes=-3", 206, "QQQ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Headers h;
    h.add("Range", c.range);
    Request req("GET", "/file", h);
    ResponseRecorder rec;
    UpperWriter w(rec);
    FileSource src(io::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), kBody.size() + big.size());
    ASSERT_TRUE(serve_content(req, w, src, {"text/plain", "", {}}).has_value());
    EXPECT_EQ(rec.status(), c.status);
    // Read from the inner recorder, which sees the bytes after the wrapper has changed them.
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_GE(w.writes, c.min_writes);
  }
}

// The source claims 1000 bytes but the file has 20, so sending runs out of data after the headers
// have promised more.
TEST(ServeContentTest, AFileThatShrankAbortsTheResponse) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("short.bin");
  {
    io::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(::write(out.get(), kBody.data(), kBody.size()), 20);
  }
  Request req("GET", "/file");
  ResponseRecorder w;
  // The size read when it was opened, before the file was cut.
  FileSource src(io::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 1000);
  auto st = serve_content(req, w, src, {"video/mp2t", "", {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("ended early"));
  EXPECT_TRUE(w.aborted());
  // The bytes that did exist were passed on before the end was noticed; the abort is what marks
  // them as incomplete.
  EXPECT_EQ(w.body(), kBody);
}

}  // namespace
}  // namespace vc::http
