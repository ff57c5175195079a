// Serving a seekable body with conditional and range requests (RFC 9110
// sections 13 and 14): one routine for bodies in memory, files and files
// that are still growing, through the ContentSource interface.
//
//   vc::http::StringSource src(json_text);
//   vc::http::serve_content(req, w, src, {.content_type = "application/json",
//                                         .etag = "\"v1\""});
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "http/http.h"

namespace vc::http {

// Random access to a body. size() is read once per request, so a growing
// file serves what it held when the request arrived.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual uint64_t size() = 0;
  // Reads up to buf.size() bytes at offset; 0 only at the end.
  virtual Result<size_t> read_at(uint64_t offset, std::span<char> buf) = 0;
  // An open file whose bytes at the same offsets are the content, so the
  // body can be sent without copying it through the process; -1 for none.
  virtual int descriptor() const { return -1; }
};

// An open file as content, owned by the source (closed with it). The size
// is the one the caller read when it opened the file.
class FileSource final : public ContentSource {
 public:
  FileSource(io::Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  uint64_t size() override { return size_; }
  Result<size_t> read_at(uint64_t offset, std::span<char> buf) override;
  int descriptor() const override { return fd_.get(); }

 private:
  io::Fd fd_;
  uint64_t size_;
};

class StringSource final : public ContentSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  uint64_t size() override { return data_.size(); }
  Result<size_t> read_at(uint64_t offset, std::span<char> buf) override;

 private:
  std::string data_;
};

struct ContentInfo {
  std::string content_type;  // "" leaves Content-Type as the handler set it
  std::string etag;          // with its quotes: "\"abc\"" or "W/\"abc\""; "" for none
  Time last_modified;        // zero time for none
};

// A byte range [first, last], both inclusive.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t length() const { return last - first + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeParse {
  Ok,            // ranges holds at least one satisfiable range
  Ignore,        // not a bytes range we understand: serve the whole body
  Unsatisfiable  // bytes ranges, none inside the body: 416
};

// More ranges than this in one Range header make it ignored.
inline constexpr size_t kMaxRanges = 16;

// Parses a "Range" value against a body of size bytes. Satisfiable ranges
// are clipped to the body. A header with more than kMaxRanges ranges, or
// whose satisfiable ranges overlap, is ignored (the whole body is served):
// "bytes=0-,0-,0-" would otherwise send a large file many times over for
// one short request.
RangeParse parse_range(std::string_view value, uint64_t size, std::vector<ByteRange>& ranges);

// Entity-tag comparisons of RFC 9110 8.8.3.2.
bool etag_strong_match(std::string_view a, std::string_view b);
bool etag_weak_match(std::string_view a, std::string_view b);

enum class Precondition {
  Proceed,            // go on (then look at Range)
  NotModified,        // 304
  PreconditionFailed  // 412
};
// Evaluates If-Match, If-Unmodified-Since, If-None-Match and
// If-Modified-Since in the order of RFC 9110 13.2.2.
Precondition check_preconditions(const Request& req, const ContentInfo& info);

// Answers req from src: 200 with the body, 206 with one range or a
// multipart/byteranges body, 304 or 412 from the preconditions, 416 with
// "Content-Range: bytes */N" for unsatisfiable ranges. Sets Accept-Ranges,
// ETag, Last-Modified and Content-Length. Range applies to GET (and HEAD,
// which gets the same headers without the body); If-Range lets it apply
// only when it matches (a strong ETag or the exact date). A source with a
// descriptor is sent with ResponseWriter::send_file, reading only what is
// sent. A read failure once the header is out aborts the response.
Status serve_content(const Request& req, ResponseWriter& w, ContentSource& src,
                     const ContentInfo& info);

}  // namespace vc::http
