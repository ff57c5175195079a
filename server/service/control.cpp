/*
 * Drives one systemd unit through systemctl, from the action word given to run() down to single
 * calls on the manager. Service keeps no copy of the unit's state: query() asks the manager
 * afresh, parse_show() turns the answer into a UnitStatus, and the changing operations decide on
 * that and then poll with wait_for(). An install makes the account, then the unit and the polkit
 * rule, then the folders, which are given to that account's uid. Errors carry the step or stage as
 * a detail beside their message, and reference() makes the short form from it.
 */
#include "service/control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "service/grant.h"
#include "service/handover.h"
#include "service/remove.h"
#include "service/status.h"
#include "service/switch.h"
#include "service/unit.h"

namespace vc::service {
namespace {

// Shared by wait_for() and the removal loop: 120 tries of 250 ms sleep for 30 seconds at most,
// plus the time the systemctl calls take.
constexpr auto kPoll = std::chrono::milliseconds(250);
// Bounds each wait by itself, so a restart may take a minute to stop and another to start.
constexpr auto kStateWait = std::chrono::seconds(60);
constexpr int kRemovalTries = 120;

std::string unit() {
  return std::string(kUnitName);
}

// Whole seconds the way the messages write a wait: 1m0s, 30s.
std::string wait_text(Duration d) {
  // The cast drops fractions, so 1500 ms reads 1s. From a minute on the seconds are written even
  // when zero: 90 s gives 1m30s, 60 s gives 1m0s.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{}s", s / 60, s % 60);
}

// The '=' must follow the name directly, so a longer variable with the same beginning does not
// match. The first match wins, and an absent variable reads the same as an empty one.
std::string value_of(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& line : env)
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
      return line.substr(name.size() + 1);
  return "";
}

// The server's transcode folder when its config file sets one outside the
// data folder (the data folder's own is writable with it).
std::vector<std::string> transcode_elsewhere(const std::string& data_dir) {
  // A config that is missing or does not decode yields no folder rather than an error, so an
  // install goes on without it.
  const config::DataLayout layout(data_dir);
  auto text = io::read_file(layout.config_file());
  if (!text) return {};
  config::Config c = config::Default();
  if (!config::decode_yaml(*text, c) || c.transcode.dir.empty() ||
      path::is_within(c.transcode.dir, data_dir))
    return {};
  return {c.transcode.dir};
}

// A folder that already exists is no error, which lets an install be repeated; a plain file in the
// way is one.
Status make_parent(const std::string& file) {
  std::error_code ec;
  std::filesystem::create_directories(std::string(path::dir(file)), ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + std::string(path::dir(file))));
  return ok();
}

}  // namespace

// The range is checked before the value is narrowed to int. 70000 or a word gives 0, which
// install() takes as no port known.
int UnitStatus::port() const {
  auto v = parse_int(value_of(environment, "VELLUMCAST_PORT"));
  return v && *v > 0 && *v <= 65535 ? static_cast<int>(*v) : 0;
}

std::string UnitStatus::data_dir() const {
  return value_of(environment, "VELLUMCAST_DATA_DIR");
}

// Must name each property parse_show() reads, since a missing one is not noticed there: without
// the start timestamp, a unit that ran would read as never started.
std::vector<std::string> show_args() {
  return {"show", unit(),
          "--property=LoadState,ActiveState,SubState,MainPID,ExecMainCode,ExecMainStatus,"
          "ExecMainStartTimestampMonotonic,User,Environment"};
}

