/*
 * Turns a URL path into a file of the client's tree and answers with a copy prepared in memory.
 * The handler cleans the path, asks Assets for that name and falls back to the index page when
 * there is none. Assets finds or adds an entry under its mutex, then fills it once outside the
 * lock; from then on the entry is only read, so requests share it without locking. The handler
 * picks the raw or the gzip form, each with its own entity tag, and leaves conditions and ranges
 * to http::serve_content.
 */
#include "webui/webui.h"

#include <zlib.h>

#include <mutex>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "http/content.h"
#include "webui/embedded.h"

namespace vc::webui {
namespace {

// Each lookup scans the whole list. A file is scanned for until its asset is cached, but a path
// that names no file costs a full scan on every request.
class EmbeddedTree final : public FileTree {
 public:
  std::optional<std::string_view> read(std::string_view name) const override {
    for (const auto& f : embedded_files())
      if (f.name == name) return f.bytes;
    return std::nullopt;
  }
  bool is_dir(std::string_view name) const override {
    // The slash keeps "assets" from matching a file such as "assets-old/a.js".
    std::string prefix = std::string(name) + "/";
    for (const auto& f : embedded_files())
      if (f.name.starts_with(prefix)) return true;
    return false;
  }
};

// Written inside call_once and only read afterwards, so the fields need no lock. missing means the
// file went away between the check in get and the read in prepare; failed means compression broke
// down. An empty gz means there is no compressed form to offer.
struct Asset {
  std::once_flag once;
  bool missing = false;
  bool failed = false;
  std::string ctype;
  std::string raw;
  std::string tag;
  std::string gz;
};

// 32 hex digits are the first 128 bits of the hash. The quotes belong to the tag, and the handler
// relies on the closing one when it adds its suffix.
std::string entity_tag(std::string_view bytes) {
  return "\"" + crypto::sha256_hex(bytes).substr(0, 32) + "\"";
}

bool gzip_best(std::string_view in, std::string& out) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return false;
  // deflateBound gives room for the worst case, so one call with Z_FINISH can complete the stream.
  // Any result other than Z_STREAM_END counts as failure.
  out.resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Matches by prefix because the types may carry a charset: "text/css; charset=utf-8" passes
// through "text/".
bool compressible(std::string_view type) {
  for (std::string_view p : {"text/", "application/javascript", "application/json",
                             "application/manifest+json", "application/wasm", "image/svg+xml"})
    if (type.starts_with(p)) return true;
  return false;
}

// A view of an asset's bytes for the conditional and range routine.
class ViewSource final : public http::ContentSource {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  uint64_t size() override { return data_.size(); }
  Result<size_t> read_at(uint64_t offset, std::span<char> buf) override {
    // Besides marking the end, this keeps the unsigned subtraction below from wrapping. With 10
    // bytes, an offset of 8 and a buffer of 4, the read yields 2.
    if (offset >= data_.size()) return size_t{0};
    size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::copy_n(data_.data() + offset, n, buf.data());
    return n;
  }

 private:
  std::string_view data_;
};

// Headers have to be set before write_header sends them. nosniff stops a browser from reading the
// text as some other type.
void plain(http::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  // A failed write means the client has left; there is no one to tell.
  (void)w.write(body);
}

class Assets {
 public:
  explicit Assets(const FileTree& tree) : tree_(tree) {}

  // The prepared file, or nullptr when the tree has no such file.
  std::shared_ptr<Asset> get(const std::string& name) {
    std::shared_ptr<Asset> a;
    {
      std::lock_guard lock(mu_);
      if (auto it = by_name_.find(name); it != by_name_.end()) a = it->second;
    }
    if (!a) {
      // Only files that exist get an entry: the client's own routes and
      // whatever else clients ask for must not grow the cache.
      if (!tree_.read(name)) return nullptr;
      std::lock_guard lock(mu_);
      // The lock was released since the first lookup, so another request may have added the entry;
      // it is reused, so that both wait on the same once flag.
      auto& slot = by_name_[name];
      if (!slot) slot = std::make_shared<Asset>();
      a = slot;
    }
    // Prepared outside the lock: different files in parallel, each once.
    std::call_once(a->once, [&] { prepare(name, *a); });
    return a;
  }

