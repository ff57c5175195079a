// Streaming response compression (gzip or deflate, zlib) as a writer
// wrapper. The compression middleware picks the encoding from the request
// and wraps the writer for the rest of the chain:
//
//   auto enc = vc::http::choose_encoding(req.header("Accept-Encoding"));
//   vc::http::CompressWriter cw(req, w, {.encoding = enc, .level = 5,
//                                        .media_types = kCompressible});
//   next(req, cw);
//   cw.finish();   // writes the compressed tail; always call it
//
// Whether to compress is decided when the header goes out: only for a media
// type in the list, when no Content-Encoding is set already, and never for
// Range requests, HEAD, 1xx, 204 or 304 answers. Compressible answers get
// "Vary: Accept-Encoding" even when the client takes no encoding.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace vc::http {

enum class Encoding { Identity, Gzip, Deflate };

// "gzip", "deflate", "identity".
std::string_view to_string(Encoding e);

struct AcceptedCoding {
  std::string coding;  // lower case; "*" for the wildcard
  double q = 1.0;
  friend bool operator==(const AcceptedCoding&, const AcceptedCoding&) = default;
};

// Parses an Accept-Encoding value: "gzip;q=0.8, br, *;q=0". Items with a
// q-value that does not parse are dropped.
std::vector<AcceptedCoding> parse_accept_encoding(std::string_view value);

// The encoding to use: the acceptable one (q > 0, named or through "*")
// with the highest q, gzip before deflate on a tie; Identity when neither.
Encoding choose_encoding(std::string_view accept_encoding);

struct CompressOptions {
  Encoding encoding = Encoding::Gzip;
  int level = 5;  // zlib level 1..9
  // Media types (the part of Content-Type before ";", compared without
  // case) that are compressed; the caller keeps them while the writer lives
  // (a fixed list, not copied on every request).
  std::span<const std::string> media_types;
};

class CompressWriter final : public WrappedWriter {
 public:
  CompressWriter(const Request& req, ResponseWriter& inner, CompressOptions options);
  ~CompressWriter() override;

  void write_header(int status) override;
  Status write(std::string_view data) override;
  // Forwarded whole while not compressing; read through write() otherwise.
  Status send_file(int fd, uint64_t offset, uint64_t length) override;
  Status flush() override;
  uint64_t bytes_written() const override { return accepted_; }

  // Ends the compressed stream and hands its tail to the inner writer.
  // Idempotent; a response that never wrote its header gets 200 first.
  Status finish();
  // Whether this response is being compressed (known after the header).
  bool compressing() const { return compressing_; }

 private:
  struct Zlib;
  Status deflate_out(std::string_view in, int mode);
  bool eligible(int status);

  bool head_or_range_;
  CompressOptions opts_;
  bool decided_ = false;
  bool finished_ = false;
  bool compressing_ = false;
  uint64_t accepted_ = 0;
  std::unique_ptr<Zlib> z_;
};

}  // namespace vc::http
