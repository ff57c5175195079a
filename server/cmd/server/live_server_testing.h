// The server through its own start-up phases over the fake tuner at
// 192.168.77.2 (real FFmpeg clips, a lineup of the test's), the owner
// signed in as a device and the tuner added: the live TV tests that go
// through the server's API. A test calls start_server in its SetUp.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/testing_http.h"
#include "auth/service.h"
#include "base/io.h"
#include "cmd/server/phases.h"
#include "cmd/server/services.h"
#include "probe/probe.h"
#include "testing/testing.h"
#include "tuner/client.h"
#include "tuner/fake_tuner.h"

namespace vc::cmd::testing {

class LiveServerTest : public ::testing::Test {
 protected:
  using Sent = api::testing::Sent;

  // How long a start may take here, and the ten-second waits for a start
  // to settle that cover it.
  static constexpr Duration kBusyStart = std::chrono::minutes(3);
  static constexpr int kSettleWaits = 20;

  // A lineup entry of the fake tuner: the channel number and its stream.
  static std::string entry(std::string_view number, std::string_view stream) {
    return fmt::format(
        R"({{"GuideNumber":"{}","GuideName":"Fake {}","URL":"http://192.168.77.2:5004/auto/v{}","FakeStream":"{}"}})",
        number, number, number, stream);
  }
  static std::string field(const Sent& s, std::string_view key) {
    const json::value j = s.json();
    if (!j.is_object() || !j.as_object().contains(key)) return "";
    const auto& v = j.at(key);
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  }

  // The fake with the entries as its lineup, then the server with the
  // extra environment; `channels_` holds the lineup's ids by number and
  // `token_` the owner's sign-in.
  void start_server(tuner::FakeTunerOptions o, const std::vector<std::string>& entries,
                    const std::map<std::string, std::string, std::less<>>& env = {}) {
    o.ffmpeg = "ffmpeg";
    o.clip_dir = clips_.path();
    auto fake = tuner::FakeTuner::start(o);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    std::string lineup;
    for (const auto& e : entries) lineup += (lineup.empty() ? "[" : ",") + e;
    fake_->set_lineup_body(lineup + "]");
    const std::string line = fake_->connect_to_line();
    std::map<std::string, std::string, std::less<>> vars{
        {"VELLUMCAST_DATA_DIR", dir_.file("data")},
        {"VELLUMCAST_HOST", "127.0.0.1"},
        {"VELLUMCAST_LIVE_TV_CONNECT_TO", line.substr(line.find('=') + 1)}};
    for (const auto& [k, v] : env) vars[k] = v;
    ASSERT_TRUE(configure(s_, config::map_env(vars)));
    // These tests judge what a session plays, not how fast it starts: on a
    // machine busy with other work a converted start can take longer than a
    // viewer's 20 s, and FFprobe's look at a channel longer than its 3 s.
    s_.cfg.live_tv.start_deadline = kBusyStart;
    s_.cfg.live_tv.stall_limit = kBusyStart;
    s_.cfg.live_tv.inspect_budget = kBusyStart;
    auto stored = open_storage(s_, root_.context(), cleanups_, "");
    ASSERT_TRUE(stored) << stored.error().message();
    auto built = build_services(s_, root_.context());
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(build_areas(s_));

    auto owner = s_.auth->create_user(ctx_, "owner", "correct horse battery", true);
    ASSERT_TRUE(owner.has_value());
    owner_ = owner->id;
    token_ = sign_in("owner-device");

    Sent added =
        send("POST", "/api/settings/live-tv/sources", R"({"address":"192.168.77.2","name":"Den"})");
    ASSERT_EQ(added.status, 200) << added.body;
    Sent channels = send("GET", "/api/live-tv/channels");
    ASSERT_EQ(channels.status, 200) << channels.body;
    const json::value listed = channels.json();
    for (const auto& c : listed.at("items").as_array())
      channels_[std::string(c.at("number").as_string())] = std::string(c.at("id").as_string());
    ASSERT_EQ(channels_.size(), entries.size()) << channels.body;
  }
  void TearDown() override {
    for (const auto& id : started_) send("DELETE", "/api/live-tv/sessions/" + id);
    stop_workers(s_, std::chrono::seconds(30));
    root_.cancel();
    tuner::set_package_transport(nullptr);
  }

  // Another device sign-in of the owner: its token.
  std::string sign_in(const std::string& device) {
    auto grant =
        s_.auth->create_session(ctx_, owner_, auth::Client{.kind = "device", .device_key = device});
    EXPECT_TRUE(grant.has_value());
    return grant ? grant->token : std::string();
  }
  // A call of the API as the sign-in (the owner's first when empty).
  Sent send(std::string method, std::string target, std::string body = "",
            const std::string& token = "") {
    api::testing::TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers.push_back({"Authorization", "Bearer " + (token.empty() ? token_ : token)});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return api::testing::run(s_.frame->router->handler(), r);
  }

