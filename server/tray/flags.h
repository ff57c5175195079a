// The tray program's command line: every flag with one leading dash (two
// are taken too), "-name value" or "-name=value", switches bare or
// "=true"/"=false".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vc::tray {

struct Flags {
  bool quit = false;
  bool no_browser = false;
  std::string data_dir;
  int port = 0;
  std::string desktop_action;
  bool enable_login = false;
  bool disable_login = false;
  bool remove_data = false;
  bool configure_login = false;
  bool check_install_idle = false;
  bool check_platform = false;
  std::string platform_report;
  std::string service;
  std::string path;
  std::string write;
  std::string migrate_from;
  std::string prep;
  bool from_desktop = false;
  std::string to;
  std::string progress;
};

struct Parsed {
  Flags flags;
  bool help = false;  // -h or -help: the usage, exit 0
  std::string error;  // a bad flag: this, then the usage, exit 2
};

Parsed parse_flags(const std::vector<std::string>& args);
// The usage text with every flag's line.
std::string usage();

// The folders of -path and -write: cut at "|", trimmed, empty pieces left out.
std::vector<std::string> split_folders(const std::string& text);

}  // namespace vc::tray
