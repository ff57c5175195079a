/*
 * Answers a request from a ContentSource, handling preconditions and byte ranges. serve_content()
 * sets the validators, lets check_preconditions() end the exchange with 304 or 412, then uses
 * If-Range and parse_range() to choose between the whole body, one range, several ranges or 416.
 * Headers, including an exact Content-Length, are complete before write_header(), and the body
 * follows through copy_range(), which sends from a descriptor or reads in chunks. Since the length
 * is already promised by then, a source that fails or ends early aborts the response.
 */
#include "http/content.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/text.h"

namespace vc::http {

Result<size_t> StringSource::read_at(uint64_t offset, std::span<char> buf) {
  // Must come before the subtraction below, which would wrap for an offset past the end. With 10
  // bytes of data, offset 8 and a 4-byte buffer, 2 bytes are copied.
  if (offset >= data_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

Result<size_t> FileSource::read_at(uint64_t offset, std::span<char> buf) {
  for (;;) {
    // pread takes its own offset and leaves the file position alone, so reads don't depend on each
    // other. It may return fewer bytes than asked, which callers must allow for; an interrupted
    // call is repeated.
    const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::from_errno(errno, "read file"));
  }
}

namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
  // Nineteen digits at most, so the sum can't overflow: 9999999999999999999 is below 2^64. Longer
  // input is refused even if it would fit, as are signs and spaces.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Splits an entity-tag list ("W/\"a\", \"b,c\"", "*") into its tags, keeping
// commas inside quotes. Malformed items are kept as written: they never
// equal a real tag.
std::vector<std::string_view> etag_list(std::string_view v) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    if (i >= v.size()) break;
    size_t start = i;
    // The weak prefix is stepped over so that the quote test sees the tag itself. W/"a", "b,c"
    // yields W/"a" and then "b,c", whose comma lies inside the quotes.
    if (v.substr(i, 2) == "W/") i += 2;
    if (i < v.size() && v[i] == '"') {
      // Without a closing quote the rest of the header becomes one item, which is not well formed
      // and so matches nothing.
      size_t close = v.find('"', i + 1);
      i = close == std::string_view::npos ? v.size() : close + 1;
    } else {
      while (i < v.size() && v[i] != ',') ++i;
    }
    out.push_back(trim(v.substr(start, i - start)));
  }
  return out;
}

bool is_weak(std::string_view t) {
  return t.substr(0, 2) == "W/";
}
std::string_view opaque(std::string_view t) {
  return is_weak(t) ? t.substr(2) : t;
}
bool well_formed(std::string_view t) {
  auto o = opaque(t);
  // The size check keeps a single quote character from counting as both the opening and the
  // closing one.
  return o.size() >= 2 && o.front() == '"' && o.back() == '"';
}

bool list_matches(std::string_view header, std::string_view etag, bool weak) {
  for (auto item : etag_list(header)) {
    // "*" matches even when the content has no etag; other items need one to compare with.
    if (item == "*") return true;
    if (etag.empty()) continue;
    if (weak ? etag_weak_match(item, etag) : etag_strong_match(item, etag)) return true;
  }
  return false;
}

std::optional<int64_t> header_date(const Request& req, std::string_view name) {
  auto v = req.headers().find(name);
  if (!v) return std::nullopt;
  auto t = parse_http_date(trim(*v));
  if (!t) return std::nullopt;  // an unreadable date is ignored
  return t->unix();
}

// Whether If-Range lets the Range header apply.
bool if_range_holds(const Request& req, const ContentInfo& info) {
  auto v = req.headers().find("If-Range");
  if (!v) return true;
  auto s = trim(*v);
  // A quote or W/ at the start marks an entity tag; anything else is read as a date. A weak tag
  // never holds here, because the strong comparison refuses it.
  if (s.substr(0, 1) == "\"" || s.substr(0, 2) == "W/")
    return !info.etag.empty() && etag_strong_match(s, info.etag);
  auto t = parse_http_date(s);
  // Equality, not "no later than": any other date, or content without a date, makes the Range
  // header be ignored and the whole body be sent.
  return t && !info.last_modified.is_zero() && info.last_modified.unix() == t->unix();
}

std::string make_boundary() {
  // One generator per thread, seeded at first use, so concurrent requests share no state and need
  // no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Whether two of the ranges share a byte.
bool overlapping(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  // Once sorted by first byte, checking neighbours is enough to find an overlap. Both ends are
  // inclusive: 0-4 and 4-9 share byte 4, while 0-1 and 2-3 only touch and are accepted.
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first <= ranges[i - 1].last) return true;
  return false;
}

