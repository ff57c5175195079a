// vellumcast-fake-listings: the fake listings service as a program, for
// trying the server by hand. Prints its base URL first (set both listings
// addresses of the server to it), then runs until SIGTERM or SIGINT.
// --household lists programmes as a real feed does (the benchmarks' feed).
#include <string>
#include <string_view>

#include "base/text.h"
#include "guide/fake_listings.h"
#include "httpx/fake_program.h"

int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program(
      "vellumcast-fake-listings",
      "usage: vellumcast-fake-listings [--port N] [--channels N] [--days N] [--household]\n");
  vc::guide::FakeListingsOptions o;
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return program.help();
    if (arg == "--household") {
      o.household = true;
      continue;
    }
    std::string value;
    std::string_view name = arg;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else {
      if (i + 1 >= argc) return program.usage_error(std::string(arg) + " needs a value");
      value = argv[++i];
    }
    if (name == "--port") {
      auto p = vc::httpx::FakeProgram::port(value);
      if (!p) return program.usage_error("--port must be a port");
      port = *p;
    } else if (name == "--channels" || name == "--days") {
      auto n = vc::parse_int(value);
      if (!n || *n < 1 || *n > 1000)
        return program.usage_error(std::string(name) + " must be 1 to 1000");
      (name == "--channels" ? o.channels : o.days) = static_cast<int>(*n);
    } else {
      return program.usage_error("unknown option " + std::string(arg));
    }
  }
  auto fake = vc::guide::FakeListings::start(o, port);
  if (!fake) return program.failed(fake.error());
  return program.serve((*fake)->url(), [&] { (*fake)->server().stop(); });
}
