/*
 * Drives the poller with a fake clock and real files in a temporary directory, so a 120 s deadline
 * passes without waiting. The callback turns each requested path into text, which the tests
 * compare with the number of paths still waiting.
 */
#include "integrations/rescans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "testing/testing.h"

namespace vc::integrations {
namespace {

namespace fs = std::filesystem;

class Rescans : public ::testing::Test {
 protected:
  std::string made(std::string_view name) {
    const std::string p = dir_.file(name);
    std::ofstream(p) << "x";
    return p;
  }
  // What the scanner was asked, as "library: paths".
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  vc::testing::TempDir dir_;
  vc::testing::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  // Declared last because it holds a reference to clock_ and its callback uses mu_ and asked_:
  // members are built in this order and destroyed in reverse.
  RescanPoller poller_{
      clock_, [this](int64_t lib, std::vector<std::string> paths) {
        std::lock_guard lock(mu_);
        for (auto& p : paths)
          asked_.push_back(fmt::format("{}: {}", lib, fs::path(p).filename().string()));
      }};
};

TEST_F(Rescans, EachPathIsAskedForOnceGoneOrAtTheDeadline) {
  const std::string at_once = dir_.file("gone-at-once.mkv");  // never made
  const std::string later = made("gone-later.mkv");
  const std::string stays = made("never-gone.mkv");
  const std::string outside = "/elsewhere/x.mkv";
  // Six entries leave three: the repeat, the outside path and the empty one are skipped. One of
  // the three is already gone and two wait.
  poller_.rescan_when_gone(3, {dir_.path()}, {at_once, later, stays, later, outside, ""});
  EXPECT_EQ(asked(), (std::vector<std::string>{"3: gone-at-once.mkv"})) << "checked at once";
  EXPECT_EQ(poller_.waiting(), 2u) << "the outside path and the repeat are never kept";

  clock_.advance(std::chrono::seconds(1));
  poller_.tick();
  EXPECT_EQ(asked().size(), 1u);
  fs::remove(later);
  clock_.advance(std::chrono::seconds(2));
  poller_.tick();
  EXPECT_EQ(asked(), (std::vector<std::string>{"3: gone-at-once.mkv", "3: gone-later.mkv"}));

  // 1 s and 2 s have passed, so 116 s more makes 119 s. The deadline test is now >= deadline, so
  // the next second, exactly 120 s, releases the path.
  clock_.advance(std::chrono::seconds(116));
  poller_.tick();
  EXPECT_EQ(poller_.waiting(), 1u) << "119 s: not yet";
  clock_.advance(std::chrono::seconds(1));
  poller_.tick();
  EXPECT_EQ(asked().back(), "3: never-gone.mkv") << "asked for anyway at 120 s";
  EXPECT_EQ(poller_.waiting(), 0u);
}

TEST_F(Rescans, ALinkIsGoneOnlyWhenTheLinkItselfIs) {
  const std::string target = made("target.mkv");
  const std::string link = dir_.file("link.mkv");
  fs::create_symlink(dir_.file("missing.mkv"), link);  // dangling: the link is still there
  EXPECT_FALSE(gone(link));
  EXPECT_FALSE(gone(target));
  EXPECT_TRUE(gone(dir_.file("missing.mkv")));
}

TEST_F(Rescans, NothingIsAskedForAfterTheContextEnds) {
  const std::string stays = made("stays.mkv");
  poller_.rescan_when_gone(1, {dir_.path()}, {stays});
  CancelSource src(Context::background());
  src.cancel();
  poller_.run(src.context());
  EXPECT_EQ(poller_.waiting(), 0u);
  // Well past the deadline, so a path that had survived run would be asked for by this tick.
  clock_.advance(std::chrono::seconds(200));
  poller_.tick();
  EXPECT_TRUE(asked().empty());
}

}  // namespace
}  // namespace vc::integrations
