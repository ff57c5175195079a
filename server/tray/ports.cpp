/*
 * Keeps the chosen port in a small text file and finds out by listening whether a port can be
 * used. port_test and free_port share one helper that opens a real loopback listener; the first
 * asks for a given port, the second passes 0 and reads back what the system picked. Neither keeps
 * the socket open after it returns.
 */
#include "tray/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"

namespace vc::tray {
namespace {

Result<io::Fd> listen_loopback(int port, int* chosen) {
  io::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno, "socket"));
  // On Linux this option overlooks connections in TIME_WAIT, but bind still fails while another
  // socket listens on the port.
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(Error::from_errno(errno, where));
  if (::listen(fd.get(), 1) != 0) return fail(Error::from_errno(errno, where));
  if (chosen != nullptr) {
    // After a bind to port 0 the struct still says 0; getsockname fills in the real number.
    socklen_t len = sizeof a;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return fail(Error::from_errno(errno, "getsockname"));
    *chosen = ntohs(a.sin_port);
  }
  return fd;
}

}  // namespace

int load_port(const std::string& data_dir) {
  auto text = io::read_file(path::join(data_dir, "tray-port"));
  if (!text) return kDefaultPort;
  const std::string_view t = trim(*text);
  int port = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  // from_chars stops at the first non-digit without an error, so the check on end is what refuses
  // "80x".
  if (ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535)
    return kDefaultPort;
  return port;
}

Status save_port(const std::string& data_dir, int port) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + data_dir));
  return io::write_file_atomic(path::join(data_dir, "tray-port"), std::to_string(port) + "\n",
                               0600);
}

Status port_test(int port) {
  TRY(listen_loopback(port, nullptr));
  return ok();
}

Result<int> free_port() {
  int chosen = 0;
  // The number is not reserved: once the socket is closed, another process may take the port.
  TRY(listen_loopback(0, &chosen));
  return chosen;
}

}  // namespace vc::tray
