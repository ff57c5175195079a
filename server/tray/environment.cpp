/*
 * Builds the environment for a child server and finds the per-user data folder. environment()
 * copies a base list, filters it by name and then appends the tray's own values, so kept entries
 * come first in their old order and the overrides last. One check of the server's folder, made
 * before the filter runs, decides both which tool paths are dropped and which are added.
 */
#include "tray/environment.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "base/text.h"

extern char** environ;

namespace vc::tray {
namespace {

constexpr std::array<std::string_view, 6> kOverrides = {
    "VELLUMCAST_EXIT_ON_STDIN_EOF", "VELLUMCAST_INSTALL",
    "VELLUMCAST_DATA_DIR",          "VELLUMCAST_PORT",
    "VELLUMCAST_FFMPEG_PATH",       "VELLUMCAST_FFPROBE_PATH"};

// An entry without "=" is taken whole as the name, since find then gives npos. Upper-casing lets
// "vellumcast_port=1" match.
bool overridden(std::string_view entry) {
  const std::string name = to_upper_ascii(entry.substr(0, entry.find('=')));
  for (auto o : kOverrides)
    if (name == o) return true;
  return false;
}

bool executable(const std::string& p) {
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> environment(const std::optional<std::vector<std::string>>& base,
                                     const ChildPlace& place) {
  std::vector<std::string> from;
  if (base) {
    from = *base;
  } else {
    // environ itself can be null, for example after clearenv(), so it is tested as well as the
    // closing null entry.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) from.emplace_back(*e);
  }
  std::vector<std::string> out;
  out.reserve(from.size() + kOverrides.size());
  // A tool given by the base stays when none lies beside the server.
  const std::string ffmpeg = path::join(place.server_dir, "ffmpeg");
  const std::string ffprobe = path::join(place.server_dir, "ffprobe");
  const bool own_ffmpeg = executable(ffmpeg), own_ffprobe = executable(ffprobe);
  for (auto& e : from) {
    const std::string name = to_upper_ascii(std::string_view(e).substr(0, e.find('=')));
    // Must come before overridden(), which would drop both tool names. With no ffmpeg beside the
    // server, a base entry VELLUMCAST_FFMPEG_PATH=/opt/ffmpeg stays; with one there, the entry is
    // dropped below and replaced at the end.
    if ((name == "VELLUMCAST_FFMPEG_PATH" && !own_ffmpeg) ||
        (name == "VELLUMCAST_FFPROBE_PATH" && !own_ffprobe)) {
      out.push_back(e);
      continue;
    }
    // The stand-in manager's root marks its services: the tray's own child
    // is none.
    if (name == "VELLUMCAST_SYSTEM_ROOT") continue;
    if (!overridden(e)) out.push_back(e);
  }
  out.push_back("VELLUMCAST_EXIT_ON_STDIN_EOF=1");
  out.push_back(std::string("VELLUMCAST_INSTALL=") +
                (path::is_within(place.tray_exe, "/usr") ? "deb" : "binary"));
  out.push_back("VELLUMCAST_DATA_DIR=" + place.data_dir);
  out.push_back("VELLUMCAST_PORT=" + std::to_string(place.port));
  if (own_ffmpeg) out.push_back("VELLUMCAST_FFMPEG_PATH=" + ffmpeg);
  if (own_ffprobe) out.push_back("VELLUMCAST_FFPROBE_PATH=" + ffprobe);
  return out;
}

Result<std::string> default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value falls through to HOME, because only a leading slash counts.
  if (xdg != nullptr && xdg[0] == '/') return path::join(xdg, "vellumcast");
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    return path::join(path::join(home, ".local/share"), "vellumcast");
  return fail(Error::not_found("the system did not provide a data folder (XDG_DATA_HOME or HOME)"));
}

}  // namespace vc::tray