 private:
  void prepare(const std::string& name, Asset& a) {
    auto bytes = tree_.read(name);
    if (!bytes) {
      a.missing = true;
      return;
    }
    // Takes its own copy, so the asset no longer depends on the view the tree returned.
    a.raw = std::string(*bytes);
    a.tag = entity_tag(a.raw);
    a.ctype = media_type_by_extension(name);
    if (a.ctype.empty()) a.ctype = sniff_media_type(a.raw);
    // Small files and types that are already compressed stay raw, and a gzip form that is not
    // smaller is dropped.
    if (a.raw.size() >= 1024 && compressible(a.ctype)) {
      std::string gz;
      if (!gzip_best(a.raw, gz)) {
        a.failed = true;
        return;
      }
      if (gz.size() < a.raw.size()) a.gz = std::move(gz);
    }
  }

  const FileTree& tree_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Asset>> by_name_;  // guarded by mu_
};

// clean_path has already removed dot and empty elements, so for the handler the NUL and backslash
// tests do the work. A refused name is no error there: it gets the index page.
bool valid_name(std::string_view name) {
  // Names the tree can hold: no empty, "." or ".." elements, no NUL or
  // backslash.
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  for (const auto& el : split(name, '/'))
    if (el.empty() || el == "." || el == "..") return false;
  return true;
}

}  // namespace

std::optional<std::string_view> MemoryTree::read(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool MemoryTree::is_dir(std::string_view name) const {
  std::string prefix = std::string(name) + "/";
  // If any key starts with the prefix, the first key not less than the prefix is one of them, so a
  // single probe is enough.
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && std::string_view(it->first).starts_with(prefix);
}

const FileTree& embedded_tree() {
  // Built on the first call and kept until the program ends, so a handler over it cannot outlive
  // its tree.
  static const EmbeddedTree tree;
  return tree;
}

// Uses out as a stack: a name is pushed, ".." pops, and "." and empty elements are skipped.
// "/a//b/../c" pushes a and b, pops b, pushes c. A ".." on an empty stack is ignored, so
// "/../../etc/passwd" becomes "/etc/passwd". A trailing slash is lost.
std::string clean_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view el = path.substr(i, slash - i);
    if (el == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!el.empty() && el != ".") {
      out.push_back(el);
    }
    i = slash + 1;
  }
  std::string s = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += "/";
    s += out[k];
  }
  return s;
}

