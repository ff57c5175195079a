// A scripted stand-in for the server, for the tray's controller tests. It
// listens on 127.0.0.1:$VELLUMCAST_PORT and answers /api/playback/local as
// $VC_TRAY_CHILD_MODE says, writes "child <pid> port <port>" to its output,
// and ends when its input ends (unless deaf).
//
//   ok (default) | setup | plays: a good status (setup: needs setting up;
//   plays: one play and one transcode); 503; noversion: no version;
//   exit: ends at once with status 3; deaf: ok, but blind to its input's
//   end (it runs until killed); okonce: ok for one answer, then ends with
//   status 5. A comma list names the mode of each start in turn (counted in
//   child-starts in the working folder), the last one repeating.
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "httpx/fake_server.h"

int main() {
  const char* mode_env = std::getenv("VC_TRAY_CHILD_MODE");
  std::vector<std::string> modes;
  {
    std::string all = mode_env != nullptr ? mode_env : "ok";
    for (size_t at = 0;;) {
      const size_t comma = all.find(',', at);
      modes.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  int starts = 0;
  std::ifstream("child-starts") >> starts;
  std::ofstream("child-starts", std::ios::trunc) << starts + 1;
  const std::string mode = modes[std::min<size_t>(starts, modes.size() - 1)];
  const char* port_env = std::getenv("VELLUMCAST_PORT");
  const int port = port_env != nullptr ? std::atoi(port_env) : 0;
  std::printf("child %d port %d\n", static_cast<int>(::getpid()), port);
  std::fflush(stdout);
  if (mode == "exit") return 3;

  auto srv = vc::httpx::FakeServer::listen(static_cast<uint16_t>(port));
  if (!srv) {
    std::fprintf(stderr, "listen: %s\n", srv.error().message().c_str());
    return 1;
  }
  std::string body = R"({"version":"t1","setupRequired":false,"setupIncomplete":false,)"
                     R"("sessions":[],"plays":[]})";
  int status = 200;
  if (mode == "setup")
    body = R"({"version":"t1","setupRequired":true,"setupIncomplete":true,"sessions":[],)"
           R"("plays":[]})";
  if (mode == "plays")
    body = R"({"version":"t1","setupRequired":false,"setupIncomplete":false,)"
           R"("sessions":[{"id":"s","encoder":"libx264"}],)"
           R"("plays":[{"id":"p","user":"ada","title":"Dune","mode":"transcode",)"
           R"("state":"playing"}]})";
  if (mode == "503") status = 503;
  if (mode == "noversion") body = R"({"setupRequired":false})";
  if (mode == "okonce") {
    (*srv)->route("GET", "/api/playback/local", [body](const vc::httpx::FakeRequest&) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fflush(stdout);
        ::_exit(5);
      }).detach();
      return vc::httpx::FakeReply{.status = 200, .body = body};
    });
  } else {
    (*srv)->route("GET", "/api/playback/local", [status, body](const vc::httpx::FakeRequest&) {
      std::printf("answered %d\n", status);
      std::fflush(stdout);
      return vc::httpx::FakeReply{.status = status, .body = body};
    });
  }

  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (mode != "deaf") break;
    ::pause();
  }
  std::printf("child %d input ended\n", static_cast<int>(::getpid()));
  return 0;
}
