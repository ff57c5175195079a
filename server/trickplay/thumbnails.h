// The seek thumbnails as the routes reach them: the generator's progress
// and reset, a file's manifest and its sheets; an Off form on a server
// that makes none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "playback/commands/spec.h"
#include "playback/decision/records.h"
#include "trickplay/status.h"

namespace vc::trickplay {

class Thumbnails {
 public:
  virtual ~Thumbnails() = default;
  // ok while the server makes seek thumbnails; the refusal to answer when
  // it makes none.
  virtual Status usable() const = 0;
  virtual Result<TrickplayStatus> status(const Context& ctx) = 0;
  // Stops the pass and deletes every file's thumbnails.
  virtual Status delete_all(const Context& ctx) = 0;
  // The manifest of the file's finished set; none while it is not finished
  // for the file as it is now.
  virtual std::optional<playback::Trickplay> manifest(const Context& ctx, int64_t file_id,
                                                      int64_t size, std::string_view mtime) = 0;
  // Where a sheet of the file's finished set lies, for a version and sheet
  // the set has.
  virtual std::optional<std::string> sheet_path(const Context& ctx, int64_t file_id,
                                                std::string_view version, int64_t sheet) = 0;
  // The I-frame offer of the file's finished set for a play of
  // duration_ms; none while the set is not finished.
  virtual std::optional<playback::IFrameStream> iframe_offer(const Context& ctx, int64_t file_id,
                                                             int64_t size, std::string_view mtime,
                                                             int64_t duration_ms) = 0;
  // Swaps the switch of a server that makes them (Settings stores it first).
  virtual void set_enabled(bool on) = 0;
};

// The seek thumbnails of a server that makes none: status and reset answer
// the refusal it was made with, a file has no manifest, sheet nor I-frame
// offer, and the switch is only stored.
class ThumbnailsOff final : public Thumbnails {
 public:
  explicit ThumbnailsOff(Error refusal) : refusal_(std::move(refusal)) {}
  Status usable() const override { return fail(refusal_); }
  Result<TrickplayStatus> status(const Context&) override { return fail(refusal_); }
  Status delete_all(const Context&) override { return fail(refusal_); }
  std::optional<playback::Trickplay> manifest(const Context&, int64_t, int64_t,
                                              std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> sheet_path(const Context&, int64_t, std::string_view,
                                        int64_t) override {
    return std::nullopt;
  }
  std::optional<playback::IFrameStream> iframe_offer(const Context&, int64_t, int64_t,
                                                     std::string_view, int64_t) override {
    return std::nullopt;
  }
  void set_enabled(bool) override {}

 private:
  Error refusal_;
};

// The Off form of a record made without the generator (a play start's in
// its own tests): its refusal is "seek thumbnails are not available".
Thumbnails& thumbnails_off();

}  // namespace vc::trickplay
