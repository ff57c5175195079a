#include "activity/count_bytes.h"

#include <algorithm>

#include "activity/tracker.h"

namespace vc::activity {

Status CountingWriter::write(std::string_view data) {
  if (!tracker_ || play_id_.empty()) return WrappedWriter::write(data);
  while (!data.empty()) {
    if (stopped_) return std::unexpected(Error(kPlayStopped));
    const std::string_view chunk = data.substr(0, std::min(data.size(), kCountChunk));
    TRY(WrappedWriter::write(chunk));
    count(static_cast<int64_t>(chunk.size()));
    data.remove_prefix(chunk.size());
  }
  // What was written went out whole; the refusal comes with the next write.
  return ok();
}

void CountingWriter::count(int64_t n) {
  pending_ += n;
  if (pending_ >= kCountEvery) report();
}

void CountingWriter::report() {
  if (!tracker_->add_bytes(play_id_, pending_)) stopped_ = true;
  pending_ = 0;
}

void CountingWriter::finish() {
  if (tracker_ && !play_id_.empty() && pending_ > 0) report();
}

}  // namespace vc::activity
