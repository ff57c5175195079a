/*
 * Finds who listens on a port in two steps: the listener table gives the socket inodes of the
 * port, then a walk through every numeric folder of /proc looks for descriptors that link to one
 * of them. Nothing is cached, so each question reads /proc again and the answer is a snapshot.
 */
#include "platform/ports.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/io.h"
#include "base/text.h"

namespace vc::platform {
namespace {

constexpr std::string_view kListenState = "0A";

// A run of blanks is one separator, so the column padding of the table does not shift the field
// numbers: "  0: A  B" gives "0:", "A" and "B".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Every pid whose descriptors include one of the socket inodes.
std::vector<pid_t> pids_holding(const std::vector<uint64_t>& inodes) {
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  std::vector<std::string> wanted;
  // The text readlink gives for a socket's descriptor, such as "socket:[111]", so holders are
  // found by comparing strings.
  for (uint64_t ino : inodes) wanted.push_back("socket:[" + std::to_string(ino) + "]");
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* d = ::readdir(proc)) {
    auto pid = parse_int(d->d_name);
    if (!pid || *pid <= 0) continue;
    const std::string fd_dir = "/proc/" + std::string(d->d_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    bool found = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      // readlink adds no final zero, so the length comes from n. The longest text wanted is 29
      // characters (8, up to 20 digits, 1), so a target cut at 64 cannot match by mistake.
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (std::find(wanted.begin(), wanted.end(), t) != wanted.end()) {
        found = true;
        // One match is enough, which also keeps a pid from being listed twice.
        break;
      }
    }
    ::closedir(fds);
    if (found) out.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  return out;
}

}  // namespace

std::vector<uint64_t> listening_inodes(std::string_view table, uint16_t port) {
  std::vector<uint64_t> out;
  bool header = true;
  for (std::string_view line : split(table, '\n')) {
    if (header) {  // the column titles
      header = false;
      continue;
    }
    auto f = fields(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode …
    if (f.size() < 10 || f[3] != kListenState) continue;
    auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view hex = f[1].substr(colon + 1);
    unsigned local = 0;
    auto r = std::from_chars(hex.data(), hex.data() + hex.size(), local, 16);
    // The port is hexadecimal and must fill the rest of the field: "0100007F:6B23" gives 27427.
    // Parsing into unsigned lets a value above 65535 differ from the port instead of wrapping onto
    // it.
    if (r.ec != std::errc() || r.ptr != hex.data() + hex.size() || local != port) continue;
    uint64_t inode = 0;
    auto ri = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    // Inode 0 stands for no socket a descriptor could link to.
    if (ri.ec != std::errc() || inode == 0) continue;
    out.push_back(inode);
  }
  return out;
}

std::vector<pid_t> listener_pids(AddressFamily family, uint16_t port) {
  auto text = io::read_file(family == AddressFamily::IPv4 ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!text) return {};
  return pids_holding(listening_inodes(*text, port));
}

bool port_held_by_other(uint16_t port) {
  const pid_t self = ::getpid();
  // Both tables are needed: an IPv6 socket that also takes IPv4 connections is listed only in the
  // IPv6 one.
  for (auto family : {AddressFamily::IPv4, AddressFamily::IPv6})
    for (pid_t pid : listener_pids(family, port))
      if (pid != self) return true;
  return false;
}

}  // namespace vc::platform
