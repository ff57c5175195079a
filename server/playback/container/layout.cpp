/*
 * Treats an MP4 segment as a list of boxes: their heads are held in memory, and the bytes after
 * them are spans that name a range of a source or carry their own bytes. read_layout makes the
 * list from a source, patch re-times it for an init, and LayoutReader, write_to and send_to give
 * out the resulting segment. Body pairs a layout with the open files behind its spans, or holds
 * plain bytes instead, and closes the files and runs a callback when it is done.
 */
#include "playback/container/layout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vc::playback {

std::string_view LayoutBox::typ() const {
  // The type sits in bytes 4 to 7, after the 32-bit size. A shorter head gives an empty type,
  // which matches no box name.
  if (head.size() < 8) return {};
  return std::string_view(head).substr(4, 4);
}

int64_t LayoutBox::data_len() const {
  int64_t n = 0;
  for (const auto& s : data) n += s.n;
  return n;
}

int64_t SegLayout::size() const {
  int64_t n = 0;
  for (const auto& b : boxes) n += static_cast<int64_t>(b.head.size()) + b.data_len();
  return n;
}

Status walk_boxes(io::ReaderAt& src, int64_t size,
                  const std::function<Status(std::string_view, int64_t, int64_t, int64_t)>& visit) {
  int64_t off = 0;
  while (off < size) {
    int64_t left = size - off;
    if (left < 8) return fail(Error::invalid("mp4: truncated box header"));
    char hdr[16];
    TRY(io::read_full_at(src, off, std::span<char>(hdr, 8)));
    std::string_view h(hdr, sizeof hdr);
    // A size of 1 means that the real one follows as 64 bits, and 0 that the box runs to the end
    // of the file.
    int64_t box_size = be32(h, 0);
    int64_t header = 8;
    if (box_size == 1) {
      if (left < 16) return fail(Error::invalid("mp4: truncated large box header"));
      TRY(io::read_full_at(src, off + 8, std::span<char>(hdr + 8, 8)));
      box_size = static_cast<int64_t>(be64(h, 8));
      header = 16;
    } else if (box_size == 0) {
      box_size = left;
    }
    // A size smaller than its own header could keep off from advancing. A 64-bit size too large
    // for int64_t turns negative and is caught here as well.
    if (box_size < header || box_size > left) {
      return fail(Error::invalid("mp4: box runs past its file"));
    }
    TRY(visit(h.substr(4, 4), off, header, box_size));
    off += box_size;
  }
  return ok();
}

Result<SegLayout> read_layout(io::ReaderAt& src, int64_t size, int src_index) {
  SegLayout l;
  TRY(walk_boxes(
      src, size,
      [&](std::string_view typ, int64_t off, int64_t header, int64_t box_size) -> Status {
        LayoutBox b;
        // A moof is read whole because patch and fragment_at work on its contents. Of any other
        // box only the header is read, and its body becomes one span.
        int64_t head = typ == "moof" ? box_size : header;
        b.head.resize(static_cast<size_t>(head));
        TRY(io::read_full_at(src, off, b.head));
        if (box_size > head) {
          b.data.push_back({.src = src_index, .off = off + head, .n = box_size - head});
        }
        l.boxes.push_back(std::move(b));
        return ok();
      }));
  return l;
}

Result<SegLayout> mem_layout(std::string_view bytes) {
  // The spans name source 0 and hold no bytes themselves, so whoever reads this layout has to pass
  // the same bytes as the first source.
  io::BytesReaderAt src(bytes);
  return read_layout(src, static_cast<int64_t>(bytes.size()), 0);
}

// Appends the count bytes that begin skip bytes into from. With spans of 100 and 50 bytes, skip
// 120 and count 20, the first span is passed over and leaves skip at 20, and the second gives 20
// bytes from its byte 20 on. If from runs out first, fewer bytes are appended.
void append_spans(std::vector<Span>& dst, const std::vector<Span>& from, int64_t skip,
                  int64_t count) {
  for (const auto& s : from) {
    if (count <= 0) break;
    if (s.n <= skip) {
      skip -= s.n;
      continue;
    }
    int64_t take = std::min(count, s.n - skip);
    if (s.mem) {
      // The piece is cut out into bytes of its own, so its offset starts again at 0.
      dst.push_back(
          {.src = s.src,
           .off = 0,
           .n = take,
           .mem = s.mem->substr(static_cast<size_t>(s.off + skip), static_cast<size_t>(take))});
    } else if (!dst.empty() && !dst.back().mem && dst.back().src == s.src &&
               dst.back().off + dst.back().n == s.off + skip) {
      // The piece begins where the last span ends in the same source, so that span grows: 100
      // bytes at 0 and 50 at 100 become 150 at 0.
      dst.back().n += take;
    } else {
      dst.push_back({.src = s.src, .off = s.off + skip, .n = take});
    }
    skip = 0;
    count -= take;
  }
}

