// The recorder's capture state: one pipeline per tuner source and channel,
// copying the channel's bytes unchanged into the open file of every
// recording attached to it and offering them to live readers.
//
// Lock order: the service's mu_, then a pipeline's mu, then an output's mu.
// A capture loop holds none of them while it waits, reserves a tuner,
// opens or reads a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/time.h"
#include "base/worker.h"
#include "dvr/records.h"
#include "livetv/live_source.h"
#include "livetv/sessions.h"

namespace vc::dvr {

struct Pipeline;

// The name of every capture loop's thread (at most 15 bytes).
inline constexpr char kCaptureThreadName[] = "vc-dvr-capture";

// One running recording.
struct CaptureOutput {
  std::mutex mu;  // guards every field below
  Record r;       // bytes counts what was written; gaps collects gaps
  io::Fd file;    // the working file, open for writing
  DoneSignal done;
  // Ends with done, for readers that wait on a context.
  CancelSource ended{Context::background()};
  bool stop = false;
  std::string reason;  // handed to finish when stop is set
  std::shared_ptr<Pipeline> p;
  bool finishing = false;
  Time last_data;
  std::optional<Time> gap_start;
  std::string gap_reason;

  // Closes the open gap at t; interruptions under 2 s leave none.
  void close_gap(Time t);
};

// Bytes a live viewer reads from a pipeline: a bounded queue the capture
// loop fills without waiting.
class LiveReader final : public livetv::LiveCapture {
 public:
  static constexpr size_t kQueue = 64;
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr auto kRecheckAfter = std::chrono::seconds(30);

  LiveReader(const Context& parent, bool coalesce, std::shared_ptr<Pipeline> p);
  ~LiveReader() override;

  Result<size_t> read(std::span<char> buf) override;
  void close() override;
  // Called by the capture loop under the pipeline's lock; never waits.
  bool offer(std::span<const char> bytes);
  // Ends the queue: what is queued is still read, then the end of stream.
  void end();
  // Drops the reader with cause as its reads' error.
  void drop(Error cause);

  bool coalesce() const { return coalesce_; }
  bool active() const { return active_.load(); }

  // The capture the bytes come from and its stream generation; a new
  // generation means a reopened or changed stream.
  std::pair<std::string, int64_t> capture_identity() const override;
  // The stream's properties from a sample of this reader's queue, shared by
  // every reader of the capture: a success is kept for its generation (an
  // error 10 s), and a reader served one older than kRecheckAfter has the
  // capture looked at again behind it, through a reader of its own, so a
  // change of format still starts a new generation. The sampled bytes are
  // still read. inspect_fresh accepts only a result from after the call.
  Result<livetv::SourceInfo> inspect(const Context& ctx, const std::string& ffprobe) override;
  Result<livetv::SourceInfo> inspect_fresh(const Context& ctx, const std::string& ffprobe) override;
  // A new coalescing reader of the same capture.
  Result<std::unique_ptr<LiveReader>> fork(const Context& ctx);
  Result<std::unique_ptr<livetv::LiveCapture>> fork_capture(const Context& ctx) override {
    auto r = TRY(fork(ctx));
    return std::unique_ptr<livetv::LiveCapture>(std::move(r));
  }
  // After close(): when this reader's leaving ended the capture, waits until
  // the capture has given its tuner back.
  void wait_released() override;

 private:
  friend struct Pipeline;
  Result<livetv::SourceInfo> inspect_since(const Context& ctx, const std::string& ffprobe,
                                           std::chrono::system_clock::time_point earliest);
  // A sample from the queue (the look-ahead and kLookAheadSpan of the
  // broadcast, at most 2 MiB or 3 s) and its bit rate; the bytes stay to be
  // read.
  Result<std::pair<std::string, int64_t>> sample(const Context& ctx);
  // Under the pipeline's format lock: starts the look behind a served result.
  void recheck_locked(const std::string& ffprobe);

  const bool coalesce_;
  std::string assembling_;  // producer only
  CancelSource cancel_;
  std::shared_ptr<Pipeline> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
  std::string pending_;             // consumer only
  size_t pending_at_ = 0;
  std::atomic<bool> active_{false};
  std::atomic<bool> last_{false};
  std::once_flag once_;
  Context::Callback wake_;
};

struct SourceKey {
  std::string source;
  std::string channel;
  auto operator<=>(const SourceKey&) const = default;
};

struct Pipeline {
  Pipeline(std::string id, SourceKey key, const Context& parent)
      : id(std::move(id)), key(std::move(key)), cancel(parent) {}

  const std::string id;  // also the tuner reservation's key
  DoneSignal done;
  const SourceKey key;
  livetv::Sessions::Release reserved;  // live-viewer pipelines only
  Time started_at;                     // wall clock, live-viewer pipelines
  std::optional<DoneSignal> predecessor;
  std::atomic<int64_t> generation{1};
  CancelSource cancel;

  std::mutex mu;  // guards the three below
  std::map<std::string, std::shared_ptr<CaptureOutput>, std::less<>> outputs;
  std::set<LiveReader*> subscribers;
  bool closed = false;

  // The last inspection of the stream and the one running, if any.
  struct Format {
    Result<livetv::SourceInfo> info;
    std::chrono::system_clock::time_point at;
    int64_t generation = 0;
  };
  std::mutex format_mu;
  std::optional<Format> format;          // guarded by format_mu
  std::optional<DoneSignal> inspecting;  // guarded by format_mu
  // The looks behind served results: at most one at a time, joined by the
  // capture loop's end, after which none starts.
  bool rechecking = false;     // guarded by format_mu
  bool checks_closed = false;  // guarded by format_mu
  TaskSet checks;

  std::mutex attempt_mu;
  std::shared_ptr<CancelSource> attempt;  // guarded by attempt_mu
  std::atomic<bool> reopen{false};

  const Context& ctx() const { return cancel.context(); }
  bool alive() const { return !ctx().done(); }
  // A new reader, or kRecordingNotFound once the pipeline is ending.
  Result<std::unique_ptr<LiveReader>> subscribe(const Context& ctx, bool coalesce,
                                                const std::shared_ptr<Pipeline>& self);
};

}  // namespace vc::dvr
