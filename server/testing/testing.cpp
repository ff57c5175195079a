#include "testing/testing.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/path.h"

namespace vc::testing {
namespace {

// Folders of TempDirs that are never destroyed (made once for a whole test
// program on purpose) are removed when the program ends: this is made
// before the first TempDir, so it goes after every static one. A forked
// child that exits leaves its parent's folders alone.
class Leftovers {
 public:
  void add(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.insert(path);
  }
  void erase(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }
  ~Leftovers() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    for (const auto& p : paths_) std::filesystem::remove_all(p, ec);
  }

 private:
  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::set<std::string> paths_;  // guarded by mu_
};

Leftovers& leftovers() {
  static Leftovers l;
  return l;
}

}  // namespace

TempDir::TempDir() {
  Leftovers& left = leftovers();
  std::string tmpl = (std::filesystem::temp_directory_path() / "vc-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  left.add(path_);
}

TempDir::~TempDir() {
  leftovers().erase(path_);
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

Time SteppingClock::now() {
  return system_clock().now();
}

std::chrono::steady_clock::time_point SteppingClock::steady_now() {
  std::lock_guard lock(mu_);
  steady_ += step_;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(steady_));
}

bool SteppingClock::sleep(const Context& ctx, Duration d) {
  return system_clock().sleep(ctx, d);
}

std::string source_dir() {
  const char* dir = std::getenv("VC_SOURCE_DIR");
  return dir ? dir : VC_SOURCE_DIR_DEFAULT;
}

Result<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail(Error::internal("gunzip: init"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  const std::string msg = z.msg ? z.msg : "";
  const uInt left = z.avail_in;
  inflateEnd(&z);
  // With all input given, Z_BUF_ERROR means the stream stopped short.
  if (rc == Z_BUF_ERROR) return fail(Error::invalid("gunzip: stream ends before its end"));
  if (rc != Z_STREAM_END)
    return fail(Error::invalid("gunzip: " + (msg.empty() ? std::to_string(rc) : msg)));
  if (left != 0)
    return fail(Error::invalid("gunzip: " + std::to_string(left) + " bytes after the stream"));
  return out;
}

void LogRecorder::handle(const log::Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<std::string> LogRecorder::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

int LogRecorder::count(std::string_view message) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(records_.begin(), records_.end(),
                    [&](const log::Record& r) { return r.message == message; }));
}

std::vector<log::Record> LogRecorder::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::pair<log::Logger, std::shared_ptr<LogRecorder>> LogRecorder::make() {
  auto rec = std::make_shared<LogRecorder>();
  return {log::Logger(rec), rec};
}

bool eventually(const std::function<bool()>& pred, Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The one poll interval of the tests: short next to any state they
    // wait for, long enough not to starve the thread that brings it about.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vc::testing
