// vellumcast-fake-mdblist --port N [--key K] [--remaining N] [--missing ID,...]:
// the fake MDBList as a program, for trying the server without an MDBList
// account. Listens on 127.0.0.1, prints its base URL as the first line of
// its output and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"
#include "mdblist/fake_mdblist.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vellumcast-fake-mdblist --port N [--key K] [--remaining N] [--missing ID,...]\n";

int usage_error(std::string_view message) {
  std::fprintf(stderr, "vellumcast-fake-mdblist: %.*s\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  vc::mdblist::FakeMdblist::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    std::string_view name = arg, value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage_error(vc::quote(arg) + " needs a value");
    }
    if (name == "--port") {
      const auto n = vc::parse_int(value);
      if (!n || *n < 0 || *n > 65535) return usage_error("the port is a number from 0 to 65535");
      port = static_cast<uint16_t>(*n);
    } else if (name == "--key") {
      options.key = std::string(value);
    } else if (name == "--remaining") {
      const auto n = vc::parse_int(value);
      if (!n || *n < 0) return usage_error("--remaining is a number of requests");
      options.remaining = *n;
    } else if (name == "--missing") {
      for (const std::string& part : vc::split(value, ',')) {
        if (vc::trim(part).empty()) continue;
        const auto n = vc::parse_int(vc::trim(part));
        if (!n || *n <= 0) return usage_error("--missing lists TMDB ids separated by commas");
        options.missing.insert(*n);
      }
    } else {
      return usage_error(vc::quote(arg) + " is not an option");
    }
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto fake = vc::mdblist::FakeMdblist::listen(port, std::move(options));
  if (!fake) {
    std::fprintf(stderr, "vellumcast-fake-mdblist: %s\n", fake.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*fake)->base_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*fake)->stop();
  return 0;
}
