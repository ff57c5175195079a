// vellumcast-fake-opensubtitles [--port N]: the fake OpenSubtitles service
// as a program, for trying the server by hand without the real service.
// Serves a few built-in subtitles on 127.0.0.1 (account vellum / secret),
// prints its base URL (opensubtitles.base_url) as the first line of its
// output and runs until SIGTERM or SIGINT.
#include "httpx/fake_program.h"
#include "opensubtitles/fake_opensubtitles.h"

int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program("vellumcast-fake-opensubtitles",
                                       "usage: vellumcast-fake-opensubtitles [--port N]\n");
  uint16_t port = 0;
  if (auto done = program.port_only(argc, argv, port)) return *done;
  auto fake = vc::opensubtitles::FakeOpenSubtitles::listen(port);
  if (!fake) return program.failed(fake.error());
  return program.serve((*fake)->base_url(), [&] { (*fake)->stop(); });
}
