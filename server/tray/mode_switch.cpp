/*
 * Carries out a change of start mode as one conversation: confirm, launch the elevated helper,
 * follow its progress file, report, relaunch. The public calls only hand an attempt to a task
 * thread, which repeats it for as long as the person picks "Try again", so dialogs and waits
 * happen off the caller's thread. A busy flag lets one switch run at a time. Moving into the
 * service also holds the tray's child server stopped; each failure after that point lets it go
 * again, while success keeps it held until the relaunch.
 */
#include "tray/mode_switch.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"
#include "service/handover.h"
#include "service/remove.h"
#include "tray/switch_texts.h"
#include "tray/watch_switch.h"

namespace vc::tray {
namespace {

constexpr int kSwitchButton = 100;
// Two buttons share 101, which works because they belong to different dialogs: one to the failure
// dialog, the other to the success dialog. Buttons that appear together need distinct numbers, or
// the answer could not tell them apart.
constexpr int kShowLogsButton = 101, kOpenButton = 101, kTryAgainButton = 102;

// The work folder of one switch: a fresh name, the user's alone, removed
// with what it holds on every way out.
class WorkFolder {
 public:
  static Result<std::unique_ptr<WorkFolder>> create() {
    std::error_code ec;
    std::string tmpl =
        (std::filesystem::temp_directory_path(ec) / "VellumCast-switch-XXXXXX").string();
    if (ec) tmpl = "/tmp/VellumCast-switch-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself and creates the folder with access for its owner
    // only, so tmpl holds the real name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr)
      return fail(Error::from_errno(errno, "make a folder for the switch"));
    // The constructor is private, so make_unique cannot reach it. The folder is deleted by the
    // destructor, so it needs a single owner; a copy would remove it while the first is still in
    // use.
    return std::unique_ptr<WorkFolder>(new WorkFolder(tmpl));
  }
  ~WorkFolder() { (void)service::force_remove_all(dir_, ""); }
  std::string file(std::string_view name) const { return path::join(dir_, name); }