std::optional<LayoutFragment> SegLayout::fragment_at(size_t i) const {
  if (i + 1 >= boxes.size() || boxes[i].typ() != "moof" || boxes[i + 1].typ() != "mdat") {
    return std::nullopt;
  }
  const auto& moof_head = boxes[i].head;
  auto walked = mp4_boxes(moof_head, 0, static_cast<int64_t>(moof_head.size()));
  if (!walked || walked->size() != 1) return std::nullopt;
  LayoutFragment f;
  // Only the moof and the header of the mdat are in bytes. mdat.end still counts the media, so it
  // lies past the end of bytes whenever there is any.
  f.bytes = moof_head + boxes[i + 1].head;
  f.moof = (*walked)[0];
  f.mdat.typ = "mdat";
  f.mdat.start = static_cast<int64_t>(moof_head.size());
  f.mdat.body = f.mdat.start + static_cast<int64_t>(boxes[i + 1].head.size());
  f.mdat.end = f.mdat.body + boxes[i + 1].data_len();
  return f;
}

Result<SegLayout> SegLayout::patch(const Fmp4Init& init) && {
  std::vector<LayoutBox> kept;
  kept.reserve(boxes.size());
  for (auto& b : boxes) {
    auto typ = b.typ();
    if (typ == "sidx" || typ == "styp") continue;
    // On failure the boxes before this one have already been moved out, so the layout cannot be
    // used afterwards.
    if (typ == "moof") TRY(patch_moof(b.head, init));
    kept.push_back(std::move(b));
  }
  boxes = std::move(kept);
  return std::move(*this);
}

LayoutReader::LayoutReader(const SegLayout& layout, std::vector<io::ReaderAt*> sources)
    : layout_(layout), sources_(std::move(sources)) {
  at_.reserve(layout.boxes.size());
  for (const auto& b : layout.boxes) {
    // at_ holds the segment offset at which each box begins, in rising order, which the binary
    // search in read_at relies on.
    at_.push_back(total_);
    total_ += static_cast<int64_t>(b.head.size()) + b.data_len();
  }
}

namespace {

// Copies the part of span s (which begins at pos in the segment) that
// overlaps [offset, offset + out.size()).
Status copy_span(const Span& s, int64_t into, std::span<char> out,
                 const std::vector<io::ReaderAt*>& sources) {
  // The caller keeps into + out.size() within the span: nothing here stops a read from running on
  // into bytes that belong to something else.
  if (s.mem) {
    s.mem->copy(out.data(), out.size(), static_cast<size_t>(s.off + into));
    return ok();
  }
  if (s.src < 0 || static_cast<size_t>(s.src) >= sources.size() || !sources[s.src]) {
    return fail(Error::internal("layout: span names a missing source"));
  }
  return io::read_full_at(*sources[s.src], s.off + into, out);
}

}  // namespace

Result<size_t> LayoutReader::read_at(int64_t offset, std::span<char> buf) {
  if (offset < 0) return fail(Error::invalid("layout: negative offset"));
  if (offset >= total_ || buf.empty()) return size_t{0};
  // Finds the last box that begins at or before offset: with boxes at 0, 100 and 108, offset 105
  // stops at 108 and gives box 1. at_ begins with 0 and offset is not negative, so there is always
  // a box to step back to.
  auto it = std::upper_bound(at_.begin(), at_.end(), offset);
  size_t box = static_cast<size_t>(it - at_.begin()) - 1;
  size_t done = 0;
  int64_t pos = offset;
  for (; box < layout_.boxes.size() && done < buf.size(); ++box) {
    const auto& b = layout_.boxes[box];
    int64_t cursor = at_[box];
    auto head_len = static_cast<int64_t>(b.head.size());
    // pos is the next segment byte wanted and cursor is where the current part begins. They differ
    // only while the starting point is being looked for; from the first copy on, each part is
    // taken from its start.
    if (pos < cursor + head_len) {
      size_t n = std::min(buf.size() - done, static_cast<size_t>(cursor + head_len - pos));
      b.head.copy(buf.data() + done, n, static_cast<size_t>(pos - cursor));
      done += n;
      pos += static_cast<int64_t>(n);
    }
    cursor += head_len;
    for (const auto& s : b.data) {
      if (done == buf.size()) break;
      if (pos >= cursor + s.n) {
        cursor += s.n;
        continue;
      }
      size_t n = std::min(buf.size() - done, static_cast<size_t>(cursor + s.n - pos));
      TRY(copy_span(s, pos - cursor, buf.subspan(done, n), sources_));
      done += n;
      pos += static_cast<int64_t>(n);
      cursor += s.n;
    }
  }
  return done;
}

Result<std::string> SegLayout::bytes(const std::vector<io::ReaderAt*>& sources) const {
  LayoutReader r(*this, sources);
  std::string out(static_cast<size_t>(r.total()), '\0');
  TRY(io::read_full_at(r, 0, out));
  return out;
}

