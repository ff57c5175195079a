// vellumcast-fake-mdblist --port N [--key K] [--remaining N] [--missing ID,...] [--lists FILE]:
// the fake MDBList as a program, for trying the server without an MDBList
// account (--lists adds lists from a JSON file; see read_lists). Listens on 127.0.0.1, prints its
// base URL as the first line of its output and runs until SIGTERM or SIGINT.
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/text.h"
#include "httpx/fake_program.h"
#include "mdblist/fake_mdblist.h"

int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program("vellumcast-fake-mdblist",
                                       "usage: vellumcast-fake-mdblist --port N [--key K] "
                                       "[--remaining N] [--missing ID,...] [--lists FILE]\n");
  uint16_t port = 0;
  vc::mdblist::FakeMdblist::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      return program.help();
    }
    std::string_view name = arg, value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return program.usage_error(vc::quote(arg) + " needs a value");
    }
    if (name == "--port") {
      const auto p = vc::httpx::FakeProgram::port(value);
      if (!p) return program.usage_error("the port is a number from 0 to 65535");
      port = *p;
    } else if (name == "--key") {
      options.key = std::string(value);
    } else if (name == "--remaining") {
      const auto n = vc::parse_int(value);
      if (!n || *n < 0) return program.usage_error("--remaining is a number of requests");
      options.remaining = *n;
    } else if (name == "--missing") {
      for (const std::string& part : vc::split(value, ',')) {
        if (vc::trim(part).empty()) continue;
        const auto n = vc::parse_int(vc::trim(part));
        if (!n || *n <= 0)
          return program.usage_error("--missing lists TMDB ids separated by commas");
        options.missing.insert(*n);
      }
    } else if (name == "--lists") {
      auto text = vc::io::read_file(std::string(value));
      if (!text) return program.failed(text.error());
      auto lists = vc::mdblist::read_lists(*text);
      if (!lists) return program.usage_error("--lists: " + lists.error().message());
      for (auto& l : *lists) options.lists.push_back(std::move(l));
    } else {
      return program.usage_error(vc::quote(arg) + " is not an option");
    }
  }

  auto fake = vc::mdblist::FakeMdblist::listen(port, std::move(options));
  if (!fake) return program.failed(fake.error());
  return program.serve((*fake)->base_url(), [&] { (*fake)->stop(); });
}