 private:
  explicit WorkFolder(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace

// Waits for a running switch to end, open dialogs included, because the task uses this object's
// members until its last step. A joinable std::thread that is destroyed would also terminate the
// program.
ModeSwitch::~ModeSwitch() {
  if (task_.joinable()) task_.join();
}

void ModeSwitch::start(std::function<bool()> attempt) {
  // The exchange tests and sets the flag in one step, so of two simultaneous calls only one goes
  // on. The other is dropped, not queued.
  if (busy_.exchange(true)) return;
  if (task_.joinable()) task_.join();  // the last one, ended
  task_ = std::thread([this, attempt = std::move(attempt)] {
    if (o_.switching) o_.switching(true);
    while (attempt()) {
    }
    // Reported before the flag is cleared, so a following switch cannot send its switching(true)
    // ahead of this false.
    if (o_.switching) o_.switching(false);
    busy_.store(false);
  });
}

void ModeSwitch::to_service() {
  start([this] { return attempt_to_service(); });
}

void ModeSwitch::to_user(bool at_sign_in) {
  start([this, at_sign_in] { return attempt_to_user(at_sign_in); });
}

bool ModeSwitch::failed(const std::string& title, const std::string& how,
                        const std::string& progress_file) {
  // The progress file lies in the attempt's WorkFolder, so this must run before the attempt
  // returns and the folder is deleted.
  const FailureView v = failure_view(title, how, service::read_progress(progress_file));
  Dialog d{.instruction = v.instruction,
           .content = v.content,
           .footer = v.footer,
           .icon = DialogIcon::Error,
           .buttons = {{kShowLogsButton, "Show logs"}, {kTryAgainButton, "Try again"}},
           .common = kCommonClose,
           .default_button = kShowLogsButton};
  const int answer = ui_.show_dialog(d);
  if (answer == kShowLogsButton) ui_.open_url(path::join(o_.service_dir, "Logs"));
  return answer == kTryAgainButton;
}

bool ModeSwitch::attempt_to_user(bool at_sign_in) {
  const std::string& target = o_.data_dir;
  std::string service_dir = o_.service_dir;
  // An installed service may keep its data elsewhere than the default; its own answer wins, and
  // o_.service_dir serves when the query fails or names no folder.
  if (auto q = o_.query(); q && !q->data_dir().empty()) service_dir = q->data_dir();
  std::string user;
  if (const char* u = std::getenv("USER"); u != nullptr) user = u;
  // The name is only used in the confirmation's wording, so a missing one falls back to the
  // account database and then to "you" instead of ending the switch.
  if (user.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) user = pw->pw_name;
  }
  if (user.empty()) user = "you";
  Dialog confirm{
      .instruction = at_sign_in ? "Start the server when you sign in instead?"
                                : "Start the server only when you open VellumCast?",
      .content = back_confirmation(user, service_dir, target),
      .icon = DialogIcon::Shield,
      .buttons = {{kSwitchButton, at_sign_in ? "Start when I sign in" : "Start when I open it"}},
      .common = kCommonCancel,
      .default_button = kSwitchButton,
      .shield = kSwitchButton};
  if (ui_.show_dialog(confirm) != kSwitchButton) return false;
  auto work = WorkFolder::create();
  if (!work) {
    ui_.error(work.error().message());
    return false;
  }
  const std::string progress_file = (*work)->file("progress.json");
  auto proc = o_.start_elevated({"-service", "switch-back", "-data-dir", service_dir, "-to", target,
                                 "-progress", progress_file});
  if (!proc) {
    ui_.error(proc.error().message());
    return false;
  }
  const SwitchEnd end = watch_switch(ui_, *proc, progress_file, "Switching back", back_stages());
  if (end.declined) {
    (void)o_.balloon(
        {.title = "Nothing changed", .text = "The server still starts before anyone signs in."});
    return false;
  }
  // Both signs are needed: a zero exit code and a progress file that says ok. A helper that ends
  // early without writing its result therefore counts as failed.
  if (end.code != 0 || !service::read_progress(progress_file).ok)
    return failed("Couldn't switch back", "the service is running as before", progress_file);
  // Comes after the move has succeeded, so a declined or failed switch leaves the sign-in setting
  // as it was.
  if (o_.set_login)
    if (auto st = o_.set_login(at_sign_in); !st) ui_.error(st.error().message());
  Dialog done{.instruction = at_sign_in ? "The server now starts when you sign in"
                                        : "The server now starts when you open VellumCast",
              .content = "Your data is in " + target +
                         ". The VellumCast service is gone; its logs stay in " +
                         path::join(service_dir, "Logs") + ".",
              .icon = DialogIcon::Information,
              .common = kCommonClose};
  (void)ui_.show_dialog(done);
  o_.relaunch();
  return false;
}

std::string ModeSwitch::starts_words() const {
  return o_.login_enabled && o_.login_enabled() ? "starts when you sign in"
                                                : "starts when you open VellumCast";
}

bool ModeSwitch::attempt_to_service() {
  if (auto q = o_.query(); q && q->installed) {
    Dialog d{.instruction = "The server already runs as a service on this PC",
             .content =
                 "There is one service a PC, and it serves another account's library. Your "
                 "server keeps starting when you sign in, with its own library.",
             .icon = DialogIcon::Information,
             .common = kCommonClose};
    (void)ui_.show_dialog(d);
    return false;
  }
  service::Prep prep;
  if (auto st = service::prepare(o_.data_dir, o_.server, &prep); !st) {
    ui_.error(st.error().message());
    return false;
  }
  const Snapshot child = o_.child();
  std::vector<std::string> watching;
  // One entry is added per play, so a user with two streams appears twice in the list handed on.
  if (child.status)
    for (const auto& p : child.status->plays) watching.push_back(p.user);
  Dialog confirm{.instruction = "Run the server before anyone signs in?",
                 .content = to_service_confirmation(prep, watching, o_.service_dir),
                 .icon = DialogIcon::Shield,
                 .buttons = {{kSwitchButton, "Switch to a service"}},
                 .common = kCommonCancel,
                 .default_button = kSwitchButton,
                 .shield = kSwitchButton};
  if (ui_.show_dialog(confirm) != kSwitchButton) return false;

  auto work = WorkFolder::create();
  if (!work) {
    ui_.error(work.error().message());
    return false;
  }
  // The service keeps the port the child really runs on, whatever
  // tray-port says (-port and VELLUMCAST_PORT never reach that file).
  if (child.port != 0) prep.port = child.port;
  const std::string prep_file = (*work)->file("prep.json"),
                    progress_file = (*work)->file("progress.json");
  // Written before the child is held, so an error here ends the attempt with the server still
  // running.
  if (auto st = service::write_whole(prep_file, service::encode_prep(prep)); !st) {
    ui_.error(st.error().message());
    return false;
  }

  o_.hold(true);
  const auto until = std::chrono::steady_clock::now() + o_.hold_wait;
  // Asks for a fresh snapshot every 100 ms. hold_wait, 30 seconds by default, bounds the wait, so
  // a child that does not report Stopped cannot keep the task here for good.
  while (o_.child().state != State::Stopped && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto proc =
      o_.start_elevated({"-service", "switch", "-prep", prep_file, "-progress", progress_file});
  if (!proc) {
    o_.hold(false);
    ui_.error(proc.error().message());
    return false;
  }
  const SwitchEnd end =
      watch_switch(ui_, *proc, progress_file, "Switching to a service", to_service_stages(prep));
  // From hold(true) on, each early return has to call hold(false) first, or the person would be
  // left without a server.
  if (end.declined) {
    o_.hold(false);
    (void)o_.balloon(
        {.title = "Nothing changed", .text = "The server still " + starts_words() + "."});
    return false;
  }
  const service::Progress p = service::read_progress(progress_file);
  if (end.code != 0 || !p.ok) {
    o_.hold(false);
    return failed("Couldn't switch to a service",
                  "the server is running from your account and " + starts_words() + ", as before",
                  progress_file);
  }

  (void)service::cleanup(o_.data_dir);
  // The port in the helper's result goes first: with 27650 in prep and 27611 reported, the page
  // opens on 27611. A result without a port leaves prep's.
  const int port = p.port != 0 ? p.port : prep.port;
  const auto hosts = prep.hosts();
  Dialog done{.instruction = "The server now starts before anyone signs in",
              .content = to_service_success(prep, port, o_.service_dir),
              .icon = DialogIcon::Information,
              .buttons = {{kOpenButton,
                           hosts.empty() ? "Open VellumCast" : "Sign in to " + hosts[0] + "…"}},
              .common = kCommonClose,
              .default_button = kOpenButton};
  if (ui_.show_dialog(done) == kOpenButton)
    ui_.open_url("http://127.0.0.1:" + std::to_string(port) + "/" +
                 (hosts.empty() ? "" : "settings/libraries"));
  o_.relaunch();
  return false;
}

}  // namespace vc::tray