Result<int64_t> SegLayout::write_to(io::Writer& w,
                                    const std::vector<io::ReaderAt*>& sources) const {
  int64_t written = 0;
  std::string chunk;
  for (const auto& b : boxes) {
    TRY(w.write(b.head));
    written += static_cast<int64_t>(b.head.size());
    for (const auto& s : b.data) {
      if (s.mem) {
        TRY(w.write(
            std::string_view(*s.mem).substr(static_cast<size_t>(s.off), static_cast<size_t>(s.n))));
        written += s.n;
        continue;
      }
      // Media is streamed in pieces: only heads are ever held whole.
      constexpr int64_t kPiece = 64 * 1024;
      // A span of 150000 bytes goes out as 65536, 65536 and 18928, and chunk is reused for each
      // piece.
      for (int64_t into = 0; into < s.n;) {
        int64_t n = std::min(kPiece, s.n - into);
        chunk.resize(static_cast<size_t>(n));
        TRY(copy_span(s, into, chunk, sources));
        TRY(w.write(chunk));
        written += n;
        into += n;
      }
    }
  }
  return written;
}

Result<int64_t> SegLayout::send_to(FileRangeWriter& w, std::span<const int> fds) const {
  int64_t written = 0;
  for (const auto& b : boxes) {
    TRY(w.write(b.head));
    written += static_cast<int64_t>(b.head.size());
    for (const auto& s : b.data) {
      if (s.mem) {
        TRY(w.write(
            std::string_view(*s.mem).substr(static_cast<size_t>(s.off), static_cast<size_t>(s.n))));
      } else {
        // Checked only when the span is reached, so part of the segment may already have been sent
        // when this fails.
        if (s.src < 0 || static_cast<size_t>(s.src) >= fds.size() || fds[s.src] < 0) {
          return fail(Error::internal("layout: span names a missing source"));
        }
        if (s.n > 0) TRY(w.send_file(fds[s.src], s.off, s.n));
      }
      written += s.n;
    }
  }
  return written;
}

Body Body::from_bytes(std::string b) {
  Body body;
  body.b_ = std::move(b);
  return body;
}

Body::Body(SegLayout layout, std::vector<io::Fd> files, std::function<void()> done)
    : layout_(std::move(layout)), files_(std::move(files)), done_(std::move(done)) {}

Body::Body(Body&& o) noexcept
    : b_(std::move(o.b_)),
      layout_(std::move(o.layout_)),
      files_(std::move(o.files_)),
      done_(std::move(o.done_)),
      closed_(o.closed_) {
  // A moved-from std::function may still hold its target. Clearing it and marking o closed keeps
  // o's destructor from running the callback a second time.
  o.done_ = nullptr;
  o.closed_ = true;
}

Body& Body::operator=(Body&& o) noexcept {
  // What this body held is closed, and its callback run, before the new contents come in. Without
  // the test, assigning a body to itself would close the files it is meant to keep.
  if (this != &o) {
    (void)close();
    b_ = std::move(o.b_);
    layout_ = std::move(o.layout_);
    files_ = std::move(o.files_);
    done_ = std::move(o.done_);
    closed_ = o.closed_;
    o.done_ = nullptr;
    o.closed_ = true;
  }
  return *this;
}

Body::~Body() {
  (void)close();
}

int64_t Body::len() const {
  return layout_ ? layout_->size() : static_cast<int64_t>(b_.size());
}

std::vector<io::ReaderAt*> Body::sources() {
  // The returned pointers lead into readers_, so they hold only until the next call of sources or
  // close. All readers are added before an address is taken, since a growing vector would move
  // them.
  readers_.clear();
  readers_.reserve(files_.size());
  for (const auto& f : files_) readers_.emplace_back(f.get());
  std::vector<io::ReaderAt*> out;
  for (auto& r : readers_) out.push_back(&r);
  return out;
}

Result<int64_t> Body::write_to(io::Writer& w) {
  if (layout_) return layout_->write_to(w, sources());
  TRY(w.write(b_));
  return static_cast<int64_t>(b_.size());
}

Result<int64_t> Body::send_to(FileRangeWriter& w) {
  if (!layout_) {
    TRY(w.write(b_));
    return static_cast<int64_t>(b_.size());
  }
  std::vector<int> fds;
  fds.reserve(files_.size());
  for (const auto& f : files_) fds.push_back(f.get());
  return layout_->send_to(w, fds);
}

Result<std::string> Body::bytes() {
  if (layout_) return layout_->bytes(sources());
  return b_;
}

Status Body::close() {
  if (closed_) return ok();
  // Set before anything else, so a callback that calls close again returns at once.
  closed_ = true;
  std::string errors;
  for (auto& f : files_) {
    int fd = f.release();
    // Closed directly so that the result can be reported; an empty Fd counts as EINVAL. One
    // failure does not end the loop, and the files after it are closed too.
    int rc = fd < 0 ? (errno = EINVAL, -1) : ::close(fd);
    if (rc != 0) {
      if (!errors.empty()) errors += "\n";
      errors += Error::from_errno(errno, "close").message();
    }
  }
  files_.clear();
  readers_.clear();
  // Runs after the files are closed, and also when closing one failed. It is moved out first, so
  // that the body no longer holds it during the call.
  if (auto done = std::move(done_)) {
    done_ = nullptr;
    done();
  }
  if (!errors.empty()) return fail(Error::internal(errors));
  return ok();
}

}  // namespace vc::playback
