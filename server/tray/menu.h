// The icon's menu as data: what it lists for a snapshot, and the texts it
// and the tooltip are made of.
#pragma once

#include <string>
#include <string_view>

#include "tray/status.h"
#include "tray/ui.h"

namespace vc::tray {

// Command numbers of the menu's items.
enum Command : int {
  kOpen = 1,
  kFinishSetup = 2,
  kOpenActivity = 3,
  kShowLogs = 5,
  kRestart = 6,
  kCheckUpdates = 7,
  kAnotherPort = 8,
  kQuit = 9,
  kStopServer = 10,
  kStartServer = 11,
  kGiveAccess = 12,  // a service that cannot read a library folder
  kStartOnOpen = 20,
  kStartOnSignIn = 21,
  kStartBeforeSignIn = 22,
};

struct MenuFacts {
  Snapshot snapshot;  // as the window shows it
  std::string version;
  bool switching = false;        // a mode switch is running
  bool login_enabled = false;    // the server starts at sign-in
  bool service_backend = false;  // the backend can start and stop the server
};

// The menu of the child server's tray.
Menu build_menu(const MenuFacts& f);

// A text made safe and short for a menu line: tabs become spaces, and past
// 100 characters (code points) it keeps 99 and "…". An "&" stays as it is:
// the desktop layer escapes what its toolkit reads as a mnemonic.
std::string menu_text(std::string_view text);

// "VellumCast · " and the label, cut to 127 UTF-16 units, never inside a
// surrogate pair or a character.
std::string tooltip_text(const std::string& label);

}  // namespace vc::tray
