/*
 * Parses Accept-Encoding, picks gzip, deflate or nothing, and compresses a response with zlib as
 * it is written. CompressWriter decides once, when the header goes out; write(), send_file(),
 * flush() and finish() force a 200 header first if none was sent. From then on a non-null z_ means
 * compressing, so body bytes go through deflate_out() to the wrapped writer, and a null z_ means
 * they pass unchanged. finish() must come last, since it emits the end of the stream and later
 * writes fail.
 */
#include "http/compress.h"

#include <zlib.h>

#include <algorithm>

#include "base/text.h"

namespace vc::http {

std::string_view to_string(Encoding e) {
  switch (e) {
    case Encoding::Gzip:
      return "gzip";
    case Encoding::Deflate:
      return "deflate";
    case Encoding::Identity:
      break;
  }
  return "identity";
}

// Parameters other than q are skipped, and a missing q counts as 1. "gzip;q=0.8, BR, deflate;q=x"
// gives gzip at 0.8 and br at 1.0; deflate is dropped, which is not the same as refusing it with
// q=0.
std::vector<AcceptedCoding> parse_accept_encoding(std::string_view value) {
  std::vector<AcceptedCoding> out;
  for (auto& item : split(value, ',')) {
    auto parts = split(item, ';');
    auto coding = to_lower_ascii(trim(parts[0]));
    if (coding.empty()) continue;
    double q = 1.0;
    bool bad = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      auto p = trim(parts[i]);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (!iequals_ascii(trim(p.substr(0, eq)), "q")) continue;
      auto qv = parse_double(trim(p.substr(eq + 1)));
      if (!qv || *qv < 0 || *qv > 1) {
        bad = true;
        break;
      }
      q = *qv;
    }
    if (!bad) out.push_back({std::move(coding), q});
  }
  return out;
}

Encoding choose_encoding(std::string_view accept_encoding) {
  auto list = parse_accept_encoding(accept_encoding);
  // A coding's own entry beats "*", even with q=0. For "*;q=0.3, gzip;q=0", gzip gets 0 and
  // deflate gets 0.3, so deflate wins. A coding neither named nor covered by "*" gets 0.
  auto q_of = [&](std::string_view name) {
    std::optional<double> named, star;
    for (const auto& c : list) {
      if (c.coding == name) named = named ? std::max(*named, c.q) : c.q;
      if (c.coding == "*") star = c.q;
    }
    // "x-gzip" is the old name of gzip and still sent by some clients.
    if (name == "gzip" && !named)
      for (const auto& c : list)
        if (c.coding == "x-gzip") named = c.q;
    return named.value_or(star.value_or(0.0));
  };
  double g = q_of("gzip"), d = q_of("deflate");
  if (g <= 0 && d <= 0) return Encoding::Identity;
  return g >= d ? Encoding::Gzip : Encoding::Deflate;
}

struct CompressWriter::Zlib {
  z_stream zs{};
  // Set once deflateInit2 succeeds, so the destructor ends only a stream that was really set up.
  bool open = false;
  ~Zlib() {
    if (open) deflateEnd(&zs);
  }
};

CompressWriter::CompressWriter(const Request& req, ResponseWriter& inner, CompressOptions options)
    : WrappedWriter(inner),
      head_or_range_(req.method() == "HEAD" || !trim(req.header("Range")).empty()),
      opts_(std::move(options)) {}

CompressWriter::~CompressWriter() = default;

