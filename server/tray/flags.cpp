/*
 * Parses the tray's command line from one table, which also yields the usage text. parse_flags()
 * looks each name up in the table and writes the value through the row's member pointer, whose
 * type decides how the value is read. It stops at the first error and leaves the message in the
 * result, so the caller must look at help and error before using the flags. Ranges and
 * combinations of flags are not checked here.
 */
#include "tray/flags.h"

#include <charconv>
#include <variant>

#include "base/text.h"

namespace vc::tray {
namespace {

struct Spec {
  const char* name;
  const char* what;  // the value's word in the usage; empty for a switch
  const char* help;
  // The alternative held is the flag's kind: bool takes no separate argument, while string and int
  // need a value.
  std::variant<bool Flags::*, std::string Flags::*, int Flags::*> field;
};

// The row order is the order of the usage text. A new flag needs a member in Flags and a row here;
// names must be unique, since find() returns the first match.
const Spec kSpecs[] = {
    {"quit", "", "Ask this user's running tray app to quit", &Flags::quit},
    {"no-browser", "", "Do not open setup automatically (test environments)", &Flags::no_browser},
    {"data-dir", "folder", "Override the per-user data directory (test environments)",
     &Flags::data_dir},
    {"port", "int", "Override the server port", &Flags::port},
    {"desktop-action", "action", "Installer action in the desktop user's account",
     &Flags::desktop_action},
    {"enable-login", "", "Enable sign-in startup for this user", &Flags::enable_login},
    {"disable-login", "", "Disable sign-in startup for this user", &Flags::disable_login},
    {"remove-data", "", "Remove this user's default data after quitting", &Flags::remove_data},
    {"configure-login", "", "Save the startup preference and exit", &Flags::configure_login},
    {"check-install-idle", "", "Check that no other process uses this installation",
     &Flags::check_install_idle},
    {"check-platform", "", "Check desktop requirements without starting or showing a dialog",
     &Flags::check_platform},
    {"platform-report", "file", "Write a local desktop-platform JSON report and exit",
     &Flags::platform_report},
    {"service", "action",
     "install, start, stop, status, grant, remove, prep, switch, switch-back or cleanup the "
     "server's system service (as root, except status, prep and cleanup)",
     &Flags::service},
    {"path", "list", "Folders -service grant gives the service read access to, separated by |",
     &Flags::path},
    {"write", "list",
     "Folders -service grant gives the service read and write access to (recordings), "
     "separated by |",
     &Flags::write},
    {"migrate-from", "folder",
     "A per-user data folder -service install copies into the service's, or -service prep reads",
     &Flags::migrate_from},
    {"prep", "file", "The file -service prep writes and -service switch reads", &Flags::prep},
    {"from-desktop", "",
     "-service switch: move the signed-in desktop user's server (the installer)",
     &Flags::from_desktop},
    {"to", "folder", "-service switch-back: the per-user data folder to move the service's data to",
     &Flags::to},
    {"progress", "file", "-service switch and switch-back: where to report their stages",
     &Flags::progress},
};

const Spec* find(std::string_view name) {
  for (const auto& s : kSpecs)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace

std::string usage() {
  std::string out = "Usage of vellumcast-tray:\n";
  for (const auto& s : kSpecs) {
    out += "  -";
    out += s.name;
    if (s.what[0] != '\0') {
      out += ' ';
      out += s.what;
    }
    out += "\n    \t";
    out += s.help;
    out += '\n';
  }
  return out;
}

// A repeated flag overwrites the earlier value, so "-port 1 -port 2" leaves 2. Arguments after the
// end of the flags are ignored without an error.
Parsed parse_flags(const std::vector<std::string>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    // A lone "-" is too short to be a flag and so ends them too.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    // Takes off two dashes at most: "---quit" becomes "-quit", which the leading dash check below
    // refuses.
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Cut at the first "=", so "-data-dir=/a=b" gives the value "/a=b". The value is copied out
    // before the name is shortened.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
    }
    // Help returns at once, so a bad flag after it goes unreported, while a bad flag before it has
    // already ended the parse.
    if (a == "h" || a == "help") {
      p.help = true;
      return p;
    }
    const Spec* s = find(a);
    if (s == nullptr || a.empty() || a[0] == '-') {
      p.error = "flag provided but not defined: -" + std::string(a);
      return p;
    }
    // A switch never takes the next argument: in "-quit false", quit becomes true and "false" then
    // ends the flags as the first non-flag.
    if (auto* b = std::get_if<bool Flags::*>(&s->field)) {
      if (!value || *value == "true" || *value == "1") {
        p.flags.*(*b) = true;
      } else if (*value == "false" || *value == "0") {
        p.flags.*(*b) = false;
      } else {
        p.error = "invalid boolean value \"" + *value + "\" for -" + std::string(a);
        return p;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        p.error = "flag needs an argument: -" + std::string(a);
        return p;
      }
      // The next argument is taken whatever it looks like, even with a leading dash, so "-port -1"
      // reads -1. Moving i on keeps it from being parsed as a flag.
      value = args[++i];
    }
    // An empty value, as in "-data-dir=", leaves the field as if the flag had not been given.
    if (auto* t = std::get_if<std::string Flags::*>(&s->field)) {
      p.flags.*(*t) = *value;
    } else if (auto* n = std::get_if<int Flags::*>(&s->field)) {
      int v = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
      // The whole text must be a number that fits an int: "80x" stops before the end, while an
      // empty or too large value sets ec.
      if (ec != std::errc() || end != value->data() + value->size()) {
        p.error = "invalid value \"" + *value + "\" for flag -" + std::string(a) + ": parse error";
        return p;
      }
      p.flags.*(*n) = v;
    }
  }
  return p;
}

// " /a | |/b" gives "/a" and "/b". The order is kept and duplicates stay.
std::vector<std::string> split_folders(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& piece : split(text, '|')) {
    const std::string_view t = trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace vc::tray