// The lines are gathered into a map first, so their order does not matter. An ActiveState not
// handled below, such as inactive or failed, keeps the default, Stopped.
UnitStatus parse_show(std::string_view text) {
  std::map<std::string, std::string, std::less<>> kv;
  for (const auto& line : split(text, '\n')) {
    // Cut at the first '=' only, because an Environment value has more of them.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto get = [&](std::string_view k) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  };
  auto num = [&](std::string_view k) { return parse_int(get(k)).value_or(0); };
  UnitStatus st;
  const std::string load = get("LoadState");
  st.installed = !load.empty() && load != "not-found";
  const std::string active = get("ActiveState"), sub = get("SubState");
  if (active == "active" || active == "reloading") {
    st.state = State::Running;
  } else if (active == "activating") {
    // Waiting out RestartSec after a failure: it is not running.
    st.restart_pending = sub == "auto-restart";
    st.state = st.restart_pending ? State::Stopped : State::Starting;
  } else if (active == "deactivating") {
    st.state = State::Stopping;
  }
  st.pid = static_cast<int>(num("MainPID"));
  const int64_t how = num("ExecMainCode"), status = num("ExecMainStatus");
  // Asked first: without a start there is no exit to report, whatever the other two numbers say.
  if (num("ExecMainStartTimestampMonotonic") == 0) {
    st.exit_code = kExitNeverStarted;
  } else if (how == 1 && status != 0) {  // exited
    // A status of 3 gives exit code 1066 with specific 3. An exit with 0 matches no branch and
    // leaves both at 0.
    st.exit_code = kExitSpecific;
    st.specific = static_cast<uint32_t>(status);
  } else if (how == 2 || how == 3) {  // killed, dumped
    st.exit_code = kExitSpecific;
    // The shell's way of writing a signal: 9 becomes 137.
    st.specific = static_cast<uint32_t>(128 + status);
  }
  st.user = get("User");
  // A quoted entry stays one word, so a data folder with a space in its name comes through whole.
  st.environment = split_words(get("Environment"), false);
  return st;
}

// The step goes in twice: before the message for people, and as a detail so that reference() need
// not parse the message.
Error step_error(std::string step, Error err) {
  auto detail = std::make_shared<StepError>();
  detail->step = step;
  return std::move(err).wrap(step).with_detail(std::move(detail));
}

Error failure(std::string stage, std::string message, Error cause) {
  auto detail = std::make_shared<Failure>();
  detail->stage = std::move(stage);
  detail->message = message;
  // Copied before the cause is moved from below; reference() later finds the step in this copy.
  detail->cause = cause;
  Error e = std::move(cause).with_message(fmt::format("{} ({})", message, cause.message()));
  return std::move(e).with_detail(std::move(detail));
}

std::string reference(const Error& err) {
  // Failures may nest; this follows them down to a cause that is not one.
  if (const auto* f = err.as<Failure>()) return reference(f->cause);
  const auto* step = err.as<StepError>();
  const int no = err.sys_errno();
  if (step && no != 0) return fmt::format("{}, error {}", step->step, no);
  if (no != 0) return fmt::format("error {}", no);
  return step ? step->step : "";
}

Result<UnitStatus> Service::query() const {
  // For a unit that does not exist, systemctl show succeeds with LoadState=not-found, so absence
  // is a status here and not an error.
  std::string out = TRY(system_.systemctl(show_args()));
  return parse_show(out);
}

Result<uid_t> Service::account_uid() const {
  return system_.account_uid();
}

Status Service::wait_for(State wanted, Duration timeout) {
  // The steady clock keeps the limit right when the wall clock is set during the wait.
  const auto begun = clock_.steady_now();
  for (;;) {
    UnitStatus st = TRY(query());
    if (st.state == wanted && !(wanted == State::Stopped && st.restart_pending)) return ok();
    // A unit waiting for its automatic restart reads as Stopped too, so a failed first start is
    // reported without waiting for the next.
    if (wanted == State::Running && st.state == State::Stopped)
      return fail(
          Error::internal(fmt::format("the service stopped while starting (exit {}, "
                                      "service exit {})",
                                      st.exit_code, st.specific)));
    // Tested after the query and before the sleep, so even a zero timeout looks once, and 60 s
    // makes 240 sleeps and 241 queries.
    if (clock_.steady_now() - begun >= timeout)
      return fail(Error::internal(fmt::format("the service is in state {} after {}",
                                              static_cast<int>(st.state), wait_text(timeout))));
    clock_.sleep(Context{}, kPoll);
  }
}

Status Service::start() {
  UnitStatus before = TRY(query());
  if (before.state == State::Running || before.state == State::Starting)
    return fail(Error::invalid("An instance of the service is already running."));
  // Without --no-block, systemctl returns when the start job has ended, so a refusal here may
  // already be the program's own failure.
  if (auto started = system_.systemctl({"start", unit()}); !started) {
    // A start that ended in a stop says how it ended; other refusals come
    // as the manager gave them.
    auto after = query();
    // wait_for() is called for its message: finding the unit stopped, it fails at once with the
    // exit codes. A code of 0 or 1077 would tell nothing, so then the manager's error is kept.
    if (after && after->installed && after->state == State::Stopped && after->exit_code != 0 &&
        after->exit_code != kExitNeverStarted)
      return wait_for(State::Running, kStateWait);
    return fail(std::move(started).error());
  }
  return wait_for(State::Running, kStateWait);
}

Status Service::stop_service() {
  UnitStatus st = TRY(query());
  // A unit waiting to restart reads as stopped, yet its pending restart
  // must be called off too.
  if (!st.installed || (st.state == State::Stopped && !st.restart_pending)) return ok();
  // With --no-block the waiting is left to wait_for() and its limit. A stop already under way is
  // only waited for.
  if (st.state != State::Stopping) TRY(system_.systemctl({"stop", "--no-block", unit()}));
  return wait_for(State::Stopped, kStateWait);
}

Status Service::stop() {
  return stop_service();
}

Status Service::restart() {
  // The stop has to be complete first, as start() refuses a unit that still runs.
  TRY(stop());
  return start();
}

Status Service::use_other_port() {
  // Only the main process gets the signal; by default SIGUSR1 ends a process that does not handle
  // it, child processes included. This returns once the signal is sent, not when the port has
  // changed.
  TRY(system_.systemctl({"kill", "--kill-whom=main", "-s", "SIGUSR1", unit()}));
  return ok();
}

// A failed step returns at once and leaves the earlier ones in place. The steps accept what an
// earlier run made, so the whole can be run again.
Status Service::make_service(const std::string& executable, const std::string& data_dir, int port) {
  if (port < 1 || port > 65535) return fail(Error::invalid("port must be between 1 and 65535"));
  // The status itself is not used: this finds out whether the manager answers before anything is
  // changed.
  if (auto q = query(); !q) return fail(step_error("systemctl show", std::move(q).error()));
  if (auto st = system_.ensure_account(); !st)
    return fail(step_error("useradd", std::move(st).error()));

  const std::string unit_file = system_.unit_path();
  const std::string step = "write the unit";
  const UnitAccess access{.data_dir = data_dir,
                          .writable = transcode_elsewhere(data_dir),
                          .devices = hardware_devices(system_.dev_dir())};
  const std::string text = unit_text(
      executable, environment(data_dir, std::string(path::dir(executable)), port), access);
  if (auto st = make_parent(unit_file); !st) return fail(step_error(step, std::move(st).error()));
  if (auto st = io::write_file_atomic(unit_file, text, 0644); !st)
    return fail(step_error(step, std::move(st).error()));

  const std::string rule = system_.polkit_path();
  if (auto st = make_parent(rule); !st)
    return fail(step_error("write the polkit rule", std::move(st).error()));
  if (auto st = io::write_file_atomic(rule, polkit_rule(), 0644); !st)
    return fail(step_error("write the polkit rule", std::move(st).error()));

  // The reload comes first so that the manager has read the new unit before it is enabled. A
  // failure of either is reported under the same step.
  for (const auto& args :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit()}}) {
    if (auto st = system_.systemctl(args); !st)
      return fail(step_error("systemctl enable", std::move(st).error()));
  }

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec)
    return fail(
        step_error("make the data folder", Error::from_errno(ec.value(), "create " + data_dir)));

  // The data folder: the account's own; others may pass through to Logs
  // but never list it.
  auto uid = system_.account_uid();
  if (!uid)
    return fail(step_error("protect the data folder",
                           std::move(uid).error().wrap("set the data folder's permissions")));
  // A gid of -1 leaves the folder's group as it is.
  if (::chown(data_dir.c_str(), *uid, static_cast<gid_t>(-1)) != 0 ||
      ::chmod(data_dir.c_str(), 0711) != 0)
    return fail(step_error("protect the data folder",
                           Error::from_errno(errno, "set the data folder's permissions")));

  // Logs: readable by the user's tray.
  const std::string logs = path::join(data_dir, "Logs");
  std::filesystem::create_directories(logs, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + logs));
  if (::chown(logs.c_str(), *uid, static_cast<gid_t>(-1)) != 0 || ::chmod(logs.c_str(), 0755) != 0)
    return fail(Error::from_errno(errno, "open " + logs + " to readers"));

  // A transcode folder elsewhere is made now: the sandboxed server may write
  // in it but not make it.
  for (const auto& folder : access.writable) {
    // A folder that is already there keeps its owner and mode; only one made here is given to the
    // account.
    if (std::filesystem::exists(folder, ec)) continue;
    std::filesystem::create_directories(folder, ec);
    if (ec || ::chown(folder.c_str(), *uid, static_cast<gid_t>(-1)) != 0)
      return fail(step_error("make the transcode folder",
                             ec ? Error::from_errno(ec.value(), "create " + folder)
                                : Error::from_errno(errno, "give " + folder + " to the service")));
  }
  return ok();
}

