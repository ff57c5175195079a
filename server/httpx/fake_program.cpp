/*
 * Runs a fake service from the command line: the constructor blocks the stop signals, port_only
 * turns the arguments into a port or an exit code, and serve holds the calling thread until one of
 * those signals comes. The methods that print also return the exit code, so main can return their
 * result directly.
 */
#include "httpx/fake_program.h"

#include <pthread.h>

#include <cstdio>

#include "base/text.h"

namespace vc::httpx {

FakeProgram::FakeProgram(std::string_view name, std::string_view usage)
    : name_(name), usage_(usage) {
  sigemptyset(&stop_signals_);
  sigaddset(&stop_signals_, SIGTERM);
  sigaddset(&stop_signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);
}

int FakeProgram::help() const {
  std::fputs(usage_.c_str(), stdout);
  return 0;
}

int FakeProgram::usage_error(std::string_view message) const {
  // A string_view need not end in a null byte, so the message is printed by its length.
  std::fprintf(stderr, "%s: %.*s\n%s", name_.c_str(), static_cast<int>(message.size()),
               message.data(), usage_.c_str());
  return 2;
}

int FakeProgram::failed(const Error& err) const {
  std::fprintf(stderr, "%s: %s\n", name_.c_str(), err.message().c_str());
  return 1;
}

int FakeProgram::serve(const std::string& base_url, const std::function<void()>& stop) const {
  std::printf("%s\n", base_url.c_str());
  // Output to a pipe is buffered; without the flush a reader would not get the URL while the
  // server runs.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals_, &sig);
  stop();
  return 0;
}

std::optional<int> FakeProgram::port_only(int argc, char** argv, uint16_t& port) const {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else if (arg == "-h" || arg == "--help") {
      return help();
    } else {
      return usage_error(quote(arg) + " is not an option");
    }
    const auto p = FakeProgram::port(value);
    if (!p) return usage_error("the port is a number from 0 to 65535");
    port = *p;
  }
  return std::nullopt;
}

std::optional<uint16_t> FakeProgram::port(std::string_view value) {
  const auto n = parse_int(value);
  // The range is checked before the cast, which would turn 65536 into 0.
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

}  // namespace vc::httpx
