// vellumcast-fake-apps --app radarr|sonarr|seerr [--port N] [--key K]
// [--version V] [--root PATH] [--queue N] [--slow-ms N] [--empty]: one media
// app faked on 127.0.0.1, for trying the server by hand (--slow-ms: every
// answer of the API that long late). Prints its address first and serves
// until SIGTERM or SIGINT.
#include <charconv>
#include <string>
#include <string_view>

#include "apps/fake_apps.h"
#include "httpx/fake_program.h"

// Turns the arguments into one FakeAppsOptions, starts the fake with it and hands serve the
// address and a callback that stops it. An argument error returns through usage_error before
// anything listens, and a failed listen returns through failed. The port stays 0 unless given,
// which lets the system choose one.
int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program(
      "vellumcast-fake-apps",
      "usage: vellumcast-fake-apps --app radarr|sonarr|seerr [--port N] [--key K] [--version V]\n"
      "                            [--root PATH] [--queue N] [--slow-ms N] [--empty]\n");
  vc::apps::FakeAppsOptions options;
  // The struct defaults to "radarr", so without this a forgotten --app would start a Radarr
  // instead of failing the check after the loop.
  options.app.clear();
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return program.help();
    if (arg == "--empty") {
      options.empty = true;
      continue;
    }
    std::string_view name = arg;
    std::string value;
    // "--port=80" is cut at the first '=', so a key may hold further ones; "--port 80" takes the
    // next argument and steps over it. Names are checked only afterwards, so an unknown option in
    // last place is reported as lacking a value.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return program.usage_error(std::string(arg) + " needs a value");
    }
    if (name == "--app") {
      options.app = value;
    } else if (name == "--port") {
      auto p = vc::httpx::FakeProgram::port(value);
      if (!p) return program.usage_error("--port must be a number from 0 to 65535");
      port = *p;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--version") {
      options.version = value;
    } else if (name == "--root") {
      options.root = value;
    } else if (name == "--queue") {
      int64_t n = -1;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character it can't use, so the end pointer is compared too:
      // "12x" yields 12 but is refused. Empty and overflowing values set ec.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || n < 0)
        return program.usage_error("--queue must be a count");
      options.queue = n;
    } else if (name == "--slow-ms") {
      int64_t ms = -1;
      auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || ms < 0)
        return program.usage_error("--slow-ms must be a count of milliseconds");
      options.slow = std::chrono::milliseconds(ms);
    } else {
      return program.usage_error("unknown option " + std::string(name));
    }
  }
  if (options.app != "radarr" && options.app != "sonarr" && options.app != "seerr")
    return program.usage_error("--app must be radarr, sonarr or seerr");
  auto fake = vc::apps::FakeApps::listen(port, std::move(options));
  if (!fake) return program.failed(fake.error());
  return program.serve((*fake)->base_url(), [&] { (*fake)->stop(); });
}
