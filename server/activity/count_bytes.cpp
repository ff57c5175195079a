/*
 * Passes a response on in chunks and adds up the bytes; each full batch goes to add_, whose false
 * answer sets stopped_, and the next chunk or write is then refused.
 */
#include "activity/count_bytes.h"

#include <algorithm>

#include "activity/tracker.h"

namespace vc::activity {

CountingWriter::CountingWriter(http::ResponseWriter& inner, Streams& tracker, std::string play_id)
    : WrappedWriter(inner) {
  if (!tracker.counts() || play_id.empty()) return;
  // Keeps its own copy of the id but only a reference to the tracker, which must outlive the
  // writer.
  add_ = [&tracker, id = std::move(play_id)](int64_t n) { return tracker.add_bytes(id, n); };
}

Status CountingWriter::write(std::string_view data) {
  if (!add_) return WrappedWriter::write(data);
  while (!data.empty()) {
    if (stopped_) return std::unexpected(Error(kPlayStopped));
    const std::string_view chunk = data.substr(0, std::min(data.size(), kCountChunk));
    // A failed chunk returns here and is not counted.
    TRY(WrappedWriter::write(chunk));
    count(static_cast<int64_t>(chunk.size()));
    data.remove_prefix(chunk.size());
  }
  // What was written went out whole; the refusal comes with the next write.
  return ok();
}

Status CountingWriter::send_file(int fd, uint64_t offset, uint64_t length) {
  if (!add_) return inner().send_file(fd, offset, length);
  while (length > 0) {
    if (stopped_) return std::unexpected(Error(kPlayStopped));
    const uint64_t part = std::min<uint64_t>(length, kCountChunk);
    TRY(inner().send_file(fd, offset, part));
    count(static_cast<int64_t>(part));
    offset += part;
    length -= part;
  }
  return ok();
}

void CountingWriter::count(int64_t n) {
  pending_ += n;
  // The whole sum is reported, not cut to kCountEvery: a 4 MiB chunk makes one batch.
  if (pending_ >= kCountEvery) report();
}

void CountingWriter::report() {
  if (!add_(pending_)) stopped_ = true;
  pending_ = 0;
}

void CountingWriter::finish() {
  if (add_ && pending_ > 0) report();
}

}  // namespace vc::activity