Status Service::allow_writes(const std::vector<std::string>& folders) {
  if (folders.empty() || ::access(system_.unit_path().c_str(), F_OK) != 0) return ok();
  const std::string file = system_.write_folders_path();
  std::vector<std::string> kept;
  if (auto text = io::read_file(file)) {
    const UnitKeys keys = parse_unit(*text);
    // The leading '-' tells systemd to ignore a missing folder. It is taken off so that the
    // comparison below is between plain paths; otherwise each grant would add the same folder
    // again.
    if (auto it = keys.find("ReadWritePaths"); it != keys.end())
      for (const auto& w : it->second) kept.push_back(w.starts_with('-') ? w.substr(1) : w);
  }
  std::vector<std::string> added;
  for (const auto& f : folders)
    if (std::find(kept.begin(), kept.end(), f) == kept.end()) added.push_back(f);
  // With a kept and a, b asked for, only b is new. With nothing new there is no reload and no
  // restart.
  if (added.empty()) return ok();
  kept.insert(kept.end(), added.begin(), added.end());
  TRY(make_parent(file));
  TRY(io::write_file_atomic(file, write_folders_text(kept), 0644));
  TRY(system_.systemctl({"daemon-reload"}));
  UnitStatus st = TRY(query());
  // A stopped service takes the new list at its next start.
  if (st.state != State::Running && st.state != State::Starting) return ok();
  // The running server's view of the system was fixed when it started.
  for (const auto& f : added)
    if (!system_.systemctl({"bind", unit(), f})) return restart();
  return ok();
}