// Copies [first, first+length) of src to w; aborts the response when the
// source fails or ends early, so the client sees a broken transfer.
Status copy_range(ResponseWriter& w, ContentSource& src, uint64_t first, uint64_t length,
                  std::vector<char>& buf) {
  if (const int fd = src.descriptor(); fd >= 0) {
    Status st = w.send_file(fd, first, length);
    if (!st) {
      w.abort();
      return fail(st.error().wrap("send content"));
    }
    return ok();
  }
  // The caller passes the same buffer for each part of a multipart body, so it is allocated at
  // most once.
  if (buf.empty()) buf.resize(64 * 1024);
  while (length > 0) {
    // Capped by what is left of the range, so a read never runs into bytes beyond it.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length));
    auto n = src.read_at(first, std::span<char>(buf.data(), want));
    if (!n) {
      w.abort();
      return fail(n.error().wrap("read content"));
    }
    // Zero means the end of the source, yet bytes are still owed; looping on would never finish.
    if (*n == 0) {
      w.abort();
      return fail(ErrorKind::Internal, "read content: the body ended early");
    }
    TRY(w.write(std::string_view(buf.data(), *n)));
    first += *n;
    length -= *n;
  }
  return ok();
}

}  // namespace

// Ignore discards the whole header, whereas a range outside the body is just skipped. For size 10,
// "bytes=2-4, -3, 20-" gives 2-4 and 7-9, drops the last spec and returns Ok. ranges is cleared
// first and is filled only when the result is Ok.
RangeParse parse_range(std::string_view value, uint64_t size, std::vector<ByteRange>& ranges) {
  ranges.clear();
  auto v = trim(value);
  auto eq = v.find('=');
  if (eq == std::string_view::npos || !iequals_ascii(trim(v.substr(0, eq)), "bytes"))
    return RangeParse::Ignore;
  bool any_spec = false;
  size_t count = 0;
  for (auto& part : split(v.substr(eq + 1), ',')) {
    auto spec = trim(part);
    if (spec.empty()) continue;  // "bytes=0-1,,2-3": empty list elements are allowed
    // Counts specs before they are checked against the size, so ones outside the body use up the
    // limit too.
    if (++count > kMaxRanges) {
      ranges.clear();
      return RangeParse::Ignore;
    }
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return ranges.clear(), RangeParse::Ignore;
    auto a = trim(spec.substr(0, dash));
    auto b = trim(spec.substr(dash + 1));
    any_spec = true;
    if (a.empty()) {
      // "-N": the last N bytes.
      auto n = parse_u64(b);
      if (!n) return ranges.clear(), RangeParse::Ignore;
      // "-0" selects no bytes, and an empty body has none to give. The spec still counts as seen,
      // so alone it leads to Unsatisfiable, not Ignore.
      if (*n == 0 || size == 0) continue;
      // Asking for more than there is means the whole body: "-500" of 100 bytes becomes 0-99, and
      // size - len can't wrap.
      uint64_t len = std::min(*n, size);
      ranges.push_back({size - len, size - 1});
      continue;
    }
    auto first = parse_u64(a);
    if (!first) return ranges.clear(), RangeParse::Ignore;
    std::optional<uint64_t> last;
    if (!b.empty()) {
      last = parse_u64(b);
      if (!last || *last < *first) return ranges.clear(), RangeParse::Ignore;
    }
    // Also catches size 0, so size - 1 in the next line can't wrap. There an open end such as "5-"
    // becomes the last byte, and an end past the body is clipped.
    if (*first >= size) continue;  // unsatisfiable, others may still be
    ranges.push_back({*first, std::min(last.value_or(size - 1), size - 1)});
  }
  // Nothing but empty elements, as in "bytes=,", is no range request; specs that all missed the
  // body are one and get 416.
  if (!any_spec) return RangeParse::Ignore;
  if (ranges.empty()) return RangeParse::Unsatisfiable;
  if (overlapping(ranges)) {
    ranges.clear();
    return RangeParse::Ignore;
  }
  return RangeParse::Ok;
}

bool etag_strong_match(std::string_view a, std::string_view b) {
  a = trim(a);
  b = trim(b);
  // Checking only a for form is enough, since b must equal it. Two identical weak tags still don't
  // match.
  return !is_weak(a) && !is_weak(b) && well_formed(a) && a == b;
}

bool etag_weak_match(std::string_view a, std::string_view b) {
  a = trim(a);
  b = trim(b);
  // Ignores the W/ prefix on either side, so W/"a" matches "a".
  return well_formed(a) && well_formed(b) && opaque(a) == opaque(b);
}

