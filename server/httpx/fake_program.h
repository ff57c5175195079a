// The fake services as programs, for trying the server by hand without the
// real service: the stop signals blocked before any thread starts, messages
// under the program's name, the base URL as the first line of output, then a
// wait for SIGTERM or SIGINT.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::httpx {

class FakeProgram {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, so every thread started
  // after it inherits the mask: make it first thing in main.
  FakeProgram(std::string_view name, std::string_view usage);

  // The usage on standard output (for --help); 0.
  int help() const;
  // "<name>: <message>" and the usage on standard error; 2.
  int usage_error(std::string_view message) const;
  // A failed start on standard error; 1.
  int failed(const Error& err) const;
  // Prints base_url, waits for a stop signal, then calls stop; 0.
  int serve(const std::string& base_url, const std::function<void()>& stop) const;

  // Reads the arguments of a program whose one option is [--port N] (or
  // --port=N, -h, --help) into port; an exit code when main should return
  // at once.
  std::optional<int> port_only(int argc, char** argv, uint16_t& port) const;

  // A port from 0 to 65535 (0: any free one).
  static std::optional<uint16_t> port(std::string_view value);

 private:
  std::string name_;
  std::string usage_;
  sigset_t stop_signals_{};
};

}  // namespace vc::httpx