Status Service::delete_service() {
  UnitStatus st = TRY(query());
  if (!st.installed) return ok();
  TRY(stop_service());
  TRY(system_.systemctl({"disable", unit()}));
  // A file that is not there is passed over; the write folders file, for one, exists only after a
  // write grant. Its folder goes afterwards, if it is empty.
  for (const std::string& file :
       {system_.unit_path(), system_.write_folders_path(), system_.polkit_path()}) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return fail(Error::from_errno(errno, "remove " + file));
  }
  (void)::rmdir(std::string(path::dir(system_.write_folders_path())).c_str());
  (void)system_.systemctl({"reset-failed", unit()});
  TRY(system_.systemctl({"daemon-reload"}));
  for (int i = 0; i < kRemovalTries; ++i) {
    UnitStatus now = TRY(query());
    if (!now.installed) return ok();
    clock_.sleep(Context{}, kPoll);
  }
  return fail(Error::internal("the service is still listed after removing it"));
}

namespace {

Status install(Options& o, Service& s) {
  int port = o.port;
  if (port == 0) {
    port = kDefaultPort;
    // Read before make_service() rewrites the unit: an installed 27600 stays when no port is
    // given. A failed query is let pass, as make_service() asks again and reports it.
    if (auto q = s.query(); q && q->installed && q->port() != 0) port = q->port();
  }
  TRY(s.make_service(o.executable, o.data_dir, port));
  if (!o.migrate_from.empty()) {
    // The copied data belongs to the service's account.
    auto owner = s.account_uid();
    if (!owner) return fail(std::move(owner).error());
    TRY(migrate(o.migrate_from, o.data_dir, nullptr, {}, *owner));
  }
  auto uid = s.account_uid();
  if (!uid)
    return fail(std::move(uid).error().wrap(
        fmt::format("look up {} (is the service installed?)", kAccount)));
  fmt::print(o.out, "installed {} as {} (uid {}), data in {}, port {}\n", kUnitName, kAccount, *uid,
             o.data_dir, port);
  std::fflush(o.out);
  return ok();
}

}  // namespace

Status run(std::string_view action, Options& opts, Service& service) {
  if (opts.out == nullptr) opts.out = stdout;
  if (action == "install") return install(opts, service);
  if (action == "start") return service.start();
  if (action == "stop") return service.stop();
  if (action == "remove") {
    TRY(service.delete_service());
    // delete_service() succeeds when no unit is installed, so the data can be removed on its own.
    if (opts.remove_data && !opts.data_dir.empty()) return force_remove_all(opts.data_dir, "");
    return ok();
  }
  if (action == "other-port") return service.use_other_port();
  if (action == "status") return print_status(service, opts.out);
  if (action == "grant") {
    if (opts.paths.empty() && opts.write.empty())
      return fail(Error::invalid("-service grant needs -path or -write"));
    auto uid = service.account_uid();
    if (!uid)
      return fail(std::move(uid).error().wrap(
          fmt::format("look up {} (is the service installed?)", kAccount)));
    std::vector<std::string> written;
    Status granted = grant_all(opts.paths, opts.write, *uid, [&](const std::string& p, bool write) {
      // Runs for the folders grant_all() reports; those only read are noted too, but do not join
      // the unit's writable ones.
      service.system().note_grant(p, write);
      if (write) written.push_back(p);
    });
    // What was granted is kept even when another folder failed.
    if (auto st = service.allow_writes(written); !st)
      return fail(std::move(st).error().wrap("let the service write the folders"));
    // Comes last, so a failure of allow_writes() above is returned in place of the grant's own.
    return granted;
  }
  if (action == "cleanup") return cleanup(opts.data_dir);
  if (action == "prep") return prep_file(opts.prep_file, opts.migrate_from, opts.executable);
  if (action == "switch") return switch_to(opts, service);
  if (action == "switch-back") return switch_back(opts, service);
  return fail(Error::invalid(
      fmt::format("unknown -service action {} (install, start, stop, status, grant, remove, prep, "
                  "switch, switch-back, cleanup or other-port)",
                  quote(action))));
}

}  // namespace vc::service