// A tag header replaces its date counterpart whenever it is present: If-Unmodified-Since is read
// only without If-Match, and If-Modified-Since only without If-None-Match. A date condition is
// skipped if its date can't be read or the content has none.
Precondition check_preconditions(const Request& req, const ContentInfo& info) {
  const auto& h = req.headers();
  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";
  // Dates compare to the second: HTTP dates carry no fraction.
  std::optional<int64_t> modified;
  if (!info.last_modified.is_zero()) modified = info.last_modified.unix();

  if (auto im = h.find("If-Match")) {
    if (!list_matches(*im, info.etag, false)) return Precondition::PreconditionFailed;
  } else if (auto ius = header_date(req, "If-Unmodified-Since"); ius && modified) {
    if (*modified > *ius) return Precondition::PreconditionFailed;
  }
  if (auto inm = h.find("If-None-Match")) {
    // A match tells a reader that its copy is current, but for other methods it means the
    // condition failed.
    if (list_matches(*inm, info.etag, true))
      return get_or_head ? Precondition::NotModified : Precondition::PreconditionFailed;
  } else if (get_or_head) {
    if (auto ims = header_date(req, "If-Modified-Since"); ims && modified) {
      // Equal counts as unmodified, which is the usual case of a client sending back the
      // Last-Modified it was given.
      if (*modified <= *ims) return Precondition::NotModified;
    }
  }
  return Precondition::Proceed;
}

Status serve_content(const Request& req, ResponseWriter& w, ContentSource& src,
                     const ContentInfo& info) {
  uint64_t size = src.size();
  auto& h = w.headers();
  // Set before the preconditions are checked, so 304 and 412 answers carry the validators too.
  if (!info.etag.empty()) h.set("ETag", info.etag);
  if (!info.last_modified.is_zero()) h.set("Last-Modified", format_http_date(info.last_modified));

  switch (check_preconditions(req, info)) {
    case Precondition::NotModified:
      h.remove("Content-Type");
      h.remove("Content-Length");
      w.write_header(304);
      return ok();
    case Precondition::PreconditionFailed:
      h.set("Content-Length", "0");
      w.write_header(412);
      return ok();
    case Precondition::Proceed:
      break;
  }

  if (!info.content_type.empty()) h.set("Content-Type", info.content_type);
  h.set("Accept-Ranges", "bytes");
  bool head = req.method() == "HEAD";
  bool ranged_method = req.method() == "GET" || head;
  std::vector<ByteRange> ranges;
  RangeParse rp = RangeParse::Ignore;
  auto range_header = req.headers().find("Range");
  // Range is parsed only for GET and HEAD and only if If-Range holds; otherwise rp stays Ignore
  // and the whole body is served.
  if (ranged_method && range_header && if_range_holds(req, info))
    rp = parse_range(*range_header, size, ranges);

  std::vector<char> buf;  // sized on first use: a file source needs none
  if (rp == RangeParse::Unsatisfiable) {
    h.set("Content-Range", fmt::format("bytes */{}", size));
    h.set("Content-Length", "0");
    w.write_header(416);
    return ok();
  }
  if (rp == RangeParse::Ignore) {
    h.set("Content-Length", std::to_string(size));
    w.write_header(200);
    if (head || size == 0) return ok();
    return copy_range(w, src, 0, size, buf);
  }
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
    h.set("Content-Length", std::to_string(r.length()));
    w.write_header(206);
    if (head) return ok();
    return copy_range(w, src, r.first, r.length(), buf);
  }

  // Several ranges: a multipart/byteranges body whose length is known first.
  std::string boundary = make_boundary();
  // Kept before Content-Type is replaced by the multipart type below, because each part must name
  // the type of the content itself.
  std::string type =
      info.content_type.empty() ? std::string(h.get("Content-Type")) : info.content_type;
  std::vector<std::string> heads;
  uint64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a later delimiter ends the preceding part's data, so the first part
    // has none. The part headers are built in full here, since Content-Length needs their exact
    // size.
    std::string part = fmt::format("{}--{}\r\n", i == 0 ? "" : "\r\n", boundary);
    if (!type.empty()) part += fmt::format("Content-Type: {}\r\n", type);
    part +=
        fmt::format("Content-Range: bytes {}-{}/{}\r\n\r\n", ranges[i].first, ranges[i].last, size);
    // Each part adds its header text and its data, and the tail is added after the loop. This sum
    // must match the bytes written below, so a change to one needs the same change to the other.
    total += part.size() + ranges[i].length();
    heads.push_back(std::move(part));
  }
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  total += tail.size();
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(total));
  w.write_header(206);
  if (head) return ok();
  // Parts go out in the order the client listed them, each paired by index with the header text
  // built for it.
  for (size_t i = 0; i < ranges.size(); ++i) {
    TRY(w.write(heads[i]));
    TRY(copy_range(w, src, ranges[i].first, ranges[i].length(), buf));
  }
  return w.write(tail);
}

}  // namespace vc::http
