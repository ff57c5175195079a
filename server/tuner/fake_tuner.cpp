/*
 * Plays a network tuner with two local HTTP servers: one answers discovery and lineup requests,
 * the other streams channels. With an ffmpeg named, start makes two standing clips before it
 * listens; further clips are made when a stream first needs them. A stream request is looked up in
 * the current lineup, takes a tuner slot and gets a callback that sends a file, a looped clip or
 * synthetic packets. mu_ guards the settable replies and the stream tallies, hdr_mu_ guards the
 * clips made on demand, and the count of open streams is atomic.
 */
#include "tuner/fake_tuner.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::tuner {

using namespace std::chrono_literals;

namespace {

// lineup_text fills in {host}. The DRM mark on 9.1 is lineup data for the client to act on;
// stream_reply does not look at it and would stream the channel.
constexpr std::string_view kBuiltinLineup =
    R"([{"GuideNumber":"5.1","GuideName":"Fake One","URL":"http://{host}:5004/auto/v5.1"},)"
    R"({"GuideNumber":"7.1","GuideName":"Fake Seven","URL":"http://{host}:5004/auto/v7.1"},)"
    R"({"GuideNumber":"9.1","GuideName":"Fake Nine","URL":"http://{host}:5004/auto/v9.1","DRM":1}])";

// A colon in the address means IPv6, which a URL needs in brackets: fd00::2 becomes [fd00::2].
std::string url_host(const std::string& a) {
  return a.find(':') != std::string::npos ? "[" + a + "]" : a;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the pattern is not
  // replaced again. from must not be empty, as it would match at each step and the loop would not
  // end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// count MPEG-TS null packets.
std::string null_packets(size_t count) {
  std::string out;
  out.reserve(count * 188);
  for (size_t i = 0; i < count; ++i) {
    std::string p(188, '\xff');
    // The header is the sync byte, the null PID 0x1fff spread over two bytes, and a last byte that
    // says payload only with continuity counter 0. The counter may stay at 0 because it has no
    // meaning for null packets.
    p[0] = 0x47;
    p[1] = 0x1f;
    p[2] = static_cast<char>(0xff);
    p[3] = 0x10;
    out += p;
  }
  return out;
}

// The arguments that make a clip: four seconds of the test picture with a
// tone, encoded as `codecs` says, in MPEG-TS at `out`.
std::vector<std::string> clip_args(std::string picture, std::vector<std::string> codecs,
                                   std::string out) {
  std::vector<std::string> args = {"-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   std::move(picture),
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=48000",
                                   "-t",
                                   "4"};
  // ffmpeg applies options to the next file named, so the codecs must follow both inputs and
  // precede the output. The same goes for the four-second limit above, without which the generated
  // sources would not end.
  args.insert(args.end(), std::make_move_iterator(codecs.begin()),
              std::make_move_iterator(codecs.end()));
  args.insert(args.end(), {"-f", "mpegts", std::move(out)});
  return ffexec::ffmpeg_args(args);
}

// Makes a clip with ffmpeg, once for every test process of a run
// (testing::made_once): a test's fake is started in each test's process.
Status make_clip(const std::string& ffmpeg, const std::string& picture,
                 const std::vector<std::string>& codecs, const std::string& out) {
  // The key is built with an empty output path, so it depends on the ffmpeg, the picture and the
  // codecs but not on where the clip goes. The run itself writes to the path the callback is
  // handed, not to out.
  return testing::made_once(
      out, testing::command_key(ffmpeg, clip_args(picture, codecs, "")),
      [&](const std::string& path) {
        return ffexec::command(Context{}, ffmpeg, clip_args(picture, codecs, path))->run();
      });
}

// The encoder arguments of a "kind-<picture>-<depth>-<transfer>-<scan>-<sound>"
// channel; nothing when a part is not one the fake makes.
std::optional<std::vector<std::string>> kind_codecs(std::string_view kind) {
  std::vector<std::string> parts;
  // "kind-hevc-10-pq-p-eac3" gives six parts. A doubled dash inside the name gives an empty part,
  // which the checks below refuse.
  for (std::string_view rest = kind; !rest.empty();) {
    const size_t dash = rest.find('-');
    parts.emplace_back(rest.substr(0, dash));
    rest = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 1);
  }
  if (parts.size() != 6 || parts[0] != "kind") return std::nullopt;
  const std::string &picture = parts[1], &depth = parts[2], &transfer = parts[3], &scan = parts[4],
                    &sound = parts[5];
  if (depth != "8" && depth != "10") return std::nullopt;
  if (scan != "p" && scan != "i") return std::nullopt;
  const bool interlaced = scan == "i";
  std::vector<std::string> a;
  if (picture == "h264") {
    // 25 frames between keyframes is one second at the 25 frames a second made_kind_clip asks for;
    // the other two codecs use the same distance.
    a = {"-c:v",        "libx264", "-preset",       "veryfast", "-g",   "25",
         "-keyint_min", "25",      "-sc_threshold", "0",        "-b:v", "1M"};
    if (interlaced) a.insert(a.end(), {"-flags", "+ilme+ildct", "-top", "1"});
  } else if (picture == "hevc") {
    std::string x265 = "log-level=error:keyint=25:min-keyint=25:scenecut=0";
    // x265 takes the field order in its own parameter string, where the other two encoders use
    // ffmpeg flags; in all three the top field comes first.
    if (interlaced) x265 += ":interlace=tff";
    a = {"-c:v", "libx265", "-preset", "ultrafast", "-b:v", "1M", "-x265-params", x265};
  } else if (picture == "mpeg2" && depth == "8") {
    a = {"-c:v", "mpeg2video", "-g", "25", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "1M"};
    if (interlaced) a.insert(a.end(), {"-flags", "+ilme+ildct", "-top", "1"});
  } else {
    return std::nullopt;
  }
  a.insert(a.end(), {"-pix_fmt", depth == "10" ? "yuv420p10le" : "yuv420p"});
  // "none" adds no color tags at all, for a stream that does not say what it is; an unknown name
  // refuses the whole kind.
  if (transfer == "bt709") {
    a.insert(a.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  } else if (transfer == "smpte170m") {
    a.insert(a.end(), {"-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-colorspace",
                       "smpte170m"});
  } else if (transfer == "pq" || transfer == "hlg") {
    // PQ and HLG share the BT.2020 primaries and matrix and differ in the transfer curve:
    // smpte2084 is PQ and arib-std-b67 is HLG.
    a.insert(a.end(), {"-color_primaries", "bt2020", "-color_trc",
                       transfer == "pq" ? "smpte2084" : "arib-std-b67", "-colorspace", "bt2020nc"});
  } else if (transfer != "none") {
    return std::nullopt;
  }
  if (sound == "aac" || sound == "mp2") {
    a.insert(a.end(), {"-c:a", sound, "-ac", "2", "-b:a", "192k"});
  } else if (sound == "ac3" || sound == "eac3") {
    a.insert(a.end(), {"-c:a", sound, "-ac", "6", "-b:a", "384k"});
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

// A constructor has no Status to return, so a failed listen prints its reason and aborts. No clips
// are made on this path, and the empty clip paths make stream_reply fall back to synthetic
// packets.
FakeTuner::FakeTuner() : FakeTuner(FakeTunerOptions{}) {
  if (auto st = listen(); !st) {
    std::fprintf(stderr, "fake tuner: %s\n", st.error().message().c_str());
    std::abort();
  }
}

// device_id_ is a copy of its own, so set_device_id can change it under mu_ while options_ stays
// as given and is read without a lock.
FakeTuner::FakeTuner(FakeTunerOptions options)
    : options_(std::move(options)), device_id_(options_.device_id) {}

Result<std::unique_ptr<FakeTuner>> FakeTuner::start(FakeTunerOptions options) {
  std::unique_ptr<FakeTuner> fake(new FakeTuner(std::move(options)));
  // Clips come before listening: the stream callbacks read the clip paths without a lock, so the
  // paths must be set before the first request can arrive.
  if (!fake->options_.ffmpeg.empty()) TRY(fake->make_clips());
  TRY(fake->listen());
  return fake;
}

FakeTuner::~FakeTuner() {
  stop();
}

Status FakeTuner::listen() {
  control_ = TRY(httpx::FakeServer::listen(options_.port));
  streams_ = TRY(httpx::FakeServer::listen(options_.stream_port));
  // The handlers hold this and use its members, so they must not run once the object is gone; the
  // destructor calls stop for that reason.
  control_->route("GET", "/discover.json", [this](const httpx::FakeRequest&) {
    std::lock_guard lock(mu_);
    httpx::FakeReply r{.status = status_, .delay = delay_};
    // A redirect overrides the set status and sends no body, but the delay still applies.
    if (!redirect_.empty()) {
      r.status = 302;
      r.headers.push_back({"Location", redirect_});
      return r;
    }
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = discover_body_ ? *discover_body_ : discover_body();
    return r;
  });
  control_->route("GET", "/lineup.json", [this](const httpx::FakeRequest&) {
    // lineup_text takes mu_ itself, so it is called before this handler locks it and not under the
    // lock.
    std::string body = lineup_text();
    std::lock_guard lock(mu_);
    httpx::FakeReply r{.status = lineup_status_, .delay = delay_};
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
  });
  streams_->fallback([this](const httpx::FakeRequest& req) { return stream_reply(req); });
  return ok();
}

Status FakeTuner::make_clips() {
  std::string dir = options_.clip_dir.empty() ? "." : options_.clip_dir;
  // A non-empty clip path also serves as the sign that ffmpeg is there: stream_reply tests these
  // paths before it makes a clip on demand.
  mpeg2_clip_ = dir + "/fake-tuner-mpeg2-1080i.ts";
  h264_clip_ = dir + "/fake-tuner-h264-720p.ts";
  // A keyframe each second in both: players and the live encoder start on one.
  TRY_WRAP(make_clip(options_.ffmpeg, "testsrc2=size=1920x1080:rate=30000/1001",
                     {"-c:v", "mpeg2video", "-b:v",        "8M",   "-maxrate", "8M",  "-bufsize",
                      "4M",   "-flags",     "+ilme+ildct", "-top", "1",        "-g",  "30",
                      "-c:a", "ac3",        "-ac",         "6",    "-b:a",     "384k"},
                     mpeg2_clip_),
           "make the MPEG-2 clip");
  // 60 frames at 60 a second is one keyframe a second, and turning scene cuts off keeps x264 from
  // placing others in between.
  TRY_WRAP(
      make_clip(options_.ffmpeg, "testsrc2=size=1280x720:rate=60",
                {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "2M", "-g", "60", "-keyint_min",
                 "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"},
                h264_clip_),
      "make the H.264 clip");
  // Just the path is set here; make_hdr_clip makes the file.
  hdr_clip_ = dir + "/fake-tuner-h264-hdr10.ts";
  return ok();
}

Status FakeTuner::make_hevc_clip(const std::string& kind) {
  std::lock_guard lock(hdr_mu_);
  // The lock is held through the encoding, so a second stream of the same kind waits and then
  // finds it made. A failed attempt leaves the kind out of the set, and the next stream tries
  // again.
  if (hevc_made_.contains(kind)) return ok();
  // Frames (not field pictures) with 5.1 AC-3, a keyframe each second as
  // the others; "hevc-hdr10" is 10-bit and tagged PQ over BT.2020.
  const bool hdr = kind == "hevc-hdr10";
  std::vector<std::string> codecs{"-c:v", "libx265", "-preset", "ultrafast", "-b:v", "1M"};
  std::string x265 = "log-level=error:keyint=30:min-keyint=30:scenecut=0";
  if (hdr) {
    x265 += ":hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc";
    codecs.insert(codecs.end(), {"-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020",
                                 "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  } else {
    codecs.insert(codecs.end(), {"-pix_fmt", "yuv420p"});
  }
  codecs.insert(codecs.end(), {"-x265-params", x265, "-c:a", "ac3", "-ac", "6", "-b:a", "384k"});
  TRY_WRAP(make_clip(options_.ffmpeg, "testsrc2=size=640x360:rate=30", codecs, hevc_clip(kind)),
           "make the HEVC clip");
  hevc_made_.insert(kind);
  return ok();
}

std::string FakeTuner::hevc_clip(const std::string& kind) const {
  std::string dir = options_.clip_dir.empty() ? "." : options_.clip_dir;
  return dir + "/fake-tuner-" + kind + ".ts";
}

Result<std::string> FakeTuner::made_kind_clip(const std::string& kind) {
  auto codecs = kind_codecs(kind);
  // This check comes before kind becomes part of a file name, so the path is built from words
  // kind_codecs knows.
  if (!codecs) return fail(ErrorKind::NotFound, "the fake makes no channel " + kind);
  std::string dir = options_.clip_dir.empty() ? "." : options_.clip_dir;
  std::string path = dir + "/fake-tuner-" + kind + ".ts";
  // The three on-demand makers share this lock, so one fake encodes one such clip at a time, even
  // for different kinds.
  std::lock_guard lock(hdr_mu_);
  if (kinds_made_.contains(kind)) return path;
  TRY_WRAP(make_clip(options_.ffmpeg, "testsrc2=size=640x360:rate=25", *codecs, path),
           "make the " + kind + " clip");
  kinds_made_.insert(kind);
  return path;
}

Status FakeTuner::make_hdr_clip() {
  // Made on the first stream that needs it, so the fakes of the tests that
  // never tune it start no later.
  std::lock_guard lock(hdr_mu_);
  if (hdr_made_) return ok();
  // A small HDR10 picture (10-bit H.264 tagged PQ over BT.2020) with 5.1
  // AC-3 sound, about 1.5 Mbit/s: a keyframe each second, as the others.
  // H.264 rather than HEVC: ffprobe tells an H.264 picture's scan from its
  // headers, and the live inspection needs the scan to trust the rest.
  TRY_WRAP(make_clip(options_.ffmpeg, "testsrc2=size=640x360:rate=30",
                     {"-c:v",        "libx264",     "-preset",
                      "veryfast",    "-g",          "30",
                      "-keyint_min", "30",          "-sc_threshold",
                      "0",           "-b:v",        "1M",
                      "-pix_fmt",    "yuv420p10le", "-color_primaries",
                      "bt2020",      "-color_trc",  "smpte2084",
                      "-colorspace", "bt2020nc",    "-c:a",
                      "ac3",         "-ac",         "6",
                      "-b:a",        "384k"},
                     hdr_clip_),
           "make the HDR clip");
  // Set after success, so a failed attempt is repeated by the next stream that needs the clip.
  hdr_made_ = true;
  return ok();
}

// Parses the same line a server would be configured with, so tests get entries that went through
// the same checks and rewriting. An address that parse_connect_to refuses gives an empty list
// here, not an error.
std::vector<ConnectToEntry> FakeTuner::connect_to() const {
  auto entries = parse_connect_to(
      connect_to_line().substr(std::string_view("VELLUMCAST_LIVE_TV_CONNECT_TO=").size()));
  return entries.value_or(std::vector<ConnectToEntry>{});
}

std::string FakeTuner::connect_to_line() const {
  std::string a = url_host(options_.address);
  return fmt::format("VELLUMCAST_LIVE_TV_CONNECT_TO={}:80:127.0.0.1:{},{}:5004:127.0.0.1:{}", a,
                     control_->port(), a, streams_->port());
}

// The setters lock mu_ because a server handler may be reading the value at that moment; a reply
// already built keeps the old one.
void FakeTuner::set_device_id(std::string id) {
  std::lock_guard lock(mu_);
  device_id_ = std::move(id);
}
void FakeTuner::set_status(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}
void FakeTuner::set_lineup_status(int status) {
  std::lock_guard lock(mu_);
  lineup_status_ = status;
}
// Applies to /discover.json alone; an empty location turns the redirect off again.
void FakeTuner::set_redirect(std::string location) {
  std::lock_guard lock(mu_);
  redirect_ = std::move(location);
}
// Holds back discovery and lineup replies but not streams.
void FakeTuner::set_delay(Duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
// nullopt brings back the generated body, whereas an empty string is sent as an empty body.
void FakeTuner::set_discover_body(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  discover_body_ = std::move(body);
}
void FakeTuner::set_lineup_body(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  lineup_body_ = std::move(body);
}

// Control requests come first and stream requests after them, so the order is not that of arrival
// across the two servers.
std::vector<httpx::FakeRequest> FakeTuner::requests() const {
  auto out = control_->requests();
  auto more = streams_->requests();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

size_t FakeTuner::request_count() const {
  return control_->request_count() + streams_->request_count();
}

void FakeTuner::stop() {
  // A server is null when listen failed before reaching it, and the destructor still comes through
  // here.
  if (control_) control_->stop();
  if (streams_) streams_->stop();
}

std::string FakeTuner::discover_body() const {
  // Called under mu_.
  std::string base = "http://" + url_host(options_.address);
  boost::json::object o;
  o["FriendlyName"] = "Fake Tuner";
  o["ModelNumber"] = "HDHR5-4US";
  o["FirmwareName"] = "hdhomerun5_atsc";
  o["FirmwareVersion"] = "20250101";
  o["DeviceID"] = device_id_;
  o["DeviceAuth"] = options_.device_auth;
  o["TunerCount"] = options_.tuners;
  // The URLs carry no port, so a client dials port 80 of the pretended address and gets to the
  // control server by way of the connect_to redirect.
  o["BaseURL"] = base;
  o["LineupURL"] = base + "/lineup.json";
  return json::serialize(o);
}

// A body set by a test wins over the lineup file, and the file over the built-in channels. The
// file is read afresh on each call, so an edit shows in the next lineup and in the next stream
// lookup; a file that cannot be opened gives an empty text.
std::string FakeTuner::lineup_text() const {
  {
    std::lock_guard lock(mu_);
    if (lineup_body_) return *lineup_body_;
  }
  if (!options_.lineup_file.empty()) {
    std::ifstream in(options_.lineup_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return replace_all(std::string(kBuiltinLineup), "{host}", url_host(options_.address));
}

// Counts streams that were granted a tuner, so requests refused with 404 or 503 are not in it.
int FakeTuner::streams_of(const std::string& number) const {
  std::lock_guard lock(mu_);
  auto it = streams_of_.find(number);
  return it == streams_of_.end() ? 0 : it->second;
}

// Whatever needs a status code is decided before the reply is returned. Once the stream callback
// runs, the headers are settled and a failure can just end the body.
httpx::FakeReply FakeTuner::stream_reply(const httpx::FakeRequest& req) {
  if (!req.path.starts_with("/auto/v")) return {.status = 404, .body = "not found"};
  // Drops the seven characters of "/auto/v", so "/auto/v5.1" asks for channel "5.1".
  std::string number = req.path.substr(7);
  std::string kind = "mpeg2-1080i";
  std::string file;
  double file_seconds = 0;
  bool listed = false;
  // A lineup that is not a JSON array lists nothing, so each channel then gets a 404. The loop
  // does not stop at a match: among duplicates the later entry's fields override the earlier ones.
  if (auto v = json::parse(lineup_text()); v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      if (!e.is_object()) continue;
      const auto& o = e.as_object();
      auto n = o.find("GuideNumber");
      if (n == o.end() || !n->value().is_string() || n->value().as_string() != number) continue;
      listed = true;
      if (auto s = o.find("FakeStream"); s != o.end() && s->value().is_string())
        kind = std::string(s->value().as_string());
      if (auto f = o.find("FakeFile"); f != o.end() && f->value().is_string())
        file = std::string(f->value().as_string());
      if (auto d = o.find("FakeSeconds"); d != o.end() && d->value().is_number())
        file_seconds = d->value().to_number<double>();
    }
  }
  // These are refused before a tuner is taken. The length of a "file" channel must be positive
  // because the pacing below divides by it. Other unknown kinds are let through and play the
  // default clip.
  if (!listed || (kind.starts_with("kind-") && !kind_codecs(kind)) ||
      (kind == "file" && (file.empty() || file_seconds <= 0)))
    return {.status = 404,
            .headers = {{"X-HDHomeRun-Error", "806 Tune Failed"}},
            .body = "unknown channel"};
  // fetch_add returns the count before the addition: with two tuners and two open streams it gives
  // 2, and the slot is handed back. Adding first keeps two requests at once from both taking the
  // last tuner. From here on the slot is returned by Release in the callback, so a new early
  // return in between would have to return it itself.
  if (open_streams_.fetch_add(1) >= options_.tuners) {
    open_streams_.fetch_sub(1);
    return {.status = 503,
            .headers = {{"X-HDHomeRun-Error", "805 All Tuners In Use"}},
            .body = "All Tuners In Use"};
  }
  // "pause-<a>-<n>": quiet from a to a + n seconds after the channel's
  // first stream.
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::seconds>> pause;
  std::string copy_path;
  {
    std::lock_guard lock(mu_);
    // try_emplace keeps the time of the channel's first stream, so reconnecting does not restart a
    // pause. With "pause-5-3", a client that comes back 6 s after the first start still finds 2 s
    // of quiet.
    const auto first = first_streamed_.try_emplace(number, std::chrono::steady_clock::now());
    // Numbers start at 1, so the second stream of 5.1 is copied to 5.1-2.ts.
    const int k = ++streams_of_[number];
    if (!options_.copy_dir.empty())
      copy_path =
          (std::filesystem::path(options_.copy_dir) / fmt::format("{}-{}.ts", number, k)).string();
    if (kind.starts_with("pause-")) {
      const std::string_view rest = std::string_view(kind).substr(6);
      const auto dash = rest.find('-');
      auto a = parse_int(rest.substr(0, dash));
      auto n = dash == std::string_view::npos ? std::nullopt : parse_int(rest.substr(dash + 1));
      // A malformed pause is ignored and the channel plays the default clip without a gap.
      if (a && n && *a >= 0 && *n > 0)
        pause.emplace(first.first->second + std::chrono::seconds(*a), std::chrono::seconds(*n));
    }
  }
  httpx::FakeReply r;
  r.headers.push_back({"Content-Type", "video/mpeg"});
  // Runs after stream_reply has returned, so it holds copies of the locals and not references.
  r.stream = [this, kind, pause, copy_path, file,
              file_seconds](const std::function<bool(std::string_view)>& send) {
    struct Release {
      std::atomic<int>& n;
      Duration hold;
      ~Release() {
        // The slot is freed on whichever way the callback ends, and the hold keeps the tuner
        // counted as busy for a while after the stream is over.
        if (hold > Duration::zero()) std::this_thread::sleep_for(hold);
        n.fetch_sub(1);
      }
    } release{open_streams_, options_.release_hold};
    std::ofstream copy;
    if (!copy_path.empty()) copy.open(copy_path, std::ios::binary | std::ios::trunc);
    // "mpeg2-joined": tuned in mid-broadcast, 2000 packets after the start.
    size_t skip = kind == "mpeg2-joined" ? 2000 * 188 : 0;
    // Returns false when the stream should end. An empty view carries no data but still goes to
    // send, which is how the quiet phases notice that the client has left. The copy gets what send
    // accepted, without the skipped start, and is flushed at once so it can be read while the
    // stream runs.
    auto write = [&](std::string_view bytes) {
      if (skip > 0 && !bytes.empty()) {
        const size_t n = std::min(skip, bytes.size());
        skip -= n;
        bytes.remove_prefix(n);
        if (bytes.empty()) return true;
      }
      if (!send(bytes)) return false;
      if (copy.is_open() && !bytes.empty()) copy.write(bytes.data(), bytes.size()).flush();
      return true;
    };
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
    if (kind == "file") {
      // The file's own bytes once, each sent no sooner than its share of
      // the file's length has passed, then null packets, as a tuner goes on
      // sending, until the client leaves.
      auto bytes = io::read_file(file);
      if (!bytes) {
        std::fprintf(stderr, "fake tuner: %s\n", bytes.error().message().c_str());
        return;
      }
      const std::string_view all(*bytes);
      size_t sent = 0;
      while (sent < all.size()) {
        const double share = std::chrono::duration<double>(elapsed()).count() / file_seconds;
        // Rounds down to whole packets: for a file of 1,000,000 bytes over 10 s, 100,000 bytes are
        // due after 1 s, which is 531 packets or 99,828 bytes.
        size_t due = std::min(all.size(), static_cast<size_t>(share * all.size()) / 188 * 188);
        // At the end the rounding is dropped, or a tail shorter than a packet would keep the loop
        // from finishing.
        if (share >= 1) due = all.size();
        if (due > sent) {
          if (!write(all.substr(sent, due - sent))) return;
          sent = due;
        } else if (!write(std::string_view())) {
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
      const std::string null = null_packets(1);
      while (write(null)) std::this_thread::sleep_for(100ms);
      return;
    }
    // Any kind without a clip of its own, "stall", "close", "pause-" and "switch-" among them,
    // plays the MPEG-2 clip.
    const std::string* clip = kind == "h264-720p" ? &h264_clip_ : &mpeg2_clip_;
    if (kind == "h264-hdr10" && !hdr_clip_.empty()) {
      if (auto made = make_hdr_clip(); !made) {
        std::fprintf(stderr, "fake tuner: %s\n", made.error().message().c_str());
        return;
      }
      clip = &hdr_clip_;
    }
    // Owns the path that clip may point to, so it must live as long as the loop below; it holds
    // the "kind-" paths as well.
    std::string hevc;
    if (kind.starts_with("kind-") && !h264_clip_.empty()) {
      auto made = made_kind_clip(kind);
      if (!made) {
        std::fprintf(stderr, "fake tuner: %s\n", made.error().message().c_str());
        return;
      }
      hevc = std::move(*made);
      clip = &hevc;
    }
    if ((kind == "hevc" || kind == "hevc-hdr10") && !h264_clip_.empty()) {
      if (auto made = make_hevc_clip(kind); !made) {
        std::fprintf(stderr, "fake tuner: %s\n", made.error().message().c_str());
        return;
      }
      hevc = hevc_clip(kind);
      clip = &hevc;
    }
    // "switch-<a>": the default clip for a seconds, then the H.264 one on
    // the same connection, as when a channel changes its picture format.
    std::optional<std::chrono::seconds> switch_after;
    if (kind.starts_with("switch-"))
      if (auto a = parse_int(std::string_view(kind).substr(7)); a && *a >= 0)
        switch_after = std::chrono::seconds(*a);
    // "stall" goes quiet after 2 s (the connection stays open), "close"
    // ends after 5 s; both send the default clip until then.
    auto cut = [&] {
      if (kind == "close") return elapsed() >= 5s;
      return false;
    };
    auto quiet = [&] {
      if (pause) {
        const auto t = std::chrono::steady_clock::now();
        // The end is exclusive, so sending resumes exactly n seconds after the pause began.
        return t >= pause->first && t < pause->first + pause->second;
      }
      return kind == "stall" && elapsed() >= 2s;
    };
    if (!clip->empty()) {
      for (bool switched = false;;) {
        // Each pass has its own cancel source, so ending one ffmpeg for a switch does not touch
        // the next.
        CancelSource run(Context{});
        // Reading at the native rate and looping without end makes the four-second clip act as a
        // live broadcast, and copying the codecs avoids encoding again.
        auto cmd = ffexec::command(run.context(), options_.ffmpeg,
                                   ffexec::ffmpeg_args({"-re", "-stream_loop", "-1", "-i", *clip,
                                                        "-c", "copy", "-f", "mpegts", "pipe:1"}));
        auto out = cmd->stdout_pipe();
        if (!out || !cmd->start()) return;
        char buf[64 * 1024];
        bool next = false;
        while (!cut()) {
          if (switch_after && !switched && elapsed() >= *switch_after) {
            next = true;
            break;
          }
          if (quiet()) {
            // A stall leaves the loop for good, so ffmpeg can be stopped; the wait at the end then
            // holds the connection open.
            if (!pause) break;
            // A pause: the clip goes on underneath, nothing is sent.
            if (!write(std::string_view())) break;
            // Reading on and dropping the bytes keeps ffmpeg from blocking on a full pipe, so the
            // picture has moved on when the pause ends.
            auto n = (*out)->read(std::span<char>(buf, sizeof buf));
            if (!n || *n == 0) break;
            continue;
          }
          auto n = (*out)->read(std::span<char>(buf, sizeof buf));
          if (!n || *n == 0 || !write(std::string_view(buf, *n))) break;
        }
        // The clip loops forever, so ffmpeg is cancelled before the wait.
        run.cancel();
        (void)cmd->wait();
        if (!next) break;
        switched = true;
        clip = &h264_clip_;
      }
      // Quiet until the client leaves or the fake stops.
      while (quiet() && write(std::string_view())) std::this_thread::sleep_for(100ms);
      return;
    }
    // Synthetic packets, a tenth of a second's worth at a time.
    const int64_t per_tick = options_.synthetic_bitrate / (8 * 188 * 10);
    const std::string piece =
        null_packets(options_.synthetic_bitrate > 0 ? std::max<int64_t>(per_tick, 1) : 70);
    while (!cut()) {
      // "stall", "pause-" and "close" work here too, but "switch-" has no effect without clips.
      if (!write(quiet() ? std::string_view() : std::string_view(piece))) return;
      std::this_thread::sleep_for(100ms);
    }
  };
  return r;
}

}  // namespace vc::tuner
