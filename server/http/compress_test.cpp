/*
 * Checks the choice of encoding, the conditions for compressing, and the bytes that reach the
 * inner writer. Tables drive the header parsing and the compress-or-not decision, with
 * SCOPED_TRACE naming the failing row. The writer tests put a CompressWriter around a
 * ResponseRecorder, send a body through it, then inflate what was recorded and compare it with the
 * input. Streaming, an existing Vary header and file sending have tests of their own.
 */
#include "http/compress.h"

#include <zlib.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::http {
namespace {

// Inflates a gzip (window 31) or zlib (window 15) stream; a stream cut
// after a sync flush inflates to what was flushed.
std::string inflate_all(std::string_view in, int window) {
  // The window must match the wrapper: 31 accepts only gzip and 15 only zlib, so a body in the
  // wrong format fails here instead of being detected automatically.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window), Z_OK);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Z_BUF_ERROR means no progress was possible, which is how a flushed but unfinished stream
    // ends once its input is used up. The output was appended just above, so nothing is lost on
    // leaving.
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) {
      ADD_FAILURE() << "inflate: " << rc;
      break;
    }
  }
  inflateEnd(&zs);
  return out;
}

TEST(AcceptEncodingTest, Choice) {
  struct Case {
    const char* header;
    Encoding want;
  };
  // The rows with q=bad and q=2 show that an invalid weight removes the coding: "gzip;q=2" leaves
  // nothing to choose and gives Identity. " , ,gzip" shows that empty list items are skipped.
  const Case cases[] = {
      {"", Encoding::Identity},
      {"gzip", Encoding::Gzip},
      {"deflate", Encoding::Deflate},
      {"GZIP", Encoding::Gzip},
      {"gzip, deflate, br", Encoding::Gzip},
      {"deflate, gzip", Encoding::Gzip},  // a tie goes to gzip
      {"gzip;q=0, deflate", Encoding::Deflate},
      {"deflate;q=0.9, gzip;q=0.5", Encoding::Deflate},
      {"gzip;q=0.5, deflate;q=0.5", Encoding::Gzip},
      {"*", Encoding::Gzip},
      {"*;q=0", Encoding::Identity},
      {"*;q=0.3, gzip;q=0", Encoding::Deflate},
      {"br", Encoding::Identity},
      {"identity", Encoding::Identity},
      {"gzip;q=bad, deflate", Encoding::Deflate},
      {"gzip;q=2", Encoding::Identity},
      {"gzip ; q=0.001", Encoding::Gzip},
      {"x-gzip", Encoding::Gzip},
      {" , ,gzip", Encoding::Gzip},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    EXPECT_EQ(choose_encoding(tc.header), tc.want);
  }
}

TEST(AcceptEncodingTest, Parse) {
  // Covers lower-casing (BR), spaces around an item, a kept q=0 entry and a dropped one: four
  // items go in and three come out, in header order.
  EXPECT_EQ(parse_accept_encoding("gzip;q=0.8, BR , *;q=0, deflate;q=x"),
            (std::vector<AcceptedCoding>{{"gzip", 0.8}, {"br", 1.0}, {"*", 0.0}}));
}

// CompressOptions holds only a span over this list, so it has to outlive the writers; at namespace
// scope it does.
const std::vector<std::string> kTypes = {"application/json", "text/html"};

// One row of the table: the request, the headers the handler has set, and the expected result.
// compressed and vary are separate because a response can need Vary without being encoded, as for
// HEAD or 304.
struct WriterCase {
  const char* name;
  const char* method;
  // An empty string means the request carries no Range header.
  const char* range;
  // Null leaves the header unset; the same holds for content_encoding.
  const char* content_type;
  const char* content_encoding;  // set by the handler before writing
  int status;
  Encoding encoding;
  bool compressed;
  bool vary;
};

TEST(CompressWriterTest, WhenToCompress) {
  const WriterCase cases[] = {
      {"json gzip", "GET", "", "application/json", nullptr, 200, Encoding::Gzip, true, true},
      {"html with charset", "GET", "", "text/html; charset=utf-8", nullptr, 200, Encoding::Deflate,
       true, true},
      {"type case", "GET", "", "Application/JSON", nullptr, 200, Encoding::Gzip, true, true},
      {"unlisted type", "GET", "", "video/mp4", nullptr, 200, Encoding::Gzip, false, false},
      {"no type", "GET", "", nullptr, nullptr, 200, Encoding::Gzip, false, false},
      {"already encoded", "GET", "", "application/json", "br", 200, Encoding::Gzip, false, false},
      {"range request", "GET", "bytes=0-1", "application/json", nullptr, 200, Encoding::Gzip, false,
       true},
      {"HEAD", "HEAD", "", "application/json", nullptr, 200, Encoding::Gzip, false, true},
      {"304", "GET", "", "application/json", nullptr, 304, Encoding::Gzip, false, true},
      {"204", "GET", "", "application/json", nullptr, 204, Encoding::Gzip, false, true},
      {"client takes none", "GET", "", "application/json", nullptr, 200, Encoding::Identity, false,
       true},
      {"error answers too", "GET", "", "application/json", nullptr, 404, Encoding::Gzip, true,
       true},
  };
  // 5000 equal bytes shrink well, so the check that the recorded body is smaller can't fail
  // through poor compression.
  const std::string body(5000, 'a');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Headers h;
    if (*tc.range) h.add("Range", tc.range);
    Request req(tc.method, "/x", h);
    ResponseRecorder rec;
    if (tc.content_type) rec.headers().set("Content-Type", tc.content_type);
    if (tc.content_encoding) rec.headers().set("Content-Encoding", tc.content_encoding);
    // Set in every row, so that the compressed rows prove the writer removes it.
    rec.headers().set("Content-Length", std::to_string(body.size()));
    {
      CompressWriter cw(req, rec, {tc.encoding, 5, kTypes});
      cw.write_header(tc.status);
      // The 204 and 304 rows send only a header, so their expected byte count is 0.
      bool has_body = tc.status != 204 && tc.status != 304;
      if (has_body) {
        ASSERT_TRUE(cw.write(body).has_value());
      }
      ASSERT_TRUE(cw.finish().has_value());
      EXPECT_EQ(cw.compressing(), tc.compressed);
      // The count is the same 5000 whether or not the body was compressed, since it measures what
      // the handler wrote.
      EXPECT_EQ(cw.bytes_written(), has_body ? body.size() : 0u);
    }
    EXPECT_EQ(rec.status(), tc.status);
    EXPECT_EQ(rec.headers().get("Vary") == "Accept-Encoding", tc.vary);
    if (tc.compressed) {
      EXPECT_EQ(rec.headers().get("Content-Encoding"), to_string(tc.encoding));
      EXPECT_FALSE(rec.headers().has("Content-Length"));
      EXPECT_LT(rec.body().size(), body.size());
      EXPECT_EQ(inflate_all(rec.body(), tc.encoding == Encoding::Gzip ? 31 : 15), body);
    } else {
      // Without compression the handler's own value has to survive: "br" in the already encoded
      // row, and an empty result where none was set.
      EXPECT_EQ(rec.headers().get("Content-Encoding"),
                tc.content_encoding ? tc.content_encoding : "");
      // The HEAD row is checked here too: this writer passes the body on unchanged and doesn't
      // drop it.
      if (tc.status != 204 && tc.status != 304) {
        EXPECT_EQ(rec.body(), body);
      }
    }
  }
}

