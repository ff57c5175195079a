/*
 * Writes the systemd unit, its drop-in and the polkit rule as text, and reads unit text back into
 * keys and values. The program, the environment lines and the writable folders go out through
 * quote_word(), and split_words() undoes the same rules, so a change to one needs its match in the
 * other. Both take command_line, which must agree for a key in both directions: true for
 * ExecStart, false for Environment and ReadWritePaths. environment() and hardware_devices() look
 * at the disk; the rest work on their arguments alone.
 */
#include "service/unit.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "base/text.h"

namespace vc::service {
namespace {

// access() answers for the real user of the calling process, not for the service account. A
// missing file gives false.
bool executable(const std::string& file) {
  return ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> environment(const std::string& data_dir, const std::string& program_dir,
                                     int port) {
  std::vector<std::string> out{"VELLUMCAST_DATA_DIR=" + data_dir,
                               "VELLUMCAST_PORT=" + std::to_string(port)};
  const std::string ffmpeg = path::join(program_dir, "ffmpeg");
  const std::string ffprobe = path::join(program_dir, "ffprobe");
  if (executable(ffmpeg)) out.push_back("VELLUMCAST_FFMPEG_PATH=" + ffmpeg);
  if (executable(ffprobe)) out.push_back("VELLUMCAST_FFPROBE_PATH=" + ffprobe);
  // The slash in "/usr/" keeps a folder such as /usrdata/bin from counting as packaged, so "/usr"
  // itself needs its own test.
  const bool packaged = program_dir == "/usr" || program_dir.starts_with("/usr/");
  out.push_back(std::string("VELLUMCAST_INSTALL=") + (packaged ? "deb" : "binary"));
  return out;
}

// systemd expands "%" in all the values written through here but "$" only in command lines, so
// /a%/$b becomes "/a%%/$$b" for ExecStart and "/a%%/$b" elsewhere. A raw newline would end the
// line in the unit file, hence the written \n.
std::string quote_word(std::string_view word, bool command_line) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '$':
        out += command_line ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// "-" before a folder lets the unit start while it is missing (a drive
// that is not plugged in).
std::string writable_line(const std::string& folder, bool may_be_missing) {
  // The minus belongs to the word and goes inside the quotes, so parse_unit() gives it back as
  // part of the value: -/srv/rec.
  return "ReadWritePaths=" + quote_word((may_be_missing ? "-" : "") + folder, false) + "\n";
}

}  // namespace

std::string unit_text(const std::string& executable, const std::vector<std::string>& env,
                      const UnitAccess& access) {
  // The burst counts starts, the first one included, so a failing server gets two restarts within
  // 86400 seconds (24 hours) before systemd gives up. With Type=notify the start is complete only
  // once the server reports itself ready, and NotifyAccess=main ignores such messages from its
  // child processes.
  std::string out =
      "[Unit]\n"
      "Description=VellumCast server, serving your library before anyone signs in\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=86400\n"
      "StartLimitBurst=3\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n";
  out += fmt::format("User={}\n", kAccount);
  out += "ExecStart=" + quote_word(executable, true) + "\n";
  for (const auto& line : env) out += "Environment=" + quote_word(line, false) + "\n";
  // A clean exit is not restarted. A stop that takes longer than 30 seconds ends with the process
  // being killed.
  out +=
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "TimeoutStopSec=30\n"
      "\n"
      "# The server reads media anywhere (under /home too) but writes only its\n"
      "# own folders; FFmpeg runs over downloaded files under the same rules.\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "PrivateTmp=yes\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n";
  // ProtectSystem=strict makes the file system read-only, so each folder the server writes needs
  // its own line; systemd adds repeated lines together. The data folder has no minus: without it
  // the unit must not start.
  out += writable_line(access.data_dir, false);
  for (const auto& folder : access.writable) out += writable_line(folder, true);
  // AF_UNIX has to stay in the list because the ready message of Type=notify travels over a Unix
  // socket. With SystemCallErrorNumber a refused system call returns EPERM instead of killing the
  // process.
  out +=
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "RestrictNamespaces=yes\n"
      "LockPersonality=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "RemoveIPC=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n";
  // PrivateDevices gives the service a /dev without physical devices, which would hide the very
  // nodes DeviceAllow names, so the unit carries one form or the other.
  if (access.devices.empty()) {
    out += "PrivateDevices=yes\n";
  } else {
    // Hardware transcoding opens the GPU's render nodes, and nothing else
    // of /dev beyond the usual pseudo-devices.
    out += "DevicePolicy=closed\n";
    for (const auto& node : access.devices) out += "DeviceAllow=" + node + " rw\n";
  }
  out +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return out;
}

// Lines in a drop-in add to the unit's own ReadWritePaths and do not replace them. With no folders
// the section is empty and grants nothing more.
std::string write_folders_text(const std::vector<std::string>& folders) {
  std::string out =
      "# Folders the service was given to write (recordings), kept by\n"
      "# vellumcast-tray -service grant.\n"
      "[Service]\n";
  for (const auto& folder : folders) out += writable_line(folder, true);
  return out;
}

std::vector<std::string> hardware_devices(const std::string& dev) {
  std::vector<std::string> out;
  std::error_code ec;
  // The file type decides as well as the name, so a folder such as nvidia-caps passes the prefix
  // test below but is dropped here. Opening a missing folder with ec yields an end iterator, and
  // its loop simply does not run.
  const auto add = [&](const std::filesystem::path& p) {
    if (std::filesystem::is_character_file(p, ec)) out.push_back(p.string());
  };
  // GPU render nodes (VA-API, QSV, Vulkan), NVIDIA's nodes (NVENC, NVDEC)
  // and a Rockchip board's MPP nodes with their buffer heaps.
  for (const auto& e : std::filesystem::directory_iterator(path::join(dev, "dri"), ec))
    if (e.path().filename().string().starts_with("renderD")) add(e.path());
  for (const auto& e : std::filesystem::directory_iterator(dev, ec))
    if (e.path().filename().string().starts_with("nvidia")) add(e.path());
  for (const char* name : {"mpp_service", "rga"}) add(path::join(dev, name));
  for (const auto& e : std::filesystem::directory_iterator(path::join(dev, "dma_heap"), ec))
    add(e.path());
  // Directory order is unspecified; sorting gives the same unit text for the same devices.
  std::sort(out.begin(), out.end());
  return out;
}

// Quotes may open and close in the middle of a word: FOO="a b" c gives "FOO=a b" and "c". A pair
// of quotes with nothing between them still makes a word, an empty one.
std::vector<std::string> split_words(std::string_view value, bool command_line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size()) break;
    std::string word;
    char quote = 0;
    for (; i < value.size(); ++i) {
      char c = value[i];
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '\\' && i + 1 < value.size()) {
        // Stepping over the escaped character here keeps \" from closing the quotes. A backslash
        // that ends the value has nothing to escape and is kept as it is.
        char n = value[++i];
        word += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
        // Only the doubled sign is undone; a specifier such as %h stays as written, because
        // nothing is expanded here.
        word += '%';
        ++i;
      } else if (command_line && c == '$' && i + 1 < value.size() && value[i + 1] == '$') {
        word += '$';
        ++i;
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Section headers are skipped, so keys of all sections share one map and a repeated key gathers
// its values in file order.
UnitKeys parse_unit(std::string_view text) {
  UnitKeys keys;
  for (const auto& raw : split(text, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // Only the first "=" divides the line: Environment=A=b has the key Environment and the value
    // A=b.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    auto& values = keys[key];
    if (key == "ExecStart" || key == "Environment" || key == "ReadWritePaths") {
      for (auto& w : split_words(value, key == "ExecStart")) values.push_back(std::move(w));
    } else {
      // The value stays whole, so "AF_UNIX AF_INET" is one value and not two.
      values.emplace_back(value);
    }
  }
  return keys;
}

std::string polkit_rule() {
  // Doubled braces are fmt's escape for single ones; the lone {} takes the unit's name. For any
  // other unit, verb or session the function returns nothing, which leaves the decision to
  // polkit's other rules and defaults.
  return fmt::format(
      "// Lets people at this machine start, stop, restart and signal the\n"
      "// VellumCast service without a password.\n"
      "polkit.addRule(function(action, subject) {{\n"
      "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "      action.lookup(\"unit\") == \"{}\" &&\n"
      "      subject.local && subject.active) {{\n"
      "    var verb = action.lookup(\"verb\");\n"
      "    if (verb == \"start\" || verb == \"stop\" || verb == \"restart\" || verb == \"kill\")\n"
      "      return polkit.Result.YES;\n"
      "  }}\n"
      "}});\n",
      kUnitName);
}

}  // namespace vc::service
