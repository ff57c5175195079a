/*
 * Follows a process from two sides: a waiter thread blocks until it ends and stores the code,
 * while the caller polls for the progress file and then sits in show_dialog, whose timer reads
 * both. The code passes between them under mu. The waiter refers to locals of watch_switch, so it
 * is joined before each return, after which the code is read without the lock.
 */
#include "tray/watch_switch.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace vc::tray {
namespace {

// A death by signal 9 becomes 137, as a shell reports it.
int code_of(const platform::ExitStatus& st) {
  return st.signal != 0 ? 128 + st.signal : st.code;
}

bool exists(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

}  // namespace

SwitchEnd watch_switch(Ui& ui, platform::Process& proc, const std::string& progress_file,
                       const std::string& title, const std::vector<SwitchStage>& stages) {
  std::mutex mu;
  std::optional<int> code;  // guarded by mu: the end, handed over once
  std::thread waiter([&] {
    const int c = code_of(proc.wait());
    std::lock_guard lock(mu);
    code = c;
  });
  auto ended = [&] {
    std::lock_guard lock(mu);
    return code.has_value();
  };
  while (!exists(progress_file) && !ended())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The file is looked for again after the end, since it may have appeared since the last poll;
  // with it, 126 or 127 is not taken as declined.
  if (ended() && !exists(progress_file)) {
    // With any other code the dialog still shows, and its first timer call finishes it.
    waiter.join();
    if (*code == kElevationDismissed || *code == kElevationRefused) return {*code, true};
  }
  std::string sent = std::string(kSwitchWaitText);
  Dialog d{.instruction = title,
           .content = std::string(kSwitchWaitText),
           .common = kCommonClose,
           .progress = true,
           .timer = [&](DialogControl& c) {
             {
               std::lock_guard lock(mu);
               if (code) {
                 c.finish();
                 return;
               }
             }
             const SwitchView v = switch_view(stages, service::read_progress(progress_file));
             if (v.content != sent) {
               sent = v.content;
               c.set(kElementContent, v.content);
             }
             c.progress(v.bar);
           }};
  (void)ui.show_dialog(d);
  // Closed early: the move goes on, and so does the wait.
  if (waiter.joinable()) waiter.join();
  return {*code, false};
}

}  // namespace vc::tray
