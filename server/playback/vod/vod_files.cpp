// The files of a VOD session by name: playlists, init segments, media and
// subtitle segments.
#include <fmt/format.h>
#include <cerrno>
#include <charconv>

#include "crypto/crypto.h"
#include "playback/container/iframes.h"
#include "playback/sessions/session.h"
#include "playback/vod/vod.h"
#include "playback/vod/vod_family.h"

namespace vc::playback {
namespace {

constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::string_view kMp4Type = "video/mp4";
constexpr std::string_view kVttType = "text/vtt; charset=utf-8";

// Exactly five decimal digits.
std::optional<int64_t> five_digits(std::string_view s) {
  // The length is checked first because the parser itself takes shorter and longer numbers: "123"
  // and "000123" both fail here, while "00012" gives 12.
  if (s.size() != 5) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer is compared too. Without that "12a45" would pass as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// A subtitle id as the served names carry it: s, x or d and digits.
bool subtitle_id(std::string_view id) {
  // The size test comes first so that id[0] is never read from an empty name; it also refuses a
  // bare letter. "s12" passes, "s" and "s1a" do not.
  if (id.size() < 2 || (id[0] != 's' && id[0] != 'x' && id[0] != 'd')) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

VodFile text(std::string body, std::string_view type) {
  return {Body::from_bytes(std::move(body)), std::string(type)};
}

}  // namespace

Result<std::shared_ptr<const IFrameTrack>> Session::iframe_track(const Context& ctx) const {
  if (!vod_ || !vod_->options().iframes || !vod_->options().iframes->track)
    return fail(Error::from_errno(ENOENT, "iframes.mp4"));
  // A failure to make the track goes to the caller as it is; a null track without an error counts
  // as a missing file, so callers may dereference the result.
  std::shared_ptr<const IFrameTrack> track = TRY(vod_->options().iframes->track(ctx));
  if (!track) return fail(Error::from_errno(ENOENT, "iframes.mp4"));
  return track;
}

int64_t Session::segments() const {
  return vod_ ? vod_->segments() : 0;
}

Result<std::string> Session::init_hash(const Context& ctx) {
  if (!vod_) return fail(kVodNotFound);
  std::string init = TRY(vod_->init(ctx));
  return crypto::sha256_hex(init);
}

Result<VodFile> Session::vod_body(const Context& ctx, std::string_view name) {
  if (!vod_) return fail(kVodNotFound);
  // Checked before the name is looked at, so a stopped play answers the same error for playlists
  // as for segments.
  if (vod_->viewer_stopped()) return fail(kErrSessionStopped);
  bool separate = vod_->options().separate_audio;
  if (name == "init.mp4" || (separate && name == "audio-init.mp4")) {
    std::string init = TRY(vod_->served_init(ctx));
    std::string one = TRY(vod_->track(std::move(init), true, name == "audio-init.mp4"));
    return text(std::move(one), kMp4Type);
  }
  if (name == "lead-init.mp4") return text(TRY(vod_->lead_init(ctx)), kMp4Type);
  if (separate && name == "audio.m3u8") return text(vod_->audio_media(), kPlaylistType);
  if (name == "video.m3u8") return text(vod_->media(), kPlaylistType);
  // Loaded once, so the rest of this request works with one family even if ladder_ changes
  // meanwhile.
  std::shared_ptr<VodFamily> family = ladder_.load();
  if (name == "master.m3u8") return text(family ? family->master() : vod_->master(), kPlaylistType);
  if (name == "iframes.m3u8") {
    std::shared_ptr<const IFrameTrack> track = TRY(iframe_track(ctx));
    return text(track->playlist(vod_->options().duration_ms), kPlaylistType);
  }
  // Ten characters are the letter, five digits and ".m4s": "v00012.m4s" asks for segment 12. An
  // "a" name exists only with separate audio; otherwise it falls through to not found.
  if (name.size() == 10 && name.ends_with(".m4s") &&
      (name[0] == 'v' || (separate && name[0] == 'a'))) {
    if (auto n = five_digits(name.substr(1, 5))) {
      if (family) {
        std::string whole = TRY(family->segment(ctx, *vod_, *n));
        std::string one = TRY(vod_->track(std::move(whole), false, name[0] == 'a'));
        // Reached only when the segment was made and cut to its track, since each TRY above
        // returns early on failure.
        family->warm_next(*this, *n);
        return VodFile{Body::from_bytes(std::move(one)), std::string(kMp4Type)};
      }
      Body b = TRY(vod_->segment(ctx, *n, name[0] == 'a'));
      return VodFile{std::move(b), std::string(kMp4Type)};
    }
  }
  if (name.starts_with("sub-") && name.ends_with(".m3u8")) {
    // Takes off "sub-" (4) and ".m3u8" (5): "sub-s3.m3u8" has 11 characters and leaves "s3".
    std::string id(name.substr(4, name.size() - 4 - 5));
    if (subtitle_id(id)) {
      if (auto pl = vod_->subtitle_playlist(id)) return text(std::move(*pl), kPlaylistType);
    }
  }
  // The sum is "sub-", a dash with five digits, and ".vtt". A longer name has at least one
  // character of id, which keeps the subtractions below from wrapping. "sub-s3-00012.vtt" gives
  // mid "s3-00012", id "s3" and number 12.
  if (name.starts_with("sub-") && name.ends_with(".vtt") && name.size() > 4 + 6 + 4) {
    std::string_view mid = name.substr(4, name.size() - 8);
    std::string id(mid.substr(0, mid.size() - 6));
    auto n = five_digits(mid.substr(mid.size() - 5));
    if (mid[mid.size() - 6] == '-' && n && subtitle_id(id)) {
      std::string vtt = TRY(vod_->subtitle_segment(ctx, id, *n));
      return text(std::move(vtt), kVttType);
    }
  }
  return fail(kVodNotFound);
}

Result<std::pair<std::string, std::string>> Session::vod_file(const Context& ctx,
                                                              std::string_view name) {
  VodFile f = TRY(vod_body(ctx, name));
  auto bytes = f.body.bytes();
  // The body is closed before either result is looked at, so a failed read doesn't leave it open.
  // If both fail, the read's error is the one returned.
  Status closed = f.body.close();
  if (!bytes) return fail(std::move(bytes).error());
  if (!closed) return fail(std::move(closed).error());
  return std::pair{std::move(*bytes), std::move(f.content_type)};
}

}  // namespace vc::playback
