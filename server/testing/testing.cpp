#include "testing/testing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/path.h"
#include "platform/process.h"

namespace vc::testing {
namespace {

// Every TempDir of a process is made inside one folder of the process's
// own, <temp>/vc-test-<pid>, which goes whole when the process ends
// normally: with it go the folders of TempDirs that are never destroyed
// (made once for a whole test program on purpose) and whatever a test
// left beside its own folder. A process that dies (a signal, a crash, a
// time-out's kill, an _exit) cannot remove it; the first TempDir of any
// later test process removes the folders of processes that no longer run.
// A forked child that makes a TempDir makes a folder of its own, so its
// exit leaves its parent's folders alone.
constexpr std::string_view kProcessPrefix = "vc-test-";

bool runs(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the folders <temp>/vc-test-<pid> whose process no longer runs.
void remove_dead_test_folders(const std::filesystem::path& temp) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kProcessPrefix)) continue;
    const std::string_view digits = std::string_view(name).substr(kProcessPrefix.size());
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    if (runs(pid)) continue;
    std::error_code gone;
    std::filesystem::remove_all(entry.path(), gone);
  }
}

class ProcessFolder {
 public:
  // The folder of the calling process, made (with the dead processes'
  // folders removed) at the first call in each process.
  std::string path() {
    std::lock_guard lock(mu_);
    const pid_t pid = ::getpid();
    if (pid != owner_) {
      const std::filesystem::path temp = std::filesystem::temp_directory_path();
      remove_dead_test_folders(temp);
      const std::filesystem::path mine = temp / fmt::format("{}{}", kProcessPrefix, pid);
      // A folder under this process's own number is a dead process's.
      std::error_code ec;
      std::filesystem::remove_all(mine, ec);
      if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + mine.string() + " failed");
      // Others may enter it (not list it): a test that drops its privileges
      // reads the folder it was given inside.
      ::chmod(mine.c_str(), 0711);
      path_ = mine.string();
      owner_ = pid;
    }
    return path_;
  }
  ~ProcessFolder() {
    if (owner_ != ::getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::mutex mu_;
  pid_t owner_ = 0;   // guarded by mu_
  std::string path_;  // guarded by mu_
};

ProcessFolder& process_folder() {
  static ProcessFolder f;
  return f;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = process_folder().path() + "/XXXXXX";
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

Status made_once(const std::string& path, std::string_view key,
                 const std::function<Status(const std::string&)>& make) {
  const char* shared = std::getenv("VC_TEST_SHARED_DIR");
  if (shared == nullptr || *shared == 0) return make(path);
  std::error_code ec;
  std::filesystem::create_directories(shared, ec);
  if (ec) return fail(Error::internal(fmt::format("mkdir {}: {}", shared, ec.message())));
  // Named by the hash of the key (libstdc++'s is the same in every
  // process) and of the extension, which the name keeps: FFmpeg picks its
  // muxer by it.
  const std::string ext = std::filesystem::path(path).extension().string();
  const size_t hash = std::hash<std::string>{}(fmt::format("{}\n{}", key, ext));
  const std::string made = path::join(shared, fmt::format("{:016x}{}", hash, ext));
  const std::string lock_path = made + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return fail(Error::from_errno(errno, "open " + lock_path));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing releases the lock
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) return fail(Error::from_errno(errno, "flock " + lock_path));
  if (!std::filesystem::exists(made)) {
    // Made aside and renamed, so a run killed halfway leaves no file that
    // looks whole; the name ends as the file's does, for FFmpeg's muxer.
    const std::string part = path::join(shared, fmt::format("{:016x}.part{}", hash, ext));
    std::filesystem::remove(part, ec);
    TRY(make(part));
    std::filesystem::rename(part, made, ec);
    if (ec) return fail(Error::internal(fmt::format("rename {}: {}", part, ec.message())));
  }
  std::filesystem::copy_file(made, path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::internal(fmt::format("copy {} to {}: {}", made, path, ec.message())));
  return ok();
}

std::string command_key(std::string_view program, const std::vector<std::string>& args) {
  // As the runner finds it; a program not found keys by its name alone.
  const std::string found = platform::look_path(program).value_or(std::string(program));
  struct stat st {};
  ::stat(found.c_str(), &st);
  std::string key =
      fmt::format("{} {} {}.{}", found, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  for (const auto& a : args) key += fmt::format("\n{}", a);
  return key;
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
