/*
 * Turns start at sign-in on and off by writing or deleting one desktop entry in the user's
 * autostart folder. The entry itself is the only record of the choice. Reading it back builds the
 * Exec line with the same escaping as writing it and compares the text, so both must go through
 * exec_value.
 */
#include "tray/login.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"

namespace vc::tray {

// A relative XDG_CONFIG_HOME is passed over in favour of HOME, and an empty HOME counts as unset.
Result<std::string> autostart_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config;
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    config = path::join(home, ".config");
  } else {
    return fail(
        Error::not_found("the system did not provide a settings folder (XDG_CONFIG_HOME or HOME)"));
  }
  return path::join(path::join(config, "autostart"), "vellumcast-tray.desktop");
}

// Escapes in two passes, whose order matters. For /opt/a$b the first gives "/opt/a\$b" and the
// second "/opt/a\\$b"; a backslash in the path itself ends up as four.
std::string exec_value(const std::string& executable) {
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The entry's string escaping on top: a backslash is written twice.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A missing or unreadable entry reads as off, and so does one written for a tray at another path.
bool login_enabled(const std::string& executable) {
  auto file = autostart_file();
  if (!file) return false;
  auto text = io::read_file(*file);
  if (!text) return false;
  const std::string want = "Exec=" + exec_value(executable);
  // The whole line must match, so a path that merely begins with this one does not count.
  for (const auto& line : split(*text, '\n'))
    if (line == want) return true;
  return false;
}

Status set_login(bool on, const std::string& executable) {
  const std::string file = TRY(autostart_file());
  if (!on) {
    // Already gone is the wanted state, so turning it off twice succeeds.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return fail(Error::from_errno(errno, "remove " + file));
    return ok();
  }
  std::error_code ec;
  // A new user may have no autostart folder yet.
  std::filesystem::create_directories(std::string(path::dir(file)), ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + std::string(path::dir(file))));
  return io::write_file_atomic(file,
                               "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=VellumCast\n"
                               "Exec=" +
                                   exec_value(executable) +
                                   "\n"
                                   "Terminal=false\n",
                               0644);
}

}  // namespace vc::tray
