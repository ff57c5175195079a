/*
 * Adapts the server's playback::Subtitles to the SubtitleConverter interface of the session media
 * routes. The factory at the end is the way in, since the adapter class is local to this code: it
 * wraps a converter when there is one and otherwise returns the "off" implementation. Apart from
 * prepare, which rebuilds the job list in the playback types, the calls pass straight through.
 */
#include "api/playback/subtitle_converter.h"

#include "api/frame/links_off.h"
#include "playback/subtitles/converter.h"

namespace vc::api {
namespace {

class Converter final : public SubtitleConverter {
 public:
  explicit Converter(std::shared_ptr<playback::Subtitles> conv) : conv_(std::move(conv)) {}

  void prepare(int64_t file_id, const std::string& path, std::vector<SubtitleJob> jobs) override {
    std::vector<playback::SubtitleTrackJob> tracks;
    tracks.reserve(jobs.size());
    // The jobs were taken by value, so their format strings can be moved out.
    for (SubtitleJob& j : jobs) tracks.push_back({j.index, std::move(j.format)});
    conv_->prepare(file_id, path, tracks);
  }
  Result<std::string> embedded(const Context& ctx, int64_t file_id, const std::string& path,
                               int64_t stream_index, std::string_view format) override {
    return conv_->embedded(ctx, file_id, path, stream_index, format);
  }
  Result<std::string> sidecar(const Context& ctx, int64_t file_id, int64_t n,
                              std::string_view format, const playback::Sidecar& file) override {
    return conv_->sidecar(ctx, file_id, n, format, file);
  }
  Result<std::string> downloaded(const Context& ctx, int64_t download_id, const std::string& path,
                                 std::string_view format) override {
    return conv_->downloaded(ctx, download_id, path, format);
  }

 private:
  std::shared_ptr<playback::Subtitles> conv_;
};

}  // namespace

std::shared_ptr<SubtitleConverter> subtitle_converter(std::shared_ptr<playback::Subtitles> conv) {
  // With no converter, callers still get a usable object and never a null pointer, so conv_ is set
  // in each adapter made here.
  if (!conv) return std::make_shared<SubtitleConverterOff>();
  return std::make_shared<Converter>(std::move(conv));
}

}  // namespace vc::api
