// Segment layouts: a served segment described without copying its media.
// A layout is a list of boxes, each a small head held in memory (box
// header, or a whole "moof") followed by spans, byte ranges of source files
// or, rarely, of memory. Layouts are read from files box by box, changed by
// replacing heads and spans, and served by writing heads and streaming the
// spans out of the open files. A Body is what a segment request gets back:
// plain bytes, or a layout with the files it points into and a function to
// run once when the body is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "playback/container/fmp4.h"

namespace vc::playback {

struct Span {
  int src = 0;      // index of the source; unused for a memory span
  int64_t off = 0;  // first byte in the source, or in mem
  int64_t n = 0;
  std::optional<std::string> mem;  // set: the bytes are held in memory
};

struct LayoutBox {
  std::string head;  // begins with the box header; a fresh copy, may be patched
  std::vector<Span> data;

  std::string_view typ() const;  // "" when the head is shorter than 8 bytes
  int64_t data_len() const;
};

// A moof with its mdat, as the fragment readers want them: bytes holds the
// moof head and then the mdat head; the mdat's payload is in the spans of
// the layout's next box, a sample at absolute offset a lying a - mdat.body
// bytes into them.
struct LayoutFragment {
  std::string bytes;
  Mp4Box moof;
  Mp4Box mdat;
};

// A writer that can also send a range of an open file itself, so that
// media bytes need not pass through this process (the HTTP response's
// zero-copy path). A file shorter than the range fails the call.
class FileRangeWriter : public io::Writer {
 public:
  virtual Status send_file(int fd, int64_t offset, int64_t length) = 0;
};

struct SegLayout {
  std::vector<LayoutBox> boxes;

  int64_t size() const;
  // The fragment at box i: a "moof" followed by an "mdat".
  std::optional<LayoutFragment> fragment_at(size_t i) const;
  // Re-times every moof with the init and drops "sidx" and "styp".
  Result<SegLayout> patch(const Fmp4Init& init) &&;
  // The whole segment in memory.
  Result<std::string> bytes(const std::vector<io::ReaderAt*>& sources) const;
  // Streams the segment; file spans are read from the sources by position.
  Result<int64_t> write_to(io::Writer& w, const std::vector<io::ReaderAt*>& sources) const;
  // The same, with heads and memory spans written and every file span
  // handed to the writer as a range of the descriptor fds[src].
  Result<int64_t> send_to(FileRangeWriter& w, std::span<const int> fds) const;
};

// Walks the top-level boxes of a source of size bytes; visit gets (type,
// offset, header length, box size) and its error ends the walk.
Status walk_boxes(io::ReaderAt& src, int64_t size,
                  const std::function<Status(std::string_view typ, int64_t off, int64_t header,
                                             int64_t box_size)>& visit);
// The layout of a whole file of boxes, spans carrying source index src_index.
// Serving it unchanged reproduces the file.
Result<SegLayout> read_layout(io::ReaderAt& src, int64_t size, int src_index);
// read_layout over the bytes themselves as source 0.
Result<SegLayout> mem_layout(std::string_view bytes);
// Appends the count bytes that begin skip bytes into the concatenation of
// from to dst, merging adjacent ranges of one file.
void append_spans(std::vector<Span>& dst, const std::vector<Span>& from, int64_t skip,
                  int64_t count);

// Random access to a layout's bytes. Several readers may share one.
class LayoutReader final : public io::ReaderAt {
 public:
  LayoutReader(const SegLayout& layout, std::vector<io::ReaderAt*> sources);
  int64_t total() const { return total_; }
  // Fewer bytes than asked only at the end of the layout; a source shorter
  // than its spans gives io::kUnexpectedEof.
  Result<size_t> read_at(int64_t offset, std::span<char> buf) override;

 private:
  const SegLayout& layout_;
  std::vector<io::ReaderAt*> sources_;
  std::vector<int64_t> at_;
  int64_t total_ = 0;
};

// A served segment body. It owns its files and its done function until
// close(), which the destructor also runs, so every way out releases them.
class Body {
 public:
  Body() = default;
  static Body from_bytes(std::string b);
  Body(SegLayout layout, std::vector<io::Fd> files, std::function<void()> done);
  Body(Body&& o) noexcept;
  Body& operator=(Body&& o) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  int64_t len() const;
  Result<int64_t> write_to(io::Writer& w);
  // Writes the body with its file spans sent as file ranges: only heads
  // and memory spans are written as bytes.
  Result<int64_t> send_to(FileRangeWriter& w);
  Result<std::string> bytes();
  // Closes every file, runs done once; a second call does nothing.
  Status close();

 private:
  std::vector<io::ReaderAt*> sources();

  std::string b_;
  std::optional<SegLayout> layout_;
  std::vector<io::Fd> files_;
  std::vector<io::FdReaderAt> readers_;
  std::function<void()> done_;
  bool closed_ = false;
};

}  // namespace vc::playback
