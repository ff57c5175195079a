// The transcoder of a server without a playback manager.
#pragma once

#include "playback/sessions/manager.h"

namespace vc::playback {

// What a server without a transcoder answers a play, a ladder or a
// download that needs one.
inline const Sentinel kErrNoTranscoder{ErrorKind::Unavailable, "transcoder not available"};

// It can do nothing (no encoder, no adapter, a limit of 0, no storage
// reading), starts nothing (kErrNoTranscoder), holds no session, and every
// stop, touch or note does nothing. Its capabilities count as answered, so
// a play start never waits for a detection.
class TranscoderOff final : public Transcoder {
 public:
  bool available() const override { return false; }
  hwdevice::Capabilities capabilities_context(const Context&) override { return {}; }
  hwdevice::Capabilities current_caps() const override { return {}; }
  std::optional<hwdevice::Capabilities> answered_caps() const override {
    return hwdevice::Capabilities{};
  }
  std::optional<hwdevice::Inventory> hardware_adapters() const override { return std::nullopt; }
  void set_hardware_preference_in_background(std::string, std::optional<int64_t>) override {}
  int64_t limit() const override { return 0; }
  int64_t claimed() const override { return 0; }
  int64_t downloads_running() const override { return 0; }
  std::optional<ResourceReading> storage_reading() override { return std::nullopt; }
  Result<std::shared_ptr<Session>> start(const Context&, Spec) override {
    return fail(kErrNoTranscoder);
  }
  Result<std::shared_ptr<Session>> start_vod_ladder(const Context&, Spec, Spec) override {
    return fail(kErrNoTranscoder);
  }
  Result<std::shared_ptr<Session>> open_download(Spec) override { return fail(kErrNoTranscoder); }
  std::optional<std::shared_ptr<Session>> get(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Session>> sessions() const override { return {}; }
  void touch(Session&) override {}
  void note_viewer(const std::string&, int64_t, int64_t) override {}
  void stop(const std::string&) override {}
  void stop_play(const std::string&, int64_t) override {}
  std::optional<SessionEnd> session_end(const std::string&) const override { return std::nullopt; }
  void add_start(StartRecord) override {}
};

}  // namespace vc::playback
