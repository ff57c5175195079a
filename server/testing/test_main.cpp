// The main of every test program. In-process code logs through the default
// logger; at info level a route test prints a line per request, which buries
// a failure's own message in the run's output. Warnings and errors still
// show: they are what explains a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/io.h"
#include "base/log.h"
#include "base/log_handlers.h"

int main(int argc, char** argv) {
  // A test program takes flags only. The code under test runs its own
  // program for some commands (the server's GPU adapter inventory runs
  // "<program> gpu-adapters"); a test program started so would otherwise
  // run every one of its tests again, in a child that is killed when its
  // parent ends, leaving the folders it made.
  if (argc > 1 && argv[1][0] != '-') {
    std::fprintf(stderr, "%s: a test program runs no command (%s)\n", argv[0], argv[1]);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  vc::log::set_default(vc::log::Logger(std::make_shared<vc::log::LineHandler>(
      vc::log::Format::Text, static_cast<int>(vc::log::Level::Warn),
      std::make_shared<vc::io::FdWriter>(vc::io::Fd(::dup(2))))));
  return RUN_ALL_TESTS();
}
