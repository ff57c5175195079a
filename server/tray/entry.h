// The tray program's entry: the flags, the order in which the run's mode is
// chosen, how failures reach the user, and the tray itself (the single
// instance, the UI layer, the child controller, the close on a signal and
// the relaunch after a mode switch).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tray/flags.h"
#include "tray/ui.h"

namespace vc::tray {

inline constexpr int kExitPlatform = 1633;

enum class Mode { Platform, InstallIdle, DesktopAction, Service, Tray };
// The first mode whose flags are given, in this order.
Mode mode_of(const Flags& f);

// The port: the flag, else VELLUMCAST_PORT when it is a whole number, else
// the saved one; then "port must be between 1 and 65535".
Result<int> choose_port(int flag, const char* env, const std::string& data_dir);

// Set by a mode switch before it closes the tray: a new copy starts once
// this one has let go of its lock.
extern std::atomic<bool> relaunch_requested;

// Makes the desktop layer, or gives null with the reason in why (no
// display, or none built in).
using DesktopUi = std::function<std::unique_ptr<Ui>(std::string& why)>;

// The whole program; the exit code. desktop is the layer shown unless
// VELLUMCAST_TRAY_UI=text asks for the text layer.
int tray_main(const std::vector<std::string>& args, const DesktopUi& desktop = {});

}  // namespace vc::tray
