/*
 * Hosts serve inside a service process. run_service settles the environment first, because
 * log_to_file loads its configuration from it, then moves output into the log and hands execute to
 * the dispatcher. In execute the serve task and the control callback only store a result or a code
 * under one mutex and wake the waiting thread, which does the state reporting. A result ends that
 * loop and becomes the exit code.
 */
#include "cmd/server/service_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "base/time.h"
#include "cmd/server/listen.h"
#include "config/config.h"

namespace vc::cmd {
namespace {

int crash_fd = -1;

// A terminate handler must not return, so it ends in abort. It writes straight to a descriptor
// opened beforehand, since the thread copying the log pipe may not run again before the process
// dies.
void write_crash_and_abort() {
  static constexpr char kMsg[] = "fatal: the server ended on an unhandled error\n";
  if (crash_fd >= 0) (void)!::write(crash_fd, kMsg, sizeof kMsg - 1);
  std::abort();
}

}  // namespace

void prepare_service_environment() {
  const char* data = ::getenv("VELLUMCAST_DATA_DIR");
  const char* program_data = ::getenv("ProgramData");
  // An empty variable counts as unset. A directory that is already set wins over ProgramData.
  if ((!data || !*data) && program_data && *program_data)
    ::setenv("VELLUMCAST_DATA_DIR", path::join(program_data, "VellumCast").c_str(), 1);
  // Read again because the lines above may have just set it; the saved port is looked up in that
  // directory and replaces a VELLUMCAST_PORT already present.
  data = ::getenv("VELLUMCAST_DATA_DIR");
  if (auto port = saved_service_port(data ? data : ""))
    ::setenv("VELLUMCAST_PORT", std::to_string(*port).c_str(), 1);
}

std::pair<bool, uint32_t> exit_code(const Status& result, const log::Logger& log) {
  if (!result) {
    log.error("server stopped", {{"err", result.error()}});
    return {true, 1};
  }
  log.info("service stopped");
  return {false, 0};
}

std::pair<bool, uint32_t> execute(platform::ControlSource& control, const ServeFn& serve,
                                  PortSwitch& port_switch, const log::Logger& log,
                                  Duration stop_pending_every) {
  using platform::ServiceState;
  platform::ServiceStatus status{ServiceState::StartPending, 0, 0, 30000};
  control.report(status);

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<uint32_t> codes;
    std::optional<Status> result;
  };
  // Shared ownership lets the control source keep its callback after execute has returned.
  auto shared = std::make_shared<Shared>();
  CancelSource cancel(Context{});
  // serve is captured by reference, which holds because the task is joined before execute returns.
  std::thread task([&serve, shared, ctx = cancel.context()] {
    Status st = serve(ctx);
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(st);
    }
    shared->cv.notify_all();
  });
  control.start([shared](uint32_t code) {
    {
      std::lock_guard lock(shared->mu);
      shared->codes.push_back(code);
    }
    shared->cv.notify_all();
  });
  status = {ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0};
  control.report(status);

  std::optional<Status> result;
  std::unique_lock lock(shared->mu);
  while (!result) {
    shared->cv.wait(lock, [&] { return shared->result || !shared->codes.empty(); });
    // A finished serve goes before queued codes, so a stop that arrives together with the result
    // is not handled.
    if (shared->result) {
      result = std::move(shared->result);
      break;
    }
    const uint32_t code = shared->codes.front();
    shared->codes.pop_front();
    if (code == platform::kControlStop || code == platform::kControlShutdown) {
      lock.unlock();
      log.info("service stop requested", {{"cmd", code}});
      cancel.cancel();
      uint32_t checkpoint = 0;
      lock.lock();
      while (!shared->result) {
        status = {ServiceState::StopPending, 0, ++checkpoint, 10000};
        // Reports are made with the mutex released, so a code delivered meanwhile can still be
        // queued.
        lock.unlock();
        control.report(status);
        lock.lock();
        // Wakes early once serve returns; otherwise each interval adds a report with the next
        // checkpoint: 1, 2, 3. Codes that arrive during this loop stay queued and unanswered.
        shared->cv.wait_for(lock, stop_pending_every, [&] { return shared->result.has_value(); });
      }
      result = std::move(shared->result);
    } else if (code == platform::kControlInterrogate) {
      lock.unlock();
      control.report(status);
      lock.lock();
    } else if (code == platform::kControlPortSwitch) {
      port_switch.offer();
    }
  }
  lock.unlock();
  cancel.cancel();
  task.join();
  return exit_code(*result, log);
}

Status log_to_file(const std::string& service_account) {
  auto cfg = TRY(config::load(config::process_env()));
  const config::DataLayout data = cfg.layout();
  const std::string logs = data.logs();
  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(logs, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + logs));
  // The signed-in user's tray reads the service's log: the folder and its
  // file are readable by all (the data folder itself is only passable).
  ::chmod(logs.c_str(), 0755);
  std::shared_ptr<platform::RotatingLog> file =
      TRY(platform::RotatingLog::open(data.server_log(), platform::kLogLimit, nullptr, 0644));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "make log pipe"));
  if (::dup2(p[1], 1) < 0 || ::dup2(p[1], 2) < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(Error::from_errno(e, "redirect output"));
  }
  ::close(p[1]);
  // The copier never stops reading, so the server's own writes never block
  // on a log file that cannot be written; a chunk that fails is dropped.
  // Detached by design: it copies the process's own output until the
  // process ends, and nothing may stop it earlier.
  std::thread([fd = p[0], file] {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal only interrupts the read, so it is retried; end of file or another error ends the
      // copier.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)file->write(std::string_view(buf, static_cast<size_t>(n)));
    }
  }).detach();
  const std::string crash = data.crash_log();
  // Opened now so that a crash needs only a write. If it fails, the default terminate handler
  // stays in place.
  crash_fd = ::open(crash.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (crash_fd >= 0) std::set_terminate(write_crash_and_abort);
  const std::string line = format_rfc3339(Time::now().local()) +
                           " service starting, account=" + service_account +
                           " data_dir=" + cfg.data_dir + "\n";
  (void)!::write(1, line.data(), line.size());
  return ok();
}

Status run_service(ProcessValues& process, const ServeFn& serve) {
  prepare_service_environment();
  process.service_account = platform::service_account_name();
  TRY(log_to_file(process.service_account));
  return platform::run_service_dispatcher([&](platform::ControlSource& control) {
    return execute(control, serve, process.port_switch, log::default_logger());
  });
}

}  // namespace vc::cmd
