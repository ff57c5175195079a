#include "cmd/server/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/io.h"
#include "base/text.h"

namespace vc::cmd {
namespace {

struct Ran {
  Status status;
  std::string out;
};

Ran run_args(std::vector<std::string> args) {
  io::StringWriter out, err;
  auto st = run(args, {out, err});
  return {std::move(st), out.str()};
}

TEST(Commands, VersionPrintsTheVersionAndALineBreak) {
  auto r = run_args({"version", "extra"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "v3.2.1\n");
}

TEST(Commands, UnknownCommandsAreCaseSensitiveAndQuoted) {
  for (const char* name : {"Serve", "SERVE", "--help", "ver\"sion"}) {
    SCOPED_TRACE(name);
    auto r = run_args({name});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(),
              "unknown command " + quote(name) +
                  " (expected serve, backup, openapi, probe-transcoder, gpu-adapters, folders or "
                  "version)");
  }
}

TEST(Commands, ProgramPrintsErrorsAndExitsOne) {
  const std::string bin = VC_SERVER_BIN;
  EXPECT_EQ(std::system((bin + " Serve 2>/dev/null").c_str()) >> 8, 1);
  EXPECT_EQ(std::system((bin + " version >/dev/null").c_str()) >> 8, 0);
}

}  // namespace
}  // namespace vc::cmd