TEST(CompressWriterTest, StreamsAndFlushesWhatWasWritten) {
  for (Encoding enc : {Encoding::Gzip, Encoding::Deflate}) {
    SCOPED_TRACE(to_string(enc));
    int window = enc == Encoding::Gzip ? 31 : 15;
    Request req("GET", "/events");
    ResponseRecorder rec;
    rec.headers().set("Content-Type", "application/json");
    CompressWriter cw(req, rec, {enc, 9, kTypes});
    // No write_header call comes first, so this write also sends the implied 200 and starts the
    // compression.
    ASSERT_TRUE(cw.write("{\"first\":1}").has_value());
    ASSERT_TRUE(cw.flush().has_value());
    // After a flush the client can already read everything written so far.
    EXPECT_EQ(inflate_all(rec.body(), window), "{\"first\":1}");
    // The flush must also reach the inner writer, not just empty zlib's buffers.
    EXPECT_EQ(rec.flushes(), 1);
    std::string big;
    // Makes nearly 98,000 bytes of varied digits, far more than one 16384-byte output buffer. The
    // product peaks at 19999 * 7919 = 158372081, which fits in an int.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
    ASSERT_TRUE(cw.write(big).has_value());
    ASSERT_TRUE(cw.finish().has_value());
    ASSERT_TRUE(cw.finish().has_value());  // twice is harmless
    // The flush in between must not have ended the stream: both writes decode as one.
    EXPECT_EQ(inflate_all(rec.body(), window), "{\"first\":1}" + big);
    EXPECT_FALSE(cw.write("late").has_value());
  }
}

TEST(CompressWriterTest, KeepsAnExistingVary) {
  Request req("GET", "/x");
  ResponseRecorder rec;
  rec.headers().set("Content-Type", "application/json");
  // The token is second in its list and in lower case, so the test fails if Vary is compared as a
  // whole or with case.
  rec.headers().add("Vary", "Origin, accept-encoding");
  CompressWriter cw(req, rec, {Encoding::Gzip, 5, kTypes});
  ASSERT_TRUE(cw.write("{}").has_value());
  ASSERT_TRUE(cw.finish().has_value());
  // A second Vary line would make this 2.
  EXPECT_EQ(rec.headers().get_all("Vary").size(), 1u);
}

TEST(CompressWriterTest, AFileRangeIsForwardedWholeOnlyWhenNotCompressed) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("body");
  // 100 KiB is more than a single small read would cover, so the compressed case has to carry on
  // to the end of the file.
  const std::string body(100 * 1024, 'z');
  ASSERT_TRUE(io::write_file_atomic(path, body).has_value());
  for (const char* type : {"application/json", "video/mp4"}) {
    SCOPED_TRACE(type);
    const bool compressible = std::string_view(type) == "application/json";
    Headers h;
    h.add("Accept-Encoding", "gzip");
    Request req("GET", "/x", h);
    ResponseRecorder rec;
    // Static because the writer keeps only a span over it.
    static const std::string kJson[] = {"application/json"};
    CompressWriter cw(req, rec, {.encoding = Encoding::Gzip, .media_types = kJson});
    cw.headers().set("Content-Type", type);
    io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(cw.send_file(fd.get(), 0, body.size()).has_value());
    ASSERT_TRUE(cw.finish().has_value());
    EXPECT_EQ(cw.bytes_written(), body.size());
    EXPECT_EQ(cw.compressing(), compressible);
    if (compressible) {
      // A file handed on directly would reach the client uncompressed under a gzip header, so none
      // may be recorded.
      EXPECT_TRUE(rec.files_sent().empty());
      EXPECT_EQ(inflate_all(rec.body(), 31), body);
    } else {
      // One entry with offset 0 and length 102400: the request was passed on in a single piece,
      // not split into reads.
      EXPECT_EQ(rec.files_sent(), (std::vector<FileRange>{{0, body.size()}}));
      EXPECT_EQ(rec.body(), body);
    }
  }
}

}  // namespace
}  // namespace vc::http
