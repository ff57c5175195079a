// Live inputs that read one capture of a tuner stream shared with others
// (the recorder's live readers): they name their capture and its
// generation, hand out further readers of it and inspect it. Viewers whose
// outputs would be identical share one producing encoder run, keyed by
// live_output_key; the producer reads through a GenerationInput, so a
// capture that moves to a new generation ends it instead of feeding it a
// changed stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "livetv/live_plan.h"
#include "livetv/live_source.h"
#include "playback/decision/effects.h"

namespace vc::livetv {

inline const Sentinel kErrTimelineChanged{ErrorKind::Unavailable, "live capture timeline changed"};

class LiveCapture : public io::Reader {
 public:
  // The capture the bytes come from and its generation (1 and up; a new
  // generation means a reopened or changed stream).
  virtual std::pair<std::string, int64_t> capture_identity() const = 0;
  // A further reader of the same capture, living until ctx ends.
  virtual Result<std::unique_ptr<LiveCapture>> fork_capture(const Context& ctx) = 0;
  // The stream's properties; inspect_fresh accepts only a look taken after the call.
  virtual Result<SourceInfo> inspect(const Context& ctx, const std::string& ffprobe) = 0;
  virtual Result<SourceInfo> inspect_fresh(const Context& ctx, const std::string& ffprobe) = 0;
  // Ends this reader; a second call does nothing.
  virtual void close() = 0;
  // After close(): waits until a capture this reader's leaving ended has
  // given its tuner back.
  virtual void wait_released() = 0;
};

// A capture reader bound to the identity it was made with: once the
// capture's generation moves on, every read and inspection fails with
// kErrTimelineChanged.
class GenerationInput final : public LiveCapture {
 public:
  GenerationInput(std::unique_ptr<LiveCapture> capture, std::string id, int64_t generation)
      : capture_(std::move(capture)), id_(std::move(id)), generation_(generation) {}

  Result<size_t> read(std::span<char> buf) override;
  std::pair<std::string, int64_t> capture_identity() const override {
    return capture_->capture_identity();
  }
  Result<std::unique_ptr<LiveCapture>> fork_capture(const Context& ctx) override {
    return capture_->fork_capture(ctx);
  }
  // What the capture learned of the bound generation: a producer starts on
  // the first reader's look instead of sampling the stream again.
  Result<SourceInfo> inspect(const Context& ctx, const std::string& ffprobe) override {
    return look(ctx, ffprobe, false);
  }
  Result<SourceInfo> inspect_fresh(const Context& ctx, const std::string& ffprobe) override {
    return look(ctx, ffprobe, true);
  }
  void close() override { capture_->close(); }
  void wait_released() override { capture_->wait_released(); }

 private:
  bool bound() const { return capture_->capture_identity() == std::make_pair(id_, generation_); }
  Result<SourceInfo> look(const Context& ctx, const std::string& ffprobe, bool fresh);
  std::unique_ptr<LiveCapture> capture_;
  const std::string id_;
  const int64_t generation_;
};

// What makes two viewers' outputs the same: the key is the lower-case hex
// SHA-256 of a canonical encoding of all of it.
struct OutputIdentity {
  std::string capture_id;
  std::string kind;  // "" for a plain output, "ladder"
  std::string quality;
  int64_t generation = 0;
  std::optional<LiveProfile> profile;
  playback::AudioEffects effects;
};
std::string live_output_key(const OutputIdentity& o);

}  // namespace vc::livetv
