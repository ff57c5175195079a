// vellumcast-fake-tuner: the fake network tuner as a program, for trying the
// server by hand. Prints the start-up redirect the server needs first
// (export it, then start the server), then runs until SIGTERM or SIGINT.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"
#include "httpx/fake_program.h"
#include "tuner/client.h"
#include "tuner/fake_tuner.h"

int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program(
      "vellumcast-fake-tuner",
      "usage: vellumcast-fake-tuner [--address 192.168.77.2] [--port N] [--stream-port M]\n"
      "                             [--device-id 1234ABCD] [--tuners 2] [--lineup FILE]\n"
      "                             [--copy-dir DIR] [--release-hold-ms 500]\n");
  vc::tuner::FakeTunerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return program.help();
    std::string value;
    std::string_view name = arg;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else {
      if (i + 1 >= argc) return program.usage_error(std::string(arg) + " needs a value");
      value = argv[++i];
    }
    if (name == "--address") {
      if (!vc::tuner::device_address(value))
        return program.usage_error("--address must be a private IP address");
      o.address = value;
    } else if (name == "--port" || name == "--stream-port") {
      auto p = vc::httpx::FakeProgram::port(value);
      if (!p) return program.usage_error(std::string(name) + " must be a port");
      (name == "--port" ? o.port : o.stream_port) = *p;
    } else if (name == "--device-id") {
      o.device_id = value;
    } else if (name == "--tuners") {
      auto n = vc::parse_int(value);
      if (!n || *n < 1 || *n > 32) return program.usage_error("--tuners must be 1 to 32");
      o.tuners = static_cast<int>(*n);
    } else if (name == "--lineup") {
      o.lineup_file = value;
    } else if (name == "--copy-dir") {
      if (!std::filesystem::is_directory(value))
        return program.usage_error("--copy-dir must be an existing folder");
      o.copy_dir = value;
    } else if (name == "--release-hold-ms") {
      auto n = vc::parse_int(value);
      if (!n || *n < 0 || *n > 60'000)
        return program.usage_error("--release-hold-ms must be 0 to 60000");
      o.release_hold = std::chrono::milliseconds(*n);
    } else {
      return program.usage_error("unknown option " + std::string(arg));
    }
  }
  // Real clips when FFmpeg is at hand, made once in a folder of their own.
  o.ffmpeg = "ffmpeg";
  if (const char* env = std::getenv("VELLUMCAST_FFMPEG"); env != nullptr && *env != '\0')
    o.ffmpeg = env;
  char dir[] = "/tmp/vellumcast-fake-tuner-XXXXXX";
  if (mkdtemp(dir) != nullptr) o.clip_dir = dir;
  auto fake = vc::tuner::FakeTuner::start(o);
  if (!fake) {
    // Without FFmpeg the streams are synthetic packets.
    o.ffmpeg.clear();
    fake = vc::tuner::FakeTuner::start(o);
  }
  if (!fake) {
    if (!o.clip_dir.empty()) std::filesystem::remove_all(o.clip_dir);
    return program.failed(fake.error());
  }
  const int code = program.serve((*fake)->connect_to_line(), [&] { (*fake)->stop(); });
  // The clips go with the program.
  if (!o.clip_dir.empty()) std::filesystem::remove_all(o.clip_dir);
  return code;
}
