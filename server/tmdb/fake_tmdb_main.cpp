// vellumcast-fake-tmdb [--port N]: the fake TMDB service as a program, for
// trying the server by hand without TMDB. Serves the built-in fixtures on
// 127.0.0.1, prints its base URL as the first line of its output and runs
// until SIGTERM or SIGINT. Its pictures are under the same address with
// "/t/p" in place of the final "/3" (tmdb.image_base_url), and a test gives
// it titles of its own with PUT /_fake/fixtures at that address.
#include "httpx/fake_program.h"
#include "tmdb/fake_tmdb.h"

int main(int argc, char** argv) {
  const vc::httpx::FakeProgram program("vellumcast-fake-tmdb",
                                       "usage: vellumcast-fake-tmdb [--port N]\n");
  uint16_t port = 0;
  if (auto done = program.port_only(argc, argv, port)) return *done;
  auto fake = vc::tmdb::FakeTmdb::listen(port);
  if (!fake) return program.failed(fake.error());
  return program.serve((*fake)->base_url(), [&] { (*fake)->stop(); });
}
