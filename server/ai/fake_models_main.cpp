// vellumcast-fake-ai [--port N] [--script FILE]: the fake model server as a
// program, for trying the AI features by hand without a provider. Serves
// every provider's API under its base address on 127.0.0.1 (see
// fake_models.h), prints its base URL as
// the first line of its output and runs until SIGTERM or SIGINT.
#include <fstream>
#include <sstream>
#include <string>

#include "ai/fake_models.h"
#include "httpx/fake_program.h"

int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program("vellumcast-fake-ai",
                                       "usage: vellumcast-fake-ai [--port N] [--script FILE]\n");
  uint16_t port = 0;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return program.help();
    std::string_view value;
    std::string_view name = a;
    if (auto eq = a.find('='); eq != a.npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (a == "--port" || a == "--script") {
      if (i + 1 >= argc) return program.usage_error(std::string(a) + " needs a value");
      value = argv[++i];
    }
    if (name == "--port") {
      auto p = vc::httpx::FakeProgram::port(value);
      if (!p) return program.usage_error("--port must be a number from 0 to 65535");
      port = *p;
    } else if (name == "--script") {
      script = std::string(value);
    } else {
      return program.usage_error("unknown argument " + std::string(a));
    }
  }
  auto fake = vc::ai::FakeModels::listen(port);
  if (!fake) return program.failed(fake.error());
  if (!script.empty()) {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return program.failed(vc::Error::invalid("read " + script));
    if (auto st = (*fake)->set_script_json(text.str()); !st)
      return program.failed(st.error().wrap("script " + script));
  }
  return program.serve((*fake)->base_url(), [&] { (*fake)->stop(); });
}
