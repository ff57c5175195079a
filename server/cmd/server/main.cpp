#include <unistd.h>

#include <string>
#include <vector>

#include "base/log_handlers.h"
#include "cmd/server/commands.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  vc::platform::tune_allocator();
  // Made before any command runs: the service host and the listener share it.
  vc::cmd::ProcessValues process;
  std::vector<std::string> args(argv + 1, argv + argc);
  vc::io::FdWriter out(vc::io::Fd(dup(1)));
  vc::io::FdWriter err(vc::io::Fd(dup(2)));
  auto st = vc::cmd::run(args, {out, err}, process);
  // The log's last lines are out before anything else is said.
  vc::log::flush_all();
  if (!st) {
    (void)err.write("error: " + st.error().message() + "\n");
    return vc::cmd::exit_status(st.error());
  }
  return 0;
}
