// vellumcast-fake-plex [--port N] [--server-port M] [--library FILE]: the
// fake Plex as a program, for trying the server by hand without Plex. It
// prints the account service's base URL (for plex.clients_url,
// plex.account_url and plex.signin_url), then the server's origin, one a
// line, and runs until SIGTERM or SIGINT.
#include <fstream>
#include <sstream>

#include "httpx/fake_program.h"
#include "plex/fake_plex.h"

int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program(
      "vellumcast-fake-plex",
      "usage: vellumcast-fake-plex [--port N] [--server-port M] [--library FILE]\n");
  uint16_t port = 0, server_port = 0;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg == name && i + 1 < argc) return std::string_view(argv[++i]);
      if (arg.starts_with(std::string(name) + "=")) return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (arg == "-h" || arg == "--help") return program.help();
    if (auto v = value("--port")) {
      auto p = vc::httpx::FakeProgram::port(*v);
      if (!p) return program.usage_error("--port takes a port from 0 to 65535");
      port = *p;
    } else if (auto v = value("--server-port")) {
      auto p = vc::httpx::FakeProgram::port(*v);
      if (!p) return program.usage_error("--server-port takes a port from 0 to 65535");
      server_port = *p;
    } else if (auto v = value("--library")) {
      std::ifstream in{std::string(*v)};
      if (!in) return program.usage_error("cannot read the library file " + std::string(*v));
      std::stringstream ss;
      ss << in.rdbuf();
      library = ss.str();
    } else {
      return program.usage_error(std::string(arg) + " is not an option");
    }
  }
  auto fake = vc::plex::FakePlex::listen(port, server_port, library);
  if (!fake) return program.failed(fake.error());
  return program.serve((*fake)->account_url() + "\n" + (*fake)->server_url(),
                       [&] { (*fake)->stop(); });
}