// Has a side effect besides its answer: it may add Vary. The order of the tests matters, because
// HEAD, Range, Identity and bodiless statuses are refused only after Vary is in place, while an
// unlisted type or an already encoded body leaves before it.
bool CompressWriter::eligible(int status) {
  auto& h = headers();
  if (h.has("Content-Encoding")) return false;
  auto ct = h.get("Content-Type");
  // Compared without case as it stands: no lower-cased copy a request.
  const std::string_view type = trim(ct.substr(0, ct.find(';')));
  bool listed = std::any_of(opts_.media_types.begin(), opts_.media_types.end(),
                            [&](const std::string& t) { return iequals_ascii(t, type); });
  if (!listed) return false;
  // The answer depends on Accept-Encoding for every compressible type, so
  // caches must keep the variants apart even when this one is not encoded.
  bool has_vary = false;
  for (auto v : h.get_all("Vary"))
    for (auto& tok : split(v, ','))
      if (iequals_ascii(trim(tok), "Accept-Encoding")) has_vary = true;
  if (!has_vary) h.add("Vary", "Accept-Encoding");
  if (head_or_range_ || opts_.encoding == Encoding::Identity) return false;
  if ((status >= 100 && status < 200) || status == 204 || status == 304) return false;
  return true;
}

void CompressWriter::write_header(int status) {
  if (!decided_) {
    // Set before anything else, so a repeated call neither starts a second stream nor changes the
    // headers again.
    decided_ = true;
    if (eligible(status)) {
      auto z = std::make_unique<Zlib>();
      // 15 is zlib's largest window; adding 16 asks it for a gzip wrapper instead of the zlib one
      // that "deflate" names.
      int window = opts_.encoding == Encoding::Gzip ? 15 + 16 : 15;
      int level = std::clamp(opts_.level, 1, 9);
      // If zlib can't start, z is dropped, z_ stays null and the headers are untouched, so the
      // response goes out uncompressed.
      if (deflateInit2(&z->zs, level, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        z->open = true;
        z_ = std::move(z);
        compressing_ = true;
        // The handler's length counts uncompressed bytes and the compressed size isn't known yet.
        // Both header changes must precede the forwarded write_header below.
        headers().remove("Content-Length");
        headers().set("Content-Encoding", std::string(to_string(opts_.encoding)));
      }
    }
  }
  WrappedWriter::write_header(status);
}

// Output goes through WrappedWriter::write, not this class's write(), which would count the bytes
// in accepted_ and refuse the tail once finished_ is set.
Status CompressWriter::deflate_out(std::string_view in, int mode) {
  char out[16384];
  auto& zs = z_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    int rc = deflate(&zs, mode);
    if (rc == Z_STREAM_ERROR) return fail(Error::internal("http: compress failed"));
    size_t n = sizeof out - zs.avail_out;
    if (n > 0) TRY(WrappedWriter::write(std::string_view(out, n)));
    // Done when zlib has taken all input and had room to spare.
    if (zs.avail_out != 0 && zs.avail_in == 0) break;
    if (rc == Z_STREAM_END) break;
  }
  return ok();
}

Status CompressWriter::write(std::string_view data) {
  if (finished_) return fail(Error::internal("http: write after the response finished"));
  if (!decided_) write_header(200);
  // Counts the body before compression, so bytes_written() gives the handler's size and not the
  // size sent.
  accepted_ += data.size();
  if (!z_) return WrappedWriter::write(data);
  if (data.empty()) return ok();
  return deflate_out(data, Z_NO_FLUSH);
}

Status CompressWriter::send_file(int fd, uint64_t offset, uint64_t length) {
  if (finished_) return fail(Error::internal("http: write after the response finished"));
  if (!decided_) write_header(200);
  // Compressed files are read back through write(), which does the counting; only the direct path
  // below adds length itself.
  if (z_) return WrappedWriter::send_file(fd, offset, length);
  accepted_ += length;
  return inner().send_file(fd, offset, length);
}

Status CompressWriter::flush() {
  if (!decided_) write_header(200);
  // A sync flush pushes out all pending input on a byte boundary while keeping the stream open for
  // more writes.
  if (z_ && !finished_) TRY(deflate_out({}, Z_SYNC_FLUSH));
  return WrappedWriter::flush();
}

Status CompressWriter::finish() {
  if (finished_) return ok();
  if (!decided_) write_header(200);
  finished_ = true;
  if (!z_) return ok();
  auto st = deflate_out({}, Z_FINISH);
  // Frees the zlib state even when the tail failed to go out. compressing() has its own flag and
  // still answers correctly afterwards.
  z_.reset();
  return st;
}

}  // namespace vc::http
