#include "service/unit.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"

namespace vc::service {
namespace {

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
  const bool packaged = program_dir == "/usr" || program_dir.starts_with("/usr/");
  out.push_back(std::string("VELLUMCAST_INSTALL=") + (packaged ? "deb" : "binary"));
  return out;
}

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

std::string unit_text(const std::string& executable, const std::vector<std::string>& env) {
  std::string out =
      "[Unit]\n"
      "Description=VellumCast server\n"
      "Documentation=Serves your VellumCast library before anyone signs in.\n"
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
  out +=
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "TimeoutStopSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return out;
}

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
        char n = value[++i];
        word += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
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

UnitKeys parse_unit(std::string_view text) {
  UnitKeys keys;
  for (const auto& raw : split(text, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    auto& values = keys[key];
    if (key == "ExecStart" || key == "Environment") {
      for (auto& w : split_words(value, key == "ExecStart")) values.push_back(std::move(w));
    } else {
      values.emplace_back(value);
    }
  }
  return keys;
}

std::string polkit_rule() {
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
