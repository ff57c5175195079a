#include "testing/testing.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/path.h"

namespace vc::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vc-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return path::join(path_, name);
}

Time FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(steady_offset_));
}

bool FakeClock::sleep(const Context& ctx, Duration d) {
  if (ctx.done()) return false;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ = now_.add(d);
  steady_offset_ += d;
  return true;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.add(d);
  steady_offset_ += d;
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::string source_dir() {
  const char* dir = std::getenv("VC_SOURCE_DIR");
  return dir ? dir : VC_SOURCE_DIR_DEFAULT;
}

}  // namespace vc::testing
