// A fake network tuner on 127.0.0.1 for the tests of everything that talks
// to tuners, and, as the program vellumcast-fake-tuner, for trying the
// server by hand. It plays a tuner at a private address (192.168.77.2 by
// default) reached through the start-up redirect (tuner/connect_to.h): its
// control port stands for port 80 and its stream port for 5004.
//
// discover.json names the device and its BaseURL and LineupURL on the
// address; lineup.json is built in (5.1 "Fake One", 7.1 "Fake Seven",
// 9.1 "Fake Nine" with DRM 1) or a file's bytes, re-read per request;
// /auto/v<n> streams MPEG-TS in real time. An entry's extra key FakeStream
// chooses its stream: "mpeg2-1080i" (the default), "mpeg2-joined" (the
// same from 2000 packets in, as a tuner that tuned in mid-broadcast
// sends it: the first sequence header comes later), "h264-720p",
// "h264-hdr10" (with FFmpeg: 10-bit H.264 640x360 tagged PQ/BT.2020 with
// 5.1 AC-3, made on its first stream; without, the synthetic packets),
// "hevc" and "hevc-hdr10" (with FFmpeg: 640x360 HEVC frames with 5.1
// AC-3, 8-bit SDR or 10-bit tagged PQ/BT.2020, each made on its first
// stream; without, the synthetic packets), "kind-<picture>-<depth>-<transfer>-<scan>-<sound>"
// (with FFmpeg: a channel of that kind, 640x360 at 25 pictures a second,
// made on its first stream: picture "h264", "hevc" or "mpeg2" (8-bit only),
// depth "8" or "10", transfer "bt709", "smpte170m", "pq", "hlg" or "none"
// (untagged), scan "p" or "i" (top field first), sound "aac" and "mp2"
// stereo, "ac3" and "eac3" 5.1; a kind it cannot make is refused 404), "stall"
// (silent after 2 s), "close" (ended after 5 s), "pause-<a>-<n>" (silent
// for n seconds once, a seconds after the fake first streamed that
// channel; the connection stays open) or "switch-<a>" (with FFmpeg: the
// H.264 clip after a seconds of the default one, on the same connection) or "file" (the
// entry's "FakeFile", a transport stream, sent once as it is, paced over its "FakeSeconds" as a
// broadcast comes, then null packets until the client leaves). With a copy folder every
// stream's bytes are also written there, as "<number>-<k>.ts" for the channel's k-th stream from 1,
// to compare with what a client kept. More streams than tuners get 503 with "X-HDHomeRun-Error: 805
// All Tuners In Use".
//
//   tuner::FakeTuner fake;  // synthetic packets, no FFmpeg
//   auto transport = tuner::make_transport({.connect_to = tuner::connect_to(fake.connect_to())});
//   auto c = tuner::Client::New(fake.address(), transport);
//   fake.set_discover_status(500);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "httpx/fake_server.h"
#include "tuner/connect_to.h"

namespace vc::tuner {

struct FakeTunerOptions {
  std::string address = "192.168.77.2";
  uint16_t port = 0;         // control port (0: any free one)
  uint16_t stream_port = 0;  // stream port (0: any free one)
  std::string device_id = "1234ABCD";
  int tuners = 2;
  std::string lineup_file;  // empty: the built-in lineup
  // FFmpeg, to make real clips at start and loop them per stream; empty:
  // streams are synthetic MPEG-TS null packets at a fixed pace.
  std::string ffmpeg;
  std::string clip_dir;  // where the clips are made (with ffmpeg)
  std::string device_auth = "fake-device-auth";
  std::string copy_dir;  // empty: streams are not copied
  // The synthetic streams' pace in bits per second (0: about 1 Mbit/s).
  int64_t synthetic_bitrate = 0;
  // How long a stream the client has left still holds its tuner, as a
  // device that notices the close a moment later does.
  Duration release_hold{0};
};

class FakeTuner {
 public:
  // Listens at once; a failure aborts the test program.
  FakeTuner();
  static Result<std::unique_ptr<FakeTuner>> start(FakeTunerOptions options);
  ~FakeTuner();
  FakeTuner(const FakeTuner&) = delete;
  FakeTuner& operator=(const FakeTuner&) = delete;

  const std::string& address() const { return options_.address; }
  uint16_t port() const { return control_->port(); }
  uint16_t stream_port() const { return streams_->port(); }
  // The redirect of the address's ports 80 and 5004 to this fake.
  std::vector<ConnectToEntry> connect_to() const;
  // "VELLUMCAST_LIVE_TV_CONNECT_TO=<address>:80:127.0.0.1:N,<address>:5004:127.0.0.1:M"
  std::string connect_to_line() const;

  // Knobs of discover.json and lineup.json (both answer with them).
  void set_device_id(std::string id);
  void set_status(int status);                              // of discover.json
  void set_lineup_status(int status);                       // of lineup.json
  void set_redirect(std::string location);                  // discover.json answers 302 there
  void set_delay(Duration delay);                           // before every control answer
  void set_discover_body(std::optional<std::string> body);  // replaces the built one
  void set_lineup_body(std::optional<std::string> body);    // replaces the lineup

  // Every control and stream request seen so far.
  std::vector<httpx::FakeRequest> requests() const;
  size_t request_count() const;
  int streams_open() const { return open_streams_.load(); }
  // How many streams of a channel number were opened so far.
  int streams_of(const std::string& number) const;

  void stop();

 private:
  explicit FakeTuner(FakeTunerOptions options);
  Status listen();
  Status make_clips();
  Status make_hdr_clip();
  // "hevc" or "hevc-hdr10": made on its first stream.
  Status make_hevc_clip(const std::string& kind);
  std::string hevc_clip(const std::string& kind) const;
  // A "kind-..." channel's clip, made on its first stream.
  Result<std::string> made_kind_clip(const std::string& kind);
  std::string discover_body() const;
  std::string lineup_text() const;
  httpx::FakeReply stream_reply(const httpx::FakeRequest& req);

  FakeTunerOptions options_;
  std::unique_ptr<httpx::FakeServer> control_;
  std::unique_ptr<httpx::FakeServer> streams_;
  mutable std::mutex mu_;
  std::string device_id_;                     // guarded by mu_
  int status_ = 200;                          // guarded by mu_
  int lineup_status_ = 200;                   // guarded by mu_
  std::string redirect_;                      // guarded by mu_
  Duration delay_{0};                         // guarded by mu_
  std::optional<std::string> discover_body_;  // guarded by mu_
  std::optional<std::string> lineup_body_;    // guarded by mu_
  std::atomic<int> open_streams_{0};
  // Per channel number: when it was first streamed and how many streams it had.
  std::map<std::string, std::chrono::steady_clock::time_point> first_streamed_;  // guarded by mu_
  std::map<std::string, int> streams_of_;                                        // guarded by mu_
  std::string mpeg2_clip_, h264_clip_;  // made once at start, with ffmpeg
  std::string hdr_clip_;                // named at start, made on first use
  std::mutex hdr_mu_;
  bool hdr_made_ = false;                          // guarded by hdr_mu_
  std::set<std::string, std::less<>> hevc_made_;   // guarded by hdr_mu_
  std::set<std::string, std::less<>> kinds_made_;  // guarded by hdr_mu_
};

}  // namespace vc::tuner