std::string media_type_by_extension(std::string_view name) {
  // The folder part is cut off first, so the dot in "dir.v1/file" is not taken for an extension.
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = last.substr(dot);
  static const std::pair<std::string_view, std::string_view> own[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"},
      {".ico", "image/x-icon"},
  };
  // Well-known types for the rest, as a platform table would give them.
  static const std::pair<std::string_view, std::string_view> known[] = {
      {".avif", "image/avif"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".map", "application/json"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
  };
  // Tries the extension as written, then in lower case; the tables hold lower-case keys, so
  // ".HTML" matches on the second turn.
  for (std::string e : {std::string(ext), to_lower_ascii(ext)}) {
    for (auto [k, v] : own)
      if (k == e) return std::string(v);
    for (auto [k, v] : known)
      if (k == e) return std::string(v);
  }
  return {};
}

std::string sniff_media_type(std::string_view b) {
  auto has = [&](std::string_view sig) { return b.starts_with(sig); };
  if (has("\x89PNG\r\n\x1a\n")) return "image/png";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (b.size() >= 12 && has("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed: without it the literal would end at its first NUL, and the
  // empty signature would match any input.
  if (has(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (has("%PDF-")) return "application/pdf";
  if (has("wOFF")) return "font/woff";
  if (has("wOF2")) return "font/woff2";
  if (has("\x1F\x8B\x08")) return "application/x-gzip";
  if (has("PK\x03\x04")) return "application/zip";
  if (has(std::string_view("\x00asm", 4))) return "application/wasm";
  // Leading white space, then markup.
  size_t i = 0;
  while (i < b.size() &&
         (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f'))
    ++i;
  // 16 bytes are enough: the longest tag, "<!doctype html", has 14, and one more is needed to see
  // what follows.
  std::string head = to_lower_ascii(b.substr(i, 16));
  for (std::string_view tag :
       {"<!doctype html", "<html", "<head", "<script", "<body", "<iframe", "<h1", "<div", "<font",
        "<table", "<a", "<style", "<title", "<b", "<br", "<p", "<!--"}) {
    if (head.starts_with(tag)) {
      // The tag must end here, or "<a" would match "<article". Input that stops right after the
      // tag counts as ended.
      char next = head.size() > tag.size() ? head[tag.size()] : ' ';
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (head.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (has("\xEF\xBB\xBF") || has("\xFE\xFF") || has("\xFF\xFE")) return "text/plain; charset=utf-8";
  // Binary when any byte is a control byte that text does not use.
  for (unsigned char c : b.substr(0, 512))
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  // Empty input ends up here as well. Tab, line feed, form feed, carriage return and escape pass
  // as text, and so do bytes from 0x80 up, which the unsigned loop variable keeps from turning
  // negative.
  return "text/plain; charset=utf-8";
}

// True at the first gzip or "*" element whose quality is above 0. An element with quality 0 is
// passed over rather than final, so "gzip;q=0, *" is accepted. A quality that is absent, does not
// come first or cannot be parsed counts as 1.
bool accepts_gzip(std::string_view value) {
  for (const auto& element : split(value, ',')) {
    std::string_view el = element;
    auto semi = el.find(';');
    std::string coding = to_lower_ascii(trim(el.substr(0, semi)));
    if (coding != "gzip" && coding != "*") continue;
    std::string_view params = semi == std::string_view::npos ? "" : trim(el.substr(semi + 1));
    double q = 1;
    if (params.starts_with("q=")) {
      auto d = parse_double(trim(params.substr(2)));
      q = d ? *d : 1;
    }
    if (q > 0) return true;
  }
  return false;
}

http::Handler handler(const FileTree& tree) {
  // Decided once, when the handler is made: an index page added to the tree later does not end the
  // 503 answers.
  bool built = tree.read("index.html").has_value();
  auto assets = std::make_shared<Assets>(tree);
  return [assets, built](http::Request& req, http::ResponseWriter& w) {
    // Tests the path as received, before cleaning, and before the built check, so unknown API
    // paths get 404 even without a client. "/api" with no slash after it is a client path.
    if (req.path().starts_with("/api/")) {
      plain(w, 404, "404 page not found\n");
      return;
    }
    if (!built) {
      plain(w, 503, kNotBuilt);
      return;
    }
    std::string name = clean_path(req.path()).substr(1);
    std::shared_ptr<Asset> a;
    if (!name.empty() && valid_name(name)) {
      a = assets->get(name);
      if (a && a->missing) a.reset();
    }
    if (!a) {
      // The name changes along with the asset because the cache rule below goes by it. Otherwise
      // the index page sent for "/assets/missing.js" would be cached for a year under that
      // address.
      name = "index.html";
      a = assets->get(name);
    }
    if (!a) {
      plain(w, 404, "404 page not found\n");
      return;
    }
    // The index page is revalidated on each use. Files under assets/ are kept for 365 days without
    // asking, which holds only while changed content gets a new name.
    if (name == "index.html")
      w.headers().set("Cache-Control", "no-cache");
    else if (name.starts_with("assets/"))
      w.headers().set("Cache-Control", "public, max-age=31536000, immutable");
    // Reached only for the index page: any other missing asset was dropped above.
    if (a->missing) {
      plain(w, 404, "404 page not found\n");
      return;
    }
    if (a->failed) {
      plain(w, 500, "could not read " + name);
      return;
    }
    w.headers().set("Content-Type", a->ctype);
    std::string_view body = a->raw;
    std::string tag = a->tag;
    if (!a->gz.empty()) {
      // Sent with the raw form too, so that a shared cache keeps the two forms apart.
      w.headers().add("Vary", "Accept-Encoding");
      // A range request gets the raw form, so its offsets count bytes of the file itself.
      if (req.header("Range").empty() && accepts_gzip(req.header("Accept-Encoding"))) {
        body = a->gz;
        w.headers().set("Content-Encoding", "gzip");
        // Puts the suffix inside the quotes: "abc" becomes "abc-gzip". A client holding one form
        // is then never told that the other is unchanged.
        tag = tag.substr(0, tag.size() - 1) + "-gzip\"";
      }
    }
    w.headers().set("ETag", tag);
    // src only views the asset's bytes; the shared pointer a keeps them alive until the answer is
    // written.
    ViewSource src(body);
    // The body is in memory, so this fails only once the client has left.
    (void)http::serve_content(req, w, src, {.content_type = "", .etag = tag, .last_modified = {}});
  };
}

}  // namespace vc::webui
