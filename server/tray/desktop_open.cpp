/*
 * Runs the handler program in tasks that copy the target but reach the other members through this,
 * so the destructor joins them before any member goes.
 */
#include "tray/desktop_open.h"

#include "ffexec/ffexec.h"

namespace vc::tray {

DesktopOpener::DesktopOpener(std::function<void(const std::string&)> failed, std::string program)
    : failed_(std::move(failed)), program_(std::move(program)) {}

DesktopOpener::~DesktopOpener() {
  tasks_.join();
}

void DesktopOpener::open(const std::string& target) {
  tasks_.spawn([this, target] {
    auto cmd = ffexec::command(cancel_.context(), program_, {target});
    if (auto st = cmd->run(); !st && failed_) failed_(st.error().message());
  });
}

}  // namespace vc::tray
