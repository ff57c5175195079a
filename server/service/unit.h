// The system unit that runs the server as a service: its fixed identity,
// the environment lines it hands the server, and the unit-file text with
// its quoting (and the reverse, for the stand-in manager).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vc::service {

inline constexpr std::string_view kUnitName = "vellumcast.service";
inline constexpr std::string_view kAccount = "vellumcast";
// The group owning the GPU's render nodes on Debian and its kin.
inline constexpr std::string_view kRenderGroup = "render";
inline constexpr std::string_view kPolkitRuleName = "50-vellumcast.rules";
inline constexpr int kDefaultPort = 27587;

// The lines the unit hands the server: VELLUMCAST_DATA_DIR, VELLUMCAST_PORT,
// VELLUMCAST_FFMPEG_PATH and VELLUMCAST_FFPROBE_PATH (only when those
// programs lie in the program folder; else the server searches PATH) and
// VELLUMCAST_INSTALL ("deb" for a program under /usr, else "binary").
std::vector<std::string> environment(const std::string& data_dir, const std::string& program_dir,
                                     int port);

// One word of a unit file, double-quoted with "\\" and "\"" escaped and
// "%" written "%%"; in command lines ("$" expands there) "$" is "$$" too.
std::string quote_word(std::string_view word, bool command_line);

// What the sandboxed unit lets the server write and open: the system is
// read-only to it (/home too), but for its data folder (which holds its
// transcode folder), the other folders it writes (a transcode folder set
// elsewhere; recording folders come from write_folders_text) and the GPU
// render nodes found for hardware transcoding.
struct UnitAccess {
  std::string data_dir;
  std::vector<std::string> writable;  // may be missing when the server starts
  std::vector<std::string> devices;   // e.g. /dev/dri/renderD128
};

// The whole unit file for the server at executable with env.
std::string unit_text(const std::string& executable, const std::vector<std::string>& env,
                      const UnitAccess& access);
// The unit's drop-in of the folders the service was given to write.
inline constexpr std::string_view kWriteFoldersName = "write-folders.conf";
std::string write_folders_text(const std::vector<std::string>& folders);
// The devices under dev that hardware transcoding opens (render nodes,
// NVIDIA's and Rockchip's nodes), in order; none on a machine without them.
std::vector<std::string> hardware_devices(const std::string& dev = "/dev");

// The unit file read back: each key's values in order ("Environment" may
// come more than once), words unquoted when the key takes words
// (ExecStart, Environment, ReadWritePaths), else the raw value.
using UnitKeys = std::map<std::string, std::vector<std::string>, std::less<>>;
UnitKeys parse_unit(std::string_view text);

// The words of one value with the unit-file rules undone.
std::vector<std::string> split_words(std::string_view value, bool command_line);

// The polkit rule that lets local active sessions start, stop, restart and
// signal the unit without a password.
std::string polkit_rule();

}  // namespace vc::service