  // A live session's view once it no longer starts (the start deadline
  // ends every start within kBusyStart).
  Sent settled(const std::string& id, const std::string& token = "") {
    Sent s = send("GET", "/api/live-tv/sessions/" + id, "", token);
    for (int i = 0; i < kSettleWaits && field(s, "state") == "starting"; ++i) {
      // As a player does while it waits: a start longer than the lease
      // would otherwise end for want of a viewer.
      send("PUT", "/api/live-tv/sessions/" + id, R"({"paused":false})", token);
      s = send("GET", "/api/live-tv/sessions/" + id + "?waitMs=10000", "", token);
    }
    return s;
  }

  // A start of the channel at quality 1080 with the start's further members
  // (`,"profile":{...}` or nothing): the session's view once it no longer
  // starts. Every session started so is stopped at the end.
  Sent live(std::string_view number, std::string_view request, std::string_view more) {
    Sent started = send("POST", "/api/live-tv/sessions",
                        fmt::format(R"({{"channelId":"{}","requestId":"{}","quality":"1080"{}}})",
                                    channels_.at(std::string(number)), request, more));
    if (started.status != 200) return started;
    started_.push_back(field(started, "id"));
    return settled(started_.back());
  }

  // An FFmpeg for the server that keeps each run's arguments (one file a
  // run, for live_run) and then runs the real one; `before` is shell run
  // first (it may answer and exit, as one whose filter list lacks zscale).
  std::string recording_ffmpeg(const std::string& before = "") {
    runs_ = dir_.file("runs");
    std::filesystem::create_directories(runs_);
    const std::string wrapper = dir_.file("ffmpeg");
    EXPECT_TRUE(io::write_file_atomic(wrapper,
                                      "#!/bin/sh\nf=\"" + runs_ +
                                          "/$$\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done "
                                          "> \"$f\"\n" +
                                          before + "exec ffmpeg \"$@\"\n",
                                      0755));
    return wrapper;
  }
  // The arguments of the run that writes the session's playlist.
  std::vector<std::string> live_run(const std::string& id) const {
    for (const auto& e : std::filesystem::directory_iterator(runs_)) {
      std::ifstream in(e.path());
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      if (std::any_of(args.begin(), args.end(),
                      [&](const std::string& a) { return a.ends_with(id + "/live.m3u8"); }))
        return args;
    }
    return {};
  }
  static std::string after(const std::vector<std::string>& args, std::string_view flag) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1];
    return "";
  }

  // The first segment the session's playlist serves, written to `path`; the
  // playlist is awaited until it names one. False (with the failure noted)
  // when none came.
  bool fetch_first_segment(const Sent& session, const std::string& path) {
    const std::string url = field(session, "url");
    const std::string base = url.substr(0, url.rfind('/') + 1);
    std::string name;
    vc::testing::eventually(
        [&] {
          Sent playlist = send("GET", url);
          if (playlist.status != 200) return false;
          std::istringstream lines(playlist.body);
          for (std::string line; std::getline(lines, line);)
            if (!line.empty() && !line.starts_with("#")) {
              name = line;
              return true;
            }
          return false;
        },
        std::chrono::seconds(30));
    EXPECT_FALSE(name.empty()) << "the playlist named no segment";
    if (name.empty()) return false;
    Sent segment = send("GET", name.starts_with("/") ? name : base + name);
    EXPECT_EQ(segment.status, 200) << segment.body.substr(0, 200);
    if (segment.status != 200) return false;
    std::ofstream(path, std::ios::binary) << segment.body;
    return true;
  }
  // The first segment the session serves, as probed.
  std::optional<probe::MediaInfo> first_segment(const Sent& session) {
    const std::string path = dir_.file("segment.ts");
    if (!fetch_first_segment(session, path)) return std::nullopt;
    probe::Prober prober;
    auto info = prober.probe(ctx_, path);
    EXPECT_TRUE(info.has_value()) << info.error().message();
    if (!info) return std::nullopt;
    return *info;
  }

  vc::testing::TempDir dir_, clips_;
  std::string runs_;  // by recording_ffmpeg
  Context ctx_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  CancelSource root_{Context{}};
  Services s_;
  // Declared after the services: the workers stop and the database closes
  // before the services go.
  Cleanups cleanups_;
  int64_t owner_ = 0;
  std::string token_;
  std::map<std::string, std::string> channels_;
  std::vector<std::string> started_;  // by live()
};

}  // namespace vc::cmd::testing
